// A holder table: a fixed number of holder slots in one region file, each
// carrying a 64-bit payload, that any process mapping the file can take and
// give back by index.
//
// File (little-endian), 64 + 64 × capacity bytes, at the path itself:
//   0   u64  tag "HOLDERS1"
//   8   u64  capacity
//   16  48 bytes reserved, zero
//   64  capacity HolderSlots (holder_slot.h): state 0 free, all ones taken
//       with nothing published, any other value the published payload
//
// The file is built by the region-file road (tag written last, published by
// a link), so no creator ever resizes a file another process has published,
// and a builder that dies leaves no half-made table at the path.
//
// Slots are claimed under the all-ones mark, which is also the "nothing
// published yet" state of a reserved slot. A table that finds no free slot
// reaps the slots of gone holders once and looks again; until then a gone
// holder's slot counts as live.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/holders/errors.h"
#include "shared/holders/holder_slot.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz::holders {

struct HolderTableHeader {
  uint64_t tag;
  uint64_t capacity;
  uint8_t reserved[48];
};
static_assert(sizeof(HolderTableHeader) == 64);
static_assert(offsetof(HolderTableHeader, tag) == 0);
static_assert(offsetof(HolderTableHeader, capacity) == 8);

class HolderTable {
 public:
  static constexpr uint64_t kTag = 0x484F4C4445525331ULL;  // "HOLDERS1"
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kNothingPublished = AllOnesMark::kValue;

  // 64 + 64 × capacity, or nothing past a signed 64-bit length.
  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept;

  // ValueError "capacity must be at least one".
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // ValueError "payload {} collides with a reserved state" for 0 and all ones.
  static std::optional<Refusal> refuse_payload(uint64_t payload);
  // IndexError "slot index {} out of range {}" at or past the capacity.
  std::optional<Refusal> refuse_slot(uint64_t slot) const;

  // Creates the table, or attaches to the one at `path` (same capacity, or
  // LayoutMismatch). A capacity whose file would not fit a signed 64-bit
  // length: IoError(InvalidInput). The caller refuses capacity 0 first.
  static Result<HolderTable, HolderTableError> create_or_attach(std::string_view path, uint64_t capacity);
  // Attaches only: capacity 0 is EmptyCapacity, a missing file
  // IoError(NotFound), a short file, another tag (an unfinished table
  // included) or another capacity LayoutMismatch.
  static Result<HolderTable, HolderTableError> open(std::string_view path, uint64_t capacity);

  // Takes a free slot and publishes `payload` (refused by the caller when
  // reserved); nothing when every slot is held by a live process.
  std::optional<uint64_t> claim(uint64_t payload) noexcept;
  // Takes a free slot with nothing published.
  std::optional<uint64_t> reserve() noexcept;
  // Replaces the payload of a held slot (by compare-and-swap from the value
  // it held, so that a slot given back meanwhile stays free). Refusals: the
  // slot's index, a reserved payload, a free slot ("slot {} is not held").
  Result<Unit, Refusal> publish(uint64_t slot, uint64_t payload);
  // The slot's payload; nothing while it is free or has nothing published.
  Result<std::optional<uint64_t>, Refusal> payload(uint64_t slot) const;
  // Gives the slot back, whoever holds it.
  Result<Unit, Refusal> release(uint64_t slot);

  uint64_t live() const noexcept { return slots_.held(); }
  uint64_t capacity() const noexcept { return slots_.count(); }
  const HolderSlots& slots() const noexcept { return slots_; }

 private:
  friend struct HolderTableKind;
  HolderTable(RegionFile&& file, uint64_t capacity) noexcept;

  RegionFile file_;
  HolderSlots slots_;
};

struct HolderTableKind {
  using Handle = HolderTable;
  using Error = HolderTableError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 0;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(HolderTable::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<HolderTable, HolderTableError> check(RegionFile&& rf) const;
};

}  // namespace qz::holders
