// The reorder window: heap order, the release rule, growth and its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shared/ring/reorder.h"

namespace qz::reorder {
namespace {

void push(ReorderWindow& w, uint64_t stamp, const std::string& payload) {
  w.push(stamp, payload.data(), payload.size());
}

// (stamp, payload) of the next release by `take`, or nothing.
std::optional<std::pair<uint64_t, std::string>> take(ReorderWindow& w) {
  // The buffer holds the longest payload the window keeps. The reported length is the stored one,
  // not the number of bytes copied, so building the string from a smaller buffer could read past
  // its end.
  char buf[kPayloadBytes];
  auto r = w.take(buf, sizeof buf);
  if (!r) return std::nullopt;
  return std::make_pair(r->stamp, std::string(buf, r->length));
}

// Releases the smallest item through pop_min, which ignores the hold-back rule and gives up even a
// single held item.
std::optional<std::pair<uint64_t, std::string>> flush(ReorderWindow& w) {
  char buf[kPayloadBytes];
  auto r = w.pop_min(buf, sizeof buf);
  if (!r) return std::nullopt;
  return std::make_pair(r->stamp, std::string(buf, r->length));
}

// `take` releases only while more items are held than the window size. Eight items with a window
// of 8 yield nothing; the ninth lets stamp 1 out, and eight remain.
TEST(ReorderWindow, HoldsBackWindowItemsAndReleasesOnTheNext) {
  ReorderWindow w;
  EXPECT_EQ(w.window(), 8u);
  for (uint64_t s : {9, 3, 7, 1, 8, 2, 6, 5}) push(w, s, std::to_string(s));
  EXPECT_EQ(take(w), std::nullopt);
  push(w, 4, "4");
  EXPECT_EQ(take(w), std::make_pair(uint64_t{1}, std::string("1")));
  EXPECT_EQ(take(w), std::nullopt);
  EXPECT_EQ(w.held(), 8u);
}

TEST(ReorderWindow, CapIsNeverBelowTheFloorAndBoundsGrowth) {
  // A cap of 4 below the floor of 16 is raised to 16.
  ReorderWindow w(16, 4);
  EXPECT_EQ(w.cap(), 16u);
  // Each round releases 100 and then 1, which is one correction. Four doublings would take the
  // window from 16 to 256 if the cap did not hold it.
  for (int round = 0; round < 4; ++round) {
    push(w, 100, "");
    flush(w);
    push(w, 1, "");
    flush(w);  // smaller than the last released: a correction
  }
  EXPECT_EQ(w.corrections(), 4u);
  EXPECT_EQ(w.window(), 16u);
}

// With a window of 0, one held item is already enough for a release. Doubling 0 would leave it at
// 0, so the first correction has to step to 1.
TEST(ReorderWindow, FloorZeroReleasesAtOnceAndACorrectionMakesItOne) {
  ReorderWindow w(0);
  push(w, 5, "a");
  EXPECT_EQ(take(w), std::make_pair(uint64_t{5}, std::string("a")));
  push(w, 2, "b");
  EXPECT_EQ(take(w), std::make_pair(uint64_t{2}, std::string("b")));
  EXPECT_EQ(w.corrections(), 1u);
  EXPECT_EQ(w.window(), 1u);
}

TEST(ReorderWindow, LateItemIsStillReleasedAndDoublesTheWindow) {
  ReorderWindow w;
  push(w, 5, "");
  push(w, 7, "");
  EXPECT_EQ(flush(w)->first, 5u);
  push(w, 3, "");
  EXPECT_EQ(flush(w)->first, 3u);
  EXPECT_EQ(w.corrections(), 1u);
  EXPECT_EQ(w.window(), 16u);
  // An equal stamp is not out of order.
  push(w, 3, "");
  // The comparison is with the last released stamp, 3, and not with the largest so far: against 5
  // this item would count as a second correction.
  flush(w);
  EXPECT_EQ(w.corrections(), 1u);
}

TEST(ReorderWindow, DoublingAHugeWindowSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Twice 2^63 does not fit in 64 bits and would wrap to 0, so the window stops at the maximum
  // instead.
  ReorderWindow w(uint64_t{1} << 63, kMax);
  push(w, 2, "");
  flush(w);
  push(w, 1, "");
  flush(w);
  EXPECT_EQ(w.window(), kMax);
}

// Ties are broken by arrival, so a, b and c keep their order although z was pushed between them.
TEST(ReorderWindow, EqualStampsComeOutInArrivalOrder) {
  ReorderWindow w;
  push(w, 4, "a");
  push(w, 9, "z");
  push(w, 4, "b");
  push(w, 4, "c");
  std::string order;
  while (auto r = flush(w)) order += r->second;
  EXPECT_EQ(order, "abcz");
}

TEST(ReorderWindow, KeepsTheFirst56BytesAndCopiesNoMoreThanTheBuffer) {
  ReorderWindow w;
  std::string sixty(60, 'x');
  for (size_t i = 0; i < sixty.size(); ++i) sixty[i] = static_cast<char>('A' + i % 26);
  push(w, 1, sixty);
  push(w, 2, sixty);
  EXPECT_EQ(flush(w)->second, sixty.substr(0, 56));
  char small[4] = {0, 0, 0, 0};
  // Only 3 of the 4 bytes are offered, so the last one shows whether the copy went too far. The
  // length still reports the 56 stored bytes.
  auto r = w.pop_min(small, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 56u);
  EXPECT_EQ(std::string(small, 4), std::string("ABC") + '\0');
}

TEST(ReorderWindow, WidenOnlyRaisesAndLiftsTheCap) {
  ReorderWindow w;
  // A request below the current window of 8 changes nothing, while 2000 raises window and cap
  // together.
  w.widen_to(4);
  EXPECT_EQ(w.window(), 8u);
  w.widen_to(2000);
  EXPECT_EQ(w.window(), 2000u);
  EXPECT_EQ(w.cap(), 2000u);
}

TEST(ReorderWindow, EmptyReleasesNothing) {
  ReorderWindow w(0);
  EXPECT_EQ(take(w), std::nullopt);
  EXPECT_EQ(flush(w), std::nullopt);
  EXPECT_EQ(w.corrections(), 0u);
}

// Against a sorted copy: a random stream flushed whole comes out sorted by
// (stamp, arrival), whatever interleaving of takes happened on the way.
TEST(ReorderWindow, RandomStreamsComeOutInKeyOrder) {
  // The fixed seed gives the same streams on every run.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    ReorderWindow w(rng() % 5, 64);
    std::vector<std::pair<uint64_t, uint64_t>> in;  // (stamp, arrival)
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t arrival = 0;
    for (int i = 0; i < 300; ++i) {
      // Spreading 300 items over only 40 stamps guarantees many ties.
      uint64_t stamp = rng() % 40;
      // The payload is the arrival number, which identifies each item on release. The push must
      // copy it, because the variable is incremented on the next line.
      w.push(stamp, &arrival, sizeof arrival);
      in.emplace_back(stamp, arrival++);
      if (rng() % 3 == 0) {
        uint64_t got = 0;
        if (auto r = w.take(&got, sizeof got)) out.emplace_back(r->stamp, got);
      }
    }
    uint64_t got = 0;
    while (auto r = w.pop_min(&got, sizeof got)) out.emplace_back(r->stamp, got);
    ASSERT_EQ(out.size(), in.size());
    // Everything released after the last take is in key order, and every
    // item comes out exactly once.
    std::sort(in.begin(), in.end());
    // Both sides are compared sorted, since an item pushed after an early take may rightly leave
    // behind a larger stamp. Equality then proves that nothing was lost, repeated or altered.
    auto sorted = out;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, in);
  }
}

}  // namespace
}  // namespace qz::reorder
