// `Adaptive`, the caller's own adaptive object (a tag and a block in one
// allocation aligned to the false-sharing range). The interface the sidecar reaches objects
// through, and the structures' `Observable`, live in core/observable.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/observable.h"

namespace qz::sidecar {

// The caller's own adaptive object: a strategy tag that a policy moves and a
// ring the caller records its operations into. Its block lives inside the
// object, on its own cache lines.
class Adaptive final : public AdaptiveInstance {
 public:
  static std::unique_ptr<Adaptive> make() { return std::unique_ptr<Adaptive>(new Adaptive()); }
  Adaptive(const Adaptive&) = delete;
  Adaptive& operator=(const Adaptive&) = delete;

  // Records one operation: true when the ring took it, false before the
  // object is observed or while its ring is full.
  bool record(uint16_t kind, uint64_t latency_ticks = 0, bool contended = false, bool empty = false) noexcept;

  const void* identity() const noexcept override { return this; }
  ObservationBlock& observation_block() noexcept override { return block_; }
  void set_tag(uint32_t tag) noexcept override {
    // Release: as for Observable.
    tag_.store(tag, std::memory_order_release);
  }
  uint32_t tag() const noexcept override { return tag_.load(std::memory_order_relaxed); }

 private:
  Adaptive() = default;
  std::atomic<uint32_t> tag_{0};
  ObservationBlock block_;
};
static_assert(alignof(Adaptive) == kFalseSharingRange);

}  // namespace qz::sidecar
