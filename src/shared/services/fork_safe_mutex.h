// A mutex of the whole process that fork() never copies held.
//
// fork() copies only the thread that calls it. A mutex another thread held
// at that instant stays held in the child by a thread the child does not
// have, and the child's first caller waits for ever. Every ForkSafeMutex is
// taken by the forking thread just before the fork, in the order they were
// made, and given back just after, in the parent and in the child: the child
// finds each one free, and what it guards as a holder left it.
//
// For mutexes that live as long as the process (statics, never destroyed)
// and are held for short stretches that wait on nothing: not on another
// process, not on the interpreter, not on another ForkSafeMutex. A fork
// waits for each holder to finish. At most kMost exist.
#pragma once

#include <cstddef>
#include <mutex>

namespace qz {

class ForkSafeMutex {
 public:
  static constexpr size_t kMost = 16;

  // Registers the mutex with the fork handlers; one past kMost is a fault.
  ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;
  // Never destroyed while the process may fork.
  ~ForkSafeMutex() = default;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  std::mutex mutex_;
};

}  // namespace qz
