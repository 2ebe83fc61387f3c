#include "shared/waits/waker.h"

#include "platform/barrier.h"

#include <cstring>
#include <limits>

#include "platform/futex.h"
#include "platform/region_files.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"
#include "shared/services/shm_file.h"

namespace qz {

namespace {

constexpr uint32_t kFree = 0, kClaimed = 1, kWaiting = 2, kWoken = 3;
constexpr uint64_t kNsPerSec = 1'000'000'000;

std::atomic<bool> g_sleeping_fallback{false};

#if defined(__SANITIZE_THREAD__)
#define QZ_WAKER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_WAKER_TSAN 1
#endif
#endif

// The full fence between a claim and its caller's re-check, and before a
// wake's scan. The thread sanitizer does not model fences: there it is a
// sequentially consistent read-modify-write of the bitmap, which every claim
// and every wake touches, so the pairing it sees is the one the fence makes.
void full_fence([[maybe_unused]] uint64_t& bitmap) noexcept {
#ifdef QZ_WAKER_TSAN
  shared_word(bitmap).fetch_or(0, std::memory_order_seq_cst);
#else
  platform::full_barrier();
#endif
}

// The fence of a wake whose caller has just stepped its counter with a
// read-modify-write; under the thread sanitizer the same bitmap RMW as above.
void fence_after_rmw([[maybe_unused]] uint64_t& bitmap) noexcept {
#ifdef QZ_WAKER_TSAN
  shared_word(bitmap).fetch_or(0, std::memory_order_seq_cst);
#else
  platform::full_barrier_after_rmw();
#endif
}

bool sleeping_fallback() noexcept { return g_sleeping_fallback.load(std::memory_order_relaxed); }

uint64_t bitmap_mask(uint32_t slots) noexcept { return slots >= 64 ? ~uint64_t{0} : (uint64_t{1} << slots) - 1; }

// Writes a fresh table header for `slots` slots over zeroed memory no other
// process can see yet.
void write_header(uint8_t* base, uint32_t slots) noexcept {
  auto* h = reinterpret_cast<WakerTableHeader*>(base);
  shared_word(h->slot_count).store(slots, std::memory_order_relaxed);
  shared_word(h->bitmap).store(0, std::memory_order_relaxed);
  shared_word(h->tag).store(WakerTableHeader::kTag, std::memory_order_release);
}

int64_t ns_between(const platform::MonoTime& from, const platform::MonoTime& to) noexcept {
  return (to.sec - from.sec) * static_cast<int64_t>(kNsPerSec) + (to.nsec - from.nsec);
}

}  // namespace

// ---------------------------------------------------------------- time

std::optional<platform::MonoTime> deadline_after(const WaitTime& after) noexcept {
  platform::MonoTime now = platform::monotonic_now();
  if (after.seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now.sec)) return std::nullopt;
  platform::MonoTime d{now.sec + static_cast<int64_t>(after.seconds), now.nsec + after.nanoseconds};
  if (d.nsec >= static_cast<int64_t>(kNsPerSec)) {
    if (d.sec == std::numeric_limits<int64_t>::max()) return std::nullopt;
    d.sec += 1;
    d.nsec -= kNsPerSec;
  }
  return d;
}

Result<platform::MonoTime, Refusal> deadline_or_refusal(const WaitTime& after) {
  if (auto d = deadline_after(after)) return *d;
  return err(deadline_overflow());
}

std::optional<WaitTime> time_left(const platform::MonoTime& deadline) noexcept {
  platform::MonoTime now = platform::monotonic_now();
  if (platform::reached(now, deadline)) return std::nullopt;
  int64_t sec = deadline.sec - now.sec;
  int64_t nsec = deadline.nsec - now.nsec;
  if (nsec < 0) {
    sec -= 1;
    nsec += kNsPerSec;
  }
  return WaitTime{static_cast<uint64_t>(sec), static_cast<uint32_t>(nsec)};
}

