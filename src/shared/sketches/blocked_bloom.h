// The blocked Bloom filter: one mapped file whose bits for any one item all
// lie in a single 64-byte block, so an insert or a look-up touches one cache
// line. Processes share it by path; bits are set by atomic OR and read by
// acquire loads, with no lock anywhere.
//
// File, little-endian:
//   0   u64 tag "BPLOOMB1"
//   8   u64 B, the block count
//   16  u32 hashes
//   20  u32 resetter: the pid of the process resetting the file (0: none)
//   24  u32 resets made (wraps; 0 in a file no reset has rewritten)
//   28  zeros to 64
//   64  B blocks of eight u64 words; block b at 64 + 64 b
//
// A handle takes B and the hash count at attach and probes with them; each
// call first reads them from the header (two loads of a line every call
// shares and only a reset writes) and answers LayoutMismatch, touching no
// bit, once they are not the handle's: a reset to another size or hash
// count under the handle would make its inserts land where no look-up of
// the new geometry looks, and its look-ups miss what was inserted since.
// `reset` rebuilds the file in place and never makes it shorter, so no
// handle's mapping outgrows the file. A call made while a reset runs may
// land on either side of it (a reset stores the new geometry before it
// empties the blocks): one that starts after the reset has returned is
// refused or lands in the new filter.
//
// One reset at a time: a reset takes the resetter word (a pid-owned lock,
// rewrite_in_place.h), stores the resetting tag "BPLOOMB~" in place of the
// tag, steps the resets made (an attach that a reset ran across tells so by
// them) and stores the size it makes, zeroes the rest and stores the tag
// last, then gives the word back. A reset whose resetter died is finished
// by the next caller that meets it (an opener at the size recorded, or
// another reset at its own), so the file is emptied either way and never
// stays refused. The reset is recognised by those tags alone: a file whose
// first eight bytes are neither (another kind's, or a reset of an earlier
// release that left 0 there) is never taken for one, and a reset refuses
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/sketches/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/sketch_hash.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/item_view.h"

namespace qz {

struct BlockedBloomHeader {
  uint64_t tag;
  uint64_t blocks;
  uint32_t hashes;
  uint32_t resetter;
  uint32_t resets;
  uint8_t zero[36];
};
static_assert(sizeof(BlockedBloomHeader) == 64);
static_assert(offsetof(BlockedBloomHeader, tag) == 0);
static_assert(offsetof(BlockedBloomHeader, blocks) == 8);
static_assert(offsetof(BlockedBloomHeader, hashes) == 16);
static_assert(offsetof(BlockedBloomHeader, resetter) == 20);
static_assert(offsetof(BlockedBloomHeader, resets) == 24);
static_assert(offsetof(BlockedBloomHeader, zero) == 28);

// The operation kinds a filter records while it is observed.
enum class BloomEvent : uint16_t { Insert = 1, Lookup = 2, Clear = 3 };

class BlockedBloomFilter {
 public:
  static constexpr uint64_t kTag = 0x42504C4F4F4D4231ULL;  // "BPLOOMB1"
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kBlockBytes = 64;
  static constexpr uint64_t kBitsPerBlock = 512;
  static constexpr uint64_t kProbeStep = 0x9e3779b97f4a7c15ULL;

  // ceil(bits / 512) above 512 bits, else one block (0 included).
  static constexpr uint64_t block_count(uint64_t bits) noexcept {
    return bits > kBitsPerBlock ? bits / kBitsPerBlock + (bits % kBitsPerBlock != 0) : 1;
  }
  // 64 + 64 B, or nothing past a signed 64-bit length.
  static std::optional<uint64_t> file_bytes(uint64_t blocks) noexcept {
    return checked_length(blocks, kBlockBytes, kHeaderSize);
  }

