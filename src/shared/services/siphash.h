// SipHash with C compression rounds per 8-byte block and D finalisation
// rounds, over a whole message at once. SipHash-1-3 names shared-memory
// objects and makes creation tokens; SipHash-2-4 is the reference variant.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz {

namespace detail {

struct SipState {
  uint64_t v0, v1, v2, v3;

  constexpr void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Little-endian load of up to 8 bytes.
inline uint64_t load_le(const uint8_t* p, size_t n) noexcept {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace detail

template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
  detail::SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                     k1 ^ 0x7465646279746573ull};
  const auto* p = static_cast<const uint8_t*>(data);
  auto compress = [&s](uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  const size_t whole = len & ~size_t{7};
  for (size_t at = 0; at < whole; at += 8) compress(detail::load_le(p + at, 8));
  // The last block carries the message length (mod 256) in its top byte.
  compress(detail::load_le(p + whole, len - whole) | (static_cast<uint64_t>(len & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
  return siphash<1, 3>(k0, k1, data, len);
}

}  // namespace qz
