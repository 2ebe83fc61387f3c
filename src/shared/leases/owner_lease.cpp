#include "shared/leases/owner_lease.h"

#include <cstring>
#include <new>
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

// The creation writes of a record no other process maps yet: record size,
// zeros over 12..63 and 112..127, the value record, the tag last (release:
// everything before it is visible to an attacher that loads the tag).
void write_creation(uint8_t* base, std::span<const uint8_t> value) noexcept {
  LeaseRecord& r = *record_at(base);
  shared_word(r.record_size).store(OwnerLease::kRecordSize, kRelaxed);
  shared_word(r.sequence).store(0, kRelaxed);
  shared_word(r.owner_term).store(pack_owner(0, 0), kRelease);
  shared_word(r.last_beat).store(0, kRelaxed);
  shared_word(r.epoch).store(0, kRelaxed);
  shared_word(r.writer).store(0, kRelaxed);
  shared_word(r.resetter).store(0, kRelaxed);
  for (uint8_t& b : r.reserved) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  for (uint8_t& b : r.tail) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  store_value(r, pack_value(value));
  shared_word(r.tag).store(OwnerLease::kTag, kRelease);
}

// A reset's work on the record at `base`, with the resetter word held:
// the lease stripped to no owner and the token `value`, under holders that
// may be claiming, beating, reading and writing. Claims, writes and menders
// stay off while the resetter word is held; writers and readers already
// past their look are fenced by the sequence, which goes first.
void rewrite(uint8_t* base, const RecordWords& value) noexcept {
  LeaseRecord& r = *record_at(base);
  const bool lease = shared_word(r.tag).load(kAcquire) == OwnerLease::kTag &&
                     shared_word(r.record_size).load(kRelaxed) == OwnerLease::kRecordSize;
  // The sequence to an odd value past every one a write under way took
  // (its odd one, or the even one it is about to step from), taken from the
  // word as it is at the swap: such a write's steps and stores stop here,
  // and readers wait until the token is whole. Acquire-release: nothing
  // below moves above it, and a writer or mender that reads it sees the
  // resetter word held.
  std::atomic_ref<uint32_t> sequence = sequence_of(r);
  uint32_t seen = sequence.load(kRelaxed);
  uint32_t odd;
  do {
    odd = ((lease ? seen : 0u) | 1u) + 2;
  } while (!sequence.compare_exchange_weak(seen, odd, kAcqRel, kRelaxed));
  // No owner, a term past every claim's (0 when the file held no lease,
  // and for a lease never claimed: no hold has a term to fence off, and
  // every claim steps past 0): taken from the word at the swap, so a claim
  // that swapped meanwhile is stepped past too.
  std::atomic_ref<uint64_t> owner_term = shared_word(r.owner_term);
  uint64_t word = owner_term.load(kRelaxed);
  while (!owner_term.compare_exchange_weak(word, pack_owner(0, lease && word != 0 ? term_of(word) + 1 : 0), kAcqRel,
                                           kRelaxed)) {
  }
  shared_word(r.record_size).store(OwnerLease::kRecordSize, kRelaxed);
  shared_word(r.last_beat).store(0, kRelease);
  shared_word(r.epoch).store(0, kRelease);
  // A writer stopped inside holds it: its write is over (the sequence moved
  // past it), and the next owner's takes the word.
  shared_word(r.writer).store(0, kRelease);
  for (uint8_t& b : r.reserved) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  for (uint8_t& b : r.tail) std::atomic_ref<uint8_t>(b).store(0, kRelaxed);
  store_value(r, value);
  // Release: a reader that sees the even step sees the whole token.
  sequence.store(odd + 1, kRelease);
  shared_word(r.tag).store(OwnerLease::kTag, kRelease);
}

// The lease's file: its tag, which a reset leaves as it is while it works.
constexpr ResetWords kResetWords(OwnerLease::kTag, OwnerLease::kTag, offsetof(LeaseRecord, resetter));

// Finishes a dead resetter's reset (meet_reset's work): the token the
// record holds whole, else (the sequence odd: the resetter, or a writer,
// died inside it) an empty one. A file that is not the lease's own is never
// written: InvalidData.
Status<IoFailure> finish_reset(uint8_t* base, uint64_t len, uint64_t) {
  if (len < OwnerLease::kFileBytes || !kResetWords.own(first_word(base)))
    return err(IoFailure::kind_only(IoErrorKind::InvalidData));
  LeaseRecord& r = *record_at(base);
  const bool whole = (sequence_of(r).load(kAcquire) & 1u) == 0;
  rewrite(base, whole ? load_value(r) : pack_value({}));
  return ok_unit;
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

void OwnerLeaseKind::init(uint8_t* base) const noexcept { write_creation(base, value); }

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
  const RecordWords token = pack_value(value);
  return reset_in_place(path, OwnerLeaseKind{value, bound_ns}, kResetWords, bound_ns,
                        [&](uint8_t* base, uint64_t, uint64_t) {
                          rewrite(base, token);
                          return true;
                        });
}

