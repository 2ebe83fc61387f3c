// Lanes: the shape checks, the lane files, the grid's shares, the
// round-robin reader, and producers and consumers in other processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/lanes/lanes.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using namespace qz::lanes;
using qz::testing::ScratchDir;
using qz::testing::write_file;

namespace {

using Slot = std::array<uint8_t, 64>;

// Zeroes fill the slot after the text, so comparing a popped slot with this one also checks that
// the bytes after a short push read back as zero. The copy has no bound of its own: `s` must be at
// most 64 bytes.
Slot padded(std::string_view s) {
  Slot out{};
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Any answer but Pushed becomes false, which is how the tests see a full lane.
bool push_str(const Lane& lane, std::string_view s) {
  return lane->push(reinterpret_cast<const uint8_t*>(s.data()), s.size()) == SpscRing::Push::Pushed;
}

std::optional<Slot> pop_slot(LaneReader& reader) {
  Slot out{};
  if (!reader.pop(out.data())) return std::nullopt;
  return out;
}

// Every lane gets the same `capacity`, counted in items, and the pool form, so a later attach has
// to name kFormPool as well.
std::vector<Lane> build(const std::string& path, uint64_t count, uint64_t capacity) {
  auto lanes = open_lanes(path, count, capacity, Road::Build, SpscRing::kFormPool);
  if (!lanes) ADD_FAILURE() << printed_form(lanes.error());
  return std::move(lanes).value();
}

// This process's mappings of files under `dir`; a builder's mapping shows
// its staging name, so lanes are counted by their folder.
size_t mappings_under(const ScratchDir& dir) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  // The slash after the folder's path keeps a sibling folder whose name merely begins the same
  // from being counted. Each matching line adds one, so the result counts mappings, not distinct
  // files.
  for (std::string line; std::getline(maps, line);) n += line.find(dir.path() + "/") != std::string::npos;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- checks

struct CheckCase {
  const char* shape;
  // A count that a shape's check does not take is left at 0 in the table: a pair uses neither
  // count, a pool has no consumers.
  uint64_t producers, consumers, capacity;
  Road road;
  const char* refusal;  // nullptr: accepted
};

class LaneChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LaneChecks, RefusalsComeInTheirOrderWithTheirTexts) {
  const CheckCase& c = GetParam();
  // Any shape other than "pair" and "pool" falls through to the grid check, so a misspelt shape in
  // the table would be tested as a grid.
  std::optional<Refusal> got = std::string_view(c.shape) == "pair" ? check_pair(c.capacity, c.road)
                               : std::string_view(c.shape) == "pool"
                                   ? check_pool(c.producers, c.capacity, c.road)
                                   : check_grid(c.producers, c.consumers, c.capacity, c.road);
  if (c.refusal == nullptr) {
    EXPECT_FALSE(got.has_value()) << got->text;
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, c.refusal);
    EXPECT_EQ(got->kind, Refusal::Kind::Value);
  }
}

// Several rows break more than one rule, and the expected text shows which is reported first. A
// grid of 0 producers, 0 consumers and capacity 6 is refused for its consumers, while 5 by 2 with
// capacity 6 gets as far as the capacity. Attaching accepts capacity 6 for a pair and a grid, yet
// still refuses a pool of 4097 producers.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LaneChecks,
    ::testing::Values(CheckCase{"pair", 0, 0, 8, Road::Build, nullptr},
                      CheckCase{"pair", 0, 0, 6, Road::Build, "capacity must be pow2 >= 2"},
                      CheckCase{"pair", 0, 0, 1, Road::Build, "capacity must be pow2 >= 2"},
                      CheckCase{"pair", 0, 0, 6, Road::Attach, nullptr},
                      CheckCase{"pool", 0, 0, 6, Road::Build, "a pool needs at least one producer"},
                      CheckCase{"pool", 4097, 0, 8, Road::Attach, "a pool has at most 4096 producers"},
                      CheckCase{"pool", 4096, 0, 6, Road::Build, "capacity must be pow2 >= 2"},
                      CheckCase{"pool", 4096, 0, 8, Road::Build, nullptr},
                      CheckCase{"grid", 0, 0, 6, Road::Build, "a grid needs at least one consumer"},
                      CheckCase{"grid", 2, 3, 6, Road::Build, "a grid needs at least as many producers as consumers"},
                      CheckCase{"grid", 5000, 2, 6, Road::Build, "a grid has at most 4096 producers"},
                      CheckCase{"grid", 5, 2, 6, Road::Build, "capacity must be pow2 >= 2"},
                      CheckCase{"grid", 5, 5, 6, Road::Attach, nullptr}));

