// The sliding code's two halves, each against a raw socket that plays the
// other end on 127.0.0.1: the frames they send, what feedback does to the
// sender, and how the receiver admits, delivers and reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/link/rlc_code.h"
#include "shared/link/rlc_receiver.h"
#include "shared/link/rlc_sender.h"
#include "shared/link/sequence.h"
#include "shared/sensors/loss.h"
#include "sliding_test_support.h"

namespace qz::link {
namespace {

using testing::Bytes;
using testing::Peer;

constexpr uint64_t kSession = 0x1122334455667788ULL;

// ================================================================ sender

struct SenderRig {
  Peer peer;
  std::vector<std::string> lines;
  std::unique_ptr<RlcSender> sender;

  explicit SenderRig(size_t max_item = 100, RlcSenderTimings timings = {}, bool debug = false,
                     bool wait_for_probe = false) {
    platform::UdpSocket s = testing::bound_socket();
    EXPECT_EQ(s.connect(peer.address), 0);
    from_ = testing::address_of(s);
    RlcSenderConfig c;
    c.session_id = kSession;
    c.max_item_size = max_item;
    c.peer = peer.address;
    c.timings = timings;
    c.debug = debug;
    c.wait_for_probe = wait_for_probe;
    c.say = [this](const std::string& l) { lines.push_back(l); };
    sender = std::make_unique<RlcSender>(DemuxSocket::direct(std::move(s)), std::move(c));
  }
  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    for (auto& [d, from] : peer.drain()) out.push_back(std::move(d));
    return out;
  }
  void feed(std::span<const uint8_t> d) {
    peer.send(from_, d);
    // Let it arrive before the sender reads.
    platform::sleep_ns(2'000'000);
    ASSERT_TRUE(sender->read_feedback());
  }
  void send_items(uint32_t n, size_t size = 3) {
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(sender->send_symbol(testing::item_of(i, size)));
  }
  SocketAddress from_;  // the sender's own address
};

std::vector<uint32_t> source_sequences(const std::vector<Bytes>& frames) {
  std::vector<uint32_t> out;
  for (const Bytes& f : frames)
    if (f[0] == kSourceType) out.push_back(get_le<uint32_t>(f.data() + 9));
  return out;
}

TEST(SlidingSender, FramesAndTheRepairEveryFourth) {
  SenderRig rig;
  ASSERT_TRUE(rig.sender->send_symbol(Bytes{'a', 'b', 'c'}));
  rig.send_items(7);
  std::vector<Bytes> frames = rig.frames();
  ASSERT_EQ(frames.size(), 10u);
  std::string types;
  for (const Bytes& f : frames) types += f[0] == kSourceType ? 'S' : f[0] == kRepairType ? 'R' : '?';
  EXPECT_EQ(types, "SSSSRSSSSR");
  EXPECT_EQ(frames[0].size(), 123u);  // 17 + S, then where the half holds from
  EXPECT_EQ(frames[4].size(), 122u);
  EXPECT_EQ(get_le<uint64_t>(frames[0].data() + 1), kSession);
  const Bytes symbol(frames[0].begin() + 17, frames[0].end() - 4);
  EXPECT_EQ(symbol[0], 3);
  EXPECT_EQ(symbol[1], 0);
  EXPECT_EQ(std::string(symbol.begin() + 2, symbol.begin() + 5), "abc");
  EXPECT_TRUE(std::all_of(symbol.begin() + 5, symbol.end(), [](uint8_t b) { return b == 0; }));
  auto repair = parse_repair(frames[4]);
  ASSERT_TRUE(repair.has_value());
  EXPECT_EQ(repair->repair_index, 0u);
  EXPECT_EQ(repair->first, 0u);
  EXPECT_EQ(repair->window, 4);
  EXPECT_EQ(repair->flags, 0x1F);
  EXPECT_EQ(rig.sender->levels(), (RlcLevels{32, 4, 15, 1}));
  EXPECT_EQ(rig.sender->retained(), 8u);

  auto big = rig.sender->send_symbol(Bytes(101, 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(big.error().display(),
            "an item of 101 bytes does not fit a symbol of 102, which holds a 2 byte length prefix as well");
}

TEST(SlidingSender, AcknowledgementsReleaseWhatTheyName) {
  SenderRig rig;
  rig.send_items(16);
  rig.frames();
  rig.feed(Bytes{kAckType, 10, 0, 0});  // 4 bytes: ignored
  EXPECT_EQ(rig.sender->retained(), 16u);
  rig.feed(Bytes{kAckType, 10, 0, 0, 0});
  EXPECT_EQ(rig.sender->ack_point(), 10u);
  EXPECT_EQ(rig.sender->retained(), 6u);
  rig.feed(Bytes{kAckType, 8, 0, 0, 0});
  EXPECT_EQ(rig.sender->ack_point(), 10u);
  auto ack = build_ack(10, 0b101, kSession);
  rig.feed(ack);
  EXPECT_EQ(rig.sender->retained(), 4u);
  EXPECT_FALSE(rig.sender->is_retained(11));
  EXPECT_TRUE(rig.sender->is_retained(12));
  EXPECT_FALSE(rig.sender->is_retained(13));
  // An acknowledgement past what was sent is another link's (an ended one
  // at this address): nothing is released, not even by its bitmap. One of
  // everything sent releases it all, and bitmap bits at or past the next
  // sequence name nothing.
  rig.feed(build_ack(1000, ~uint64_t{0}, kSession));
  rig.feed(build_ack(17, ~uint64_t{0}, kSession));
  EXPECT_EQ(rig.sender->ack_point(), 10u);
  EXPECT_EQ(rig.sender->retained(), 4u);
  rig.feed(build_ack(16, ~uint64_t{0}, kSession));
  EXPECT_EQ(rig.sender->ack_point(), 16u);
  EXPECT_EQ(rig.sender->retained(), 0u);
  ASSERT_TRUE(rig.sender->min_rtt_us().has_value());
}

// An ACK that names a link releases only that link's symbols: one of
// another link (an ended one at this address, or one the path held back)
// releases nothing, probe or not, however late; this link's is taken at
// once. One that names none (a receiver that does not name them): until the
// receiver's probe of this link has been read, it can only be an ended
// link's and releases nothing; a probe of another link changes nothing; a
// link whose probe never comes (displaced by forged traffic) takes them
// after the probe wait.
TEST(SlidingSender, AcksAreTakenOnlyAsTheirsOrAfterTheProbeOfTheLink) {
  RlcSenderTimings patient;
  patient.probe_wait_ns = 600'000'000'000;
  SenderRig rig(100, patient, false, /*wait_for_probe=*/true);
  rig.send_items(16);
  rig.feed(build_unnamed_ack(10, ~uint64_t{0}));
  rig.feed(build_ack(10, ~uint64_t{0}, kSession + 1));
  rig.feed(build_probe(kSession + 1, 7));
  rig.feed(build_unnamed_ack(10, ~uint64_t{0}));
  EXPECT_EQ(rig.sender->ack_point(), 0u);
  EXPECT_EQ(rig.sender->retained(), 16u);
  EXPECT_FALSE(rig.sender->min_rtt_us().has_value());
  rig.feed(build_ack(4, 0, kSession));  // its own: no probe needed
  EXPECT_EQ(rig.sender->ack_point(), 4u);
  rig.feed(build_probe(kSession, 7));
  rig.feed(build_ack(12, ~uint64_t{0}, kSession + 1));
  EXPECT_EQ(rig.sender->ack_point(), 4u);
  rig.feed(build_unnamed_ack(10, 0));
  EXPECT_EQ(rig.sender->ack_point(), 10u);
  EXPECT_EQ(rig.sender->retained(), 6u);

  RlcSenderTimings brief;
  brief.probe_wait_ns = 30'000'000;
  SenderRig unprobed(100, brief, false, /*wait_for_probe=*/true);
  unprobed.send_items(16);
  platform::sleep_ns(40'000'000);
  unprobed.feed(build_ack(12, 0, kSession + 1));
  EXPECT_EQ(unprobed.sender->ack_point(), 0u);
  unprobed.feed(build_unnamed_ack(10, 0));
  EXPECT_EQ(unprobed.sender->ack_point(), 10u);
}

// No holdoff, and a tail timer that never fires: only what a NACK names is
// resent, so a test sees exactly the resends it asked for.
RlcSenderTimings resending_only_what_is_nacked() {
  RlcSenderTimings t;
  t.holdoff_floor_ns = t.holdoff_ceiling_ns = t.holdoff_without_rtt_ns = 0;
  t.tail_floor_ns = t.tail_without_rtt_ns = 600'000'000'000;
  return t;
}

// Every source frame, resends too, ends with the oldest sequence the half
// still holds: its acknowledgement point.
TEST(SlidingSender, SourceFramesSayFromWhereTheHalfHolds) {
  SenderRig rig(100, resending_only_what_is_nacked());
  rig.send_items(16);
  auto held_from = [](const Bytes& f) { return parse_source(f, 102)->held_from; };
  for (const Bytes& f : rig.frames()) {
    if (f[0] == kSourceType) {
      EXPECT_EQ(held_from(f), std::optional<uint32_t>(0));
    }
  }
  rig.feed(build_ack(10, 0, kSession));
  rig.feed(build_nack(std::vector<uint32_t>{12}));
  const std::vector<Bytes> resent = rig.frames();
  ASSERT_EQ(source_sequences(resent), std::vector<uint32_t>{12});
  EXPECT_EQ(held_from(resent[0]), std::optional<uint32_t>(10));
}

// What an ACK's bitmap names leaves the window at once, but its bytes stay
// until the cumulative acknowledgement passes it: a receiver restarted
// before it delivered them asks for them again.
TEST(SlidingSender, WhatTheBitmapNamedIsServedUntilTheAcknowledgementPassesIt) {
  SenderRig rig(100, resending_only_what_is_nacked());
  rig.send_items(16);
  rig.feed(build_ack(10, 0b101, kSession));  // 11 and 13 held by the receiver
  EXPECT_EQ(rig.sender->retained(), 4u);
  EXPECT_FALSE(rig.sender->is_retained(11));
  rig.frames();
  rig.feed(build_nack(std::vector<uint32_t>{10, 11, 13}));
  EXPECT_EQ(source_sequences(rig.frames()), (std::vector<uint32_t>{10, 11, 13}));
  EXPECT_EQ(rig.sender->retained(), 4u);
  rig.feed(build_ack(12, 0, kSession));
  rig.frames();
  rig.feed(build_nack(std::vector<uint32_t>{11, 13}));
  EXPECT_EQ(source_sequences(rig.frames()), std::vector<uint32_t>{13});
}

TEST(SlidingSender, NacksAndTheHoldOff) {
  RlcSenderTimings quick;
  quick.holdoff_without_rtt_ns = 0;
  SenderRig rig(100, quick);
  rig.send_items(8);
  rig.frames();
  // 7 bytes: one whole entry (3), a partial one ignored.
  rig.feed(Bytes{kNackType, 3, 0, 0, 0, 9, 9});
  EXPECT_EQ(source_sequences(rig.frames()), std::vector<uint32_t>{3});
  // Not retained: ignored.
  auto nack = build_nack(std::vector<uint32_t>{500});
  rig.feed(nack);
  EXPECT_TRUE(rig.frames().empty());

  RlcSenderTimings slow;
  slow.holdoff_without_rtt_ns = 60'000'000'000;
  SenderRig held(100, slow);
  held.send_items(4);
  held.frames();
  auto again = build_nack(std::vector<uint32_t>{1, 2});
  held.feed(again);
  EXPECT_TRUE(source_sequences(held.frames()).empty());  // sent too recently
}

// A receiver drops what a link sends before it has proved it. A probe of
// the link that its ACK follows is a known link's and changes nothing; one
// no ACK follows within the floor means that what was unacknowledged went
// nowhere: all of it goes again at once.
TEST(SlidingSender, WhatWasUnacknowledgedAtAProbeNoAckFollowsIsSentAgain) {
  RlcSenderTimings t;
  t.tail_floor_ns = t.tail_without_rtt_ns = 600'000'000'000;  // no tail resends here
  t.holdoff_floor_ns = t.holdoff_ceiling_ns = t.holdoff_without_rtt_ns = 600'000'000'000;
  t.reproof_floor_ns = 20'000'000;
  SenderRig rig(100, t);
  rig.send_items(20);
  rig.frames();
  rig.feed(build_probe(kSession, 1));
  rig.feed(build_ack(4, 0, kSession));
  platform::sleep_ns(30'000'000);
  ASSERT_TRUE(rig.sender->read_feedback());
  EXPECT_TRUE(source_sequences(rig.frames()).empty());
  // A probe of another link is not this link's.
  rig.feed(build_probe(kSession + 1, 2));
  platform::sleep_ns(30'000'000);
  ASSERT_TRUE(rig.sender->read_feedback());
  EXPECT_TRUE(source_sequences(rig.frames()).empty());
  rig.feed(build_probe(kSession, 3));
  std::vector<uint32_t> resent;
  ASSERT_TRUE(testing::until(
      [&] {
        ASSERT_TRUE(rig.sender->read_feedback());
        for (uint32_t q : source_sequences(rig.frames())) resent.push_back(q);
      },
      [&] { return !resent.empty(); }));
  std::vector<uint32_t> held;
  for (uint32_t q = 4; q < 20; ++q) held.push_back(q);
  EXPECT_EQ(resent, held);  // all of it, in one go
  // Once: the next reads send nothing more.
  platform::sleep_ns(30'000'000);
  ASSERT_TRUE(rig.sender->read_feedback());
  EXPECT_TRUE(rig.frames().empty());
  // Sent again just now, they wait out their hold-off.
  rig.feed(build_nack(std::vector<uint32_t>{5, 15}));
  EXPECT_TRUE(source_sequences(rig.frames()).empty());
}

TEST(SlidingSender, HoldOffAndTailFollowTheRoundTrip) {
  RlcSenderTimings t;
  EXPECT_EQ(rlc_holdoff_ns(5'000, t), 18'000'000u);  // 6 x 15 ms / 5
  EXPECT_EQ(rlc_holdoff_ns(100'000, t), 120'000'000u);
  EXPECT_EQ(rlc_holdoff_ns(1'000'000, t), 240'000'000u);  // 6 x 200 ms / 5
  EXPECT_EQ(rlc_holdoff_ns(std::nullopt, t), 240'000'000u);
  EXPECT_EQ(rlc_tail_ns(std::nullopt, t), 300'000'000u);
  EXPECT_EQ(rlc_tail_ns(500, t), 30'000'000u);
  EXPECT_EQ(rlc_tail_ns(50'000, t), 150'000'000u);

  RlcSenderTimings quick;
  quick.tail_without_rtt_ns = 20'000'000;
  quick.holdoff_without_rtt_ns = 10'000'000;  // a resend of the tail also waits out the hold-off
  SenderRig rig(100, quick);
  rig.send_items(10);
  rig.frames();
  // The timer fires at some read after 20 ms, however late the reads come:
  // what that one read sends is the tail, the eight oldest and the newest.
  std::vector<uint32_t> resent;
  ASSERT_TRUE(testing::until(
      [&] {
        platform::sleep_ns(1'000'000);
        ASSERT_TRUE(rig.sender->read_feedback());
        resent = source_sequences(rig.frames());
      },
      [&] { return !resent.empty(); }))
      << "the tail was never resent";
  EXPECT_EQ(resent, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 9}));
}

TEST(SlidingSender, ReportsSetTheLevels) {
  SenderRig rig(100, {}, true);
  rig.send_items(1);
  rig.frames();
  platform::sleep_ns(3'000'000);  // a round trip of 3 ms at least
  auto ack = build_ack(1, 0, kSession);
  rig.feed(ack);
  ASSERT_GE(*rig.sender->min_rtt_us(), 3000u);
  // No loss asks for no repairs: a sens sender never stops coding.
  auto quiet = build_report(0, 0, 0, 0, 0);
  rig.feed(quiet);
  EXPECT_EQ(rig.sender->levels(), (RlcLevels{32, 4, 15, 1}));
  EXPECT_TRUE(rig.lines.empty());
  // 20% loss at an RTT of at least 1.75 ms: one repair per source, at once.
  auto lossy = build_report(51, 0, 0, 0, 0);
  rig.feed(lossy);
  EXPECT_EQ(rig.sender->levels(), (RlcLevels{32, 1, 15, 1}));
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "FECDEC loss=0.200 burst=0.000 cong=0.000 -> win=32 step=1 dt=15 coding=true");
  // Less protection only after eight reports in a row ask for it.
  auto light = build_report(3, 0, 0, 0, 0);
  for (int i = 0; i < 7; ++i) rig.feed(light);
  EXPECT_EQ(rig.sender->levels().step, 1);
  rig.feed(light);
  EXPECT_EQ(rig.sender->levels(), (RlcLevels{32, 4, 8, 1}));
}

TEST(SlidingSender, WaitAckedAndResetTo) {
  SenderRig rig;
  rig.send_items(5);
  rig.frames();
  auto timed_out = rig.sender->wait_acked(5, 30'000'000);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out.value());
  auto ack = build_ack(5, 0, kSession);
  rig.peer.send(rig.from_, ack);
  auto acked = rig.sender->wait_acked(5, 120'000'000'000);
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked.value());

  // Across 2^32: the wire carries the low 32 bits, feedback comes back to
  // the 64-bit number nearest the next to send.
  const uint64_t start = (uint64_t{1} << 32) - 2;
  rig.sender->reset_to(start);
  rig.send_items(4);
  EXPECT_EQ(source_sequences(rig.frames()), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
  auto wrapped = build_ack(1, 0, kSession);
  rig.feed(wrapped);
  EXPECT_EQ(rig.sender->ack_point(), (uint64_t{1} << 32) + 1);
  EXPECT_EQ(rig.sender->retained(), 1u);
}

TEST(SlidingLevels, FreshLevelsFromAnObservation) {
  LevelObservation quiet;
  EXPECT_EQ(rlc_levels_for(quiet, 2.8f), (RlcLevels{8, 16, 15, 0}));
  LevelObservation lossy;
  lossy.loss = 51.0f / 255.0f;
  EXPECT_EQ(rlc_levels_for(lossy, 2.8f).step, 1);
  lossy.burstiness = 0.5f;
  const RlcLevels b = rlc_levels_for(lossy, 1.0f);  // step floor(1 / 0.2 - 1) = 4
  EXPECT_EQ(b.step, 4);
  EXPECT_EQ(b.win, 48);  // ceil(1.5 x 4 x 8)
  EXPECT_EQ(b.dt, 11);   // round(15 x 0.75) = 11.25 -> 11
  RlcLevelPolicy uncapped;
  for (int i = 0; i < 31; ++i) EXPECT_EQ(uncapped.decide(quiet).coding, 1);
  EXPECT_EQ(uncapped.decide(quiet), (RlcLevels{8, 16, 15, 0}));  // the 32nd stops coding
}

// ================================================================ receiver

struct ReceiverRig {
  platform::UdpSocket socket = testing::bound_socket();
  SocketAddress address = testing::address_of(socket);
  std::vector<std::string> lines;
  std::unique_ptr<RlcReceiver> receiver;
  std::vector<DeliveredItem> items;

  explicit ReceiverRig(size_t max_item = 100, RlcReceiverConfig c = {}) {
    c.max_item_size = max_item;
    c.timings.idle_sleep_ns = 0;
    c.say = [this](const std::string& l) { lines.push_back(l); };
    receiver = std::make_unique<RlcReceiver>(DemuxSocket::direct(std::move(socket)), std::move(c));
  }
  void drive() {
    auto got = receiver->drive_link();
    ASSERT_TRUE(got) << got.error().display();
    for (auto& i : got.value()) items.push_back(std::move(i));
  }
  // Drives until `peer` has been sent something; answers all of it.
  std::vector<std::pair<Bytes, SocketAddress>> drive_for(Peer& peer, int ms = 20) {
    const uint64_t end = testing::now_ms() + static_cast<uint64_t>(ms);
    std::vector<std::pair<Bytes, SocketAddress>> out;
    while (testing::now_ms() < end) {
      drive();
      for (auto& d : peer.drain(0)) out.push_back(std::move(d));
    }
    return out;
  }
  // Drives until what `peer` has been sent satisfies `done` (a minute at
  // most, a guard against a hang); answers all of it. What must come is
  // awaited this way, never for a fixed time a busy machine may not give.
  template <class Done>
  std::vector<std::pair<Bytes, SocketAddress>> drive_until(Peer& peer, Done&& done) {
    const uint64_t end = testing::now_ms() + 60'000;
    std::vector<std::pair<Bytes, SocketAddress>> out;
    do {
      drive();
      for (auto& d : peer.drain(0)) out.push_back(std::move(d));
    } while (!done(out) && testing::now_ms() < end);
    return out;
  }
};

using Frames = std::vector<std::pair<Bytes, SocketAddress>>;

// How many of `frames` are of `type`.
int count_of(const Frames& frames, uint8_t type) {
  int n = 0;
  for (auto& [d, from] : frames) n += d[0] == type;
  return n;
}

bool has_probe(const Frames& frames) { return count_of(frames, kProbeType) != 0; }

// Echoes every probe among `frames` as a demultiplexer's reader would.
void echo_probes(Peer& peer, const SocketAddress& to, const std::vector<std::pair<Bytes, SocketAddress>>& frames) {
  for (auto& [d, from] : frames)
    if (d[0] == kProbeType && d.size() >= kProbeBytes) {
      auto echo = build_probe_echo(d);
      peer.send(to, echo);
    }
}

std::vector<uint32_t> nack_entries(const std::vector<std::pair<Bytes, SocketAddress>>& frames) {
  std::vector<uint32_t> out;
  for (auto& [d, from] : frames)
    if (d[0] == kNackType) {
      auto n = parse_nack(d);
      out = *n;  // the latest
    }
  return out;
}

TEST(SlidingReceiver, DeliversInOrderAndHoldsBackAGap) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  for (uint32_t q : {0u, 1u, 3u}) sender.send(rig.address, testing::source_frame(kSession, q, q, testing::item_of(q, 10), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 2u);
  EXPECT_EQ(rig.items[0].item, testing::item_of(0, 10));
  EXPECT_EQ(rig.items[1].session, kSession);
  sender.send(rig.address, testing::source_frame(kSession, 2, 2, testing::item_of(2, 10), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 4u);
  EXPECT_EQ(rig.items[2].item, testing::item_of(2, 10));
  EXPECT_EQ(rig.items[3].item, testing::item_of(3, 10));
}

// A repair is made before its sender hears what was delivered, so its
// window starts behind the receiver's delivery point: the delivered members
// are still folded out, and the one loss it covers comes back at once,
// without a NACK.
TEST(SlidingReceiver, ARepairReachingBehindTheDeliveryPointRebuildsItsLoss) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  RlcEncoder enc(S);
  enc.step = 6;
  std::vector<Bytes> frames;
  std::optional<RepairSymbol> repair;
  for (uint32_t q = 0; q < 6; ++q) {
    Bytes symbol(S);
    write_symbol(symbol, testing::item_of(q, 10));
    auto e = enc.add_source(symbol);
    frames.push_back(testing::source_frame(kSession, q, q, testing::item_of(q, 10), S));
    if (e.repair) {
      repair = e.repair;
      frames.push_back(build_repair(kSession, e.repair->repair_index, static_cast<uint32_t>(e.repair->first),
                                    e.repair->window, e.repair->flags & 15, e.repair->payload));
    }
  }
  ASSERT_TRUE(repair.has_value());
  ASSERT_EQ(repair->first, 0u);
  ASSERT_EQ(repair->window, 6u);
  // 0 to 3 arrive and are delivered; 4 is lost; 5 arrives and waits.
  for (uint32_t q : {0u, 1u, 2u, 3u, 5u}) sender.send(rig.address, frames[q]);
  ASSERT_TRUE(testing::until([&] { rig.drive(); }, [&] { return rig.items.size() == 4; }, 60'000));
  sender.send(rig.address, frames[6]);  // the repair over 0..5
  ASSERT_TRUE(testing::until([&] { rig.drive(); }, [&] { return rig.items.size() == 6; }, 60'000));
  EXPECT_EQ(rig.items[4].item, testing::item_of(4, 10));
  EXPECT_EQ(rig.items[5].item, testing::item_of(5, 10));
}

TEST(SlidingReceiver, FrameLengthsAndTheLengthPrefix) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  Bytes frame = testing::source_frame(kSession, 0, 0, testing::item_of(0, 5), S);
  Bytes short_frame(frame.begin(), frame.end() - 1);
  sender.send(rig.address, short_frame);
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_TRUE(rig.items.empty());
  Bytes long_frame = frame;
  long_frame.resize(frame.size() + 10, 0xEE);
  sender.send(rig.address, long_frame);
  // A length prefix past the symbol: what the symbol holds.
  Bytes lying = testing::source_frame(kSession, 1, 1, Bytes(100, 0x41), S);
  put_le<uint16_t>(lying.data() + 17, 1000);
  sender.send(rig.address, lying);
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 2u);
  EXPECT_EQ(rig.items[0].item, testing::item_of(0, 5));
  EXPECT_EQ(rig.items[1].item, Bytes(100, 0x41));
}

TEST(SlidingReceiver, ASecondSessionIsAdmittedByItsEcho) {
  ReceiverRig rig;
  Peer first, second, stranger;
  const size_t S = rig.receiver->symbol_bytes();
  first.send(rig.address, testing::source_frame(kSession, 0, 0, testing::item_of(0, 4), S));
  const uint64_t other = kSession + 1;
  second.send(rig.address, testing::source_frame(other, 0, 0, testing::item_of(7, 4), S));
  platform::sleep_ns(2'000'000);
  auto probes = rig.drive_until(second, has_probe);
  EXPECT_EQ(rig.receiver->session_count(), 1u);
  EXPECT_EQ(rig.receiver->pending_probes(), 1u);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].first[0], kProbeType);
  EXPECT_EQ(get_le<uint64_t>(probes[0].first.data() + 1), other);
  // A wrong nonce, or the right one from another address, admits nothing.
  const auto echo = build_probe_echo(probes[0].first);
  Bytes wrong(echo.begin(), echo.end());
  wrong[16] ^= 1;
  second.send(rig.address, wrong);
  stranger.send(rig.address, build_probe_echo(probes[0].first));
  rig.drive_for(second, 5);
  EXPECT_EQ(rig.receiver->session_count(), 1u);
  echo_probes(second, rig.address, probes);
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_EQ(rig.receiver->session_count(), 2u);
  // Its first frame was dropped before admission; it is delivered once sent again.
  second.send(rig.address, testing::source_frame(other, 0, 5, testing::item_of(7, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  bool seen = false;
  for (auto& i : rig.items) seen |= i.session == other && i.item == testing::item_of(7, 4);
  EXPECT_TRUE(seen);
}

// One address is one sending socket, which speaks for one link at a time:
// a second link heard there has taken the first one's place. The first
// link's feedback, which names no link and would acknowledge the second's
// sequences, stops at once; the first link is removed when the second
// echoes its probe (its place is the second's, even in a full table), and
// its stragglers are dropped without a probe.
TEST(SlidingReceiver, ALinkProvedAtAnotherLinksAddressEndsIt) {
  RlcReceiverConfig one_session;
  one_session.limits.sessions = 1;
  ReceiverRig rig(100, one_session);
  Peer sender;  // one address, two links in turn
  const size_t S = rig.receiver->symbol_bytes();
  const uint64_t ended = kSession, fresh = kSession + 1;
  for (uint32_t q = 0; q < 5; ++q)
    sender.send(rig.address, testing::source_frame(ended, q, q, testing::item_of(q, 4), S));
  platform::sleep_ns(2'000'000);
  echo_probes(sender, rig.address, rig.drive_until(sender, has_probe));  // its path proved
  rig.drive_until(sender, [](const Frames& f) { return count_of(f, kAckType) != 0; });
  ASSERT_EQ(rig.items.size(), 5u);
  // The new link's first frames: its 0 to 2 are lost, 3 is dropped while
  // its probe is out. Until the echo the ended link sends nothing.
  sender.send(rig.address, testing::source_frame(fresh, 3, 0, testing::item_of(103, 4), S));
  platform::sleep_ns(2'000'000);
  const Frames meanwhile = rig.drive_until(sender, [](const Frames& f) { return count_of(f, kProbeType) >= 2; });
  EXPECT_EQ(count_of(meanwhile, kAckType) + count_of(meanwhile, kNackType) + count_of(meanwhile, kReportType), 0);
  EXPECT_EQ(rig.receiver->session_count(), 1u);
  echo_probes(sender, rig.address, meanwhile);
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_EQ(rig.receiver->session_count(), 1u);
  EXPECT_EQ(rig.receiver->session(ended), nullptr);
  EXPECT_TRUE(rig.receiver->ended(ended));
  // A straggler of the ended link is dropped, and starts no probe.
  sender.send(rig.address, testing::source_frame(ended, 5, 5, testing::item_of(5, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_EQ(rig.receiver->pending_probes(), 0u);
  EXPECT_EQ(rig.receiver->session_count(), 1u);
  // The new link is delivered whole, from its first sequence.
  for (uint32_t q = 0; q < 5; ++q)
    sender.send(rig.address, testing::source_frame(fresh, q, 10 + q, testing::item_of(100 + q, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 10u);
  for (uint32_t q = 0; q < 5; ++q) {
    EXPECT_EQ(rig.items[5 + q].session, fresh);
    EXPECT_EQ(rig.items[5 + q].item, testing::item_of(100 + q, 4));
  }
}

// A link not admitted that sends from an admitted link's address has most
// likely taken its place: the admitted one stays quiet after the probe of
// the new one lapses unanswered, for as long as its own frames do not come
// again; once they come, the new one silent a probe's lifetime, it speaks.
TEST(SlidingReceiver, AnEndedLinkStaysQuietOnceAnotherHasSentFromItsAddress) {
  RlcReceiverConfig brief;
  brief.timings.probe_lifetime_ns = 50'000'000;
  ReceiverRig rig(100, brief);
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  const uint64_t ended = kSession, fresh = kSession + 1;
  for (uint32_t q = 0; q < 5; ++q)
    sender.send(rig.address, testing::source_frame(ended, q, q, testing::item_of(q, 4), S));
  platform::sleep_ns(2'000'000);
  echo_probes(sender, rig.address, rig.drive_until(sender, has_probe));
  rig.drive_until(sender, [](const Frames& f) { return count_of(f, kAckType) != 0; });
  ASSERT_EQ(rig.items.size(), 5u);
  sender.send(rig.address, testing::source_frame(fresh, 3, 0, testing::item_of(103, 4), S));
  platform::sleep_ns(2'000'000);
  const Frames quiet = rig.drive_for(sender, 200);  // four lifetimes of its probe, never echoed
  EXPECT_GE(count_of(quiet, kProbeType), 1);
  EXPECT_EQ(count_of(quiet, kAckType) + count_of(quiet, kNackType) + count_of(quiet, kReportType), 0);
  EXPECT_EQ(rig.receiver->pending_probes(), 0u);
  sender.send(rig.address, testing::source_frame(ended, 5, 5, testing::item_of(5, 4), S));
  platform::sleep_ns(2'000'000);
  const Frames again = rig.drive_until(sender, [](const Frames& f) { return count_of(f, kAckType) != 0; });
  EXPECT_NE(count_of(again, kAckType), 0);
  EXPECT_EQ(rig.items.size(), 6u);
}

// The table of sessions is bounded. A further link finds a place only where
// a session has been silent the spent silence with nothing left to deliver,
// or silent the session silence whatever it holds; until then it is not
// probed. A link that lost its place and speaks again, its sender never
// having heard what was acknowledged, is proved anew and goes on from where
// its session had delivered to: nothing comes twice.
TEST(SlidingReceiver, APlaceGoesToANewLinkOnlyFromASpentOrLongSilentSession) {
  RlcReceiverConfig c;
  c.limits.sessions = 2;
  c.timings.spent_silence_ns = 300'000'000;
  c.timings.session_silence_ns = 1'000'000'000;
  ReceiverRig rig(100, c);
  Peer a, b, late, last;
  const size_t S = rig.receiver->symbol_bytes();
  auto send = [&](Peer& p, uint64_t id, uint32_t q) {
    p.send(rig.address, testing::source_frame(id, q, q, testing::item_of(q, 4), S, 0));
  };
  auto delivered = [&](uint64_t id) {
    std::vector<uint64_t> seqs;
    for (const DeliveredItem& i : rig.items)
      if (i.session == id) seqs.push_back(i.sequence);
    return seqs;
  };
  auto admit = [&](Peer& p, uint64_t id) {
    send(p, id, 0);
    echo_probes(p, rig.address, rig.drive_until(p, has_probe));
    ASSERT_TRUE(testing::until([&] { rig.drive(); }, [&] { return rig.receiver->session(id) != nullptr; }));
  };
  // a, the first link, is taken at once and delivers all it sent.
  send(a, 1, 0);
  send(a, 1, 1);
  rig.drive_until(a, [&](const Frames&) { return delivered(1).size() == 2; });
  // b is admitted by its echo; its 1 is missing.
  admit(b, 2);
  send(b, 2, 0);
  send(b, 2, 2);
  rig.drive_until(b, [&](const Frames&) { return delivered(2).size() == 1; });
  // A third link while a was just heard: no place, no probe.
  send(a, 1, 1);
  send(late, 3, 0);
  const Frames refused = rig.drive_for(late, 20);
  EXPECT_EQ(count_of(refused, kProbeType), 0);
  EXPECT_EQ(rig.receiver->pending_probes(), 0u);
  EXPECT_GE(rig.receiver->refused(), 1u);
  // a, silent the spent silence, gives its place up; b, which holds an
  // item it cannot deliver, keeps its own.
  send(b, 2, 2);
  rig.drive();
  platform::sleep_ns(350'000'000);
  admit(late, 3);
  EXPECT_EQ(rig.receiver->session(1), nullptr);
  EXPECT_NE(rig.receiver->session(2), nullptr);
  EXPECT_EQ(rig.receiver->retired_count(), 1u);
  send(late, 3, 0);
  rig.drive_until(late, [&](const Frames&) { return delivered(3).size() == 1; });
  // a speaks again from where its sender last heard (nothing acknowledged):
  // once late is spent it is proved anew in late's place and goes on from
  // 2; its 0 and 1 are not delivered again.
  send(b, 2, 2);
  rig.drive();
  platform::sleep_ns(350'000'000);
  admit(a, 1);
  EXPECT_EQ(rig.receiver->session(3), nullptr);
  for (uint32_t q = 0; q < 4; ++q) send(a, 1, q);
  rig.drive_until(a, [&](const Frames&) { return delivered(1).size() >= 4; });
  EXPECT_EQ(delivered(1), (std::vector<uint64_t>{0, 1, 2, 3}));
  // b, silent the session silence, gives its place up whatever it holds.
  send(a, 1, 4);
  rig.drive();
  platform::sleep_ns(1'050'000'000);
  send(a, 1, 5);  // a heard: only b may give its place up
  admit(last, 4);
  EXPECT_EQ(rig.receiver->session(2), nullptr);
  EXPECT_NE(rig.receiver->session(1), nullptr);
}

TEST(SlidingReceiver, GapNacksListEveryGap) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  sender.send(rig.address, testing::source_frame(kSession, 0, 0, testing::item_of(0, 4), S));
  sender.send(rig.address, testing::source_frame(kSession, 21, 1, testing::item_of(21, 4), S));
  platform::sleep_ns(2'000'000);
  auto frames = rig.drive_until(sender, has_probe);
  echo_probes(sender, rig.address, frames);
  std::vector<uint32_t> expected;
  for (uint32_t q = 1; q <= 20; ++q) expected.push_back(q);
  frames = rig.drive_until(sender, [&](const Frames& f) {
    return nack_entries(f) == expected && count_of(f, kAckType) >= 2;
  });
  EXPECT_EQ(nack_entries(frames), expected);
  // ACKs: the next expected is 1, repeated every 10 ms; bit 19 holds 21.
  int acks = 0;
  for (auto& [d, from] : frames)
    if (d[0] == kAckType) {
      ++acks;
      auto a = parse_ack(d);
      EXPECT_EQ(a->next, 1u);
      EXPECT_EQ(*a->bitmap, uint64_t{1} << 19);
    }
  EXPECT_GE(acks, 2);
}

TEST(SlidingReceiver, HeadNacksSearchBackForTheStart) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  // The lowest and the anchor both 40, the span 16: 0, then 24 to 40.
  sender.send(rig.address, testing::source_frame(kSession, 40, 0, testing::item_of(40, 4), S));
  platform::sleep_ns(2'000'000);
  auto frames = rig.drive_until(sender, has_probe);
  echo_probes(sender, rig.address, frames);
  std::vector<uint32_t> expected{0};
  for (uint32_t q = 24; q <= 40; ++q) expected.push_back(q);
  frames = rig.drive_until(sender, [&](const Frames& f) { return nack_entries(f) == expected; });
  EXPECT_TRUE(rig.items.empty());
  EXPECT_EQ(nack_entries(frames), expected);
  // The start comes (a resend of 0): the head is found and items flow.
  for (uint32_t q = 0; q < 40; ++q) sender.send(rig.address, testing::source_frame(kSession, q, 1, testing::item_of(q, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 41u);
  EXPECT_EQ(rig.items[40].item, testing::item_of(40, 4));
}

// A sender that says from where it holds items is joined there at once,
// with no search: nothing is delivered before that item, however often a
// later one is resent first (a search would settle on it), and nothing
// before it is asked for.
TEST(SlidingReceiver, AStreamIsJoinedWhereItsSenderSaysItHolds) {
  const auto deliver_from = [](uint32_t held, uint32_t seen) {
    ReceiverRig rig;
    Peer sender;
    const size_t S = rig.receiver->symbol_bytes();
    auto send = [&](uint32_t q, uint32_t send_time) {
      sender.send(rig.address, testing::source_frame(kSession, q, send_time, testing::item_of(q, 4), S, held));
    };
    for (uint32_t t = 0; t < 4; ++t) {  // the seen one, sent again and again
      send(seen, t);
      platform::sleep_ns(2'000'000);
      echo_probes(sender, rig.address, rig.drive_for(sender, 10));
    }
    std::vector<uint32_t> expected;
    for (uint32_t q = held; q < seen; ++q) expected.push_back(q);
    const Frames asked = rig.drive_until(sender, [&](const Frames& f) { return nack_entries(f) == expected; });
    EXPECT_EQ(nack_entries(asked), expected) << held << " " << seen;
    EXPECT_TRUE(rig.items.empty()) << held << " " << seen;
    for (uint32_t q = held; q < seen; ++q) send(q, 9);
    platform::sleep_ns(2'000'000);
    rig.drive();
    ASSERT_EQ(rig.items.size(), seen - held + 1) << held << " " << seen;
    for (uint32_t q = held; q <= seen; ++q) EXPECT_EQ(rig.items[q - held].sequence, q);
  };
  deliver_from(0, 1);
  deliver_from(30, 40);
}

// Items the sender no longer holds were acknowledged to it by another
// receiver (an earlier one at this address): the session goes on from the
// oldest the sender holds rather than wait for them.
TEST(SlidingReceiver, ItemsTheSenderNoLongerHoldsAreNotWaitedFor) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  for (uint32_t q = 0; q < 5; ++q)
    sender.send(rig.address, testing::source_frame(kSession, q, q, testing::item_of(q, 4), S, 0));
  sender.send(rig.address, testing::source_frame(kSession, 20, 20, testing::item_of(20, 4), S, 10));
  platform::sleep_ns(2'000'000);
  const Frames asked = rig.drive_until(sender, [&](const Frames& f) { return !nack_entries(f).empty(); });
  EXPECT_EQ(nack_entries(asked).front(), 10u);
  ASSERT_EQ(rig.items.size(), 5u);
  for (uint32_t q = 10; q < 20; ++q)
    sender.send(rig.address, testing::source_frame(kSession, q, q, testing::item_of(q, 4), S, 10));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 16u);
  for (uint32_t i = 5; i < 16; ++i) EXPECT_EQ(rig.items[i].sequence, i + 5);
}

// A stream joined far past the sequences a session takes ahead of its next
// expected (0 until its head is found): the search goes from the first
// sequence seen, taking sources up to that limit ahead of it and less far
// behind it, and the lowest, resent twice, becomes the head.
TEST(SlidingReceiver, AStreamJoinedFarIntoItIsSearchedFromItsFirstSequence) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  const uint32_t first = 20'000;
  const auto ahead = static_cast<uint32_t>(RlcReceiverLimits{}.ahead);
  auto send = [&](uint32_t q, uint32_t send_time) {
    sender.send(rig.address, testing::source_frame(kSession, q, send_time, testing::item_of(q, 4), S));
  };
  const uint32_t lowest = first - ahead + 1;
  for (uint32_t q : {first, first + ahead, first + ahead + 1, lowest - 1, lowest}) send(q, 0);
  platform::sleep_ns(2'000'000);
  rig.drive();
  const RlcSession* s = rig.receiver->session(kSession);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->lowest, lowest);
  EXPECT_EQ(s->highest, first + ahead);
  send(lowest, 1);
  ASSERT_TRUE(testing::until([&] { rig.drive(); }, [&] { return s->expiries == 1; }, 60'000));
  send(lowest, 2);
  ASSERT_TRUE(testing::until([&] { rig.drive(); }, [&] { return !rig.items.empty(); }, 60'000));
  ASSERT_EQ(rig.items.size(), 1u);
  EXPECT_EQ(rig.items[0].item, testing::item_of(lowest, 4));
  EXPECT_EQ(rig.items[0].sequence, lowest);
  EXPECT_EQ(s->next_expected, lowest + 1);
}

TEST(SlidingReceiver, AnUnprovenPathGetsThreeTimesWhatItSent) {
  ReceiverRig rig(2);  // S = 4: a source frame is 21 bytes
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  uint64_t sent = 0;
  for (uint32_t q : {0u, 2u, 4u, 6u, 8u}) {
    Bytes f = testing::source_frame(kSession, q, q, testing::item_of(q, 2), S);
    sent += f.size();
    sender.send(rig.address, f);
  }
  platform::sleep_ns(2'000'000);
  auto frames = rig.drive_for(sender, 60);  // probes never echoed
  uint64_t back = 0;
  for (auto& [d, from] : frames) back += d.size();
  EXPECT_GT(back, 0u);
  EXPECT_LE(back, 3 * sent);
}

TEST(SlidingReceiver, RebaseCarriesItemsAcrossTheWrap) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  for (uint32_t q = 0; q < 3; ++q) sender.send(rig.address, testing::source_frame(kSession, q, q, testing::item_of(q, 6), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 3u);
  const uint64_t point = (uint64_t{1} << 32) - 2;
  rig.receiver->rebase(kSession, point);
  for (uint64_t q = point; q < point + 4; ++q)
    sender.send(rig.address, testing::source_frame(kSession, wire_sequence(q), 9, testing::item_of(static_cast<uint32_t>(q), 6), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  ASSERT_EQ(rig.items.size(), 7u);
  for (uint64_t q = point; q < point + 4; ++q)
    EXPECT_EQ(rig.items[3 + (q - point)].item, testing::item_of(static_cast<uint32_t>(q), 6));
  EXPECT_EQ(rig.receiver->session(kSession)->next_expected, point + 4);
}

TEST(SlidingReceiver, WaitTimeIsTwiceTheDelaySpread) {
  RlcSession s(1, 12, 16, 0);
  EXPECT_EQ(s.wait_time_us(), 1000.0);
  sensors::LossKind::classify_delay(s.delay, 5000);
  EXPECT_EQ(s.wait_time_us(), 1000.0);  // one sample
  sensors::LossKind::classify_delay(s.delay, 7000);
  EXPECT_EQ(s.wait_time_us(), 4000.0);
  sensors::LossKind::classify_delay(s.delay, 100000);
  EXPECT_EQ(s.wait_time_us(), 50000.0);
}

TEST(SlidingReceiver, PairGapLine) {
  RlcReceiverConfig c;
  c.max_item_size = 8;
  c.pair_debug = true;
  c.timings.idle_sleep_ns = 0;
  std::vector<std::string> lines;
  c.say = [&](const std::string& l) { lines.push_back(l); };
  platform::UdpSocket socket = testing::bound_socket();
  const SocketAddress at = testing::address_of(socket);
  RlcReceiver receiver(DemuxSocket::direct(std::move(socket)), std::move(c));
  Peer sender;
  const size_t S = receiver.symbol_bytes();
  for (uint32_t q = 0; q < 4200; ++q) {
    sender.send(at, testing::source_frame(kSession, q, q, testing::item_of(q, 4), S));
    if (q % 100 == 99) (void)receiver.drive_link();
  }
  ASSERT_TRUE(testing::until([&] { (void)receiver.drive_link(); }, [&] { return !lines.empty(); }));
  const std::string& l = lines.front();
  EXPECT_EQ(l.rfind("PAIRGAP n=", 0), 0u) << l;
  for (const char* part : {" us[min=", " p1=", " p5=", " p10=", " p25=", " p50=", " p75=", "] cap_at_p25=",
                           " EST_FED=", " Mbit (floored p25, ring="})
    EXPECT_NE(l.find(part), std::string::npos) << part << " in " << l;
  EXPECT_EQ(l.back(), ')');
}

// A send that fails ends the session's feedback for the drive; the items
// are delivered all the same, and the line is printed once in the
// receiver's life.
TEST(SlidingReceiver, FeedbackThatCannotGoOutIsReportedOnce) {
  auto queue = std::make_shared<DatagramQueue>();
  auto closed = std::make_shared<platform::UdpSocket>();  // no descriptor: every send fails
  RlcReceiverConfig c;
  c.max_item_size = 8;
  c.timings.idle_sleep_ns = 0;
  std::vector<std::string> lines;
  c.say = [&](const std::string& l) { lines.push_back(l); };
  RlcReceiver receiver(DemuxSocket::queued(queue, closed, nullptr), std::move(c));
  const SocketAddress from = testing::loopback(9);
  const size_t S = receiver.symbol_bytes();
  std::vector<DeliveredItem> items;
  for (uint32_t q = 0; q < 5; ++q) {
    const Bytes f = testing::source_frame(kSession, q, q, testing::item_of(q, 4), S);
    queue->push(f, from);
    auto got = receiver.drive_link();
    ASSERT_TRUE(got);
    for (auto& i : got.value()) items.push_back(std::move(i));
  }
  EXPECT_EQ(items.size(), 5u);
  EXPECT_GE(receiver.feedback_failures(), 5u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("quenzal: RLC session 1234605616436508552 could not be serviced: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" - its peer has not been told what this receiver is missing"), std::string::npos);
}

TEST(SlidingReceiver, ReportFigures) {
  EXPECT_EQ(report_loss_byte(50, 100), 50);
  EXPECT_EQ(report_loss_byte(128, 256), 128);
  EXPECT_EQ(report_loss_byte(2000, 1024), 255);
  EXPECT_EQ(report_capacity(std::vector<double>(32, 100.0), 1402), 118);
  EXPECT_EQ(report_capacity(std::vector<double>(31, 100.0), 1402), 0);
  double exact = 0;
  report_capacity(std::vector<double>(64, 5.0), 1402, &exact);
  EXPECT_DOUBLE_EQ(exact, 1472.0 * 8 / 12);  // gaps floored at 12 us
}

// ================================================================ a receiver polled seldom

// Drives that come further apart than a probe lives: a probe lost on the
// path goes again at the next drive, with the link's next frame.
uint64_t probe_nonce(const Frames& frames) {
  for (auto& [d, from] : frames)
    if (d[0] == kProbeType) return get_le<uint64_t>(d.data() + 9);
  return 0;
}

TEST(SlidingSlowPoller, TheFirstLinksLostChallengeGoesAgainAtTheNextDrive) {
  RlcReceiverConfig brief;
  brief.timings.probe_lifetime_ns = 50'000'000;
  ReceiverRig rig(100, brief);
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  sender.send(rig.address, testing::source_frame(kSession, 0, 0, testing::item_of(0, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  const Frames lost = sender.drain();
  ASSERT_TRUE(has_probe(lost));  // and lost on the path
  EXPECT_FALSE(rig.receiver->is_validated(sender.address));
  for (int round = 0; round < 2; ++round) {
    // Each drive a lifetime after the last: the challenge is made again and sent.
    platform::sleep_ns(80'000'000);
    sender.send(rig.address, testing::source_frame(kSession, 1 + round, 1, testing::item_of(1 + round, 4), S));
    platform::sleep_ns(2'000'000);
    rig.drive();
    const Frames again = sender.drain();
    ASSERT_TRUE(has_probe(again)) << "round " << round;
    EXPECT_NE(probe_nonce(again), probe_nonce(lost));
    if (round == 1) {
      platform::sleep_ns(80'000'000);  // the echo is read however old its probe is
      echo_probes(sender, rig.address, again);
    }
  }
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_TRUE(rig.receiver->is_validated(sender.address));
  EXPECT_EQ(rig.items.size(), 3u);
}

TEST(SlidingSlowPoller, ASecondLinksLostProbeGoesAgainAtTheNextDrive) {
  RlcReceiverConfig brief;
  brief.timings.probe_lifetime_ns = 50'000'000;
  ReceiverRig rig(100, brief);
  Peer first, second;
  const size_t S = rig.receiver->symbol_bytes();
  first.send(rig.address, testing::source_frame(kSession, 0, 0, testing::item_of(0, 4), S));
  const uint64_t other = kSession + 1;
  second.send(rig.address, testing::source_frame(other, 0, 0, testing::item_of(7, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  const Frames lost = second.drain();
  ASSERT_TRUE(has_probe(lost));
  // The next drive comes after the probe's lifetime, behind a frame of the
  // link: the probe goes again, with the same nonce, so that an echo of
  // the lost one's send would count too.
  platform::sleep_ns(80'000'000);
  second.send(rig.address, testing::source_frame(other, 1, 1, testing::item_of(8, 4), S));
  platform::sleep_ns(2'000'000);
  rig.drive();
  const Frames again = second.drain();
  ASSERT_TRUE(has_probe(again));
  EXPECT_EQ(probe_nonce(again), probe_nonce(lost));
  echo_probes(second, rig.address, again);
  platform::sleep_ns(2'000'000);
  rig.drive();
  EXPECT_EQ(rig.receiver->session_count(), 2u);
}

// Every NACK entry `frames` carries, and whether each NACK held at most
// `most` entries in ascending order.
std::vector<uint32_t> all_nack_entries(const Frames& frames, size_t most, bool* each_fits) {
  std::vector<uint32_t> out;
  *each_fits = true;
  for (auto& [d, from] : frames)
    if (d[0] == kNackType) {
      auto n = parse_nack(d);
      *each_fits = *each_fits && n->size() <= most && std::is_sorted(n->begin(), n->end());
      out.insert(out.end(), n->begin(), n->end());
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(SlidingSlowPoller, EveryGapIsAskedForInNacksOfFiftySevenAtMost) {
  ReceiverRig rig;
  Peer sender;
  const size_t S = rig.receiver->symbol_bytes();
  sender.send(rig.address, testing::source_frame(kSession, 0, 0, testing::item_of(0, 4), S));
  platform::sleep_ns(2'000'000);
  echo_probes(sender, rig.address, rig.drive_until(sender, has_probe));
  platform::sleep_ns(2'000'000);
  rig.drive();
  sender.drain();
  // 1 to 149 lost: all of them are asked for, not sixteen at a time.
  sender.send(rig.address, testing::source_frame(kSession, 150, 1, testing::item_of(150, 4), S));
  std::vector<uint32_t> gaps;
  for (uint32_t q = 1; q < 150; ++q) gaps.push_back(q);
  bool fits = false;
  const Frames frames = rig.drive_until(sender, [&](const Frames& f) { return all_nack_entries(f, 57, &fits) == gaps; });
  EXPECT_EQ(all_nack_entries(frames, 57, &fits), gaps);
  EXPECT_TRUE(fits);
}

// A sender waiting for its acknowledgements sends everything it holds
// again to a receiver it has heard from lately (one polled seldom, or one
// that dropped what came before it knew the link), each symbol no more
// often than its hold-off; to one never heard, the oldest and the newest.
TEST(SlidingSlowPoller, AWaitForAcknowledgementsResendsEverythingHeldToAReceiverThatAnswers) {
  RlcSenderTimings t;
  t.tail_floor_ns = t.tail_without_rtt_ns = 600'000'000'000;  // no tail resends here
  t.holdoff_without_rtt_ns = 10'000'000;
  SenderRig heard(100, t);
  heard.send_items(40);
  heard.frames();
  heard.feed(build_ack(2, 0, kSession));
  ASSERT_TRUE(heard.sender->wait_acked(40, 300'000'000));
  std::vector<uint32_t> resent = source_sequences(heard.frames());
  std::sort(resent.begin(), resent.end());
  resent.erase(std::unique(resent.begin(), resent.end()), resent.end());
  std::vector<uint32_t> held;
  for (uint32_t q = 2; q < 40; ++q) held.push_back(q);
  EXPECT_EQ(resent, held);

  SenderRig silent(100, t);
  silent.send_items(40);
  silent.frames();
  ASSERT_TRUE(silent.sender->wait_acked(40, 300'000'000));
  resent = source_sequences(silent.frames());
  ASSERT_FALSE(resent.empty());
  for (uint32_t q : resent) EXPECT_TRUE(q < 8 || q == 39) << q;
}

// A receiver that polls seldom asks for what it lacks only at its polls: a
// resend it asked for and lost on the path goes again on the tail timer,
// with the oldest and the newest, until it is acknowledged.
TEST(SlidingSlowPoller, WhatANackNamedGoesAgainOnTheTailTimer) {
  RlcSenderTimings quick;
  quick.tail_without_rtt_ns = 20'000'000;
  quick.holdoff_without_rtt_ns = 10'000'000;
  SenderRig rig(100, quick);
  rig.send_items(40);
  rig.frames();
  platform::sleep_ns(12'000'000);
  rig.feed(build_nack(std::vector<uint32_t>{20, 30}));
  std::vector<uint32_t> resent = source_sequences(rig.frames());
  ASSERT_GE(resent.size(), 2u);
  EXPECT_EQ(resent[0], 20u);
  EXPECT_EQ(resent[1], 30u);
  // Each firing sends those of them whose hold-off has passed.
  resent.clear();
  auto has = [&](uint32_t q) { return std::find(resent.begin(), resent.end(), q) != resent.end(); };
  ASSERT_TRUE(testing::until(
      [&] {
        platform::sleep_ns(1'000'000);
        ASSERT_TRUE(rig.sender->read_feedback());
        for (uint32_t q : source_sequences(rig.frames())) resent.push_back(q);
      },
      [&] { return has(20) && has(30); }));
  for (uint32_t q : resent) EXPECT_TRUE(q < 8 || q == 20 || q == 30 || q == 39) << q;
}

}  // namespace
}  // namespace qz::link
