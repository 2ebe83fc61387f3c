// The cache-line size that keeps words written by different threads or
// processes apart.
#pragma once

#include <cstddef>

namespace qz {

inline constexpr std::size_t kCacheLine = 64;

}  // namespace qz
