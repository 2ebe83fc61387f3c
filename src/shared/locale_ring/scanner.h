// The locale scanner of a managed locale ring: one unnamed thread per managed
// object that wakes every scan interval, catches the shared-memory ring up
// with its directory, and moves the ring to the locale last requested, no
// sooner than kMoveSpacing after its own last move (each move may carry the
// items in flight). Only its own successful moves are counted; a failed one
// is tried again at the next scan. A damaged live or requested value skips
// the scan. The thread sleeps on a wait that stopping wakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "shared/locale_ring/locale_ring.h"
#include "shared/ring/options.h"
#include "shared/ring/scan_loop.h"
#include "shared/services/taken_here.h"

namespace qz {

class LocaleSidecar {
 public:
  static constexpr uint64_t kMoveSpacingNs = 250'000'000;  // 250 ms

  // Starts the thread; the requested locale starts at the live one (anon
  // when the live word is damaged). A thread that cannot be started is a
  // fault ("failed to spawn thread").
  static std::unique_ptr<LocaleSidecar> spawn(std::shared_ptr<LocaleAdaptiveRing> ring, ScanInterval interval);

  // Stops and joins the thread (may block for one scan and one migration:
  // callers holding an interpreter release it first). A forked child's copy
  // has no thread, and the lock its stop would take may be one a parent's
  // thread held at the fork: it is left alone.
  ~LocaleSidecar();
  LocaleSidecar(const LocaleSidecar&) = delete;
  LocaleSidecar& operator=(const LocaleSidecar&) = delete;

  // Release store: the scanner moves the ring there at its next chance.
  void request(RingLocale locale) noexcept {
    shared_->requested.store(static_cast<uint32_t>(locale), std::memory_order_release);
  }
  uint64_t migrations() const noexcept { return shared_->migrations.load(std::memory_order_relaxed); }

  struct Shared {
    std::atomic<uint32_t> requested{0};
    std::atomic<uint64_t> migrations{0};
  };

  // One scan: answers the new last-move time (monotonic ns).
  static uint64_t scan(LocaleAdaptiveRing& ring, Shared& shared, uint64_t last_move);

 private:
  explicit LocaleSidecar(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScanLoop> loop_;
  TakenHere started_;
};

}  // namespace qz
