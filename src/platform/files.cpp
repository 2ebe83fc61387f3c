/*
 * Wraps system calls on descriptors, names, mappings and shared-memory objects so that callers get
 * errors from the return value instead of errno. Calls that open something pass a lambda to one
 * retry helper and hand the descriptor to the caller, who closes it. Unnamed files depend on
 * /proc: create_unnamed checks for it first, and link_unnamed and reopen later reach the file
 * through its descriptor's path there.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

namespace qz::platform {

namespace {

// open(2) or shm_open(3) with close-on-exec, repeated while a signal
// interrupts it.
template <class Open>
SysAnswer<int> descriptor(Open&& open) noexcept {
  int fd;
  do {
    fd = open();
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysAnswer<int>::failed(errno);
  return SysAnswer<int>{fd, 0};
}

// Reads errno, so it has to run straight after the call whose result it is given.
int answer_of(int rc) noexcept { return rc == 0 ? 0 : errno; }

}  // namespace

// ---------------------------------------------------------------- files

SysAnswer<int> open_existing(const char* path, Links links) noexcept {
  const int flags = O_RDWR | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  return descriptor([&] { return ::open(path, flags); });
}

SysAnswer<int> create_new(const char* path, uint32_t mode) noexcept {
  // O_EXCL with O_CREAT makes the existence check and the creation one step, so two processes
  // racing for a name cannot both succeed.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  return descriptor([&] { return ::open(path, flags, static_cast<mode_t>(mode)); });
}

// Negative numbers are skipped, but a failed SysAnswer<int> holds 0, which is a real descriptor
// number: test ok() before passing its value here.
void close_file(int fd) noexcept {
  if (fd >= 0) ::close(fd);  // not repeated after EINTR: Linux has closed it already
}

SysAnswer<int> open_null_device() noexcept {
  return descriptor([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
}

int replace_descriptor(int fd, int with) noexcept {
  int rc;
  do {
    // dup3 closes the old fd and installs the new one in one step, so no other thread can be given
    // the number in between. It refuses fd equal to with (EINVAL).
    rc = ::dup3(with, fd, O_CLOEXEC);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

int write_all(int fd, const void* data, size_t n) noexcept {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, static_cast<const char*>(data) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // A write of 0 bytes makes no progress and reports no error; EIO keeps the loop from spinning.
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

SysAnswer<FileFacts> file_facts(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysAnswer<FileFacts>::failed(errno);
  return SysAnswer<FileFacts>{FileFacts{static_cast<uint64_t>(st.st_size), static_cast<uint32_t>(st.st_uid), S_ISREG(st.st_mode)}, 0};
}

int reserve_space(int fd, uint64_t len) noexcept {
  // posix_fallocate rejects a length of 0 with EINVAL, but reserving nothing counts as success
  // here.
  if (len == 0) return 0;
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(len));  // answers the error; errno is left alone
  } while (rc == EINTR);
  return rc;
}

int link_file(const char* existing, const char* link) noexcept {
  return answer_of(::linkat(AT_FDCWD, existing, AT_FDCWD, link, 0));
}

int unlink_file(const char* path) noexcept { return answer_of(::unlink(path)); }

SysAnswer<int> open_folder(const char* path) noexcept {
  return descriptor([&] { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

namespace {

// descriptor_name without an allocation, for the calls that cannot throw.
struct DescriptorPath {
  // The longest case fits: 14 characters of prefix, at most 11 for an int with its sign, and the
  // terminator make 26.
  char text[32];
  explicit DescriptorPath(int fd) noexcept { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

}  // namespace

std::string descriptor_name(int fd) { return DescriptorPath(fd).text; }

bool descriptors_have_names() noexcept {
  // Asked once per process and kept, so /proc mounted or removed later goes unnoticed.
  static const bool there = ::access("/proc/self/fd", X_OK) == 0;
  return there;
}

uint64_t longest_name_in(const char* folder) noexcept {
  const long most = ::pathconf(folder, _PC_NAME_MAX);
  // pathconf answers -1 both on an error and when there is no limit; both become 255.
  return most > 0 ? static_cast<uint64_t>(most) : 255;
}

SysAnswer<int> create_unnamed(const char* dir, uint32_t mode) noexcept {
  if (!descriptors_have_names()) return SysAnswer<int>::failed(EOPNOTSUPP);
  // O_EXCL must stay out: with O_TMPFILE it forbids naming the file later, and link_unnamed would
  // fail.
  const int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
  return descriptor([&] { return ::open(dir, flags, static_cast<mode_t>(mode)); });
}

int link_unnamed(int fd, const char* link) noexcept {
  const DescriptorPath name(fd);
  // The magic link is followed to the file itself; `link` never is.
  return answer_of(::linkat(AT_FDCWD, name.text, AT_FDCWD, link, AT_SYMLINK_FOLLOW));
}

SysAnswer<int> reopen(int fd) noexcept {
  const DescriptorPath name(fd);
  // Unlike dup, this is a full open: the file's permissions are checked again and the offset
  // starts at 0.
  return descriptor([&] { return ::open(name.text, O_RDWR | O_CLOEXEC); });
}

// ---------------------------------------------------------------- mappings

SysAnswer<void*> map_shared(int fd, size_t len) noexcept {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return SysAnswer<void*>::failed(errno);
  return SysAnswer<void*>{p, 0};
}

SysAnswer<void*> map_private_zeroed(size_t len) noexcept {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return SysAnswer<void*>::failed(errno);
  return SysAnswer<void*>{p, 0};
}

void unmap(void* start, size_t len) noexcept { ::munmap(start, len); }

bool advise_will_need(void* base, size_t len) noexcept { return ::madvise(base, len, MADV_WILLNEED) == 0; }

int sync_mapping(const void* base, size_t len, bool wait) noexcept {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(base) & ~(page - 1);
  // Moving start down lengthens the span by the same amount, so the range still ends at base +
  // len.
  const size_t span = len + (reinterpret_cast<uintptr_t>(base) - start);
  return answer_of(::msync(reinterpret_cast<void*>(start), span, wait ? MS_SYNC : MS_ASYNC));
}

// ---------------------------------------------------------------- shared-memory objects

SysAnswer<int> open_shared_memory(const char* name, bool create_new, uint32_t mode) noexcept {
  // A newly created object has size 0 and needs a length before its mapping can be touched.
  const int flags = O_RDWR | O_CLOEXEC | (create_new ? O_CREAT | O_EXCL : 0);
  return descriptor([&] { return ::shm_open(name, flags, static_cast<mode_t>(mode)); });
}

int unlink_shared_memory(const char* name) noexcept { return answer_of(::shm_unlink(name)); }

// ---------------------------------------------------------------- users

uint32_t effective_user() noexcept { return static_cast<uint32_t>(::geteuid()); }

}  // namespace qz::platform
