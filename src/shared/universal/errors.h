// The universal set's error enumeration. Its names and the printed form of
// the map error it wraps appear in OSError texts.
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/hash_map/errors.h"
#include "shared/services/error_family.h"

namespace qz {

// InvalidStrategy   the state word's strategy byte is neither 0 nor 1
// IoError(kind)     the state file could not be created, opened or mapped
// LayoutMismatch    the state file has another tag, capacity or size
// VecError          a list backing could not be made, opened or checked, or
//                   a move lost its race; carries nothing
// MapError(error)   a map backing could not be made, opened or checked, or
//                   refused a value for another reason than being full
// Full              no free place or slot
// VersionExhausted  no backing number is left
struct UniversalError : CompositeError<UniversalError> {
  enum class Code : uint8_t { InvalidStrategy, IoError, LayoutMismatch, VecError, MapError, Full, VersionExhausted };
  static constexpr Code InvalidStrategy = Code::InvalidStrategy;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  static constexpr Code VecError = Code::VecError;
  static constexpr Code Full = Code::Full;
  static constexpr Code VersionExhausted = Code::VersionExhausted;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;
  HashMapError map{};

  UniversalError() = default;
  UniversalError(Code c) : code(c) {}  // NOLINT: a variant converts to its family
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
