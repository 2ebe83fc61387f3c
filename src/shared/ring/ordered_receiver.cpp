#include "shared/ring/ordered_receiver.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qz {

std::string_view receive_strategy_name(ReceiveStrategy s) noexcept {
  switch (s) {
    case ReceiveStrategy::Reorder: return "reorder";
    case ReceiveStrategy::Strict: return "strict";
    case ReceiveStrategy::Direct: break;
  }
  return "direct";
}

std::optional<OrderedReceiver> OrderedReceiver::for_ring(Arc<AdaptiveRing> ring, uint64_t consumer) {
  OrderingLayer* layer = ring->ordering();
  if (layer == nullptr) return std::nullopt;
  if (layer->stamp_kind() != StampKind::Counter) {
    // Clock stamps: the ring merges its lanes by stamp, and settles a head
    // against an empty lane until it is older than a send in flight can be,
    // so items come out in the order they were made with no window here.
    (void)layer->raise_mode(OrderingMode::MergeByStamp);
    return OrderedReceiver(std::move(ring), consumer, ReceiveStrategy::Direct, 0);
  }
  const uint64_t n = std::max<uint64_t>(ring->directory().lane_count(), ring->max_producers());
  if (n > kMaxWindow) {
    (void)layer->raise_mode(OrderingMode::MergeStrict);
    return OrderedReceiver(std::move(ring), consumer, ReceiveStrategy::Strict, 0);
  }
  (void)layer->raise_mode(OrderingMode::MergeByStamp);
  return OrderedReceiver(std::move(ring), consumer, ReceiveStrategy::Reorder, std::max<uint64_t>(n, 8));
}

// Producers added since the last step widen the window (to at most 256);
// past 256 the ring merges strictly.
void OrderedReceiver::catch_up_window() {
  const uint64_t n = ring_->directory().lane_count();
  if (window_->window() >= n) return;
  if (n > kMaxWindow) (void)ring_->ordering()->raise_mode(OrderingMode::MergeStrict);
  window_->widen_to(std::min(n, kMaxWindow));
}

Result<OrderedReceiver::Step, AdaptiveRingError> OrderedReceiver::step() {
  if (!acts_here()) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
  const AdaptiveRing::Pin pin = ring_->pin_backings();
  if (window_) catch_up_window();
  Step step;
  Item item;
  auto got = ring_->recv_ordered(pin.shape, consumer_, item.payload, sizeof item.payload);
  if (got) {
    item.stamp = got->stamp;
    step.read_item = true;
  } else if (got.error().code != AdaptiveRingError::Empty && got.error().code != AdaptiveRingError::NotDrainer) {
    return err(std::move(got).error());
  }
  if (!window_) {
    if (step.read_item) step.released = item;
    return step;
  }
  if (step.read_item) window_->push(item.stamp, item.payload, sizeof item.payload);
  if (window_->held() > window_->window()) step.released = flush();
  return step;
}

std::optional<OrderedReceiver::Item> OrderedReceiver::flush() {
  if (!window_ || !made_.here()) return std::nullopt;
  Item item;
  auto r = window_->pop_min(item.payload, sizeof item.payload);
  if (!r) return std::nullopt;
  // Every entry holds the full 56 bytes a stamped slot carries.
  if (r->length < sizeof item.payload) std::memset(item.payload + r->length, 0, sizeof item.payload - r->length);
  item.stamp = r->stamp;
  return item;
}

}  // namespace qz
