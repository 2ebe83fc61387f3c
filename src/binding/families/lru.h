// The Python class of the LRU cache.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/lru/raw_lru_cache.h"

namespace qz::py {

struct LruCacheClass : Class<LruCacheClass, RawLruCache> {
  static constexpr std::string_view kName = "LruCache";
  static ClassRecord record;
};

}  // namespace qz::py
