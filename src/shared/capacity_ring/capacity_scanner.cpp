/*
 * Runs a periodic loop that measures how full the ring's current backing is, then either resizes
 * the ring or builds the expected replacement ahead of time. spawn gives the loop the ring, its
 * own copy of Memory, and counters shared with the sidecar object, which reads them while the loop
 * runs. Each scan asks target first and prediction second, both from the same fill reading.
 */
#include "shared/capacity_ring/capacity_scanner.h"

#include <algorithm>

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

std::unique_ptr<CapacitySidecar> CapacitySidecar::spawn(Arc<CapacityRing> ring,
                                                        std::optional<ScanInterval> interval) {
  if (!interval) return nullptr;
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<CapacitySidecar> sidecar(new CapacitySidecar(shared));
  Memory memory;
  memory.last_resize_ns = platform::monotonic_ns();
  sidecar->loop_ = ScanLoop::start(*interval, [ring = std::move(ring), shared, memory]() mutable {
    scan(*ring, *shared, memory, platform::monotonic_ns());
  });
  return sidecar;
}

// A fault that ended the scanner is dropped without a message.
CapacitySidecar::~CapacitySidecar() { (void)loop_->stop(); }

std::optional<uint64_t> CapacitySidecar::target(double fill, uint64_t capacity, uint64_t since_resize_ns) noexcept {
  // The gap comes before both thresholds, so even a full ring waits out the 100 ms.
  if (since_resize_ns < kMinimumGapNs) return std::nullopt;
  if (fill >= kGrowAt && capacity < kLargest) return std::min(capacity * 2, kLargest);
  if (fill <= kShrinkAt && capacity > kSmallest) return std::max(capacity / 2, kSmallest);
  return std::nullopt;
}

std::optional<uint64_t> CapacitySidecar::prediction(double fill, uint64_t capacity) noexcept {
  // Reaches the growing side at 0.6375 and, below, the shrinking side at 0.15, ahead of target's
  // 0.85 and 0.10.
  if (fill >= kGrowAt * 0.75 && capacity < kLargest) return std::min(capacity * 2, kLargest);
  if (fill <= kShrinkAt * 1.5 && capacity > kSmallest) return std::max(capacity / 2, kSmallest);
  return std::nullopt;
}

void CapacitySidecar::scan(CapacityRing& ring, Shared& shared, Memory& memory, uint64_t now_ns) {
  auto backing = ring.current();
  if (!backing) return;  // an unreadable record: the next scan looks again
  const uint64_t c = ring.capacity();
  const uint64_t n = (*backing)->approx_len();
  const uint64_t t = (*backing)->total_capacity();
  backing->reset();
  const double fill = t == 0 ? 0.0 : std::min(1.0, static_cast<double>(n) / static_cast<double>(t));
  // A clock reading behind the last resize counts as no time passed, instead of wrapping to a huge
  // gap.
  const uint64_t since = now_ns >= memory.last_resize_ns ? now_ns - memory.last_resize_ns : 0;
  if (auto to = target(fill, c, since)) {
    if (ring.morph_to(*to)) {
      memory.last_resize_ns = platform::monotonic_ns();
      shared.morphs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  auto p = prediction(fill, c);
  if (!p) {
    memory.pending.reset();
    return;
  }
  // The capacity is read afresh because the morph above may already have brought the ring to the
  // predicted size.
  if (*p == ring.capacity()) {
    memory.pending.reset();
    return;
  }
  // A first sighting is only remembered; the same prediction on the next scan goes on to prewarm.
  if (memory.pending != p) {
    memory.pending = p;
    return;
  }
  if (ring.warm_capacity() == p) return;
  if (ring.prewarm(*p)) shared.prewarms.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qz
