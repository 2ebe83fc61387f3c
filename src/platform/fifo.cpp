/*
 * Creates, opens, writes, drains and polls FIFOs through thin wrappers over the system calls. The
 * descriptors open_own_fifo hands out are non-blocking, which drain_fd relies on: on a blocking
 * one, its last read would wait while a writer stays open instead of ending with EAGAIN.
 */
#include "platform/fifo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qz::platform {

namespace {
int64_t now_ms() noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}
}  // namespace

int make_fifo(const std::string& path) noexcept { return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; }

int open_own_fifo(const std::string& path, bool read_write) noexcept {
  const int flags = (read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -errno;
  struct stat st;
  int refusal = 0;
  // Checks the opened descriptor, not the path, so a rename in between cannot make the result
  // describe another file.
  if (::fstat(fd, &st) != 0) refusal = errno;
  else if (!S_ISFIFO(st.st_mode)) refusal = ENXIO;
  else if (st.st_uid != ::geteuid()) refusal = EPERM;
  if (refusal != 0) {
    ::close(fd);
    return -refusal;
  }
  return fd;
}

int write_one_byte(int fd, uint8_t byte) noexcept {
  for (;;) {
    ssize_t n = ::write(fd, &byte, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int drain_fd(int fd) noexcept {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno;
  }
}

bool poll_readable(int fd, int ms) noexcept {
  const int64_t end = ms < 0 ? 0 : now_ms() + ms;
  int left = ms;
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    // A hang-up or error without input also wakes poll, and answers false.
    if (r > 0) return (p.revents & POLLIN) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
    if (ms >= 0) {
      // Counts down to a fixed end, so repeated signals do not restart the wait: with ms = 100, an
      // interruption 30 ms in leaves about 70.
      const int64_t remaining = end - now_ms();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
  }
}

int list_directory(const std::string& dir, const std::function<void(const char*)>& entry) noexcept {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  while (struct dirent* e = ::readdir(d)) entry(e->d_name);
  ::closedir(d);
  return 0;
}

}  // namespace qz::platform
