// The count-min sketch in one mapped file: D rows of W 64-bit counters and a
// total. Every update is an atomic addition that stops at 2^64 - 1 rather
// than wrapping, so an estimate (the smallest of an item's D counters) is
// never below the item's true count.
//
// File, little-endian:
//   0   u64 tag "APCMS001"
//   8   u32 D (depth)        12  u32 W (width)
//   16  u64 total of every count added
//   24  zeros to 64
//   64  D * W u64 counters, row by row
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "shared/sketches/errors.h"
#include "shared/services/sketch_hash.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/item_view.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz {

struct CountMinHeader {
  uint64_t tag;
  uint32_t depth;
  uint32_t width;
  uint64_t total;
  uint8_t zero[40];
};
static_assert(sizeof(CountMinHeader) == 64);
static_assert(offsetof(CountMinHeader, depth) == 8);
static_assert(offsetof(CountMinHeader, width) == 12);
static_assert(offsetof(CountMinHeader, total) == 16);

class CountMinSketch {
 public:
  static constexpr uint64_t kTag = 0x4150434D53303031ULL;  // "APCMS001"
  static constexpr uint64_t kHeaderSize = 64;

  // 64 + 8 D W, or nothing past a signed 64-bit length.
  static std::optional<uint64_t> file_bytes(uint32_t depth, uint32_t width) noexcept;
  // (depth, width) for an error of epsilon with confidence delta; the caller
  // has checked both lie inside (0, 1).
  static std::pair<uint32_t, uint32_t> suggest_config(double epsilon, double delta) noexcept;

  // The constructor refuses a zero depth or width before calling this.
  static Result<CountMinSketch, CountMinSketchError> create_or_attach(std::string_view path, uint32_t depth,
                                                                      uint32_t width);
  static Result<CountMinSketch, CountMinSketchError> open(std::string_view path, uint32_t depth, uint32_t width);

  // Column of probe word g: the low bits when W is a power of two, else the
  // high half of g * W. The rule is part of the file format.
  static uint64_t column(uint64_t g, uint32_t width) noexcept {
    const bool pow2 = (width ^ (width - 1u)) > width - 1u;
    return pow2 ? (g & (width - 1u)) : sketch::reduce_range(g, width);
  }

  void insert_n(const uint8_t* item, size_t len, uint64_t count) noexcept;
  uint64_t estimate(const uint8_t* item, size_t len) noexcept;
  void insert_many(const ItemView* items, size_t n) noexcept;
  void estimate_many(const ItemView* items, size_t n, uint64_t* out) noexcept;
  void reset() noexcept;

  uint32_t depth() const noexcept { return depth_; }
  uint32_t width() const noexcept { return width_; }
  uint64_t total() const noexcept;
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct CountMinKind;
  CountMinSketch(RegionFile&& file, uint32_t depth, uint32_t width)
      : file_(std::move(file)), depth_(depth), width_(width) {}
  uint64_t* counters() const noexcept { return &file_.word_at(kHeaderSize); }
  void add(const sketch::Hashes& h, uint64_t count) noexcept;
  uint64_t minimum(const sketch::Hashes& h) const noexcept;

  MappedSketch file_;
  uint32_t depth_ = 1;
  uint32_t width_ = 1;
};

struct CountMinKind {
  using Handle = CountMinSketch;
  using Error = CountMinSketchError;
  static constexpr bool kWarm = true;

  uint32_t depth = 1;
  uint32_t width = 1;
  uint64_t bytes = 72;

  RegionTag tag() const noexcept { return registered_tag(CountMinSketch::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<CountMinSketch, CountMinSketchError> check(RegionFile&& rf) const;
};

}  // namespace qz
