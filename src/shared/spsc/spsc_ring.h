// The SPSC ring: a bounded queue of 64-byte slots for one producer and one
// consumer, in memory both map: a region file, a shared-memory object, or
// private memory.
//
// Layout (little-endian; capacity × 64 + 192 bytes):
//
//   offset  width  field      meaning
//        0  u64    magic      kTag when ready (0 fresh, kClaimed while an
//                             initialiser over a shared mapping writes it)
//        8  u64    capacity   slots; a power of two, at least 2
//       16  u64    slot_size  64
//       24  u32    form       what the ring is for: kFormOwn (an SpscRing's
//                             or a Lamport pair's: one ring, two faces),
//                             kFormPool (a pool's lane), kFormGrid (a
//                             grid's lane), kFormAdaptive (a backing or lane
//                             of an adaptive ring), or 0 (made by the
//                             previous release, which records none); set
//                             at build, never changed
//       28  36     reserved   zero
//       64  u64    head       items ever pushed; written by the producer only
//       72  56     reserved   zero
//      128  u64    tail       items ever popped; written by the consumer only
//      136  56     reserved   zero
//      192  C×64   slots      item i in slot i & (C − 1)
//
// The header, head and tail each own a cache line, so the two sides never
// write the same line; each slot is one line. Both indices count up without
// bound; every difference is taken modulo 2^64. Items in the ring are the
// numbers tail .. head − 1. A slot carries no length: an item of n bytes fills
// the first n bytes and the rest is zeroed; a pop copies the whole slot.
//
// Contract: at most one thread pushes and at most one pops at a time, in any
// processes. Nothing enforces it; two pushers (or two poppers) can lose,
// repeat or garble items, but never touch memory outside the ring: every slot
// address is masked with the handle's own capacity, which the attach checked.
//
// Each side reads its own index from the mapping (relaxed: only it writes
// that word) and keeps in the handle its last sighting of the other side's.
// Indices only grow, so a sighting can only lag: it shows less room (or fewer
// items) than there is, never more. A call reads the other side's index
// (acquire) only when its sighting cannot cover the call, and publishes its
// own (release) once, after all its slots: one acquire and one release per
// call, whether it moves one item or a ring's worth.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/cache_line.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz {

struct SpscRingHeader {
  uint64_t magic;
  uint64_t capacity;
  uint64_t slot_size;
  uint32_t form;
  uint8_t reserved0[36];
  alignas(kFileLine) uint64_t head;
  uint8_t reserved1[56];
  alignas(kFileLine) uint64_t tail;
  uint8_t reserved2[56];
};
static_assert(sizeof(SpscRingHeader) == 192);
static_assert(alignof(SpscRingHeader) == kFileLine);
static_assert(offsetof(SpscRingHeader, magic) == 0);
static_assert(offsetof(SpscRingHeader, capacity) == 8);
static_assert(offsetof(SpscRingHeader, slot_size) == 16);
static_assert(offsetof(SpscRingHeader, form) == 24);
static_assert(offsetof(SpscRingHeader, reserved0) == 28);
static_assert(offsetof(SpscRingHeader, head) == 64);
static_assert(offsetof(SpscRingHeader, reserved1) == 72);
static_assert(offsetof(SpscRingHeader, tail) == 128);
static_assert(offsetof(SpscRingHeader, reserved2) == 136);

// A handle on one ring. Owns its backing; movable, not copyable. All shared
// state is in the mapping; the handle's own fields are fixed at construction
// but for its two sightings of the indices, which are only hints.
class SpscRing {
 public:
  static constexpr uint64_t kTag = 0x5350534300000001ull;  // SPSC, version 1
  static constexpr uint64_t kSlotSize = 64, kHeaderSize = 192;
  static constexpr uint64_t kClaimed = 1;  // magic while a shared mapping is initialised
  static_assert(kHeaderSize == sizeof(SpscRingHeader));

  // What a ring file is for. Each structure asks for its own form, and a
  // file of another is LayoutMismatch, so that no structure's file is ever
  // a file of another kind's at a path of its own. A file that records none
  // (0: the previous release's) opens for any of them.
  static constexpr uint32_t kFormOwn = 0x53505343;       // SPSC
  static constexpr uint32_t kFormPool = 0x4D505343;      // MPSC
  static constexpr uint32_t kFormGrid = 0x4D504D43;      // MPMC
  static constexpr uint32_t kFormAdaptive = 0x52494E47;  // RING
  static bool form_fits(uint32_t found, uint32_t form) noexcept { return found == 0 || found == form; }

