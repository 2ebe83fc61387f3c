// The Python classes of receiving in sender order.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/ring/reorder.h"

namespace qz::py {

struct ReorderWindowClass : Class<ReorderWindowClass, reorder::ReorderWindow, Kind::Exclusive> {
  static constexpr std::string_view kName = "ReorderWindow";
  static ClassRecord record;
};

}  // namespace qz::py
