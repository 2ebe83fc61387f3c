// The channel engine: framing, full and empty, files and their refusals,
// damaged cells, timed waits and wake-ups across threads and forked
// processes, killed waiters, and a many-sender many-reader race.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/channel/channel.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Clock = std::chrono::steady_clock;

// Creating over a live file of the same capacity joins it, so a second call on one path gives
// another handle to the same items.
Channel make(const std::string& path, uint64_t capacity) {
  auto ch = Channel::create(path, capacity);
  if (!ch) ADD_FAILURE() << ch.error().display();
  return std::move(ch).value();
}

// Keeps two outcomes apart: an error fails the test, while a full channel is an ordinary false
// that callers can expect.
bool send(Channel& ch, const std::string& s) {
  auto r = ch.try_send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_TRUE(r) << r.error().display();
  return r && *r == Channel::Sent::In;
}

// An empty channel comes back from try_recv as an error with is_empty() set, and that alone maps
// quietly to nullopt. Another error also fails the test, so checks that expect one call try_recv
// themselves.
std::optional<std::string> recv(Channel& ch) {
  auto r = ch.try_recv();
  if (!r) {
    EXPECT_TRUE(r.error().is_empty()) << r.error().display();
    return std::nullopt;
  }
  // Built from pointer and length, so a zero-length item is "" and stays distinct from nullopt.
  return std::string(reinterpret_cast<const char*>(r->data), r->length);
}

// The deadline is a fixed point in time, counted from this call, so each wait needs a fresh one.
// after_ms(20) lies 20,000,000 ns ahead.
std::optional<platform::MonoTime> after_ms(uint64_t ms) { return deadline_after(WaitTime::from_ns(ms * 1'000'000)); }

// Cells follow the header, 64 bytes apart. Each starts with an 8-byte sequence number and a 4-byte
// length, which leaves 64 - 8 - 4 = 52 bytes for the item. i is a slot index, so a position must
// be masked first.
uint8_t* cell(Channel& ch, uint64_t i) { return ch.ring().base() + SharedRing::kHeaderSize + i * 64; }

TEST(Channel, FullEmptyAndFraming) {
  ScratchDir dir;
  Channel ch = make(dir.file("c"), 2);
  EXPECT_TRUE(send(ch, std::string(52, 'x')));
  EXPECT_TRUE(send(ch, ""));
  EXPECT_FALSE(send(ch, "third"));
  // Reads the raw cell, since a round trip alone would still pass if the layout changed on both
  // sides.
  uint32_t length;
  std::memcpy(&length, cell(ch, 0) + 8, 4);
  EXPECT_EQ(length, 52u);
  EXPECT_EQ(cell(ch, 0)[12], 'x');
  EXPECT_EQ(recv(ch), std::string(52, 'x'));
  // The receive above freed one cell, so this send fits again, and it must queue behind the empty
  // item still waiting.
  EXPECT_TRUE(send(ch, "again"));
  EXPECT_EQ(recv(ch), "");
  EXPECT_EQ(recv(ch), "again");
  EXPECT_EQ(recv(ch), std::nullopt);
  // The literal holds only two bytes, so the length has to be refused before anything is copied
  // from it.
  auto big = ch.try_send(reinterpret_cast<const uint8_t*>("x"), 53);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), TransportError::payload_too_large());
}

TEST(Channel, Refusals) {
  // A refusal function returns its text when the argument is bad and nothing when it is
  // acceptable; the checks sit on both sides of each limit.
  EXPECT_EQ(Channel::refuse_capacity(3)->text, "capacity must be pow2 >= 2");
  EXPECT_EQ(Channel::refuse_capacity(1)->text, "capacity must be pow2 >= 2");
  EXPECT_FALSE(Channel::refuse_capacity(2));
  EXPECT_EQ(Channel::refuse_counts(0, 1)->text, "a channel needs at least one sender and one reader");
  EXPECT_EQ(Channel::refuse_item(53)->text, "a value here is at most 52 bytes, got 53");
  EXPECT_FALSE(Channel::refuse_item(52));
}

