/*
 * Adds a constant multiple of one byte buffer into another, in steps as wide as the processor
 * allows. The split-nibble path takes two small tables for the coefficient and runs the AVX2 loop,
 * the SSSE3 loop and the log/antilog loop in turn; each vector loop returns how many bytes it
 * finished, and the next starts there. The multiplying entry points turn a zero coefficient away,
 * because the log/antilog loop takes its logarithm untested. The kernel byte and the chosen width
 * are process-wide and settle on first use.
 */
#include "shared/link/gf256.h"

#include <atomic>
#include <cstring>

#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_GF256_X86 1
#else
#define QZ_GF256_X86 0
#endif

namespace qz::link {

namespace {

// Relaxed: the byte goes once from 255 to 7 and nothing is published with it.
std::atomic<uint8_t> process_kernel{kKernelUnchosen};
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// ---------------------------------------------------------------- log/antilog

void mul_acc_log_antilog(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept {
  // Needs c != 0: GF256_LOG[0] holds 0, which is also the logarithm of 1. The largest sum of two
  // logarithms is 254 + 254 = 508, within the 512 entries of GF256_EXP.
  const unsigned lc = GF256_LOG[c];
  auto one = [&](size_t i) {
    const uint8_t s = src[i];
    // Without the test a zero byte would add c itself, since its logarithm reads as 0.
    if (s != 0) dst[i] ^= GF256_EXP[lc + GF256_LOG[s]];
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    one(i);
    one(i + 1);
    one(i + 2);
    one(i + 3);
    one(i + 4);
    one(i + 5);
    one(i + 6);
    one(i + 7);
  }
  for (; i < n; ++i) one(i);
}

// ---------------------------------------------------------------- split nibble

using NibbleTables = NibbleTable;

NibbleTables nibble_tables(uint8_t c) noexcept {
  NibbleTables t;
  t.c = c;
  for (unsigned j = 0; j < 16; ++j) {
    // Multiplication distributes over XOR, so c * s is low[s & 15] ^ high[s >> 4]. For c = 2 and s
    // = 0x93, low[3] = 0x06 and high[9] = 0x3d, giving 0x3b.
    t.low[j] = gf256_mul(c, static_cast<uint8_t>(j));
    t.high[j] = gf256_mul(c, static_cast<uint8_t>(j << 4));
  }
  return t;
}

void mul_acc_nibble_bytes(const NibbleTables& t, uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) dst[i] ^= static_cast<uint8_t>(t.low[src[i] & 15] ^ t.high[src[i] >> 4]);
}

#if QZ_GF256_X86

// 16 bytes per step: PSHUFB looks sixteen nibbles up at once.
__attribute__((target("ssse3"))) size_t mul_acc_nibble_ssse3(const NibbleTables& t, uint8_t* dst,
                                                              const uint8_t* src, size_t n) noexcept {
  // The aligned load relies on the alignas(16) of the tables; src and dst may have any alignment.
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high));
  const __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_and_si128(s, mask);
    // The shift works on 64-bit lanes, so bits of the neighbouring byte slide into each upper
    // nibble. The mask clears them; a byte left with its top bit set would make PSHUFB answer 0.
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    const __m128i product = _mm_xor_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), product));
  }
  return i;
}

// 32 bytes per step (two steps per pass of the loop, so that two lookups
// are in flight): the tables are broadcast to both 16-byte lanes, since
// VPSHUFB looks up within each lane.
__attribute__((target("avx2"))) size_t mul_acc_nibble_avx2(const NibbleTables& t, uint8_t* dst,
                                                            const uint8_t* src, size_t n) noexcept {
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high)));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  auto step = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
    const __m256i lo = _mm256_and_si256(s, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
    const __m256i product = _mm256_xor_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
    __m256i* d = reinterpret_cast<__m256i*>(dst + at);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), product));
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    step(i);
    step(i + 32);
  }
  // Runs at most once, leaving under 32 bytes to the caller.
  for (; i + 32 <= n; i += 32) step(i);
  return i;
}

