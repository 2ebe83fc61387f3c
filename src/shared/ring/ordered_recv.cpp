// A stamped ring: the stamped send, the ordered receive in its three modes,
// the drainer lease of the merged receive, and the pins the ordered receiver
// keeps.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <utility>

#include "platform/cycle_counter.h"
#include "core/memory_orders.h"
#include "platform/platform.h"
#include "shared/ring/adaptive_ring.h"

namespace qz {

namespace {

using E = AdaptiveRingError;

// A merge waits this long past a head's stamp while some lane is empty: a
// producer that stamped earlier may still be pushing.
constexpr uint64_t kSettleNanos = 2000;
constexpr uint64_t kSettleTicks = 8192;
// A contender may take the lease once the holder has left this many requests
// unacknowledged.
constexpr uint64_t kLeaseRequestsToTake = 4;
// The event a stamped ring records: an inversion (flags 0).
constexpr uint16_t kOpInversion = 1;

uint8_t bit(RingShape s) noexcept { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

uint64_t clock_for(StampKind kind, OrderingHeader& h) noexcept {
  switch (kind) {
    case StampKind::Tsc: return platform::cycle_counter();
    case StampKind::Counter: return shared_word(h.stamp_counter).fetch_add(1, kRelaxed) + 1;
    case StampKind::Monotonic: break;
  }
  return platform::monotonic_ns();
}

// Set in the token while its holder is inside a merged receive: a live
// holder is never taken over mid-drain, so two consumers never pop one lane.
// Consumer ids are below 256, so the bit is never part of an id.
constexpr uint64_t kDraining = uint64_t{1} << 31;

uint64_t lease_token(uint64_t consumer) noexcept {
  return (static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id())) << 32) | consumer;
}

// Whether the process that holds producer id p is gone, judged as every
// holder is. A claim under way (pid word 0) and this process count as live.
bool producer_gone(const PeerDirectory& directory, uint32_t p) noexcept {
  const uint64_t pid = directory.producer_pid(p);
  if (pid == 0 || pid == kReleasedPid) return false;
  if (pid == static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()))) return false;
  return !recorded_process_alive(pid);
}

}  // namespace

// ================================================================ the layer

Result<Arc<AdaptiveRing>, E> AdaptiveRing::add_ordering(Arc<AdaptiveRing>&& ring, std::optional<StampKind> kind) {
  Arc<AdaptiveRing> r = std::move(ring);  // dropped on every failure below
  if (r->ordering_) return r;
  if (r->shape() == RingShape::Vyukov) return err(E(E::LayoutMismatch));
  auto layer = [&]() -> Result<OrderingLayer, E> {
    switch (r->locale_) {
      case RingLocale::Anon: return OrderingLayer::new_anon(kind);
      case RingLocale::File:
        return r->created_ ? OrderingLayer::create_or_attach_file(r->name_, kind)
                           : OrderingLayer::attach_file(r->name_, kind);
      case RingLocale::Shmfs: break;
    }
    return r->created_ ? OrderingLayer::create_or_open_shm(r->name_, kind) : OrderingLayer::open_shm(r->name_, kind);
  }();
  if (!layer) return err(std::move(layer).error());
  r->ordering_ = std::make_unique<OrderingLayer>(std::move(layer).value());
  return r;
}

Status<E> AdaptiveRing::ordering_name_usable(std::string_view path, std::optional<StampKind> kind, bool stamping) {
  auto found = OrderingLayer::attach_file(path, stamping ? kind : std::nullopt);
  if (found) return ok_unit;
  const E& e = found.error();
  if (e.code == E::IoError && e.kind == IoErrorKind::NotFound) return ok_unit;
  if (!stamping) return err(e);
  // The road's own answer for what stands there (or the layer, when it
  // turned into one meanwhile).
  auto met = OrderingLayer::create_or_attach_file(path, kind);
  if (!met) return err(std::move(met).error());
  return ok_unit;
}

