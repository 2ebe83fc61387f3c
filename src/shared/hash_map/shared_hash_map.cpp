/*
 * Adapts 64-bit integer keys and values to the byte-based raw map. The factories derive the value
 * width and the recorded use from the form, hand them to the raw layer, and either wrap the map it
 * returns or pass its error on. Both insertions go through one private step that also records the
 * event. Lookups turn the key into bytes, ask the raw map, and turn any bytes that come back into
 * integers.
 */
#include "shared/hash_map/shared_hash_map.h"

#include <bit>
#include <cstring>

namespace qz {

namespace {

// The conversions below copy memory without swapping bytes, so this check is what makes the stored
// order little-endian: key 1 becomes 01 followed by seven zero bytes. On a big-endian host the
// same key would give other bytes, and so another hash.
static_assert(std::endian::native == std::endian::little, "keys and values are stored little-endian");

// The operation kinds recorded while observed.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kGetEvent = 2;

// Wrapping the array in a struct lets it be returned by value.
struct Le8 {
  uint8_t bytes[8];
};

Le8 le8(uint64_t v) noexcept {
  Le8 out;
  std::memcpy(out.bytes, &v, 8);
  return out;
}

uint64_t from_le8(const uint8_t* bytes) noexcept {
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  return v;
}

}  // namespace

Result<SharedHashMap, HashMapError> SharedHashMap::create_or_attach(std::string_view path, uint64_t slots, Form form,
                                                                    uint64_t wait_bound_ns, Tell tell) {
  // Refused before the path is touched, so a count of 0 or 1 creates no file.
  if (slots < 2) return err(HashMapError(HashMapError::LayoutMismatch));
  const std::string_view report_path = tell == Tell::OnStandardError ? path : std::string_view();
  HashMapFileKind kind{slots, 8, value_width_of(form), wait_bound_ns, report_path, use_of(form)};
  auto raw = qz::create_or_attach(path, kind);
  if (!raw) return err(raw.error());
  return SharedHashMap(std::move(raw).value(), form);
}

Result<SharedHashMap, HashMapError> SharedHashMap::open(std::string_view path, uint64_t slots, Form form,
                                                        uint64_t wait_bound_ns, bool or_unrecorded) {
  auto raw = qz::attach_only(path, HashMapFileKind{slots, 8, value_width_of(form), wait_bound_ns, {}, use_of(form),
                                                   or_unrecorded});
  if (!raw) return err(raw.error());
  return SharedHashMap(std::move(raw).value(), form);
}

Result<SharedHashMap, HashMapError> SharedHashMap::attach_check(RegionFile&& file, uint64_t slots, Form form,
                                                                uint64_t wait_bound_ns, bool or_unrecorded) {
  auto raw = RawHashMap::attach_check(std::move(file), slots, 8, value_width_of(form), wait_bound_ns, use_of(form),
                                      or_unrecorded);
  if (!raw) return err(raw.error());
  return SharedHashMap(std::move(raw).value(), form);
}

Result<SharedHashMap::Put, HashMapError> SharedHashMap::put(uint64_t key, const uint8_t* value,
                                                            WaitHost* host) noexcept {
  const Le8 k = le8(key);
  auto done = raw_.insert(k.bytes, value, nullptr, host);
  const bool full = !done && done.error() == HashMapError(HashMapError::Full);
  // Successes and a full map are recorded, the latter flagged as contended; any other error
  // returns without an event.
  if (done || full) raw_.observable().record(kInsertEvent, full ? sidecar::kFlagContended : 0);
  return done;
}

Result<SharedHashMap::Put, HashMapError> SharedHashMap::insert(uint64_t key, WaitHost* host) noexcept {
  // Keys alone have value width 0, so there are no value bytes to point at.
  return put(key, nullptr, host);
}

Result<SharedHashMap::Put, HashMapError> SharedHashMap::insert_value(uint64_t key, uint64_t value,
                                                                     WaitHost* host) noexcept {
  const Le8 v = le8(value);
  return put(key, v.bytes, host);
}

Result<std::optional<uint64_t>, HashMapError> SharedHashMap::get(uint64_t key, WaitHost* host) noexcept {
  const Le8 k = le8(key);
  uint8_t value[8] = {};
  auto found = raw_.get(k.bytes, 8, value, sizeof value, host);
  if (!found) return err(found.error());
  // An absent key is a successful answer with an empty optional, which keeps it distinct from a
  // stored 0.
  if (!*found) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{from_le8(value)};
}

Result<bool, HashMapError> SharedHashMap::contains(uint64_t key, WaitHost* host) noexcept {
  const Le8 k = le8(key);
  return raw_.contains(k.bytes, 8, host);
}

Result<std::vector<uint64_t>, HashMapError> SharedHashMap::keys(WaitHost* host, bool wait_for_claims) noexcept {
  auto bytes = raw_.collect_keys(host, wait_for_claims);
  if (!bytes) return err(bytes.error());
  // The keys arrive packed, 8 bytes each: 24 bytes make 3 keys, the last read from offset 16.
  std::vector<uint64_t> keys(bytes->size() / 8);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = from_le8(bytes->data() + 8 * i);
  return keys;
}

}  // namespace qz
