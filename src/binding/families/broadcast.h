// The Python classes of the one-producer, many-reader rings: BroadcastRing,
// PubSub and the Subscriber a PubSub hands out.
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/class.h"
#include "shared/broadcast/broadcast_ring.h"
#include "shared/broadcast/pubsub.h"

namespace qz::py {

struct BroadcastRingClass : Class<BroadcastRingClass, BroadcastRing> {
  static constexpr std::string_view kName = "BroadcastRing";
  static ClassRecord record;
};

struct PubSubClass : Class<PubSubClass, PubSubRing, Kind::Frozen> {
  static constexpr std::string_view kName = "PubSub";
  static ClassRecord record;
};

// A reader of a PubSub: the PubSub object it reads (kept alive) and the
// position of the next item it reads. No cycle can pass through it (a
// PubSub holds no Python reference), so it stays out of the collector.
struct SubscriberState {
  Ref pubsub;
  uint64_t position = 0;
};

struct SubscriberClass : Class<SubscriberClass, SubscriberState, Kind::Exclusive> {
  static constexpr std::string_view kName = "Subscriber";
  static ClassRecord record;
};

}  // namespace qz::py
