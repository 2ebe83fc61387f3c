/*
 * Runs the hybrid clock's steps on a mapped file that several processes share. Attaching checks
 * the tag and capacity before a handle is given out; a participant then takes a slot and advances
 * it with tick or merge. Both steps follow one path: refuse a bad slot, read the wall value
 * through the shared clock, work out the next reading from the slot's old one, and store it.
 * global_fence only reads, taking the greatest reading over the slots whose pid is set.
 */
#include "shared/epochs/fence_clock.h"

#include <atomic>
#include <string>

#include "shared/epochs/cached_clock.h"

namespace qz::epochs {

namespace {

using Error = FenceClockError;
constexpr uint64_t kMax = ~uint64_t{0};

Refusal cannot_grow() { return Refusal::overflow("the clock cannot move past its largest reading"); }

// (physical, logical + 1), or (physical + 1, 0) when the logical part is at
// its largest; nothing when neither can grow.
std::optional<Reading> step_logical(uint64_t physical, uint64_t logical) noexcept {
  if (logical != kMax) return Reading{physical, logical + 1};
  // The carry still gives a greater reading, because the physical part is compared first: (5,
  // kMax) is followed by (6, 0).
  if (physical != kMax) return Reading{physical + 1, 0};
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- the road

void FenceClockKind::init(uint8_t* base) const noexcept {
  auto* h = reinterpret_cast<FenceClockHeader*>(base);
  // The capacity goes in before the tag's release store, so a process whose acquire load in check
  // sees the tag also sees the capacity. The other order could show a valid tag beside an unset
  // capacity.
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->tag).store(FenceClock::kTag, std::memory_order_release);
}

Result<FenceClock, Error> FenceClockKind::check(RegionFile&& rf) const {
  auto* h = reinterpret_cast<FenceClockHeader*>(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != FenceClock::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return FenceClock(std::move(rf), capacity);
}

std::optional<Refusal> FenceClock::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  return std::nullopt;
}

Result<FenceClock, Error> FenceClock::create_or_attach(std::string_view path, uint64_t capacity) {
  CachedClock::start();
  auto bytes = file_bytes(capacity);
  // No length comes back when the capacity is too large for a file size to be computed. Here that
  // is a file too large to make; in open it is invalid data, since there is nothing to be made.
  if (!bytes) return err(Error::io(IoErrorKind::FileTooLarge));
  return qz::create_or_attach(path, FenceClockKind{capacity, *bytes});
}

Result<FenceClock, Error> FenceClock::open(std::string_view path, uint64_t capacity) {
  CachedClock::start();
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  return qz::attach_only(path, FenceClockKind{capacity, *bytes});
}

// ---------------------------------------------------------------- slots

std::optional<Refusal> FenceClock::refuse_pid(uint32_t pid) {
  // Zero marks a free slot, so taking one with pid 0 would succeed and leave it free for the next
  // taker. register_slot does not make this test itself.
  if (pid == kEmptyPid) return Refusal::value("pid must be != EMPTY_PID");
  return std::nullopt;
}

std::optional<Refusal> FenceClock::refuse_slot(uint64_t slot) const {
  // The test is on the range alone: with capacity 4, slot 3 passes and slot 4 is refused, whether
  // or not a pid is set in it.
  if (slot >= capacity_)
    return Refusal::value("slot index " + std::to_string(slot) + " out of range " + std::to_string(capacity_));
  return std::nullopt;
}

Result<uint64_t, Error> FenceClock::register_slot(uint32_t pid) noexcept {
  for (uint64_t i = 0; i < capacity_; ++i) {
    FenceSlot& s = slot(i);
    // Set afresh for each slot, because a failed exchange writes the pid it found into this
    // variable. The strong form matters too: a spurious failure would pass over a free slot.
    uint32_t free = kEmptyPid;
    // Acquire-release: the taker sees the last holder's stores, and the
    // readings below follow the take.
    if (!shared_word(s.pid).compare_exchange_strong(free, pid, std::memory_order_acq_rel, std::memory_order_relaxed))
      continue;
    shared_word(s.physical_us).store(0, std::memory_order_release);
    shared_word(s.logical).store(0, std::memory_order_release);
    shared_word(s.last_wall).store(wall_value(), std::memory_order_release);
    return i;
  }
  return err(Error(Error::Full));
}

void FenceClock::unregister(uint64_t i) noexcept {
  if (i >= capacity_) return;
  FenceSlot& s = slot(i);
  // The pid is cleared last. Once it is free another process may take the slot at once, and a
  // later zeroing from here would wipe out the new holder's reading.
  shared_word(s.physical_us).store(0, std::memory_order_release);
  shared_word(s.logical).store(0, std::memory_order_release);
  shared_word(s.pid).store(kEmptyPid, std::memory_order_release);
}

// ---------------------------------------------------------------- steps

uint64_t FenceClock::wall_value() noexcept {
  const uint64_t now = CachedClock::now_us();
  std::atomic_ref<uint64_t> shared(header().shared_clock);
  uint64_t g = shared.load(std::memory_order_acquire);
  if (now <= g) return g;
  // Fetch-maximum: the shared clock never goes back.
  while (g < now && !shared.compare_exchange_weak(g, now, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  return now;
}

void FenceClock::store(FenceSlot& s, Reading r, uint64_t wall) noexcept {
  shared_word(s.physical_us).store(r.physical_us, std::memory_order_release);
  shared_word(s.logical).store(r.logical, std::memory_order_release);
  shared_word(s.last_wall).store(wall, std::memory_order_release);
}

Result<Reading, Refusal> FenceClock::tick(uint64_t i) noexcept {
  if (auto refused = refuse_slot(i)) return err(std::move(*refused));
  file_.record(kTickEvent);
  FenceSlot& s = slot(i);
  const uint64_t wall = wall_value();
  const uint64_t p = shared_word(s.physical_us).load(std::memory_order_acquire);
  const uint64_t c = shared_word(s.logical).load(std::memory_order_acquire);
  // From (100, 3), a wall value of 105 gives (105, 0), while 100 or 90 gives (100, 4): a wall
  // clock that stands still or steps back moves only the logical part.
  std::optional<Reading> next = wall > p ? std::optional<Reading>(Reading{wall, 0}) : step_logical(p, c);
  // Refused before the store, so the slot keeps its old reading.
  if (!next) return err(cannot_grow());
  store(s, *next, wall);
  return *next;
}

Result<Reading, Refusal> FenceClock::merge(uint64_t i, Reading remote) noexcept {
  if (auto refused = refuse_slot(i)) return err(std::move(*refused));
  file_.record(kMergeEvent);
  FenceSlot& s = slot(i);
  const uint64_t wall = wall_value();
  const uint64_t p = shared_word(s.physical_us).load(std::memory_order_acquire);
  const uint64_t c = shared_word(s.logical).load(std::memory_order_acquire);
  const uint64_t rp = remote.physical_us;
  const uint64_t rc = remote.logical;
  uint64_t n = p > rp ? p : rp;
  if (wall > n) n = wall;
  std::optional<Reading> next;
  // The greatest of the three physical parts wins, and the logical part must pass each reading
  // that shares it. Slot (100, 3) and remote (100, 7) at wall 90 give (100, 8); remote (120, 2) at
  // wall 110 gives (120, 3); a wall of 130 passes both and gives (130, 0).
  if (n == p) next = step_logical(n, rp == p && rc > c ? rc : c);
  else if (n == rp) next = step_logical(n, rc);
  else next = Reading{n, 0};
  if (!next) return err(cannot_grow());
  store(s, *next, wall);
  return *next;
}

Result<Reading, Refusal> FenceClock::get_local(uint64_t i) noexcept {
  if (auto refused = refuse_slot(i)) return err(std::move(*refused));
  file_.record(kGetLocalEvent);
  FenceSlot& s = slot(i);
  return Reading{shared_word(s.physical_us).load(std::memory_order_acquire),
                 shared_word(s.logical).load(std::memory_order_acquire)};
}

Reading FenceClock::global_fence() noexcept {
  file_.record(kFenceEvent);
  Reading best;
  // Slots are read one after another with no lock, so the result is not a picture of one moment: a
  // slot already passed may advance before the loop ends.
  for (uint64_t i = 0; i < capacity_; ++i) {
    FenceSlot& s = slot(i);
    if (shared_word(s.pid).load(std::memory_order_acquire) == kEmptyPid) continue;
    const Reading r{shared_word(s.physical_us).load(std::memory_order_acquire),
                    shared_word(s.logical).load(std::memory_order_acquire)};
    if (r.physical_us > best.physical_us || (r.physical_us == best.physical_us && r.logical > best.logical)) best = r;
  }
  return best;
}

uint64_t FenceClock::shared_clock_us() const noexcept {
  // A plain look that does not consult the wall clock, so the value stands still between steps.
  return shared_word(header().shared_clock).load(std::memory_order_acquire);
}

}  // namespace qz::epochs
