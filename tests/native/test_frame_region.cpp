// The frame region: geometry, its three backings and their start-up, the
// pool's order, the repeats it ignores, damaged headers, and races between
// processes and threads, a killed one among them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "shared/regions/frame_region.h"
#include "shared/services/shm_file.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::ShmName;

constexpr FrameRegionError kMismatch{FrameRegionError::LayoutMismatch};

uint32_t take(FrameRegion& r) {
  auto t = r.allocate();
  EXPECT_TRUE(t);
  EXPECT_TRUE(t.value().has_value());
  return t && t.value() ? *t.value() : FrameRegion::kEnd;
}

bool exhausted(FrameRegion& r) {
  auto t = r.allocate();
  return t && !t.value().has_value();
}

uint32_t link_of(FrameRegion& r, uint32_t index) {
  uint32_t v;
  std::memcpy(&v, r.block(index), 4);
  return v;
}

// Free blocks on the list, walked at most block_count steps; -1 for a
// damaged list.
long free_list_length(FrameRegion& r) {
  auto* h = reinterpret_cast<FrameRegionHeader*>(r.base());
  std::set<uint32_t> seen;
  uint32_t i = static_cast<uint32_t>(shared_word(h->free_head).load(std::memory_order_acquire));
  while (i != FrameRegion::kEnd) {
    if (i >= r.block_count() || !seen.insert(i).second) return -1;
    i = shared_word(*reinterpret_cast<uint32_t*>(r.block(i))).load(std::memory_order_acquire);
  }
  return static_cast<long>(seen.size());
}

uint32_t high_water(FrameRegion& r) {
  return shared_word(reinterpret_cast<FrameRegionHeader*>(r.base())->high_water).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- geometry

TEST(Geometry, Rule) {
  EXPECT_TRUE(FrameRegion::valid_geometry(8, 1));
  EXPECT_TRUE(FrameRegion::valid_geometry(64, 0xFFFFFFFE));
  for (auto [size, count] : {std::pair<uint64_t, uint64_t>{12, 8}, {0, 8}, {4, 8}, {64, 0}, {64, 0xFFFFFFFF}}) {
    EXPECT_FALSE(FrameRegion::valid_geometry(size, count)) << size << " " << count;
    ScratchDir dir;
    auto made = FrameRegion::create_file(dir.file("f"), size, count);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kMismatch);
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(FrameRegion::new_anon(size, count).error(), kMismatch);
  }
  ScratchDir dir;
  auto huge = FrameRegion::create_file(dir.file("f"), 1ull << 40, 1ull << 30);
  ASSERT_FALSE(huge);
  EXPECT_EQ(printed_form(huge.error()), "IoError(InvalidInput)");
  EXPECT_EQ(printed_form(FrameRegion::open_file(dir.file("f"), 1ull << 40, 1ull << 30).error()),
            "IoError(InvalidData)");
}

// ---------------------------------------------------------------- the pool

TEST(Pool, InOrderThenNewestFreedFirst) {
  auto r = FrameRegion::new_anon(64, 8);
  ASSERT_TRUE(r);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(take(*r), i);
  EXPECT_TRUE(exhausted(*r));
  EXPECT_EQ(high_water(*r), 8u);  // the failed bump was undone
  EXPECT_TRUE(r->free(3));
  EXPECT_TRUE(r->free(5));
  EXPECT_EQ(take(*r), 5u);
  EXPECT_EQ(take(*r), 3u);
  EXPECT_TRUE(exhausted(*r));
}

