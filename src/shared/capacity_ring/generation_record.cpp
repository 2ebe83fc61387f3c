/*
 * Keeps a ring's list of backings in a mapped file that several processes read without a lock
 * while one writer at a time changes it. Two tables take turns: a writer holds the lock from
 * reading the live table to install, which fills the other one and publishes it by raising the
 * morph count. Readers copy the table the count picks and retry if the count moved. Senders' pins
 * in the same file tell when a superseded backing can take no more sends.
 */
#include "shared/capacity_ring/generation_record.h"

#include <atomic>
#include <cstring>

#include "core/memory_orders.h"
#include "platform/file_locks.h"
#include "platform/file_reads.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"
#include "shared/spsc/spsc_ring.h"

namespace qz {

namespace {

// The table's words are copied as a seqlock's payload, the morph count
// standing in for its sequence word (seqlock.h).
BackingEntry load_entry(const GenerationEntry& e) noexcept {
  auto& m = const_cast<GenerationEntry&>(e);
  return {shared_word(m.capacity).load(seqlock::kPayloadLoad), shared_word(m.generation).load(seqlock::kPayloadLoad),
          shared_word(m.retired_at).load(seqlock::kPayloadLoad)};
}

void store_entry(GenerationEntry& e, const BackingEntry& v) noexcept {
  shared_word(e.capacity).store(v.capacity, seqlock::kPayloadStore);
  shared_word(e.generation).store(v.generation, seqlock::kPayloadStore);
  shared_word(e.retired_at).store(v.retired_at, seqlock::kPayloadStore);
  shared_word(e.reserved).store(0, seqlock::kPayloadStore);
}

}  // namespace

std::string GenerationRecord::record_path(std::string_view ring_path) { return std::string(ring_path) + ".cap.gen.bin"; }

bool GenerationRecord::sound_capacity(uint64_t capacity) noexcept {
  return SpscRing::valid_capacity(capacity) && SpscRing::ring_bytes(capacity).has_value();
}

// With path P, capacity 128 and generation 3 this gives P.cap_128_g3.bin; the first generation
// leaves out the suffix, giving P.cap_128.bin. Two backings of equal capacity thus keep separate
// names.
std::string GenerationRecord::backing_base(std::string_view ring_path, uint64_t capacity, uint64_t generation) {
  std::string base(ring_path);
  base += ".cap_" + std::to_string(capacity);
  if (generation != kFirstGeneration) base += "_g" + std::to_string(generation);
  return base + ".bin";
}

void GenerationRecordKind::init(uint8_t* base) const noexcept {
  auto* f = reinterpret_cast<GenerationFile*>(base);
  // The staging image is private until it is linked into place.
  shared_word(f->first_capacity).store(first_capacity, kRelaxed);
  shared_word(f->owner).store(kCapacityBackingOwner, kRelaxed);
  // Table 0 is the live one while the morph count is even. The count is not stored here, so the
  // image must arrive with it at zero.
  store_entry(f->tables[0].current, BackingEntry{first_capacity, kFirstGeneration, 0});
  // The tag goes in after the fields it vouches for, as check accepts a file by its length and tag
  // alone.
  store_tag(base, tag());
}

Result<GenerationRecord, AdaptiveRingError> GenerationRecordKind::check(RegionFile&& rf) const {
  // The length is tested first, so that a file too short for the record is refused before its tag
  // is loaded.
  if (rf.len() < GenerationRecord::kSize || load_tag(rf.base(), tag()) != GenerationRecord::kTag) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return GenerationRecord(RingBacking(std::move(rf)));
}

Result<GenerationRecord, AdaptiveRingError> GenerationRecord::create_or_attach(std::string_view ring_path,
                                                                              uint64_t first_capacity,
                                                                              uint64_t wait_bound_ns) {
  // A record that already exists keeps its own first capacity: check does not compare it with the
  // one passed in, so the value to rely on afterwards is first_capacity().
  auto record = qz::create_or_attach(record_path(ring_path), GenerationRecordKind{first_capacity}, wait_bound_ns);
  if (record) record->wait_bound_ns_ = wait_bound_ns;
  return record;
}

Result<GenerationRecord, AdaptiveRingError> GenerationRecord::attach(std::string_view ring_path,
                                                                    uint64_t wait_bound_ns) {
  // The 0 is a filler: nothing is created on this road, so init never stores it, and check does
  // not look at it.
  auto record = qz::attach_only(record_path(ring_path), GenerationRecordKind{0});
  if (record) record->wait_bound_ns_ = wait_bound_ns;
  return record;
}

std::optional<GenerationRecord::Head> GenerationRecord::read_head(const std::string& record_path) {
  // magic, first_capacity, morph_count, next_generation, lock, removing, owner
  uint64_t words[offsetof(GenerationFile, reserved) / 8] = {};
  const auto read = platform::read_prefix(record_path.c_str(), words, sizeof words, platform::Links::NoFollow);
  // All seven words must have been read; a shorter file counts as no record. The morph count and
  // the lock, words 2 and 4, are read along with the rest but not passed on.
  if (!read.ok() || read.value < sizeof words || words[0] != kTag) return std::nullopt;
  return Head{words[1], words[3], words[5], words[6] == kCapacityBackingOwner};
}

void GenerationRecord::mark_removing() noexcept { shared_word(file()->removing).store(1, kSeqCst); }

void GenerationRecord::clear_removing() noexcept { shared_word(file()->removing).store(0, kSeqCst); }

bool GenerationRecord::removing() const noexcept { return shared_word(file()->removing).load(kSeqCst) != 0; }

uint64_t GenerationRecord::morph_count() const noexcept { return shared_word(file()->morph_count).load(kAcquire); }

// Compares the file the path names now with the descriptor held open, because a record removed and
// built again has the same path but is another file.
bool GenerationRecord::still_named(std::string_view ring_path) const noexcept {
  const RegionFile* rf = backing_.file();
  return rf != nullptr && names_open_file(record_path(ring_path), rf->fd());
}

bool GenerationRecord::owned_backings() const noexcept {
  // Written before the tag, never changed.
  return shared_word(file()->owner).load(kRelaxed) == kCapacityBackingOwner;
}

uint64_t GenerationRecord::first_capacity() const noexcept {
  return shared_word(file()->first_capacity).load(kRelaxed);
}

uint64_t GenerationRecord::next_generation() const noexcept {
  return shared_word(file()->next_generation).load(kAcquire);
}

// Answers the number from before the addition: drawing 5 leaves next_generation at 6, which is why
// read() accepts only later generations strictly below it.
uint64_t GenerationRecord::take_generation_number() noexcept {
  return shared_word(file()->next_generation).fetch_add(1, kAcqRel);
}

Result<RecordView, AdaptiveRingError> GenerationRecord::read() const {
  GenerationFile* f = file();
  RecordView v;
  for (;;) {
    v.morph_count = shared_word(f->morph_count).load(kAcquire);
    const GenerationTable& t = f->tables[v.morph_count % 2];
    const uint32_t count = shared_word(const_cast<uint32_t&>(t.count)).load(seqlock::kPayloadLoad);
    v.current = load_entry(t.current);
    // A retry must not keep entries gathered from the table of an earlier pass.
    v.superseded.clear();
    // A count past the table is damage, unless a writer moved on meanwhile;
    // the check below tells which.
    const uint32_t n = count <= kMaxSuperseded ? count : 0;
    for (uint32_t i = 0; i < n; ++i) v.superseded.push_back(load_entry(t.superseded[i]));
    seqlock::reader_fence();
    // At count 4 the copy comes from table 0. The morph to 5 fills table 1, and table 0 is
    // rewritten only on the way to 6, so a count still at 4 proves the copy whole. The fence above
    // keeps the copying loads from slipping past this second look.
    if (shared_word(f->morph_count).load(kRelaxed) != v.morph_count) continue;
    // Judged only after the count held still, when a bad length can no longer be blamed on a
    // writer at work.
    if (count > kMaxSuperseded) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
    break;
  }
  // Loaded after the copy because the number only grows: an earlier value could lie below a
  // generation drawn in the meantime, and a good table would pass for damage.
  const uint64_t next = shared_word(f->next_generation).load(kAcquire);
  const uint64_t first = first_capacity();
  auto sound = [&](const BackingEntry& e) {
    if (!sound_capacity(e.capacity)) return false;
    // kFirstGeneration is the largest 64-bit value and could never pass the comparison below, so
    // the first backing is checked against the recorded first capacity instead.
    if (e.generation == kFirstGeneration) return e.capacity == first;
    return e.generation < next;
  };
  if (!sound(v.current)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  // A backing listed as superseded cannot also be the current one, or receivers would be told both
  // to drain it and to stay on it.
  for (const BackingEntry& e : v.superseded)
    if (!sound(e) || e.same_backing(v.current)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return v;
}

Status<AdaptiveRingError> GenerationRecord::lock() {
  // A holder that is gone left the live table whole: its lock is taken over
  // with nothing to repair.
  if (PidLockWord<uint64_t>(&file()->lock).acquire(nullptr, wait_bound_ns_) == PidLockAnswer::TimedOut) {
    return err(AdaptiveRingError::io(IoErrorKind::TimedOut));
  }
  return ok_unit;
}

void GenerationRecord::unlock() noexcept { (void)PidLockWord<uint64_t>(&file()->lock).release(); }

uint64_t GenerationRecord::install(const RecordView& next) noexcept {
  GenerationFile* f = file();
  // This load and the store of m + 1 are separate steps, joined only by the lock. Without it two
  // writers could fill the same table and publish the same count.
  const uint64_t m = shared_word(f->morph_count).load(kAcquire);
  // Readers of the table about to be rewritten last saw the count at m - 1:
  // a reader that sees one of the stores below also sees a count past that.
  seqlock::writer_fence();
  GenerationTable& t = f->tables[(m + 1) % 2];
  // The table has room for 64 entries and anything after them is not stored. As the list runs
  // oldest first, those would be the newest, so callers must keep it within the limit.
  const auto n = static_cast<uint32_t>(std::min<size_t>(next.superseded.size(), kMaxSuperseded));
  store_entry(t.current, next.current);
  for (uint32_t i = 0; i < n; ++i) store_entry(t.superseded[i], next.superseded[i]);
  shared_word(t.count).store(n, seqlock::kPayloadStore);
  // The publication; sequentially consistent, for the pins' handshake.
  shared_word(f->morph_count).store(m + 1, kSeqCst);
  return m + 1;
}

void GenerationRecord::pin(uint64_t producer, uint64_t count) noexcept {
  // Ids from kMaxProducerIds up have no slot, and for them the call does nothing.
  if (producer < kMaxProducerIds) pin_at(file()->pins[producer], count);
}

void GenerationRecord::unpin(uint64_t producer) noexcept {
  if (producer < kMaxProducerIds) qz::unpin(file()->pins[producer]);
}

uint64_t GenerationRecord::lowest_pin() noexcept { return qz::lowest_pin(file()->pins); }

// Resumes where it stopped: if slot 10 still holds an older count, *from stays at 10 and the next
// call begins there. Slots already passed need no second look, since a producer that pins anew
// reads the count again before sending. Start at 0 for each new retired_at.
bool GenerationRecord::pins_clear_before(uint64_t retired_at, uint32_t* from) noexcept {
  // A sender killed inside its send: nothing of it can still land.
  *from = static_cast<uint32_t>(first_pin_before(file()->pins, retired_at, *from));
  return *from == kMaxProducerIds;
}

}  // namespace qz
