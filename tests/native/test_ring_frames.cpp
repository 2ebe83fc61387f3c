// Frames through the adaptive ring (inline and framed items, the frames
// region by locale, opening a region another handle or process made, damaged
// items and regions) and the shape scanner of a managed ring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/scanner.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::ShmName;
using E = AdaptiveRingError;
using Ring = Arc<AdaptiveRing>;

struct Bytes : FrameSink {
  std::vector<uint8_t> data;
  uint8_t* room(size_t n) override {
    data.resize(n);
    return data.data();
  }
};

// A payload whose every byte depends on its seed and position.
std::vector<uint8_t> payload(size_t n, uint64_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
  return p;
}

Ring anon(uint64_t capacity = 8, uint64_t producers = 1) {
  auto r = AdaptiveRing::new_anon(capacity, producers, 1);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

Ring files(const std::string& path, uint64_t capacity = 8, uint64_t producers = 1) {
  auto r = AdaptiveRing::create_files(path, capacity, producers, 1);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

Status<E> send(AdaptiveRing& r, uint64_t producer, const std::vector<uint8_t>& p, uint8_t mode = frames::kAuto) {
  return r.send_frame(producer, p.data(), p.size(), mode);
}

// The payload received, or the error printed.
std::string recv(AdaptiveRing& r, uint64_t consumer, std::vector<uint8_t>* out = nullptr) {
  Bytes b;
  auto got = r.recv_frame(consumer, b);
  if (!got) return printed_form(got.error());
  EXPECT_EQ(*got, b.data.size());
  if (out) *out = b.data;
  return "ok";
}

// Blocks of the region neither free nor never handed out.
uint64_t blocks_in_use(const FrameRegion& region) {
  auto* h = reinterpret_cast<FrameRegionHeader*>(region.base());
  const uint64_t high = std::min<uint64_t>(h->high_water, region.block_count());
  uint64_t free = 0;
  for (uint32_t at = static_cast<uint32_t>(h->free_head); at != FrameRegion::kEnd && free <= high; ++free) {
    uint32_t link;
    std::memcpy(&link, region.block(at), sizeof link);
    at = link;
  }
  return high - free;
}

// ================================================================ items

struct SizeCase {
  size_t n;
  uint8_t mode;
  const char* answer;
  bool framed;  // the region was needed
};

class FrameSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FrameSizes, TravelInlineOrFramedByLengthAndMode) {
  const SizeCase c = GetParam();
  Ring r = anon();
  const auto p = payload(c.n, c.n);
  auto s = send(*r, 0, p, c.mode);
  std::vector<uint8_t> got;
  const std::string answer = s ? recv(*r, 0, &got) : printed_form(s.error());
  EXPECT_EQ(answer, c.answer);
  if (answer == "ok") {
    EXPECT_EQ(got, p);
  }
  EXPECT_EQ(r->frames_region() != nullptr, c.framed);
  if (r->frames_region()) {
    EXPECT_EQ(blocks_in_use(*r->frames_region()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(AdaptiveRingFrames, FrameSizes,
                         ::testing::Values(SizeCase{0, frames::kAuto, "ok", false},
                                           SizeCase{51, frames::kAuto, "ok", false},
                                           SizeCase{52, frames::kAuto, "ok", true},
                                           SizeCase{8192, frames::kAuto, "ok", true},
                                           SizeCase{8193, frames::kAuto, "PayloadTooLarge", true},
                                           SizeCase{51, frames::kInlineOnly, "ok", false},
                                           SizeCase{52, frames::kInlineOnly, "PayloadTooLarge", false},
                                           SizeCase{3, frames::kFramedOnly, "ok", true},
                                           SizeCase{3, 200, "ok", true}));

TEST(AdaptiveRingFrames, AnInlineItemIsSentAsItsLengthAndFiveBytes) {
  Ring r = anon();
  ASSERT_TRUE(send(*r, 0, payload(51, 1)).ok());
  uint8_t slot[64];
  ASSERT_EQ(r->recv(0, slot, sizeof slot).value(), 64u);
  EXPECT_EQ(slot[0], 0);
  uint32_t n;
  std::memcpy(&n, slot + 1, 4);
  EXPECT_EQ(n, 51u);
  EXPECT_EQ(std::vector<uint8_t>(slot + 5, slot + 56), payload(51, 1));
  EXPECT_EQ(slot[56], 0);
}

// Capacity 8: 16 blocks. Two producers fill 16 lane slots; the 17th framed
// send finds every block taken. A send the ring refuses gives its block back.
TEST(AdaptiveRingFrames, SixteenBlocksAtCapacityEightAndRefusedSendsGiveTheirBlockBack) {
  Ring r = anon(8, 2);
  ASSERT_EQ(r->register_producer().value(), 0u);
  ASSERT_EQ(r->register_producer().value(), 1u);
  ASSERT_EQ(r->register_consumer().value(), 0u);
  ASSERT_EQ(r->shape(), RingShape::Mpsc);
  for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(send(*r, i % 2, payload(100, i)).ok()) << i;
  EXPECT_EQ(r->frames_region()->block_count(), 16u);
  EXPECT_EQ(printed_form(send(*r, 0, payload(100, 99)).error()), "Full");
  EXPECT_EQ(blocks_in_use(*r->frames_region()), 16u);
  std::multiset<std::vector<uint8_t>> got;
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> p;
    ASSERT_EQ(recv(*r, 0, &p), "ok");
    got.insert(p);
  }
  for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(got.count(payload(100, i)), 1u) << i;
  EXPECT_EQ(blocks_in_use(*r->frames_region()), 0u);

  Ring one = anon(8, 1);  // Spsc of 8: the ring says Full first
  for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(send(*one, 0, payload(100, i)).ok());
  EXPECT_EQ(printed_form(send(*one, 0, payload(100, 8)).error()), "Full");
  EXPECT_EQ(blocks_in_use(*one->frames_region()), 8u);
}

// Items any producer can forge with a plain send: each is consumed and
// answered LayoutMismatch, nothing outside it or the region is read, and the
// next good frame comes through.
struct Forged {
  const char* what;
  uint8_t kind;
  uint32_t length;
  uint32_t block;
};

class ForgedItems : public ::testing::TestWithParam<Forged> {};

TEST_P(ForgedItems, AreRefusedAndConsumed) {
  const Forged f = GetParam();
  Ring r = anon();
  ASSERT_TRUE(send(*r, 0, payload(100, 1)).ok());  // the region exists
  ASSERT_EQ(recv(*r, 0), "ok");
  uint8_t item[17] = {f.kind};
  std::memcpy(item + 1, &f.length, 4);
  std::memcpy(item + 5, &f.block, 4);  // token 0 names no region in particular
  ASSERT_TRUE(r->send(0, item, sizeof item).ok());
  EXPECT_EQ(recv(*r, 0), "LayoutMismatch") << f.what;
  ASSERT_TRUE(send(*r, 0, payload(4000, 2)).ok());
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*r, 0, &got), "ok");
  EXPECT_EQ(got, payload(4000, 2));
  EXPECT_EQ(recv(*r, 0), "Empty");
}

INSTANTIATE_TEST_SUITE_P(AdaptiveRingFrames, ForgedItems,
                         ::testing::Values(Forged{"inline past 59", 0, 60, 0},
                                           Forged{"inline of 4 GiB", 0, 0xFFFFFFFF, 0},
                                           Forged{"framed past the block", 1, 8193, 0},
                                           Forged{"block at the count", 1, 10, 16},
                                           Forged{"block far past", 1, 10, 0xFFFFFFFF},
                                           Forged{"unknown kind", 7, 1, 0}));

TEST(AdaptiveRingFrames, AnInlineItemOfFiftyNineBytesIsReadToTheSlotsEnd) {
  Ring r = anon();
  uint8_t item[64];
  for (int i = 0; i < 64; ++i) item[i] = static_cast<uint8_t>(i);
  item[0] = 0;
  const uint32_t n = 59;
  std::memcpy(item + 1, &n, 4);
  ASSERT_TRUE(r->send(0, item, sizeof item).ok());
  std::vector<uint8_t> got;
  ASSERT_EQ(recv(*r, 0, &got), "ok");
  EXPECT_EQ(got, std::vector<uint8_t>(item + 5, item + 64));
}

// ================================================================ regions by name

TEST(AdaptiveRingFrames, AFileRingsRegionIsFoundByAHandleThatNeverSent) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring a = files(path);
  Ring b = files(path);
  ASSERT_TRUE(a->claim_producer_id(0).value());
  EXPECT_EQ(recv(*b, 0), "Empty");
  EXPECT_EQ(b->frames_region(), nullptr);  // nothing there yet, silently
  ASSERT_TRUE(send(*a, 0, payload(10, 0)).ok());
  ASSERT_TRUE(send(*a, 0, payload(5000, 1)).ok());
  EXPECT_TRUE(std::filesystem::exists(path + ".frames.bin"));
  EXPECT_EQ(std::filesystem::file_size(path + ".frames.bin"), 192u + 8192u * 16u);
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*b, 0, &got), "ok");
  EXPECT_EQ(got, payload(10, 0));
  EXPECT_NE(b->frames_region(), nullptr);  // opened before the inline item was taken
  EXPECT_EQ(recv(*b, 0, &got), "ok");
  EXPECT_EQ(got, payload(5000, 1));
  ASSERT_NE(b->frames_region(), nullptr);
  EXPECT_EQ(b->frames_region()->token(), a->frames_region()->token());
}

