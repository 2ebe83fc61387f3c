#include "shared/services/hold_ledger.h"

#include <algorithm>
#include <cstring>

#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFull;
// A claim that found the table full: this handle records nothing.
constexpr uint64_t kNoSlot = 0xFFFFFFFFull;
// The least time between two sweeps for dead holders by one handle: each
// sweep asks the kernel about every occupied slot.
constexpr uint64_t kSweepGapNs = 1'000'000;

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

}  // namespace

struct HoldLedger::State {
  RegionFile file;
  uint32_t counters = 0;
  // This handle's slot: this process's pid in bits 63..32 and the slot's
  // index + 1 below (kNoSlot: the table was full); 0 before the first hold.
  // A pid other than this process's is a parent's, across a fork.
  std::atomic<uint64_t> claim{0};
  std::mutex claiming;
  std::atomic<uint64_t> last_sweep_ns{0};

  uint64_t* slot(uint64_t index) const noexcept {
    return reinterpret_cast<uint64_t*>(file.base() + sizeof(HoldLedgerHeader)) + index * counters;
  }
};

HoldLedger::HoldLedger(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
HoldLedger::HoldLedger(HoldLedger&&) noexcept = default;
HoldLedger& HoldLedger::operator=(HoldLedger&&) noexcept = default;

HoldLedger HoldLedger::create_or_attach(std::string_view path, uint32_t counters, uint64_t wait_bound_ns) noexcept {
  if (counters == 0 || counters > kMaxCounters) return HoldLedger();
  try {
    auto file = qz::create_or_attach(path, HoldLedgerKind{counters}, wait_bound_ns);
    if (!file) return HoldLedger();
    auto state = std::make_unique<State>();
    state->file = std::move(file).value();
    state->counters = counters;
    return HoldLedger(std::move(state));
  } catch (...) {
    // Recording is best effort: an allocation that fails leaves the
    // resource working without it.
    return HoldLedger();
  }
}

HoldLedger::~HoldLedger() {
  if (!state_) return;
  const uint64_t c = state_->claim.load(std::memory_order_acquire);
  const uint64_t index = (c & kCountMask);
  if ((c >> 32) != own_pid() || index == 0 || index == kNoSlot) return;
  uint64_t* words = state_->slot(index - 1);
  const uint64_t empty = pid_word(own_pid());
  // A slot still counting a hold (one this process leaked) stays claimed:
  // it is given back once this process is gone.
  for (uint32_t k = 0; k < state_->counters; ++k) {
    if (std::atomic_ref<uint64_t>(words[k]).load(std::memory_order_acquire) != empty) return;
  }
  for (uint32_t k = state_->counters; k-- > 1;) {
    uint64_t seen = empty;
    std::atomic_ref<uint64_t>(words[k]).compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  }
  uint64_t seen = empty;
  std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

uint64_t* HoldLedger::own_slot() noexcept {
  State& s = *state_;
  const uint64_t pid = own_pid();
  uint64_t c = s.claim.load(std::memory_order_acquire);
  if ((c >> 32) == pid && c != pid_word(pid)) {
    const uint64_t index = c & kCountMask;
    return index == kNoSlot ? nullptr : s.slot(index - 1);
  }
  std::lock_guard<std::mutex> guard(s.claiming);
  c = s.claim.load(std::memory_order_acquire);
  if ((c >> 32) == pid && c != pid_word(pid)) {
    const uint64_t index = c & kCountMask;
    return index == kNoSlot ? nullptr : s.slot(index - 1);
  }
  // Two rounds: the second after freeing the slots of dead processes that
  // count nothing.
  for (int round = 0; round < 2; ++round) {
    for (uint64_t probe = 0; probe < kSlots; ++probe) {
      const uint64_t index = (pid + probe) % kSlots;
      uint64_t* words = s.slot(index);
      uint64_t seen = 0;
      if (!std::atomic_ref<uint64_t>(words[0]).compare_exchange_strong(seen, pid_word(pid), std::memory_order_acq_rel))
        continue;
      for (uint32_t k = 1; k < s.counters; ++k)
        std::atomic_ref<uint64_t>(words[k]).store(pid_word(pid), std::memory_order_release);
      s.claim.store(pid_word(pid) | (index + 1), std::memory_order_release);
      return words;
    }
    if (round == 0) sweep(true);
  }
  s.claim.store(pid_word(pid) | kNoSlot, std::memory_order_release);
  return nullptr;
}

bool HoldLedger::count(uint32_t counter) noexcept {
  if (!state_ || counter >= state_->counters) return false;
  uint64_t* words = own_slot();
  if (words == nullptr) return false;
  std::atomic_ref<uint64_t> word(words[counter]);
  const uint64_t pid = own_pid();
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // A word no longer this process's (damage, or taken by a waiter that
    // could not see this process) or at its largest count counts nothing.
    if ((seen >> 32) != pid || (seen & kCountMask) == kCountMask) return false;
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
}

void HoldLedger::uncount(uint32_t counter) noexcept {
  if (!state_ || counter >= state_->counters) return;
  uint64_t* words = own_slot();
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
  // A sweeper that died holding the lock is taken over; what it had taken
  // and not yet given back is lost with it, as a hold of a process killed
  // before the ledger knew it.
  auto* header = reinterpret_cast<HoldLedgerHeader*>(state_->file.base());
  PidLockWord<uint32_t> sweeper(&header->sweeper);
  if (!sweeper.try_take()) return false;
  const Shares taken = take_capped(counter, held, context);
  const bool any = std::any_of(taken.begin(), taken.end(), [](uint64_t n) { return n != 0; });
  if (any) give(context, taken);
  (void)sweeper.release();
  return any;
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
