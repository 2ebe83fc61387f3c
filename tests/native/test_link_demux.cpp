// The demultiplexer of a link end over loopback: routing by first byte,
// probe echoes, beacons and their bounds, code-switch frames, queue bounds,
// queue-mode and direct sockets, and a reader racing its consumers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/link/demux.h"
#include "shared/link/formats.h"
#include "test_support.h"

namespace qz::link {
namespace {

using Buf = std::vector<uint8_t>;
using platform::UdpSocket;

// Lines the reader says, kept for the test.
struct Lines {
  std::mutex m;
  std::vector<std::string> said;
  LineSink sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      said.push_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(m);
    return said;
  }
};

// Waits (generously: two minutes, past any stall of a busy machine) until
// `ready` holds; false if it never did.
template <class F>
bool eventually(F&& ready, int ms = 120'000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A plain socket on the loopback standing for a peer.
struct Peer {
  UdpSocket socket;
  SocketAddress address;

  explicit Peer(const std::string& host = "127.0.0.1") {
    auto bound = bind_udp(host, 0);
    EXPECT_TRUE(bound.ok());
    socket = std::move(bound.value());
    address = socket.local_address().value;
  }
  void send(const Buf& d, const SocketAddress& to) { ASSERT_TRUE(socket.send_to(d.data(), d.size(), to).ok()); }
  // The next datagram within `ms`, or nothing.
  std::optional<Buf> receive(int ms = 5'000) {
    if (socket.wait_readable(uint64_t(ms) * 1'000'000) != 1) return std::nullopt;
    Buf b(4096);
    auto got = socket.receive_from(b.data(), b.size());
    if (!got.ok()) return std::nullopt;
    b.resize(got.value.length);
    return b;
  }
};

struct End {
  Lines lines;  // outlives the reader, which says into it
  std::unique_ptr<DemuxEnd> end;
  SocketAddress address;

  explicit End(DemuxRole role, std::optional<SocketAddress> peer = std::nullopt, DemuxTimings timings = {},
               DemuxLimits limits = {}, const std::string& host = "127.0.0.1",
               std::optional<uint64_t> session = std::nullopt) {
    auto bound = bind_link_socket(host, 0);
    EXPECT_TRUE(bound.ok());
    address = bound.value().local_address().value;
    auto link = std::make_shared<UdpSocket>(std::move(bound.value()));
    auto started = DemuxEnd::start(link, DemuxConfig{role, peer, timings, limits, lines.sink(), session});
    EXPECT_TRUE(started.ok());
    end = std::move(started.value());
  }
  DatagramQueue& q(DemuxQueue w) { return end->queue(w); }
};

template <size_t N>
Buf buf_of(const std::array<uint8_t, N>& a) {
  return Buf(a.begin(), a.end());
}

Buf datagram(uint8_t type, size_t n) {
  Buf d(n, 0x5a);
  if (n > 0) d[0] = type;
  return d;
}

// ---------------------------------------------------------------- routing

struct Route {
  uint8_t type;
  size_t length;
  int queue;  // 0 block, 1 sliding, -1 discarded
};

TEST(Demux, RoutesByTheFirstByte) {
  End r(DemuxRole::Receiver);
  Peer p;
  const std::vector<Route> routes{
      {1, 20, 0},  {4, 3, 0},   {10, 30, 1}, {11, 25, 1}, {12, 5, 1},  {13, 13, 1}, {14, 8, 1},
      {15, 1, 1},  {16, 2, 1},  {17, 3, 1},  {18, 16, 1}, {19, 17, 1}, {2, 5, -1},  {0, 0, -1},
      {3, 1, -1},  {7, 4, -1},  {20, 9, -1}, {255, 2, -1}, {8, 9, -1},  {9, 9, -1},
  };
  for (const Route& route : routes) p.send(datagram(route.type, route.length), r.address);
  // A closing datagram on each queue: once both are in, everything was read.
  p.send(datagram(1, 1), r.address);
  p.send(datagram(10, 1), r.address);
  std::vector<ReceivedDatagram> block, sliding;
  ASSERT_TRUE(eventually([&] {
    while (auto d = r.q(DemuxQueue::Block).pop()) block.push_back(*d);
    while (auto d = r.q(DemuxQueue::Sliding).pop()) sliding.push_back(*d);
    return !block.empty() && block.back().bytes.size() == 1 && !sliding.empty() && sliding.back().bytes.size() == 1;
  }));
  std::vector<Buf> want_block, want_sliding;
  for (const Route& route : routes) {
    if (route.queue == 0) want_block.push_back(datagram(route.type, route.length));
    if (route.queue == 1) want_sliding.push_back(datagram(route.type, route.length));
  }
  want_block.push_back(datagram(1, 1));
  want_sliding.push_back(datagram(10, 1));
  ASSERT_EQ(block.size(), want_block.size());
  ASSERT_EQ(sliding.size(), want_sliding.size());
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i].bytes, want_block[i]) << i;
  for (size_t i = 0; i < sliding.size(); ++i) EXPECT_EQ(sliding[i].bytes, want_sliding[i]) << i;
  EXPECT_EQ(block[0].from, p.address);
  // Only the first discarded datagram of the reader's life is said.
  EXPECT_EQ(r.lines.all(), std::vector<std::string>{"quenzal: demux has no route for a datagram from " +
                                                    p.address.display() + ", first byte 2, 5 bytes - it is being discarded"});
  EXPECT_EQ(r.end->shared().beacon_source.load(), 5u);  // types 1, 10, 11 and the two closing ones
}

