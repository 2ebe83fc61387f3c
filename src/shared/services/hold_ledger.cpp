#include "shared/services/hold_ledger.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file_locks.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFull;
// The least time between two sweeps for dead holders by one handle, and
// between two claims of a handle that found every place taken: each asks
// the kernel about every occupied slot.
constexpr uint64_t kSweepGapNs = 1'000'000;
// How many times a claim that finds every place taken tries the sweeper
// lock, a spin apart: it may be inside a caller's attempt that must not
// sleep. Past them it answers Busy, and its caller tries again.
constexpr uint32_t kClaimSweeperTries = 64;

uint64_t pid_word(uint64_t pid) noexcept { return pid << 32; }

uint64_t own_pid() noexcept { return static_cast<uint32_t>(pid_lock_detail::own_pid()); }

// The ledger file as a header kind of the road.
struct HoldLedgerKind {
  using Handle = RegionFile;
  using Error = AtomicError;
  static constexpr bool kWarm = false;
  uint32_t counters;
  RegionTag tag() const noexcept { return registered_tag(HoldLedgerHeader::kTag).region_tag(); }
  uint64_t size() const noexcept {
    return sizeof(HoldLedgerHeader) + uint64_t{HoldLedger::kSlots} * counters * sizeof(uint64_t);
  }
  void init(uint8_t* base) const noexcept {
    auto* h = reinterpret_cast<HoldLedgerHeader*>(base);
    std::memset(h, 0, sizeof(HoldLedgerHeader));
    h->slots = HoldLedger::kSlots;
    h->counters = counters;
    store_tag(base, tag());
  }
  Result<RegionFile, AtomicError> check(RegionFile&& file) const {
    const auto* h = reinterpret_cast<const HoldLedgerHeader*>(file.base());
    if (file.len() < size() || load_tag(file.base(), tag()) != HoldLedgerHeader::kTag ||
        std::atomic_ref<const uint32_t>(h->slots).load(std::memory_order_relaxed) != HoldLedger::kSlots ||
        std::atomic_ref<const uint32_t>(h->counters).load(std::memory_order_relaxed) != counters) {
      file.release();
      return err(AtomicError(AtomicError::LayoutMismatch));
    }
    return std::move(file);
  }
};

// The places this process holds, one per ledger file (by its identity) and
// process id (a forked child's are its own): `users` counts the handles
// that joined the place. A place whose handles are gone stays listed while
// it counts a hold this process leaked, for its next handle to join.
struct Place {
  platform::FileIdentity file;
  uint32_t pid;
  uint32_t index;
  uint32_t users;
};

struct Places {
  std::mutex mutex;
  std::vector<Place> list;
};

// Never destroyed: a handle may go after the process's static objects.
Places& places() noexcept {
  static Places* const all = new Places();
  return *all;
}

}  // namespace

struct HoldLedger::State {
  RegionFile file;
  uint32_t counters = 0;
  platform::FileIdentity identity;
  // This handle's place: this process's pid in bits 63..32 and the slot's
  // index + 1 below; 0 before it has one. A pid other than this process's
  // is a parent's, across a fork.
  std::atomic<uint64_t> place{0};
  std::atomic<uint64_t> last_sweep_ns{0};
  // When a claim of this handle last found every place taken (0: never).
  std::atomic<uint64_t> full_ns{0};

  uint64_t* slot(uint64_t index) const noexcept {
    return reinterpret_cast<uint64_t*>(file.base() + sizeof(HoldLedgerHeader)) + index * counters;
  }
  ~State();
};