  // A power of two of at least 2.
  static bool valid_capacity(uint64_t c) noexcept { return c >= 2 && (c & (c - 1)) == 0; }
  // The capacity rule of every constructor but try_attach, with its text.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // capacity × 64 + 192, or nothing when it wraps or passes the signed size.
  static std::optional<uint64_t> ring_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, kSlotSize, kHeaderSize);
  }

  // All but try_attach take only a capacity refuse_capacity passes; another
  // is a fault (its refusal's text), raised before anything is opened or
  // mapped. Callers with a capacity from outside ask refuse_capacity first.

  // Creates the ring file at `path` through the region-file road, for
  // `form`, or attaches to the one there. A file of another size, header or
  // form: LayoutMismatch.
  static Result<SpscRing, AdaptiveRingError> create_or_attach(std::string_view path, uint64_t capacity,
                                                              uint32_t form = kFormOwn);
  // Attaches to an existing ring file; never creates, never waits and never
  // writes. A missing file is IoError(NotFound); a short file, another
  // header or another form is LayoutMismatch, as is a capacity no ring can
  // have. A longer file is accepted; only the ring is mapped.
  static Result<SpscRing, AdaptiveRingError> try_attach(std::string_view path, uint64_t capacity,
                                                        uint32_t form = kFormOwn);
  // A ring in private memory of this process.
  static Result<SpscRing, AdaptiveRingError> new_anon(uint64_t capacity, uint32_t form = kFormOwn);
  // A ring over a shared mapping that several processes may be bringing up at
  // once: the caller that claims the header (magic 0 → 1) initialises it for
  // `form`, the others wait up to 5 seconds for the tag. The mapping is
  // consumed: on failure it is given back. A mapping shorter than the ring,
  // another capacity, kind or form, or an initialiser that never finishes:
  // LayoutMismatch.
  static Result<SpscRing, AdaptiveRingError> init_or_wait(ShmFile&& shm, uint64_t capacity,
                                                          uint64_t wait_bound_ns = default_wait_bound_ns(),
                                                          uint32_t form = kFormOwn);

  enum class Push : uint8_t { Pushed, Full, TooLarge };

  // Producer side. n > 64: TooLarge, nothing written. Full when capacity
  // items are in the ring.
  Push push(const uint8_t* data, size_t n) noexcept;

  struct BufferPush {
    uint64_t pushed = 0;     // items that went in, in order
    bool too_large = false;  // stopped at a piece longer than a slot
  };
  // Pushes `data` cut into pieces of `item_len` bytes (the last may be
  // shorter), stopping when the ring is full or at a piece longer than a slot
  // (checked before fullness, as push does). An item_len of 0 is refused.
  Result<BufferPush, Refusal> push_buffer(const uint8_t* data, size_t len, size_t item_len);
  // Pushes items 0 .. count − 1 in order, `piece(i)` giving item i as
  // std::pair<const uint8_t*, size_t>, with the same stops as push_buffer.
  // `piece` must not throw.
  template <class Piece>
  BufferPush push_each(uint64_t count, Piece&& piece) noexcept;

  // Producer side: whether the consumer has taken every item pushed, read
  // from this side's last sighting of the consumer's index while that
  // sighting says so (a sighting never runs ahead of the index). Inline: a
  // send asks it of a lane it is not sending into.
  bool taken_all() noexcept {
    // Relaxed: only the producer writes its own index.
    const uint64_t head = shared_word(header_->head).load(std::memory_order_relaxed);
    return sightings_.tail.load(std::memory_order_relaxed) == head || taken_all_now(head);
  }

  // Consumer side. Copies the whole 64-byte slot of the next item into
  // `out64`; false when the ring is empty.
  bool pop(uint8_t* out64) noexcept;
  // The first 8 bytes of the next item's slot, little-endian, without taking
  // it; false when the ring is empty. Only the consumer side may call it.
  bool peek_u64(uint64_t* value) const noexcept;
  // How many items a pop of up to `max_items` would take now. A pop_buffer or
  // pop_each of at most that many right after it reads no index of the other
  // side again: together they still cost one acquire.
  uint64_t poppable(uint64_t max_items) noexcept;
  // Pops up to `max_items` items into consecutive 64-byte places of `out`;
  // answers how many.
  uint64_t pop_buffer(uint8_t* out, uint64_t max_items) noexcept;
  // Pops up to `max_items` items, handing each item's 64-byte slot to
  // `take(i, slot)` in order; answers how many. `take` must not throw.
  template <class Take>
  uint64_t pop_each(uint64_t max_items, Take&& take) noexcept;

  // A sighting of head − tail, read without stopping either side: 0 when the
  // consumer moved past the head read first, at most the capacity.
  uint64_t pending() const noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  static constexpr uint64_t payload_size() noexcept { return kSlotSize; }
  const RingBacking& backing() const noexcept { return backing_; }
  // The start of the ring's mapping (its header).
  uint8_t* base() const noexcept { return backing_.base(); }

  // A moved-from ring holds nothing; only dropping it is meaningful. Moving
  // is not one of the ring's operations: no push or pop may run meanwhile.
  SpscRing(SpscRing&& o) noexcept
      : backing_(std::move(o.backing_)),
        header_(std::exchange(o.header_, nullptr)),
        slots_(std::exchange(o.slots_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        mask_(std::exchange(o.mask_, 0)) {
    sightings_.take(o.sightings_);
  }
  SpscRing& operator=(SpscRing&& o) noexcept {
    if (this != &o) {
      backing_ = std::move(o.backing_);
      header_ = std::exchange(o.header_, nullptr);
      slots_ = std::exchange(o.slots_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      mask_ = std::exchange(o.mask_, 0);
      sightings_.take(o.sightings_);
    }
    return *this;
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;
  ~SpscRing() = default;

 private:
  friend struct SpscRingKind;
  SpscRing(RingBacking&& backing, uint64_t capacity) noexcept;

  uint8_t* slot(uint64_t index) const noexcept { return slots_ + (index & mask_) * kSlotSize; }
  // Copies `n` bytes into the slot of `index` and zeroes the rest of it.
  void fill_slot(uint64_t index, const uint8_t* data, size_t n) const noexcept {
    uint8_t* s = slot(index);
    if (n > 0) std::memcpy(s, data, n);
    std::memset(s + n, 0, kSlotSize - n);
  }

  // Producer side: the producer's own index, and the free slots past it,
  // reading the consumer's index only when the sighting shows fewer than
  // `want`. 0 also when the indices are no state a ring can be in.
  uint64_t own_head() const noexcept;
  uint64_t room(uint64_t head, uint64_t want) noexcept;
  // taken_all() reading the consumer's index itself.
  bool taken_all_now(uint64_t head) noexcept;
  void publish_head(uint64_t head) noexcept;
  // Consumer side, the same: own index, items ready past it, publication.
  uint64_t own_tail() const noexcept;
  uint64_t ready(uint64_t tail, uint64_t want) noexcept;
  void publish_tail(uint64_t tail) noexcept;

  // The handle's last sightings of each side's index. A ring handle may push
  // on one thread while it pops on another, so each is written by one side
  // only, kFalseSharingRange from the other and from the fields above. (Not
  // aligned: the handle lives inside objects allocated at 16 bytes.) Relaxed
  // atomics: two threads pushing through one handle break the ring's
  // contract, but not the language's.
  struct Sightings {
    uint8_t apart0[kFalseSharingRange];
    std::atomic<uint64_t> tail{0};  // the consumer's index, as the producer last read it
    uint8_t apart1[kFalseSharingRange - sizeof(uint64_t)];
    std::atomic<uint64_t> head{0};  // the producer's index, as the consumer last read it
    uint8_t apart2[kFalseSharingRange - sizeof(uint64_t)];
    void take(Sightings& o) noexcept {
      tail.store(o.tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
      head.store(o.head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  };

  RingBacking backing_;
  SpscRingHeader* header_ = nullptr;
  uint8_t* slots_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  Sightings sightings_;
};

template <class Piece>
SpscRing::BufferPush SpscRing::push_each(uint64_t count, Piece&& piece) noexcept {
  BufferPush out;
  if (count == 0) return out;
  const uint64_t head = own_head();
  const uint64_t free = room(head, count);
  uint64_t i = 0;
  for (; i < count; ++i) {
    const auto [data, n] = piece(i);
    if (n > kSlotSize) {  // checked before fullness, as a single push does
      out.too_large = true;
      break;
    }
    if (i == free) break;
    fill_slot(head + i, data, n);
  }
  if (i > 0) publish_head(head + i);
  out.pushed = i;
  return out;
}

template <class Take>
uint64_t SpscRing::pop_each(uint64_t max_items, Take&& take) noexcept {
  if (max_items == 0) return 0;
  const uint64_t tail = own_tail();
  const uint64_t n = std::min(ready(tail, max_items), max_items);
  for (uint64_t i = 0; i < n; ++i) take(i, static_cast<const uint8_t*>(slot(tail + i)));
  if (n > 0) publish_tail(tail + n);
  return n;
}

// The SPSC ring as a header kind of the region-file road.
struct SpscRingKind {
  using Handle = SpscRing;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 0;
  uint64_t bytes = 0;  // ring_bytes(capacity), checked by the caller
  uint32_t form = SpscRing::kFormOwn;

  RegionTag tag() const noexcept { return registered_tag(SpscRing::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  // The capacity, the slot size and the form, the tag last; plain stores
  // into the private staging image, whose other bytes read as zeros.
  void init(uint8_t* base) const noexcept;
  Result<SpscRing, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz
