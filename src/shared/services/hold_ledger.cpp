#include "shared/services/hold_ledger.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file_locks.h"
#include "platform/platform.h"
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

// Saturating steps of a header count.
void add_to(uint32_t& word, uint64_t n) noexcept {
  if (n == 0) return;
  std::atomic_ref<uint32_t> w(word);
  uint32_t seen = w.load(std::memory_order_seq_cst);
  for (;;) {
    const auto next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seen} + n, UINT32_MAX));
    if (w.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_seq_cst)) return;
  }
}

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

// Holds this process took with no place in a ledger (every place a live
// process's), per counter, by file identity and process id.
struct Unplaced {
  platform::FileIdentity file;
  uint32_t pid;
  std::array<uint32_t, HoldLedger::kMaxCounters> holds;
};

struct Places {
  ForkSafeMutex mutex;
  std::vector<Place> list;
  std::vector<Unplaced> unplaced;
  // How many holds `unplaced` lists, so a give-back of a process that has
  // none looks no further.
  std::atomic<uint64_t> any_unplaced{0};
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
  // When a claim of this handle last found another process freeing the
  // dead ones' places (0: never).
  std::atomic<uint64_t> busy_ns{0};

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
  const uint64_t empty = LedgerWord::empty(pid);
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
    if (!std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, LedgerWord::empty(pid),
                                                                     std::memory_order_acq_rel))
      continue;
    for (uint32_t k = 1; k < s.counters; ++k)
      std::atomic_ref<uint64_t>(words[k]).store(LedgerWord::empty(pid), std::memory_order_release);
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
  const uint64_t now = pid_lock_detail::now_ns();
  const uint64_t full = s.full_ns.load(std::memory_order_relaxed);
  if (full != 0 && now - full < kSweepGapNs) return nullptr;
  // The process freeing them may be stopped inside: its sweep is looked
  // for again a gap later, and the claims between answer Busy at once, so
  // an owner that waits for it never spends the gap asking the kernel
  // about every place.
  const uint64_t busy_since = s.busy_ns.load(std::memory_order_relaxed);
  if (busy_since != 0 && now - busy_since < kSweepGapNs) {
    busy = true;
    return nullptr;
  }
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
  // nothing, then, through the owner, those that still count holds or steps.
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
      s.busy_ns.store(pid_lock_detail::now_ns() | 1, std::memory_order_relaxed);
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

HoldLedgerHeader* HoldLedger::header() const noexcept {
  return reinterpret_cast<HoldLedgerHeader*>(state_->file.base());
}

// ---------------------------------------------------------------- words

LedgerWord LedgerWord::of(uint64_t word) noexcept {
  LedgerWord w;
  w.pid = word >> 32;
  w.marked = (word & kMarked) != 0;
  if (w.marked) {
    w.giving = (word & kGiving) != 0;
    w.count = word & kMostCount;
    w.under_way = (word >> kUnderWayShift) & kMostUnderWay;
  } else {
    w.count = word & kCountMask;
  }
  return w;
}

uint64_t LedgerWord::word() const noexcept {
  if (!marked) return pid_word(pid) | (count & kCountMask);
  return pid_word(pid) | kMarked | (giving ? kGiving : 0) | ((under_way & kMostUnderWay) << kUnderWayShift) |
         (count & kMostCount);
}

// A word of the previous release counts before its hold and after it; one
// being given back may or may not have reached the resource; otherwise the
// steps under way.
uint64_t LedgerWord::maybe_held() const noexcept {
  if (!marked || giving) return count;
  return under_way;
}

template <class Change>
bool HoldLedger::step_word(uint64_t* word, Change&& change) noexcept {
  std::atomic_ref<uint64_t> w(*word);
  const uint64_t pid = own_pid();
  uint64_t seen = w.load(std::memory_order_relaxed);
  for (;;) {
    LedgerWord now = LedgerWord::of(seen);
    // A word no longer this process's (damage, or a file made again), or
    // one of the previous release's form, is left alone.
    if (now.pid != pid || !now.marked || now.giving) return false;
    if (!change(now)) return false;
    // Sequentially consistent, as after_count's look at the sweeper word.
    if (w.compare_exchange_weak(seen, now.word(), std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
  }
}

// ---------------------------------------------------------------- kept places

HoldLedger::Step HoldLedger::before_take(uint32_t counter, const Owner* owner) noexcept {
  if (!state_ || counter >= state_->counters) return Step::Unrecorded;
  bool busy = false;
  uint64_t* words = claim_place(owner, busy);
  if (busy) return Step::Busy;
  if (words != nullptr && step_word(&words[counter], [](LedgerWord& w) {
        if (w.count + w.under_way >= LedgerWord::kMostCount || w.under_way == LedgerWord::kMostUnderWay)
          return false;
        ++w.under_way;
        return true;
      })) {
    after_count();
    return Step::Placed;
  }
  // No place (every one a live process's), or this process's at its most:
  // the hold is counted in the header, so no sweep takes it for a dead
  // process's.
  if (!raise_unplaced(counter)) return Step::Unrecorded;
  after_count();
  return Step::Unplaced;
}

void HoldLedger::after_take(uint32_t counter, Step step, bool made) noexcept {
  if (!state_ || counter >= state_->counters) return;
  if (step == Step::Placed) {
    uint64_t* words = place();
    if (words == nullptr) return;
    (void)step_word(&words[counter], [made](LedgerWord& w) {
      if (w.under_way == 0) return false;
      --w.under_way;
      if (made) ++w.count;
      return true;
    });
  } else if (step == Step::Unplaced) {
    if (made) {
      add_own_unplaced(counter);
    } else {
      lower_unplaced(counter);
    }
  }
}

HoldLedger::Step HoldLedger::before_give(uint32_t counter) noexcept {
  if (!state_ || counter >= state_->counters) return Step::Unrecorded;
  // An unplaced hold first: the header's count of them comes down as soon
  // as this process has none.
  if (take_own_unplaced(counter)) return Step::Unplaced;
  uint64_t* words = place();
  if (words == nullptr) return Step::Unrecorded;
  for (uint32_t k = 1;; ++k) {
    bool full = false;
    const bool moved = step_word(&words[counter], [&full](LedgerWord& w) {
      if (w.count == 0) return false;
      full = w.under_way == LedgerWord::kMostUnderWay;
      if (full) return false;
      --w.count;
      ++w.under_way;
      return true;
    });
    if (moved) return Step::Placed;
    if (!full) return Step::Unrecorded;
    // As many of this process's threads as the word has room for are
    // between their two steps: one of them ends soon.
    if (k < 64) {
      pid_lock_detail::spin_pause();
    } else {
      platform::yield_processor();
    }
  }
}

void HoldLedger::after_give(uint32_t counter, Step step, bool made) noexcept {
  if (!state_ || counter >= state_->counters) return;
  if (step == Step::Placed) {
    uint64_t* words = place();
    if (words == nullptr) return;
    (void)step_word(&words[counter], [made](LedgerWord& w) {
      if (w.under_way == 0) return false;
      --w.under_way;
      if (!made) ++w.count;
      return true;
    });
  } else if (step == Step::Unplaced) {
    if (made) {
      lower_unplaced(counter);
    } else {
      add_own_unplaced(counter);
    }
  }
}

bool HoldLedger::raise_unplaced(uint32_t counter) noexcept {
  std::atomic_ref<uint32_t> w(header()->unplaced[counter]);
  uint32_t seen = w.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == UINT32_MAX) return false;
    // Sequentially consistent, as after_count's look at the sweeper word.
    if (w.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
  }
}

void HoldLedger::lower_unplaced(uint32_t counter) noexcept {
  std::atomic_ref<uint32_t> w(header()->unplaced[counter]);
  uint32_t seen = w.load(std::memory_order_relaxed);
  while (seen != 0 &&
         !w.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void HoldLedger::add_own_unplaced(uint32_t counter) noexcept {
  const auto pid = static_cast<uint32_t>(own_pid());
  Places& all = places();
  std::lock_guard<ForkSafeMutex> guard(all.mutex);
  auto it = std::find_if(all.unplaced.begin(), all.unplaced.end(),
                         [&](const Unplaced& u) { return u.pid == pid && u.file == state_->identity; });
  if (it == all.unplaced.end()) {
    try {
      it = all.unplaced.insert(all.unplaced.end(), Unplaced{state_->identity, pid, {}});
    } catch (...) {
      // Not listed: given back later as a hold of no record, the header's
      // count stays one high (which only keeps maybe-held units back).
      return;
    }
  }
  ++it->holds[counter];
  all.any_unplaced.fetch_add(1, std::memory_order_relaxed);
}

bool HoldLedger::take_own_unplaced(uint32_t counter) noexcept {
  Places& all = places();
  // Relaxed: only this process's threads change it, and a hold given back
  // was taken (and listed) before, in program order or through whatever
  // handed the hold to this thread.
  if (all.any_unplaced.load(std::memory_order_relaxed) == 0) return false;
  const auto pid = static_cast<uint32_t>(own_pid());
  std::lock_guard<ForkSafeMutex> guard(all.mutex);
  auto it = std::find_if(all.unplaced.begin(), all.unplaced.end(),
                         [&](const Unplaced& u) { return u.pid == pid && u.file == state_->identity; });
  if (it == all.unplaced.end() || it->holds[counter] == 0) return false;
  --it->holds[counter];
  all.any_unplaced.fetch_sub(1, std::memory_order_relaxed);
  if (std::all_of(it->holds.begin(), it->holds.end(), [](uint32_t n) { return n == 0; })) all.unplaced.erase(it);
  return true;
}

// A step and a sweep each make their store (the step's word, the sweeper
// lock) and then look at the other's, all sequentially consistent: either
// the sweep reads this step in its place, or this step sees the sweep and
// is taken off what the sweep may take as real. Raised before the owner's
// resource step, so a sweep whose last look at the resource sees the step
// sees the raise too.
void HoldLedger::after_count() noexcept {
  auto* h = header();
  if (std::atomic_ref<uint32_t>(h->sweeper).load(std::memory_order_seq_cst) != 0)
    std::atomic_ref<uint32_t>(h->counted_in_sweep).fetch_add(1, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------- passing places

// A passing place: this process's slot while it counts there. A slot of this
// process's (another thread counting) is joined, a free one claimed with the
// step; the order slots are tried in is take_free_slot's, so threads of one
// process meet in one place while it stays theirs.
std::optional<uint32_t> HoldLedger::before_enter(const Owner& owner, bool sweep, bool& busy) noexcept {
  busy = false;
  if (!state_ || state_->counters != 1) return std::nullopt;
  const State& s = *state_;
  const uint64_t pid = own_pid();
  auto step_in_one = [&]() -> std::optional<uint32_t> {
    for (uint64_t probe = 0; probe < kSlots; ++probe) {
      const auto turn = static_cast<uint32_t>((pid + probe) % kSlots);
      const uint32_t index = (turn % 32) * 8 + turn / 32;
      std::atomic_ref<uint64_t> word(s.slot(index)[0]);
      uint64_t seen = word.load(std::memory_order_acquire);
      for (;;) {
        LedgerWord next = LedgerWord::of(seen);
        if (seen == 0) {
          next = LedgerWord::of(LedgerWord::empty(pid));
        } else if (next.pid != pid || !next.marked || next.giving ||
                   next.count + next.under_way >= LedgerWord::kMostCount ||
                   next.under_way == LedgerWord::kMostUnderWay) {
          break;  // another process's place, or this one's at its most
        }
        ++next.under_way;
        // Sequentially consistent, as after_count's look at the sweeper word.
        if (word.compare_exchange_weak(seen, next.word(), std::memory_order_seq_cst, std::memory_order_acquire)) {
          after_count();
          return index;
        }
      }
    }
    return std::nullopt;
  };
  if (auto index = step_in_one()) return index;
  // Every place counts: those of processes that are gone go back first.
  if (!sweep) return std::nullopt;
  free_empty_dead_slots();
  if (take_dead_shares(owner, kClaimSweeperTries) == Swept::Busy) {
    busy = true;
    return std::nullopt;
  }
  return step_in_one();
}

void HoldLedger::after_enter(uint32_t place) noexcept {
  if (!state_ || state_->counters != 1 || place >= kSlots) return;
  (void)step_word(state_->slot(place), [](LedgerWord& w) {
    if (w.under_way == 0) return false;
    --w.under_way;
    ++w.count;
    return true;
  });
}

void HoldLedger::before_leave(uint32_t place) noexcept {
  if (!state_ || state_->counters != 1 || place >= kSlots) return;
  // Not this process's (a forked child's copy of a count), or nothing
  // counted: nothing to take off.
  (void)step_word(state_->slot(place), [](LedgerWord& w) {
    if (w.count == 0) return false;
    --w.count;
    ++w.under_way;
    return true;
  });
}

void HoldLedger::after_leave(uint32_t place) noexcept {
  if (!state_ || state_->counters != 1 || place >= kSlots) return;
  std::atomic_ref<uint64_t> word(state_->slot(place)[0]);
  const uint64_t pid = own_pid();
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    LedgerWord now = LedgerWord::of(seen);
    if (now.pid != pid || !now.marked || now.giving || now.under_way == 0) return;
    --now.under_way;
    // The last step frees the place with it.
    const uint64_t next = now.count == 0 && now.under_way == 0 ? 0 : now.word();
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

// ---------------------------------------------------------------- take-back

bool HoldLedger::sweep_due() noexcept {
  // Relaxed: the gap only spaces the sweeps out; a sweep is correct whenever
  // it runs.
  const uint64_t now = pid_lock_detail::now_ns();
  const uint64_t last = state_->last_sweep_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kSweepGapNs) return false;
  state_->last_sweep_ns.store(now, std::memory_order_relaxed);
  return true;
}

bool HoldLedger::take_dead_shares_held(const Owner& owner) noexcept {
  if (!state_ || !sweep_due()) return false;
  return take_dead_shares(owner, 1) == Swept::Gave;
}

bool HoldLedger::take_unaccounted_held(const Owner& owner) noexcept {
  // A lock's or a semaphore's holders may be of the previous release and
  // hold unrecorded while every place is taken: what no place counts there
  // may be a live hold.
  if (!state_ || state_->use != LedgerUse::CallsInside) return false;
  return take_dead_shares(owner, kClaimSweeperTries, true) == Swept::Gave;
}

HoldLedger::Swept HoldLedger::take_dead_shares(const Owner& owner, uint32_t tries, bool unaccounted) noexcept {
  // A sweeper that died holding the lock is taken over: what it left half
  // done is safe to sweep again (see the file's comment).
  auto* h = header();
  PidLockWord<uint32_t> sweeper(&h->sweeper);
  if (!sweeper.try_briefly(tries)) return Swept::Busy;
  // The lock's word again, sequentially consistent (changing nothing): a
  // step that did not see it taken comes before this in that order, and
  // the looks at the places below read it (after_count).
  std::atomic_ref<uint32_t>(h->sweeper).fetch_add(0, std::memory_order_seq_cst);
  g_sweep_hook.stored();
  bool gave = false;
  each_dead_slot([&](uint64_t index, uint64_t*, uint64_t pid) { gave |= free_dead_place(owner, index, pid); });
  gave |= settle_maybe_held(owner, unaccounted);
  (void)sweeper.release();
  return gave ? Swept::Gave : Swept::Nothing;
}

bool HoldLedger::free_dead_place(const Owner& owner, uint64_t index, uint64_t pid) noexcept {
  const uint32_t counters = state_->counters;
  uint64_t* words = state_->slot(index);
  auto* h = header();
  // Under the sweeper lock only a claim touches a dead process's slot, and
  // only to free one that counts nothing: the words read here are the ones
  // changed below.
  std::array<uint64_t, kMaxCounters> seen{};
  std::array<bool, kMaxCounters> its{};
  Shares held{};
  for (uint32_t k = 0; k < counters; ++k) {
    seen[k] = std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire);
    const LedgerWord w = LedgerWord::of(seen[k]);
    its[k] = w.pid == pid;
    if (!its[k]) continue;
    held[k] = w.held_for_sure();
    // What it may hold is kept before its place changes: a sweeper killed
    // after this counts it again, which only bounds more loosely.
    if (const uint64_t maybe = w.maybe_held(); maybe != 0) {
      add_to(h->maybe_held[k], maybe);
      g_sweep_hook.stored();
    }
  }
  if (any_share(held)) {
    // Marked as being given back, the count alone: should this sweeper be
    // killed before the place is freed, the next one counts the count as
    // maybe held, whether or not it reached the resource.
    for (uint32_t k = 0; k < counters; ++k) {
      if (!its[k]) continue;
      LedgerWord w = LedgerWord::of(seen[k]);
      w.marked = true;
      w.giving = true;
      w.under_way = 0;
      w.count = held[k];
      uint64_t expected = seen[k];
      if (!std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(expected, w.word(),
                                                                       std::memory_order_acq_rel))
        return false;  // changed under the lock: damage; left for a later look
      seen[k] = w.word();
      g_sweep_hook.stored();
    }
    owner.give(owner.context, held);
    g_sweep_hook.stored();
  }
  // The other words first, the first last: once the slot is free, it
  // counts nothing.
  for (uint32_t k = counters; k-- > 0;) {
    if (!its[k]) continue;
    uint64_t expected = seen[k];
    std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    g_sweep_hook.stored();
  }
  return any_share(held);
}

bool HoldLedger::settle_maybe_held(const Owner& owner, bool unaccounted) noexcept {
  const State& s = *state_;
  auto* h = header();
  Shares maybe{};
  for (uint32_t k = 0; k < s.counters; ++k)
    maybe[k] = std::atomic_ref<uint32_t>(h->maybe_held[k]).load(std::memory_order_seq_cst);
  if (!any_share(maybe) && !unaccounted) return false;
  // What may hold the resource besides the maybe-held units: every place's
  // most, every unplaced hold, and each step that came while this look was
  // under way (after_count). A place read before its step gets counted in
  // the word that steps raise; one read after, in the place. So the
  // resource at its last look shows at most these plus the real units.
  const uint32_t counted_before = std::atomic_ref<uint32_t>(h->counted_in_sweep).load(std::memory_order_seq_cst);
  Shares besides{};
  for (uint32_t k = 0; k < s.counters; ++k)
    besides[k] = std::atomic_ref<uint32_t>(h->unplaced[k]).load(std::memory_order_seq_cst);
  const Shares before = owner.held(owner.context);
  for (uint64_t index = 0; index < kSlots; ++index) {
    const uint64_t* words = s.slot(index);
    const uint64_t first = std::atomic_ref<const uint64_t>(words[0]).load(std::memory_order_seq_cst);
    if (first == 0) continue;
    for (uint32_t k = 0; k < s.counters; ++k) {
      const uint64_t word = std::atomic_ref<const uint64_t>(words[k]).load(std::memory_order_seq_cst);
      const LedgerWord w = LedgerWord::of(word);
      if (w.pid == (first >> 32)) besides[k] += w.most();
    }
  }
  const Shares after = owner.held(owner.context);
  // Wrapping difference: the word only steps.
  const uint64_t counted_since =
      static_cast<uint32_t>(std::atomic_ref<uint32_t>(h->counted_in_sweep).load(std::memory_order_seq_cst) -
                            counted_before);
  Shares give{};
  Shares next{};
  for (uint32_t k = 0; k < s.counters; ++k) {
    // The real units are part of every look at the resource.
    const uint64_t shown = std::min(before[k], after[k]);
    const uint64_t others = besides[k] + counted_since;
    const uint64_t beyond = shown > others ? shown - others : 0;
    const uint64_t real = std::min(maybe[k], beyond);
    give[k] = unaccounted ? beyond : real;
    // Left: no more than the resource showed, less what goes back now.
    next[k] = std::min(maybe[k] - real, shown - std::min(shown, give[k]));
  }
  // Given back before the count comes down: a sweeper killed between the
  // two leaves units the next look lowers, never a hold nothing counts.
  if (any_share(give)) {
    owner.give(owner.context, give);
    g_sweep_hook.stored();
  }
  for (uint32_t k = 0; k < s.counters; ++k) {
    if (next[k] == maybe[k]) continue;
    std::atomic_ref<uint32_t>(h->maybe_held[k]).store(static_cast<uint32_t>(next[k]), std::memory_order_seq_cst);
    g_sweep_hook.stored();
  }
  return any_share(give);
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

// Without the sweeper lock: only places that hold nothing for sure or maybe,
// each word from what it was read as, so a sweeper's place moves first.
void HoldLedger::free_empty_dead_slots() noexcept {
  const uint32_t counters = state_->counters;
  each_dead_slot([&](uint64_t, uint64_t* words, uint64_t pid) {
    std::array<uint64_t, kMaxCounters> seen{};
    for (uint32_t k = 0; k < counters; ++k) {
      seen[k] = std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire);
      const LedgerWord w = LedgerWord::of(seen[k]);
      if (w.pid != pid || w.most() != 0) return;
    }
    for (uint32_t k = counters; k-- > 0;) {
      if (!std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(seen[k], 0, std::memory_order_acq_rel)) return;
    }
  });
}

void hold_ledger::testing::set_store_hook(void (*hook)()) noexcept { g_sweep_hook.set(hook); }

}  // namespace qz
