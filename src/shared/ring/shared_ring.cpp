#include "shared/ring/shared_ring.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

constexpr const char* kCapacityRefusal = "capacity must be pow2 >= 2";
// A sequence word ahead of a position that did not move cannot come from the
// protocol (the acquire of the sequence makes the position's later value
// visible); a damaged file can show it forever. After this many sightings
// the operation answers Full or Empty instead of spinning without end.
constexpr unsigned kStaleSightings = 16;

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

IoFailure too_long(uint64_t capacity) {
  return IoFailure::message(IoErrorKind::InvalidInput,
                            "a ring of " + std::to_string(capacity) + " cells does not fit a signed 64-bit length");
}

}  // namespace

// ---------------------------------------------------------------- the road

void SharedRingKind::init(uint8_t* base) const noexcept {
  write_body(base, bytes, capacity);
  shared_word(header_at(base)->magic).store(SharedRing::kTag, std::memory_order_relaxed);
}

Result<SharedRing, AdaptiveRingError> SharedRingKind::check(RegionFile&& rf) const {
  // Acquire: the builder's cells are seen with the tag.
  if (load_tag(rf.base(), tag()) != SharedRing::kTag || !SharedRing::valid_capacity(capacity) ||
      !geometry_matches(header_at(rf.base()), capacity)) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return SharedRing(RingBacking(std::move(rf)), capacity);
}

// ---------------------------------------------------------------- construction

SharedRing::SharedRing(RingBacking&& backing, uint64_t capacity)
    : backing_(std::move(backing)), capacity_(capacity), observable_(std::make_unique<sidecar::Observable>()) {}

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

Result<SharedRing, AdaptiveRingError> SharedRing::create_or_attach(std::string_view path, uint64_t capacity) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity)));
  return qz::create_or_attach(path, SharedRingKind{capacity, *bytes});
}

Result<SharedRing, AdaptiveRingError> SharedRing::try_attach(std::string_view path, uint64_t capacity) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return qz::attach_only(path, SharedRingKind{capacity, *bytes});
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

SharedRing::Enqueue SharedRing::enqueue(const uint8_t* data, size_t n) noexcept {
  if (n > kPayloadSize) return Enqueue::TooLarge;
  SharedRingHeader* h = header();
  unsigned stale = 0;
  uint64_t pos = shared_word(h->enqueue_pos).load(std::memory_order_relaxed);
  for (;;) {
    SharedRingCell* c = cell(pos);
    // Acquire: pairs with the consumer's release that freed this cell.
    const uint64_t seq = shared_word(c->sequence).load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      // Relaxed: the position only hands out the cell; the sequence store
      // below publishes the payload.
      if (shared_word(h->enqueue_pos).compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed,
                                                            std::memory_order_relaxed)) {
        if (n > 0) std::memcpy(c->payload, data, n);
        std::memset(c->payload + n, 0, kPayloadSize - n);
        // Release: the payload is visible before a consumer sees the item.
        shared_word(c->sequence).store(pos + 1, std::memory_order_release);
        observable_->record(kOpEnqueue, 0);
        return Enqueue::In;
      }
      continue;  // `pos` now holds the position another producer left
    }
    if (diff < 0) {
      observable_->record(kOpEnqueue, sidecar::kFlagContended);
      return Enqueue::Full;
    }
    // Another producer claimed this cell and moved on.
    platform::spin_pause();
    const uint64_t next = shared_word(h->enqueue_pos).load(std::memory_order_relaxed);
    if (next == pos && ++stale >= kStaleSightings) {
      observable_->record(kOpEnqueue, sidecar::kFlagContended);
      return Enqueue::Full;
    }
    pos = next;
  }
}

SharedRing::Dequeue SharedRing::dequeue(uint8_t* out, size_t out_len) noexcept {
  if (out_len < kPayloadSize) return Dequeue::ShortBuffer;
  SharedRingHeader* h = header();
  unsigned stale = 0;
  uint64_t pos = shared_word(h->dequeue_pos).load(std::memory_order_relaxed);
  for (;;) {
    SharedRingCell* c = cell(pos);
    // Acquire: pairs with the producer's release that published the item.
    const uint64_t seq = shared_word(c->sequence).load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (shared_word(h->dequeue_pos).compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed,
                                                            std::memory_order_relaxed)) {
        std::memcpy(out, c->payload, kPayloadSize);
        // Release: the copy is done before a producer may reuse the cell.
        shared_word(c->sequence).store(pos + capacity_, std::memory_order_release);
        observable_->record(kOpDequeue, 0);
        return Dequeue::Taken;
      }
      continue;
    }
    if (diff < 0) {
      observable_->record(kOpDequeue, sidecar::kFlagEmpty);
      return Dequeue::Empty;
    }
    platform::spin_pause();
    const uint64_t next = shared_word(h->dequeue_pos).load(std::memory_order_relaxed);
    if (next == pos && ++stale >= kStaleSightings) {
      observable_->record(kOpDequeue, sidecar::kFlagEmpty);
      return Dequeue::Empty;
    }
    pos = next;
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
