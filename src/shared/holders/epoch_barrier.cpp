#include "shared/holders/epoch_barrier.h"

#include <unordered_map>

#include "core/memory_orders.h"
#include "platform/region_files.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/taken_here.h"

namespace qz::holders {

namespace {

constexpr uint32_t kMaxArrivals = 0xFFFFFFFFu;

uint32_t epoch_of(uint64_t word) noexcept { return static_cast<uint32_t>(word >> 32); }
uint32_t arrivals_of(uint64_t word) noexcept { return static_cast<uint32_t>(word); }
uint64_t word_of(uint32_t epoch, uint32_t arrivals) noexcept { return (uint64_t{epoch} << 32) | arrivals; }

// Whether the barrier at `now` has opened past `epoch`, modulo 2^32.
bool opened_past(uint32_t now, uint32_t epoch) noexcept { return static_cast<int32_t>(now - epoch) > 0; }

// The polls of a wait: a spin-wait hint for the first 31, then yields up to
// the 255th, then sleeps of 50 microseconds.
class Backoff {
 public:
  void pause() noexcept {
    ++polls_;
    if (polls_ < 32) {
      platform::spin_pause();
    } else if (polls_ < 256) {
      platform::yield_processor();
    } else {
      platform::sleep_ns(50'000);
    }
  }

 private:
  uint32_t polls_ = 0;
};

bool past(const std::optional<platform::MonoTime>& deadline) noexcept {
  return deadline && platform::reached(platform::monotonic_now(), *deadline);
}

}  // namespace

// Whether each registered process still runs, asked of the system at most
// every kProbeEveryNs per pid for the length of one wait.
class EpochBarrier::Liveness {
 public:
  bool alive(uint32_t pid) {
    const uint64_t now = platform::monotonic_ns();
    auto [it, fresh] = probes_.try_emplace(pid);
    if (fresh || now - it->second.at >= kProbeEveryNs) {
      it->second.alive = platform::process_alive(static_cast<int32_t>(pid));
      it->second.at = now;
    }
    return it->second.alive;
  }

