// A tile of sixteen places in one file, each holding a short value stamped
// with the version it was written at. A reader at version v sees the places
// written at or before v: one mask of sixteen bits, computed from sixteen
// comparisons without branches.
//
// Two masks say which places count. The occupancy mask (offset 16) takes a
// place for an inserter (compare-and-swap of its bit); the stored mask
// (offset 20) gets the bit only after the place's value and version are
// written, and loses it before the occupancy bit is cleared. Readers use
// both, so a place still being written never shows its previous occupant's
// version or value. The stored word's high half counts removals: a reader
// that copied a place checks that no removal happened meanwhile, so the
// version and value it answers were written together.
//
// File, little-endian, 1088 bytes:
//   0  u64 tag "APMFTPPT"   8  u32 places (16)   12  u32 record bytes (56)
//   16 u32 occupancy mask   20 u32 stored mask (bits 0-15) and removal count
//   (bits 16-31)   24 u32 resetter: the pid of the process resetting the
//   file (0: none)   28 u32 inserts and removes inside   32 u32 resets made
//   (wraps)   36 zero to 64
//   place i at 64 + 64 i: u64 version, u32 length (0-52), 52 value bytes
//
// Resets in place, under other holders (reset_gate.h): an insert takes a
// place and writes it in several steps, and a remove names a place, so none
// may run while a reset empties the tile. Each counts itself in at offset
// 28 (with a hold ledger beside the file, P.holders.bin) and then looks at
// the resetter word; a reset takes that word (a pid-owned lock,
// rewrite_in_place.h), waits until no call is inside, and only then stores
// the resetting tag "APMFTPP~" in place of the tag, empties the tile and
// steps the resets made before its tag; it
// gives the word back last. An insert or remove that meets a reset under
// way waits for it (a live resetter held up past the bound: TimedOut); a
// live call inside past the bound makes the reset answer TimedOut, the tile
// as it was. Words 24 to 36 were zero in files made before they were used:
// such a file reads as one with no reset under way or made.
//
// A place is named by its bare number, so a place a handle learned before
// a reset could name another's value after it. A handle keeps the resets
// made when it was opened: once the tile has been reset since, its calls
// that take or name a place (insert, remove, at) are refused
// (LayoutMismatch) and the tile is opened again; its reads of the whole
// tile (the masks, the visible points, the count) read the tile as it is.
// Such a read brackets its copies with the resets made and the tag, and one
// that a reset overlapped reads the empty tile (the reset empties it first).
//
// A reset whose resetter died is finished by the next caller that meets
// it: an opener, an insert or remove, another reset. Its phase is the tag:
// still the tile's, the dead resetter may not have waited the calls out
// yet, and the finisher waits them out; the resetting tag, it had, and the
// finisher empties the tile at once. The reset is recognised by those tags
// alone: a file whose first eight bytes are neither (another kind's, or a
// reset of an earlier release that left 0 there) is never taken for one,
// and a reset refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "shared/epochs/errors.h"
#include "shared/services/patience.h"
#include "shared/services/reset_gate.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz::epochs {

struct TimePointTileHeader {
  uint64_t tag;
  uint32_t places;
  uint32_t record_bytes;
  uint32_t occupancy;
  uint32_t stored;
  uint32_t resetter;
  uint32_t inside;
  uint32_t resets;
  uint8_t reserved[28];
};
static_assert(sizeof(TimePointTileHeader) == 64);
static_assert(offsetof(TimePointTileHeader, places) == 8);
static_assert(offsetof(TimePointTileHeader, record_bytes) == 12);
static_assert(offsetof(TimePointTileHeader, occupancy) == 16);
static_assert(offsetof(TimePointTileHeader, stored) == 20);
static_assert(offsetof(TimePointTileHeader, resetter) == 24);
static_assert(offsetof(TimePointTileHeader, inside) == 28);
static_assert(offsetof(TimePointTileHeader, resets) == 32);
static_assert(offsetof(TimePointTileHeader, reserved) == 36);

struct TilePlace {
  uint64_t version;
  uint32_t length;
  uint8_t value[52];
};
static_assert(sizeof(TilePlace) == 64);
static_assert(offsetof(TilePlace, length) == 8);
static_assert(offsetof(TilePlace, value) == 12);

struct TilePoint {
  uint64_t version = 0;
  std::string value;
};

// One place as read: its version and value, copied whole.
struct PlaceCopy {
  uint64_t version = 0;
  uint32_t length = 0;  // at most 52
  uint8_t value[52];
};

class TimePointTile {
 public:
  static constexpr uint64_t kTag = 0x41504D4654505054ULL;  // "APMFTPPT"
  static constexpr uint32_t kPlaces = 16;
  static constexpr uint32_t kRecordBytes = 56;
  static constexpr size_t kMaxValueBytes = 52;
  static constexpr uint64_t kFileBytes = sizeof(TimePointTileHeader) + kPlaces * sizeof(TilePlace);
  static_assert(kFileBytes == 1088);

