// The sliding code end to end on 127.0.0.1: a sending end and a receiving
// end, each with its demultiplexer, through the seeded impairment proxy.
// Whatever the path does (loss, bursts, reordering, duplicates, a new source
// port), every item arrives once and in order. Also: a stream across 2^32,
// hostile traffic beside a real session, and a sender killed mid-stream.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "impair_proxy.h"
#include "shared/link/rlc_ends.h"
#include "shared/link/sequence.h"
#include "sliding_test_support.h"

namespace qz::link {
namespace {

using testing::Bytes;

// Sends numbered items from an RlcSenderEnd to a Receiving collector over loopback and compares
// session, order and bytes of what came out. item(i) derives a payload from its index alone, so
// expect_in_order rebuilds what it expects and nothing has to be stored. A test opens the receiver
// first, since its port is what the proxy or sender is pointed at, runs send_all until the
// sender's side is acknowledged, waits for the collector's count, stops the collector and then
// compares. kMaxItem is given to both ends.
constexpr size_t kMaxItem = 100;

// Quick timings: a link on loopback, where tens of milliseconds are long.
RlcSenderTimings quick_sender() {
  RlcSenderTimings t;
  t.tail_without_rtt_ns = 30'000'000;
  t.holdoff_without_rtt_ns = 20'000'000;
  return t;
}

// A receiving end driven by a thread of its own, collecting what it delivers.
class Receiving : public testing::Collecting<DeliveredItem> {
 public:
  // The caller's config is kept except for max_item_size, which is overwritten. end_ has to be
  // filled before start(), because the step passed there uses it from the collecting thread.
  explicit Receiving(RlcReceiverConfig config = {}) {
    config.max_item_size = kMaxItem;
    auto opened = RlcReceiverEnd::open(std::move(config));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    end_ = std::move(opened.value());
    start([this]() -> std::optional<std::vector<DeliveredItem>> {
      std::function<void(RlcReceiver&)> task;
      {
        std::lock_guard<std::mutex> g(task_mutex_);
        // The task is taken out under the lock but run after it is released. A moved-from
        // std::function may still test as non-empty, so the explicit nullptr is what lets
        // on_thread see that it was taken.
        task = std::move(task_);
        task_ = nullptr;
      }
      if (task) task(*end_.half);
      auto got = end_.half->drive_link();
      if (!got) {
        ADD_FAILURE() << got.error().display();
        return std::nullopt;
      }
      most_pending_.store(std::max(most_pending_.load(), end_.half->pending_probes()));
      return std::move(got.value());
    });
  }
  // Stops here and not in the base, whose destructor runs after end_ and the mutex that the step
  // uses are gone.
  ~Receiving() { stop(); }

  const SocketAddress& address() const { return end_.local; }
  // Runs `f` on the driving thread, between two drives.
  void on_thread(std::function<void(RlcReceiver&)> f) {
    {
      std::lock_guard<std::mutex> g(task_mutex_);
      task_ = std::move(f);
    }
    // Returns once the driving thread has taken the task, which may be just before it has run;
    // what f captures by reference must outlive that. Call it before stop(), as nobody would take
    // the task afterwards.
    while (true) {
      {
        std::lock_guard<std::mutex> g(task_mutex_);
        if (!task_) return;
      }
      platform::sleep_ns(1'000'000);
    }
  }
  size_t most_pending_probes() const { return most_pending_.load(); }

