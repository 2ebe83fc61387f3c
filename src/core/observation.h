// Observation blocks and operation events: what an observable handle carries
// so that its operations can report to the process's sidecar.
//
// Every observable handle owns one `ObservationBlock`. Each operation that
// wants to be counted runs the recording idiom (`record_op` below): one
// relaxed load of the process-wide observed count, and nothing else while no
// block of the process is observed. Once the sidecar has registered the
// object, its block holds a 4096-cell ring of 24-byte `OpEvent` records that
// any number of threads push into and one sidecar thread drains. A full ring
// drops the event: an operation never waits for the sidecar.
//
// The ring is a bounded many-producer queue with a sequence word per cell
// (Vyukov's design): cell k starts with sequence k; a producer that finds the
// cell at its tail holding sequence == tail claims it by moving the tail,
// writes the payload and publishes it with sequence = tail + 1; the drainer
// takes a cell holding head + 1 and hands it back for the producer one lap
// later with sequence = head + 4096.
//
// Blocks and rings live in process memory only; events never reach a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/cache_line.h"

namespace qz::sidecar {

// Cells of one event ring; a cell is addressed by an index's low 12 bits.
inline constexpr uint32_t kRingCells = 4096;
inline constexpr uint32_t kRingMask = kRingCells - 1;
static_assert((kRingCells & kRingMask) == 0, "the ring size must be a power of two");

// Flag bits of an event.
inline constexpr uint16_t kFlagContended = 1u << 0;  // a slow path: a retry, a wait, a lost race
inline constexpr uint16_t kFlagEmpty = 1u << 1;      // found nothing: a miss, an empty ring, no key

// One operation event, 24 bytes. `sequence` is the ring's own state word: a
// producer leaves it 0 and the push ignores it; a drained event carries the
// value its cell was published with. `thread_number` 0 asks the push to fill
// in the calling thread's number.
struct OpEvent {
  uint32_t sequence = 0;
  uint32_t reserved = 0;
  uint16_t kind = 0;
  uint16_t flags = 0;
  uint32_t thread_number = 0;
  uint64_t latency = 0;  // counter ticks; 0 where the operation measures none

  static constexpr OpEvent of(uint16_t kind, uint16_t flags = 0, uint64_t latency = 0) noexcept {
    return OpEvent{0, 0, kind, flags, 0, latency};
  }
};
static_assert(sizeof(OpEvent) == 24);
static_assert(std::is_trivially_copyable_v<OpEvent>);
static_assert(offsetof(OpEvent, sequence) == 0);
static_assert(offsetof(OpEvent, reserved) == 4);
static_assert(offsetof(OpEvent, kind) == 8);
static_assert(offsetof(OpEvent, flags) == 10);
static_assert(offsetof(OpEvent, thread_number) == 12);
static_assert(offsetof(OpEvent, latency) == 16);

// A cell of the event ring: an `OpEvent` whose sequence word is atomic. The
// payload fields are ordinary memory handed between threads by the release
// and acquire accesses of `sequence`.
struct EventCell {
  std::atomic<uint32_t> sequence;
  uint32_t reserved;
  uint16_t kind;
  uint16_t flags;
  uint32_t thread_number;
  uint64_t latency;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<EventCell>);
static_assert(sizeof(EventCell) == sizeof(OpEvent));
static_assert(offsetof(EventCell, sequence) == offsetof(OpEvent, sequence));
static_assert(offsetof(EventCell, reserved) == offsetof(OpEvent, reserved));
static_assert(offsetof(EventCell, kind) == offsetof(OpEvent, kind));
static_assert(offsetof(EventCell, flags) == offsetof(OpEvent, flags));
static_assert(offsetof(EventCell, thread_number) == offsetof(OpEvent, thread_number));
static_assert(offsetof(EventCell, latency) == offsetof(OpEvent, latency));

// The block of one observable handle: two false-sharing ranges (256 bytes),
// the drainer's head alone in the first so that the drainer and the
// producers never share a line. Born zeroed (unobserved, no ring); the first registration of the
// object installs the ring and sets `observed`, and both stay until the
// block is destroyed. Destroying a block frees its ring and, when it was
// observed, lowers the process's observed count.
struct alignas(kFalseSharingRange) ObservationBlock {
  // Next cell the drainer reads. Touched only by the one thread draining the
  // block at a time; relaxed accesses (the cells carry the ordering).
  std::atomic<uint32_t> drain_head{0};
  std::byte pad0_[kFalseSharingRange - sizeof(std::atomic<uint32_t>)]{};

