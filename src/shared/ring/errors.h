// The ring family's errors and its shapes.
//
// AdaptiveRingError is the error of every ring of the family: the SPSC ring,
// the cell-sequence ring and the adaptive ring built on them. AdaptiveError
// is the adaptive ring's registration error. Both print by variant name.
#pragma once

#include <string_view>

#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(AdaptiveRingError, Full, Empty, LayoutMismatch, PayloadTooLarge, NotStamped,
                NotDrainer, StaleBacklog, IoError);
QZ_ERROR_FAMILY(AdaptiveError, TooManyProducers, TooManyConsumers, GrowthFailed);

// The shapes of an adaptive ring, printed by name.
enum class RingShape : uint8_t { Spsc, Mpsc, Mpmc, Vyukov };
inline constexpr uint8_t kRingShapeCount = 4;
std::string_view ring_shape_name(RingShape s) noexcept;

}  // namespace qz
