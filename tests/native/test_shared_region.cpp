// The shared region: geometry, the two roads and their checks, the pool's
// order of hand-out, damaged files, and races between processes and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "shared/regions/shared_region.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using Layout = SharedRegion::Layout;

// The shared refusal for an impossible geometry, a header that differs from the request, and
// damaged pool fields alike.
constexpr RegionError kMismatch{RegionError::LayoutMismatch};

// Builds the file, or attaches if it already exists, so the race tests also use it to look at a
// finished region. ADD_FAILURE stands in for ASSERT here because the ASSERT macros return without
// a value and cannot be used in a function that returns a region.
SharedRegion make(const std::string& path, uint64_t slots, Layout layout = {16, 1, 0}) {
  auto r = SharedRegion::create_or_attach(path, slots, layout);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

// Writes `value` at `offset` of the file at `path`.
template <class T>
void poke(const std::string& path, uint64_t offset, T value) {
  std::string bytes = testing::read_file(path);
  ASSERT_GE(bytes.size(), offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
  testing::write_file(path, bytes);
}

// ---------------------------------------------------------------- geometry

struct GeometryCase {
  uint64_t slots, slot_size, alignment;
};

class BadGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(BadGeometry, IsRefusedBeforeAnyFileIsMade) {
  ScratchDir dir;
  const GeometryCase c = GetParam();
  Layout layout{c.slot_size, c.alignment, 0};
  auto made = SharedRegion::create_or_attach(dir.file("r"), c.slots, layout);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kMismatch);
  // The file does not exist, yet the answer is a mismatch and not NotFound: the geometry is judged
  // before the path is opened.
  auto opened = SharedRegion::open_checked(dir.file("r"), c.slots, layout);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kMismatch);
  EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Rule, BadGeometry,
                         ::testing::Values(GeometryCase{0, 16, 1}, GeometryCase{0xFFFFFFFF, 1, 1},
                                           GeometryCase{8, 0, 1}, GeometryCase{8, 1ull << 32, 1},
                                           GeometryCase{8, 16, 0}, GeometryCase{8, 16, 3},
                                           GeometryCase{8, 16, 1ull << 32},
                                           // a data offset past its 32-bit field
                                           GeometryCase{0x40000000, 1, 1},
                                           // a length past the signed 64-bit range
                                           GeometryCase{0xFFFFFFFE, 0xFFFFFFFF, 1ull << 31}));

// Links take 4 bytes per slot and start after the 64-byte header; the slots follow at the next
// multiple of the alignment.
TEST(Geometry, DataOffsetRoundsTheLinksUpToTheAlignment) {
  auto g = SharedRegion::geometry(10, {24, 64, 0});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data_offset, 128u);  // 64 + 40 = 104, rounded up
  EXPECT_EQ(g->length, 128u + 10 * 24);
  // The data offset's 32-bit field bounds the slot count well below the
  // free list's end mark.
  auto edge = SharedRegion::geometry(0x3FFFFFEF, {1, 1, 0});
  ASSERT_TRUE(edge);
  // With alignment 1 nothing is rounded: 64 + 4 * 0x3FFFFFEF = 0xFFFFFFFC, the last multiple of 4
  // that fits in 32 bits. One more slot gives 0x100000000, which the next line expects to be
  // refused.
  EXPECT_EQ(edge->data_offset, 0xFFFFFFFCu);
  EXPECT_FALSE(SharedRegion::geometry(0x3FFFFFF0, {1, 1, 0}));
}

