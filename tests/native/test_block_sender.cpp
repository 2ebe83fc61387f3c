// The block-code sending half with an injected clock: its feedback comes
// from an in-memory queue the test fills, its frames go to a loopback
// socket the test reads.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "shared/link/block_sender.h"
#include "sliding_test_support.h"

namespace qz::link {
namespace {

using testing::Bytes;
using testing::Peer;

struct FakeClock {
  std::shared_ptr<uint64_t> t = std::make_shared<uint64_t>(5'000'000'000);
  std::function<void()> on_sleep;
  LinkClock clock() {
    return LinkClock{[t = t] { return *t; }, [this](uint64_t ns) {
                       *t += ns;
                       if (on_sleep) on_sleep();
                     }};
  }
  void advance_ms(uint64_t ms) { *t += ms * 1'000'000; }
};

// A half whose feedback the test writes and whose frames the test reads.
struct Half {
  Peer peer;
  FakeClock fake;
  std::shared_ptr<DatagramQueue> feedback = std::make_shared<DatagramQueue>();
  std::vector<std::string> lines;
  std::unique_ptr<BlockSender> half;

  explicit Half(uint32_t k = 8, uint32_t r = 2, uint32_t first_block = 0, uint32_t tag = 0,
                BlockSenderTimings timings = {}) {
    BlockSenderConfig c;
    c.peer = peer.address;
    c.k = k;
    c.r = r;
    c.shard_size = 1202;
    c.first_block = first_block;
    c.tag = tag;
    c.watch_network = false;
    c.timings = timings;
    c.clock = fake.clock();
    c.say = [this](const std::string& line) { lines.push_back(line); };
    auto opened = BlockSender::open(c);
    EXPECT_TRUE(opened.ok());
    half = std::move(opened.value());
    auto link = std::make_shared<platform::UdpSocket>(testing::bound_socket());
    DemuxSocket s = DemuxSocket::queued(feedback, link, nullptr);
    EXPECT_TRUE(s.connect(peer.address).ok());
    half->use_socket(std::move(s));
  }
  ~Half() { half.reset(); }