TEST(Pool, TakeBlockCopiesThenLinksTheBlock) {
  auto r = FrameRegion::new_anon(16, 4);
  ASSERT_TRUE(r);
  auto w = r->write_new(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  ASSERT_TRUE(w && w.value());
  const uint32_t i = *w.value();
  uint8_t out[16];
  ASSERT_TRUE(r->take_block(i, out, 16));
  EXPECT_EQ(std::memcmp(out, "0123456789abcdef", 16), 0);
  EXPECT_EQ(link_of(*r, i), FrameRegion::kEnd);  // the list was empty
  EXPECT_EQ(std::memcmp(r->block(i) + 4, "456789abcdef", 12), 0);
  const uint32_t j = take(*r);
  EXPECT_EQ(j, i);
  const uint32_t k = take(*r);
  r->free(j);
  r->free(k);
  EXPECT_EQ(link_of(*r, k), j);
}

TEST(Pool, RepeatsThatCanBeToldAreIgnored) {
  auto r = FrameRegion::new_anon(16, 4);
  ASSERT_TRUE(r);
  take(*r);
  take(*r);
  EXPECT_FALSE(r->free(2));    // never handed out
  EXPECT_FALSE(r->free(4));    // past the pool
  EXPECT_FALSE(r->free(1ull << 33));
  EXPECT_TRUE(r->free(1));
  EXPECT_FALSE(r->free(1));    // already the first free block
  EXPECT_EQ(free_list_length(*r), 1);
  EXPECT_EQ(take(*r), 1u);
  EXPECT_EQ(take(*r), 2u);     // no second hand-out of block 1
  uint8_t out[4];
  EXPECT_FALSE(r->take_block(9, out, 4));
  EXPECT_FALSE(r->write_block(4, out, 4));
  EXPECT_FALSE(r->read_block(4, out, 4));
  EXPECT_EQ(r->refuse_payload(17)->text, "the payload is longer than a block");
  EXPECT_EQ(r->refuse_length(17)->text, "the length asked for is longer than a block");
  EXPECT_FALSE(r->refuse_payload(16));
}

TEST(Pool, AHeadOrLinkPastThePoolIsLayoutMismatch) {
  auto r = FrameRegion::new_anon(16, 4);
  ASSERT_TRUE(r);
  for (int i = 0; i < 3; ++i) take(*r);
  r->free(0);
  r->free(1);  // list: 1 → 0 → end
  uint32_t bad = 9;
  std::memcpy(r->block(0), &bad, 4);
  EXPECT_EQ(take(*r), 1u);
  auto t = r->allocate();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kMismatch);
  auto* h = reinterpret_cast<FrameRegionHeader*>(r->base());
  shared_word(h->free_head).store(7, std::memory_order_relaxed);
  EXPECT_EQ(r->allocate().error(), kMismatch);
}

// No per-block state can catch a cycle written into the list; what the pool
// hands out stays inside it.
TEST(Pool, ACycleStaysInsideThePool) {
  auto r = FrameRegion::new_anon(16, 4);
  ASSERT_TRUE(r);
  take(*r);
  take(*r);
  r->free(0);
  r->free(1);  // list: 1 → 0 → end
  const uint32_t back = 1;
  std::memcpy(r->block(0), &back, 4);  // 1 → 0 → 1 → ...
  for (int i = 0; i < 10; ++i) EXPECT_LT(take(*r), 4u);
}

// ---------------------------------------------------------------- files

TEST(File, BuildsOnceAndChecksTheGeometry) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  auto a = FrameRegion::create_file(path, 64, 8);
  ASSERT_TRUE(a);
  EXPECT_NE(a->token(), 0u);
  EXPECT_EQ(testing::read_file(path).size(), 192u + 64 * 8);
  EXPECT_EQ(take(*a), 0u);
  auto b = FrameRegion::create_file(path, 64, 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->token(), a->token());
  EXPECT_EQ(take(*b), 1u);
  auto c = FrameRegion::open_file(path, 64, 8);
  ASSERT_TRUE(c);
  EXPECT_EQ(take(*c), 2u);
  auto any = FrameRegion::open_file_any(path);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->block_size(), 64u);
  EXPECT_EQ(any->block_count(), 8u);
  EXPECT_EQ(any->token(), a->token());
  EXPECT_EQ(FrameRegion::create_file(path, 32, 8).error(), kMismatch);
  EXPECT_EQ(FrameRegion::open_file(path, 64, 4).error(), kMismatch);
}

TEST(File, OpenFailures) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  EXPECT_EQ(printed_form(FrameRegion::open_file(path, 64, 8).error()), "IoError(NotFound)");
  EXPECT_EQ(printed_form(FrameRegion::open_file_any(path).error()), "IoError(NotFound)");
  EXPECT_EQ(printed_form(FrameRegion::create_file(dir.file(std::string("a\0b", 3)), 64, 8).error()), "IoError(InvalidInput)");
  testing::write_file(path, std::string(100, '\0'));
  EXPECT_EQ(FrameRegion::open_file(path, 64, 8).error(), kMismatch);
  EXPECT_EQ(FrameRegion::open_file_any(path).error(), kMismatch);
}

// An empty file is grown and made a region; one of another length short of
// the region (ten zero bytes, a region cut to half) is refused and left as
// it was; a longer one is kept at its length.
TEST(File, AnEmptyFileIsGrownAShortOneRefusedAndALongerOneKept) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  testing::write_file(path, "");
  ASSERT_TRUE(FrameRegion::create_file(path, 8, 4));
  EXPECT_EQ(testing::read_file(path).size(), 192u + 32);
  const std::string cut = dir.file("cut");
  {
    auto made = FrameRegion::create_file(cut, 8, 4);
    ASSERT_TRUE(made);
    EXPECT_EQ(take(*made), 0u);
  }
  testing::write_file(cut, testing::read_file(cut).substr(0, (192 + 32) / 2));
  const std::string zeros = dir.file("zeros");
  testing::write_file(zeros, std::string(10, '\0'));
  for (const std::string& p : {cut, zeros}) {
    const std::string before = testing::read_file(p);
    auto refused = FrameRegion::create_file(p, 8, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(printed_form(refused.error()), "IoError(InvalidData)");
    EXPECT_EQ(testing::read_file(p), before);
  }
  const std::string longer = dir.file("g");
  testing::write_file(longer, std::string(4096, '\0'));
  ASSERT_TRUE(FrameRegion::create_file(longer, 8, 4));
  EXPECT_EQ(testing::read_file(longer).size(), 4096u);
}

