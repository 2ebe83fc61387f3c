// The Python classes of the slot pools.
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/class.h"
#include "shared/regions/frame_region.h"
#include "shared/regions/shared_list.h"
#include "shared/regions/shared_region.h"

namespace qz::py {

// A region as Python holds it: the handle, the length of the bytes its
// buffer exposes (fixed when the object is made), and how many views are out.
// The count changes only under the object's exclusive borrow.
struct RegionValue {
  SharedRegion region;
  uint64_t buffer_len = 0;
  uint64_t exports = 0;
};

// Exclusive: a buffer request and release hold the object alone.
struct RegionClass : Class<RegionClass, RegionValue, Kind::Exclusive> {
  static constexpr std::string_view kName = "Region";
  static ClassRecord record;
};

struct LinkedListClass : Class<LinkedListClass, SharedList> {
  static constexpr std::string_view kName = "LinkedList";
  static ClassRecord record;
};

struct FrameRegionClass : Class<FrameRegionClass, FrameRegion> {
  static constexpr std::string_view kName = "FrameRegion";
  static ClassRecord record;
};

}  // namespace qz::py
