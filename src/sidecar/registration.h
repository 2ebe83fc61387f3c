// Observing an object: the process-wide registry that keeps an object to one
// registration at a time, and `Registration`, the native half of the handle
// that `observe` answers.
//
// The binding's `observe(policy=None)` is: check the policy, then
// `Registration::observe(object, policy)`, then wrap the answer together with
// a strong reference to the Python object (which must outlive the native
// registration). A refusal carries its exception's text; `Busy` and
// `AlreadyObserved` are the ValueError cases, `CapExceeded` the RuntimeError.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/swap_cell.h"
#include "sidecar/adaptive.h"
#include "sidecar/policy.h"
#include "sidecar/sidecar.h"
#include "sidecar/stats.h"

namespace qz::sidecar {

// ---------------------------------------------------------------- the registry

enum class EntryState : uint32_t { Registering = 0, Registered = 1 };

struct RegistryEntry {
  uint64_t block;  // the observation block's address: the key
  const Sidecar* sidecar;  // whose registration it is, or is becoming
  EntryState state;
  RegistrationId id;  // meaningful once Registered
};

// What `begin` found: the block is now claimed by the caller, or another
// call is registering it right now, or it is registered under `id`.
struct BeginAnswer {
  enum class Kind : uint8_t { Claimed, Busy, Registered } kind;
  RegistrationId id = 0;
};

// The observed objects of the process, as a never-modified table in a swap
// cell; every change builds a new table and installs it by compare-and-swap.
// Each entry names the sidecar it was made for: in a child of fork() the
// entries the parent made name the parent's sidecar, which the child set
// aside, and count as absent.
class ObserveRegistry {
 public:
  static ObserveRegistry& global();

  BeginAnswer begin(const ObservationBlock& block, const Sidecar& sidecar);
  void set_registered(const ObservationBlock& block, const Sidecar& sidecar, RegistrationId id);
  // Removes the block's entry if `sidecar` made it.
  void remove(const ObservationBlock& block, const Sidecar& sidecar);
  // The block's entry now, if any.
  std::optional<RegistryEntry> find(const ObservationBlock& block) const;

 private:
  using Table = std::vector<RegistryEntry>;
  // Replaces the table with `change(current)` until no other change got in
  // first; a change answering null leaves the table as it is.
  template <class F>
  void rebuild(F&& change);

  SwapCell<const Table> table_{make_arc<const Table>()};
};

// ---------------------------------------------------------------- observe

struct ObserveRefusal {
  enum class Kind : uint8_t {
    Busy,             // another observe of the same object is under way
    AlreadyObserved,  // `value` is the registration that holds it
    CapExceeded,      // `value` is the cap
  } kind;
  uint64_t value = 0;

  // The text of the exception the binding raises.
  std::string message() const;
};

struct RegistrationError {
  enum class Kind : uint8_t {
    Closed,   // tag or stats after close
    NotHeld,  // the sidecar has no live slot for `id`
  } kind;
  RegistrationId id = 0;

  std::string message() const;
};

// One registration of one object. Every member may be called from any thread
// at once. Destroying it closes it. The object passed to `observe` must stay
// alive until the registration is closed (the binding keeps a reference).
class Registration {
 public:
  // Registers `object` with the process's sidecar (making it on first use).
  // `policy` null means the object's default policy. On a refusal the policy
  // is dropped and the object left unregistered.
  static Result<std::unique_ptr<Registration>, ObserveRefusal> observe(AdaptiveInstance& object,
                                                                       std::unique_ptr<SidecarPolicy> policy);

  ~Registration() { close(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  RegistrationId id() const noexcept { return id_; }
  // Closed by close(), or a copy in a child of fork(): the slot is the
  // parent's, and the child's copy reads as closed.
  bool closed() const noexcept {
    return closed_.load(std::memory_order_acquire) != 0 || own_sidecar() == nullptr;
  }

  // The object's strategy tag now.
  Result<uint32_t, RegistrationError> tag() const;
  // A copy of the snapshot the sidecar published last.
  Result<InstanceStats, RegistrationError> stats() const;
  uint64_t policy_errors() const noexcept { return outcome_->policy_errors(); }
  Arc<PolicyFailure> last_policy_error() const noexcept { return outcome_->last_policy_error(); }
  // Empties the last failure and answers it (policy_errors stays).
  Arc<PolicyFailure> take_last_policy_error() noexcept { return outcome_->take_last(); }

  // Unregisters: returns once no scan is inside the registration (the wait
  // yields the processor; the binding lets the interpreter go around it),
  // then frees the object for a new `observe`. A second call does nothing.
  // In a child of fork() a registration made by the parent touches nothing:
  // its slot is the parent's sidecar's, which the child sets aside, and the
  // child's own registration of the object, if any, stays.
  // Called from inside the registration's own policy it does not wait: the
  // sidecar finishes the close when the policy's step is over.
  void close();

 private:
  Registration(Sidecar& sidecar, AdaptiveInstance& object, Arc<PolicyOutcome> outcome, RegistrationId id)
      : sidecar_(sidecar), object_(object), block_(object.observation_block()), outcome_(std::move(outcome)), id_(id) {}

  // The sidecar holding the slot, when it is still this process's sidecar:
  // in a child of fork() the parent's sidecar is set aside and holds nothing
  // of the child's.
  Sidecar* own_sidecar() const noexcept;

  Sidecar& sidecar_;  // the sidecar that holds the slot
  AdaptiveInstance& object_;
  const ObservationBlock& block_;  // the registry's key
  Arc<PolicyOutcome> outcome_;
  RegistrationId id_;
  std::atomic<uint8_t> closed_{0};
};

}  // namespace qz::sidecar
