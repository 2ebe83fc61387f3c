// The sliding random linear code: repair symbols, their recovery, the
// membership rule, and the decoder's horizon, pruning and limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "shared/link/gf256.h"
#include "shared/link/rlc_code.h"
#include "shared/link/sequence.h"

namespace qz::link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes symbol_of(size_t s, uint32_t seed) {
  Bytes b(s);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

Bytes scaled(const Bytes& b, uint8_t c) {
  Bytes out(b.size());
  for (size_t i = 0; i < b.size(); ++i) out[i] = gf256_mul(b[i], c);
  return out;
}

RepairRow row_of(const RepairSymbol& r) {
  return RepairRow{Bytes(r.payload.begin(), r.payload.end()), r.repair_index, r.first, r.window, r.flags};
}

TEST(RlcCode, CoefficientsAreDistinctAndNotZero) {
  std::set<uint8_t> seen(RLC_COEFFICIENTS.begin(), RLC_COEFFICIENTS.end());
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.count(0), 0u);
  EXPECT_EQ(RLC_COEFFICIENTS[3], 5);
  EXPECT_EQ(RLC_COEFFICIENTS[63], 34);
}

TEST(RlcCode, FourthSymbolMakesTheRepairAndItRecoversTheMissingOne) {
  constexpr size_t S = 102;
  RlcEncoder enc(S);
  enc.window_limit = 4;
  enc.step = 4;
  enc.density = 15;
  const Bytes a = symbol_of(S, 1), b = symbol_of(S, 2), c = symbol_of(S, 3), d = symbol_of(S, 4);
  EXPECT_FALSE(enc.add_source(a).repair.has_value());
  EXPECT_FALSE(enc.add_source(b).repair.has_value());
  EXPECT_FALSE(enc.add_source(c).repair.has_value());
  EncodedSource last = enc.add_source(d);
  EXPECT_EQ(last.sequence, 3u);
  ASSERT_TRUE(last.repair.has_value());
  const RepairSymbol& r = *last.repair;
  EXPECT_EQ(r.repair_index, 0u);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.window, 4);
  EXPECT_EQ(r.flags, 0x1F);
  Bytes expected = scaled(a, 5);
  for (const auto& [sym, coef] : {std::pair{&b, 3}, {&c, 2}, {&d, 1}}) {
    Bytes t = scaled(*sym, static_cast<uint8_t>(coef));
    for (size_t i = 0; i < S; ++i) expected[i] ^= t[i];
  }
  EXPECT_EQ(Bytes(r.payload.begin(), r.payload.end()), expected);

  RlcDecoder dec(S);
  dec.add_row(row_of(r));
  dec.add_source(0, a);
  dec.add_source(2, c);
  dec.add_source(3, d);
  EXPECT_EQ(dec.decode(), std::vector<uint64_t>{1});
  EXPECT_EQ(Bytes(dec.symbol(1).begin(), dec.symbol(1).end()), b);
  EXPECT_EQ(dec.rows(), 0u);  // complete: dropped
}

TEST(RlcCode, DensityZeroTakesEverySixteenth) {
  for (size_t k = 0; k < 70; ++k) EXPECT_EQ(rlc_takes_part(k, 0), k == 0 || k == 16 || k == 32 || k == 48) << k;
  for (size_t k = 0; k < 70; ++k) EXPECT_EQ(rlc_takes_part(k, 15), k <= 63) << k;
  // w = 20 at d = 0: only distances 0 and 16 (sequences 19 and 3) take part.
  constexpr size_t S = 16;
  RlcEncoder enc(S);
  enc.window_limit = 20;
  enc.step = 20;
  enc.density = 0;
  std::vector<Bytes> syms;
  std::optional<RepairSymbol> r;
  Bytes payload;
  for (uint32_t i = 0; i < 20; ++i) {
    syms.push_back(symbol_of(S, 10 + i));
    auto e = enc.add_source(syms.back());
    if (e.repair) payload.assign(e.repair->payload.begin(), e.repair->payload.end()), r = e.repair;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->flags, 0x10);
  Bytes expected = scaled(syms[3], RLC_COEFFICIENTS[16]);
  for (size_t i = 0; i < S; ++i) expected[i] ^= syms[19][i];
  EXPECT_EQ(payload, expected);
}

TEST(RlcCode, FirstCopyStaysAndRowsBelowTheHorizonGo) {
  constexpr size_t S = 8;
  RlcDecoder dec(S);
  EXPECT_TRUE(dec.add_source(5, Bytes(S, 1)));
  EXPECT_TRUE(dec.add_source(5, Bytes(S, 2)));
  EXPECT_EQ(dec.symbol(5)[0], 1);
  // A row over 0..9 with 3 missing, then highest jumps far ahead: the row
  // falls behind the cut-off and is given up without yielding anything.
  dec.add_row(RepairRow{Bytes(S, 9), 0, 0, 10, 0x1F});
  dec.add_source(400, Bytes(S, 3));
  EXPECT_TRUE(dec.decode().empty());
  EXPECT_EQ(dec.rows(), 0u);
  // A row reaching below the cut-off yields nothing this pass but stays.
  dec.add_row(RepairRow{Bytes(S, 9), 1, 270, 4, 0x1F});  // cut-off is 400 - 128 = 272
  EXPECT_TRUE(dec.decode().empty());
  EXPECT_EQ(dec.rows(), 1u);
}

