#include "shared/holders/heartbeat.h"

#include <string>

#include "core/memory_orders.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/layout.h"
#include "shared/services/store_hook.h"

namespace qz::holders {

namespace {

using Error = HeartbeatError;

// How many times a reader that will not wait retries a copy a writer tore.
constexpr int kReadTries = 16;

bool alive(uint32_t pid) noexcept { return platform::process_alive(static_cast<int32_t>(pid)); }

uint32_t own_pid() noexcept { return static_cast<uint32_t>(platform::own_process_id()); }

}  // namespace

std::optional<uint64_t> Heartbeat::file_bytes(uint64_t capacity) noexcept {
  return checked_length(capacity, sizeof(HeartbeatSlot), kHeaderSize);
}

std::optional<Refusal> Heartbeat::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  return std::nullopt;
}

std::optional<Refusal> Heartbeat::refuse_pid(uint32_t pid) {
  if (pid == 0) return Refusal::value("pid 0 names no process");
  return std::nullopt;
}

std::optional<Refusal> Heartbeat::refuse_slot(uint64_t slot) const {
  if (slot >= capacity_) {
    return Refusal::index("slot index " + std::to_string(slot) + " out of range " + std::to_string(capacity_));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the road

void HeartbeatKind::init(uint8_t* base) const noexcept {
  auto* h = reinterpret_cast<HeartbeatHeader*>(base);
  shared_word(h->capacity).store(capacity, kRelaxed);
  shared_word(h->tag).store(Heartbeat::kTag, kRelease);
}

Result<Heartbeat, Error> HeartbeatKind::check(RegionFile&& rf) const {
  auto* h = reinterpret_cast<HeartbeatHeader*>(rf.base());
  if (shared_word(h->tag).load(kAcquire) != Heartbeat::kTag || shared_word(h->capacity).load(kRelaxed) != capacity) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return Heartbeat(std::move(rf), capacity, bound_ns);
}

Heartbeat::Heartbeat(RegionFile&& file, uint64_t capacity, uint64_t bound_ns)
    : file_(std::move(file)),
      capacity_(capacity),
      bound_ns_(bound_ns),
      observable_(std::make_unique<sidecar::Observable>()) {}

Result<Heartbeat, Error> Heartbeat::create_or_attach(std::string_view path, uint64_t capacity, uint64_t bound_ns) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidInput));
  return qz::create_or_attach(path, HeartbeatKind{capacity, *bytes, bound_ns});
}

Result<Heartbeat, Error> Heartbeat::open(std::string_view path, uint64_t capacity, uint64_t bound_ns) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error(Error::LayoutMismatch));  // no file is that long
  return qz::attach_only(path, HeartbeatKind{capacity, *bytes, bound_ns});
}

// ---------------------------------------------------------------- the slot's sequence

StoreHook g_store_hook;

// After each store a writer makes to a slot.
static void stored() noexcept { g_store_hook.stored(); }

void heartbeat_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

std::optional<Heartbeat::Entered> Heartbeat::enter(uint64_t i, bool wait, WaitHost* host) const noexcept {
  HeartbeatSlot& s = slot(i);
  auto writer = shared_word(s.writer);
  const uint32_t me = own_pid();
  Patience patience(host, bound_ns_);
  uint32_t w = writer.load(kAcquire);
  for (;;) {
    if (w == 0) {
      // Acquire-release: the last writer's rewrite is seen whole, and the
      // steps below stay after the claim.
      if (writer.compare_exchange_weak(w, me, kAcqRel, kAcquire)) return step_in(i);
      continue;
    }
    // Another writer holds the slot (another thread of this process too).
    // One whose process is gone is taken over: the writer word moves from
    // its pid to ours (one taker wins).
    if (w != me && (!wait || patience.spun()) && !alive(w)) {
      if (writer.compare_exchange_strong(w, me, kAcqRel, kAcquire)) return step_in(i);
      continue;
    }
    if (!wait || !patience.pause()) return std::nullopt;
    const uint32_t now = writer.load(kAcquire);
    if (now != w) patience.progress();
    w = now;
  }
}

Heartbeat::Entered Heartbeat::step_in(uint64_t i) const noexcept {
  auto sequence = shared_word(slot(i).sequence);
  stored();
  const uint32_t seen = sequence.load(kAcquire);
  // Odd under a writer word just taken: a writer stopped inside its rewrite
  // (a dead one's; or, with the word free, one of an earlier build that
  // stepped the sequence before it recorded itself). The odd window is ours
  // to finish. A dead writer that never stepped it odd left nothing.
  if ((seen & 1) != 0) return Entered{seen, true};
  // Acquire-release: the rewrite below stays after the odd step.
  sequence.fetch_add(1, kAcqRel);
  stored();
  return Entered{seen + 1, false};
}

void Heartbeat::leave(uint64_t i, uint32_t odd) const noexcept {
  HeartbeatSlot& s = slot(i);
  // Release: the rewrite is visible with the even value. The writer word is
  // cleared after it: whoever finds the sequence odd finds a writer named.
  shared_word(s.sequence).store(odd + 1, kRelease);
  stored();
  shared_word(s.writer).store(0, kRelease);
  stored();
}

// ---------------------------------------------------------------- operations

