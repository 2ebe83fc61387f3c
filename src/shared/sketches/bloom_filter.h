// The Bloom filter in two mapped files beside the filter's path P:
//   P.bloom.bin  64-byte header: u64 tag "APBLOOM1", u64 n_bits, u32 n_hashes,
//                zeros; written once when built, never changed
//   P.bits.bin   the bits, a bit-vector file made and checked by the shared
//                arrays' bit vector, recording the filter's use (a BitVec
//                never takes it, nor the filter a BitVec's file)
// Bits are set by atomic OR and read by acquire loads; nothing locks, and
// only `clear` ever turns a bit off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/observable.h"
#include "core/result.h"
#include "shared/arrays/bitvec.h"
#include "shared/sketches/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/sketch_hash.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/item_view.h"

namespace qz {

struct BloomFilterHeader {
  uint64_t tag;
  uint64_t n_bits;
  uint32_t n_hashes;
  uint8_t zero[44];
};
static_assert(sizeof(BloomFilterHeader) == 64);
static_assert(offsetof(BloomFilterHeader, n_bits) == 8);
static_assert(offsetof(BloomFilterHeader, n_hashes) == 16);

class BloomFilter {
 public:
  static constexpr uint64_t kTag = 0x4150424C4F4F4D31ULL;  // "APBLOOM1"
  static constexpr std::string_view kHeaderSuffix = ".bloom.bin";
  static constexpr std::string_view kBitsSuffix = ".bits.bin";

  // (bits, hashes) for `n_items` at rate p; the caller has checked n_items
  // >= 1 and 0 < p < 1.
  static std::pair<uint64_t, uint32_t> suggest_config(uint64_t n_items, double p) noexcept;

  // The constructor refuses a zero n_bits or n_hashes before calling this.
  static Result<BloomFilter, BloomFilterError> create_or_attach(std::string_view path, uint64_t n_bits,
                                                                uint32_t n_hashes);
  static Result<BloomFilter, BloomFilterError> open(std::string_view path, uint64_t n_bits, uint32_t n_hashes);

  Status<BloomFilterError> insert(const uint8_t* item, size_t len) noexcept;
  Result<bool, BloomFilterError> contains(const uint8_t* item, size_t len) noexcept;
  // The first failure ends the run; items before it stay inserted.
  Status<BloomFilterError> insert_many(const ItemView* items, size_t n) noexcept;
  Status<BloomFilterError> contains_many(const ItemView* items, size_t n, bool* answers) noexcept;
  void clear() noexcept;
  // (ones / n_bits) ^ n_hashes; exactly 0 for an empty filter.
  double false_positive_rate() const noexcept;

  uint64_t n_bits() const noexcept { return n_bits_; }
  uint32_t n_hashes() const noexcept { return n_hashes_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  BloomFilter(RegionFile&& header, arrays::BitVec&& bits, uint64_t n_bits, uint32_t n_hashes);
  uint64_t* words() const noexcept { return reinterpret_cast<uint64_t*>(bits_.file().base() + 64); }
  // ceil(n_bits / 64), cut to the words inside the mapping.
  uint64_t word_count() const noexcept;
  template <class Each>
  Status<BloomFilterError> pipelined(const ItemView* items, size_t n, Each&& each) noexcept;
  bool set_bits(const sketch::Hashes& h) noexcept;
  std::optional<bool> test_bits(const sketch::Hashes& h) noexcept;

  RegionFile header_;
  arrays::BitVec bits_;
  uint64_t n_bits_ = 1;
  uint32_t n_hashes_ = 1;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct BloomHeaderKind {
  using Handle = RegionFile;
  using Error = BloomFilterError;
  static constexpr bool kWarm = false;

  uint64_t n_bits = 1;
  uint32_t n_hashes = 1;

  RegionTag tag() const noexcept { return registered_tag(BloomFilter::kTag).region_tag(); }
  uint64_t size() const noexcept { return sizeof(BloomFilterHeader); }
  void init(uint8_t* base) const noexcept;
  Result<RegionFile, BloomFilterError> check(RegionFile&& rf) const;
};

}  // namespace qz