bool full_table_spell(const std::optional<platform::MonoTime>& deadline) noexcept {
  uint64_t ns = kFullTableSpellNs;
  if (deadline) {
    auto left = time_left(*deadline);
    if (!left) return false;
    if (left->seconds == 0 && left->nanoseconds < ns) ns = left->nanoseconds;
  }
  platform::sleep_ns(ns);
  return true;
}

namespace {
uint64_t saturated_ns(const WaitTime& t) noexcept {
  uint64_t ns = 0;
  if (__builtin_mul_overflow(t.seconds, kNsPerSec, &ns) || __builtin_add_overflow(ns, t.nanoseconds, &ns))
    return ~uint64_t{0};
  return ns;
}
}  // namespace

// ---------------------------------------------------------------- making tables

CrossProcessWaker::CrossProcessWaker(RegionBacking&& backing, uint32_t slots, bool shared) noexcept
    : backing_(std::move(backing)), slots_(slots), shared_(shared) {}

std::optional<uint64_t> WakerTableHeader::table_bytes(uint64_t slots) noexcept {
  return checked_length(slots, sizeof(WakerSlot), sizeof(WakerTableHeader));
}

void WakerTableHeader::write_fresh(uint8_t* base, uint32_t slots) noexcept { write_header(base, slots); }

Result<CrossProcessWaker, WakerError> CrossProcessWaker::over_file(RegionFile&& file) {
  auto* h = reinterpret_cast<WakerTableHeader*>(file.base());
  if (file.len() < sizeof(WakerTableHeader) ||
      shared_word(h->tag).load(std::memory_order_acquire) != WakerTableHeader::kTag) {
    file.release();
    return err(WakerError(WakerError::LayoutMismatch));
  }
  const uint32_t slots = shared_word(h->slot_count).load(std::memory_order_relaxed);
  auto bytes = WakerTableHeader::table_bytes(slots);
  if (slots == 0 || !bytes || *bytes > file.len()) {
    file.release();
    return err(WakerError(WakerError::LayoutMismatch));
  }
  return CrossProcessWaker(RegionBacking(std::move(file)), slots, true);
}

void WakerTableKind::init(uint8_t* base) const noexcept {
  std::memset(base, 0, WakerTableHeader::kFileSize);
  auto* h = reinterpret_cast<WakerTableHeader*>(base);
  shared_word(h->user).store(static_cast<uint32_t>(owner.user), std::memory_order_relaxed);
  write_header(base, WakerTableHeader::kFileSlots);
}

namespace {

// Whether the table's recorded user is `owner`'s, taking a table that
// records none for it when it may: one compare-and-swap, so of two kinds
// that meet such a table at once only the first gets it.
bool users_table(WakerTableHeader* h, const WakerOwner& owner) noexcept {
  constexpr auto kNone = static_cast<uint32_t>(WakerUser::Unrecorded);
  const auto mine = static_cast<uint32_t>(owner.user);
  std::atomic_ref<uint32_t> user(h->user);
  uint32_t seen = user.load(std::memory_order_acquire);
  if (seen == mine) return true;
  if (seen != kNone || !owner.take_unrecorded) return false;
  return user.compare_exchange_strong(seen, mine, std::memory_order_acq_rel) || seen == mine;
}

}  // namespace

Result<CrossProcessWaker, WakerError> WakerTableKind::check(RegionFile&& file) const {
  auto* h = reinterpret_cast<WakerTableHeader*>(file.base());
  if (file.len() < WakerTableHeader::kFileSize ||
      shared_word(h->tag).load(std::memory_order_acquire) != WakerTableHeader::kTag ||
      shared_word(h->slot_count).load(std::memory_order_relaxed) != WakerTableHeader::kFileSlots ||
      !users_table(h, owner)) {
    file.release();
    return err(WakerError(WakerError::LayoutMismatch));
  }
  return CrossProcessWaker(RegionBacking(std::move(file)), WakerTableHeader::kFileSlots, true);
}

Result<CrossProcessWaker, WakerError> WakerTableHeader::create_or_attach(std::string_view path,
                                                                        uint64_t marker_wait_ns, WakerOwner owner) {
  return qz::create_or_attach(path, WakerTableKind{owner}, marker_wait_ns);
}