// A thread of the parent holds the handle's frames build lock (a build waits
// on other processes while it holds it) when another thread forks: the
// child, which lacks that thread, takes the lock over, builds the region
// and sends a frame on an id of its own through its copy.
TEST(AdaptiveRingFrames, AForkBesideAHeldBuildLockLeavesTheChildsCopyUsable) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path);
  EXPECT_TRUE(testing::forked_while_held(
      [&] { return r->claim_producer_id(0).ok() && send(*r, 0, payload(5000, 3)).ok(); },
      r->frames_slot().build_lock()));
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*r, 0, &got), "ok");
  EXPECT_EQ(got, payload(5000, 3));
}

// The region removed and made again: an item of the old region answers
// IoError(NotFound) and is consumed; frames of the new one come through,
// also to a handle whose slot still holds the old region.
TEST(AdaptiveRingFrames, ARegionMadeAgainTellsOldItemsFromNewOnes) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring old_sender = files(path);
  Ring old_receiver = files(path);
  ASSERT_TRUE(old_sender->claim_producer_id(0).value());
  ASSERT_TRUE(send(*old_sender, 0, payload(300, 1)).ok());
  ASSERT_EQ(recv(*old_receiver, 0), "ok");  // fills its slot with the first region
  ASSERT_TRUE(send(*old_sender, 0, payload(300, 2)).ok());
  ASSERT_TRUE(std::filesystem::remove(path + ".frames.bin"));
  Ring new_sender = files(path);
  Ring new_receiver = files(path);
  ASSERT_TRUE(send(*new_sender, 0, payload(300, 3)).ok());
  EXPECT_NE(new_sender->frames_region()->token(), old_sender->frames_region()->token());
  EXPECT_EQ(recv(*new_receiver, 0), "IoError(NotFound)");
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*new_receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(300, 3));
  ASSERT_TRUE(send(*new_sender, 0, payload(300, 4)).ok());
  EXPECT_EQ(recv(*old_receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(300, 4));
  EXPECT_EQ(blocks_in_use(*new_sender->frames_region()), 0u);
}

