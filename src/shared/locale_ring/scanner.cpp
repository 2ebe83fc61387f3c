#include "shared/locale_ring/scanner.h"

#include <algorithm>
#include <chrono>

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

namespace {

// Longest single wait: keeps the deadline's arithmetic inside the clock's
// range for any interval a caller may give.
constexpr uint64_t kLongestWaitSeconds = uint64_t{1} << 32;

}  // namespace

std::unique_ptr<LocaleSidecar> LocaleSidecar::spawn(std::shared_ptr<LocaleAdaptiveRing> ring, ScanInterval interval) {
  auto shared = std::make_shared<Shared>();
  auto live = ring->live_locale();
  shared->requested.store(live ? static_cast<uint32_t>(*live) : 0, std::memory_order_release);
  std::unique_ptr<LocaleSidecar> sidecar(new LocaleSidecar(shared));
  if (!sidecar->thread_.start(kStackBytes, [ring = std::move(ring), shared = std::move(shared), interval]() mutable {
        run(std::move(ring), std::move(shared), interval);
      })) {
    fault("failed to spawn thread");
  }
  return sidecar;
}

LocaleSidecar::~LocaleSidecar() {
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stop = true;
    shared_->stopping.store(true, std::memory_order_release);
  }
  shared_->wake.notify_all();
  thread_.join();
}

uint64_t LocaleSidecar::scan(LocaleAdaptiveRing& ring, Shared& shared, uint64_t last_move) {
  (void)ring.ring(RingLocale::Shmfs).catch_up();
  const uint32_t requested = shared.requested.load(std::memory_order_acquire);
  auto live = ring.live_locale();
  if (requested >= kLocaleCount || !live) return last_move;  // damaged: this scan is skipped
  const uint64_t now = platform::monotonic_ns();
  const uint64_t since = now > last_move ? now - last_move : 0;
  if (requested == static_cast<uint32_t>(*live) || since < kMoveSpacingNs) return last_move;
  if (!ring.migrate_to(static_cast<RingLocale>(requested))) return last_move;  // tried again next scan
  shared.migrations.fetch_add(1, std::memory_order_relaxed);
  return platform::monotonic_ns();
}

void LocaleSidecar::run(std::shared_ptr<LocaleAdaptiveRing> ring, std::shared_ptr<Shared> shared,
                        ScanInterval interval) {
  const auto pause = std::chrono::seconds(std::min(interval.seconds, kLongestWaitSeconds)) +
                     std::chrono::nanoseconds(interval.nanoseconds);
  // A fault ends the thread silently; the drop joins it all the same.
  try {
    uint64_t last_move = platform::monotonic_ns();
    if (shared->stopping.load(std::memory_order_acquire)) return;
    for (;;) {
      last_move = scan(*ring, *shared, last_move);
      std::unique_lock<std::mutex> held(shared->lock);
      if (shared->wake.wait_for(held, pause, [&] { return shared->stop; })) return;
    }
  } catch (...) {
  }
}

}  // namespace qz
