// The error enumerations of the slot pools: the shared region, the linked
// list over it, and the frame region. Variant names are part of the module's
// external interface (they appear in OSError texts).
#pragma once

#include <string>
#include <tuple>

#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(RegionError, Full, InvalidPtr, PayloadTooLarge, LayoutMismatch, IoError);

// The frame region answers the two variants the rings know it by, printed as
// they print: "LayoutMismatch", "IoError(NotFound)".
QZ_ERROR_FAMILY(FrameRegionError, LayoutMismatch, IoError);

// Region wraps the pool's own error: "Region(Full)".
struct LinkedListError : CompositeError<LinkedListError> {
  enum class Code : uint8_t { Region, InvalidHandle, LayoutMismatch, IoError };
  static constexpr Code InvalidHandle = Code::InvalidHandle;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  RegionError region{};
  IoErrorKind kind = IoErrorKind::Other;

  constexpr LinkedListError() = default;
  constexpr LinkedListError(Code c) : code(c) {}                                       // NOLINT
  constexpr LinkedListError(RegionError e) : code(Code::Region), region(e) {}          // NOLINT
  constexpr LinkedListError(RegionError::Code c) : LinkedListError(RegionError(c)) {}  // NOLINT
  static constexpr auto variants() {
    using E = LinkedListError;
    return std::tuple(value_variant(Code::Region, "Region", &E::region),
                      unit_variant(Code::InvalidHandle, "InvalidHandle"),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"),
                      io_variant(Code::IoError, "IoError", &E::kind));
  }
};

}  // namespace qz
