/*
 * Builds the one error that carries two numbers with its code.
 */
#include "shared/capacity_ring/errors.h"

namespace qz {

CapacityRingError CapacityRingError::cannot_shrink_in_flight(uint64_t in_flight, uint64_t new_capacity) {
  return of<Code::CannotShrinkInFlight>(in_flight, new_capacity);
}

}  // namespace qz