Result<Arc<AdaptiveRing>, E> AdaptiveRing::adopt_ordering(Arc<AdaptiveRing>&& ring) {
  Arc<AdaptiveRing> r = std::move(ring);
  if (r->ordering_ || r->locale_ == RingLocale::Anon) return r;
  auto layer = r->locale_ == RingLocale::File ? OrderingLayer::attach_file(r->name_, std::nullopt)
                                              : OrderingLayer::open_shm(r->name_, std::nullopt);
  if (!layer) {
    const E& e = layer.error();
    if (e.code == E::IoError && e.kind == IoErrorKind::NotFound) return r;
    return err(e);
  }
  r->ordering_ = std::make_unique<OrderingLayer>(std::move(layer).value());
  return r;
}

// ================================================================ send

Status<E> AdaptiveRing::send_stamped(uint64_t producer, const uint8_t* data, size_t n) {
  OrderingLayer& layer = *ordering_;
  if (producer >= OrderingLayer::kSlots || n > kStampedPayload) return err(E(E::PayloadTooLarge));
  const RingShape s = shape();
  auto push = [&](SpscRing& target) -> Status<E> {
    ProducerStampSlot& slot = layer.slot(static_cast<uint32_t>(producer));
    auto issued = shared_word(slot.issued_stamp);
    // Only this producer writes its slot: a plain read of its own word.
    const uint64_t next = issued.load(kRelaxed) + 1;
    issued.store(next, kRelease);
    ordering_testing::stored();
    const uint64_t stamp = std::max(clock_for(layer.stamp_kind(), layer.header()), next);
    issued.store(stamp, kRelease);
    ordering_testing::stored();
    uint8_t image[kSlotSize] = {};
    std::memcpy(image, &stamp, sizeof stamp);
    if (n != 0) std::memcpy(image + sizeof stamp, data, n);
    const bool full = target.push(image, kSlotSize) == SpscRing::Push::Full;
    ordering_testing::stored();
    // Published whether it went in or not: a refused send uses up its stamp.
    shared_word(slot.published_stamp).store(stamp, kRelease);
    ordering_testing::stored();
    if (full) return err(E(E::Full));
    return ok_unit;
  };
  if (s == RingShape::Vyukov) return err(E(E::LayoutMismatch));
  SpscRing* target = sending_ring(s, producer);
  if (target == nullptr) return err(E(E::PayloadTooLarge));
  return push(*target);
}

// ================================================================ receive

Result<AdaptiveRing::Delivery, E> AdaptiveRing::deliver(uint64_t consumer, OrderingMode mode, const uint8_t* slot,
                                                        uint8_t* out) {
  OrderingLayer& layer = *ordering_;
  uint64_t stamp;
  std::memcpy(&stamp, slot, sizeof stamp);
  OrderedCursor& cursor = layer.cursor(static_cast<uint32_t>(consumer));
  // No inversion is counted across a change of mode.
  if (cursor.last_mode.exchange(static_cast<uint32_t>(mode), kRelaxed) != static_cast<uint32_t>(mode)) {
    cursor.last_stamp.store(0, kRelaxed);
  }
  if (stamp < cursor.last_stamp.load(kRelaxed)) {
    shared_word(layer.header().inversions).fetch_add(1, kRelaxed);
    observable_.record(kOpInversion, 0);
  }
  cursor.last_stamp.store(stamp, kRelaxed);
  std::memcpy(out, slot + sizeof stamp, kStampedPayload);
  return Delivery{kStampedPayload, stamp};
}

Status<E> AdaptiveRing::take_lease(uint64_t consumer) {
  OrderingHeader& h = ordering_->header();
  OrderedCursor& cursor = ordering_->cursor(static_cast<uint32_t>(consumer));
  const uint64_t token = lease_token(consumer);
  if (token == 0) fault("drainer token 0 is reserved for unleased");
  auto word = shared_word(h.drainer_token);
  auto acked = shared_word(h.lease_acked);
  auto requests = shared_word(h.lease_requests);
  auto take = [&] {
    acked.store(requests.load(kAcquire), kRelease);
    cursor.epoch_seen.store(shared_word(h.lease_epoch).fetch_add(1, kAcqRel) + 1, kRelaxed);
  };
  // The holder confirms its token on every merged receive (so a takeover is
  // seen at once) and acknowledges the requests made meanwhile.
  uint64_t t = word.load(kAcquire);
  for (;;) {
    if (t == token) {
      const uint64_t asked = requests.load(kAcquire);
      if (acked.load(kAcquire) != asked) acked.store(asked, kRelease);
      cursor.epoch_seen.store(shared_word(h.lease_epoch).load(kAcquire), kRelaxed);
      return ok_unit;
    }
    if (t != 0) {
      // A holder whose process is gone is taken over at once; a live one
      // only once it has left enough requests unacknowledged, and never in
      // the middle of a drain. Each refusal is a request.
      if (recorded_process_alive(t >> 32)) {
        const uint64_t asked = requests.load(kAcquire);
        const uint64_t seen = acked.load(kAcquire);
        if ((t & kDraining) != 0 || (asked > seen ? asked - seen : 0) < kLeaseRequestsToTake) {
          requests.fetch_add(1, kAcqRel);
          return err(E(E::NotDrainer));
        }
      }
    }
    if (word.compare_exchange_weak(t, token, kAcqRel, kAcquire)) {
      take();
      return ok_unit;
    }
    platform::spin_pause();
  }
}

