// The Python classes of the versioned map: VersionedMap and the pins it gives
// out, MapPin; and the page a pinned scan answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/families/pins.h"
#include "binding/py.h"
#include "shared/epochs/versioned_tree.h"

namespace qz::py {

struct VersionedMapClass : Class<VersionedMapClass, epochs::VersionedTree> {
  static constexpr std::string_view kName = "VersionedMap";
  static ClassRecord record;
};

using MapPinValue = HeldPin<VersionedMapClass>;

struct MapPinClass : Class<MapPinClass, MapPinValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "MapPin";
  static ClassRecord record;
};

// The 2-tuple a scan_from answers: the list of (key, value) tuples, in key
// order, and the key to carry on from (None when the walk read no entry).
PyObject* scan_page_to_python(const std::vector<std::pair<uint64_t, uint64_t>>& entries,
                              std::optional<uint64_t> next);

}  // namespace qz::py
