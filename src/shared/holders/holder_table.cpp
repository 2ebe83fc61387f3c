/*
 * Checks arguments, builds or attaches the region file, and moves its slots between free, reserved
 * and published. Creating and opening both work out the file length first, then hand a
 * HolderTableKind to the attach road, whose init writes the header and whose check compares it
 * before a handle exists. From then on the handles meet only in the slots' state words: claim and
 * reserve take one, publish swaps its payload and release frees it.
 */
#include "shared/holders/holder_table.h"

#include <string>

#include "shared/services/layout.h"

namespace qz::holders {

namespace {

using Error = HolderTableError;

HolderTableHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<HolderTableHeader*>(base); }

}  // namespace

std::optional<uint64_t> HolderTable::file_bytes(uint64_t capacity) noexcept {
  // Four slots of 64 bytes behind the 64-byte header give 64 + 4 × 64 = 320.
  return checked_length(capacity, sizeof(HolderSlot), kHeaderSize);
}

std::optional<Refusal> HolderTable::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  return std::nullopt;
}

std::optional<Refusal> HolderTable::refuse_payload(uint64_t payload) {
  // Either value would be read back as a state: payload() would answer nothing for it, and publish
  // would take a stored 0 for a free slot.
  if (payload == kFreeState || payload == kNothingPublished) {
    return Refusal::value("payload " + std::to_string(payload) + " collides with a reserved state");
  }
  return std::nullopt;
}

std::optional<Refusal> HolderTable::refuse_slot(uint64_t slot) const {
  if (!slots_.in_range(slot)) {
    return Refusal::index("slot index " + std::to_string(slot) + " out of range " + std::to_string(capacity()));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the road

void HolderTableKind::init(uint8_t* base) const noexcept {
  HolderTableHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, kRelaxed);
  // Release: the capacity (and the zeroed slots) are visible with the tag.
  shared_word(h->tag).store(HolderTable::kTag, kRelease);
}

Result<HolderTable, Error> HolderTableKind::check(RegionFile&& rf) const {
  HolderTableHeader* h = header_at(rf.base());
  // The acquire load pairs with the release store in init, so once the tag matches, the relaxed
  // load sees the capacity stored before it.
  if (shared_word(h->tag).load(kAcquire) != HolderTable::kTag || shared_word(h->capacity).load(kRelaxed) != capacity) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return HolderTable(std::move(rf), capacity);
}

// file_ is declared before slots_ and so is initialised first; slots_ takes its address from the
// member, not from the moved-from argument.
HolderTable::HolderTable(RegionFile&& file, uint64_t capacity) noexcept
    : file_(std::move(file)), slots_(reinterpret_cast<HolderSlot*>(file_.base() + kHeaderSize), capacity) {}

Result<HolderTable, Error> HolderTable::create_or_attach(std::string_view path, uint64_t capacity) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidInput));
  return qz::create_or_attach(path, HolderTableKind{capacity, *bytes});
}

Result<HolderTable, Error> HolderTable::open(std::string_view path, uint64_t capacity) {
  if (capacity == 0) return err(Error(Error::EmptyCapacity));
  auto bytes = file_bytes(capacity);
  // No file can be that long: it is always shorter than asked.
  if (!bytes) return err(Error(Error::LayoutMismatch));
  return qz::attach_only(path, HolderTableKind{capacity, *bytes});
}

// ---------------------------------------------------------------- slots

std::optional<uint64_t> HolderTable::claim(uint64_t payload) noexcept {
  // Until set runs the slot reads all ones, so payload() answers nothing for it instead of a stale
  // value.
  auto slot = slots_.claim_reaping(AllOnesMark{});
  if (slot) slots_.set(*slot, payload);
  return slot;
}

std::optional<uint64_t> HolderTable::reserve() noexcept { return slots_.claim_reaping(AllOnesMark{}); }

Result<Unit, Refusal> HolderTable::publish(uint64_t slot, uint64_t payload) {
  if (auto refused = refuse_slot(slot)) return err(std::move(*refused));
  if (auto refused = refuse_payload(payload)) return err(std::move(*refused));
  // Say the slot holds 7 and 9 is published: the swap goes from 7 to 9. If a release stores 0
  // first, the swap fails, seen becomes 0 and the next turn refuses. A spurious failure leaves
  // seen at 7 and simply tries again.
  uint64_t seen = slots_.state(slot).load(kAcquire);
  do {
    if (seen == kFreeState) return err(Refusal::value("slot " + std::to_string(slot) + " is not held"));
    // Acquire-release from the value seen: a slot given back meanwhile
    // stays free, and a reader of the payload sees what preceded it.
  } while (!slots_.state(slot).compare_exchange_weak(seen, payload, kAcqRel, kAcquire));
  return Unit{};
}

Result<std::optional<uint64_t>, Refusal> HolderTable::payload(uint64_t slot) const {
  if (auto refused = refuse_slot(slot)) return err(std::move(*refused));
  const uint64_t s = slots_.state(slot).load(kAcquire);
  if (s == kFreeState || s == kNothingPublished) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{s};
}

Result<Unit, Refusal> HolderTable::release(uint64_t slot) {
  if (auto refused = refuse_slot(slot)) return err(std::move(*refused));
  slots_.release(slot);
  return Unit{};
}

}  // namespace qz::holders
