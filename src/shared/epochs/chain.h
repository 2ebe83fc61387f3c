// One value's history in a file: every version it has had, newest first, in
// a linked chain of fixed entries. A push adds an entry at the front without
// overwriting anything, so a reader holding an old version number keeps
// reading the value as it stood then. Version numbers grow strictly from one
// push to the next; nothing is reclaimed entry by entry (clear or reset
// empties the chain).
//
// Pushers meet at two compare-and-swaps: the free-list head, tagged with a
// change counter so that a head popped and pushed back between a load and a
// swap is not taken for unchanged, and the front, whose swap publishes a
// filled entry. Entries in the chain never change until it is cleared, so a
// reader that loads the front with acquire reads complete entries all along.
// `clear` is not safe against concurrent pushes or reads.
//
// Every index read from the file is checked against the capacity, and every
// walk is bounded by it: a damaged index or a cycle is LayoutMismatch.
//
// File, little-endian, 128 + 64 C bytes:
//   0  u64 tag "APMFVCNH"   8  u32 capacity   12  u32 record bytes (48)
//   16 u32 front (u32::MAX: empty)   20 u32 resetter: the pid of the process
//   resetting the file (0: none)   24 u64 free head (low half: index, high
//   half: change counter)   32 u64 count
//
// One reset at a time: a reset takes the resetter word (a pid-owned lock,
// rewrite_in_place.h), stores the tag 0 and the capacity it makes, empties
// the rest and stores the tag last, then gives the word back. A reset whose
// resetter died is finished by the next caller that meets it (an opener at
// the capacity recorded, or another reset at its own), so the file is
// emptied either way and never stays refused.
//   entry i at 128 + 64 i: u64 version, u32 next, u32 free next, u32 length
//   (0-44), 44 value bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/epochs/errors.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz::epochs {

struct VersionChainHeader {
  uint64_t tag;
  uint32_t capacity;
  uint32_t record_bytes;
  uint32_t front;
  uint32_t resetter;
  uint64_t free_head;
  uint64_t count;
  uint8_t reserved1[88];
};
static_assert(sizeof(VersionChainHeader) == 128);
static_assert(offsetof(VersionChainHeader, capacity) == 8);
static_assert(offsetof(VersionChainHeader, record_bytes) == 12);
static_assert(offsetof(VersionChainHeader, front) == 16);
static_assert(offsetof(VersionChainHeader, resetter) == 20);
static_assert(offsetof(VersionChainHeader, free_head) == 24);
static_assert(offsetof(VersionChainHeader, count) == 32);

struct ChainEntry {
  uint64_t version;
  uint32_t next;
  uint32_t free_next;
  uint32_t length;
  uint8_t value[44];
};
static_assert(sizeof(ChainEntry) == 64);
static_assert(offsetof(ChainEntry, next) == 8);
static_assert(offsetof(ChainEntry, free_next) == 12);
static_assert(offsetof(ChainEntry, length) == 16);
static_assert(offsetof(ChainEntry, value) == 20);

class VersionChain {
 public:
  static constexpr uint64_t kTag = 0x41504D4656434E48ULL;  // "APMFVCNH"
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kRecordBytes = 48;
  static constexpr size_t kMaxValueBytes = 44;
  static constexpr uint64_t kMaxCapacity = 4'294'967'293ull;

  // Operation kinds recorded while observed.
  static constexpr uint16_t kPushEvent = 1;
  static constexpr uint16_t kReadAtEvent = 2;
  static constexpr uint16_t kCurrentEvent = 3;

  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, sizeof(ChainEntry), sizeof(VersionChainHeader));
  }
  // 0, or above kMaxCapacity: ValueError.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);

  static Result<VersionChain, ChainError> create_or_attach(std::string_view path, uint64_t capacity);
  static Result<VersionChain, ChainError> open(std::string_view path, uint64_t capacity);
  // Empties the chain and rewrites it in place at `capacity` (refused as the
  // constructor refuses it); the file is never made shorter.
  static Result<VersionChain, ChainError> reset(std::string_view path, uint64_t capacity);

  // PayloadTooLarge before anything, NonMonotonicVersion, Full.
  Status<ChainError> push(uint64_t version, const uint8_t* value, size_t len) noexcept;
  // The value as it stood at `version`, or nothing before the first push.
  Result<std::optional<std::string>, ChainError> read_at(uint64_t version);
  // (version, value) of the front entry.
  Result<std::optional<std::pair<uint64_t, std::string>>, ChainError> current();
  // Not safe against concurrent pushes or reads.
  void clear() noexcept;

  uint64_t count() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  // 0 or the error number.
  int flush(bool wait) const noexcept { return file_.sync(wait); }
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct ChainKind;
  VersionChain(RegionFile&& file, uint32_t capacity) : file_(std::move(file)), capacity_(capacity) {}
  VersionChainHeader& header() const noexcept { return *reinterpret_cast<VersionChainHeader*>(file_.base()); }
  ChainEntry& entry(uint32_t i) const noexcept {
    return *reinterpret_cast<ChainEntry*>(file_.base() + sizeof(VersionChainHeader) + uint64_t{i} * sizeof(ChainEntry));
  }
  bool bad_index(uint32_t i) const noexcept { return i != kNone && i >= capacity_; }
  Status<ChainError> try_push(uint64_t version, const uint8_t* record) noexcept;
  // Takes an entry off the free list: its index, kNone when none is free.
  Result<uint32_t, ChainError> take_free() noexcept;
  void give_back(uint32_t e) noexcept;
  std::string value_of(ChainEntry& e) const;

  MappedSketch file_;
  uint32_t capacity_ = 1;
};

struct ChainKind {
  using Handle = VersionChain;
  using Error = ChainError;
  static constexpr bool kWarm = false;

  uint32_t capacity = 1;
  uint64_t bytes = 192;

  RegionTag tag() const noexcept { return registered_tag(VersionChain::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<VersionChain, ChainError> check(RegionFile&& rf) const;
};

}  // namespace qz::epochs
