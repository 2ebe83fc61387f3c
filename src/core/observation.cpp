#include "core/observation.h"

#include <new>

namespace qz::sidecar {

namespace detail {
std::atomic<uint32_t> g_observed_count{0};
}

namespace {

std::atomic<uint32_t> g_next_thread_number{0};
thread_local uint32_t t_thread_number = 0;

EventCell* new_ring() {
  auto* cells = new EventCell[kRingCells]();
  // Cell k starts at sequence k: free for the producer whose tail is k.
  for (uint32_t k = 0; k < kRingCells; ++k) cells[k].sequence.store(k, std::memory_order_relaxed);
  return cells;
}

}  // namespace

ObservationBlock::~ObservationBlock() {
  // Relaxed: whoever destroys the block owns it; no other thread touches it.
  if ((observed.load(std::memory_order_relaxed) & 1) != 0) {
    // Relaxed: the count is a hint that orders nothing.
    detail::g_observed_count.fetch_sub(1, std::memory_order_relaxed);
  }
  delete[] ring.load(std::memory_order_relaxed);
}

void BlockDeleter::operator()(ObservationBlock* block) const noexcept { delete block; }

ObservationBlockPtr make_observation_block() { return ObservationBlockPtr(new ObservationBlock()); }

void drop_block(ObservationBlock* block) noexcept { delete block; }

uint32_t current_thread_number() noexcept {
  if (t_thread_number != 0) return t_thread_number;
  // Relaxed: uniqueness comes from the atomic increment alone.
  uint32_t n = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  t_thread_number = n;
  return n;
}

bool push_event(ObservationBlock& block, OpEvent event) noexcept {
  // Relaxed: the flag only gates; the ring pointer below carries the ordering.
  if ((block.observed.load(std::memory_order_relaxed) & 1) == 0) return false;
  // Acquire: pairs with the release of the install, so the cells' initial
  // sequences are visible.
  EventCell* ring = block.ring.load(std::memory_order_acquire);
  if (ring == nullptr) return false;
  if (event.thread_number == 0) event.thread_number = current_thread_number();

  // Relaxed: the tail is only a hint of where to look; the cell's sequence
  // decides.
  uint32_t tail = block.producer_tail.load(std::memory_order_relaxed);
  for (;;) {
    EventCell& cell = ring[tail & kRingMask];
    // Acquire: pairs with the drainer's release of head + 4096, so its reads
    // of the cell's last lap happen before our writes.
    uint32_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<int32_t>(seq - tail);
    if (diff == 0) {
      // Relaxed: the claim needs no ordering; the sequence publishes.
      if (block.producer_tail.compare_exchange_weak(tail, tail + 1, std::memory_order_relaxed,
                                                    std::memory_order_relaxed)) {
        cell.reserved = 0;
        cell.kind = event.kind;
        cell.flags = event.flags;
        cell.thread_number = event.thread_number;
        cell.latency = event.latency;
        // Release: publishes the payload to the drainer's acquire.
        cell.sequence.store(tail + 1, std::memory_order_release);
        return true;
      }
      // `tail` now holds what the swap saw; look at that cell.
    } else if (diff < 0) {
      return false;  // not drained since the last lap: the ring is full
    } else {
      // Another producer claimed this position; catch up with the tail.
      tail = block.producer_tail.load(std::memory_order_relaxed);
    }
  }
}

std::optional<OpEvent> drain_one(ObservationBlock& block) noexcept {
  // Acquire: pairs with the release of the install.
  EventCell* ring = block.ring.load(std::memory_order_acquire);
  if (ring == nullptr) return std::nullopt;
  // Relaxed: only the draining thread writes the head.
  uint32_t head = block.drain_head.load(std::memory_order_relaxed);
  EventCell& cell = ring[head & kRingMask];
  // Acquire: pairs with the producer's release of head + 1 (its payload).
  uint32_t seq = cell.sequence.load(std::memory_order_acquire);
  if (seq != head + 1) return std::nullopt;
  OpEvent event{seq, cell.reserved, cell.kind, cell.flags, cell.thread_number, cell.latency};
  // Release: our reads of the payload happen before the next lap's writes.
  cell.sequence.store(head + kRingCells, std::memory_order_release);
  block.drain_head.store(head + 1, std::memory_order_relaxed);
  return event;
}

bool begin_observing(ObservationBlock& block) {
  // Acquire: a ring installed by another registration must be seen whole.
  if (block.ring.load(std::memory_order_acquire) == nullptr) {
    EventCell* fresh = new_ring();
    EventCell* expected = nullptr;
    // Acq_rel: release publishes the initialised cells; acquire sees the
    // winner's when we lose.
    if (!block.ring.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      delete[] fresh;
    }
  }
  // Release: the ring install above happens before any push that sees the flag.
  if ((block.observed.exchange(1, std::memory_order_release) & 1) != 0) return false;
  // Relaxed: the count is a hint that orders nothing.
  detail::g_observed_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace qz::sidecar
