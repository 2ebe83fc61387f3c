// The error enumerations of the graph and the topology map. Variant order is
// declaration order; names appear in OSError texts.
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/regions/errors.h"
#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(TopologyMapError, NodeIndexOutOfBounds, LayoutMismatch, IoError);

// Region wraps the slot pool's own error: "Region(Full)".
struct GraphError : CompositeError<GraphError> {
  enum class Code : uint8_t { Region, InvalidNode, InvalidEdge, IoError };
  static constexpr Code InvalidNode = Code::InvalidNode;
  static constexpr Code InvalidEdge = Code::InvalidEdge;
  Code code{};
  RegionError region{};
  IoErrorKind kind = IoErrorKind::Other;

  GraphError() = default;
  GraphError(Code c) : code(c) {}                                       // NOLINT
  GraphError(RegionError e) : code(Code::Region), region(e) {}          // NOLINT
  GraphError(RegionError::Code c) : GraphError(RegionError(c)) {}       // NOLINT
  static constexpr auto variants() {
    using E = GraphError;
    return std::tuple(value_variant(Code::Region, "Region", &E::region), unit_variant(Code::InvalidNode, "InvalidNode"),
                      unit_variant(Code::InvalidEdge, "InvalidEdge"), io_variant(Code::IoError, "IoError", &E::kind));
  }
};

}  // namespace qz
