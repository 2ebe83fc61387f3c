// GF(2^8) arithmetic, the multiply-accumulate kernels and the Reed-Solomon
// block coder.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "shared/link/block_coder.h"
#include "shared/link/gf256.h"

namespace qz::link {
namespace {

using Shard = std::vector<uint8_t>;
using Slots = std::vector<std::optional<Shard>>;

// Carry-less multiplication reduced by 0x11d, bit by bit: the field's
// definition, independent of the tables.
uint8_t slow_mul(uint8_t a, uint8_t b) {
  // x holds a times successive powers of two. For 0x80 times 2, bit 0 of b is clear, the shift
  // makes x 0x100 and the reduction 0x1d, and bit 1 then adds that 0x1d to acc.
  unsigned acc = 0, x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) acc ^= x;
    x <<= 1;
    // Reducing after each shift keeps x below 256, so acc, an XOR of such values, fits in a byte
    // and the cast loses nothing.
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(acc);
}

Shard random_bytes(std::mt19937_64& rng, size_t n) {
  Shard out(n);
  // One draw per byte, so with a fixed seed the contents depend on the order of calls on the
  // shared generator.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(Gf256, TablesAndProductsFollowThePolynomial) {
  EXPECT_EQ(gf256_mul(0x80, 2), 0x1d);
  // Doubling 0x8e gives 0x11c, which reduces by 0x11d to 1.
  EXPECT_EQ(gf256_inv(2), 0x8e);
  EXPECT_EQ(gf256_inv(1), 1);
  // Powers of 2 repeat every 255 entries, so the table must continue past one period: index 510 is
  // 1 again and 511 is 2.
  EXPECT_EQ(GF256_EXP[255], 1);
  EXPECT_EQ(GF256_EXP[510], 1);
  EXPECT_EQ(GF256_EXP[511], 2);
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf256_mul(uint8_t(a), uint8_t(b)), slow_mul(uint8_t(a), uint8_t(b))) << a << " * " << b;
    }
    // Zero has no inverse and is left out.
    if (a != 0) {
      ASSERT_EQ(gf256_mul(uint8_t(a), gf256_inv(uint8_t(a))), 1) << a;
    }
  }
}

// Every kernel and every width this processor runs gives the bytes of the
// definition, for every coefficient, at lengths and offsets around each
// step size.
TEST(Gf256, EveryKernelGivesTheSameBytes) {
  std::vector<NibbleWidth> widths{NibbleWidth::Bytes};
  // A wider kernel is listed only if the processor has the instructions; running it elsewhere
  // would fault. The comparisons rely on the enum being ordered by width.
  if (widest_nibble_width() >= NibbleWidth::Ssse3) widths.push_back(NibbleWidth::Ssse3);
  if (widest_nibble_width() >= NibbleWidth::Avx2) widths.push_back(NibbleWidth::Avx2);
  std::mt19937_64 rng(11);
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1000}) {
    for (size_t offset : {0, 1, 3}) {
      const Shard src = random_bytes(rng, n + offset);
      const Shard start = random_bytes(rng, n + offset);
      for (unsigned c = 0; c < 256; ++c) {
        Shard want = start;
        // Bytes before the offset keep their starting values, and the whole shard is compared, so
        // a kernel that writes ahead of its range fails too.
        for (size_t i = offset; i < n + offset; ++i) want[i] ^= slow_mul(uint8_t(c), src[i]);
        auto check = [&](auto&& run, const char* what) {
          // The kernels XOR into dst, so each run needs a fresh copy; a second run over the same
          // bytes would cancel the first.
          Shard dst = start;
          run(dst.data() + offset, src.data() + offset);
          ASSERT_EQ(dst, want) << what << " c=" << c << " n=" << n << " offset=" << offset;
        };
        for (uint8_t kernel : {uint8_t{0}, uint8_t{3}, uint8_t{6}, kKernelSplitNibble, kKernelUnchosen})
          check([&](uint8_t* d, const uint8_t* s) { gf256_mul_acc(kernel, d, s, n, uint8_t(c)); }, "kernel");
        for (NibbleWidth w : widths)
          check([&](uint8_t* d, const uint8_t* s) { gf256_mul_acc_split(w, d, s, n, uint8_t(c)); }, "width");
        check([&](uint8_t* d, const uint8_t* s) { gf256_add_scaled(kKernelSplitNibble, d, s, n, uint8_t(c)); },
              "scaled");
      }
    }
  }
}

