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
// The life of a slot:
//   free --claim: CAS 0 -> mark, then pid--> claimed --set(state)--> held
//   held or claimed --release: pid 0, then state 0--> free (in a table of
//     naming marks, the state becomes the holder's mark first)
//   held or claimed by a dead pid --reap--> free
//
// Claim marks. What a claimer writes into the state first is the table's own
// choice, given as a ClaimMark (below):
//   - AllOnesMark: every claim marks all ones and names nobody. The holder
//     table and the shared value use it. A claimer that dies between its
//     compare-and-swap and its pid store leaves the slot held for good (a
//     window of two instructions; nothing names whom to judge).
//   - a mark naming its claimer (the epoch table's: bit 63, a per-process
//     claim number, the pid): such a slot is judged by the pid in its mark,
//     so a claimer that dies before its pid store is reaped like any holder.
//
// Reaping never frees a slot a live process holds, even one claimed since
// the reaper looked: the reaper swaps the pid word from the dead pid it
// judged to 0 (a slot claimed since holds another pid, or 0, and the swap
// fails) before it frees the state. Under a mark naming nobody that swap is
// the reaper's whole claim on the slot; a reaper killed right after it
// leaves the slot held for good, as a killed claimer does. Under a naming
// mark the reaper first swaps the state it saw for its own mark (a failed
// pid swap then puts the state back), so a reaper killed inside leaves a
// mark that names it, and the next pass reaps that. A slot whose pid word
// reads 0 is never judged: it is being claimed, given back or reaped by
// someone else right now. Every freeing clears the pid before the state, so
// a claimer that wins the state always finds pid 0 and writes its own.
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

  // Takes the lowest free slot: compare-and-swap its state from 0 to the
  // mark (a lost swap moves on to the next slot; the same slot is not tried
  // again), then records this process's id. Answers the index, with the
  // state still at the mark; nothing when no slot was free.
  template <ClaimMark M>
  std::optional<uint64_t> claim(const M& mark) const noexcept {
    const uint64_t m = mark.mine();
    for (uint64_t i = 0; i < count_; ++i) {
      uint64_t seen = state(i).load(kAcquire);
      if (seen != kFreeState) continue;
      // Acquire-release: the previous holder's writes are visible, and this
      // claim is ordered before the pid store below.
      if (!state(i).compare_exchange_strong(seen, m, kAcqRel, kAcquire)) continue;
      pid(i).store(slot_detail::own_pid(), kRelease);
      return i;
    }
    return std::nullopt;
  }

  // Stores a held value (release: what the holder wrote before is visible
  // with it).
  void set(uint64_t i, uint64_t value) const noexcept { state(i).store(value, kRelease); }

  // Gives a slot back: the pid first, then the state.
  void release(uint64_t i) const noexcept {
    pid(i).store(0, kRelease);
    state(i).store(kFreeState, kRelease);
  }

  // Gives a slot back in a table whose marks name their claimer: the state
  // first becomes `mark` (naming this process), then the pid and the state
  // are cleared as above. A holder killed between the plain form's two
  // stores leaves a held state with pid 0, which no reaper judges; killed
  // anywhere here, it leaves a mark naming it, which the next reap frees.
  void release_marked(uint64_t i, uint64_t mark) const noexcept {
    state(i).store(mark, kRelease);
    release(i);
  }

  // One look at slot i: frees it when its holder (or the claimer its mark
  // names) is dead. True when this call freed it.
  template <ClaimMark M>
  bool reap_slot(uint64_t i, const M& mark) const noexcept {
    uint64_t seen = state(i).load(kAcquire);
    if (seen == kFreeState) return false;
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
      // to 0. A slot claimed since holds another pid (or 0 while its
      // claimer stores its own), and the swap fails. Once it succeeds the
      // slot is this reaper's: its holder is gone, pid 0 keeps other
      // reapers off, and a state that is not free keeps claimers off.
      if (!pid(i).compare_exchange_strong(holder, 0, kAcqRel, kAcquire)) return false;
      state(i).store(kFreeState, kRelease);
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

  // Claims; when every slot is taken, reaps once and claims again.
  template <ClaimMark M>
  std::optional<uint64_t> claim_reaping(const M& mark) const noexcept {
    if (auto i = claim(mark)) return i;
    // Try again even when this pass freed nothing: a holder may have given
    // a slot back meanwhile.
    (void)reap(mark);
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
  HolderSlot* first_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace qz::holders
