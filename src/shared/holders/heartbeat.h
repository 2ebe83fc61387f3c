// A heartbeat table: one region file of 64-byte slots. A process registers
// into a slot, then beats it; a beat stamps the slot with the table's global
// epoch, which a watchdog steps. Readers judge liveness by how far a stamp
// lags the epoch; the table only stores and answers.
//
// File (little-endian), 64 + 64 × capacity bytes, at the path itself:
//   header   0  u64  tag "APMFHBAT"
//            8  u64  capacity
//           16  u64  global epoch (only tick_global_epoch steps it)
//           24  40 bytes reserved, zero
//   slot i at 64 + 64 × i:
//            0  u32  pid              the registered process; 0: free
//            4  u32  sequence         even: stable; odd: a register or
//                                     unregister is rewriting the slot
//            8  u64  last_seen_epoch  the epoch at the last register or beat
//           16  u64  in_flight        0 (register and unregister write it)
//           24  u32  role             0 (register writes it)
//           28  u32  writer           this code's own use of reserved bytes:
//                                     the pid of the process rewriting the
//                                     slot, 0 when none
//           32  32 bytes reserved, zero
//
// Register and unregister first take the writer word from 0 to their pid by
// compare-and-swap (so two writers of one slot take turns), then step the
// sequence odd, write the pid and the fields, step it even and clear the
// writer word: a reader that copies between two equal even readings never
// pairs one holder's pid with another's stamps, and an odd sequence always
// has its writer named, wherever a writer is killed. A writer word naming a
// gone process is taken over by the next writer, which finishes a slot left
// odd as free (and one the dead writer never stepped odd as it is). An odd
// sequence with no writer named (left by an earlier build, which stepped
// the sequence first) is taken over the same way. A reader waits on an odd
// sequence within a bound; past it, or with the writer gone, the slot reads
// as free.
//
// Register takes the lowest free slot; a full table unregisters the slots of
// gone pids once and looks again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/holders/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::holders {

struct HeartbeatHeader {
  uint64_t tag;
  uint64_t capacity;
  uint64_t global_epoch;
  uint8_t reserved[40];
};
static_assert(sizeof(HeartbeatHeader) == 64);
static_assert(offsetof(HeartbeatHeader, capacity) == 8);
static_assert(offsetof(HeartbeatHeader, global_epoch) == 16);

struct HeartbeatSlot {
  uint32_t pid;
  uint32_t sequence;
  uint64_t last_seen_epoch;
  uint64_t in_flight;
  uint32_t role;
  uint32_t writer;
  uint8_t reserved[32];
};
static_assert(sizeof(HeartbeatSlot) == 64);
static_assert(offsetof(HeartbeatSlot, pid) == 0);
static_assert(offsetof(HeartbeatSlot, sequence) == 4);
static_assert(offsetof(HeartbeatSlot, last_seen_epoch) == 8);
static_assert(offsetof(HeartbeatSlot, in_flight) == 16);
static_assert(offsetof(HeartbeatSlot, role) == 24);
static_assert(offsetof(HeartbeatSlot, writer) == 28);

// One slot read whole.
struct HeartbeatReading {
  uint32_t pid = 0;
  uint64_t last_seen_epoch = 0;
  uint64_t in_flight = 0;
  uint32_t role = 0;
  bool operator==(const HeartbeatReading&) const = default;
};

namespace heartbeat_testing {
// Called in the writing thread after each store a register or unregister
// makes to a slot (the writer word, the sequence, the pid and the fields):
// a test stops a writer there to see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace heartbeat_testing

class Heartbeat {
 public:
  static constexpr uint64_t kTag = 0x41504D4648424154ULL;  // "APMFHBAT"
  static constexpr uint64_t kHeaderSize = 64;

  // The operation kinds recorded while observed.
  static constexpr uint16_t kBeatEvent = 1;
  static constexpr uint16_t kRegisterEvent = 2;
  static constexpr uint16_t kTickEvent = 4;

