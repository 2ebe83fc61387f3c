// Typed cells: one 32- or 64-bit unsigned integer in a 64-byte file that
// every process maps and updates atomically. Counters, flags and generations
// of several structures live in such files, one integer per file.
//
// Layout (the whole file, 64 bytes, native byte order):
//
//   offset        size  field  value
//        0           4  tag    kTag (APTC)
//        4           4  width  4 or 8: the value's width in bytes
//        8      4 or 8  value  the integer
//       16           4  owner  0 for a cell of its own (an Atomic's, a
//                              counter a structure shares under the
//                              cell's own name); the structure's mark for a
//                              cell that is one of that structure's files
//       20    to    64  rest   zeros, never used
//
// A cell is attached only by a caller that names the same owner, so a
// structure's cell and a cell of another kind never take each other's file.
// Cells of the previous release record none (0).
// The value lies at offset 8 of a page-aligned mapping, so a 64-bit value is
// naturally aligned. The header words are written once, before the file is
// published, and only read afterwards; what the value means, and with which
// orders it is touched, belongs to the structure that owns the cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell_errors.h"
#include "core/observation.h"

namespace qz {

enum class CellWidth : uint32_t { U32 = 4, U64 = 8 };

class TypedCell;

struct TypedCellHeader {
  static constexpr uint32_t kTag = 0x41505443;  // APTC
  static constexpr uint64_t kSize = 64;

  uint32_t tag;
  uint32_t width;
  union {
    uint32_t u32;
    uint64_t u64;
  } value;
  uint32_t owner;
  uint8_t rest[44];

  // Creates the cell file at `path` through the region-file road, writing
  // `initial` and `owner` only when this call builds it, or attaches to the
  // one there. A short file, or a cell of another width or owner:
  // LayoutMismatch; an untagged file: IoError(TimedOut). A 32-bit cell's
  // initial value must fit 32 bits. `marker_wait_ns`: the road's wait on
  // another builder's marker.
  static Result<TypedCell, AtomicError> create_or_attach(std::string_view path, CellWidth width,
                                                         uint64_t initial = 0,
                                                         uint64_t marker_wait_ns = default_wait_bound_ns(),
                                                         uint32_t owner = 0);
  // Attaches to an existing cell file: a missing file is IoError(NotFound),
  // a short file, another tag, width or owner LayoutMismatch.
  static Result<TypedCell, AtomicError> open(std::string_view path, CellWidth width, uint32_t owner = 0);
  // Checks an attached mapping of at least 64 bytes and builds the handle;
  // a mismatch gives the mapping and descriptor back (LayoutMismatch).
  static Result<TypedCell, AtomicError> check(RegionFile&& file, CellWidth width, uint32_t owner = 0);
  // The road's attach step for cells: the file mapped when its tag matches,
  // absent otherwise (see qz::try_attach).
  static Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path);
};
static_assert(sizeof(TypedCellHeader) == 64);
static_assert(std::is_standard_layout_v<TypedCellHeader>);
static_assert(offsetof(TypedCellHeader, tag) == 0);
static_assert(offsetof(TypedCellHeader, width) == 4);
static_assert(offsetof(TypedCellHeader, value) == 8);
static_assert(offsetof(TypedCellHeader, owner) == 16);
static_assert(offsetof(TypedCellHeader, rest) == 20);

// The handle on one cell: its descriptor and mapping, and an observation
// block of its own through which the owning structure's operations can be
// observed. Dropping it unmaps and closes the file, then frees the block.
class TypedCell {
 public:
  CellWidth width() const noexcept { return width_; }

  // The value, for the owner's atomic operations. A fault when the width is
  // not the cell's.
  std::atomic_ref<uint32_t> u32() const;
  std::atomic_ref<uint64_t> u64() const;
  // The 64-bit value's address, for a helper that works on the word itself
  // (a pid lock word); every access through it is atomic. A fault when the
  // width is not the cell's.
  uint64_t* u64_word() const;

  const RegionFile& file() const noexcept { return file_; }
  sidecar::ObservationBlock& observation_block() const noexcept { return *block_; }

  TypedCell(TypedCell&&) noexcept = default;
  TypedCell& operator=(TypedCell&&) noexcept = default;
  TypedCell(const TypedCell&) = delete;
  TypedCell& operator=(const TypedCell&) = delete;
  ~TypedCell() { release(); }

 private:
  friend struct TypedCellHeader;
  TypedCell(RegionFile&& file, sidecar::ObservationBlockPtr block, CellWidth width) noexcept
      : file_(std::move(file)), block_(std::move(block)), width_(width) {}
  TypedCellHeader* header() const noexcept { return reinterpret_cast<TypedCellHeader*>(file_.base()); }
  // The file handle first, then the observation block.
  void release() noexcept {
    file_.release();
    block_.reset();
  }

  RegionFile file_;
  sidecar::ObservationBlockPtr block_;
  CellWidth width_ = CellWidth::U64;
};

// The typed cell as a header kind of the region-file road.
struct TypedCellKind {
  using Handle = TypedCell;
  using Error = AtomicError;
  static constexpr bool kWarm = false;

  CellWidth width = CellWidth::U64;
  uint64_t initial = 0;
  uint32_t owner = 0;

  RegionTag tag() const noexcept { return registered_tag(TypedCellHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return TypedCellHeader::kSize; }
  // The width, the value, the owner, zeros over the rest; the tag last.
  void init(uint8_t* base) const noexcept;
  Result<TypedCell, AtomicError> check(RegionFile&& file) const {
    return TypedCellHeader::check(std::move(file), width, owner);
  }
};

}  // namespace qz