// ---------------------------------------------------------------- lane files

TEST(LaneFiles, LanesAreRingFilesOfTheirFormNamedAfterThePath) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  EXPECT_EQ(lane_path(path, 12), path + ".12.bin");
  std::vector<Lane> lanes = build(path, 3, 8);
  ASSERT_EQ(lanes.size(), 3u);
  // The list is exact, so it also shows that building leaves no staging file behind in the folder.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"q.0.bin", "q.1.bin", "q.2.bin"}));
  ASSERT_TRUE(push_str(lanes[1], "through the lane"));
  // Path and capacity match the lane here, so the form alone causes each refusal.
  for (uint32_t other : {SpscRing::kFormOwn, SpscRing::kFormGrid, SpscRing::kFormAdaptive}) {
    auto refused = SpscRing::try_attach(path + ".1.bin", 8, other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(printed_form(refused.error()), "LayoutMismatch");
  }
  // With the right form the lane opens as an ordinary ring through a second mapping, and the item
  // pushed through the first one is there to pop.
  auto plain = SpscRing::try_attach(path + ".1.bin", 8, SpscRing::kFormPool);
  ASSERT_TRUE(plain.ok());
  Slot got{};
  ASSERT_TRUE(plain->pop(got.data()));
  EXPECT_EQ(got, padded("through the lane"));
}

TEST(LaneFiles, AFailingLaneEndsTheCallAndUnmapsTheLanesBeforeIt) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  build(path, 2, 8);  // lanes 0 and 1 only; dropped at once
  ASSERT_EQ(mappings_under(dir), 0u);

  // Lanes 0 and 1 exist and can be opened before lane 2 is found missing. The mapping count of 0
  // below therefore shows that a failure part way lets go of the lanes already opened.
  auto more = open_lanes(path, 3, 8, Road::Attach, SpscRing::kFormPool);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(printed_form(more.error()), "IoError(NotFound)");
  EXPECT_EQ(mappings_under(dir), 0u);

  auto other = open_lanes(path, 2, 16, Road::Attach, SpscRing::kFormPool);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(printed_form(other.error()), "LayoutMismatch");

  // A lane cut short, and one with another capacity in its header, on the
  // build road: LayoutMismatch, and nothing stays mapped.
  write_file(lane_path(path, 2), std::string(100, '\0'));
  auto short_lane = open_lanes(path, 3, 8, Road::Build, SpscRing::kFormPool);
  ASSERT_FALSE(short_lane.ok());
  EXPECT_EQ(printed_form(short_lane.error()), "LayoutMismatch");
  // The short file has to go first, or the next line would meet it instead of creating a fresh
  // ring of capacity 4.
  ASSERT_EQ(::unlink(lane_path(path, 2).c_str()), 0);
  ASSERT_TRUE(SpscRing::create_or_attach(lane_path(path, 2), 4).ok());
  auto other_capacity = open_lanes(path, 3, 8, Road::Build, SpscRing::kFormPool);
  ASSERT_FALSE(other_capacity.ok());
  EXPECT_EQ(printed_form(other_capacity.error()), "LayoutMismatch");
  EXPECT_EQ(mappings_under(dir), 0u);
}

TEST(LaneFiles, ALaneStaysMappedWhileAnyHolderLives) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  std::vector<Lane> lanes = build(path, 2, 8);
  // One consumer gets both lanes in a single reader. The reader shares ownership of them, so
  // clearing `lanes` unmaps nothing and the last holder's end does.
  std::vector<LaneReader> readers = share_lanes(lanes, 1);
  lanes.clear();
  EXPECT_EQ(mappings_under(dir), 2u);
  readers.clear();
  EXPECT_EQ(mappings_under(dir), 0u);
}

// ---------------------------------------------------------------- readers