  // Next cell a producer claims.
  std::atomic<uint32_t> producer_tail{0};
  // Bit 0: observed. Set once by the first registration, never cleared.
  std::atomic<uint8_t> observed{0};
  // The event ring (kRingCells cells), null until the first registration.
  std::atomic<EventCell*> ring{nullptr};
  std::byte pad1_[kFalseSharingRange - 16]{};

  ObservationBlock() noexcept = default;
  ~ObservationBlock();
  ObservationBlock(const ObservationBlock&) = delete;
  ObservationBlock& operator=(const ObservationBlock&) = delete;
};
static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<EventCell*>::is_always_lock_free);
static_assert(std::is_standard_layout_v<ObservationBlock>);
static_assert(sizeof(ObservationBlock) == 2 * kFalseSharingRange);
static_assert(alignof(ObservationBlock) == kFalseSharingRange);
static_assert(offsetof(ObservationBlock, drain_head) == 0);
static_assert(offsetof(ObservationBlock, producer_tail) == kFalseSharingRange);
static_assert(offsetof(ObservationBlock, observed) == kFalseSharingRange + 4);
static_assert(offsetof(ObservationBlock, ring) == kFalseSharingRange + 8);

// A handle's separately allocated block; dropping it runs `drop_block`.
struct BlockDeleter {
  void operator()(ObservationBlock* block) const noexcept;
};
using ObservationBlockPtr = std::unique_ptr<ObservationBlock, BlockDeleter>;

// A zero-filled block for a new handle, aligned to the false-sharing range.
ObservationBlockPtr make_observation_block();

// Frees a block made by `make_observation_block`, with its ring, keeping the
// observed count right. Null does nothing.
void drop_block(ObservationBlock* block) noexcept;

// ---------------------------------------------------------------- process-wide

namespace detail {
extern std::atomic<uint32_t> g_observed_count;
}

// How many live blocks are observed. A hint read without ordering: a push
// that races the first registration of an object may be skipped.
inline uint32_t observed_count() noexcept {
  return detail::g_observed_count.load(std::memory_order_relaxed);
}

// The calling thread's producer number, assigned on first use: never 0,
// never shared by two threads, never reused within the process.
uint32_t current_thread_number() noexcept;

// ---------------------------------------------------------------- producers

// Records one event. True when it went into the ring; false when the block is
// not observed, has no ring yet, or the ring is full (the event is dropped).
// Safe from any number of threads at once; never blocks, never allocates
// (apart from the calling thread's first number).
bool push_event(ObservationBlock& block, OpEvent event) noexcept;

// The recording idiom of every structure: costs one relaxed load while the
// process observes nothing.
inline void record_op(ObservationBlock& block, uint16_t kind, uint16_t flags = 0) noexcept {
  if (observed_count() == 0) return;
  (void)push_event(block, OpEvent::of(kind, flags));
}

// ---------------------------------------------------------------- the sidecar's side

// Takes the next published event, or nothing when the ring is empty, has no
// ring, or the next claimed cell is not published yet. One thread at a time
// per block.
std::optional<OpEvent> drain_one(ObservationBlock& block) noexcept;

// Gives the block its ring when it has none (a racing loser frees its own)
// and sets its observed flag. Answers true when this call set the flag, in
// which case the observed count has been raised by one.
bool begin_observing(ObservationBlock& block);

}  // namespace qz::sidecar