 private:
  RlcReceiverEnd end_;
  std::mutex task_mutex_;
  std::function<void(RlcReceiver&)> task_;
  std::atomic<size_t> most_pending_{0};
};

RlcSenderEnd open_sender(const SocketAddress& peer, uint64_t session = 0) {
  RlcSenderConfig c;
  c.session_id = session;
  c.max_item_size = kMaxItem;
  c.peer = peer;
  c.timings = quick_sender();
  auto opened = RlcSenderEnd::open(std::move(c));
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
  return std::move(opened.value());
}

// Lengths run from 16 (i = 0) to 79 (i = 63) and start over, below kMaxItem. The index is cut to
// 32 bits, so item 2^32 + 5 is built from the same arguments as item 5.
Bytes item(uint64_t i) { return testing::item_of(static_cast<uint32_t>(i), 16 + i % 64); }

// Sends items [from, to), then waits until every one is acknowledged.
void send_all(RlcSender& sender, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) ASSERT_TRUE(sender.send_blocking(item(i))) << i;
  // next_sequence() is one past the last item sent, so an ack point there leaves nothing
  // outstanding. The bound is 120 s.
  auto acked = sender.wait_acked(sender.next_sequence(), 120'000'000'000);
  ASSERT_TRUE(acked);
  ASSERT_TRUE(acked.value()) << "not acknowledged: " << sender.ack_point() << " of " << sender.next_sequence();
}

void expect_in_order(const std::vector<DeliveredItem>& got, uint64_t from, uint64_t to, uint64_t session) {
  // Checked first so that got[i - from] stays in range; it also catches surplus items at the end.
  ASSERT_EQ(got.size(), to - from);
  for (uint64_t i = from; i < to; ++i) {
    ASSERT_EQ(got[i - from].session, session) << i;
    ASSERT_EQ(got[i - from].item, item(i)) << "item " << i;
  }
}

struct Impairment {
  const char* name;
  ::qz::testing::ImpairSettings settings;
};

std::vector<Impairment> impairments() {
  std::vector<Impairment> rows;
  auto add = [&](const char* name, auto set) {
    ::qz::testing::ImpairSettings s;
    s.seed = 0x5eed0000 + rows.size();
    set(s);
    rows.push_back({name, s});
  };
  add("loss 5%", [](auto& s) { s.loss = 0.05; });
  add("loss 20%", [](auto& s) { s.loss = 0.20; });
  add("Gilbert bursts, mean 8", [](auto& s) {
    // A burst is left with chance 0.125 per step, so it lasts 1 / 0.125 = 8 steps on average; the
    // share of time spent in one is 0.005 / 0.130, about 4%.
    s.burst_enter = 0.005;
    s.burst_leave = 0.125;
  });
  add("reordering within 3 ms", [](auto& s) { s.jitter_us = 3000; });
  add("2% duplicates", [](auto& s) { s.duplicate = 0.02; });
  add("a new source port every 5,000", [](auto& s) {
    s.rebind_every = 5000;
    s.loss = 0.01;
  });
  return rows;
}

class ThroughTheProxy : public ::testing::TestWithParam<Impairment> {};

TEST_P(ThroughTheProxy, EveryItemOnceInOrder) {
  constexpr uint64_t kItems = 20'000;
  Receiving rx;
  const uint16_t target = rx.address().port;
  auto proxy = ::qz::testing::ImpairProxy::start(target, GetParam().settings);
  ASSERT_TRUE(proxy);
  RlcSenderEnd tx = open_sender(testing::loopback(proxy->port()));
  send_all(*tx.half, 0, kItems);
  // send_all watches the sender's side and this the collector's. The test is >= because a surplus
  // item should end the wait and then fail the size check.
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return rx.count() >= kItems; }));
  rx.stop();
  proxy->stop();
  std::printf("[ %s ] %s\n", GetParam().name, proxy->summary().c_str());
  expect_in_order(rx.items(), 0, kItems, tx.half->session_id());
}

// Test names may hold only letters, digits and underscores, so the row's index is used instead of
// its text: row0 to row5.
INSTANTIATE_TEST_SUITE_P(Impairments, ThroughTheProxy, ::testing::ValuesIn(impairments()),
                         [](const ::testing::TestParamInfo<Impairment>& i) { return "row" + std::to_string(i.index); });

TEST(SlidingLink, ItemsCrossTheWrapInOrder) {
  Receiving rx;
  ::qz::testing::ImpairSettings s;
  s.seed = 99;
  s.loss = 0.05;
  auto proxy = ::qz::testing::ImpairProxy::start(rx.address().port, s);
  RlcSenderEnd tx = open_sender(testing::loopback(proxy->port()));
  send_all(*tx.half, 0, 50);
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return rx.count() >= 50; }));
  // 100 sequences before 2^32, so of the 3,000 items sent next 100 go before the wrap and 2,900
  // after.
  const uint64_t point = (uint64_t{1} << 32) - 100;
  tx.half->reset_to(point);
  // Both ends must agree on the new point before the next item is handled, and nothing may be in
  // flight, hence the waits above. The rebase runs on the driving thread because that thread uses
  // the receiver.
  rx.on_thread([&](RlcReceiver& r) { r.rebase(tx.half->session_id(), point); });
  send_all(*tx.half, point, point + 3000);
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return rx.count() >= 3050; }));
  rx.stop();
  const auto got = rx.items();
  const std::vector<DeliveredItem> after(got.begin() + 50, got.end());
  expect_in_order(after, point, point + 3000, tx.half->session_id());
}

