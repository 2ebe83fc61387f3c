// The cross-process waker: a table of park slots on which a thread sleeps
// until another thread, in this process or another, wakes it.
//
// Table (little-endian; the same bytes in a file and in private memory):
//
//   offset  width  field       meaning
//        0      8  tag         kTag
//        8      4  slot count  slots that follow
//       12      4  reserved    zero
//       16      8  bitmap      bit i set while slot i (i < 64) waits
//       24      4  user        the structure whose table it is (WakerUser)
//       28     36  reserved    zero
//   64+64i     64  slot i      a WakerSlot
//
// WakerSlot (one cache line):
//
//   offset  width  field   meaning
//        0      4  state   0 free, 1 claimed, 2 waiting, 3 woken
//        4      4  owner   pid of the claimer while it holds the slot, else 0
//        8      8  ticket  the value of the user's counter it waits for
//       16     48  reserved
//
// The park protocol of every user: read its counter (acquire), claim a slot
// with ticket = counter + 1, re-check its condition after the claim's fence,
// then wait. A waker steps the counter first and then wakes every waiting
// slot whose ticket the new value covers (state 2 → 3, then a futex wake on
// the state word). The waker knows nothing of conditions: it compares numbers.
//
// A slot's bitmap bit is set once the slot is at 2 and cleared before the
// slot goes back to 0, while it is still held: cleared after, it could erase
// the bit of a waiter that has claimed the slot again in the meantime.
//
// A table file records its user: the condition, the lock and the semaphore
// all keep theirs at P.waker.bin, and two of them at one path must never
// park in one table (a wake-up spent on the other's waiter is lost). The
// builder writes the user; an opener of another kind is refused
// (LayoutMismatch) before it touches the table. A table of the previous
// release records none (0) and is taken for its first opener's kind, unless
// the opener's own files are missing beside it while another kind's are
// there (see WakerOwner); tables in private memory, shared memory and at
// names of their owners' own (a channel's) record none.
//
// Slots record their owner so that a table cannot fill up for ever with the
// slots of killed waiters: a claim that finds no free slot takes back the
// slots of dead owners and tries again, and the condition's notify-one frees a
// dead owner's slot instead of spending its wake-up there. The owner word is
// the first a claim writes and the last a release clears, so a waiter killed
// between any two of its steps leaves its pid there to be judged. A state
// taken with an owner of 0 is a claim or a release of the previous release
// half done (it wrote the state first): a full table waits for it within a
// bound (100 ms), and past it frees the slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"
#include "shared/waits/errors.h"
#include "shared/waits/wait_plan.h"

namespace qz {

struct WakerSlot {
  uint32_t state;
  uint32_t owner;
  uint64_t ticket;
  uint8_t reserved[48];
};
static_assert(sizeof(WakerSlot) == 64);
static_assert(offsetof(WakerSlot, state) == 0);
static_assert(offsetof(WakerSlot, owner) == 4);
static_assert(offsetof(WakerSlot, ticket) == 8);

class CrossProcessWaker;

// The structure a table file is for, recorded in its header.
enum class WakerUser : uint32_t { Unrecorded = 0, Condvar = 1, RwLock = 2, Semaphore = 3 };

// Whose table an opener asks for. A table recording another user is refused;
// one recording none (the previous release's) is taken for `user` when
// `take_unrecorded`, refused otherwise. An opener of no user takes only
// tables recording none, and records nothing.
struct WakerOwner {
  WakerUser user = WakerUser::Unrecorded;
  bool take_unrecorded = true;
};

struct WakerTableHeader {
  static constexpr uint64_t kTag = 0xE7E757424B455201ull;
  static constexpr uint32_t kFileSlots = 32;
  static constexpr uint64_t kFileSize = 64 + 64 * kFileSlots;  // 2112

  uint64_t tag;
  uint32_t slot_count;
  uint32_t reserved0;
  uint64_t bitmap;
  uint32_t user;
  uint8_t reserved1[36];

