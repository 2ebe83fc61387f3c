// The error enumerations of the cells family: the versioned cell, the
// compute-once value and its wait, and the rate limiter. (The atomic is a
// typed cell and answers the typed cell's AtomicError.) Variant order is
// declaration order; names appear in OSError texts. Some variants are never
// produced (NotInitialized, InsufficientTokens, Timeout, InvalidConfig): a
// refused take answers False, and a cell is whole from its creation on.
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/services/error_family.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

QZ_ERROR_FAMILY(CellError, LayoutMismatch, PayloadTooLarge, NotInitialized, IoError);
QZ_ERROR_FAMILY(LazyValueError, LayoutMismatch, PayloadTooLarge, IoError);
QZ_ERROR_FAMILY(LazyWaitError, TimedOut, ClaimantGone, ClaimAbandoned);

struct RateLimiterError : CompositeError<RateLimiterError> {
  enum class Code : uint8_t { InsufficientTokens, Timeout, InvalidConfig, LayoutMismatch, IoError };
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code InvalidConfig = Code::InvalidConfig;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  uint32_t available = 0;
  uint32_t requested = 0;
  IoErrorKind kind = IoErrorKind::Other;

  RateLimiterError() = default;
  RateLimiterError(Code c) : code(c) {}  // NOLINT
  static RateLimiterError insufficient_tokens(uint32_t available, uint32_t requested);
  static constexpr auto variants() {
    using E = RateLimiterError;
    return std::tuple(fields_variant(Code::InsufficientTokens, "InsufficientTokens",
                                     named_field("available", &E::available),
                                     named_field("requested", &E::requested)),
                      unit_variant(Code::Timeout, "Timeout"), unit_variant(Code::InvalidConfig, "InvalidConfig"),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"), io_variant(Code::IoError, "IoError", &E::kind));
  }
};

}  // namespace qz
