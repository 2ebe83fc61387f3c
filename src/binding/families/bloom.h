// The Python classes of the Bloom filters.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/sketches/blocked_bloom.h"
#include "shared/sketches/bloom_filter.h"
#include "shared/sketches/small_bloom.h"

namespace qz::py {

struct BloomFilterClass : Class<BloomFilterClass, BloomFilter> {
  static constexpr std::string_view kName = "BloomFilter";
  // Defined in bloom.cpp, where declare ties the methods and docstrings to this class.
  static ClassRecord record;
};

struct BlockedBloomFilterClass : Class<BlockedBloomFilterClass, BlockedBloomFilter> {
  static constexpr std::string_view kName = "BlockedBloomFilter";
  static ClassRecord record;
};

// Lives in process memory with no path behind it and is declared Kind::Exclusive, as FineBloom is.
// Their inserting methods ask for Borrow::Exclusive to match; the file-backed filters keep the
// base's default kind.
struct TinyBloomClass : Class<TinyBloomClass, bloom::TinyBloomBits, Kind::Exclusive> {
  static constexpr std::string_view kName = "TinyBloom";
  static ClassRecord record;
};

struct FineBloomClass : Class<FineBloomClass, bloom::FineBloomBits, Kind::Exclusive> {
  static constexpr std::string_view kName = "FineBloom";
  static ClassRecord record;
};

}  // namespace qz::py
