// The arena: an append-only store of byte strings in one region file.
// Interning copies a value into the next free bytes and answers a 64-bit
// reference that every process resolves the same way; nothing is moved or
// freed, and the same value interned twice is stored twice.
//
// File layout (little-endian; capacity + 64 bytes):
//
//   offset  width  field      meaning
//        0  u64    magic      0x41505341524E4132 "APSARNA2", written last
//        8  u64    capacity   bytes in the data area, 1 to 2^40 − 1
//       16  u64    used       bytes handed out; the next value starts here
//       24  40     reserved   zero
//       64  cap    data       values one after another
//
// Reference: offset × 2^24 + length (offset below 2^40, length below 2^24).
// A file beginning with the earlier format's tag (APSARNA1) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/arrays/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz::arrays {

struct ArenaHeader {
  uint64_t magic;
  uint64_t capacity;
  uint64_t used;
  uint8_t reserved[40];
};
static_assert(sizeof(ArenaHeader) == 64);
static_assert(offsetof(ArenaHeader, magic) == 0);
static_assert(offsetof(ArenaHeader, capacity) == 8);
static_assert(offsetof(ArenaHeader, used) == 16);

// Whether `n` bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(const uint8_t* p, size_t n) noexcept;

class Arena {
 public:
  static constexpr uint64_t kMagic = 0x41505341524E4132;
  static constexpr uint64_t kMaxCapacity = (1ull << 40) - 1;
  static constexpr uint64_t kMaxValue = (1ull << 24) - 1;
  // Operation kinds recorded for observation.
  static constexpr uint16_t kIntern = 1, kResolve = 2;

  // ValueError "capacity_bytes must be at least one" or "capacity_bytes must
  // be at most 1099511627775": the constructor's and open's check.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // Creates or attaches. LayoutMismatch for a capacity out of range, a file
  // of the earlier format, or a short or different file.
  static Result<Arena, ArenaError> create_or_attach(std::string_view path, uint64_t capacity);
  // Attaches only, read-write or read-only. A missing file is
  // IoError(NotFound); a short or different one LayoutMismatch.
  static Result<Arena, ArenaError> open(std::string_view path, uint64_t capacity, bool read_only);

  static void layout(uint64_t capacity, uint8_t* base) noexcept;
  static Result<Arena, ArenaError> attach_check(RegionFile&& file, uint64_t capacity, bool read_only);

  // Stores `n` bytes; the reference, or nothing when they do not fit.
  Result<std::optional<uint64_t>, ArenaError> intern(const uint8_t* data, size_t n);
  // The length a reference names (below 2^24).
  static constexpr uint64_t length_of(uint64_t reference) noexcept { return reference & kMaxValue; }
  // Copies the value `reference` names into `out` (length_of bytes);
  // InvalidRef when its range reaches past `used` or the capacity, and with
  // `text`, InvalidUtf8 when the bytes are not UTF-8.
  Status<ArenaError> resolve(uint64_t reference, uint8_t* out, bool text = false);

  uint64_t capacity() const noexcept { return capacity_; }
  // `used`, acquire.
  uint64_t used() const noexcept;
  uint64_t remaining() const noexcept;
  bool writable() const noexcept { return !read_only_; }
  sidecar::Observable& observable() noexcept { return *observable_; }
  const RegionFile& file() const noexcept { return file_; }

 private:
  Arena(RegionFile&& file, uint64_t capacity, bool read_only)
      : file_(std::move(file)),
        capacity_(capacity),
        read_only_(read_only),
        observable_(std::make_unique<sidecar::Observable>()) {}
  ArenaHeader* header() const noexcept { return reinterpret_cast<ArenaHeader*>(file_.base()); }

  RegionFile file_;
  uint64_t capacity_;
  bool read_only_;
  std::unique_ptr<sidecar::Observable> observable_;  // its address stays put while the handle moves
};

struct ArenaKind {
  using Handle = Arena;
  using Error = ArenaError;
  static constexpr bool kWarm = false;

  uint64_t capacity;

  RegionTag tag() const noexcept { return registered_tag(Arena::kMagic).region_tag(); }
  uint64_t size() const noexcept { return capacity + 64; }
  void init(uint8_t* base) const noexcept { Arena::layout(capacity, base); }
  Result<Arena, ArenaError> check(RegionFile&& rf) const { return Arena::attach_check(std::move(rf), capacity, false); }
};

}  // namespace qz::arrays
