// The counting semaphore: permits counted in typed cells that every process
// maps, with a waker table for the bounded waits.
//
// Files beside the path (the cells and the ledger take the path's final
// component with a suffix, in the same directory; side_files.h says which
// names other kinds share and how a second kind at the path is refused):
//
//   .waker.bin    the 32-slot waker table, recording its user
//   .count.bin    u32 cell   permits free now; created with `initial`
//   .wakeup.bin   u64 cell   stepped when a release finds waiters
//   .waiters.bin  u32 cell   threads waiting for a permit right now
//   .holders.bin  the hold ledger: permits held per process
//
// The three cells record the semaphore as their owner (cell_owner), so a
// cell another structure keeps at one of their names (an Atomic's) refuses
// the semaphore before it makes anything, and an Atomic is refused them.
//
// `max_permits` is not stored: each handle keeps the value it was given, and
// a release that would lift the count past it is refused (ReleaseOverflow).
//
// Permits held are counted per process in the hold ledger (see
// services/hold_ledger.h): a take or a give-back is marked under way there
// before the count changes and settled after, so every permit out is
// counted by its holder, and a place says which of its permits are out for
// sure. An acquirer that has waited past its spin looks for processes that
// are gone and gives their permits back, so a holder killed while holding,
// or between its steps, does not keep its permit for good, nor does a
// waiter killed while it gives such a permit back. A permit a dead process
// may or may not have taken (or given back) goes back only as far as the
// count shows out (this handle's `max_permits` less the count) beyond what
// every place may hold and every holder the ledger had no place for: a live
// holder's permit, recorded in a place or not, is never handed to another.
// A ledger that cannot be made or used (a file of another kind at its
// name) refuses the semaphore. A process killed while waiting stays counted
// in `waiters` (which only makes releases step the wake-up counter).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/services/hold_ledger.h"
#include "shared/services/typed_cell.h"
#include "shared/waits/errors.h"
#include "shared/waits/side_files.h"
#include "shared/waits/waker.h"

namespace qz {

class Semaphore {
 public:
  // The refusals of the constructor's arguments, checked before any file is
  // touched: a path with no final component, an initial count past the
  // maximum.
  static std::optional<Refusal> refuse_path(std::string_view path);
  static std::optional<Refusal> refuse_counts(uint32_t initial, uint32_t max_permits);

  // Creates or attaches the four files; `initial` is written only by the
  // process that creates the count. Refused arguments are faults here.
  // `wait_bound_ns`: the road's wait on another builder's marker.
  static Result<Semaphore, BlockingSemaphoreError> create_or_attach(std::string_view path, uint32_t initial,
                                                                    uint32_t max_permits, uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<Semaphore, BlockingSemaphoreError> open(std::string_view path, uint32_t max_permits);

  Semaphore(Semaphore&&) noexcept = default;

  // One take attempt (event 3).
  bool try_acquire() noexcept;
  // Waits without a deadline (event 1).
  void acquire() noexcept;
  // acquire() in two steps: one attempt (event 1 when it succeeds), then the
  // wait (event 1 marked contended).
  bool acquire_at_once() noexcept;
  void acquire_waiting() noexcept;
  // Parks up to `timeout`; each attempt records event 3. A table with every
  // slot held does not fail the wait: it sleeps in short spells instead.
  Result<Take, BlockingSemaphoreError> acquire_for(WaitTime timeout);
  // Gives a permit back (event 2); false when refused (ReleaseOverflow).
  bool release() noexcept;

  uint32_t available() const noexcept;
  uint32_t waiters() const noexcept;
  uint32_t max_permits() const noexcept { return max_permits_; }
  sidecar::Observable& observable() const noexcept { return *observable_; }

 private:
  Semaphore(TypedCell&& count, TypedCell&& wakeup, TypedCell&& waiters, HeldTable&& table,
            HoldLedger&& holders, uint32_t max_permits) noexcept;
  bool attempt() noexcept;
  // Permits out as the count shows them: this handle's maximum less the
  // count.
  uint32_t out() const noexcept;
  // How the ledger gives back what dead processes counted.
  HoldLedger::Owner ledger_owner() noexcept;
  // Gives back the permits of holders that are gone; true when it gave any.
  bool take_back_from_dead() noexcept;
  // Adds `permits` to the count, never past this handle's maximum.
  void give_back(uint64_t permits) noexcept;
  // Steps the wake-up counter when someone waits, and wakes the parked.
  void announce_release() noexcept;

  TypedCell count_;
  TypedCell wakeup_;
  TypedCell waiters_;
  CrossProcessWaker waker_;
  LastHolder table_hold_;  // kept for the handle's life (side_files.h)
  HoldLedger holders_;
  uint32_t max_permits_;
  std::unique_ptr<sidecar::Observable> observable_;
};

namespace semaphore::testing {
// Where a permit is between its two steps, for tests that kill the process
// there.
enum class Step : int {
  PermitCounted = 1,   // under way in the ledger, not yet taken from the count
  PermitReleased = 2,  // given back to the count, still under way in the ledger
  PermitTaken = 3,     // taken from the count, not yet counted in the ledger
  PermitGiving = 4,    // under way in the ledger, not yet given back to the count
};
void set_step_hook(void (*hook)(int step)) noexcept;
}  // namespace semaphore::testing

}  // namespace qz