Result<AdaptiveRing::Delivery, E> AdaptiveRing::recv_ordered(RingShape c, uint64_t consumer, uint8_t* out,
                                                             size_t out_len, LaneBar* bar) {
  if (!ordering_) return err(E(E::NotStamped));
  if (consumer >= kMaxConsumerSlots || out_len < kStampedPayload) return err(E(E::PayloadTooLarge));
  // A mode word above 2 is a damaged file.
  const std::optional<OrderingMode> mode = ordering_->mode();
  if (!mode) return err(E(E::LayoutMismatch));
  const uint8_t walked = walked_shapes();
  uint8_t slot[kSlotSize];
  if (*mode == OrderingMode::Unordered) {
    // Nothing stamped is ever in the cell-sequence shape.
    if (c == RingShape::Vyukov) return err(E(E::LayoutMismatch));
    LaneBar own;
    auto r = walk_shapes(c, consumer, slot, sizeof slot, bar != nullptr ? *bar : own, bar != nullptr, false);
    if (!r) return err(std::move(r).error());
    return deliver(consumer, *mode, slot, out);
  }
  if (auto leased = take_lease(consumer); !leased) return err(std::move(leased).error());
  // Marks the drain; a takeover between the lease check and here leaves
  // this consumer without the lease.
  auto word = shared_word(ordering_->header().drainer_token);
  uint64_t token = lease_token(consumer);
  if (!word.compare_exchange_strong(token, token | kDraining, kAcqRel, kAcquire)) return err(E(E::NotDrainer));
  auto answer = [&]() -> Result<Delivery, E> {
    // Every backing that may hold items at once, whatever the shape now: a
    // producer that came and went left older items in a lane while a later
    // one sends into the Spsc backing.
    const uint8_t shapes = (walked | bit(c)) & (bit(RingShape::Spsc) | bit(RingShape::Mpsc) | bit(RingShape::Mpmc));
    auto r = drain_merged(shapes, consumer, *mode, out);
    // Nothing stamped is ever in the cell-sequence shape.
    if (!r && r.error().code == E::Empty && c == RingShape::Vyukov) return err(E(E::LayoutMismatch));
    return r;
  }();
  // Only this consumer's process takes a draining token from it, and only
  // once that process is gone: the word still holds the mark.
  word.store(lease_token(consumer), kRelease);
  return answer;
}

