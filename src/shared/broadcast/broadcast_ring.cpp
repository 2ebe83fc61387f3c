#include "shared/broadcast/broadcast_ring.h"

#include <algorithm>
#include <cstring>

#include "core/observation.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"

namespace qz {

namespace {

using E = BroadcastRingError;
using sidecar::kFlagContended;
using sidecar::kFlagEmpty;

// A reader that finds its slot mid-write spins this many times before it
// answers as caught up: only a producer killed inside a write leaves a word
// odd for longer than a few hundred nanoseconds, and that slot is never one a
// reader is owed (the position was not raised).
constexpr int kOddSpins = 1024;
// The dead-holder sweep runs at most this often per handle.
constexpr uint64_t kSweepEveryNs = 1'000'000;

BroadcastRingHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<BroadcastRingHeader*>(base); }

// The id this process's positions hold: read once per process (a forked
// child reads its own), so the check a receive makes is one load and one
// compare.
uint32_t self_id() noexcept { return static_cast<uint32_t>(platform::own_process_id()); }

// The payload words go through atomics, with the orderings of seqlock.h: a
// reader may copy a slot a second reader of the same id (or a freed
// position) lets the producer rewrite, and the sequence word, not the copy,
// decides whether it counts.
void store_payload(BroadcastSlot& s, const uint8_t* data, size_t n) noexcept {
  uint32_t words[13] = {};
  if (n > 0) std::memcpy(words, data, n);
  for (size_t i = 0; i < 13; ++i) shared_word(s.payload[i]).store(words[i], seqlock::kPayloadStore);
}

void load_payload(BroadcastSlot& s, uint8_t* out52) noexcept {
  uint32_t words[13];
  for (size_t i = 0; i < 13; ++i) words[i] = shared_word(s.payload[i]).load(seqlock::kPayloadLoad);
  std::memcpy(out52, words, sizeof words);
}

}  // namespace

// ---------------------------------------------------------------- the road

void BroadcastRingKind::init(uint8_t* base) const noexcept {
  BroadcastRingHeader* h = header_at(base);
  shared_word(h->capacity).store(static_cast<uint32_t>(capacity), std::memory_order_relaxed);
  shared_word(h->magic).store(BroadcastRing::kTag, std::memory_order_relaxed);
}

Result<BroadcastRing, BroadcastRingError> BroadcastRingKind::check(RegionFile&& rf) const {
  BroadcastRingHeader* h = header_at(rf.base());
  if (shared_word(h->magic).load(std::memory_order_relaxed) != BroadcastRing::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity || !BroadcastRing::valid_capacity(capacity)) {
    rf.release();
    return err(E(E::LayoutMismatch));
  }
  return BroadcastRing(RegionBacking(std::move(rf)), capacity);
}

BroadcastRing::BroadcastRing(RegionBacking&& backing, uint64_t capacity)
    : backing_(std::move(backing)),
      header_(header_at(backing_.base())),
      slots_(reinterpret_cast<BroadcastSlot*>(backing_.base() + kHeaderSize)),
      capacity_(capacity),
      local_(std::make_unique<Local>()) {}

BroadcastRing& BroadcastRing::operator=(BroadcastRing&& o) noexcept {
  if (this != &o) {
    give_back_registered();
    backing_ = std::move(o.backing_);
    header_ = o.header_;
    slots_ = o.slots_;
    capacity_ = o.capacity_;
    local_ = std::move(o.local_);
  }
  return *this;
}

BroadcastRing::~BroadcastRing() { give_back_registered(); }

Result<BroadcastRing, BroadcastRingError> BroadcastRing::create_or_attach(std::string_view path, uint64_t capacity) {
  QZ_ASSERT(valid_capacity(capacity));
  auto bytes = ring_bytes(capacity);
  QZ_ASSERT(bytes.has_value());  // at most 2^32 slots of 64 bytes
  return qz::create_or_attach(path, BroadcastRingKind{capacity, *bytes});
}

