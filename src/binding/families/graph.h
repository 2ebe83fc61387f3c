// The Python classes of the graph and the topology map.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/graph/graph.h"
#include "shared/graph/topology_map.h"

namespace qz::py {

struct GraphClass : Class<GraphClass, SharedGraph> {
  static constexpr std::string_view kName = "Graph";
  static ClassRecord record;
};

struct TopologyMapClass : Class<TopologyMapClass, TopologyMap> {
  static constexpr std::string_view kName = "TopologyMap";
  static ClassRecord record;
};

}  // namespace qz::py
