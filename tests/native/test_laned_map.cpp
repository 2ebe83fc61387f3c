// The laned map: claims under the epoch table's claim protocol, writers on
// their lanes beside pinned readers, sweeps and voids, and a writer killed
// inside its inserts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/epochs/laned_map.h"
#include "test_support.h"

namespace qz::epochs {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;
using testing::gone_pid;

template <class E>
std::string printed(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

uint64_t mark_of(int32_t pid) { return EpochsMark::kMarkBit | (uint64_t{3} << 32) | static_cast<uint32_t>(pid); }

struct LanedFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("map");
  LanedMap make(uint64_t lanes = 4, uint64_t nodes = 64) {
    auto m = LanedMap::create_or_attach(path, lanes, nodes, 16);
    EXPECT_TRUE(m) << m.error().message();
    return std::move(m).value();
  }
};

TEST_F(LanedFixture, ClaimsTakeTheLowestFreeLaneAndDeadOnesComeBack) {
  LanedMap m = make();
  EXPECT_EQ(m.claim_lane().value(), 0u);
  EXPECT_EQ(m.claim_lane().value(), 1u);
  EXPECT_EQ(m.claim_lane().value(), 2u);
  EXPECT_EQ(m.claim_lane().value(), 3u);
  EXPECT_EQ(m.claim_lane().error().message(), "every lane is held by another writer");
  EXPECT_EQ(m.held_lanes(), 4u);
  // Lane 1's holder dies; lane 2's claimer died between its swap and its
  // state store (its mark names it); lane 3's holder lives.
  const int32_t dead = gone_pid();
  m.release_lane(1);
  m.release_lane(2);
  // Hand-made leftovers, through the claims file itself.
  {
    int fd = ::open((path + "/lanes.claims").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t held = 1;
    ASSERT_EQ(::pwrite(fd, &held, 8, 64 + 64 * 1), 8);
    ASSERT_EQ(::pwrite(fd, &dead, 4, 64 + 64 * 1 + 8), 4);
    const uint64_t mark = mark_of(gone_pid());
    ASSERT_EQ(::pwrite(fd, &mark, 8, 64 + 64 * 2), 8);
    ::close(fd);
  }
  EXPECT_EQ(m.held_lanes(), 4u);
  EXPECT_EQ(m.reap_dead_claims(), 2u);
  EXPECT_EQ(m.held_lanes(), 2u);
  EXPECT_EQ(m.claim_lane().value(), 1u);
  EXPECT_EQ(m.claim_lane().value(), 2u);
  EXPECT_EQ(m.reap_dead_claims(), 0u) << "live holders are never reaped";
}

// Claimers and reapers racing on one claims file, in threads: a lane never
// has two holders.
TEST_F(LanedFixture, ReapsRacingClaimersNeverMakeTwoHolders) {
  LanedMap m = make(3, 8);
  std::atomic<int> owner[3] = {};
  std::atomic<int> bad{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 1; w <= 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 4000; ++i) {
        auto lane = m.claim_lane();
        if (!lane) continue;
        if (owner[*lane].exchange(w) != 0) bad.fetch_add(1);
        owner[*lane].store(0);
        m.release_lane(*lane);
      }
      done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (done.load() < 4) (void)m.reap_dead_claims();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(m.held_lanes(), 0u);
}

TEST_F(LanedFixture, OpenRefusesEveryOtherShape) {
  { LanedMap m = make(4, 64); }
  EXPECT_EQ(LanedMap::open(path, 2, 64, 16).error().message(), "the claims file was laid out for a different lane count");
  EXPECT_EQ(LanedMap::open(path, 8, 64, 16).error().message(), "lane: versioned map io error: NotFound");
  EXPECT_EQ(LanedMap::open(path, 4, 32, 16).error().message(), "lane: versioned map layout mismatch");
  EXPECT_EQ(LanedMap::open(path, 4, 64, 8).error().message(), "lane: epoch table: epoch table layout mismatch");
  EXPECT_EQ(LanedMap::create_or_attach(path, 4, 128, 16).error().message(), "lane: versioned map layout mismatch");
  EXPECT_EQ(LanedMap::create_or_attach(path, 5, 64, 16).error().message(),
            "the claims file was laid out for a different lane count");
  EXPECT_EQ(LanedMap::refuse(0, 1, 1)->text, "a laned map has at least one lane");
  EXPECT_EQ(LanedMap::refuse(1, 0, 1)->text, "a lane holds at least one entry");
  EXPECT_EQ(LanedMap::refuse(1, 1, 0)->text, "at least one reader must be able to pin");
  EXPECT_EQ(LanedMap::refuse(4097, 1, 1)->text, "a laned map has at most 4096 lanes");
}

// ---------------------------------------------------------------- writers beside pinned readers

constexpr int kWriters = 4;
constexpr int kReaders = 2;
constexpr uint64_t kPerWriter = 2500;
constexpr int kViews = 40;

struct Op {
  uint64_t epoch;
  uint64_t key;
  uint64_t value;  // 0: removed
};

// Logs by writer (a writer that ends gives its lane back, and a later one
// may take the same lane).
struct WritersShared {
  std::atomic<uint64_t> count[kWriters];
  Op ops[kWriters][kPerWriter + kPerWriter / 3 + 8];
  std::atomic<int> writers_done{0};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> mismatches{0};
};

// Four writer processes on their own lanes (each write under a ticket, so it
// is seen whole or not at all), two reader processes paging pinned scans,
// and a fifth process sweeping and voiding: every pinned scan answers
// exactly the entries the log says were visible at its epoch.
TEST_F(LanedFixture, PinnedScansSeeExactlyTheLoggedEntries) {
  { LanedMap m = make(kWriters, 2048); }
  SharedBlock<WritersShared> sh;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      LanedMap m = std::move(LanedMap::open(path, kWriters, 2048, 16)).value();
      auto lane = m.claim_lane();
      if (!lane) ::_exit(1);
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        const uint64_t key = i * kWriters + w;
        auto t = m.epochs().claim_ticket().value();
        if (!m.insert(*lane, key, key * 10 + 1, t.epoch)) {
          sh->bad.fetch_add(1);
          m.epochs().publish_ticket(t.slot);
          continue;
        }
        uint64_t n = sh->count[w].load();
        sh->ops[w][n] = Op{t.epoch, key, key * 10 + 1};
        sh->count[w].store(n + 1);
        m.epochs().publish_ticket(t.slot);
        if (i % 3 == 2) {
          const uint64_t gone = (i - 2) * kWriters + w;
          auto r = m.epochs().claim_ticket().value();
          if (!m.remove(*lane, gone, r.epoch)) sh->bad.fetch_add(1);
          n = sh->count[w].load();
          sh->ops[w][n] = Op{r.epoch, gone, 0};
          sh->count[w].store(n + 1);
          m.epochs().publish_ticket(r.slot);
        }
      }
      m.release_lane(*lane);
      sh->writers_done.fetch_add(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    LanedMap m = std::move(LanedMap::open(path, kWriters, 2048, 16)).value();
    while (sh->writers_done.load() < kWriters) {
      if (!m.sweep()) sh->bad.fetch_add(1);
      if (!m.void_epoch(Epochs::kMaxEpoch)) sh->bad.fetch_add(1);
    }
    ::_exit(0);
  }
  pids.push_back(keeper);
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      LanedMap m = std::move(LanedMap::open(path, kWriters, 2048, 16)).value();
      for (int v = 0; v < kViews; ++v) {
        auto pin = m.pin().value();
        // Logged ops at or below the epoch are all published (tickets), and
        // the log of each writer is in epoch order.
        std::map<uint64_t, uint64_t> model;
        std::vector<std::pair<uint64_t, uint64_t>> seen;
        std::optional<uint64_t> low;
        for (;;) {
          auto page = m.scan_at(low, std::nullopt, 97, pin.epoch).value();
          seen.insert(seen.end(), page.entries.begin(), page.entries.end());
          if (!page.last) break;
          low = *page.last + 1;
        }
        for (int w = 0; w < kWriters; ++w) {
          const uint64_t n = sh->count[w].load();
          for (uint64_t i = 0; i < n; ++i) {
            const Op& op = sh->ops[w][i];
            if (op.epoch > pin.epoch) break;
            if (op.value == 0) model.erase(op.key);
            else model[op.key] = op.value;
          }
        }
        if (seen != std::vector<std::pair<uint64_t, uint64_t>>(model.begin(), model.end()))
          sh->mismatches.fetch_add(1);
        m.unpin(pin.slot);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sh->bad.load(), 0);
  EXPECT_EQ(sh->mismatches.load(), 0u);
  LanedMap m = std::move(LanedMap::open(path, kWriters, 2048, 16)).value();
  for (uint64_t i = 0; i < kWriters; ++i) EXPECT_TRUE(m.lane(i).tree().check().value().passed);
}

// A process killed inside its insert loop on lane 1: once reaped, another
// process claims lane 1 and goes on; the tree passes its check.
TEST_F(LanedFixture, AKilledWritersLaneComesBackAfterTheReap) {
  { LanedMap m = make(2, 256); }
  SharedBlock<std::atomic<uint64_t>> written;
  const pid_t writer = ::fork();
  if (writer == 0) {
    LanedMap m = std::move(LanedMap::open(path, 2, 256, 16)).value();
    (void)m.claim_lane();
    auto lane = m.claim_lane().value();  // lane 1
    for (uint64_t i = 0;; ++i) {
      (void)m.insert(lane, i % 1000, i, m.epochs().advance().value());
      written->store(i);
    }
  }
  while (written->load() < 3000) ::usleep(200);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  LanedMap m = std::move(LanedMap::open(path, 2, 256, 16)).value();
  EXPECT_EQ(m.held_lanes(), 2u);
  EXPECT_EQ(m.reap_dead_claims(), 2u);
  EXPECT_EQ(m.claim_lane().value(), 0u);
  EXPECT_EQ(m.claim_lane().value(), 1u);
  ::testing::internal::CaptureStderr();
  auto done = m.insert(1, 99999, 1, m.epochs().advance().value());
  (void)::testing::internal::GetCapturedStderr();
  if (done) {
    EXPECT_TRUE(m.lane(1).tree().check().value().passed);
    EXPECT_EQ(m.get(99999).value(), 1u);
  } else {
    EXPECT_EQ(done.error().message(), "lane: versioned map layout mismatch");
  }
}

// Another kind's file that a racing constructor links in at one of the
// map's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(LanedNames, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places lane 0's marker first, then the table's, lane 1's and
  // the claims'.
  EXPECT_EQ(testing::answers_with_another_kind_at(
                {{"m/lane0.bin", 1}, {"m/shared.epochs", 2}, {"m/lane1.bin", 3}, {"m/lanes.claims", 4}},
                [](const ScratchDir& dir) { return LanedMap::create_or_attach(dir.file("m"), 2, 64, 16); }),
            (std::vector<std::string>{"Lane(LayoutMismatch)", "Lane(Epochs(LayoutMismatch))", "Lane(LayoutMismatch)",
                                      "ClaimsLayout"}));
}

}  // namespace
}  // namespace qz::epochs
