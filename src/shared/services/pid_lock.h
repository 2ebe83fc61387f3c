// A lock that is one shared word holding its holder's process id.
//
// The word is 0 when free and the holder's pid while held; 32 or 64 bits
// wide, whichever the file's layout gives it (a 64-bit word holds the pid
// zero-extended). Threads of one process contend on the same word: a thread
// that finds its own process's pid there waits like any other waiter, so a
// structure needs no second, in-process lock.
//
// A holder that died (kill(pid, 0) fails with ESRCH) never wedges the lock:
// a waiter moves the word from the dead pid to its own by compare-and-swap
// (one waiter wins) and is told so, so it can repair what the dead holder
// left half done before it goes on. A word holding something no process id
// can be (damage) counts as a dead holder's. A live holder that keeps the
// lock past the wait's bound ends the wait; the caller answers its family's
// IoError(TimedOut).
//
// Memory order: taking the lock is an acquire (the last holder's writes are
// visible), giving it back a release (this holder's writes are visible to the
// next). Waits are Patience waits: a short spin, then the host is told (the
// binding lets the interpreter go), then yields and growing sleeps; the
// holder's liveness is looked at once the spin is over, then at most every
// millisecond.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "shared/services/patience.h"

namespace qz {

// How a lock came to its taker.
enum class PidLockTaken : uint8_t {
  Free,      // the word was 0
  TakenOver  // the word held a dead process's id: repair what it left
};

// What a bounded acquire answers.
enum class PidLockAnswer : uint8_t {
  Taken,
  TakenOver,  // taken from a dead holder: repair what it left
  TimedOut    // a live holder kept it past the bound
};

namespace pid_lock_detail {
int32_t own_pid() noexcept;
// False for a pid word no live process can be holding: 0, past the pid
// range, or a process that is gone.
bool holder_alive(uint64_t word) noexcept;
uint64_t now_ns() noexcept;
}  // namespace pid_lock_detail

template <class W>
class PidLockWord {
  static_assert(std::is_same_v<W, uint32_t> || std::is_same_v<W, uint64_t>, "a lock word is 32 or 64 bits");
  static_assert(std::atomic_ref<W>::is_always_lock_free);

 public:
  // `word` lives in a mapping another process may share; it is aligned to
  // its width.
  explicit PidLockWord(W* word) noexcept : word_(word) {}

  static W own_word() noexcept { return static_cast<W>(static_cast<uint32_t>(pid_lock_detail::own_pid())); }

  // The holder's word as it is now (0: free); relaxed, for reports.
  W holder() const noexcept { return ref().load(std::memory_order_relaxed); }
  bool held_by_this_process() const noexcept { return holder() == own_word(); }

  // One attempt, no wait. `look_at_holder`: when the word is held by
  // another process, ask whether it still runs, and take it over if not (a
  // system call: callers that try often pass false for most tries).
  std::optional<PidLockTaken> try_take(bool look_at_holder = true) noexcept {
    const W me = own_word();
    W seen = 0;
    if (ref().compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      return PidLockTaken::Free;
    }
    if (!look_at_holder || seen == me || pid_lock_detail::holder_alive(seen)) return std::nullopt;
    // The holder is gone: move the word from its id to ours. A waiter that
    // loses the swap lost to another taker.
    if (ref().compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      return PidLockTaken::TakenOver;
    }
    return std::nullopt;
  }

  // Takes the lock, waiting as `patience` does. A live holder that keeps it
  // past the bound: TimedOut.
  PidLockAnswer acquire(Patience& patience) noexcept {
    uint64_t next_look = 0;
    for (;;) {
      bool look = false;
      if (patience.spun()) {
        const uint64_t now = pid_lock_detail::now_ns();
        if (now >= next_look) {
          look = true;
          next_look = now + kLookEveryNs;
        }
      }
      if (auto taken = try_take(look)) {
        return *taken == PidLockTaken::Free ? PidLockAnswer::Taken : PidLockAnswer::TakenOver;
      }
      if (!patience.pause()) {
        // A last look: the holder may have died in the final sleep.
        if (auto taken = try_take(true)) {
          return *taken == PidLockTaken::Free ? PidLockAnswer::Taken : PidLockAnswer::TakenOver;
        }
        return PidLockAnswer::TimedOut;
      }
    }
  }

  // The same with a fresh wait of `bound_ns`.
  PidLockAnswer acquire(WaitHost* host, uint64_t bound_ns = kDefaultWaitBoundNs) noexcept {
    Patience patience(host, bound_ns);
    return acquire(patience);
  }

  // Gives the lock back if this process holds it (release: this holder's
  // writes are visible to the next). False when the word no longer names
  // this process (a waiter took it over after judging this process dead,
  // which it cannot have been: damage).
  bool release() noexcept {
    W me = own_word();
    return ref().compare_exchange_strong(me, 0, std::memory_order_release, std::memory_order_relaxed);
  }

  // The lock held for a scope; given back when the scope ends.
  class Held {
   public:
    explicit Held(PidLockWord lock) noexcept : lock_(lock), held_(true) {}
    Held(Held&& o) noexcept : lock_(o.lock_), held_(std::exchange(o.held_, false)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() {
      if (held_) (void)lock_.release();
    }
    // Gives the lock back now.
    void release() noexcept {
      if (std::exchange(held_, false)) (void)lock_.release();
    }

   private:
    PidLockWord lock_;
    bool held_;
  };

 private:
  static constexpr uint64_t kLookEveryNs = 1'000'000;

  std::atomic_ref<W> ref() const noexcept { return std::atomic_ref<W>(*word_); }

  W* word_;
};

}  // namespace qz
