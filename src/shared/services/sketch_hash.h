// The double hashing every mapped sketch derives its positions from.
//
// An item's bytes become two 64-bit words (h1, h2): two FNV-1a passes from
// different offset bases, each finished by MurmurHash3's 64-bit finalizer.
// Probe i is g(i) = h1 + i * h2 (mod 2^64), made by one addition from the
// one before, and a probe word is mapped to [0, n) by the high half of the
// 128-bit product g * n: no division, and every process derives the same
// positions from the same bytes (no seed, no length prefix).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::sketch {

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
// The standard offset basis with its two 32-bit halves swapped.
inline constexpr uint64_t kFnvOffsetSwapped = 0x84222325cbf29ce4ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr uint64_t fmix64(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct Hashes {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  bool operator==(const Hashes&) const = default;
};

// The two FNV-1a passes run side by side over the bytes.
constexpr Hashes sketch_hashes(const uint8_t* data, size_t len) noexcept {
  uint64_t a = kFnvOffset;
  uint64_t b = kFnvOffsetSwapped;
  for (size_t i = 0; i < len; ++i) {
    a = (a ^ data[i]) * kFnvPrime;
    b = (b ^ data[i]) * kFnvPrime;
  }
  return Hashes{fmix64(a), fmix64(b)};
}

// g mapped to [0, n) proportionally: the upper 64 bits of g * n (n >= 1).
constexpr uint64_t reduce_range(uint64_t g, uint64_t n) noexcept {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(g) * n) >> 64);
}

}  // namespace qz::sketch