Result<CrossProcessWaker, WakerError> WakerTableHeader::try_attach(std::string_view path, WakerOwner owner) {
  return qz::attach_only(path, WakerTableKind{owner});
}

Result<CrossProcessWaker, WakerError> CrossProcessWaker::new_local(uint64_t slots) {
  if (slots == 0) fault("capacity must be >= 1");
  auto bytes = checked_length(slots, sizeof(WakerSlot), sizeof(WakerTableHeader));
  if (!bytes || slots > UINT32_MAX) return err(WakerError::io(IoErrorKind::InvalidInput));
  auto mapping = AnonymousMapping::map(*bytes);
  if (!mapping) return err(WakerError::io(mapping.error().kind()));
  write_header(mapping->base(), static_cast<uint32_t>(slots));
  return CrossProcessWaker(RegionBacking(std::move(mapping).value()), static_cast<uint32_t>(slots), false);
}

Result<CrossProcessWaker, WakerError> CrossProcessWaker::in_shared_memory(std::string_view logical,
                                                                         uint64_t wait_bound_ns) {
  ShmFile::CreateOptions options;
  options.may_grow = false;
  auto shm = ShmFile::create_or_open(logical, WakerTableHeader::kFileSize, options);
  if (!shm) return err(WakerError::from_io_failure(shm.error()));
  ShmFile file = std::move(shm).value();
  const bool created = file.owner();
  file.set_owner(false);  // the object outlives this handle, as a file table does
  auto* h = reinterpret_cast<WakerTableHeader*>(file.base());
  if (created) {
    write_header(file.base(), WakerTableHeader::kFileSlots);
  } else {
    // The creator writes the tag last; wait for it, bounded.
    Patience patience(nullptr, wait_bound_ns);
    while (shared_word(h->tag).load(std::memory_order_acquire) != WakerTableHeader::kTag) {
      if (!patience.pause()) return err(WakerError(WakerError::LayoutMismatch));
    }
  }
  if (shared_word(h->slot_count).load(std::memory_order_relaxed) != WakerTableHeader::kFileSlots)
    return err(WakerError(WakerError::LayoutMismatch));
  return CrossProcessWaker(RegionBacking(std::move(file)), WakerTableHeader::kFileSlots, true);
}

void CrossProcessWaker::set_sleeping_fallback(bool on) noexcept {
  g_sleeping_fallback.store(on, std::memory_order_relaxed);
}

