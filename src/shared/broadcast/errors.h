// The broadcast ring's error enumeration. Full and Empty are answers (False,
// None) at the Python surface; the rest are OSError texts.
#pragma once

#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(BroadcastRingError, Full, Empty, NoConsumerSlot, InvalidConsumer, PayloadTooLarge,
                LayoutMismatch, IoError);

}  // namespace qz
