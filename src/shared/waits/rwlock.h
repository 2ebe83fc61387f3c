// The reader/writer lock: one 64-bit word in a mapped file that threads of
// any number of processes share, with a waker table and a wake-up counter
// beside it for the bounded waits.
//
// Files (each the caller's path with a suffix; side_files.h says which
// names other kinds share and how a second kind at the path is refused):
//
//   .waker.bin   2112 bytes the 32-slot waker table, recording its user
//   .rwlock.bin  64 bytes   0 tag APRWLOCK, 8 lock word, 16 writer pid (u32)
//   .wakeup.bin  64 bytes   0 tag BWRLWBK0, 8 wake-up counter (u64)
//   .holders.bin 4160 bytes the hold ledger: read holds, waiting writers
//
// Lock word: bits 0–31 read holds out, bits 32–62 writers waiting in
// write() or write_for(), bit 63 a write hold is out. Waiting writers
// announce themselves, so new readers are refused while one waits (writer
// preference); a bounded writer withdraws when its time runs out, and a
// tried writer never waits.
//
// A writer records its pid in the lock file before it sets the write bit
// and clears it after clearing the bit: the record is the right to set the
// bit, taken like a pid lock. A waiter that finds the record held by a
// process that no longer exists takes it over and clears the bit that
// process may have set, so a writer killed anywhere in its turn does not
// wedge the lock. A write bit with a pid of 0 (a file of an earlier format)
// is never reclaimed; a value no process id can be (damage) is, like a dead
// writer's.
//
// Read holds and waiting plain writers are counted per process in a hold
// ledger beside the lock (.holders.bin, counters 0 and 1; see
// services/hold_ledger.h): each step on the lock word is marked under way
// there before it and settled after. A waiter that has waited past its spin
// looks for processes that are gone and takes their share off the lock
// word, so a reader or plain writer killed while holding or waiting, or
// between its steps, does not wedge the lock; nor does a waiter killed while
// it takes such a share back (the next one finishes the take-back). A share
// a dead process may or may not have put on the word comes off only as far
// as the word shows beyond every place's most and every reader the ledger
// had no place for, so a live reader, recorded or not, keeps writers out. A
// ledger
// that cannot be made or used (a file of another kind at its name, a
// directory this process cannot write beside a lock made before the ledger
// existed) refuses the lock: it never goes on without that recovery.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/result.h"
#include "shared/services/hold_ledger.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"
#include "shared/waits/errors.h"
#include "shared/waits/side_files.h"
#include "shared/waits/waker.h"

namespace qz {

struct RwLockHeader {
  static constexpr uint64_t kTag = 0x415052574C4F434Bull;  // APRWLOCK
  static constexpr uint64_t kSize = 64;
  uint64_t tag;
  uint64_t word;
  uint32_t writer_pid;
  uint8_t reserved[44];
};
static_assert(sizeof(RwLockHeader) == 64);
static_assert(offsetof(RwLockHeader, word) == 8);
static_assert(offsetof(RwLockHeader, writer_pid) == 16);

// A 64-byte counter file: a tag and one u64 counter at offset 8.
struct CounterFileHeader {
  uint64_t tag;
  uint64_t counter;
  uint8_t reserved[48];
};
static_assert(sizeof(CounterFileHeader) == 64);
static_assert(offsetof(CounterFileHeader, counter) == 8);

inline constexpr uint64_t kWakeupTag = 0x4257524C57424B30ull;  // BWRLWBK0

class RwLock {
 public:
  static constexpr uint64_t kWriterBit = uint64_t{1} << 63;
  static constexpr uint64_t kOneWaitingWriter = uint64_t{1} << 32;
  static constexpr uint64_t kReaderMask = 0xFFFFFFFFull;

  // Creates or attaches the three files; `wait_bound_ns` is the road's wait
  // on another builder's marker.
  static Result<RwLock, BlockingRwLockError> create_or_attach(std::string_view path, uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches to the three existing files.
  static Result<RwLock, BlockingRwLockError> open(std::string_view path);

  RwLock(RwLock&&) noexcept = default;

  // One attempt each; record event 3 or 4.
  bool try_read() noexcept;
  bool try_write() noexcept;
  // Waits without a deadline (spins, yields, then 50 µs sleeps); events 1, 2.
  void read() noexcept;
  void write() noexcept;
  // The plain forms in two steps, so a caller can let other work go on only
  // when it has to wait: one attempt (its event when it succeeds), then the
  // wait (its event marked contended).
  bool read_at_once() noexcept;
  bool write_at_once() noexcept;
  void read_waiting() noexcept;
  void write_waiting() noexcept;
  // Parks on the waker up to `timeout`; every attempt records event 3 or 4.
  // A table with every slot held does not fail the wait: it sleeps in short
  // spells instead. A writer that has to wait holds new readers back.
  Result<Take, BlockingRwLockError> read_for(WaitTime timeout);
  Result<Take, BlockingRwLockError> write_for(WaitTime timeout);

  // Gives a hold back, steps the wake-up counter and wakes parked waiters.
  void release_read() noexcept;
  void release_write() noexcept;

  uint32_t readers() const noexcept;
  uint64_t word() const noexcept;
  uint64_t wakeups() const noexcept;
  sidecar::Observable& observable() const noexcept { return *observable_; }

 private:
  // The ledger's counters.
  static constexpr uint32_t kReadHolds = 0;
  static constexpr uint32_t kWaitingWriters = 1;

  RwLock(RegionFile&& lock, HeldTable&& table, RegionFile&& wakeup, HoldLedger&& holders) noexcept;
  RwLockHeader* header() const noexcept { return reinterpret_cast<RwLockHeader*>(lock_.base()); }
  uint64_t& wakeup_counter() const noexcept {
    return reinterpret_cast<CounterFileHeader*>(wakeup_.base())->counter;
  }
  // Who holds the write bit, recorded beside it.
  PidLockWord<uint32_t> writer_record() const noexcept { return PidLockWord<uint32_t>(&header()->writer_pid); }
  bool attempt_read() noexcept;
  bool attempt_write() noexcept;
  // Takes the writer record, then the write bit if the word lets it (and,
  // for a waiting plain writer, its waiting count); false, with the record
  // given back, when it does not.
  bool take_write_bit(bool waiting) noexcept;
  bool take_back_from_dead_writer() noexcept;
  // How the ledger gives back what dead processes counted.
  HoldLedger::Owner ledger_owner() noexcept;
  // Takes the read holds and waiting counts of dead processes off the word.
  bool take_back_from_dead_holders() noexcept;
  // Takes `dead` (read holds, waiting writers) off the word, never below zero.
  void give_back(const HoldLedger::Shares& dead) noexcept;
  // Both take-backs, as a waiter past its spin makes them.
  void take_back_from_dead() noexcept;
  void announce_release() noexcept;
  // A writer that waits announces itself (counted in the ledger, then on
  // the word: new readers are refused) and withdraws when it gives up.
  // Answers the word it left, or nothing, announcing nothing, while another
  // process frees the ledger's places (the ledger answers Busy): the caller
  // tries again after a pause, or gives up at its deadline.
  std::optional<uint64_t> try_announce_writer() noexcept;
  void withdraw_writer() noexcept;
  template <class Attempt>
  Result<Take, BlockingRwLockError> bounded(const platform::MonoTime& deadline, Attempt&& attempt);

  RegionFile lock_;
  CrossProcessWaker waker_;
  LastHolder table_hold_;  // kept for the handle's life (side_files.h)
  RegionFile wakeup_;
  HoldLedger holders_;
  std::unique_ptr<sidecar::Observable> observable_;
};

namespace rwlock::testing {
// Where a hold is between its two steps, for tests that kill the process
// there.
enum class Step : int {
  ReadCounted = 1,     // a read hold under way in the ledger, not yet on the word
  ReadReleased = 2,    // a read hold off the word, still under way in the ledger
  WriterRecorded = 3,  // the writer's pid recorded, the write bit not yet set
  WaiterCounted = 4,   // a plain writer under way waiting, not yet on the word
  ReadTaken = 5,       // a read hold on the word, not yet counted in the ledger
  ReadGiving = 6,      // a read hold under way in the ledger, still on the word
};
void set_step_hook(void (*hook)(int step)) noexcept;
}  // namespace rwlock::testing

// A 64-byte file of one tag and a u64 counter as a header kind of the road:
// the wake-up files of the lock and the condition's generation file.
template <uint64_t Tag, class E>
struct CounterFileKind {
  using Handle = RegionFile;
  using Error = E;
  static constexpr bool kWarm = false;
  RegionTag tag() const noexcept { return registered_tag(Tag).region_tag(); }
  uint64_t size() const noexcept { return sizeof(CounterFileHeader); }
  void init(uint8_t* base) const noexcept {
    std::memset(base, 0, sizeof(CounterFileHeader));
    store_tag(base, tag());
  }
  Result<RegionFile, E> check(RegionFile&& file) const {
    if (file.len() < sizeof(CounterFileHeader) || load_tag(file.base(), tag()) != Tag) {
      file.release();
      return err(E(E::LayoutMismatch));
    }
    return std::move(file);
  }
};

// The lock file as a header kind of the road.
struct RwLockFileKind {
  using Handle = RegionFile;
  using Error = RwLockError;
  static constexpr bool kWarm = false;
  RegionTag tag() const noexcept { return registered_tag(RwLockHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return RwLockHeader::kSize; }
  void init(uint8_t* base) const noexcept {
    std::memset(base, 0, RwLockHeader::kSize);
    store_tag(base, tag());
  }
  Result<RegionFile, RwLockError> check(RegionFile&& file) const {
    if (file.len() < RwLockHeader::kSize || load_tag(file.base(), tag()) != RwLockHeader::kTag) {
      file.release();
      return err(RwLockError(RwLockError::LayoutMismatch));
    }
    return std::move(file);
  }
};

}  // namespace qz