uint32_t CrossProcessWaker::slot_state(uint32_t i) const noexcept {
  return shared_word(slot(i).state).load(std::memory_order_acquire);
}
uint32_t CrossProcessWaker::slot_owner(uint32_t i) const noexcept {
  return shared_word(slot(i).owner).load(std::memory_order_acquire);
}
uint64_t CrossProcessWaker::bitmap() const noexcept {
  return shared_word(header()->bitmap).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- claiming

// A claim names its claimer from its first store: the owner word moves from
// 0 to the claimer's pid, then the state from 0 to 1. A release and a
// take-back free the state before the owner word. So a process killed
// between any two steps leaves its pid in the owner word, which the next
// claim that finds the table full judges; a state taken while the owner
// word reads 0 is only a claim or a release of the previous release half
// done (it took the state first, and cleared the owner first).
std::optional<uint32_t> CrossProcessWaker::try_claim(uint64_t ticket) noexcept {
  const auto pid = static_cast<uint32_t>(platform::own_process_id());
  for (uint32_t i = 0; i < slots_; ++i) {
    WakerSlot& s = slot(i);
    if (shared_word(s.state).load(std::memory_order_relaxed) != kFree) continue;
    uint32_t nobody = 0;
    // Acquire: the previous holder's writes to the slot are behind us (its
    // release of the owner word comes last).
    if (!shared_word(s.owner).compare_exchange_strong(nobody, pid, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
      continue;
    uint32_t expected = kFree;
    if (!shared_word(s.state).compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
      // Taken meanwhile by a claimer of the previous release (state first):
      // its slot.
      uint32_t mine = pid;
      (void)shared_word(s.owner).compare_exchange_strong(mine, 0, std::memory_order_relaxed);
      continue;
    }
    shared_word(s.ticket).store(ticket, std::memory_order_relaxed);
    // Release: a waker that sees 2 sees the ticket and the owner.
    shared_word(s.state).store(kWaiting, std::memory_order_release);
    if (i < 64) shared_word(header()->bitmap).fetch_or(uint64_t{1} << i, std::memory_order_release);
    // The caller's re-check of its condition comes after this fence: either it
    // sees the change, or the changer's wake (which fences first) sees slot i.
    full_fence(header()->bitmap);
    return i;
  }
  return std::nullopt;
}

Result<uint32_t, WakerError> CrossProcessWaker::claim_slot(uint64_t ticket) noexcept {
  if (auto i = try_claim(ticket)) return *i;
  if (reclaim_dead_slots()) {
    if (auto i = try_claim(ticket)) return *i;
  }
  return err(WakerError(WakerError::Full));
}

// The bitmap bit is cleared while the slot is still held, before the state
// goes back to 0: once the state is 0 another process may claim the slot and
// set the bit again, and a clear arriving after that would hide its waiter
// from every wake. The owner word is cleared last, so the slot names its
// holder until it is free.
//
// A slot is given back only by the process that claimed it: a forked
// child's copy of a wait (its predicate forked) leaves its parent's waiter
// parked, and a slot taken back from an owner judged dead is no longer its
// claimer's. Only the owner writes its pid there and only a dead owner's is
// taken over by others, so a relaxed load tells.
void CrossProcessWaker::release_slot(uint32_t i) noexcept {
  WakerSlot& s = slot(i);
  const auto pid = static_cast<uint32_t>(platform::own_process_id());
  if (shared_word(s.owner).load(std::memory_order_relaxed) != pid) return;
  free_held(i, pid);
}

void CrossProcessWaker::free_held(uint32_t i, uint32_t holder) noexcept {
  WakerSlot& s = slot(i);
  if (i < 64) shared_word(header()->bitmap).fetch_and(~(uint64_t{1} << i), std::memory_order_release);
  shared_word(s.state).store(kFree, std::memory_order_release);
  // Release: the next claimer's acquire sees the slot given back whole, its
  // bit cleared included.
  (void)shared_word(s.owner).compare_exchange_strong(holder, 0, std::memory_order_release, std::memory_order_relaxed);
}

void CrossProcessWaker::free_slot(uint32_t i) noexcept {
  if (i < slots_) release_slot(i);
}

// A slot whose recorded owner no longer exists is given back. The owner word
// is moved from the dead pid to this process's first, so of two processes
// that find the same dead owner only one frees the slot, a slot claimed
// again meanwhile (a new owner) is left alone, and one killed while it frees
// the slot leaves its own pid there for the next.
bool CrossProcessWaker::reclaim_if_dead(uint32_t i) noexcept {
  WakerSlot& s = slot(i);
  uint32_t seen = shared_word(s.owner).load(std::memory_order_acquire);
  if (seen == 0 || pid_lock_detail::holder_alive(seen)) return false;
  const auto pid = static_cast<uint32_t>(platform::own_process_id());
  if (!shared_word(s.owner).compare_exchange_strong(seen, pid, std::memory_order_acq_rel, std::memory_order_relaxed))
    return false;
  free_held(i, pid);
  return true;
}

namespace {

// How long a full table waits on a claim or a release that a process of the
// previous release has half done (a state taken, no owner in its word)
// before it judges that process gone.
constexpr uint64_t kHalfDoneBoundNs = 100'000'000;

}  // namespace

bool CrossProcessWaker::reclaim_dead_slots() noexcept {
  bool any = false;
  uint64_t half_done = 0;  // slots < 64 whose state is taken with no owner
  for (uint32_t i = 0; i < slots_; ++i) {
    const uint32_t state = shared_word(slot(i).state).load(std::memory_order_acquire);
    if (state != kFree && shared_word(slot(i).owner).load(std::memory_order_acquire) == 0) {
      if (i < 64) half_done |= uint64_t{1} << i;
      continue;
    }
    any |= reclaim_if_dead(i);
  }
  if (any || half_done == 0) return any;
  // Waited for within the bound; a slot still half done after it is judged
  // its process's, gone, and freed from the owner word up.
  auto still = [&](uint32_t i) {
    return shared_word(slot(i).state).load(std::memory_order_acquire) != kFree &&
           shared_word(slot(i).owner).load(std::memory_order_acquire) == 0;
  };
  Patience patience(nullptr, kHalfDoneBoundNs);
  for (;;) {
    uint64_t left = 0;
    for (uint64_t bits = half_done; bits != 0; bits &= bits - 1) {
      const auto i = static_cast<uint32_t>(__builtin_ctzll(bits));
      if (still(i)) left |= uint64_t{1} << i;
    }
    if (left == 0) return true;  // each went on: a slot may be free now
    half_done = left;
    if (!patience.pause()) break;
  }
  const auto pid = static_cast<uint32_t>(platform::own_process_id());
  for (uint64_t bits = half_done; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<uint32_t>(__builtin_ctzll(bits));
    uint32_t nobody = 0;
    if (!shared_word(slot(i).owner).compare_exchange_strong(nobody, pid, std::memory_order_acq_rel,
                                                            std::memory_order_relaxed))
      continue;
    free_held(i, pid);
    any = true;
  }
  return any;
}

// ---------------------------------------------------------------- waking

template <class Visit>
void CrossProcessWaker::scan(Visit&& visit) noexcept {
  if (slots_ <= 64) {
    // Only the bits of slots that exist: a damaged bitmap names no others.
    uint64_t bits = shared_word(header()->bitmap).load(std::memory_order_acquire) & bitmap_mask(slots_);
    while (bits != 0) {
      const auto i = static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      if (!visit(i)) return;
    }
  } else {
    for (uint32_t i = 0; i < slots_; ++i)
      if (!visit(i)) return;
  }
}

bool CrossProcessWaker::wake_step(uint32_t i) noexcept {
  WakerSlot& s = slot(i);
  uint32_t expected = kWaiting;
  if (!shared_word(s.state).compare_exchange_strong(expected, kWoken, std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
    return false;
  if (!sleeping_fallback()) platform::wake_one(&s.state, shared_);
  return true;
}

size_t CrossProcessWaker::wake_up_to(uint64_t ticket) noexcept {
  full_fence(header()->bitmap);
  return wake_waiting_up_to(ticket);
}

size_t CrossProcessWaker::wake_up_to_after_rmw(uint64_t ticket) noexcept {
  fence_after_rmw(header()->bitmap);
  return wake_waiting_up_to(ticket);
}

size_t CrossProcessWaker::wake_waiting_up_to(uint64_t ticket) noexcept {
  size_t woken = 0;
  scan([&](uint32_t i) {
    WakerSlot& s = slot(i);
    if (shared_word(s.state).load(std::memory_order_acquire) == kWaiting &&
        shared_word(s.ticket).load(std::memory_order_relaxed) <= ticket && wake_step(i))
      ++woken;
    return true;
  });
  return woken;
}

size_t CrossProcessWaker::wake_all() noexcept {
  full_fence(header()->bitmap);
  size_t woken = 0;
  scan([&](uint32_t i) {
    if (wake_step(i)) ++woken;
    return true;
  });
  return woken;
}

bool CrossProcessWaker::wake_one_up_to(uint64_t ticket) noexcept {
  full_fence(header()->bitmap);
  bool woke = false;
  scan([&](uint32_t i) {
    WakerSlot& s = slot(i);
    if (shared_word(s.state).load(std::memory_order_acquire) != kWaiting ||
        shared_word(s.ticket).load(std::memory_order_relaxed) > ticket)
      return true;
    if (reclaim_if_dead(i)) return true;  // nobody is there to wake
    woke = wake_step(i);
    return !woke;
  });
  return woke;
}

// ---------------------------------------------------------------- waiting

// Watches the state word for at most `budget` counter ticks; answers whether
// it left 2. The wait-for-event monitor of the plans is this bounded watch
// with the spin hint between looks (platform::kEventMonitorKind).
//
// Every 2 µs of watching the core is offered to any other runnable thread.
// The peer whose store ends the watch may be waiting for this very core (the
// scheduler often puts a woken thread on its waker's core), and a watch that
// kept it for its whole budget would hold that store back as long.
bool CrossProcessWaker::monitor_phase(uint32_t i, uint64_t budget) noexcept {
  constexpr uint64_t kYieldEvery = platform::kCounterFrequency / 500'000;  // 2 µs
  const uint64_t start = platform::counter_ticks();
  const uint64_t end = start + budget;
  uint64_t next_yield = start + kYieldEvery;
  for (;;) {
    if (shared_word(slot(i).state).load(std::memory_order_acquire) != kWaiting) return true;
    const uint64_t now = platform::counter_ticks();
    if (now >= end) return false;
    if (now >= next_yield) {
      platform::yield_processor();
      next_yield = now + kYieldEvery;
    } else {
      platform::spin_pause();
    }
  }
}

void CrossProcessWaker::park_once(uint32_t i) noexcept {
  uint32_t* state = &slot(i).state;
  if (!sleeping_fallback()) {
    platform::wait_on_address(state, kWaiting, shared_, std::nullopt);
    return;
  }
  platform::yield_processor();
  while (shared_word(*state).load(std::memory_order_acquire) == kWaiting) platform::sleep_ns(1'000'000);
}

// One timed park; answers whether the state left 2.
bool CrossProcessWaker::park_for(uint32_t i, WaitTime left) noexcept {
  uint32_t* state = &slot(i).state;
  if (!sleeping_fallback()) {
    platform::wait_on_address(state, kWaiting, shared_, saturated_ns(left));
  } else {
    const uint64_t start = platform::monotonic_ns();
    const uint64_t span = saturated_ns(left);
    while (shared_word(*state).load(std::memory_order_acquire) == kWaiting &&
           platform::monotonic_ns() - start < span)
      platform::sleep_ns(2'000'000);
  }
  return shared_word(*state).load(std::memory_order_acquire) != kWaiting;
}

WaitOutcome CrossProcessWaker::wait(uint32_t i, std::optional<WaitTime> timeout, const WaitPlan& plan) {
  QZ_ASSERT(i < slots_);
  std::atomic_ref<uint32_t> state(slot(i).state);
  auto waiting = [&] { return state.load(std::memory_order_acquire) == kWaiting; };
  WaitOutcome outcome = WaitOutcome::Woken;
  if (!timeout) {
    while (waiting()) {
      if (plan.monitors() && monitor_phase(i, plan.monitor_cycles)) break;
      park_once(i);
    }
  } else {
    auto deadline = deadline_after(*timeout);
    if (!deadline) {
      release_slot(i);
      fault(std::string(kDeadlineOverflow));
    }
    while (waiting()) {
      auto left = time_left(*deadline);
      if (!left || (left->seconds == 0 && left->nanoseconds == 0)) {
        outcome = waiting() ? WaitOutcome::TimedOut : WaitOutcome::Woken;
        break;
      }
      if (plan.monitors()) {
        const platform::MonoTime before = platform::monotonic_now();
        if (monitor_phase(i, plan.monitor_cycles)) break;
        const int64_t spent = ns_between(before, platform::monotonic_now());
        const uint64_t left_ns = saturated_ns(*left);
        if (spent >= 0 && static_cast<uint64_t>(spent) >= left_ns) continue;
        *left = WaitTime::from_ns(left_ns - static_cast<uint64_t>(spent < 0 ? 0 : spent));
      }
      if (park_for(i, *left)) break;
    }
  }
  release_slot(i);
  return outcome;
}

}  // namespace qz
