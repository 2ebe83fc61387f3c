#include "shared/services/fork_safe_mutex.h"

#include <atomic>
#include <cstdint>

#include "core/result.h"
#include "platform/platform.h"

namespace qz {

// Every mutex made, in the order made: a slot is counted, then its address
// stored.
struct ForkSafeMutexes {
  static inline std::atomic<ForkSafeMutex*> all[ForkSafeMutex::kMost] = {};
  static inline std::atomic<size_t> made{0};
  // The mutexes the forking thread took (bit k: slot k), given back after
  // the fork by the same thread (in the child, its only one). Two threads
  // forking at once each keep their own; the second waits at the first
  // mutex until the first fork is over.
  static inline thread_local uint32_t taken = 0;
  static_assert(ForkSafeMutex::kMost <= 32);

  static void before_fork() {
    const size_t n = made.load(std::memory_order_acquire);
    uint32_t mask = 0;
    for (size_t k = 0; k < n && k < ForkSafeMutex::kMost; ++k) {
      // Empty: still being made, so nobody holds it.
      if (ForkSafeMutex* m = all[k].load(std::memory_order_acquire)) {
        m->mutex_.lock();
        mask |= uint32_t{1} << k;
      }
    }
    taken = mask;
  }
  static void after_fork() {
    for (size_t k = ForkSafeMutex::kMost; k-- > 0;)
      if ((taken >> k) & 1) all[k].load(std::memory_order_relaxed)->mutex_.unlock();
    taken = 0;
  }
};

ForkSafeMutex::ForkSafeMutex() {
  static const bool handlers =
      platform::on_fork(&ForkSafeMutexes::before_fork, &ForkSafeMutexes::after_fork, &ForkSafeMutexes::after_fork);
  if (!handlers) fault("the fork handlers of the process-wide mutexes could not be registered");
  const size_t slot = ForkSafeMutexes::made.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMost) fault("more process-wide mutexes than the fork handlers keep");
  ForkSafeMutexes::all[slot].store(this, std::memory_order_release);
}

}  // namespace qz
