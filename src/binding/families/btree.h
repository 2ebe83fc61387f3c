// The Python class of the B-tree map.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/btree/raw_btree.h"

namespace qz::py {

struct BTreeMapClass : Class<BTreeMapClass, RawBTree> {
  static constexpr std::string_view kName = "BTreeMap";
  static ClassRecord record;
};

}  // namespace qz::py