  BlockSession& session() { return half->session(); }
  // A feedback frame from the peer (or `from`), naming the session's tag.
  void feed(ControlFrame f, bool tagged = true, std::optional<SocketAddress> from = std::nullopt) {
    if (tagged) f.session_tag = session().tag;
    Bytes b = f.encode();
    feedback->push(b, from.value_or(peer.address));
  }
  void ack(uint32_t below) {
    ControlFrame f;
    f.acked_below = below;
    feed(f);
    ASSERT_TRUE(half->pump().ok());
  }
  // The shard frames the peer got, in order (control frames left out).
  std::vector<ShardFrame> shards(std::vector<Bytes>& keep) {
    keep.clear();
    for (auto& [d, from] : peer.drain())
      if (!d.empty() && d[0] == kShardType) keep.push_back(d);
    std::vector<ShardFrame> out;
    for (auto& d : keep) out.push_back(*parse_shard_frame(d));
    return out;
  }
  std::vector<ControlFrame> controls() {
    std::vector<ControlFrame> out;
    for (auto& [d, from] : peer.drain())
      if (auto f = ControlFrame::decode(d)) out.push_back(*f);
    return out;
  }
  void send(std::span<const uint8_t> item) { ASSERT_TRUE(half->send_item(item).ok()); }
};

Bytes item(size_t n, uint8_t fill = 0x41) { return Bytes(n, fill); }

// ---------------------------------------------------------------- blocks and frames

TEST(BlockSender, APartialBlockHasTwentyFiveByteFramesAndTheCodersParity) {
  Half h;
  h.send(item(3, 1));
  h.send(item(10, 2));
  h.send(item(5, 3));
  ASSERT_TRUE(h.half->flush().ok());
  std::vector<Bytes> raw;
  auto frames = h.shards(raw);
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(raw[i].size(), 25u);
    EXPECT_EQ(frames[i].header.index, i);
    EXPECT_EQ(frames[i].header.flags, i >= 8 ? kShardParity : 0);
    EXPECT_EQ(frames[i].header.k, 8);
    EXPECT_EQ(frames[i].header.r, 2);
    EXPECT_EQ(frames[i].header.session_tag, h.session().tag);
    EXPECT_EQ(frames[i].header.session_tag & 1, 1u);
  }
  EXPECT_EQ(get_le<uint16_t>(frames[0].shard.data()), 3);
  EXPECT_EQ(get_le<uint16_t>(frames[1].shard.data()), 10);
  EXPECT_EQ(get_le<uint16_t>(frames[2].shard.data()), 5);
  for (size_t i = 3; i < 8; ++i)
    EXPECT_TRUE(std::all_of(frames[i].shard.begin(), frames[i].shard.end(), [](uint8_t b) { return b == 0; }));
  auto coder = BlockCoder::make(8, 2);
  std::vector<std::span<const uint8_t>> data;
  for (size_t i = 0; i < 8; ++i) data.push_back(frames[i].shard);
  Bytes p0(12), p1(12);
  std::vector<std::span<uint8_t>> parity{p0, p1};
  ASSERT_TRUE(coder->encode(data, parity).ok());
  EXPECT_TRUE(std::equal(p0.begin(), p0.end(), frames[8].shard.begin()));
  EXPECT_TRUE(std::equal(p1.begin(), p1.end(), frames[9].shard.begin()));
}

TEST(BlockSender, NoParityAndEmptyItems) {
  Half h(8, 0);
  h.send(Bytes{});
  ASSERT_TRUE(h.half->flush().ok());
  std::vector<Bytes> raw;
  auto frames = h.shards(raw);
  ASSERT_EQ(frames.size(), 8u);
  for (auto& f : frames) EXPECT_EQ(f.header.flags & kShardParity, 0);
  // The empty item's shard is [0, 0, 1]; the fillers are zeros.
  EXPECT_EQ(Bytes(frames[0].shard.begin(), frames[0].shard.end()), (Bytes{0, 0, 1}));
  EXPECT_EQ(Bytes(frames[1].shard.begin(), frames[1].shard.end()), (Bytes{0, 0, 0}));
}

TEST(BlockSender, OpenChecksK) {
  for (uint32_t k : {0u, 33u}) {
    BlockSenderConfig c;
    c.peer = testing::loopback(9);
    c.k = k;
    c.shard_size = 100;
    c.watch_network = false;
    auto opened = BlockSender::open(c);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(opened.error().display(),
              "RS data-shard count k=" + std::to_string(k) + " out of range: need 1 <= k <= 32");
  }
  for (uint32_t k : {1u, 32u}) {
    Half h(k, 2);
    EXPECT_EQ(h.session().r, std::min(2u, 32 - k));
    EXPECT_EQ(h.session().r_max, 32 - k);
  }
}

// Sends `blocks` whole blocks of one-byte items.
void fill_blocks(Half& h, int blocks) {
  for (int i = 0; i < blocks * 8; ++i) h.send(item(1, uint8_t(i)));
}

TEST(BlockSender, NakServiceAndItsLines) {
  Half h;
  fill_blocks(h, 8);
  ASSERT_EQ(h.session().held.size(), 8u);
  auto frames = h.half->serve_nak(NakRecord{5, 6, 9});
  EXPECT_EQ(h.session().acked_below, 5u);
  EXPECT_EQ(h.session().held.begin()->first, 5u);
  ASSERT_EQ(frames.size(), 2u);
  for (auto& [f, index] : {std::pair{&frames[0], 0}, std::pair{&frames[1], 3}}) {
    auto parsed = parse_shard_frame(*f);
    EXPECT_EQ(parsed->header.block, 6u);
    EXPECT_EQ(parsed->header.index, index);
    EXPECT_EQ(parsed->header.flags, kShardResent);
  }
  EXPECT_EQ(h.half->serve_nak(NakRecord{std::nullopt, 7, 0xFFFFFFFF}).size(), 10u);
  // Below the acknowledgement: said once per block in a row.
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 2, 1}).empty());
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 2, 1}).empty());
  // The block about to be produced: nothing; above it: its own line.
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 8, 1}).empty());
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 12, 1}).empty());
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "quenzal: NAK for block 2 cannot be served - it was sent and is no longer held (acked "
                         "through 5, 3 pending, next block 8)",
                         "quenzal: NAK for block 12 is above anything produced (acked through 5, 3 pending, next "
                         "block 8)"}));
  // The acknowledgement never moves back, nor past what was produced.
  (void)h.half->serve_nak(NakRecord{3, std::nullopt, 0});
  EXPECT_EQ(h.session().acked_below, 5u);
  (void)h.half->serve_nak(NakRecord{200, std::nullopt, 0});
  EXPECT_EQ(h.session().acked_below, 8u);
  EXPECT_TRUE(h.session().held.empty());
}

