// The channel: a bounded queue of items of at most 52 bytes that any number
// of threads in any number of processes reach by one path, with non-blocking
// sends and receives and with timed waits. No server and no thread: every
// wait and every wake-up is done by the calling threads.
//
// Files at path P (none is ever removed here):
//   P        the cell-sequence ring (SharedRing), 64-byte cells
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
  // items; another capacity, a short file or another kind: Transport(Other).
  // The capacity must pass refuse_capacity.
  static Result<Channel, TransportError> create(std::string_view path, uint64_t capacity);
  // Attaches to a channel built before, with the capacity it was built with.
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
  // One park on `waker` for the condition the caller just found false: the
  // wait plan's spin of tries, then a slot claimed with the ticket one past
  // the other side's position, one more try, and one spell of waiting.
  enum class Park : uint8_t { Again, Done, DeadlinePassed };
  template <class Retry>
  Result<Park, TransportError> park(CrossProcessWaker& waker, uint64_t (Channel::*other_side)() const,
                                    const std::optional<platform::MonoTime>& deadline, Retry&& retry);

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

}  // namespace qz
