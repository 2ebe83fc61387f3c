// Holds that belong to the process that took them.
//
// A forked child inherits every object of its parent: locks held, permits,
// pins, claims, registrations and file descriptors. Giving one of those back
// changes shared words (or a file lock on a shared open file description)
// whichever process runs it, so a copy dropped or released in the child
// would give back what its parent still uses. Each such hold records the
// process that took it; in any other process the copy answers as a hold
// that is no longer this caller's, gives nothing back and changes nothing.
// A child that wants to take part opens the path itself.
//
// The check is one relaxed load of a per-process value (no system call):
// platform::own_process_id is read from the system once per process and
// forgotten in a forked child.
#pragma once

#include <cstdint>

#include "platform/region_files.h"

namespace qz {

class TakenHere {
 public:
  TakenHere() noexcept : pid_(platform::own_process_id()) {}

  // True in the process that took the hold, false in a forked copy.
  bool here() const noexcept { return pid_ == platform::own_process_id(); }
  int32_t pid() const noexcept { return pid_; }

  // Marks the hold as taken by the calling process (a hold taken again
  // through the same object).
  void retake() noexcept { pid_ = platform::own_process_id(); }

 private:
  int32_t pid_;
};

}  // namespace qz
