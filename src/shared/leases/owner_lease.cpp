#include "shared/leases/owner_lease.h"

#include <cstring>
#include <string>

#include "core/memory_orders.h"
#include "core/observation.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
#include "shared/services/rewrite_in_place.h"
#include "shared/services/store_hook.h"

namespace qz::leases {

namespace {

using Error = LeaseError;

constexpr size_t kRecordWords = OwnerLease::kRecordSize / sizeof(uint64_t);
static_assert(kRecordWords * sizeof(uint64_t) == OwnerLease::kRecordSize);
static_assert(offsetof(LeaseRecord, value_length) % alignof(uint64_t) == 0);

LeaseRecord* record_at(uint8_t* base) noexcept { return reinterpret_cast<LeaseRecord*>(base); }

// The value record (length, then the bytes zero-filled) as the six words
// it is stored as.
using RecordWords = std::array<uint64_t, kRecordWords>;

RecordWords pack_value(std::span<const uint8_t> value) noexcept {
  uint8_t bytes[OwnerLease::kRecordSize] = {};
  const auto length = static_cast<uint32_t>(value.size());
  std::memcpy(bytes, &length, sizeof length);
  if (!value.empty()) std::memcpy(bytes + sizeof length, value.data(), value.size());
  RecordWords words{};
  std::memcpy(words.data(), bytes, sizeof bytes);
  return words;
}

uint64_t* value_words(LeaseRecord& r) noexcept { return reinterpret_cast<uint64_t*>(&r.value_length); }

StoreHook g_store_hook;

// Release stores: a reader whose acquire load sees a word of this write
// also sees the odd sequence before it.
void store_value(LeaseRecord& r, const RecordWords& words) noexcept {
  uint64_t* shared = value_words(r);
  for (size_t i = 0; i < kRecordWords; ++i) {
    std::atomic_ref<uint64_t>(shared[i]).store(words[i], kRelease);
    g_store_hook.stored();
  }
}

// Acquire loads: the second reading of the sequence stays after them.
RecordWords load_value(LeaseRecord& r) noexcept {
  uint64_t* shared = value_words(r);
  RecordWords words{};
  for (size_t i = 0; i < kRecordWords; ++i) words[i] = std::atomic_ref<uint64_t>(shared[i]).load(kAcquire);
  return words;
}

LeaseValue unpack_value(const RecordWords& words) noexcept {
  uint8_t bytes[OwnerLease::kRecordSize];
  std::memcpy(bytes, words.data(), sizeof bytes);
  LeaseValue v;
  std::memcpy(&v.length, bytes, sizeof v.length);
  // The length word is another process's: never past the 44 bytes.
  if (v.length > OwnerLease::kMaxValueBytes) v.length = OwnerLease::kMaxValueBytes;
  std::memcpy(v.bytes.data(), bytes + sizeof v.length, v.bytes.size());
  return v;
}

std::atomic_ref<uint32_t> sequence_of(LeaseRecord& r) noexcept { return shared_word(r.sequence); }

// Moves word `i` of the value record from `from` to `to` while the record's
// sequence is still `mine`, the odd value the calling write stepped it to;
// false, having changed nothing that is not its own, once it is not: a
// reset has rewritten the record since (a reset moves the sequence past
// every value a write took before it), and another owner may have written
// it. The look at the sequence and the swap are two steps, so a writer
// stopped between them and deposed meanwhile may swap once more: the swap
// expects the word this writer left, so it changes nothing whose word holds
// anything else, the sequence is looked at again after it, and a swap that
// landed after the record moved on is undone unless the word has changed
// again since.
bool move_word(LeaseRecord& r, size_t i, uint64_t from, uint64_t to, uint32_t mine) noexcept {
  std::atomic_ref<uint64_t> word(value_words(r)[i]);
  uint64_t seen = from;
  // Acquire on the sequence: the swap stays after the look. Acquire-release
  // on the word: a reader that sees it sees the odd step before it.
  do {
    if (sequence_of(r).load(kAcquire) != mine) return false;
    // A word other than `from` while the sequence is still ours: a deposed
    // writer's late swap, overwritten.
  } while (!word.compare_exchange_strong(seen, to, kAcqRel, kAcquire));
  if (sequence_of(r).load(kAcquire) == mine) return true;
  uint64_t ours = to;
  (void)word.compare_exchange_strong(ours, seen, kAcqRel, kRelaxed);
  return false;
}

// Moves the whole value record from `from` to `to`, a step of the store
// hook after each word, while the sequence is `mine`; false as soon as it
// is not (the words moved so far are the reset's business, not ours).
bool move_value(LeaseRecord& r, const RecordWords& from, const RecordWords& to, uint32_t mine) noexcept {
  for (size_t i = 0; i < kRecordWords; ++i) {
    if (!move_word(r, i, from[i], to[i], mine)) return false;
    g_store_hook.stored();
  }
  return true;
}

// The creation writes: record size, zeros over 12..63 and 112..127, the
// value record, the tag last (release: everything before it is visible to
// an attacher that loads the tag).
void write_creation(uint8_t* base, std::span<const uint8_t> value, uint32_t term, uint32_t sequence) noexcept {
  LeaseRecord& r = *record_at(base);
  shared_word(r.record_size).store(OwnerLease::kRecordSize, kRelaxed);
  shared_word(r.sequence).store(sequence, kRelaxed);
  shared_word(r.owner_term).store(pack_owner(0, term), kRelease);
  shared_word(r.last_beat).store(0, kRelaxed);
  shared_word(r.epoch).store(0, kRelaxed);
  shared_word(r.writer).store(0, kRelaxed);
  for (uint8_t& b : r.reserved) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  for (uint8_t& b : r.tail) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  store_value(r, pack_value(value));
  shared_word(r.tag).store(OwnerLease::kTag, kRelease);
}

}  // namespace

void lease_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

std::optional<Refusal> OwnerLease::refuse_value(size_t length) {
  if (length > kMaxValueBytes) {
    return Refusal::value("a value here is at most " + std::to_string(kMaxValueBytes) + " bytes, got " +
                          std::to_string(length));
  }
  return std::nullopt;
}

std::optional<Refusal> OwnerLease::refuse_pid(uint32_t pid) {
  if (pid == 0) return Refusal::value("PID 0 reserved for NO_OWNER");
  return std::nullopt;
}

// ---------------------------------------------------------------- the road

void OwnerLeaseKind::init(uint8_t* base) const noexcept { write_creation(base, value, 0, 0); }

Result<OwnerLease, Error> OwnerLeaseKind::check(RegionFile&& rf) const {
  LeaseRecord& r = *record_at(rf.base());
  if (shared_word(r.tag).load(kAcquire) != OwnerLease::kTag ||
      shared_word(r.record_size).load(kRelaxed) != OwnerLease::kRecordSize) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return OwnerLease(std::move(rf), bound_ns);
}

OwnerLease::OwnerLease(RegionFile&& file, uint64_t bound_ns)
    : file_(std::move(file)), bound_ns_(bound_ns), observable_(std::make_unique<sidecar::Observable>()) {}

Result<OwnerLease, Error> OwnerLease::create_or_attach(std::string_view path, std::span<const uint8_t> value,
                                                       uint64_t bound_ns) {
  return qz::create_or_attach(path, OwnerLeaseKind{value, bound_ns}, bound_ns);
}

Result<OwnerLease, Error> OwnerLease::open(std::string_view path, uint64_t bound_ns) {
  return qz::attach_only(path, OwnerLeaseKind{{}, bound_ns});
}

Result<OwnerLease, Error> OwnerLease::reset(std::string_view path, std::span<const uint8_t> value,
                                            uint64_t bound_ns) {
  auto mapped = map_for_rewrite(path, kFileBytes);
  if (!mapped) return err(Error::from_io_failure(mapped.error()));
  RegionFile file = std::move(mapped).value();
  LeaseRecord& r = *record_at(file.base());
  // Holds of the old record's terms stay fenced out: the new record starts
  // one term past it. Writes under way in the old record (a writer stopped
  // inside) stay fenced out too: the sequence goes on from the next even
  // value past the old one, which no such write expects. Anything else at
  // the path starts from 0.
  uint32_t term = 0;
  uint32_t sequence = 0;
  if (shared_word(r.tag).load(kAcquire) == kTag && shared_word(r.record_size).load(kRelaxed) == kRecordSize) {
    term = term_of(shared_word(r.owner_term).load(kAcquire)) + 1;
    sequence = (sequence_of(r).load(kAcquire) | 1u) + 1;
  }
  write_creation(file.base(), value, term, sequence);
  return OwnerLease(std::move(file), bound_ns);
}

// ---------------------------------------------------------------- claims

ClaimWord OwnerLease::words() const noexcept {
  LeaseRecord& r = record();
  return ClaimWord(&r.owner_term, &r.last_beat, &r.epoch);
}

void OwnerLease::record_event(LeaseEvent kind, bool refused) noexcept {
  observable_->record(static_cast<uint16_t>(kind), refused ? sidecar::kFlagContended : 0);
}

std::optional<uint32_t> OwnerLease::claim(uint32_t pid, uint64_t grace) noexcept {
  auto term = words().claim(pid, grace);
  record_event(LeaseEvent::Claim, !term);
  return term;
}

bool OwnerLease::release(const Claimant& who) noexcept {
  const bool done = words().release(who);
  record_event(LeaseEvent::Release, !done);
  return done;
}

bool OwnerLease::beat(const Claimant& who) noexcept {
  const bool done = words().beat(who);
  record_event(LeaseEvent::Beat, !done);
  return done;
}

// ---------------------------------------------------------------- the value

void OwnerLease::mend_torn_value() noexcept {
  LeaseRecord& r = record();
  if ((sequence_of(r).load(kAcquire) & 1u) == 0) return;
  store_value(r, pack_value({}));
  sequence_of(r).fetch_add(1, kRelease);
}

Result<bool, Error> OwnerLease::write(const Claimant& who, std::span<const uint8_t> value, WaitHost* host) noexcept {
  const bool owns = words().owned_by(who);
  record_event(LeaseEvent::Access, !owns);
  if (!owns) return false;
  LeaseRecord& r = record();
  PidLockWord<uint32_t> writer(&r.writer);
  Patience patience(host, bound_ns_);
  if (writer.acquire(patience) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  PidLockWord<uint32_t>::Held held(writer);
  // A sequence left odd by a writer that died inside, or (a reset racing a
  // write) under a free word: mended as a reader mends it.
  mend_torn_value();
  // The sequence as this write finds it with the word held, and the word
  // looked at after it: a reset before this point freed the word, and one
  // after it moves the sequence, which the odd step below then finds.
  uint32_t found = sequence_of(r).load(kAcquire);
  if (!writer.held_by_this_process()) {
    held.forget();  // the reset freed the word; whoever holds it now is not us
    return false;
  }
  // Checked again with the writer word held: a takeover before this point
  // stops the write; one after it waits for the new owner's own write.
  if (!words().owned_by(who)) return false;
  g_store_hook.stored();
  const RecordWords packed = pack_value(value);
  // The token this write replaces, kept aside while the writer word keeps
  // every other writer out.
  const RecordWords before = load_value(r);
  // The odd step, from the even value found above. Found odd, or moved
  // before the swap, it was a reset since the word was taken: the write ends
  // having changed nothing. Acquire-release: no store of the record moves
  // above the step.
  if ((found & 1u) != 0 || !sequence_of(r).compare_exchange_strong(found, found + 1, kAcqRel, kAcquire)) {
    held.forget();  // as above
    return false;
  }
  const uint32_t mine = found + 1;
  g_store_hook.stored();
  // A writer stopped between its check and here may have been taken over,
  // and the new owner may have read the old token meanwhile: asked in the
  // order of the claims, a takeover after this answer finds the sequence
  // odd and waits for this write, and one before it gets the old token put
  // back, so no token is read that a deposed owner stored late. A reset
  // under the write leaves the record to the reset and whoever wrote after
  // it: the moves stop at the first word they find the record moved on.
  bool kept = move_value(r, before, packed, mine);
  if (kept) {
    kept = words().still_owned_by(who);
    if (!kept) (void)move_value(r, packed, before, mine);
  }
  // Release: a reader that sees the even step sees the whole record.
  uint32_t odd = mine;
  if (!sequence_of(r).compare_exchange_strong(odd, mine + 1, kRelease, kRelaxed)) {
    held.forget();  // reset under the write, as above
    return false;
  }
  return kept;
}

Result<std::optional<LeaseValue>, Error> OwnerLease::read(const Claimant& who, WaitHost* host) noexcept {
  const bool owns = words().owned_by(who);
  record_event(LeaseEvent::Access, !owns);
  if (!owns) return std::optional<LeaseValue>{};
  LeaseRecord& r = record();
  Patience patience(host, bound_ns_);
  uint32_t last = sequence_of(r).load(kAcquire);
  for (;;) {
    const uint32_t first = sequence_of(r).load(kAcquire);
    if (first != last) {
      patience.progress();
      last = first;
    }
    if ((first & 1u) == 0) {
      const RecordWords copy = load_value(r);
      if (sequence_of(r).load(kAcquire) == first) {
        // Owned still: a token read across a takeover is not the reader's.
        if (!words().owned_by(who)) return std::optional<LeaseValue>{};
        return std::optional<LeaseValue>{unpack_value(copy)};
      }
      platform::spin_pause();
      continue;
    }
    // A writer is inside. Once it has stayed a while, look at it: a writer
    // word that is free (a write racing a reset) or names a gone process
    // means nobody will step the sequence even but us.
    if (patience.settled()) {
      PidLockWord<uint32_t> writer(&r.writer);
      if (writer.try_take(true)) {
        mend_torn_value();
        (void)writer.release();
        continue;
      }
    }
    if (!patience.pause()) return err(Error::io(IoErrorKind::TimedOut));
  }
}

Result<Unit, Error> OwnerLease::flush(bool wait) const noexcept {
  if (int e = platform::sync_mapping(file_.base(), kFileBytes, wait); e != 0) return err(Error::io(kind_of_os_error(e)));
  return Unit{};
}

}  // namespace qz::leases
