// The shape scanner of a managed ring: one unnamed thread per managed handle
// that wakes every scan interval, catches the handle up with its peer
// directory (so its shape follows registrations in other processes while
// nobody calls it), then applies the shape rule itself, no sooner than
// kMorphSpacing after its own last morph. Only the morphs of that second
// step are counted. The thread sleeps on a wait that stopping wakes, so
// dropping the scanner returns at once whatever the interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/swap_cell.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/options.h"
#include "shared/ring/scan_loop.h"

namespace qz {

class ShapeSidecar {
 public:
  static constexpr uint64_t kMorphSpacingNs = 100'000'000;  // 100 ms
  static constexpr std::string_view kPanicLine = "quenzal: the adaptive ring sidecar's scanner ended by panic\n";

  // A running scanner when `interval` is given, none otherwise. A thread
  // that cannot be started is a fault ("failed to spawn thread").
  static std::unique_ptr<ShapeSidecar> spawn(Arc<AdaptiveRing> ring, std::optional<ScanInterval> interval);

  // Stops and joins the thread (may block for one scan: callers holding an
  // interpreter release it first). A scanner that ended by a fault writes
  // kPanicLine to standard error here.
  ~ShapeSidecar();
  ShapeSidecar(const ShapeSidecar&) = delete;
  ShapeSidecar& operator=(const ShapeSidecar&) = delete;

  // The morphs the scanner's own step made.
  uint64_t morphs() const noexcept { return shared_->morphs.load(std::memory_order_relaxed); }

  struct Shared {
    std::atomic<uint64_t> morphs{0};
  };

  // One scan: answers the new last-morph time (monotonic ns).
  static uint64_t scan(AdaptiveRing& ring, Shared& shared, uint64_t last_morph);

 private:
  explicit ShapeSidecar(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScanLoop> loop_;
};

}  // namespace qz
