// Holder slots: 64-byte slots of a mapped file, each taken by one process at
// a time and given back by index. The holder table, the shared value's
// holders and the epoch table's pins and tickets are all tables of these.
//
// One slot (little-endian):
//   offset  width  field
//        0  u64    state     0: free; a claim mark while its claimer fills
//                            it in; any other value: held, and what that
//                            value means is the table's (a payload, 1, an
//                            epoch plus one)
//        8  i32    pid       the holder's process id; 0 while none is
//                            recorded (being claimed, or being given back)
//       12  52 bytes         reserved, zero
//
// Claim marks. What a claimer writes into the state is the table's own
// choice, given as a ClaimMark (below):
//   - a mark naming its claimer (the epoch table's: bit 63, a per-process
//     claim number, the pid): such a slot is judged by the pid in its mark.
//     The life of a slot:
//       free --claim: CAS state 0 -> mark, then pid--> claimed
//            --set(state)--> held
//       held --release: state to the holder's mark, pid 0, state 0--> free
//     A claimer that dies before its pid store is reaped like any holder.
//     The reaper first swaps the state it saw for its own mark, then the pid
//     word from the dead pid it judged to 0 (a failed swap puts the state
//     back), then frees the state: a reaper killed inside leaves a mark that
//     names it. Every freeing clears the pid before the state, so a claimer
//     that wins the state always finds pid 0 and writes its own.
//   - AllOnesMark: every claim marks all ones and names nobody (the holder
//     table and the shared value, whose states are payloads). The pid word
//     names the slot's process from the first store to the last:
//       free --claim: CAS pid 0 -> own, then CAS state 0 -> mark--> claimed
//            --set(state)--> held
//       held --release: pid to the releaser's, state 0, then pid 0--> free
//       held by a dead pid --reap: pid to the reaper's, state 0, pid 0--> free
//     So a process killed between any two steps leaves its own pid there: a
//     free state under a dead pid is freed by a reap, a held one reaped as a
//     dead holder's. A state held with pid 0 is only a claim, a release or a
//     reap of the previous release half done (it stored the pid after the
//     state, and cleared it first): a claim that finds the table full waits
//     for such a slot within a bound (100 ms), and past it frees it.
//
// Reaping never frees a slot a live process holds, even one claimed since
// the reaper looked: every step of the reaper on the pid word is a swap from
// the pid it judged, which a slot claimed since does not hold.
//
// Memory orders: the state is read with acquire loads, taken and reaped with
// acquire-release compare-and-swaps and written with release stores; the pid
// is written with release stores and read with acquire loads.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/memory_orders.h"

namespace qz::holders {

struct HolderSlot {
  uint64_t state;
  int32_t pid;
  uint8_t reserved[52];
};
static_assert(sizeof(HolderSlot) == 64);
static_assert(std::is_standard_layout_v<HolderSlot>);
static_assert(offsetof(HolderSlot, state) == 0);
static_assert(offsetof(HolderSlot, pid) == 8);
static_assert(offsetof(HolderSlot, reserved) == 12);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);

inline constexpr uint64_t kFreeState = 0;

// What a table's claimers (and reapers) write into a state they are taking.
//   mine()       a mark for one claim by this process (a naming mark may
//                differ per claim)
//   is_mark(s)   whether a state is a mark rather than a held value
//   claimer(s)   for a mark: the pid it names, 0 when it names nobody
//                (never judged), negative for a claimer that cannot be alive
template <class M>
concept ClaimMark = requires(const M& m, uint64_t s) {
  { m.mine() } -> std::same_as<uint64_t>;
  { M::is_mark(s) } -> std::same_as<bool>;
  { M::claimer(s) } -> std::same_as<int32_t>;
};

// The mark of the holder table and the shared value: all ones, naming nobody.
struct AllOnesMark {
  static constexpr uint64_t kValue = ~uint64_t{0};
  uint64_t mine() const noexcept { return kValue; }
  static bool is_mark(uint64_t state) noexcept { return state == kValue; }
  static int32_t claimer(uint64_t) noexcept { return 0; }
};
static_assert(ClaimMark<AllOnesMark>);

namespace slot_detail {
int32_t own_pid() noexcept;
// False for a pid no live process has: 0 or below, or a gone process.
bool alive(int32_t pid) noexcept;
}  // namespace slot_detail

