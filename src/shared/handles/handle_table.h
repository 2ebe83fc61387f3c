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
//           24 u64 live count        32 zero to 64
//   slot i at 64 + 64 × i:
//            0 u32 reuse count        4 u32 live flag (0 or 1)
//            8 u32 next free          12 zero
//           16 u32 value length      20 44 value bytes, zero-filled
//
// A handle is reuse count × 2^32 + slot index, with the count the slot had
// just after the insert that made it (odd: 0 is never a handle).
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
// A process killed between taking a slot and publishing it, or between
// retiring it and pushing it back, leaks that slot (at most one per killed
// thread), and may leave the live count one off.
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

namespace qz {

struct HandleTableHeader {
  uint64_t tag;
  uint32_t capacity;
  uint32_t record_width;
  uint64_t free_list;
  uint64_t live;
  uint8_t reserved[32];
};
static_assert(sizeof(HandleTableHeader) == 64);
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

  // Makes the file if no process has, else attaches (the constructor).
  static Result<HandleTable, HandleTableError> create_or_attach(std::string_view path, uint64_t capacity);
  // Attaches only; any capacity, none matching but the file's.
  static Result<HandleTable, HandleTableError> open(std::string_view path, uint64_t capacity);
  // Empties the file and remakes it at `capacity` in place, under whoever
  // maps it (never shorter), then attaches.
  static Result<HandleTable, HandleTableError> reset(std::string_view path, uint64_t capacity);

  // The handle of a new slot holding `value` (at most 44 bytes: callers
  // refuse longer ones first). Full when no slot is free.
  Result<uint64_t, HandleTableError> insert(const uint8_t* value, size_t size) noexcept;
  bool get(uint64_t handle, Value& out) noexcept;
  bool contains(uint64_t handle) const noexcept;
  bool remove(uint64_t handle, Value& out) noexcept;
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

  HandleTableHeader* header() const noexcept { return reinterpret_cast<HandleTableHeader*>(file_.base()); }
  HandleEntry* entry(uint32_t i) const noexcept {
    return reinterpret_cast<HandleEntry*>(file_.base() + sizeof(HandleTableHeader)) + i;
  }
  void push_free(uint32_t slot) noexcept;

  RegionFile file_;
  uint64_t capacity_ = 0;
  std::unique_ptr<sidecar::Observable> observable_;
};

namespace handles::testing {
// Called by remove between its copy of the record and its swap of the word,
// in the removing thread: a test runs another thread's calls there. Null:
// none.
void set_remove_hook(void (*hook)()) noexcept;
}  // namespace handles::testing

}  // namespace qz
