// The slab: a fixed array of equal-sized seqlocked slots addressed by index,
// in one region file. Every slot exists from creation and reads as zeros
// until written; its sequence word, stepped by two per write, tells a change
// from a repeat.
//
// File layout (little-endian):
//
//   offset  width  field         meaning
//        0  u32    magic         0x4150534C "APSL", written last
//        4  u32    stride
//        8  u64    capacity      slots
//       16  u32    data_offset
//       20  u32    element_size
//       24  u32    alignment     not compared on attach
//       28  4      reserved      zero
//       32  u64    tag           the creator's tag; every attach repeats it
//       40  ...    zero up to the header size
//   header size    slots         seqlock.h; slot i at header + i × stride
//
// One writer per slot at a time is the contract; writers of one slot take
// turns on its sequence word rather than tear it. A read-only handle maps
// the file read-only and cannot write at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "shared/arrays/errors.h"
#include "shared/arrays/shared_vec.h"

namespace qz::arrays {

struct SlabHeader {
  uint32_t magic;
  uint32_t stride;
  uint64_t capacity;
  uint32_t data_offset;
  uint32_t element_size;
  uint32_t alignment;
  uint32_t reserved0;
  uint64_t tag;
  uint8_t reserved1[24];
};
static_assert(sizeof(SlabHeader) == 64);
static_assert(offsetof(SlabHeader, magic) == 0);
static_assert(offsetof(SlabHeader, stride) == 4);
static_assert(offsetof(SlabHeader, capacity) == 8);
static_assert(offsetof(SlabHeader, data_offset) == 16);
static_assert(offsetof(SlabHeader, element_size) == 20);
static_assert(offsetof(SlabHeader, alignment) == 24);
static_assert(offsetof(SlabHeader, reserved0) == 28);
static_assert(offsetof(SlabHeader, tag) == 32);

class Slab {
 public:
  static constexpr uint32_t kMagic = 0x4150534C;

  // Creates or attaches. A geometry the rule refuses (capacity 0 included):
  // LayoutMismatch before the file system is touched; a short file:
  // IoError(InvalidData). `wait_bound_ns` bounds every wait on another's
  // unfinished write (then IoError(TimedOut)), the road's included.
  static Result<Slab, SlabError> create_or_attach(std::string_view path, uint64_t capacity, uint64_t element_size,
                                                  uint64_t alignment, uint64_t tag,
                                                  uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches only, read-write or through a read-only descriptor and mapping.
  // A missing file is IoError(NotFound); a short or different one
  // LayoutMismatch.
  static Result<Slab, SlabError> open(std::string_view path, uint64_t capacity, uint64_t element_size,
                                      uint64_t alignment, uint64_t tag, bool read_only,
                                      uint64_t wait_bound_ns = default_wait_bound_ns());

  static void layout(const SlotGeometry& g, uint8_t* base) noexcept;
  // magic, capacity, stride, data offset, element size and tag equal to the
  // request; a mismatch releases the file and answers LayoutMismatch.
  static Result<Slab, SlabError> attach_check(RegionFile&& file, const SlotGeometry& g, bool read_only);

  Status<SlabError> get(uint64_t index, uint8_t* out, WaitHost* host = nullptr) const;
  // OutOfBounds, ReadOnly, PayloadTooLarge in that order, then a seqlock write.
  Status<SlabError> set(uint64_t index, const uint8_t* data, size_t size, WaitHost* host = nullptr);
  Result<uint32_t, SlabError> slot_version(uint64_t index) const;
  // OutOfBounds when any index of the range is past the capacity, before
  // anything is read (callers size their buffer after this check).
  Status<SlabError> check_range(uint64_t start, uint64_t count) const;
  Status<SlabError> read_range(uint64_t start, uint64_t count, uint8_t* out, WaitHost* host = nullptr) const;
  // Slot after slot: OutOfBounds, then ReadOnly, per slot; the slots before
  // a failure stay written.
  Status<SlabError> write_range(uint64_t start, const uint8_t* data, uint64_t count, WaitHost* host = nullptr);
  Status<SlabError> flush() const;

  uint64_t capacity() const noexcept { return f_.capacity; }
  uint64_t element_size() const noexcept { return f_.element_size; }
  bool writable() const noexcept { return !f_.read_only; }
  const SlotFile& file() const noexcept { return f_; }

 private:
  explicit Slab(SlotFile&& f) noexcept : f_(std::move(f)) {}
  SlotFile f_;
};

struct SlabKind {
  using Handle = Slab;
  using Error = SlabError;
  static constexpr bool kWarm = false;

  SlotGeometry geometry;

  RegionTag tag() const noexcept { return registered_tag(Slab::kMagic).region_tag(); }
  uint64_t size() const noexcept { return geometry.length; }
  void init(uint8_t* base) const noexcept { Slab::layout(geometry, base); }
  Result<Slab, SlabError> check(RegionFile&& rf) const { return Slab::attach_check(std::move(rf), geometry, false); }
  SlabError from_io_failure(const IoFailure& f) const { return SlabError::io(f.kind()); }
};

}  // namespace qz::arrays