 private:
  struct Probe {
    bool alive = false;
    uint64_t at = 0;
  };
  std::unordered_map<uint32_t, Probe> probes_;
};

std::optional<Refusal> EpochBarrier::refuse_path(std::string_view path) {
  auto probe = RegionFile::sibling_path(path, ".state.bin");
  if (probe) return std::nullopt;
  return Refusal::value(probe.error().display());
}

EpochBarrier::EpochBarrier(TypedCell&& state, std::shared_ptr<const Heartbeat> heartbeat, uint64_t grace)
    : state_(std::move(state)),
      heartbeat_(std::move(heartbeat)),
      grace_(grace),
      observable_(std::make_unique<sidecar::Observable>()) {}

Result<EpochBarrier, BarrierError> EpochBarrier::create_or_attach(std::string_view path,
                                                                  std::shared_ptr<const Heartbeat> heartbeat,
                                                                  uint64_t grace_epochs) {
  auto state_path = RegionFile::sibling_path(path, ".state.bin");
  if (!state_path) fault(state_path.error().display());  // refused by the caller first
  auto cell = TypedCellHeader::create_or_attach(state_path.value(), CellWidth::U64, 0, default_wait_bound_ns(),
                                                cell_owner::kEpochBarrier);
  if (!cell) return err(BarrierError(cell.error()));
  return EpochBarrier(std::move(cell).value(), std::move(heartbeat), grace_epochs);
}

Result<EpochBarrier, BarrierError> EpochBarrier::open(std::string_view path, std::shared_ptr<const Heartbeat> heartbeat,
                                                      uint64_t grace_epochs) {
  auto state_path = RegionFile::sibling_path(path, ".state.bin");
  if (!state_path) fault(state_path.error().display());
  auto cell = TypedCellHeader::open(state_path.value(), CellWidth::U64, cell_owner::kEpochBarrier);
  if (!cell) return err(BarrierError(cell.error()));
  return EpochBarrier(std::move(cell).value(), std::move(heartbeat), grace_epochs);
}

std::pair<uint32_t, uint32_t> EpochBarrier::snapshot() const noexcept {
  const uint64_t w = state_.u64().load(kAcquire);
  return {epoch_of(w), arrivals_of(w)};
}

EpochBarrier::Peers EpochBarrier::count_live(Liveness& liveness) const {
  const uint64_t global = heartbeat_->global_epoch();
  const auto me = static_cast<uint32_t>(platform::own_process_id());
  Peers peers;
  for (uint64_t i = 0; i < heartbeat_->capacity(); ++i) {
    // A slot a writer is inside is entering or leaving: not a peer now.
    const auto r = heartbeat_->snapshot_now(i);
    if (!r) continue;
    const bool mine = r->pid == me;
    peers.mine_registered |= mine;
    const uint64_t age = global > r->last_seen_epoch ? global - r->last_seen_epoch : 0;
    if (age > grace_) continue;
    if (!liveness.alive(r->pid)) continue;
    ++peers.live;
    peers.mine_live |= mine;
  }
  return peers;
}

uint64_t EpochBarrier::live_peers() const {
  Liveness liveness;
  return count_live(liveness).live;
}

EpochBarrier::Arrival EpochBarrier::arrive(uint32_t epoch) noexcept {
  auto word = state_.u64();
  uint64_t seen = word.load(kAcquire);
  for (;;) {
    const uint32_t now = epoch_of(seen);
    if (opened_past(now, epoch)) return Arrival::Opened;
    if (now != epoch) return Arrival::Early;
    const uint32_t n = arrivals_of(seen);
    if (word.compare_exchange_weak(seen, word_of(now, n == kMaxArrivals ? n : n + 1), kAcqRel, kAcquire)) {
      return Arrival::Counted;
    }
  }
}

bool EpochBarrier::withdraw(uint32_t epoch) noexcept {
  auto word = state_.u64();
  uint64_t seen = word.load(kAcquire);
  for (;;) {
    const uint32_t now = epoch_of(seen);
    if (opened_past(now, epoch)) return true;
    const uint32_t n = arrivals_of(seen);
    // Nothing of ours to take back (a damaged word), or a count that stuck
    // at its ceiling.
    if (now != epoch || n == 0 || n == kMaxArrivals) return false;
    if (word.compare_exchange_weak(seen, seen - 1, kAcqRel, kAcquire)) return false;
  }
}

Result<EpochBarrier::Ended, BarrierError> EpochBarrier::wait(uint32_t epoch, std::optional<platform::MonoTime> deadline,
                                                             std::optional<uint32_t> quorum,
                                                             WaitInterrupt* interrupt) {
  InterruptPoll interrupts(interrupt);
  Backoff backoff;
  // Arrive: once the barrier is at `epoch` (earlier epochs open first).
  for (;;) {
    if (past(deadline)) return Ended::TimedOut;
    if (interrupts.due()) return Ended::Interrupted;
    const Arrival arrival = arrive(epoch);
    if (arrival == Arrival::Counted) break;
    if (arrival == Arrival::Opened) return Ended::Opened;  // nothing is counted
    backoff.pause();
  }
  auto ended = wait_arrived(epoch, deadline, quorum, interrupt);
  if (!deadline) {
    const bool none_live = !ended && ended.error().code == BarrierError::NoLivePeers;
    observable_->record(kWaitEvent, none_live ? sidecar::kFlagContended : 0);
  }
  return ended;
}

Result<EpochBarrier::Ended, BarrierError> EpochBarrier::wait_arrived(uint32_t epoch,
                                                                     std::optional<platform::MonoTime> deadline,
                                                                     std::optional<uint32_t> quorum,
                                                                     WaitInterrupt* interrupt) {
  auto word = state_.u64();
  InterruptPoll interrupts(interrupt);
  Backoff backoff;
  Liveness liveness;
  // Whether this wait's arrival is in the count now: a waiter whose process
  // has aged out of the live peers takes it back until it is a peer again.
  bool counted = true;
  // The arrival is the arriving process's: a child forked by the code the
  // interrupt runs (a signal handler) ends its copy of the wait leaving it.
  const TakenHere arrived;
  // Ends the wait unopened: takes the arrival back, unless the barrier
  // opened meanwhile (true).
  auto leave = [&]() noexcept {
    if (!arrived.here()) return false;
    return counted ? withdraw(epoch) : opened_past(epoch_of(word.load(kAcquire)), epoch);
  };
  for (;;) {
    if (past(deadline)) return leave() ? Ended::Opened : Ended::TimedOut;
    if (interrupts.due()) return leave() ? Ended::Opened : Ended::Interrupted;
    uint64_t seen = word.load(kAcquire);
    if (opened_past(epoch_of(seen), epoch)) return Ended::Opened;
    uint64_t need = 0;
    if (quorum) {
      need = *quorum;
    } else {
      const Peers peers = count_live(liveness);
      need = peers.live;
      if (need == 0) {
        if (leave()) return Ended::Opened;
        return err(BarrierError(BarrierError::NoLivePeers));
      }
      // The count says how many peers live, not which of them arrived: an
      // arrival of a process that holds slots in the table but none live
      // (it stopped beating while it waits) would stand in for a live peer
      // that never came. It is taken back, and counted again once the
      // process beats again. A waiter outside the table counts as it came.
      const bool peer = peers.mine_live || !peers.mine_registered;
      if (counted != peer) {
        if (counted ? withdraw(epoch) : arrive(epoch) == Arrival::Opened) return Ended::Opened;
        counted = peer;
        continue;
      }
    }
    if (epoch_of(seen) != epoch || arrivals_of(seen) < need) {
      backoff.pause();
      continue;
    }
    // Exactly one compare-and-swap opens the epoch; 2^32 - 1 opens to 0.
    if (word.compare_exchange_strong(seen, word_of(epoch + 1, 0), kAcqRel, kAcquire)) return Ended::Opened;
  }
}

}  // namespace qz::holders