// Pins the byte offsets of the file format. The damage tests below poke these same offsets, so a
// moved field must be changed in both places.
TEST(Build, WritesTheHeaderTheFormatNames) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  { SharedRegion r = make(path, 10, {24, 64, 0x1122334455667788}); }
  const std::string bytes = testing::read_file(path);
  ASSERT_EQ(bytes.size(), 128u + 240);
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, bytes.data() + at, 8); return v; };
  EXPECT_EQ(u32(0), 0x41505247u);
  EXPECT_EQ(u32(4), 10u);
  EXPECT_EQ(u32(8), 24u);
  // The high water mark starts at 0: no slot has been handed out yet.
  EXPECT_EQ(u64(16), 0u);
  // The low half of the free list head is all ones when the list is empty.
  EXPECT_EQ(u64(24), 0x00000000FFFFFFFFull);
  EXPECT_EQ(u32(32), 128u);
  EXPECT_EQ(u32(36), 64u);
  EXPECT_EQ(u64(40), 0x1122334455667788ull);
  // Links and slots are all zero in a new file. Unused slots are not threaded onto the free list;
  // they are handed out by raising the high water mark, so a build need not write a link per slot.
  EXPECT_EQ(bytes.substr(48), std::string(bytes.size() - 48, '\0'));
}

// ---------------------------------------------------------------- attach

struct AttachCase {
  const char* what;
  uint64_t slots;
  Layout layout;
  bool attaches;
};

class Attach : public ::testing::TestWithParam<AttachCase> {};

TEST_P(Attach, ComparesTheRequestWithTheHeader) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // 64 + 4 * 8 = 96 rounds up to 128. The region stays open while the cases attach to the same
  // file.
  SharedRegion first = make(path, 8, {16, 64, 0});  // data at 128
  const AttachCase c = GetParam();
  for (bool attach_only : {false, true}) {
    auto again = attach_only ? SharedRegion::open_checked(path, c.slots, c.layout)
                             : SharedRegion::create_or_attach(path, c.slots, c.layout);
    EXPECT_EQ(static_cast<bool>(again), c.attaches) << c.what;
    if (!again) {
      EXPECT_EQ(again.error(), kMismatch) << c.what;
    }
  }
}

// Alignment counts only through the data offset it leads to: 128 also turns 96 into 128 and
// attaches, while 1 leaves the data at 96 and is refused. Seven slots end their links at 92, which
// still rounds to 128, so there it is the slot count that differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attach,
    ::testing::Values(AttachCase{"same", 8, {16, 64, 0}, true},
                      AttachCase{"alignment 128, same data offset", 8, {16, 128, 0}, true},
                      AttachCase{"another tag", 8, {16, 64, 1}, false},
                      AttachCase{"another slot size", 8, {15, 64, 0}, false},
                      AttachCase{"alignment that moves the data", 8, {16, 1, 0}, false},
                      AttachCase{"fewer slots", 7, {16, 64, 0}, false}));

// Eight slots of 16 bytes need 64 + 32 + 128 = 224 bytes, so a file of 100 is too short. The two
// roads name this differently: InvalidData when building is allowed, a layout mismatch when only
// attaching.
TEST(Attach, ShortAndMissingFilesOnEachRoad) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  auto missing = SharedRegion::open_checked(path, 8, {16, 1, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(printed_form(missing.error()), "IoError(NotFound)");

  testing::write_file(path, std::string(100, 'x'));
  auto built = SharedRegion::create_or_attach(path, 8, {16, 1, 0});
  ASSERT_FALSE(built);
  EXPECT_EQ(printed_form(built.error()), "IoError(InvalidData)");
  auto opened = SharedRegion::open_checked(path, 8, {16, 1, 0});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kMismatch);
}

TEST(Attach, AFailedCheckGivesTheFileBack) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  { SharedRegion r = make(path, 8); }
  // Counted after the building region has closed, so that its own descriptor does not hide a leak.
  // The refused results below are temporaries, gone by the time of the second count.
  const size_t before = testing::open_descriptor_count();
  EXPECT_FALSE(SharedRegion::create_or_attach(path, 8, {16, 1, 9}));
  EXPECT_FALSE(SharedRegion::open_checked(path, 8, {16, 1, 9}));
  EXPECT_EQ(testing::open_descriptor_count(), before);
  EXPECT_EQ(testing::mappings_of(path), 0u);
}

