// The adaptive queue: items of at most 52 bytes between processes, on one
// of two stores that it moves between while in use, a stamped adaptive ring
// (shape `ring`) or a work-stealing deque (shape `work_stealing`).
//
// Files at path P (each name is P with the suffix appended):
//   P.ctl.bin     typed cell, u32: the shape sends go to (0 ring, 1 deque);
//                 every handle holds a shared flock on its own descriptor
//   P.pingen.bin  typed cell, u64: the shape generation, +1 per move
//   P.recv.bin    typed cell, u64: the receive lock (0 free, else a pid)
//   P.pins.bin    the send pins (send_pins.h)
//   P.deque.bin   work-stealing deque, 56-byte slots, alignment 8, tag
//                 kOwner; the header's spare word (offset 48) is the push
//                 lock
//   P.queue-ring...  the stamped adaptive ring (monotonic stamps), whose
//                 directory names the queue as its owner
//
// The three cells name the queue as their owner (kOwner), so that an
// Atomic's cell is never taken for one of them, nor one of them for an
// Atomic's. Anything at these names that is not a file of the queue's kind
// for it (a user's file, another structure's: an Atomic's cell, a Deque, a
// Ring's directory; a folder, a FIFO, a link) refuses the constructor,
// naming the file's role, before a file is made; the pins of a queue of the
// previous release (which kept its ring at P.ring) are refused so too. A
// drop removes a name only while it holds the queue's kind.
//
// One frame in both stores: a u32 length (0 to 52), then 52 bytes.
//
// Receivers take the store that is not current first, so a move loses
// nothing queued. Ids keep the ring's single-writer rules: every handle
// sends as its own producer id; consumer 0 is the queue's only consumer,
// and its receives, from any thread or process, go one at a time under the
// receive lock. Pushes into the deque go one at a time under the push lock.
// Both locks are taken over from a holder whose process is gone.
//
// Each sender's items come out in the order sent, however the shape moves.
// A move is made under the receive lock, so no receive runs across it, and
// only onto a store that holds nothing (StaleBacklog otherwise): the store
// left is then the only one holding items older than the current store's.
// It stores the shape, then waits until every send that may have read the
// shape before is over (send_pins.h), so no item lands in the store left
// after a receive found it empty, nor in the store entered from an earlier
// stay.
//
// The last handle to go removes the files: each handle's shared flock on
// P.ctl.bin counts it; a drop that can turn its lock exclusive is the last.
//
// A handle's producer id and lock belong to the process that opened it. Its
// copy in a forked child sends nothing (a second writer on the id's lane
// would break the ring's single-writer rule) and, dropped, withdraws nothing
// and removes nothing: the child opens the path itself to send.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/adaptive_queue/send_pins.h"
#include "shared/deque/shared_deque.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/options.h"
#include "shared/services/last_holder.h"
#include "shared/services/patience.h"
#include "shared/services/pid_lock.h"
#include "shared/services/store_hook.h"
#include "shared/services/taken_here.h"
#include "shared/services/typed_cell.h"
#include "shared/transport/errors.h"
#include "shared/waits/waker.h"

namespace qz {

namespace queue_testing {
// Called in a sending thread once its send has read the shape, and in a
// receiving thread between its two stores: a test holds one there to see
// what a move does meanwhile. Null: none.
void set_pause_hook(void (*hook)()) noexcept;
}  // namespace queue_testing

enum class QueueShape : uint32_t { Ring = 0, WorkStealing = 1 };
std::string_view queue_shape_name(QueueShape s) noexcept;

// One received item: laid out as the frame itself, so a store copies its
// frame straight in (the bytes past `length` are whatever the frame held).
struct QueueItem {
  uint32_t length = 0;
  uint8_t data[52];
};
static_assert(sizeof(QueueItem) == 56 && offsetof(QueueItem, data) == 4);
static_assert(std::is_standard_layout_v<QueueItem>);

class AdaptiveQueue {
 public:
  static constexpr uint64_t kMaxItemSize = 52;
  static constexpr uint64_t kFrameSize = 56;
  static constexpr uint64_t kWakerSlots = 32;
  // The queue's mark in the files of kinds other structures use too: its
  // cells' owner word, its deque's tag, its ring's directory's owner.
  static constexpr uint32_t kOwner = PeerDirectory::kQueueRing;
  static constexpr DequeGeometry kDequeGeometry{56, 8, kOwner};
  // A stop point for tests: a timed wait for the push or receive lock calls
  // it once its bound ran out, before it looks at who holds the lock.
  static inline StoreHook lock_wait_ended;