std::optional<uint64_t> Heartbeat::try_register(uint32_t pid) noexcept {
  for (uint64_t i = 0; i < capacity_; ++i) {
    HeartbeatSlot& s = slot(i);
    if (shared_word(s.pid).load(kAcquire) != 0) continue;
    auto entered = enter(i, false, nullptr);
    if (!entered) continue;
    // A slot registered since our first look stays its holder's; one a dead
    // writer left half rewritten is neither, and is ours.
    if (!entered->taken_over && shared_word(s.pid).load(kAcquire) != 0) {
      leave(i, entered->odd);
      continue;
    }
    shared_word(s.pid).store(pid, kRelease);
    stored();
    shared_word(s.last_seen_epoch).store(global_epoch(), kRelease);
    shared_word(s.in_flight).store(0, kRelease);
    shared_word(s.role).store(0, kRelease);
    stored();
    leave(i, entered->odd);
    return i;
  }
  return std::nullopt;
}

uint64_t Heartbeat::unregister_gone() noexcept {
  uint64_t freed = 0;
  for (uint64_t i = 0; i < capacity_; ++i) {
    HeartbeatSlot& s = slot(i);
    const uint32_t seen = shared_word(s.pid).load(kAcquire);
    const bool odd = (shared_word(s.sequence).load(kAcquire) & 1) != 0;
    if (!odd && (seen == 0 || alive(seen))) continue;
    auto entered = enter(i, false, nullptr);
    if (!entered) continue;
    // Under the sequence the pid is looked at again: a slot re-registered
    // since, to a live process, stays.
    const uint32_t now = shared_word(s.pid).load(kAcquire);
    if (entered->taken_over || (now != 0 && !alive(now))) {
      shared_word(s.in_flight).store(0, kRelease);
      shared_word(s.pid).store(0, kRelease);
      stored();
      ++freed;
    }
    leave(i, entered->odd);
  }
  return freed;
}

Result<uint64_t, Error> Heartbeat::register_pid(uint32_t pid) noexcept {
  auto slot = try_register(pid);
  if (!slot) {
    (void)unregister_gone();
    slot = try_register(pid);
  }
  if (!slot) {
    observable_->record(kRegisterEvent, sidecar::kFlagContended);
    return err(Error(Error::TableFull));
  }
  observable_->record(kRegisterEvent);
  return *slot;
}

void Heartbeat::beat(uint64_t i) noexcept {
  // Acquire: the epoch a watchdog published; release: a reader that sees
  // the stamp sees what this process did before it.
  shared_word(slot(i).last_seen_epoch).store(global_epoch(), kRelease);
  observable_->record(kBeatEvent);
}

Result<Unit, Error> Heartbeat::unregister(uint64_t i, WaitHost* host) noexcept {
  auto entered = enter(i, true, host);
  if (!entered) return err(Error::io(IoErrorKind::TimedOut));
  HeartbeatSlot& s = slot(i);
  shared_word(s.in_flight).store(0, kRelease);
  shared_word(s.pid).store(0, kRelease);
  stored();
  leave(i, entered->odd);
  return Unit{};
}

namespace {

HeartbeatReading read_fields(HeartbeatSlot& s) noexcept {
  // Acquire each: none of these loads moves below the second reading of the
  // sequence.
  HeartbeatReading r;
  r.pid = shared_word(s.pid).load(kAcquire);
  r.last_seen_epoch = shared_word(s.last_seen_epoch).load(kAcquire);
  r.in_flight = shared_word(s.in_flight).load(kAcquire);
  r.role = shared_word(s.role).load(kAcquire);
  return r;
}

std::optional<HeartbeatReading> registered(const HeartbeatReading& r) noexcept {
  if (r.pid == 0) return std::nullopt;
  return r;
}

}  // namespace

std::optional<HeartbeatReading> Heartbeat::snapshot(uint64_t i, WaitHost* host) const noexcept {
  HeartbeatSlot& s = slot(i);
  auto sequence = shared_word(s.sequence);
  Patience patience(host, bound_ns_);
  uint32_t odd_seen = 0;
  for (;;) {
    const uint32_t first = sequence.load(kAcquire);
    if ((first & 1) == 0) {
      const HeartbeatReading r = read_fields(s);
      if (sequence.load(kAcquire) == first) return registered(r);
      continue;  // a writer came and went: its rewrite is done, read again
    }
    // A writer is inside: wait for it within the bound; one that is gone
    // leaves the slot reading as free until the next writer repairs it. A
    // writer word that is 0 while the same odd value stands names nobody (a
    // writer clears it only after stepping even): the same.
    if (first != odd_seen) {
      odd_seen = first;
      patience.progress();
    }
    if (patience.spun()) {
      const uint32_t w = shared_word(s.writer).load(kAcquire);
      if (w == 0 ? sequence.load(kAcquire) == first : !alive(w)) return std::nullopt;
    }
    if (!patience.pause()) return std::nullopt;
  }
}

std::optional<HeartbeatReading> Heartbeat::snapshot_now(uint64_t i) const noexcept {
  HeartbeatSlot& s = slot(i);
  auto sequence = shared_word(s.sequence);
  for (int tries = 0; tries < kReadTries; ++tries) {
    const uint32_t first = sequence.load(kAcquire);
    if ((first & 1) != 0) return std::nullopt;
    const HeartbeatReading r = read_fields(s);
    if (sequence.load(kAcquire) == first) return registered(r);
    platform::spin_pause();
  }
  return std::nullopt;
}

uint64_t Heartbeat::tick_global_epoch() noexcept {
  const uint64_t now = shared_word(header()->global_epoch).fetch_add(1, kAcqRel) + 1;
  observable_->record(kTickEvent);
  return now;
}

uint64_t Heartbeat::global_epoch() const noexcept { return shared_word(header()->global_epoch).load(kAcquire); }

}  // namespace qz::holders