// A view of `count` consecutive slots of a mapping. Every index passed in
// must be below the count (tables check indexes that come from callers).
class HolderSlots {
 public:
  HolderSlots() = default;
  HolderSlots(HolderSlot* first, uint64_t count) noexcept : first_(first), count_(count) {}

  uint64_t count() const noexcept { return count_; }
  bool in_range(uint64_t i) const noexcept { return i < count_; }

  std::atomic_ref<uint64_t> state(uint64_t i) const noexcept { return std::atomic_ref<uint64_t>(first_[i].state); }
  std::atomic_ref<int32_t> pid(uint64_t i) const noexcept { return std::atomic_ref<int32_t>(first_[i].pid); }

  // Takes the lowest free slot and records this process's id in it (for a
  // mark naming nobody, before the state; see above): a lost swap moves on
  // to the next slot (the same slot is not tried again). Answers the index,
  // with the state still at the mark; nothing when no slot was free.
  template <ClaimMark M>
  std::optional<uint64_t> claim(const M& mark) const noexcept {
    const uint64_t m = mark.mine();
    const int32_t me = slot_detail::own_pid();
    for (uint64_t i = 0; i < count_; ++i) {
      uint64_t seen = state(i).load(kAcquire);
      if (seen != kFreeState) continue;
      if (M::claimer(m) == 0) {
        int32_t nobody = 0;
        // Acquire-release: the previous holder's writes are visible (its
        // release clears the pid last).
        if (!pid(i).compare_exchange_strong(nobody, me, kAcqRel, kAcquire)) continue;
        if (!state(i).compare_exchange_strong(seen, m, kAcqRel, kAcquire)) {
          // Taken meanwhile by a claimer of the previous release (the state
          // first): its slot.
          int32_t mine = me;
          (void)pid(i).compare_exchange_strong(mine, 0, kAcqRel, kAcquire);
          continue;
        }
        return i;
      }
      // Acquire-release: the previous holder's writes are visible, and this
      // claim is ordered before the pid store below.
      if (!state(i).compare_exchange_strong(seen, m, kAcqRel, kAcquire)) continue;
      pid(i).store(me, kRelease);
      return i;
    }
    return std::nullopt;
  }

  // Stores a held value (release: what the holder wrote before is visible
  // with it).
  void set(uint64_t i, uint64_t value) const noexcept { state(i).store(value, kRelease); }

  // Gives a slot back in a table whose marks name nobody, whoever holds it:
  // the pid word is moved to this process's first, then the state freed,
  // then the pid. Killed anywhere here, it leaves its own pid there, which
  // the next reap judges.
  void release(uint64_t i) const noexcept { free_under(i, slot_detail::own_pid()); }

  // Gives a slot back in a table whose marks name their claimer: the state
  // first becomes `mark` (naming this process), then the pid is cleared,
  // then the state. Killed anywhere here, it leaves a mark naming it, which
  // the next reap frees.
  void release_marked(uint64_t i, uint64_t mark) const noexcept {
    state(i).store(mark, kRelease);
    pid(i).store(0, kRelease);
    state(i).store(kFreeState, kRelease);
  }

