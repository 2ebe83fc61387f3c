#include "shared/ring/scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

namespace {

// Longest single wait: keeps the deadline's arithmetic inside the clock's
// range for any interval a caller may give (about 136 years).
constexpr uint64_t kLongestWaitSeconds = uint64_t{1} << 32;

}  // namespace

std::unique_ptr<ShapeSidecar> ShapeSidecar::spawn(Arc<AdaptiveRing> ring, std::optional<ScanInterval> interval) {
  if (!interval) return nullptr;
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<ShapeSidecar> sidecar(new ShapeSidecar(shared));
  const ScanInterval every = *interval;
  if (!sidecar->thread_.start(kStackBytes, [ring = std::move(ring), shared = std::move(shared), every]() mutable {
        run(std::move(ring), std::move(shared), every);
      })) {
    fault("failed to spawn thread");
  }
  return sidecar;
}

ShapeSidecar::~ShapeSidecar() {
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stop = true;
    shared_->stopping.store(true, std::memory_order_release);
  }
  shared_->wake.notify_all();
  thread_.join();
  if (shared_->panicked.load(std::memory_order_acquire)) {
    (void)std::fwrite(kPanicLine.data(), 1, kPanicLine.size(), stderr);
  }
}

uint64_t ShapeSidecar::scan(AdaptiveRing& ring, Shared& shared, uint64_t last_morph) {
  // A morph made by the catch-up is the ring's own and is not counted.
  (void)ring.catch_up();
  const uint32_t p = ring.directory().producers();
  const uint32_t c = ring.directory().consumers();
  const RingShape current = ring.shape();
  if (platform::monotonic_ns() - last_morph < kMorphSpacingNs) return last_morph;
  if (p == 0 || c == 0) return last_morph;
  const RingShape chosen = c == 1 ? (p == 1 ? RingShape::Spsc : RingShape::Mpsc) : RingShape::Mpmc;
  if (chosen == current) return last_morph;
  if (!ring.morph_to_shape(chosen)) return last_morph;  // refused: the next scan tries again
  shared.morphs.fetch_add(1, std::memory_order_relaxed);
  return platform::monotonic_ns();
}

void ShapeSidecar::run(Arc<AdaptiveRing> ring, std::shared_ptr<Shared> shared, ScanInterval interval) {
  const auto pause = std::chrono::seconds(std::min(interval.seconds, kLongestWaitSeconds)) +
                     std::chrono::nanoseconds(interval.nanoseconds);
  try {
    uint64_t last_morph = platform::monotonic_ns();
    if (shared->stopping.load(std::memory_order_acquire)) return;
    for (;;) {
      last_morph = scan(*ring, *shared, last_morph);
      std::unique_lock<std::mutex> held(shared->lock);
      // steady_clock: the monotonic clock, so the wait does not move with the wall clock.
      if (shared->wake.wait_for(held, pause, [&] { return shared->stop; })) return;
    }
  } catch (...) {
    shared->panicked.store(true, std::memory_order_release);
  }
}

}  // namespace qz
