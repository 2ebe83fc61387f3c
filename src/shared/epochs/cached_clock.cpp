#include "shared/epochs/cached_clock.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/region_files.h"

namespace qz::epochs {

namespace {

constexpr uint64_t kRefreshNs = 250'000;

// The cached reading: written by the updater without ordering and read
// without ordering; a reader that sees `running` set (acquire) sees a value
// written before it (the first one is stored before the flag).
std::atomic<uint64_t> cached_us{0};
std::atomic<bool> running_flag{false};
// The process that started (or tried to start) the updater; 0 before. A
// forked child sees its parent's pid here and starts its own.
std::atomic<int32_t> started_in{0};
// Held while one thread starts the updater; a spin flag rather than a mutex,
// so that a fork in the middle leaves the child nothing locked (the fork
// handler clears it).
std::atomic<bool> starting{false};
std::atomic<bool> said_before_epoch{false};
std::atomic<bool> fork_handler_set{false};

void say(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

void after_fork_in_child() {
  running_flag.store(false, std::memory_order_relaxed);
  starting.store(false, std::memory_order_relaxed);
}

void run() {
  for (;;) {
    cached_us.store(CachedClock::read_clock_us(), std::memory_order_relaxed);
    platform::sleep_ns(kRefreshNs);
  }
}

}  // namespace

uint64_t CachedClock::read_clock_us() noexcept {
  const platform::WallTime t = platform::realtime_now();
  if (t.sec < 0) {
    if (!said_before_epoch.exchange(true, std::memory_order_relaxed)) {
      say("quenzal: the wall clock reads before the Unix epoch: " + std::to_string(-t.sec) +
          " seconds before it\n");
    }
    return 0;
  }
  return static_cast<uint64_t>(t.sec) * 1'000'000u + t.nsec / 1000u;
}

void CachedClock::start() noexcept {
  const int32_t me = platform::own_process_id();
  if (started_in.load(std::memory_order_acquire) == me) return;
  if (!fork_handler_set.exchange(true, std::memory_order_relaxed)) (void)platform::on_fork_child(&after_fork_in_child);
  bool expected = false;
  while (!starting.compare_exchange_weak(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = false;
    platform::yield_processor();
    if (started_in.load(std::memory_order_acquire) == me) return;
  }
  if (started_in.load(std::memory_order_acquire) != me) {
    cached_us.store(read_clock_us(), std::memory_order_relaxed);
    try {
      std::thread updater(run);
      // Named before the starter goes on (cut to 15 bytes on Linux).
      platform::set_thread_name(updater, "quenzal-cached-clock");
      updater.detach();
      // Release: a reader that sees the flag sees the first value.
      running_flag.store(true, std::memory_order_release);
    } catch (const std::system_error& e) {
      say(std::string("quenzal: the cached-clock updater was not spawned (") + e.what() +
          "); readers take the clock directly\n");
    } catch (...) {
      say("quenzal: the cached-clock updater was not spawned (out of memory); readers take the clock directly\n");
    }
    started_in.store(me, std::memory_order_release);
  }
  starting.store(false, std::memory_order_release);
}

uint64_t CachedClock::now_us() noexcept {
  if (running_flag.load(std::memory_order_acquire)) return cached_us.load(std::memory_order_relaxed);
  // A forked child's first step starts its own updater; this step reads the
  // clock itself.
  if (started_in.load(std::memory_order_relaxed) != 0 &&
      started_in.load(std::memory_order_relaxed) != platform::own_process_id())
    start();
  return read_clock_us();
}

bool CachedClock::running() noexcept { return running_flag.load(std::memory_order_acquire); }

}  // namespace qz::epochs