// The handle leaves its place; the last one frees it when it counts
// nothing. One still counting a hold (one this process leaked) stays
// claimed: it is given back once this process is gone.
HoldLedger::State::~State() {
  const uint64_t c = place.load(std::memory_order_acquire);
  const uint64_t pid = own_pid();
  if ((c >> 32) != pid || (c & kCountMask) == 0) return;
  const auto index = static_cast<uint32_t>((c & kCountMask) - 1);
  Places& all = places();
  std::lock_guard<std::mutex> guard(all.mutex);
  auto it = std::find_if(all.list.begin(), all.list.end(), [&](const Place& p) {
    return p.pid == pid && p.index == index && p.file == identity;
  });
  if (it == all.list.end() || --it->users != 0) return;
  uint64_t* words = slot(index);
  const uint64_t empty = pid_word(pid);
  for (uint32_t k = 0; k < counters; ++k) {
    if (std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire) != empty) return;
  }
  all.list.erase(it);
  for (uint32_t k = counters; k-- > 1;) {
    uint64_t seen = empty;
    std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  }
  uint64_t seen = empty;
  std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

HoldLedger::HoldLedger(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
HoldLedger::HoldLedger(HoldLedger&&) noexcept = default;
HoldLedger& HoldLedger::operator=(HoldLedger&&) noexcept = default;
HoldLedger::~HoldLedger() = default;

HoldLedger HoldLedger::create_or_attach(std::string_view path, uint32_t counters, uint64_t wait_bound_ns) noexcept {
  if (counters == 0 || counters > kMaxCounters) return HoldLedger();
  try {
    auto file = qz::create_or_attach(path, HoldLedgerKind{counters}, wait_bound_ns);
    if (!file) return HoldLedger();
    // The file's identity names the place this process's handles share.
    const auto identity = platform::identity_of(file->fd());
    if (!identity.ok()) return HoldLedger();
    auto state = std::make_unique<State>();
    state->file = std::move(file).value();
    state->counters = counters;
    state->identity = identity.value;
    return HoldLedger(std::move(state));
  } catch (...) {
    // Recording is best effort: an allocation that fails leaves the
    // resource working without it.
    return HoldLedger();
  }
}

uint64_t* HoldLedger::place() const noexcept {
  const uint64_t c = state_->place.load(std::memory_order_acquire);
  if ((c >> 32) != own_pid() || (c & kCountMask) == 0) return nullptr;
  return state_->slot((c & kCountMask) - 1);
}

uint32_t HoldLedger::take_free_slot() noexcept {
  State& s = *state_;
  const uint64_t pid = own_pid();
  for (uint64_t probe = 0; probe < kSlots; ++probe) {
    const auto index = static_cast<uint32_t>((pid + probe) % kSlots);
    uint64_t* words = s.slot(index);
    uint64_t seen = 0;
    if (!std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, pid_word(pid), std::memory_order_acq_rel))
      continue;
    for (uint32_t k = 1; k < s.counters; ++k)
      std::atomic_ref<uint64_t>(words[k]).store(pid_word(pid), std::memory_order_release);
    return index;
  }
  return kSlots;
}

uint64_t* HoldLedger::claim_place(const Owner* owner, bool& busy) noexcept {
  busy = false;
  if (uint64_t* words = place()) return words;
  State& s = *state_;
  const uint64_t pid = own_pid();
  // Relaxed: the gap only spaces the claims of a full table out.
  const uint64_t full = s.full_ns.load(std::memory_order_relaxed);
  if (full != 0 && pid_lock_detail::now_ns() - full < kSweepGapNs) return nullptr;
  Places& all = places();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (uint64_t* words = place()) return words;
  auto join = [&](uint32_t index) {
    s.place.store(pid_word(pid) | (index + 1), std::memory_order_release);
    return s.slot(index);
  };
  // Another handle of this process on this file has a place: this one
  // joins it. A listed place the file no longer shows as this process's (a
  // file made again under the same identity) is forgotten.
  for (auto it = all.list.begin(); it != all.list.end(); ++it) {
    if (it->pid != pid || !(it->file == s.identity)) continue;
    if ((std::atomic_ref<uint64_t>(s.slot(it->index)[0]).load(std::memory_order_acquire) >> 32) == pid) {
      ++it->users;
      return join(it->index);
    }
    all.list.erase(it);
    break;
  }
  try {
    all.list.reserve(all.list.size() + 1);
  } catch (...) {
    return nullptr;  // no room to list the place: nothing is claimed
  }
  // Every place taken: first free those of dead processes that count
  // nothing, then, through the owner, those that still count holds.
  uint32_t index = take_free_slot();
  if (index == kSlots) {
    sweep(true);
    index = take_free_slot();
  }
  if (index == kSlots && owner != nullptr) {
    switch (take_dead_shares(owner->counter, owner->held, owner->give, owner->context, kClaimSweeperTries)) {
      case Swept::Gave: index = take_free_slot(); break;
      case Swept::Nothing: break;
      // Another process is taking back the dead processes' holds now, and
      // frees their places as it goes: this claim is made again shortly,
      // never left out.
      case Swept::Busy: busy = true; return nullptr;
    }
  }
  if (index == kSlots) {
    s.full_ns.store(pid_lock_detail::now_ns() | 1, std::memory_order_relaxed);
    return nullptr;
  }
  all.list.push_back(Place{s.identity, static_cast<uint32_t>(pid), index, 1});
  return join(index);
}

