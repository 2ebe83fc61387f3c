#include "shared/waits/rwlock.h"

#include <algorithm>
#include <limits>

#include "platform/futex.h"
#include "platform/region_files.h"
#include "platform/platform.h"
#include "shared/services/anchored_path.h"
#include "shared/waits/side_files.h"

namespace qz {

namespace {

std::atomic<void (*)(int)> g_step_hook{nullptr};

// Between the two steps of a hold taken or given back: a test kills the
// process here.
void at_step(rwlock::testing::Step step) noexcept {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(static_cast<int>(step));
}

// The back-off of the plain forms after the k-th failed attempt.
void back_off(uint32_t k) noexcept {
  if (k < 32) {
    platform::spin_pause();
  } else if (k < 256) {
    platform::yield_processor();
  } else {
    platform::sleep_ns(50'000);
  }
}

// How long one park of a bounded wait lasts at most: a waiter whose holder
// died is never woken, so it looks again this often.
constexpr uint64_t kParkSliceNs = 50'000'000;

WaitTime shorter(WaitTime t) noexcept {
  if (t.seconds > 0 || t.nanoseconds > kParkSliceNs) return WaitTime::from_ns(kParkSliceNs);
  return t;
}

}  // namespace

// ---------------------------------------------------------------- making

RwLock::RwLock(RegionFile&& lock, HeldTable&& table, RegionFile&& wakeup, HoldLedger&& holders) noexcept
    : lock_(std::move(lock)),
      waker_(std::move(table.waker)),
      table_hold_(std::move(table.hold)),
      wakeup_(std::move(wakeup)),
      holders_(std::move(holders)),
      observable_(std::make_unique<sidecar::Observable>()) {}

namespace {

BlockingRwLockError from_waker(const WakerError& e) {
  if (e.code == WakerError::Timeout) return BlockingRwLockError(BlockingRwLockError::Timeout);
  return BlockingRwLockError(e);
}

BlockingRwLockError from_ledger(const AtomicError& e) {
  if (e.code == AtomicError::LayoutMismatch) return BlockingRwLockError(BlockingRwLockError::LayoutMismatch);
  BlockingRwLockError out(BlockingRwLockError::Code::Io);
  out.kind = e.kind;
  return out;
}

}  // namespace

// The table first: a path whose table is another kind's is refused before
// this constructor makes anything.
Result<RwLock, BlockingRwLockError> RwLock::create_or_attach(std::string_view given, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  const std::string base(path);
  MadeFiles made;
  auto waker = user_table(made, path, WakerUser::RwLock, wait_bound_ns);
  if (!waker) return err(from_waker(waker.error()));
  auto lock = made.at(base + ".rwlock.bin",
                      [&] { return qz::create_or_attach(base + ".rwlock.bin", RwLockFileKind{}, wait_bound_ns); });
  if (!lock) return err(BlockingRwLockError(lock.error()));
  auto wakeup = made.at(base + ".wakeup.bin", [&] {
    return qz::create_or_attach(base + ".wakeup.bin", CounterFileKind<kWakeupTag, BlockingRwLockError>{},
                                wait_bound_ns);
  });
  if (!wakeup) return err(std::move(wakeup).error());
  auto holders = made.at(base + ".holders.bin", [&] {
    return HoldLedger::create_or_attach(base + ".holders.bin", 2, LedgerUse::LockHolds, wait_bound_ns);
  });
  if (!holders) return err(from_ledger(holders.error()));
  made.keep();
  return RwLock(std::move(lock).value(), std::move(waker).value(), std::move(wakeup).value(),
                std::move(holders).value());
}

Result<RwLock, BlockingRwLockError> RwLock::open(std::string_view given) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  const std::string base(path);
  auto lock = qz::attach_only(base + ".rwlock.bin", RwLockFileKind{});
  if (!lock) return err(BlockingRwLockError(lock.error()));
  auto waker = existing_user_table(path, WakerUser::RwLock);
  if (!waker) return err(from_waker(waker.error()));
  auto wakeup = qz::attach_only(base + ".wakeup.bin", CounterFileKind<kWakeupTag, BlockingRwLockError>{});
  if (!wakeup) return err(std::move(wakeup).error());
  // A lock made before the ledger existed gets one on its first attach.
  auto holders = HoldLedger::create_or_attach(base + ".holders.bin", 2, LedgerUse::LockHolds, default_wait_bound_ns());
  if (!holders) return err(from_ledger(holders.error()));
  return RwLock(std::move(lock).value(), std::move(waker).value(), std::move(wakeup).value(),
                std::move(holders).value());
}

// ---------------------------------------------------------------- reading the words

uint64_t RwLock::word() const noexcept { return shared_word(header()->word).load(std::memory_order_acquire); }
uint32_t RwLock::readers() const noexcept { return static_cast<uint32_t>(word() & kReaderMask); }
uint64_t RwLock::wakeups() const noexcept {
  return shared_word(wakeup_counter()).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- attempts

bool RwLock::attempt_read() noexcept {
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  // A write hold or a waiting plain writer refuses readers; so does a count
  // that would overflow into the writers' bits.
  auto refused = [](uint64_t word) { return (word & ~kReaderMask) != 0 || (word & kReaderMask) == kReaderMask; };
  if (refused(seen)) return false;
  // Under way in the ledger before the word, counted after: a process
  // killed between leaves a place that says the hold may be on the word,
  // which the take-back takes off only as far as the word shows holds
  // beyond everything else that may hold one (see
  // take_back_from_dead_holders), never a hold nothing records, which would
  // refuse writers for good.
  const HoldLedger::Owner owner = ledger_owner();
  const HoldLedger::Step step = holders_.before_take(kReadHolds, &owner);
  // Another process is freeing the ledger's places: this attempt waits its
  // turn rather than hold unrecorded.
  if (step == HoldLedger::Step::Busy) return false;
  at_step(rwlock::testing::Step::ReadCounted);
  bool taken = false;
  for (;;) {
    taken = w.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire);
    if (taken || refused(seen)) break;
  }
  if (taken) at_step(rwlock::testing::Step::ReadTaken);
  holders_.after_take(kReadHolds, step, taken);
  return taken;
}

bool RwLock::attempt_write() noexcept {
  const uint64_t seen = word();
  if ((seen & (kWriterBit | kReaderMask)) != 0) return false;
  return take_write_bit(false);
}

// The writer's pid is recorded before the write bit is set and cleared after
// it is cleared: the record is the right to set the bit, so a writer killed
// anywhere between leaves a record a waiter takes over, never a bit nobody
// is named for. While it holds the record, no other writer sets the bit.
bool RwLock::take_write_bit(bool waiting) noexcept {
  // A record held by another process is looked at (one system call) only
  // here, where the word showed the lock free: a live writer is between its
  // two steps, or a dead one left its record.
  const auto taken = writer_record().try_take(true);
  if (!taken) return false;
  at_step(rwlock::testing::Step::WriterRecorded);
  // A plain writer's own waiting count goes with the bit: under way in the
  // ledger first, like any give-back.
  const HoldLedger::Step step = waiting ? holders_.before_give(kWaitingWriters) : HoldLedger::Step::Unrecorded;
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  bool set = false;
  bool lowered = false;
  while (!set) {
    if ((seen & kReaderMask) != 0) break;
    uint64_t next = seen | kWriterBit;
    // A count already emptied (damage) is not lowered below zero.
    lowered = waiting && (seen & ~(kWriterBit | kReaderMask)) != 0;
    if (lowered) next -= kOneWaitingWriter;
    if ((seen & kWriterBit) != 0) {
      // The bit of the dead writer whose record was taken over is this
      // writer's now; one with no record (a file of an earlier format) is
      // never taken.
      if (*taken != PidLockTaken::TakenOver) break;
      set = next == seen || w.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire);
      continue;
    }
    set = w.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  if (waiting) holders_.after_give(kWaitingWriters, step, set && lowered);
  if (!set) (void)writer_record().release();
  return set;
}

// A writer record left by a process that is gone is taken over; the write
// bit it may have set is cleared while the record is held (no other writer
// can set it meanwhile), then the record is given back.
bool RwLock::take_back_from_dead_writer() noexcept {
  auto record = writer_record();
  if (!record.take_over_dead_holder()) return false;
  shared_word(header()->word).fetch_and(~kWriterBit, std::memory_order_acq_rel);
  (void)record.release();
  announce_release();
  return true;
}

// How the ledger gives back what dead processes counted: what the word
// shows held is its read holds and its waiting writers.
HoldLedger::Owner RwLock::ledger_owner() noexcept {
  return {[](const void* lock) noexcept -> HoldLedger::Shares {
            const uint64_t word = static_cast<const RwLock*>(lock)->word();
            return {word & kReaderMask, (word & ~kWriterBit) >> 32};
          },
          [](void* lock, const HoldLedger::Shares& dead) noexcept { static_cast<RwLock*>(lock)->give_back(dead); },
          this};
}

// Read holds and waiting writers of processes that are gone come off the
// word: each one's counted holds, and those it may have been taking or
// giving back when it died only as far as the word shows beyond every
// place's most and every reader or writer the ledger had no place for. A
// live reader or waiting writer marks its step under way before its word
// step and settles it after, so the live places never fall short of the
// live holds, and a dead place never counts one it did not have.
bool RwLock::take_back_from_dead_holders() noexcept { return holders_.take_dead_shares_held(ledger_owner()); }

void RwLock::give_back(const HoldLedger::Shares& dead) noexcept {
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t readers = seen & kReaderMask;
    const uint64_t waiting = (seen & ~kWriterBit) >> 32;
    const uint64_t next = (seen & kWriterBit) | ((waiting - std::min(waiting, dead[kWaitingWriters])) << 32) |
                          (readers - std::min(readers, dead[kReadHolds]));
    if (w.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  announce_release();
}

void RwLock::take_back_from_dead() noexcept {
  take_back_from_dead_writer();
  take_back_from_dead_holders();
}

bool RwLock::try_read() noexcept {
  const bool ok = attempt_read();
  observable_->record(3, ok ? 0 : 1);
  return ok;
}

bool RwLock::try_write() noexcept {
  const bool ok = attempt_write();
  observable_->record(4, ok ? 0 : 1);
  return ok;
}

// ---------------------------------------------------------------- plain forms

bool RwLock::read_at_once() noexcept {
  if (!attempt_read()) return false;
  observable_->record(1, 0);
  return true;
}

void RwLock::read_waiting() noexcept {
  for (uint32_t k = 1; !attempt_read(); ++k) {
    if (k >= 256) take_back_from_dead();
    back_off(k);
  }
  observable_->record(1, 1);
}

void RwLock::read() noexcept {
  if (!read_at_once()) read_waiting();
}

bool RwLock::write_at_once() noexcept {
  if (!attempt_write()) return false;
  observable_->record(2, 0);
  return true;
}

std::optional<uint64_t> RwLock::try_announce_writer() noexcept {
  // Under way in the ledger before the word, counted after, like a read
  // hold: a process killed between the steps leaves a place a take-back
  // finds. The other order left a waiting count nothing took back, and
  // readers were refused for good.
  const HoldLedger::Owner owner = ledger_owner();
  const HoldLedger::Step step = holders_.before_take(kWaitingWriters, &owner);
  if (step == HoldLedger::Step::Busy) return std::nullopt;
  at_step(rwlock::testing::Step::WaiterCounted);
  const uint64_t word =
      shared_word(header()->word).fetch_add(kOneWaitingWriter, std::memory_order_acq_rel) + kOneWaitingWriter;
  holders_.after_take(kWaitingWriters, step, true);
  return word;
}

void RwLock::withdraw_writer() noexcept {
  // Under way in the ledger, off the word, then off the ledger, as a read
  // hold is given back. A count already emptied (damage) is not lowered
  // below zero.
  const HoldLedger::Step step = holders_.before_give(kWaitingWriters);
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  bool lowered = false;
  while ((seen & ~(kWriterBit | kReaderMask)) != 0 && !lowered) {
    lowered = w.compare_exchange_weak(seen, seen - kOneWaitingWriter, std::memory_order_acq_rel,
                                      std::memory_order_acquire);
  }
  holders_.after_give(kWaitingWriters, step, lowered);
  // Readers held back behind this writer may go now.
  announce_release();
}

void RwLock::write_waiting() noexcept {
  std::atomic_ref<uint64_t> w(header()->word);
  // Announce a waiting writer: new readers are refused from now on.
  std::optional<uint64_t> announced = try_announce_writer();
  for (uint32_t k = 1; !announced; ++k) {
    back_off(k);
    announced = try_announce_writer();
  }
  uint64_t seen = *announced;
  for (uint32_t k = 1;; ++k) {
    // One step lowers the waiting count by one and sets the writer bit.
    if ((seen & (kWriterBit | kReaderMask)) == 0 && take_write_bit(true)) break;
    if (k >= 256) take_back_from_dead();
    back_off(k);
    seen = w.load(std::memory_order_acquire);
  }
  observable_->record(2, 1);
}

void RwLock::write() noexcept {
  if (!write_at_once()) write_waiting();
}

// ---------------------------------------------------------------- bounded forms

template <class Attempt>
Result<Take, BlockingRwLockError> RwLock::bounded(const platform::MonoTime& deadline, Attempt&& attempt) {
  for (;;) {
    if (attempt()) return Take::Taken;
    const WaitPlan plan = WaitPlan::for_waker(true);
    for (uint32_t k = 0; k < plan.spin_count; ++k) {
      if (attempt()) return Take::Taken;
      platform::spin_pause();
    }
    take_back_from_dead();
    const uint64_t ticket = shared_word(wakeup_counter()).load(std::memory_order_acquire) + 1;
    auto slot = waker_.claim_slot(ticket);
    if (!slot) {
      // Every slot is held: wait a spell and try again.
      if (!full_table_spell(deadline)) return Take::TimedOut;
      continue;
    }
    if (attempt()) {
      waker_.free_slot(*slot);
      return Take::Taken;
    }
    auto left = time_left(deadline);
    if (!left) {
      waker_.free_slot(*slot);
      return Take::TimedOut;
    }
    const WaitTime slice = shorter(*left);
    const bool last_slice = slice.seconds == left->seconds && slice.nanoseconds == left->nanoseconds;
    if (waker_.wait(*slot, slice, WaitPlan::for_waker(true)) == WaitOutcome::TimedOut && last_slice)
      return Take::TimedOut;
  }
}

Result<Take, BlockingRwLockError> RwLock::read_for(WaitTime timeout) {
  auto deadline = deadline_after(timeout);
  if (!deadline) return Take::DeadlineOverflow;
  return bounded(*deadline, [this] { return try_read(); });
}

// A writer that only tried would never find the lock free beside readers
// that come and go: once its first attempt fails, it announces itself as
// write() does, so new readers wait, and withdraws if it gives up.
Result<Take, BlockingRwLockError> RwLock::write_for(WaitTime timeout) {
  auto deadline = deadline_after(timeout);
  if (!deadline) return Take::DeadlineOverflow;
  if (try_write()) return Take::Taken;
  // While another process frees the ledger's places (it may be stopped
  // inside), the writer is not announced yet: it tries the lock between
  // tries to announce, and gives up at its deadline, never waiting on that
  // process past it.
  for (uint32_t k = 1; !try_announce_writer(); ++k) {
    if (try_write()) return Take::Taken;
    if (!time_left(*deadline)) return Take::TimedOut;
    back_off(k);
  }
  auto taken = bounded(*deadline, [this] {
    const bool ok = (word() & (kWriterBit | kReaderMask)) == 0 && take_write_bit(true);
    observable_->record(4, ok ? 0 : 1);
    return ok;
  });
  // Taken: the waiting count went with the bit (take_write_bit).
  if (!taken || *taken != Take::Taken) withdraw_writer();
  return taken;
}

// ---------------------------------------------------------------- release

void RwLock::announce_release() noexcept {
  // The step is the last shared access before the wake's scan: its
  // read-modify-write serves as the wake's barrier.
  const uint64_t old = shared_word(wakeup_counter()).fetch_add(1, std::memory_order_seq_cst);
  waker_.wake_up_to_after_rmw(old + 1);
}

void RwLock::release_write() noexcept {
  // The bit first, then the record: the record names whoever may hold the
  // bit.
  shared_word(header()->word).fetch_and(~kWriterBit, std::memory_order_acq_rel);
  (void)writer_record().release();
  announce_release();
}

void RwLock::release_read() noexcept {
  // Under way in the ledger before the word, off it after: the ledger never
  // counts fewer holds of a live process than the word has, nor, for sure,
  // more.
  const HoldLedger::Step step = holders_.before_give(kReadHolds);
  at_step(rwlock::testing::Step::ReadGiving);
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  bool lowered = false;
  while ((seen & kReaderMask) != 0 && !lowered) {
    lowered = w.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  at_step(rwlock::testing::Step::ReadReleased);
  holders_.after_give(kReadHolds, step, lowered);
  announce_release();
}

void rwlock::testing::set_step_hook(void (*hook)(int step)) noexcept {
  g_step_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace qz
