#include "sidecar/sidecar.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/cpu_node.h"

namespace qz::sidecar {

namespace {

constexpr uint32_t kLive = static_cast<uint32_t>(SlotState::Live);
constexpr uint32_t kFree = static_cast<uint32_t>(SlotState::Free);
constexpr uint32_t kFilling = static_cast<uint32_t>(SlotState::Filling);
constexpr uint32_t kClosing = static_cast<uint32_t>(SlotState::Closing);
constexpr uint32_t kMaxBlockPosition = (1u << 18) - 1;

// The lazy cell. Made under the mutex once; read lock-free afterwards.
std::mutex g_make_mutex;
std::atomic<Sidecar*> g_sidecar{nullptr};
const std::string* g_poisoned = nullptr;      // guarded by g_make_mutex
// Sidecars a forked child set aside, newest first, chained through
// `set_aside_before_`: never freed, and kept reachable.
Sidecar* g_set_aside = nullptr;
bool g_process_handlers_registered = false;   // guarded by g_make_mutex

// The node the calling thread runs, and the slot whose step it is inside;
// null on every thread but a node thread.
thread_local SidecarNode* t_node = nullptr;
thread_local const RegistrationSlot* t_stepping = nullptr;

// Set once the process goes on without the policy calls under way.
std::atomic<bool> g_policies_abandoned{false};

void empty_slot(RegistrationSlot& slot) noexcept {
  slot.policy.reset();
  slot.outcome.reset();
  slot.stats.take();
  slot.object = nullptr;
  slot.block = nullptr;
}

Arc<PolicyFailure> failure_text(std::string text) {
  return make_arc<PolicyFailure>(PolicyFailure{std::move(text), nullptr});
}

// A visitor's hold on a slot. The raise and the state load that follows are
// sequentially consistent, as are the closer's state change and its reads of
// the count: of a visitor that raises the count and a closer that moves the
// state, at least one sees the other's write.
class SlotVisit {
 public:
  explicit SlotVisit(RegistrationSlot& slot) noexcept : slot_(slot) {
    slot_.in_scan.fetch_add(1, std::memory_order_seq_cst);
  }
  ~SlotVisit() {
    // Release: this visitor's reads of the slot happen before a closer frees it.
    slot_.in_scan.fetch_sub(1, std::memory_order_release);
  }
  bool live() const noexcept { return slot_.state.load(std::memory_order_seq_cst) == kLive; }
  SlotVisit(const SlotVisit&) = delete;
  SlotVisit& operator=(const SlotVisit&) = delete;

 private:
  RegistrationSlot& slot_;
};

}  // namespace

// ---------------------------------------------------------------- making

Sidecar::Sidecar() { nodes_.push_back(std::make_unique<SidecarNode>()); }

Sidecar::~Sidecar() {
  stop("shutdown");
  drop_remaining();
  for (auto& node : nodes_) {
    SlotBlock* b = node->first.next.load(std::memory_order_acquire);
    while (b != nullptr) {
      SlotBlock* next = b->next.load(std::memory_order_acquire);
      delete b;
      b = next;
    }
  }
}

void Sidecar::start_threads() {
  auto threads = std::make_unique<std::vector<std::thread>>();
  threads->reserve(nodes_.size());
  try {
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      threads->emplace_back([this, i] { run(i); });
      // Named here, not by the thread itself: whoever made the sidecar finds
      // its thread under its name as soon as the making returns.
      platform::set_thread_name(threads->back(), kNodeThreadName + std::to_string(i));
    }
  } catch (const std::system_error& e) {
    stop_.store(true, std::memory_order_release);
    for (auto& node : nodes_) node->parker.wake();
    for (auto& t : *threads) t.join();
    fault(std::string("failed to spawn quenzal-sidecar node thread: ") + e.what());
  }
  // Release: the list is complete before stop() takes it.
  threads_.store(threads.release(), std::memory_order_release);
}

