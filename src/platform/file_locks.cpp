/*
 * Takes flock locks without waiting and answers which file a descriptor or a path stands for. Both
 * lock calls share one retry loop and answer a bare error number; the identity and path calls wrap
 * theirs in SysAnswer. Identities from a descriptor and from a path compare equal when both reach
 * the same inode on the same device.
 */
#include "platform/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qz::platform {

namespace {

int flock_now(int fd, int how) noexcept {
  int rc;
  do {
    // LOCK_NB turns a conflict into EWOULDBLOCK, which leaves the loop at once; only EINTR goes
    // round again.
    rc = ::flock(fd, how | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

FileIdentity identity(const struct stat& st) noexcept {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

int lock_shared_now(int fd) noexcept { return flock_now(fd, LOCK_SH); }
int lock_exclusive_now(int fd) noexcept { return flock_now(fd, LOCK_EX); }

SysAnswer<FileIdentity> identity_of(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysAnswer<FileIdentity>::failed(errno);
  return SysAnswer<FileIdentity>{identity(st), 0};
}

SysAnswer<FileIdentity> identity_at(const char* path) noexcept {
  struct stat st {};
  if (::lstat(path, &st) != 0) return SysAnswer<FileIdentity>::failed(errno);
  return SysAnswer<FileIdentity>{identity(st), 0};
}

SysAnswer<bool> is_symbolic_link(const char* path) noexcept {
  struct stat st {};
  if (::lstat(path, &st) != 0) return SysAnswer<bool>::failed(errno);
  return SysAnswer<bool>{S_ISLNK(st.st_mode), 0};
}

SysAnswer<std::string> canonical_path(const char* path) {
  // Given no buffer, realpath allocates one with malloc, so it is given back with free after the
  // copy.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return SysAnswer<std::string>::failed(errno);
  std::string out(resolved);
  std::free(resolved);
  return SysAnswer<std::string>{std::move(out), 0};
}

}  // namespace qz::platform
