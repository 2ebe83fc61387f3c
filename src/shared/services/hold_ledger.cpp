#include "shared/services/hold_ledger.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file_locks.h"
#include "shared/services/fork_safe_mutex.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
#include "shared/services/store_hook.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFull;
// The least time between two sweeps for dead holders by one handle, and
// between two claims of a handle that found every place taken: each asks
// the kernel about every occupied slot.
constexpr uint64_t kSweepGapNs = 1'000'000;
// How many times a claim that finds every place taken, and a take-back of
// what no place counts, try the sweeper lock, a spin apart: a claim may be
// inside a caller's attempt that must not sleep. Past them a claim answers
// Busy, and its caller tries again.
constexpr uint32_t kClaimSweeperTries = 64;

StoreHook g_sweep_hook;

uint64_t pid_word(uint64_t pid) noexcept { return pid << 32; }

bool any_share(const HoldLedger::Shares& shares) noexcept {
  return std::any_of(shares.begin(), shares.end(), [](uint64_t n) { return n != 0; });
}

uint64_t own_pid() noexcept { return static_cast<uint32_t>(pid_lock_detail::own_pid()); }

// The ledger file as a header kind of the road.
struct HoldLedgerKind {
  using Handle = RegionFile;
  using Error = AtomicError;
  static constexpr bool kWarm = false;
  uint32_t counters;
  LedgerUse use;
  RegionTag tag() const noexcept { return registered_tag(HoldLedgerHeader::kTag).region_tag(); }
  uint64_t size() const noexcept {
    return sizeof(HoldLedgerHeader) + uint64_t{HoldLedger::kSlots} * counters * sizeof(uint64_t);
  }
  void init(uint8_t* base) const noexcept {
    auto* h = reinterpret_cast<HoldLedgerHeader*>(base);
    std::memset(h, 0, sizeof(HoldLedgerHeader));
    h->slots = HoldLedger::kSlots;
    h->counters = counters;
    h->use = static_cast<uint32_t>(use);
    store_tag(base, tag());
  }
  Result<RegionFile, AtomicError> check(RegionFile&& file) const {
    const auto* h = reinterpret_cast<const HoldLedgerHeader*>(file.base());
    if (file.len() < size() || load_tag(file.base(), tag()) != HoldLedgerHeader::kTag ||
        std::atomic_ref<const uint32_t>(h->slots).load(std::memory_order_relaxed) != HoldLedger::kSlots ||
        std::atomic_ref<const uint32_t>(h->counters).load(std::memory_order_relaxed) != counters ||
        !of_this_use(file.base())) {
      file.release();
      return err(AtomicError(AtomicError::LayoutMismatch));
    }
    return std::move(file);
  }
  // A ledger of this use; one of the previous release (no use recorded) is
  // taken for it here, once: of two owners of different uses that meet such
  // a ledger at once, the first compare-and-swap decides.
  bool of_this_use(uint8_t* base) const noexcept {
    std::atomic_ref<uint32_t> word(reinterpret_cast<HoldLedgerHeader*>(base)->use);
    uint32_t seen = word.load(std::memory_order_acquire);
    if (seen == static_cast<uint32_t>(LedgerUse::Unrecorded))
      word.compare_exchange_strong(seen, static_cast<uint32_t>(use), std::memory_order_acq_rel);
    return seen == static_cast<uint32_t>(use) || seen == static_cast<uint32_t>(LedgerUse::Unrecorded);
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
  ForkSafeMutex mutex;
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
  LedgerUse use = LedgerUse::Unrecorded;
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
  std::lock_guard<ForkSafeMutex> guard(all.mutex);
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

Result<HoldLedger, AtomicError> HoldLedger::create_or_attach(std::string_view path, uint32_t counters, LedgerUse use,
                                                             uint64_t wait_bound_ns) {
  QZ_ASSERT(counters != 0 && counters <= kMaxCounters);
  auto file = qz::create_or_attach(path, HoldLedgerKind{counters, use}, wait_bound_ns);
  if (!file) return err(file.error());
  // The file's identity names the place this process's handles share.
  const auto identity = platform::identity_of(file->fd());
  if (!identity.ok()) return err(AtomicError::io(kind_of_os_error(identity.error)));
  auto state = std::make_unique<State>();
  state->file = std::move(file).value();
  state->counters = counters;
  state->use = use;
  state->identity = identity.value;
  return HoldLedger(std::move(state));
}

uint64_t* HoldLedger::place() const noexcept {
  const uint64_t c = state_->place.load(std::memory_order_acquire);
  if ((c >> 32) != own_pid() || (c & kCountMask) == 0) return nullptr;
  return state_->slot((c & kCountMask) - 1);
}

static_assert(HoldLedger::kSlots == 32 * 8, "the order a place is looked for in covers every slot once");

uint32_t HoldLedger::take_free_slot() noexcept {
  State& s = *state_;
  const uint64_t pid = own_pid();
  // Processes started one after another have neighbouring pids; each takes
  // its place a cache line away from the last one's (32 lines of 8 places
  // turn by turn, a bijection of the slots), so processes counting at once
  // do not write one line between them.
  for (uint64_t probe = 0; probe < kSlots; ++probe) {
    const auto turn = static_cast<uint32_t>((pid + probe) % kSlots);
    const uint32_t index = (turn % 32) * 8 + turn / 32;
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
  std::lock_guard<ForkSafeMutex> guard(all.mutex);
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
    free_empty_dead_slots();
    index = take_free_slot();
  }
  if (index == kSlots && owner != nullptr) {
    // Another process is taking back the dead processes' holds now, and
    // frees their places as it goes: this claim is made again shortly,
    // never left out.
    if (take_dead_shares(*owner, kClaimSweeperTries) == Swept::Busy) {
      busy = true;
      return nullptr;
    }
    // Looked for again whatever this sweep gave: another process's sweep
    // that ended just before this one took the lock leaves this one
    // nothing to give, but the places it freed, and a live process may
    // have left its own meanwhile.
    index = take_free_slot();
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
    // Sequentially consistent, as after_count's look at the sweeper word.
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      after_count();
      return Counted::Yes;
    }
  }
}

// A count and a sweep each make their store (the count's word, the sweeper
// lock) and then look at the other's, all sequentially consistent: either
// the sweep reads this count in its place, or this count sees the sweep and
// is taken off what the sweep may take back. Raised before the owner's
// resource step, so a sweep whose last look at the resource sees the step
// sees the raise too.
void HoldLedger::after_count() noexcept {
  auto* header = reinterpret_cast<HoldLedgerHeader*>(state_->file.base());
  if (std::atomic_ref<uint32_t>(header->sweeper).load(std::memory_order_seq_cst) != 0)
    std::atomic_ref<uint32_t>(header->counted_in_sweep).fetch_add(1, std::memory_order_seq_cst);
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

// A passing place: this process's slot while it counts there. A slot of this
// process's (another thread counting) is joined, a free one claimed with the
// count; the order slots are tried in is take_free_slot's, so threads of one
// process meet in one place while it stays theirs.
std::optional<uint32_t> HoldLedger::count_passing(const Owner& owner, bool sweep, bool& busy) noexcept {
  busy = false;
  if (!state_ || state_->counters != 1) return std::nullopt;
  const State& s = *state_;
  const uint64_t pid = own_pid();
  auto count_in_one = [&]() -> std::optional<uint32_t> {
    for (uint64_t probe = 0; probe < kSlots; ++probe) {
      const auto turn = static_cast<uint32_t>((pid + probe) % kSlots);
      const uint32_t index = (turn % 32) * 8 + turn / 32;
      std::atomic_ref<uint64_t> word(s.slot(index)[0]);
      uint64_t seen = word.load(std::memory_order_acquire);
      for (;;) {
        uint64_t next = 0;
        if (seen == 0) {
          next = pid_word(pid) | 1;
        } else if ((seen >> 32) == pid && (seen & kCountMask) != kCountMask) {
          next = seen + 1;
        } else {
          break;  // another process's place, or this one's at its largest count
        }
        // Sequentially consistent, as after_count's look at the sweeper word.
        if (word.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_acquire)) {
          after_count();
          return index;
        }
      }
    }
    return std::nullopt;
  };
  if (auto index = count_in_one()) return index;
  // Every place counts: those of processes that are gone go back first.
  if (!sweep) return std::nullopt;
  free_empty_dead_slots();
  if (take_dead_shares(owner, kClaimSweeperTries) == Swept::Busy) {
    busy = true;
    return std::nullopt;
  }
  return count_in_one();
}

void HoldLedger::uncount_passing(uint32_t place) noexcept {
  if (!state_ || state_->counters != 1 || place >= kSlots) return;
  std::atomic_ref<uint64_t> word(state_->slot(place)[0]);
  const uint64_t pid = own_pid();
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // Not this process's (a forked child's copy of a count), or nothing
    // counted: nothing to take off.
    if ((seen >> 32) != pid || (seen & kCountMask) == 0) return;
    // The last count frees the place with it.
    const uint64_t next = (seen & kCountMask) == 1 ? 0 : seen - 1;
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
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
bool HoldLedger::take_dead_shares_held(const Owner& owner) noexcept {
  if (!state_ || !sweep_due()) return false;
  return take_dead_shares(owner, 1) == Swept::Gave;
}

bool HoldLedger::take_unaccounted_held(const Owner& owner) noexcept {
  // A lock's or a semaphore's holders may hold unrecorded while every place
  // is taken: what no place counts there may be a live hold.
  if (!state_ || state_->use != LedgerUse::CallsInside) return false;
  return take_dead_shares(owner, kClaimSweeperTries, true) == Swept::Gave;
}

HoldLedger::Swept HoldLedger::take_dead_shares(const Owner& owner, uint32_t tries, bool unaccounted) noexcept {
  // A sweeper that died holding the lock is taken over. It gave each
  // slot's share back before emptying the slot, so what it leaves is at
  // most a count for a share the resource no longer shows: the cap of this
  // sweep never gives it again.
  auto* header = reinterpret_cast<HoldLedgerHeader*>(state_->file.base());
  PidLockWord<uint32_t> sweeper(&header->sweeper);
  if (!sweeper.try_briefly(tries)) return Swept::Busy;
  // The lock's word again, sequentially consistent (changing nothing): a
  // count that did not see it taken comes before this in that order, and
  // the look at the places below reads it (after_count).
  std::atomic_ref<uint32_t>(header->sweeper).fetch_add(0, std::memory_order_seq_cst);
  const uint32_t counted_before =
      std::atomic_ref<uint32_t>(header->counted_in_sweep).load(std::memory_order_seq_cst);
  g_sweep_hook.stored();
  const bool gave = take_capped(owner, counted_before, unaccounted);
  (void)sweeper.release();
  return gave ? Swept::Gave : Swept::Nothing;
}

bool HoldLedger::take_capped(const Owner& owner, uint32_t counted_before, bool unaccounted) noexcept {
  const Shares before = owner.held(owner.context);
  const State& s = *state_;
  const uint64_t me = own_pid();
  Shares live{};
  // The pid of each slot whose process was gone at this look (0: none).
  std::array<uint32_t, kSlots> gone{};
  bool dead_counts = false;
  for (uint64_t index = 0; index < kSlots; ++index) {
    const uint64_t* words = s.slot(index);
    const uint64_t first = std::atomic_ref<const uint64_t>(words[0]).load(std::memory_order_seq_cst);
    if (first == 0) continue;
    const uint64_t pid = first >> 32;
    const bool alive = pid == me || pid_lock_detail::holder_alive(pid);
    if (!alive) gone[index] = static_cast<uint32_t>(pid);
    for (uint32_t k = 0; k < s.counters; ++k) {
      const uint64_t word = std::atomic_ref<const uint64_t>(words[k]).load(std::memory_order_seq_cst);
      if ((word >> 32) != pid) continue;
      if (alive) {
        live[k] += word & kCountMask;
      } else {
        dead_counts |= (word & kCountMask) != 0;
      }
    }
  }
  if (!dead_counts && !unaccounted) return false;
  const Shares after = owner.held(owner.context);
  // Holds counted since the sweep began, whose places the look may have
  // read before their count: the resource may show them, the live counts
  // not. (Wrapping difference: the word only steps.)
  auto* header = reinterpret_cast<HoldLedgerHeader*>(s.file.base());
  const uint64_t counted_since =
      static_cast<uint32_t>(std::atomic_ref<uint32_t>(header->counted_in_sweep).load(std::memory_order_acquire) -
                            counted_before);
  Taking taking{owner, {}, {}, gone};
  for (uint32_t k = 0; k < s.counters; ++k) {
    const uint64_t shown = std::min(before[k], after[k]);
    const uint64_t accounted = live[k] + counted_since;
    taking.most[k] = shown > accounted ? shown - accounted : 0;
    // A resource that shows no hold after the look holds none of a process
    // already gone at the look (gone, it can no longer make its step, and a
    // take-back gives a share there before it takes the count here). Its
    // counts are then for holds never made (killed between its count and
    // its step) or given back already (a sweeper killed between its two
    // steps), and are dropped, so its slot is freed. A process that died
    // after the look keeps its counts for a later sweep.
    taking.drop[k] = after[k] == 0;
  }
  const Shares given = dead_counts ? take_from_dead_slots(taking) : Shares{};
  // What the dead processes' counts could not stand for is what the
  // resource shows beyond every count (the cap above less their share):
  // no call that counts will take it off again.
  Shares rest{};
  if (unaccounted) {
    for (uint32_t k = 0; k < s.counters; ++k) rest[k] = taking.most[k] - given[k];
  }
  if (any_share(rest)) {
    owner.give(owner.context, rest);
    g_sweep_hook.stored();
  }
  return any_share(given) || any_share(rest);
}

template <class Visit>
void HoldLedger::each_dead_slot(Visit&& visit) noexcept {
  const State& s = *state_;
  const uint64_t me = own_pid();
  for (uint64_t index = 0; index < kSlots; ++index) {
    uint64_t* words = s.slot(index);
    const uint64_t first = std::atomic_ref<uint64_t>(words[0]).load(std::memory_order_acquire);
    if (first == 0) continue;
    const uint64_t pid = first >> 32;
    if (pid == me || pid_lock_detail::holder_alive(pid)) continue;
    visit(index, words, pid);
  }
}

void HoldLedger::free_empty_dead_slots() noexcept {
  const uint32_t counters = state_->counters;
  each_dead_slot([&](uint64_t, uint64_t* words, uint64_t pid) {
    for (uint32_t k = 0; k < counters; ++k) {
      if (std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire) != pid_word(pid)) return;
    }
    uint64_t seen = pid_word(pid);
    std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  });
}

HoldLedger::Shares HoldLedger::take_from_dead_slots(const Taking& taking) noexcept {
  const uint32_t counters = state_->counters;
  Shares out{};
  each_dead_slot([&](uint64_t index, uint64_t* words, uint64_t pid) {
    const bool gone_at_look = taking.gone[index] == pid;
    // Under the sweeper lock only a claim touches a dead process's slot, and
    // only to free one that counts nothing: the counts read here are the
    // ones emptied below.
    std::array<uint64_t, kMaxCounters> seen{};
    Shares give{};
    Shares take{};
    for (uint32_t k = 0; k < counters; ++k) {
      seen[k] = std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire);
      const uint64_t count = (seen[k] >> 32) == pid ? seen[k] & kCountMask : 0;
      give[k] = std::min(count, taking.most[k] - out[k]);
      take[k] = gone_at_look && taking.drop[k] ? count : give[k];
      out[k] += give[k];
    }
    // The share goes back to the resource before the counts come off: a
    // sweeper killed between the two leaves a count the cap never gives
    // again, never a share nothing counts.
    if (any_share(give)) {
      taking.owner.give(taking.owner.context, give);
      g_sweep_hook.stored();
    }
    // The other words first, the first last: once the slot is free, it
    // counts nothing. A count the cap leaves keeps the slot claimed.
    bool emptied = true;
    for (uint32_t k = counters; k-- > 1;) {
      if ((seen[k] >> 32) != pid) continue;
      emptied &= (seen[k] & kCountMask) == take[k];
      if (take[k] == 0) continue;
      uint64_t expected = seen[k];
      emptied &= std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(expected, seen[k] - take[k],
                                                                             std::memory_order_acq_rel);
      g_sweep_hook.stored();
    }
    if ((seen[0] >> 32) != pid) return;
    const uint64_t next = emptied && take[0] == (seen[0] & kCountMask) ? 0 : seen[0] - take[0];
    if (next == seen[0]) return;
    uint64_t expected = seen[0];
    std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(expected, next, std::memory_order_acq_rel);
    g_sweep_hook.stored();
  });
  return out;
}

void hold_ledger::testing::set_store_hook(void (*hook)()) noexcept { g_sweep_hook.set(hook); }

}  // namespace qz