  // Creates the 32-slot table file at `path` (the whole path: callers add
  // their suffix, ".waker.bin", ".cw", ...) through the region-file road, or
  // attaches to the one there. Another size, tag, slot count or user (see
  // WakerOwner): LayoutMismatch. `marker_wait_ns`: the road's wait on
  // another builder's marker.
  static Result<CrossProcessWaker, WakerError> create_or_attach(std::string_view path,
                                                                uint64_t marker_wait_ns = default_wait_bound_ns(),
                                                                WakerOwner owner = {});
  // The same for an existing file only; a missing one is IoError(NotFound).
  static Result<CrossProcessWaker, WakerError> try_attach(std::string_view path, WakerOwner owner = {});

  // Bytes of a table of `slots` slots (64 + 64·slots), or nothing past the
  // signed size.
  static std::optional<uint64_t> table_bytes(uint64_t slots) noexcept;
  // Writes a fresh header (tag last) for `slots` slots over zeroed memory no
  // other process can see yet: the builder's side of a table file of another
  // slot count, made by its owner's own road.
  static void write_fresh(uint8_t* base, uint32_t slots) noexcept;
};
static_assert(sizeof(WakerTableHeader) == 64);
static_assert(offsetof(WakerTableHeader, slot_count) == 8);
static_assert(offsetof(WakerTableHeader, bitmap) == 16);
static_assert(offsetof(WakerTableHeader, user) == 24);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint64_t>::is_always_lock_free);

// A relative wait time.
struct WaitTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  static constexpr WaitTime from_ns(uint64_t ns) noexcept {
    return {ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }
};

// The text of a deadline past the clock's range, and its refusal.
inline constexpr std::string_view kDeadlineOverflow = "overflow when adding duration to instant";
inline Refusal deadline_overflow() { return Refusal::overflow(std::string(kDeadlineOverflow)); }

// now + `after` on the monotonic clock, or its refusal.
Result<platform::MonoTime, Refusal> deadline_or_refusal(const WaitTime& after);

// now + `after` on the monotonic clock, or nothing when that cannot be
// represented.
std::optional<platform::MonoTime> deadline_after(const WaitTime& after) noexcept;
// deadline − now, or nothing when the deadline has been reached.
std::optional<WaitTime> time_left(const platform::MonoTime& deadline) noexcept;

// A waiter that found every slot of a table held does not fail: it sleeps
// one spell of at most kFullTableSpellNs (less when `deadline` comes first)
// and tries again. False, without sleeping, once the deadline has passed.
inline constexpr uint64_t kFullTableSpellNs = 1'000'000;
bool full_table_spell(const std::optional<platform::MonoTime>& deadline) noexcept;

// How a bounded take of a lock or a permit ended.
enum class Take : uint8_t { Taken, TimedOut, DeadlineOverflow };

// How a wait ended. The time-out shares WakerError::Timeout's byte.
enum class WaitOutcome : uint8_t { TimedOut = 45, Woken = 255 };

class CrossProcessWaker {
 public:
  // A table of `slots` slots in private memory. 0 slots is a fault
  // ("capacity must be >= 1").
  static Result<CrossProcessWaker, WakerError> new_local(uint64_t slots);

  // A table of any slot count in a file its owner made and mapped (with
  // write_fresh): the tag, a slot count of at least 1 and a mapping long
  // enough for it are checked, else LayoutMismatch.
  static Result<CrossProcessWaker, WakerError> over_file(RegionFile&& file);

  // A 32-slot table in a POSIX shared-memory object named after `logical`:
  // the process that creates the object writes the header (tag last), the
  // others wait up to `wait_bound_ns` for the tag.
  static Result<CrossProcessWaker, WakerError> in_shared_memory(std::string_view logical,
                                                                uint64_t wait_bound_ns = default_wait_bound_ns());

  CrossProcessWaker(CrossProcessWaker&&) noexcept = default;
  CrossProcessWaker& operator=(CrossProcessWaker&&) noexcept = default;