TEST(Gf256, FirstCodingOperationChoosesTheSplitNibbleKernel) {
  const uint8_t before = gf256_kernel_byte();
  // The choice is shared by the process, so a test that ran earlier may already have made it.
  EXPECT_TRUE(before == kKernelUnchosen || before == kKernelSplitNibble);
  auto coder = BlockCoder::make(2, 1);
  Shard a(4, 1), b(4, 2), p(4);
  std::vector<std::span<const uint8_t>> data{a, b};
  std::vector<std::span<uint8_t>> parity{p};
  ASSERT_TRUE(coder->encode(data, parity).ok());
  EXPECT_EQ(gf256_kernel_byte(), kKernelSplitNibble);
}

TEST(BlockCoder, MakeChecksItsShape) {
  // k and r must each be at least 1 and their sum at most 256: 255 + 1 and 128 + 128 just fit, 200
  // + 57 does not.
  EXPECT_TRUE(BlockCoder::make(255, 1));
  EXPECT_TRUE(BlockCoder::make(128, 128));
  EXPECT_TRUE(BlockCoder::make(1, 1));
  EXPECT_FALSE(BlockCoder::make(200, 57));
  EXPECT_FALSE(BlockCoder::make(0, 4));
  EXPECT_FALSE(BlockCoder::make(8, 0));
  auto coder = BlockCoder::make(8, 1);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(coder->parity_entry(0, j), gf256_inv(uint8_t(8 + j))) << j;
}

// Encodes k random shards; answers every slot filled.
Slots encoded(const BlockCoder& coder, std::mt19937_64& rng, size_t len) {
  Slots slots(coder.k() + coder.r());
  std::vector<std::span<const uint8_t>> data;
  std::vector<std::span<uint8_t>> parity;
  for (size_t i = 0; i < coder.k(); ++i) slots[i] = random_bytes(rng, len);
  // The filler must be overwritten: parity accumulated on top of 0xee would rebuild wrong data.
  for (size_t j = 0; j < coder.r(); ++j) slots[coder.k() + j] = Shard(len, 0xee);
  // The spans point into the shards held by the slots, so they are taken only after every slot has
  // its final buffer.
  for (size_t i = 0; i < coder.k(); ++i) data.emplace_back(*slots[i]);
  for (size_t j = 0; j < coder.r(); ++j) parity.emplace_back(*slots[coder.k() + j]);
  // ASSERT_TRUE would not compile here, since it returns void.
  EXPECT_TRUE(coder.encode(data, parity).ok());
  return slots;
}

// Calls `f` with every choice of `r` slots out of `n`, as a mask.
template <class F>
void each_choice(size_t n, size_t r, F&& f) {
  std::vector<bool> mask(n, false);
  // Starting from the lowest ordering makes next_permutation visit each mask once before it wraps
  // and returns false. For n = 3, r = 1 the masks are 001, 010, 100.
  std::fill(mask.end() - static_cast<std::ptrdiff_t>(r), mask.end(), true);
  do f(mask);
  while (std::next_permutation(mask.begin(), mask.end()));
}

struct Shape {
  size_t k, r, len;
};

class EveryLoss : public ::testing::TestWithParam<Shape> {};