// A frames file that cannot be opened at the receive: the framed item is
// kept for the consumer and handed first once the region is whole again.
struct Damage {
  const char* what;
  std::function<void(const std::string&)> apply;
  const char* answer = "LayoutMismatch";
};

class DamagedRegions : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRegions, AnswerTheirErrorAndKeepTheItemUntilTheRegionIsWhole) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  const std::string frames = path + ".frames.bin";
  Ring sender = files(path);
  Ring receiver = files(path);
  ASSERT_TRUE(sender->claim_producer_id(0).value());
  ASSERT_TRUE(send(*sender, 0, payload(3000, 1)).ok());
  ASSERT_TRUE(send(*sender, 0, payload(3000, 2)).ok());
  std::vector<char> whole(std::filesystem::file_size(frames));
  {
    std::ifstream in(frames, std::ios::binary);
    in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
  }
  GetParam().apply(frames);
  EXPECT_EQ(recv(*receiver, 0), GetParam().answer) << GetParam().what;
  EXPECT_EQ(recv(*receiver, 0), GetParam().answer);  // the same item, kept
  EXPECT_EQ(receiver->frames_region(), nullptr);
  {
    std::filesystem::remove(frames);
    std::ofstream out(frames, std::ios::binary);
    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(3000, 1));
  EXPECT_EQ(recv(*receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(3000, 2));
}

void poke_u64(const std::string& path, long at, uint64_t v) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(at);
  f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

