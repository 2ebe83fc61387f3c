#include "shared/broadcast/pubsub.h"

#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

constexpr const char* kLayoutMismatch = "pubsub file layout mismatch";
constexpr const char* kTooSmall = "pubsub file too small for expected capacity";
// Checks of a busy slot before a publisher that must not block gives up, and
// yields before one that may block starts sleeping.
constexpr int kSpins = 256, kYields = 64;
constexpr uint64_t kSleepNs = 50'000;

PubSubHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<PubSubHeader*>(base); }

}  // namespace

// ---------------------------------------------------------------- the road

void PubSubKind::init(uint8_t* base) const noexcept {
  PubSubHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->slot_size).store(PubSubRing::kSlotSize, std::memory_order_relaxed);
  shared_word(h->magic).store(PubSubRing::kTag, std::memory_order_relaxed);
}

Result<PubSubRing, IoFailure> PubSubKind::check(RegionFile&& rf) const {
  PubSubHeader* h = header_at(rf.base());
  if (shared_word(h->magic).load(std::memory_order_relaxed) != PubSubRing::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity ||
      shared_word(h->slot_size).load(std::memory_order_relaxed) != PubSubRing::kSlotSize ||
      !PubSubRing::valid_capacity(capacity)) {
    rf.release();
    return err(IoFailure::message(IoErrorKind::InvalidData, kLayoutMismatch));
  }
  return PubSubRing(RegionBacking(std::move(rf)), capacity);
}

PubSubRing::PubSubRing(RegionBacking&& backing, uint64_t capacity) noexcept
    : backing_(std::move(backing)),
      header_(header_at(backing_.base())),
      slots_(reinterpret_cast<PubSubSlot*>(backing_.base() + kHeaderSize)),
      capacity_(capacity) {}

Result<PubSubRing, IoFailure> PubSubRing::create_or_attach(std::string_view path, uint64_t capacity) {
  QZ_ASSERT(valid_capacity(capacity));
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(IoFailure::message(IoErrorKind::InvalidInput, kLayoutMismatch));
  return qz::create_or_attach(path, PubSubKind{capacity, *bytes});
}

Result<PubSubRing, IoFailure> PubSubRing::open(std::string_view path, uint64_t capacity) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(IoFailure::message(IoErrorKind::InvalidData, kTooSmall));
  auto attached = attach_only_raw(path, *bytes);
  if (!attached) {
    if (attached.error().is_size_mismatch()) return err(IoFailure::message(IoErrorKind::InvalidData, kTooSmall));
    return err(attached.error());
  }
  return PubSubKind{capacity, *bytes}.check(std::move(attached).value());
}

uint64_t PubSubRing::head() const noexcept {
  return shared_word(header_->head).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- publishing

uint64_t PubSubRing::claim() noexcept {
  // Acquire-release: positions are handed out once each, in one order.
  return shared_word(header_->head).fetch_add(1, std::memory_order_acq_rel);
}

PubSubRing::Take PubSubRing::take(uint64_t p, bool may_block) noexcept {
  auto seq = shared_word(slot(p).sequence);
  // The previous lap's occupant, p − C, done: its sequence reads p − C + 1.
  const uint64_t done = p >= capacity_ ? p - capacity_ + 1 : 0;
  const uint64_t started = may_block ? platform::monotonic_ns() : 0;
  for (int tries = 0;; ++tries) {
    // Acquire: the previous occupant's payload stores are done before ours.
    uint64_t seen = seq.load(std::memory_order_acquire);
    if (seen > p) return Take::Lost;
    bool late = false;
    if (seen != done) {
      if (!may_block) {
        if (tries >= kSpins) return Take::Busy;
        platform::spin_pause();
        continue;
      }
      late = platform::monotonic_ns() - started >= kTakeOverNs;
      if (!late) {
        if (tries < kYields) platform::yield_processor();
        else platform::sleep_ns(kSleepNs);
        continue;
      }
    }
    // The mark: readers of p − C now see it overwritten, readers of p not
    // yet. A slot whose occupant never finished is taken over the same way.
    if (seq.compare_exchange_strong(seen, p, std::memory_order_acq_rel, std::memory_order_acquire))
      return Take::Taken;
  }
}

void PubSubRing::fill(uint64_t p, const uint8_t* data, size_t n) noexcept {
  PubSubSlot& s = slot(p);
  auto seq = shared_word(s.sequence);
  // Taken over while this publisher stalled: its item is lost, and the slot
  // is left to the newer one.
  if (seq.load(std::memory_order_acquire) != p) return;
  // Release fence: a reader that sees any payload word below also sees the
  // mark on its second load of the sequence.
  seqlock::writer_fence();
  uint64_t words[7] = {};
  if (n > 0) std::memcpy(words, data, n);
  for (size_t i = 0; i < 7; ++i) shared_word(s.payload[i]).store(words[i], seqlock::kPayloadStore);
  uint64_t seen = p;
  // Release: the payload is complete before the sequence says so.
  if (seq.compare_exchange_strong(seen, p + 1, std::memory_order_release, std::memory_order_relaxed)) return;
  // Taken over during the copy: the newer position r now in the slot may
  // hold some of these bytes. Its sequence moves to the next lap's mark, so
  // r reads as overwritten rather than mixed, and the publisher of r + C
  // takes the slot over after its wait.
  const uint64_t r = (seen & (capacity_ - 1)) == (p & (capacity_ - 1)) ? seen : seen - 1;
  if (r > p) seq.compare_exchange_strong(seen, r + capacity_, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- reading

PubSubRing::Read PubSubRing::read(uint64_t q, uint8_t* out56) const noexcept {
  // No item is ever published at the last position (the head would have to
  // pass 2^64), and its q + 1 would wrap to a never-written slot's 0.
  if (q == std::numeric_limits<uint64_t>::max()) return Read::NotYet;
  PubSubSlot& s = slot(q);
  auto seq = shared_word(s.sequence);
  // Acquire: the payload stores before the sequence was raised are visible.
  const uint64_t seen = seq.load(std::memory_order_acquire);
  if (seen > q + 1) return Read::Overwritten;
  if (seen != q + 1) return Read::NotYet;
  uint64_t words[7];
  for (size_t i = 0; i < 7; ++i) words[i] = shared_word(s.payload[i]).load(seqlock::kPayloadLoad);
  // Acquire fence: the copy is done before the sequence is read again; a
  // publisher that began rewriting the slot shows there.
  seqlock::reader_fence();
  if (seq.load(std::memory_order_relaxed) != seen) return Read::Overwritten;
  std::memcpy(out56, words, sizeof words);
  return Read::Item;
}

}  // namespace qz
