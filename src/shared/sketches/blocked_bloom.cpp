#include "shared/sketches/blocked_bloom.h"

#include <cmath>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "shared/services/pid_lock.h"
#include "shared/services/rewrite_in_place.h"
#include "shared/sketches/sizing.h"

namespace qz {

namespace {

using Error = BlockedBloomFilterError;

BlockedBloomHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<BlockedBloomHeader*>(base); }

// The kind for `bits` and `hashes`, or the error when the file could not have
// a length at all.
Result<BlockedBloomKind, Error> kind_for(uint64_t bits, uint32_t hashes, bool refuse_zero) {
  BlockedBloomKind kind;
  kind.blocks = BlockedBloomFilter::block_count(bits);
  kind.hashes = hashes;
  kind.refuse_zero = refuse_zero;
  kind.zero_given = bits == 0 || hashes == 0;
  if (auto refused = kind.refuse()) return err(*refused);
  auto bytes = BlockedBloomFilter::file_bytes(kind.blocks);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidInput));  // unreachable: B <= 2^55
  kind.bytes = *bytes;
  return kind;
}

// Writes the header of a file no reader trusts yet; the tag goes last, with
// release, so a reader that sees it sees the rest.
void write_header(uint8_t* base, uint64_t blocks, uint32_t hashes) noexcept {
  BlockedBloomHeader* h = header_at(base);
  shared_word(h->blocks).store(blocks, std::memory_order_relaxed);
  shared_word(h->hashes).store(hashes, std::memory_order_relaxed);
  shared_word(h->tag).store(BlockedBloomFilter::kTag, std::memory_order_release);
}

constexpr uint64_t kResetting = resetting_tag(BlockedBloomFilter::kTag);
constexpr ResetWords kResetWords(BlockedBloomFilter::kTag, kResetting, offsetof(BlockedBloomHeader, resetter),
                                 offsetof(BlockedBloomHeader, resets));

// A reset's work on the whole file (`len` bytes at `base`, the filter's own
// file), with the resetter word held. Other processes may be probing the
// file: every word but the resetter's and the resets made is zeroed by an
// atomic store, the tag first (to the resetting tag) so no attacher trusts
// it meanwhile (the resets made stepped next, and the size it makes stored,
// for a caller that finishes the reset should this resetter die), the
// header last, the tag at the very end.
void empty_anew(uint8_t* base, uint64_t len, uint64_t blocks, uint32_t hashes) noexcept {
  BlockedBloomHeader* h = header_at(base);
  shared_word(h->tag).store(kResetting, std::memory_order_release);
  shared_word(h->resets).fetch_add(1, std::memory_order_relaxed);
  shared_word(h->blocks).store(blocks, std::memory_order_release);
  shared_word(h->hashes).store(hashes, std::memory_order_release);
  shared_word(*reinterpret_cast<uint32_t*>(h->zero)).store(0, std::memory_order_release);
  auto* words = reinterpret_cast<uint64_t*>(base);
  for (uint64_t i = (offsetof(BlockedBloomHeader, zero) + 4) / 8; i < len / 8; ++i)
    shared_word(words[i]).store(0, std::memory_order_release);
  write_header(base, blocks, hashes);
}

// Finishes a dead resetter's reset (meet_reset's work) at the size it
// recorded. A file that is not the filter's own is never written:
// InvalidData.
Status<IoFailure> finish_reset(uint8_t* base, uint64_t len, uint64_t) {
  if (len < BlockedBloomFilter::kHeaderSize || !kResetWords.own(first_word(base)))
    return err(IoFailure::kind_only(IoErrorKind::InvalidData));
  BlockedBloomHeader* h = header_at(base);
  const uint64_t blocks = shared_word(h->blocks).load(std::memory_order_acquire);
  const uint32_t hashes = shared_word(h->hashes).load(std::memory_order_acquire);
  const auto bytes = BlockedBloomFilter::file_bytes(blocks);
  if (blocks == 0 || hashes == 0 || !bytes || *bytes > len) return err(IoFailure::kind_only(IoErrorKind::InvalidData));
  empty_anew(base, len, blocks, hashes);
  return ok_unit;
}

}  // namespace