TEST(BlockSender, InterleavingFollowsTheDepth) {
  Half h;
  // A burstiness of 32/255 asks for depth 2 (mode 2).
  ControlFrame f;
  f.path_summary = std::array<uint8_t, 4>{0, 32, 1, 0};
  h.feed(f);
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.half->levels().depth, 2);
  fill_blocks(h, 1);
  std::vector<Bytes> raw;
  EXPECT_TRUE(h.shards(raw).empty());  // the first block waits
  fill_blocks(h, 1);
  auto frames = h.shards(raw);
  ASSERT_EQ(frames.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(frames[i].header.block, i % 2);
    EXPECT_EQ(frames[i].header.index, i / 2);
  }
  // Back to depth 1 (after the run the policy needs) with one block held:
  // it leaves before the next item is added.
  fill_blocks(h, 1);
  EXPECT_TRUE(h.shards(raw).empty());
  f.path_summary = std::array<uint8_t, 4>{1, 0, 1, 1};  // fresh levels (1, 2, 1)
  for (int i = 0; i < 8; ++i) {
    h.feed(f);
    ASSERT_TRUE(h.half->pump().ok());
  }
  EXPECT_EQ(h.half->levels().depth, 1);
  h.send(item(1));
  frames = h.shards(raw);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0].header.block, 2u);
}

TEST(BlockSender, SevenItemsSendStatusOnlyTheEighthABlock) {
  Half h;
  for (int i = 0; i < 7; ++i) h.send(item(100));
  auto controls = h.controls();
  ASSERT_FALSE(controls.empty());  // the first send's status at once
  const ControlFrame& status = controls[0];
  EXPECT_EQ(status.session_tag, h.session().tag);
  EXPECT_EQ(status.sender_status, (std::array<uint8_t, 6>{0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(status.frame_counts, (FrameCounts{1, 0}));
  EXPECT_EQ(status.rtt_shape, (std::array<uint8_t, 2>{0, 100}));
  h.send(item(100));
  std::vector<Bytes> raw;
  EXPECT_EQ(h.shards(raw).size(), 10u);
  // Status frames at most every 20 ms.
  h.fake.advance_ms(19);
  h.send(item(1));
  EXPECT_TRUE(h.controls().empty());
  h.fake.advance_ms(1);
  h.send(item(1));
  controls = h.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].sender_status->at(0), 1);  // one block unacknowledged
  EXPECT_EQ(controls[0].frame_counts, (FrameCounts{2, 0}));
}

TEST(BlockSender, ProbeTrainsEveryTwoSeconds) {
  Half h;
  h.send(item(1));
  (void)h.controls();
  h.fake.advance_ms(2000);
  h.send(item(1));
  std::vector<ControlFrame> probes;
  for (auto& [d, from] : h.peer.drain()) {
    auto f = ControlFrame::decode(d);
    if (f && !f->probes.empty()) {
      EXPECT_EQ(d.size(), 1400u);
      probes.push_back(*f);
    }
  }
  ASSERT_EQ(probes.size(), 28u);
  for (size_t i = 0; i < 28; ++i) {
    EXPECT_EQ(probes[i].probes[0].train, 0);
    EXPECT_EQ(probes[i].probes[0].index, i);
  }
}

// ---------------------------------------------------------------- feedback

TEST(Pump, FeedbackIsReadOnlyWithTheTagAndFromThePeer) {
  Half h;
  fill_blocks(h, 4);
  ControlFrame f;
  f.acked_below = 3;
  h.feed(f, /*tagged=*/false);  // no tag: not read
  Peer stranger;
  h.feed(f, true, stranger.address);  // not the peer
  ControlFrame other = f;
  other.session_tag = h.session().tag + 2;
  h.feed(other, false);  // another session's tag
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.session().acked_below, 0u);
  EXPECT_EQ(h.session().held.size(), 4u);
  EXPECT_EQ(h.half->frames_accepted(), 1u);  // the tagless frame, for its challenge only
  h.feed(f);
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.session().acked_below, 3u);
  EXPECT_EQ(h.session().held.size(), 1u);
}

TEST(Pump, ChallengesNamingTheTagAreAnswered) {
  Half h(8, 2, 0, /*tag=*/7);
  ControlFrame c;
  c.challenge = Challenge{7, 5};
  h.feed(c, false);
  c.challenge = Challenge{9, 5};  // another session's
  h.feed(c, false);
  ASSERT_TRUE(h.half->pump().ok());
  auto got = h.peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, (Bytes{4, 16, 2, 7, 5}));
}

