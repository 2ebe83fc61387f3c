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
//       16           4  owner  whose cell it is: the mark of the structure
//                              that keeps it (cell_owner below); 0 in a cell
//                              of the previous release, which recorded none
//   20       to     64  rest   zeros, never used
//
// The same format serves an Atomic's own file and the side cells of several
// structures, at names a user may give an Atomic too; the owner word keeps
// them apart. A cell is attached only by a caller that names the owner it
// records: another owner, like another width, is LayoutMismatch before a
// byte is written. A cell recording none is the previous release's, and its
// owner's entry says what becomes of it (CellOwner): a structure takes it,
// recording its own mark there with one compare-and-swap from 0, so that
// from then on every other owner is refused it too.
//
// The value lies at offset 8 of a page-aligned mapping, so a 64-bit value is
// naturally aligned. The tag and width are written once, before the file is
// published, and only read afterwards; so is the owner, but for that one
// take of a cell of the previous release. What the value means, and with
// which orders it is touched, belongs to the structure that owns the cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell_errors.h"
#include "core/observation.h"

namespace qz {

enum class CellWidth : uint32_t { U32 = 4, U64 = 8 };

// Whose a cell is: the mark its owner records at offset 16 (four letters,
// read like a tag), and what the owner makes of a cell that records none,
// one of the previous release. A plain mark refuses such a cell. No mark
// (0) is a caller that keeps none: it records none and looks at none, as
// the previous release did.
enum class UnrecordedCell : uint8_t {
  Refused,   // LayoutMismatch, as another owner's
  Attached,  // attached as it is, nothing written
  Taken,     // attached, and the owner's mark recorded in it
};
struct CellOwner {
  uint32_t mark = 0;
  UnrecordedCell unrecorded = UnrecordedCell::Refused;

  constexpr CellOwner(uint32_t m = 0, UnrecordedCell u = UnrecordedCell::Refused) noexcept  // NOLINT: a mark alone
      : mark(m), unrecorded(u) {}
};

// The owners' marks. Each structure marks all of its cells with its own, and
// no two share one: AQUE (0x41515545) is the AdaptiveQueue's, a plain mark
// that its ring's directory records too (AdaptiveQueue::kOwner; a queue of
// the previous release is refused whole). The structures below take their
// cells of the previous release at their first attach, after which every
// other owner is refused them. An Atomic attaches a file of the previous
// release as it is and writes nothing there: the file may be a structure's
// cell, not the Atomic's to take.
namespace cell_owner {
inline constexpr CellOwner kAtomic{0x41544F4D, UnrecordedCell::Attached};     // ATOM: the Atomic's file
inline constexpr CellOwner kSemaphore{0x53454D41, UnrecordedCell::Taken};     // SEMA: P.count/wakeup/waiters.bin
inline constexpr CellOwner kEpochBarrier{0x45424152, UnrecordedCell::Taken};  // EBAR: P.state.bin
inline constexpr CellOwner kLocaleRing{0x4C4F4352, UnrecordedCell::Taken};    // LOCR: P.locale.{tag,gen,left,lock}.bin
}  // namespace cell_owner

// What stands at one of a structure's cell names, for that structure.
enum class CellAt : uint8_t {
  Absent,       // nothing
  Owned,        // a cell of the width that records the owner
  Unrecorded,   // a cell of the width that records no owner, which the owner attaches
  Kept,         // a cell another structure keeps: another width or owner, or none recorded
                // where the owner refuses that
  AnotherKind,  // a file that begins with another registered kind's tag
  Other,        // anything else: no structure's file, a short one, a link, a FIFO, a folder
};

// One of a structure's cell names and the width of its cell.
struct CellName {
  std::string_view path;
  CellWidth width;
};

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
  // one there. A short file, a cell of another width or owner, or a file of
  // another registered kind: LayoutMismatch, the last at once, where the
  // road would wait on it as a file still being built (and so is one that
  // another kind's constructor links in between that look and the road);
  // another untagged file: IoError(TimedOut). A 32-bit cell's initial value must fit 32
  // bits. `marker_wait_ns`: the road's wait on another builder's marker.
  static Result<TypedCell, AtomicError> create_or_attach(std::string_view path, CellWidth width,
                                                         uint64_t initial = 0,
                                                         uint64_t marker_wait_ns = default_wait_bound_ns(),
                                                         CellOwner owner = {});
  // Attaches to an existing cell file: a missing file is IoError(NotFound),
  // a short file, another tag, width or owner LayoutMismatch.
  static Result<TypedCell, AtomicError> open(std::string_view path, CellWidth width, CellOwner owner = {});
  // Checks an attached mapping of at least 64 bytes and builds the handle
  // (a cell that records no owner as `owner` says); a mismatch gives the
  // mapping and descriptor back (LayoutMismatch).
  static Result<TypedCell, AtomicError> check(RegionFile&& file, CellWidth width, CellOwner owner = {});
  // The road's attach step for cells: the file mapped when its tag matches,
  // absent otherwise (see qz::try_attach).
  static Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path);

  // What stands at `path` for `owner`'s cell of `width`: read without
  // following a link, and nothing written.
  static CellAt at(const std::string& path, CellWidth width, CellOwner owner) noexcept;
  // Whether a cell another structure keeps stands at one of `cells`: the
  // constructor of `owner`'s structure asks before it makes or writes
  // anything, and refuses (LayoutMismatch) when one does.
  static bool kept_by_another(std::initializer_list<CellName> cells, CellOwner owner) noexcept;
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
  CellOwner owner;

  RegionTag tag() const noexcept { return registered_tag(TypedCellHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return TypedCellHeader::kSize; }
  // The width, the value, the owner, zeros over the rest; the tag last.
  void init(uint8_t* base) const noexcept;
  Result<TypedCell, AtomicError> check(RegionFile&& file) const {
    return TypedCellHeader::check(std::move(file), width, owner);
  }
};

}  // namespace qz
