// The error enumerations of families not yet built that wrap a built
// family's errors: the LRU cache's (the hash map and the slot pools' linked
// list). They sit above the families
// they wrap, never in the shared services; each moves to its own family's
// folder when that family is built.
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

}  // namespace qz