// A half told its link's latest code switch says it in every answer, with
// the tag of the session that answers (a new one after a restart); the
// answer stays short enough to be queued ahead of data. Its 25 bytes are
// the code-switch frame's after the type byte: an end that does not know
// the record skips it and reads the answer as before.
TEST(Pump, AnAnswerSaysWhereTheSessionStandsInItsLink) {
  Half h(8, 2, 0, /*tag=*/7);
  const SwitchingLink link{0xfedcba9876543210ull, 0, 4};
  h.half->set_latest_switch(CodeSwitch{1000, 1, link});
  ControlFrame c;
  c.challenge = Challenge{7, 0x3fffffffffffffffull};
  h.feed(c, false);
  ASSERT_TRUE(h.half->pump().ok());
  auto got = h.peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(is_challenge_frame(got[0].first)) << got[0].first.size() << " bytes";
  const auto answer = ControlFrame::decode(got[0].first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->challenge_answer, c.challenge);
  EXPECT_EQ(answer->latest_switch, (CodeSwitch{1000, 1, SwitchingLink{link.session, 7, 4}}));
  const auto frame = build_code_switch(1000, true, SwitchingLink{link.session, 7, 4});
  const Bytes& bytes = got[0].first;
  ASSERT_GE(bytes.size(), 27u);
  EXPECT_EQ(Bytes(bytes.end() - 27, bytes.end() - 25), (Bytes{18, 25}));
  EXPECT_EQ(Bytes(bytes.end() - 25, bytes.end()), Bytes(frame.begin() + 1, frame.end()));
  ControlFrame skipped;
  skipped.challenge_answer = c.challenge;
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end() - 27), skipped.encode());
}

// Feedback as a receiver sends it: its acknowledgement, the count of its
// feedback frames, and a NAK of the first block it lacks.
ControlFrame receiver_frame(uint32_t acked, uint32_t count) {
  ControlFrame f;
  f.acked_below = acked;
  f.frame_counts = FrameCounts{count, 0};
  f.nak = ControlNak{acked, ~uint32_t{0}};
  return f;
}

// A half with tag 7 that sent four blocks and holds four items more, whose
// receiver acknowledged two blocks having sent `frames` feedback frames, was
// restarted and challenges the session again.
void restart_receiver(Half& h, uint32_t frames) {
  for (int i = 0; i < 36; ++i) h.send(item(3, uint8_t(i)));
  h.feed(receiver_frame(2, frames));
  ASSERT_TRUE(h.half->pump().ok());
  ASSERT_EQ(h.session().acked_below, 2u);
  (void)h.peer.drain();
  ControlFrame challenge;
  challenge.challenge = Challenge{7, 5};
  h.feed(challenge, false);
}

// A receiver restarted at the peer's address challenges the session again,
// then asks from its first block on, for blocks acknowledged and gone. After
// a run of such frames the half starts a new session carrying every item it
// had not seen acknowledged, in order; it says nothing of NAKs it cannot
// serve.
TEST(Pump, ARestartedReceiverGetsANewSessionWithEveryUnacknowledgedItem) {
  Half h(8, 2, 0, /*tag=*/7);
  restart_receiver(h, 40);
  for (uint32_t n = 1; n < BlockSender::kRestartRun; ++n) h.feed(receiver_frame(0, n));
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.half->restarts(), 0u);
  EXPECT_EQ(h.session().tag, 7u);
  h.feed(receiver_frame(0, BlockSender::kRestartRun));
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.half->restarts(), 1u);
  const uint32_t tag = h.session().tag;
  EXPECT_NE(tag, 7u);
  EXPECT_EQ(tag % 2, 1u);
  EXPECT_EQ(h.session().acked_below, 0u);
  EXPECT_EQ(h.session().next_block, 2u);
  EXPECT_EQ(h.session().pending.size(), 4u);
  std::vector<Bytes> raw;
  std::vector<Bytes> carried;
  for (const ShardFrame& f : h.shards(raw)) {
    ASSERT_EQ(f.header.session_tag, tag);
    if (f.header.index >= f.header.k) continue;
    const auto carries = data_shard_item(f.shard);
    ASSERT_TRUE(carries);
    carried.emplace_back(carries->begin(), carries->end());
  }
  std::vector<Bytes> unacknowledged;
  for (int i = 16; i < 32; ++i) unacknowledged.push_back(item(3, uint8_t(i)));
  EXPECT_EQ(carried, unacknowledged);
  EXPECT_TRUE(h.lines.empty()) << h.lines.front();
  // The rest follows in the new session.
  for (int i = 36; i < 40; ++i) h.send(item(3, uint8_t(i)));
  EXPECT_EQ(h.session().next_block, 3u);
}

