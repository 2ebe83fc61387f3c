#include "shared/broadcast/pubsub.h"

#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/store_hook.h"

namespace qz {

namespace {

constexpr const char* kLayoutMismatch = "pubsub file layout mismatch";
constexpr const char* kTooSmall = "pubsub file too small for expected capacity";
// Checks of a busy slot before a publisher that must not block gives up, and
// yields before one that may block starts sleeping; looks at a busy slot
// before its writer's process is judged (a live one is done within a copy).
constexpr int kSpins = 256, kYields = 64, kJudgeAfter = 32;
constexpr uint64_t kSleepNs = 50'000;
// The kind bit of a slot's claim: a publisher writing, or no one (pid 0)
// voiding the position.
constexpr bool kWriting = false, kVoided = true;

StoreHook g_store_hook;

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
      capacity_(capacity),
      claims_(capacity) {}

Result<PubSubRing, IoFailure> PubSubRing::create_or_attach(std::string_view path, uint64_t capacity) {
  QZ_ASSERT(valid_capacity(capacity));
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(IoFailure::message(IoErrorKind::InvalidInput, kLayoutMismatch));
  auto ring = qz::create_or_attach(path, PubSubKind{capacity, *bytes});
  if (!ring) return err(ring.error().without_path(path));
  return ring;
}

Result<PubSubRing, IoFailure> PubSubRing::open(std::string_view path, uint64_t capacity) {
  auto bytes = ring_bytes(capacity);
  if (!bytes) return err(IoFailure::message(IoErrorKind::InvalidData, kTooSmall));
  auto attached = attach_only_raw(path, *bytes);
  if (!attached) {
    if (attached.error().is_size_mismatch()) return err(IoFailure::message(IoErrorKind::InvalidData, kTooSmall));
    return err(attached.error().without_path(path));
  }
  return PubSubKind{capacity, *bytes}.check(std::move(attached).value());
}

uint64_t PubSubRing::head() const noexcept {
  return shared_word(header_->head).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- claims

void pubsub_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

std::optional<SequenceClaim::Claim> PubSubRing::claim_in(uint64_t q, uint64_t seen, bool* moved) const noexcept {
  *moved = false;
  if (seen < SequenceClaim::kOffset) return std::nullopt;  // positions stay below 2^62
  // A claim names a position from a lap below the head to the head: read
  // against the slot's position in that lap, with the word unchanged around
  // the load of the head.
  const uint64_t h = head();
  if (shared_word(slot(q).sequence).load(std::memory_order_acquire) != seen) {
    *moved = true;
    return std::nullopt;
  }
  return claims_.read(seen, h - ((h - q) & (capacity_ - 1)));
}

// ---------------------------------------------------------------- publishing

std::optional<uint64_t> PubSubRing::claim(bool may_block) noexcept {
  auto head_word = shared_word(header_->head);
  const uint64_t started = may_block ? platform::monotonic_ns() : 0;
  // Positions passed over in this call because their slot is left to a
  // writer taken over alive; a whole lap of them and the slot is taken.
  uint64_t passed = 0;
  for (int tries = 0;;) {
    // Acquire: the claims of the positions below are seen.
    const uint64_t h = head_word.load(std::memory_order_acquire);
    auto seq = shared_word(slot(h).sequence);
    // Acquire: the previous occupant's payload stores are done before ours.
    uint64_t seen = seq.load(std::memory_order_acquire);
    // The previous lap's occupant, h − C, done: its sequence reads h − C + 1.
    const uint64_t done = h >= capacity_ ? h - capacity_ + 1 : 0;
    bool take = seen == done;
    if (!take) {
      if (head_word.load(std::memory_order_acquire) != h) continue;
      bool moved = false;
      const auto claim = claim_in(h, seen, &moved);
      if (moved) continue;
      if ((claim && claim->position == h) || seen == h + 1) {
        // h is claimed already: its claimant may have died before it moved
        // the head on.
        uint64_t at = h;
        head_word.compare_exchange_strong(at, h + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
        continue;
      }
      // The previous occupant is still writing (or its write never ends: a
      // claim of no process, an earlier build's mark, damage), or the slot
      // is left to a writer taken over alive, whose late stores may still
      // come: a void mark naming its process.
      // A left slot's writer is judged at once, and passed over while it
      // lives; a writing occupant's process is judged once the writer has
      // had time for a copy, and again now and then while it is waited for.
      const bool left = claim && claim->kind == kVoided && claim->pid != 0;
      const bool judge = ++tries % kJudgeAfter == 0;
      if (left && passed < capacity_) {
        if (SequenceClaim::gone(*claim)) {
          take = true;
        } else {
          if (pass_over(h, seen, claim->pid)) ++passed;
          continue;
        }
      } else if (claim && ((claim->kind == kVoided && !left) || (judge && SequenceClaim::gone(*claim)))) {
        take = true;
      } else if (!may_block) {
        if (tries >= kSpins) return std::nullopt;
        platform::spin_pause();
        continue;
      } else if (platform::monotonic_ns() - started >= kTakeOverNs) {
        // A live occupant stopped for that long. Whatever this lap wrote
        // into its slot, the occupant's stores could land in it when it goes
        // on: the slot is left to it, and this position passed over. Only
        // when every slot is left so, or the occupant names no process to
        // be judged by, is the slot taken over and written.
        if (claim && claim->kind == kWriting && claim->pid != 0 && passed < capacity_) {
          if (pass_over(h, seen, claim->pid)) ++passed;
          continue;
        }
        take = true;
      } else {
        if (tries < kYields) platform::yield_processor();
        else platform::sleep_ns(kSleepNs);
        continue;
      }
    }
    // The claim: readers of h − C now see it overwritten, readers of h not
    // yet. Only one publisher moves the word from what it saw.
    if (!seq.compare_exchange_strong(seen, claims_.word(h, kWriting), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      continue;
    g_store_hook.stored();
    uint64_t at = h;
    head_word.compare_exchange_strong(at, h + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
    g_store_hook.stored();
    return h;
  }
}

bool PubSubRing::pass_over(uint64_t h, uint64_t seen, uint32_t writer) noexcept {
  // Readers of h now find no item there, readers of the lap before find it
  // overwritten; the mark keeps naming the writer the slot is left to.
  if (!shared_word(slot(h).sequence)
           .compare_exchange_strong(seen, claims_.word_of(h, writer, kVoided), std::memory_order_acq_rel,
                                    std::memory_order_acquire))
    return false;
  g_store_hook.stored();
  uint64_t at = h;
  shared_word(header_->head).compare_exchange_strong(at, h + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
  g_store_hook.stored();
  return true;
}

void PubSubRing::fill(uint64_t p, const uint8_t* data, size_t n) noexcept {
  PubSubSlot& s = slot(p);
  auto seq = shared_word(s.sequence);
  const uint64_t mine = claims_.word(p, kWriting);
  // Taken over while this publisher stalled: its item is lost, and a slot
  // left to it is given back.
  if (const uint64_t now = seq.load(std::memory_order_acquire); now != mine) {
    let_go(p, now);
    return;
  }
  // Release fence: a reader that sees any payload word below also sees the
  // claim on its second load of the sequence.
  seqlock::writer_fence();
  uint64_t words[7] = {};
  if (n > 0) std::memcpy(words, data, n);
  for (size_t i = 0; i < 7; ++i) {
    shared_word(s.payload[i]).store(words[i], seqlock::kPayloadStore);
    g_store_hook.stored();
  }
  uint64_t seen = mine;
  // Release: the payload is complete before the sequence says so.
  if (seq.compare_exchange_strong(seen, p + 1, std::memory_order_release, std::memory_order_relaxed)) {
    g_store_hook.stored();
    return;
  }
  if (!let_go(p, seen)) void_newer(p, seen);
}

bool PubSubRing::let_go(uint64_t p, uint64_t seen) noexcept {
  auto seq = shared_word(slot(p).sequence);
  // Each turn that goes round again saw the word move: a publisher passed
  // the slot over a lap on, or took it over (the next look answers false).
  for (;;) {
    bool moved = false;
    const auto claim = claim_in(p, seen, &moved);
    if (moved) {
      seen = seq.load(std::memory_order_acquire);
      continue;
    }
    // Left to this process: taken over alive. Only one of its publishers
    // can have been, since nobody claims a left slot: this one.
    if (!claim || claim->kind != kVoided || claim->pid == 0 || seen != claims_.word(claim->position, kVoided))
      return false;
    // Release: this publisher's stores are done before the next writer's
    // claim, which reads this word, lets it write.
    if (seq.compare_exchange_strong(seen, claims_.word_of(claim->position, 0, kVoided), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      g_store_hook.stored();
      return true;
    }
  }
}

void PubSubRing::void_newer(uint64_t p, uint64_t seen) noexcept {
  // Taken over and written during the copy (a ring whose claims name no
  // process, or every slot left to a stopped writer): the newer position r
  // now in the slot may hold some of these bytes. It is voided, so it reads as a position with
  // no item rather than a mixed one, and the next lap takes the slot at once.
  auto seq = shared_word(slot(p).sequence);
  for (int tries = 0; tries < kSpins; ++tries) {
    uint64_t r;
    if (seen < SequenceClaim::kOffset) {
      // Nothing newer, or not a complete item of this slot.
      if (seen <= p + 1 || ((seen - 1 - p) & (capacity_ - 1)) != 0) return;
      r = seen - 1;
    } else {
      bool moved = false;
      const auto claim = claim_in(p, seen, &moved);
      if (moved) {
        seen = seq.load(std::memory_order_acquire);
        continue;
      }
      if (!claim || claim->kind == kVoided || claim->position <= p) return;
      r = claim->position;
    }
    if (seq.compare_exchange_strong(seen, claims_.word_of(r, 0, kVoided), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      g_store_hook.stored();
      return;
    }
  }
}

// ---------------------------------------------------------------- reading

PubSubRing::Read PubSubRing::read(uint64_t q, uint8_t* out56) const noexcept {
  // No item is ever published at the last position (the head would have to
  // pass 2^64), and its q + 1 would wrap to a never-written slot's 0.
  if (q == std::numeric_limits<uint64_t>::max()) return Read::NotYet;
  PubSubSlot& s = slot(q);
  auto seq = shared_word(s.sequence);
  for (int tries = 0; tries < kSpins; ++tries) {
    // Acquire: the payload stores before the sequence was raised are visible.
    const uint64_t seen = seq.load(std::memory_order_acquire);
    if (seen == q + 1) {
      uint64_t words[7];
      for (size_t i = 0; i < 7; ++i) words[i] = shared_word(s.payload[i]).load(seqlock::kPayloadLoad);
      // Acquire fence: the copy is done before the sequence is read again; a
      // publisher that began rewriting the slot shows there.
      seqlock::reader_fence();
      if (seq.load(std::memory_order_relaxed) != seen) return Read::Overwritten;
      std::memcpy(out56, words, sizeof words);
      return Read::Item;
    }
    bool moved = false;
    const auto claim = claim_in(q, seen, &moved);
    if (moved) continue;
    if (!claim) return seen > q + 1 && seen < SequenceClaim::kOffset ? Read::Overwritten : Read::NotYet;
    if (claim->position > q) return Read::Overwritten;
    if (claim->position < q) return Read::NotYet;  // the lap before is still being written
    if (claim->kind == kVoided) return Read::Hole;
    if (!SequenceClaim::gone(*claim)) return Read::NotYet;
    // The process was judged after the word was read: one that filled the
    // slot and then ended meanwhile left the word moved on. A word that
    // still holds the claim of a process already gone holds it for good.
    if (seq.load(std::memory_order_acquire) == seen) return Read::Hole;
  }
  return Read::NotYet;  // a slot rewritten on every look: the caller looks again
}

}  // namespace qz
