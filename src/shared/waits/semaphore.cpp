#include "shared/waits/semaphore.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"
#include "shared/services/anchored_path.h"
#include "shared/services/mmf_attach.h"
#include "shared/waits/side_files.h"

namespace qz {

namespace {

struct CellPaths {
  std::string count, wakeup, waiters, holders;

  // A cell another structure keeps (an Atomic's) at one of the three names:
  // the semaphore is refused before it makes or writes anything.
  bool kept_by_another() const noexcept {
    return TypedCellHeader::kept_by_another(
        {{count, CellWidth::U32}, {wakeup, CellWidth::U64}, {waiters, CellWidth::U32}}, cell_owner::kSemaphore);
  }
};

std::optional<CellPaths> cell_paths(std::string_view path) {
  auto count = RegionFile::sibling_path(path, ".count.bin");
  auto wakeup = RegionFile::sibling_path(path, ".wakeup.bin");
  auto waiters = RegionFile::sibling_path(path, ".waiters.bin");
  auto holders = RegionFile::sibling_path(path, ".holders.bin");
  if (!count || !wakeup || !waiters || !holders) return std::nullopt;
  return CellPaths{std::move(count).value(), std::move(wakeup).value(), std::move(waiters).value(),
                   std::move(holders).value()};
}

std::atomic<void (*)(int)> g_step_hook{nullptr};

// Between the two steps of a permit taken or given back: a test kills the
// process here.
void at_step(semaphore::testing::Step step) noexcept {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(static_cast<int>(step));
}

// The ledger's one counter: permits held.
constexpr uint32_t kPermits = 0;

// How long one park of a bounded wait lasts at most: a waiter whose holder
// died is never woken, so it looks again this often.
constexpr uint64_t kParkSliceNs = 50'000'000;

BlockingSemaphoreError from_waker(const WakerError& e) {
  if (e.code == WakerError::Timeout) return BlockingSemaphoreError(BlockingSemaphoreError::Timeout);
  return BlockingSemaphoreError(e);
}

BlockingSemaphoreError from_cell(const AtomicError& e) { return BlockingSemaphoreError(SemaphoreError(e)); }

}  // namespace

std::optional<Refusal> Semaphore::refuse_path(std::string_view path) {
  auto probe = RegionFile::sibling_path(path, ".count.bin");
  if (probe) return std::nullopt;
  return Refusal::value(probe.error().display());
}

std::optional<Refusal> Semaphore::refuse_counts(uint32_t initial, uint32_t max_permits) {
  if (initial > max_permits) return Refusal::value("the initial count cannot exceed max_permits");
  return std::nullopt;
}

Semaphore::Semaphore(TypedCell&& count, TypedCell&& wakeup, TypedCell&& waiters, HeldTable&& table,
                     HoldLedger&& holders, uint32_t max_permits) noexcept
    : count_(std::move(count)),
      wakeup_(std::move(wakeup)),
      waiters_(std::move(waiters)),
      waker_(std::move(table.waker)),
      table_hold_(std::move(table.hold)),
      holders_(std::move(holders)),
      max_permits_(max_permits),
      observable_(std::make_unique<sidecar::Observable>()) {}

// The cells' names, then the table: a path where another structure keeps a
// cell, or whose table is another kind's, is refused before this
// constructor makes anything.
Result<Semaphore, BlockingSemaphoreError> Semaphore::create_or_attach(std::string_view given, uint32_t initial,
                                                                      uint32_t max_permits, uint64_t wait_bound_ns) {
  if (auto refused = refuse_counts(initial, max_permits)) fault(refused->text);
  if (auto refused = refuse_path(given)) fault(refused->text);
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  auto paths = cell_paths(path);
  if (!paths) fault(refuse_path(path)->text);
  if (paths->kept_by_another()) return err(from_cell(AtomicError(AtomicError::LayoutMismatch)));
  MadeFiles made;
  auto waker = user_table(made, path, WakerUser::Semaphore, wait_bound_ns);
  if (!waker) return err(from_waker(waker.error()));
  auto cell = [&](const std::string& name, CellWidth width, uint64_t value) {
    return made.at(name, [&] {
      return TypedCellHeader::create_or_attach(name, width, value, wait_bound_ns, cell_owner::kSemaphore);
    });
  };
  auto count = cell(paths->count, CellWidth::U32, initial);
  if (!count) return err(from_cell(count.error()));
  auto wakeup = cell(paths->wakeup, CellWidth::U64, 0);
  if (!wakeup) return err(from_cell(wakeup.error()));
  auto waiters = cell(paths->waiters, CellWidth::U32, 0);
  if (!waiters) return err(from_cell(waiters.error()));
  auto holders = made.at(paths->holders, [&] {
    return HoldLedger::create_or_attach(paths->holders, 1, LedgerUse::Permits, wait_bound_ns);
  });
  if (!holders) return err(from_cell(holders.error()));
  made.keep();
  return Semaphore(std::move(count).value(), std::move(wakeup).value(), std::move(waiters).value(),
                   std::move(waker).value(), std::move(holders).value(), max_permits);
}

Result<Semaphore, BlockingSemaphoreError> Semaphore::open(std::string_view given, uint32_t max_permits) {
  if (auto refused = refuse_path(given)) fault(refused->text);
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  auto paths = cell_paths(path);
  if (!paths) fault(refuse_path(path)->text);
  if (paths->kept_by_another()) return err(from_cell(AtomicError(AtomicError::LayoutMismatch)));
  auto count = TypedCellHeader::open(paths->count, CellWidth::U32, cell_owner::kSemaphore);
  if (!count) return err(from_cell(count.error()));
  auto wakeup = TypedCellHeader::open(paths->wakeup, CellWidth::U64, cell_owner::kSemaphore);
  if (!wakeup) return err(from_cell(wakeup.error()));
  auto waiters = TypedCellHeader::open(paths->waiters, CellWidth::U32, cell_owner::kSemaphore);
  if (!waiters) return err(from_cell(waiters.error()));
  auto waker = existing_user_table(path, WakerUser::Semaphore);
  if (!waker) return err(from_waker(waker.error()));
  // A semaphore made before the ledger existed gets one on its first attach.
  auto holders = HoldLedger::create_or_attach(paths->holders, 1, LedgerUse::Permits, default_wait_bound_ns());
  if (!holders) return err(from_cell(holders.error()));
  return Semaphore(std::move(count).value(), std::move(wakeup).value(), std::move(waiters).value(),
                   std::move(waker).value(), std::move(holders).value(), max_permits);
}

uint32_t Semaphore::available() const noexcept { return count_.u32().load(std::memory_order_acquire); }
uint32_t Semaphore::waiters() const noexcept { return waiters_.u32().load(std::memory_order_acquire); }

bool Semaphore::attempt() noexcept {
  auto count = count_.u32();
  uint32_t seen = count.load(std::memory_order_acquire);
  if (seen == 0) return false;
  // Under way in the ledger before the take, counted after it: a process
  // killed between leaves a place that says the permit may be out, which
  // the take-back gives back only as far as the count shows permits out
  // beyond everything else that may hold one (see take_back_from_dead).
  const HoldLedger::Owner owner = ledger_owner();
  const HoldLedger::Step step = holders_.before_take(kPermits, &owner);
  // Another process is freeing the ledger's places: this attempt waits its
  // turn rather than hold unrecorded.
  if (step == HoldLedger::Step::Busy) return false;
  at_step(semaphore::testing::Step::PermitCounted);
  bool taken = false;
  while (seen != 0 && !taken) {
    taken = count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  if (taken) at_step(semaphore::testing::Step::PermitTaken);
  holders_.after_take(kPermits, step, taken);
  return taken;
}

uint32_t Semaphore::out() const noexcept {
  const uint32_t free = available();
  return free < max_permits_ ? max_permits_ - free : 0;
}

// How the ledger gives back what dead processes counted.
HoldLedger::Owner Semaphore::ledger_owner() noexcept {
  return {[](const void* sem) noexcept -> HoldLedger::Shares {
            return {static_cast<const Semaphore*>(sem)->out(), 0};
          },
          [](void* sem, const HoldLedger::Shares& dead) noexcept {
            static_cast<Semaphore*>(sem)->give_back(dead[kPermits]);
          },
          this};
}

// The permits of processes that are gone come back to the count: each
// one's counted permits, and those it may have been taking or giving back
// when it died only as far as the count shows permits out beyond every
// place's most and every holder that found no place; never past this
// handle's maximum, so a damaged ledger cannot mint permits.
bool Semaphore::take_back_from_dead() noexcept { return holders_.take_dead_shares_held(ledger_owner()); }

void Semaphore::give_back(uint64_t permits) noexcept {
  if (permits == 0) return;
  auto count = count_.u32();
  uint32_t seen = count.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t ceiling = std::max(seen, max_permits_);
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seen} + permits, ceiling));
    if (count.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_acquire)) break;
  }
  announce_release();
}