// No capacity rule: a capacity the file was not made with, possible or not,
// fails the header check.
Result<BroadcastRing, BroadcastRingError> BroadcastRing::open(std::string_view path, uint64_t capacity) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(E(E::LayoutMismatch));
  return qz::attach_only(path, BroadcastRingKind{capacity, *bytes});
}

// ---------------------------------------------------------------- positions

BroadcastSlot& BroadcastRing::slot(uint64_t n) const noexcept { return slots_[n % capacity_]; }

uint64_t BroadcastRing::producer_position() const noexcept {
  // Acquire: the slots the position covers are visible to whoever reads it.
  return shared_word(header_->producer_position).load(std::memory_order_acquire);
}

uint64_t BroadcastRing::slowest_lag(uint64_t produced) const noexcept {
  uint64_t lag = 0;
  for (size_t k = 0; k < kBroadcastConsumers; ++k) {
    // Acquire on both: a consumer's position is raised after its copy, so a
    // slot is reused only after every registered reader is done with it.
    // The flag is sequentially consistent besides: see push_run.
    if (shared_word(header_->active[k]).load(std::memory_order_seq_cst) == 0) continue;
    const uint64_t at = shared_word(header_->consumer_position[k]).load(std::memory_order_acquire);
    if (at < produced) lag = std::max(lag, produced - at);
  }
  return lag;
}

bool BroadcastRing::sweep_dead_holders() noexcept {
  const uint64_t now = platform::monotonic_ns();
  uint64_t last = local_->last_sweep_ns.load(std::memory_order_relaxed);
  // Relaxed: the stamp only spaces sweeps out; the words swept are atomic.
  if (last != 0 && now - last < kSweepEveryNs) return false;
  if (!local_->last_sweep_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  bool freed = false;
  for (size_t k = 0; k < kBroadcastConsumers; ++k) {
    // Only the dead holder's id is cleared: a position taken again meanwhile
    // by a live process keeps its new holder.
    freed |= PidLockWord<uint32_t>(&header_->active[k]).clear_dead_holder();
  }
  return freed;
}

Result<uint64_t, BroadcastRingError> BroadcastRing::register_consumer() noexcept {
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < kBroadcastConsumers; ++k) {
      uint32_t free = 0;
      // One claimant wins each position, and what its last holder wrote is
      // seen before the position is moved. Sequentially consistent, with
      // the load of the start after it: a producer's look at the flags
      // either sees this one or published a position this start reaches
      // (push_run). Until the start is stored the producer may see the
      // position the last holder left, lower, so it holds back further.
      if (!shared_word(header_->active[k]).compare_exchange_strong(free, self_id(), std::memory_order_seq_cst,
                                                                   std::memory_order_relaxed))
        continue;
      const uint64_t start = shared_word(header_->producer_position).load(std::memory_order_seq_cst);
      // Release: the start is published before this consumer reads with it.
      shared_word(header_->consumer_position[k]).store(start, std::memory_order_release);
      local_->registered_by[k].store(static_cast<int32_t>(self_id()), std::memory_order_relaxed);
      local_->observable.record(kOpRegister);
      return static_cast<uint64_t>(k);
    }
    if (round == 0 && !sweep_dead_holders()) break;
  }
  local_->observable.record(kOpRegister, kFlagContended);
  return err(E(E::NoConsumerSlot));
}

Status<BroadcastRingError> BroadcastRing::unregister_consumer(uint64_t consumer) noexcept {
  if (consumer >= kBroadcastConsumers) return ok_unit;
  if (!give_back(consumer)) {
    // Not registered here: a stale call after the position went back (and
    // perhaps to another reader), a forked child's copy of its parent's
    // handle, or another process's id. Only a free position, or one whose
    // holder is gone (freed now), answers as given back.
    PidLockWord<uint32_t> word(&header_->active[consumer]);
    if (word.holder(std::memory_order_acquire) != 0 && !word.clear_dead_holder() && word.held_by_live_process())
      return err(E(E::InvalidConsumer));
  }
  local_->observable.record(kOpUnregister);
  return ok_unit;
}

