// The Python classes of the cells: the shared atomic, the versioned cell,
// the compute-once value, the rate limiter, and the two clock values.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/cells/atomic.h"
#include "shared/cells/cell.h"
#include "shared/cells/clocks.h"
#include "shared/cells/lazy_value.h"
#include "shared/cells/rate_limiter.h"

namespace qz::py {

struct AtomicClass : Class<AtomicClass, cells::SharedAtomic> {
  static constexpr std::string_view kName = "Atomic";
  static ClassRecord record;
};

struct CellClass : Class<CellClass, cells::SharedCell> {
  static constexpr std::string_view kName = "Cell";
  static ClassRecord record;
};

struct LazyValueClass : Class<LazyValueClass, cells::LazyValue> {
  static constexpr std::string_view kName = "LazyValue";
  static ClassRecord record;
};

struct RateLimiterClass : Class<RateLimiterClass, cells::RateLimiter> {
  static constexpr std::string_view kName = "RateLimiter";
  static ClassRecord record;
};

struct ClockClass : Class<ClockClass, cells::HybridClock, Kind::Frozen> {
  static constexpr std::string_view kName = "Clock";
  static ClassRecord record;
};

struct CausalClockClass : Class<CausalClockClass, cells::VectorClock, Kind::Frozen> {
  static constexpr std::string_view kName = "CausalClock";
  static ClassRecord record;
};

}  // namespace qz::py
