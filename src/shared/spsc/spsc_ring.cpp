#include "shared/spsc/spsc_ring.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

constexpr const char* kCapacityRefusal = "capacity must be pow2 >= 2";

void require_capacity(uint64_t capacity) {
  if (!SpscRing::valid_capacity(capacity)) fault(kCapacityRefusal);
}

SpscRingHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<SpscRingHeader*>(base); }

// Writes a fresh ring's header at `base`. Used on images no other process
// can see yet (a staging file, private memory), so plain stores; both read
// as zeros already, so the indices, the reserved bytes and the slots are
// left as they are (never touching the slots keeps their pages unallocated
// until items arrive).
void write_fresh_ring(uint8_t* base, uint64_t capacity) noexcept {
  SpscRingHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->slot_size).store(SpscRing::kSlotSize, std::memory_order_relaxed);
  shared_word(h->magic).store(SpscRing::kTag, std::memory_order_relaxed);
}

// The header's geometry as this handle needs it; read once at attach, after
// which the handle never trusts the mapping's copy again.
bool geometry_matches(const SpscRingHeader* h, uint64_t capacity) noexcept {
  auto* w = const_cast<SpscRingHeader*>(h);
  return shared_word(w->capacity).load(std::memory_order_relaxed) == capacity &&
         shared_word(w->slot_size).load(std::memory_order_relaxed) == SpscRing::kSlotSize;
}

IoFailure too_long(uint64_t capacity, IoErrorKind kind) {
  return IoFailure::message(kind, "a ring of " + std::to_string(capacity) +
                                      " slots does not fit a signed 64-bit length");
}

}  // namespace

// ---------------------------------------------------------------- the road

void SpscRingKind::init(uint8_t* base) const noexcept { write_fresh_ring(base, capacity); }

Result<SpscRing, AdaptiveRingError> SpscRingKind::check(RegionFile&& rf) const {
  const SpscRingHeader* h = header_at(rf.base());
  if (load_tag(rf.base(), tag()) != SpscRing::kTag || !SpscRing::valid_capacity(capacity) ||
      !geometry_matches(h, capacity)) {
    rf.release();  // the mapping and descriptor are given back at once
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return SpscRing(RingBacking(std::move(rf)), capacity);
}

// ---------------------------------------------------------------- construction

SpscRing::SpscRing(RingBacking&& backing, uint64_t capacity) noexcept
    : backing_(std::move(backing)),
      header_(header_at(backing_.base())),
      slots_(backing_.base() + kHeaderSize),
      capacity_(capacity),
      mask_(capacity - 1) {}

Result<SpscRing, AdaptiveRingError> SpscRing::create_or_attach(std::string_view path, uint64_t capacity) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidInput)));
  return qz::create_or_attach(path, SpscRingKind{capacity, *bytes});
}

// The attach-only road has no capacity rule of its own: a capacity no ring
// can have fails the header check like any capacity the file was not made with.
Result<SpscRing, AdaptiveRingError> SpscRing::try_attach(std::string_view path, uint64_t capacity) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidData)));
  return qz::attach_only(path, SpscRingKind{capacity, *bytes});
}

Result<SpscRing, AdaptiveRingError> SpscRing::new_anon(uint64_t capacity) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidInput)));
  auto mapped = AnonymousMapping::map(*bytes);
  if (!mapped) return err(AdaptiveRingError::from_io_failure(mapped.error()));
  write_fresh_ring(mapped->base(), capacity);
  return SpscRing(RingBacking(std::move(mapped).value()), capacity);
}

