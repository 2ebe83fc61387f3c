#include "shared/services/last_holder.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/anchored_path.h"
#include "shared/services/fork_safe_mutex.h"

namespace qz {

namespace {

constexpr uint64_t kNapNs = 1'000'000;

// Every descriptor a LastHolder of this process keeps. A descriptor is
// opened and listed, and closed and taken off, under the lock, which every
// fork waits for: a child's list is whole, and names every descriptor it
// inherited from a LastHolder.
struct Kept {
  ForkSafeMutex lock;
  std::vector<int> fds;
  int null_fd = -1;  // what the child's copies are made to name

  static Kept& all() {
    static Kept* kept = [] {
      (void)platform::on_fork_child(&forked);
      return new Kept;  // never destroyed: a fork may come at any time
    }();
    return *kept;
  }

  // In the child, on its only thread: the descriptors the parent's holders
  // kept no longer name their files here. One that cannot be made to name
  // the null device (no descriptor of it could be opened) is left as it is.
  static void forked() {
    Kept& k = all();
    for (const int fd : k.fds)
      if (k.null_fd >= 0) (void)platform::replace_descriptor(fd, k.null_fd);
    k.fds.clear();
  }
};

// Opens `path` for a holder, listed as kept.
platform::SysAnswer<int> open_kept(const std::string& path) {
  Kept& k = Kept::all();
  std::lock_guard<ForkSafeMutex> held(k.lock);
  if (k.null_fd < 0) {
    auto null = platform::open_null_device();
    if (null.ok()) k.null_fd = null.value;
  }
  k.fds.reserve(k.fds.size() + 1);  // no descriptor is opened that could not be listed
  auto opened = platform::open_existing(path.c_str(), platform::Links::NoFollow);
  if (opened.ok()) k.fds.push_back(opened.value);
  return opened;
}

void close_kept(int fd) noexcept {
  Kept& k = Kept::all();
  std::lock_guard<ForkSafeMutex> held(k.lock);
  if (auto at = std::find(k.fds.begin(), k.fds.end(), fd); at != k.fds.end()) {
    *at = k.fds.back();
    k.fds.pop_back();
  }
  platform::close_file(fd);
}

}  // namespace

LastHolder::LastHolder(LastHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), taken_(o.taken_) {}

LastHolder& LastHolder::operator=(LastHolder&& o) noexcept {
  if (this != &o) {
    give_back();
    fd_ = std::exchange(o.fd_, -1);
    taken_ = o.taken_;
  }
  return *this;
}

Result<std::pair<LastHolder::Taken, LastHolder>, IoFailure> LastHolder::take(const std::string& path, int mapped_fd,
                                                                           uint64_t bound_ns) {
  auto opened = open_kept(path);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return std::pair{Taken::Moved, LastHolder()};
    return err(IoFailure::os(opened.error));
  }
  LastHolder held(opened.value);
  const uint64_t start = platform::monotonic_ns();
  for (;;) {
    const int e = platform::lock_shared_now(held.fd_);
    if (e == 0) break;
    if (e != EWOULDBLOCK) return err(IoFailure::os(e));
    // A last holder holds it exclusively while it removes the files: short.
    if (platform::monotonic_ns() - start > bound_ns) return err(IoFailure::kind_only(IoErrorKind::TimedOut));
    platform::sleep_ns(kNapNs);
  }
  if (!names_open_file(path, held.fd_) || (mapped_fd >= 0 && !names_open_file(path, mapped_fd))) {
    return std::pair{Taken::Moved, LastHolder()};
  }
  return std::pair{Taken::Held, std::move(held)};
}

Result<std::optional<LastHolder>, IoFailure> LastHolder::take_now(const std::string& path) {
  auto opened = open_kept(path);
  if (!opened.ok()) return err(IoFailure::os(opened.error));
  LastHolder held(opened.value);
  const int e = platform::lock_shared_now(held.fd_);
  if (e == EWOULDBLOCK) return std::optional<LastHolder>();
  if (e != 0) return err(IoFailure::os(e));
  return std::optional<LastHolder>(std::move(held));
}

std::optional<LastHolder> LastHolder::take_alone(const std::string& path) {
  auto opened = open_kept(path);
  if (!opened.ok()) return std::nullopt;
  LastHolder held(opened.value);
  alone_opened.stored();
  if (!held.last()) return std::nullopt;
  // Granted, the file stays named as it is: removing its name takes the
  // lock held now. Whether the path still names it is asked after the grant.
  if (!names_open_file(path, held.fd_)) return std::nullopt;
  return held;
}

bool LastHolder::last() noexcept {
  // Asked in a forked copy, the request would convert the taker's own lock.
  return fd_ >= 0 && taken_.here() && platform::lock_exclusive_now(fd_) == 0;
}

void LastHolder::give_back() noexcept {
  if (fd_ >= 0) close_kept(std::exchange(fd_, -1));
}

}  // namespace qz
