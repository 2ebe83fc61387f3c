/*
 * Moves a ring in the background to the shape it chooses, with counted morphs at least
 * kMorphSpacingNs apart. spawn hands the ring and the shared counter to a ScanLoop; each scan
 * returns the time of the last counted morph, which the next one receives.
 */
#include "shared/ring/scanner.h"

#include <cstdio>
#include <string>

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

std::unique_ptr<ShapeSidecar> ShapeSidecar::spawn(Arc<AdaptiveRing> ring, std::optional<ScanInterval> interval) {
  if (!interval) return nullptr;
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<ShapeSidecar> sidecar(new ShapeSidecar(shared));
  // last_morph starts at spawn time, so the first morph also waits out the spacing.
  sidecar->loop_ = ScanLoop::start(*interval, [ring = std::move(ring), shared, last_morph = platform::monotonic_ns()]() mutable {
    last_morph = scan(*ring, *shared, last_morph);
  });
  return sidecar;
}

ShapeSidecar::~ShapeSidecar() {
  // stop joins the thread, then answers true when a scan threw.
  if (loop_->stop()) (void)std::fwrite(kPanicLine.data(), 1, kPanicLine.size(), stderr);
}

uint64_t ShapeSidecar::scan(AdaptiveRing& ring, Shared& shared, uint64_t last_morph) {
  // A morph made by the catch-up is the ring's own and is not counted.
  (void)ring.catch_up();
  const std::optional<RingShape> chosen = ring.chosen_shape();
  const RingShape current = ring.shape();
  if (platform::monotonic_ns() - last_morph < kMorphSpacingNs) return last_morph;
  if (!chosen || *chosen == current) return last_morph;
  if (!ring.morph_to_shape(*chosen)) return last_morph;  // refused: the next scan tries again
  shared.morphs.fetch_add(1, std::memory_order_relaxed);
  return platform::monotonic_ns();
}

}  // namespace qz
