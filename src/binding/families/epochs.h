// The Python classes of the epoch table and the versioned slab: Epochs,
// VersionedSlab and the pins it gives out, SlabPin.
#pragma once

#include <string_view>

#include "binding/class.h"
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

// A pin of a VersionedSlab: the slab's Python object (which keeps the slab
// and its epoch table mapped), the pin slot and its epoch, and whether it is
// still held. Dropping a pin still held gives it back, on whichever thread
// the drop happens.
struct SlabPinValue {
  Ref slab;
  uint64_t slot = 0;
  uint64_t epoch = 0;
  bool held = false;
  SlabPinValue(Ref s, uint64_t sl, uint64_t e) noexcept : slab(std::move(s)), slot(sl), epoch(e), held(true) {}
  SlabPinValue(SlabPinValue&& o) noexcept
      : slab(std::move(o.slab)), slot(o.slot), epoch(o.epoch), held(std::exchange(o.held, false)) {}
  ~SlabPinValue() { release(); }
  void release() noexcept;
};

struct SlabPinClass : Class<SlabPinClass, SlabPinValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "SlabPin";
  static ClassRecord record;
};

}  // namespace qz::py
