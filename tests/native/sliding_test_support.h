// Helpers of the link tests: a raw UDP socket on 127.0.0.1 that plays the
// other end, frame builders, and a receiving end's collecting thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/udp.h"
#include "shared/link/demux.h"
#include "shared/link/formats.h"

namespace qz::link::testing {

using Bytes = std::vector<uint8_t>;

inline SocketAddress loopback(uint16_t port) {
  platform::Resolved r = platform::resolve_udp("127.0.0.1", port);
  EXPECT_FALSE(r.addresses.empty());
  return r.addresses.front();
}

inline platform::UdpSocket bound_socket() {
  auto s = platform::UdpSocket::open(SocketAddress::kIpv4);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.value.bind(loopback(0)), 0);
  EXPECT_EQ(s.value.set_nonblocking(true), 0);
  (void)s.value.set_receive_buffer(4 << 20);
  return std::move(s.value);
}

inline SocketAddress address_of(const platform::UdpSocket& s) {
  auto a = s.local_address();
  EXPECT_TRUE(a.ok());
  return a.value;
}

// The far end of a half under test.
struct Peer {
  platform::UdpSocket socket = bound_socket();
  SocketAddress address = address_of(socket);

  void send(const SocketAddress& to, std::span<const uint8_t> d) {
    auto sent = socket.send_to(d.data(), d.size(), to);
    EXPECT_TRUE(sent.ok()) << sent.error;
  }
  // Everything waiting now (after `settle_ms` of quiet).
  std::vector<std::pair<Bytes, SocketAddress>> drain(int settle_ms = 5) {
    std::vector<std::pair<Bytes, SocketAddress>> out;
    uint8_t buf[4096];
    for (;;) {
      auto got = socket.receive_from(buf, sizeof buf);
      if (!got.ok()) {
        if (socket.wait_readable(static_cast<uint64_t>(settle_ms) * 1'000'000) == 1) continue;
        return out;
      }
      out.emplace_back(Bytes(buf, buf + got.value.length), got.value.from);
    }
  }
};

inline Bytes item_of(uint32_t i, size_t size) {
  Bytes b(size);
  for (size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(i * 31 + k * 7);
  if (size >= 4) std::memcpy(b.data(), &i, 4);
  return b;
}

// A source frame; with `held_from`, one of a sender that says from where it
// holds items.
inline Bytes source_frame(uint64_t session, uint32_t seq, uint32_t send_time, const Bytes& item, size_t s,
                          std::optional<uint32_t> held_from = std::nullopt) {
  return build_source(session, seq, send_time, item, s, held_from);
}

inline uint64_t now_ms() { return platform::monotonic_ns() / 1'000'000; }

// Repeats `step` until `done` holds or `ms` pass; answers `done()`. The
// default bound is two minutes: what is waited for is another thread's or a
// timer's doing, which a busy machine can hold up for seconds.
template <class Step, class Done>
bool until(Step&& step, Done&& done, int ms = 120'000) {
  const uint64_t end = now_ms() + static_cast<uint64_t>(ms);
  while (!done()) {
    if (now_ms() > end) return false;
    step();
  }
  return true;
}

// A receiving end polled by a thread of its own, keeping what it delivers
// until stopped. The derived class opens its end, calls `start`, and calls
// `stop` in its destructor (the thread reaches the derived class's members).
template <class Item>
class Collecting {
 public:
  Collecting() = default;
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;
  ~Collecting() { stop(); }

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> g(mutex_);
    return items_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return items_.size();
  }

 protected:
  // Runs `poll` over and over on the thread; it answers what came in, or
  // nothing when the end failed (it has reported the failure; the thread
  // ends).
  void start(std::function<std::optional<std::vector<Item>>()> poll) {
    thread_ = std::thread([this, poll = std::move(poll)] {
      while (!stop_.load(std::memory_order_acquire)) {
        auto got = poll();
        if (!got) return;
        if (got->empty()) continue;
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& i : *got) items_.push_back(std::move(i));
      }
    });
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Item> items_;
  std::thread thread_;
};

}  // namespace qz::link::testing