INSTANTIATE_TEST_SUITE_P(
    AdaptiveRingFrames, DamagedRegions,
    ::testing::Values(Damage{"short", [](const std::string& p) { std::filesystem::resize_file(p, 100); }},
                      Damage{"short of its blocks", [](const std::string& p) { std::filesystem::resize_file(p, 192 + 8192); }},
                      Damage{"retagged", [](const std::string& p) { poke_u64(p, 0, 0x1234); }},
                      Damage{"not ready", [](const std::string& p) { poke_u64(p, 0, 1); }},
                      Damage{"another block count", [](const std::string& p) { poke_u64(p, 16, 17); }},
                      Damage{"a huge block count", [](const std::string& p) { poke_u64(p, 16, 0xFFFFFFFE); }},
                      Damage{"a block size off the rule", [](const std::string& p) { poke_u64(p, 8, 12); }},
                      Damage{"a link", [](const std::string& p) {
                               std::filesystem::remove(p);
                               std::filesystem::create_symlink("/dev/null", p);
                             }, "IoError(FilesystemLoop)"}));

// A send whose region can be neither made nor opened answers the error; the
// ring goes on, and the next framed send tries again.
TEST(AdaptiveRingFrames, ASendWithNoRegionAnswersTheErrorAndTriesAgainLater) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path);
  ASSERT_TRUE(r->claim_producer_id(0).value());
  std::filesystem::create_directory(path + ".frames.bin");  // in the way
  auto s = send(*r, 0, payload(100, 1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, E::IoError);
  EXPECT_EQ(r->frames_region(), nullptr);
  EXPECT_TRUE(send(*r, 0, payload(10, 2)).ok());  // inline still goes
  std::filesystem::remove(path + ".frames.bin");
  EXPECT_TRUE(send(*r, 0, payload(100, 3)).ok());
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*r, 0, &got), "ok");
  EXPECT_EQ(got, payload(10, 2));
  EXPECT_EQ(recv(*r, 0, &got), "ok");
  EXPECT_EQ(got, payload(100, 3));
}

