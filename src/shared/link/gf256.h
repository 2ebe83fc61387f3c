// Arithmetic in GF(2^8), the field both codes of the link compute over.
//
// Elements are bytes; addition is XOR; multiplication is polynomial
// multiplication modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11d), whose generator
// is 2. Products and inverses come from two constant tables: GF256_EXP, the
// antilog table, long enough (512 entries) that the plain sum of two
// logarithms indexes it with no reduction modulo 255, and GF256_LOG.
//
// All coding work is gf256_mul_acc: dst[i] ^= c * src[i] over a buffer. Two
// kernels give the same bytes: the log/antilog kernel (kernel 0, the
// reference) and the split-nibble kernel (kernel 7), which multiplies by
// looking the low and high nibble of each byte up in two 16-entry tables,
// 32 bytes per step with AVX2 or 16 with SSSE3 (PSHUFB), whichever the
// processor has, chosen once at run time. The process-wide kernel byte
// starts at 255 ("not chosen"); the first coding operation stores 7.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qz::link {

inline constexpr unsigned kGf256Polynomial = 0x11d;

struct Gf256Tables {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
};

consteval Gf256Tables build_gf256_tables() {
  Gf256Tables t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kGf256Polynomial;
  }
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  t.log[0] = 0;  // a placeholder: every operation tests for zero first
  return t;
}

inline constexpr Gf256Tables kGf256Tables = build_gf256_tables();
inline constexpr const std::array<uint8_t, 512>& GF256_EXP = kGf256Tables.exp;
inline constexpr const std::array<uint8_t, 256>& GF256_LOG = kGf256Tables.log;

constexpr uint8_t gf256_mul(uint8_t a, uint8_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return GF256_EXP[static_cast<unsigned>(GF256_LOG[a]) + GF256_LOG[b]];
}

// The inverse of a non-zero element (the inverse of 1 is 1). Never called
// with 0, which has none; 0 answers 0 rather than read a placeholder.
constexpr uint8_t gf256_inv(uint8_t a) noexcept {
  if (a == 0) return 0;
  return GF256_EXP[255u - GF256_LOG[a]];
}

// ---------------------------------------------------------------- kernels

inline constexpr uint8_t kKernelLogAntilog = 0;
// Kernel numbers 1 to 6 run the log/antilog kernel too (6 names a
// bit-matrix kernel that this code does not keep).
inline constexpr uint8_t kKernelSplitNibble = 7;
inline constexpr uint8_t kKernelUnchosen = 255;

// The process-wide kernel: 7 once chosen. A relaxed atomic byte: its only
// store is 7, so concurrent first uses agree.
uint8_t gf256_kernel() noexcept;
// The byte as it stands, 255 before the first coding operation.
uint8_t gf256_kernel_byte() noexcept;

// dst[i] ^= c * src[i] for every i below n, with the kernel named; c = 0
// changes nothing.
void gf256_mul_acc(uint8_t kernel, uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept;

// The same over min(len(dst), len(src)) bytes.
inline void gf256_mul_acc(uint8_t kernel, std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c) noexcept {
  gf256_mul_acc(kernel, dst.data(), src.data(), std::min(dst.size(), src.size()), c);
}

// With the process-wide kernel.
inline void gf256_mul_acc(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c) noexcept {
  gf256_mul_acc(gf256_kernel(), dst, src, c);
}

// dst[i] ^= src[i]: the product by 1, in 64-byte steps, then 8, then bytes.
void gf256_xor_into(uint8_t* dst, const uint8_t* src, size_t n) noexcept;

// The multiply-accumulate by c that callers use: nothing for 0, a plain XOR
// for 1, else the kernel.
inline void gf256_add_scaled(uint8_t kernel, uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept {
  if (c == 0) return;
  if (c == 1) {
    gf256_xor_into(dst, src, n);
    return;
  }
  gf256_mul_acc(kernel, dst, src, n, c);
}

// The split-nibble kernel's two tables for one coefficient c: low[j] = c * j
// and high[j] = c * 16j. A caller that multiplies by the same coefficients
// over and over (a coder's matrix) builds them once.
struct NibbleTable {
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
  uint8_t c;
};
NibbleTable gf256_nibble_table(uint8_t c) noexcept;

// gf256_mul_acc with the split-nibble kernel and tables built beforehand.
void gf256_mul_acc_table(const NibbleTable& table, uint8_t* dst, const uint8_t* src, size_t n) noexcept;

// How wide a step the split-nibble kernel takes. The widest one this
// processor runs is chosen once; the others stay reachable so tests and the
// benchmark can compare them byte for byte.
enum class NibbleWidth : uint8_t { Bytes, Ssse3, Avx2 };

NibbleWidth widest_nibble_width() noexcept;

// The split-nibble kernel at a given width (one the processor runs).
void gf256_mul_acc_split(NibbleWidth width, uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept;

}  // namespace qz::link
