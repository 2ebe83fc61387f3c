// The frame region: a pool of equal-sized blocks for payloads too long for a
// ring slot. A producer takes a block, writes into it and passes the index
// through a ring; the consumer reads the block and gives it back. Taking and
// giving back are lock-free for any number of threads in any number of
// processes.
//
// Layout (little-endian; 192 + block_size × block_count bytes):
//
//   offset  width  field        meaning
//        0  u64    magic        0 never initialised, 1 claimed by an
//                               initialiser (a shared-memory object's
//                               start-up), kTag ready
//        8  u64    block_size   a multiple of 8, at least 8
//       16  u64    block_count  1 .. 0xFFFFFFFE
//       24  u64    token        drawn once by the initialiser; names this
//                               making of the region
//       32  u32    form         what the region is for: kFormOwn (a
//                               FrameRegion's), kFormAdaptive (an adaptive
//                               ring's frames), or 0 (made by the previous
//                               release, which records none); set once, by
//                               the initialiser
//       36  28     reserved     zero
//       64  u32    high_water   first block never handed out
//       68  60     reserved     zero
//      128  u64    free_head    low half the first free block (kEnd: empty),
//                               high half a change count
//      136  56     reserved     zero
//      192         blocks       block i at 192 + i × block_size
//
// A free block's first 4 bytes hold the next free block's index (kEnd for the
// last). The geometry, the counter and the head each own a cache line.
//
// Backings: private memory (new_anon), a file (create_file, open_file,
// open_file_any) and a shared-memory object (create_or_open_shm, open_shm).
// A file is made on the region-file road (mmf_attach.h): built whole with no
// name, the tag last, and linked at its path, so it never has a name before
// it is whole and no file of another kind is ever written. A shared-memory
// object is initialised by whichever process claims the magic (0 → 1); the
// others wait, at most the wait bound the caller names (five seconds unless
// it names another).
//
// The pool keeps no per-block state: a caller gives back only a block it took
// and has finished with. Two repeats are caught and ignored: an index never
// handed out (at or past high_water) and the block already at the list's head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cache_line.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/regions/errors.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"

namespace qz {

struct FrameRegionHeader {
  uint64_t magic;
  uint64_t block_size;
  uint64_t block_count;
  uint64_t token;
  uint32_t form;
  uint8_t reserved0[28];
  alignas(kFileLine) uint32_t high_water;
  uint8_t reserved1[60];
  alignas(kFileLine) uint64_t free_head;
  uint8_t reserved2[56];
};
static_assert(sizeof(FrameRegionHeader) == 192);
static_assert(offsetof(FrameRegionHeader, magic) == 0);
static_assert(offsetof(FrameRegionHeader, block_size) == 8);
static_assert(offsetof(FrameRegionHeader, block_count) == 16);
static_assert(offsetof(FrameRegionHeader, token) == 24);
static_assert(offsetof(FrameRegionHeader, form) == 32);
static_assert(offsetof(FrameRegionHeader, reserved0) == 36);
static_assert(offsetof(FrameRegionHeader, high_water) == 64);
static_assert(offsetof(FrameRegionHeader, reserved1) == 68);
static_assert(offsetof(FrameRegionHeader, free_head) == 128);
static_assert(offsetof(FrameRegionHeader, reserved2) == 136);

// A handle on one frame region. Owns its backing; movable, not copyable;
// immutable after construction (all shared state is in the mapping).
class FrameRegion {
 public:
  static constexpr uint64_t kTag = 0x4652474E00000001ull;  // FRGN, version 1
  static constexpr uint64_t kClaimed = 1;
  static constexpr uint64_t kHeaderSize = sizeof(FrameRegionHeader);
  static constexpr uint32_t kEnd = 0xFFFFFFFF;
  // What a region is for. Each structure asks for its own form, and a
  // region of the other is LayoutMismatch, so that a FrameRegion at a
  // ring's frames file (or a ring over a FrameRegion's file) is refused
  // before it takes or gives back a block. A region that records none (0:
  // the previous release's) opens for either.
  static constexpr uint32_t kFormOwn = 0x46524547;       // FREG
  static constexpr uint32_t kFormAdaptive = 0x52494E47;  // RING
  static bool form_fits(uint32_t found, uint32_t form) noexcept { return found == 0 || found == form; }