// The drop's drain flushes the block not yet full, and a receiver restarted
// meanwhile makes the half start a new session, whose re-encoding leaves
// the last items in a block not yet full again: that block leaves too, and
// the drop's line counts it among the blocks still unacknowledged.
TEST(Pump, ARestartDuringTheDropSendsTheBlockNotYetFullAgain) {
  Half h(8, 2, 0, /*tag=*/7);
  restart_receiver(h, 40);
  for (uint32_t n = 1; n <= BlockSender::kRestartRun; ++n) h.feed(receiver_frame(0, n));
  h.half->close(200'000);
  ASSERT_EQ(h.half->restarts(), 1u);
  const uint32_t tag = h.session().tag;
  // Each data shard of the new session, once (a stall sends the oldest
  // block again), in block order.
  std::vector<Bytes> raw;
  std::map<std::pair<uint32_t, uint8_t>, Bytes> shards;
  for (const ShardFrame& f : h.shards(raw)) {
    if (f.header.session_tag != tag || f.header.index >= f.header.k) continue;
    if (const auto carries = data_shard_item(f.shard))
      shards[{f.header.block, f.header.index}] = Bytes(carries->begin(), carries->end());
  }
  std::vector<Bytes> carried;
  for (auto& [at, carries] : shards) carried.push_back(carries);
  std::vector<Bytes> unacknowledged;
  for (int i = 16; i < 36; ++i) unacknowledged.push_back(item(3, uint8_t(i)));
  EXPECT_EQ(carried, unacknowledged);
  EXPECT_TRUE(h.session().pending.empty());
  EXPECT_EQ(h.lines, std::vector<std::string>{"quenzal: dropping an RS sender, 3 block(s) were still "
                                              "unacknowledged after 1000 ms - the receiver may lack their items"});
}

// A receiver restarted soon after the session began soon counts more
// feedback frames than its predecessor had sent: what shows the restart is
// that it acknowledges nothing past the first block, and none of its frames
// is served.
TEST(Pump, AReceiverRestartedEarlyInTheSessionGetsANewSession) {
  Half h(8, 2, 0, /*tag=*/7);
  restart_receiver(h, 2);  // its predecessor sent two frames
  // Its first frames were lost; those that come count past two.
  for (uint32_t n = 3; n < 2 + BlockSender::kRestartRun; ++n) h.feed(receiver_frame(0, n));
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.half->restarts(), 0u);
  std::vector<Bytes> raw;
  EXPECT_TRUE(h.shards(raw).empty());
  h.feed(receiver_frame(0, 2 + BlockSender::kRestartRun));
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_EQ(h.half->restarts(), 1u);
  EXPECT_NE(h.session().tag, 7u);
  EXPECT_EQ(h.session().acked_below, 0u);
  EXPECT_EQ(h.session().next_block, 2u);
  EXPECT_TRUE(h.lines.empty()) << h.lines.front();
}

// A sender that moved is challenged too, but the receiver keeps its place:
// its frames go on at the acknowledgement, and stale frames behind it, one
// now and then or a burst a path held back, make no run. Without a
// challenge even a run is no restart.
TEST(Pump, AMoveOrAStaleFrameStartsNoNewSession) {
  Half moved(8, 2, 0, 7);
  fill_blocks(moved, 4);
  moved.feed(receiver_frame(2, 40));
  ControlFrame challenge;
  challenge.challenge = Challenge{7, 5};
  moved.feed(challenge, false);
  for (auto [acked, count] : {std::pair{2u, 41u}, {1u, 30u}, {1u, 31u}, {2u, 42u}, {1u, 32u}, {3u, 43u}})
    moved.feed(receiver_frame(acked, count));
  for (uint32_t n = 0; n < 4 * BlockSender::kRestartRun; ++n) moved.feed(receiver_frame(1 + n / 8, 33 + n));
  ASSERT_TRUE(moved.half->pump().ok());
  EXPECT_EQ(moved.half->restarts(), 0u);
  EXPECT_EQ(moved.session().tag, 7u);
  EXPECT_EQ(moved.session().acked_below, 3u);

  Half unchallenged(8, 2, 0, 7);
  fill_blocks(unchallenged, 4);
  unchallenged.feed(receiver_frame(2, 40));
  for (uint32_t n = 1; n <= 2 * BlockSender::kRestartRun; ++n) unchallenged.feed(receiver_frame(0, n));
  ASSERT_TRUE(unchallenged.half->pump().ok());
  EXPECT_EQ(unchallenged.half->restarts(), 0u);
  EXPECT_EQ(unchallenged.session().tag, 7u);
}