TEST(Demux, LongDatagramsAreCutToTheBuffer) {
  End r(DemuxRole::Receiver);
  Peer p;
  p.send(datagram(10, 3000), r.address);
  std::optional<ReceivedDatagram> got;
  ASSERT_TRUE(eventually([&] { return (got = r.q(DemuxQueue::Sliding).pop()).has_value(); }));
  EXPECT_EQ(got->bytes, datagram(10, kReceiveBufferBytes));
}

TEST(Demux, ProbesAreEchoedAtOnce) {
  End s(DemuxRole::Sender);
  Peer p;
  Buf probe = buf_of(build_probe(0x1122334455667788, 42));
  p.send(probe, s.address);
  auto echo = p.receive();
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->size(), 17u);
  EXPECT_EQ((*echo)[0], 19);
  EXPECT_TRUE(std::equal(echo->begin() + 1, echo->end(), probe.begin() + 1));
  // A longer probe gets the 17-byte echo; a shorter one is routed, unanswered.
  Buf longer = probe;
  longer.resize(40, 1);
  p.send(longer, s.address);
  echo = p.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), 17u);
  p.send(Buf(probe.begin(), probe.begin() + 16), s.address);
  std::optional<ReceivedDatagram> routed;
  ASSERT_TRUE(eventually([&] { return (routed = s.q(DemuxQueue::Sliding).pop()).has_value(); }));
  EXPECT_EQ(routed->bytes.size(), 16u);
  EXPECT_FALSE(p.receive(30));
  EXPECT_EQ(s.q(DemuxQueue::Sliding).size(), 0u);
}

// Every probe is echoed; at the sending end the peer's probe of the end's
// sliding link then goes on into the sliding queue, behind what came before
// it, so that the half learns in order that the receiver has heard it.
TEST(Demux, TheSendingEndPassesOnItsPeersProbeOfItsLink) {
  constexpr uint64_t kLink = 0x1122334455667788;
  Peer peer, stranger;
  End s(DemuxRole::Sender, peer.address, {}, {}, "127.0.0.1", kLink);
  const Buf ack = buf_of(build_ack(5, 0, kLink));
  const Buf ours = buf_of(build_probe(kLink, 3));
  stranger.send(buf_of(build_probe(kLink, 1)), s.address);
  ASSERT_TRUE(stranger.receive());
  peer.send(buf_of(build_probe(kLink + 1, 2)), s.address);
  ASSERT_TRUE(peer.receive());
  peer.send(ack, s.address);
  peer.send(ours, s.address);
  ASSERT_TRUE(peer.receive());  // the echo leaves before the probe is queued
  std::vector<Buf> queued;
  ASSERT_TRUE(eventually([&] {
    while (auto d = s.q(DemuxQueue::Sliding).pop()) queued.push_back(d->bytes);
    return queued.size() >= 2;
  }));
  EXPECT_EQ(queued, (std::vector<Buf>{ack, ours}));
}

