// The two ends of a sens link on 127.0.0.1: items under either code and
// across many code switches arrive once and in order; a stall forces the
// block code and latches it; a sender dropped after its sends (a burst, a
// second sender, one whose last items an outage took) serves its receiver
// until every item is in, or gives up at its limit with a line; a receiver
// serves far more senders than it has places as they come and go, and tells
// the one too many; killed ends leave the other end working, or ending its
// calls within their bounds; announcements from unproved addresses are
// ignored.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/link/formats.h"
#include "shared/link/receiver_link.h"
#include "shared/link/sender_link.h"
#include "impair_proxy.h"
#include "sliding_test_support.h"

namespace qz::link {
namespace {

using testing::Bytes;
using testing::Peer;

constexpr size_t kMaxItem = 64;
constexpr uint64_t kMs = 1'000'000;
// What a sender sends, once its items are out, to go on serving the
// receiver's challenge, NACKs and NAKs, which it reads only inside its calls.
const Bytes kFiller{0xFF};

// Loopback timings: tens of milliseconds are long here.
SensTimings quick() {
  SensTimings t;
  t.rlc_sender.tail_without_rtt_ns = 30 * kMs;
  t.rlc_sender.holdoff_without_rtt_ns = 20 * kMs;
  return t;
}

// This process's mark, in every item its tests send: a receiver given a
// port that a test process beside this one used may be sent that one's
// items (a sender still serving its gone receiver), and they are not ours.
uint64_t mark() {
  static const uint64_t m = [] {
    uint64_t z = platform::monotonic_ns() ^ (static_cast<uint64_t>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }();
  return m;
}

// Item `i`: its index, then this process's mark, then filling.
Bytes item_of(uint64_t i, size_t size = 16) {
  Bytes b(size, static_cast<uint8_t>(i * 31));
  const uint64_t m = mark();
  std::memcpy(b.data(), &i, std::min(size, sizeof i));
  if (size > sizeof i) std::memcpy(b.data() + sizeof i, &m, std::min(size - sizeof i, sizeof m));
  return b;
}

// An item this process's tests sent (not a filler, nor another process's).
bool ours(const std::vector<uint8_t>& b) {
  const uint64_t m = mark();
  return b.size() >= 2 * sizeof m && std::memcmp(b.data() + sizeof m, &m, sizeof m) == 0;
}

uint64_t index_of(const std::vector<uint8_t>& b) {
  uint64_t i = 0;
  std::memcpy(&i, b.data(), std::min(b.size(), sizeof i));
  return i;
}

std::unique_ptr<SenderLink> open_sender(const SocketAddress& peer, CodeChoice code, SensTimings t = quick()) {
  SenderLinkConfig c;
  c.peer = peer;
  c.max_item_size = kMaxItem;
  c.code = code;
  c.timings = t;
  auto opened = SenderLink::open(std::move(c));
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
  return std::move(opened.value());
}

// A receiving end polled by a thread of its own, collecting what it delivers
// of this process's items (fillers, and what another test process's sender
// sends to a port it was given again, left out).
class Receiving : public testing::Collecting<LinkItem> {
 public:
  explicit Receiving(CodeChoice code = {}, SensTimings t = quick(), uint16_t port = 0) {
    ReceiverLinkConfig c;
    c.max_item_size = kMaxItem;
    c.code = code;
    c.timings = t;
    c.port = port;
    auto opened = ReceiverLink::open(std::move(c));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    link_ = std::move(opened.value());
    address_ = link_->local();
    start([this]() -> std::optional<std::vector<LinkItem>> {
      auto got = link_->poll_items();
      if (!got) {
        ADD_FAILURE() << got.error().display();
        return std::nullopt;
      }
      switches_.store(link_->switches(), std::memory_order_relaxed);
      block_code_.store(link_->block_code(), std::memory_order_relaxed);
      std::vector<LinkItem> kept;
      for (auto& i : got.value())
        if (ours(i.item)) kept.push_back(std::move(i));
      if (!kept.empty()) next_.store(index_of(kept.back().item) + 1, std::memory_order_relaxed);
      return kept;
    });
  }
  ~Receiving() { stop(); }

  const SocketAddress& address() const { return address_; }
  // Waits until `n` items are in; false after a minute.
  bool wait_for(size_t n) {
    const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
    while (count() < n) {
      if (platform::monotonic_ns() > until) return false;
      platform::sleep_ns(kMs);
    }
    return true;
  }
  uint64_t switches() const { return switches_.load(std::memory_order_relaxed); }
  bool block_code() const { return block_code_.load(std::memory_order_relaxed); }
  // One past the index of the last item delivered; 0 before the first.
  uint64_t next() const { return next_.load(std::memory_order_relaxed); }
  // After stop.
  ReceiverLink& link() { return *link_; }

 private:
  std::unique_ptr<ReceiverLink> link_;
  SocketAddress address_;
  std::atomic<uint64_t> switches_{0};
  std::atomic<bool> block_code_{false};
  std::atomic<uint64_t> next_{0};
};

// Sends fillers until `r` has `n` items; false after a minute.
bool serve_until(SenderLink& s, Receiving& r, size_t n) {
  const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
  while (r.count() < n) {
    if (platform::monotonic_ns() > until || !s.send_item(kFiller)) return false;
    platform::sleep_ns(kMs);
  }
  return true;
}

// Every item once, in order, from 0.
void expect_in_order(const std::vector<LinkItem>& items, uint64_t n) {
  ASSERT_EQ(items.size(), n);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(index_of(items[i].item), i) << "at " << i;
    ASSERT_EQ(items[i].item, item_of(i)) << "at " << i;
  }
}

struct CodeCase {
  const char* name;
  CodeMode mode;
  uint64_t items;
};

class EachCode : public ::testing::TestWithParam<CodeCase> {};

// Under either fixed code and in automatic mode on a clean path; then a
// few more that the drop of the sender sends (under the block code, a
// partial block). A fixed code never switches. In automatic mode a loaded
// machine can still lose datagrams on the loopback (a socket buffer full
// while the receiving thread waits for a processor), a real loss the choice
// may answer: the two ends then count the same switches.
TEST_P(EachCode, EveryItemOnceInOrder) {
  const CodeCase c = GetParam();
  Receiving r(CodeChoice{c.mode});
  uint64_t switches = 0;
  {
    auto s = open_sender(r.address(), CodeChoice{c.mode});
    for (uint64_t i = 0; i < c.items; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
    ASSERT_TRUE(serve_until(*s, r, c.items));
    for (uint64_t i = c.items; i < c.items + 3; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
    switches = s->switches();
    if (c.mode == CodeMode::Automatic) {
      EXPECT_EQ(s->block_code(), switches % 2 == 1);
    } else {
      EXPECT_EQ(s->block_code(), c.mode == CodeMode::Block);
      EXPECT_EQ(switches, 0u);
    }
  }
  ASSERT_TRUE(r.wait_for(c.items + 3));
  // The last announcement applies once its point is delivered.
  const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
  while (r.switches() < switches && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
  r.stop();
  expect_in_order(r.items(), c.items + 3);
  EXPECT_EQ(r.link().switches(), switches);
}

INSTANTIATE_TEST_SUITE_P(Codes, EachCode,
                         ::testing::Values(CodeCase{"sliding", CodeMode::Sliding, 5000},
                                           CodeCase{"block", CodeMode::Block, 3000},
                                           CodeCase{"automatic", CodeMode::Automatic, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A burst under the block code, then the drop, while the receiver polls
// all along. The receiver admits the sender only once it answers a
// challenge, and drops what came before; the drop serves the challenge and
// the NAKs that follow until every block is acknowledged, so every item
// arrives once and in order: a full block, one and a partial one, many.
// The drop's limit is made generous here: a machine busy enough can keep
// the receiving thread from running for the second it has by default. So is
// the receiver's challenge lifetime: an answer that reaches a receiver kept
// off the processor for longer than the half second a challenge lives by
// default is refused, and the next challenge can meet the same fate.
class DroppedBurst : public ::testing::TestWithParam<uint64_t> {};

TEST_P(DroppedBurst, ArrivesWhole) {
  const uint64_t n = GetParam();
  SensTimings patient = quick();
  patient.bridge.challenge_lifetime_ns = 60'000 * kMs;
  Receiving r(CodeChoice{CodeMode::Block}, patient);
  {
    SensTimings t = quick();
    t.block_sender.close_limit_ns = 60'000 * kMs;
    auto s = open_sender(r.address(), CodeChoice{CodeMode::Block}, t);
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  }
  ASSERT_TRUE(r.wait_for(n));
  r.stop();
  expect_in_order(r.items(), n);
}

INSTANTIATE_TEST_SUITE_P(Bursts, DroppedBurst, ::testing::Values(8, 13, 300));

// A sender that is not the receiver's first link is admitted only once it
// echoes the receiver's probe (on the block code, answers its challenge),
// and what it sent before is dropped there. Dropped right after its sends,
// it serves the receiver until every item is acknowledged: every item
// arrives, on every code.
class SecondSenderDropped : public ::testing::TestWithParam<CodeMode> {};

TEST_P(SecondSenderDropped, ArrivesWhole) {
  const CodeMode mode = GetParam();
  SensTimings patient = quick();
  patient.block_sender.close_limit_ns = 60'000 * kMs;
  Receiving r(CodeChoice{mode});
  auto first = open_sender(r.address(), CodeChoice{mode});
  for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(first->send_item(item_of(1000 + i)));
  ASSERT_TRUE(serve_until(*first, r, 8));
  uint64_t second_id = 0;
  {
    auto second = open_sender(r.address(), CodeChoice{mode}, patient);
    second_id = mode == CodeMode::Block ? second->session_tag() : second->session_id();
    for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(second->send_item(item_of(i)));
  }
  ASSERT_TRUE(r.wait_for(18));
  r.stop();
  std::vector<LinkItem> mine;
  for (const LinkItem& i : r.items())
    if (i.sender == second_id) mine.push_back(i);
  expect_in_order(mine, 10);
}

INSTANTIATE_TEST_SUITE_P(Codes, SecondSenderDropped,
                         ::testing::Values(CodeMode::Sliding, CodeMode::Automatic, CodeMode::Block),
                         [](const auto& info) {
                           return std::string(info.param == CodeMode::Sliding   ? "sliding"
                                              : info.param == CodeMode::Block ? "block"
                                                                              : "automatic");
                         });

// A peer that never answers costs the drop its close limit and one line
// saying what is unacknowledged; what was sent goes out all the same (on the
// block code, the partial block).
struct SilentPeerCase {
  const char* name;
  CodeMode mode;
  const char* line;
};

class SilentPeerDrop : public ::testing::TestWithParam<SilentPeerCase> {};

TEST_P(SilentPeerDrop, GivesUpAtItsLimit) {
  const SilentPeerCase c = GetParam();
  Peer silent;
  std::mutex mutex;
  std::vector<std::string> lines;
  SenderLinkConfig config;
  config.peer = silent.address;
  config.max_item_size = kMaxItem;
  config.code = CodeChoice{c.mode};
  config.timings = quick();
  config.timings.block_sender.close_limit_ns = 100 * kMs;
  config.say = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mutex);
    lines.push_back(line);
  };
  auto opened = SenderLink::open(std::move(config));
  ASSERT_TRUE(opened) << opened.error().display();
  std::unique_ptr<SenderLink> s = std::move(opened.value());
  for (uint64_t i = 0; i < 13; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  const uint64_t start = platform::monotonic_ns();
  s.reset();
  EXPECT_LT(platform::monotonic_ns() - start, 10'000 * kMs);
  EXPECT_EQ(lines, std::vector<std::string>{c.line});
  std::map<uint64_t, size_t> frames;  // by block, or by sequence
  for (const auto& [d, from] : silent.drain()) {
    if (auto f = parse_shard_frame(d)) ++frames[f->header.block];
    if (d[0] == kSourceType) ++frames[get_le<uint32_t>(d.data() + 9)];
  }
  if (c.mode == CodeMode::Block) {
    EXPECT_GE(frames[1], 10u);  // the partial block's eight data shards and two parity shards, at least once
  } else {
    EXPECT_EQ(frames.size(), 13u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SilentPeerDrop,
    ::testing::Values(SilentPeerCase{"block", CodeMode::Block,
                                     "quenzal: dropping an RS sender, 2 block(s) were still unacknowledged after "
                                     "100 ms - the receiver may lack their items"},
                      SilentPeerCase{"sliding", CodeMode::Sliding,
                                     "quenzal: dropping an RLC sender, 13 item(s) were still unacknowledged after "
                                     "100 ms - the receiver may lack them"}),
    [](const auto& info) { return std::string(info.param.name); });

// Thresholds that want the block code at any loss, and the sliding code
// back at any loss below 10%: on a clean path the link goes back and forth
// every few hundred milliseconds. Across every switch nothing is lost or
// doubled, and both ends count the same switches. With no time to drain
// the block code before a move back, the blocks still unacknowledged are
// served while the sliding code runs.
class ManySwitches : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ManySwitches, LoseNothing) {
  Receiving r;
  uint64_t sent = 0;
  uint64_t switches = 0;
  {
    SensTimings t = quick();
    t.estimate_delay_ns = 100 * kMs;
    t.decision_interval_ns = 10 * kMs;
    t.drain_ns = GetParam();
    auto s = open_sender(r.address(), CodeChoice{CodeMode::Automatic, 0, 26}, t);
    while (s->switches() < 6 && sent < 2'000'000) {
      ASSERT_TRUE(s->send_item(item_of(sent))) << "item " << sent;
      ++sent;
      // A paced stream, so each decision sees a sample.
      if (sent % 64 == 0) platform::sleep_ns(kMs);
    }
    ASSERT_TRUE(serve_until(*s, r, sent));
    switches = s->switches();
    EXPECT_GE(switches, 6u);
  }
  ASSERT_TRUE(r.wait_for(sent));
  // The last announcement applies once its point is delivered.
  const uint64_t until = platform::monotonic_ns() + 5'000 * kMs;
  while (r.switches() < switches && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
  r.stop();
  expect_in_order(r.items(), sent);
  EXPECT_EQ(r.link().switches(), switches);
}

INSTANTIATE_TEST_SUITE_P(Drains, ManySwitches, ::testing::Values(5'000 * kMs, 0),
                         [](const auto& info) { return info.param == 0 ? "undrained" : "drained"; });

// Through the impairment proxy at 30% loss towards the receiver: the loss the beacons
// show moves the automatic link to the block code, and every item still
// arrives once and in order across the switch.
TEST(SensLink, HeavyLossMovesTheLinkToTheBlockCode) {
  Receiving r;
  ::qz::testing::ImpairSettings lossy;
  lossy.seed = 48;
  lossy.loss = 0.3;
  auto proxy = ::qz::testing::ImpairProxy::start(r.address().port, lossy);
  ASSERT_TRUE(proxy);
  uint64_t sent = 0;
  {
    auto s = open_sender(testing::loopback(proxy->port()), CodeChoice{});
    const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
    for (uint64_t after = 0; after < 500 && platform::monotonic_ns() < until; ++sent) {
      ASSERT_TRUE(s->send_item(item_of(sent))) << "item " << sent;
      if (s->block_code()) ++after;
      if (sent % 32 == 0) platform::sleep_ns(kMs);
    }
    EXPECT_TRUE(s->block_code());
    EXPECT_EQ(s->switches(), 1u);
    ASSERT_TRUE(s->loss().has_value());
    EXPECT_GT(*s->loss(), 0.15);
    ASSERT_TRUE(serve_until(*s, r, sent));
  }
  proxy->stop();
  std::printf("[ sens 30%% ] %s\n", proxy->summary().c_str());
  r.stop();
  expect_in_order(r.items(), sent);
  EXPECT_TRUE(r.link().block_code());
  EXPECT_EQ(r.link().switches(), 1u);
}

// Items from `next` on until `done` holds; false after two minutes or on a
// failed send. Every 32 items the sender pauses a millisecond: a paced
// stream, so each code decision sees a sample.
template <class Done>
bool send_until(SenderLink& s, uint64_t& next, Done&& done) {
  const uint64_t until = platform::monotonic_ns() + 120'000 * kMs;
  while (!done()) {
    if (platform::monotonic_ns() > until) return false;
    if (!s.send_item(item_of(next))) return false;
    if (++next % 32 == 0) platform::sleep_ns(kMs);
  }
  return true;
}

// What each receiver at one address delivered, in turn: every one in
// order with no gap, the first from item 0, each later one from at or
// before where the one before it stopped, the last up to `end`.
void expect_taken_up(const std::vector<std::vector<LinkItem>>& runs, uint64_t end) {
  uint64_t reached = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    ASSERT_FALSE(runs[k].empty()) << "receiver " << k << " delivered nothing";
    const uint64_t first = index_of(runs[k].front().item);
    if (k == 0) {
      EXPECT_EQ(first, 0u);
    }
    ASSERT_LE(first, reached) << "receiver " << k << " starts past what was delivered";
    for (size_t j = 0; j < runs[k].size(); ++j)
      ASSERT_EQ(runs[k][j].item, item_of(first + j)) << "receiver " << k << ", delivery " << j;
    reached = first + runs[k].size();
  }
  EXPECT_GE(reached, end);
}

// A receiver dropped and made again at its address three times, each far
// into the stream: past the 8,192 sequences a sliding session takes ahead
// of where it stands. Each new one takes the stream up where its sender
// still holds it, under each code.
class RestartedReceiver : public ::testing::TestWithParam<CodeMode> {};

TEST_P(RestartedReceiver, TakesTheStreamUpFarIntoItAgainAndAgain) {
  const CodeChoice code{GetParam()};
  auto r = std::make_unique<Receiving>(code);
  const uint16_t port = r->address().port;
  auto s = open_sender(r->address(), code);
  std::vector<std::vector<LinkItem>> runs;
  uint64_t sent = 0;
  for (uint64_t at : {9'000u, 10'500u, 12'000u}) {
    ASSERT_TRUE(send_until(*s, sent, [&] { return r->next() > at; })) << "before the restart at " << at;
    r->stop();
    runs.push_back(r->items());
    r.reset();  // its port is free again
    r = std::make_unique<Receiving>(code, quick(), port);
  }
  const uint64_t end = sent + 1000;
  ASSERT_TRUE(send_until(*s, sent, [&] { return sent >= end; }));
  const uint64_t until = platform::monotonic_ns() + 120'000 * kMs;
  while (r->next() < end) {
    ASSERT_LT(platform::monotonic_ns(), until) << "the last receiver is at " << r->next() << " of " << end;
    ASSERT_TRUE(s->send_item(kFiller));
    platform::sleep_ns(kMs);
  }
  s.reset();  // before the receiver: nothing is left unacknowledged
  r->stop();
  runs.push_back(r->items());
  expect_taken_up(runs, end);
}

INSTANTIATE_TEST_SUITE_P(Codes, RestartedReceiver,
                         ::testing::Values(CodeMode::Automatic, CodeMode::Sliding, CodeMode::Block),
                         [](const auto& info) {
                           return info.param == CodeMode::Automatic ? "automatic"
                                  : info.param == CodeMode::Sliding ? "sliding"
                                                                    : "block";
                         });

// An automatic link through the impairment proxy, its receiver restarted
// under each code. Restarted on the sliding code, the receiver knows where
// in the stream it stands (the sliding code numbers items as the stream
// does) and follows the move to the block code the loss brings. Restarted
// on the block code, it cannot: the sender carries what it holds in a new
// session, and keeps the block code once the loss is gone. (On a machine
// loaded enough to lose datagrams on the loopback the link may have moved
// to the block code before the first restart; what is asserted holds all
// the same.)
TEST(SensLink, AnAutomaticLinkServesItsRestartedReceiverOnEachCode) {
  auto r = std::make_unique<Receiving>();
  const uint16_t port = r->address().port;
  ::qz::testing::ImpairSettings path;
  path.seed = 75;
  auto proxy = ::qz::testing::ImpairProxy::start(port, path);
  ASSERT_TRUE(proxy);
  SensTimings t = quick();
  t.decision_interval_ns = 10 * kMs;
  auto s = open_sender(testing::loopback(proxy->port()), CodeChoice{}, t);
  std::vector<std::vector<LinkItem>> runs;
  uint64_t sent = 0;
  auto restart = [&] {
    r->stop();
    runs.push_back(r->items());
    r.reset();  // its port is free again
    r = std::make_unique<Receiving>(CodeChoice{}, quick(), port);
  };
  ASSERT_TRUE(send_until(*s, sent, [&] { return r->next() > 600; }));
  restart();
  ASSERT_TRUE(send_until(*s, sent, [&] { return r->next() > 1200; }));
  proxy->set_loss(0.2);
  ASSERT_TRUE(send_until(*s, sent, [&] { return s->block_code(); }));
  const uint64_t moved = sent;
  ASSERT_TRUE(send_until(*s, sent, [&] { return r->block_code() && r->next() > moved + 500; }))
      << "the receiver restarted on the sliding code is at " << r->next() << ", the move at " << moved;
  restart();
  const uint64_t again = sent;
  ASSERT_TRUE(send_until(*s, sent, [&] { return r->next() > again + 500; }))
      << "the receiver restarted on the block code is at " << r->next();
  const uint64_t switches = s->switches();
  proxy->set_loss(0.0);
  // Far below the threshold back to the sliding code (0.1): a dozen
  // samples in a row under it have come and gone.
  ASSERT_TRUE(send_until(*s, sent, [&] { return s->loss() && *s->loss() < 0.04; }));
  EXPECT_TRUE(s->block_code());
  EXPECT_EQ(s->switches(), switches);
  const uint64_t end = sent + 500;
  ASSERT_TRUE(send_until(*s, sent, [&] { return r->next() >= end; }));
  s.reset();
  r->stop();
  runs.push_back(r->items());
  proxy->stop();
  std::printf("[ restarts ] %s\n", proxy->summary().c_str());
  expect_taken_up(runs, end);
}

// A relay between a sending end and a receiving end's port, run by a thread
// of its own: the sender reaches the receiver from the relay's one upstream
// socket, and what the receiver sends there goes back to the sender. The
// rule says, for each datagram and its direction, whether it passes, is
// lost, or is held until release() sends every held one on, in the order
// they came; a rule may also cut or rewrite what passes.
class Relay {
 public:
  enum class Verdict { Pass, Drop, Hold };
  using Rule = std::function<Verdict(bool upward, Bytes& datagram)>;

  Relay(uint16_t target, Rule rule) : target_(testing::loopback(target)), rule_(std::move(rule)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  SocketAddress address() const { return front_.address; }
  // Sends `d` on towards the target, as though the client sent it again.
  void send_up(const Bytes& d) {
    std::lock_guard<std::mutex> g(mutex_);
    forward(true, d);
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& [upward, d] : held_) forward(upward, d);
    held_.clear();
  }

 private:
  void forward(bool upward, const Bytes& d) {
    if (upward) {
      (void)back_.socket.send_to(d.data(), d.size(), target_);
    } else if (client_) {
      (void)front_.socket.send_to(d.data(), d.size(), *client_);
    }
  }
  // Everything waiting on one side; true when there was something.
  bool take(bool upward) {
    uint8_t buf[4096];
    bool any = false;
    for (;;) {
      auto got = (upward ? front_ : back_).socket.receive_from(buf, sizeof buf);
      if (!got.ok()) return any;
      any = true;
      Bytes d(buf, buf + got.value.length);
      std::lock_guard<std::mutex> g(mutex_);
      if (upward) client_ = got.value.from;
      switch (rule_(upward, d)) {
        case Verdict::Pass: forward(upward, d); break;
        case Verdict::Hold: held_.emplace_back(upward, d); break;
        case Verdict::Drop: break;
      }
    }
  }
  void run() {
    while (!stop_.load(std::memory_order_relaxed)) {
      const bool up = take(true);
      if (!take(false) && !up) platform::sleep_ns(100'000);
    }
  }

  Peer front_, back_;
  SocketAddress target_;
  Rule rule_;
  std::mutex mutex_;
  std::optional<SocketAddress> client_;
  std::vector<std::pair<bool, Bytes>> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An automatic receiver dropped on the sliding code and made again at its
// address while the link moves to the block code: with nothing
// acknowledging it, the sender's window fills, the stall moves it to the
// block code, and its announcement goes out while no receiver is there.
// The path then hands the new receiver a sliding frame it had held back
// (one the new receiver cannot deliver from: the item before it is the
// oldest the sender held), and the announcement as well, or not at all.
// Either way the new receiver finds the block code and delivers from the
// oldest item the sender holds on, in order, and the sender never fails:
// the sender's answer to the new receiver's challenge says where its block
// session stands. With `older`, the relay takes that out of the answer, as
// an end of the previous format sends it: the new receiver then serves the
// session only once it may take it up at once, and what it acknowledges it
// hands out.
struct MoveCase {
  const char* name;
  bool announcement_late;
  bool older;
};

class RestartedDuringTheMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(RestartedDuringTheMove, TakesTheStreamUp) {
  const bool announcement_late = GetParam().announcement_late;
  const bool older = GetParam().older;
  SensTimings t = quick();
  t.stall_ns = 300 * kMs;
  t.sliding_silence_ns = 200 * kMs;
  t.block_sender.window_timeout_ns = 20'000 * kMs;
  auto r = std::make_unique<Receiving>(CodeChoice{}, t);
  const uint16_t port = r->address().port;
  // 0: pass everything; 1: the old receiver is gone, nothing passes; 2: the
  // new one is there, and what was held has gone on.
  std::atomic<int> phase{0};
  std::atomic<int> announcements{0};
  bool stale_held = false;  // under the relay's lock
  const size_t symbol = symbol_size(kMaxItem);
  Relay relay(port, [&](bool upward, Bytes& d) {
    const int now = phase.load(std::memory_order_relaxed);
    if (older && upward && d[0] == kControlType) {
      if (auto f = ControlFrame::decode(d); f && f->latest_switch) {
        f->latest_switch.reset();
        d = f->encode();
      }
    }
    if (upward && d[0] == kCodeSwitchType) {
      announcements.fetch_add(1, std::memory_order_relaxed);
      if (now == 1) return announcement_late ? Relay::Verdict::Hold : Relay::Verdict::Drop;
    }
    if (now != 1) return Relay::Verdict::Pass;
    if (upward && !stale_held) {
      // A source frame of an item past the oldest the sender holds.
      if (auto f = parse_source(d, symbol); f && f->held_from && f->sequence > *f->held_from) {
        stale_held = true;
        return Relay::Verdict::Hold;
      }
    }
    return Relay::Verdict::Drop;
  });

  std::atomic<uint64_t> sent{0};
  std::atomic<bool> halt{false}, failed{false};
  std::string failure;  // the sending thread's, read once it has ended
  std::thread sending([&] {
    auto s = open_sender(relay.address(), CodeChoice{}, t);
    uint64_t next = 0;
    while (!halt.load(std::memory_order_relaxed)) {
      if (auto done = s->send_item(item_of(next)); !done) {
        failure = done.error().display();
        failed.store(true);
        return;
      }
      sent.store(++next, std::memory_order_relaxed);
      if (next % 32 == 0) platform::sleep_ns(kMs);
    }
  });
  std::vector<std::vector<LinkItem>> runs;
  const uint64_t until = platform::monotonic_ns() + 120'000 * kMs;
  auto wait = [&](auto&& done) {
    while (!done()) {
      if (platform::monotonic_ns() > until || failed.load()) return false;
      platform::sleep_ns(kMs);
    }
    return true;
  };
  EXPECT_TRUE(wait([&] { return r->next() > 300; }));
  // Counted before the path closes: the move may go out while the old
  // receiver is still being stopped.
  const int before = announcements.load();
  phase.store(1);
  if (before != 0) {
    // A first receiver starved past the stall bound moved the link while it
    // ran: the move this test makes the new receiver meet has gone.
    halt.store(true);
    sending.join();
    r->stop();
    GTEST_SKIP() << "the link moved before the first receiver was dropped";
  }
  r->stop();
  runs.push_back(r->items());
  r.reset();  // its port is free again
  // The stall has moved the sender: it replays what the old receiver had
  // not acknowledged, waiting for room in the block window. (A loaded
  // machine may lose a copy or two of the announcement on the loopback.)
  EXPECT_TRUE(wait([&] { return announcements.load() > before; })) << "the sender at " << sent.load();
  platform::sleep_ns(20 * kMs);  // the copies after it
  r = std::make_unique<Receiving>(CodeChoice{}, t, port);
  relay.release();
  phase.store(2);
  const uint64_t end = sent.load() + 500;
  EXPECT_TRUE(wait([&] { return r->next() >= end; }))
      << "the new receiver is at " << r->next() << " of " << end << ", on " << (r->block_code() ? "rs" : "rlc");
  halt.store(true);
  sending.join();
  EXPECT_EQ(failure, "");
  r->stop();
  runs.push_back(r->items());
  EXPECT_TRUE(r->link().block_code());
  EXPECT_EQ(r->link().sliding().session_count(), 1u);  // the held frame's
  expect_taken_up(runs, end);
}

INSTANTIATE_TEST_SUITE_P(Announcement, RestartedDuringTheMove,
                         ::testing::Values(MoveCase{"lost", false, false}, MoveCase{"late", true, false},
                                           MoveCase{"lost_older", false, true}, MoveCase{"late_older", true, true}),
                         [](const auto& info) { return info.param.name; });

// An automatic link through a relay that loses every third data datagram
// towards the receiver until the link has moved to the block code, then
// nothing, until it has moved back: two switches, and no more once the
// loss is gone. With `older`, the relay makes the sender look like an end
// that does not name its link in its code-switch frames: each one cut to
// its first ten bytes, and no more than the six copies of each switch such
// an end sends. With `stale`, the first copy of the first switch is held
// back until the receiver has applied the second, then delivered: a copy
// older than a switch it took, which changes nothing. Either way every item
// arrives once, in order, and both ends count the same switches.
struct SwitchCase {
  const char* name;
  bool older;
  bool stale;
};

class TwoSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TwoSwitches, AreFollowed) {
  const SwitchCase c = GetParam();
  Receiving r;
  std::atomic<bool> lossy{true};
  uint64_t data = 0;                 // under the relay's lock
  std::map<uint32_t, int> copies;    // of each switch, by its number
  Relay relay(r.address().port, [&](bool upward, Bytes& d) {
    if (!upward) return Relay::Verdict::Pass;
    if (d[0] == kCodeSwitchType) {
      const auto sw = parse_code_switch(d);
      if (!sw || !sw->link) return Relay::Verdict::Drop;
      const int copy = copies[sw->link->number]++;
      if (c.stale && sw->link->number == 1 && copy == 0) return Relay::Verdict::Hold;
      if (c.older) {
        if (copy >= 6) return Relay::Verdict::Drop;
        d.resize(kCodeSwitchBytes);
      }
      return Relay::Verdict::Pass;
    }
    if (is_data_type(d[0]) && lossy.load(std::memory_order_relaxed) && ++data % 3 == 0) return Relay::Verdict::Drop;
    return Relay::Verdict::Pass;
  });
  SensTimings t = quick();
  t.estimate_delay_ns = 100 * kMs;
  t.decision_interval_ns = 10 * kMs;
  auto s = open_sender(relay.address(), CodeChoice{}, t);
  uint64_t sent = 0;
  ASSERT_TRUE(send_until(*s, sent, [&] { return s->block_code(); }));
  lossy.store(false);
  ASSERT_TRUE(send_until(*s, sent, [&] { return !s->block_code(); }));
  ASSERT_EQ(s->switches(), 2u);
  const uint64_t back = sent;
  ASSERT_TRUE(send_until(*s, sent, [&] { return r.switches() == 2 && r.next() > back; }))
      << "the receiver at " << r.next() << " after " << r.switches() << " switches";
  relay.release();
  const uint64_t end = sent + 1000;
  ASSERT_TRUE(send_until(*s, sent, [&] { return sent >= end; }));
  ASSERT_TRUE(serve_until(*s, r, sent));
  EXPECT_EQ(s->switches(), 2u);
  s.reset();
  r.stop();
  expect_in_order(r.items(), sent);
  EXPECT_EQ(r.link().switches(), 2u);
  EXPECT_FALSE(r.link().block_code());
}

INSTANTIATE_TEST_SUITE_P(Announcements, TwoSwitches,
                         ::testing::Values(SwitchCase{"named", false, false}, SwitchCase{"older", true, false},
                                           SwitchCase{"stale", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The choice from the peer's beacons, sample by sample: the first beacon
// sets the baseline, six samples are only taken, then three running at a
// loss of 15% (V = 38) move the link to the block code; back takes eight
// running at V <= 26. A count below the baseline (a restarted receiver) is a
// new baseline, not a sample.
TEST(SensLink, LossSamplesChooseTheCode) {
  Peer peer;
  SensTimings t = quick();
  t.decision_interval_ns = 0;
  t.estimate_delay_ns = 0;
  t.drain_ns = 10 * kMs;
  auto s = open_sender(peer.address, CodeChoice{}, t);
  uint64_t i = 0;
  uint64_t heard = 1'000;
  uint64_t last_sent = 0;
  // At least 40 new data datagrams, a beacon counting all but `share` of
  // them, then the item whose send takes the sample.
  auto sample = [&](double share) {
    while (s->data_sent() - last_sent < 40) ASSERT_TRUE(s->send_item(item_of(i++)));
    const uint64_t gone = s->data_sent() - last_sent;
    heard += gone - static_cast<uint64_t>(std::ceil(static_cast<double>(gone) * share));
    peer.send(s->local(), build_beacon(heard));
    const uint64_t until = platform::monotonic_ns() + 10'000 * kMs;
    while (s->peer_received() != heard && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
    ASSERT_EQ(s->peer_received(), heard);
    ASSERT_TRUE(s->send_item(item_of(i++)));
    last_sent = s->data_sent();
  };
  auto v = [&] { return static_cast<int>(std::clamp(*s->loss() * 256.0, 0.0, 255.0)); };
  sample(0.15);  // the baseline
  EXPECT_FALSE(s->loss().has_value());
  for (int n = 0; n < 6 + 2; ++n) {
    sample(0.15);
    EXPECT_GE(v(), 38);
    EXPECT_FALSE(s->block_code()) << "sample " << n;
  }
  sample(0.15);
  EXPECT_TRUE(s->block_code());
  EXPECT_EQ(s->switches(), 1u);
  // a restarted count: a new baseline, the estimate unchanged
  const double before = *s->loss();
  heard = 10;
  peer.send(s->local(), build_beacon(heard));
  const uint64_t until = platform::monotonic_ns() + 10'000 * kMs;
  while (s->peer_received() != heard && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
  ASSERT_TRUE(s->send_item(item_of(i++)));
  last_sent = s->data_sent();
  EXPECT_EQ(*s->loss(), before);
  // back, after eight samples running at V <= 26
  std::vector<int> seen;
  while (s->block_code() && seen.size() < 60) {
    sample(0.0);
    seen.push_back(v());
  }
  ASSERT_FALSE(s->block_code());
  EXPECT_EQ(s->switches(), 2u);
  ASSERT_GE(seen.size(), 8u);
  for (size_t k = seen.size() - 8; k < seen.size(); ++k) EXPECT_LE(seen[k], 26);
  if (seen.size() > 8) {
    EXPECT_GT(seen[seen.size() - 9], 26);
  }
  // both switches were announced, each named and numbered, six times at
  // once and then again, as this peer never shows it took them: the block
  // code at the acknowledgement point (nothing acknowledged: 0), the
  // sliding code at the items sent
  std::vector<CodeSwitch> announced;
  for (auto& [d, from] : peer.drain()) {
    if (d[0] == kCodeSwitchType) announced.push_back(*parse_code_switch(d));
  }
  ASSERT_GE(announced.size(), 12u);
  const SwitchingLink first{s->session_id(), s->session_tag(), 1};
  EXPECT_EQ(announced.front(), (CodeSwitch{0, 1, first}));
  size_t copies[2] = {0, 0};
  for (const CodeSwitch& a : announced) {
    ASSERT_TRUE(a.link);
    ASSERT_TRUE(a.link->number == 1 || a.link->number == 2) << a.link->number;
    ++copies[a.link->number - 1];
    EXPECT_EQ(a.code, a.link->number == 1 ? 1 : 0);
  }
  EXPECT_GE(copies[0], 6u);
  EXPECT_GE(copies[1], 6u);
  EXPECT_EQ(announced.back().link->number, 2u);
}

// Datagrams in flight are not lost. A beacon counts what had arrived when it
// left, so it trails the sent count by what is on its way: more during a
// spike of delay, and the count catches up after it. Samples taken through
// spikes and their catch-ups, again and again, leave the estimate near zero
// and the automatic link on the sliding code (a shortfall clamped at zero
// per sample would keep each spike as loss and move the link within a few
// rounds). Samples are driven one by one, so no thread's pace is under test.
TEST(SensLink, DatagramsInFlightAreNotLoss) {
  Peer peer;
  SensTimings t = quick();
  t.decision_interval_ns = 0;
  t.estimate_delay_ns = 0;
  auto s = open_sender(peer.address, CodeChoice{}, t);
  uint64_t i = 0;
  // 41 more data datagrams, a beacon counting all but `in_flight` of those
  // sent so far, then the item whose send takes the sample.
  auto sample = [&](uint64_t in_flight) {
    for (int k = 0; k < 41; ++k) ASSERT_TRUE(s->send_item(item_of(i++)));
    const uint64_t heard = s->data_sent() - in_flight;
    peer.send(s->local(), build_beacon(heard));
    const uint64_t until = platform::monotonic_ns() + 10'000 * kMs;
    while (s->peer_received() != heard && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
    ASSERT_EQ(s->peer_received(), heard);
    ASSERT_TRUE(s->send_item(item_of(i++)));
  };
  for (int n = 0; n < 1 + 6; ++n) sample(10);  // the baseline, then the samples only taken
  for (int round = 0; round < 8; ++round) {
    for (int n = 0; n < 3; ++n) sample(10);
    for (uint64_t spike : {40, 70, 100}) sample(spike);
    sample(10);
    ASSERT_FALSE(s->block_code()) << "round " << round << ", estimate " << *s->loss();
  }
  ASSERT_TRUE(s->loss().has_value());
  EXPECT_LT(*s->loss(), 0.1);
  EXPECT_EQ(s->switches(), 0u);
}

// A peer that acknowledges nothing: the item past the sliding window waits
// out the stall bound, the link announces the block code at the
// acknowledgement point (0), latches it, and the replay ends when the block
// window's bound passes.
TEST(SensLink, StallForcesAndLatchesTheBlockCode) {
  Peer peer;
  SensTimings t = quick();
  t.stall_ns = 30 * kMs;
  t.block_sender.window_timeout_ns = 40 * kMs;
  auto s = open_sender(peer.address, CodeChoice{}, t);
  for (uint64_t i = 0; i < SenderLink::kWindow; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  auto stalled = s->send_item(item_of(SenderLink::kWindow));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(stalled.error().display(), "the peer acknowledged no block in time");
  EXPECT_TRUE(s->block_code());
  EXPECT_TRUE(s->stall_latched());
  EXPECT_EQ(s->switches(), 1u);
  size_t announcements = 0;
  for (auto& [d, from] : peer.drain()) {
    if (d[0] != kCodeSwitchType) continue;
    ++announcements;
    EXPECT_EQ(parse_code_switch(d), (CodeSwitch{0, 1, SwitchingLink{s->session_id(), s->session_tag(), 1}}));
  }
  EXPECT_GE(announcements, 6u);
  EXPECT_TRUE(s->announcement_unconfirmed());
}

// Announcements from an address no session proved change nothing; the
// same announcement from the sender's own address applies at its point.
TEST(SensLink, AnnouncementsOnlyFromTheProvedPeer) {
  Receiving r;
  auto s = open_sender(r.address(), CodeChoice{CodeMode::Sliding});
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  ASSERT_TRUE(r.wait_for(20));
  Peer stranger;
  const auto forged = build_code_switch(0, true);
  for (int i = 0; i < 6; ++i) stranger.send(r.address(), forged);
  for (uint64_t i = 20; i < 40; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  ASSERT_TRUE(r.wait_for(40));
  platform::sleep_ns(20 * kMs);
  r.stop();
  EXPECT_FALSE(r.link().block_code());
  EXPECT_EQ(r.link().switches(), 0u);
  expect_in_order(r.items(), 40);
}

// A receiver killed mid-stream: the sender's calls all end, the last with
// the block window's error once the stall has forced the block code.
TEST(SensLink, KilledReceiverEndsTheSendersCallsWithinTheirBounds) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    ReceiverLinkConfig c;
    c.max_item_size = kMaxItem;
    auto opened = ReceiverLink::open(std::move(c));
    if (!opened) _exit(2);
    const uint16_t port = opened.value()->local().port;
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(3);
    for (;;) (void)opened.value()->poll_items();
  }
  close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ready[0]);
  SensTimings t = quick();
  t.stall_ns = 30 * kMs;
  t.block_sender.window_timeout_ns = 40 * kMs;
  auto s = open_sender(testing::loopback(port), CodeChoice{}, t);
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::optional<IoFailure> failure;
  for (uint64_t i = 200; i < 200 + 2 * SenderLink::kWindow && !failure; ++i) {
    auto sent = s->send_item(item_of(i));
    if (!sent) failure = sent.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), IoErrorKind::TimedOut);
  EXPECT_TRUE(s->block_code());
}

// A sender killed mid-stream: the receiver goes on, and a new sender's
// items all arrive, in order, under its own session.
TEST(SensLink, KilledSenderLeavesTheReceiverWorking) {
  // The child is forked before this process starts a thread; it learns the
  // receiver's port through a pipe.
  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(port_pipe[1]);
    uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) _exit(3);
    SenderLinkConfig c;
    c.peer = testing::loopback(port);
    c.max_item_size = kMaxItem;
    c.code = CodeChoice{CodeMode::Sliding};
    auto opened = SenderLink::open(std::move(c));
    if (!opened) _exit(2);
    for (uint64_t i = 0;; ++i) (void)opened.value()->send_item(item_of(i));
  }
  close(port_pipe[0]);
  Receiving r;
  const SocketAddress to = r.address();
  ASSERT_EQ(write(port_pipe[1], &to.port, sizeof to.port), static_cast<ssize_t>(sizeof to.port));
  close(port_pipe[1]);
  const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
  while (r.count() < 100 && platform::monotonic_ns() < until) platform::sleep_ns(kMs);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const size_t before = r.count();
  ASSERT_GE(before, 100u);
  // The new sender is admitted once it echoes the receiver's probe; what it
  // sent before that is resent on the receiver's NACKs, which it reads as
  // it goes on sending.
  uint64_t session = 0;
  {
    auto s = open_sender(to, CodeChoice{CodeMode::Sliding});
    session = s->session_id();
    auto fresh = [&] {
      size_t n = 0;
      for (auto& i : r.items()) n += i.sender == session;
      return n;
    };
    const uint64_t deadline = platform::monotonic_ns() + 60'000 * kMs;
    for (uint64_t i = 0; fresh() < 500 && platform::monotonic_ns() < deadline; ++i) {
      ASSERT_TRUE(s->send_item(item_of(i)));
      if (i >= 500) platform::sleep_ns(kMs);
    }
  }
  r.stop();
  EXPECT_TRUE(r.link().alive());
  std::vector<LinkItem> mine;
  for (auto& i : r.items())
    if (i.sender == session) mine.push_back(i);
  ASSERT_GE(mine.size(), 500u);
  mine.resize(500);
  expect_in_order(mine, 500);
}

// ---------------------------------------------------------------- many senders on one receiver

std::string code_name(const ::testing::TestParamInfo<CodeMode>& info) {
  return info.param == CodeMode::Sliding ? "sliding" : info.param == CodeMode::Block ? "block" : "automatic";
}

// A sending end with the lines its drop says.
struct Said {
  std::unique_ptr<SenderLink> link;
  uint64_t id = 0;  // what the receiver names its items by
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  uint64_t sent = 0;

  Said(const SocketAddress& peer, CodeMode mode, uint64_t close_limit_ns) {
    SenderLinkConfig c;
    c.peer = peer;
    c.max_item_size = kMaxItem;
    c.code = CodeChoice{mode};
    c.timings = quick();
    c.timings.block_sender.close_limit_ns = close_limit_ns;
    c.say = [lines = lines](const std::string& line) { lines->push_back(line); };
    auto opened = SenderLink::open(std::move(c));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    link = std::move(opened.value());
    id = mode == CodeMode::Block ? link->session_tag() : link->session_id();
  }
};

// Each sender's items, in the order delivered.
std::map<uint64_t, std::vector<LinkItem>> by_sender(const std::vector<LinkItem>& items) {
  std::map<uint64_t, std::vector<LinkItem>> out;
  for (const LinkItem& i : items) out[i.sender].push_back(i);
  return out;
}

// Senders that come and go, a few at a time, far more of them than a
// receiver has places: each sends its items and is dropped, and each is
// delivered whole, once, in order, on every code. The places of those gone
// go to those that come.
class ShortLivedSenders : public ::testing::TestWithParam<CodeMode> {};

TEST_P(ShortLivedSenders, AreAllDeliveredWhole) {
  const CodeMode mode = GetParam();
  constexpr size_t kAtOnce = 4, kLivesEach = 18, kItems = 16;  // 72 lives
  Receiving r;
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> lives;
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kAtOnce; ++w) {
    workers.emplace_back([&] {
      for (size_t life = 0; life < kLivesEach; ++life) {
        Said s(r.address(), mode, 60'000 * kMs);
        for (uint64_t i = 0; i < kItems; ++i) EXPECT_TRUE(s.link->send_item(item_of(i)));
        s.link.reset();
        std::lock_guard<std::mutex> g(mutex);
        lives.emplace_back(s.id, *s.lines);
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE(r.wait_for(kAtOnce * kLivesEach * kItems));
  r.stop();
  const auto got = by_sender(r.items());
  ASSERT_EQ(lives.size(), kAtOnce * kLivesEach);
  for (const auto& [id, lines] : lives) {
    EXPECT_EQ(lines, std::vector<std::string>{}) << id;
    ASSERT_EQ(got.count(id), 1u) << id;
    expect_in_order(got.at(id), kItems);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ShortLivedSenders,
                         ::testing::Values(CodeMode::Sliding, CodeMode::Automatic, CodeMode::Block), code_name);

// A receiver serves 64 sliding-code senders at once. With 64 links sending
// all along (raw sockets here, which echo the receiver's probes and send a
// new item every few milliseconds), the next sender finds no place: nothing
// it sends is acknowledged as though it were heard, and its drop says what
// it lacks. Under a machine so slow that the 64 fall quiet for a quarter of
// a second with nothing left to deliver, it may find a place after all, and
// is then delivered whole: whole, or told.
TEST(SensLink, OneSenderMoreThanAReceiverServesIsTold) {
  constexpr size_t kPlaces = 64;
  Receiving r(CodeChoice{CodeMode::Sliding});
  const size_t symbol = symbol_size(kMaxItem);
  struct Raw {
    Peer peer;
    uint64_t id = 0;
    uint32_t next = 0;
  };
  std::vector<Raw> links(kPlaces);
  for (size_t i = 0; i < kPlaces; ++i) links[i].id = 0x5e55'0000'0000'0000ULL + i;
  auto round = [&] {
    for (Raw& l : links) {
      // Each frame says its sender holds items from it on: each is
      // delivered as it comes, once its link is proved.
      l.peer.send(r.address(), testing::source_frame(l.id, l.next, l.next, item_of(l.next), symbol, l.next));
      ++l.next;
      for (auto& [d, from] : l.peer.drain(0))
        if (d[0] == kProbeType && d.size() >= kProbeBytes) l.peer.send(from, build_probe_echo(d));
    }
    platform::sleep_ns(5 * kMs);
  };
  auto all_heard = [&] {
    const auto got = by_sender(r.items());
    return std::all_of(links.begin(), links.end(), [&](const Raw& l) { return got.count(l.id) != 0; });
  };
  const uint64_t deadline = platform::monotonic_ns() + 300'000 * kMs;
  while (!all_heard()) {
    ASSERT_LT(platform::monotonic_ns(), deadline) << by_sender(r.items()).size() << " links heard";
    for (int i = 0; i < 10; ++i) round();
  }
  Said extra(r.address(), CodeMode::Sliding, 300 * kMs);
  for (uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(extra.link->send_item(item_of(i)));
    if (i % 10 == 0) round();
  }
  extra.sent = 100;
  // Dropped while the others go on.
  std::atomic<bool> dropped{false};
  std::thread dropping([&] {
    extra.link.reset();
    dropped.store(true);
  });
  while (!dropped.load()) round();
  dropping.join();
  r.stop();
  const auto got = by_sender(r.items());
  const std::vector<LinkItem> none;
  const std::vector<LinkItem>& mine = got.count(extra.id) ? got.at(extra.id) : none;
  for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i].item, item_of(i)) << " at " << i;
  const std::vector<std::string> told = *extra.lines;
  if (mine.size() < extra.sent) {
    EXPECT_EQ(told, std::vector<std::string>{"quenzal: dropping an RLC sender, " +
                                             std::to_string(extra.sent - mine.size()) +
                                             " item(s) were still unacknowledged after 300 ms - the receiver may "
                                             "lack them"})
        << mine.size() << " of " << extra.sent << " delivered";
  } else {
    EXPECT_LE(told.size(), 1u);  // acknowledgements too late for the drop
  }
}

// A sender found on the block code at an automatic receiver (a receiver
// made, or made again, while its link runs that code): whatever block the
// receiver acknowledges, the poll that took it hands its items out, so that
// nothing acknowledged waits to die with the receiver. A sender that says
// where its session stands is served from its first blocks; a bare block
// half, which says nothing (as an end of the previous format), only once
// the receiver may take it up at once. Either way its items all come, in
// order.
class FoundOnTheBlockCode : public ::testing::TestWithParam<bool> {};

TEST_P(FoundOnTheBlockCode, WhatIsAcknowledgedIsHandedOut) {
  const bool says = GetParam();
  SensTimings t = quick();
  t.sliding_silence_ns = 300 * kMs;
  ReceiverLinkConfig rc;
  rc.max_item_size = kMaxItem;
  rc.timings = t;
  auto opened = ReceiverLink::open(std::move(rc));
  ASSERT_TRUE(opened) << opened.error().display();
  ReceiverLink& r = *opened.value();
  const SocketAddress address = r.local();
  constexpr uint64_t kItems = 32;  // four full blocks
  std::atomic<bool> halt{false};
  std::string failure;  // the sending thread's, read once it has ended
  std::thread sending([&] {
    std::unique_ptr<SenderLink> link;
    std::optional<BlockSenderEnd> bare;
    if (says) {
      link = open_sender(address, CodeChoice{CodeMode::Block}, t);
    } else {
      BlockSenderConfig c;
      c.peer = address;
      c.shard_size = symbol_size(kMaxItem);
      c.watch_network = false;
      auto made = BlockSenderEnd::open(std::move(c));
      if (!made) {
        failure = made.error().display();
        return;
      }
      bare.emplace(std::move(made.value()));
    }
    auto serve = [&]() -> Result<Unit, IoFailure> {
      if (link) return link->serve();
      for (auto duty : {&BlockSender::send_status, &BlockSender::pump})
        if (auto done = ((*bare->half).*duty)(); !done_or_would_block(done)) return done;
      return Unit{};
    };
    for (uint64_t i = 0; i < kItems && failure.empty(); ++i) {
      auto sent = link ? link->send_item(item_of(i)) : bare->half->send_item(item_of(i));
      if (!sent) failure = sent.error().display();
    }
    while (failure.empty() && !halt.load(std::memory_order_relaxed)) {
      if (auto served = serve(); !served) failure = served.error().display();
      platform::sleep_ns(kMs);
    }
  });
  std::vector<LinkItem> got;
  std::map<uint32_t, uint64_t> handed;  // items handed out, by block session
  const uint64_t until = platform::monotonic_ns() + 60'000 * kMs;
  while (got.size() < kItems && platform::monotonic_ns() < until) {
    auto polled = r.poll_items();
    ASSERT_TRUE(polled) << polled.error().display();
    for (LinkItem& i : polled.value()) {
      if (!ours(i.item)) continue;
      ++handed[static_cast<uint32_t>(i.sender)];
      got.push_back(std::move(i));
    }
    for (uint32_t tag : r.bridge().session_tags()) {
      const BridgeSession* b = r.bridge().find(tag);
      ASSERT_LE(b->receiver.next_block() * 8, handed[tag]) << "blocks acknowledged, items handed out";
    }
    platform::sleep_ns(100'000);
  }
  halt.store(true);
  sending.join();
  EXPECT_EQ(failure, "");
  expect_in_order(got, kItems);
  EXPECT_TRUE(r.block_code());
}

INSTANTIATE_TEST_SUITE_P(Senders, FoundOnTheBlockCode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "saying_where_it_stands" : "previous_format"; });

// A block-code sender whose port a sliding-code sender used before it (a
// port the system gave again) is a new sender: at an automatic receiver,
// once no announcement of a move has come from there for the unproven
// switch time, the gone sender's stream no longer keeps it from being
// served, and each is delivered whole.
TEST(SensLink, ABlockSenderAtTheAddressOfAGoneSlidingSenderIsServed) {
  Receiving r;
  uint16_t port = 0;
  uint64_t first_id = 0, second_id = 0;
  {
    auto first = open_sender(r.address(), CodeChoice{CodeMode::Sliding});
    first_id = first->session_id();
    port = first->local().port;
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(first->send_item(item_of(i)));
    ASSERT_TRUE(r.wait_for(20));
  }
  {
    SenderLinkConfig c;
    c.peer = r.address();
    c.port = port;
    c.max_item_size = kMaxItem;
    c.code = CodeChoice{CodeMode::Block};
    c.timings = quick();
    c.timings.block_sender.close_limit_ns = 60'000 * kMs;
    auto opened = SenderLink::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().display();
    auto second = std::move(opened.value());
    second_id = second->session_tag();
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(second->send_item(item_of(i)));
  }
  ASSERT_TRUE(r.wait_for(40));
  r.stop();
  const auto got = by_sender(r.items());
  ASSERT_EQ(got.count(first_id), 1u);
  ASSERT_EQ(got.count(second_id), 1u);
  expect_in_order(got.at(first_id), 20);
  expect_in_order(got.at(second_id), 20);
}

// Two senders at one port in turn (a sender restarted on a fixed port),
// each dropped right after its sends: each is delivered whole and its drop
// says nothing. A block sender the second finds at an automatic receiver
// delivered what the receiver acknowledged, whether the second is proved on
// the block code (which ends the first's session) or speaks on the sliding
// code there. A block sender where a sliding one spoke waits out the
// unproven switch time, past the drop's own limit (`long_limit`).
struct InTurnCase {
  const char* name;
  CodeMode receiver, first, second;
  bool long_limit = false;
};

class TwoSendersAtOnePort : public ::testing::TestWithParam<InTurnCase> {};

TEST_P(TwoSendersAtOnePort, EachIsDeliveredWhole) {
  const InTurnCase c = GetParam();
  Receiving r(CodeChoice{c.receiver});
  uint16_t port = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<std::vector<std::string>>>> lives;
  for (CodeMode mode : {c.first, c.second}) {
    auto lines = std::make_shared<std::vector<std::string>>();
    SenderLinkConfig config;
    config.peer = r.address();
    config.port = port;
    config.max_item_size = kMaxItem;
    config.code = CodeChoice{mode};
    config.timings = quick();
    if (c.long_limit) config.timings.block_sender.close_limit_ns = 60'000 * kMs;
    config.say = [lines](const std::string& line) { lines->push_back(line); };
    auto opened = SenderLink::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    auto s = std::move(opened.value());
    port = s->local().port;
    lives.emplace_back(mode == CodeMode::Block ? s->session_tag() : s->session_id(), lines);
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  }
  EXPECT_TRUE(r.wait_for(40)) << r.count() << " of 40";
  r.stop();
  const auto got = by_sender(r.items());
  for (const auto& [id, lines] : lives) {
    EXPECT_EQ(*lines, std::vector<std::string>{}) << id;
    ASSERT_EQ(got.count(id), 1u) << id;
    expect_in_order(got.at(id), 20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TwoSendersAtOnePort,
    ::testing::Values(InTurnCase{"auto_rs_rs", CodeMode::Automatic, CodeMode::Block, CodeMode::Block},
                      InTurnCase{"auto_rs_rlc", CodeMode::Automatic, CodeMode::Block, CodeMode::Sliding},
                      InTurnCase{"auto_rs_none", CodeMode::Automatic, CodeMode::Block, CodeMode::Automatic},
                      InTurnCase{"auto_rlc_rlc", CodeMode::Automatic, CodeMode::Sliding, CodeMode::Sliding},
                      InTurnCase{"auto_none_none", CodeMode::Automatic, CodeMode::Automatic, CodeMode::Automatic},
                      InTurnCase{"auto_rlc_rs", CodeMode::Automatic, CodeMode::Sliding, CodeMode::Block, true},
                      InTurnCase{"rlc_rlc", CodeMode::Sliding, CodeMode::Sliding, CodeMode::Sliding},
                      InTurnCase{"rs_rs", CodeMode::Block, CodeMode::Block, CodeMode::Block}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender on the block code, dropped, and then an automatic sender at its
// address (one relay's socket) that moves to the block code under loss,
// coming at once or once the first was taken up: each is delivered whole,
// once and in order, and neither stream takes the other's items.
class WhereABlockSenderWas : public ::testing::TestWithParam<bool> {};

TEST_P(WhereABlockSenderWas, AnAutomaticSenderThatMovesIsDeliveredOnce) {
  const bool taken_up_first = GetParam();
  Receiving r;
  std::atomic<bool> lossy{false};
  uint64_t data = 0;  // under the relay's lock
  Relay relay(r.address().port, [&](bool upward, Bytes& d) {
    if (upward && is_data_type(d[0]) && lossy.load(std::memory_order_relaxed) && ++data % 3 == 0)
      return Relay::Verdict::Drop;
    return Relay::Verdict::Pass;
  });
  uint32_t first = 0;
  {
    auto s = open_sender(relay.address(), CodeChoice{CodeMode::Block});
    first = s->session_tag();
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
  }
  // Taken up once the sliding silence has passed with nothing heard there.
  if (taken_up_first) {
    ASSERT_TRUE(r.wait_for(20));
  }
  SensTimings t = quick();
  t.estimate_delay_ns = 100 * kMs;
  t.decision_interval_ns = 10 * kMs;
  auto s = open_sender(relay.address(), CodeChoice{}, t);
  uint64_t sent = 0;
  ASSERT_TRUE(send_until(*s, sent, [&] { return sent >= 100; }));
  lossy.store(true);
  ASSERT_TRUE(send_until(*s, sent, [&] { return s->block_code(); }));
  lossy.store(false);
  const uint64_t end = sent + 200;
  ASSERT_TRUE(send_until(*s, sent, [&] { return sent >= end; }));
  ASSERT_TRUE(serve_until(*s, r, sent + 20));
  s.reset();
  r.stop();
  std::vector<LinkItem> mine, second;
  for (const LinkItem& i : r.items()) (i.sender == first ? mine : second).push_back(i);
  expect_in_order(mine, 20);
  expect_in_order(second, sent);
}

INSTANTIATE_TEST_SUITE_P(Timing, WhereABlockSenderWas, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "taken_up_first" : "at_once"; });

// Senders in turn at one relay's socket, at an automatic receiver, on a
// mix of codes, each dropped right after its sends; with `stale`, once the
// next one has sent half its items, the path hands the receiver a copy of
// every data datagram of the one before (frames it held back); with
// `restart`, the receiver is made again at its port after the second. Each
// is delivered whole, once and in order, under its own name, and nothing
// else is; no drop says anything.
struct LivesCase {
  const char* name;
  std::vector<CodeMode> lives;
  bool stale = false;
  bool restart = false;
};

class SendersInTurnAtOnePort : public ::testing::TestWithParam<LivesCase> {};

TEST_P(SendersInTurnAtOnePort, EachIsDeliveredWholeOnce) {
  const LivesCase c = GetParam();
  constexpr uint64_t kItems = 20;
  auto r = std::make_unique<Receiving>();
  const uint16_t port = r->address().port;
  std::mutex mutex;
  std::vector<std::vector<Bytes>> copies(c.lives.size());
  std::atomic<size_t> life{0};
  Relay relay(port, [&](bool upward, Bytes& d) {
    if (upward && is_data_type(d[0])) {
      std::lock_guard<std::mutex> g(mutex);
      copies[life.load()].push_back(d);
    }
    return Relay::Verdict::Pass;
  });
  std::map<uint64_t, size_t> life_of;
  std::vector<std::shared_ptr<std::vector<std::string>>> said;
  std::vector<LinkItem> items;
  for (size_t k = 0; k < c.lives.size(); ++k) {
    life.store(k);
    auto lines = std::make_shared<std::vector<std::string>>();
    SenderLinkConfig config;
    config.peer = relay.address();
    config.max_item_size = kMaxItem;
    config.code = CodeChoice{c.lives[k]};
    config.timings = quick();
    config.timings.block_sender.close_limit_ns = 60'000 * kMs;
    config.say = [lines](const std::string& line) { lines->push_back(line); };
    auto opened = SenderLink::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    auto s = std::move(opened.value());
    said.push_back(lines);
    life_of[s->session_tag()] = k;
    life_of[s->session_id()] = k;
    for (uint64_t i = 0; i < kItems; ++i) {
      ASSERT_TRUE(s->send_item(item_of(i)));
      if (c.stale && k > 0 && i == kItems / 2) {
        std::vector<Bytes> before;
        {
          std::lock_guard<std::mutex> g(mutex);
          before = copies[k - 1];
        }
        for (const Bytes& d : before) relay.send_up(d);
      }
    }
    s.reset();
    if (c.restart && k == 1) {
      ASSERT_TRUE(r->wait_for(2 * kItems));
      r->stop();
      for (auto& i : r->items()) items.push_back(i);
      r.reset();  // its port is free again
      r = std::make_unique<Receiving>(CodeChoice{}, quick(), port);
    }
  }
  const size_t total = c.lives.size() * kItems;
  EXPECT_TRUE(r->wait_for(total - items.size())) << r->count() + items.size() << " of " << total;
  platform::sleep_ns(200 * kMs);  // anything more that would come
  r->stop();
  EXPECT_LE(r->link().streams(), 3u) << "streams of senders gone are kept";
  for (auto& i : r->items()) items.push_back(i);
  std::vector<std::vector<LinkItem>> got(c.lives.size());
  for (const LinkItem& i : items) {
    ASSERT_EQ(life_of.count(i.sender), 1u) << "an item from " << i.sender << ", no sender's";
    got[life_of.at(i.sender)].push_back(i);
  }
  for (size_t k = 0; k < c.lives.size(); ++k) {
    EXPECT_EQ(*said[k], std::vector<std::string>{}) << "sender " << k;
    SCOPED_TRACE("sender " + std::to_string(k));
    expect_in_order(got[k], kItems);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lives, SendersInTurnAtOnePort,
    ::testing::Values(
        LivesCase{"rs_rlc_rs", {CodeMode::Block, CodeMode::Sliding, CodeMode::Block}},
        LivesCase{"rs_none_rs_rlc", {CodeMode::Block, CodeMode::Automatic, CodeMode::Block, CodeMode::Sliding}},
        LivesCase{"rlc_rs_rs_none", {CodeMode::Sliding, CodeMode::Block, CodeMode::Block, CodeMode::Automatic}},
        LivesCase{"rs_rlc_rs_stale", {CodeMode::Block, CodeMode::Sliding, CodeMode::Block}, true},
        LivesCase{"rs_rs_rs_rs_stale", {CodeMode::Block, CodeMode::Block, CodeMode::Block, CodeMode::Block}, true},
        LivesCase{"rlc_rs_none_rs_stale", {CodeMode::Sliding, CodeMode::Block, CodeMode::Automatic, CodeMode::Block},
                  true},
        LivesCase{"rs_rs_rlc_rs_restart", {CodeMode::Block, CodeMode::Block, CodeMode::Sliding, CodeMode::Block},
                  false, true},
        LivesCase{"rs_rs_rs_rlc_stale_restart", {CodeMode::Block, CodeMode::Block, CodeMode::Block, CodeMode::Sliding},
                  true, true},
        LivesCase{"ten_mixed_stale",
                  {CodeMode::Block, CodeMode::Automatic, CodeMode::Block, CodeMode::Sliding, CodeMode::Block,
                   CodeMode::Block, CodeMode::Automatic, CodeMode::Block, CodeMode::Sliding, CodeMode::Block},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- an outage, then quiet

// Every datagram is lost both ways while the sender sends its last items;
// the path comes back and the sender makes no call until it is dropped: the
// drop sends again what the outage took, on the sliding code.
class OutageThenDrop : public ::testing::TestWithParam<CodeMode> {};

TEST_P(OutageThenDrop, LosesNothing) {
  const CodeMode mode = GetParam();
  Receiving r(CodeChoice{mode});
  qz::testing::ImpairSettings settings;
  settings.seed = 95;
  settings.both_ways = true;
  auto proxy = qz::testing::ImpairProxy::start(r.address().port, settings);
  ASSERT_TRUE(proxy);
  {
    SensTimings t = quick();
    t.block_sender.close_limit_ns = 60'000 * kMs;
    auto s = open_sender(testing::loopback(proxy->port()), CodeChoice{mode}, t);
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
    ASSERT_TRUE(r.wait_for(100));
    proxy->set_loss(1.0);
    const uint64_t before = proxy->counts().dropped;
    const uint64_t sent = s->data_sent();
    for (uint64_t i = 100; i < 120; ++i) ASSERT_TRUE(s->send_item(item_of(i)));
    const uint64_t lost = s->data_sent() - sent;
    ASSERT_TRUE(testing::until([] { platform::sleep_ns(kMs); },
                               [&] { return proxy->counts().dropped - before >= lost; }));
    proxy->set_loss(0.0);
    platform::sleep_ns(50 * kMs);  // quiet: the link does nothing between calls
    EXPECT_FALSE(s->block_code());
  }
  ASSERT_TRUE(r.wait_for(120));
  r.stop();
  proxy->stop();
  expect_in_order(r.items(), 120);
}

INSTANTIATE_TEST_SUITE_P(Codes, OutageThenDrop, ::testing::Values(CodeMode::Sliding, CodeMode::Automatic), code_name);

// ---------------------------------------------------------------- beside a slow-polling application

// A receiving end whose application polls it every `every_ns` (0: over
// and over), collecting this process's items with their senders.
class PolledEvery : public testing::Collecting<LinkItem> {
 public:
  PolledEvery(uint64_t every_ns, CodeChoice code = {}, SensTimings t = quick(), LineSink say = {}) {
    ReceiverLinkConfig c;
    c.max_item_size = kMaxItem;
    c.code = code;
    c.timings = t;
    c.say = std::move(say);
    auto opened = ReceiverLink::open(std::move(c));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    link_ = std::move(opened.value());
    address_ = link_->local();
    start([this, every_ns]() -> std::optional<std::vector<LinkItem>> {
      auto got = link_->poll_items();
      if (!got) {
        ADD_FAILURE() << got.error().display();
        return std::nullopt;
      }
      std::vector<LinkItem> kept;
      for (auto& i : got.value())
        if (ours(i.item)) kept.push_back(std::move(i));
      platform::sleep_ns(every_ns != 0 ? every_ns : (got.value().empty() ? 100'000 : 0));
      return kept;
    });
  }
  ~PolledEvery() { stop(); }
  const SocketAddress& address() const { return address_; }
  ReceiverLink& link() { return *link_; }

 private:
  std::unique_ptr<ReceiverLink> link_;
  SocketAddress address_;
};

// Shard frames: type 1, the block number at byte 1, the shard's index at 5.
bool shard_of(const Bytes& d, uint32_t block) {
  if (d.size() < kShardHeaderBytes || d[0] != kShardType) return false;
  uint32_t b = 0;
  std::memcpy(&b, d.data() + 1, sizeof b);
  return b == block;
}

// Lines said on standard error, gathered from any thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(mutex);
    return lines;
  }
};

// A path that loses all but the first copies of three of block 1's shards,
// so the receiver can never rebuild it, beside an application polling every
// 100 ms with a head skip of a second. While the sender lives and calls the
// block is asked for and nothing after it is handed out; the sender's drop
// says its blocks were not acknowledged; once it has gone quiet the
// receiver gives the block up, says so, and delivers every item after it.
TEST(SlowPollerBlocks, AHeadBlockIsGivenUpOnlyOnceItsSenderIsQuietAndThatIsSaid) {
  SensTimings t = quick();
  t.bridge.head_skip_ns = 1'000 * kMs;
  Lines receiving, sending;
  PolledEvery r(100 * kMs, CodeChoice{}, t, receiving.sink());
  Relay relay(r.address().port, [](bool upward, Bytes& d) {
    const bool kept = d[5] < 3 && (d[8] & kShardResent) == 0;
    return upward && shard_of(d, 1) && !kept ? Relay::Verdict::Drop : Relay::Verdict::Pass;
  });
  {
    SenderLinkConfig c;
    c.peer = relay.address();
    c.max_item_size = kMaxItem;
    c.code = CodeChoice{CodeMode::Block};
    c.timings = quick();
    c.say = sending.sink();
    auto opened = SenderLink::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().display();
    SenderLink& s = *opened.value();
    for (uint64_t i = 0; i < 80; ++i) ASSERT_TRUE(s.send_item(item_of(i)));
    // Three head skips' time of a live sender's calls.
    const uint64_t until = platform::monotonic_ns() + 3'000 * kMs;
    while (platform::monotonic_ns() < until) {
      ASSERT_TRUE(s.serve());
      platform::sleep_ns(10 * kMs);
    }
    EXPECT_EQ(r.count(), 8u);  // block 0 only
    EXPECT_TRUE(receiving.taken().empty());
  }
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(kMs); }, [&] { return r.count() >= 72; }, 60'000));
  r.stop();
  std::vector<uint64_t> got;
  for (const LinkItem& i : r.items()) got.push_back(index_of(i.item));
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 80; ++i)
    if (i < 8 || i >= 16) want.push_back(i);
  EXPECT_EQ(got, want);
  const auto said = receiving.taken();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("quenzal: RS session ")) << said[0];
  EXPECT_NE(said[0].find(" gave up block 1, missing for "), std::string::npos) << said[0];
  EXPECT_TRUE(said[0].ends_with(" s with its sender silent - the items of that block are lost, the 64 item(s) after "
                                "it are delivered"))
      << said[0];
  const auto told = sending.taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("quenzal: dropping an RS sender, ")) << told[0];
}

TEST(SensLink, ArgumentChecks) {
  EXPECT_EQ(parse_code(std::nullopt).value(), CodeChoice{});
  EXPECT_EQ(parse_code("rlc").value().mode, CodeMode::Sliding);
  EXPECT_EQ(parse_code("rs").value().mode, CodeMode::Block);
  EXPECT_EQ(parse_code("RS").error().text, "unknown code RS, expected rlc or rs, or None to choose from the loss");
  EXPECT_EQ(refuse_max_item_size(0)->text, "an item is at least one byte");
  EXPECT_FALSE(refuse_max_item_size(kMaxItemSize).has_value());
  EXPECT_EQ(refuse_max_item_size(kMaxItemSize + 1)->text, "an item on this link is at most 2026 bytes, got 2027");
  EXPECT_EQ(refuse_item(10, 11)->text, "an item on this link is at most 10 bytes, got 11");
}

}  // namespace
}  // namespace qz::link
