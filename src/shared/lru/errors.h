// The error enumeration of the LRU cache. It wraps the errors of the two
// files the cache stands on: the hash map's (Map) and the linked list's
// (List). Names and field names are part of the module's external interface
// (they appear in OSError texts).
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/hash_map/errors.h"
#include "shared/regions/errors.h"
#include "shared/services/error_family.h"

namespace qz {

// WrongSize { expected, found }  a key or value of another width than declared
// ZeroCapacity                   a cache of no entries
// Map(...)                       a step of the map file
// List(...)                      a step of the list file; the list's lock
//                                answers its time-out as List(IoError(TimedOut))
struct LruError : CompositeError<LruError> {
  enum class Code : uint8_t { WrongSize, ZeroCapacity, Map, List };
  static constexpr Code ZeroCapacity = Code::ZeroCapacity;
  Code code{};
  uint64_t expected = 0;
  uint64_t found = 0;
  HashMapError map{};
  LinkedListError list{};

  LruError() = default;
  LruError(Code c) : code(c) {}                               // NOLINT
  LruError(HashMapError e) : code(Code::Map), map(e) {}       // NOLINT
  LruError(LinkedListError e) : code(Code::List), list(e) {}  // NOLINT
  LruError(RegionError e) : LruError(LinkedListError(e)) {}   // NOLINT
  static LruError wrong_size(uint64_t expected, uint64_t found) { return of<Code::WrongSize>(expected, found); }
  static constexpr auto variants() {
    using E = LruError;
    return std::tuple(fields_variant(Code::WrongSize, "WrongSize", named_field("expected", &E::expected),
                                     named_field("found", &E::found)),
                      unit_variant(Code::ZeroCapacity, "ZeroCapacity"), value_variant(Code::Map, "Map", &E::map),
                      value_variant(Code::List, "List", &E::list));
  }
};

}  // namespace qz
