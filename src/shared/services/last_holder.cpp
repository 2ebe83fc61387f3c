#include "shared/services/last_holder.h"

#include <cerrno>
#include <utility>

#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace qz {

namespace {
constexpr uint64_t kNapNs = 1'000'000;
}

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
  auto opened = platform::open_existing(path.c_str(), platform::Links::NoFollow);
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
  const auto locked = platform::identity_of(held.fd_);
  const auto named = platform::identity_at(path.c_str());
  if (!locked.ok() || !named.ok() || !(locked.value == named.value)) return std::pair{Taken::Moved, LastHolder()};
  if (mapped_fd >= 0) {
    const auto mapped = platform::identity_of(mapped_fd);
    if (!mapped.ok() || !(mapped.value == locked.value)) return std::pair{Taken::Moved, LastHolder()};
  }
  return std::pair{Taken::Held, std::move(held)};
}

Result<std::optional<LastHolder>, IoFailure> LastHolder::take_now(const std::string& path) {
  auto opened = platform::open_existing(path.c_str(), platform::Links::NoFollow);
  if (!opened.ok()) return err(IoFailure::os(opened.error));
  LastHolder held(opened.value);
  const int e = platform::lock_shared_now(held.fd_);
  if (e == EWOULDBLOCK) return std::optional<LastHolder>();
  if (e != 0) return err(IoFailure::os(e));
  return std::optional<LastHolder>(std::move(held));
}

std::optional<LastHolder> LastHolder::take_alone(const std::string& path) {
  auto opened = platform::open_existing(path.c_str(), platform::Links::NoFollow);
  if (!opened.ok()) return std::nullopt;
  LastHolder held(opened.value);
  alone_opened.stored();
  if (!held.last()) return std::nullopt;
  // Granted, the file stays named as it is: removing its name takes the
  // lock held now. Whether the path still names it is asked after the grant.
  const auto locked = platform::identity_of(held.fd_);
  const auto named = platform::identity_at(path.c_str());
  if (!locked.ok() || !named.ok() || !(locked.value == named.value)) return std::nullopt;
  return held;
}

bool LastHolder::last() noexcept {
  // Asked in a forked copy, the request would convert the taker's own lock.
  return fd_ >= 0 && taken_.here() && platform::lock_exclusive_now(fd_) == 0;
}

void LastHolder::give_back() noexcept {
  if (fd_ >= 0) platform::close_file(std::exchange(fd_, -1));
}

}  // namespace qz
