// The frame region: geometry, its three backings and their start-up, files
// of other kinds at its path, the pool's order, the repeats it ignores,
// damaged headers, and races between processes and threads, a killed one
// among them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "shared/regions/frame_region.h"
#include "shared/services/mmf_attach.h"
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

// What the constructor finds at the path when it is not a frame region of
// this geometry, and refuses at once, leaving it byte for byte and leaving
// nothing beside it.
struct Foreign {
  const char* what;
  std::function<std::string()> bytes;
  const char* refusal;
};

// A region of 8 blocks of 8 bytes: 256 bytes.
constexpr uint64_t kLength = 192 + 8 * 8;

std::string with_first_word(uint64_t word, size_t len) {
  std::string out(len, '\0');
  std::memcpy(out.data(), &word, sizeof word);
  return out;
}

// float64 samples 0.0, 1.0, 2.0, ...: the first eight bytes are zero.
std::string samples(size_t n) {
  std::string out(n * sizeof(double), '\0');
  for (size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(i);
    std::memcpy(out.data() + i * sizeof v, &v, sizeof v);
  }
  return out;
}

void PrintTo(const Foreign& f, std::ostream* os) { *os << f.what; }

class ForeignFiles : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignFiles, AreRefusedAtOnceAndLeftAsTheyWere) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  const std::string before = GetParam().bytes();
  testing::write_file(path, before);
  // A bound of a minute: a wait would show far past a busy machine's stalls.
  const auto t0 = std::chrono::steady_clock::now();
  auto made = FrameRegion::create_file(path, 8, 8, 60'000'000'000ull);
  ASSERT_FALSE(made) << GetParam().what;
  EXPECT_EQ(printed_form(made.error()), GetParam().refusal);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(FrameRegion::open_file(path, 8, 8).error(), kMismatch);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(
    File, ForeignFiles,
    ::testing::Values(
        Foreign{"empty", [] { return std::string(); }, "IoError(InvalidData)"},
        Foreign{"ten zero bytes", [] { return std::string(10, '\0'); }, "IoError(InvalidData)"},
        Foreign{"a text shorter than the region", [] { return std::string("a log line\n"); }, "IoError(InvalidData)"},
        Foreign{"zeros as long as the region", [] { return std::string(kLength, '\0'); }, "LayoutMismatch"},
        Foreign{"float64 samples from 0.0", [] { return samples(512); }, "LayoutMismatch"},
        Foreign{"a claim never finished", [] { return with_first_word(FrameRegion::kClaimed, kLength); }, "LayoutMismatch"},
        Foreign{"a foreign first word", [] { return with_first_word(2, kLength); }, "LayoutMismatch"},
        Foreign{"another kind's tag", [] { return with_first_word(0x5350534300000001ull, kLength); }, "LayoutMismatch"}));

// A region cut short is refused as a short file is; a region with bytes past
// its end is attached and kept at its length.
TEST(File, ARegionCutShortIsRefusedAndALongerOneKept) {
  ScratchDir dir;
  const std::string cut = dir.file("cut");
  {
    auto made = FrameRegion::create_file(cut, 8, 4);
    ASSERT_TRUE(made);
    EXPECT_EQ(take(*made), 0u);
  }
  testing::write_file(cut, testing::read_file(cut).substr(0, (192 + 32) / 2));
  const std::string before = testing::read_file(cut);
  EXPECT_EQ(printed_form(FrameRegion::create_file(cut, 8, 4).error()), "IoError(InvalidData)");
  EXPECT_EQ(testing::read_file(cut), before);
  const std::string longer = dir.file("longer");
  {
    auto made = FrameRegion::create_file(longer, 8, 4);
    ASSERT_TRUE(made);
    EXPECT_EQ(take(*made), 0u);
  }
  testing::write_file(longer, testing::read_file(longer) + std::string(4096, 'x'));
  auto again = FrameRegion::create_file(longer, 8, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(take(*again), 1u);
  EXPECT_EQ(testing::read_file(longer).size(), 192u + 32 + 4096);
}

// A region written as every earlier release wrote it, in place: the tag, the
// geometry, the token and a pool in use. It is attached as it is.
TEST(File, ARegionMadeInPlaceIsAttached) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  std::string image(192 + 16 * 4, '\0');
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(image.data() + at, &v, sizeof v); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, sizeof v); };
  put64(0, FrameRegion::kTag);
  put64(8, 16);
  put64(16, 4);
  put64(24, 0x1234);
  put32(64, 3);                                  // blocks 0, 1 and 2 handed out
  put64(128, (uint64_t{5} << 32) | 1);           // block 1 given back
  put32(192 + 16 * 1, FrameRegion::kEnd);        // its link: the list's end
  testing::write_file(path, image);
  auto opened = FrameRegion::open_file(path, 16, 4);
  ASSERT_TRUE(opened);
  auto r = FrameRegion::create_file(path, 16, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token(), 0x1234u);
  EXPECT_EQ(take(*r), 1u);
  EXPECT_EQ(take(*r), 3u);
  EXPECT_TRUE(exhausted(*r));
  EXPECT_EQ(FrameRegion::create_file(path, 8, 4).error(), kMismatch);
}