HoldLedger::Counted HoldLedger::count(uint32_t counter, const Owner* owner) noexcept {
  if (!state_ || counter >= state_->counters) return Counted::No;
  bool busy = false;
  uint64_t* words = claim_place(owner, busy);
  if (words == nullptr) return busy ? Counted::Busy : Counted::No;
  std::atomic_ref<uint64_t> word(words[counter]);
  const uint64_t pid = own_pid();
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // A word no longer this process's (damage, or taken by a waiter that
    // could not see this process) or at its largest count counts nothing.
    if ((seen >> 32) != pid || (seen & kCountMask) == kCountMask) return Counted::No;
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return Counted::Yes;
  }
}

void HoldLedger::uncount(uint32_t counter) noexcept {
  if (!state_ || counter >= state_->counters) return;
  uint64_t* words = place();
  if (words == nullptr) return;
  std::atomic_ref<uint64_t> word(words[counter]);
  const uint64_t pid = own_pid();
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen >> 32) != pid || (seen & kCountMask) == 0) return;
    if (word.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

bool HoldLedger::sweep_due() noexcept {
  // Relaxed: the gap only spaces the sweeps out; a sweep is correct whenever
  // it runs.
  const uint64_t now = pid_lock_detail::now_ns();
  const uint64_t last = state_->last_sweep_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kSweepGapNs) return false;
  state_->last_sweep_ns.store(now, std::memory_order_relaxed);
  return true;
}

// The live counts and the resource's holds are looked at first; only then
// is anything taken.
bool HoldLedger::take_dead_shares_held(uint32_t counter, HeldFn held, GiveFn give, void* context) noexcept {
  if (!state_ || counter >= state_->counters || !sweep_due()) return false;
  return take_dead_shares(counter, held, give, context, 1) == Swept::Gave;
}

HoldLedger::Swept HoldLedger::take_dead_shares(uint32_t counter, HeldFn held, GiveFn give, void* context,
                                               uint32_t tries) noexcept {
  if (counter >= state_->counters) return Swept::Nothing;
  // A sweeper that died holding the lock is taken over; what it had taken
  // and not yet given back is lost with it, as a hold of a process killed
  // before the ledger knew it.
  auto* header = reinterpret_cast<HoldLedgerHeader*>(state_->file.base());
  PidLockWord<uint32_t> sweeper(&header->sweeper);
  if (!sweeper.try_briefly(tries)) return Swept::Busy;
  const Shares taken = take_capped(counter, held, context);
  const bool any = std::any_of(taken.begin(), taken.end(), [](uint64_t n) { return n != 0; });
  if (any) give(context, taken);
  (void)sweeper.release();
  return any ? Swept::Gave : Swept::Nothing;
}