TEST(Channel, SecondBuildKeepsItemsAndOtherShapesAreRefused) {
  ScratchDir dir;
  const std::string p = dir.file("c");
  Channel a = make(p, 4);
  ASSERT_TRUE(send(a, "kept"));
  // The second build must join the live ring and not reset it: the item sent through a is received
  // through b.
  Channel b = make(p, 4);
  EXPECT_EQ(recv(b), "kept");

  const std::string other = TransportError::transport(TransportErrorKind::Other).display();
  const std::string mismatch = TransportError::transport(TransportErrorKind::LayoutMismatch).display();
  auto wrong = Channel::create(p, 8);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), mismatch);
  auto wrong_open = Channel::open(p, 8);
  ASSERT_FALSE(wrong_open);
  EXPECT_EQ(wrong_open.error().display(), mismatch);
  auto missing = Channel::open(dir.file("none"), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), other);

  // The channel keeps a companion file at its path plus ".cw". With the ring intact, opening still
  // fails if that file is gone, and with a different error than when its contents are wrong.
  std::filesystem::remove(p + ".cw");
  auto no_table = Channel::open(p, 4);
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().display(), "io: entity not found");

  { std::ofstream(p + ".cw") << std::string(100, 'z'); }
  auto bad_table = Channel::open(p, 4);
  ASSERT_FALSE(bad_table);
  EXPECT_EQ(bad_table.error().display(), mismatch);

  { std::ofstream(dir.file("short")) << "short"; }
  // An existing file too short to be a channel is answered with a mismatch, even from create.
  auto short_file = Channel::create(dir.file("short"), 4);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().display(), mismatch);
}

TEST(Channel, DamagedLengthIsConsumedAsInvalidEncoding) {
  ScratchDir dir;
  Channel ch = make(dir.file("c"), 4);
  ASSERT_TRUE(send(ch, "a"));
  ASSERT_TRUE(send(ch, "b"));
  // Above the 52-byte limit: starting at byte 12, a 60-byte item would end at byte 72 of a 64-byte
  // cell.
  const uint32_t bad = 60;
  std::memcpy(cell(ch, 0) + 8, &bad, 4);
  auto r = ch.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "marshal: InvalidEncoding");
  // The damaged cell was used up by the failed receive, so it does not block the items behind it.
  EXPECT_EQ(recv(ch), "b");
}

TEST(Channel, PositionsWrapPast64Bits) {
  ScratchDir dir;
  Channel ch = make(dir.file("c"), 4);
  auto* h = reinterpret_cast<SharedRingHeader*>(ch.ring().base());
  // This is 2^64 - 2, so the first four positions are 2^64 - 2, 2^64 - 1, 0 and 1.
  const uint64_t start = ~uint64_t{0} - 1;
  h->enqueue_pos = h->dequeue_pos = start;
  for (uint64_t i = 0; i < 4; ++i) {
    // A cell is free for a position when its sequence number equals that position. The sum wraps
    // like the positions do, and masking puts these four numbers in cells 2, 3, 0 and 1.
    uint64_t seq = start + i;
    std::memcpy(cell(ch, seq & 3), &seq, 8);
  }
  // The first round crosses zero, and the later ones show that the ring goes on normally with
  // small positions.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(ch, std::to_string(round * 10 + i)));
    EXPECT_FALSE(send(ch, "full"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recv(ch), std::to_string(round * 10 + i));
    EXPECT_EQ(recv(ch), std::nullopt);
  }
}

TEST(Channel, TimedWaitsEndAtTheirDeadline) {
  ScratchDir dir;
  Channel ch = make(dir.file("c"), 2);
  auto t0 = Clock::now();
  // Running out of time is not an error: the result is good but holds no item, even when the
  // deadline has passed on entry.
  auto none = ch.recv_for(after_ms(0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto none20 = ch.recv_for(after_ms(20));
  ASSERT_TRUE(none20);
  EXPECT_FALSE(*none20);
  // Only the lower bound is checked, because a busy machine may return late but a wait must not
  // end early.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
  ASSERT_TRUE(send(ch, "1"));
  ASSERT_TRUE(send(ch, "2"));
  auto full = ch.send_for(reinterpret_cast<const uint8_t*>("3"), 1, after_ms(5));
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full);
  // The waited marks outlast the waits, while the bitmaps must be back to zero: a wait that timed
  // out gives its slot back.
  EXPECT_TRUE(ch.readers_waited());
  EXPECT_TRUE(ch.senders_waited());
  EXPECT_EQ(ch.readers_waker().bitmap(), 0u);
  EXPECT_EQ(ch.senders_waker().bitmap(), 0u);
}

TEST(Channel, WaitersWakeAcrossThreads) {
  ScratchDir dir;
  // Two cells for 200 items make both sides likely to block. The waits have no deadline, so a lost
  // wake-up shows as a hang.
  Channel ch = make(dir.file("c"), 2);
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto item = ch.recv_for(std::nullopt);
      ASSERT_TRUE(item && *item);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>((*item)->data), (*item)->length), std::to_string(i));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string s = std::to_string(i);
    auto sent = ch.send_for(reinterpret_cast<const uint8_t*>(s.data()), s.size(), std::nullopt);
    ASSERT_TRUE(sent && *sent);
  }
  reader.join();
}