  // Operation kinds recorded while observed.
  static constexpr uint16_t kInsertEvent = 1;
  static constexpr uint16_t kPlaceEvent = 2;
  static constexpr uint16_t kMaskEvent = 4;

  // A reset under way is waited for, or finished when its resetter is
  // gone, first (also by open); the handle's waits are bounded by
  // `wait_bound_ns`.
  static Result<TimePointTile, TileError> create_or_attach(std::string_view path,
                                                           uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<TimePointTile, TileError> open(std::string_view path, uint64_t wait_bound_ns = default_wait_bound_ns());
  // Empties the tile and rewrites it in place; processes mapping it see it
  // emptied. The file is never made shorter. Waits for another reset under
  // way (redoing it when its resetter is gone) and for the inserts and
  // removes inside: IoError(TimedOut), the tile as it was, when a live one
  // stays past the bound.
  static Result<TimePointTile, TileError> reset(std::string_view path,
                                                uint64_t wait_bound_ns = default_wait_bound_ns());

  // The place taken; PayloadTooLarge (before anything changes) or Full;
  // LayoutMismatch once the tile has been reset since this handle was
  // opened; IoError(TimedOut) when a reset under way stays past the bound.
  Result<uint32_t, TileError> insert(uint64_t version, const uint8_t* value, size_t len,
                                     WaitHost* host = nullptr) noexcept;
  // A lane of 16 or more is the caller's to refuse. Refused as insert is.
  Status<TileError> remove(uint32_t lane, WaitHost* host = nullptr) noexcept;
  // Refused (LayoutMismatch) once the tile has been reset since this
  // handle was opened.
  Result<std::optional<TilePoint>, TileError> at(uint32_t lane);
  uint32_t visible_mask(uint64_t version) noexcept;
  uint32_t visible_count(uint64_t version) noexcept;
  std::vector<TilePoint> visible(uint64_t version);
  // Calls `each(const PlaceCopy&)` for every place a reader at `version`
  // sees, in place order, without allocating.
  template <class F>
  void visible_each(uint64_t version, F&& each) {
    PlaceCopy copies[kPlaces];
    const uint32_t there = visible_copies(version, copies);
    for (uint32_t mask = there; mask != 0; mask &= mask - 1) each(static_cast<const PlaceCopy&>(copies[__builtin_ctz(mask)]));
  }
  bool full() const noexcept;
  uint32_t taken() const noexcept;
  // 0 or the error number.
  int flush(bool wait) const noexcept { return file_.sync(wait); }

  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct TileKind;
  explicit TimePointTile(RegionFile&& file) : file_(std::move(file)) {}
  static Result<TimePointTile, TileError> attach_after_resets(std::string_view path, bool create, uint64_t bound_ns);
  TimePointTileHeader& header() const noexcept { return *reinterpret_cast<TimePointTileHeader*>(file_.base()); }
  // Counts an insert or remove in once no reset is under way (waited for,
  // or finished); then refuses it when the tile has been reset since this
  // handle was opened.
  Result<ResetGate::Inside, TileError> enter(WaitHost* host) noexcept;
  // A read's bracket: the resets made before its copies, or nothing while
  // a reset empties the tile; whether they still read so after them.
  std::optional<uint32_t> bracket_open() const noexcept;
  bool bracket_held(uint32_t resets) const noexcept;
  // The places a reader at `version` sees, copied into `copies` (by place):
  // their mask.
  uint32_t visible_copies(uint64_t version, PlaceCopy* copies) noexcept;
  TilePlace& place(uint32_t i) const noexcept {
    return *reinterpret_cast<TilePlace*>(file_.base() + sizeof(TimePointTileHeader) + i * sizeof(TilePlace));
  }
  // The places that count: taken and stored.
  uint32_t counted() const noexcept;
  uint32_t mask_at(uint32_t counted, uint64_t version) const noexcept;
  // The place's version and value, read whole; false once it is removed.
  bool read_place(uint32_t lane, PlaceCopy& out) const noexcept;

  MappedSketch file_;
  ResetGate gate_;
  // The resets made when this handle was opened.
  uint32_t resets_ = 0;
};

struct TileKind {
  using Handle = TimePointTile;
  using Error = TileError;
  static constexpr bool kWarm = false;

  RegionTag tag() const noexcept { return registered_tag(TimePointTile::kTag).region_tag(); }
  uint64_t size() const noexcept { return TimePointTile::kFileBytes; }
  void init(uint8_t* base) const noexcept;
  Result<TimePointTile, TileError> check(RegionFile&& rf) const;
};

namespace tile_testing {
// Called by an insert between taking its place and writing it, in the
// inserting thread: a test stops or kills the inserter there. Null: none.
void set_insert_hook(void (*hook)()) noexcept;
}  // namespace tile_testing

}  // namespace qz::epochs
