#include "shared/epochs/tile.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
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

TimePointTileHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<TimePointTileHeader*>(base); }

void write_header(uint8_t* base) noexcept {
  auto* h = header_at(base);
  shared_word(h->places).store(TimePointTile::kPlaces, std::memory_order_relaxed);
  shared_word(h->record_bytes).store(TimePointTile::kRecordBytes, std::memory_order_relaxed);
  shared_word(h->tag).store(TimePointTile::kTag, std::memory_order_release);
}

constexpr uint64_t kResetterAt = offsetof(TimePointTileHeader, resetter);
constexpr uint64_t kResetting = resetting_tag(TimePointTile::kTag);
constexpr ResetWords kResetWords(TimePointTile::kTag, kResetting, kResetterAt, offsetof(TimePointTileHeader, resets));
constexpr uint64_t kKeptTo = offsetof(TimePointTileHeader, reserved);

std::atomic<void (*)()> g_insert_hook{nullptr};

// A reset's work on the tile's own file mapped at `base`, with the resetter
// word held. While the tag is still the tile's, nothing is changed yet: the
// inserts and removes inside are waited out for at most `bound_ns` (false
// when a live one stays past it: the tile is left as it was). Then the tag
// goes to the resetting tag first (a read that copies anything stored after
// it sees it), the masks and places are zeroed, and the header written
// again, the resets made stepped before its tag. Bytes past the tile's 1088
// are left as they are.
bool empty_anew(uint8_t* base, ResetGate& gate, uint64_t bound_ns) noexcept {
  auto* h = header_at(base);
  const bool begun = shared_word(h->tag).load(std::memory_order_acquire) == kResetting;
  if (!gate.calls_left(h->inside, h->resetter, begun, bound_ns)) return false;
  shared_word(h->tag).store(kResetting, std::memory_order_relaxed);
  seqlock::writer_fence();
  arrays::relaxed_zero(base + 8, kResetterAt - 8);
  arrays::relaxed_zero(base + kKeptTo, TimePointTile::kFileBytes - kKeptTo);
  shared_word(h->resets).fetch_add(1, std::memory_order_relaxed);
  write_header(base);
  return true;
}

// Finishes a dead resetter's reset (meet_reset's work), waiting out the
// calls inside through `gate` (made beside `path` when the caller has none).
// One that cannot wait out a live call inside leaves the tile as it was, as
// that resetter would have: the caller goes on with it. A file that is not
// the tile's own (too short, another tag) is never written: InvalidData.
FinishReset finisher(std::string_view path, ResetGate* gate) {
  return [path, gate](uint8_t* base, uint64_t len, uint64_t bound_ns) -> Status<IoFailure> {
    if (len < TimePointTile::kFileBytes || !kResetWords.own(first_word(base)))
      return err(IoFailure::kind_only(IoErrorKind::InvalidData));
    ResetGate made;
    if (gate == nullptr) made = ResetGate::beside(path, bound_ns);
    (void)empty_anew(base, gate != nullptr ? *gate : made, bound_ns);
    return ok_unit;
  };
}

}  // namespace

void tile_testing::set_insert_hook(void (*hook)()) noexcept { g_insert_hook.store(hook, std::memory_order_relaxed); }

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
  TimePointTile t(std::move(rf));
  // A reset that ends after this look refuses the handle's calls that name
  // places, which may name the places of the tile as it stood.
  t.resets_ = shared_word(h->resets).load(std::memory_order_acquire);
  return t;
}

Result<TimePointTile, Error> TimePointTile::attach_after_resets(std::string_view given, bool create,
                                                                uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  // Nothing is met, made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  auto t = attach_meeting_resets(path, TileKind{}, create, kResetWords, bound_ns, finisher(path, nullptr));
  // Made once the file is there: a refused attach leaves no ledger.
  if (t) t->gate_ = ResetGate::beside(path, bound_ns);
  // A ledger that cannot be made or used refuses the maker, not every call.
  if (t) {
    if (auto refused = t->gate_.refusal<Error>()) return err(std::move(*refused));
  }
  return t;
}

Result<TimePointTile, Error> TimePointTile::create_or_attach(std::string_view path, uint64_t wait_bound_ns) {
  return attach_after_resets(path, true, wait_bound_ns);
}

Result<TimePointTile, Error> TimePointTile::open(std::string_view path, uint64_t wait_bound_ns) {
  return attach_after_resets(path, false, wait_bound_ns);
}

Result<TimePointTile, Error> TimePointTile::reset(std::string_view given, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  // Nothing is made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  // The gate is made once the file is known to be the tile's own: a
  // refused reset leaves no ledger.
  std::optional<ResetGate> gate;
  auto t = reset_in_place(path, TileKind{}, kResetWords, wait_bound_ns, [&](uint8_t* base, uint64_t, uint64_t left) {
    gate.emplace(ResetGate::beside(path, wait_bound_ns));
    return empty_anew(base, *gate, left);
  });
  if (t) t->gate_ = std::move(*gate);
  return t;
}

// ---------------------------------------------------------------- resets met

