// The impairment proxy the link's tests stand on: it drops, duplicates,
// delays and rebinds as seeded, and says what it did.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "impair_proxy.h"

namespace qz::testing {
namespace {

struct Udp {
  int fd = -1;
  uint16_t port = 0;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Udp() { ::close(fd); }
  void send_to(uint16_t to, uint32_t value) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, &value, sizeof value, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The first `n` values received, or fewer when `deadline_ms` passes first.
  std::vector<std::pair<uint32_t, uint16_t>> first(size_t n, int deadline_ms) const {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Short quiet spells: the loop ends as soon as `n` have come, not after
      // a whole deadline of silence behind them.
      auto part = drain(static_cast<int>(std::min<int64_t>(left.count(), 20)));
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  // Values received until `quiet_ms` pass with nothing, with their source ports.
  std::vector<std::pair<uint32_t, uint16_t>> drain(int quiet_ms) const {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return out;
      uint32_t v = 0;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      if (::recvfrom(fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&from), &n) == sizeof v)
        out.emplace_back(v, ntohs(from.sin_port));
    }
  }
};

std::vector<std::pair<uint32_t, uint16_t>> run_through(const ImpairSettings& s, uint32_t count, std::string* said) {
  Udp target, client;
  auto proxy = ImpairProxy::start(target.port, s);
  EXPECT_TRUE(proxy != nullptr);
  // The target reads while the client sends: a socket buffer left to fill
  // would drop what the proxy forwarded.
  std::vector<std::pair<uint32_t, uint16_t>> got;
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto part = target.drain(200);
      got.insert(got.end(), part.begin(), part.end());
      if (!part.empty() || !sent.load()) continue;
      // Done once every datagram the client sent is accounted for and each
      // one forwarded has arrived, however slowly the proxy ran (the
      // deadline: one lost on its way into the proxy is never accounted).
      const ImpairCounts c = proxy->counts();
      if ((c.forwarded + c.dropped == count + c.duplicated && c.forwarded == got.size()) ||
          std::chrono::steady_clock::now() > give_up)
        return;
    }
  });
  for (uint32_t i = 0; i < count; ++i) {
    client.send_to(proxy->port(), i);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sent.store(true);
  reader.join();
  // What comes back reaches the client.
  sockaddr_in back{};
  back.sin_family = AF_INET;
  back.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!got.empty()) {
    back.sin_port = htons(got.back().second);
    uint32_t v = 77;
    ::sendto(target.fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&back), sizeof back);
    // However slowly the proxy runs: the one answer, then nothing more.
    auto echoed = client.first(1, 60'000);
    const auto more = client.drain(50);
    echoed.insert(echoed.end(), more.begin(), more.end());
    EXPECT_EQ(echoed.size(), 1u);
  }
  proxy->stop();
  const ImpairCounts c = proxy->counts();
  EXPECT_EQ(c.forwarded, got.size());
  EXPECT_EQ(c.forwarded + c.dropped, count + c.duplicated);
  *said = proxy->summary();
  return got;
}

TEST(ImpairProxy, DropsAsSeededAndSaysSo) {
  ImpairSettings s;
  s.seed = 42;
  s.loss = 0.2;
  std::string said;
  auto first = run_through(s, 2000, &said);
  EXPECT_NE(said.find("impair seed=42 loss=0.200"), std::string::npos) << said;
  EXPECT_GT(first.size(), 1400u);
  EXPECT_LT(first.size(), 1800u);
  auto second = run_through(s, 2000, &said);
  std::vector<uint32_t> a, b;
  for (auto& [v, p] : first) a.push_back(v);
  for (auto& [v, p] : second) b.push_back(v);
  EXPECT_EQ(a, b);  // the same seed drops the same datagrams
}

TEST(ImpairProxy, BurstsDuplicatesDelaysAndRebinds) {
  ImpairSettings s;
  s.seed = 7;
  s.burst_enter = 0.01;
  s.burst_leave = 0.125;  // bursts of 8 on average
  s.duplicate = 0.02;
  s.delay_us = 500;
  s.jitter_us = 3000;
  s.rebind_every = 500;
  std::string said;
  auto got = run_through(s, 2000, &said);
  std::map<uint32_t, int> seen;
  std::set<uint16_t> ports;
  bool reordered = false;
  for (size_t i = 0; i < got.size(); ++i) {
    ++seen[got[i].first];
    ports.insert(got[i].second);
    if (i > 0 && got[i].first < got[i - 1].first) reordered = true;
  }
  int twice = 0;
  for (auto& [v, n] : seen) twice += n == 2;
  EXPECT_GT(twice, 0) << said;
  EXPECT_TRUE(reordered) << said;
  EXPECT_GE(ports.size(), 3u) << said;  // a new upstream port every 500
  EXPECT_LT(seen.size(), 2000u) << said;  // some bursts
}

TEST(ImpairProxy, LossChangesWhileRunningAndReturnsAreDelayed) {
  Udp target, client;
  ImpairSettings s;
  s.seed = 3;
  s.return_delay_us = 200;
  auto proxy = ImpairProxy::start(target.port, s);
  ASSERT_TRUE(proxy != nullptr);
  // Each lot is sent once the one before is wholly accounted for, so the
  // loss in force is the one set before it.
  auto lot = [&](uint32_t from, double loss) {
    proxy->set_loss(loss);
    const ImpairCounts before = proxy->counts();
    for (uint32_t i = from; i < from + 100; ++i) client.send_to(proxy->port(), i);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const ImpairCounts c = proxy->counts();
      if (c.forwarded + c.dropped - before.forwarded - before.dropped == 100 ||
          std::chrono::steady_clock::now() > give_up)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  lot(0, 0.0);
  lot(100, 1.0);
  lot(200, 0.0);
  auto got = target.first(200, 60'000);
  const auto more = target.drain(50);
  got.insert(got.end(), more.begin(), more.end());
  std::vector<uint32_t> values;
  for (auto& [v, p] : got) values.push_back(v);
  std::sort(values.begin(), values.end());
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 100; ++i) want.push_back(i);
  for (uint32_t i = 200; i < 300; ++i) want.push_back(i);
  EXPECT_EQ(values, want) << proxy->summary();
  // What comes back goes through the delay line, unimpaired.
  sockaddr_in back{};
  back.sin_family = AF_INET;
  back.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  back.sin_port = htons(got.back().second);
  const uint32_t v = 77;
  ::sendto(target.fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&back), sizeof back);
  EXPECT_EQ(client.first(1, 60'000).size(), 1u);
  proxy->stop();
  const ImpairCounts c = proxy->counts();
  EXPECT_EQ(c.dropped, 100u);
  EXPECT_EQ(c.returned, 1u);
  EXPECT_EQ(c.delayed, 1u);  // only the return had a delay
  EXPECT_NE(proxy->summary().find("loss=0.000"), std::string::npos);
}

TEST(ImpairProxy, ADelaySpikeIsOvertaken) {
  Udp target, client;
  ImpairSettings s;
  auto proxy = ImpairProxy::start(target.port, s);
  ASSERT_TRUE(proxy != nullptr);
  proxy->set_delay_us(1'000'000);
  client.send_to(proxy->port(), 1);
  // Once the first is held, the delay falls and the second goes at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (proxy->counts().delayed == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  proxy->set_delay_us(0);
  client.send_to(proxy->port(), 2);
  auto got = target.first(2, 60'000);
  ASSERT_EQ(got.size(), 2u) << proxy->summary();
  EXPECT_EQ(got[0].first, 2u);
  EXPECT_EQ(got[1].first, 1u);
}

}  // namespace
}  // namespace qz::testing