// A file that keeps growing at the path (a log being appended to) is no
// region being made: it is refused while it grows, however long that goes
// on, and only its writer changes it.
TEST(File, AGrowingFileIsRefusedWhileItGrows) {
  ScratchDir dir;
  const std::string path = dir.file("log");
  testing::write_file(path, "start");
  std::atomic<bool> answered{false};
  std::atomic<bool> ran_out{false};
  std::atomic<int> appended{0};
  std::thread appender([&] {
    // Five bytes every 5 ms, for twenty seconds at least.
    for (int i = 0; i < 4'000 && !answered.load(); ++i) {
      std::ofstream(path, std::ios::binary | std::ios::app) << "line\n";
      appended.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ran_out.store(!answered.load());
  });
  ASSERT_TRUE(testing::wait_till([&] { return appended.load() >= 2; }));
  auto made = FrameRegion::create_file(path, 4096, 256, 50'000'000);
  answered.store(true);
  appender.join();
  ASSERT_FALSE(made);
  EXPECT_EQ(printed_form(made.error()), "IoError(InvalidData)");
  EXPECT_FALSE(ran_out.load()) << "the constructor waited for as long as the file grew";
  std::string expected = "start";
  for (int i = 0; i < appended.load(); ++i) expected += "line\n";
  EXPECT_EQ(testing::read_file(path), expected);
}

void stop_here() { ::raise(SIGSTOP); }

// A creator stopped inside its create, its image written and not yet
// linked, and then killed: the path never had a name meanwhile, and the
// next constructor takes the marker, which names the dead creator, over at
// once and makes the region.
TEST(File, ACreatorKilledInsideItsCreateHoldsThePathForNobody) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  const pid_t child = ::fork();
  if (child == 0) {
    image_written.set(&stop_here);
    (void)FrameRegion::create_file(path, 64, 4);
    ::_exit(0);
  }
  testing::KilledAtEnd guard(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the creator ended without stopping inside its create";
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".building"));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(std::exchange(guard.pid, 0), &status, 0), child);
  {
    // Here a creator that is not known to be gone is not waited for but
    // answered: the region is made only because the dead one was seen.
    BuildersNotAwaited no_waiting;
    auto r = FrameRegion::create_file(path, 64, 4);
    ASSERT_TRUE(r) << printed_form(r.error());
    EXPECT_EQ(take(*r), 0u);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
  EXPECT_TRUE(FrameRegion::open_file(path, 64, 4));
}

TEST(File, ASiblingNameRefusesASymbolicLink) {
  ScratchDir dir;
  const std::string target = dir.file("elsewhere");
  const std::string link = dir.file("ring.bin.frames.bin");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto refused = FrameRegion::create_file(link, 8, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(printed_form(refused.error()), "IoError(FilesystemLoop)");
  EXPECT_FALSE(std::filesystem::exists(target));  // nothing made through the link
  EXPECT_FALSE(FrameRegion::open_file(link, 8, 4, true));
  EXPECT_FALSE(FrameRegion::open_file_any(link, true));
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
    auto r = FrameRegion::create_file(path, 64, 32, testing::kPeerBoundNs);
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
