// Policies: what chooses an observed object's strategy tag after each pass
// that drained something new for it.
//
// A policy answers keep (the tag stays), move (a new 32-bit tag) or fail (a
// recorded failure; the tag stays). A policy that throws is recorded as a
// failure too, and the node thread goes on with the other registrations. The
// binding's Python policy is one more `SidecarPolicy`: it turns None into
// keep, an int that fits 32 bits into move, and anything else (an exception,
// a bad answer) into fail with the Python exception as the failure's detail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/swap_cell.h"
#include "sidecar/stats.h"

namespace qz::sidecar {

// One recorded policy failure. `text` describes it for native readers;
// `detail` carries whatever the failing policy wants to keep with it (the
// binding keeps the raised exception there, released by its own deleter).
struct PolicyFailure {
  std::string text;
  std::shared_ptr<void> detail;
};

class PolicyAnswer {
 public:
  enum class Kind : uint8_t { Keep, Move, Fail };

  static PolicyAnswer keep() noexcept { return PolicyAnswer(Kind::Keep, 0, nullptr); }
  static PolicyAnswer move_to(uint32_t tag) noexcept { return PolicyAnswer(Kind::Move, tag, nullptr); }
  static PolicyAnswer fail(Arc<PolicyFailure> failure) noexcept {
    return PolicyAnswer(Kind::Fail, 0, std::move(failure));
  }

  Kind kind() const noexcept { return kind_; }
  uint32_t tag() const noexcept { return tag_; }
  Arc<PolicyFailure>& failure() noexcept { return failure_; }

 private:
  PolicyAnswer(Kind kind, uint32_t tag, Arc<PolicyFailure> failure) noexcept
      : kind_(kind), tag_(tag), failure_(std::move(failure)) {}
  Kind kind_;
  uint32_t tag_;
  Arc<PolicyFailure> failure_;
};

// The interface a registration slot holds (owned). `decide` runs on the node
// thread that owns the registration, one call at a time per registration,
// with the snapshot of this pass and the object's current tag. Dropping the
// policy releases whatever it holds; that happens on the thread that closes
// the registration, or on the exiting thread at process exit.
class SidecarPolicy {
 public:
  virtual ~SidecarPolicy() = default;
  virtual PolicyAnswer decide(const InstanceStats& stats, uint32_t tag) = 0;
};

// The policy of an object observed without one: never moves the tag.
class NoPolicy final : public SidecarPolicy {
 public:
  PolicyAnswer decide(const InstanceStats&, uint32_t) override { return PolicyAnswer::keep(); }
};

// The failures of one registration's policy, shared by the registration's
// handle and the sidecar's slot.
class PolicyOutcome {
 public:
  uint64_t policy_errors() const noexcept {
    // Acquire: a reader that sees the count also sees the failure it counted.
    return errors_.load(std::memory_order_acquire);
  }
  // The last failure, or null before the first.
  Arc<PolicyFailure> last_policy_error() const noexcept { return last_.load(); }

  // Counts one failure and makes it the last one (the previous one is given
  // back once no reader still holds it).
  void record(Arc<PolicyFailure> failure) noexcept;
  // Empties the last failure and answers it; the count stays. For a holder
  // that must let go of what the failure keeps (the binding's collector).
  Arc<PolicyFailure> take_last() noexcept { return last_.take(); }

 private:
  std::atomic<uint64_t> errors_{0};
  OptionalSwapCell<PolicyFailure> last_;
};

}  // namespace qz::sidecar