Result<AdaptiveRing::Delivery, E> AdaptiveRing::drain_merged(uint8_t shapes, uint64_t consumer, OrderingMode mode,
                                                             uint8_t* out) {
  if (!ordering_) return err(E(E::NotStamped));
  OrderingLayer& layer = *ordering_;
  // The places items may lie in, held for the call: the Spsc backing, then
  // the Mpsc lanes, then the Mpmc lanes, one index over all of them.
  const bool with_spsc = (shapes & bit(RingShape::Spsc)) != 0;
  Arc<LaneList> lists[2];
  if (shapes & bit(RingShape::Mpsc)) lists[0] = mpsc_lanes_.load();
  if (shapes & bit(RingShape::Mpmc)) lists[1] = mpmc_lanes_.load();
  const size_t first = with_spsc ? 1 : 0;
  const size_t n_mpsc = lists[0] ? lists[0]->lanes.size() : 0;
  const size_t n = first + n_mpsc + (lists[1] ? lists[1]->lanes.size() : 0);
  if (n == 0) return err(E(E::Empty));
  auto place = [&](size_t i) -> SpscRing& {
    if (i < first) return spsc_;
    i -= first;
    return i < n_mpsc ? *lists[0]->lanes[i] : *lists[1]->lanes[i - n_mpsc];
  };
  // Whether producer p has an item waiting anywhere it sends: its two lanes,
  // or the Spsc backing, which may hold any producer's.
  auto quiet = [&](uint32_t p) {
    uint64_t head;
    if (with_spsc && spsc_.peek_u64(&head)) return false;
    for (const Arc<LaneList>& l : lists)
      if (l && p < l->lanes.size() && l->lanes[p]->peek_u64(&head)) return false;
    return true;
  };
  const uint32_t producers = std::min<uint32_t>(OrderingLayer::kSlots, directory_.lane_count());
  const E empty(E::Empty);
  // Producers this call found gone: each is judged, and rescanned for, once.
  std::bitset<OrderingLayer::kSlots> gone;
  for (;;) {
    // The smallest head stamp over every place, the earliest place on a
    // tie. Each producer's stamps rise, and its items lie in one place at a
    // time, so the smallest head is never behind an older item of its own
    // producer: the Spsc backing takes items one producer at a time, in
    // stamp order, and a producer sends into a lane only once its items
    // there were read.
    std::optional<size_t> best;
    uint64_t s = 0;
    bool some_lane_empty = false;
    bool spsc_empty = false;
    for (size_t i = 0; i < n; ++i) {
      uint64_t head;
      if (!place(i).peek_u64(&head)) {
        some_lane_empty = true;
        if (i < first) spsc_empty = true;
      } else if (!best || head < s) {
        best = i;
        s = head;
      }
    }
    if (spsc_empty) spsc_passed.stored();
    // An item a producer pushed into the Spsc backing since it was read is
    // older than that producer's lane items (see sending_ring): weigh it.
    if (spsc_empty && spsc_.pending() != 0) continue;
    if (!best) return err(empty);
    // Sends in flight, then (strict) quiet producers that might still send
    // below s. Only registered producers count: a dead one, swept from the
    // directory, never holds a merge. One that would hold it is judged: when
    // its process is gone, its stamp in flight never comes (its slot is
    // settled) and it sends nothing more; the places are scanned again once
    // for it, since what it pushed before it died may now head its lane.
    bool rescan = false;
    for (uint32_t p = 0; p < producers && !rescan; ++p) {
      if (!producer_registered(p)) continue;
      const ProducerStampSlot& ps = layer.slot(p);
      const uint64_t issued = shared_word(ps.issued_stamp).load(kAcquire);
      if (issued == 0) continue;
      const uint64_t published = shared_word(ps.published_stamp).load(kAcquire);
      bool holds = issued < s && published != issued;
      if (!holds && mode == OrderingMode::MergeStrict && published < s) holds = quiet(p);
      if (!holds || gone[p]) continue;
      if (!producer_gone(directory_, p)) return err(empty);
      layer.settle(p);
      gone.set(p);
      rescan = true;
    }
    if (rescan) continue;
    if (some_lane_empty) {
      bool settled = true;
      switch (layer.stamp_kind()) {
        case StampKind::Counter: break;
        case StampKind::Monotonic: settled = platform::monotonic_ns() - s >= kSettleNanos; break;
        case StampKind::Tsc: settled = platform::cycle_counter() - s >= kSettleTicks; break;
      }
      if (!settled) {
        platform::spin_pause();
        continue;
      }
    }
    // Only the lease holder pops: a takeover since the lease was confirmed
    // leaves the head to the new holder, and a head gone meanwhile is Empty.
    if (shared_word(layer.header().drainer_token).load(kAcquire) != (lease_token(consumer) | kDraining)) {
      return err(empty);
    }
    // The same after the waits above.
    if (spsc_empty && spsc_.pending() != 0) continue;
    uint8_t slot[kSlotSize];
    if (!place(*best).pop(slot)) return err(empty);
    return deliver(consumer, mode, slot, out);
  }
}

AdaptiveRing::Pin AdaptiveRing::pin_backings() {
  catch_up();
  const uint64_t epoch = layout_epoch();
  const RingShape s = shape();
  return Pin{mpsc_lanes_.load(), mpmc_lanes_.load(), epoch, s};
}

}  // namespace qz
