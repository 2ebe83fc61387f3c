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
//                                   processes' counts (0: none)
//   20   use u32                    what the counts are of (LedgerUse); 0 in
//                                   a ledger of the previous release
//   24   counted in a sweep u32     raised by each count that finds a sweep
//                                   under way (wraps; only its steps matter)
//   28   reserved
//   64   slots: per slot, `counters` words of u64
//
// A ledger is of one use: two owners whose side files share a name (a
// semaphore and a chain at one path) never count in one ledger. The builder
// writes its use; an attach by another use is refused (LayoutMismatch), and
// a ledger of the previous release, which records none, is taken by the
// first owner that attaches it (one compare-and-swap from 0).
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
// The owner counts a hold before its resource grants it and uncounts it
// after giving it back, so every hold is counted: a process killed between
// the two steps leaves at most one count the resource never had (or no
// longer has). A waiter that finds slots of processes that have ended
// (platform::process_alive) therefore takes back no more, per counter, than
// the resource shows held beyond the live processes' counts
// (`take_dead_shares_held`). For each such slot it first gives the slot's
// share back to the resource, then moves each of the slot's words down by
// what it gave (the other words before the first, so a freed slot holds
// nothing). A waiter killed between the two leaves a count for a share the
// resource no longer shows, which the cap never gives again: whoever takes
// the sweeper lock over from it just sweeps, and nothing is lost or given
// twice. A live holder is never robbed: its words carry a live pid.
//
// The places are read one after another while holders come and go: a
// holder that leaves once its place is read and one that comes before the
// resource's last look would let the look show a hold no place counted.
// So a count that finds a sweep under way (the sweeper word, read after the
// count) raises the header's counted-in-a-sweep word before its resource
// step, and the sweep takes back that much less; a count that finds none
// was made before the sweep began, and the sweep reads it in its place.
//
// A claim that finds every place taken frees the places of processes that
// are gone first: those that count nothing, then (given the owner's
// take-back) those that still count holds, whose holds go back to the
// resource. After that sweep it looks for a free place again, whatever the
// sweep gave: another process's sweep that ended just before may have
// freed them. Only a table whose places all belong to live processes leaves
// a process without one: it holds unrecorded (a hold of a process killed
// then is kept for good, as without the table) and looks again at most once
// a millisecond. While another process frees the dead ones' places, a
// claim answers Busy and its owner holds off a moment instead. A file at the
// ledger's name that is not a ledger of the owner's use is an error to the
// owner, never a silent loss of the take-back. An uncount with nothing
// counted does nothing.
//
// Passing places (count_passing): an owner whose counts are short (calls
// inside a file) holds a place only while it counts, not for a handle's
// life. The place is claimed, or joined when this process already counts
// there, with the count, and freed by the uncount that brings it back to
// nothing; so however many processes keep handles, only those counting now
// take places, and a count is never made unrecorded: a claim that finds
// every place counting for a live process answers nothing, and its owner
// waits for one.
//
// What no place counts (take_unaccounted_held): in a ledger of calls
// inside, each call is counted in a place before it steps the resource and
// uncounted after it has stepped it back, so what the resource shows beyond
// every place's count, the dead processes' included, is no call of a
// process that counts here: a damaged word, or calls of a process of the
// previous release that found every place taken, ran unrecorded and were
// killed. The look that caps the take-back of the dead caps this too: a
// call counted before the sweep began is read in its place, and one counted
// after it raised the counted-in-a-sweep word, so what is taken is never
// more than what no call will ever take off the resource again, and the
// resource never shows fewer than the calls still inside.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

// What a ledger counts, recorded in its header. 0 is a ledger of the
// previous release, which records none.
enum class LedgerUse : uint32_t {
  Unrecorded = 0,
  LockHolds = 1,    // a reader/writer lock's read holds and waiting writers
  Permits = 2,      // a semaphore's permits
  CallsInside = 3,  // calls inside a file a reset rewrites in place
};

struct HoldLedgerHeader {
  static constexpr uint64_t kTag = 0x484F4C444C444731ull;  // HOLDLDG1
  uint64_t tag;
  uint32_t slots;
  uint32_t counters;
  uint32_t sweeper;
  uint32_t use;
  uint32_t counted_in_sweep;
  uint8_t reserved[36];
};
static_assert(sizeof(HoldLedgerHeader) == 64);
static_assert(offsetof(HoldLedgerHeader, slots) == 8);
static_assert(offsetof(HoldLedgerHeader, counters) == 12);
static_assert(offsetof(HoldLedgerHeader, sweeper) == 16);
static_assert(offsetof(HoldLedgerHeader, use) == 20);
static_assert(offsetof(HoldLedgerHeader, counted_in_sweep) == 24);

class HoldLedger {
 public:
  static constexpr uint32_t kSlots = 256;
  static constexpr uint32_t kMaxCounters = 2;
  using Shares = std::array<uint64_t, kMaxCounters>;

  // A ledger that records nothing.
  HoldLedger() = default;
  // Creates or attaches the table of `use` at `path` with `counters` words
  // per slot. A file there of another size, tag, counter count or use:
  // LayoutMismatch (left as it is); a file the road cannot make or open:
  // IoError(kind).
  static Result<HoldLedger, AtomicError> create_or_attach(std::string_view path, uint32_t counters, LedgerUse use,
                                                          uint64_t wait_bound_ns);

  HoldLedger(HoldLedger&&) noexcept;
  HoldLedger& operator=(HoldLedger&&) noexcept;
  // Leaves this process's place (freed with its last handle, when it
  // counts nothing).
  ~HoldLedger();