Result<ResetGate::Inside, Error> TimePointTile::enter(WaitHost* host) noexcept {
  TimePointTileHeader& h = header();
  auto in = gate_.enter(h.inside, h.resetter, file_.fd(), host, [&] { return finisher({}, &gate_); });
  if (!in) return err(Error::from_io_failure(in.error()));
  // Inside, no reset steps the count.
  if (shared_word(h.resets).load(std::memory_order_acquire) != resets_) return err(Error(Error::LayoutMismatch));
  return std::move(in).value();
}

std::optional<uint32_t> TimePointTile::bracket_open() const noexcept {
  const TimePointTileHeader& h = header();
  const uint32_t resets = shared_word(h.resets).load(std::memory_order_acquire);
  if (shared_word(h.tag).load(std::memory_order_acquire) != kTag) return std::nullopt;
  return resets;
}

bool TimePointTile::bracket_held(uint32_t resets) const noexcept {
  // The copies are done before the tag and the resets made are looked at
  // again: a reset that stored anything they read has stored its
  // resetting tag before, and steps the resets made before its tag comes
  // back.
  seqlock::reader_fence();
  const TimePointTileHeader& h = header();
  return shared_word(h.tag).load(std::memory_order_acquire) == kTag &&
         shared_word(h.resets).load(std::memory_order_acquire) == resets;
}

// ---------------------------------------------------------------- writes

Result<uint32_t, Error> TimePointTile::insert(uint64_t version, const uint8_t* value, size_t len,
                                             WaitHost* host) noexcept {
  if (len > kMaxValueBytes) return err(Error(Error::PayloadTooLarge));
  uint8_t record[kRecordBytes] = {};
  const auto length = static_cast<uint32_t>(len);
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, value, len);
  auto inside = enter(host);
  if (!inside) return err(inside.error());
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
  if (auto hook = g_insert_hook.load(std::memory_order_relaxed)) hook();
  TilePlace& p = place(i);
  record_of(p).copy_in(record);
  shared_word(p.version).store(version, std::memory_order_release);
  // Release: a reader that sees the stored bit sees the version and value.
  shared_word(header().stored).fetch_or(1u << i, std::memory_order_release);
  file_.record(kInsertEvent);
  return i;
}

Status<Error> TimePointTile::remove(uint32_t lane, WaitHost* host) noexcept {
  auto inside = enter(host);
  if (!inside) return err(inside.error());
  std::atomic_ref<uint32_t> stored(header().stored);
  const uint32_t bit = 1u << lane;
  // A place counts once its value is stored, so one still being written is
  // not there to remove. The stored bit goes first, counted as a removal (a
  // reader that copied the place meanwhile discards its copy); only the
  // remover that cleared it frees the place for the next insert.
  uint32_t seen = stored.load(std::memory_order_relaxed);
  do {
    if ((seen & bit) == 0) return ok_unit;
  } while (!stored.compare_exchange_weak(seen, (seen & ~bit) + kRemovalStep, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  shared_word(header().occupancy).fetch_and(~bit, std::memory_order_acq_rel);
  return ok_unit;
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

Result<std::optional<TilePoint>, Error> TimePointTile::at(uint32_t lane) {
  // A place named by its number: refused once the tile has been reset since
  // this handle was opened, or while a reset empties it.
  const auto resets = bracket_open();
  if (resets != resets_) return err(Error(Error::LayoutMismatch));
  PlaceCopy copy;
  const bool there = read_place(lane, copy);
  if (!bracket_held(*resets)) return err(Error(Error::LayoutMismatch));
  file_.record(kPlaceEvent, there ? 0 : kFlagEmpty);
  if (!there) return std::optional<TilePoint>();
  return std::optional<TilePoint>(
      TilePoint{copy.version, std::string(reinterpret_cast<const char*>(copy.value), copy.length)});
}

// A read that a reset overlapped answers the tile it leaves: empty.
uint32_t TimePointTile::visible_mask(uint64_t version) noexcept {
  const auto resets = bracket_open();
  const uint32_t c = resets ? counted() : 0;
  uint32_t mask = c == 0 ? 0 : mask_at(c, version);
  if (resets && !bracket_held(*resets)) mask = 0;
  file_.record(kMaskEvent, c == 0 ? kFlagEmpty : 0);
  return mask;
}

uint32_t TimePointTile::visible_count(uint64_t version) noexcept {
  return static_cast<uint32_t>(std::popcount(visible_mask(version)));
}

uint32_t TimePointTile::visible_copies(uint64_t version, PlaceCopy* copies) noexcept {
  const auto resets = bracket_open();
  const uint32_t c = resets ? counted() : 0;
  const uint32_t mask = c == 0 ? 0 : mask_at(c, version);
  file_.record(kMaskEvent, c == 0 ? kFlagEmpty : 0);
  uint32_t there = 0;
  for (uint32_t m = mask; m != 0; m &= m - 1) {
    const auto i = static_cast<uint32_t>(std::countr_zero(m));
    const bool read = read_place(i, copies[i]);
    file_.record(kPlaceEvent, read ? 0 : kFlagEmpty);
    if (read) there |= 1u << i;
  }
  if (resets && !bracket_held(*resets)) there = 0;
  return there;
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
