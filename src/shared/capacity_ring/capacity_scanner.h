// The capacity scanner of a managed capacity ring: one unnamed thread per
// managed handle that, every scan interval, reads how full the current
// backing is and resizes the ring through the handle's own morph: it doubles
// a ring 85 percent full and halves one 10 percent full, within 64 to 65536
// slots, no sooner than 100 ms after its last resize (or its start). A
// resize it sees coming on two scans in a row is built ahead with prewarm.
// The thread sleeps on a wait that stopping wakes, so dropping the scanner
// returns at once whatever the interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "shared/capacity_ring/capacity_ring.h"
#include "shared/ring/options.h"
#include "shared/ring/scan_loop.h"

namespace qz {

class CapacitySidecar {
 public:
  static constexpr double kGrowAt = 0.85;
  static constexpr double kShrinkAt = 0.10;
  static constexpr uint64_t kSmallest = 64;
  static constexpr uint64_t kLargest = 65536;
  static constexpr uint64_t kMinimumGapNs = 100'000'000;  // 100 ms

  // A running scanner when `interval` is given, none otherwise. A thread
  // that cannot be started is a fault ("failed to spawn thread").
  static std::unique_ptr<CapacitySidecar> spawn(Arc<CapacityRing> ring, std::optional<ScanInterval> interval);

  // Stops and joins the thread (may wait for one scan's resize: callers
  // holding an interpreter release it first). A fault that ended the thread
  // is dropped without a message.
  ~CapacitySidecar();
  CapacitySidecar(const CapacitySidecar&) = delete;
  CapacitySidecar& operator=(const CapacitySidecar&) = delete;

  uint64_t morphs() const noexcept { return shared_->morphs.load(std::memory_order_relaxed); }
  uint64_t prewarms() const noexcept { return shared_->prewarms.load(std::memory_order_relaxed); }

  struct Shared {
    std::atomic<uint64_t> morphs{0};
    std::atomic<uint64_t> prewarms{0};
  };


  // What one scan carries to the next.
  struct Memory {
    uint64_t last_resize_ns = 0;
    std::optional<uint64_t> pending;  // the capacity the last scan predicted
  };
  // The resize the fill asks for, none inside the gap or within bounds.
  static std::optional<uint64_t> target(double fill, uint64_t capacity, uint64_t since_resize_ns) noexcept;
  // The capacity a fill is heading for, none when it is settled.
  static std::optional<uint64_t> prediction(double fill, uint64_t capacity) noexcept;
  // One scan at `now_ns`.
  static void scan(CapacityRing& ring, Shared& shared, Memory& memory, uint64_t now_ns);

 private:
  explicit CapacitySidecar(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScanLoop> loop_;
};

}  // namespace qz
