// The sketches' error enumerations. Variant order is declaration order;
// names appear in OSError texts.
#pragma once

#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(BlockedBloomFilterError, LayoutMismatch, InvalidConfig, IoError);
// InvalidConfig is never made: a zero depth or width is refused as ValueError.
QZ_ERROR_FAMILY(CountMinSketchError, InvalidConfig, LayoutMismatch, IoError);
// InvalidPrecision is never made: a precision out of range is a ValueError.
QZ_ERROR_FAMILY(HyperLogLogError, InvalidPrecision, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HistogramError, EmptyBoundaries, NonMonotonicBoundaries, LayoutMismatch, OutOfBounds, IoError);
QZ_ERROR_FAMILY(ReservoirError, PayloadTooLarge, LayoutMismatch, IoError);

}  // namespace qz
