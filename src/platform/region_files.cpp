#include "platform/region_files.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qz::platform {

namespace {
std::atomic<int32_t> g_own_pid{0};
void forget_pid() noexcept { g_own_pid.store(0, std::memory_order_relaxed); }
}  // namespace

int32_t own_process_id() noexcept {
  // Relaxed: the value is this process's own, whoever stored it.
  int32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &forget_pid) == 0; }();
  pid = static_cast<int32_t>(::getpid());
  if (registered) g_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace qz::platform