// ---------------------------------------------------------------- the road

// The staging image reads as zeros already: only the header is written.
void BlockedBloomKind::init(uint8_t* base) const noexcept { write_header(base, blocks, hashes); }

Result<BlockedBloomFilter, Error> BlockedBloomKind::check(RegionFile&& rf) const {
  BlockedBloomHeader* h = header_at(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != BlockedBloomFilter::kTag ||
      shared_word(h->blocks).load(std::memory_order_relaxed) != blocks ||
      shared_word(h->hashes).load(std::memory_order_relaxed) != hashes) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return BlockedBloomFilter(std::move(rf), blocks, hashes);
}

// ---------------------------------------------------------------- construction

BlockedBloomFilter::BlockedBloomFilter(RegionFile&& file, uint64_t blocks, uint32_t hashes)
    : file_(std::move(file)), blocks_(blocks), hashes_(hashes), observable_(std::make_unique<sidecar::Observable>()) {}

std::optional<Refusal> BlockedBloomFilter::refuse_geometry(uint64_t bits, uint32_t hashes) {
  if (bits == 0 || hashes == 0) return Refusal::value("bits and hashes must both be at least one");
  return std::nullopt;
}

Result<BlockedBloomFilter, Error> BlockedBloomFilter::create_or_attach(std::string_view path, uint64_t bits,
                                                                       uint32_t hashes, uint64_t wait_bound_ns) {
  auto kind = kind_for(bits, hashes, true);
  if (!kind) return err(kind.error());
  return attach_meeting_resets(path, *kind, true, kResetWords, wait_bound_ns, finish_reset);
}

Result<BlockedBloomFilter, Error> BlockedBloomFilter::open(std::string_view path, uint64_t bits, uint32_t hashes,
                                                           uint64_t wait_bound_ns) {
  auto kind = kind_for(bits, hashes, false);
  if (!kind) return err(kind.error());
  return attach_meeting_resets(path, *kind, false, kResetWords, wait_bound_ns, finish_reset);
}

Result<BlockedBloomFilter, Error> BlockedBloomFilter::reset(std::string_view path, uint64_t bits, uint32_t hashes,
                                                            uint64_t wait_bound_ns) {
  auto kind = kind_for(bits, hashes, true);
  if (!kind) return err(kind.error());
  return reset_in_place(path, *kind, kResetWords, wait_bound_ns, [&](uint8_t* base, uint64_t len, uint64_t) {
    empty_anew(base, len, kind->blocks, kind->hashes);
    return true;
  });
}

std::optional<std::pair<uint64_t, uint32_t>> BlockedBloomFilter::suggest(uint64_t items, double p) noexcept {
  if (!(p > 0.0 && p < 1.0)) return std::nullopt;
  const double n = static_cast<double>(items > 1 ? items : 1);
  const double m = (std::log(p) * n) / -bloom::kLn2Squared;
  const uint64_t bits = bloom::saturate<uint64_t>(std::ceil(m * 1.15));
  const uint32_t hashes = bloom::saturate<uint32_t>(std::round((m / n) * bloom::kLn2));
  return std::make_pair(bits > kBitsPerBlock ? bits : kBitsPerBlock, hashes > 1 ? hashes : 1u);
}

// ---------------------------------------------------------------- operations

bool BlockedBloomFilter::geometry_held() const noexcept {
  // Relaxed: a reset that happened before this call has stored its
  // geometry before, and these loads see it; one under way may or may not
  // be seen, and the call then lands on either side of it.
  BlockedBloomHeader* h = header_at(file_.base());
  return shared_word(h->blocks).load(std::memory_order_relaxed) == blocks_ &&
         shared_word(h->hashes).load(std::memory_order_relaxed) == hashes_;
}

