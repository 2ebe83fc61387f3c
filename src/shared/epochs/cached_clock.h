// The process's cached wall clock: one detached thread, "quenzal-cached-clock",
// stores the real-time clock in microseconds into a process-wide word every
// 250 microseconds, so that a fence-clock step reads a word instead of making
// a system call. Its resolution is therefore 250 microseconds.
//
// The thread starts the first time a fence clock is made or opened in the
// process and is never stopped. A forked child has no such thread: the fork
// clears the running flag (the child's readers take the clock themselves at
// once) and the child's next step or construction starts its own thread.
// When the thread cannot be started, a line says so on standard error and
// every reader takes the clock itself from then on.
#pragma once

#include <cstdint>

namespace qz::epochs {

class CachedClock {
 public:
  // Starts the updater once per process (again in a forked child).
  static void start() noexcept;

  // Microseconds since the Unix epoch: the cached word while the updater
  // runs, else the clock read now.
  static uint64_t now_us() noexcept;

  // The real-time clock in microseconds, rounded down; a reading before the
  // Unix epoch counts as 0 and writes one line to standard error, once per
  // process.
  static uint64_t read_clock_us() noexcept;

  // Whether the updater runs in this process (acquire).
  static bool running() noexcept;
};

}  // namespace qz::epochs
