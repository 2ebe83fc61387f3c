// The process's sidecar: every registration (an observed object, its policy
// and its statistics) in slots grouped by node, and one thread per node that,
// pass after pass, drains each registered object's event ring, folds what it
// drained into a new statistics snapshot, asks the policy for a tag, moves
// the object's tag when the answer differs, and publishes the snapshot.
//
// Made lazily, once per process, by its first user; no thread runs before.
// It builds one node (node 0) and so one thread, "quenzal-sidecar-node0".
// The node thread is named before the making returns. The sidecar lives
// until the process ends; a C-library exit handler, registered when it is
// made, stops the node thread and drops every remaining policy and snapshot
// with the reason "process exit".
//
// A child of fork() starts with no sidecar of its own: the parent's, whose
// threads the child does not have, is set aside untouched (see
// forked_child), registrations inherited from the parent read as closed and
// close without waiting for it, and the child's first user makes a new one.
// A child forked by a policy runs on its copy of the node thread: once the
// policy call is over, the child ends (status 0) without touching the slot
// or the node again.
//
// A slot is guarded without locks by its state word (free, being filled,
// live, closing) and its in-scan count: every visitor (the node thread's
// pass, a stats read, a close, the exit path) raises the count before it
// looks at the state and lowers it after; a closer first moves the state from
// live to closing, so no later visitor enters, then waits for the count to
// reach 0, so no visitor still reads the policy or the snapshot, and only
// then frees them.
//
// A policy call that does not come back must not hold the process's exit:
// once the exit has given up on the calls under way (abandon_running_policies,
// or a stop whose node thread stays inside one past its bound), nothing
// waits for a node thread inside a policy call any more. A close or the exit
// path leaves that slot closing with its policy and snapshot (never freed),
// scan_now stops waiting for that node, and a node thread that comes back
// from the call leaves the slot untouched: its object may be gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/swap_cell.h"
#include "platform/platform.h"
#include "sidecar/adaptive.h"
#include "core/observation.h"
#include "sidecar/parker.h"
#include "shared/services/patience.h"
#include "sidecar/policy.h"
#include "sidecar/stats.h"

namespace qz::sidecar {

inline constexpr uint64_t kDefaultMaxInstances = 10000;
inline constexpr uint32_t kSlotsPerBlock = 64;
// Events drained from one registration in one pass, at most: one busy object
// cannot hold the pass up.
inline constexpr uint32_t kMaxDrainPerPass = 8192;
// How long a node thread parks between passes with nothing asked of it.
inline constexpr uint64_t kScanIntervalUs = 200;
inline constexpr const char* kNodeThreadName = "quenzal-sidecar-node";

// Registration id: bits 0-5 the slot within its block, bits 6-23 the block's
// position in the node's chain, bits 24-31 the node.
using RegistrationId = uint32_t;

// A registration refused because the process already holds as many as its cap.
struct CapExceeded {
  uint64_t cap;
};

// What one registration needs of its caller. `policy` null means the
// object's default policy; `outcome` null means a fresh one.
struct RegisterRequest {
  AdaptiveInstance* object = nullptr;
  std::unique_ptr<SidecarPolicy> policy;
  Arc<PolicyOutcome> outcome;
};

enum class SlotState : uint32_t { Free = 0, Filling = 1, Live = 2, Closing = 3 };

struct RegistrationSlot {
  std::atomic<uint32_t> state{0};    // a SlotState
  std::atomic<uint32_t> in_scan{0};  // visitors inside the slot now
  // The fields below are written while the slot is Filling or (after the
  // wait for in_scan) Closing, and read while it is Live; the state word's
  // release and acquire accesses hand them over.
  AdaptiveInstance* object = nullptr;  // not owned
  ObservationBlock* block = nullptr;   // the object's block
  std::unique_ptr<SidecarPolicy> policy;
  Arc<PolicyOutcome> outcome;
  OptionalSwapCell<InstanceStats> stats;  // the current snapshot
  platform::MonoTime registered_at;
  // Set by a close made on the node thread from inside this slot's own step;
  // the node thread finishes the close once the step is over. Read and
  // written by the node thread only, and false whenever the slot is free.
  bool close_deferred = false;
};

struct SlotBlock {
  RegistrationSlot slots[kSlotsPerBlock];
  std::atomic<SlotBlock*> next{nullptr};  // set once, by compare-and-swap
};

struct SidecarNode {
  SlotBlock first;
  std::atomic<uint64_t> scan_request{0};  // raised by scan_now
  std::atomic<uint64_t> scan_done{0};     // the request the last finished pass read at its start
  std::atomic<bool> exited{false};        // the thread has left its loop
  std::atomic<bool> panicked{false};      // ... through an exception
  std::atomic<const RegistrationSlot*> deciding{nullptr};  // the slot whose policy the thread is calling
  Parker parker;                          // parks the thread between passes
};

class Sidecar {
 public:
  // The process's sidecar, made (and its node thread started) on first call.
  // A failure to start the thread is a Fault, here and on every later call.
  static Sidecar& global();
  // The sidecar when it has been made, else null; makes nothing.
  static Sidecar* if_made() noexcept;

  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar();