TEST(Attach, TheCheckOnAFileOpenedElsewhere) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  { SharedRegion r = make(path, 8, {16, 1, 3}); }
  const size_t before = testing::open_descriptor_count();
  // Maps the file without looking at its header; attach_check then takes over the mapping and does
  // the comparison.
  auto opened = attach_only_raw(path, SharedRegion::geometry(8, {16, 1, 3})->length);
  ASSERT_TRUE(opened);
  auto refused = SharedRegion::attach_check(std::move(opened).value(), 8, {16, 1, 4});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMismatch);
  // The mapping was moved into the check, so a refusal must also close it; the caller has nothing
  // left to release.
  EXPECT_EQ(testing::open_descriptor_count(), before);
  // 64 bytes cover the header alone. The header matches the request here, so only the length of
  // the mapping can cause the refusal.
  auto reopened = attach_only_raw(path, 64);  // a mapping too short for the slots
  ASSERT_TRUE(reopened);
  EXPECT_EQ(SharedRegion::attach_check(std::move(reopened).value(), 8, {16, 1, 3}).error(), kMismatch);
  auto whole = attach_only_raw(path, SharedRegion::geometry(8, {16, 1, 3})->length);
  ASSERT_TRUE(whole);
  auto r = SharedRegion::attach_check(std::move(whole).value(), 8, {16, 1, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->release(r->allocate().value()).ok(), true);
  EXPECT_EQ(r->slots_in_use(), 0u);
}

// ---------------------------------------------------------------- the pool

TEST(Pool, HandsOutInOrderThenNewestFreedFirst) {
  ScratchDir dir;
  SharedRegion r = make(dir.file("r"), 8);
  EXPECT_EQ(r.live_count(), 0u);
  for (uint32_t i = 0; i < 8; ++i) {
    auto s = r.allocate();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, i);
  }
  EXPECT_EQ(r.live_count(), 8u);
  auto full = r.allocate();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RegionError(RegionError::Full));
  // A refused allocate must leave the counters alone: were the high water mark raised first, it
  // would now read 9 for a pool of 8.
  EXPECT_EQ(r.live_count(), 8u);
  EXPECT_EQ(r.high_water(), 8u);

  ASSERT_TRUE(r.free(3));
  // Freed slots form a stack: 3 is pushed, then 5, so 5 comes back first. With both taken again
  // the list is empty and the high water mark is at 8, hence the refusal at the end.
  ASSERT_TRUE(r.free(5));
  EXPECT_EQ(r.live_count(), 6u);
  EXPECT_EQ(r.allocate().value(), 5u);
  EXPECT_EQ(r.allocate().value(), 3u);
  EXPECT_FALSE(r.allocate());
}

// Reuse comes before growth: slot 0 returns from the free list, and only then does the high water
// mark move on to slot 2.
TEST(Pool, NeverUsedSlotsWaitUntilTheFreeListIsEmpty) {
  ScratchDir dir;
  SharedRegion r = make(dir.file("r"), 8);
  ASSERT_EQ(r.allocate().value(), 0u);
  ASSERT_EQ(r.allocate().value(), 1u);
  ASSERT_TRUE(r.free(0));
  EXPECT_EQ(r.allocate().value(), 0u);
  EXPECT_EQ(r.allocate().value(), 2u);
}

TEST(Pool, FreeRefusesAnIndexPastThePool) {
  ScratchDir dir;
  SharedRegion r = make(dir.file("r"), 4);
  ASSERT_TRUE(r.allocate());
  // The first index past the pool, the list's end mark, and a value whose low 32 bits are zero.
  // Cut down to 32 bits, the last would name slot 0, which is live here, and would free it.
  for (uint64_t bad : {uint64_t{4}, uint64_t{SharedRegion::kEnd}, uint64_t{1} << 40}) {
    auto freed = r.free(bad);
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error(), RegionError(RegionError::InvalidPtr));
  }
  EXPECT_EQ(r.live_count(), 1u);
  EXPECT_FALSE(r.slot(4));
  EXPECT_FALSE(r.slot(SharedRegion::kEnd));
  // Slot 3 was never handed out: slot() checks the range, not whether the slot is live. Its
  // address is 3 * 16 = 48 bytes into the data.
  EXPECT_EQ(r.slot(3).value(), r.data() + 48);
}

