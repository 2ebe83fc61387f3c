// A place a test can stop a writer: the writer calls `stored()` after each
// store it makes to a shared file, and a test that set a function there
// (before the writing thread starts) runs it in the writing thread, for
// example to kill the process at the n-th store and see what a stop leaves.
// Each structure keeps its own hook; unset, a call costs one relaxed load.
// A reader may call it at a point where a test acts beside it (a capacity
// ring's follow, after each view of the record it reads).
#pragma once

#include <atomic>

namespace qz {

class StoreHook {
 public:
  using Fn = void (*)();

  // Relaxed: the hook is set before the thread it stops starts.
  void set(Fn hook) noexcept { hook_.store(hook, std::memory_order_relaxed); }
  void stored() const noexcept {
    if (Fn hook = hook_.load(std::memory_order_relaxed)) hook();
  }

 private:
  std::atomic<Fn> hook_{nullptr};
};

}  // namespace qz
