#include "shared/services/typed_cell.h"

#include <cstring>
#include <limits>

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
  shared_word(h->owner).store(owner, std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<TypedCell, AtomicError> TypedCellHeader::create_or_attach(std::string_view path, CellWidth width,
                                                                 uint64_t initial, uint64_t marker_wait_ns,
                                                                 uint32_t owner) {
  QZ_ASSERT(width == CellWidth::U64 || initial <= std::numeric_limits<uint32_t>::max());
  return qz::create_or_attach(path, TypedCellKind{width, initial, owner}, marker_wait_ns);
}

Result<TypedCell, AtomicError> TypedCellHeader::open(std::string_view path, CellWidth width, uint32_t owner) {
  return qz::attach_only(path, TypedCellKind{width, 0, owner});
}

Result<TypedCell, AtomicError> TypedCellHeader::check(RegionFile&& file, CellWidth width, uint32_t owner) {
  QZ_ASSERT(file.len() >= kSize);
  TypedCellHeader* h = header_at(file.base());
  // Written before publication and never again: relaxed reads suffice.
  if (shared_word(h->tag).load(std::memory_order_relaxed) != kTag ||
      shared_word(h->width).load(std::memory_order_relaxed) != static_cast<uint32_t>(width) ||
      shared_word(h->owner).load(std::memory_order_relaxed) != owner) {
    file.release();  // the mapping and descriptor are given back at once
    return err(AtomicError(AtomicError::LayoutMismatch));
  }
  return TypedCell(std::move(file), sidecar::make_observation_block(), width);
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