TEST_P(EveryLoss, RebuildsTheDataByteForByteWithEachKernel) {
  const Shape s = GetParam();
  std::mt19937_64 rng(s.k * 1000 + s.r);
  for (uint8_t kernel : {kKernelLogAntilog, kKernelSplitNibble}) {
    auto coder = BlockCoder::make(s.k, s.r);
    // Set before encoding, so the kernel under test both makes the parity and rebuilds from it.
    coder->set_kernel(kernel);
    const Slots full = encoded(*coder, rng, s.len);
    // Losing r slots leaves exactly k, the fewest that can be rebuilt from. Shape 10, 4 gives 1001
    // masks.
    each_choice(s.k + s.r, s.r, [&](const std::vector<bool>& lost) {
      Slots slots = full;
      for (size_t i = 0; i < lost.size(); ++i)
        if (lost[i]) slots[i].reset();
      ASSERT_TRUE(coder->reconstruct(slots).ok());
      for (size_t i = 0; i < s.k; ++i) ASSERT_EQ(slots[i], full[i]) << "data shard " << i;
      // Only data is rebuilt; a lost parity slot stays empty.
      for (size_t j = s.k; j < s.k + s.r; ++j) ASSERT_EQ(slots[j].has_value(), !lost[j]) << "parity slot " << j;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EveryLoss,
                         ::testing::Values(Shape{1, 1, 5}, Shape{4, 2, 33}, Shape{8, 2, 130}, Shape{5, 3, 64},
                                           Shape{10, 4, 17}, Shape{3, 5, 40}));

TEST(BlockCoder, WideCodesRebuildFromRandomLosses) {
  std::mt19937_64 rng(5);
  // Each shape fills all 256 slots, too many to try every loss except with r = 1, so three random
  // ones are drawn.
  for (Shape s : {Shape{200, 56, 48}, Shape{128, 128, 16}, Shape{255, 1, 9}}) {
    auto coder = BlockCoder::make(s.k, s.r);
    const Slots full = encoded(*coder, rng, s.len);
    for (int round = 0; round < 3; ++round) {
      std::vector<size_t> order(s.k + s.r);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      Slots slots = full;
      // The shuffled indices are distinct, so exactly r slots are lost.
      for (size_t i = 0; i < s.r; ++i) slots[order[i]].reset();
      ASSERT_TRUE(coder->reconstruct(slots).ok());
      for (size_t i = 0; i < s.k; ++i) ASSERT_EQ(slots[i], full[i]) << s.k << "/" << s.r << " shard " << i;
    }
  }
}

TEST(BlockCoder, EncodeRefusesBadShapesAndLengths) {
  auto coder = BlockCoder::make(2, 1);
  Shard a(8), b(8), p(8), short_one(7), empty;
  using In = std::vector<std::span<const uint8_t>>;
  using Out = std::vector<std::span<uint8_t>>;
  auto encode = [&](In d, Out q) { return coder->encode(d, q); };
  // A wrong number of shards is BadParams; a zero or unequal length, in data or parity, is
  // BadShardLen.
  EXPECT_EQ(encode(In{a}, Out{p}).error(), FecError::BadParams);
  EXPECT_EQ(encode(In{a, b}, Out{}).error(), FecError::BadParams);
  EXPECT_EQ(encode(In{empty, empty}, Out{std::span<uint8_t>(empty)}).error(), FecError::BadShardLen);
  EXPECT_EQ(encode(In{a, short_one}, Out{p}).error(), FecError::BadShardLen);
  EXPECT_EQ(encode(In{a, b}, Out{std::span<uint8_t>(short_one)}).error(), FecError::BadShardLen);
  EXPECT_EQ(fec_error_name(FecError::BadShardLen), "BadShardLen");
}

TEST(BlockCoder, ReconstructOutcomes) {
  std::mt19937_64 rng(9);
  auto coder = BlockCoder::make(4, 2);
  const Slots full = encoded(*coder, rng, 16);

  // Every data slot present: success at once, parity not rebuilt.
  Slots slots = full;
  slots[4].reset();
  slots[5].reset();
  ASSERT_TRUE(coder->reconstruct(slots).ok());
  EXPECT_FALSE(slots[4] || slots[5]);

  // k - 1 present.
  slots = Slots(6);
  slots[0] = full[0], slots[2] = full[2], slots[5] = full[5];
  EXPECT_EQ(coder->reconstruct(slots).error(), FecError::TooFewShards);
  // k present, of length 0.
  slots = Slots{Shard{}, std::nullopt, Shard{}, Shard{}, Shard{}, std::nullopt};
  // Four filled slots would be enough by count, but empty shards give TooFewShards here, where
  // encode answers BadShardLen.
  EXPECT_EQ(coder->reconstruct(slots).error(), FecError::TooFewShards);
  // Two chosen shards of different lengths.
  slots = full;
  slots[1].reset();
  // With slot 1 lost, slots 0, 2, 3 and 4 are used, and slot 3 now has 17 bytes against 16.
  slots[3]->push_back(0);
  EXPECT_EQ(coder->reconstruct(slots).error(), FecError::BadShardLen);
  // One slot short of k + r.
  slots = full;
  slots.pop_back();
  EXPECT_EQ(coder->reconstruct(slots).error(), FecError::BadParams);

  // With k + 1 present, the last present slot is not read: neither its
  // length nor its bytes matter.
  slots = full;
  slots[0].reset();
  // Slots 1 to 4 already supply the four shards needed.
  slots[5] = Shard(3, 0x55);
  ASSERT_TRUE(coder->reconstruct(slots).ok());
  EXPECT_EQ(slots[0], full[0]);
}

}  // namespace
}  // namespace qz::link
