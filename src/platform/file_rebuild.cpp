/*
 * Opens or creates a file, makes it longer and flushes mappings of it. Growth measures the file
 * through file_length, reserves blocks and then sets the length. file_length puts length and error
 * into one signed result, so its callers test for a negative value first.
 */
#include "platform/file_rebuild.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qz::platform {

FdOrErrno open_or_create_no_follow(const std::string& path) noexcept {
  // Each round tries the existing file first and creates only on ENOENT. A lost race (EEXIST) or a
  // signal starts another round; a name that keeps appearing and vanishing ends in EAGAIN after 64
  // rounds.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return {fd, 0};
    if (errno == EINTR) continue;
    if (errno != ENOENT) return {-1, errno};
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, 0};
    // Another process created it between the two opens: open theirs.
    if (errno != EEXIST && errno != EINTR) return {-1, errno};
  }
  return {-1, EAGAIN};
}

int64_t file_length(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  return static_cast<int64_t>(st.st_size);
}

int grow_file(int fd, uint64_t len) noexcept {
  // A larger length would not fit the signed type it is cast to below.
  if (len > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  int64_t now = file_length(fd);
  if (now < 0) return static_cast<int>(-now);
  if (static_cast<uint64_t>(now) >= len) return 0;
  // posix_fallocate answers the error rather than setting errno; a file
  // system without it still gets its length below.
  int r = 0;
  do {
    r = ::posix_fallocate(fd, 0, static_cast<off_t>(len));
  } while (r == EINTR);
  if (r != 0 && r != EOPNOTSUPP && r != EINVAL) return r;
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_mapping(const void* base, uint64_t len, bool wait) noexcept {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // msync needs a page-aligned address. With 4096-byte pages, base 0x5010 and len 100 give start
  // 0x5000 and span 116.
  const auto start = reinterpret_cast<uintptr_t>(base) & ~(page - 1);
  const uint64_t span = len + (reinterpret_cast<uintptr_t>(base) - start);
  if (::msync(reinterpret_cast<void*>(start), span, wait ? MS_SYNC : MS_ASYNC) != 0) return errno;
  return 0;
}

}  // namespace qz::platform
