// Bloom filters small enough to sit beside a value in process memory:
// `TinyBloomBits`, one 64-bit word with four bits per key, and
// `FineBloomBits`, four words (256 bits) with eight bits per key. Plain
// values with no sharing of their own: whoever holds one keeps its
// read-modify-write whole (the binding's exclusive borrow does).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/services/sketch_hash.h"

namespace qz::bloom {

inline constexpr uint64_t kKeyHashMultiplier = 0x517cc1b727220a95ULL;
inline constexpr uint64_t kSeed1 = 0xb8bcabbf6d0be60aULL;
inline constexpr uint64_t kSeed2 = 0x12a64c201d1083ceULL;

// One multiply and one rotation per 8 bytes of key, one per trailing byte.
inline uint64_t key_hash(const uint8_t* data, size_t len, uint64_t seed) noexcept {
  uint64_t h = (static_cast<uint64_t>(len) ^ seed) * kKeyHashMultiplier;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);  // little-endian on every supported target
    h = (w ^ std::rotl(h, 5)) * kKeyHashMultiplier;
  }
  for (; i < len; ++i) h = (static_cast<uint64_t>(data[i]) ^ std::rotl(h, 5)) * kKeyHashMultiplier;
  return h;
}

class TinyBloomBits {
 public:
  static constexpr uint64_t kSuggestedCapacity = 8;

  constexpr TinyBloomBits() = default;
  explicit constexpr TinyBloomBits(uint64_t word) noexcept : word_(word) {}

  // The low six bits of each 16-bit quarter of the finalized hash.
  static std::array<unsigned, 4> positions(const uint8_t* key, size_t len) noexcept {
    uint64_t f = sketch::fmix64(key_hash(key, len, kSeed1));
    return {static_cast<unsigned>(f & 63), static_cast<unsigned>((f >> 16) & 63),
            static_cast<unsigned>((f >> 32) & 63), static_cast<unsigned>((f >> 48) & 63)};
  }

  void insert(const uint8_t* key, size_t len) noexcept {
    for (unsigned p : positions(key, len)) word_ |= uint64_t{1} << p;
  }
  bool contains(const uint8_t* key, size_t len) const noexcept {
    for (unsigned p : positions(key, len))
      if ((word_ & (uint64_t{1} << p)) == 0) return false;
    return true;
  }

  uint64_t word() const noexcept { return word_; }
  unsigned set_bits() const noexcept { return static_cast<unsigned>(std::popcount(word_)); }

  // (1 - e^(-4 n / 64))^4: the expected share of wrong yeses once n keys are in.
  static double false_positive_rate(uint64_t keys) noexcept {
    return std::pow(1.0 - std::exp(-4.0 * static_cast<double>(keys) / 64.0), 4.0);
  }

 private:
  uint64_t word_ = 0;
};

class FineBloomBits {
 public:
  static constexpr uint64_t kSuggestedCapacity = 32;

  // The low byte of each 16-bit quarter of two finalized hashes.
  static std::array<unsigned, 8> positions(const uint8_t* key, size_t len) noexcept {
    uint64_t f1 = sketch::fmix64(key_hash(key, len, kSeed1));
    uint64_t f2 = sketch::fmix64(key_hash(key, len, kSeed2));
    std::array<unsigned, 8> out{};
    for (unsigned q = 0; q < 4; ++q) {
      out[q] = static_cast<unsigned>((f1 >> (16 * q)) & 255);
      out[q + 4] = static_cast<unsigned>((f2 >> (16 * q)) & 255);
    }
    return out;
  }

  void insert(const uint8_t* key, size_t len) noexcept {
    for (unsigned p : positions(key, len)) words_[p >> 6] |= uint64_t{1} << (p & 63);
  }
  bool contains(const uint8_t* key, size_t len) const noexcept {
    for (unsigned p : positions(key, len))
      if ((words_[p >> 6] & (uint64_t{1} << (p & 63))) == 0) return false;
    return true;
  }

  const std::array<uint64_t, 4>& words() const noexcept { return words_; }

 private:
  std::array<uint64_t, 4> words_{};
};

}  // namespace qz::bloom
