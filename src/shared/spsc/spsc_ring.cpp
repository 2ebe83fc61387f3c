#include "shared/spsc/spsc_ring.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

// A capacity refuse_capacity refuses is a caller's broken precondition here.
void require_capacity(uint64_t capacity) {
  if (auto refused = SpscRing::refuse_capacity(capacity)) fault(refused->text);
}

SpscRingHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<SpscRingHeader*>(base); }

// Writes a fresh ring's header at `base`. Used on images no other process
// can see yet (a staging file, private memory), so plain stores; both read
// as zeros already, so the indices, the reserved bytes and the slots are
// left as they are (never touching the slots keeps their pages unallocated
// until items arrive).
void write_fresh_ring(uint8_t* base, uint64_t capacity, uint32_t form) noexcept {
  SpscRingHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->slot_size).store(SpscRing::kSlotSize, std::memory_order_relaxed);
  shared_word(h->form).store(form, std::memory_order_relaxed);
  shared_word(h->magic).store(SpscRing::kTag, std::memory_order_relaxed);
}

// The header's geometry and form as this handle needs them; read once at
// attach (after the tag, which was stored after them), after which the
// handle never trusts the mapping's copy again.
bool header_matches(const SpscRingHeader* h, uint64_t capacity, uint32_t form) noexcept {
  auto* w = const_cast<SpscRingHeader*>(h);
  return shared_word(w->capacity).load(std::memory_order_relaxed) == capacity &&
         shared_word(w->slot_size).load(std::memory_order_relaxed) == SpscRing::kSlotSize &&
         SpscRing::form_fits(shared_word(w->form).load(std::memory_order_relaxed), form);
}

IoFailure too_long(uint64_t capacity, IoErrorKind kind) {
  return IoFailure::message(kind, "a ring of " + std::to_string(capacity) +
                                      " slots does not fit a signed 64-bit length");
}

}  // namespace

// ---------------------------------------------------------------- the road

void SpscRingKind::init(uint8_t* base) const noexcept { write_fresh_ring(base, capacity, form); }

Result<SpscRing, AdaptiveRingError> SpscRingKind::check(RegionFile&& rf) const {
  const SpscRingHeader* h = header_at(rf.base());
  if (load_tag(rf.base(), tag()) != SpscRing::kTag || !SpscRing::valid_capacity(capacity) ||
      !header_matches(h, capacity, form)) {
    rf.release();  // the mapping and descriptor are given back at once
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return SpscRing(RingBacking(std::move(rf)), capacity);
}

// ---------------------------------------------------------------- construction

std::optional<Refusal> SpscRing::refuse_capacity(uint64_t capacity) {
  if (!valid_capacity(capacity)) return Refusal::value("capacity must be pow2 >= 2");
  return std::nullopt;
}

SpscRing::SpscRing(RingBacking&& backing, uint64_t capacity) noexcept
    : backing_(std::move(backing)),
      header_(header_at(backing_.base())),
      slots_(backing_.base() + kHeaderSize),
      capacity_(capacity),
      mask_(capacity - 1) {}

Result<SpscRing, AdaptiveRingError> SpscRing::create_or_attach(std::string_view path, uint64_t capacity,
                                                               uint32_t form) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidInput)));
  return qz::create_or_attach(path, SpscRingKind{capacity, *bytes, form});
}

// The attach-only road has no capacity rule of its own: a capacity no ring
// can have fails the header check like any capacity the file was not made with.
Result<SpscRing, AdaptiveRingError> SpscRing::try_attach(std::string_view path, uint64_t capacity, uint32_t form) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidData)));
  return qz::attach_only(path, SpscRingKind{capacity, *bytes, form});
}

Result<SpscRing, AdaptiveRingError> SpscRing::new_anon(uint64_t capacity, uint32_t form) {
  require_capacity(capacity);
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError::from_io_failure(too_long(capacity, IoErrorKind::InvalidInput)));
  auto mapped = AnonymousMapping::map(*bytes);
  if (!mapped) return err(AdaptiveRingError::from_io_failure(mapped.error()));
  write_fresh_ring(mapped->base(), capacity, form);
  return SpscRing(RingBacking(std::move(mapped).value()), capacity);
}

Result<SpscRing, AdaptiveRingError> SpscRing::init_or_wait(ShmFile&& shm, uint64_t capacity,
                                                           uint64_t wait_bound_ns, uint32_t form) {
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
    shared_word(h->form).store(form, std::memory_order_relaxed);
    // Release: every header write is visible to whoever sees the tag.
    shared_word(h->magic).store(kTag, std::memory_order_release);
  }, wait_bound_ns);
  if (claim == InitClaim::Refused || !header_matches(h, capacity, form)) return err(mismatch);
  return SpscRing(RingBacking(std::move(mapping)), capacity);
}

// ---------------------------------------------------------------- the two sides

uint64_t SpscRing::own_head() const noexcept {
  // Relaxed: only the producer writes it.
  return shared_word(header_->head).load(std::memory_order_relaxed);
}

