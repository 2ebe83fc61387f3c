// The Python class of the capacity ring.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "core/swap_cell.h"
#include "shared/capacity_ring/capacity_ring.h"
#include "shared/capacity_ring/capacity_scanner.h"

namespace qz::py {

// The capacity scanner of a managed object. Dropping it stops and joins the
// thread with the interpreter released.
struct CapacityScannerSlot {
  std::unique_ptr<CapacitySidecar> sidecar;
  CapacityScannerSlot() = default;
  explicit CapacityScannerSlot(std::unique_ptr<CapacitySidecar> s) : sidecar(std::move(s)) {}
  CapacityScannerSlot(CapacityScannerSlot&&) noexcept = default;
  CapacityScannerSlot& operator=(CapacityScannerSlot&&) noexcept = default;
  ~CapacityScannerSlot();
};

// What a CapacityRing object holds: its handle on the ring, and a managed
// ring's scanner (declared after the handle: it goes first).
struct CapacityRingObject {
  Arc<CapacityRing> ring;
  CapacityScannerSlot scanner;
};

struct CapacityRingClass : Class<CapacityRingClass, CapacityRingObject> {
  static constexpr std::string_view kName = "CapacityRing";
  static ClassRecord record;
};

}  // namespace qz::py
