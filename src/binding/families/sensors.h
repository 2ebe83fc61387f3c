// The Python classes of the path sensors: in-process states fed by the
// caller, taken alone to feed and shared to read.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/sensors/capacity.h"
#include "shared/sensors/loss.h"
#include "shared/sensors/periodicity.h"
#include "shared/sensors/timing.h"

namespace qz::py {

// Passing the struct itself as the first template argument lets the base reach kName and record at
// compile time, with no virtual call. A new sensor class needs the same three parts: the
// self-reference, the native state it wraps and a kName of its own.
struct TimingClass : Class<TimingClass, sensors::TimingState, Kind::Exclusive> {
  static constexpr std::string_view kName = "Timing";
  // Only declared here. Being a non-inline static member, it needs exactly one definition in a
  // source file, or the link fails once something uses it; the same holds for the records below.
  static ClassRecord record;
};

struct PeriodicityClass : Class<PeriodicityClass, sensors::PeriodicityState, Kind::Exclusive> {
  static constexpr std::string_view kName = "Periodicity";
  static ClassRecord record;
};

struct CapacityClass : Class<CapacityClass, sensors::CapacityState, Kind::Exclusive> {
  static constexpr std::string_view kName = "Capacity";
  static ClassRecord record;
};

struct ForecastClass : Class<ForecastClass, sensors::ForecastState, Kind::Exclusive> {
  static constexpr std::string_view kName = "Forecast";
  static ClassRecord record;
};

struct LossBurstsClass : Class<LossBurstsClass, sensors::LossBurstsState, Kind::Exclusive> {
  static constexpr std::string_view kName = "LossBursts";
  static ClassRecord record;
};

struct LossKindClass : Class<LossKindClass, sensors::LossKindState, Kind::Exclusive> {
  static constexpr std::string_view kName = "LossKind";
  static ClassRecord record;
};

// The one class here whose kName does not match its state's name: RoundTripShape wraps
// RoundTripState.
struct RoundTripShapeClass : Class<RoundTripShapeClass, sensors::RoundTripState, Kind::Exclusive> {
  static constexpr std::string_view kName = "RoundTripShape";
  static ClassRecord record;
};

struct PathChangesClass : Class<PathChangesClass, sensors::PathChangesState, Kind::Exclusive> {
  static constexpr std::string_view kName = "PathChanges";
  static ClassRecord record;
};

}  // namespace qz::py