// ---------------------------------------------------------------- claims

ClaimWord OwnerLease::words() const noexcept {
  LeaseRecord& r = record();
  return ClaimWord(&r.owner_term, &r.last_beat, &r.epoch);
}

void OwnerLease::record_event(LeaseEvent kind, bool refused) noexcept {
  observable_->record(static_cast<uint16_t>(kind), refused ? sidecar::kFlagContended : 0);
}

bool OwnerLease::no_reset() const noexcept { return shared_word(record().resetter).load(kAcquire) == 0; }

bool OwnerLease::await_reset(WaitHost* host) noexcept {
  try {
    Patience patience(host, bound_ns_);
    return meet_reset(file_.fd(), &record().resetter, patience, finish_reset).ok();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<uint32_t> OwnerLease::claim(uint32_t pid, uint64_t grace, WaitHost* host) noexcept {
  std::optional<uint32_t> term;
  for (bool gated = true; gated;) {
    gated = false;
    term = words().claim(pid, grace, &record().resetter, &gated);
    if (gated && !await_reset(host)) break;
  }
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
  const uint32_t odd = sequence_of(r).load(kAcquire);
  // An odd sequence a reset stepped to is the reset's: it is under way (the
  // resetter word, read after the sequence, is held) or over (the sequence
  // has moved on, and the moves below find it so).
  if ((odd & 1u) == 0 || !no_reset()) return;
  // Swaps fenced by the sequence, as a write's: a reset that begins
  // meanwhile keeps everything it stores.
  if (move_value(r, load_value(r), pack_value({}), odd)) {
    uint32_t seen = odd;
    (void)sequence_of(r).compare_exchange_strong(seen, odd + 1, kRelease, kRelaxed);
  }
}

Result<bool, Error> OwnerLease::write(const Claimant& who, std::span<const uint8_t> value, WaitHost* host) noexcept {
  const bool owns = words().owned_by(who);
  record_event(LeaseEvent::Access, !owns);
  if (!owns) return false;
  for (;;) {
    if (auto done = write_owned(who, value, host)) return std::move(*done);
    // Met a reset, waited out: the owner it stripped is asked again.
    if (!words().owned_by(who)) return false;
  }
}

std::optional<Result<bool, Error>> OwnerLease::write_owned(const Claimant& who, std::span<const uint8_t> value,
                                                           WaitHost* host) noexcept {
  LeaseRecord& r = record();
  PidLockWord<uint32_t> writer(&r.writer);
  Patience patience(host, bound_ns_);
  if (writer.acquire(patience) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  PidLockWord<uint32_t>::Held held(writer);
  // A sequence left odd by a writer that died inside, or (a reset racing a
  // write) under a free word: mended as a reader mends it.
  mend_torn_value();
  // The sequence as this write finds it with the word held, and the words
  // looked at after it: a reset before this point freed the word, and one
  // after it moves the sequence, which the odd step below then finds. A
  // reset under way (its resetter word held), or one that ended since the
  // sequence was read (left odd by it), is met before anything is stored,
  // and the write starts over, the owner stripped by it.
  uint32_t found = sequence_of(r).load(kAcquire);
  if (!no_reset() || (found & 1u) != 0) {
    // The reset clears the writer word, maybe already: given back only
    // while it still names this process.
    if (writer.held_by_this_process()) {
      held.release();
    } else {
      held.forget();
    }
    if (!await_reset(host)) return err(Error::io(IoErrorKind::TimedOut));
    return std::nullopt;
  }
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
  // The odd step, from the even value found above. Moved before the swap,
  // it was a reset since the word was taken: the write ends having changed
  // nothing. Acquire-release: no store of the record moves above the step.
  if (!sequence_of(r).compare_exchange_strong(found, found + 1, kAcqRel, kAcquire)) {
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
    // A writer (or a reset) is inside. Once it has stayed a while, look at
    // it: a reset is waited for (finished when its resetter is gone); a
    // writer word that is free (a write racing a reset) or names a gone
    // process means nobody will step the sequence even but us.
    if (patience.settled()) {
      if (!no_reset()) {
        if (!await_reset(host)) return err(Error::io(IoErrorKind::TimedOut));
        patience.progress();
        continue;
      }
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