Sidecar& Sidecar::global() {
  // Acquire: pairs with the release publish below; the sidecar is whole.
  if (Sidecar* s = g_sidecar.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> lock(g_make_mutex);
  if (Sidecar* s = g_sidecar.load(std::memory_order_relaxed)) return *s;
  if (g_poisoned != nullptr) fault(*g_poisoned);
  std::unique_ptr<Sidecar> made(new Sidecar());
  try {
    made->start_threads();
  } catch (const Fault& f) {
    g_poisoned = new std::string(f.what());
    throw;
  }
  Sidecar* s = made.release();
  g_sidecar.store(s, std::memory_order_release);
  if (!g_process_handlers_registered) {
    g_process_handlers_registered = true;
    std::atexit(&Sidecar::exit_handler);
    platform::on_fork_child(&Sidecar::forked_child);
  }
  return *s;
}

Sidecar* Sidecar::if_made() noexcept { return g_sidecar.load(std::memory_order_acquire); }

// ---------------------------------------------------------------- registering

Result<RegistrationId, CapExceeded> Sidecar::register_object(RegisterRequest request) {
  QZ_ASSERT(request.object != nullptr);
  // Acquire: pairs with set_max_instances' release.
  uint64_t cap = max_instances_.load(std::memory_order_acquire);
  // Acq_rel: the count is a claim on a place under the cap; closes that
  // gave places back happen before a claim that sees their decrement.
  uint64_t before = instance_count_.fetch_add(1, std::memory_order_acq_rel);
  if (before >= cap) {
    instance_count_.fetch_sub(1, std::memory_order_acq_rel);
    return err(CapExceeded{cap});
  }
  struct CountBack {
    std::atomic<uint64_t>& count;
    bool armed = true;
    ~CountBack() {
      if (armed) count.fetch_sub(1, std::memory_order_acq_rel);
    }
  } count_back{instance_count_};

  AdaptiveInstance& object = *request.object;
  std::unique_ptr<SidecarPolicy> policy = request.policy ? std::move(request.policy) : std::make_unique<NoPolicy>();
  Arc<PolicyOutcome> outcome = request.outcome ? std::move(request.outcome) : make_arc<PolicyOutcome>();
  Arc<InstanceStats> fresh_stats = make_arc<InstanceStats>();
  ObservationBlock& block = object.observation_block();
  begin_observing(block);
  platform::MonoTime now = platform::monotonic_now();

  uint32_t node_index = nodes_.size() > 1 ? platform::node_of_current_cpu() % node_count() : 0;
  SlotBlock* b = &nodes_[node_index]->first;
  uint32_t position = 0;
  for (;;) {
    for (uint32_t i = 0; i < kSlotsPerBlock; ++i) {
      RegistrationSlot& slot = b->slots[i];
      uint32_t expected = kFree;
      // Acquire: pairs with the release that freed the slot; the previous
      // registration's teardown happens before this fill.
      if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        continue;
      }
      slot.object = &object;
      slot.block = &block;
      slot.policy = std::move(policy);
      slot.outcome = std::move(outcome);
      slot.stats.store(std::move(fresh_stats));
      slot.registered_at = now;
      // Release: the fields above are visible to every visitor that sees Live.
      slot.state.store(kLive, std::memory_order_release);
      count_back.armed = false;
      return i | (position << 6) | (node_index << 24);
    }
    // Acquire: a block's slots are whole before its link is seen.
    SlotBlock* next = b->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      QZ_ASSERT(position < kMaxBlockPosition);
      auto* grown = new SlotBlock();
      SlotBlock* seen = nullptr;
      // Acq_rel: release publishes the new block; acquire sees the winner's.
      if (b->next.compare_exchange_strong(seen, grown, std::memory_order_acq_rel, std::memory_order_acquire)) {
        next = grown;
      } else {
        delete grown;
        next = seen;
      }
    }
    b = next;
    ++position;
  }
}

RegistrationSlot* Sidecar::locate(RegistrationId id) const noexcept {
  uint32_t node = id >> 24;
  if (node >= nodes_.size()) return nullptr;
  SlotBlock* b = &nodes_[node]->first;
  for (uint32_t k = (id >> 6) & kMaxBlockPosition; k > 0; --k) {
    // Acquire: as in register_object.
    b = b->next.load(std::memory_order_acquire);
    if (b == nullptr) return nullptr;
  }
  return &b->slots[id & (kSlotsPerBlock - 1)];
}

std::optional<InstanceStats> Sidecar::stats_of(RegistrationId id) {
  RegistrationSlot* slot = locate(id);
  if (slot == nullptr) return std::nullopt;
  SlotVisit visit(*slot);
  if (!visit.live()) return std::nullopt;
  auto snapshot = slot->stats.borrow();
  if (!snapshot) return std::nullopt;
  return *snapshot;
}

void Sidecar::close_slot(RegistrationId id) {
  RegistrationSlot* slot = locate(id);
  if (slot == nullptr) return;
  uint32_t expected = kLive;
  // Sequentially consistent: see SlotVisit.
  if (!slot->state.compare_exchange_strong(expected, kClosing, std::memory_order_seq_cst)) return;
  if (slot == t_stepping) {
    // Closed from inside its own policy: waiting here would wait for
    // ourselves. The node thread finishes once the step is over.
    slot->close_deferred = true;
    return;
  }
  finish_close(*slot);
}

// Of a closer that saw the calls abandoned and a node thread deciding in
// `slot`, and that node thread clearing `deciding` and then reading the
// flag, at least one sees the other's write (both sequentially consistent):
// a closer gives up on the slot only when the thread, coming back, will
// leave the slot alone.
bool Sidecar::deciding_abandoned(const RegistrationSlot& slot) const noexcept {
  if (!g_policies_abandoned.load(std::memory_order_seq_cst)) return false;
  for (const auto& node : nodes_)
    if (node->deciding.load(std::memory_order_seq_cst) == &slot) return true;
  return false;
}