void Semaphore::announce_release() noexcept {
  auto wakeups = wakeup_.u64();
  if (waiters_.u32().load(std::memory_order_seq_cst) != 0) wakeups.fetch_add(1, std::memory_order_release);
  waker_.wake_up_to(wakeups.load(std::memory_order_acquire));
}

bool Semaphore::try_acquire() noexcept {
  const bool ok = attempt();
  observable_->record(3, ok ? 0 : 1);
  return ok;
}

bool Semaphore::acquire_at_once() noexcept {
  if (!attempt()) return false;
  observable_->record(1, 0);
  return true;
}

void Semaphore::acquire() noexcept {
  if (!acquire_at_once()) acquire_waiting();
}

void Semaphore::acquire_waiting() noexcept {
  auto count = count_.u32();
  auto waiting = waiters_.u32();
  auto wakeups = wakeup_.u64();
  // Tries that found a permit showing and still took none, in a row: other
  // takers were first, or another process is freeing the ledger's places
  // (the attempt waits its turn), which may last while that process is
  // stopped inside. Past a few, each is a spell apart, never a spin.
  uint32_t missed = 0;
  while (!attempt()) {
    waiting.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t w = wakeups.load(std::memory_order_acquire);
    uint32_t k = 1;
    for (; count.load(std::memory_order_acquire) == 0 && wakeups.load(std::memory_order_acquire) == w; ++k) {
      if (k < 32) {
        platform::spin_pause();
      } else if (k < 256) {
        platform::yield_processor();
      } else {
        take_back_from_dead();
        platform::sleep_ns(50'000);
      }
    }
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    missed = k == 1 ? missed + 1 : 0;
    if (missed >= 256) {
      platform::sleep_ns(kFullTableSpellNs);
    } else if (missed >= 32) {
      platform::yield_processor();
    }
  }
  observable_->record(1, 1);
}

Result<Take, BlockingSemaphoreError> Semaphore::acquire_for(WaitTime timeout) {
  auto deadline = deadline_after(timeout);
  if (!deadline) return Take::DeadlineOverflow;
  auto waiting = waiters_.u32();
  for (;;) {
    if (try_acquire()) return Take::Taken;
    const WaitPlan plan = WaitPlan::for_waker(true);
    for (uint32_t k = 0; k < plan.spin_count; ++k) {
      if (try_acquire()) return Take::Taken;
      platform::spin_pause();
    }
    if (take_back_from_dead()) continue;
    waiting.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t ticket = wakeup_.u64().load(std::memory_order_acquire) + 1;
    auto slot = waker_.claim_slot(ticket);
    if (!slot) {
      // Every slot is held: wait a spell (still counted as a waiter) and
      // try again.
      const bool slept = full_table_spell(*deadline);
      waiting.fetch_sub(1, std::memory_order_acq_rel);
      if (!slept) return Take::TimedOut;
      continue;
    }
    if (try_acquire()) {
      waker_.free_slot(*slot);
      waiting.fetch_sub(1, std::memory_order_acq_rel);
      return Take::Taken;
    }
    auto left = time_left(*deadline);
    if (!left) {
      waker_.free_slot(*slot);
      waiting.fetch_sub(1, std::memory_order_acq_rel);
      return Take::TimedOut;
    }
    // In slices: a holder that died never wakes this waiter, so it looks
    // for dead holders again after each.
    const WaitTime slice = (left->seconds > 0 || left->nanoseconds > kParkSliceNs) ? WaitTime::from_ns(kParkSliceNs) : *left;
    const bool last_slice = slice.seconds == left->seconds && slice.nanoseconds == left->nanoseconds;
    const WaitOutcome outcome = waker_.wait(*slot, slice, WaitPlan::for_waker(true));
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (outcome == WaitOutcome::TimedOut && last_slice) return Take::TimedOut;
  }
}

bool Semaphore::release() noexcept {
  auto count = count_.u32();
  // Under way in the ledger before the give-back, off it after: the ledger
  // never counts fewer permits of a live process than it holds, nor, for
  // sure, more.
  const HoldLedger::Step step = holders_.before_give(kPermits);
  at_step(semaphore::testing::Step::PermitGiving);
  // Sequentially consistent, as the waiters' announcement is: either this
  // release sees the waiter counted, or the waiter's re-check sees the permit.
  const uint32_t old = count.fetch_add(1, std::memory_order_seq_cst);
  const bool refused = old >= max_permits_;
  if (refused) count.fetch_sub(1, std::memory_order_acq_rel);
  at_step(semaphore::testing::Step::PermitReleased);
  holders_.after_give(kPermits, step, !refused);
  if (refused) {
    observable_->record(2, 1);
    return false;
  }
  observable_->record(2, 0);
  announce_release();
  return true;
}

void semaphore::testing::set_step_hook(void (*hook)(int step)) noexcept {
  g_step_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace qz
