#include "platform/region_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace qz::platform {

int open_region_file(const char* path, bool create, bool no_follow) noexcept {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int64_t descriptor_size(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  return static_cast<int64_t>(st.st_size);
}

int grow_file(int fd, uint64_t len) noexcept {
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return -EFBIG;
  int rc;
  // Mode 0 allocates and extends; it never shrinks a longer file.
  do {
    rc = ::fallocate(fd, 0, 0, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return -errno;
  const int64_t now = descriptor_size(fd);
  if (now < 0) return static_cast<int>(now);
  if (static_cast<uint64_t>(now) >= len) return 0;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -errno;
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

int64_t shm_object_size(const char* object_name) noexcept {
  int fd;
  do {
    fd = ::shm_open(object_name, O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  const int64_t size = descriptor_size(fd);
  ::close(fd);
  return size;
}

}  // namespace qz::platform