struct MagicCase {
  uint64_t magic;
  bool waits;
};

class Magic : public ::testing::TestWithParam<MagicCase> {};

// A magic left at 1 is refused at once by open and after the bounded wait by
// the constructor; any other foreign value at once by both. A constructor
// that must not wait is given a bound of ten minutes, so that a wait shows
// far past what a busy machine's stalls take.
TEST_P(Magic, StartUpOnAForeignFirstWord) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  std::string bytes(192 + 64, '\0');
  const MagicCase c = GetParam();
  std::memcpy(bytes.data(), &c.magic, 8);
  testing::write_file(path, bytes);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FrameRegion::open_file(path, 8, 8).error(), kMismatch);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  t0 = std::chrono::steady_clock::now();
  const uint64_t bound_ns = c.waits ? 40'000'000 : 600'000'000'000;
  EXPECT_EQ(FrameRegion::create_file(path, 8, 8, false, bound_ns).error(), kMismatch);
  const auto waited = std::chrono::steady_clock::now() - t0;
  if (c.waits) {
    EXPECT_GE(waited, std::chrono::nanoseconds(bound_ns));
  }
  EXPECT_LT(waited, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Values, Magic, ::testing::Values(MagicCase{1, true}, MagicCase{2, false},
                                                          MagicCase{0x5350534300000001ull, false}));

