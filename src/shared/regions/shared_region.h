// The shared region: a fixed pool of equal-sized slots in one region file,
// with a lock-free allocator any number of threads in any number of
// processes use at once.
//
// Layout (little-endian; data_offset + slot_count × slot_size bytes):
//
//   offset  width  field        meaning
//        0  u32    magic        kTag, written last by the builder
//        4  u32    slot_count   1 .. 0xFFFFFFFE
//        8  u32    slot_size    bytes per slot
//       12  u32    form         what the pool holds: kPoolForm (a Region's
//                               slots), kListForm (a list's nodes),
//                               kGraphForm (a graph's nodes or edges), or 0
//                               (a tower's; every pool of the previous
//                               release)
//       16  u64    high_water   slots handed out by the bump path; may stand
//                               above slot_count between a failed bump and its
//                               undo
//       24  u64    free_head    low half the first free slot (kEnd: empty),
//                               high half a change count
//       32  u32    data_offset  round_up(64 + 4 × slot_count, alignment)
//       36  u32    alignment    of slot 0
//       40  u64    tag          the creator's; every attach names the same
//       48  16     reserved     zero
//       64  4×n    next_free    per slot: the next free slot while it is free
//   data_offset    slots        slot i at data_offset + i × slot_size
//
// A slot is never used (index ≥ high_water), free (on the list) or live;
// nothing in the file says which. The change count in the head's high half
// makes a head that was taken and given back between a reader's load and its
// compare-and-swap compare unequal, so a stale link is never installed.
//
// Every index read from the file is range-checked before use: a damaged head
// or link answers LayoutMismatch from allocate and ends a walk of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/regions/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"

namespace qz {

struct SharedRegionHeader {
  uint32_t magic;
  uint32_t slot_count;
  uint32_t slot_size;
  uint32_t form;
  uint64_t high_water;
  uint64_t free_head;
  uint32_t data_offset;
  uint32_t alignment;
  uint64_t tag;
  uint8_t reserved1[16];
};
static_assert(sizeof(SharedRegionHeader) == 64);
static_assert(offsetof(SharedRegionHeader, magic) == 0);
static_assert(offsetof(SharedRegionHeader, slot_count) == 4);
static_assert(offsetof(SharedRegionHeader, slot_size) == 8);
static_assert(offsetof(SharedRegionHeader, form) == 12);
static_assert(offsetof(SharedRegionHeader, high_water) == 16);
static_assert(offsetof(SharedRegionHeader, free_head) == 24);
static_assert(offsetof(SharedRegionHeader, data_offset) == 32);
static_assert(offsetof(SharedRegionHeader, alignment) == 36);
static_assert(offsetof(SharedRegionHeader, tag) == 40);
static_assert(offsetof(SharedRegionHeader, reserved1) == 48);

// A handle on one region file. Owns the mapping and the descriptor; movable,
// not copyable; immutable after construction (all shared state is in the
// mapping). Dropping it unmaps and closes; the file stays.
class SharedRegion {
 public:
  static constexpr uint32_t kTag = 0x41505247;  // APRG
  static constexpr uint32_t kEnd = 0xFFFFFFFF;  // no slot: the free list's end
  static constexpr uint64_t kHeaderSize = sizeof(SharedRegionHeader);
  // The forms a pool's header names, so that a Region and a list of the same
  // geometry and tag never take each other's file.
  static constexpr uint32_t kPoolForm = 0x504F4F4C;  // POOL
  static constexpr uint32_t kListForm = 0x4C495354;  // LIST
  static constexpr uint32_t kGraphForm = 0x47525048;  // GRPH

  // What a region's creator chooses besides the slot count.
  struct Layout {
    uint64_t slot_size = 0;
    uint64_t alignment = 1;
    uint64_t tag = 0;
    // The form a build writes and an attach asks for; with `or_unformed`
    // an attach also takes a file whose form is 0 (made by the previous
    // release, which wrote none).
    uint32_t form = 0;
    bool or_unformed = false;
  };
  struct Geometry {
    uint64_t data_offset = 0;
    uint64_t length = 0;  // of the file and of every mapping of it
  };

  // The geometry rule, tested before any file is opened: slot_size 1 ..
  // 2^32 − 1, alignment a power of two below 2^32, slot_count 1 ..
  // 0xFFFFFFFE; and (so the header can record it and a mapping can hold it)
  // a data offset that fits its 32-bit field and a length that fits a signed
  // 64-bit size. Anything else: LayoutMismatch.
  static Result<Geometry, RegionError> geometry(uint64_t slot_count, const Layout& layout) noexcept;
  // The same rule as bad arguments (ValueError), for a constructor to raise
  // before any file is touched; `size` names the slot size in the texts
  // ("slot_size" for a region).
  static std::optional<Refusal> refuse_geometry(uint64_t slot_count, const Layout& layout,
                                                std::string_view size = "slot_size");

