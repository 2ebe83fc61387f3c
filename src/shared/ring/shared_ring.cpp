#include "shared/ring/shared_ring.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/store_hook.h"

namespace qz {

namespace {

constexpr const char* kCapacityRefusal = "capacity must be pow2 >= 2";
// A sequence word ahead of a position that did not move cannot come from the
// protocol (the acquire of the sequence makes the position's later value
// visible); a damaged file can show it forever. After this many sightings
// the operation answers Full or Empty instead of spinning without end.
constexpr unsigned kStaleSightings = 16;

// The kind bit of a cell's claim (sequence_claim.h).
constexpr bool kSending = false, kReceiving = true;
// A cell another send or receive claimed is looked at this many times
// before its claimant is judged: a live one is done within a copy.
constexpr unsigned kClaimLooks = 32;

StoreHook g_store_hook;

// Moves a position from `pos` on by one; a claimant that died before it did
// leaves that to whoever meets the claim. Relaxed: the position only hands
// out cells; the sequence words carry the items.
void advance(std::atomic_ref<uint64_t> position, uint64_t pos) noexcept {
  position.compare_exchange_strong(pos, pos + 1, std::memory_order_relaxed, std::memory_order_relaxed);
}

// What a claim that keeps an operation from going on calls for.
enum class Held : uint8_t { LookAgain, Gone, Live };
Held judge(const SequenceClaim::Claim& claim, unsigned& looks) noexcept {
  if (++looks < kClaimLooks) {
    platform::spin_pause();
    return Held::LookAgain;
  }
  looks = 0;
  return SequenceClaim::gone(claim) ? Held::Gone : Held::Live;
}

// Whether a claim judged Gone is still in the cell: the process was judged
// after the word was read, and one that finished its item and then ended
// meanwhile left the word moved on (its item in, or taken), which no
// take-back may drop. A claim still there after its process ended stays.
bool abandoned(std::atomic_ref<uint64_t> sequence, uint64_t seen) noexcept {
  return sequence.load(std::memory_order_acquire) == seen;
}

void require_capacity(uint64_t capacity) {
  if (!SharedRing::valid_capacity(capacity)) fault(kCapacityRefusal);
}

SharedRingHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<SharedRingHeader*>(base); }

// The header fields, zeros to 192 and every cell's sequence its index. The
// tag is left to the caller: plain on a private image, release on a shared one.
void write_body(uint8_t* base, uint64_t bytes, uint64_t capacity) noexcept {
  std::memset(base + 8, 0, bytes - 8);
  SharedRingHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->cell_size).store(SharedRing::kCellSize, std::memory_order_relaxed);
  auto* cells = reinterpret_cast<SharedRingCell*>(base + SharedRing::kHeaderSize);
  for (uint64_t i = 0; i < capacity; ++i) shared_word(cells[i].sequence).store(i, std::memory_order_relaxed);
}

bool geometry_matches(SharedRingHeader* h, uint64_t capacity) noexcept {
  return shared_word(h->capacity).load(std::memory_order_relaxed) == capacity &&
         shared_word(h->cell_size).load(std::memory_order_relaxed) == SharedRing::kCellSize;
}

// Built for `owner`, or for no one (a file of the previous release).
bool owner_matches(SharedRingHeader* h, uint64_t owner) noexcept {
  const uint64_t built_for = shared_word(h->owner).load(std::memory_order_relaxed);
  return built_for == owner || built_for == 0;
}

IoFailure too_long(uint64_t capacity) {
  return IoFailure::message(IoErrorKind::InvalidInput,
                            "a ring of " + std::to_string(capacity) + " cells does not fit a signed 64-bit length");
}

}  // namespace

// ---------------------------------------------------------------- the road

void SharedRingKind::init(uint8_t* base) const noexcept {
  write_body(base, bytes, capacity);
  shared_word(header_at(base)->owner).store(owner, std::memory_order_relaxed);
  shared_word(header_at(base)->magic).store(SharedRing::kTag, std::memory_order_relaxed);
}

Result<SharedRing, AdaptiveRingError> SharedRingKind::check(RegionFile&& rf) const {
  // Acquire: the builder's cells and owner are seen with the tag.
  if (load_tag(rf.base(), tag()) != SharedRing::kTag || !SharedRing::valid_capacity(capacity) ||
      !geometry_matches(header_at(rf.base()), capacity) || !owner_matches(header_at(rf.base()), owner)) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return SharedRing(RingBacking(std::move(rf)), capacity);
}

// ---------------------------------------------------------------- construction

SharedRing::SharedRing(RingBacking&& backing, uint64_t capacity)
    : backing_(std::move(backing)),
      capacity_(capacity),
      claims_(capacity),
      observable_(std::make_unique<sidecar::Observable>()) {}