TEST(Pump, LossRaisesTheParity) {
  Half h;
  ControlFrame f;
  f.path_summary = std::array<uint8_t, 4>{64, 0, 1, 0};
  h.feed(f);
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_GE(h.session().r, 4u);
  EXPECT_NEAR(h.half->observation().loss, 64 / 255.0, 1e-6);
}

TEST(Pump, StallResendsTheOldestBlockAndRecoveryPacesEveryHeldOne) {
  Half h;
  fill_blocks(h, 1);
  h.fake.advance_ms(10);
  h.ack(1);  // a 10 ms sample: the smoothed RTT
  EXPECT_EQ(h.half->rate().srtt_us, 10'000u);
  fill_blocks(h, 2);
  (void)h.peer.drain();
  h.fake.advance_ms(300);
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_TRUE(h.half->stalled());
  std::vector<Bytes> raw;
  auto tail = h.shards(raw);
  ASSERT_EQ(tail.size(), 8u);  // the data shards of block 1
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tail[i].header.block, 1u);
    EXPECT_EQ(tail[i].header.index, i);
    EXPECT_EQ(tail[i].header.flags, kShardResent);
  }
  // Feedback again: the flag clears and every held block's data shards are
  // queued for the pacer; an acknowledgement passing block 1 while they wait
  // drops its shards.
  ControlFrame f;
  h.feed(f);
  ASSERT_TRUE(h.half->pump().ok());
  EXPECT_FALSE(h.half->stalled());
  EXPECT_EQ(h.half->egress_queued(), 16u);
  h.ack(2);
  std::set<uint32_t> blocks;
  for (int i = 0; i < 20 && h.half->egress_queued() > 0; ++i) {
    h.fake.advance_ms(5);
    ASSERT_TRUE(h.half->pump().ok());
  }
  EXPECT_EQ(h.half->egress_queued(), 0u);
  for (auto& s : h.shards(raw)) blocks.insert(s.header.block);
  EXPECT_EQ(blocks, std::set<uint32_t>{2});
}

TEST(Pump, AFullWindowWaitsThenTimesOut) {
  BlockSenderTimings t;
  t.window_timeout_ns = 50'000'000;
  Half h(8, 2, 0, 0, t);
  fill_blocks(h, 256);
  ASSERT_EQ(h.session().next_block - h.session().acked_below, 256u);
  (void)h.peer.drain();
  // An acknowledgement that arrives while it waits lets it through.
  int sleeps = 0;
  h.fake.on_sleep = [&] {
    if (++sleeps == 500) {
      ControlFrame f;
      f.acked_below = 1;
      h.feed(f);
    }
  };
  ASSERT_TRUE(h.half->send_when_window(item(1)).ok());
  EXPECT_EQ(h.session().acked_below, 1u);
  EXPECT_GE(sleeps, 500);
  EXPECT_FALSE(h.controls().empty());  // status frames while it waited
  fill_blocks(h, 1);
  h.fake.on_sleep = nullptr;
  auto timed_out = h.half->send_when_window(item(1));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().display(), "the peer acknowledged no block in time");
}

TEST(Pump, ASessionCrossesTwoToTheThirtyTwo) {
  const uint32_t first = 0xFFFFFFFDu;
  Half h(8, 2, first);
  fill_blocks(h, 3);
  h.fake.advance_ms(4);
  fill_blocks(h, 3);
  EXPECT_EQ(h.session().next_block, (uint64_t{1} << 32) + 3);
  std::vector<Bytes> raw;
  std::vector<uint32_t> numbers;
  for (auto& s : h.shards(raw))
    if (s.header.index == 0) numbers.push_back(s.header.block);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2}));
  // Acknowledging across the wrap: three blocks go, the RTT is sampled.
  h.fake.advance_ms(3);
  h.ack(0);
  EXPECT_EQ(h.session().acked_below, uint64_t{1} << 32);
  EXPECT_EQ(h.session().held.size(), 3u);
  EXPECT_NE(h.half->rate().srtt_us, 0u);
  auto frames = h.half->serve_nak(NakRecord{std::nullopt, 1, 1});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parse_shard_frame(frames[0])->header.block, 1u);
  h.ack(3);
  EXPECT_TRUE(h.session().held.empty());
  EXPECT_EQ(h.half->send_log_size(), 0u);
}