  // One look at slot i: frees it when its holder (or the claimer its mark
  // names) is dead. True when this call freed it.
  template <ClaimMark M>
  bool reap_slot(uint64_t i, const M& mark) const noexcept {
    uint64_t seen = state(i).load(kAcquire);
    if (seen == kFreeState) {
      if (M::claimer(mark.mine()) != 0) return false;
      // A claim or a release under a mark naming nobody, under way: its
      // process's, unless gone (it can take no step more).
      int32_t holder = pid(i).load(kAcquire);
      if (holder == 0 || slot_detail::alive(holder)) return false;
      return pid(i).compare_exchange_strong(holder, 0, kAcqRel, kAcquire);
    }
    if (M::is_mark(seen)) {
      const int32_t claimer = M::claimer(seen);
      if (claimer != 0) {
        // A mark that names its claimer is judged by that name: a claimer
        // that died before (or after) its pid store, or a reaper that died
        // inside its reap.
        if (slot_detail::alive(claimer)) return false;
        const uint64_t mine = mark.mine();
        if (mine == seen || !state(i).compare_exchange_strong(seen, mine, kAcqRel, kAcquire)) return false;
        pid(i).store(0, kRelease);
        uint64_t expected = mine;
        state(i).compare_exchange_strong(expected, kFreeState, kAcqRel, kRelaxed);
        return true;
      }
    }
    int32_t holder = pid(i).load(kAcquire);
    if (holder == 0 || slot_detail::alive(holder)) return false;
    const uint64_t mine = mark.mine();
    if (M::claimer(mine) == 0) {
      // A mark naming nobody would leave nothing to judge if this reaper
      // died holding it, so the pid word is taken instead: from the dead pid
      // to this reaper's. A slot claimed since holds another pid, and the
      // swap fails. Once it succeeds the slot is this reaper's, freed as a
      // release frees it.
      if (!pid(i).compare_exchange_strong(holder, slot_detail::own_pid(), kAcqRel, kAcquire)) return false;
      free_under(i, slot_detail::own_pid());
      return true;
    }
    // A naming mark: take the state first, so that a reaper that dies
    // inside leaves a mark the next pass judges.
    if (!state(i).compare_exchange_strong(seen, mine, kAcqRel, kAcquire)) return false;
    if (!pid(i).compare_exchange_strong(holder, 0, kAcqRel, kAcquire)) {
      // The slot changed hands between the loads: a new holder's. Put back
      // what it held, unless it has moved on from the mark already.
      uint64_t expected = mine;
      state(i).compare_exchange_strong(expected, seen, kAcqRel, kRelaxed);
      return false;
    }
    uint64_t expected = mine;
    state(i).compare_exchange_strong(expected, kFreeState, kAcqRel, kRelaxed);
    return true;
  }

  // One pass over every slot, slot 0 first; answers how many were freed.
  template <ClaimMark M>
  uint64_t reap(const M& mark) const noexcept {
    uint64_t freed = 0;
    for (uint64_t i = 0; i < count_; ++i) freed += reap_slot(i, mark) ? 1 : 0;
    return freed;
  }

  // One pass over the slots whose state is a mark (claims and releases
  // under way), freeing those whose claimer is dead; answers how many.
  template <ClaimMark M>
  uint64_t reap_marks(const M& mark) const noexcept {
    uint64_t freed = 0;
    for (uint64_t i = 0; i < count_; ++i) {
      if (M::is_mark(state(i).load(kAcquire))) freed += reap_slot(i, mark) ? 1 : 0;
    }
    return freed;
  }

  // Claims; when every slot is taken, reaps once and claims again. Under a
  // mark naming nobody, a slot the previous release left half done (held
  // with pid 0) is then waited for within the bound, and past it freed.
  template <ClaimMark M>
  std::optional<uint64_t> claim_reaping(const M& mark) const noexcept {
    if (auto i = claim(mark)) return i;
    // Try again even when this pass freed nothing: a holder may have given
    // a slot back meanwhile.
    (void)reap(mark);
    if (auto i = claim(mark)) return i;
    if (M::claimer(mark.mine()) != 0 || !free_half_done()) return std::nullopt;
    return claim(mark);
  }

  // Slots whose state is not free (claimed, held, or a dead holder's not yet
  // reaped); acquire loads.
  uint64_t held() const noexcept {
    uint64_t n = 0;
    for (uint64_t i = 0; i < count_; ++i) n += state(i).load(kAcquire) != kFreeState ? 1 : 0;
    return n;
  }

 private:
  // Frees slot i whose pid word this process's `me` holds: the state, then
  // the pid (the pid word first moved to `me` when another's).
  void free_under(uint64_t i, int32_t me) const noexcept {
    int32_t seen = pid(i).load(kAcquire);
    while (seen != me && !pid(i).compare_exchange_weak(seen, me, kAcqRel, kAcquire)) {
    }
    state(i).store(kFreeState, kRelease);
    // Release: the next claimer's acquire sees the slot given back whole.
    (void)pid(i).compare_exchange_strong(me, 0, kRelease, kRelaxed);
  }

  // Slots held with pid 0 under a mark naming nobody (the previous
  // release's half-done steps): waited for within the bound, those still so
  // after it freed. True when one was freed or moved on.
  bool free_half_done() const noexcept;

  HolderSlot* first_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace qz::holders
