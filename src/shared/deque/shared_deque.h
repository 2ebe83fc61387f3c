// SharedDeque: a bounded work-stealing deque of fixed-size slots in one
// mapped file. The owner pushes and pops at the bottom; thieves in any
// process steal from the top (Chase–Lev). The engine moves slot bytes only:
// what a slot means (a raw element, a framed item) is its users' business.
//
// File (little-endian):
//    0 u64 magic 0x5744455100000001 ("WDEQ", version 1)
//    8 u64 capacity, a power of two
//   16 u32 slot_bytes, a multiple of 8
//   20 u32 alignment recorded at creation
//   24 u64 owner: the process id of the builder
//   32 u64 top: next position a thief takes
//   40 u64 bottom: one past the owner's newest position
//   48 u64 zero
//   56 u64 tag, compared at attach
//   64 capacity × slot_bytes bytes of slots; position p in slot p & (capacity − 1)
//
// top and bottom are signed counts; every position read from the file is used
// only through the capacity mask, so a damaged file gives wrong answers at
// worst, never an access outside the mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/deque/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/taken_here.h"

namespace qz {

struct SharedDequeHeader {
  uint64_t magic;
  uint64_t capacity;
  uint32_t slot_bytes;
  uint32_t alignment;
  uint64_t owner;
  int64_t top;
  int64_t bottom;
  uint64_t zero;
  uint64_t tag;
};
static_assert(sizeof(SharedDequeHeader) == 64);

// What a deque file must agree with: the slot size its user needs and the
// alignment and tag its user records.
struct DequeGeometry {
  uint32_t slot_bytes = 0;
  uint32_t alignment = 1;
  uint64_t tag = 0;
  // Whether a thief's attach compares the alignment and the tag.
  bool compare_marks = true;
};

namespace deque_testing {
// Called in the owner's thread after each store its pop makes to the
// header (bottom, and top for a last item): a test stops an owner there to
// see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace deque_testing

class SharedDeque {
 public:
  static constexpr uint64_t kMagic = 0x5744455100000001;
  static constexpr uint64_t kHeaderSize = sizeof(SharedDequeHeader);

  // 64 + capacity × slot_bytes, or nothing when it does not fit 63 bits.
  static std::optional<uint64_t> file_bytes(uint64_t capacity, uint64_t slot_bytes) noexcept;

  // The owner's road: builds the deque at `path` through the region-file
  // road, or attaches to the deque already there with its items when its
  // capacity and geometry match (CapacityMismatch, SlotBytesMismatch, or
  // InvalidMagic for another alignment or tag). Never truncates a file.
  // The capacity is a power of two and slot_bytes a non-zero multiple of 8
  // (the caller's checks); a file length past 63 bits is InvalidCapacity.
  static Result<SharedDeque, DequeError> create(std::string_view path, uint64_t capacity, DequeGeometry geometry);

  // A thief's road: attaches to an existing deque; the capacity comes from
  // the file. A file shorter than its header or its slots, a wrong magic,
  // capacity, alignment or tag is InvalidMagic; another slot size is
  // SlotBytesMismatch.
  static Result<SharedDeque, DequeError> attach(std::string_view path, DequeGeometry geometry);

  // Owner's end (one thread at a time; nothing checks it). `push` writes
  // `n` ≤ slot_bytes bytes and zeros to the end of the slot; false when full.
  bool push(const uint8_t* data, uint64_t n) noexcept;
  // The newest item's slot into `out` (slot_bytes bytes); false when empty
  // or when a thief won the last item. Push and pop repair what a pop
  // killed midway left (bottom below top: an empty deque at top).
  bool pop(uint8_t* out) noexcept;
  // Any handle: the oldest item's slot into `out`; false when empty or when
  // another thief or the owner won it (no retry).
  bool steal(uint8_t* out) noexcept;

  // bottom − top, 0 when negative.
  uint64_t approx_len() const noexcept;
  // Writes the whole mapping back to the file and waits; answers the failure.
  Status<DequeError> flush() const;

  uint64_t capacity() const noexcept { return capacity_; }
  uint32_t slot_bytes() const noexcept { return slot_bytes_; }
  const RegionFile& file() const noexcept { return file_; }
  const SharedDequeHeader& header() const noexcept { return *header_; }
  // The header's spare word (offset 48), zero in a fresh file and never
  // touched here: free for a user's own protocol.
  std::atomic_ref<uint64_t> spare_word() const noexcept { return shared_word(*spare_word_address()); }
  // Its address, for a helper that works on the word itself (every access
  // through it atomic).
  uint64_t* spare_word_address() const noexcept { return &header_->zero; }

 private:
  SharedDeque(RegionFile&& file, uint64_t capacity, uint32_t slot_bytes) noexcept;

  uint8_t* slot(int64_t position) const noexcept {
    return slots_ + (static_cast<uint64_t>(position) & mask_) * slot_bytes_;
  }
  void write_slot(int64_t position, const uint8_t* data, uint64_t n) noexcept;
  void read_slot(int64_t position, uint8_t* out) const noexcept;

  RegionFile file_;
  SharedDequeHeader* header_ = nullptr;
  uint8_t* slots_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  uint32_t slot_bytes_ = 0;
};

// The text an owner's call answers through a handle another process made
// (a forked child's copy of the owner's handle): the owner's end is the
// making process's, and a copy pushing or popping beside it would lose and
// repeat items.
inline constexpr std::string_view kNotTheOwner = "the owner's end is not held by this process";

// A deque of raw elements of `element_size` bytes (slot_bytes: the size
// rounded up to 8): the argument rules and the element-level push and reads.
// The owner's calls (push, pop) answer Io(kNotTheOwner) in any process but
// the one that made the handle; steals are anyone's.
class ElementDeque {
 public:
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // element_size 0, or past 32 bits once rounded up to 8; an alignment that
  // is not a power of two, or past 32 bits.
  static std::optional<Refusal> refuse_element(uint64_t element_size, uint64_t alignment);

  // The owner's constructor (capacity refused first) and a thief's attach.
  static Result<ElementDeque, DequeError> create(std::string_view path, uint64_t capacity, uint64_t element_size,
                                                 uint64_t alignment, uint64_t tag);
  static Result<ElementDeque, DequeError> attach(std::string_view path, uint64_t element_size, uint64_t alignment,
                                                 uint64_t tag);

  // True pushed, false full; an item longer than the element is
  // Marshal(ShortBuffer { expected: element_size, got: n }).
  Result<bool, DequeError> push(const uint8_t* data, uint64_t n) noexcept;
  // The error push answers for an item of n bytes before it looks at the
  // deque, or nothing.
  std::optional<DequeError> refuse_item(uint64_t n) const noexcept;
  // Io(kNotTheOwner) in a process other than the handle's maker, else
  // nothing: one load of the process's id and a compare.
  std::optional<DequeError> refuse_owner() const;
  // element_size bytes into `out` (room for slot_bytes); false: nothing taken.
  Result<bool, DequeError> pop(uint8_t* out) noexcept;
  bool steal(uint8_t* out) noexcept { return deque_.steal(out); }

  SharedDeque& deque() noexcept { return deque_; }
  uint32_t element_size() const noexcept { return element_size_; }

 private:
  ElementDeque(SharedDeque&& d, uint32_t element_size) noexcept : deque_(std::move(d)), element_size_(element_size) {}
  static Result<DequeGeometry, DequeError> geometry(uint64_t element_size, uint64_t alignment, uint64_t tag);

  SharedDeque deque_;
  uint32_t element_size_ = 0;
  TakenHere made_;  // the process whose owner's end this handle is
};

}  // namespace qz