TEST(LaneReaders, RoundRobinTakesOneItemFromEachLaneInTurn) {
  ScratchDir dir;
  std::vector<Lane> lanes = build(dir.file("q"), 3, 8);
  LaneReader reader(lanes);
  ASSERT_TRUE(push_str(lanes[0], "A1"));
  ASSERT_TRUE(push_str(lanes[0], "A2"));
  ASSERT_TRUE(push_str(lanes[2], "C1"));
  EXPECT_EQ(reader.approx_len(), 3u);
  EXPECT_EQ(pop_slot(reader), padded("A1"));
  EXPECT_EQ(reader.cursor(), 1u);
  // The cursor stood at lane 1, which is empty, so the pop went on to lane 2 before A2 in lane 0
  // had its second turn.
  EXPECT_EQ(pop_slot(reader), padded("C1"));
  EXPECT_EQ(reader.cursor(), 0u);  // wrapped after the last lane
  EXPECT_EQ(pop_slot(reader), padded("A2"));
  EXPECT_EQ(pop_slot(reader), std::nullopt);
  EXPECT_EQ(reader.cursor(), 1u);  // an empty probe leaves the cursor
  EXPECT_EQ(reader.approx_len(), 0u);
}

TEST(LaneReaders, PopManyGivesWhatPopWouldInTheSameOrder) {
  ScratchDir dir;
  // Two pools filled alike: one drained item by item, one in runs.
  std::vector<Lane> a = build(dir.file("a"), 4, 16), b = build(dir.file("b"), 4, 16);
  LaneReader by_item(a), in_runs(b);
  // These 16 items and the "first" one make the 17 expected below. Lane 1 stays empty and the
  // others run dry at different times, so the drain has to skip lanes in changing patterns.
  const int counts[4] = {5, 0, 2, 9};
  for (auto* lanes : {&a, &b}) {
    ASSERT_TRUE(push_str((*lanes)[0], "first"));  // moves both cursors to lane 1
    for (int lane = 0; lane < 4; ++lane)
      for (int k = 0; k < counts[lane]; ++k) ASSERT_TRUE(push_str((*lanes)[lane], std::to_string(lane * 100 + k)));
  }
  std::vector<Slot> want;
  // After "first" the order is 200, 300, 0, 201, 301, 1, and then lanes 3 and 0 alternate until
  // lane 0 is empty and lane 3 gives the rest.
  for (Slot s{}; by_item.pop(s.data());) want.push_back(s);
  ASSERT_EQ(want.size(), 17u);
  std::vector<Slot> got(20);
  uint8_t* out = got[0].data();
  ASSERT_EQ(in_runs.pop_many(out, 1), 1u);
  // Offsets are in bytes, 64 to a slot. This call continues at the cursor the first one left and
  // takes 200, 300 and 0.
  ASSERT_EQ(in_runs.pop_many(out + 64, 3), 3u);    // a budget that ends inside a round
  ASSERT_EQ(in_runs.pop_many(out + 4 * 64, 20), 13u);  // the rest, across rounds, then all empty
  EXPECT_EQ(in_runs.pop_many(out, 20), 0u);
  got.resize(17);
  EXPECT_EQ(got, want);
  // Equal cursors mean that later pops would also go on in the same order, however the drain was
  // split into calls.
  EXPECT_EQ(in_runs.cursor(), by_item.cursor());
}

