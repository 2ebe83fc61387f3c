// A mutex of process memory that a forked child takes over.
//
// A thread that holds a std::mutex when another thread of its process forks
// leaves the child's copy of it locked by a thread the child does not have:
// the child's first call that takes it waits forever. This one's word names
// the process of the thread that holds it, so a locker that finds another
// process named there (the parent the child was forked from; the word lives
// in this process's memory alone) takes it over at once. What such a holder
// was doing when the process forked is left half done in the copy: use it
// where the data under it is whole at every moment a holder waits or works
// (a slot filled once, a list swapped in whole), not across an update of
// several words. A mutex of the whole process, held for short stretches, is
// a ForkSafeMutex instead (fork_safe_mutex.h): the fork waits for its holder.
//
// Uncontended lock and unlock are one compare-and-swap and one store, with
// one relaxed load of the per-process id; waiters spin briefly, then sleep
// on the word.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/futex.h"
#include "platform/platform.h"
#include "platform/region_files.h"

namespace qz {

class ForkTakeoverMutex {
 public:
  ForkTakeoverMutex() = default;
  ForkTakeoverMutex(const ForkTakeoverMutex&) = delete;
  ForkTakeoverMutex& operator=(const ForkTakeoverMutex&) = delete;

  void lock() noexcept {
    const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
    for (int round = 0;; ++round) {
      uint32_t seen = word().load(std::memory_order_relaxed);
      // Free, or held by a thread of the process this one was forked from.
      if (seen != me) {
        if (word().compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (round < kSpins) {
        platform::spin_pause();
        continue;
      }
      // Sequentially consistent with unlock's store and load: either the
      // unlock sees this waiter, or the sleep sees the word freed.
      waiters().fetch_add(1, std::memory_order_seq_cst);
      platform::wait_on_address(&word_, me, false, std::nullopt);
      waiters().fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void unlock() noexcept {
    word().store(0, std::memory_order_seq_cst);
    if (waiters().load(std::memory_order_seq_cst) != 0) (void)platform::wake_one(&word_, false);
  }

 private:
  static constexpr int kSpins = 64;
  std::atomic_ref<uint32_t> word() noexcept { return std::atomic_ref<uint32_t>(word_); }
  std::atomic_ref<uint32_t> waiters() noexcept { return std::atomic_ref<uint32_t>(waiters_); }

  alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t word_ = 0;  // 0 free, else the holder's process
  alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t waiters_ = 0;
};

}  // namespace qz
