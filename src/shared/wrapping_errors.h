// The error enumerations of families not yet built that wrap a built
// family's errors: the LRU cache's (the hash map and the slot pools' linked
// list), the graph's (the shared region) and the universal set's (the hash
// map). They sit above the families they wrap, never in the shared
// services; each moves to its own family's folder when that family is built.
// Names and field names are part of the module's external interface (they
// appear in OSError texts).
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/hash_map/errors.h"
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

// VecError carries nothing: a failure of the list form prints as the bare name.
struct UniversalError : CompositeError<UniversalError> {
  enum class Code : uint8_t {
    InvalidStrategy, IoError, LayoutMismatch, VecError, MapError, Full, VersionExhausted
  };
  static constexpr Code InvalidStrategy = Code::InvalidStrategy;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  static constexpr Code VecError = Code::VecError;
  static constexpr Code Full = Code::Full;
  static constexpr Code VersionExhausted = Code::VersionExhausted;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;
  HashMapError map{};

  UniversalError() = default;
  UniversalError(Code c) : code(c) {}  // NOLINT
  UniversalError(HashMapError e) : code(Code::MapError), map(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = UniversalError;
    return std::tuple(unit_variant(Code::InvalidStrategy, "InvalidStrategy"), io_variant(Code::IoError, "IoError", &E::kind),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"), unit_variant(Code::VecError, "VecError"),
                      value_variant(Code::MapError, "MapError", &E::map), unit_variant(Code::Full, "Full"),
                      unit_variant(Code::VersionExhausted, "VersionExhausted"));
  }
};

}  // namespace qz
