// The error enumerations of families not yet built that wrap a built
// family's errors: the universal set's (the hash map). They sit above the families
// they wrap, never in the shared services; each moves to its own family's
// folder when that family is built.
// Names and field names are part of the module's external interface (they
// appear in OSError texts).
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/hash_map/errors.h"
#include "shared/services/error_family.h"
#include "shared/services/family_errors.h"

namespace qz {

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
