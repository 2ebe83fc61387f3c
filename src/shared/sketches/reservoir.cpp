#include "shared/sketches/reservoir.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/observation.h"
#include "platform/platform.h"
#include "shared/services/layout.h"

namespace qz {

namespace {

using Error = ReservoirError;

// The operation kinds recorded while observed.
constexpr uint16_t kOfferEvent = 1;
constexpr uint16_t kReadEvent = 2;

// A reader waits this long on a slot a live writer holds before leaving it
// out: a writer's hold is a 56-byte copy, so only a stopped writer lasts.
constexpr uint64_t kHeldSlotWaitNs = 20'000'000;
constexpr int kSpinsBeforeYield = 256;

ReservoirHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<ReservoirHeader*>(base); }

constexpr uint64_t claim_of(uint32_t sequence, uint32_t pid) noexcept {
  return static_cast<uint64_t>(sequence) | (static_cast<uint64_t>(pid) << 32);
}
constexpr uint32_t sequence_of(uint64_t claim) noexcept { return static_cast<uint32_t>(claim); }
// The high half: the writer's pid while the sequence is odd, the value's
// generation while it is even.
constexpr uint32_t owner_of(uint64_t claim) noexcept { return static_cast<uint32_t>(claim >> 32); }
constexpr uint32_t generation_of(uint64_t claim) noexcept { return static_cast<uint32_t>(claim >> 32); }

// Whether generation a comes after b (the counter wraps).
constexpr bool later(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(a - b) > 0; }

// The item (length and bytes) as 14 words, copied with atomic accesses: the
// claim word read before and after decides whether a copy counts.
constexpr size_t kItemWords = Reservoir::kItemSize / 4;
uint32_t* item_words(ReservoirSlot& s) noexcept { return &s.length; }

}  // namespace

// ---------------------------------------------------------------- the road

void ReservoirKind::init(uint8_t* base) const noexcept {
  ReservoirHeader* h = header_at(base);
  shared_word(h->capacity).store(static_cast<uint32_t>(capacity), std::memory_order_relaxed);
  shared_word(h->item_size).store(Reservoir::kItemSize, std::memory_order_relaxed);
  shared_word(h->tag).store(Reservoir::kTag, std::memory_order_release);
}

Result<Reservoir, Error> ReservoirKind::check(RegionFile&& rf) const {
  ReservoirHeader* h = header_at(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != Reservoir::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != static_cast<uint32_t>(capacity) ||
      shared_word(h->item_size).load(std::memory_order_relaxed) != Reservoir::kItemSize) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return Reservoir(std::move(rf), capacity);
}

Result<Reservoir, Error> Reservoir::create_or_attach(std::string_view path, uint64_t capacity) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::FileTooLarge));
  return qz::create_or_attach(path, ReservoirKind{capacity, *bytes});
}

Result<Reservoir, Error> Reservoir::open(std::string_view path, uint64_t capacity) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  return qz::attach_only(path, ReservoirKind{capacity, *bytes});
}

// ---------------------------------------------------------------- the generator

namespace {

// One thread's generator: xorshift64, seeded from the wall clock on its
// first use. Shared by every reservoir the thread offers into.
struct Xorshift {
  uint64_t state = 0;
  bool seeded = false;

  uint64_t next() noexcept {
    if (!seeded) seed();
    state = step(state);
    return state;
  }

  static uint64_t step(uint64_t x) noexcept { return Reservoir::xorshift_step(x); }

  void seed() noexcept {
    constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
    const platform::WallTime now = platform::realtime_now();
    if (now.sec < 0) {
      state = kGolden;
    } else {
      const uint64_t ns = static_cast<uint64_t>(now.sec) * 1'000'000'000ULL + now.nsec;
      state = ns * kGolden;
      if (state <= 1) state = 1;
    }
    seeded = true;
  }
};

// Looked up once per call: a thread-local access from a shared library
// costs a call of its own.
Xorshift& this_threads_generator() noexcept {
  static thread_local Xorshift generator;
  return generator;
}

}  // namespace

uint64_t Reservoir::next_random() noexcept { return this_threads_generator().next(); }

// ---------------------------------------------------------------- offers

