#include "platform/region_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qz::platform {

SysAnswer<int> open_or_create(const char* path, uint32_t mode, Links links) noexcept {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysAnswer<int>::failed(errno);
  return SysAnswer<int>{fd, 0};
}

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
