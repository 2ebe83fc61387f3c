// The error enumerations of the handle table and the tower. Variant order is
// declaration order; names appear in OSError texts.
#pragma once

#include <cstdint>

#include "shared/regions/errors.h"
#include "shared/services/error_family.h"

namespace qz {

// PayloadTooLarge is kept for the family's later classes: the table refuses a
// value past 44 bytes as ValueError before it reaches the file.
QZ_ERROR_FAMILY(HandleTableError, LayoutMismatch, PayloadTooLarge, Full, IoError);

// The tower's errors: a path or value of the wrong size, a path with a nil
// number, a level that no longer names the next number, or a level's region.
struct TowerError : CompositeError<TowerError> {
  enum class Code : uint8_t { WrongSize, NilAtLevel, BrokenAtLevel, Region };
  static constexpr Code WrongSize = Code::WrongSize;
  static constexpr Code NilAtLevel = Code::NilAtLevel;
  static constexpr Code BrokenAtLevel = Code::BrokenAtLevel;
  Code code{};
  uint64_t expected = 0;
  uint64_t found = 0;
  uint64_t level = 0;
  RegionError region{};

  TowerError() = default;
  TowerError(Code c) : code(c) {}  // NOLINT
  TowerError(RegionError e) : code(Code::Region), region(e) {}  // NOLINT
  static TowerError wrong_size(uint64_t expected, uint64_t found) { return of<Code::WrongSize>(expected, found); }
  static TowerError at_level(Code c, uint64_t level) {
    TowerError e(c);
    e.level = level;
    return e;
  }
  static constexpr auto variants() {
    using E = TowerError;
    return std::tuple(fields_variant(Code::WrongSize, "WrongSize", named_field("expected", &E::expected),
                                     named_field("found", &E::found)),
                      value_variant(Code::NilAtLevel, "NilAtLevel", &E::level),
                      value_variant(Code::BrokenAtLevel, "BrokenAtLevel", &E::level),
                      value_variant(Code::Region, "Region", &E::region));
  }
};

}  // namespace qz
