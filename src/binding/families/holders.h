// The Python classes of the holder tables, the heartbeat table, the epoch
// barrier and the shared value.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "shared/holders/epoch_barrier.h"
#include "shared/holders/heartbeat.h"
#include "shared/holders/holder_table.h"
#include "shared/holders/shared_arc.h"

namespace qz::py {

struct HolderTableClass : Class<HolderTableClass, holders::HolderTable> {
  static constexpr std::string_view kName = "HolderTable";
  static ClassRecord record;
};

// The table's handle is shared: an epoch barrier built on it keeps it
// mapped for as long as the barrier lives.
struct HeartbeatValue {
  std::shared_ptr<holders::Heartbeat> table;
  sidecar::Observable& observable() noexcept { return table->observable(); }
};

struct HeartbeatClass : Class<HeartbeatClass, HeartbeatValue, Kind::Frozen> {
  static constexpr std::string_view kName = "Heartbeat";
  static ClassRecord record;
};

struct EpochBarrierClass : Class<EpochBarrierClass, holders::EpochBarrier> {
  static constexpr std::string_view kName = "EpochBarrier";
  static ClassRecord record;
};

struct SharedArcClass : Class<SharedArcClass, holders::SharedArc> {
  static constexpr std::string_view kName = "SharedArc";
  static ClassRecord record;
};

}  // namespace qz::py
