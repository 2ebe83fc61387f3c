// The Python classes of the counting sketches.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/sketches/count_min.h"
#include "shared/sketches/histogram.h"
#include "shared/sketches/hyperloglog.h"
#include "shared/sketches/reservoir.h"

namespace qz::py {

// Ties the native sketch to its Python name; the native type is named directly, with no handle or
// pointer around it.
struct CountMinSketchClass : Class<CountMinSketchClass, CountMinSketch> {
  static constexpr std::string_view kName = "CountMinSketch";
  // Only declared here: its single definition, in sketches.cpp, lists the constructor, methods and
  // attributes, so a new method needs no change to this struct.
  static ClassRecord record;
};

struct HyperLogLogClass : Class<HyperLogLogClass, HyperLogLog> {
  static constexpr std::string_view kName = "HyperLogLog";
  static ClassRecord record;
};

struct HistogramClass : Class<HistogramClass, Histogram> {
  static constexpr std::string_view kName = "Histogram";
  static ClassRecord record;
};

struct ReservoirClass : Class<ReservoirClass, Reservoir> {
  static constexpr std::string_view kName = "Reservoir";
  static ClassRecord record;
};

}  // namespace qz::py
