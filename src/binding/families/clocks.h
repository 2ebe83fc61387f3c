// The Python classes of the structures that carry their own version
// numbers: the fence clock, the time-point tile and the version chain.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/epochs/chain.h"
#include "shared/epochs/fence_clock.h"
#include "shared/epochs/tile.h"

namespace qz::py {

struct FenceClockClass : Class<FenceClockClass, epochs::FenceClock> {
  static constexpr std::string_view kName = "FenceClock";
  static ClassRecord record;
};

struct TimePointTileClass : Class<TimePointTileClass, epochs::TimePointTile> {
  static constexpr std::string_view kName = "TimePointTile";
  static ClassRecord record;
};

struct VersionChainClass : Class<VersionChainClass, epochs::VersionChain> {
  static constexpr std::string_view kName = "VersionChain";
  static ClassRecord record;
};

}  // namespace qz::py
