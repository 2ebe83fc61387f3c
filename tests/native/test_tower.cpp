// The tower: paths that check themselves level by level, creation and attach
// orders, and appends and top rewrites from threads and processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/handles/tower.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Bytes = std::vector<uint8_t>;
using Path = std::vector<uint32_t>;

// The position in the list decides the file name and the place in the tower: the first capacity is
// the top link level, in "level0", and the last one sits just above the leaf. {4, 4096} gives a
// top of 4 places in "level0" and 4096 places in "level1".
std::vector<Tower::Level> levels_in(const ScratchDir& dir, std::vector<uint64_t> capacities) {
  std::vector<Tower::Level> out;
  for (size_t i = 0; i < capacities.size(); ++i) out.push_back({dir.file("level" + std::to_string(i)), capacities[i]});
  return out;
}

// Calling this again with the same directory and numbers attaches to the files already there,
// which is how the forked tests give each process its own handle on one tower. The leaf is not
// part of `links`, so the depth is the number of links plus one.
Tower make(const ScratchDir& dir, uint64_t capacity, uint64_t value_size, std::vector<uint64_t> links) {
  auto t = Tower::create_or_attach(dir.file("leaf"), capacity, value_size, levels_in(dir, links));
  if (!t) ADD_FAILURE() << printed_form(t.error());
  return std::move(t).value();
}

