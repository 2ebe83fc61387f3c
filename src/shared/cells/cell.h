// The versioned cell: a value of 1 to 52 bytes in a 128-byte file, beside a
// sequence word that steps by two on every write. Readers copy without a
// lock and retry while a write is under way; writers take turns.
//
// Layout (the whole file, 128 bytes, native byte order):
//
//   offset  size  field
//        0     4  tag         kTag (CPMF)
//        4     4  value_size  1 to 52
//        8     4  version     the slot's sequence word: even, odd inside a write
//       12     4  owner       who is inside a write (reads zero otherwise)
//       16    52  value       the first value_size bytes hold the value; the
//                             rest of the area stays zero
//       68    52  spare       the value a write replaces, kept while it runs
//      120     8  rest        zero
//
// Bytes 8 onwards are one seqlocked slot (arrays/seqlock.h) with the sequence
// at 8, the owner word at 12 and the payload at 16. The spare lets whoever
// finds a killed writer's odd sequence put the value back before stepping it
// even, so a dead write is lost whole and nothing torn is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/cells/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::cells {

struct CellHeader {
  static constexpr uint32_t kTag = 0x43504D46;  // CPMF
  static constexpr uint64_t kSize = 128;
  static constexpr uint64_t kMaxValue = 52;

  uint32_t tag;
  uint32_t value_size;
  uint32_t version;
  uint32_t owner;
  uint8_t value[kMaxValue];
  uint8_t spare[kMaxValue];
  uint8_t rest[8];

  // The road's attach step for cells: the file mapped when its tag matches,
  // absent otherwise (see qz::try_attach).
  static Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path);
};
static_assert(sizeof(CellHeader) == CellHeader::kSize);
static_assert(std::is_standard_layout_v<CellHeader>);
static_assert(offsetof(CellHeader, tag) == 0);
static_assert(offsetof(CellHeader, value_size) == 4);
static_assert(offsetof(CellHeader, version) == 8);
static_assert(offsetof(CellHeader, owner) == 12);
static_assert(offsetof(CellHeader, value) == 16);
static_assert(offsetof(CellHeader, spare) == 68);
static_assert(offsetof(CellHeader, rest) == 120);

class SharedCell {
 public:
  // ValueError "value_size must be at least one", or "a value here is at
  // most 52 bytes, got {}": the constructor's and open's check.
  static std::optional<Refusal> refuse_value_size(uint64_t value_size);
  // Creates the file holding value_size zero bytes at version 0, or attaches
  // to the one at `path`. value_size 0 or above 52: PayloadTooLarge; a short
  // file or another value_size: LayoutMismatch. `bound_ns`: how long a read
  // or a write waits for a live writer inside.
  static Result<SharedCell, CellError> create_or_attach(std::string_view path, uint64_t value_size,
                                                        uint64_t bound_ns = default_wait_bound_ns());
  static Result<SharedCell, CellError> open(std::string_view path, uint64_t value_size,
                                            uint64_t bound_ns = default_wait_bound_ns());
  // Copies one completed write (value_size bytes) into `out`. False when a
  // live writer stayed inside past the bound.
  bool get(uint8_t* out, WaitHost* host) const noexcept;
  // Writes `value` (value_size bytes). False when another writer stayed
  // inside past the bound; nothing was written then.
  bool set(const uint8_t* value, WaitHost* host) noexcept;
  // The version word (acquire): odd while a write is under way.
  uint32_t version() const noexcept;
  uint64_t value_size() const noexcept { return value_size_; }
  // Writes the mapping back to its file and waits for it.
  Status<CellError> flush() const noexcept;

 private:
  friend struct CellKind;
  SharedCell(RegionFile&& file, uint64_t value_size, uint64_t bound_ns) noexcept
      : file_(std::move(file)), value_size_(value_size), bound_ns_(bound_ns) {}
  CellHeader* header() const noexcept { return reinterpret_cast<CellHeader*>(file_.base()); }

  RegionFile file_;
  uint64_t value_size_;
  uint64_t bound_ns_;
};

// The cell as a header kind of the region-file road.
struct CellKind {
  using Handle = SharedCell;
  using Error = CellError;
  static constexpr bool kWarm = false;

  uint64_t value_size = 0;
  uint64_t bound_ns = 0;

  RegionTag tag() const noexcept { return registered_tag(CellHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return CellHeader::kSize; }
  std::optional<CellError> refuse() const noexcept;
  void init(uint8_t* base) const noexcept;
  Result<SharedCell, CellError> check(RegionFile&& file) const;
};

}  // namespace qz::cells
