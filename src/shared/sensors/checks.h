// The argument checks every sensor shares.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.h"

namespace qz::sensors {

// A time in microseconds must be finite and not negative (-0.0 passes):
// ValueError "{role} is a number of microseconds that is not negative", the
// role being "a spacing", "a delay", "a round trip" or "an arrival".
inline std::optional<Refusal> refuse_microseconds(double value, std::string_view role) {
  if (std::isfinite(value) && value >= 0.0) return std::nullopt;
  return Refusal::value(std::string(role) + " is a number of microseconds that is not negative");
}

// Exact signed difference a - b of two unsigned times, as a double: both
// times may sit anywhere in the unsigned 64-bit range (near 2^64 a double of
// each time alone would be off by thousands).
inline double signed_difference(uint64_t a, uint64_t b) noexcept {
  return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

}  // namespace qz::sensors