  static constexpr std::string_view kPayloadTooLong = "the payload is longer than a block";
  static constexpr std::string_view kLengthTooLong = "the length asked for is longer than a block";

  // The geometry rule: block_size a multiple of 8 and at least 8, block_count
  // 1 .. 0xFFFFFFFE.
  static bool valid_geometry(uint64_t block_size, uint64_t block_count) noexcept;
  // The rule as bad arguments (ValueError), for the constructor and open to
  // raise before any file is touched.
  static std::optional<Refusal> refuse_geometry(uint64_t block_size, uint64_t block_count);
  // 192 + block_size × block_count, or nothing when it wraps or passes the
  // signed 64-bit range.
  static std::optional<uint64_t> region_bytes(uint64_t block_size, uint64_t block_count) noexcept;

  // The start-up of private memory and of shared-memory objects, over a
  // mapping of the full length that several processes may be bringing up at
  // once: the caller that moves
  // magic from 0 to 1 writes the header and stores the tag last; the others
  // wait for the tag, spinning briefly and then sleeping, at most
  // `wait_bound_ns`. A magic that is neither 0, 1 nor the tag, a wait that
  // runs out, another geometry or another form: LayoutMismatch. May block:
  // callers that hold an interpreter release it first.
  static Status<FrameRegionError> init_or_check(FrameRegionHeader* header, uint64_t block_size,
                                                uint64_t block_count,
                                                uint64_t wait_bound_ns = default_wait_bound_ns(),
                                                uint32_t form = kFormOwn) noexcept;

  // A region in private memory of this process.
  static Result<FrameRegion, FrameRegionError> new_anon(uint64_t block_size, uint64_t block_count,
                                                        uint32_t form = kFormOwn);

  // Attaches to the frame region at `path`, or builds one on the region-file
  // road when nothing is there. Any other file at the path is refused and
  // left as it was: one shorter than the region (an empty one included) as
  // IoError(InvalidData), a longer one whose header is not a ready region
  // of this geometry and `form` as LayoutMismatch. A creator racing this one
  // is waited for at most `wait_bound_ns`, then its marker is taken over;
  // one whose process is gone, at once. The path's final component is never
  // followed through a symbolic link. Bad geometry: LayoutMismatch before
  // anything is opened; a length past the signed range:
  // IoError(InvalidInput); operating-system failures: IoError(kind).
  static Result<FrameRegion, FrameRegionError> create_file(std::string_view path, uint64_t block_size,
                                                           uint64_t block_count,
                                                           uint64_t wait_bound_ns = default_wait_bound_ns(),
                                                           uint32_t form = kFormOwn);

  // Attaches to an existing file; never creates, never waits. Absent:
  // IoError(NotFound). Short, not ready, another geometry or another form:
  // LayoutMismatch. A length past the signed range: IoError(InvalidData).
  static Result<FrameRegion, FrameRegionError> open_file(std::string_view path, uint64_t block_size,
                                                         uint64_t block_count, bool no_follow = false,
                                                         uint32_t form = kFormOwn);

  // Attaches to an existing file whose geometry the caller does not know:
  // the first 192 bytes must hold the ready tag, a geometry that obeys the
  // rule and `form`; then the full length is mapped and checked again.
  static Result<FrameRegion, FrameRegionError> open_file_any(std::string_view path, bool no_follow = false,
                                                             uint32_t form = kFormOwn);

  // What a shared-memory region's handle does with the object when dropped.
  enum class ShmObject : uint8_t {
    RemoveIfCreated,  // the handle that created the object unlinks it
    Keep,             // never unlinked by this handle (the adaptive ring's)
  };