  // Builds the file at `path` through the region-file road or attaches to
  // the one there, then warms the mapping and runs attach_check. A file
  // shorter than the geometry asks is IoError(InvalidData). A file this
  // call builds starts with its first `taken_at_build` slots live (handed
  // out by the bump path, zero-filled): a structure that keeps its own
  // record in slot 0 has it before any other process can see the file.
  // `marker_wait_ns`: the road's wait on another builder's marker.
  // `short_is_mismatch`: a short file is LayoutMismatch instead (the tower's
  // reading of it).
  static Result<SharedRegion, RegionError> create_or_attach(std::string_view path, uint64_t slot_count,
                                                            const Layout& layout, uint32_t taken_at_build = 0,
                                                            uint64_t marker_wait_ns = default_wait_bound_ns(),
                                                            bool short_is_mismatch = false);

  // Attaches only: a missing file is IoError(NotFound), a short file or
  // another header LayoutMismatch.
  static Result<SharedRegion, RegionError> open_checked(std::string_view path, uint64_t slot_count,
                                                        const Layout& layout);

  // The header test every attach ends with: magic, slot count, slot size (its
  // low 32 bits), data offset (so the alignment, through it), tag and form
  // must be those of the request (a form of 0 too, when it says so), and the
  // mapping must hold every slot. On a mismatch the file is given back
  // (unmapped, closed) and LayoutMismatch answered.
  static Result<SharedRegion, RegionError> attach_check(RegionFile&& file, uint64_t slot_count,
                                                        const Layout& layout);

  // Takes a slot: the newest freed one, else the next never-used one. Full
  // when there is none (nothing changes). A free-list head or link past
  // slot_count: LayoutMismatch.
  Result<uint32_t, RegionError> allocate() noexcept;

  // Gives a live slot back. An index at or past slot_count is refused as
  // InvalidPtr and changes nothing. The pool keeps no record of who holds a
  // slot: giving back a slot that is not live puts it in two hands.
  Status<RegionError> free(uint64_t index) noexcept;

  // high_water minus the free list's length: a snapshot, in 0 .. slot_count.
  // The walk stops at slot_count steps or at a link that names no slot.
  uint64_t live_count() const noexcept;

  // The names the LRU cache, tower and graph know these by.
  Status<RegionError> release(uint64_t index) noexcept { return free(index); }
  uint64_t slots_in_use() const noexcept { return live_count(); }

  // Slot `index`'s address, or InvalidPtr for kEnd or an index not below
  // slot_count.
  Result<uint8_t*, RegionError> slot(uint64_t index) const noexcept {
    if (index >= slot_count_) return err(RegionError(RegionError::InvalidPtr));
    return data_ + index * slot_size_;
  }
  // The same for an index the caller has checked.
  uint8_t* slot_at(uint32_t index) const noexcept { return data_ + uint64_t{index} * slot_size_; }

  // high_water as loaded with acquire ordering, not above slot_count.
  uint64_t high_water() const noexcept;

  // Whether the free list holds `index`: a walk of at most slot_count steps
  // that stops at a link naming no slot. A snapshot, as live_count is.
  bool on_free_list(uint32_t index) const noexcept;

  // Marks in `marks` (slot_count entries) the slots on the free list. False
  // when the list is damaged (a link past slot_count, or a cycle): then the
  // marks say nothing. Only meaningful while no one takes or gives back.
  bool mark_free_slots(std::vector<uint8_t>& marks) const;

  uint64_t slot_count() const noexcept { return slot_count_; }
  uint64_t slot_size() const noexcept { return slot_size_; }
  uint64_t alignment() const noexcept { return alignment_; }
  uint64_t tag() const noexcept { return tag_; }
  // The form the header names (written once, at build).
  uint32_t form() const noexcept;
  uint64_t data_offset() const noexcept { return data_offset_; }
  uint8_t* base() const noexcept { return file_.base(); }
  uint64_t len() const noexcept { return file_.len(); }
  int fd() const noexcept { return file_.fd(); }
  // Slot 0.
  uint8_t* data() const noexcept { return data_; }

  // A handle on a file whose header the caller has checked itself, for a
  // structure with a geometry of its own (the graph keeps its slots at an
  // unrounded data offset): slot i at data_offset + i × slot_size. The
  // mapping must hold every slot.
  SharedRegion(RegionFile&& file, uint64_t slot_count, const Layout& layout, uint64_t data_offset) noexcept;

  SharedRegion(SharedRegion&& o) noexcept = default;
  SharedRegion& operator=(SharedRegion&& o) noexcept = default;
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;
  ~SharedRegion() = default;

 private:
  friend struct SharedRegionKind;

  SharedRegionHeader* header() const noexcept { return reinterpret_cast<SharedRegionHeader*>(file_.base()); }
  uint32_t* next_free() const noexcept { return reinterpret_cast<uint32_t*>(file_.base() + kHeaderSize); }

  RegionFile file_;
  uint64_t slot_count_ = 0;
  uint64_t slot_size_ = 0;
  uint64_t alignment_ = 0;
  uint64_t tag_ = 0;
  uint64_t data_offset_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace qz