uint64_t SpscRing::room(uint64_t head, uint64_t want) noexcept {
  uint64_t tail = sightings_.tail.load(std::memory_order_relaxed);
  uint64_t used = head - tail;
  // A sighting that wraps past the capacity is older than this side's own
  // index (another handle produced since): it too is read afresh.
  if (used > capacity_ || capacity_ - used < want) {
    // Acquire: the consumer's copies out of every slot it has given back are
    // done before this side writes them again.
    tail = shared_word(header_->tail).load(std::memory_order_acquire);
    sightings_.tail.store(tail, std::memory_order_relaxed);
    used = head - tail;
    // A tail ahead of head, or a head more than a ring ahead (a damaged file,
    // or two producers): no slot is free.
    if (used > capacity_) return 0;
  }
  return capacity_ - used;
}

void SpscRing::publish_head(uint64_t head) noexcept {
  // Release: every slot written before it is visible to the consumer that
  // sees the new head.
  shared_word(header_->head).store(head, std::memory_order_release);
}

uint64_t SpscRing::own_tail() const noexcept {
  // Relaxed: only the consumer writes it.
  return shared_word(header_->tail).load(std::memory_order_relaxed);
}

uint64_t SpscRing::ready(uint64_t tail, uint64_t want) noexcept {
  uint64_t head = sightings_.head.load(std::memory_order_relaxed);
  uint64_t items = head - tail;
  if (items > capacity_ || items < want) {
    // Acquire: the producer's bytes are visible in every slot the head covers.
    head = shared_word(header_->head).load(std::memory_order_acquire);
    sightings_.head.store(head, std::memory_order_relaxed);
    items = head - tail;
    // More than a ring's worth ahead is no state a producer can make (a
    // damaged file, or two producers): no slot holds a whole item.
    if (items > capacity_) return 0;
  }
  return items;
}

void SpscRing::publish_tail(uint64_t tail) noexcept {
  // Release: the copies out of every slot popped are done before the
  // producer may reuse them.
  shared_word(header_->tail).store(tail, std::memory_order_release);
}

// ---------------------------------------------------------------- operations

SpscRing::Push SpscRing::push(const uint8_t* data, size_t n) noexcept {
  if (n > kSlotSize) return Push::TooLarge;
  const uint64_t head = own_head();
  if (room(head, 1) == 0) return Push::Full;
  fill_slot(head, data, n);
  publish_head(head + 1);
  return Push::Pushed;
}

bool SpscRing::taken_all_now(uint64_t head) noexcept {
  // Acquire, as room() reads it.
  const uint64_t tail = shared_word(header_->tail).load(std::memory_order_acquire);
  sightings_.tail.store(tail, std::memory_order_relaxed);
  return tail == head;
}

Result<SpscRing::BufferPush, Refusal> SpscRing::push_buffer(const uint8_t* data, size_t len, size_t item_len) {
  if (item_len == 0) return err(Refusal::value("item_len must not be zero"));
  const uint64_t count = len / item_len + (len % item_len != 0);
  if (item_len != kSlotSize) {
    return push_each(count, [&](uint64_t i) {
      const size_t at = i * item_len;  // i < count, so at < len
      return std::pair<const uint8_t*, size_t>(data + at, std::min(item_len, len - at));
    });
  }
  // Whole slots: the pieces are laid out as the slots are, so they go in with
  // at most two copies (the ring's end, then its start) and one for a short
  // last piece.
  BufferPush out;
  if (count == 0) return out;
  const uint64_t head = own_head();
  const uint64_t n = std::min(room(head, count), count);
  const uint64_t whole = n == count && len % kSlotSize != 0 ? n - 1 : n;
  for (uint64_t done = 0; done < whole;) {
    const uint64_t first = (head + done) & mask_;
    const uint64_t run = std::min(whole - done, capacity_ - first);
    std::memcpy(slots_ + first * kSlotSize, data + done * kSlotSize, run * kSlotSize);
    done += run;
  }
  if (whole < n) fill_slot(head + whole, data + whole * kSlotSize, len - whole * kSlotSize);
  if (n > 0) publish_head(head + n);
  out.pushed = n;
  return out;
}

bool SpscRing::pop(uint8_t* out64) noexcept {
  const uint64_t tail = own_tail();
  if (ready(tail, 1) == 0) return false;
  std::memcpy(out64, slot(tail), kSlotSize);
  publish_tail(tail + 1);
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

uint64_t SpscRing::poppable(uint64_t max_items) noexcept {
  if (max_items == 0) return 0;
  return std::min(ready(own_tail(), max_items), max_items);
}

uint64_t SpscRing::pop_buffer(uint8_t* out, uint64_t max_items) noexcept {
  if (max_items == 0) return 0;
  const uint64_t tail = own_tail();
  const uint64_t n = std::min(ready(tail, max_items), max_items);
  // The slots are consecutive but for the ring's end: at most two copies.
  for (uint64_t done = 0; done < n;) {
    const uint64_t first = (tail + done) & mask_;
    const uint64_t run = std::min(n - done, capacity_ - first);
    std::memcpy(out + done * kSlotSize, slots_ + first * kSlotSize, run * kSlotSize);
    done += run;
  }
  if (n > 0) publish_tail(tail + n);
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