// Over a path slower than the receiver's NAK spacing, the same NAK comes
// again while the shards it asked for are still on their way: they are not
// sent again until a round trip has passed, and the acknowledgement of a
// block sent twice takes no round-trip sample (it may answer either copy,
// and the gap would count a stall or an outage as a round trip).
TEST(Pump, AShardIsResentAtMostOncePerRoundTrip) {
  Half h;
  fill_blocks(h, 5);
  h.fake.advance_ms(40);
  h.ack(1);
  const uint64_t srtt = h.half->rate().srtt_us;
  ASSERT_GE(srtt, 40'000u);
  ASSERT_LT(srtt, 50'000u);
  EXPECT_EQ(h.half->serve_nak(NakRecord{std::nullopt, 2, 0b011}).size(), 2u);
  h.fake.advance_ms(12);
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 2, 0b011}).empty());
  // A shard not asked for before leaves at once, and so does another block's.
  auto fresh = h.half->serve_nak(NakRecord{std::nullopt, 2, 0b111});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(parse_shard_frame(fresh[0])->header.index, 2u);
  EXPECT_EQ(h.half->serve_nak(NakRecord{std::nullopt, 3, 0b001}).size(), 1u);
  // The stall's whole-block resend counts as sent again too.
  (void)h.half->resend_block(4);
  EXPECT_TRUE(h.half->serve_nak(NakRecord{std::nullopt, 4, 0b001}).empty());
  h.fake.advance_ms(srtt / 1000);
  EXPECT_EQ(h.half->serve_nak(NakRecord{std::nullopt, 2, 0b011}).size(), 2u);
  // Ten seconds later the blocks sent twice are acknowledged: no sample.
  h.fake.advance_ms(10'000);
  h.ack(3);
  EXPECT_EQ(h.half->rate().srtt_us, srtt);
  h.ack(5);
  EXPECT_EQ(h.half->rate().srtt_us, srtt);
  EXPECT_EQ(h.half->send_log_size(), 0u);
}

TEST(Pump, AnUnreachablePeerIsDroppedSilently) {
  Peer gone;
  const SocketAddress closed = gone.address;
  gone.socket.close();
  BlockSenderConfig c;
  c.peer = closed;
  c.shard_size = 100;
  c.watch_network = false;
  auto opened = BlockSender::open(c);
  ASSERT_TRUE(opened.ok());
  // Every send succeeds; the refusals the peer's port answers are counted.
  ASSERT_TRUE(testing::until(
      [&] {
        ASSERT_TRUE(opened.value()->send_item(item(10)).ok());
        platform::sleep_ns(1'000'000);
      },
      [&] { return opened.value()->dropped_unreachable() > 0; }));
}

