// The Python class of the adaptive ring.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "core/observable.h"
#include "core/swap_cell.h"
#include "shared/ring/adaptive_ring.h"

namespace qz::py {

// What a Ring object holds: a counted reference to the ring handle, which
// other holders in the process may share.
struct RingObject {
  Arc<AdaptiveRing> ring;
  sidecar::AdaptiveInstance& observable() { return ring->observable(); }
};

struct RingClass : Class<RingClass, RingObject> {
  static constexpr std::string_view kName = "Ring";
  static ClassRecord record;
};

}  // namespace qz::py
