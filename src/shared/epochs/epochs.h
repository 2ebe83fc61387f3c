// The epoch table: one file every process of a group maps, holding a 64-bit
// epoch counter and two equal tables of holder slots: pins, each held by a
// reader that reads at one fixed epoch, and tickets, each held by a writer
// that stamps one compound change with an epoch it reserved. From these
// words it answers:
//
//   the counter          the latest epoch any writer has taken
//   the published epoch  min(counter, every open ticket's epoch - 1): the
//                        newest epoch a reader may see
//   the reclaim horizon  min(published epoch, every pin's epoch): at or
//                        below it no pinned reader can still see a version
//                        that has died
//
// Every versioned structure applies one rule: a version carries `born` and
// `died` (u64::MAX while current); a reader at epoch P sees it when born <= P
// < died; it may be reclaimed once died is not u64::MAX and died <= the
// reclaim horizon.
//
// Slots (holders/holder_slot.h): state 0 free, a claim mark while its
// claimer fills it in, else the slot's epoch + 1. The claim mark names its
// claimer: bit 63, a per-process claim number (bits 32-62) and the pid (bits
// 0-31); a state of u64::MAX reads as pid -1, a dead claimer. Held states
// keep bit 63 clear, so no epoch above kMaxEpoch (2^63 - 2) can be stored.
//
// No step takes the counter past kMaxEpoch, and it never wraps. Attaching
// refuses a file whose counter is above it (LayoutMismatch), and so does a
// pin that finds the published epoch above it (a counter damaged since).
// Steps (advance, claim_ticket) stop short of it, at kStepLimit: from a
// counter there or above they answer IoError(InvalidData) and leave it as it
// is. Storing a held state above
// 2^63 - 1 stays a fault ("payload {} collides with a reserved state"):
// only a broken check could get there.
//
// The published-epoch and horizon computations wait while a slot they scan
// is being claimed: a mark whose claimer is dead is reaped at once, a live
// one is waited for as Patience waits (interpreter released), and past the
// bound the call ends with IoError(TimedOut). On every 64th retry of a wait
// the table scanned is reaped of dead holders.
//
// File (tag "EPOCHS_2"), little-endian, 64 + 128 C bytes:
//   0   u64 tag     8  u64 count (the capacity)     16  u64 counter
//   pin slot i at 64 + 64 i; ticket slot i at 64 + 64 C + 64 i
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/epochs/errors.h"
#include "shared/holders/holder_slot.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::epochs {

struct EpochsHeader {
  uint64_t tag;
  uint64_t count;
  uint64_t counter;
  uint8_t reserved[40];
};
static_assert(sizeof(EpochsHeader) == 64);
static_assert(offsetof(EpochsHeader, count) == 8);
static_assert(offsetof(EpochsHeader, counter) == 16);

// The epoch table's claim mark: it names its claimer, so a claimer (or a
// reaper) that dies inside leaves a slot the next scan can judge.
struct EpochsMark {
  static constexpr uint64_t kMarkBit = uint64_t{1} << 63;
  uint64_t mine() const noexcept;
  // What a holder of this process leaves in a slot it is giving back.
  static uint64_t releasing() noexcept;
  static bool is_mark(uint64_t state) noexcept { return (state & kMarkBit) != 0; }
  static int32_t claimer(uint64_t state) noexcept { return static_cast<int32_t>(static_cast<uint32_t>(state)); }
};
static_assert(holders::ClaimMark<EpochsMark>);

struct EpochSlot {
  uint64_t slot = 0;
  uint64_t epoch = 0;
};

