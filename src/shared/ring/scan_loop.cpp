#include "shared/ring/scan_loop.h"

#include <algorithm>
#include <chrono>

#include "core/result.h"

namespace qz {

namespace {

// Longest single wait: keeps the deadline's arithmetic inside the clock's
// range for any interval a caller may give (about 136 years).
constexpr uint64_t kLongestWaitSeconds = uint64_t{1} << 32;

}  // namespace

std::unique_ptr<ScanLoop> ScanLoop::start(ScanInterval every, std::function<void()> step) {
  auto state = std::make_shared<State>();
  std::unique_ptr<ScanLoop> loop(new ScanLoop(state));
  if (!loop->thread_.start(kStackBytes, [state = std::move(state), every, step = std::move(step)] {
        run(*state, every, step);
      })) {
    fault("failed to spawn thread");
  }
  return loop;
}

bool ScanLoop::stop() noexcept {
  // A forked child's copy has no thread to stop, and its copy of the lock
  // may be held by the parent's scanner thread, which the child lacks.
  if (thread_.joinable() && made_.here()) {
    {
      std::lock_guard<std::mutex> held(state_->lock);
      state_->stop = true;
      state_->stopping.store(true, std::memory_order_release);
    }
    state_->wake.notify_all();
    thread_.join();
  }
  return state_->faulted.load(std::memory_order_acquire);
}

void ScanLoop::run(State& state, ScanInterval every, const std::function<void()>& step) noexcept {
  const auto pause = std::chrono::seconds(std::min(every.seconds, kLongestWaitSeconds)) +
                     std::chrono::nanoseconds(every.nanoseconds);
  try {
    if (state.stopping.load(std::memory_order_acquire)) return;
    for (;;) {
      step();
      std::unique_lock<std::mutex> held(state.lock);
      // steady_clock: the monotonic clock, so the wait does not move with the wall clock.
      if (state.wake.wait_for(held, pause, [&] { return state.stop; })) return;
    }
  } catch (...) {
    state.faulted.store(true, std::memory_order_release);
  }
}

}  // namespace qz