TEST(LaneReaders, GridSharesLaneIToConsumerIModC) {
  ScratchDir dir;
  std::vector<Lane> lanes = build(dir.file("g"), 5, 4);
  // Lane i goes to reader i % 2: lanes 0, 2 and 4 to reader 0, lanes 1 and 3 to reader 1.
  std::vector<LaneReader> readers = share_lanes(lanes, 2);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0].lane_count(), 3u);
  EXPECT_EQ(readers[1].lane_count(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(push_str(lanes[i], "lane " + std::to_string(i)));
  // Filling consumer 1's lanes leaves consumer 0's sighting alone.
  for (int k = 0; k < 3; ++k) push_str(lanes[1], "more");
  EXPECT_EQ(readers[0].approx_len(), 3u);
  // Lane 1 holds 1 + 3 = 4 items, its full capacity, and lane 3 holds one.
  EXPECT_EQ(readers[1].approx_len(), 5u);
  std::vector<Slot> zero, one;
  while (auto s = pop_slot(readers[0])) zero.push_back(*s);
  EXPECT_EQ(zero, (std::vector<Slot>{padded("lane 0"), padded("lane 2"), padded("lane 4")}));
  EXPECT_EQ(pop_slot(readers[1]), padded("lane 1"));
  // Lane 1 still holds three items, but the turn has passed to lane 3, so a full lane does not
  // hold up its neighbour.
  EXPECT_EQ(pop_slot(readers[1]), padded("lane 3"));
}

TEST(LaneReaders, AFullLaneRefusesOnlyItsOwnProducer) {
  ScratchDir dir;
  // A capacity of 2 really holds two items; the third push is the first to be refused.
  std::vector<Lane> lanes = build(dir.file("q"), 2, 2);
  EXPECT_TRUE(push_str(lanes[0], "a"));
  EXPECT_TRUE(push_str(lanes[0], "b"));
  EXPECT_FALSE(push_str(lanes[0], "c"));
  EXPECT_TRUE(push_str(lanes[1], "d"));
}

// ---------------------------------------------------------------- processes

namespace {
// Item `seq` of producer `p`: both in the first 16 bytes, a checksum of them
// in the next 8, so a lost, repeated, reordered or torn item shows.
Slot grid_item(uint64_t p, uint64_t seq) {
  Slot s{};
  const uint64_t check = (p * 0x9E3779B97F4A7C15ull) ^ (seq * 0xC2B2AE3D27D4EB4Full) ^ 0x5A5A5A5A5A5A5A5Aull;
  std::memcpy(s.data(), &p, 8);
  std::memcpy(s.data() + 8, &seq, 8);
  std::memcpy(s.data() + 16, &check, 8);
  return s;
}
}  // namespace

TEST(LaneProcesses, GridDeliversEveryItemOnceInLaneOrder) {
  constexpr uint64_t kProducers = 4, kConsumers = 2, kItems = 10'000;
  ScratchDir dir;
  const std::string path = dir.file("grid");
  // Shared by all the forked processes, so one that fails ends its peers' waits early instead of
  // leaving them to run to their deadlines.
  qz::testing::SharedBlock<std::atomic<bool>> failed;
  // Every process builds the grid itself with the same counts; the road
  // elects one builder per lane.
  const int good = qz::testing::run_forked(kProducers + kConsumers, [&](int role) {
    // Eight slots against 10,000 items per lane make the rings wrap many times and let both full
    // and empty lanes occur.
    auto lanes = open_lanes(path, kProducers, 8, Road::Build, SpscRing::kFormPool);
    if (!lanes) return false;
    // A side that has waited this long for its peer finds it stuck.
    const uint64_t deadline = platform::monotonic_ns() + qz::testing::kPeerBoundNs;
    auto stuck = [&](const char* what, uint64_t at) {
      if (platform::monotonic_ns() <= deadline) return false;
      std::fprintf(stderr, "process %d waited in vain %s at item %llu\n", role, what, (unsigned long long)at);
      failed->store(true);
      return true;
    };
    if (role < static_cast<int>(kProducers)) {
      // Roles 0 to 3 each push to the lane of their own number, which keeps one producer per lane.
      const Lane& own = lanes.value()[role];
      // `seq` advances only after a successful push, so a refused item is tried again and none is
      // skipped.
      for (uint64_t seq = 0; seq < kItems;) {
        Slot item = grid_item(role, seq);
        if (own->push(item.data(), item.size()) == SpscRing::Push::Pushed) {
          ++seq;
        } else if (failed->load() || stuck("for room", seq)) {
          return false;
        } else {
          qz::testing::idle_for_peer();
        }
      }
      return true;
    }
    const uint64_t k = role - kProducers;
    // Each consumer process builds all the shares and keeps only its own, roles 4 and 5 taking
    // shares 0 and 1, so no lane has two consumers.
    LaneReader reader = std::move(share_lanes(lanes.value(), kConsumers)[k]);
    std::array<uint64_t, kProducers> next{};
    // Each consumer owns 4 / 2 = 2 lanes and expects 20,000 items. The division must be exact for
    // this count to hold.
    const uint64_t want = kItems * (kProducers / kConsumers);
    for (uint64_t got = 0; got < want;) {
      Slot s{};
      if (!reader.pop(s.data())) {
        if (failed->load() || stuck("for an item", got)) return false;
        qz::testing::idle_for_peer();
        continue;
      }
      uint64_t p = 0;
      std::memcpy(&p, s.data(), 8);
      // The range test comes first because `p` was read from the item and indexes `next`.
      // Comparing the whole slot with the next expected item then catches a gap, a repeat or
      // damaged bytes: if 7 is due and 8 arrives, the slots differ.
      if (p >= kProducers || p % kConsumers != k || s != grid_item(p, next[p])) {
        failed->store(true);
        return false;
      }
      ++next[p];
      ++got;
    }
    return true;
  });
  EXPECT_EQ(good, static_cast<int>(kProducers + kConsumers));
}