TEST(RlcCode, PruneResetAndSpan) {
  constexpr size_t S = 4;
  RlcDecoder dec(S);
  for (uint64_t s = 0; s < 10; ++s) dec.add_source(s, Bytes(S, static_cast<uint8_t>(s)));
  dec.add_row(RepairRow{Bytes(S, 0), 0, 4, 4, 0x1F});  // 4..7
  dec.add_row(RepairRow{Bytes(S, 0), 1, 8, 4, 0x1F});  // 8..11
  dec.prune(6);  // no row ends by 6; the lowest first is 4
  EXPECT_FALSE(dec.holds(3));
  EXPECT_TRUE(dec.holds(4));
  dec.prune(9);  // the row 4..7 goes; the lowest first is now 8
  EXPECT_EQ(dec.rows(), 1u);
  EXPECT_FALSE(dec.holds(7));
  EXPECT_TRUE(dec.holds(8));
  dec.add_source(10, Bytes(S, 10));
  dec.prune(12, 3);  // the row 8..11 goes; symbols 9 to 11, within reach of 12, stay
  EXPECT_EQ(dec.rows(), 0u);
  EXPECT_FALSE(dec.holds(8));
  EXPECT_TRUE(dec.holds(9));
  EXPECT_TRUE(dec.holds(10));
  EXPECT_FALSE(dec.add_source(9 + RlcDecoder::kMaxSpan, Bytes(S, 1)));  // too wide a span
  dec.reset(1000);
  EXPECT_EQ(dec.known(), 0u);
  EXPECT_EQ(dec.rows(), 0u);
  EXPECT_EQ(dec.highest(), 1000u);
  EXPECT_TRUE(dec.add_source(1000 + RlcDecoder::kMaxSpan, Bytes(S, 1)));
}

TEST(RlcCode, RowLimitDropsTheOldest) {
  RlcDecoder dec(4, 3);
  for (uint32_t i = 0; i < 5; ++i) dec.add_row(RepairRow{Bytes(4, 0), i, 10 * i, 4, 0x1F});
  EXPECT_EQ(dec.rows(), 3u);
}

// A stream through random loss: whatever the repairs can rebuild comes back
// byte for byte, and with a repair per two sources at 10% loss that is
// nearly everything.
TEST(RlcCode, RandomLossIsRepaired) {
  constexpr size_t S = 64;
  for (uint8_t density : {uint8_t{15}, uint8_t{4}}) {
    RlcEncoder enc(S);
    enc.window_limit = 32;
    enc.step = 2;
    enc.density = density;
    RlcDecoder dec(S);
    std::mt19937 g(7);
    std::vector<Bytes> sent;
    size_t lost = 0, rebuilt = 0;
    for (uint32_t i = 0; i < 4000; ++i) {
      sent.push_back(symbol_of(S, 1000 + i));
      auto e = enc.add_source(sent.back());
      if (g() % 10 != 0) dec.add_source(e.sequence, sent.back());
      else ++lost;
      if (e.repair && g() % 10 != 0) dec.add_row(row_of(*e.repair));
      for (uint64_t s : dec.decode()) {
        ++rebuilt;
        ASSERT_EQ(Bytes(dec.symbol(s).begin(), dec.symbol(s).end()), sent[s]) << s;
      }
      if (i > 200) dec.prune(i - 200);
    }
    EXPECT_GT(rebuilt, lost * 9 / 10) << int(density);
  }
}

TEST(RlcCode, SequencesExtendAcrossTheWrap) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  EXPECT_EQ(extend_sequence(k32 - 100, 0x00000005u), k32 + 5);
  EXPECT_EQ(extend_sequence(k32 + 5, 0xFFFFFF9Cu), k32 - 100);
  EXPECT_EQ(extend_sequence(5 * k32 + 7, 7), 5 * k32 + 7);
  EXPECT_EQ(extend_sequence(0, 0xFFFFFFFFu), 0xFFFFFFFFu);  // never below 0
  EXPECT_EQ(wire_sequence(k32 + 9), 9u);
  // The encoder and decoder key on 64-bit sequences across 2^32.
  constexpr size_t S = 8;
  RlcEncoder enc(S);
  enc.restart_at(k32 - 2);
  enc.window_limit = 4;
  enc.step = 4;
  RlcDecoder dec(S);
  dec.reset(k32 - 2);
  std::vector<Bytes> syms;
  std::optional<RepairRow> row;
  for (uint32_t i = 0; i < 4; ++i) {
    syms.push_back(symbol_of(S, i));
    auto e = enc.add_source(syms.back());
    EXPECT_EQ(e.sequence, k32 - 2 + i);
    if (i != 2) dec.add_source(e.sequence, syms.back());
    if (e.repair) row = row_of(*e.repair);
  }
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->first, k32 - 2);
  dec.add_row(*row);
  EXPECT_EQ(dec.decode(), std::vector<uint64_t>{k32});
}

}  // namespace
}  // namespace qz::link
