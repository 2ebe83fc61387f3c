// The hash-map file with 8-byte keys: unsigned 64-bit integers stored
// little-endian, so that their hash is the hash of those 8 bytes and a file
// of this face is a file of the width pair it names. Two forms:
//
//   key-only         key width 8, value width 0: a set of integers (the
//                    universal set's map form); its files record the set's
//                    use (hash_map::Use::SetForm)
//   key-and-value    key width 8, value width 8: integer keys with integer
//                    values (the key/value map); the same file as a
//                    HashMap of widths 8 and 8, of the plain use
//
// Everything else is the engine's (raw_hash_map.h); this face adds integer
// conversions, the key collection, and the one standard-error line that a
// failed creation writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/observable.h"
#include "core/result.h"
#include "shared/hash_map/errors.h"
#include "shared/hash_map/raw_hash_map.h"

namespace qz {

class SharedHashMap {
 public:
  enum class Form : uint8_t { KeysOnly, KeysAndValues };
  using Put = RawHashMap::Put;

  static constexpr uint32_t value_width_of(Form form) noexcept { return form == Form::KeysOnly ? 0 : 8; }
  static constexpr hash_map::Use use_of(Form form) noexcept {
    return form == Form::KeysOnly ? hash_map::Use::SetForm : hash_map::Use::Plain;
  }

  // Whether a failure of the road is also told on standard error: a caller
  // that raises the failure it is answered tells it there, and nothing more.
  enum class Tell : uint8_t { OnStandardError, InTheAnswerOnly };

  // Creates or attaches the file at `path` (the caller has refused a slot
  // count below 2 or past 2^32 − 1). An existing file too small for the
  // slot count is LayoutMismatch; any other failure of the road answers
  // IoError(kind), and with Tell::OnStandardError first writes
  //   quenzal-cxc: the region at {path} ({bytes} bytes) could not be obtained:
  //   {message} (kind {kind}, os error {number or none})
  // to standard error.
  static Result<SharedHashMap, HashMapError> create_or_attach(std::string_view path, uint64_t slots, Form form,
                                                              uint64_t wait_bound_ns = kDefaultWaitBoundNs,
                                                              Tell tell = Tell::OnStandardError);
  // Attach only: a missing file is IoError(NotFound). `or_unrecorded`: a
  // file that records no use (the previous release's) is taken too.
  static Result<SharedHashMap, HashMapError> open(std::string_view path, uint64_t slots, Form form,
                                                  uint64_t wait_bound_ns = kDefaultWaitBoundNs,
                                                  bool or_unrecorded = true);

  // Checks a mapped file as open does (the universal set builds its map
  // backings privately before it publishes them).
  static Result<SharedHashMap, HashMapError> attach_check(RegionFile&& file, uint64_t slots, Form form,
                                                          uint64_t wait_bound_ns, bool or_unrecorded = true);

  // Key-only form: Updated rewrites the slot with the same key.
  Result<Put, HashMapError> insert(uint64_t key, WaitHost* host) noexcept;
  // Key-and-value form: Updated replaces the value.
  Result<Put, HashMapError> insert_value(uint64_t key, uint64_t value, WaitHost* host) noexcept;
  // Key-and-value form: the value, or nothing for an absent key.
  Result<std::optional<uint64_t>, HashMapError> get(uint64_t key, WaitHost* host) noexcept;
  // Either form.
  Result<bool, HashMapError> contains(uint64_t key, WaitHost* host) noexcept;
  // Every live key, in slot order (not insertion order).
  Result<std::vector<uint64_t>, HashMapError> keys(WaitHost* host, bool wait_for_claims = false) noexcept;

  uint64_t len(WaitHost* host) noexcept { return raw_.live_count(host); }
  uint64_t tombstones(WaitHost* host) noexcept { return raw_.tombstone_count(host); }
  uint64_t slot_count() const noexcept { return raw_.slot_count(); }
  Form form() const noexcept { return form_; }
  RawHashMap& raw() noexcept { return raw_; }
  sidecar::Observable& observable() noexcept { return raw_.observable(); }

 private:
  SharedHashMap(RawHashMap&& raw, Form form) : raw_(std::move(raw)), form_(form) {}
  Result<Put, HashMapError> put(uint64_t key, const uint8_t* value, WaitHost* host) noexcept;

  RawHashMap raw_;
  Form form_;
};

}  // namespace qz
