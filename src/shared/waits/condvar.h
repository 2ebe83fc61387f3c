// The condition variable shared between processes: a generation counter that
// every notify steps, and a waker table in which waiters park with the
// generation they wait for as their ticket. The condition itself is the
// caller's predicate, called before parking, again after the park slot is
// taken (which closes the gap a notify could fall into), and after each wake.
//
// Files: the caller's path + ".waker.bin" (the 32-slot table, recording its
// user: a lock's or a semaphore's table at the path refuses the condition,
// side_files.h) and + ".gen.bin" (64 bytes: 0 tag CONDVAR0, 8 generation).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/waits/errors.h"
#include "shared/waits/side_files.h"
#include "shared/waits/waker.h"

namespace qz {

inline constexpr uint64_t kCondvarTag = 0x434F4E4456415230ull;  // CONDVAR0

class Condvar {
 public:
  // `wait_bound_ns`: the road's wait on another builder's marker.
  static Result<Condvar, CondvarError> create_or_attach(std::string_view path, uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<Condvar, CondvarError> open(std::string_view path);

  Condvar(Condvar&&) noexcept = default;

  // Waits until `predicate()` answers true (true) or the deadline passes
  // (false). The predicate is called with no lock held; one that wants the
  // wait to end early (it raised) answers true. A table with every slot
  // held does not fail the wait: it sleeps in short spells, looking at the
  // predicate after each. `park(sleep)` runs the sleep
  // on the slot and answers its outcome: a caller that must let other work
  // go on while it sleeps does so there, and only there.
  template <class Predicate>
  Result<bool, CondvarError> wait_for(Predicate&& predicate, std::optional<platform::MonoTime> deadline) {
    return wait_for(predicate, deadline, [](auto&& sleep) { return sleep(); });
  }

  template <class Predicate, class Park>
  Result<bool, CondvarError> wait_for(Predicate&& predicate, std::optional<platform::MonoTime> deadline,
                                      Park&& park) {
    for (;;) {
      if (predicate()) return true;
      auto slot = waker_.claim_slot(generation() + 1);
      if (!slot) {
        // Every slot is held: wait a spell and look again.
        const WaitOutcome spell = park([&] {
          return full_table_spell(deadline) ? WaitOutcome::Woken : WaitOutcome::TimedOut;
        });
        if (spell == WaitOutcome::TimedOut) return predicate();
        continue;
      }
      if (predicate()) {
        waker_.free_slot(*slot);
        return true;
      }
      std::optional<WaitTime> left;
      if (deadline) {
        left = time_left(*deadline);
        if (!left) {
          waker_.free_slot(*slot);
          return false;
        }
      }
      const uint32_t index = *slot;
      const WaitOutcome outcome = park([&] { return waker_.wait(index, left, WaitPlan::for_waker(true)); });
      if (outcome == WaitOutcome::TimedOut) return predicate();
    }
  }

  // A wait's time-out must be above 0 seconds.
  static std::optional<Refusal> refuse_timeout(double seconds) {
    if (!(seconds > 0)) return Refusal::value("the timeout must be positive");
    return std::nullopt;
  }

  // Steps the generation and wakes at most one waiter; answers 1 or 0.
  uint64_t notify_one() noexcept;
  // Steps the generation and wakes every waiter it covers; answers how many.
  uint64_t notify_all() noexcept;
  uint64_t generation() const noexcept;

 private:
  Condvar(HeldTable&& table, RegionFile&& gen) noexcept
      : waker_(std::move(table.waker)), table_hold_(std::move(table.hold)), gen_(std::move(gen)) {}
  uint64_t& generation_word() const noexcept { return *reinterpret_cast<uint64_t*>(gen_.base() + 8); }

  CrossProcessWaker waker_;
  LastHolder table_hold_;  // kept for the handle's life (side_files.h)
  RegionFile gen_;
};

}  // namespace qz
