// Building blocks of file layouts: the line (kFileLine) that keeps shared
// words written by different sides apart, checked layout arithmetic, and the
// one way shared words in a mapping are reached.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/cache_line.h"

namespace qz {

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

// a + b, or nothing when the sum wraps.
constexpr std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) noexcept {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a * b, or nothing when the product wraps.
constexpr std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a * b + c, or nothing when it wraps or does not fit a signed 64-bit length
// (the largest mapping or file length the system can express).
constexpr std::optional<uint64_t> checked_length(uint64_t a, uint64_t b, uint64_t c) noexcept {
  auto product = checked_mul(a, b);
  if (!product) return std::nullopt;
  auto sum = checked_add(*product, c);
  if (!sum || *sum > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return sum;
}

// A word of a mapping that other threads or processes may touch. Every access
// names its order; a "plain" access of a shared word is a relaxed one.
template <class T>
inline std::atomic_ref<T> shared_word(T& word) noexcept {
  return std::atomic_ref<T>(word);
}

}  // namespace qz