// Claims slot k, writes the item dated `generation` and gives the slot back.
// False when a live writer holds the slot, or the slot holds a value of a
// later generation: the offer is then not kept.
bool Reservoir::write_slot(uint64_t k, const uint8_t* value, size_t len, uint32_t generation) noexcept {
  ReservoirSlot& s = slot(k);
  std::atomic_ref<uint64_t> claim(s.claim);
  const auto me = static_cast<uint32_t>(platform::process_id());
  uint64_t seen = claim.load(std::memory_order_acquire);
  uint32_t held = 0;  // the odd sequence this writer holds the slot at
  for (;;) {
    const uint32_t seq = sequence_of(seen);
    uint64_t want = 0;
    if ((seq & 1) == 0) {
      // A later sample's value stays: this offer took its position before a
      // reset that the value's offer followed.
      if (seen != 0 && later(generation_of(seen), generation)) return false;
      held = seq + 1;
      want = claim_of(held, me);
    } else {
      const uint32_t owner = owner_of(seen);
      // A live writer, or one this file cannot name: lose the race.
      if (owner == 0 || platform::process_alive(static_cast<int32_t>(owner))) return false;
      held = seq;  // take over a dead writer's hold
      want = claim_of(held, me);
    }
    // Acquire-release: the claim is ordered before the item's stores, and
    // after whatever the previous holder published.
    if (claim.compare_exchange_weak(seen, want, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  uint32_t item[kItemWords] = {};
  item[0] = static_cast<uint32_t>(len);
  std::memcpy(&item[1], value, len);
  uint32_t* words = item_words(s);
  for (size_t i = 0; i < kItemWords; ++i) std::atomic_ref<uint32_t>(words[i]).store(item[i], std::memory_order_relaxed);
  // Release: a reader that sees the even word sees the whole item. The
  // sequence skips 0 as it wraps: 0 is the word of a slot never written.
  const uint32_t released = held + 1 == 0 ? 2 : held + 1;
  claim.store(claim_of(released, generation), std::memory_order_release);
  return true;
}

Reservoir::Run Reservoir::take_run(uint64_t most) noexcept {
  ReservoirHeader* h = header_at(file_.base());
  std::atomic_ref<uint64_t> seen = shared_word(h->seen);
  // Relaxed: a guess at how to take them; the taking itself decides.
  uint64_t s = seen.load(std::memory_order_relaxed);
  Run run{};
  for (;;) {
    if (s < capacity_ || most <= kFillRun) {
      // A short run: whatever `seen` has become meanwhile (a reset starts the
      // fill again), it takes at most kFillRun positions of a filling sample.
      run.count = std::min(most, kFillRun);
      // Acquire-release: each offer owns its positions, and one that follows
      // a reset's zero (a release) sees the generation the reset stepped.
      run.first = seen.fetch_add(run.count, std::memory_order_acq_rel);
      break;
    }
    // Past the fill, all at once, unless `seen` moved since it was read.
    if (seen.compare_exchange_weak(s, s + most, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      run.first = s;
      run.count = most;
      break;
    }
  }
  // Acquire, after the positions: the generation of the sample they count in,
  // or of a later one when a reset overlapped this offer.
  run.generation = shared_word(h->generation).load(std::memory_order_acquire);
  return run;
}

Result<std::optional<uint64_t>, Error> Reservoir::record(const uint8_t* value, size_t len) noexcept {
  if (len > kMaxValueBytes) return err(Error(Error::PayloadTooLarge));
  const Run run = take_run(1);
  Xorshift& generator = this_threads_generator();
  if (!generator.seeded) generator.seed();
  const uint64_t k = slot_for(run.first, capacity_, generator.state);
  if (k == kNotKept || !write_slot(k, value, len, run.generation)) {
    file_.record(kOfferEvent, sidecar::kFlagEmpty);
    return std::optional<uint64_t>{};
  }
  file_.record(kOfferEvent);
  return std::optional<uint64_t>{k};
}

// The values before the first one too long are offered, in order, each at
// its own position.
Reservoir::Offered Reservoir::record_many(const ItemView* values, size_t n) noexcept {
  Offered out;
  size_t offered = 0;
  while (offered < n && values[offered].size <= kMaxValueBytes) ++offered;
  if (offered < n) out.too_long = offered;
  out.kept = offer_run(
      offered, [](const void* views, size_t i) noexcept { return static_cast<const ItemView*>(views)[i]; }, values);
  return out;
}

// The generator's state is held in a register for a whole run (stored back
// once at the end): most offers of a long stream are refused after one draw
// and one division, and a call and a load and store of the state per offer
// would cost as much again.
uint64_t Reservoir::place_run(const Run& run, size_t from, uint64_t& x, ValueOf value_of,
                              const void* context) noexcept {
  uint64_t kept = 0;
  uint64_t state = x;
  const uint64_t capacity = capacity_;
  for (uint64_t i = 0; i < run.count; ++i) {
    const uint64_t k = slot_for(run.first + i, capacity, state);
    if (k == kNotKept) {
      file_.record(kOfferEvent, sidecar::kFlagEmpty);
      continue;
    }
    const ItemView v = value_of(context, from + i);
    if (!write_slot(k, v.data, v.size, run.generation)) {
      file_.record(kOfferEvent, sidecar::kFlagEmpty);
      continue;
    }
    file_.record(kOfferEvent);
    ++kept;
  }
  x = state;
  return kept;
}

uint64_t Reservoir::offer_runs(size_t from, size_t n, uint64_t& x, ValueOf value_of, const void* context) noexcept {
  uint64_t kept = 0;
  while (from < n) {
    const Run run = take_run(n - from);
    kept += place_run(run, from, x, value_of, context);
    from += run.count;
  }
  return kept;
}

uint64_t Reservoir::offer_run(size_t n, ValueOf value_of, const void* context) noexcept {
  if (n == 0) return 0;
  Xorshift& generator = this_threads_generator();
  if (!generator.seeded) generator.seed();
  uint64_t x = generator.state;
  const uint64_t kept = offer_runs(0, n, x, value_of, context);
  generator.state = x;
  return kept;
}

Reservoir::Draws::Draws(const Reservoir& r) noexcept {
  Xorshift& generator = this_threads_generator();
  if (!generator.seeded) generator.seed();
  // A guess: commit() draws again if another offer takes positions first.
  first_ = shared_word(header_at(r.file_.base())->seen).load(std::memory_order_relaxed);
  capacity_ = r.capacity_;
  start_state_ = x_ = generator.state;
}

uint64_t Reservoir::Draws::state_after(uint64_t count) const noexcept {
  // The values at positions below the capacity took no draw.
  const uint64_t undrawn = first_ < capacity_ ? std::min(count, capacity_ - first_) : 0;
  uint64_t x = start_state_;
  for (uint64_t i = undrawn; i < count; ++i) x = xorshift_step(x);
  return x;
}

uint64_t Reservoir::commit(Draws& draws, size_t n, std::vector<Pick>& picks, ValueOf value_of,
                           const void* context) noexcept {
  if (n == 0) return 0;
  // The picks past the offers (values after one too long) are not offered.
  while (!picks.empty() && picks.back().index >= n) picks.pop_back();
  Xorshift& generator = this_threads_generator();
  // Drawn past its offers: every position taken is drawn for afresh.
  if (draws.count_ != n) {
    uint64_t x = draws.start_state_;
    const uint64_t kept = offer_runs(0, n, x, value_of, context);
    generator.state = x;
    return kept;
  }
  const bool observed = sidecar::observed_count() != 0;
  uint64_t kept = 0;
  size_t at = 0;    // the first value not yet offered
  size_t pick = 0;  // the first pick not yet written
  while (at < n) {
    const Run run = take_run(n - at);
    if (run.first != draws.first_ + at) {
      // Another offer (or a reset) took positions since the run started: from
      // here on, the same generator draws for the positions taken, from where
      // the draws of the values before left it.
      uint64_t x = draws.state_after(at);
      kept += place_run(run, at, x, value_of, context);
      kept += offer_runs(at + run.count, n, x, value_of, context);
      generator.state = x;
      return kept;
    }
    const size_t end = at + run.count;
    size_t next = at;  // the next offer without its event, while observed
    for (; pick < picks.size() && picks[pick].index < end; ++pick) {
      const Pick& p = picks[pick];
      const ItemView v = value_of(context, p.index);
      const bool written = write_slot(p.slot, v.data, v.size, run.generation);
      kept += written;
      if (!observed) continue;
      for (; next < p.index; ++next) file_.record(kOfferEvent, sidecar::kFlagEmpty);
      file_.record(kOfferEvent, written ? 0 : sidecar::kFlagEmpty);
      next = p.index + 1;
    }
    if (observed)
      for (; next < end; ++next) file_.record(kOfferEvent, sidecar::kFlagEmpty);
    at = end;
  }
  generator.state = draws.x_;
  return kept;
}

// ---------------------------------------------------------------- reads

// Copies slot k whole into `out`; false when the slot holds no value of
// `generation` yet, stayed held past the bounded wait, or is held under a
// dead pid.
bool Reservoir::read_slot(uint64_t k, std::string& out, uint32_t generation) const noexcept {
  ReservoirSlot& s = slot(k);
  std::atomic_ref<uint64_t> claim(s.claim);
  uint32_t* words = item_words(s);
  uint64_t deadline = 0;
  for (int spins = 0;; ++spins) {
    const uint64_t before = claim.load(std::memory_order_acquire);
    // Never written: the offer that took this position (and so counts in
    // `seen`) has not claimed the slot yet, gave it up to another writer
    // or died first. Its zeros are no value anyone recorded.
    if (before == 0) return false;
    if ((sequence_of(before) & 1) != 0) {
      // A writer holds a slot for one copy: the spin outlasts a live one,
      // and only then is its process asked after (a system call or two).
      if (spins < kSpinsBeforeYield) {
        platform::spin_pause();
        continue;
      }
      const uint32_t owner = owner_of(before);
      if (owner != 0 && !platform::process_alive(static_cast<int32_t>(owner))) return false;
      const uint64_t now = platform::monotonic_ns();
      if (deadline == 0) deadline = now + kHeldSlotWaitNs;
      if (now >= deadline) return false;
      platform::yield_processor();
      continue;
    }
    // A value offered before the last reset.
    if (generation_of(before) != generation) return false;
    uint32_t item[kItemWords];
    // Acquire on each word keeps the second look at the claim word after the
    // whole copy (free on this processor family, and no fence is needed).
    for (size_t i = 0; i < kItemWords; ++i) item[i] = std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_acquire);
    if (claim.load(std::memory_order_relaxed) != before) continue;
    const size_t len = item[0] < kMaxValueBytes ? item[0] : kMaxValueBytes;
    out.assign(reinterpret_cast<const char*>(&item[1]), len);
    return true;
  }
}

uint64_t Reservoir::seen() const noexcept {
  return shared_word(header_at(file_.base())->seen).load(std::memory_order_acquire);
}

uint64_t Reservoir::kept_count() noexcept {
  const uint64_t s = seen();
  file_.record(kReadEvent);
  return s < capacity_ ? s : capacity_;
}

std::vector<std::string> Reservoir::snapshot() {
  // Acquire, before `seen`: a snapshot that follows a reset reads its
  // generation and leaves every value offered before it out.
  const uint32_t generation = shared_word(header_at(file_.base())->generation).load(std::memory_order_acquire);
  const uint64_t s = seen();
  const uint64_t n = s < capacity_ ? s : capacity_;
  std::vector<std::string> out;
  out.reserve(n);  // bounded by the capacity this handle checked against the file
  std::string value;
  for (uint64_t k = 0; k < n; ++k)
    if (read_slot(k, value, generation)) out.push_back(value);
  file_.record(kReadEvent);
  return out;
}

void Reservoir::reset() noexcept {
  ReservoirHeader* h = header_at(file_.base());
  // The generation first, then the count with release: an offer whose
  // positions follow the zero reads the new generation, so nothing offered
  // after the reset is dated before it.
  shared_word(h->generation).fetch_add(1, std::memory_order_acq_rel);
  shared_word(h->seen).store(0, std::memory_order_release);
}

Status<Error> Reservoir::flush(bool wait) const noexcept {
  if (int e = file_.sync(wait); e != 0) return err(Error::from_io_failure(IoFailure::os(e)));
  return Unit{};
}

}  // namespace qz
