/*
 * Opens files for reading and copies their first bytes out. read_prefix opens by path, read_start
 * works on a descriptor the caller keeps, and read_shared_memory_prefix opens a named object. They
 * meet in one pread loop, and the two that open a descriptor close it before answering.
 */
#include "platform/file_reads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qz::platform {

SysAnswer<int> open_read_only(const char* path, Links links) noexcept {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysAnswer<int>::failed(errno);
  struct stat st {};
  // A failure of fstat itself comes first; otherwise a directory, FIFO or device gives EINVAL. The
  // number is held in a variable because close_file may change errno.
  const int refusal = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (refusal != 0) {
    close_file(fd);
    return SysAnswer<int>::failed(refusal);
  }
  // Reads of a regular file never block; the flag goes so that the
  // descriptor reads as an ordinary one.
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return SysAnswer<int>{fd, 0};
}

SysAnswer<void*> map_shared_read_only(int fd, size_t len) noexcept {
  // mmap refuses a length of 0 with EINVAL, so an empty request asks for one byte instead.
  void* p = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return SysAnswer<void*>::failed(errno);
  return SysAnswer<void*>{p, 0};
}

namespace {

// Reads up to `n` bytes from the start of `fd`.
SysAnswer<size_t> read_from_start(int fd, void* out, size_t n) noexcept {
  size_t total = 0;
  while (total < n) {
    // pread takes its offset explicitly, so the descriptor's own position neither matters nor
    // moves. With n = 100 and a first answer of 60, the next call asks for 40 bytes at offset 60.
    const ssize_t r = ::pread(fd, static_cast<char*>(out) + total, n - total, static_cast<off_t>(total));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysAnswer<size_t>::failed(errno);
    // End of file: the short count is the answer, not an error.
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  return SysAnswer<size_t>{total, 0};
}

// The same, then closes it.
SysAnswer<size_t> read_start_and_close(int fd, void* out, size_t n) noexcept {
  auto read = read_from_start(fd, out, n);
  close_file(fd);
  return read;
}

}  // namespace

SysAnswer<size_t> read_start(int fd, void* out, size_t n) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysAnswer<size_t>::failed(errno);
  if (!S_ISREG(st.st_mode)) return SysAnswer<size_t>::failed(EINVAL);
  return read_from_start(fd, out, n);
}

SysAnswer<size_t> read_prefix(const char* path, void* out, size_t n, Links links) noexcept {
  auto opened = open_read_only(path, links);
  if (!opened.ok()) return SysAnswer<size_t>::failed(opened.error);
  return read_start_and_close(opened.value, out, n);
}

SysAnswer<ObjectPrefix> read_shared_memory_prefix(const char* name, void* out, size_t n) noexcept {
  int fd;
  do {
    fd = ::shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysAnswer<ObjectPrefix>::failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    close_file(fd);
    return SysAnswer<ObjectPrefix>::failed(e);
  }
  // Size and owner are taken first, because the next call closes the descriptor; got is filled in
  // once the read has succeeded.
  ObjectPrefix facts{static_cast<uint64_t>(st.st_size), static_cast<uint32_t>(st.st_uid), 0};
  auto read = read_start_and_close(fd, out, n);
  if (!read.ok()) return SysAnswer<ObjectPrefix>::failed(read.error);
  facts.got = read.value;
  return SysAnswer<ObjectPrefix>{facts, 0};
}

}  // namespace qz::platform
