// The handle table: small values in one mapped file, each reached by a 64-bit
// handle that names its slot and the slot's reuse count, so a handle whose
// slot was since given to another value names nothing rather than the new
// occupant. Lock-free across every thread of every process mapping the file.
//
// File (little-endian), 64 + 64 × capacity bytes:
//
//   header   0 u64 tag "APMFSTBL"     8 u32 capacity (1 .. 4294967294)
//           12 u32 record width 48   16 u64 free-list word: low half the
//              first free slot (0xFFFFFFFF: none), high half a change count
//           24 u64 live count        32 u32 resetter: the pid of the process
//              resetting the file (0: none)   36 u32 inserts and removes
//              inside   40 u32 the capacity the reset under way makes
//           44 u32 resets made (wraps)        48 zero to 64
//   slot i at 64 + 64 × i:
//            0 u32 reuse count        4 u32 live flag (0 or 1)
//            8 u32 next free          12 zero
//           16 u32 value length      20 44 value bytes, zero-filled
//
// A handle is reuse count × 2^32 + slot index, with the count the slot had
// just after the insert that made it (odd: 0 is never a handle). A reset
// keeps every slot's count, stepped to the next even value, so a handle
// made before a reset never names a value inserted after it.
//
// The slot's first 8 bytes, {reuse count, live flag}, are one aligned word,
// and every change of either is one store or compare-and-swap of that word:
//   insert   pops a free slot {c, 0}, stores {c + 1, 0}, writes the record,
//            then stores {c + 1, 1} with release: the handle is c + 1;
//   get      loads the word (acquire); unless it is {handle's count, 1} the
//            handle names nothing; copies the record, fences, loads the word
//            again: changed, nothing (no retry: the value was removed);
//   remove   loads {count, 1}, copies the record, then swaps the word to
//            {count + 1, 0}: only one remove of a handle succeeds, and a stale
//            handle fails the swap and leaves the occupant untouched.
// A record is written only while the word is {odd, 0}, which no handle
// accepts, so a copy bracketed by one unchanged {count, 1} is whole.
//
// The free list is a stack whose head and change count share one word
// (compare-and-swap, acquire-release); the count makes a pop whose head was
// popped and pushed back in between fail. Last in, first out. A slot index
// read from the file (the head, a next link) at or past this handle's
// capacity, not the end mark, is LayoutMismatch: a file reset to a smaller
// capacity under a holder, or damage.
//
// Resets in place, under other holders (reset_gate.h): an insert or remove
// touches the free list and a slot in several steps, so none may run while
// a reset lays the table out again. Each counts itself in at offset 36 (with
// a hold ledger beside the file, P.holders.bin) and then looks at the
// resetter word; a reset takes that word (a pid-owned lock,
// rewrite_in_place.h), records the capacity it makes, waits until no call
// is inside, and only then stores the resetting tag "APMFSTB~" in place of
// the tag and lays out the empty table,
// keeping the slots' reuse counts (above) and stepping the resets made
// before its tag; it gives the word back last. So
// every insert and remove runs whole on the table before the reset or
// whole on the one after it. One that meets a reset under way waits for it
// (a live resetter held up past the bound: TimedOut) and goes on in the new
// table; a remove that meets the layout under way (the resetting tag)
// names nothing. A
// get brackets its copy with the resets made and the tag: a reset that ran
// meanwhile makes it name nothing, never a value torn across the two.
//
// A reset whose resetter died is finished by the next caller that meets
// it, at the capacity it recorded: an opener, an insert or remove, another
// reset (which redoes it at its own). Its phase is the tag: still the
// table's, the dead resetter may not have waited the calls out yet and the
// finisher waits them out; the resetting tag, it had, and the finisher lays
// out at once. The reset is recognised by those tags alone: a file whose
// first eight bytes are neither (another kind's, or a reset of an earlier
// release that left 0 there) is never taken for one, and a reset refuses
// it. A
// live call inside past the bound makes a reset answer TimedOut, the table
// left as it was; a finisher then leaves it so too, and goes on.
//
// A process killed between taking a slot and publishing it, or between
// retiring it and pushing it back, leaks that slot (at most one per killed
// thread) until the next reset, and may leave the live count one off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/handles/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/reset_gate.h"

