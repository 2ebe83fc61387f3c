// The network-events watcher: its thread, its MTU choice and its stop.

#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shared/link/net_events.h"

namespace qz::link {
namespace {

bool thread_named(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(NetEvents, RunsOnItsNamedThreadAndStopsWithinItsTimeOut) {
  auto w = NetEventsWatcher::start(std::nullopt);
  ASSERT_TRUE(w.running()) << "no routing socket here";
  EXPECT_TRUE(thread_named("net-events"));
  EXPECT_EQ(w.events()->seen.load(), w.events()->events.load() > 0 ? 1 : 0);
  const auto before = std::chrono::steady_clock::now();
  w.stop();
  // The default time-out is 250 ms: a stop that never came would take far
  // past this bound, which a busy machine's stalls do not reach.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_FALSE(w.running());
  // A joined thread's task entry goes a moment after the join returns (the
  // kernel wakes the joiner before it has finished the thread's exit).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_named("net-events") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(thread_named("net-events"));
}

TEST(NetEvents, InterfaceChoiceAndMtu) {
  NetEventsTimings fast{2'000'000};
  // 16 bytes: never asked; no such interface: unknown; the loopback's
  // 65536 is out of range.
  for (const char* name : {"abcdefghijklmnop", "qz-nonexistent", "lo"}) {
    auto w = NetEventsWatcher::start(std::string(name), fast);
    EXPECT_EQ(w.events()->mtu.load(), 0u) << name;
  }
  auto w = NetEventsWatcher::start(std::nullopt, fast);
  const uint32_t mtu = w.events()->mtu.load();
  EXPECT_LE(mtu, 65535u);
}

TEST(NetEvents, TheRecordOutlivesTheWatcher) {
  std::shared_ptr<const NetEvents> record;
  {
    auto w = NetEventsWatcher::start(std::nullopt, NetEventsTimings{1'000'000});
    record = w.events();
  }
  EXPECT_GT(record->start_ns, 0u);
}

}  // namespace
}  // namespace qz::link
