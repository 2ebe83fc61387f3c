// The cell-sequence ring: a bounded queue of 64-byte cells that any number of
// producers and consumers, in any threads and processes, use at once without
// a lock (Vyukov's bounded queue over a shared mapping).
//
// Layout (little-endian; capacity × 64 + 192 bytes):
//
//   offset  width  field        meaning
//        0  u64    magic        kTag when ready (0 fresh, kClaimed while an
//                               initialiser over a shared mapping writes it)
//        8  u64    capacity     cells; a power of two, at least 2
//       16  u64    cell_size    64
//       24  u64    owner        the structure whose file this is (a
//                               channel's, a ring's backing); 0 in a ring
//                               of the previous release or in memory
//       32  32     reserved     zero
//       64  u64    enqueue_pos  items producers have claimed a cell for
//       72  56     reserved     zero
//      128  u64    dequeue_pos  items consumers have claimed
//      136  56     reserved     zero
//      192  C×64   cells        cell i at 192 + i × 64
//
// Cell: u64 sequence, then 56 payload bytes. For the item numbered n (a
// position value) whose cell is n & (C − 1), the sequence reads n while the
// cell is free for it, n + 1 once the item is in, n + C once it was taken,
// and a claim naming n and the claimant's process (sequence_claim.h) while
// a send writes the item or a receive copies it out. Positions count up
// without bound; sequence and position are compared by their difference
// read as a signed 64-bit number, so both may wrap.
//
// A send or a receive takes its turn by a compare-and-swap of the cell's
// sequence to its claim, then moves the position on; whoever finds a claim
// for the position, or the item in or taken, moves it on too, so a
// claimant that dies before it did stops nobody. The release store of the
// sequence publishes the payload (enqueue) or frees the cell (dequeue), and
// the acquire load of the sequence pairs with it. A receive that meets a
// send's claim whose process is gone frees the cell for the next lap (the
// dead send's item is lost) and goes on with the next item; a send that
// meets a dead claimant's claim a lap before takes the cell (the item that
// claimant was writing or taking is lost). Either first moves the dequeue
// position past the lost item, so a cell is a lap on only once that
// position is past it. A live claimant is waited for as before: the ring
// answers Empty or Full meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/observable.h"
#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/sequence_claim.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace shared_ring_testing {
// Called in the sending or receiving thread after each store an enqueue or
// a dequeue makes (its claim, the position, the sequence, a repair): a test
// stops one there to see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace shared_ring_testing

struct SharedRingHeader {
  uint64_t magic;
  uint64_t capacity;
  uint64_t cell_size;
  uint64_t owner;
  uint8_t reserved0[32];
  alignas(kFileLine) uint64_t enqueue_pos;
  uint8_t reserved1[56];
  alignas(kFileLine) uint64_t dequeue_pos;
  uint8_t reserved2[56];
};
static_assert(sizeof(SharedRingHeader) == 192);
static_assert(offsetof(SharedRingHeader, magic) == 0);
static_assert(offsetof(SharedRingHeader, capacity) == 8);
static_assert(offsetof(SharedRingHeader, cell_size) == 16);
static_assert(offsetof(SharedRingHeader, owner) == 24);
static_assert(offsetof(SharedRingHeader, reserved0) == 32);
static_assert(offsetof(SharedRingHeader, enqueue_pos) == 64);
static_assert(offsetof(SharedRingHeader, reserved1) == 72);
static_assert(offsetof(SharedRingHeader, dequeue_pos) == 128);
static_assert(offsetof(SharedRingHeader, reserved2) == 136);

struct SharedRingCell {
  uint64_t sequence;
  uint8_t payload[56];
};
static_assert(sizeof(SharedRingCell) == 64);
static_assert(offsetof(SharedRingCell, payload) == 8);

class SharedRing {
 public:
  static constexpr uint64_t kTag = 0x41504D4600000001ull;  // APMF, version 1
  static constexpr uint64_t kCellSize = 64, kPayloadSize = 56, kHeaderSize = 192;
  static constexpr uint64_t kClaimed = 1;
  // Observation kinds of the ring's own block.
  static constexpr uint16_t kOpEnqueue = 1, kOpDequeue = 2;

