#include "platform/identity.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qz::platform {

namespace {

std::atomic<int32_t> g_pid{0};

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

int32_t current_pid() noexcept {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The first ask registers the fork handler (once); relaxed: any thread
  // that reads 0 asks the kernel itself.
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, &forget_pid) == 0; }();
  (void)registered;
  pid = static_cast<int32_t>(::getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace qz::platform
