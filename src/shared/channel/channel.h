// The channel: a bounded queue of items of at most 52 bytes that any number
// of threads in any number of processes reach by one path, with non-blocking
// sends and receives and with timed waits. No server and no thread: every
// wait and every wake-up is done by the calling threads.
//
// Files at path P (none is ever removed here; anything at these names of
// another kind refuses the constructor and open):
//   P        the cell-sequence ring (SharedRing), 64-byte cells, naming the
//            channel as its owner (a Ring's backing names the ring)
//   P.cw     the readers' waker table: readers park there while it is empty
//   P.pw     the senders' waker table: senders park there while it is full
//
// A cell's 56 payload bytes frame one item: u32 length (0 to 52) at cell
// offset 8, then 52 data bytes at 12 (the item, then zeros).
//
// Parking: a waiter reads the other side's position p (acquire), claims a
// slot with ticket p + 1 (the claim ends in a full fence), tries once more,
// then waits for at most 1 ms at a time. A peer that moved the position
// wakes every slot whose ticket the new position covers, when its handle has
// waited on that side before or when the table's bitmap shows a waiter; the
// 1 ms spells cover peers that do not wake. A full table does not fail a
// wait: the waiter polls in spells of at most 1 ms instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/ring/shared_ring.h"
#include "shared/transport/errors.h"
#include "shared/waits/waker.h"

namespace qz {

// One item as a cell frames it.
struct ChannelItem {
  uint32_t length = 0;
  uint8_t data[52] = {};
};

class Channel {
 public:
  static constexpr uint64_t kMaxItemSize = 52;
  static constexpr uint64_t kFrameSize = 56;
  static constexpr uint64_t kSpellNs = 1'000'000;
  // The owner its ring file names, so that a ring's backing of the same
  // format is never taken for a channel, nor a channel's file for a
  // backing; a file of the previous release names none and is taken.
  static constexpr uint64_t kOwner = 0x4348414E;  // CHAN

  struct WakerPaths {
    std::string readers;  // P + ".cw"
    std::string senders;  // P + ".pw"
  };
  static WakerPaths waker_paths(std::string_view path);

  // "a channel needs at least one sender and one reader" (ValueError).
  static std::optional<Refusal> refuse_counts(uint64_t senders, uint64_t readers);
  // "capacity must be pow2 >= 2" (ValueError), before any file is touched.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // "a value here is at most 52 bytes, got N" (ValueError).
  static std::optional<Refusal> refuse_item(size_t length);

  // Builds the channel at `path`, or attaches to the one there with its
  // items. Anything at its three names that is no file of the channel's
  // kind for it (refused before a file is made), another capacity or a
  // short file: Transport(LayoutMismatch). The capacity must pass
  // refuse_capacity.
  static Result<Channel, TransportError> create(std::string_view path, uint64_t capacity);
  // Attaches to a channel built before, with the capacity it was built with;
  // refusals as create's, and a missing ring file Transport(Other).
  static Result<Channel, TransportError> open(std::string_view path, uint64_t capacity);
  // The handle over a ring and its two tables, both flags clear.
  static Channel build(SharedRing&& ring, CrossProcessWaker&& readers, CrossProcessWaker&& senders);

  enum class Sent : uint8_t { In, Full };
  // `n` ≤ 52 (refuse_item); wakes parked readers when due.
  Result<Sent, TransportError> try_send(const uint8_t* data, size_t n) noexcept;
  // The next item; Transport(Empty) when there is none; Marshal(InvalidEncoding)
  // for a cell whose length is above 52 (the cell is freed, the item gone).
  Result<ChannelItem, TransportError> try_recv() noexcept;

  // Waits until the item went in (true) or the deadline passed (false); no
  // deadline waits as long as it takes. Call without the interpreter.
  Result<bool, TransportError> send_for(const uint8_t* data, size_t n, std::optional<platform::MonoTime> deadline);
  // Waits for the next item; nothing when the deadline passed first.
  Result<std::optional<ChannelItem>, TransportError> recv_for(std::optional<platform::MonoTime> deadline);

  uint64_t capacity() const noexcept { return ring_.capacity(); }
  const SharedRing& ring() const noexcept { return ring_; }
  CrossProcessWaker& readers_waker() noexcept { return readers_; }
  CrossProcessWaker& senders_waker() noexcept { return senders_; }
  bool readers_waited() const noexcept;
  bool senders_waited() const noexcept;

  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

 private:
  Channel(SharedRing&& ring, CrossProcessWaker&& readers, CrossProcessWaker&& senders) noexcept;

  uint64_t enqueue_pos() const noexcept;
  uint64_t dequeue_pos() const noexcept;
  SharedRing ring_;
  CrossProcessWaker readers_;
  CrossProcessWaker senders_;
  // Set from 0 to 1 once (relaxed, through atomic_ref); never cleared.
  uint8_t readers_waited_ = 0;
  uint8_t senders_waited_ = 0;
};

// What one park of a claimed slot answered.
enum class ParkOutcome : uint8_t { TryAgain, DeadlinePassed };

// Waits on a claimed slot of `waker` for at most one spell (1 ms) or what
// is left to the deadline, whichever is less; a deadline already passed
// frees the slot and answers DeadlinePassed. The slot is free on return.
Result<ParkOutcome, TransportError> park_once(CrossProcessWaker& waker, uint32_t slot,
                                              const std::optional<platform::MonoTime>& deadline);

// How one round of park_until ended: try the operation again, the retry
// succeeded meanwhile, or the deadline passed.
enum class ParkStep : uint8_t { Again, Done, DeadlinePassed };

// One park on `waker` for a condition the caller just found false: the
// wait plan's spin of retries, then a slot claimed with the ticket
// `ticket()` + 1 (the other side's position as seen now), one more retry,
// and one spell of waiting. `retry` answers true once the operation went
// through, false to keep waiting, or its error. A table with every slot held
// does not fail the wait: the caller sleeps one spell of at most 1 ms.
template <class Ticket, class Retry>
Result<ParkStep, TransportError> park_until(CrossProcessWaker& waker, Ticket&& ticket,
                                            const std::optional<platform::MonoTime>& deadline, Retry&& retry) {
  // The plan's spin first: a peer that answers within it is met without a
  // slot or a system call.
  const uint32_t spins = WaitPlan::for_waker(waker.shared()).spin_count;
  for (uint32_t i = 0; i < spins; ++i) {
    platform::spin_pause();
    auto again = retry();
    if (!again) return err(std::move(again).error());
    if (*again) return ParkStep::Done;
  }
  auto slot = waker.claim_slot(ticket() + 1);
  if (!slot) {
    if (slot.error().code != WakerError::Full) return err(TransportError::from_waker(slot.error()));
    return full_table_spell(deadline) ? ParkStep::Again : ParkStep::DeadlinePassed;
  }
  auto again = retry();
  if (!again) {
    waker.free_slot(*slot);
    return err(std::move(again).error());
  }
  if (*again) {
    waker.free_slot(*slot);
    return ParkStep::Done;
  }
  auto parked = park_once(waker, *slot, deadline);
  if (!parked) return err(std::move(parked).error());
  return *parked == ParkOutcome::DeadlinePassed ? ParkStep::DeadlinePassed : ParkStep::Again;
}

}  // namespace qz