bool Sidecar::wait_until_no_visitor(RegistrationSlot& slot) const noexcept {
  // Acquire: pairs with each visitor's release decrement, so their reads of
  // the policy and the snapshot happen before we free them.
  while (slot.in_scan.load(std::memory_order_acquire) != 0) {
    if (deciding_abandoned(slot)) return false;
    platform::yield_processor();
  }
  return true;
}

void Sidecar::finish_close(RegistrationSlot& slot) {
  // A node thread inside an abandoned policy call: the slot stays closing,
  // its policy and snapshot with it, and its place stays counted.
  if (!wait_until_no_visitor(slot)) return;
  empty_slot(slot);
  // Release: the teardown happens before the next claim of the slot.
  slot.state.store(kFree, std::memory_order_release);
  instance_count_.fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- the node thread

void Sidecar::run(uint32_t node_index) {
  SidecarNode& node = *nodes_[node_index];
  t_node = &node;
  try {
    // Acquire: pairs with stop()'s release.
    while (!stop_.load(std::memory_order_acquire)) {
      // Acquire: pairs with scan_now's raise; a pass that reads a request
      // began after it.
      uint64_t request = node.scan_request.load(std::memory_order_acquire);
      pass(node);
      // Release: the pass's snapshots are published before scan_now sees it done.
      node.scan_done.store(request, std::memory_order_release);
      if (node.scan_request.load(std::memory_order_acquire) == request) {
        node.parker.park_for(std::chrono::microseconds(kScanIntervalUs));
      }
    }
  } catch (...) {
    node.panicked.store(true, std::memory_order_relaxed);  // read after the join
  }
  // Release: scan_now stops waiting for a node it sees exited.
  node.exited.store(true, std::memory_order_release);
}

void Sidecar::pass(SidecarNode& node) {
  // Acquire on each link: as in register_object.
  for (SlotBlock* b = &node.first; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    for (RegistrationSlot& slot : b->slots) visit(slot);
  }
}

void Sidecar::visit(RegistrationSlot& slot) {
  struct FinishDeferred {
    Sidecar& sidecar;
    RegistrationSlot& slot;
    ~FinishDeferred() {
      if (!slot.close_deferred) return;
      slot.close_deferred = false;
      sidecar.finish_close(slot);
    }
  } finish{*this, slot};  // runs after the visit below has ended, even by an exception
  SlotVisit visit(slot);
  if (visit.live()) step(slot);
}

void Sidecar::step(RegistrationSlot& slot) {
  DrainTally tally;
  while (tally.events() < kMaxDrainPerPass) {
    std::optional<OpEvent> event = drain_one(*slot.block);
    if (!event) break;
    tally.add(*event);
  }
  if (tally.events() == 0) return;

  InstanceStats snapshot = *slot.stats.borrow();
  tally.fold_into(snapshot);
  snapshot.last_drain_us = micros_between(slot.registered_at, platform::monotonic_now());

  uint32_t current = slot.object->tag();
  std::optional<PolicyAnswer> answer;
  SidecarNode& node = *t_node;
  t_stepping = &slot;
  node.deciding.store(&slot, std::memory_order_seq_cst);
  try {
    answer.emplace(slot.policy->decide(snapshot, current));
  } catch (const std::exception& e) {
    answer.emplace(PolicyAnswer::fail(failure_text(e.what())));
  } catch (...) {
    answer.emplace(PolicyAnswer::fail(failure_text("the policy threw something that is not an exception")));
  }
  // The policy forked and this is the child, whose only thread this is
  // (the fork cleared this thread's node): nothing here is the child's, and
  // there is nothing for the thread to go back to. The child ends, as a
  // forked child of a threaded process should: no exit handler runs, and no
  // stream the parent had buffered is written twice.
  if (t_node == nullptr) platform::end_process_now(0);
  node.deciding.store(nullptr, std::memory_order_seq_cst);
  t_stepping = nullptr;
  // The process went on without this call: a closer may have left the slot
  // and its object may be gone (see deciding_abandoned).
  if (g_policies_abandoned.load(std::memory_order_seq_cst)) return;

  if (answer->kind() == PolicyAnswer::Kind::Fail) slot.outcome->record(std::move(answer->failure()));
  // Closed from inside its policy: the object may already be gone.
  if (slot.close_deferred) return;
  if (answer->kind() == PolicyAnswer::Kind::Move && answer->tag() != current) {
    slot.object->set_tag(answer->tag());
    snapshot.migrations_triggered = saturating_add(snapshot.migrations_triggered, 1);
  }
  slot.stats.store(make_arc<InstanceStats>(snapshot));
}

// ---------------------------------------------------------------- scans and stopping

void Sidecar::scan_now() {
  for (auto& owned : nodes_) {
    SidecarNode& node = *owned;
    if (t_node == &node) continue;  // a policy of this node asked: the node is us
    // Acquire: pairs with the thread's release on leaving.
    if (node.exited.load(std::memory_order_acquire)) continue;
    // Acq_rel: orders the request after whatever the caller recorded before.
    uint64_t target = node.scan_request.fetch_add(1, std::memory_order_acq_rel) + 1;
    node.parker.wake();
    // Acquire: pairs with the release of scan_done; the pass's snapshots are seen.
    while (node.scan_done.load(std::memory_order_acquire) < target) {
      if (node.exited.load(std::memory_order_acquire)) break;
      if (g_policies_abandoned.load(std::memory_order_seq_cst) && node.deciding.load(std::memory_order_seq_cst))
        break;  // inside a policy call the process went on without
      platform::yield_processor();
    }
  }
}

void Sidecar::stop(const char* reason, uint64_t patience_ns) {
  // Release: pairs with the node threads' acquire of the flag.
  stop_.store(true, std::memory_order_release);
  for (auto& node : nodes_) node->parker.wake();
  // Acq_rel: exactly one caller takes the list.
  std::unique_ptr<std::vector<std::thread>> threads(threads_.exchange(nullptr, std::memory_order_acq_rel));
  if (!threads) return;
  for (size_t i = 0; i < threads->size(); ++i) {
    std::thread& t = (*threads)[i];
    SidecarNode& node = *nodes_[i];
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from its own policy: it ends once the stop flag is seen
      continue;
    }
    // Out of a pass within a park; a policy call under way is waited for
    // within the bound, and not at all once abandoned.
    Patience patience(nullptr, patience_ns);
    while (!node.exited.load(std::memory_order_acquire)) {
      const bool abandoned = g_policies_abandoned.load(std::memory_order_seq_cst) &&
                             node.deciding.load(std::memory_order_seq_cst) != nullptr;
      if (abandoned || !patience.pause()) break;
    }
    if (!node.exited.load(std::memory_order_acquire)) {
      if (!g_policies_abandoned.exchange(true, std::memory_order_seq_cst)) {
        std::fprintf(stderr,
                     "quenzal-sidecar: a scan worker was still inside a policy call %llu ms into the %s; "
                     "the process goes on without it\n",
                     static_cast<unsigned long long>(patience_ns / 1'000'000), reason);
      }
      t.detach();  // it never touches its slot again; the process's end ends it
      continue;
    }
    t.join();
    if (node.panicked.load(std::memory_order_relaxed)) {
      std::fprintf(stderr, "quenzal-sidecar: a scan worker ended by panic before %s\n", reason);
    }
  }
}