TEST(Pool, SlotsTakenAtBuildAreLiveInTheNewFileOnly) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // The last argument is the number of slots already taken when the file is built, so slot 0 is
  // live and the first allocate gives 1.
  auto r = SharedRegion::create_or_attach(path, 4, {16, 1, 0}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->live_count(), 1u);
  EXPECT_EQ(r->allocate().value(), 1u);
  auto again = SharedRegion::create_or_attach(path, 4, {16, 1, 0}, 1);
  ASSERT_TRUE(again);
  // The second call attaches, so its argument takes nothing: one slot from the build plus one
  // allocated make 2, not 3.
  EXPECT_EQ(again->live_count(), 2u);
}

// ---------------------------------------------------------------- damaged files

// A region of 4 slots of 16 bytes, all taken, then 1 and 2 given back: the
// free list is 2 → 1 → end.
void with_free_list(const std::string& path) {
  SharedRegion r = make(path, 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.allocate());
  ASSERT_TRUE(r.free(1));
  ASSERT_TRUE(r.free(2));
}

// One overwrite: where, with what, and how many bytes wide, 4 or 8. The width must match the
// field, or its neighbour changes too.
struct Damage {
  const char* what;
  uint64_t offset;
  uint64_t value;
  unsigned width;
};

class Damaged : public ::testing::TestWithParam<Damage> {};

// One field of a file with a free list overwritten: nothing the pool answers
// may step outside the file.
TEST_P(Damaged, FieldsAreRangeChecked) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  with_free_list(path);
  const Damage d = GetParam();
  if (d.width == 4) poke<uint32_t>(path, d.offset, static_cast<uint32_t>(d.value));
  else poke<uint64_t>(path, d.offset, d.value);
  auto r = SharedRegion::open_checked(path, 4, {16, 1, 0});
  // Either outcome is accepted: damage to a field compared at attach is refused here, while damage
  // to the pool's own state may show only when slots are asked for.
  if (!r) {
    EXPECT_EQ(r.error(), kMismatch) << d.what;
    return;
  }
  EXPECT_LE(r->live_count(), 4u) << d.what;
  // Six tries exceed the four slots, and the bound ends the loop even if a cycle keeps yielding
  // slots. Only the range is checked, since a cycle may give the same slot twice.
  for (int i = 0; i < 6; ++i) {
    auto s = r->allocate();
    if (!s) break;
    EXPECT_LT(*s, 4u) << d.what;
  }
}

// The link of slot i lies at 64 + 4 * i, so slot 2's is at 72 and slot 1's at 68.
INSTANTIATE_TEST_SUITE_P(
    Fields, Damaged,
    ::testing::Values(Damage{"magic", 0, 1, 4}, Damage{"slot count", 4, 1000, 4},
                      Damage{"slot size", 8, 1, 4}, Damage{"data offset", 32, 1 << 20, 4},
                      Damage{"tag", 40, 7, 8}, Damage{"high water past the pool", 16, ~0ull >> 1, 8},
                      Damage{"head past the pool", 24, 9, 8}, Damage{"link past the pool", 64 + 4 * 2, 77, 4},
                      Damage{"a cycle", 64 + 4 * 1, 2, 4}));

TEST(Damaged, AHeadOrLinkPastThePoolIsLayoutMismatch) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  with_free_list(path);
  poke<uint32_t>(path, 64 + 4 * 2, 77);  // slot 2's link
  auto r = SharedRegion::open_checked(path, 4, {16, 1, 0});
  ASSERT_TRUE(r);
  // Slot 2 is itself in range, but taking it would make 77 the new head, so allocate refuses
  // before handing it out.
  auto taken = r->allocate();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kMismatch);
  // Live slots are the high water mark less the free ones found: 4 - 1, as only slot 2 is counted
  // before the bad link.
  EXPECT_EQ(r->live_count(), 3u);  // the walk ends at the bad link

  poke<uint64_t>(path, 24, 9);
  auto head = SharedRegion::open_checked(path, 4, {16, 1, 0});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->allocate().error(), kMismatch);
  // With the head itself out of range the walk finds no free slot, so all 4 count as live.
  EXPECT_EQ(head->live_count(), 4u);
}

