// The Python classes of receiving in sender order.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "binding/py.h"
#include "shared/ring/ordered_receiver.h"
#include "shared/ring/reorder.h"

namespace qz::py {

struct ReorderWindowClass : Class<ReorderWindowClass, reorder::ReorderWindow, Kind::Exclusive> {
  static constexpr std::string_view kName = "ReorderWindow";
  static ClassRecord record;
};

// The receiver and the Ring object it came from, kept alive with it.
struct OrderedReceiverObject {
  OrderedReceiver receiver;
  Ref ring_object;
};

struct OrderedReceiverClass : Class<OrderedReceiverClass, OrderedReceiverObject, Kind::Unsendable> {
  static constexpr std::string_view kName = "OrderedReceiver";
  static ClassRecord record;
};

}  // namespace qz::py