void BlockedBloomFilter::set_bits(const Probe& p) noexcept {
  for (uint32_t j = 0; j < hashes_; ++j) {
    const unsigned v = probe_position(p.w, j);
    const uint64_t bit = uint64_t{1} << (v & 63);
    std::atomic_ref<uint64_t> word(p.block[v >> 6]);
    // A bit already set needs no write: skipping it keeps the line shared
    // between processes that insert the same items. Acquire-release on the
    // OR orders it with the look-ups that acquire the word.
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_acq_rel);
  }
  observable_->record(static_cast<uint16_t>(BloomEvent::Insert));
}

bool BlockedBloomFilter::test_bits(const Probe& p) noexcept {
  for (uint32_t j = 0; j < hashes_; ++j) {
    const unsigned v = probe_position(p.w, j);
    // Acquire: pairs with the OR of the insert that set the bit.
    if ((shared_word(p.block[v >> 6]).load(std::memory_order_acquire) & (uint64_t{1} << (v & 63))) == 0) {
      observable_->record(static_cast<uint16_t>(BloomEvent::Lookup), sidecar::kFlagEmpty);
      return false;
    }
  }
  observable_->record(static_cast<uint16_t>(BloomEvent::Lookup));
  return true;
}

Status<Error> BlockedBloomFilter::insert(const uint8_t* item, size_t len) noexcept {
  if (!geometry_held()) return err(Error(Error::LayoutMismatch));
  set_bits(probe_of(item, len));
  return ok_unit;
}

Result<bool, Error> BlockedBloomFilter::contains(const uint8_t* item, size_t len) noexcept {
  if (!geometry_held()) return err(Error(Error::LayoutMismatch));
  return test_bits(probe_of(item, len));
}

// Items are handled in order in a two-stage pipeline: the bytes of item
// i + 2 kAhead are prefetched (a caller's items are objects scattered in
// memory, long out of cache once the caller has listed them), item i + kAhead
// is hashed and its block prefetched, and item i touches its own block.
template <class Each>
void BlockedBloomFilter::pipelined(const ItemView* items, size_t n, Each&& each) noexcept {
  constexpr size_t kAhead = 16;
  Probe window[kAhead];
  const size_t first = n < kAhead ? n : kAhead;
  for (size_t i = 0; i < n && i < 2 * kAhead; ++i) __builtin_prefetch(items[i].data, 0, 3);
  for (size_t i = 0; i < first; ++i) {
    window[i] = probe_of(items[i].data, items[i].size);
    __builtin_prefetch(window[i].block, 1, 3);
  }
  for (size_t i = 0; i < n; ++i) {
    const Probe p = window[i % kAhead];
    if (i + 2 * kAhead < n) __builtin_prefetch(items[i + 2 * kAhead].data, 0, 3);
    if (i + kAhead < n) {
      window[i % kAhead] = probe_of(items[i + kAhead].data, items[i + kAhead].size);
      __builtin_prefetch(window[i % kAhead].block, 1, 3);
    }
    each(i, p);
  }
}

Status<Error> BlockedBloomFilter::insert_many(const ItemView* items, size_t n) noexcept {
  if (!geometry_held()) return err(Error(Error::LayoutMismatch));
  pipelined(items, n, [&](size_t, const Probe& p) { set_bits(p); });
  return ok_unit;
}

Status<Error> BlockedBloomFilter::contains_many(const ItemView* items, size_t n, bool* answers) noexcept {
  if (!geometry_held()) return err(Error(Error::LayoutMismatch));
  pipelined(items, n, [&](size_t i, const Probe& p) { answers[i] = test_bits(p); });
  return ok_unit;
}

Status<Error> BlockedBloomFilter::clear() noexcept {
  // A handle of another geometry would zero only part of the filter.
  if (!geometry_held()) return err(Error(Error::LayoutMismatch));
  uint64_t* words = block_words(0);
  const uint64_t n = blocks_ * (kBlockBytes / 8);
  for (uint64_t i = 0; i < n; ++i) shared_word(words[i]).store(0, std::memory_order_release);
  return ok_unit;
}

Status<Error> BlockedBloomFilter::flush() const noexcept {
  if (int e = platform::sync_mapping(file_.base(), file_.len(), true); e != 0)
    return err(Error::from_io_failure(IoFailure::os(e)));
  return Unit{};
}

}  // namespace qz
