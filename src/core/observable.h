// What an observable structure carries for the sidecar: the interface
// through which the sidecar reaches an observed object, and `Observable`,
// which a structure's handle holds as a member (its strategy tag and its
// separately allocated observation block). These sit below the structures so
// that no structure depends on the sidecar itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/observation.h"

namespace qz::sidecar {

// The table through which the sidecar and `observe` reach an observed
// object. The sidecar never owns the object: the registration's holder keeps
// it alive until the registration is closed.
class AdaptiveInstance {
 public:
  // The object's own address, unchanged.
  virtual const void* identity() const noexcept = 0;
  // The object's observation block (the registry's key for the object).
  virtual ObservationBlock& observation_block() noexcept = 0;
  // Stores the strategy tag (release).
  virtual void set_tag(uint32_t tag) noexcept = 0;
  // The strategy tag now (a relaxed load).
  virtual uint32_t tag() const noexcept = 0;

 protected:
  ~AdaptiveInstance() = default;
};

// What an observable structure handle holds: its strategy tag word and its
// observation block, allocated zeroed with the handle and dropped with it.
// Neither copyable nor movable: the sidecar keeps their addresses.
class Observable final : public AdaptiveInstance {
 public:
  Observable() : block_(make_observation_block()) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // The recording idiom: one relaxed load while the process observes nothing.
  void record(uint16_t kind, uint16_t flags = 0) noexcept { record_op(*block_, kind, flags); }

  const void* identity() const noexcept override { return this; }
  ObservationBlock& observation_block() noexcept override { return *block_; }
  void set_tag(uint32_t tag) noexcept override {
    // Release: whatever the setter wrote before is seen by a reader of the tag
    // that acquires it.
    tag_.store(tag, std::memory_order_release);
  }
  uint32_t tag() const noexcept override { return tag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> tag_{0};
  ObservationBlockPtr block_;
};

}  // namespace qz::sidecar
