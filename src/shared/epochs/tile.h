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
//   (bits 16-31)
//   place i at 64 + 64 i: u64 version, u32 length (0-52), 52 value bytes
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
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz::epochs {

struct TimePointTileHeader {
  uint64_t tag;
  uint32_t places;
  uint32_t record_bytes;
  uint32_t occupancy;
  uint32_t stored;
  uint8_t reserved[40];
};
static_assert(sizeof(TimePointTileHeader) == 64);
static_assert(offsetof(TimePointTileHeader, places) == 8);
static_assert(offsetof(TimePointTileHeader, record_bytes) == 12);
static_assert(offsetof(TimePointTileHeader, occupancy) == 16);
static_assert(offsetof(TimePointTileHeader, stored) == 20);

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

  static Result<TimePointTile, TileError> create_or_attach(std::string_view path);
  static Result<TimePointTile, TileError> open(std::string_view path);
  // Empties the tile and rewrites it in place; processes mapping it see it
  // emptied. The file is never made shorter.
  static Result<TimePointTile, TileError> reset(std::string_view path);

  // The place taken; PayloadTooLarge (before anything changes) or Full.
  Result<uint32_t, TileError> insert(uint64_t version, const uint8_t* value, size_t len) noexcept;
  // A lane of 16 or more is the caller's to refuse.
  void remove(uint32_t lane) noexcept;
  std::optional<TilePoint> at(uint32_t lane);
  uint32_t visible_mask(uint64_t version) noexcept;
  uint32_t visible_count(uint64_t version) noexcept;
  std::vector<TilePoint> visible(uint64_t version);
  // Calls `each(const PlaceCopy&)` for every place a reader at `version`
  // sees, in place order, without allocating.
  template <class F>
  void visible_each(uint64_t version, F&& each) {
    for (uint32_t mask = visible_mask(version); mask != 0; mask &= mask - 1) {
      PlaceCopy copy;
      const bool there = read_place(static_cast<uint32_t>(__builtin_ctz(mask)), copy);
      file_.record(kPlaceEvent, there ? 0 : sidecar::kFlagEmpty);
      if (there) each(static_cast<const PlaceCopy&>(copy));
    }
  }
  bool full() const noexcept;
  uint32_t taken() const noexcept;
  // 0 or the error number.
  int flush(bool wait) const noexcept { return file_.sync(wait); }

  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct TileKind;
  explicit TimePointTile(RegionFile&& file) : file_(std::move(file)) {}
  TimePointTileHeader& header() const noexcept { return *reinterpret_cast<TimePointTileHeader*>(file_.base()); }
  TilePlace& place(uint32_t i) const noexcept {
    return *reinterpret_cast<TilePlace*>(file_.base() + sizeof(TimePointTileHeader) + i * sizeof(TilePlace));
  }
  // The places that count: taken and stored.
  uint32_t counted() const noexcept;
  uint32_t mask_at(uint32_t counted, uint64_t version) const noexcept;
  // The place's version and value, read whole; false once it is removed.
  bool read_place(uint32_t lane, PlaceCopy& out) const noexcept;

  MappedSketch file_;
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

}  // namespace qz::epochs
