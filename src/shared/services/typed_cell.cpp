#include "shared/services/typed_cell.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/file_reads.h"

namespace qz {

namespace {

TypedCellHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<TypedCellHeader*>(base); }

}  // namespace

void TypedCellKind::init(uint8_t* base) const noexcept {
  // A private staging image: plain stores, the tag last.
  std::memset(base, 0, TypedCellHeader::kSize);
  TypedCellHeader* h = header_at(base);
  shared_word(h->width).store(static_cast<uint32_t>(width), std::memory_order_relaxed);
  if (width == CellWidth::U32) {
    shared_word(h->value.u32).store(static_cast<uint32_t>(initial), std::memory_order_relaxed);
  } else {
    shared_word(h->value.u64).store(initial, std::memory_order_relaxed);
  }
  shared_word(h->owner).store(owner.mark, std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<TypedCell, AtomicError> TypedCellHeader::create_or_attach(std::string_view path, CellWidth width,
                                                                 uint64_t initial, uint64_t marker_wait_ns,
                                                                 CellOwner owner) {
  QZ_ASSERT(width == CellWidth::U64 || initial <= std::numeric_limits<uint32_t>::max());
  // Another structure's file is refused before the road: a file of another
  // kind would be waited on there as one still being built.
  auto refused = [&] {
    const CellAt there = at(std::string(path), width, owner);
    return there == CellAt::Kept || there == CellAt::AnotherKind;
  };
  if (refused()) return err(AtomicError(AtomicError::LayoutMismatch));
  auto cell = qz::create_or_attach(path, TypedCellKind{width, initial, owner}, marker_wait_ns);
  // A file of another kind that a racing constructor linked in after the
  // look reads on the road as one never finished (IoError(TimedOut)): the
  // look again names the clash.
  if (!cell && cell.error() != AtomicError(AtomicError::LayoutMismatch) && refused())
    return err(AtomicError(AtomicError::LayoutMismatch));
  return cell;
}

Result<TypedCell, AtomicError> TypedCellHeader::open(std::string_view path, CellWidth width, CellOwner owner) {
  return qz::attach_only(path, TypedCellKind{width, 0, owner});
}

Result<TypedCell, AtomicError> TypedCellHeader::check(RegionFile&& file, CellWidth width, CellOwner owner) {
  QZ_ASSERT(file.len() >= kSize);
  TypedCellHeader* h = header_at(file.base());
  auto refused = [&file] {
    file.release();  // the mapping and descriptor are given back at once
    return err(AtomicError(AtomicError::LayoutMismatch));
  };
  // Written before publication and never again: relaxed reads suffice.
  if (shared_word(h->tag).load(std::memory_order_relaxed) != kTag ||
      shared_word(h->width).load(std::memory_order_relaxed) != static_cast<uint32_t>(width)) {
    return refused();
  }
  // The owner word alone is written once more, when a structure takes a
  // cell of the previous release: of two owners taking it at once, one
  // records its mark and the other reads it. Nothing else is published with
  // it, so a relaxed exchange suffices.
  auto recorded_word = shared_word(h->owner);
  uint32_t recorded = recorded_word.load(std::memory_order_relaxed);
  if (recorded == 0 && owner.unrecorded == UnrecordedCell::Attached) recorded = owner.mark;
  if (recorded == 0 && owner.unrecorded == UnrecordedCell::Taken && owner.mark != 0) {
    recorded_word.compare_exchange_strong(recorded, owner.mark, std::memory_order_relaxed, std::memory_order_relaxed);
    if (recorded == 0) recorded = owner.mark;  // taken here
  }
  if (owner.mark != 0 && recorded != owner.mark) return refused();
  return TypedCell(std::move(file), sidecar::make_observation_block(), width);
}

CellAt TypedCellHeader::at(const std::string& path, CellWidth width, CellOwner owner) noexcept {
  if (path.find('\0') != std::string::npos) return CellAt::Other;
  TypedCellHeader seen{};
  // Opened for reading only and never through a link; anything but a
  // regular file is refused before a byte is read (a FIFO never blocks).
  const auto read = platform::read_prefix(path.c_str(), &seen, sizeof seen, platform::Links::NoFollow);
  if (!read.ok()) return read.error == ENOENT ? CellAt::Absent : CellAt::Other;
  if (read.value < sizeof seen || seen.tag != kTag) {
    const TagEntry* kind = registered_kind_of(reinterpret_cast<const uint8_t*>(&seen), read.value);
    return kind != nullptr && kind->value != kTag ? CellAt::AnotherKind : CellAt::Other;
  }
  if (seen.width != static_cast<uint32_t>(width)) return CellAt::Kept;
  if (owner.mark == 0 || seen.owner == owner.mark) return CellAt::Owned;
  return seen.owner == 0 && owner.unrecorded != UnrecordedCell::Refused ? CellAt::Unrecorded : CellAt::Kept;
}

bool TypedCellHeader::kept_by_another(std::initializer_list<CellName> cells, CellOwner owner) noexcept {
  for (const CellName& c : cells) {
    try {
      if (at(std::string(c.path), c.width, owner) == CellAt::Kept) return true;
    } catch (...) {
      return false;  // no memory for the name: the road meets the cell itself
    }
  }
  return false;
}

Result<std::optional<RegionFile>, IoFailure> TypedCellHeader::try_attach(std::string_view path) {
  return qz::try_attach(path, TypedCellKind{}.tag(), kSize);
}

std::atomic_ref<uint32_t> TypedCell::u32() const {
  QZ_ASSERT(width_ == CellWidth::U32);
  return shared_word(header()->value.u32);
}

std::atomic_ref<uint64_t> TypedCell::u64() const { return shared_word(*u64_word()); }

uint64_t* TypedCell::u64_word() const {
  QZ_ASSERT(width_ == CellWidth::U64);
  return &header()->value.u64;
}

}  // namespace qz