void Sidecar::abandon_running_policies() noexcept { g_policies_abandoned.store(true, std::memory_order_seq_cst); }

bool Sidecar::policies_abandoned() noexcept { return g_policies_abandoned.load(std::memory_order_seq_cst); }

void Sidecar::drop_remaining() {
  for (auto& node : nodes_) {
    for (SlotBlock* b = &node->first; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      for (RegistrationSlot& slot : b->slots) {
        uint32_t expected = kLive;
        if (!slot.state.compare_exchange_strong(expected, kClosing, std::memory_order_seq_cst)) continue;
        // The process is exiting from inside this slot's own policy: the
        // visitor we would wait for is ourselves. Leave the slot as it is.
        if (&slot == t_stepping) continue;
        if (!wait_until_no_visitor(slot)) continue;  // inside an abandoned policy call: left as it is
        empty_slot(slot);
        slot.state.store(kFree, std::memory_order_release);
      }
    }
  }
}

void Sidecar::forked_child() noexcept {
  // The child has none of the parent's node threads, yet the parent's
  // sidecar may show one of them inside a slot (its in-scan count raised,
  // its policy half run) or holding the making mutex. That sidecar is left
  // exactly as it is and never visited again: its registrations end without
  // touching it (they know which sidecar they belong to), and the child
  // makes a sidecar of its own on first use.
  if (Sidecar* parents = g_sidecar.load(std::memory_order_relaxed)) {  // the only thread: no ordering to keep
    parents->set_aside_before_ = g_set_aside;
    g_set_aside = parents;
  }
  g_sidecar.store(nullptr, std::memory_order_relaxed);
  new (&g_make_mutex) std::mutex();  // a fresh, unlocked mutex; the old one is never unlocked here
  g_poisoned = nullptr;
  t_node = nullptr;
  t_stepping = nullptr;
}

void Sidecar::exit_handler() noexcept {
  Sidecar* s = if_made();
  if (s == nullptr) return;
  s->stop("process exit");
  s->drop_remaining();
}

}  // namespace qz::sidecar
