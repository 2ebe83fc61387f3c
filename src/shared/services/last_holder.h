// Files removed by their last holder, decided by the kernel's file locks.
//
// Every handle on a structure opens its own descriptor of one of the
// structure's files (no symbolic link followed) and holds a shared flock on
// it for its whole life. A lock belongs to the open file description, so a
// process that ends, however it ends, gives its holds back with it.
//
// When a handle ends it asks for the exclusive lock without waiting: the
// kernel grants it only when no other handle, in this process or another,
// holds the file. The one that gets it removes the structure's files while it
// holds it, then closes its descriptor.
//
// A forked child's copy would share its parent's open file description, and
// with it the parent's lock: the kernel would grant the copy's exclusive
// request while the parent holds the file, a refused one would drop the
// shared lock (Linux converts by removing first), and the child's descriptor
// would keep the lock standing after the parent is gone, for as long as the
// child lives (a killed last holder's, midway through its removal, would keep
// every later process from finishing it). So the child lets go of every
// descriptor a LastHolder kept at the fork: each one's number is made to
// name the null device instead (the parent's locks stand, on its own
// descriptors). A copy in a process other than the taker's never asks (it is
// never last) and its give-back closes only that number.
//
// A constructor that takes its shared lock while a last holder is removing
// the files waits (briefly: removal is a few unlinks), then finds the path no
// longer names the file it locked, or the file it mapped; it answers Moved
// and the caller starts again from the road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/patience.h"
#include "shared/services/store_hook.h"
#include "shared/services/taken_here.h"

namespace qz {

class LastHolder {
 public:
  enum class Taken : uint8_t {
    Held,  // this handle holds the file
    Moved  // the path names another file (or none) now: start again
  };

  LastHolder() = default;
  LastHolder(LastHolder&& o) noexcept;
  LastHolder& operator=(LastHolder&& o) noexcept;
  LastHolder(const LastHolder&) = delete;
  LastHolder& operator=(const LastHolder&) = delete;
  ~LastHolder() { give_back(); }

  // Opens `path` on a descriptor of its own and takes the shared lock,
  // waiting at most `bound_ns` behind a last holder's removal (then
  // IoError(TimedOut)). Held only when the path still names the locked
  // file and, when `mapped_fd` is not -1, the file mapped through it. A
  // missing file is Moved (a last holder removed it).
  static Result<std::pair<Taken, LastHolder>, IoFailure> take(const std::string& path, int mapped_fd,
                                                             uint64_t bound_ns = default_wait_bound_ns());

  // One try, without waiting and without looking at what the path names
  // (for a caller that tells a removed file by other means): the shared
  // lock, or none while another handle holds the file exclusively. A file
  // that cannot be opened is the open's failure.
  static Result<std::optional<LastHolder>, IoFailure> take_now(const std::string& path);
  // The exclusive lock at once, on a descriptor of its own: none when any
  // other handle holds the file, it cannot be opened, or the path no longer
  // names the file locked (a removal and a fresh build went by between the
  // open and the lock: the lone hold is on a file nobody can reach, and the
  // path's files are another structure's). Its holder removes the files,
  // then gives back.
  static std::optional<LastHolder> take_alone(const std::string& path);
  // Run by take_alone between its open and its lock: a test changes what
  // the path names there.
  static inline StoreHook alone_opened;

  bool holds() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

  // True when no other handle holds the file: the exclusive lock was
  // granted at once. The caller then removes the files and gives back.
  // False, without asking, in a process other than the one that took it.
  bool last() noexcept;
  // Closes the descriptor, giving the lock back (in another process: only
  // that process's descriptor).
  void give_back() noexcept;

 private:
  explicit LastHolder(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
  TakenHere taken_;
};

}  // namespace qz
