/*
 * Moves a locale ring in the background to the locale last requested. The owner and the loop's
 * callback share one Shared block: request stores into it, and scan compares it with the live
 * locale and counts the moves made. The callback carries the last move's time from scan to scan,
 * starting at spawn.
 */
#include "shared/locale_ring/scanner.h"

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

std::unique_ptr<LocaleSidecar> LocaleSidecar::spawn(std::shared_ptr<LocaleAdaptiveRing> ring, ScanInterval interval) {
  auto shared = std::make_shared<Shared>();
  auto live = ring->live_locale();
  shared->requested.store(live ? static_cast<uint32_t>(*live) : 0, std::memory_order_release);
  std::unique_ptr<LocaleSidecar> sidecar(new LocaleSidecar(shared));
  sidecar->loop_ = ScanLoop::start(interval, [ring = std::move(ring), shared, last_move = platform::monotonic_ns()]() mutable {
    last_move = scan(*ring, *shared, last_move);
  });
  return sidecar;
}

// A fault ends the thread silently; the drop joins it all the same.
LocaleSidecar::~LocaleSidecar() {
  if (!started_.here()) {
    (void)loop_.release();
    // Releasing the pointer skips ScanLoop's destructor.
    return;
  }
  (void)loop_->stop();
}

uint64_t LocaleSidecar::scan(LocaleAdaptiveRing& ring, Shared& shared, uint64_t last_move) {
  (void)ring.ring(RingLocale::Shmfs).catch_up();
  const uint32_t requested = shared.requested.load(std::memory_order_acquire);
  auto live = ring.live_locale();
  if (requested >= kLocaleCount || !live) return last_move;  // damaged: this scan is skipped
  const uint64_t now = platform::monotonic_ns();
  // A clock not past last_move gives 0 instead of wrapping. After a move at 1,000 ms, a scan at
  // 1,200 ms waits and one at 1,250 ms may move.
  const uint64_t since = now > last_move ? now - last_move : 0;
  if (requested == static_cast<uint32_t>(*live) || since < kMoveSpacingNs) return last_move;
  if (!ring.migrate_to(static_cast<RingLocale>(requested))) return last_move;  // tried again next scan
  shared.migrations.fetch_add(1, std::memory_order_relaxed);
  // Read again so that the spacing runs from the move's end.
  return platform::monotonic_ns();
}

}  // namespace qz