Result<SpscRing, AdaptiveRingError> SpscRing::init_or_wait(ShmFile&& shm, uint64_t capacity) {
  require_capacity(capacity);
  ShmFile mapping = std::move(shm);  // dropped on every failure below
  const AdaptiveRingError mismatch(AdaptiveRingError::LayoutMismatch);
  auto bytes = ring_bytes(capacity);
  if (!bytes || mapping.len() < *bytes) return err(mismatch);
  SpscRingHeader* h = header_at(mapping.base());

  InitClaim claim = claim_or_wait<uint64_t>(h->magic, kClaimed, kTag, [&] {
    // No one reads past magic until the tag appears, so plain writes suffice.
    std::memset(mapping.base() + 8, 0, *bytes - 8);
    shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
    shared_word(h->slot_size).store(kSlotSize, std::memory_order_relaxed);
    // Release: every header write is visible to whoever sees the tag.
    shared_word(h->magic).store(kTag, std::memory_order_release);
  });
  if (claim == InitClaim::Refused || !geometry_matches(h, capacity)) return err(mismatch);
  return SpscRing(RingBacking(std::move(mapping)), capacity);
}

// ---------------------------------------------------------------- operations

SpscRing::Push SpscRing::push(const uint8_t* data, size_t n) noexcept {
  if (n > kSlotSize) return Push::TooLarge;
  // Own index: only this side writes it.
  const uint64_t head = shared_word(header_->head).load(std::memory_order_relaxed);
  // Acquire: the consumer's copy out of the slot about to be reused is done.
  const uint64_t tail = shared_word(header_->tail).load(std::memory_order_acquire);
  // A tail that reads ahead of head (a damaged file) also lands here: the
  // difference wraps past the capacity, so nothing is written.
  if (head - tail >= capacity_) return Push::Full;
  uint8_t* s = slot(head);
  if (n > 0) std::memcpy(s, data, n);
  std::memset(s + n, 0, kSlotSize - n);
  // Release: the slot's bytes are visible before the consumer sees the item.
  shared_word(header_->head).store(head + 1, std::memory_order_release);
  return Push::Pushed;
}

SpscRing::BufferPush SpscRing::push_buffer(const uint8_t* data, size_t len, size_t item_len) {
  QZ_ASSERT(item_len > 0);
  BufferPush out;
  for (size_t at = 0; at < len;) {
    const size_t piece = std::min(item_len, len - at);
    const Push r = push(data + at, piece);
    if (r == Push::TooLarge) {
      out.too_large = true;
      break;
    }
    if (r == Push::Full) break;
    ++out.pushed;
    at += piece;
  }
  return out;
}

bool SpscRing::pop(uint8_t* out64) noexcept {
  // Own index: only this side writes it.
  const uint64_t tail = shared_word(header_->tail).load(std::memory_order_relaxed);
  // Acquire: the producer's bytes in the slot are visible once head covers it.
  const uint64_t head = shared_word(header_->head).load(std::memory_order_acquire);
  const uint64_t ready = head - tail;
  // More than a ring's worth ahead is no state a producer can make (a damaged
  // file, or two producers): no slot holds a whole item, so none is read.
  if (ready == 0 || ready > capacity_) return false;
  std::memcpy(out64, slot(tail), kSlotSize);
  // Release: the copy is done before the producer may reuse the slot.
  shared_word(header_->tail).store(tail + 1, std::memory_order_release);
  return true;
}

bool SpscRing::peek_u64(uint64_t* value) const noexcept {
  const uint64_t tail = shared_word(header_->tail).load(std::memory_order_relaxed);
  // Acquire: the slot's bytes are the producer's once head covers it.
  const uint64_t head = shared_word(header_->head).load(std::memory_order_acquire);
  const uint64_t ready = head - tail;
  if (ready == 0 || ready > capacity_) return false;
  std::memcpy(value, slot(tail), sizeof *value);  // little-endian on every target
  return true;
}

uint64_t SpscRing::pop_buffer(uint8_t* out, uint64_t max_items) noexcept {
  uint64_t n = 0;
  while (n < max_items && pop(out + n * kSlotSize)) ++n;
  return n;
}

uint64_t SpscRing::pending() const noexcept {
  // Acquire on both: a sighting that is at least as fresh as each index.
  const uint64_t head = shared_word(header_->head).load(std::memory_order_acquire);
  const uint64_t tail = shared_word(header_->tail).load(std::memory_order_acquire);
  const auto ahead = static_cast<int64_t>(head - tail);
  if (ahead <= 0) return 0;  // the consumer moved after head was read
  return std::min(static_cast<uint64_t>(ahead), capacity_);
}

}  // namespace qz
