#include "shared/capacity_ring/errors.h"

namespace qz {

CapacityRingError CapacityRingError::cannot_shrink_in_flight(uint64_t in_flight, uint64_t new_capacity) {
  CapacityRingError e(Code::CannotShrinkInFlight);
  e.in_flight = in_flight;
  e.new_capacity = new_capacity;
  return e;
}

}  // namespace qz
