// The sketches' error enumerations. Variant order is declaration order;
// names appear in OSError texts.
#pragma once

#include "shared/arrays/errors.h"
#include "shared/services/error_family.h"

namespace qz {

// The plain filter's errors: its header file's, or its bit file's (BitVec).
struct BloomFilterError : CompositeError<BloomFilterError> {
  enum class Code : uint8_t { BitVec, LayoutMismatch, InvalidConfig, IoError };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  static constexpr Code InvalidConfig = Code::InvalidConfig;
  Code code{};
  BitVecError bitvec{};
  IoErrorKind kind = IoErrorKind::Other;

  BloomFilterError() = default;
  BloomFilterError(Code c) : code(c) {}  // NOLINT
  BloomFilterError(BitVecError e) : code(Code::BitVec), bitvec(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = BloomFilterError;
    return std::tuple(value_variant(Code::BitVec, "BitVec", &E::bitvec), unit_variant(Code::LayoutMismatch, "LayoutMismatch"),
                      unit_variant(Code::InvalidConfig, "InvalidConfig"), io_variant(Code::IoError, "IoError", &E::kind));
  }
};


QZ_ERROR_FAMILY(BlockedBloomFilterError, LayoutMismatch, InvalidConfig, IoError);
// InvalidConfig is never made: a zero depth or width is refused as ValueError.
QZ_ERROR_FAMILY(CountMinSketchError, InvalidConfig, LayoutMismatch, IoError);
// InvalidPrecision is never made: a precision out of range is a ValueError.
QZ_ERROR_FAMILY(HyperLogLogError, InvalidPrecision, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HistogramError, EmptyBoundaries, NonMonotonicBoundaries, LayoutMismatch, OutOfBounds, IoError);
QZ_ERROR_FAMILY(ReservoirError, PayloadTooLarge, LayoutMismatch, IoError);

}  // namespace qz
