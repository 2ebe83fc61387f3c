#include "shared/waits/rwlock.h"

#include <algorithm>
#include <limits>

#include "platform/futex.h"
#include "platform/region_files.h"
#include "platform/platform.h"

namespace qz {

namespace {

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

RwLock::RwLock(RegionFile&& lock, CrossProcessWaker&& waker, RegionFile&& wakeup, HoldLedger&& holders) noexcept
    : lock_(std::move(lock)),
      waker_(std::move(waker)),
      wakeup_(std::move(wakeup)),
      holders_(std::move(holders)),
      observable_(std::make_unique<sidecar::Observable>()) {}

Result<RwLock, BlockingRwLockError> RwLock::create_or_attach(std::string_view path, uint64_t wait_bound_ns) {
  const std::string base(path);
  auto lock = qz::create_or_attach(base + ".rwlock.bin", RwLockFileKind{}, wait_bound_ns);
  if (!lock) return err(BlockingRwLockError(lock.error()));
  auto waker = WakerTableHeader::create_or_attach(base + ".waker.bin", wait_bound_ns);
  if (!waker) {
    if (waker.error().code == WakerError::Timeout) return err(BlockingRwLockError(BlockingRwLockError::Timeout));
    return err(BlockingRwLockError(waker.error()));
  }
  auto wakeup = qz::create_or_attach(base + ".wakeup.bin", CounterFileKind<kWakeupTag, BlockingRwLockError>{},
                                     wait_bound_ns);
  if (!wakeup) return err(std::move(wakeup).error());
  return RwLock(std::move(lock).value(), std::move(waker).value(), std::move(wakeup).value(),
                HoldLedger::create_or_attach(base + ".holders.bin", 2, wait_bound_ns));
}

Result<RwLock, BlockingRwLockError> RwLock::open(std::string_view path) {
  const std::string base(path);
  auto lock = qz::attach_only(base + ".rwlock.bin", RwLockFileKind{});
  if (!lock) return err(BlockingRwLockError(lock.error()));
  auto waker = WakerTableHeader::try_attach(base + ".waker.bin");
  if (!waker) {
    if (waker.error().code == WakerError::Timeout) return err(BlockingRwLockError(BlockingRwLockError::Timeout));
    return err(BlockingRwLockError(waker.error()));
  }
  auto wakeup = qz::attach_only(base + ".wakeup.bin", CounterFileKind<kWakeupTag, BlockingRwLockError>{});
  if (!wakeup) return err(std::move(wakeup).error());
  // A lock made before the ledger existed gets one on its first attach.
  return RwLock(std::move(lock).value(), std::move(waker).value(), std::move(wakeup).value(),
                HoldLedger::create_or_attach(base + ".holders.bin", 2, default_wait_bound_ns()));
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
  for (;;) {
    // A write hold or a waiting plain writer refuses readers; so does a
    // count that would overflow into the writers' bits.
    if ((seen & ~kReaderMask) != 0 || (seen & kReaderMask) == kReaderMask) return false;
    if (w.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // Counted after the word: the ledger never counts a hold the word
      // does not.
      holders_.count(kReadHolds);
      return true;
    }
  }
}

bool RwLock::attempt_write() noexcept {
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    if ((seen & (kWriterBit | kReaderMask)) != 0) return false;
    if (w.compare_exchange_weak(seen, seen | kWriterBit, std::memory_order_acq_rel, std::memory_order_acquire)) {
      note_writer();
      return true;
    }
  }
}

void RwLock::note_writer() noexcept { writer_record().record_holder(); }

// The write bit held by a process that is gone is taken back: the pid word
// is swapped to 0 first, so only one waiter clears the bit, and never the bit
// of a writer that took the lock since.
bool RwLock::take_back_from_dead_writer() noexcept {
  if ((word() & kWriterBit) == 0) return false;
  if (!writer_record().clear_dead_holder()) return false;
  shared_word(header()->word).fetch_and(~kWriterBit, std::memory_order_acq_rel);
  announce_release();
  return true;
}

// Read holds and waiting writers of processes that are gone come off the
// word: never below zero, so a damaged ledger cannot wrap the counts.
bool RwLock::take_back_from_dead_holders() noexcept {
  const HoldLedger::Shares dead = holders_.take_dead_shares();
  if (dead[kReadHolds] == 0 && dead[kWaitingWriters] == 0) return false;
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
  return true;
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

void RwLock::write_waiting() noexcept {
  std::atomic_ref<uint64_t> w(header()->word);
  // Counted in the ledger before the word, unlike a read hold: a process
  // killed between the two steps then leaves a share a take-back finds. The
  // other order left a waiting count nothing took back, and readers were
  // refused for good; this one at worst takes back a count the word never
  // had, which lets readers in a little early (see below).
  holders_.count(kWaitingWriters);
  // Announce a waiting writer: new readers are refused from now on.
  uint64_t seen = w.fetch_add(kOneWaitingWriter, std::memory_order_acq_rel) + kOneWaitingWriter;
  for (uint32_t k = 1;; ++k) {
    if ((seen & (kWriterBit | kReaderMask)) == 0) {
      // One step lowers the waiting count by one and sets the writer bit.
      // The count, taken back by a waiter that finds the waiting count
      // already gone (this process killed in between), only lets readers in
      // a little early; it never lowers the count below zero.
      uint64_t next = (seen + 0x7FFFFFFF00000000ull) | kWriterBit;
      // A waiting count that a take-back already emptied is not lowered.
      if ((seen & ~(kWriterBit | kReaderMask)) == 0) next = seen | kWriterBit;
      if (w.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
      continue;
    }
    if (k >= 256) take_back_from_dead();
    back_off(k);
    seen = w.load(std::memory_order_acquire);
  }
  note_writer();
  holders_.uncount(kWaitingWriters);
  observable_->record(2, 1);
}

void RwLock::write() noexcept {
  if (!write_at_once()) write_waiting();
}

// ---------------------------------------------------------------- bounded forms

template <class Attempt>
Result<Take, BlockingRwLockError> RwLock::bounded(WaitTime timeout, Attempt&& attempt) {
  auto deadline = deadline_after(timeout);
  if (!deadline) return Take::DeadlineOverflow;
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
    if (!slot) return err(BlockingRwLockError(slot.error()));
    if (attempt()) {
      waker_.free_slot(*slot);
      return Take::Taken;
    }
    auto left = time_left(*deadline);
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
  return bounded(timeout, [this] { return try_read(); });
}

Result<Take, BlockingRwLockError> RwLock::write_for(WaitTime timeout) {
  return bounded(timeout, [this] { return try_write(); });
}

// ---------------------------------------------------------------- release

void RwLock::announce_release() noexcept {
  // The step is the last shared access before the wake's scan: its
  // read-modify-write serves as the wake's barrier.
  const uint64_t old = shared_word(wakeup_counter()).fetch_add(1, std::memory_order_seq_cst);
  waker_.wake_up_to_after_rmw(old + 1);
}

void RwLock::release_write() noexcept {
  writer_record().clear();
  shared_word(header()->word).fetch_and(~kWriterBit, std::memory_order_acq_rel);
  announce_release();
}

void RwLock::release_read() noexcept {
  // Uncounted before the word: the ledger never counts a hold the word does
  // not.
  holders_.uncount(kReadHolds);
  std::atomic_ref<uint64_t> w(header()->word);
  uint64_t seen = w.load(std::memory_order_acquire);
  while ((seen & kReaderMask) != 0 &&
         !w.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  announce_release();
}

}  // namespace qz