// Threads sending and receiving frames on one handle while its slot is first
// filled: one region, every payload intact, every block back at the end.
TEST(AdaptiveRingFrames, ThreadsFillingTheSlotAtOnceShareOneRegion) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path, 16, 4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r->register_producer().value(), static_cast<uint64_t>(i));
  ASSERT_EQ(r->register_consumer().value(), 0u);
  ASSERT_EQ(r->register_consumer().value(), 1u);
  ASSERT_EQ(r->shape(), RingShape::Mpmc);
  constexpr uint64_t kEach = 300;
  std::atomic<bool> go{false};
  std::atomic<uint64_t> received{0}, bad{0};
  std::atomic<int> receiving{2};
  std::atomic<FrameRegion*> seen[6] = {};
  std::vector<std::thread> threads;
  for (uint64_t p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (uint64_t i = 0; i < kEach;) {
        auto s = send(*r, p, payload(60 + (i * 97) % 8000, p * 100000 + i));
        if (s) {
          ++i;
          seen[p].store(r->frames_region());
        } else if (s.error().code != E::Full) {
          bad.fetch_add(1);
          return;
        } else if (receiving.load() == 0) {
          return;  // the receivers gave up (their bound passed): nobody drains
        } else {
          testing::idle_for_peer();
        }
      }
    });
  }
  for (uint64_t q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      while (!go.load()) std::this_thread::yield();
      const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
      while (received.load() < 4 * kEach && platform::monotonic_ns() < deadline) {
        Bytes b;
        auto got = r->recv_frame(q, b);
        if (!got) {
          if (got.error().code != E::Empty) bad.fetch_add(1);
          testing::idle_for_peer();
          continue;
        }
        seen[4 + q].store(r->frames_region());
        // Which payload: its length and first bytes name its seed.
        bool found = false;
        for (uint64_t p = 0; p < 4 && !found; ++p)
          for (uint64_t i = 0; i < kEach && !found; ++i)
            if (b.data.size() == 60 + (i * 97) % 8000 && b.data == payload(b.data.size(), p * 100000 + i)) found = true;
        if (!found) bad.fetch_add(1);
        received.fetch_add(1);
      }
      receiving.fetch_sub(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(received.load(), 4 * kEach);
  for (auto& s : seen) EXPECT_EQ(s.load(), r->frames_region());
  EXPECT_EQ(blocks_in_use(*r->frames_region()), 0u);
}

// ================================================================ shared memory

struct ShmFamily {
  explicit ShmFamily(const std::string& what) : name(what) {}
  ~ShmFamily() { (void)AdaptiveRing::remove_shm_by_name(name.logical, 8); }
  ShmName name;
};

// A process that never sent a frame opens the region another process made
// at its catch-up (the maker raised the generation).
TEST(AdaptiveRingFrames, AnotherProcessesSharedMemoryRegionIsOpenedByTheCatchUp) {
  ShmFamily f("frames");
  auto r = AdaptiveRing::create_shm(f.name.logical, 8, 1, 1);
  ASSERT_TRUE(r.ok());
  Ring receiver = std::move(r).value();
  ASSERT_TRUE(receiver->catch_up());
  pid_t child = ::fork();
  if (child == 0) {
    auto mine = AdaptiveRing::open_shm(f.name.logical, 8, 1, 1);
    const bool ok = mine.ok() && (*mine)->claim_producer_id(0).ok() &&
                    send(**mine, 0, payload(6000, 5)).ok() && send(**mine, 0, payload(8192, 6)).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(receiver->frames_region(), nullptr);
  receiver->catch_up();
  ASSERT_NE(receiver->frames_region(), nullptr);
  EXPECT_EQ(receiver->frames_region()->block_count(), 16u);
  std::vector<uint8_t> got;
  EXPECT_EQ(recv(*receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(6000, 5));
  EXPECT_EQ(recv(*receiver, 0, &got), "ok");
  EXPECT_EQ(got, payload(8192, 6));
  EXPECT_EQ(blocks_in_use(*receiver->frames_region()), 0u);
}

// A catch-up that meets a failure other than "none yet" says so on standard
// error and goes on; the receive still finds the region later.
TEST(AdaptiveRingFrames, ACatchUpThatCannotOpenTheRegionSaysSo) {
  ShmFamily f("noisy");
  auto maker = AdaptiveRing::create_shm(f.name.logical, 8, 1, 1);
  ASSERT_TRUE(maker.ok());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    auto mine = AdaptiveRing::open_shm(f.name.logical, 8, 1, 1);
    if (!mine || !(*mine)->catch_up()) ::_exit(2);
    // Through the parent's handle, on an id of this process's own: makes
    // the region and raises the generation.
    if (!(*maker)->claim_producer_id(0).ok() || !send(**maker, 0, payload(100, 1)).ok()) ::_exit(3);
    ::dup2(pipefd[1], 2);
    // No descriptor left for the region's object.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    int top = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) top = std::max(top, std::stoi(e.path().filename()));
    lim.rlim_cur = static_cast<rlim_t>(top + 1);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    int extra = ::dup(0);
    while (extra >= 0) extra = ::dup(0);  // every slot under the limit in use
    (void)(*mine)->catch_up();
    ::_exit((*mine)->frames_region() == nullptr ? 0 : 4);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string head = "quenzal: the payload region of " + f.name.logical + " could not be opened: IoError(";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.back(), '\n');
}

// ================================================================ the scanner

struct Scanned {
  Ring ring = anon();
  ShapeSidecar::Shared shared;
  Scanned(uint64_t producers, uint64_t consumers) {
    for (uint64_t i = 0; i < producers; ++i) (void)ring->register_producer();
    for (uint64_t i = 0; i < consumers; ++i) (void)ring->register_consumer();
  }
};

uint64_t ms_ago(uint64_t ms) { return platform::monotonic_ns() - ms * 1'000'000; }

TEST(ShapeScanner, MorphsToTheRuleNoSoonerThanAHundredMillisecondsAfterItsLastMorph) {
  Scanned s(1, 1);
  ASSERT_TRUE(s.ring->morph_to_shape(RingShape::Mpmc).ok());  // off the rule, no generation moved
  // 30 ms ago: too soon (for a scan that comes within the 70 ms left).
  const uint64_t recent = ms_ago(30);
  uint64_t last = ShapeSidecar::scan(*s.ring, s.shared, recent);
  if (platform::monotonic_ns() - recent < ShapeSidecar::kMorphSpacingNs) {
    EXPECT_EQ(s.ring->shape(), RingShape::Mpmc);
  } else if (s.ring->shape() == RingShape::Spsc) {
    // A late scan morphed: off the rule again, for the next step to find.
    ASSERT_TRUE(s.ring->morph_to_shape(RingShape::Mpmc).ok());
    s.shared.morphs.store(0);
  }
  last = ShapeSidecar::scan(*s.ring, s.shared, ms_ago(101));
  EXPECT_EQ(s.ring->shape(), RingShape::Spsc);
  EXPECT_EQ(s.shared.morphs.load(), 1u);
  ASSERT_TRUE(s.ring->morph_to_shape(RingShape::Mpsc).ok());
  // Too soon after the first: nothing moves. That holds only for a scan that
  // came within the spacing, which a busy machine may not allow: a late one
  // has morphed, as it should, and the rest follows all the same.
  const uint64_t answer = ShapeSidecar::scan(*s.ring, s.shared, last);
  if (platform::monotonic_ns() - last < ShapeSidecar::kMorphSpacingNs) {
    EXPECT_EQ(answer, last);
    EXPECT_EQ(s.ring->shape(), RingShape::Mpsc);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(105));
  (void)ShapeSidecar::scan(*s.ring, s.shared, last);
  EXPECT_EQ(s.ring->shape(), RingShape::Spsc);
  EXPECT_EQ(s.shared.morphs.load(), 2u);
}

TEST(ShapeScanner, NeverMorphsWithoutAProducerOrAConsumer) {
  for (auto [p, c] : {std::pair{1, 0}, std::pair{0, 1}}) {
    Scanned s(p, c);
    ASSERT_TRUE(s.ring->morph_to_shape(RingShape::Mpmc).ok());
    (void)ShapeSidecar::scan(*s.ring, s.shared, ms_ago(1000));
    EXPECT_EQ(s.ring->shape(), RingShape::Mpmc);
    EXPECT_EQ(s.shared.morphs.load(), 0u);
  }
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A registration in another handle reaches the managed handle through the
// scanner's catch-up, with no call on it; that morph is the ring's own.
TEST(ShapeScanner, FollowsOtherHandlesWithNoCallAndCountsOnlyItsOwnMorphs) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring managed = files(path);
  ASSERT_EQ(managed->register_producer().value(), 0u);
  ASSERT_EQ(managed->register_consumer().value(), 0u);
  auto scanner = ShapeSidecar::spawn(managed, ScanInterval{0, 1'000'000});
  ASSERT_NE(scanner, nullptr);
  Ring other = files(path);
  ASSERT_EQ(other->register_producer().value(), 1u);
  ASSERT_TRUE(testing::wait_till([&] { return managed->shape() == RingShape::Mpsc; }))
      << "the scanner never caught up";
  EXPECT_EQ(scanner->morphs(), 0u);
  // Every change of the registration seen.
  ASSERT_TRUE(testing::wait_till([&] { return managed->seen_generation() == managed->directory().generation(); }));
  // Off the rule by hand: the scanner's own step puts it back and counts it
  // (the count comes after the morph: both are waited for).
  ASSERT_TRUE(managed->morph_to_shape(RingShape::Mpmc).ok());
  ASSERT_TRUE(testing::wait_till([&] { return managed->shape() == RingShape::Mpsc && scanner->morphs() >= 1; }))
      << "the scanner never put the shape back";
  EXPECT_EQ(managed->shape(), RingShape::Mpsc);
  EXPECT_EQ(scanner->morphs(), 1u);
  EXPECT_EQ(ShapeSidecar::spawn(managed, std::nullopt), nullptr);
}

TEST(ShapeScanner, DropsReturnAtOnceWhateverTheIntervalAndLeaveNoThread) {
  const size_t before = thread_count();
  Ring r = anon();
  std::vector<std::unique_ptr<ShapeSidecar>> scanners;
  // Intervals of ten minutes and more: a drop that waited one out would take
  // ten times the bound below.
  for (int i = 0; i < 4; ++i) scanners.push_back(ShapeSidecar::spawn(r, ScanInterval{600, 0}));
  scanners.push_back(ShapeSidecar::spawn(r, ScanInterval{~uint64_t{0}, 999'999'999}));
  EXPECT_EQ(thread_count(), before + 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each is in its first sleep
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> droppers;
  for (auto& s : scanners) droppers.emplace_back([&s] { s.reset(); });
  for (auto& t : droppers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // A joined thread's task entry goes a moment after the join returns.
  EXPECT_TRUE(testing::wait_till([&] { return thread_count() == before; })) << thread_count() << " threads, not " << before;
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// A forked child has no scanner thread: dropping the copy it inherited
// returns instead of waiting for a thread that is not there.
TEST(ShapeScanner, AForkedChildDropsItsInheritedScannerAtOnce) {
  Ring r = anon();
  // A scan every ten minutes: a drop that waited for the thread would
  // outlast the two-minute wait below.
  auto scanner = ShapeSidecar::spawn(r, ScanInterval{600, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // asleep, the lock free
  pid_t child = ::fork();
  if (child == 0) {
    scanner.reset();
    ::_exit(0);
  }
  int status = -1;
  (void)testing::wait_till([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (status == -1) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qz
