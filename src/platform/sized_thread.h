// A joinable thread whose stack size the caller chooses (std::thread takes
// the system's default). Linux: pthreads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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
  // Names the running thread (cut to 15 bytes), before the starter goes on.
  void set_name(const std::string& name) noexcept;
  // The error number of the last refused start, 0 when none was refused.
  int start_error() const noexcept { return error_; }
  ~SizedThread();  // joins
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
  int owner_ = 0;  // the process that started it
  int error_ = 0;
};

}  // namespace qz::platform
