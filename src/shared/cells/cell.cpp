/*
 * Serves a one-value mapped file by building a seqlocked slot over its bytes for each read or
 * write, so the handle itself holds no lock state. Creating and attaching both pass through a
 * CellKind, which carries the size limit, the first image and the header test, and whose check is
 * where a handle is made. The value size is fixed in the header at creation, and an attach must
 * name the same one.
 */
#include "shared/cells/cell.h"

#include <cstring>

#include "shared/arrays/mapped.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"

namespace qz::cells {

namespace {

// The seqlocked slot over bytes 8 onwards, its spare kept at 68.
arrays::SeqlockSlot slot_of(CellHeader* h, uint64_t value_size, uint64_t bound_ns) noexcept {
  auto* base = reinterpret_cast<uint8_t*>(h);
  // Offsets inside the slot count from the version word, so the payload offset passed is 16 - 8 =
  // 8, just past the version and owner words.
  arrays::SeqlockSlot slot(base + offsetof(CellHeader, version),
                           offsetof(CellHeader, value) - offsetof(CellHeader, version), value_size, true, bound_ns);
  slot.keep_spare(base + offsetof(CellHeader, spare));
  return slot;
}

}  // namespace

std::optional<Refusal> SharedCell::refuse_value_size(uint64_t value_size) {
  if (value_size == 0) return Refusal::value("value_size must be at least one");
  if (value_size > CellHeader::kMaxValue) return Refusal::too_long(CellHeader::kMaxValue, value_size);
  return std::nullopt;
}

std::optional<CellError> CellKind::refuse() const noexcept {
  // Zero and oversize share one error here; refuse_value_size is what tells them apart.
  if (value_size == 0 || value_size > CellHeader::kMaxValue) return CellError(CellError::PayloadTooLarge);
  return std::nullopt;
}

void CellKind::init(uint8_t* base) const noexcept {
  // A private staging image: plain stores, the tag last.
  std::memset(base, 0, CellHeader::kSize);
  // The zeroed image already means version 0, no owner and a zero value, so only the size and the
  // tag are left to store.
  auto* h = reinterpret_cast<CellHeader*>(base);
  shared_word(h->value_size).store(static_cast<uint32_t>(value_size), std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<SharedCell, CellError> CellKind::check(RegionFile&& file) const {
  // The length test must stay first in the condition below: it keeps a short file's header words
  // from being loaded.
  auto* h = reinterpret_cast<CellHeader*>(file.base());
  // Written before publication and never again: relaxed reads suffice.
  if (file.len() < CellHeader::kSize || shared_word(h->tag).load(std::memory_order_relaxed) != CellHeader::kTag ||
      shared_word(h->value_size).load(std::memory_order_relaxed) != value_size) {
    file.release();
    return err(CellError(CellError::LayoutMismatch));
  }
  return SharedCell(std::move(file), value_size, bound_ns);
}

Result<SharedCell, CellError> SharedCell::create_or_attach(std::string_view path, uint64_t value_size,
                                                           uint64_t bound_ns) {
  // The bound goes in twice: through the kind it reaches the handle that check makes, and as an
  // argument it goes to the attach itself.
  return qz::create_or_attach(path, CellKind{value_size, bound_ns}, bound_ns);
}

Result<SharedCell, CellError> SharedCell::open(std::string_view path, uint64_t value_size, uint64_t bound_ns) {
  return qz::attach_only(path, CellKind{value_size, bound_ns});
}

Result<std::optional<RegionFile>, IoFailure> CellHeader::try_attach(std::string_view path) {
  // A default kind has value_size 0, which refuse would reject, but only its tag is used, so the
  // value size plays no part in the match.
  return qz::try_attach(path, CellKind{}.tag(), CellHeader::kSize);
}

bool SharedCell::get(uint8_t* out, WaitHost* host) const noexcept {
  return slot_of(header(), value_size_, bound_ns_).read(out, host);
}

bool SharedCell::set(const uint8_t* value, WaitHost* host) noexcept {
  return slot_of(header(), value_size_, bound_ns_).write_undoable(value, host);
}

uint32_t SharedCell::version() const noexcept { return shared_word(header()->version).load(std::memory_order_acquire); }

Status<CellError> SharedCell::flush() const noexcept {
  auto done = arrays::flush_mapping(file_);
  if (!done) return err(CellError::from_io_failure(done.error()));
  return ok_unit;
}

}  // namespace qz::cells
