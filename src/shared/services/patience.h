// Bounded waits on another thread's or process's work.
//
// A wait that another process can prolong (a held lock word, an odd sequence
// word, a claim not yet published) spins briefly, then gives the processor
// away, then sleeps for longer and longer, and ends after a bound during
// which it saw no progress. The bound is a value each engine is made with:
// five seconds unless a caller asks otherwise (tests that must watch a wait
// expire pass tens of milliseconds).
//
// The first time a wait leaves its spin it tells its host, once: the binding
// lets the interpreter go there (a thread that sleeps attached would stall
// the free-threaded interpreter's stop-the-world pauses); native callers pass
// no host.
#pragma once

#include <cstdint>

namespace qz {

// How long a wait outlasts a holder that makes no progress.
inline constexpr uint64_t kDefaultWaitBoundNs = 5'000'000'000ull;

// The bound an engine is made with when its maker names none:
// QUENZAL_WAIT_BOUND_MS when it holds a whole number of milliseconds from 1
// to 3'600'000, else kDefaultWaitBoundNs. Read once per process: the
// Python tests that watch a wait expire set it for the interpreter they
// start.
uint64_t default_wait_bound_ns() noexcept;

// What a wait does once it stops spinning: the binding lets the interpreter
// go (and takes it back when the call ends); native callers do nothing.
class WaitHost {
 public:
  virtual void before_sleep() noexcept = 0;

 protected:
  ~WaitHost() = default;
};

// One wait: a short spin, then yields (for 2 ms at most: on a busy machine
// one yield can last a whole time slice), then sleeps of growing length,
// with the host told once the spin is over, within a bound that starts
// again whenever the waiter reports progress.
class Patience {
 public:
  static constexpr uint32_t kSpins = 128;
  static constexpr uint32_t kYields = 512;

  explicit Patience(WaitHost* host, uint64_t bound_ns = default_wait_bound_ns()) noexcept
      : host_(host), bound_ns_(bound_ns) {}

  // One more pause; false once the bound has passed without progress, and
  // never before two settled rounds: a caller that looks at the holder once
  // settled looks at least once, and pauses once after its look before it
  // gives up, however slow the rounds before were.
  bool pause() noexcept;
  // Past the spin, the yields and a few sleeps (about 3 ms): the state has
  // held long enough to look at who holds it.
  bool settled() const noexcept;
  // Past the spin: a system call to look at the holder costs little now.
  bool spun() const noexcept { return rounds_ > kSpins; }
  // The state moved: the bound starts again.
  void progress() noexcept {
    rounds_ = 0;
    deadline_ns_ = 0;
  }
  uint64_t bound_ns() const noexcept { return bound_ns_; }

 private:
  WaitHost* host_;
  uint64_t bound_ns_;
  uint32_t rounds_ = 0;
  uint64_t deadline_ns_ = 0;
  uint64_t yields_from_ns_ = 0;
  uint64_t sleep_ns_ = 0;
  bool told_ = false;
};

// What a long wait polls to learn that its caller wants it to end (the
// binding answers true once the interpreter has a signal to raise).
class WaitInterrupt {
 public:
  virtual bool interrupted() noexcept = 0;

 protected:
  ~WaitInterrupt() = default;
};

// Asks an interrupt at most every `kEveryNs`; a null interrupt never ends
// the wait.
class InterruptPoll {
 public:
  static constexpr uint64_t kEveryNs = 10'000'000;
  explicit InterruptPoll(WaitInterrupt* interrupt) noexcept : interrupt_(interrupt) {}
  bool due() noexcept;

 private:
  WaitInterrupt* interrupt_;
  uint64_t next_ = 0;
};

}  // namespace qz