// 256 sockets of 127.0.0.1 beside a real session: unknown session ids,
// forged ACKs and NACKs to both ends, repair windows of 65,535, sequences
// 2^31 ahead, echoes with wrong nonces.
TEST(SlidingLink, HostileTrafficLeavesTheSessionAlone) {
  constexpr uint64_t kItems = 5000;
  Receiving rx;
  const uint64_t session = new_session_id();
  RlcSenderEnd tx = open_sender(rx.address(), session);
  std::vector<testing::Peer> hostile(256);
  std::atomic<bool> stop{false};
  std::vector<uint64_t> sent_by(hostile.size(), 0);
  std::thread attacker([&] {
    std::mt19937_64 g(1234);
    const size_t S = symbol_size(kMaxItem);
    for (uint64_t round = 0; !stop.load(); ++round) {
      for (size_t h = 0; h < hostile.size() && !stop.load(); ++h) {
        std::vector<Bytes> frames;
        const uint64_t stranger = g() | 1;
        frames.push_back(testing::source_frame(stranger, static_cast<uint32_t>(g()), 0, item(h), S));
        frames.push_back(build_repair(stranger, 0, 0, 65535, 15, Bytes(S, 7)));
        frames.push_back(testing::source_frame(session, static_cast<uint32_t>(round + (uint64_t{1} << 31)), 0, item(h), S));
        const auto ack = build_ack(static_cast<uint32_t>(g()), ~uint64_t{0}, session);
        frames.emplace_back(ack.begin(), ack.end());
        frames.push_back(build_nack(std::vector<uint32_t>{0, 1, 2, 3}));
        const auto echo = build_probe_echo(build_probe(session, g()));
        frames.emplace_back(echo.begin(), echo.end());
        for (const Bytes& f : frames) {
          hostile[h].send(rx.address(), f);
          sent_by[h] += f.size();
        }
        // Indices 3 and 4 are the ACK and the NACK by the order of the pushes above; a frame
        // inserted before them would shift both.
        hostile[h].send(tx.local, frames[3]);  // a forged ACK to the sender too
        hostile[h].send(tx.local, frames[4]);
        sent_by[h] += frames[3].size() + frames[4].size();
      }
      platform::sleep_ns(2'000'000);
    }
  });
  send_all(*tx.half, 0, kItems);
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return rx.count() >= kItems; }));
  stop.store(true);
  attacker.join();
  rx.stop();
  expect_in_order(rx.items(), 0, kItems, session);
  // The 256 sockets keep bringing new session ids, yet the receiver may hold no more than 16
  // probes open.
  EXPECT_LE(rx.most_pending_probes(), 16u);
  for (size_t h = 0; h < hostile.size(); ++h) {
    uint64_t back = 0;
    for (auto& [d, from] : hostile[h].drain(0)) back += d.size();
    // Replies to a socket may add up to three times the bytes it sent: 1,000 bytes out allow 3,000
    // back.
    EXPECT_LE(back, 3 * sent_by[h]) << h;
  }
}

// A sender process killed with SIGKILL mid-stream; then another one: the
// receiver admits the new session and delivers it whole.
TEST(SlidingLink, ANewSenderAfterOneWasKilled) {
  constexpr uint64_t kItems = 2000;
  int pipes[2][2];
  ASSERT_EQ(pipe(pipes[0]), 0);
  ASSERT_EQ(pipe(pipes[1]), 0);
  // Both senders are forked before this process starts a thread.
  pid_t children[2];
  // A child of a threaded process keeps only the forking thread, and locks held by others stay
  // locked. So the children fork now and block on their pipe until the receiver's port is known.
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(pipes[c][1]);
      uint16_t port = 0;
      if (read(pipes[c][0], &port, sizeof port) != sizeof port) _exit(3);
      RlcSenderEnd tx = open_sender(testing::loopback(port), 1000 + c);
      // The first sender has no end it could reach, so the signal has to stop it; the second sends
      // 2,000 items and reports by exit status.
      const uint64_t n = c == 0 ? UINT64_MAX : kItems;
      for (uint64_t i = 0; i < n; ++i)
        if (!tx.half->send_blocking(item(i))) _exit(4);
      auto acked = tx.half->wait_acked(n, 120'000'000'000);
      _exit(acked && acked.value() ? 0 : 5);
    }
    close(pipes[c][0]);
  }
  Receiving rx;
  const uint16_t port = rx.address().port;
  ASSERT_EQ(write(pipes[0][1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // 500 delivered items put the kill in the middle of the first stream.
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return rx.count() >= 500; }));
  kill(children[0], SIGKILL);
  int status = 0;
  waitpid(children[0], &status, 0);
  const size_t before = rx.count();
  ASSERT_EQ(write(pipes[1][1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // Counts by session, because items of session 1000 are in the same list and rx.count() cannot
  // tell them apart.
  auto second = [&] {
    std::vector<DeliveredItem> out;
    for (auto& i : rx.items())
      if (i.session == 1001) out.push_back(i);
    return out;
  };
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); }, [&] { return second().size() >= kItems; }));
  waitpid(children[1], &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  rx.stop();
  expect_in_order(second(), 0, kItems, 1001);
  EXPECT_GE(before, 500u);
  close(pipes[0][1]);
  close(pipes[1][1]);
}

}  // namespace
}  // namespace qz::link