TEST(File, ASiblingNameRefusesASymbolicLink) {
  ScratchDir dir;
  const std::string target = dir.file("elsewhere");
  const std::string link = dir.file("ring.bin.frames.bin");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto refused = FrameRegion::create_file(link, 8, 4, /*no_follow=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, FrameRegionError::Code::IoError);
  EXPECT_EQ(testing::read_file(target), "");  // nothing made through the link
  EXPECT_FALSE(FrameRegion::open_file(link, 8, 4, true));
  EXPECT_FALSE(FrameRegion::open_file_any(link, true));
  EXPECT_TRUE(FrameRegion::create_file(link, 8, 4, false));
}

TEST(File, RacingConstructorsInitialiseOnce) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  struct Tokens {
    std::atomic<uint64_t> seen[8];
  };
  testing::SharedBlock<Tokens> tokens;
  const int good = testing::run_forked(8, [&](int i) {
    // The winner may be kept from running for seconds while the others wait.
    auto r = FrameRegion::create_file(path, 64, 32, false, testing::kPeerBoundNs);
    if (!r) return false;
    tokens->seen[i].store(r->token());
    return r->allocate().value().has_value();
  });
  EXPECT_EQ(good, 8);
  auto r = FrameRegion::open_file(path, 64, 32);
  ASSERT_TRUE(r);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tokens->seen[i].load(), r->token());
  EXPECT_EQ(high_water(*r), 8u);
  EXPECT_EQ(FrameRegion::create_file(path, 64, 16).error(), kMismatch);
}

// ---------------------------------------------------------------- shared memory

TEST(Shm, CreatesOpensAndLearnsTheGeometry) {
  ShmName name("frames");
  auto a = FrameRegion::create_or_open_shm(name.logical, 128, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(take(*a), 0u);
  auto b = FrameRegion::create_or_open_shm(name.logical, 128, 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->token(), a->token());
  EXPECT_EQ(take(*b), 1u);
  auto peer = FrameRegion::open_shm(name.logical);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->block_size(), 128u);
  EXPECT_EQ(peer->block_count(), 4u);
  EXPECT_EQ(take(*peer), 2u);
  EXPECT_EQ(FrameRegion::create_or_open_shm(name.logical, 64, 4).error(), kMismatch);   // another geometry
  EXPECT_EQ(FrameRegion::create_or_open_shm(name.logical, 128, 8).error(), kMismatch);  // longer than the object
  b = std::move(peer);
  a = FrameRegion::new_anon(8, 1);  // the creating handle goes: the object goes with it
  EXPECT_EQ(printed_form(FrameRegion::open_shm(name.logical).error()), "IoError(NotFound)");
}

TEST(Shm, KeptObjectsStayAfterTheCreatorGoes) {
  ShmName name("kept");
  { ASSERT_TRUE(FrameRegion::create_or_open_shm(name.logical, 64, 2, FrameRegion::ShmObject::Keep)); }
  EXPECT_TRUE(FrameRegion::open_shm(name.logical));
}

TEST(Shm, AnObjectItsCreatorIsStillSizingIsWaitedFor) {
  ShmName name("sizing");
  const int fd = ::shm_open(name.object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  std::thread creator([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::ftruncate(fd, 192 + 64), 0);
    ::close(fd);
  });
  // The creator's thread may be kept from running for seconds: a bound of
  // two minutes outlasts that.
  auto r = FrameRegion::create_or_open_shm(name.logical, 8, 8, FrameRegion::ShmObject::RemoveIfCreated,
                                           testing::kPeerBoundNs);
  creator.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(take(*r), 0u);
}

TEST(Shm, AShortOrForeignObjectIsRefusedAndKept) {
  ShmName name("short");
  auto made = ShmFile::create_or_open(name.logical, 100);
  ASSERT_TRUE(made);
  EXPECT_EQ(FrameRegion::create_or_open_shm(name.logical, 8, 8).error(), kMismatch);
  EXPECT_EQ(FrameRegion::open_shm(name.logical).error(), kMismatch);  // never initialised
  EXPECT_TRUE(ShmFile::open(name.logical, 100));                        // not ours to remove
}

// ---------------------------------------------------------------- races

// Processes and threads take blocks, stamp each with their own mark past the
// link and check the mark before giving it back: a block in two hands shows
// as a changed mark. One process is killed mid-loop; only the blocks it held
// are lost.
TEST(Race, NeverTwoHoldersAndAKillLosesOnlyTheDeadOnesBlocks) {
  ShmName name("race");
  constexpr int kProcesses = 4, kThreads = 3, kHold = 4;
  constexpr uint64_t kBlocks = 64;
  auto mine = FrameRegion::create_or_open_shm(name.logical, 64, kBlocks, FrameRegion::ShmObject::Keep);
  ASSERT_TRUE(mine);
  testing::SharedBlock<std::atomic<int>> started;
  auto body = [&](int p, int rounds) {
    auto r = FrameRegion::create_or_open_shm(name.logical, 64, kBlocks, FrameRegion::ShmObject::Keep);
    if (!r) return false;
    std::atomic<bool> clean{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t mark = (uint64_t(p + 1) << 32) | uint64_t(t + 1);
        std::vector<uint32_t> held;
        for (int i = 0; rounds < 0 || i < rounds; ++i) {
          if (i == 100) started->fetch_add(1);
          if (held.size() < kHold) {
            auto b = r->allocate();
            if (!b || !b.value()) continue;
            shared_word(*reinterpret_cast<uint64_t*>(r->block(*b.value()) + 8)).store(mark, std::memory_order_relaxed);
            held.push_back(*b.value());
          } else {
            for (uint32_t b : held) {
              if (shared_word(*reinterpret_cast<uint64_t*>(r->block(b) + 8)).load(std::memory_order_relaxed) != mark)
                clean = false;
              r->free(b);
            }
            held.clear();
          }
        }
        for (uint32_t b : held) r->free(b);
      });
    }
    for (auto& t : threads) t.join();
    return clean.load();
  };
  const pid_t doomed = ::fork();
  if (doomed == 0) {
    body(kProcesses, -1);  // runs until killed
    ::_exit(1);
  }
  const bool running = testing::wait_till([&] { return started->load() == kThreads; });
  ASSERT_EQ(::kill(doomed, SIGKILL), 0);
  int status = 0;
  ::waitpid(doomed, &status, 0);
  ASSERT_TRUE(running) << "the doomed process's threads never got going";
  EXPECT_EQ(testing::run_forked(kProcesses, [&](int p) { return body(p, 20000); }), kProcesses);

  const long free_blocks = free_list_length(*mine);
  ASSERT_GE(free_blocks, 0);
  const long lost = static_cast<long>(high_water(*mine)) - free_blocks;
  EXPECT_GE(lost, 0);
  EXPECT_LE(lost, kThreads * (kHold + 1));  // what the dead threads held or were taking
  // Every block still comes out once.
  std::set<uint32_t> out;
  for (;;) {
    auto b = mine->allocate();
    ASSERT_TRUE(b);
    if (!b.value()) break;
    EXPECT_TRUE(out.insert(*b.value()).second);
  }
  EXPECT_EQ(static_cast<long>(out.size()), static_cast<long>(kBlocks) - lost);
}

}  // namespace
}  // namespace qz