  // ValueError "bits and hashes must both be at least one": the
  // constructor's and reset's check.
  static std::optional<Refusal> refuse_geometry(uint64_t bits, uint32_t hashes);
  // Make or attach; `bits` or `hashes` of 0 is InvalidConfig before any I/O.
  // Both first meet a reset under way: waited for (IoError(TimedOut) past
  // `wait_bound_ns`), or finished when its resetter is gone.
  static Result<BlockedBloomFilter, BlockedBloomFilterError> create_or_attach(
      std::string_view path, uint64_t bits, uint32_t hashes, uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attach only; a `bits` of 0 means one block.
  static Result<BlockedBloomFilter, BlockedBloomFilterError> open(std::string_view path, uint64_t bits,
                                                                  uint32_t hashes,
                                                                  uint64_t wait_bound_ns = default_wait_bound_ns());
  // Rebuild the file empty at this size, in place (never shorter than it
  // was), then attach as `open` does. Another reset under way is waited for
  // (IoError(TimedOut) past the bound), or redone when its resetter is gone.
  static Result<BlockedBloomFilter, BlockedBloomFilterError> reset(std::string_view path, uint64_t bits,
                                                                   uint32_t hashes,
                                                                   uint64_t wait_bound_ns = default_wait_bound_ns());

  // (bits, hashes) for `items` at false-positive rate `p`; nothing when p is
  // not inside (0, 1).
  static std::optional<std::pair<uint64_t, uint32_t>> suggest(uint64_t items, double p) noexcept;

  // Probe j of an item: the 9-bit position inside its block.
  static unsigned probe_position(uint64_t w, uint32_t j) noexcept {
    if (j < 7) return static_cast<unsigned>((w >> (9 * j)) & 511);
    return static_cast<unsigned>(sketch::fmix64(w + static_cast<uint64_t>(j) * kProbeStep) & 511);
  }
  static uint64_t block_of(const sketch::Hashes& h, uint64_t blocks) noexcept {
    return sketch::reduce_range(h.h1, blocks);
  }

  // Each answers LayoutMismatch, touching nothing, once the file was reset
  // to another size or hash count than the handle's.
  Status<BlockedBloomFilterError> insert(const uint8_t* item, size_t len) noexcept;
  Result<bool, BlockedBloomFilterError> contains(const uint8_t* item, size_t len) noexcept;
  // The same over a run of items, hashing a few items ahead and prefetching
  // their blocks so the cache misses of a large filter overlap; the
  // geometry is looked at once, before the run.
  Status<BlockedBloomFilterError> insert_many(const ItemView* items, size_t n) noexcept;
  Status<BlockedBloomFilterError> contains_many(const ItemView* items, size_t n, bool* answers) noexcept;
  // Release stores of zero over every block word; not atomic as a whole.
  Status<BlockedBloomFilterError> clear() noexcept;
  // msync of the whole mapping, synchronously.
  Status<BlockedBloomFilterError> flush() const noexcept;

  uint64_t blocks() const noexcept { return blocks_; }
  uint32_t hashes() const noexcept { return hashes_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  friend struct BlockedBloomKind;
  BlockedBloomFilter(RegionFile&& file, uint64_t blocks, uint32_t hashes);

  struct Probe {
    uint64_t w;
    uint64_t* block;
  };
  Probe probe_of(const uint8_t* item, size_t len) const noexcept {
    const sketch::Hashes h = sketch::sketch_hashes(item, len);
    return Probe{h.h2, block_words(block_of(h, blocks_))};
  }
  // The file still holds this handle's B and hash count.
  bool geometry_held() const noexcept;
  void set_bits(const Probe& p) noexcept;
  bool test_bits(const Probe& p) noexcept;
  template <class Each>
  void pipelined(const ItemView* items, size_t n, Each&& each) noexcept;

  uint64_t* block_words(uint64_t block) const noexcept {
    return reinterpret_cast<uint64_t*>(file_.base() + kHeaderSize + block * kBlockBytes);
  }

  RegionFile file_;
  uint64_t blocks_ = 1;
  uint32_t hashes_ = 1;
  std::unique_ptr<sidecar::Observable> observable_;
};

// The filter as a header kind of the region-file road.
struct BlockedBloomKind {
  using Handle = BlockedBloomFilter;
  using Error = BlockedBloomFilterError;
  static constexpr bool kWarm = true;

  uint64_t blocks = 1;
  uint32_t hashes = 1;
  uint64_t bytes = 128;
  bool refuse_zero = false;  // the constructor refuses a 0 size or hash count
  bool zero_given = false;

  RegionTag tag() const noexcept { return registered_tag(BlockedBloomFilter::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  std::optional<BlockedBloomFilterError> refuse() const noexcept {
    if (refuse_zero && zero_given) return BlockedBloomFilterError(BlockedBloomFilterError::InvalidConfig);
    return std::nullopt;
  }
  void init(uint8_t* base) const noexcept;
  Result<BlockedBloomFilter, BlockedBloomFilterError> check(RegionFile&& rf) const;
};

}  // namespace qz