TEST(Demux, CodeSwitchFramesAtEachEnd) {
  End r(DemuxRole::Receiver);
  Peer p;
  Buf sw = buf_of(build_code_switch(1234, false));
  sw[9] = 7;
  p.send(Buf(sw.begin(), sw.begin() + 9), r.address);  // 9 bytes: unroutable
  p.send(sw, r.address);
  std::vector<CodeSwitchAnnouncement> got;
  ASSERT_TRUE(eventually([&] { return !(got = r.end->take_switches()).empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].point, 1234u);
  EXPECT_EQ(got[0].code, 1);
  EXPECT_EQ(got[0].from, p.address);
  EXPECT_FALSE(got[0].link);
  EXPECT_TRUE(r.end->take_switches().empty());
  EXPECT_EQ(r.lines.all().size(), 1u);
  EXPECT_NE(r.lines.all()[0].find("first byte 9, 9 bytes"), std::string::npos);

  // At the sending end a code-switch frame is a stray of another link (a
  // sender announcing to a port a receiver had): dropped without a word.
  // The datagram after it, of a type no end sends, is the first said.
  End s(DemuxRole::Sender, p.address);
  p.send(sw, s.address);
  p.send(Buf{2, 0}, s.address);
  ASSERT_TRUE(eventually([&] { return !s.lines.all().empty(); }));
  EXPECT_EQ(s.lines.all(), std::vector<std::string>{"quenzal: demux has no route for a datagram from " +
                                                    p.address.display() + ", first byte 2, 2 bytes - it is being discarded"});
  EXPECT_TRUE(s.end->take_switches().empty());
}

TEST(Demux, TheSendingEndTakesBeaconsOnlyFromItsPeer) {
  // A beacon from another address is a stray (a receiver beacons to an
  // address for half a minute after the sender there has gone, and this
  // port may have been one): not taken, and nothing said. The first line
  // is the short beacon's, which no end sends.
  Peer peer, stranger;
  End s(DemuxRole::Sender, peer.address);
  stranger.send(buf_of(build_beacon(99)), s.address);
  peer.send(buf_of(build_beacon(7)), s.address);
  ASSERT_TRUE(eventually([&] { return s.end->shared().beacon_sink.load() == 7; }));
  peer.send(Buf{8, 1, 2, 3}, s.address);  // short: unroutable, the sink keeps its value
  peer.send(buf_of(build_beacon(8)), s.address);
  ASSERT_TRUE(eventually([&] { return s.end->shared().beacon_sink.load() == 8; }));
  EXPECT_EQ(s.lines.all(), std::vector<std::string>{"quenzal: demux has no route for a datagram from " +
                                                    peer.address.display() + ", first byte 8, 4 bytes - it is being discarded"});
  // At the receiving end a beacon is a stray too.
  End r(DemuxRole::Receiver);
  peer.send(buf_of(build_beacon(7)), r.address);
  peer.send(Buf{2, 0, 0}, r.address);
  ASSERT_TRUE(eventually([&] { return !r.lines.all().empty(); }));
  EXPECT_EQ(r.lines.all(), std::vector<std::string>{"quenzal: demux has no route for a datagram from " +
                                                    peer.address.display() + ", first byte 2, 3 bytes - it is being discarded"});
}

// ---------------------------------------------------------------- beacons

DemuxTimings fast_beacons(uint64_t silence_ms = 30'000) {
  DemuxTimings t;
  t.beacon_interval_ns = 2'000'000;
  t.source_silence_ns = silence_ms * 1'000'000;
  return t;
}

TEST(Beacons, EachSourceHearsItsOwnCount) {
  End r(DemuxRole::Receiver, std::nullopt, fast_beacons());
  Peer a, b, quiet;
  for (int i = 0; i < 3; ++i) a.send(datagram(10, 100), r.address);
  for (int i = 0; i < 5; ++i) b.send(datagram(1, 100), r.address);
  quiet.send(datagram(12, 100), r.address);  // feedback only: never beaconed
  auto last_count = [](Peer& p, uint64_t want) {
    for (;;) {
      auto got = p.receive();
      if (!got) return false;
      EXPECT_EQ(got->size(), 9u);
      if (parse_beacon(*got) == want) return true;
    }
  };
  EXPECT_TRUE(last_count(a, 3));
  EXPECT_TRUE(last_count(b, 5));
  EXPECT_FALSE(quiet.receive(50));
  EXPECT_EQ(r.end->shared().beacon_source.load(), 8u);
}

TEST(Beacons, RepliesStayWithinThreeTimesWhatASourceSent) {
  End r(DemuxRole::Receiver, std::nullopt, fast_beacons());
  Peer p;
  p.send(datagram(1, 30), r.address);  // 90 bytes of replies: ten beacons
  ASSERT_TRUE(eventually([&] { return r.end->shared().beacons_sent.load() == 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // twenty intervals more
  EXPECT_EQ(r.end->shared().beacons_sent.load(), 10u);
  // An echo to it counts as well: 17 bytes in, 17 out, and two more beacons
  // fit in the 34 bytes of room the probe adds.
  p.send(buf_of(build_probe(1, 2)), r.address);
  ASSERT_TRUE(eventually([&] { return r.end->shared().beacons_sent.load() == 13; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(r.end->shared().beacons_sent.load(), 13u);
  int received = 0;
  while (p.receive(20)) ++received;
  EXPECT_EQ(received, 14);  // thirteen beacons and the echo
}

TEST(Beacons, ASilentSourceIsDroppedAndComesBackAnew) {
  End r(DemuxRole::Receiver, std::nullopt, fast_beacons(/*silence_ms=*/50));
  Peer p;
  // A beacon shows the source listed: a look at the count of sources could
  // fall after the 50 ms it stays listed, on a busy machine. A reader kept
  // from running for longer than that may drop the source before its first
  // beacon; the source then sends again, as a live one would.
  auto heard_after = [&](int datagrams) -> std::optional<Buf> {
    for (int attempt = 0; attempt < 50; ++attempt) {
      for (int i = 0; i < datagrams; ++i) p.send(datagram(11, 60), r.address);
      if (auto got = p.receive(2'000)) return got;
      if (!eventually([&] { return r.end->shared().sources.load() == 0; })) return std::nullopt;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(heard_after(40));
  ASSERT_TRUE(eventually([&] { return r.end->shared().sources.load() == 0; }));
  while (p.receive(10)) {
  }
  EXPECT_FALSE(p.receive(30));  // no further beacons
  std::optional<Buf> got = heard_after(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_beacon(*got), 1u);  // listed anew, counted anew
}

TEST(Beacons, NoSourcesNoBeacons) {
  End r(DemuxRole::Receiver, std::nullopt, fast_beacons());
  Peer p;
  p.send(datagram(4, 10), r.address);
  ASSERT_TRUE(eventually([&] { return r.q(DemuxQueue::Block).size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.end->shared().beacons_sent.load(), 0u);
  EXPECT_FALSE(p.receive(10));
}

// ---------------------------------------------------------------- bounds

TEST(Bounds, FullQueuesDropAndSayItOncePerRun) {
  DemuxLimits limits;
  limits.queue_datagrams = 4;
  limits.queue_bytes = 1000;
  End r(DemuxRole::Receiver, std::nullopt, {}, limits);
  Peer p;
  auto settle = [&](DatagramQueue& q, uint64_t total) {
    return eventually([&] { return q.size() + q.dropped() == total; });
  };
  for (int i = 0; i < 10; ++i) p.send(datagram(4, 10), r.address);
  ASSERT_TRUE(settle(r.q(DemuxQueue::Block), 10));
  EXPECT_EQ(r.q(DemuxQueue::Block).size(), 4u);
  EXPECT_EQ(r.q(DemuxQueue::Block).dropped(), 6u);
  const std::string full = "quenzal: demux block queue is full - datagrams are dropped until it is read";
  ASSERT_TRUE(eventually([&] { return !r.lines.all().empty(); }));  // said once the drop is counted
  EXPECT_EQ(r.lines.all(), std::vector<std::string>{full});
  while (r.q(DemuxQueue::Block).pop()) {
  }
  for (int i = 0; i < 10; ++i) p.send(datagram(4, 10), r.address);
  ASSERT_TRUE(settle(r.q(DemuxQueue::Block), 16));
  ASSERT_TRUE(eventually([&] { return r.lines.all().size() == 2; }));
  EXPECT_EQ(r.lines.all(), (std::vector<std::string>{full, full}));

  // The byte bound: two 400-byte datagrams fit in 1000 bytes, a third does not.
  for (int i = 0; i < 3; ++i) p.send(datagram(10, 400), r.address);
  ASSERT_TRUE(settle(r.q(DemuxQueue::Sliding), 3));
  EXPECT_EQ(r.q(DemuxQueue::Sliding).size(), 2u);
  EXPECT_EQ(r.q(DemuxQueue::Sliding).bytes(), 800u);
  ASSERT_TRUE(eventually([&] { return r.lines.all().size() == 3; }));
  EXPECT_EQ(r.lines.all().back(), "quenzal: demux sliding queue is full - datagrams are dropped until it is read");
}

// Many source ports, random datagrams: the source list, the queues and the
// replies stay within their bounds and the reader survives every input.
TEST(Bounds, AFloodOfSourcesAndRandomDatagrams) {
  DemuxLimits limits;
  limits.queue_datagrams = 64;
  limits.queue_bytes = 16'384;
  limits.sources = 16;
  End r(DemuxRole::Receiver, std::nullopt, fast_beacons(), limits);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 48; ++i) peers.push_back(std::make_unique<Peer>());
  std::mt19937_64 rng(77);
  std::vector<size_t> bytes_from(peers.size(), 0);
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < peers.size(); ++i) {
      Buf d(rng() % 2100);
      for (auto& b : d) b = uint8_t(rng());
      if (!d.empty() && rng() % 2) d[0] = uint8_t(rng() % 20);
      if (round == 0) d = datagram(1, 9);  // every port a data source once
      peers[i]->send(d, r.address);
      bytes_from[i] += std::min<size_t>(d.size(), kReceiveBufferBytes);
    }
    EXPECT_LE(r.end->shared().sources.load(), 16u);
    EXPECT_LE(r.q(DemuxQueue::Block).size(), 64u);
    EXPECT_LE(r.q(DemuxQueue::Sliding).bytes(), 16'384u);
  }
  ASSERT_TRUE(eventually([&] { return r.end->shared().beacons_sent.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.end->shared().sources.load(), 16u);
  EXPECT_TRUE(r.end->alive());
  // Every reply a port got stays within three times what it sent.
  for (size_t i = 0; i < peers.size(); ++i) {
    size_t replies = 0;
    while (auto got = peers[i]->receive(1)) replies += got->size();
    EXPECT_LE(replies, 3 * bytes_from[i]) << i;
  }
}

// ---------------------------------------------------------------- sockets

TEST(DemuxSocket, QueueModeSendsToItsPeerAndCountsDataOnceSent) {
  End s(DemuxRole::Sender);
  Peer p;
  DemuxSocket block = s.end->socket(DemuxQueue::Block, /*count_sent=*/true);
  auto refused = block.send(Buf{1, 2, 3});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(refused.error().display(), "demux send before connect");
  EXPECT_EQ(s.end->data_sent(), 0u);

  ASSERT_TRUE(block.connect(p.address).ok());
  EXPECT_EQ(block.peer(), p.address);
  for (uint8_t type : {1, 4, 10, 11, 12, 13}) ASSERT_TRUE(block.send(datagram(type, 20)).ok());
  ASSERT_TRUE(block.send(Buf{}).ok());
  EXPECT_EQ(s.end->data_sent(), 3u);
  for (uint8_t type : {1, 4, 10, 11, 12, 13}) {
    auto got = p.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], type);
  }
  // Not counting: a socket made without the counter.
  DemuxSocket quiet = s.end->socket(DemuxQueue::Sliding, false);
  ASSERT_TRUE(quiet.connect(p.address).ok());
  ASSERT_TRUE(quiet.send(datagram(10, 5)).ok());
  EXPECT_EQ(s.end->data_sent(), 3u);
}

// Runs of equal sizes leave as one segmented buffer; every datagram
// arrives whole and in order, and data datagrams are counted once.
TEST(DemuxSocket, ManyDatagramsInOneCall) {
  End s(DemuxRole::Sender);
  Peer p;
  DemuxSocket block = s.end->socket(DemuxQueue::Block, true);
  ASSERT_TRUE(block.connect(p.address).ok());
  std::vector<Buf> frames{datagram(1, 100), datagram(1, 100), datagram(4, 50), datagram(1, 100), datagram(1, 100),
                          datagram(1, 100), datagram(13, 30)};
  for (int i = 0; i < 70; ++i) frames.push_back(datagram(10, 64));  // more than one call holds
  std::vector<std::span<const uint8_t>> views(frames.begin(), frames.end());
  size_t at = 0;
  while (at < views.size()) {
    auto sent = block.send_many(std::span(views).subspan(at));
    ASSERT_TRUE(sent.ok());
    ASSERT_GE(sent.value(), 1u);
    at += sent.value();
  }
  for (const Buf& want : frames) EXPECT_EQ(p.receive(), want);
  EXPECT_EQ(s.end->data_sent(), 75u);
}

TEST(DemuxSocket, QueueModeReceivesOrSaysEmpty) {
  End r(DemuxRole::Receiver);
  DemuxSocket sliding = r.end->socket(DemuxQueue::Sliding, false);
  Buf buffer(8);
  auto empty = sliding.recv_from(buffer);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(empty.error().display(), "demux queue empty");
  Peer p;
  p.send(datagram(13, 13), r.address);
  Result<DemuxSocket::Received, IoFailure> got = err(IoFailure::kind_only(IoErrorKind::Other));
  ASSERT_TRUE(eventually([&] { return (got = sliding.recv(buffer)).ok(); }));
  EXPECT_EQ(got.value().length, 8u);  // cut to the buffer
  EXPECT_EQ(got.value().from, p.address);
  EXPECT_EQ(buffer, datagram(13, 8));
}

TEST(DemuxSocket, DirectModeAndBinding) {
  auto any = bind_any_udp();
  ASSERT_TRUE(any.ok());
  SocketAddress local = any.value().local_address().value;
  EXPECT_EQ(local.host(), "0.0.0.0");
  EXPECT_NE(local.port, 0);
  auto nowhere = bind_udp("", 0);
  EXPECT_FALSE(nowhere.ok());

  Peer p;
  auto bound = bind_udp("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  SocketAddress mine = bound.value().local_address().value;
  DemuxSocket direct = open_datagram_socket(std::move(bound.value()));
  EXPECT_FALSE(direct.is_queue());
  ASSERT_TRUE(direct.connect(p.address).ok());
  ASSERT_TRUE(direct.send(Buf{10, 1, 2}).ok());
  EXPECT_EQ(p.receive(), (Buf{10, 1, 2}));
  p.send(Buf{13, 4}, mine);
  Buf buffer(16);
  ASSERT_TRUE(eventually([&] {
    auto got = direct.recv_from(buffer);
    return got.ok() && got.value().length == 2 && got.value().from == p.address;
  }));
}

TEST(DemuxSocket, IPv6Loopback) {
  auto probe = bind_udp("::1", 0);
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().display();
  End r(DemuxRole::Receiver, std::nullopt, {}, {}, "::1");
  Peer p("::1");
  p.send(datagram(2, 3), r.address);
  ASSERT_TRUE(eventually([&] { return !r.lines.all().empty(); }));
  EXPECT_EQ(r.lines.all()[0], "quenzal: demux has no route for a datagram from [::1]:" +
                                  std::to_string(p.address.port) + ", first byte 2, 3 bytes - it is being discarded");
}

// ---------------------------------------------------------------- threads

// The reader feeds the sliding queue while two consumers take from it:
// every datagram arrives once, and each consumer sees them in order.
TEST(Threads, ReaderAndConsumersRace) {
  End r(DemuxRole::Receiver);
  Peer p;
  constexpr uint32_t kCount = 6'000;
  std::atomic<uint32_t> taken{0};
  std::vector<std::vector<uint32_t>> seen(2);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&, c] {
      DemuxSocket s = r.end->socket(DemuxQueue::Sliding, false);
      Buf buffer(64);
      while (taken.load() < kCount) {
        auto got = s.recv_from(buffer);
        if (!got.ok()) {
          qz::testing::idle_for_peer();
          continue;
        }
        seen[c].push_back(get_le<uint32_t>(buffer.data() + 1));
        taken.fetch_add(1);
      }
    });
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    // Paced by the consumers, so the kernel's buffer never overflows.
    while (i >= taken.load() + 256) qz::testing::idle_for_peer();
    Buf d(5);
    d[0] = 10;
    put_le<uint32_t>(d.data() + 1, i);
    p.send(d, r.address);
  }
  for (auto& t : consumers) t.join();
  std::vector<uint32_t> all;
  for (auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(all[i], i);
}

TEST(Threads, StopEndsTheReaderPromptly) {
  End r(DemuxRole::Receiver);
  EXPECT_TRUE(r.end->alive());
  r.end->stop();
  EXPECT_FALSE(r.end->alive());
  r.end->stop();  // once only
  EXPECT_TRUE(r.lines.all().empty());
}

}  // namespace
}  // namespace qz::link
