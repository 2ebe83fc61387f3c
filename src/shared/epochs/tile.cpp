#include "shared/epochs/tile.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"
#include "shared/services/rewrite_in_place.h"

namespace qz::epochs {

namespace {

using Error = TileError;
using sidecar::kFlagContended;
using sidecar::kFlagEmpty;

constexpr uint32_t kLow = 0xFFFF;
constexpr uint32_t kRemovalStep = 1u << 16;

// A place's record (length and value, 56 bytes from offset 8), copied as
// seven words with release stores and acquire loads: a reader that loads any
// word of a writer's record then sees, in its later reading of the stored
// word, every removal that came before that writer's take.
arrays::SeqlockSlot record_of(TilePlace& p) noexcept {
  return arrays::SeqlockSlot(reinterpret_cast<uint8_t*>(&p), offsetof(TilePlace, length), TimePointTile::kRecordBytes);
}

void write_header(uint8_t* base) noexcept {
  auto* h = reinterpret_cast<TimePointTileHeader*>(base);
  shared_word(h->places).store(TimePointTile::kPlaces, std::memory_order_relaxed);
  shared_word(h->record_bytes).store(TimePointTile::kRecordBytes, std::memory_order_relaxed);
  shared_word(h->tag).store(TimePointTile::kTag, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- the road

void TileKind::init(uint8_t* base) const noexcept { write_header(base); }

Result<TimePointTile, Error> TileKind::check(RegionFile&& rf) const {
  auto* h = reinterpret_cast<TimePointTileHeader*>(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != TimePointTile::kTag ||
      shared_word(h->places).load(std::memory_order_relaxed) != TimePointTile::kPlaces ||
      shared_word(h->record_bytes).load(std::memory_order_relaxed) != TimePointTile::kRecordBytes) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return TimePointTile(std::move(rf));
}

Result<TimePointTile, Error> TimePointTile::create_or_attach(std::string_view path) {
  return qz::create_or_attach(path, TileKind{});
}

Result<TimePointTile, Error> TimePointTile::open(std::string_view path) { return qz::attach_only(path, TileKind{}); }

Result<TimePointTile, Error> TimePointTile::reset(std::string_view path) {
  auto mapped = map_for_rewrite(path, kFileBytes);
  if (!mapped) return err(Error::from_io_failure(mapped.error()));
  RegionFile file = std::move(mapped).value();
  // Processes mapping the tile may be reading it: the masks first, so no
  // place counts while the places are zeroed, then the header, tag last.
  auto* h = reinterpret_cast<TimePointTileHeader*>(file.base());
  shared_word(h->stored).store(0, std::memory_order_release);
  shared_word(h->occupancy).store(0, std::memory_order_release);
  arrays::relaxed_zero(file.base() + 24, kFileBytes - 24);
  write_header(file.base());
  file.release();
  return qz::attach_only(path, TileKind{});
}

// ---------------------------------------------------------------- writes

Result<uint32_t, Error> TimePointTile::insert(uint64_t version, const uint8_t* value, size_t len) noexcept {
  if (len > kMaxValueBytes) return err(Error(Error::PayloadTooLarge));
  uint8_t record[kRecordBytes] = {};
  const auto length = static_cast<uint32_t>(len);
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, value, len);
  std::atomic_ref<uint32_t> occupancy(header().occupancy);
  uint32_t mask = occupancy.load(std::memory_order_acquire);
  uint32_t i = 0;
  for (;;) {
    if ((mask & kLow) == kLow) {
      file_.record(kInsertEvent, kFlagContended);
      return err(Error(Error::Full));
    }
    i = static_cast<uint32_t>(std::countr_one(mask & kLow));
    // Acquire-release: the remover's clearing is seen before this writer's
    // copy, and the copy cannot move above the take.
    if (occupancy.compare_exchange_weak(mask, mask | (1u << i), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
      break;
    platform::spin_pause();
  }
  TilePlace& p = place(i);
  record_of(p).copy_in(record);
  shared_word(p.version).store(version, std::memory_order_release);
  // Release: a reader that sees the stored bit sees the version and value.
  shared_word(header().stored).fetch_or(1u << i, std::memory_order_release);
  file_.record(kInsertEvent);
  return i;
}

void TimePointTile::remove(uint32_t lane) noexcept {
  std::atomic_ref<uint32_t> stored(header().stored);
  const uint32_t bit = 1u << lane;
  // A place counts once its value is stored, so one still being written is
  // not there to remove. The stored bit goes first, counted as a removal (a
  // reader that copied the place meanwhile discards its copy); only the
  // remover that cleared it frees the place for the next insert.
  uint32_t seen = stored.load(std::memory_order_relaxed);
  do {
    if ((seen & bit) == 0) return;
  } while (!stored.compare_exchange_weak(seen, (seen & ~bit) + kRemovalStep, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  shared_word(header().occupancy).fetch_and(~bit, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- reads

uint32_t TimePointTile::counted() const noexcept {
  const uint32_t stored = shared_word(header().stored).load(std::memory_order_acquire);
  const uint32_t occupancy = shared_word(header().occupancy).load(std::memory_order_acquire);
  return stored & occupancy & kLow;
}

uint32_t TimePointTile::mask_at(uint32_t counted, uint64_t version) const noexcept {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < kPlaces; ++i) {
    const uint64_t v = shared_word(place(i).version).load(std::memory_order_acquire);
    mask |= static_cast<uint32_t>(v <= version) << i;
  }
  return mask & counted;
}

bool TimePointTile::read_place(uint32_t lane, PlaceCopy& out) const noexcept {
  std::atomic_ref<uint32_t> stored(header().stored);
  const uint32_t bit = 1u << lane;
  TilePlace& p = place(lane);
  for (;;) {
    const uint32_t before = stored.load(std::memory_order_acquire);
    if ((before & bit) == 0 || (shared_word(header().occupancy).load(std::memory_order_acquire) & bit) == 0)
      return false;
    out.version = shared_word(p.version).load(std::memory_order_acquire);
    uint8_t record[kRecordBytes];
    record_of(p).copy_out(record);
    // The copy's loads are acquire, so this reading stays below them. The
    // same removal count and bit: no removal ended the place while it was
    // copied, so no insert rewrote it.
    const uint32_t after = stored.load(std::memory_order_acquire);
    if ((after & bit) != 0 && (after >> 16) == (before >> 16)) {
      std::memcpy(&out.length, record, sizeof out.length);
      if (out.length > kMaxValueBytes) out.length = kMaxValueBytes;
      std::memcpy(out.value, record + sizeof out.length, out.length);
      return true;
    }
    platform::spin_pause();
  }
}

std::optional<TilePoint> TimePointTile::at(uint32_t lane) {
  PlaceCopy copy;
  const bool there = read_place(lane, copy);
  file_.record(kPlaceEvent, there ? 0 : kFlagEmpty);
  if (!there) return std::nullopt;
  return TilePoint{copy.version, std::string(reinterpret_cast<const char*>(copy.value), copy.length)};
}

uint32_t TimePointTile::visible_mask(uint64_t version) noexcept {
  const uint32_t c = counted();
  file_.record(kMaskEvent, c == 0 ? kFlagEmpty : 0);
  return c == 0 ? 0 : mask_at(c, version);
}

uint32_t TimePointTile::visible_count(uint64_t version) noexcept {
  return static_cast<uint32_t>(std::popcount(visible_mask(version)));
}

std::vector<TilePoint> TimePointTile::visible(uint64_t version) {
  std::vector<TilePoint> out;
  visible_each(version, [&](const PlaceCopy& p) {
    out.push_back(TilePoint{p.version, std::string(reinterpret_cast<const char*>(p.value), p.length)});
  });
  return out;
}

bool TimePointTile::full() const noexcept {
  return (shared_word(header().occupancy).load(std::memory_order_acquire) & kLow) == kLow;
}

uint32_t TimePointTile::taken() const noexcept {
  return static_cast<uint32_t>(std::popcount(shared_word(header().occupancy).load(std::memory_order_acquire) & kLow));
}

}  // namespace qz::epochs
