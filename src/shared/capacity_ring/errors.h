// The capacity ring's error: a capacity no ring can have, a morph that would
// drop items in flight, or the adaptive ring's failure (building, attaching
// or shaping a backing) or registration error, printed inside Ring(...) and
// Adaptive(...).
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/ring/errors.h"
#include "shared/services/error_family.h"

namespace qz {

struct CapacityRingError : CompositeError<CapacityRingError> {
  enum class Code : uint8_t { InvalidCapacity, CannotShrinkInFlight, Ring, Adaptive };
  static constexpr Code InvalidCapacity = Code::InvalidCapacity;
  Code code{};
  uint64_t in_flight = 0;
  uint64_t new_capacity = 0;
  AdaptiveRingError ring{};
  AdaptiveError adaptive{};

  CapacityRingError() = default;
  CapacityRingError(Code c) : code(c) {}  // NOLINT
  CapacityRingError(AdaptiveRingError e) : code(Code::Ring), ring(e) {}  // NOLINT
  CapacityRingError(AdaptiveError e) : code(Code::Adaptive), adaptive(e) {}  // NOLINT
  static CapacityRingError cannot_shrink_in_flight(uint64_t in_flight, uint64_t new_capacity);
  static constexpr auto variants() {
    using E = CapacityRingError;
    return std::tuple(unit_variant(Code::InvalidCapacity, "InvalidCapacity"),
                      fields_variant(Code::CannotShrinkInFlight, "CannotShrinkInFlight",
                                     named_field("in_flight", &E::in_flight),
                                     named_field("new_capacity", &E::new_capacity)),
                      value_variant(Code::Ring, "Ring", &E::ring), value_variant(Code::Adaptive, "Adaptive", &E::adaptive));
  }
};

}  // namespace qz
