// Conversions the filters' sizing rules share: a double to an unsigned
// integer, saturating at the type's limits (NaN and negatives give 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qz::bloom {

template <class U>
U saturate(double x) noexcept {
  if (!(x > 0)) return 0;
  // 2^bits as a double: anything at or above it does not fit.
  const double limit = std::ldexp(1.0, std::numeric_limits<U>::digits);
  if (x >= limit) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kLn2Squared = 0.4804530139182014;

}  // namespace qz::bloom