  // Creates or opens the shared-memory object of the logical `name` at the
  // region's length; only the creator sizes it: a found object of 0 bytes
  // (its creator still sizing) is waited for, at most `wait_bound_ns`, and a
  // shorter non-empty one refused. Then the initialisation protocol, for
  // `form`. Every failure, an operating-system one included, is
  // LayoutMismatch, and an object this call created is removed again.
  static Result<FrameRegion, FrameRegionError> create_or_open_shm(std::string_view name, uint64_t block_size,
                                                                  uint64_t block_count,
                                                                  ShmObject drop = ShmObject::RemoveIfCreated,
                                                                  uint64_t wait_bound_ns = default_wait_bound_ns(),
                                                                  uint32_t form = kFormOwn);

  // Attaches to another process's shared-memory region, learning the
  // geometry from its header. Absent: IoError(NotFound); too short, not
  // ready, a geometry outside the rule or another form: LayoutMismatch;
  // other failures: IoError(kind). The handle never removes the object.
  static Result<FrameRegion, FrameRegionError> open_shm(std::string_view name, uint32_t form = kFormOwn);

  // ---- the pool

  // Takes a block: the newest freed one, else the next never handed out;
  // nothing when every block is in use. A free-list head or link past
  // block_count: LayoutMismatch.
  Result<std::optional<uint32_t>, FrameRegionError> allocate() noexcept;

  // Gives block `index` back (its first 4 bytes become the list's link).
  // Ignored, answering false: an index at or past block_count or high_water,
  // or the block already at the list's head.
  bool free(uint64_t index) noexcept;

  // ---- block operations; each length is checked first with refuse_*.

  // kPayloadTooLong (a value refusal) when `len` exceeds the block size.
  std::optional<Refusal> refuse_payload(uint64_t len) const {
    if (len > block_size_) return Refusal::value(std::string(kPayloadTooLong));
    return std::nullopt;
  }
  // kLengthTooLong (a value refusal) when `len` exceeds the block size.
  std::optional<Refusal> refuse_length(uint64_t len) const {
    if (len > block_size_) return Refusal::value(std::string(kLengthTooLong));
    return std::nullopt;
  }

  // Takes a block and copies the payload to its start; nothing when the pool
  // is exhausted (nothing taken).
  Result<std::optional<uint32_t>, FrameRegionError> write_new(const uint8_t* data, size_t len) noexcept;
  // Copies the payload to the start of block `index`; false, writing
  // nothing, when no block lies there.
  bool write_block(uint64_t index, const uint8_t* data, size_t len) noexcept;
  // Copies the first `len` bytes of block `index` into `out`; false when no
  // block lies there.
  bool read_block(uint64_t index, uint8_t* out, size_t len) const noexcept;
  // read_block, then free: copy first, then give back.
  bool take_block(uint64_t index, uint8_t* out, size_t len) noexcept;

  // Block `index`'s start, or null past block_count.
  uint8_t* block(uint64_t index) const noexcept {
    return index < block_count_ ? data_ + index * block_size_ : nullptr;
  }

  uint64_t block_size() const noexcept { return block_size_; }
  uint64_t block_count() const noexcept { return block_count_; }
  // The token the initialiser drew: names this making of the region.
  uint64_t token() const noexcept;
  const RegionBacking& backing() const noexcept { return backing_; }
  uint8_t* base() const noexcept { return backing_.base(); }

  FrameRegion(FrameRegion&& o) noexcept
      : backing_(std::move(o.backing_)),
        header_(std::exchange(o.header_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        block_size_(std::exchange(o.block_size_, 0)),
        block_count_(std::exchange(o.block_count_, 0)) {}
  FrameRegion& operator=(FrameRegion&& o) noexcept {
    if (this != &o) {
      backing_ = std::move(o.backing_);
      header_ = std::exchange(o.header_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      block_size_ = std::exchange(o.block_size_, 0);
      block_count_ = std::exchange(o.block_count_, 0);
    }
    return *this;
  }
  FrameRegion(const FrameRegion&) = delete;
  FrameRegion& operator=(const FrameRegion&) = delete;
  ~FrameRegion() = default;

 private:
  FrameRegion(RegionBacking&& backing, uint64_t block_size, uint64_t block_count) noexcept;

  RegionBacking backing_;
  FrameRegionHeader* header_ = nullptr;
  uint8_t* data_ = nullptr;
  uint64_t block_size_ = 0;
  uint64_t block_count_ = 0;
};

}  // namespace qz