// The bytes are in the machine's own order. Eight of them fit the towers made with a value size of
// 8.
Bytes word(uint64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A failed append gives an empty path, so callers that must notice it compare the path's size with
// the depth.
Path append(Tower& t, const Bytes& v) {
  auto p = t.append(v.data(), v.size());
  if (!p) ADD_FAILURE() << printed_form(p.error());
  return p ? p.value() : Path{};
}

// The buffer takes its size from the tower, because `get` receives a bare pointer and no length
// for the output.
Result<Bytes, TowerError> read(const Tower& t, const Path& p) {
  Bytes out(t.value_size());
  auto r = t.get(p.data(), p.size(), out.data());
  if (!r) return err(r.error());
  return out;
}

// A path that reads gives the word "read", so a test expecting a refusal fails with a clear text
// instead of asking a good result for its error.
std::string refusal(const Tower& t, const Path& p) {
  auto r = read(t, p);
  return r ? "read" : printed_form(r.error());
}

TEST(Tower, PathsAreCheckedLevelByLevel) {
  ScratchDir dir;
  Tower t = make(dir, 8, 8, {4, 4});
  EXPECT_EQ(t.depth(), 3u);
  // Two link levels and the leaf make three numbers to a path. A path of another length is refused
  // for its length, before its numbers matter.
  EXPECT_EQ(refusal(t, {0, 0}), "WrongSize { expected: 3, found: 2 }");
  EXPECT_EQ(refusal(t, {99, Tower::kNil, 0}), "NilAtLevel(1)");  // every number before any level
  // The top has places 0 to 3, so 4 is the first number outside it. Nothing above the top links to
  // it, so the answer is a region error and not a broken link.
  EXPECT_EQ(refusal(t, {4, 0, 0}), "Region(InvalidPtr)");
  EXPECT_EQ(read(t, {0, 0, 0}).value(), Bytes(8, 0));  // a fresh tower: every link is 0
  const Path first = append(t, word(111));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(read(t, first).value(), word(111));
  // Rewriting a top place stores the new value along a new path and points the place at it. The
  // old path keeps its first number, but its second no longer matches the link found there, hence
  // the break at level 1 below.
  auto second = t.insert_at_top(first[0], word(222).data(), 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value()[0], first[0]);
  EXPECT_EQ(refusal(t, first), "BrokenAtLevel(1)");
  EXPECT_EQ(read(t, second.value()).value(), word(222));
  Path off_leaf = second.value();
  // The leaf has places 0 to 7, so 8 lies outside it, yet the answer is a broken link at level 2:
  // the number differs from the one the level above holds.
  off_leaf[2] = 8;
  EXPECT_EQ(refusal(t, off_leaf), "BrokenAtLevel(2)");
  // The rewritten value still counts. The length grows with the rewrite and does not shrink for
  // the path that broke.
  EXPECT_EQ(t.len(), 2u);
}

TEST(Tower, RefusedWidthsAndTopsTakeNoPlace) {
  ScratchDir dir;
  Tower t = make(dir, 8, 8, {4});
  const Bytes three(3, 1);
  auto r = t.append(three.data(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed_form(r.error()), "WrongSize { expected: 8, found: 3 }");
  // Places 0 to 3 exist, so 4 is just past the end. The nil number below is refused with the same
  // error.
  auto top = t.insert_at_top(4, word(1).data(), 8);
  EXPECT_EQ(printed_form(top.error()), "Region(InvalidPtr)");
  top = t.insert_at_top(Tower::kNil, word(1).data(), 8);
  EXPECT_EQ(printed_form(top.error()), "Region(InvalidPtr)");
  // None of the three refused calls may use up a leaf place, or callers with bad input could fill
  // the tower.
  EXPECT_EQ(t.len(), 0u);
  // The top level's first place is still the next one taken.
  EXPECT_EQ(append(t, word(5))[0], 0u);
}

TEST(Tower, FullLevelsAndDepthOne) {
  ScratchDir dir;
  // With no link levels the leaf is the whole tower, and a path is the leaf place alone. The value
  // size of 3 shows that widths need not be a power of two.
  Tower flat = make(dir, 2, 3, {});
  EXPECT_EQ(flat.depth(), 1u);
  const Bytes abc = {'a', 'b', 'c'};
  const Path p = append(flat, abc);
  ASSERT_EQ(p, Path{0});
  EXPECT_EQ(read(flat, p).value(), abc);
  (void)append(flat, abc);
  auto full = flat.append(abc.data(), 3);
  EXPECT_EQ(printed_form(full.error()), "Region(Full)");
  // The append refused as full leaves the length at the capacity and does not count past it.
  EXPECT_EQ(flat.len(), 2u);
  ScratchDir other;
  // The leaf has room for eight values but the top has a single place. Each append takes a top
  // place, so the second one is refused while the leaf still has space.
  Tower narrow_top = make(other, 8, 8, {1});
  (void)append(narrow_top, word(1));
  EXPECT_EQ(printed_form(narrow_top.append(word(2).data(), 8).error()), "Region(Full)");
}

TEST(Tower, CreationAndAttachOrders) {
  ScratchDir dir;
  // A value size of 0 is refused before any file is made, unlike the bad level below, which is
  // found only after the leaf exists.
  auto zero = Tower::create_or_attach(dir.file("leaf"), 4, 0, {});
  EXPECT_EQ(printed_form(zero.error()), "WrongSize { expected: 1, found: 0 }");
  EXPECT_TRUE(dir.entries().empty());
  // A level of capacity 0 fails after the leaf and the levels before it were
  // made: their files stay.
  auto bad = Tower::create_or_attach(dir.file("leaf"), 4, 8, levels_in(dir, {2, 0}));
  EXPECT_EQ(printed_form(bad.error()), "Region(LayoutMismatch)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"leaf", "level0"}));
  // Another shape on disk, a short file, and a missing one.
  EXPECT_EQ(printed_form(Tower::create_or_attach(dir.file("leaf"), 5, 8, {}).error()), "Region(LayoutMismatch)");
  // Cutting the file to 70 bytes leaves it too short for its level. Both roads must refuse it, and
  // the creating one must not build it anew.
  std::filesystem::resize_file(dir.file("level0"), 70);
  EXPECT_EQ(printed_form(Tower::create_or_attach(dir.file("leaf"), 4, 8, levels_in(dir, {2})).error()),
            "Region(LayoutMismatch)");
  EXPECT_EQ(printed_form(Tower::open(dir.file("leaf"), 4, 8, levels_in(dir, {2})).error()), "Region(LayoutMismatch)");
  EXPECT_EQ(printed_form(Tower::open(dir.file("none"), 4, 8, {}).error()), "Region(IoError(NotFound))");
  // A value size of 2^32 is one more than 32 bits can hold, and is refused as a layout that cannot
  // be made.
  EXPECT_EQ(printed_form(Tower::create_or_attach(dir.file("huge"), 4, uint64_t{1} << 32, {}).error()),
            "Region(LayoutMismatch)");
  // The leaf left by the failed creation is complete in itself: it opens as a tower of depth one,
  // whatever levels were asked for when it was made.
  auto leaf_only = Tower::open(dir.file("leaf"), 4, 8, {});
  ASSERT_TRUE(leaf_only);
  EXPECT_TRUE(leaf_only.value().flush());
}

// Another kind's file that a racing constructor links in at one of the
// tower's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(Tower, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places the leaf's marker first, then each level's.
  EXPECT_EQ(testing::answers_with_another_kind_at({{"leaf", 1}, {"level0", 2}, {"level1", 3}},
                                                  [](const ScratchDir& dir) {
                                                    // Two link levels and the leaf give the three names
                                                    // listed above, and the answer must be the same
                                                    // whichever of them the other file takes.
                                                    return Tower::create_or_attach(dir.file("leaf"), 4, 8,
                                                                                   levels_in(dir, {2, 2}));
                                                  }),
            std::vector<std::string>(3, "Region(LayoutMismatch)"));
}

// ---------------------------------------------------------------- threads and processes

constexpr int kProcesses = 4;
// 4 processes of 2 threads with 400 appends each make 3200 appends, the number that sizes both the
// tower and the board's entries.
constexpr int kThreads = 2;
constexpr int kAppends = 400;

// This lives in memory shared across the fork, so the children's findings reach the parent through
// it. `published` counts claimed entries, not finished ones; an entry may be read only once its
// own `ready` is 1.
struct Board {
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> published{0};
  // Paths of depth 3 with their value, published for the others to read.
  struct Entry {
    std::atomic<uint64_t> ready{0};
    uint32_t path[3];
    uint64_t value;
  } entries[kProcesses * kThreads * kAppends];
};

// A value whose two halves check each other: a torn or foreign one fails.
uint64_t tagged(uint64_t n) { return (n << 32) | ((n * 2654435761u) & 0xFFFFFFFF); }

TEST(Tower, AppendsFromThreadsAndProcessesReadTheirOwnValues) {
  ScratchDir dir;
  // Every level has exactly as many places as there are appends, so a place wasted by a race would
  // make a later append fail as full. The parent builds the files first and the children attach.
  const uint64_t n = kProcesses * kThreads * kAppends;
  (void)make(dir, n, 8, {n, n});
  SharedBlock<Board> board;
  const int good = qz::testing::run_forked(kProcesses, [&](int p) {
    Tower t = make(dir, n, 8, {n, n});
    // Every child waits until all have attached, so that the appends overlap.
    board->ready.fetch_add(1);
    while (board->ready.load() < kProcesses) qz::testing::idle_for_peer();
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        // The seeds differ for every thread, since th stays below 8: process 1, thread 1 gets 9.
        std::mt19937_64 rng(p * 8 + th);
        for (int i = 0; i < kAppends; ++i) {
          // Numbers run from 0 to 3199 without repeats. Process 3, thread 1, step 399 gives (3 * 2
          // + 1) * 400 + 399 = 3199.
          const uint64_t id = (uint64_t(p) * kThreads + th) * kAppends + i;
          const uint64_t value = tagged(id);
          const Path path = append(t, word(value));
          if (path.size() != 3 || read(t, path).value() != word(value)) board->wrong.fetch_add(1);
          // The counter hands each append an entry of its own. This thread has raised it before
          // the random pick below, so the remainder is never taken by 0.
          auto& e = board->entries[board->published.fetch_add(1)];
          std::memcpy(e.path, path.data(), sizeof e.path);
          e.value = value;
          // The release store comes after the path and value are written and pairs with the
          // acquire load below; a reader that sees 1 also sees both.
          e.ready.store(1, std::memory_order_release);
          // Someone's published path reads its own value.
          auto& other = board->entries[rng() % (board->published.load() )];
          // A claimed entry may not be filled yet. It is skipped, not waited for.
          if (other.ready.load(std::memory_order_acquire) == 1) {
            auto got = read(t, Path(other.path, other.path + 3));
            if (!got || got.value() != word(other.value)) board->wrong.fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(board->wrong.load(), 0);
  Tower t = make(dir, n, 8, {n, n});
  // The total must be exactly 3200: no append lost, none counted twice.
  EXPECT_EQ(t.len(), n);
}

TEST(Tower, RacingRewritesOfOneTopLeaveEveryOldPathReadingItsValueOrBroken) {
  ScratchDir dir;
  (void)make(dir, 4096, 8, {4, 4096});
  SharedBlock<std::atomic<int>> ready;
  SharedBlock<std::atomic<int>> wrong;
  // All four processes rewrite top place 0, 200 times each. The 800 values fit the 4096 places
  // below, so no rewrite may fail for lack of room.
  const int good = qz::testing::run_forked(4, [&](int p) {
    Tower t = make(dir, 4096, 8, {4, 4096});
    ready->fetch_add(1);
    while (ready->load() < 4) qz::testing::idle_for_peer();
    std::vector<std::pair<Path, uint64_t>> mine;
    for (int i = 0; i < 200; ++i) {
      // Steps stay below 1000, so no two processes write the same value and a foreign one is
      // noticed.
      const uint64_t value = tagged(uint64_t(p) * 1000 + i);
      auto path = t.insert_at_top(0, word(value).data(), 8);
      if (!path) {
        wrong->fetch_add(1);
        continue;
      }
      mine.emplace_back(path.value(), value);
      // After every rewrite the process reads back all its paths so far, while the others keep
      // moving the same top link.
      for (auto& [old, v] : mine) {
        auto got = read(t, old);
        // An old path may read its own value or be broken at level 1. Another value, or a break
        // elsewhere, means a reader followed a link that was not its own.
        if (got ? got.value() != word(v) : printed_form(got.error()) != "BrokenAtLevel(1)") wrong->fetch_add(1);
      }
    }
    return true;
  });
  EXPECT_EQ(good, 4);
  EXPECT_EQ(wrong->load(), 0);
}

}  // namespace
}  // namespace qz
