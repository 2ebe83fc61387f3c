// A joinable thread whose stack size the caller chooses (std::thread takes
// the system's default). Linux: pthreads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qz::platform {

class SizedThread {
 public:
  SizedThread() = default;
  // Starts `body` on a thread with a stack of `stack_bytes`; false, with no
  // thread, when the system refuses.
  bool start(size_t stack_bytes, std::function<void()> body);
  // Waits for the thread to end; nothing when none was started, or in a
  // forked child, where the thread does not exist.
  void join() noexcept;
  bool joinable() const noexcept { return started_; }
  ~SizedThread();  // joins
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
  int owner_ = 0;  // the process that started it
};

}  // namespace qz::platform