// Random, truncated and forged feedback: no fault, and no held block that
// the session's own acknowledgement has not passed is lost.
TEST(Pump, RandomFeedbackNeverLosesAHeldBlock) {
  Half h;
  fill_blocks(h, 40);
  std::mt19937_64 rng(99);
  Peer stranger;
  for (int i = 0; i < 4000; ++i) {
    ControlFrame f;
    if (rng() % 2) f.acked_below = uint32_t(rng());
    if (rng() % 2) f.nak = ControlNak{uint32_t(rng() % 64), uint32_t(rng())};
    if (rng() % 3 == 0) f.path_summary = std::array<uint8_t, 4>{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    if (rng() % 4 == 0) f.challenge = Challenge{uint32_t(rng()), rng()};
    Bytes b = f.encode();
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    if (rng() % 5 == 0)
      for (auto& x : b) x ^= uint8_t(rng() % 2 ? rng() : 0);
    h.feedback->push(b, rng() % 2 ? stranger.address : h.peer.address);
    if (i % 50 == 0) {
      ASSERT_TRUE(h.half->pump().ok());
      (void)h.peer.drain(0);
    }
  }
  ASSERT_TRUE(h.half->pump().ok());
  // None of these named the session's tag, so nothing was acknowledged.
  EXPECT_EQ(h.session().acked_below, 0u);
  EXPECT_EQ(h.session().held.size(), 40u);
  EXPECT_LE(h.session().r, h.session().r_max);
  // Tagged ones with wild acknowledgements never pass what was produced.
  for (int i = 0; i < 200; ++i) {
    ControlFrame f;
    f.acked_below = uint32_t(rng());
    h.feed(f);
    ASSERT_TRUE(h.half->pump().ok());
    EXPECT_LE(h.session().acked_below, h.session().next_block);
    EXPECT_EQ(h.session().held.size(), h.session().next_block - h.session().acked_below);
  }
}

TEST(Pump, QueueingDelayClosesTheWindowToItsFloor) {
  Half h;
  fill_blocks(h, 1);
  h.fake.advance_ms(10);
  h.ack(1);  // the minimum RTT: 10 ms
  for (int i = 0; i < 40; ++i) {  // 8 s: the 10 ms minimum stays in its 10 s window
    fill_blocks(h, 1);
    h.fake.advance_ms(200);  // every later block takes 200 ms
    h.ack(static_cast<uint32_t>(h.session().next_block));
  }
  EXPECT_GT(h.half->observation().queueing_delay, 100.0f);
  EXPECT_EQ(h.session().window, 4u);
}

TEST(Pump, TheSendLogKeepsItsCap) {
  Half h(32, 0);
  h.session().window = 1u << 30;
  for (int i = 0; i < 70'000; ++i) h.send(item(1));
  EXPECT_EQ(h.half->send_log_size(), BlockSender::kSendLogCap);
}

// ---------------------------------------------------------------- levels

TEST(Levels, BlockLevelFunction) {
  EXPECT_EQ(block_levels_for(LevelObservation{}), (BlockLevels{0, 0, 1}));
  LevelObservation o;
  o.loss = 0.25f;
  EXPECT_EQ(block_levels_for(o), (BlockLevels{1, 3, 1}));
  o.loss = 0.1f;
  o.burstiness = 0.2f;
  EXPECT_EQ(block_levels_for(o), (BlockLevels{2, 2, 3}));
  o = {};
  o.loss = 1;
  o.burstiness = 2;
  EXPECT_EQ(block_levels_for(o), (BlockLevels{2, 6, 16}));
  o = {};
  o.delay_trend = 0.1f;
  EXPECT_EQ(block_levels_for(o), (BlockLevels{1, 2, 1}));  // 0.05: ceil(0.4) + 1
}

TEST(Levels, PolicyRisesAtOnceAndFallsAfterARun) {
  ImmediateUpConservativeDown p;
  EXPECT_EQ(p.name(), "immediate-up-conservative-down");
  EXPECT_EQ(p.apply({1, 3, 1}), (BlockLevels{1, 3, 1}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p.apply({1, 2, 1}), (BlockLevels{1, 3, 1}));
  EXPECT_EQ(p.apply({1, 2, 1}), (BlockLevels{1, 2, 1}));
  // Higher in one place, lower in another: each rises, the run clears.
  p.current = {1, 3, 2};
  p.run = 5;
  EXPECT_EQ(p.apply({1, 4, 1}), (BlockLevels{1, 4, 2}));
  EXPECT_EQ(p.run, 0u);
  // Mode 0 lowers only after 32 in a row; an equal answer restarts the run.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(p.apply({0, 0, 1}), (BlockLevels{1, 4, 2}));
  EXPECT_EQ(p.apply({1, 4, 2}), (BlockLevels{1, 4, 2}));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(p.apply({0, 0, 1}), (BlockLevels{1, 4, 2}));
  EXPECT_EQ(p.apply({0, 0, 1}), (BlockLevels{0, 0, 1}));
  StubPolicy stub;
  EXPECT_EQ(stub.name(), "stub");
  LevelSourceRecord r = stub.record();
  EXPECT_FALSE(r.share1 || r.share2 || r.share3 || r.count);
  EXPECT_EQ(r.present + r.percentage + r.tag, 0);
}

TEST(Levels, MomentsTellTwoHumps) {
  RttMoments two, one;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(100, 10);
  for (int i = 0; i < 200; ++i) {
    two.add(i % 2 ? 10'000 : 90'000);
    one.add(normal(rng));
  }
  EXPECT_TRUE(two.bimodal());
  EXPECT_FALSE(one.bimodal());
  RttMoments few;
  for (int i = 0; i < 29; ++i) few.add(i % 2 ? 1 : 9);
  EXPECT_FALSE(few.bimodal());
}

}  // namespace
}  // namespace qz::link
