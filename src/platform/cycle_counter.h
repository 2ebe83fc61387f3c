// The processor's own time-stamp counter: a free-running count that rises
// on every read in one thread (invariant on current x86 parts). Elsewhere
// the monotonic clock in nanoseconds stands in for it.
#pragma once

#include <cstdint>

namespace qz::platform {

uint64_t cycle_counter() noexcept;

}  // namespace qz::platform