// A reader parked in another process returns soon after a send made
// through a handle that never waited (the bitmap wakes it).
TEST(Channel, ParkedReaderInAnotherProcessWakesPromptly) {
  ScratchDir dir;
  const std::string p = dir.file("c");
  Channel ch = make(p, 4);
  // Made before the fork so that the child's store is visible to the parent.
  SharedBlock<std::atomic<int64_t>> woke_ns;
  pid_t child = ::fork();
  if (child == 0) {
    auto mine = Channel::open(p, 4);
    if (!mine) ::_exit(2);
    auto item = mine->recv_for(after_ms(600'000));
    *woke_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    ::_exit(item && *item ? 0 : 1);
  }
  // A set bit shows that the reader has registered as waiting; sending earlier could hand it the
  // item without any wake-up.
  const bool parked = qz::testing::wait_till([&] { return ch.readers_waker().bitmap() != 0; });
  // The comma keeps both calls under the if, so the child is killed and reaped before the
  // assertion leaves the test.
  if (!parked) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(parked) << "the reader never parked";
  const auto sent_at = Clock::now();
  ASSERT_TRUE(send(ch, "wake"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int64_t latency = woke_ns->load() -
                          std::chrono::duration_cast<std::chrono::nanoseconds>(sent_at.time_since_epoch()).count();
  // Woken by the send, not by its ten-minute bound; how soon a busy machine
  // runs the woken process is the scheduler's, not the channel's.
  EXPECT_LT(latency, 60'000'000'000);
}

// Killed parked waiters leave no slots behind: later waits still park.
TEST(Channel, KilledWaitersDoNotExhaustTheTable) {
  ScratchDir dir;
  const std::string p = dir.file("c");
  Channel ch = make(p, 2);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      auto mine = Channel::open(p, 2);
      // Nothing is sent during these rounds, so this wait ends only by the kill.
      if (mine) (void)mine->recv_for(std::nullopt);
      ::_exit(0);
    }
    // Gives up after 500 sleeps of 200 microseconds, about 100 ms, so a child that never parks
    // cannot hang the round.
    for (int i = 0; i < 500 && ch.readers_waker().bitmap() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::thread reader([&] {
    auto item = ch.recv_for(after_ms(120'000));
    ASSERT_TRUE(item && *item);
  });
  for (int i = 0; i < 500 && ch.readers_waker().bitmap() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(send(ch, "x"));
  reader.join();
  EXPECT_EQ(recv(ch), std::nullopt);
}

// Four processes of two sending threads each and four of receiving threads:
// every item arrives exactly once, each sender's items in its order.
TEST(Channel, ManySendersManyReadersAcrossProcesses) {
  ScratchDir dir;
  const std::string p = dir.file("c");
  { Channel ch = make(p, 64); }
  constexpr int kSenders = 4, kThreads = 2, kItems = 2000;
  constexpr int kStreams = kSenders * kThreads;
  // Counters shared by all the processes; the checks count on them starting at zero.
  struct Tally {
    std::atomic<uint32_t> seen[kStreams][kItems];
    std::atomic<int> disorder;
    std::atomic<int> received;
  };
  SharedBlock<Tally> tally;
  // Children 0 to 3 send and 4 to 7 receive; the result is how many of them answered true.
  const int good = run_forked(kSenders * 2, [&](int who) {
    auto ch = Channel::open(p, 64);
    if (!ch) return false;
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (who < kSenders) {
          // Gives each sending thread its own number from 0 to 7: child 3, thread 1 has 3 * 2 + 1
          // = 7.
          const uint32_t stream = static_cast<uint32_t>(who * kThreads + t);
          for (uint32_t i = 0; i < kItems; ++i) {
            uint32_t item[2] = {stream, i};
            auto sent = ch->send_for(reinterpret_cast<const uint8_t*>(item), sizeof item, after_ms(20000));
            if (!sent || !*sent) ok = false;
          }
          return;
        }
        uint32_t last[kStreams];
        std::fill(std::begin(last), std::end(last), ~0u);
        // Readers stop on the shared total of 16,000. The short wait below lets a reader look at
        // it again when others took the last items.
        while (tally->received.load() < kStreams * kItems) {
          auto got = ch->recv_for(after_ms(5));
          if (!got) ok = false;
          if (!got || !*got) continue;
          uint32_t item[2];
          std::memcpy(item, (*got)->data, sizeof item);
          // Both numbers index arrays below, so they are checked first.
          if ((*got)->length != sizeof item || item[0] >= kStreams || item[1] >= kItems) {
            ok = false;
            continue;
          }
          // A reader sees only part of a stream, so gaps are fine, as in 3, 7, 8, but the numbers
          // must rise. ~0u marks a stream not met yet.
          if (last[item[0]] != ~0u && item[1] <= last[item[0]]) tally->disorder++;
          last[item[0]] = item[1];
          tally->seen[item[0]][item[1]]++;
          tally->received++;
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  });
  EXPECT_EQ(good, kSenders * 2);
  EXPECT_EQ(tally->disorder.load(), 0);
  int wrong = 0;
  // Zero means a lost item and two or more a repeated one; both count as wrong.
  for (auto& stream : tally->seen)
    for (auto& n : stream) wrong += n.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qz
