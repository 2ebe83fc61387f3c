// The cell-sequence ring: its three forms, enqueue and dequeue, and many
// producers and consumers at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/ring/shared_ring.h"
#include "shared/services/sequence_claim.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::ShmName;
using E = AdaptiveRingError;

uint64_t put(SharedRing& r, uint64_t v) {
  return r.enqueue(reinterpret_cast<const uint8_t*>(&v), sizeof v) == SharedRing::Enqueue::In;
}

std::optional<uint64_t> take(SharedRing& r) {
  uint8_t out[56];
  if (r.dequeue(out, sizeof out) != SharedRing::Dequeue::Taken) return std::nullopt;
  uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return v;
}

TEST(SharedRing, ACapacityOfTwoTakesTwoItems) {
  auto r = SharedRing::new_anon(2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(put(*r, 1));
  EXPECT_TRUE(put(*r, 2));
  EXPECT_FALSE(put(*r, 3));
  EXPECT_EQ(r->pending(), 2u);
  EXPECT_EQ(take(*r), 1u);
  EXPECT_TRUE(put(*r, 3));
  EXPECT_EQ(take(*r), 2u);
  EXPECT_EQ(take(*r), 3u);
  EXPECT_EQ(take(*r), std::nullopt);
}

TEST(SharedRing, ItemsComeOutAsFiftySixBytesAndShortBuffersAreRefused) {
  auto r = SharedRing::new_anon(4);
  ASSERT_TRUE(r.ok());
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t big[57] = {};
  EXPECT_EQ(r->enqueue(big, 57), SharedRing::Enqueue::TooLarge);
  EXPECT_EQ(r->enqueue(big, 56), SharedRing::Enqueue::In);
  uint8_t out[64];
  std::memset(out, 0xAB, sizeof out);
  EXPECT_EQ(r->dequeue(out, 56), SharedRing::Dequeue::Taken);
  ASSERT_EQ(r->enqueue(ten, 10), SharedRing::Enqueue::In);
  EXPECT_EQ(r->dequeue(out, 55), SharedRing::Dequeue::ShortBuffer);
  EXPECT_EQ(r->pending(), 1u);
  std::memset(out, 0xAB, sizeof out);
  EXPECT_EQ(r->dequeue(out, 56), SharedRing::Dequeue::Taken);
  EXPECT_EQ(std::memcmp(out, ten, 10), 0);
  for (int i = 10; i < 56; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(SharedRing, PositionsWrapPastTwoToTheSixtyFour) {
  auto r = SharedRing::new_anon(4);
  ASSERT_TRUE(r.ok());
  // Move both positions, and every cell's sequence, to just below the wrap.
  const uint64_t start = ~uint64_t{0} - 5;
  auto* h = reinterpret_cast<SharedRingHeader*>(r->base());
  auto* cells = reinterpret_cast<SharedRingCell*>(r->base() + 192);
  for (uint64_t i = 0; i < 4; ++i) {
    const uint64_t pos = start + ((i - start) & 3);
    cells[(start + ((i - start) & 3)) & 3].sequence = pos;
  }
  h->enqueue_pos = start;
  h->dequeue_pos = start;
  for (uint64_t v = 0; v < 40; ++v) {
    ASSERT_TRUE(put(*r, v));
    ASSERT_EQ(take(*r), v);
  }
}

TEST(SharedRing, TheFileRoadAttachesALiveRingAndRefusesAnotherCapacity) {
  ScratchDir dir;
  const std::string path = dir.file("v.vyukov.bin");
  auto a = SharedRing::create_or_attach(path, 8);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(put(*a, 42));
  auto b = SharedRing::create_or_attach(path, 8);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(take(*b), 42u);  // built over nothing: the item is still there
  EXPECT_EQ(SharedRing::create_or_attach(path, 16).error(), E(E::LayoutMismatch));
  EXPECT_EQ(SharedRing::try_attach(path, 16).error(), E(E::LayoutMismatch));
  EXPECT_TRUE(SharedRing::try_attach(path, 8).ok());
  EXPECT_EQ(SharedRing::try_attach(dir.file("none"), 8).error(), E::io(IoErrorKind::NotFound));
  {
    std::ofstream f(dir.file("short"), std::ios::binary);
    f << std::string(300, '\0');
  }
  EXPECT_EQ(SharedRing::try_attach(dir.file("short"), 8).error(), E(E::LayoutMismatch));
}

TEST(SharedRing, SharedMemoryIsInitialisedOnceAndAttachedAfter) {
  ShmName name("vy");
  const uint64_t bytes = *SharedRing::ring_bytes(8);
  auto a = SharedRing::init_or_wait(std::move(ShmFile::create_or_open(name.logical, bytes)).value(), 8);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(put(*a, 7));
  auto b = SharedRing::init_or_wait(std::move(ShmFile::create_or_open(name.logical, bytes)).value(), 8);
  ASSERT_TRUE(b.ok());
  auto c = SharedRing::attach(std::move(ShmFile::open(name.logical, bytes)).value(), 8);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(take(*c), 7u);
  EXPECT_EQ(SharedRing::attach(std::move(ShmFile::open(name.logical, bytes)).value(), 4).error(),
            E(E::LayoutMismatch));
  EXPECT_EQ(SharedRing::init_or_wait(std::move(ShmFile::open(name.logical, bytes)).value(), 16).error(),
            E(E::LayoutMismatch));
}

TEST(SharedRing, DamagedSequenceWordsEndTheOperationInsteadOfSpinning) {
  auto r = SharedRing::new_anon(4);
  ASSERT_TRUE(r.ok());
  auto* cells = reinterpret_cast<SharedRingCell*>(r->base() + 192);
  for (int i = 0; i < 4; ++i) cells[i].sequence = 1000;  // ahead of every position
  EXPECT_FALSE(put(*r, 1));
  EXPECT_EQ(take(*r), std::nullopt);
}

// Many threads on both sides: every item comes out exactly once.
TEST(SharedRing, ManyProducersAndConsumersLoseAndRepeatNothing) {
  auto made = SharedRing::new_anon(64);
  ASSERT_TRUE(made.ok());
  SharedRing& r = *made;
  constexpr int kProducers = 4, kConsumers = 4;
  constexpr uint64_t kPer = 20000;
  std::vector<std::atomic<uint8_t>> seen(kProducers * kPer);
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPer; ++i) {
        const uint64_t v = p * kPer + i;
        while (!put(r, v)) qz::testing::idle_for_peer();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < kProducers * kPer) {
        if (auto v = take(r)) {
          seen[*v].fetch_add(1);
          taken.fetch_add(1);
        } else {
          qz::testing::idle_for_peer();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(SharedRing, ProcessesShareOneFileRing) {
  ScratchDir dir;
  const std::string path = dir.file("p.vyukov.bin");
  auto r = SharedRing::create_or_attach(path, 16);
  ASSERT_TRUE(r.ok());
  constexpr uint64_t kPer = 2000;
  constexpr int kChildren = 3;
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto mine = SharedRing::create_or_attach(path, 16);
      if (!mine) ::_exit(1);
      for (uint64_t i = 0; i < kPer; ++i)
        while (!put(*mine, child * kPer + i)) ::usleep(10);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<int> seen(kChildren * kPer);
  std::vector<uint64_t> last(kChildren, 0);
  for (uint64_t got = 0; got < kChildren * kPer;) {
    auto v = take(*r);
    if (!v) continue;
    ASSERT_LT(*v, seen.size());
    ++seen[*v];
    ++got;
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int n : seen) ASSERT_EQ(n, 1);
}

// A send or a receive stopped for good after each store it makes (its
// claim, the position, the sequence): the ring goes on. What a dead send
// was writing is dropped, what a dead receive was taking is lost, every
// other item comes out once and in order, and every cell is used again.
int g_stores = 0;
int g_stop_after = 0;
void exit_at_store() {
  if (++g_stores == g_stop_after) ::_exit(0);
}

enum class Side { Send, Receive };

TEST(SharedRing, ASendOrReceiveGoneAtAnyStoreStopsNobody) {
  constexpr uint64_t kCapacity = 4;
  for (Side side : {Side::Send, Side::Receive}) {
    for (int stop = 1; stop <= 3; ++stop) {
      SCOPED_TRACE(std::string(side == Side::Send ? "send" : "receive") + " gone after store " +
                   std::to_string(stop));
      ScratchDir dir;
      const std::string path = dir.file("r");
      auto made = SharedRing::create_or_attach(path, kCapacity);
      ASSERT_TRUE(made.ok());
      SharedRing& r = *made;
      ASSERT_TRUE(put(r, 1));
      ASSERT_TRUE(put(r, 2));
      const pid_t child = ::fork();
      if (child == 0) {
        auto mine = SharedRing::create_or_attach(path, kCapacity);
        if (!mine) ::_exit(2);
        g_stop_after = stop;
        shared_ring_testing::set_store_hook(&exit_at_store);
        if (side == Side::Send) (void)put(*mine, 3);
        else (void)take(*mine);
        ::_exit(3);  // the hook ended the process at a store before this
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // Sends first, up to full: a lap on, the dead receive's cell is taken
      // back before any receive has looked at it.
      std::vector<uint64_t> want = side == Side::Send ? std::vector<uint64_t>{1, 2} : std::vector<uint64_t>{2};
      if (side == Side::Send && stop == 3) want.push_back(3);  // published before it went
      for (uint64_t v = 4; put(r, v); ++v) want.push_back(v);
      EXPECT_EQ(want.size(), kCapacity - (side == Side::Send && stop < 3 ? 1 : 0));
      std::vector<uint64_t> got;
      while (auto v = take(r)) got.push_back(*v);
      EXPECT_EQ(got, want);
      // Two laps more: every cell, the dead one's too, takes items again.
      for (uint64_t lap = 0; lap < 2; ++lap) {
        for (uint64_t v = 0; v < kCapacity; ++v) ASSERT_TRUE(put(r, 10 + v)) << "cell " << v;
        EXPECT_FALSE(put(r, 99));
        for (uint64_t v = 0; v < kCapacity; ++v) EXPECT_EQ(take(r), 10 + v);
        EXPECT_EQ(take(r), std::nullopt);
      }
    }
  }
}

// A send or receive that meets a dead claimant's cell and is itself gone
// halfway through taking it back (after it moved the receives' position on,
// or after it freed the cell): the next one finishes the job, and the ring
// goes on losing only the dead ones' items.
pid_t gone_at_store(const std::string& path, int stop, Side side) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto mine = SharedRing::create_or_attach(path, 4);
    if (!mine) ::_exit(2);
    g_stop_after = stop;
    shared_ring_testing::set_store_hook(&exit_at_store);
    if (side == Side::Send) (void)put(*mine, 99);
    else (void)take(*mine);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedRing, ATakeBackGoneHalfwayIsFinishedByTheNext) {
  constexpr uint64_t kCapacity = 4;
  for (Side repairer : {Side::Receive, Side::Send}) {
    for (int stop = 1; stop <= 2; ++stop) {
      SCOPED_TRACE(std::string(repairer == Side::Receive ? "receive" : "send") + " gone after store " +
                   std::to_string(stop) + " of its take-back");
      ScratchDir dir;
      const std::string path = dir.file("r");
      auto made = SharedRing::create_or_attach(path, kCapacity);
      ASSERT_TRUE(made.ok());
      SharedRing& r = *made;
      std::vector<uint64_t> want;
      if (repairer == Side::Receive) {
        // A send gone after its claim of position 0; a receive meets it.
        ASSERT_EQ(gone_at_store(path, 1, Side::Send), 0);
        ASSERT_EQ(gone_at_store(path, stop, Side::Receive), 0);
      } else {
        // A receive gone after its claim of item 1 at position 0; three more
        // items, and a send a lap on meets the dead claim.
        ASSERT_TRUE(put(r, 1));
        ASSERT_EQ(gone_at_store(path, 1, Side::Receive), 0);
        for (uint64_t v : {2, 3, 4}) ASSERT_TRUE(put(r, v));
        want = {2, 3, 4};
        ASSERT_EQ(gone_at_store(path, stop, Side::Send), 0);
      }
      for (uint64_t v = 10; put(r, v); ++v) want.push_back(v);
      std::vector<uint64_t> got;
      while (auto v = take(r)) got.push_back(*v);
      EXPECT_EQ(got, want);
      EXPECT_EQ(want.size(), kCapacity);
      for (uint64_t v = 0; v < kCapacity; ++v) ASSERT_TRUE(put(r, 20 + v));
      for (uint64_t v = 0; v < kCapacity; ++v) EXPECT_EQ(take(r), 20 + v);
    }
  }
}

// A claimant that is alive (here stopped by a signal inside its send) is
// waited for, never dropped: the receive answers empty until it goes on.
void stop_self_at_store() {
  if (++g_stores == g_stop_after) ::raise(SIGSTOP);
}

TEST(SharedRing, ALiveSenderStoppedInsideItsClaimIsWaitedFor) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  auto made = SharedRing::create_or_attach(path, 4);
  ASSERT_TRUE(made.ok());
  SharedRing& r = *made;
  const pid_t child = ::fork();
  if (child == 0) {
    auto mine = SharedRing::create_or_attach(path, 4);
    if (!mine) ::_exit(2);
    g_stop_after = 1;  // claimed, the position not moved yet
    shared_ring_testing::set_store_hook(&stop_self_at_store);
    ::_exit(put(*mine, 7) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(take(r), std::nullopt);
  ASSERT_TRUE(put(r, 8));  // the next cell: the stopped one's claim is passed by
  EXPECT_EQ(take(r), std::nullopt);  // 8 comes after 7, which is not in yet
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(take(r), 7u);
  EXPECT_EQ(take(r), 8u);
  EXPECT_EQ(take(r), std::nullopt);
}

// A send stopped inside its call, right after its claim of the cell.
pid_t stopped_in_its_claim(const std::string& path, uint64_t v) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto mine = SharedRing::create_or_attach(path, 4);
    if (!mine) ::_exit(2);
    g_stores = 0;
    g_stop_after = 1;
    shared_ring_testing::set_store_hook(&stop_self_at_store);
    ::_exit(put(*mine, v) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) ADD_FAILURE() << status;
  return child;
}

// A send that finished its item and ended between a peer's look at its claim
// and the judgement of its process: the item is in, and neither the receive
// that met the claim nor a send a lap on (the receives stopped at the item)
// drops it; the ring goes on.
TEST(SharedRing, AClaimantThatFinishedBeforeItWasFoundGoneKeepsItsItem) {
  for (Side meets : {Side::Receive, Side::Send}) {
    SCOPED_TRACE(meets == Side::Receive ? "a receive meets the claim" : "a send a lap on meets the claim");
    ScratchDir dir;
    const std::string path = dir.file("r");
    auto made = SharedRing::create_or_attach(path, 4);
    ASSERT_TRUE(made.ok());
    SharedRing& r = *made;
    const pid_t child = stopped_in_its_claim(path, 7);  // position 0
    std::vector<uint64_t> got;
    if (meets == Side::Receive) {
      qz::testing::judged_child = child;
      sequence_claim_testing::set_judge_hook(&qz::testing::finish_judged_child);
      while (auto v = take(r)) got.push_back(*v);
    } else {
      EXPECT_EQ(take(r), std::nullopt);  // a live claimant: the receives wait at 0
      for (uint64_t v : {1, 2, 3}) ASSERT_TRUE(put(r, v));
      qz::testing::judged_child = child;
      sequence_claim_testing::set_judge_hook(&qz::testing::finish_judged_child);
      EXPECT_FALSE(put(r, 4));  // cell 0 holds item 0 once the send is done
      while (auto v = take(r)) got.push_back(*v);
    }
    sequence_claim_testing::set_judge_hook(nullptr);
    EXPECT_EQ(qz::testing::judged_child, 0) << "the claimant's process was never judged";
    const std::vector<uint64_t> want = meets == Side::Receive ? std::vector<uint64_t>{7} : std::vector<uint64_t>{7, 1, 2, 3};
    EXPECT_EQ(got, want);
    for (uint64_t lap = 0; lap < 2; ++lap) {
      for (uint64_t v = 0; v < 4; ++v) ASSERT_TRUE(put(r, 10 + v)) << "cell " << v;
      for (uint64_t v = 0; v < 4; ++v) EXPECT_EQ(take(r), 10 + v);
      EXPECT_EQ(take(r), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace qz