HoldLedger::Shares HoldLedger::take_capped(uint32_t counter, HeldFn held, const void* context) noexcept {
  const uint64_t before = held(context);
  const State& s = *state_;
  const uint64_t me = own_pid();
  Shares live{};
  // The pid of each slot whose process was gone at this look (0: none).
  std::array<uint32_t, kSlots> gone{};
  bool dead_counts = false;
  for (uint64_t index = 0; index < kSlots; ++index) {
    const uint64_t* words = s.slot(index);
    const uint64_t first = std::atomic_ref<const uint64_t>(words[0]).load(std::memory_order_acquire);
    if (first == 0) continue;
    const uint64_t pid = first >> 32;
    const bool alive = pid == me || pid_lock_detail::holder_alive(pid);
    if (!alive) gone[index] = static_cast<uint32_t>(pid);
    for (uint32_t k = 0; k < s.counters; ++k) {
      const uint64_t word = std::atomic_ref<const uint64_t>(words[k]).load(std::memory_order_acquire);
      if ((word >> 32) != pid) continue;
      if (alive) {
        live[k] += word & kCountMask;
      } else {
        dead_counts |= (word & kCountMask) != 0;
      }
    }
  }
  if (!dead_counts) return Shares{};
  const uint64_t after = held(context);
  const uint64_t shown = std::min(before, after);
  Shares most = kNoCap;
  most[counter] = shown > live[counter] ? shown - live[counter] : 0;
  // A resource that shows no hold after the look holds none of a process
  // already gone at the look (gone, it can no longer make its step, and a
  // take-back takes the count here before the hold there). Its counts are
  // then for holds never made (killed between its count and its step) and
  // are emptied with nothing given back, so its slot is freed. A process
  // that died after the look keeps its counts for a later sweep.
  return sweep(false, most, after == 0 ? &gone : nullptr);
}

HoldLedger::Shares HoldLedger::sweep(bool only_empty, const Shares& most, const std::array<uint32_t, kSlots>* empty_of) noexcept {
  Shares out{};
  State& s = *state_;
  const uint64_t me = own_pid();
  for (uint64_t index = 0; index < kSlots; ++index) {
    uint64_t* words = s.slot(index);
    const uint64_t first = std::atomic_ref<uint64_t>(words[0]).load(std::memory_order_acquire);
    if (first == 0) continue;
    const uint64_t pid = first >> 32;
    if (pid == me || pid_lock_detail::holder_alive(pid)) continue;
    if (only_empty) {
      bool empty = true;
      for (uint32_t k = 0; k < s.counters; ++k)
        empty &= std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire) == pid_word(pid);
      if (!empty) continue;
    }
    // A slot to empty whole: what the cap lets through is answered, the
    // rest dropped.
    const bool whole = empty_of != nullptr && (*empty_of)[index] == pid;
    auto cleared = [&](uint64_t count, uint64_t give) { return whole ? count : give; };
    // The other words first, the first last: once the slot is free, it
    // counts nothing. A count the cap leaves keeps the slot claimed.
    for (uint32_t k = s.counters; k-- > 1;) {
      std::atomic_ref<uint64_t> word(words[k]);
      uint64_t seen = word.load(std::memory_order_acquire);
      while ((seen >> 32) == pid && (seen & kCountMask) != 0) {
        const uint64_t give = std::min(seen & kCountMask, most[k] - out[k]);
        if (word.compare_exchange_weak(seen, seen - cleared(seen & kCountMask, give), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
          out[k] += give;
          break;
        }
      }
    }
    bool emptied = true;
    for (uint32_t k = 1; k < s.counters; ++k) {
      const uint64_t left = std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire);
      emptied &= (left >> 32) != pid || (left & kCountMask) == 0;
    }
    std::atomic_ref<uint64_t> word(words[0]);
    uint64_t seen = word.load(std::memory_order_acquire);
    while ((seen >> 32) == pid && (!only_empty || (seen & kCountMask) == 0)) {
      const uint64_t give = std::min(seen & kCountMask, most[0] - out[0]);
      const uint64_t take = cleared(seen & kCountMask, give);
      const uint64_t next = emptied && take == (seen & kCountMask) ? 0 : seen - take;
      if (next == seen) break;
      if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        out[0] += give;
        break;
      }
    }
  }
  return out;
}

}  // namespace qz
