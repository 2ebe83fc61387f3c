// The Python class of the adaptive ring.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "core/observable.h"
#include "core/swap_cell.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/scanner.h"

namespace qz::py {

// The shape scanner of a managed ring object. Dropping it stops and joins
// the thread with the interpreter released.
struct ScannerSlot {
  std::unique_ptr<ShapeSidecar> sidecar;
  ScannerSlot() = default;
  explicit ScannerSlot(std::unique_ptr<ShapeSidecar> s) : sidecar(std::move(s)) {}
  ScannerSlot(ScannerSlot&&) noexcept = default;
  ScannerSlot& operator=(ScannerSlot&&) noexcept = default;
  ~ScannerSlot();
};

// What a Ring object holds: a counted reference to the ring handle, which
// other holders in the process may share, and a managed ring's scanner
// (declared after the ring: it goes first).
struct RingObject {
  Arc<AdaptiveRing> ring;
  ScannerSlot scanner;
  sidecar::AdaptiveInstance& observable() { return ring->observable(); }
};

struct RingClass : Class<RingClass, RingObject> {
  static constexpr std::string_view kName = "Ring";
  static ClassRecord record;
};

}  // namespace qz::py
