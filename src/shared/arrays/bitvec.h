// The bit vector: a fixed-length vector of bits in one region file. Every
// single-bit change is one atomic read-modify-write on the 64-bit word that
// holds the bit, so any number of threads and processes change bits at once
// without locks. The file format and `attach_check` also serve the bits file
// of the Bloom filter.
//
// File layout (little-endian; word_count = ceil(capacity_bits / 64); file
// length 64 + 8 × word_count):
//
//   offset  width  field          meaning
//        0  u64    magic          0x4150425645432031 "APBVEC 1", written last
//        8  u64    capacity_bits  addressable bits, at least 1
//       16  u64    word_count     ceil(capacity_bits / 64)
//       24  u32    use            what the bits are for (BitsUse): a BitVec's,
//                                 or a Bloom filter's; 0 in a file of the
//                                 previous release, which recorded none
//       28  36     reserved       zero
//       64  W × u64 words         bit i is bit i mod 64 of word i / 64
//
// Bits of the last word at or past capacity_bits are never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/arrays/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz::arrays {

struct BitVecHeader {
  uint64_t magic;
  uint64_t capacity_bits;
  uint64_t word_count;
  uint32_t use;
  uint8_t reserved[36];
};
static_assert(sizeof(BitVecHeader) == 64);
static_assert(offsetof(BitVecHeader, magic) == 0);
static_assert(offsetof(BitVecHeader, capacity_bits) == 8);
static_assert(offsetof(BitVecHeader, word_count) == 16);
static_assert(offsetof(BitVecHeader, use) == 24);

// What a bit-vector file is for, recorded when it is built, so that a
// BitVec never takes a Bloom filter's bits nor a filter a BitVec's file. A
// file is attached only for its own use, or for either when it records none
// (a file of the previous release).
enum class BitsUse : uint32_t {
  Unrecorded = 0,
  Plain = 0x42495456,      // "BITV": a BitVec's
  BloomBits = 0x424C4D42,  // "BLMB": a BloomFilter's bits
};

class BitVec {
 public:
  static constexpr uint64_t kMagic = 0x4150425645432031;
  // Operation kinds recorded for observation.
  static constexpr uint16_t kSet = 1, kClear = 2, kGet = 3, kToggle = 4, kSetRange = 5;

  static constexpr uint64_t word_count(uint64_t capacity_bits) noexcept {
    return capacity_bits / 64 + (capacity_bits % 64 != 0);
  }
  static constexpr uint64_t file_length(uint64_t capacity_bits) noexcept {
    return 64 + 8 * word_count(capacity_bits);
  }

  // The constructor's argument check.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity_bits) {
    if (capacity_bits == 0) return Refusal::value("capacity_bits must be at least one");
    return std::nullopt;
  }

  // capacity_bits must pass refuse_capacity() (a fault otherwise: the caller
  // checks). `use` is what a build records and an attach asks for.
  static Result<BitVec, BitVecError> create_or_attach(std::string_view path, uint64_t capacity_bits,
                                                      BitsUse use = BitsUse::Plain);
  static Result<BitVec, BitVecError> open(std::string_view path, uint64_t capacity_bits,
                                          BitsUse use = BitsUse::Plain);

  static void layout(uint64_t capacity_bits, BitsUse use, uint8_t* base) noexcept;
  // magic, capacity_bits, a word_count of ceil(capacity_bits / 64), and a
  // use that is `use` or none; on a mismatch the file is released and
  // LayoutMismatch answered.
  static Result<BitVec, BitVecError> attach_check(RegionFile&& file, uint64_t capacity_bits,
                                                  BitsUse use = BitsUse::Plain);

  // Each answers the bit before the change (toggle: after it); OutOfBounds
  // for an index at or past capacity_bits.
  Result<bool, BitVecError> get(uint64_t index);
  Result<bool, BitVecError> set(uint64_t index);
  Result<bool, BitVecError> clear(uint64_t index);
  Result<bool, BitVecError> toggle(uint64_t index);
  // Sets bits lo .. hi − 1, whole words with one store; OutOfBounds when
  // hi < lo or hi > capacity_bits. Not one atomic step.
  Status<BitVecError> set_range(uint64_t lo, uint64_t hi);

  uint64_t capacity_bits() const noexcept { return capacity_bits_; }
  sidecar::Observable& observable() noexcept { return *observable_; }
  const RegionFile& file() const noexcept { return file_; }

 private:
  BitVec(RegionFile&& file, uint64_t capacity_bits)
      : file_(std::move(file)), capacity_bits_(capacity_bits), observable_(std::make_unique<sidecar::Observable>()) {}
  std::atomic_ref<uint64_t> word(uint64_t w) const noexcept {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(file_.base() + 64 + 8 * w));
  }
  template <class Op>
  Result<bool, BitVecError> bit_op(uint64_t index, uint16_t kind, Op&& op);

  RegionFile file_;
  uint64_t capacity_bits_;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct BitVecKind {
  using Handle = BitVec;
  using Error = BitVecError;
  static constexpr bool kWarm = false;

  uint64_t capacity_bits;
  BitsUse use = BitsUse::Plain;

  RegionTag tag() const noexcept { return registered_tag(BitVec::kMagic).region_tag(); }
  uint64_t size() const noexcept { return BitVec::file_length(capacity_bits); }
  void init(uint8_t* base) const noexcept { BitVec::layout(capacity_bits, use, base); }
  Result<BitVec, BitVecError> check(RegionFile&& rf) const {
    return BitVec::attach_check(std::move(rf), capacity_bits, use);
  }
};

}  // namespace qz::arrays
