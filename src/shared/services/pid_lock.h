// A lock that is one shared word holding its holder's process id.
//
// The word is 0 when free and the holder's pid while held; 32 or 64 bits
// wide, whichever the file's layout gives it (a 64-bit word holds the pid
// zero-extended). Threads of one process contend on the same word: a thread
// that finds its own process's pid there waits like any other waiter, so a
// structure needs no second, in-process lock.
//
// A structure whose own threads never contend on a word (it keeps them apart
// itself) may say so: a word naming this process is then an earlier
// process's of the same id, and is taken over like a dead holder's.
//
// A holder that died (gone, or ended and not yet waited for: see
// platform::process_alive) never wedges the lock:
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

// What a word naming this process means to its taker.
enum class OwnPid : uint8_t {
  Waits,  // another thread of this process holds it: wait like any waiter
  Stale   // this process's threads never meet here: an earlier process's id
};

namespace pid_lock_detail {
int32_t own_pid() noexcept;
// False for a pid word no live process can be holding: 0, past the pid
// range, or a process that is gone.
bool holder_alive(uint64_t word) noexcept;
uint64_t now_ns() noexcept;
void spin_pause() noexcept;
}  // namespace pid_lock_detail

template <class W>
class PidLockWord {
  static_assert(std::is_same_v<W, uint32_t> || std::is_same_v<W, uint64_t>, "a lock word is 32 or 64 bits");
  static_assert(std::atomic_ref<W>::is_always_lock_free);

 public:
  // `word` lives in a mapping another process may share; it is aligned to
  // its width.
  explicit PidLockWord(W* word, OwnPid own = OwnPid::Waits) noexcept : word_(word), own_(own) {}

  static W own_word() noexcept { return static_cast<W>(static_cast<uint32_t>(pid_lock_detail::own_pid())); }

  // The holder's word as it is now (0: free); relaxed unless the caller
  // orders what it reads next after it.
  W holder(std::memory_order order = std::memory_order_relaxed) const noexcept { return ref().load(order); }
  bool held_by_this_process() const noexcept { return holder() == own_word(); }
  // The word names a process that still runs (this one included).
  bool held_by_live_process() const noexcept { return pid_lock_detail::holder_alive(holder()); }

  // One attempt, no wait. `look_at_holder`: when the word is held by
  // another process, ask whether it still runs, and take it over if not (a
  // system call: callers that try often pass false for most tries).
  std::optional<PidLockTaken> try_take(bool look_at_holder = true) noexcept {
    const W me = own_word();
    W seen = 0;
    if (ref().compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      return PidLockTaken::Free;
    }
    if (!look_at_holder || !holder_gone(seen)) return std::nullopt;
    // The holder is gone: move the word from its id to ours. A waiter that
    // loses the swap lost to another taker.
    if (ref().compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      return PidLockTaken::TakenOver;
    }
    return std::nullopt;
  }

  // Takes the lock only from a holder that is gone (never a free one): for
  // a recovery that has nothing to do unless someone died holding it.
  bool take_over_dead_holder() noexcept {
    W seen = ref().load(std::memory_order_relaxed);
    if (seen == 0 || !holder_gone(seen)) return false;
    return ref().compare_exchange_strong(seen, own_word(), std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Up to `tries` attempts a spin pause apart, never sleeping; the holder is
  // looked at on the last one only (a dead one's lock is taken over).
  std::optional<PidLockTaken> try_briefly(uint32_t tries) noexcept {
    for (uint32_t i = 1;; ++i) {
      if (auto taken = try_take(i >= tries)) return taken;
      if (i >= tries) return std::nullopt;
      pid_lock_detail::spin_pause();
    }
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
  PidLockAnswer acquire(WaitHost* host, uint64_t bound_ns = default_wait_bound_ns()) noexcept {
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

  // ---- a word that records who holds something kept elsewhere (a bit of
  // another word, a slot): the holder writes its id once it holds it and
  // clears it before it lets go; a waiter clears a dead holder's id and then
  // frees what it held.

  // Release: a reader that sees this process's id sees what it did before.
  void record_holder() noexcept { ref().store(own_word(), std::memory_order_release); }
  void clear() noexcept { ref().store(0, std::memory_order_release); }
  // The word names a process that is gone (or holds no process id): moves
  // it to 0 and answers true. One of several callers wins; a word taken by a
  // live process meanwhile, or 0, is left alone.
  bool clear_dead_holder() noexcept {
    W seen = ref().load(std::memory_order_acquire);
    if (seen == 0 || pid_lock_detail::holder_alive(seen)) return false;
    return ref().compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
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
    // Leaves the word as it is: the holder learnt that the word was cleared
    // under it (its structure rewritten in place), so whoever holds it now
    // is someone else.
    void forget() noexcept { held_ = false; }

   private:
    PidLockWord lock_;
    bool held_;
  };

 private:
  static constexpr uint64_t kLookEveryNs = 1'000'000;

  std::atomic_ref<W> ref() const noexcept { return std::atomic_ref<W>(*word_); }
  // A held word (not 0) whose holder no longer counts: a process that is
  // gone, or this one's id where this process's threads never meet.
  bool holder_gone(W seen) const noexcept {
    return seen == own_word() ? own_ == OwnPid::Stale : !pid_lock_detail::holder_alive(seen);
  }

  W* word_;
  OwnPid own_;
};

}  // namespace qz
