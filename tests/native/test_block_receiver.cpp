// The block-code receiving half with an injected clock: a receiver fed
// frames by hand, and the bridge reading an in-memory queue the test fills
// and sending to loopback sockets the test reads. Last, the sending half and
// the bridge end to end across 127.0.0.1 with block numbers crossing 2^32.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "shared/link/block_receiver.h"
#include "shared/link/udp_bridge.h"
#include "sliding_test_support.h"

namespace qz::link {
namespace {

using testing::Bytes;
using testing::Peer;

constexpr uint32_t kTag = 0x1235;

// The k + r shard frames of one block of `items`, as the sending half makes
// them (an empty item marked, the block filled up with zero shards).
std::vector<Bytes> block_frames(uint32_t number, const std::vector<Bytes>& items, uint8_t k = 8, uint8_t r = 2,
                                uint32_t tag = kTag, uint8_t flags = 0) {
  size_t len = 2;
  std::vector<Bytes> shards;
  for (const Bytes& item : items) {
    Bytes s(2 + item.size());
    put_le<uint16_t>(s.data(), static_cast<uint16_t>(item.size()));
    std::copy(item.begin(), item.end(), s.begin() + 2);
    if (item.empty()) s.push_back(1);
    len = std::max(len, s.size());
    shards.push_back(std::move(s));
  }
  while (shards.size() < k) shards.emplace_back();
  for (auto& s : shards) s.resize(len, 0);
  for (uint8_t j = 0; j < r; ++j) shards.emplace_back(len, 0);
  if (r > 0) {
    auto coder = BlockCoder::make(k, r);
    std::vector<std::span<const uint8_t>> data(shards.begin(), shards.begin() + k);
    std::vector<std::span<uint8_t>> parity(shards.begin() + k, shards.end());
    EXPECT_TRUE(coder->encode(data, parity).ok());
  }
  std::vector<Bytes> frames;
  for (size_t i = 0; i < shards.size(); ++i) {
    const uint8_t f = static_cast<uint8_t>(flags | (i >= k ? kShardParity : 0));
    frames.push_back(build_shard_frame({number, static_cast<uint8_t>(i), k, r, f, tag}, shards[i]));
  }
  return frames;
}

std::vector<Bytes> items_of(uint32_t block, size_t n = 8) {
  std::vector<Bytes> items;
  for (size_t i = 0; i < n; ++i) items.push_back(testing::item_of(block * 8 + static_cast<uint32_t>(i), 5 + i * 3));
  return items;
}

Bytes resent(Bytes frame) {
  frame[8] |= kShardResent;
  return frame;
}

// A receiver fed by hand at a fixed instant.
struct Core {
  BlockReceiver r;
  std::vector<Item> got;
  explicit Core(BlockReceiverConfig c = {}) : r(0, c) {}
  void feed(const Bytes& d, uint64_t at_ns = 1'000'000) { r.on_datagram(d, at_ns, got); }
  void feed_all(const std::vector<Bytes>& frames, std::initializer_list<size_t> which) {
    for (size_t i : which) feed(frames[i]);
  }
};

// ---------------------------------------------------------------- the receiver

TEST(BlockReceiver, AnyEightShardsRebuildTheBlockAndCountTheRebuiltOne) {
  Core c;
  const auto items = items_of(0);
  const auto frames = block_frames(0, items);
  c.feed_all(frames, {0, 1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(c.got.empty());
  c.feed(frames[8]);
  EXPECT_EQ(c.got, items);
  EXPECT_EQ(c.r.next_block(), 1u);
  EXPECT_EQ(c.r.decayed_total(), 8u);
  EXPECT_EQ(c.r.decayed_lost(), 1u);
  // Shards 7 and 9 never came: both count in the loss runs.
  EXPECT_EQ(c.r.loss_runs().items, 10u);
  EXPECT_EQ(c.r.loss_runs().losses, 2u);
  // The late shard and a second copy of an early one change nothing.
  c.feed(frames[7]);
  c.feed(frames[0]);
  EXPECT_EQ(c.got.size(), 8u);
  EXPECT_EQ(c.r.decayed_lost(), 1u);
}

TEST(BlockReceiver, ADuplicateShardChangesNothing) {
  Core c;
  const auto frames = block_frames(0, items_of(0));
  c.feed_all(frames, {0, 1, 2, 3, 3, 3, 4, 5, 6});
  EXPECT_TRUE(c.got.empty());
  EXPECT_EQ(c.r.blocks().at(0).received, 0x7Fu);
  c.feed(frames[9]);
  EXPECT_EQ(c.got, items_of(0));
}

// Shard 3 first comes as a resend, then in its own first transmission.
class ReorderGuard : public ::testing::TestWithParam<std::pair<bool, uint64_t>> {};

TEST_P(ReorderGuard, AResendAheadOfItsFirstSendCountsAsLossOnlyWithoutTheGuard) {
  const auto [guard, lost] = GetParam();
  Core c(BlockReceiverConfig{guard, 0});
  const auto frames = block_frames(0, items_of(0));
  c.feed(resent(frames[3]));
  c.feed(frames[3]);
  c.feed_all(frames, {0, 1, 2, 4, 5, 6, 7});
  EXPECT_EQ(c.got, items_of(0));
  EXPECT_EQ(c.r.decayed_lost(), lost);
}

INSTANTIATE_TEST_SUITE_P(BothWays, ReorderGuard, ::testing::Values(std::pair{true, 0ull}, std::pair{false, 1ull}));

TEST(BlockReceiver, FillerDeliversNothingAndTheEmptyItemMarkIsAnItem) {
  Core c;
  const std::vector<Bytes> items = {Bytes{'a'}, Bytes{}, Bytes{'b', 'c'}};
  c.feed_all(block_frames(0, items), {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(c.got, items);
  // A shard of zeros only is filler, whatever its length; a shard under two
  // bytes carries nothing.
  c.feed_all(block_frames(1, {}, 2, 0), {0, 1});
  EXPECT_EQ(c.got.size(), 3u);
  EXPECT_EQ(c.r.next_block(), 2u);
}

TEST(BlockReceiver, MalformedShardFramesAreIgnored) {
  Core c;
  const Bytes shard(4, 0);
  const std::vector<ShardHeader> bad = {
      {0, 0, 1, 32, 0, kTag},   // k + r = 33
      {0, 10, 8, 2, 0, kTag},   // index = k + r
      {0, 0, 0, 2, 0, kTag},    // k = 0
  };
  for (const ShardHeader& h : bad) c.feed(build_shard_frame(h, shard));
  c.feed(Bytes{kShardType, 0, 0, 0});  // shorter than a header
  EXPECT_TRUE(c.r.blocks().empty());
  // k + r = 32 is the largest block.
  std::vector<Bytes> items(24, Bytes{'x'});
  auto frames = block_frames(0, items, 24, 8);
  for (size_t i = 8; i < 32; ++i) c.feed(frames[i]);
  EXPECT_EQ(c.got, items);
}

TEST(BlockReceiver, TheWindowTakesTwoHundredFiftyFiveBlocksAhead) {
  Core c;
  c.feed(block_frames(256, items_of(256))[0]);
  EXPECT_TRUE(c.r.blocks().empty());
  c.feed(block_frames(255, items_of(255))[0]);
  EXPECT_EQ(c.r.blocks().count(255), 1u);
  EXPECT_EQ(c.r.highest_seen(), 255u);
}

TEST(BlockReceiver, LaterBlocksWaitForTheHeadOrItsSkip) {
  Core c;
  for (uint32_t b : {0u, 1u, 2u, 3u, 5u, 6u}) c.feed_all(block_frames(b, items_of(b)), {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(c.got.size(), 4u * 8);
  EXPECT_EQ(c.r.next_block(), 4u);
  c.feed_all(block_frames(4, items_of(4)), {2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(c.got.size(), 7u * 8);
  EXPECT_EQ(std::vector<Item>(c.got.begin() + 32, c.got.begin() + 40), items_of(4));
  EXPECT_EQ(c.r.next_block(), 7u);
  // Skipping: block 8 waits for 7 until 7 is given up.
  c.feed_all(block_frames(8, items_of(8)), {0, 1, 2, 3, 4, 5, 6, 7});
  c.feed(block_frames(7, items_of(7))[0]);
  EXPECT_EQ(c.got.size(), 56u);
  c.r.skip_head(c.got);
  EXPECT_EQ(c.got.size(), 64u);
  EXPECT_EQ(c.got.back(), items_of(8).back());
  EXPECT_EQ(c.r.next_block(), 9u);
}

TEST(BlockReceiver, BlockNumbersCrossTwoToTheThirtyTwo) {
  const uint64_t first = (uint64_t{1} << 32) - 3;
  Core c(BlockReceiverConfig{true, first});
  for (uint64_t b = first; b < first + 6; ++b) {
    const auto frames = block_frames(static_cast<uint32_t>(b), items_of(static_cast<uint32_t>(b)));
    c.feed_all(frames, {1, 2, 3, 4, 5, 6, 7, 9});
  }
  EXPECT_EQ(c.got.size(), 6u * 8);
  EXPECT_EQ(c.r.next_block(), first + 6);
  // Wire block 0xFFFFFFFE is now three behind: late.
  c.feed(block_frames(0xFFFFFFFEu, items_of(1))[0]);
  EXPECT_TRUE(c.r.blocks().empty());
  // A block numbered far past the window on either side is refused.
  c.feed(block_frames(0x80000000u, items_of(1))[0]);
  EXPECT_TRUE(c.r.blocks().empty());
}

TEST(BlockReceiver, AnOuterParityBlockRebuildsALostBlock) {
  // A group of two blocks with one parity block: index 0 of group 0.
  Core c;
  const auto b0 = items_of(0), b1 = items_of(1);
  const auto f0 = block_frames(0, b0), f1 = block_frames(1, b1);
  // The parity block's data: the XOR-free Cauchy code of the two blocks' data.
  auto data_of = [](const std::vector<Bytes>& frames) {
    Bytes d;
    for (size_t i = 0; i < 8; ++i) d.insert(d.end(), frames[i].begin() + 13, frames[i].end());
    return d;
  };
  Bytes d0 = data_of(f0), d1 = data_of(f1), p(d0.size());
  auto coder = BlockCoder::make(2, 1);
  std::vector<std::span<const uint8_t>> data = {d0, d1};
  std::vector<std::span<uint8_t>> parity = {p};
  ASSERT_TRUE(coder->encode(data, parity).ok());
  // The parity block travels as an inner block of 2 data shards (and 1 parity).
  const size_t half = p.size() / 2;
  const uint32_t outer = 0x80000000u | (2u << 27) | (1u << 24);
  std::vector<Bytes> pf;
  {
    Bytes a(p.begin(), p.begin() + static_cast<ptrdiff_t>(half)), b(p.begin() + static_cast<ptrdiff_t>(half), p.end());
    Bytes x(a.size());
    std::vector<std::span<const uint8_t>> dd = {a, b};
    std::vector<std::span<uint8_t>> pp = {x};
    ASSERT_TRUE(BlockCoder::make(2, 1)->encode(dd, pp).ok());
    pf.push_back(build_shard_frame({outer, 0, 2, 1, kShardOuter, kTag}, a));
    pf.push_back(build_shard_frame({outer, 2, 2, 1, kShardOuter | kShardParity, kTag}, x));
  }
  // Block 0 never arrives; block 1 and the parity block do.
  c.feed_all(f1, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_TRUE(c.got.empty());
  c.feed(pf[0]);
  c.feed(pf[1]);
  ASSERT_EQ(c.got.size(), 16u);
  EXPECT_EQ(std::vector<Item>(c.got.begin(), c.got.begin() + 8), b0);
  EXPECT_EQ(std::vector<Item>(c.got.begin() + 8, c.got.end()), b1);
  EXPECT_EQ(c.r.outer_depth(), 2u);
}

TEST(BlockReceiver, ANumberWithTheOuterBitsIsOrdinaryWithoutTheOuterFlag) {
  const uint64_t first = 0x8B000000u;  // bit 31 and both count fields set
  Core c(BlockReceiverConfig{true, first});
  c.feed_all(block_frames(static_cast<uint32_t>(first), items_of(3)), {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(c.got, items_of(3));
  EXPECT_EQ(c.r.outer_depth(), 0u);
}

TEST(BlockReceiver, AnotherTagIsOnlyNoted) {
  Core c;
  c.feed(block_frames(0, items_of(0))[0]);
  c.feed(block_frames(0, items_of(0), 8, 2, kTag + 2)[1]);
  EXPECT_EQ(c.r.tag(), kTag);
  EXPECT_EQ(c.r.pending_tag(), kTag + 2);
  EXPECT_EQ(c.r.blocks().at(0).received, 1u);
  c.r.reset(kTag + 2);
  EXPECT_EQ(c.r.tag(), kTag + 2);
  EXPECT_FALSE(c.r.pending_tag());
  EXPECT_TRUE(c.r.blocks().empty());
}

TEST(BlockReceiver, ControlFramesFeedTimingCapacityAndTheFeedbackInterval) {
  BlockReceiver r(0);
  // A probe train: pairs 1.4 ms apart at 8 Mbit/s, the train at the same pace.
  ControlFrame probes;
  for (uint8_t i = 0; i < 28; ++i) {
    probes.probes = {ProbeRecord{7, i, 0}};
    r.on_control(probes, 1'000'000 + uint64_t{i} * 1'400'000);
  }
  EXPECT_EQ(r.capacity_kbps(), 8'000u);
  EXPECT_EQ(r.available_kbps(), 8'000u);
  // Sender clock records every 20 ms with a steady delay.
  for (uint64_t i = 0; i < 10; ++i) {
    ControlFrame f;
    f.sender_clock = SenderClock{i * 20'000, 0};
    r.on_control(f, 100'000'000 + i * 20'000'000);
  }
  EXPECT_EQ(r.timing().trend_window.size(), 10u);
  EXPECT_NEAR(r.timing().spacing, 20'000.0, 20'000.0);
  // Twenty feedback frames sent, the sender counted ten: half lost.
  for (int i = 0; i < 20; ++i) r.count_feedback();
  ControlFrame counts;
  counts.frame_counts = FrameCounts{1, 10};
  r.on_control(counts, 400'000'000);
  EXPECT_DOUBLE_EQ(r.feedback_loss(), 0.5);
  EXPECT_EQ(r.feedback_interval_us(), 250u);
  for (int i = 0; i < 20; ++i) r.count_feedback();
  counts.frame_counts = FrameCounts{2, 30};
  r.on_control(counts, 420'000'000);
  EXPECT_EQ(r.feedback_interval_us(), 1'000u);
  EXPECT_EQ(r.control_received(), 28u + 10 + 2);
}

TEST(BlockReceiver, TheBudgetDropsWhatDoesNotFitAndGetsEverythingBack) {
  const auto frames = block_frames(1, items_of(1));
  const size_t len = frames[0].size() - kShardHeaderBytes;
  ByteBudget budget;
  budget.limit = 4 * len + 1;
  {
    BlockReceiver r(0, {}, &budget);
    std::vector<Item> got;
    for (const Bytes& f : frames) r.on_datagram(f, 1, got);
    EXPECT_EQ(budget.used, 4 * len);
    EXPECT_EQ(budget.refused, 6u);
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(budget.used, 0u);
}

TEST(BlockReceiver, SeededRandomAndCutFramesNeverFault) {
  std::mt19937_64 rng(17);
  Core c;
  std::vector<Bytes> good;
  for (uint32_t b = 0; b < 40; ++b)
    for (Bytes& f : block_frames(b, items_of(b, 4), 4, 3)) good.push_back(std::move(f));
  for (int round = 0; round < 20'000; ++round) {
    Bytes d = good[rng() % good.size()];
    switch (rng() % 4) {
      case 0: d.resize(rng() % (d.size() + 1)); break;                  // cut
      case 1: d[rng() % d.size()] ^= static_cast<uint8_t>(rng()); break;  // a flipped byte
      case 2: for (auto& x : d) x = static_cast<uint8_t>(rng()); break;   // noise
      default: break;
    }
    if (rng() % 8 == 0 && !d.empty()) d[0] = kControlType;
    c.feed(d, round * 1'000ull);
  }
  SUCCEED();
}

// ---------------------------------------------------------------- the bridge

struct FakeClock {
  std::shared_ptr<uint64_t> t = std::make_shared<uint64_t>(5'000'000'000);
  LinkClock clock() {
    return LinkClock{[t = t] { return *t; }, [t = t](uint64_t ns) { *t += ns; }};
  }
  void advance_ms(uint64_t ms) { *t += ms * 1'000'000; }
};

// A bridge whose datagrams the test queues and whose sends reach the peers.
struct Bridge {
  FakeClock fake;
  std::shared_ptr<DatagramQueue> queue = std::make_shared<DatagramQueue>();
  std::vector<std::string> lines;
  std::unique_ptr<UdpBridge> bridge;

  explicit Bridge(BridgeLimits limits = {}, uint64_t first_block = 0,
                  std::function<bool(uint32_t)> keeps_place = {}) {
    BridgeConfig c;
    c.limits = limits;
    c.clock = fake.clock();
    c.keeps_place = std::move(keeps_place);
    c.first_block = first_block;
    c.say = [this](const std::string& line) { lines.push_back(line); };
    auto link = std::make_shared<platform::UdpSocket>(testing::bound_socket());
    bridge = std::make_unique<UdpBridge>(DemuxSocket::queued(queue, link, nullptr), std::move(c));
  }
  void from(const Peer& p, const Bytes& d) { queue->push(d, p.address); }
  std::vector<BridgeItem> pass() {
    auto got = bridge->serve_sessions();
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got.value()) : std::vector<BridgeItem>{};
  }
  // The control frames `p` got.
  static std::vector<ControlFrame> controls(Peer& p) {
    std::vector<ControlFrame> out;
    for (auto& [d, a] : p.drain(2))
      if (auto f = ControlFrame::decode(d)) out.push_back(*f);
    return out;
  }
  static std::optional<Challenge> challenge_in(const std::vector<ControlFrame>& frames) {
    for (const auto& f : frames)
      if (f.challenge) return f.challenge;
    return std::nullopt;
  }
  void answer(const Peer& p, const Challenge& c) {
    ControlFrame a;
    a.challenge_answer = c;
    from(p, a.encode());
  }
  // Admits `tag` from `p`: a frame, the challenge, the answer. The frame
  // (which waits for the answer and is then taken) is of a block far
  // outside the window, and changes nothing.
  void admit(Peer& p, uint32_t tag = kTag) {
    from(p, block_frames(uint32_t{1} << 31, {}, 8, 2, tag)[9]);
    pass();
    auto c = challenge_in(controls(p));
    ASSERT_TRUE(c);
    answer(p, *c);
    pass();
    ASSERT_TRUE(bridge->find(tag) && bridge->find(tag)->address == p.address);
  }
};

std::vector<Bytes> items_in(const std::vector<BridgeItem>& got) {
  std::vector<Bytes> out;
  for (const auto& g : got) out.push_back(g.item);
  return out;
}

TEST(UdpBridge, AnUnknownSenderIsChallengedAndAdmittedOnlyFromItsAddress) {
  Bridge b;
  Peer sender, other;
  const auto frames = block_frames(0, items_of(0));
  b.from(sender, frames[0]);
  EXPECT_TRUE(b.pass().empty());
  const auto frames_got = Bridge::controls(sender);
  ASSERT_EQ(frames_got.size(), 1u);
  const Challenge c = *frames_got[0].challenge;
  EXPECT_EQ(c.session_tag, kTag);
  EXPECT_LT(c.nonce, uint64_t{1} << 62);
  // The right answer from another address admits nothing; a wrong nonce neither.
  b.answer(other, c);
  b.answer(sender, Challenge{kTag, c.nonce ^ 1});
  b.pass();
  EXPECT_EQ(b.bridge->session_count(), 0u);
  b.answer(sender, c);
  b.pass();
  EXPECT_EQ(b.bridge->counters().sessions_validated, 1u);
  EXPECT_TRUE(b.bridge->is_validated(sender.address));
  EXPECT_FALSE(b.bridge->is_validated(other.address));
  // The first frame waited for the answer and was taken with it: seven
  // more make the block whole.
  for (size_t i = 1; i < 7; ++i) b.from(sender, frames[i]);
  EXPECT_TRUE(b.pass().empty());
  b.from(sender, frames[7]);
  const auto got = b.pass();
  EXPECT_EQ(items_in(got), items_of(0));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].tag, kTag);
  EXPECT_EQ(got[0].from, sender.address);
}

// One address is one sending socket: a session proved where another one was
// (a sender restarted there, or begun anew) ends that one, which is no
// longer fed back to, and takes its place even when the sessions are at
// their cap; a session elsewhere stays.
TEST(UdpBridge, ASessionProvedAtAnotherSessionsAddressEndsIt) {
  BridgeLimits limits;
  limits.sessions = 2;
  Bridge b(limits);
  Peer shared_address, elsewhere;
  b.admit(shared_address, kTag);
  b.admit(elsewhere, kTag + 2);
  b.admit(shared_address, kTag + 4);
  EXPECT_EQ(b.bridge->counters().sessions_refused, 0u);
  EXPECT_EQ(b.bridge->find(kTag), nullptr);
  EXPECT_NE(b.bridge->find(kTag + 2), nullptr);
  EXPECT_EQ(b.bridge->session_tags(), (std::vector<uint32_t>{kTag + 2, kTag + 4}));
  EXPECT_EQ(b.bridge->counters().sessions_ended, 1u);
  (void)Bridge::controls(shared_address);
  b.fake.advance_ms(20);
  b.pass();  // an idle pass feeds every session back
  const auto fed = Bridge::controls(shared_address);
  ASSERT_FALSE(fed.empty());
  for (const ControlFrame& f : fed) EXPECT_EQ(f.session_tag, kTag + 4);
}

TEST(UdpBridge, ChallengesAreSentThreeTimesFiftyMillisecondsApartAndExpire) {
  Bridge b;
  Peer sender;
  const Bytes frame = block_frames(0, items_of(0))[0];
  b.from(sender, frame);
  b.pass();
  auto first = Bridge::challenge_in(Bridge::controls(sender));
  ASSERT_TRUE(first);
  std::vector<uint64_t> sends;
  for (int ms = 0; ms < 500; ms += 10) {
    b.fake.advance_ms(10);
    b.from(sender, frame);  // more frames from the address: nothing more
    b.pass();
    if (Bridge::challenge_in(Bridge::controls(sender))) sends.push_back(static_cast<uint64_t>(ms + 10));
  }
  EXPECT_EQ(sends, (std::vector<uint64_t>{50, 100}));
  EXPECT_EQ(b.bridge->counters().challenges_made, 1u);
  b.fake.advance_ms(1);
  b.pass();
  EXPECT_EQ(b.bridge->pending_challenges(), 0u);
  EXPECT_EQ(b.bridge->counters().challenges_expired, 1u);
  // The next frame makes a new nonce.
  b.from(sender, frame);
  b.pass();
  auto second = Bridge::challenge_in(Bridge::controls(sender));
  ASSERT_TRUE(second);
  EXPECT_NE(second->nonce, first->nonce);
  EXPECT_EQ(b.bridge->session_count(), 0u);
  // A late answer to the lapsed one (a sender reads challenges only inside
  // its calls) admits the sender, from the address challenged only.
  Peer other;
  b.answer(other, *first);
  b.pass();
  EXPECT_EQ(b.bridge->session_count(), 0u);
  b.answer(sender, *first);
  b.pass();
  EXPECT_EQ(b.bridge->session_count(), 1u);
  EXPECT_EQ(b.bridge->pending_challenges(), 0u);
}

TEST(UdpBridge, ChallengeBytesStayWithinThreeTimesWhatTheAddressSent) {
  Bridge b;
  Peer sender;
  // A bare header: 13 bytes in allow 39 out, two challenges of ~16 bytes.
  const Bytes header = build_shard_frame({0, 0, 8, 2, 0, kTag}, {});
  b.from(sender, header);
  for (int i = 0; i < 4; ++i) {
    b.pass();
    b.fake.advance_ms(60);
  }
  EXPECT_LE(b.bridge->counters().challenge_bytes, 3 * header.size());
  EXPECT_GT(b.bridge->counters().challenge_bytes, 0u);
}

TEST(UdpBridge, PendingChallengesAndSessionsAreCapped) {
  BridgeLimits limits;
  limits.sessions = 2;
  Bridge b(limits);
  Peer sender;
  for (uint32_t t = 0; t < 20; ++t) b.from(sender, block_frames(0, {}, 8, 2, 2 * t + 1)[0]);
  b.pass();
  EXPECT_EQ(b.bridge->pending_challenges(), 16u);
  EXPECT_EQ(b.bridge->counters().challenges_dropped, 4u);
  Bridge full(limits);
  Peer p1, p2, p3;
  full.admit(p1, 1);
  full.admit(p2, 3);
  full.from(p3, block_frames(0, {}, 8, 2, 5)[0]);
  full.pass();
  EXPECT_EQ(full.bridge->counters().sessions_refused, 1u);
  EXPECT_EQ(full.bridge->pending_challenges(), 0u);
  // Sixty seconds of silence from the first gives its place up.
  full.fake.advance_ms(30'000);
  full.from(p2, block_frames(0, {}, 8, 2, 3)[0]);
  full.pass();
  full.fake.advance_ms(30'000);
  full.admit(p3, 5);
  EXPECT_EQ(full.bridge->session_tags(), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(full.bridge->counters().sessions_replaced, 1u);
}

// At the cap a new sender takes the place of a session silent the spent
// silence with nothing left to deliver (not one whose block waits for
// shards, nor one the bridge's owner keeps), and is not challenged while
// there is none. A sender that lost its place and speaks again, never
// having heard its block acknowledged, is admitted anew and goes on from
// the block its session had reached: that block is not delivered twice.
TEST(UdpBridge, APlaceGoesToANewSenderFromASpentSession) {
  BridgeLimits limits;
  limits.sessions = 2;
  std::set<uint32_t> kept;
  Bridge b(limits, 0, [&](uint32_t tag) { return kept.count(tag) != 0; });
  Peer done, waiting, late;
  const auto first = block_frames(0, items_of(0), 8, 2, 1);
  b.admit(done, 1);
  for (size_t i = 0; i < 8; ++i) b.from(done, first[i]);
  EXPECT_EQ(items_in(b.pass()), items_of(0));
  b.admit(waiting, 3);
  b.from(waiting, block_frames(0, items_of(5), 8, 2, 3)[0]);  // one shard of eight
  b.pass();
  // Both just heard: no place, no challenge.
  (void)Bridge::controls(late);
  b.from(late, block_frames(0, items_of(7), 8, 2, 5)[0]);
  b.pass();
  EXPECT_FALSE(Bridge::challenge_in(Bridge::controls(late)));
  EXPECT_EQ(b.bridge->counters().sessions_refused, 1u);
  // Spent, but kept: still no place.
  b.fake.advance_ms(300);
  kept.insert(1);
  b.from(late, block_frames(0, items_of(7), 8, 2, 5)[0]);
  b.pass();
  EXPECT_FALSE(Bridge::challenge_in(Bridge::controls(late)));
  kept.clear();
  b.admit(late, 5);
  EXPECT_EQ(b.bridge->session_tags(), (std::vector<uint32_t>{3, 5}));
  // The first sender again, sending its block 0 and then 1.
  b.fake.advance_ms(300);
  b.admit(done, 1);
  EXPECT_EQ(b.bridge->session_tags(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(b.bridge->counters().sessions_resumed, 1u);
  std::vector<Bytes> got;
  for (size_t i = 0; i < 8; ++i) b.from(done, first[i]);
  for (const Bytes& f : block_frames(1, items_of(1), 8, 2, 1)) b.from(done, f);
  for (const BridgeItem& item : b.pass()) got.push_back(item.item);
  EXPECT_EQ(got, items_of(1));
}

TEST(UdpBridge, AMovedSenderIsHeldUntilItsNewAddressAnswers) {
  Bridge b;
  Peer old_addr, new_addr;
  b.admit(old_addr);
  const uint64_t held_before = b.bridge->counters().frames_held;  // the admitting frame
  b.fake.advance_ms(20);
  const auto f0 = block_frames(0, items_of(0));
  for (size_t i = 0; i < 4; ++i) b.from(old_addr, f0[i]);
  EXPECT_TRUE(b.pass().empty());
  for (size_t i = 4; i < 8; ++i) b.from(new_addr, f0[i]);
  EXPECT_TRUE(b.pass().empty());
  EXPECT_EQ(b.bridge->counters().frames_held - held_before, 4u);
  auto at_new = Bridge::controls(new_addr);
  auto c = Bridge::challenge_in(at_new);
  ASSERT_TRUE(c);
  EXPECT_EQ(at_new.size(), 1u);  // only the challenge: feedback stays with the old address
  b.fake.advance_ms(20);
  b.pass();
  EXPECT_FALSE(Bridge::controls(old_addr).empty());
  EXPECT_TRUE(Bridge::controls(new_addr).empty());
  b.answer(new_addr, *c);
  EXPECT_EQ(items_in(b.pass()), items_of(0));  // no restart: the held frames complete block 0
  EXPECT_EQ(b.bridge->find(kTag)->address, new_addr.address);
  b.fake.advance_ms(20);
  b.pass();
  auto fb = Bridge::controls(new_addr);
  ASSERT_FALSE(fb.empty());
  EXPECT_EQ(fb.back().acked_below, 1u);
  EXPECT_EQ(b.bridge->counters().sessions_validated, 1u);
}

TEST(UdpBridge, ControlFramesGoOnlyToTheSessionAtTheirAddressAndTag) {
  Bridge b;
  Peer a, c;
  b.admit(a, 1);
  b.admit(c, 3);
  ControlFrame counts;
  counts.frame_counts = FrameCounts{1, 1};
  b.from(c, counts.encode());           // no tag: the session at c
  counts.session_tag = 1;
  b.from(c, counts.encode());           // names session 1, from c: dropped
  b.from(a, counts.encode());           // session 1 from a
  Peer stranger;
  counts.session_tag.reset();
  b.from(stranger, counts.encode());    // nobody's address: dropped
  b.pass();
  EXPECT_EQ(b.bridge->find(1)->receiver.control_received(), 1u);
  EXPECT_EQ(b.bridge->find(3)->receiver.control_received(), 1u);
  EXPECT_EQ(b.bridge->counters().control_dropped, 2u);
}

TEST(UdpBridge, AMissingBlockIsNakedOncePerTwelveMilliseconds) {
  Bridge b;
  Peer sender;
  b.admit(sender);  // block 0, which nothing of has come, is NAKed at once
  b.fake.advance_ms(12);
  Bridge::controls(sender);
  const auto f1 = block_frames(1, items_of(1));
  auto naks_of_zero = [&] {
    int n = 0;
    for (const auto& f : Bridge::controls(sender))
      if (f.nak && f.nak->block == 0) ++n;
    return n;
  };
  for (size_t i = 0; i < 8; ++i) b.from(sender, f1[i]);
  b.pass();
  EXPECT_GE(naks_of_zero(), 1);
  b.fake.advance_ms(5);
  b.from(sender, f1[8]);
  b.pass();
  EXPECT_EQ(naks_of_zero(), 0);
  b.fake.advance_ms(7);
  b.from(sender, f1[9]);
  b.pass();
  EXPECT_EQ(naks_of_zero(), 1);
}

TEST(UdpBridge, IdlePassesFeedEverySessionAtMostEveryTenMilliseconds) {
  Bridge b;
  Peer p1, p2;
  b.admit(p1, 1);
  b.admit(p2, 3);
  b.fake.advance_ms(10);
  Bridge::controls(p1);
  Bridge::controls(p2);
  uint64_t before = b.bridge->counters().feedback_sent;
  for (int i = 0; i < 100; ++i) b.pass();  // no datagrams, no time passes
  const uint64_t one_round = b.bridge->counters().feedback_sent - before;
  EXPECT_GE(one_round, 2u);
  EXPECT_LE(one_round, 4u);  // feedback and a head NAK each
  EXPECT_FALSE(Bridge::controls(p1).empty());
  EXPECT_FALSE(Bridge::controls(p2).empty());
  before = b.bridge->counters().feedback_sent;
  b.fake.advance_ms(10);
  b.pass();
  EXPECT_GE(b.bridge->counters().feedback_sent - before, 2u);
}

// The receive rate the feedback carries: an interval that passes before
// any data arrives (the usual start) starts nothing, so once data flows the
// rate is reported.
TEST(UdpBridge, TheReceiveRateIsReportedAfterAnEmptyFirstInterval) {
  Bridge b;
  Peer sender;
  b.admit(sender);
  // The frame that admitted it (taken at its answer) is not data of this test.
  const_cast<BridgeSession*>(b.bridge->find(kTag))->receiver.take_bytes_received();
  b.fake.advance_ms(60);
  b.pass();  // an idle pass: feedback over an interval with no data
  for (const ControlFrame& f : Bridge::controls(sender)) EXPECT_FALSE(f.receive_rate);
  std::optional<uint64_t> rate;
  for (uint32_t block = 0; block < 3; ++block) {
    for (const Bytes& f : block_frames(block, items_of(block))) b.from(sender, f);
    b.fake.advance_ms(60);
    EXPECT_EQ(items_in(b.pass()), items_of(block));
    for (const ControlFrame& f : Bridge::controls(sender))
      if (f.receive_rate) rate = f.receive_rate;
  }
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 0u);
}

TEST(UdpBridge, AHeadBlockMissingSixtySecondsIsSkipped) {
  Bridge b;
  Peer sender;
  b.admit(sender);
  for (uint32_t blk : {1u, 2u})
    for (const Bytes& f : block_frames(blk, items_of(blk))) b.from(sender, f);
  EXPECT_TRUE(b.pass().empty());
  b.fake.advance_ms(59'999);
  EXPECT_TRUE(b.pass().empty());
  b.fake.advance_ms(2);
  auto got = b.pass();
  auto want = items_of(1);
  const auto two = items_of(2);
  want.insert(want.end(), two.begin(), two.end());
  EXPECT_EQ(items_in(got), want);
  EXPECT_EQ(b.bridge->counters().heads_skipped, 1u);
}

TEST(UdpBridge, FailedFeedbackIsPrintedOncePerSessionAndServiceOncePerBridge) {
  Bridge b;
  Peer sender;
  b.admit(sender);
  // An address this IPv4 socket cannot send to.
  auto v6 = platform::resolve_udp("::1", 9);
  ASSERT_FALSE(v6.addresses.empty());
  const BridgeSession* s = b.bridge->find(kTag);
  const_cast<BridgeSession*>(s)->address = v6.addresses.front();
  for (int i = 0; i < 3; ++i) {
    b.fake.advance_ms(20);
    b.pass();
  }
  ASSERT_EQ(b.lines.size(), 2u);
  const std::string reason = b.lines[0].substr(b.lines[0].find("sent: ") + 6,
                                               b.lines[0].find(" - the peer") - b.lines[0].find("sent: ") - 6);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(b.lines[0], "quenzal: feedback to [::1]:9 could not be sent: " + reason +
                            " - the peer will not learn what this receiver is missing");
  EXPECT_EQ(b.lines[1], "quenzal: RS session " + std::to_string(kTag) + " could not be serviced: " + reason +
                            " - its peer has not been told what this receiver is missing");
  EXPECT_GE(b.bridge->counters().feedback_failures, 3u);
}

TEST(UdpBridge, AReceiveErrorEndsThePassWithIt) {
  BridgeConfig c;
  c.say = [](const std::string&) {};
  UdpBridge bridge(DemuxSocket::direct(platform::UdpSocket()), std::move(c));  // no descriptor
  for (int i = 0; i < 2; ++i) {
    auto pass = bridge.serve_sessions();
    ASSERT_FALSE(pass.ok());
    EXPECT_EQ(pass.error().raw_os_error(), EBADF);
  }
}

TEST(UdpBridge, AFloodOfForeignFramesStaysWithinTheCaps) {
  BridgeLimits limits;
  limits.held_bytes = 1 << 20;
  Bridge b(limits);
  Peer sender;
  b.admit(sender);
  std::mt19937_64 rng(5);
  std::vector<Peer> flooders(8);
  uint64_t delivered = 0;
  for (uint32_t blk = 0; blk < 50; ++blk) {
    for (int j = 0; j < 200; ++j) {
      Peer& f = flooders[rng() % flooders.size()];
      const uint32_t tag = rng() % 3 == 0 ? kTag : static_cast<uint32_t>(rng());
      b.from(f, block_frames(static_cast<uint32_t>(rng() % 300), {Bytes(1000, 1)}, 8, 2, tag)[rng() % 10]);
    }
    for (const Bytes& f : block_frames(blk, items_of(blk))) b.from(sender, f);
    delivered += b.pass().size();
    EXPECT_LE(b.bridge->budget().used, limits.held_bytes);
    b.fake.advance_ms(5);
  }
  EXPECT_EQ(delivered, 50u * 8);
  EXPECT_LE(b.bridge->pending_challenges(), 16u);
  EXPECT_LE(b.bridge->counters().challenge_bytes, 3 * b.bridge->counters().unvalidated_bytes);
  EXPECT_EQ(b.bridge->session_count(), 1u);
  for (auto& f : flooders) f.drain(1);
}

// While a moved sender proves its new address, the blocks it lacks are NAKed
// to its recorded address only once per challenge spacing (what they bring
// back can only wait); once the address answers, at the NAK spacing again.
TEST(UdpBridge, AMovedSendersBlocksAreNakedAtTheChallengeSpacingUntilItsAddressAnswers) {
  Bridge b;
  Peer old_addr, new_addr;
  b.admit(old_addr);  // block 0 is NAKed at once
  const auto f1 = block_frames(1, items_of(1));
  for (size_t i = 0; i < 8; ++i) b.from(old_addr, f1[i]);
  b.pass();
  b.from(new_addr, f1[8]);
  b.pass();
  const auto c = Bridge::challenge_in(Bridge::controls(new_addr));
  ASSERT_TRUE(c);
  Bridge::controls(old_addr);
  auto naks_of_zero = [](Peer& p) {
    int n = 0;
    for (const auto& f : Bridge::controls(p))
      if (f.nak && f.nak->block == 0) ++n;
    return n;
  };
  int pending_naks = 0;
  for (int ms = 4; ms <= 96; ms += 4) {
    b.fake.advance_ms(4);
    b.pass();
    pending_naks += naks_of_zero(old_addr);
  }
  EXPECT_EQ(pending_naks, 1);  // at 52 ms; every 12 ms would be 8
  b.answer(new_addr, *c);
  b.pass();
  int moved_naks = naks_of_zero(new_addr);
  for (int i = 0; i < 3; ++i) {
    b.fake.advance_ms(12);
    b.pass();
    moved_naks += naks_of_zero(new_addr);
  }
  EXPECT_EQ(moved_naks, 4);
  EXPECT_EQ(naks_of_zero(old_addr), 0);
}

// A moved sender's answer reaches the bridge ahead of a demultiplexer queue
// full of data, which would otherwise drop it: the address moves in the next
// pass and what waited completes its block.
TEST(UdpBridge, AMovedSendersAnswerGoesAheadOfAFullQueue) {
  BridgeConfig bc;
  bc.timings.challenge_lifetime_ns = 600'000'000'000;  // the machine's pace, not the expiry, is under test
  bc.say = [](const std::string&) {};
  DemuxConfig dc;
  dc.limits.queue_datagrams = 32;
  dc.say = [](const std::string&) {};
  auto opened = BlockBridgeEnd::open(bc, "127.0.0.1", 0, dc);
  ASSERT_TRUE(opened.ok());
  UdpBridge& bridge = *opened.value().bridge;
  DatagramQueue& queue = opened.value().end->queue(DemuxQueue::Block);
  const SocketAddress to = opened.value().end->local();
  std::vector<Bytes> delivered;
  auto pass = [&] {
    auto got = bridge.serve_sessions();
    ASSERT_TRUE(got.ok());
    for (auto& g : got.value()) delivered.push_back(std::move(g.item));
  };
  // The challenge `p` gets, the bridge served meanwhile (a minute at most).
  auto challenge_at = [&](Peer& p) {
    std::optional<Challenge> c;
    testing::until(
        [&] {
          pass();
          for (auto& [d, from] : p.drain(1))
            if (auto f = ControlFrame::decode(d); f && f->challenge) c = f->challenge;
        },
        [&] { return c.has_value(); }, 60'000);
    return c;
  };
  auto answer = [&](Peer& p, const Challenge& c) {
    ControlFrame a;
    a.challenge_answer = c;
    p.send(to, a.encode());
  };
  Peer old_addr, new_addr;
  old_addr.send(to, block_frames(uint32_t{1} << 31, {}, 8, 2)[9]);  // outside the window: changes nothing
  auto first = challenge_at(old_addr);
  ASSERT_TRUE(first);
  answer(old_addr, *first);
  ASSERT_TRUE(testing::until(pass, [&] { return bridge.counters().sessions_validated == 1; }, 60'000));

  const auto f0 = block_frames(0, items_of(0));
  new_addr.send(to, f0[0]);
  auto moved = challenge_at(new_addr);
  ASSERT_TRUE(moved);
  ASSERT_EQ(bridge.find(kTag)->address, old_addr.address);
  // Unread, the queue fills with the rest of the block and copies, and
  // drops; then the answer comes.
  const uint64_t dropped_before = queue.dropped();
  ASSERT_EQ(queue.size(), 0u);
  size_t sent = 0;
  for (size_t i = 1; i < 10; ++i, ++sent) new_addr.send(to, f0[i]);
  for (size_t i = 0; i < 40; ++i, ++sent) new_addr.send(to, f0[1]);
  answer(new_addr, *moved);
  ++sent;
  ASSERT_TRUE(testing::until([] { platform::sleep_ns(1'000'000); },
                             [&] { return queue.size() + (queue.dropped() - dropped_before) == sent; }, 60'000));
  ASSERT_GT(queue.dropped(), dropped_before);
  pass();
  EXPECT_EQ(bridge.find(kTag)->address, new_addr.address);
  EXPECT_EQ(delivered, items_of(0));
}

// ---------------------------------------------------------------- end to end

TEST(BlockLink, TheSendingHalfAndTheBridgeCrossTwoToTheThirtyTwo) {
  const uint32_t first = 0xFFFFFFFFu - 20;
  BridgeConfig bc;
  bc.first_block = first;
  auto bridge = BlockBridgeEnd::open(bc);
  ASSERT_TRUE(bridge.ok());
  BlockSenderConfig sc;
  sc.peer = bridge.value().end->local();
  sc.shard_size = 202;
  sc.first_block = first;
  sc.watch_network = false;
  constexpr uint32_t kItems = 8 * 60 + 3;
  std::atomic<bool> ok{false};
  std::thread sender([&] {
    auto end = BlockSenderEnd::open(sc);
    if (!end.ok()) return;
    bool all = true;
    for (uint32_t i = 0; i < kItems && all; ++i) all = end.value().half->send_when_window(testing::item_of(i, 4 + i % 190)).ok();
    all = all && end.value().half->flush().ok();
    const uint64_t until = testing::now_ms() + 30'000;
    while (all && end.value().half->session().acked_below < end.value().half->session().next_block &&
           testing::now_ms() < until) {
      all = end.value().half->pump().ok();
      platform::sleep_ns(200'000);
    }
    ok = all && end.value().half->session().acked_below == end.value().half->session().next_block;
  });
  std::vector<Bytes> got;
  const uint64_t until = testing::now_ms() + 60'000;
  while (got.size() < kItems && testing::now_ms() < until) {
    auto pass = bridge.value().bridge->serve_sessions();
    ASSERT_TRUE(pass.ok());
    for (auto& g : pass.value()) got.push_back(std::move(g.item));
    platform::sleep_ns(100'000);
  }
  sender.join();
  std::vector<Bytes> want;
  for (uint32_t i = 0; i < kItems; ++i) want.push_back(testing::item_of(i, 4 + i % 190));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ok.load());
  const BridgeSession* s = bridge.value().bridge->find(bridge.value().bridge->session_tags().at(0));
  EXPECT_EQ(s->receiver.next_block(), uint64_t{first} + 61);
}

}  // namespace
}  // namespace qz::link
