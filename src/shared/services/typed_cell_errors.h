// The typed cell's error enumeration, which the families built on typed
// cells (semaphores, barriers) wrap as their Atomic(...) variant.
#pragma once

#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(AtomicError, IoError, LayoutMismatch);

}  // namespace qz