Result<SharedRing, AdaptiveRingError> SharedRing::new_anon(uint64_t capacity) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity)));
  auto mapped = AnonymousMapping::map(*bytes);
  if (!mapped) return err(AdaptiveRingError::from_io_failure(mapped.error()));
  write_body(mapped->base(), *bytes, capacity);
  shared_word(header_at(mapped->base())->magic).store(kTag, std::memory_order_relaxed);
  return SharedRing(RingBacking(std::move(mapped).value()), capacity);
}

Result<SharedRing, AdaptiveRingError> SharedRing::create_or_attach(std::string_view path, uint64_t capacity,
                                                                   uint64_t owner) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity)));
  return qz::create_or_attach(path, SharedRingKind{capacity, *bytes, owner});
}

Result<SharedRing, AdaptiveRingError> SharedRing::try_attach(std::string_view path, uint64_t capacity,
                                                             uint64_t owner) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return qz::attach_only(path, SharedRingKind{capacity, *bytes, owner});
}

Result<SharedRing, AdaptiveRingError> SharedRing::init_or_wait(ShmFile&& shm, uint64_t capacity,
                                                               uint64_t wait_bound_ns) {
  require_capacity(capacity);
  ShmFile mapping = std::move(shm);  // given back on every failure below
  const AdaptiveRingError mismatch(AdaptiveRingError::LayoutMismatch);
  auto bytes = ring_bytes(capacity);
  if (!bytes || mapping.len() < *bytes) return err(mismatch);
  SharedRingHeader* h = header_at(mapping.base());
  InitClaim claim = claim_or_wait<uint64_t>(h->magic, kClaimed, kTag, [&] {
    write_body(mapping.base(), *bytes, capacity);
    // Release: the cells are written before anyone sees the tag.
    shared_word(h->magic).store(kTag, std::memory_order_release);
  }, wait_bound_ns);
  if (claim == InitClaim::Refused || !geometry_matches(h, capacity)) return err(mismatch);
  return SharedRing(RingBacking(std::move(mapping)), capacity);
}

Result<SharedRing, AdaptiveRingError> SharedRing::attach(ShmFile&& shm, uint64_t capacity) {
  ShmFile mapping = std::move(shm);
  const AdaptiveRingError mismatch(AdaptiveRingError::LayoutMismatch);
  auto bytes = ring_bytes(capacity);
  if (!bytes || !valid_capacity(capacity) || mapping.len() < *bytes) return err(mismatch);
  SharedRingHeader* h = header_at(mapping.base());
  // Acquire: the initialiser's cells are seen with its tag.
  if (shared_word(h->magic).load(std::memory_order_acquire) != kTag || !geometry_matches(h, capacity)) {
    return err(mismatch);
  }
  return SharedRing(RingBacking(std::move(mapping)), capacity);
}

// ---------------------------------------------------------------- operations

void shared_ring_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

