/*
 * Both lock calls share one loop that repeats only on EINTR; LOCK_NB makes a conflicting lock come
 * back as an error at once.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace qz::platform {

namespace {

int take(int fd, int how) noexcept {
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int lock_file_shared(int fd) noexcept { return take(fd, LOCK_SH); }

int lock_file_exclusive(int fd) noexcept { return take(fd, LOCK_EX); }

void unlock_file(int fd) noexcept { (void)::flock(fd, LOCK_UN); }

}  // namespace qz::platform