  // 64 + 64 × capacity, or nothing past a signed 64-bit length.
  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept;
  // ValueError "capacity must be at least one".
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // ValueError "pid 0 names no process".
  static std::optional<Refusal> refuse_pid(uint32_t pid);
  // IndexError "slot index {} out of range {}".
  std::optional<Refusal> refuse_slot(uint64_t slot) const;

  // `bound_ns`: how long a reader or writer waits on a slot another writer
  // is inside before it reads the slot as free (or, writing, gives up).
  // Capacity 0 is refused by the caller; a capacity whose file would not
  // fit a signed 64-bit length is IoError(InvalidInput).
  static Result<Heartbeat, HeartbeatError> create_or_attach(std::string_view path, uint64_t capacity,
                                                            uint64_t bound_ns = kDefaultWaitBoundNs);
  static Result<Heartbeat, HeartbeatError> open(std::string_view path, uint64_t capacity,
                                                uint64_t bound_ns = kDefaultWaitBoundNs);

  // The lowest free slot for `pid` (refused by the caller when 0); TableFull
  // when every slot holds a live pid.
  Result<uint64_t, HeartbeatError> register_pid(uint32_t pid) noexcept;
  // Stamps the slot with the global epoch; no look at who holds it.
  void beat(uint64_t slot) noexcept;
  // Frees the slot. A live writer inside past the bound: IoError(TimedOut).
  Result<Unit, HeartbeatError> unregister(uint64_t slot, WaitHost* host = nullptr) noexcept;
  // The slot read whole, or nothing while it is free.
  std::optional<HeartbeatReading> snapshot(uint64_t slot, WaitHost* host = nullptr) const noexcept;
  // The same without waiting: nothing while a writer is inside, too.
  std::optional<HeartbeatReading> snapshot_now(uint64_t slot) const noexcept;
  // Steps the global epoch; answers the new value.
  uint64_t tick_global_epoch() noexcept;
  uint64_t global_epoch() const noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t bound_ns() const noexcept { return bound_ns_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

  Heartbeat(Heartbeat&&) noexcept = default;
  Heartbeat& operator=(Heartbeat&&) noexcept = default;

 private:
  friend struct HeartbeatKind;
  Heartbeat(RegionFile&& file, uint64_t capacity, uint64_t bound_ns);

  HeartbeatHeader* header() const noexcept { return reinterpret_cast<HeartbeatHeader*>(file_.base()); }
  HeartbeatSlot& slot(uint64_t i) const noexcept {
    return reinterpret_cast<HeartbeatSlot*>(file_.base() + kHeaderSize)[i];
  }
  // Inside a slot's odd sequence: the odd value held, and whether it was
  // taken over from a dead writer (whose half-done rewrite leaves the slot
  // neither held nor free).
  struct Entered {
    uint32_t odd;
    bool taken_over;
  };
  // Takes the slot's writer word (a dead writer's too), then steps an even
  // sequence odd or holds the odd one a dead writer left. With `wait`, waits
  // on a live writer within the bound; without, answers nothing at once.
  std::optional<Entered> enter(uint64_t i, bool wait, WaitHost* host) const noexcept;
  // The odd window of slot i, its writer word held.
  Entered step_in(uint64_t i) const noexcept;
  // Steps the held odd value even, then clears the writer word.
  void leave(uint64_t i, uint32_t odd) const noexcept;
  std::optional<uint64_t> try_register(uint32_t pid) noexcept;
  // Frees every slot registered to a gone pid; answers how many.
  uint64_t unregister_gone() noexcept;

  RegionFile file_;
  uint64_t capacity_ = 0;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct HeartbeatKind {
  using Handle = Heartbeat;
  using Error = HeartbeatError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 0;
  uint64_t bytes = 0;
  uint64_t bound_ns = kDefaultWaitBoundNs;

  RegionTag tag() const noexcept { return registered_tag(Heartbeat::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<Heartbeat, HeartbeatError> check(RegionFile&& rf) const;
};

}  // namespace qz::holders