SharedRing::Enqueue SharedRing::enqueue(const uint8_t* data, size_t n) noexcept {
  if (n > kPayloadSize) return Enqueue::TooLarge;
  auto position = shared_word(header()->enqueue_pos);
  unsigned stale = 0, looks = 0;
  uint64_t pos = position.load(std::memory_order_relaxed);
  for (;;) {
    auto seq = shared_word(cell(pos)->sequence);
    // Acquire: pairs with the release that freed this cell (a receive's, or
    // the repair of a dead one's).
    uint64_t seen = seq.load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(seen - pos);
    if (diff == 0) {
      // The claim names this process, so a receive that finds this send
      // gone drops the cell instead of waiting for it.
      if (!seq.compare_exchange_strong(seen, claims_.word(pos, kSending), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        continue;  // claimed by another sender, or damaged: look again
      g_store_hook.stored();
      advance(position, pos);
      g_store_hook.stored();
      SharedRingCell* c = cell(pos);
      if (n > 0) std::memcpy(c->payload, data, n);
      std::memset(c->payload + n, 0, kPayloadSize - n);
      // Release: the payload is visible before a consumer sees the item.
      seq.store(pos + 1, std::memory_order_release);
      g_store_hook.stored();
      observable_->record(kOpEnqueue, 0);
      return Enqueue::In;
    }
    // Item pos is in, or was even taken: its sender may have died before it
    // moved the position on, so any sender does.
    if (diff == 1 || static_cast<uint64_t>(diff) == capacity_) {
      advance(position, pos);
      pos = position.load(std::memory_order_relaxed);
      continue;
    }
    const uint64_t now = position.load(std::memory_order_relaxed);
    if (now != pos) {  // a stale position: every reading below needs a fresh one
      pos = now;
      continue;
    }
    // The position stood still around the load of the word, so a claim in
    // it is for pos or for the item a lap before.
    if (const auto claim = claims_.read(seen, pos)) {
      if (claim->position == pos) {  // another send holds pos
        advance(position, pos);
        pos = position.load(std::memory_order_relaxed);
        continue;
      }
      // The item a lap before is being written or taken out: full until it
      // is done, unless its claimant is gone (the item goes with it). The
      // dequeue position is moved past that item first: no receive may find
      // the cell a lap on while its position is still behind it. A send's
      // claim of an item the receives have not reached yet is theirs to drop.
      auto dequeue = shared_word(header()->dequeue_pos);
      if (claim->kind == kSending &&
          static_cast<int64_t>(dequeue.load(std::memory_order_relaxed) - claim->position) < 0) {
        observable_->record(kOpEnqueue, sidecar::kFlagContended);
        return Enqueue::Full;
      }
      const Held held = judge(*claim, looks);
      if (held == Held::LookAgain) continue;
      if (held == Held::Gone) {
        if (!abandoned(seq, seen)) continue;  // finished before it ended
        advance(dequeue, claim->position);
        g_store_hook.stored();
        // Acquire-release: after the position's move; before this send's.
        if (seq.compare_exchange_strong(seen, pos, std::memory_order_acq_rel, std::memory_order_relaxed))
          g_store_hook.stored();
        continue;
      }
      observable_->record(kOpEnqueue, sidecar::kFlagContended);
      return Enqueue::Full;
    }
    if (diff < 0) {  // the item a lap before is still in
      observable_->record(kOpEnqueue, sidecar::kFlagContended);
      return Enqueue::Full;
    }
    platform::spin_pause();
    if (++stale >= kStaleSightings) {
      observable_->record(kOpEnqueue, sidecar::kFlagContended);
      return Enqueue::Full;
    }
  }
}

SharedRing::Dequeue SharedRing::dequeue(uint8_t* out, size_t out_len) noexcept {
  if (out_len < kPayloadSize) return Dequeue::ShortBuffer;
  auto position = shared_word(header()->dequeue_pos);
  unsigned stale = 0, looks = 0;
  uint64_t pos = position.load(std::memory_order_relaxed);
  for (;;) {
    auto seq = shared_word(cell(pos)->sequence);
    // Acquire: pairs with the producer's release that published the item.
    uint64_t seen = seq.load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(seen - (pos + 1));
    if (diff == 0) {
      if (!seq.compare_exchange_strong(seen, claims_.word(pos, kReceiving), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        continue;
      g_store_hook.stored();
      advance(position, pos);
      g_store_hook.stored();
      std::memcpy(out, cell(pos)->payload, kPayloadSize);
      // Release: the copy is done before a producer may reuse the cell.
      seq.store(pos + capacity_, std::memory_order_release);
      g_store_hook.stored();
      observable_->record(kOpDequeue, 0);
      return Dequeue::Taken;
    }
    // Item pos was taken (the cell is free for the next lap): its receiver
    // may have died before it moved the position on.
    if (static_cast<uint64_t>(diff) == capacity_ - 1) {
      advance(position, pos);
      pos = position.load(std::memory_order_relaxed);
      continue;
    }
    const uint64_t now = position.load(std::memory_order_relaxed);
    if (now != pos) {
      pos = now;
      continue;
    }
    if (const auto claim = claims_.read(seen, pos)) {
      // A claim a lap before is a receive still copying out: pos is not
      // even sent yet.
      if (claim->position == pos) {
        if (claim->kind == kReceiving) {  // another receive holds pos
          advance(position, pos);
          pos = position.load(std::memory_order_relaxed);
          continue;
        }
        // A send writing pos: not in yet, unless that send is gone. Its
        // item is dropped: the position is moved past it, then the cell
        // freed for the next lap (in that order, as a send does when it
        // takes a dead claimant's cell).
        const Held held = judge(*claim, looks);
        if (held == Held::LookAgain) continue;
        if (held == Held::Gone) {
          if (!abandoned(seq, seen)) continue;  // finished before it ended
          advance(position, pos);
          g_store_hook.stored();
          // Release: after the position's move.
          if (seq.compare_exchange_strong(seen, pos + capacity_, std::memory_order_release,
                                          std::memory_order_relaxed))
            g_store_hook.stored();
          pos = position.load(std::memory_order_relaxed);
          continue;
        }
      }
      observable_->record(kOpDequeue, sidecar::kFlagEmpty);
      return Dequeue::Empty;
    }
    if (diff < 0) {  // item pos not sent yet
      observable_->record(kOpDequeue, sidecar::kFlagEmpty);
      return Dequeue::Empty;
    }
    platform::spin_pause();
    if (++stale >= kStaleSightings) {
      observable_->record(kOpDequeue, sidecar::kFlagEmpty);
      return Dequeue::Empty;
    }
  }
}

uint64_t SharedRing::pending() const noexcept {
  SharedRingHeader* h = header();
  // Acquire on both: a sighting at least as fresh as each position.
  const uint64_t e = shared_word(h->enqueue_pos).load(std::memory_order_acquire);
  const uint64_t d = shared_word(h->dequeue_pos).load(std::memory_order_acquire);
  const auto ahead = static_cast<int64_t>(e - d);
  if (ahead <= 0) return 0;
  return std::min(static_cast<uint64_t>(ahead), capacity_);
}

}  // namespace qz