  bool recording() const noexcept { return state_ != nullptr; }

  // What the resource shows held, per counter, at a look.
  using HeldFn = Shares (*)(const void* context) noexcept;
  // Gives `taken` back to the resource (one dead slot's share at a time).
  using GiveFn = void (*)(void* context, const Shares& taken) noexcept;
  // How dead processes' counts go back to the owner's resource.
  struct Owner {
    HeldFn held;
    GiveFn give;
    void* context;
  };

  // Takes back what dead processes count: on each counter, only as far as
  // the resource shows holds beyond what live processes count. `held` is
  // looked at before and after the live counts and the smaller taken, less
  // the counts made while the sweep was under way, so holders that come or
  // go meanwhile do not raise the cap. On a
  // counter the resource shows no hold of after that look, the counts of
  // processes already gone at the look are for holds never made (or given
  // back already) and are dropped; a slot left counting nothing is freed.
  // The look, the give-backs and the emptying run under the ledger's
  // sweeper lock, one thread of one process at a time (two waiters capping
  // against the same look would each take the one hold it allows). A
  // waiter that finds another sweeping answers false at once; that sweep
  // serves it. True when something was given back.
  bool take_dead_shares_held(const Owner& owner) noexcept;

  // As take_dead_shares_held, whenever it is called (a short spin for the
  // sweeper lock, then false), and then, in a ledger of calls inside, what
  // the resource still shows beyond every count of the ledger, live or
  // dead: those calls count in a place before they step the resource and
  // never run without one, so such a share is no call of a process that
  // counts here (a damaged word, or a call of a process of the previous
  // release that ran unrecorded). It is given back through `owner` too,
  // capped by the same look as the dead processes' counts, so a live count,
  // and a call that comes or goes meanwhile, is never given away. A process
  // that counts without the ledger cannot be told from that damage: the
  // owner calls this only once such a call would have held it up past its
  // bound. True when something was given back.
  bool take_unaccounted_held(const Owner& owner) noexcept;

  // Counts one hold more on `counter` for this process (before the
  // resource grants it), claiming the process's place at its first hold.
  // `owner`: how dead processes' holds go back when every place is taken.
  // No: nothing was counted, and the hold is made unrecorded (or
  // not at all). Busy: every place is taken and another process is taking
  // dead ones' back now; nothing was counted, and the owner makes the hold
  // only once a later count answers otherwise (a moment later).
  enum class Counted : uint8_t { Yes, No, Busy };
  Counted count(uint32_t counter, const Owner* owner = nullptr) noexcept;
  // Counts one hold fewer (once the resource has it back); nothing when
  // nothing is counted.
  void uncount(uint32_t counter) noexcept;

  // Counts one on the first counter in a passing place (see above), for a
  // ledger of one counter; answers the place, which the uncount names. When
  // every place counts: nothing, after (when `sweep`: each sweep asks the
  // kernel about every place, so the caller spaces them out) the counts of
  // processes that are gone were taken back through `owner` and a place
  // looked for again; `busy` when another process was taking them back,
  // which frees places soon.
  std::optional<uint32_t> count_passing(const Owner& owner, bool sweep, bool& busy) noexcept;
  // Counts one fewer in the place `count_passing` answered, and frees it
  // when that leaves it counting nothing. Only the process that counted
  // changes it.
  void uncount_passing(uint32_t place) noexcept;

 private:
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
  // Calls `visit(index, words, pid)` for each claimed slot of a process
  // that is gone.
  template <class Visit>
  void each_dead_slot(Visit&& visit) noexcept;
  // Frees the slots of dead processes that count nothing.
  void free_empty_dead_slots() noexcept;
  // What a sweep under the sweeper lock takes: at most `most` per counter
  // in all, given back through `owner`; the counters `drop` marks are
  // emptied whole in the slots whose pid `gone` names at their index.
  struct Taking {
    const Owner& owner;
    Shares most;
    std::array<bool, kMaxCounters> drop;
    const std::array<uint32_t, kSlots>& gone;
  };
  // Gives back and empties the slots of dead processes as `taking` says;
  // answers what was given back, per counter.
  Shares take_from_dead_slots(const Taking& taking) noexcept;
  // take_dead_shares_held whenever it is called; `tries`: how many times
  // the sweeper lock is tried, a spin apart, before another's sweep answers
  // Busy.
  enum class Swept : uint8_t { Gave, Nothing, Busy };
  // `unaccounted`: what the resource shows beyond every count goes back
  // too (take_unaccounted_held).
  Swept take_dead_shares(const Owner& owner, uint32_t tries, bool unaccounted = false) noexcept;
  // The look and the taking of `take_dead_shares_held`, under its lock;
  // `counted_before`: the counted-in-a-sweep word once the lock was taken.
  bool take_capped(const Owner& owner, uint32_t counted_before, bool unaccounted) noexcept;
  // After a count: when a sweep is under way, raises the counted-in-a-sweep
  // word (before the owner's resource step).
  void after_count() noexcept;
  // Whether this handle's next sweep for dead holders is due (they are
  // spaced out); marks it done when it is.
  bool sweep_due() noexcept;

  std::unique_ptr<State> state_;
};

namespace hold_ledger::testing {
// Called after each store of a take-back of dead processes' counts (the
// sweeper lock taken, each give-back, each counter word emptied): a test
// kills the sweeper there.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace hold_ledger::testing

}  // namespace qz