// Handles whole 64-byte blocks only and returns their total length; the caller finishes the rest.
__attribute__((target("avx2"))) size_t xor_avx2(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    const __m256i* s = reinterpret_cast<const __m256i*>(src + i);
    const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_loadu_si256(s));
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(d + 1), _mm256_loadu_si256(s + 1));
    _mm256_storeu_si256(d, a);
    _mm256_storeu_si256(d + 1, b);
  }
  return i;
}

#endif  // QZ_GF256_X86

NibbleWidth choose_width() noexcept {
#if QZ_GF256_X86
  if (platform::cpu_has_avx2()) return NibbleWidth::Avx2;
  if (platform::cpu_has_ssse3()) return NibbleWidth::Ssse3;
#endif
  return NibbleWidth::Bytes;
}

void mul_acc_split(NibbleWidth width, const NibbleTables& t, uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  const uint8_t c = t.c;
  size_t done = 0;
#if QZ_GF256_X86
  // The AVX2 width goes through both loops: for n = 117 the first does 96 bytes, the second 16,
  // and 5 are left for the tail. With the Bytes width done stays 0 and the log/antilog loop takes
  // the whole buffer.
  if (width == NibbleWidth::Avx2) done = mul_acc_nibble_avx2(t, dst, src, n);
  if (width != NibbleWidth::Bytes) done += mul_acc_nibble_ssse3(t, dst + done, src + done, n - done);
#else
  (void)width;
#endif
  // The tail, under 16 bytes, by the log/antilog rule.
  if (done < n) mul_acc_log_antilog(dst + done, src + done, n - done, c);
}

}  // namespace

uint8_t gf256_kernel_byte() noexcept { return process_kernel.load(std::memory_order_relaxed); }

uint8_t gf256_kernel() noexcept {
  uint8_t k = process_kernel.load(std::memory_order_relaxed);
  if (k == kKernelUnchosen) {
    k = kKernelSplitNibble;
    process_kernel.store(k, std::memory_order_relaxed);
  }
  return k;
}

NibbleWidth widest_nibble_width() noexcept {
  // A local static is initialised once even when several threads make the first call together.
  static const NibbleWidth width = choose_width();
  return width;
}

void gf256_mul_acc_split(NibbleWidth width, uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept {
  if (c == 0 || n == 0) return;
  // Bytes has its own loop here so that the nibble tables are really used; mul_acc_split would
  // give the whole buffer to the log/antilog loop.
  if (width == NibbleWidth::Bytes) {
    mul_acc_nibble_bytes(nibble_tables(c), dst, src, n);
    return;
  }
  mul_acc_split(width, nibble_tables(c), dst, src, n);
}

NibbleTable gf256_nibble_table(uint8_t c) noexcept { return nibble_tables(c); }

void gf256_mul_acc_table(const NibbleTable& table, uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  if (table.c == 0 || n == 0) return;
  mul_acc_split(widest_nibble_width(), table, dst, src, n);
}

void gf256_mul_acc(uint8_t kernel, uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) noexcept {
  if (c == 0 || n == 0) return;
  // Only 255 is replaced by the process-wide choice. Any other number except 7 falls through to
  // the log/antilog loop.
  if (kernel == kKernelUnchosen) kernel = gf256_kernel();
  if (kernel == kKernelSplitNibble) {
    mul_acc_split(widest_nibble_width(), nibble_tables(c), dst, src, n);
    return;
  }
  mul_acc_log_antilog(dst, src, n, c);
}

void gf256_xor_into(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  size_t i = 0;
#if QZ_GF256_X86
  if (widest_nibble_width() == NibbleWidth::Avx2) i = xor_avx2(dst, src, n);
#endif
  // After xor_avx2 under 64 bytes are left, so this loop does nothing then. The copies through
  // memcpy allow any alignment and avoid reading bytes through a uint64_t pointer.
  for (; i + 64 <= n; i += 64) {
    uint64_t a[8], b[8];
    std::memcpy(a, dst + i, 64);
    std::memcpy(b, src + i, 64);
    for (int w = 0; w < 8; ++w) a[w] ^= b[w];
    std::memcpy(dst + i, a, 64);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace qz::link