  static bool valid_capacity(uint64_t c) noexcept { return c >= 2 && (c & (c - 1)) == 0; }
  static std::optional<uint64_t> ring_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, kCellSize, kHeaderSize);
  }

  // new_anon, create_or_attach and init_or_wait stop with the fault
  // "capacity must be pow2 >= 2" on another capacity; callers check first.

  // A fresh ring in private memory.
  static Result<SharedRing, AdaptiveRingError> new_anon(uint64_t capacity);
  // The ring file at `path` through the region-file road: built when absent
  // (naming `owner`, the structure it is a file of), attached when present
  // (its items kept). A file of another size or geometry, or one another
  // owner built: LayoutMismatch (a file that names none, as every one of the
  // previous release, is taken by any). A live ring is never rewritten.
  static Result<SharedRing, AdaptiveRingError> create_or_attach(std::string_view path, uint64_t capacity,
                                                                uint64_t owner = 0);
  // Attaches to an existing ring file; never creates, never waits. Missing:
  // IoError(NotFound); short, another tag, capacity, cell size or owner:
  // LayoutMismatch.
  static Result<SharedRing, AdaptiveRingError> try_attach(std::string_view path, uint64_t capacity,
                                                          uint64_t owner = 0);
  // Over a shared mapping several processes may bring up at once: the caller
  // that moves the magic from 0 to 1 writes a fresh ring, the others wait up
  // to 5 seconds (yielding) for the tag and attach. Short mapping, another
  // geometry or an initialiser that never finished: LayoutMismatch.
  static Result<SharedRing, AdaptiveRingError> init_or_wait(ShmFile&& shm, uint64_t capacity,
                                                            uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches over a mapping of an existing ring; never writes.
  static Result<SharedRing, AdaptiveRingError> attach(ShmFile&& shm, uint64_t capacity);

  enum class Enqueue : uint8_t { In, Full, TooLarge };
  enum class Dequeue : uint8_t { Taken, Empty, ShortBuffer };

  // Puts n bytes (n ≤ 56) in the next cell, zero-filled after them.
  Enqueue enqueue(const uint8_t* data, size_t n) noexcept;
  // Copies the next item's 56 payload bytes into `out` (at least 56 bytes
  // long, else ShortBuffer and the ring is untouched).
  Dequeue dequeue(uint8_t* out, size_t out_len) noexcept;

  // A sighting of enqueue_pos − dequeue_pos, 0 when negative, at most C.
  uint64_t pending() const noexcept;
  bool is_empty() const noexcept { return pending() == 0; }

  uint64_t capacity() const noexcept { return capacity_; }
  uint8_t* base() const noexcept { return backing_.base(); }
  const RingBacking& backing() const noexcept { return backing_; }
  sidecar::Observable& observable() const noexcept { return *observable_; }

  SharedRing(SharedRing&&) noexcept = default;
  SharedRing& operator=(SharedRing&&) noexcept = default;
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;
  ~SharedRing() = default;

 private:
  friend struct SharedRingKind;
  SharedRing(RingBacking&& backing, uint64_t capacity);

  SharedRingHeader* header() const noexcept { return reinterpret_cast<SharedRingHeader*>(backing_.base()); }
  SharedRingCell* cell(uint64_t position) const noexcept {
    return reinterpret_cast<SharedRingCell*>(backing_.base() + kHeaderSize) + (position & (capacity_ - 1));
  }

  RingBacking backing_;
  uint64_t capacity_ = 0;
  SequenceClaim claims_{2};
  std::unique_ptr<sidecar::Observable> observable_;
};

// The ring as a header kind of the region-file road.
struct SharedRingKind {
  using Handle = SharedRing;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = true;

  uint64_t capacity = 0;
  uint64_t bytes = 0;
  uint64_t owner = 0;

  RegionTag tag() const noexcept { return registered_tag(SharedRing::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<SharedRing, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz
