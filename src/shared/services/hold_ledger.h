// Per-process hold counts beside a counted resource (the read holds of a
// lock, the permits of a semaphore), so that a waiter can give back the share
// of a process that died holding it.
//
// File (the owner names it; tag HOLDLDG1), 64 + slots × counters × 8 bytes:
//
//   0    tag u64
//   8    slot count u32             kSlots
//   12   counters per slot u32      the owner's (1..kMaxCounters)
//   16   sweeper u32                the pid of the process taking back dead
//                                   processes' capped counts (0: none)
//   20   reserved
//   64   slots: per slot, `counters` words of u64
//
// Each counter word holds its process's pid in bits 63..32 and its count in
// bits 31..0; a slot is free while its first word is 0. A process has one
// slot (its place) in a ledger, however many handles it keeps on it: its
// first hold through any of them claims the place by a compare-and-swap of
// the first word from 0 to its pid, its other handles on the same file
// join that place, and the place is freed when its last handle goes (kept
// while it still counts a hold this process leaked, for its next handle or
// for a take-back once the process is gone).
//
// The owner picks the order of its two steps. Counting a hold after the
// resource granted it (and uncounting it before giving it back) means a
// slot never counts a hold the resource does not: a process killed between
// the two steps leaves at most one hold uncounted (kept for good). Counting
// it before (and uncounting after) means every hold is counted: a process
// killed between the steps leaves at most one count the resource never had,
// so its owner caps what it takes by what the resource holds beyond the live
// processes' counts (`take_dead_shares_held`). A waiter
// that finds a slot of a process that has ended (platform::process_alive)
// moves each of its words to zero (or down by what a cap lets it
// take) by compare-and-swap, so exactly one waiter takes each count, and
// gives that count back to the resource.
// The slot's other words are emptied before its first, so a freed slot holds
// nothing. A live holder is never robbed: its words carry a live pid.
//
// A claim that finds every place taken frees the places of processes that
// are gone first: those that count nothing, then (given the owner's
// take-back) those that still count holds, whose holds go back to the
// resource. Only a table whose places all belong to live processes leaves
// a process without one: it holds unrecorded (a hold of a process killed
// then is kept for good, as without the table) and looks again at most once
// a millisecond. While another process frees the dead ones' places, a
// claim answers Busy and its owner holds off a moment instead. A table that is missing or damaged records nothing, and
// the resource works as it did without one. An uncount with nothing
// counted does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "shared/services/mmf_attach.h"

namespace qz {

struct HoldLedgerHeader {
  static constexpr uint64_t kTag = 0x484F4C444C444731ull;  // HOLDLDG1
  uint64_t tag;
  uint32_t slots;
  uint32_t counters;
  uint32_t sweeper;
  uint8_t reserved[44];
};
static_assert(sizeof(HoldLedgerHeader) == 64);
static_assert(offsetof(HoldLedgerHeader, slots) == 8);
static_assert(offsetof(HoldLedgerHeader, counters) == 12);
static_assert(offsetof(HoldLedgerHeader, sweeper) == 16);

class HoldLedger {
 public:
  static constexpr uint32_t kSlots = 256;
  static constexpr uint32_t kMaxCounters = 2;
  using Shares = std::array<uint64_t, kMaxCounters>;

  // A ledger that records nothing.
  HoldLedger() = default;
  // Creates or attaches the table at `path` with `counters` words per slot;
  // any failure answers a ledger that records nothing.
  static HoldLedger create_or_attach(std::string_view path, uint32_t counters, uint64_t wait_bound_ns) noexcept;

  HoldLedger(HoldLedger&&) noexcept;
  HoldLedger& operator=(HoldLedger&&) noexcept;
  // Leaves this process's place (freed with its last handle, when it
  // counts nothing).
  ~HoldLedger();

  bool recording() const noexcept { return state_ != nullptr; }

  // For an owner that counts a hold before its resource grants it: what
  // dead processes count on `counter` is taken only as far as the resource
  // shows holds beyond what live processes count. `held(context)` answers
  // the holds the resource shows; it is looked at before and after the live
  // counts and the smaller taken, so a holder that comes or goes meanwhile
  // does not raise the cap. The other counters are taken whole. When the
  // resource shows no hold after that look, the slots of processes already
  // gone at the look are emptied whole and freed: their counts are for
  // holds never made. What was taken is given back to the resource by
  // `give(context, taken)` before anyone else may look: the look, the
  // taking and the give-back run under the ledger's sweeper lock, one
  // thread of one process at a time (two waiters capping against the same
  // look would each take the one hold it allows). A waiter that finds
  // another sweeping answers false at once; that sweep serves it. True when
  // something was given back.
  using HeldFn = uint64_t (*)(const void* context) noexcept;
  using GiveFn = void (*)(void* context, const Shares& taken) noexcept;
  bool take_dead_shares_held(uint32_t counter, HeldFn held, GiveFn give, void* context) noexcept;

  // The take-back of an owner, for a claim that finds every place taken.
  struct Owner {
    uint32_t counter;
    HeldFn held;
    GiveFn give;
    void* context;
  };

  // Counts one hold more on `counter` for this process (on the side of the
  // resource's grant its owner chose), claiming the process's place at its
  // first hold. `owner`: how dead processes' holds go back when every place
  // is taken. No: nothing was counted, and the hold is made unrecorded (or
  // not at all). Busy: every place is taken and another process is taking
  // dead ones' back now; nothing was counted, and the owner makes the hold
  // only once a later count answers otherwise (a moment later).
  enum class Counted : uint8_t { Yes, No, Busy };
  Counted count(uint32_t counter, const Owner* owner = nullptr) noexcept;
  // Counts one hold fewer (on the side of the give-back its owner chose);
  // nothing when nothing is counted.
  void uncount(uint32_t counter) noexcept;

 private:
  static constexpr Shares kNoCap = {~uint64_t{0}, ~uint64_t{0}};
  struct State;
  explicit HoldLedger(std::unique_ptr<State> state) noexcept;
  // This handle's place's first word, or null while it has none.
  uint64_t* place() const noexcept;
  // The same, claiming or joining this process's place when it has none;
  // null when every place is taken by a live process, or (`busy`) while
  // another process frees dead ones.
  uint64_t* claim_place(const Owner* owner, bool& busy) noexcept;
  // Claims a free slot for this process; its index, or kSlots when none is
  // free.
  uint32_t take_free_slot() noexcept;
  // Empties the slots of dead processes (with `only_empty`, only those that
  // count nothing) and answers what they counted, at most `most` per counter.
  // A slot whose pid `empty_of` names at its index is emptied whole, what
  // the cap leaves dropped.
  Shares sweep(bool only_empty, const Shares& most = kNoCap,
               const std::array<uint32_t, kSlots>* empty_of = nullptr) noexcept;
  // take_dead_shares_held whenever it is called; `tries`: how many times
  // the sweeper lock is tried, a spin apart, before another's sweep answers
  // Busy.
  enum class Swept : uint8_t { Gave, Nothing, Busy };
  Swept take_dead_shares(uint32_t counter, HeldFn held, GiveFn give, void* context, uint32_t tries) noexcept;
  // The look and the taking of `take_dead_shares_held`, under its lock.
  Shares take_capped(uint32_t counter, HeldFn held, const void* context) noexcept;
  // Whether this handle's next sweep for dead holders is due (they are
  // spaced out); marks it done when it is.
  bool sweep_due() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace qz
