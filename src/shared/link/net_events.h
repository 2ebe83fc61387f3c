// NetEventsWatcher: a thread named "net-events" that listens to the
// system's routing socket and publishes, in a small shared record, how many
// routing messages arrived, when the last one came, and the MTU of the
// interface the link most likely uses. Readers load the record's fields
// without locks; the watcher never calls into them.
//
//   auto w = NetEventsWatcher::start(std::nullopt);
//   w.events()->events.load(std::memory_order_relaxed);
//   // dropping w stops the thread within one receive time-out (250 ms)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sized_thread.h"
#include "shared/link/demux.h"

namespace qz::link {

struct NetEvents {
  uint64_t start_ns = 0;                      // monotonic instant the watcher was made
  std::atomic<uint64_t> events{0};            // routing messages received
  std::atomic<uint64_t> last_event_ns{0};     // from start to the latest message; 0 before any
  std::atomic<uint32_t> mtu{0};               // the chosen interface's MTU, 1..65535; 0 unknown
  std::atomic<uint8_t> seen{0};               // 1 once any message has arrived
};

struct NetEventsTimings {
  uint64_t receive_timeout_ns = 250'000'000;  // how long a stop can go unseen
};

class NetEventsWatcher {
 public:
  static constexpr std::string_view kKind = "bsd-pf-route";

  // Never fails: without a routing socket or a thread, the watcher has no
  // thread and its record keeps its starting values. No name: the first
  // running interface that is not the loopback.
  static NetEventsWatcher start(std::optional<std::string> interface, NetEventsTimings timings = {},
                                LineSink say = {});

  NetEventsWatcher(NetEventsWatcher&&) noexcept = default;
  NetEventsWatcher& operator=(NetEventsWatcher&&) noexcept = default;
  ~NetEventsWatcher();

  const std::shared_ptr<const NetEvents>& events() const noexcept { return events_view_; }
  // True while the thread runs.
  bool running() const noexcept;
  // Sets the stop flag and joins the thread; once only.
  void stop() noexcept;

 private:
  NetEventsWatcher() = default;

  struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<bool> faulted{false};
  };
  std::shared_ptr<NetEvents> events_;
  std::shared_ptr<const NetEvents> events_view_;
  std::shared_ptr<Control> control_;
  std::unique_ptr<platform::SizedThread> thread_;
  LineSink say_;
};

}  // namespace qz::link
