// The thread each scanner of a managed ring runs on: an unnamed thread that
// calls its step at once and then once every scan interval, sleeping on a
// wait that stopping wakes, so stopping returns within one step whatever the
// interval. A fault thrown by the step ends the thread and is remembered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/sized_thread.h"
#include "shared/ring/options.h"
#include "shared/services/taken_here.h"

namespace qz {

class ScanLoop {
 public:
  static constexpr size_t kStackBytes = size_t{2} << 20;

  // A thread that cannot be started is a fault ("failed to spawn thread").
  static std::unique_ptr<ScanLoop> start(ScanInterval every, std::function<void()> step);

  // Stops and joins the thread (waits for a step in progress: callers
  // holding an interpreter release it first); answers whether a fault ended
  // it. A second call only answers.
  bool stop() noexcept;
  ~ScanLoop() { (void)stop(); }
  ScanLoop(const ScanLoop&) = delete;
  ScanLoop& operator=(const ScanLoop&) = delete;

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;  // under lock
    std::atomic<bool> stopping{false};
    std::atomic<bool> faulted{false};
  };

  explicit ScanLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void run(State& state, ScanInterval every, const std::function<void()>& step) noexcept;

  std::shared_ptr<State> state_;
  platform::SizedThread thread_;
  TakenHere made_;
};

}  // namespace qz
