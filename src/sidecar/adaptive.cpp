/*
 * Packs one operation's contended and empty marks into flag bits and pushes the event, but only
 * while somebody observes the object.
 */
#include "sidecar/adaptive.h"

#include "sidecar/policy.h"

namespace qz::sidecar {

bool Adaptive::record(uint16_t kind, uint64_t latency_ticks, bool contended, bool empty) noexcept {
  if (observed_count() == 0) return false;
  auto flags = static_cast<uint16_t>((contended ? kFlagContended : 0) | (empty ? kFlagEmpty : 0));
  return push_event(block_, OpEvent::of(kind, flags, latency_ticks));
}

}  // namespace qz::sidecar
