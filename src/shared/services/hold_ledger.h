// Per-process hold counts beside a counted resource (the read holds of a
// lock, the permits of a semaphore, the calls inside a file), so that a
// waiter can give back the share of a process that died holding it.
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
//   28   maybe held 2 × u32         per counter: holds of processes that are
//                                   gone which the resource may still show
//                                   (at least as many as it does)
//   36   unplaced 2 × u32           per counter: holds of live processes
//                                   that found no place (at least as many as
//                                   there are)
//   44   reserved
//   64   slots: per slot, `counters` words of u64
//
// A ledger is of one use: two owners whose side files share a name (a
// semaphore and a chain at one path) never count in one ledger. The builder
// writes its use; an attach by another use is refused (LayoutMismatch), and
// a ledger of the previous release, which records none, is taken by the
// first owner that attaches it (one compare-and-swap from 0). The previous
// release left bytes 28..63 zero, so its ledgers read as holding nothing in
// the two header counts.
//
// Each counter word holds its process's pid in bits 63..32; below, in a word
// of this release (bit 31 set), bits 19..0 count the holds the process has
// for sure and bits 29..20 the steps it has under way on the resource, each
// of which may or may not have happened yet; bit 30 marks a place a sweeper
// is giving back. A word of the previous release (bit 31 clear) is a count
// alone, made before its hold and unmade after it, so it says at most how
// many the process holds. A slot is free while its first word is 0.
//
// A process has one slot (its place) in a ledger, however many handles it
// keeps on it: its first hold through any of them claims the place by a
// compare-and-swap of the first word from 0, its other handles on the same
// file join that place, and the place is freed when its last handle goes
// (kept while it still counts a hold this process leaked, for its next
// handle or for a take-back once the process is gone).
//
// Every hold is stepped in two marks around the resource's step, so that
// the place always says exactly which of its counts are real: a take adds
// one under way (before_take), the owner steps the resource, and the one
// under way becomes a count or goes (after_take); a give-back moves one
// count to under way (before_give), the owner steps the resource back, and
// the one under way goes (after_give). So a process killed at any moment
// holds at least its count and at most its count plus its steps under way.
// A place of a process that is gone is judged by that alone: its count goes
// back to the resource (never capped by, or paid against, anything another
// process holds), its steps under way join the header's maybe-held count,
// and the place is freed, whatever else is inside the resource and however
// many places live processes hold.
//
// The maybe-held units are given back only as far as the resource shows
// holds beyond every place's most (count plus steps under way) and every
// unplaced hold: the resource shows each real one, so such a look never
// gives one that is not. After each look the count is lowered to what the
// resource showed, so units for holds never made go once it shows fewer.
// A live process that found no place (all 256 held by live processes)
// counts its hold in the header's unplaced count before its resource step
// and takes it off after giving the hold back, so an unrecorded live hold
// is never taken for a dead one's; should such a process be killed holding,
// its hold stays taken, and its count keeps that much of the maybe-held
// units back for good.
//
// A sweeper gives back in steps that a sweeper killed between them leaves
// safe: a dead place's steps under way go to the maybe-held count first,
// then its words are marked as being given back (bit 30, the count alone),
// then the count goes back to the resource, then the place is freed (the
// other words before the first, so a freed slot holds nothing). A marked
// place that the next sweeper finds is all maybe held; a maybe-held count
// raised twice for one place only bounds more loosely. Maybe-held units are
// given back before their count is lowered. A waiter that takes the sweeper
// lock over from a dead one just sweeps.
//
// The places are read one after another while holders come and go: one
// that leaves once its place is read and one that comes before the
// resource's last look would let the look show a hold no place counted. So
// a step under way that finds a sweep under way (the sweeper word, read
// after the step is marked) raises the header's counted-in-a-sweep word
// before its resource step, and the look takes that much less as real.
//
// A claim that finds every place taken frees the places of processes that
// are gone: those that count nothing at once, then, through the owner, the
// rest as above. After that it looks for a free place again, whatever the
// sweep gave: another process's sweep that ended just before may have freed
// them. While another process frees the dead ones' places, a claim answers
// Busy and its owner holds off a moment instead. A file at the ledger's name
// that is not a ledger of the owner's use is an error to the owner, never a
// silent loss of the take-back.
//
// Passing places (before_enter): an owner whose counts are short (calls
// inside a file) holds a place only while it counts, not for a handle's
// life. The place is claimed, or joined when this process already counts
// there, with the step under way, and freed by the step that leaves it
// counting nothing; so however many processes keep handles, only those
// counting now take places, and a count is never made unrecorded: a claim
// that finds every place counting for a live process answers nothing, and
// its owner waits for one.
//
// What no place counts (take_unaccounted_held): in a ledger of calls
// inside, every call is counted in a place, so what the resource shows
// beyond every place's most and the maybe-held units is no call of a process
// of this release: a damaged word, or calls of a process of the previous
// release that found every place taken, ran unrecorded and were killed. The
// same look caps it, so what is taken is never more than what no call will
// ever take off the resource again.
//
// Processes of the previous release beside this one: their words count
// before the hold and after it, which bounds them; their sweeps read the
// words of this release as large counts of live processes and give nothing
// against them. Only their unrecorded holds (past the 256 places) are
// counted nowhere, as before.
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
  uint32_t maybe_held[2];
  uint32_t unplaced[2];
  uint8_t reserved[20];
};
static_assert(sizeof(HoldLedgerHeader) == 64);
static_assert(offsetof(HoldLedgerHeader, slots) == 8);
static_assert(offsetof(HoldLedgerHeader, counters) == 12);
static_assert(offsetof(HoldLedgerHeader, sweeper) == 16);
static_assert(offsetof(HoldLedgerHeader, use) == 20);
static_assert(offsetof(HoldLedgerHeader, counted_in_sweep) == 24);
static_assert(offsetof(HoldLedgerHeader, maybe_held) == 28);
static_assert(offsetof(HoldLedgerHeader, unplaced) == 36);

