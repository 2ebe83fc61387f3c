// Parks one thread for a bounded time until another thread wakes it. A wake
// that comes while the thread is not parked is kept, and ends its next park
// at once, so no wake is lost between a check and the park.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qz::sidecar {

class Parker {
 public:
  // Waits until woken or `timeout` has passed; consumes a pending wake.
  template <class Rep, class Period>
  void park_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return woken_; });
    woken_ = false;
  }

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace qz::sidecar
