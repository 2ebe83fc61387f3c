// The Python classes of the hash-map file: HashMap (bytes of declared
// widths) and KvMap (64-bit integers).
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/hash_map/raw_hash_map.h"
#include "shared/hash_map/shared_hash_map.h"

namespace qz::py {

struct HashMapClass : Class<HashMapClass, RawHashMap> {
  static constexpr std::string_view kName = "HashMap";
  static ClassRecord record;
};

struct KvMapClass : Class<KvMapClass, SharedHashMap> {
  static constexpr std::string_view kName = "KvMap";
  static ClassRecord record;
};

}  // namespace qz::py