  uint32_t slot_count() const noexcept { return slots_; }
  // True when other processes may map the table (a file or shared memory).
  bool shared() const noexcept { return shared_; }
  // The descriptor of the table's file, or -1 when it is in no file.
  int file_descriptor() const noexcept {
    const RegionFile* file = backing_.file();
    return file != nullptr ? file->fd() : -1;
  }

  // Claims a free slot for `ticket`: owner 0 → pid, state 0 → 1, ticket,
  // state 2, the bitmap bit, then a full fence; the caller re-checks its
  // condition after.
  Result<uint32_t, WakerError> claim_slot(uint64_t ticket) noexcept;
  // Gives a claimed slot back without waiting. Only the claiming process
  // gives it back: in another (a forked child) this does nothing.
  void free_slot(uint32_t index) noexcept;
  // Waits on a claimed slot until a waker moves it on, or for at most
  // `timeout`; always frees the slot before it answers (in the claiming
  // process). A time-out whose deadline cannot be represented is a fault
  // (kDeadlineOverflow).
  WaitOutcome wait(uint32_t index, std::optional<WaitTime> timeout, const WaitPlan& plan);
  // Wakes every waiting slot whose ticket is at most `ticket`; answers how many.
  size_t wake_up_to(uint64_t ticket) noexcept;
  // The same for a caller whose last shared access was the read-modify-write
  // that stepped its counter: where that instruction is a full barrier
  // (x86-64), the wake's own fence is left out.
  size_t wake_up_to_after_rmw(uint64_t ticket) noexcept;
  // Wakes every waiting slot; answers how many.
  size_t wake_all() noexcept;
  // Wakes the first waiting slot in scan order whose ticket is at most
  // `ticket`, freeing on the way the slots of dead owners; answers whether
  // one woke.
  bool wake_one_up_to(uint64_t ticket) noexcept;

  // The sleeping fallback in place of the futex (for tests of its bounds): a
  // park is one yield then 1 ms sleeps, a timed park 2 ms sleeps, and a wake
  // makes no system call.
  static void set_sleeping_fallback(bool on) noexcept;

  // For tests: the slot's words.
  uint32_t slot_state(uint32_t index) const noexcept;
  uint32_t slot_owner(uint32_t index) const noexcept;
  uint64_t bitmap() const noexcept;

 private:
  CrossProcessWaker(RegionBacking&& backing, uint32_t slots, bool shared) noexcept;
  WakerTableHeader* header() const noexcept { return reinterpret_cast<WakerTableHeader*>(backing_.base()); }
  WakerSlot& slot(uint32_t i) const noexcept {
    return reinterpret_cast<WakerSlot*>(backing_.base() + sizeof(WakerTableHeader))[i];
  }
  std::optional<uint32_t> try_claim(uint64_t ticket) noexcept;
  bool reclaim_dead_slots() noexcept;
  bool reclaim_if_dead(uint32_t index) noexcept;
  void release_slot(uint32_t index) noexcept;
  // Frees slot `index` that `holder` holds: its bitmap bit, its state, then
  // its owner word.
  void free_held(uint32_t index, uint32_t holder) noexcept;
  bool wake_step(uint32_t index) noexcept;
  // The scan of wake_up_to after its fence.
  size_t wake_waiting_up_to(uint64_t ticket) noexcept;
  void park_once(uint32_t index) noexcept;
  bool park_for(uint32_t index, WaitTime left) noexcept;
  bool monitor_phase(uint32_t index, uint64_t budget) noexcept;
  template <class Visit>
  void scan(Visit&& visit) noexcept;

  RegionBacking backing_;
  uint32_t slots_ = 0;
  bool shared_ = false;

  friend struct WakerTableKind;
};

// The 32-slot table file as a header kind of the region-file road.
struct WakerTableKind {
  using Handle = CrossProcessWaker;
  using Error = WakerError;
  static constexpr bool kWarm = false;

  WakerOwner owner;

  RegionTag tag() const noexcept { return registered_tag(WakerTableHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return WakerTableHeader::kFileSize; }
  void init(uint8_t* base) const noexcept;
  Result<CrossProcessWaker, WakerError> check(RegionFile&& file) const;
};

}  // namespace qz