  // Fills a free slot for `request.object`: counts it against the cap, gives
  // its block a ring and sets it observed, and answers the new id. Past the
  // cap the policy is dropped and CapExceeded answered.
  Result<RegistrationId, CapExceeded> register_object(RegisterRequest request);

  // A copy of the registration's current snapshot; nothing when the id names
  // no live slot.
  std::optional<InstanceStats> stats_of(RegistrationId id);

  // Ends a registration: no pass visits it afterwards, its policy and
  // snapshot are dropped and the instance count lowered. Returns once no
  // other thread is inside the slot. Called from inside the registration's
  // own policy (on the node thread) it returns at once, and the node thread
  // finishes the close when the policy's step is over. An id that names no
  // live slot does nothing.
  void close_slot(RegistrationId id);

  // Returns once every node has finished a full pass that began after the
  // call, except a node run by the calling thread (a policy calling it) and
  // nodes whose thread has ended.
  void scan_now();

  // Stops and joins every node thread; `reason` names why, in the message of
  // a thread that ended by an exception. A thread still inside a policy call
  // after `patience_ns` (at once when the calls under way are abandoned) is
  // left running, the calls under way are abandoned, and a line on standard
  // error says so unless they were abandoned already. Later calls do
  // nothing.
  void stop(const char* reason, uint64_t patience_ns = default_wait_bound_ns());

  // The process goes on without the policy calls under way (the
  // interpreter's exit gave up waiting for them): see above. Once only.
  static void abandon_running_policies() noexcept;
  static bool policies_abandoned() noexcept;

  uint64_t instance_count() const noexcept { return instance_count_.load(std::memory_order_acquire); }
  uint64_t max_instances() const noexcept { return max_instances_.load(std::memory_order_acquire); }
  void set_max_instances(uint64_t cap) noexcept { max_instances_.store(cap, std::memory_order_release); }
  uint32_t node_count() const noexcept { return static_cast<uint32_t>(nodes_.size()); }

 private:
  Sidecar();
  void start_threads();
  void run(uint32_t node_index);
  void pass(SidecarNode& node);
  void visit(RegistrationSlot& slot);
  void step(RegistrationSlot& slot);
  // Waits until no visitor is inside `slot`; false when the one left is a
  // node thread inside an abandoned policy call.
  bool wait_until_no_visitor(RegistrationSlot& slot) const noexcept;
  bool deciding_abandoned(const RegistrationSlot& slot) const noexcept;
  void finish_close(RegistrationSlot& slot);
  RegistrationSlot* locate(RegistrationId id) const noexcept;
  void drop_remaining();
  static void exit_handler() noexcept;
  static void forked_child() noexcept;

  std::vector<std::unique_ptr<SidecarNode>> nodes_;
  std::atomic<bool> stop_{false};
  std::atomic<std::vector<std::thread>*> threads_{nullptr};
  std::atomic<uint64_t> instance_count_{0};
  std::atomic<uint64_t> max_instances_{kDefaultMaxInstances};
  Sidecar* set_aside_before_ = nullptr;  // the sidecar set aside before this one (forked children only)
};

}  // namespace qz::sidecar