namespace qz {

struct HandleTableHeader {
  uint64_t tag;
  uint32_t capacity;
  uint32_t record_width;
  uint64_t free_list;
  uint64_t live;
  uint32_t resetter;
  uint32_t inside;
  uint32_t target;
  uint32_t resets;
  uint8_t reserved[16];
};
static_assert(sizeof(HandleTableHeader) == 64);
static_assert(offsetof(HandleTableHeader, resetter) == 32);
static_assert(offsetof(HandleTableHeader, inside) == 36);
static_assert(offsetof(HandleTableHeader, target) == 40);
static_assert(offsetof(HandleTableHeader, resets) == 44);
static_assert(offsetof(HandleTableHeader, capacity) == 8);
static_assert(offsetof(HandleTableHeader, record_width) == 12);
static_assert(offsetof(HandleTableHeader, free_list) == 16);
static_assert(offsetof(HandleTableHeader, live) == 24);

struct HandleEntry {
  uint32_t reuse;
  uint32_t live;
  uint32_t next_free;
  uint32_t reserved;
  uint32_t length;
  uint8_t value[44];
};
static_assert(sizeof(HandleEntry) == 64);
static_assert(offsetof(HandleEntry, live) == 4);
static_assert(offsetof(HandleEntry, next_free) == 8);
static_assert(offsetof(HandleEntry, length) == 16);
static_assert(offsetof(HandleEntry, value) == 20);

struct HandleTableKind;

class HandleTable {
 public:
  static constexpr uint64_t kTag = 0x41504D465354424Cull;  // APMFSTBL
  static constexpr uint64_t kMaxValue = 44;
  static constexpr uint32_t kRecordWidth = 48;
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;
  static constexpr uint64_t kMaxCapacity = 0xFFFFFFFEull;

  // A value as it comes out: up to 44 bytes.
  struct Value {
    uint32_t size = 0;
    uint8_t bytes[kMaxValue];
  };

  // Capacity 0: "a table holds at least one value"; above 4294967294: "a
  // table holds at most 4294967294 values".
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // "a value here is at most 44 bytes, got {}".
  static std::optional<Refusal> refuse_value(size_t size);

  // Makes the file if no process has, else attaches (the constructor). A
  // reset under way is waited for, or finished when its resetter is gone,
  // first (also by open); waits and calls of the handle are bounded by
  // `wait_bound_ns`.
  static Result<HandleTable, HandleTableError> create_or_attach(std::string_view path, uint64_t capacity,
                                                                uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches only; any capacity, none matching but the file's.
  static Result<HandleTable, HandleTableError> open(std::string_view path, uint64_t capacity,
                                                    uint64_t wait_bound_ns = default_wait_bound_ns());
  // Empties the file and remakes it at `capacity` in place, under whoever
  // maps it (never shorter), then attaches. Waits for another reset under
  // way (redoing it when its resetter is gone) and for the inserts and
  // removes inside: IoError(TimedOut), the table as it was, when a live one
  // stays past the bound.
  static Result<HandleTable, HandleTableError> reset(std::string_view path, uint64_t capacity,
                                                     uint64_t wait_bound_ns = default_wait_bound_ns());

  // The handle of a new slot holding `value` (at most 44 bytes: callers
  // refuse longer ones first). Full when no slot is free; IoError(TimedOut)
  // when a reset under way stays past the bound.
  Result<uint64_t, HandleTableError> insert(const uint8_t* value, size_t size, WaitHost* host = nullptr) noexcept;
  bool get(uint64_t handle, Value& out) noexcept;
  bool contains(uint64_t handle) const noexcept;
  // Whether the value was taken out (into `out`); IoError(TimedOut) as for
  // insert.
  Result<bool, HandleTableError> remove(uint64_t handle, Value& out, WaitHost* host = nullptr) noexcept;
  // Write-back of the whole mapping: waited for, or only started.
  Status<HandleTableError> flush(bool wait) const noexcept;

  uint64_t len() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

  HandleTable(HandleTable&&) noexcept = default;
  HandleTable& operator=(HandleTable&&) noexcept = default;

 private:
  friend struct HandleTableKind;
  HandleTable(RegionFile&& file, uint64_t capacity);
  // Attaches (or, `create`, makes or attaches) once a reset under way is
  // met: waited for, or finished when its resetter is gone.
  static Result<HandleTable, HandleTableError> attach_after_resets(std::string_view path, const HandleTableKind& kind,
                                                                   bool create, uint64_t bound_ns);

  HandleTableHeader* header() const noexcept { return reinterpret_cast<HandleTableHeader*>(file_.base()); }
  // Counts this call in among the inserts and removes inside once no reset
  // is under way (one met is waited for, or finished when its resetter is
  // gone; TimedOut past the bound). `unless_laying_out`: a reset met that
  // is laying the table out already is not waited for, and the call is not
  // counted in (nothing).
  Result<std::optional<ResetGate::Inside>, HandleTableError> enter(WaitHost* host, bool unless_laying_out) noexcept;
  // The tag is not the table's: a reset is laying the table out.
  bool laying_out() const noexcept;
  HandleEntry* entry(uint32_t i) const noexcept {
    return reinterpret_cast<HandleEntry*>(file_.base() + sizeof(HandleTableHeader)) + i;
  }
  // The work of insert and remove, counted inside.
  Result<uint64_t, HandleTableError> insert_inside(const uint8_t* value, size_t size) noexcept;
  bool remove_inside(uint64_t handle, Value& out) noexcept;
  void push_free(uint32_t slot) noexcept;

  RegionFile file_;
  uint64_t capacity_ = 0;
  ResetGate gate_;
  std::unique_ptr<sidecar::Observable> observable_;
};

namespace handles::testing {
// Called by remove between its copy of the record and its swap of the word,
// in the removing thread: a test runs another thread's calls there. Null:
// none.
void set_remove_hook(void (*hook)()) noexcept;
}  // namespace handles::testing

}  // namespace qz
