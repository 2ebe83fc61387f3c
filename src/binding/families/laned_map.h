// The Python classes of the laned map: LanedMap, the lane claims it gives
// writers (LaneClaim) and the pins it gives readers (LanedPin).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/class.h"
#include "binding/families/pins.h"
#include "binding/py.h"
#include "shared/epochs/laned_map.h"

namespace qz::py {

struct LanedMapClass : Class<LanedMapClass, epochs::LanedMap> {
  static constexpr std::string_view kName = "LanedMap";
  static ClassRecord record;
};

// A held lane: the map's Python object (which keeps its files mapped), the
// lane index, and whether it is still held (a forked child's copy is not).
// Dropping a claim still held gives the lane back, on whichever thread the
// drop happens.
struct LaneClaimValue {
  Ref map;
  uint64_t lane = 0;
  HeldHere holding;
  LaneClaimValue(Ref m, uint64_t l) noexcept : map(std::move(m)), lane(l) {}
  LaneClaimValue(LaneClaimValue&& o) noexcept = default;
  LaneClaimValue& operator=(LaneClaimValue&&) = delete;
  ~LaneClaimValue() { release(); }
  bool held() const noexcept { return holding.held(); }
  void release() noexcept {
    if (holding.give_back()) LanedMapClass::value(map.get()).release_lane(lane);
  }
};

struct LaneClaimClass : Class<LaneClaimClass, LaneClaimValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "LaneClaim";
  static ClassRecord record;
};

using LanedPinValue = HeldPin<LanedMapClass>;

struct LanedPinClass : Class<LanedPinClass, LanedPinValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "LanedPin";
  static ClassRecord record;
};

}  // namespace qz::py