  struct Options {
    uint64_t capacity = 1024;
    uint64_t readers = 1;
    QueueOrdering ordering = QueueOrdering::PerProducer;
    std::optional<double> auto_order;
    // How long a push or receive waits for the lock another process holds,
    // and a constructor for a drop that is removing the files (then an
    // error).
    uint64_t wait_bound_ns = default_wait_bound_ns();
  };
  // A constructor's failure: an argument refused (the capacity), or the
  // store's error.
  struct OpenFailure {
    std::optional<Refusal> refusal;
    TransportError error;
  };

  // "a queue needs at least one sender and one reader"
  static std::optional<Refusal> refuse_counts(uint64_t senders, uint64_t readers);
  // "auto_order is a number of inversions a second that is not negative"
  static std::optional<Refusal> refuse_auto_order(std::optional<double> rate);
  // "a value here is at most 52 bytes, got N"
  static std::optional<Refusal> refuse_item(size_t length);
  // "unknown shape X, expected ring or work_stealing"
  static Result<QueueShape, Refusal> parse_shape(std::string_view text);
  // The four bits of the size class of a batch of n ≥ 1 items.
  static uint64_t size_class_bits(uint64_t n) noexcept;

  // Builds the queue at `path` or attaches to the one there with its items
  // and its shape. May wait (bounded) on a drop that is removing the files.
  static Result<std::unique_ptr<AdaptiveQueue>, OpenFailure> open(std::string_view path, const Options& options);

  // Removes the queue's files when this is the last handle, else withdraws
  // its producer id; in another process (a forked copy) does neither.
  ~AdaptiveQueue();
  AdaptiveQueue(const AdaptiveQueue&) = delete;
  AdaptiveQueue& operator=(const AdaptiveQueue&) = delete;

  // Whether a call may wait for a lock another thread or process holds:
  // `Try` answers Busy after a short spin (the caller then waits with the
  // interpreter free), `Block` waits: until the caller's deadline where it
  // gives one, else within the queue's bound (Options::wait_bound_ns). A
  // live process that keeps the lock past it (one stopped inside its call)
  // is never taken over: the call answers lock_timed_out() having done
  // nothing more. A thread of this process that holds it past the
  // deadline is at work: the call answers Busy, and its deadline passed.
  enum class Wait : uint8_t { Try, Block };
  using Deadline = std::optional<platform::MonoTime>;
  // IoError(TimedOut): a lock another process holds was not had in time.
  static TransportError lock_timed_out();
  enum class Sent : uint8_t { In, Full, Busy };
  enum class Got : uint8_t { Item, Empty, Busy };

  // One item (n ≤ 52) into the current store; counted as a single send and
  // waking this handle's parked receivers. A send whose producer id is not
  // this process's (a forked copy, or an id withdrawn from the directory
  // by another) is an Io error.
  Result<Sent, TransportError> try_send(const uint8_t* data, size_t n, Wait wait, const Deadline& deadline = {});
  // The 56-byte frames from `from` on, one run: the index reached (every
  // frame before it went in) and, when short of `count`, why (Full or
  // Busy). Neither counted nor waking.
  struct Pushed {
    size_t sent = 0;
    Sent last = Sent::In;
  };
  Result<Pushed, TransportError> send_frames(const uint8_t* frames, size_t count, size_t from, Wait wait,
                                            const Deadline& deadline = {});
  // The frames from `from` on, each waiting for room as send_for does with
  // no deadline. Call without the interpreter.
  Status<TransportError> send_frames_waiting(const uint8_t* frames, size_t count, size_t from);
  // The counters of a batch of n ≥ 1 items that went in.
  void note_batch(uint64_t n) noexcept;
  // The next item into `out`, the store that is not current first.
  Result<Got, TransportError> try_recv(QueueItem& out, Wait wait, const Deadline& deadline = {});
  // Up to `max` items into out[0..max), in the same order, under one hold
  // of the receive lock: how many came, and why no more (Empty or Busy, or
  // the error met after them; a damaged frame is consumed all the same).
  struct Taken {
    size_t taken = 0;
    Got last = Got::Empty;
    std::optional<TransportError> error;
  };
  Taken try_recv_many(QueueItem* out, size_t max, Wait wait, const Deadline& deadline = {});

  // Timed waits; no deadline waits as long as it takes for room or an
  // item. A lock another process holds is waited for until the deadline,
  // and within the queue's bound whatever the deadline: lock_timed_out()
  // past either. Call without the interpreter.
  Result<bool, TransportError> send_for(const uint8_t* data, size_t n, std::optional<platform::MonoTime> deadline);
  Result<std::optional<QueueItem>, TransportError> recv_for(std::optional<platform::MonoTime> deadline);

