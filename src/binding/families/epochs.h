// The Python classes of the epoch table and the versioned slab: Epochs,
// VersionedSlab and the pins it gives out, SlabPin.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "binding/families/pins.h"
#include "binding/py.h"
#include "shared/epochs/epochs.h"
#include "shared/epochs/versioned_slab.h"

namespace qz::py {

struct EpochsClass : Class<EpochsClass, epochs::Epochs> {
  static constexpr std::string_view kName = "Epochs";
  static ClassRecord record;
};

struct VersionedSlabClass : Class<VersionedSlabClass, epochs::VersionedSlab> {
  static constexpr std::string_view kName = "VersionedSlab";
  static ClassRecord record;
};

// A pin of a VersionedSlab (pins.h).
using SlabPinValue = HeldPin<VersionedSlabClass>;

struct SlabPinClass : Class<SlabPinClass, SlabPinValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "SlabPin";
  static ClassRecord record;
};

}  // namespace qz::py