bool BroadcastRing::give_back(uint64_t consumer) noexcept {
  int32_t me = static_cast<int32_t>(self_id());
  // Relaxed: the mark is this handle's own; the position's word below
  // carries the orderings. One caller wins a position given back twice.
  if (!local_->registered_by[consumer].compare_exchange_strong(me, 0, std::memory_order_relaxed)) return false;
  // Release: the holder's last reads are done before the producer may reuse
  // the slots it was holding. By compare-and-swap: a position taken from
  // this process meanwhile (only damage does that) keeps its new holder.
  uint32_t held = self_id();
  shared_word(header_->active[consumer]).compare_exchange_strong(held, 0, std::memory_order_release,
                                                                 std::memory_order_relaxed);
  return true;
}

void BroadcastRing::give_back_registered() noexcept {
  if (!local_) return;  // moved from
  for (uint64_t k = 0; k < kBroadcastConsumers; ++k) (void)give_back(k);
}

uint64_t BroadcastRing::active_consumers() const noexcept {
  uint64_t n = 0;
  for (size_t k = 0; k < kBroadcastConsumers; ++k)
    n += shared_word(header_->active[k]).load(std::memory_order_acquire) != 0;
  return n;
}

std::optional<uint64_t> BroadcastRing::lag(uint64_t consumer) const noexcept {
  if (consumer >= kBroadcastConsumers) return std::nullopt;
  if (shared_word(header_->active[consumer]).load(std::memory_order_acquire) == 0) return std::nullopt;
  const uint64_t produced = producer_position();
  const uint64_t at = shared_word(header_->consumer_position[consumer]).load(std::memory_order_acquire);
  return at < produced ? produced - at : 0;
}

// ---------------------------------------------------------------- items

BroadcastRing::Run BroadcastRing::push_run(const Piece* pieces, size_t count) noexcept {
  Run run;
  // Own word: this is the only writer.
  uint64_t p = shared_word(header_->producer_position).load(std::memory_order_relaxed);
  for (; run.count < count; ++run.count, ++p) {
    const Piece& piece = pieces[run.count];
    if (piece.size > kPayloadSize) {
      run.stop = E(E::PayloadTooLarge);
      break;
    }
    // The limit is read again only when the producer reaches it. Each look
    // first publishes the items written so far, then reads the flags, both
    // sequentially consistent, as a registration sets its flag and then
    // reads the position: either this look sees the new consumer, or the
    // consumer starts at p or later, which the limit below keeps safe (a
    // start a run had not published yet would be overwritten a lap on).
    // The consumers' positions only rise, so a limit seen once stays safe.
    if (p >= local_->publish_limit.load(std::memory_order_relaxed)) {
      shared_word(header_->producer_position).store(p, std::memory_order_seq_cst);
      uint64_t lag = slowest_lag(p);
      if (lag >= capacity_ && sweep_dead_holders()) lag = slowest_lag(p);
      if (lag >= capacity_) {
        local_->observable.record(kOpPush, kFlagContended);
        run.stop = E(E::Full);
        break;
      }
      local_->publish_limit.store(p - lag + capacity_, std::memory_order_relaxed);
    }
    BroadcastSlot& s = slot(p);
    auto seq = shared_word(s.sequence);
    // The producer is the word's only writer, so its two steps are plain
    // atomic stores rather than read-modify-writes. A producer killed
    // mid-write left the word odd: it is made even first, so the slot's
    // parity never stays inverted.
    uint32_t word = seq.load(std::memory_order_relaxed);
    word += word & 1u;
    seq.store(word + 1, std::memory_order_relaxed);  // odd: writing
    // A reader that sees any payload word below also sees the odd word, so
    // its second load tells it the copy may be torn.
    seqlock::writer_fence();
    store_payload(s, piece.data, piece.size);
    // Release: the payload is complete before the word reads even again.
    seq.store(word + 2, std::memory_order_release);
    local_->observable.record(kOpPush);
  }
  // Release, at the end of the run too: every item is visible before
  // consumers see the position cover it.
  if (run.count > 0) shared_word(header_->producer_position).store(p, std::memory_order_release);
  return run;
}