  // Moves sends to the family's store, stepping the generation; a family
  // the queue does not run on is WrongFamily, a store that still holds items
  // Transport(StaleBacklog) (they are older than the current store's: it
  // can be entered once they are received). Waits (bounded) for the
  // receive lock.
  Status<TransportError> switch_shape(TransportFamily family);
  Status<TransportError> change_shape_to(QueueShape shape);
  // The auto-order check, then the traffic decision: the shape moved to
  // (or reported), or nothing (a move refused for a backlog too).
  Result<std::optional<QueueShape>, TransportError> maybe_change_shape();

  // The control value as read (acquire).
  uint32_t control_value() const noexcept;
  QueueShape shape() const noexcept { return control_value() == 1 ? QueueShape::WorkStealing : QueueShape::Ring; }
  uint64_t shape_generation() const noexcept;
  // (batched items per batch, or 1; batches per send, or 0.0)
  std::pair<uint64_t, double> traffic() const noexcept;
  // GlobalFifo when the mode word is not 0.
  QueueOrdering ordering() const noexcept;
  void set_ordering(QueueOrdering ordering);
  uint64_t inversions() const noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t readers() const noexcept { return readers_; }
  uint64_t producer_id() const noexcept { return producer_; }
  AdaptiveRing& ring() noexcept { return *ring_; }
  SharedDeque& deque() noexcept { return deque_; }
  const std::string& path() const noexcept { return path_; }

 private:
  struct Built;
  explicit AdaptiveQueue(Built&& b);

  // The handle's send gate: at once (Try), or until the deadline (Block;
  // its holder's own lock waits are bounded); false when not taken.
  bool take_send_gate(Wait wait, const Deadline& deadline) noexcept;
  // How long a Block wait for a lock may last: the queue's bound, cut to
  // what is left of the caller's deadline.
  uint64_t lock_bound(const Deadline& deadline) const noexcept;
  // A ring's refusal of this handle's frame as the queue's error.
  TransportError ring_send_failure(const AdaptiveRingError& e) const;
  // Under the receive lock.
  void ring_run(QueueItem* out, size_t max, Taken& t);
  void steal_run(QueueItem* out, size_t max, Taken& t) noexcept;
  // How a take of the push or receive lock ended.
  enum class Lock : uint8_t {
    Taken,
    TakenOver,  // from a holder that is gone
    Busy,       // Try: held; Block: held past the caller's deadline at
                // work (by a thread of this process or a process that runs,
                // or let go as it passed: the deadline passed, as it may
                // while items keep another receiver busy)
    TimedOut    // Block: held past the bound by a process that holds still
                // (stopped), or by any other past the queue's own bound
  };
  // Takes the receive lock; taken over from a dead holder, after settling
  // the sends such a holder may have left under way.
  Lock take_recv_lock(Wait wait, const Deadline& deadline) noexcept;
  // Whether the store of `shape` holds nothing.
  bool store_is_empty(uint32_t shape);
  // Steps the send pins' epoch and waits for the sends pinned before, at
  // most `bound_ns`.
  void settle_sends(uint64_t bound_ns) noexcept;
  void woke_receivers() noexcept;
  void woke_senders() noexcept;
  void remove_files() noexcept;
  // The push or receive lock, at once (Try) or within lock_bound (Block).
  Lock take_lock(PidLockWord<uint64_t>& lock, Wait wait, const Deadline& deadline) const noexcept;

  AnchoredPath anchor_;  // keeps path_'s folder: the last drop removes there
  std::string path_;
  uint64_t capacity_;
  uint64_t readers_;
  uint64_t producer_;
  LastHolder holder_;  // this handle's shared lock on the control file
  uint64_t wait_bound_ns_;
  TypedCell control_;
  TypedCell generation_;
  TypedCell recv_lock_;
  SendPins pins_;
  Arc<AdaptiveRing> ring_;
  SharedDeque deque_;
  CrossProcessWaker readers_waker_;
  CrossProcessWaker senders_waker_;
  std::optional<double> auto_order_;
  // The process whose producer id and lock these are.
  TakenHere taken_;
  // Sends through this handle go one at a time (a thread that waits past a
  // short spin yields; a Try gives up).
  std::atomic<uint8_t> send_gate_{0};

  std::atomic<uint64_t> single_sends_{0};
  std::atomic<uint64_t> batch_sends_{0};
  std::atomic<uint64_t> batched_items_{0};
  std::atomic<uint64_t> largest_batch_{0};
  std::atomic<uint64_t> batch_classes_{0};
  std::atomic<uint64_t> last_inversions_{0};
  std::atomic<uint64_t> last_check_ns_{0};
  std::atomic<uint64_t> send_ticket_{0};
  std::atomic<uint64_t> recv_ticket_{0};
  std::atomic<uint8_t> readers_waited_{0};
  std::atomic<uint8_t> senders_waited_{0};
};

}  // namespace qz