class Epochs {
 public:
  static constexpr uint64_t kTag = 0x45504F4348535F32ULL;  // "EPOCHS_2"
  // The largest epoch the table can hold. A held state is epoch + 1 with bit
  // 63 clear (bit 63 is the claim mark's, and u64::MAX a claimer that reads
  // as dead), so it is at most 2^63 - 1 and the epoch at most 2^63 - 2. The
  // scans stay in range below it: the published epoch is min(counter, a
  // ticket's state - 2), and a ticket's epoch is a step's answer, at least 1;
  // the horizon is min(published epoch, a pin's state - 1). And it is below
  // u64::MAX, the `died` of a current version, so every epoch a writer takes
  // can end a version.
  static constexpr uint64_t kMaxEpoch = (uint64_t{1} << 63) - 2;
  // Room between the last counter a step starts from and kMaxEpoch: more
  // than the threads that can exist at once (the kernel's task limit is
  // 2^22). See advance().
  static constexpr uint64_t kStepRoom = uint64_t{1} << 32;
  // A step (advance, claim_ticket) starts only from a counter below this;
  // at or above it, it is refused and the counter stays as it is.
  static constexpr uint64_t kStepLimit = kMaxEpoch - kStepRoom;

  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, 2 * sizeof(holders::HolderSlot), sizeof(EpochsHeader));
  }
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // ValueError "an epoch is at most 9223372036854775806, got {}": an epoch
  // a caller names (a version's born or died, an epoch to void, a dead
  // ticket's) above kMaxEpoch. No step gives one and no slot holds one, and
  // u64::MAX is the died of a current version: a write stamped there would
  // read as current or end nothing, and a void there would revive what is
  // current. Every call that takes such an epoch refuses it first, before
  // anything is written.
  static std::optional<Refusal> refuse_epoch(uint64_t epoch);

  // `bound_ns`: how long a computation waits on a live claimer.
  static Result<Epochs, EpochsError> create_or_attach(std::string_view path, uint64_t capacity,
                                                      uint64_t bound_ns = kDefaultWaitBoundNs);
  static Result<Epochs, EpochsError> open(std::string_view path, uint64_t capacity,
                                          uint64_t bound_ns = kDefaultWaitBoundNs);

  // Steps the counter; answers its new value. IoError(InvalidData), the
  // counter untouched, when it stands at kStepLimit or above.
  Result<uint64_t, EpochsError> advance() noexcept;
  // The counter, without waiting.
  uint64_t counter() const noexcept;
  Result<uint64_t, EpochsError> published_epoch(WaitHost* host = nullptr) noexcept;
  Result<uint64_t, EpochsError> reclaim_horizon(WaitHost* host = nullptr) noexcept;

  // Holds a pin slot at the published epoch: PinsExhausted when none is
  // free after a reap pass, IoError(TimedOut) when the published epoch could
  // not be computed, LayoutMismatch when it is above kMaxEpoch (a damaged
  // counter); the slot is given back on each failure.
  Result<EpochSlot, EpochsError> pin(WaitHost* host = nullptr);
  // Frees a pin slot; a slot past the capacity is ignored.
  void unpin(uint64_t slot) noexcept;
  // Frees the pin slots of holders that are gone (one reap pass); answers
  // how many. For a write that finds itself refused only by what pins hold.
  uint64_t reap_dead_pins() noexcept;

  // Holds a ticket slot at a newly taken epoch; TicketsExhausted when every
  // ticket slot is held, after one pass that frees the slots of writers
  // killed while they claimed one (a dead writer's ticket stays for
  // free_dead_ticket); IoError(InvalidData) as advance() when
  // the counter has no step left (the slot is given back, the counter
  // untouched).
  Result<EpochSlot, EpochsError> claim_ticket();
  std::optional<Refusal> refuse_ticket_slot(uint64_t slot) const;
  // Frees a ticket slot whoever holds it; the slot is below the capacity.
  void publish_ticket(uint64_t slot) noexcept;
  // The epochs of tickets whose holders are gone, in slot order.
  std::vector<uint64_t> dead_tickets() const;
  // Frees the first ticket of `epoch` when its holder is dead; false for an
  // epoch above kMaxEpoch, which no ticket holds (the caller refuses it).
  bool free_dead_ticket(uint64_t epoch) noexcept;
  uint64_t open_tickets() const noexcept;

  // For tests: called by advance() once the counter has stepped, in the
  // stepping thread, so that a test can hold a writer whose epoch is taken
  // and not yet written and see what readers meet meanwhile. Null: none.
  static void set_advance_hook(void (*hook)()) noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t bound_ns() const noexcept { return bound_ns_; }
  const holders::HolderSlots& pins() const noexcept { return pins_; }
  const holders::HolderSlots& tickets() const noexcept { return tickets_; }

 private:
  friend struct EpochsKind;
  Epochs(RegionFile&& file, uint64_t capacity, uint64_t bound_ns) noexcept;
  EpochsHeader& header() const noexcept { return *reinterpret_cast<EpochsHeader*>(file_.base()); }
  // min(start, every held slot's epoch - drop) over one table, waiting out
  // slots being claimed; `start` is computed afresh on each retry.
  template <class Start>
  Result<uint64_t, EpochsError> lowest(const holders::HolderSlots& slots, uint64_t drop, Start&& start,
                                       WaitHost* host) noexcept;

  RegionFile file_;
  uint64_t capacity_ = 1;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
  holders::HolderSlots pins_;
  holders::HolderSlots tickets_;
};

// An epoch a caller names reaches the engine refused above kMaxEpoch
// already (Epochs::refuse_epoch): one past it is a broken check, a fault,
// raised on entry, before the call that takes it writes anything.
void assert_named_epoch(uint64_t epoch);

// The stamp of a versioned write at an epoch its caller names; the writes
// at the next epoch stamp with Epochs::advance, which may refuse.
inline auto named_epoch(uint64_t epoch) {
  assert_named_epoch(epoch);
  return [epoch]() -> Result<uint64_t, EpochsError> { return epoch; };
}

struct EpochsKind {
  using Handle = Epochs;
  using Error = EpochsError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 1;
  uint64_t bytes = 192;
  uint64_t bound_ns = kDefaultWaitBoundNs;

  RegionTag tag() const noexcept { return registered_tag(Epochs::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<Epochs, EpochsError> check(RegionFile&& rf) const;
};

}  // namespace qz::epochs