Status<BroadcastRingError> BroadcastRing::push(const uint8_t* data, size_t n) noexcept {
  const Piece one{data, n};
  Run run = push_run(&one, 1);
  if (run.count == 1) return ok_unit;
  return err(*run.stop);
}

BroadcastRing::Run BroadcastRing::recv_run(uint64_t consumer, uint8_t* out, uint64_t max) noexcept {
  Run run;
  // The position's holder must be this process: the one load of the
  // per-process id beside the position's own word, so a forked child's
  // copy never reads with its parent's cursor.
  if (consumer >= kBroadcastConsumers ||
      shared_word(header_->active[consumer]).load(std::memory_order_acquire) != self_id()) {
    run.stop = E(E::InvalidConsumer);
    return run;
  }
  auto position = shared_word(header_->consumer_position[consumer]);
  const uint64_t start = position.load(std::memory_order_acquire);
  // Acquire: pairs with the release below, made by whichever thread of this
  // handle read the producer's position last, so the items it covers are
  // seen here too.
  uint64_t produced = local_->produced_seen.load(std::memory_order_acquire);
  for (; run.count < max; ++run.count) {
    const uint64_t at = start + run.count;
    if (at >= produced) {
      produced = producer_position();
      local_->produced_seen.store(produced, std::memory_order_release);
      if (at >= produced) {
        local_->observable.record(kOpRecv, kFlagEmpty);
        run.stop = E(E::Empty);
        break;
      }
    }
    BroadcastSlot& s = slot(at);
    auto seq = shared_word(s.sequence);
    uint8_t* item = out + run.count * kPayloadSize;
    bool read = false;
    for (int spins = 0; spins < kOddSpins; ++spins) {
      // Acquire: the payload stores before this even word are visible.
      const uint32_t before = seq.load(std::memory_order_acquire);
      if (before & 1u) {
        platform::spin_pause();
        continue;
      }
      load_payload(s, item);
      // Acquire fence: the copy is done before the sequence is read again.
      seqlock::reader_fence();
      if (seq.load(std::memory_order_relaxed) == before) {
        read = true;
        break;
      }
    }
    if (!read) {  // left mid-write past the spin: answered as caught up
      local_->observable.record(kOpRecv, kFlagEmpty);
      run.stop = E(E::Empty);
      break;
    }
    local_->observable.record(kOpRecv);
  }
  // Release, once for the run: the copies are done before the producer may
  // reuse their slots. Only this id's reader writes the word, so a store
  // does what an add would; the positions of eight readers share a line,
  // and a locked add would wait for that line at every call where a store
  // leaves it to the store buffer.
  if (run.count > 0) position.store(start + run.count, std::memory_order_release);
  return run;
}

Status<BroadcastRingError> BroadcastRing::recv(uint64_t consumer, uint8_t* out52) noexcept {
  Run run = recv_run(consumer, out52, 1);
  if (run.count == 1) return ok_unit;
  return err(*run.stop);
}

uint64_t BroadcastRing::wait_for_consumers(uint64_t want, std::optional<uint64_t> timeout_ns) const noexcept {
  const uint64_t start = platform::monotonic_ns();
  // First a few yields, for readers that are already starting. On a busy
  // machine each yield may give the processor away for a whole time slice,
  // so the deadline is looked at here too.
  for (int i = 0; i < 64; ++i) {
    if (active_consumers() >= want) return active_consumers();
    if (timeout_ns && platform::monotonic_ns() - start >= *timeout_ns) break;
    platform::yield_processor();
  }
  for (;;) {
    const uint64_t n = active_consumers();
    if (n >= want) return n;
    if (timeout_ns && platform::monotonic_ns() - start >= *timeout_ns) return n;
    platform::sleep_ns(500'000);
  }
}

}  // namespace qz
