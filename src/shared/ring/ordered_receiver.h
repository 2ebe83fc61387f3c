// A reader of a stamped ring that hands items back in the order their
// senders made them, with their stamps. Under the `Reorder` strategy every
// item passes through a reorder window that holds items back until the
// window behind them has filled; `Strict` and `Direct` answer what the
// ordered receive answers.
//
// One thread at a time (the window is private); the ring's state is shared
// as the ordered receive says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/reorder.h"
#include "shared/services/taken_here.h"

namespace qz {

enum class ReceiveStrategy : uint8_t { Reorder, Strict, Direct };
std::string_view receive_strategy_name(ReceiveStrategy s) noexcept;

class OrderedReceiver {
 public:
  static constexpr uint64_t kMaxWindow = 256;
  static constexpr uint64_t kCap = 1024;

  // The text refusing an unstamped ring.
  static constexpr std::string_view kNeedsStamps =
      "an ordered receiver needs a ring built with stamps, such as Ring(path, capacity, stamps='counter')";

  // Picks the strategy by the ring's stamps and producer count, raising the
  // ring's ordering mode as the strategy needs (never lowering it): counter
  // stamps with at most 256 producers reorder (merge by stamp), more merge
  // strictly, clock stamps are read directly from the merge by stamp.
  // Nothing on an unstamped ring.
  static std::optional<OrderedReceiver> for_ring(Arc<AdaptiveRing> ring, uint64_t consumer);

  struct Item {
    uint8_t payload[AdaptiveRing::kStampedPayload];
    uint64_t stamp;
  };
  struct Step {
    std::optional<Item> released;
    bool read_item = false;  // the ring gave an item
  };
  // One receive step. Empty and NotDrainer are steps that read nothing;
  // any other error of the ordered receive is the answer. PayloadTooLarge,
  // nothing read, when the receiver may not act here (acts_here).
  Result<Step, AdaptiveRingError> step();
  // The smallest item the window holds; nothing without a window, and
  // nothing in a forked child's copy.
  std::optional<Item> flush();
  // Whether this receiver reads as its consumer in the calling process: it
  // was made here (a forked child's copy holds its parent's window, whose
  // items the parent hands out) and no other process holds its consumer
  // slot (a receiver a child makes on its copy of the ring, for its
  // parent's consumer). One load and compare each.
  bool acts_here() const noexcept { return made_.here() && !ring_->consumer_held_elsewhere(consumer_); }

  ReceiveStrategy strategy() const noexcept { return strategy_; }
  uint64_t corrections() const noexcept { return window_ ? window_->corrections() : 0; }
  uint64_t window() const noexcept { return window_ ? window_->window() : 0; }
  uint64_t held() const noexcept { return window_ ? window_->held() : 0; }
  uint64_t consumer() const noexcept { return consumer_; }

 private:
  // `floor`: the window's first size under Reorder; unused otherwise.
  OrderedReceiver(Arc<AdaptiveRing> ring, uint64_t consumer, ReceiveStrategy s, uint64_t floor)
      : ring_(std::move(ring)), consumer_(consumer), strategy_(s) {
    if (s == ReceiveStrategy::Reorder) window_ = std::make_unique<reorder::ReorderWindow>(floor, kCap);
  }
  void catch_up_window();

  Arc<AdaptiveRing> ring_;
  uint64_t consumer_;
  ReceiveStrategy strategy_;
  std::unique_ptr<reorder::ReorderWindow> window_;  // present exactly under Reorder
  TakenHere made_;
};

}  // namespace qz
