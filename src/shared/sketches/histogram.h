// A histogram with caller-chosen bucket edges in one mapped file. B rising
// boundaries make B + 1 buckets; recording is a binary search and two atomic
// additions (the bucket, then the total), so a reader that loads the total
// first sees counts that sum to at least it.
//
// File, little-endian, 72 + 16 B bytes:
//   0   u64 tag "APHIST01"
//   8   u32 B     12  u32 zero
//   16  u64 total recorded
//   24  zeros to 64
//   64  B u64 boundaries, strictly rising
//   64 + 8 B   B + 1 u64 counts
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/sketches/errors.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz {

struct HistogramHeader {
  uint64_t tag;
  uint32_t boundaries;
  uint32_t zero0;
  uint64_t total;
  uint8_t zero[40];
};
static_assert(sizeof(HistogramHeader) == 64);
static_assert(offsetof(HistogramHeader, boundaries) == 8);
static_assert(offsetof(HistogramHeader, total) == 16);

class Histogram {
 public:
  static constexpr uint64_t kTag = 0x4150484953543031ULL;  // "APHIST01"
  static constexpr uint64_t kHeaderSize = 64;

  // 72 + 16 B, or nothing past a signed 64-bit length (or B past 32 bits).
  static std::optional<uint64_t> file_bytes(uint64_t boundaries) noexcept;
  // Whether the boundaries rise strictly.
  static bool rising(const std::vector<uint64_t>& boundaries) noexcept;
  // The bucket of `value`: how many boundaries are at or below it.
  static uint64_t bucket_of(const uint64_t* boundaries, uint64_t count, uint64_t value) noexcept;

  // The constructor refuses empty or non-rising boundaries before this.
  static Result<Histogram, HistogramError> create_or_attach(std::string_view path,
                                                            const std::vector<uint64_t>& boundaries);
  // Empty boundaries are EmptyBoundaries; others must be the file's.
  static Result<Histogram, HistogramError> open(std::string_view path, const std::vector<uint64_t>& boundaries);

  uint64_t record(uint64_t value) noexcept;
  void record_many(const uint64_t* values, size_t n) noexcept;
  // A bucket index of B + 1 or more is OutOfBounds.
  Result<uint64_t, HistogramError> count(uint64_t bucket) noexcept;
  std::vector<uint64_t> counts() const;
  // p in [0, 100], checked by the caller.
  uint64_t percentile(double p) noexcept;

  uint64_t boundary_count() const noexcept { return count_; }
  std::vector<uint64_t> boundaries() const { return std::vector<uint64_t>(bounds_, bounds_ + count_); }
  uint64_t total() const noexcept;
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct HistogramKind;
  Histogram(RegionFile&& file, uint64_t count);
  uint64_t& cell(uint64_t bucket) const noexcept { return cells_[bucket]; }

  MappedSketch file_;
  uint64_t count_ = 0;
  const uint64_t* bounds_ = nullptr;  // read plainly: fixed once published
  uint64_t* cells_ = nullptr;
};

struct HistogramKind {
  using Handle = Histogram;
  using Error = HistogramError;
  static constexpr bool kWarm = true;

  const std::vector<uint64_t>* boundaries = nullptr;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(Histogram::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<Histogram, HistogramError> check(RegionFile&& rf) const;
};

}  // namespace qz
