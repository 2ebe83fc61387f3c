// The Python classes of the fixed rings.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/spsc/spsc_ring.h"

namespace qz::py {

struct SpscRingClass : Class<SpscRingClass, SpscRing> {
  static constexpr std::string_view kName = "SpscRing";
  static ClassRecord record;
};

}  // namespace qz::py
