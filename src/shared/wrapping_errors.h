// The error enumerations of families not yet built that wrap a built
// family's errors: the LRU cache's (the slot pools' linked list) and the
// graph's (the shared region). They sit above the families they wrap, never in the shared
// services; each moves to its own family's folder when that family is built.
// Names and field names are part of the module's external interface (they
// appear in OSError texts).
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/regions/errors.h"
#include "shared/services/error_family.h"
#include "shared/services/family_errors.h"

namespace qz {

struct LruError : CompositeError<LruError> {
  enum class Code : uint8_t { WrongSize, ZeroCapacity, Map, List };
  static constexpr Code ZeroCapacity = Code::ZeroCapacity;
  Code code{};
  uint64_t expected = 0;
  uint64_t found = 0;
  HashMapError map{};
  LinkedListError list{};

  LruError() = default;
  LruError(Code c) : code(c) {}  // NOLINT
  LruError(HashMapError e) : code(Code::Map), map(e) {}  // NOLINT
  LruError(LinkedListError e) : code(Code::List), list(e) {}  // NOLINT
  static LruError wrong_size(uint64_t expected, uint64_t found) {
    LruError e(Code::WrongSize);
    e.expected = expected;
    e.found = found;
    return e;
  }
  static constexpr auto variants() {
    using E = LruError;
    return std::tuple(fields_variant(Code::WrongSize, "WrongSize", named_field("expected", &E::expected),
                                     named_field("found", &E::found)),
                      unit_variant(Code::ZeroCapacity, "ZeroCapacity"), value_variant(Code::Map, "Map", &E::map),
                      value_variant(Code::List, "List", &E::list));
  }
};

struct GraphError : CompositeError<GraphError> {
  enum class Code : uint8_t { Region, InvalidNode, InvalidEdge, IoError };
  static constexpr Code InvalidNode = Code::InvalidNode;
  static constexpr Code InvalidEdge = Code::InvalidEdge;
  Code code{};
  RegionError region{};
  IoErrorKind kind = IoErrorKind::Other;

  GraphError() = default;
  GraphError(Code c) : code(c) {}  // NOLINT
  GraphError(RegionError e) : code(Code::Region), region(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = GraphError;
    return std::tuple(value_variant(Code::Region, "Region", &E::region), unit_variant(Code::InvalidNode, "InvalidNode"),
                      unit_variant(Code::InvalidEdge, "InvalidEdge"), io_variant(Code::IoError, "IoError", &E::kind));
  }
};

}  // namespace qz