TEST(Damaged, ACycleEndsTheWalkAtTheSlotCount) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  with_free_list(path);
  poke<uint32_t>(path, 64 + 4 * 1, 2);  // 2 → 1 → 2 → ...
  auto r = SharedRegion::open_checked(path, 4, {16, 1, 0});
  ASSERT_TRUE(r);
  // The walk stops after 4 steps, the slot count, and 4 - 4 = 0. Without that limit it would never
  // return; mark_free_slots reports the same cycle as a failure.
  EXPECT_EQ(r->live_count(), 0u);
  std::vector<uint8_t> marks;
  EXPECT_FALSE(r->mark_free_slots(marks));
}

// ---------------------------------------------------------------- races

// Every taker stamps its slot with its own mark and checks the stamp is still
// its own before giving the slot back: a slot in two hands shows as a changed
// stamp. Processes and threads at once; at the end nothing is live.
TEST(Race, ProcessesAndThreadsNeverShareASlot) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // 4 * 3 threads holding up to 3 slots each want 36 from a pool of 16, so a full pool and heavy
  // reuse are to be expected.
  constexpr int kProcesses = 4, kThreads = 3, kRounds = 4000;
  constexpr uint64_t kSlots = 16;
  { SharedRegion r = make(path, kSlots, {8, 8, 0}); }
  // A child process cannot pass a gtest failure to its parent, so each one returns a bool and the
  // parent compares the number of good ones.
  const int good = testing::run_forked(kProcesses, [&](int p) {
    auto r = SharedRegion::create_or_attach(path, kSlots, {8, 8, 0});
    if (!r) return false;
    std::atomic<bool> clean{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Differs for each thread of each process: process 2, thread 0 gives 0x200000001. The + 1
        // keeps a stamp from being zero, which is what an unused slot holds.
        const uint64_t mine = (uint64_t(p) << 32) | uint64_t(t + 1);
        std::vector<uint32_t> held;
        for (int i = 0; i < kRounds; ++i) {
          if (held.size() < 3) {
            auto s = r->allocate();
            // A failed try still uses up a round, so threads that hold one or two slots each and
            // wait for more cannot block one another for ever.
            if (!s) continue;  // Full while others hold every slot
            shared_word(*reinterpret_cast<uint64_t*>(r->slot_at(*s))).store(mine, std::memory_order_relaxed);
            held.push_back(*s);
          } else {
            for (uint32_t s : held) {
              if (shared_word(*reinterpret_cast<uint64_t*>(r->slot_at(s))).load(std::memory_order_relaxed) != mine)
                clean = false;
              if (!r->free(s)) clean = false;
            }
            held.clear();
          }
        }
        // Rounds can run out with slots still in hand. They must go back, or the live count
        // checked by the parent would not be 0.
        for (uint32_t s : held) (void)r->free(s);
      });
    }
    for (auto& t : threads) t.join();
    return clean.load();
  });
  EXPECT_EQ(good, kProcesses);
  SharedRegion r = make(path, kSlots, {8, 8, 0});
  EXPECT_EQ(r.live_count(), 0u);
  std::vector<uint8_t> marks;
  ASSERT_TRUE(r.mark_free_slots(marks));
  // With nothing live, each slot below the high water mark must be on the free list. A lower count
  // would mean a slot was lost in the race.
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), static_cast<long>(r.high_water()));
}

TEST(Race, RacingBuildersMeetOneFile) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  const int good = testing::run_forked(6, [&](int) {
    auto r = SharedRegion::create_or_attach(path, 64, {32, 16, 5}, 1);
    if (!r) return false;
    auto s = r->allocate();
    // Slot 0 was taken by whichever process built the file, so receiving it would mean the build's
    // claim was missed or overwritten.
    return s && *s >= 1;
  });
  EXPECT_EQ(good, 6);
  SharedRegion r = make(path, 64, {32, 16, 5});
  // The children exit without freeing, and closing a region does not give slots back: 1 + 6 = 7.
  // Had two processes each built the file, claims would have been lost and the sum would fall
  // short.
  EXPECT_EQ(r.live_count(), 7u);  // the slot taken at build and one per process
}

}  // namespace
}  // namespace qz
