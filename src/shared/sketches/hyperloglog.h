// HyperLogLog in one mapped file: 2^p one-byte registers, each raised by an
// atomic maximum to the largest rank offered to it, so concurrent inserts in
// any order leave the same registers.
//
// File, little-endian:
//   0   u64 tag "APHLLV01"
//   8   u32 p       12  u32 m = 2^p (checked at attach)
//   16  zeros to 64
//   64  m registers, one byte each
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "shared/sketches/errors.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/item_view.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz {

struct HyperLogLogHeader {
  uint64_t tag;
  uint32_t precision;
  uint32_t registers;
  uint8_t zero[48];
};
static_assert(sizeof(HyperLogLogHeader) == 64);
static_assert(offsetof(HyperLogLogHeader, precision) == 8);
static_assert(offsetof(HyperLogLogHeader, registers) == 12);
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);

class HyperLogLog {
 public:
  static constexpr uint64_t kTag = 0x4150484C4C563031ULL;  // "APHLLV01"
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 16;
  static constexpr uint8_t kDefaultPrecision = 14;

  // Register index and rank of a hash at precision p.
  static uint32_t index_of(uint64_t x, unsigned p) noexcept { return static_cast<uint32_t>(x >> (64 - p)); }
  static uint8_t rank_of(uint64_t x, unsigned p) noexcept {
    return static_cast<uint8_t>(__builtin_clzll((x << p) | (uint64_t{1} << (p - 1))) + 1);
  }
  // The estimate from m registers, as the counter computes it.
  static uint64_t estimate_of(const uint8_t* registers, uint32_t m) noexcept;

  // The constructor refuses a precision outside 4..16 before calling this.
  static Result<HyperLogLog, HyperLogLogError> create_or_attach(std::string_view path, uint8_t precision);
  static Result<HyperLogLog, HyperLogLogError> open(std::string_view path, uint8_t precision);

  void insert(const uint8_t* item, size_t len) noexcept;
  void insert_many(const ItemView* items, size_t n) noexcept;
  uint64_t estimate() noexcept;
  void reset() noexcept;
  Status<HyperLogLogError> flush() const noexcept;

  uint8_t precision() const noexcept { return precision_; }
  uint32_t registers() const noexcept { return registers_; }
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct HyperLogLogKind;
  HyperLogLog(RegionFile&& file, uint8_t precision)
      : file_(std::move(file)), precision_(precision), registers_(uint32_t{1} << precision) {}
  uint8_t* register_bytes() const noexcept { return file_.base() + kHeaderSize; }
  void raise(uint64_t x) noexcept;

  MappedSketch file_;
  uint8_t precision_ = kDefaultPrecision;
  uint32_t registers_ = 0;
};

struct HyperLogLogKind {
  using Handle = HyperLogLog;
  using Error = HyperLogLogError;
  static constexpr bool kWarm = true;

  uint8_t precision = HyperLogLog::kDefaultPrecision;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(HyperLogLog::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<HyperLogLog, HyperLogLogError> check(RegionFile&& rf) const;
};

}  // namespace qz
