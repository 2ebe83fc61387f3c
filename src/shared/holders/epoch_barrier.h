// An epoch barrier: participants arrive at epoch e and wait; once enough have
// arrived the barrier opens, which moves it to epoch e + 1 with nobody
// arrived. Enough is a quorum the caller names, or the live peers of a
// heartbeat table: registered slots stamped within `grace` epochs of the
// table's global epoch whose processes still run.
//
// State: one 64-bit word in a typed cell at the path + ".state.bin": the
// epoch in bits 63..32, the arrivals at it in bits 31..0. Epochs compare
// modulo 2^32, so epoch 2^32 - 1 opens to 0. Every change is one
// compare-and-swap on the word: an arrival, a withdrawal, the opening. The
// cell records the barrier as its owner: an Atomic's cell, or a file of
// another kind (a Universal's state file), at that name is refused.
//
// A wait that ends without the barrier opening (its deadline passed, no live
// peer, or the caller interrupted it) withdraws its arrival, so no process
// opens a barrier alone by retrying; if the barrier opened meanwhile the
// wait answers that it opened. The arrival is the process's that arrived: a
// child forked inside the wait (by what the interrupt runs) ends its copy of
// the wait withdrawing nothing.
//
// The arrivals are a bare count, compared with the number of live peers. A
// waiter whose own process holds slots in the table, none of them live now
// (nothing beats for it while it waits), withdraws its arrival while that
// lasts, so it never stands in for a live peer that has not arrived; it
// arrives again once its process is live again, and answers Opened when the
// others open the barrier without it. A waiter that is not running (stopped,
// or not scheduled) cannot withdraw until it runs again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/holders/errors.h"
#include "shared/holders/heartbeat.h"
#include "shared/services/typed_cell.h"

namespace qz::holders {

// Polled by a long wait about every 10 ms: true ends the wait.
using qz::WaitInterrupt;

class EpochBarrier {
 public:
  static constexpr uint16_t kWaitEvent = 3;
  static constexpr uint64_t kProbeEveryNs = 10'000'000;

  enum class Ended : uint8_t { Opened, TimedOut, Interrupted };

  // ValueError "{} does not name a region file" for a path with no final name.
  static std::optional<Refusal> refuse_path(std::string_view path);

  static Result<EpochBarrier, BarrierError> create_or_attach(std::string_view path,
                                                             std::shared_ptr<const Heartbeat> heartbeat,
                                                             uint64_t grace_epochs);
  static Result<EpochBarrier, BarrierError> open(std::string_view path, std::shared_ptr<const Heartbeat> heartbeat,
                                                 uint64_t grace_epochs);

  // Arrives at `epoch` and waits for it to open. `deadline`: none waits
  // without limit; `quorum`: none counts the live peers (NoLivePeers when
  // there are none). `interrupt` is polled while waiting.
  Result<Ended, BarrierError> wait(uint32_t epoch, std::optional<platform::MonoTime> deadline,
                                   std::optional<uint32_t> quorum, WaitInterrupt* interrupt);

  // (epoch, arrived) from one load of the state word.
  std::pair<uint32_t, uint32_t> snapshot() const noexcept;
  uint64_t live_peers() const;
  uint64_t grace_epochs() const noexcept { return grace_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  EpochBarrier(TypedCell&& state, std::shared_ptr<const Heartbeat> heartbeat, uint64_t grace);

  class Liveness;
  // The live peers of the table, and whether the calling process holds a
  // slot there, and a live one.
  struct Peers {
    uint64_t live = 0;
    bool mine_registered = false;
    bool mine_live = false;
  };
  Peers count_live(Liveness& liveness) const;
  enum class Arrival : uint8_t { Counted, Opened, Early };
  // Counts one arrival at `epoch`: Opened when the barrier has opened past
  // it, Early while it is still at an earlier epoch (nothing is counted).
  Arrival arrive(uint32_t epoch) noexcept;
  // Takes one arrival back from `epoch`; true when the barrier has opened
  // past it meanwhile (nothing is taken back then).
  bool withdraw(uint32_t epoch) noexcept;
  Result<Ended, BarrierError> wait_arrived(uint32_t epoch, std::optional<platform::MonoTime> deadline,
                                           std::optional<uint32_t> quorum, WaitInterrupt* interrupt);

  TypedCell state_;
  std::shared_ptr<const Heartbeat> heartbeat_;
  uint64_t grace_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz::holders