// The fields of a counter word.
struct LedgerWord {
  static constexpr uint64_t kMarked = uint64_t{1} << 31;   // a word of this release
  static constexpr uint64_t kGiving = uint64_t{1} << 30;   // a sweeper gives the count back
  static constexpr unsigned kUnderWayShift = 20;
  static constexpr uint64_t kOneUnderWay = uint64_t{1} << kUnderWayShift;
  static constexpr uint64_t kMostUnderWay = 0x3FF;
  static constexpr uint64_t kMostCount = 0xFFFFF;

  uint64_t pid = 0;
  uint64_t count = 0;      // holds for sure
  uint64_t under_way = 0;  // steps on the resource that may have happened
  bool marked = false;
  bool giving = false;

  static LedgerWord of(uint64_t word) noexcept;
  uint64_t word() const noexcept;
  // A place of this release with nothing counted or under way.
  static uint64_t empty(uint64_t pid) noexcept { return (pid << 32) | kMarked; }
  // What a place of a process that is gone holds for sure, and what it may
  // hold beyond that.
  uint64_t held_for_sure() const noexcept { return marked && !giving ? count : 0; }
  uint64_t maybe_held() const noexcept;
  // The most a process holds by this word, alive or not.
  uint64_t most() const noexcept { return held_for_sure() + maybe_held(); }
};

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

  // Takes back what processes that are gone hold: each such place's count
  // is given back and its place freed, and the holds they may have had go
  // back as far as the resource shows holds beyond every place's most and
  // every unplaced hold (the file's header). The take-back runs under the
  // ledger's sweeper lock, one thread of one process at a time; a waiter
  // that finds another sweeping answers false at once: that sweep serves
  // it. Spaced out per handle. True when something was given back.
  bool take_dead_shares_held(const Owner& owner) noexcept;

  // As take_dead_shares_held, whenever it is called (a short spin for the
  // sweeper lock, then false), and then, in a ledger of calls inside, what
  // the resource still shows beyond every place's most and the holds of the
  // dead: those calls count in a place before they step the resource and
  // never run without one, so such a share is no call of a process that
  // counts here (a damaged word, or a call of a process of the previous
  // release that ran unrecorded). It is given back through `owner` too,
  // capped by the same look, so a live count, and a call that comes or goes
  // meanwhile, is never given away. A process that counts without the
  // ledger cannot be told from that damage: the owner calls this only once
  // such a call would have held it up past its bound. True when something
  // was given back.
  bool take_unaccounted_held(const Owner& owner) noexcept;

  // How a step on the resource is recorded.
  enum class Step : uint8_t {
    Placed,      // under way in this process's place
    Unplaced,    // every place is a live process's: in the header's unplaced count
    Unrecorded,  // not recorded (no ledger, a damaged place, or nothing to give back)
    Busy,        // another process is freeing dead ones' places: nothing was
                 // recorded, and the owner makes the step only once a later
                 // record answers otherwise (a moment later)
  };
  // Before a hold is taken on `counter`: one step under way in this
  // process's place, claimed at its first hold; `owner`: how dead
  // processes' holds go back when every place is taken.
  Step before_take(uint32_t counter, const Owner* owner = nullptr) noexcept;
  // After the owner's step of a take that `before_take` recorded as `step`:
  // `made`, whether the resource granted the hold.
  void after_take(uint32_t counter, Step step, bool made) noexcept;
  // Before a hold of this process is given back on `counter`: an unplaced
  // one first, else one of its place's counts moves to under way;
  // Unrecorded when this process has none recorded.
  Step before_give(uint32_t counter) noexcept;
  // After the owner's step of that give-back: `made`, whether the resource
  // took the hold back.
  void after_give(uint32_t counter, Step step, bool made) noexcept;

  // A passing place, for a ledger of one counter (see above): one step
  // under way in it, before the owner raises the resource; answers the
  // place, which the other three steps name. When every place counts:
  // nothing, after (when `sweep`: each sweep asks the kernel about every
  // place, so the caller spaces them out) the places of processes that are
  // gone were taken back through `owner` and a place looked for again;
  // `busy` when another process was taking them back, which frees places
  // soon.
  std::optional<uint32_t> before_enter(const Owner& owner, bool sweep, bool& busy) noexcept;
  // Once the resource is raised: the step is a count.
  void after_enter(uint32_t place) noexcept;
  // Before the resource is lowered: the count is a step under way again.
  void before_leave(uint32_t place) noexcept;
  // Once it is lowered: the step goes, and the place with it when that
  // leaves it counting nothing. Only the process that counted changes it.
  void after_leave(uint32_t place) noexcept;

 private:
  struct State;
  explicit HoldLedger(std::unique_ptr<State> state) noexcept;
  HoldLedgerHeader* header() const noexcept;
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
  // Changes this process's word `word` by `change` (which answers the next
  // word, or nothing to leave it), sequentially consistent; answers whether
  // it changed.
  template <class Change>
  static bool step_word(uint64_t* word, Change&& change) noexcept;
  // One more unplaced hold in the header (false at its largest), and one fewer.
  bool raise_unplaced(uint32_t counter) noexcept;
  void lower_unplaced(uint32_t counter) noexcept;
  // This process's unplaced holds on this file (in the process's list of
  // places): one more, and one fewer (false when it has none).
  void add_own_unplaced(uint32_t counter) noexcept;
  bool take_own_unplaced(uint32_t counter) noexcept;
  enum class Swept : uint8_t { Gave, Nothing, Busy };
  // The take-back; `tries`: how many times the sweeper lock is tried, a
  // spin apart, before another's sweep answers Busy. `unaccounted`: what
  // the resource shows beyond every count goes back too
  // (take_unaccounted_held).
  Swept take_dead_shares(const Owner& owner, uint32_t tries, bool unaccounted = false) noexcept;
  // Under the sweeper lock: gives back the count of the place at `index`
  // of `pid`, who is gone, records what it may hold, and frees it; true
  // when it gave something.
  bool free_dead_place(const Owner& owner, uint64_t index, uint64_t pid) noexcept;
  // Under the sweeper lock: gives back the maybe-held units the resource
  // shows beyond every place's most and the unplaced holds (and, with
  // `unaccounted`, the rest of that), and lowers the maybe-held count to
  // what the look allows; true when it gave something.
  bool settle_maybe_held(const Owner& owner, bool unaccounted) noexcept;
  // After a step under way is marked (or an unplaced hold counted): when a
  // sweep is under way, raises the counted-in-a-sweep word (before the
  // owner's resource step).
  void after_count() noexcept;
  // Whether this handle's next sweep for dead holders is due (they are
  // spaced out); marks it done when it is.
  bool sweep_due() noexcept;

  std::unique_ptr<State> state_;
};

namespace hold_ledger::testing {
// Called after each store of a take-back of dead processes' counts (the
// sweeper lock taken, each count raised, each word marked or emptied, each
// give-back): a test kills the sweeper there.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace hold_ledger::testing

}  // namespace qz
