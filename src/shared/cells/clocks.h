// Two clock values that live in process memory and travel as their callers
// send them: a hybrid logical clock (a physical reading in microseconds and
// a count that orders events sharing one reading) and a vector clock of 16
// counts, one per participant, that tells caused from concurrent.
//
// Both are immutable values: every operation answers a new one. Counts never
// wrap: a step past 2^64 - 1 is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/refusal.h"
#include "core/result.h"

namespace qz::cells {

// OverflowError "a clock count cannot pass 18446744073709551615".
Refusal count_overflow();

struct HybridClock {
  uint64_t physical = 0;
  uint64_t logical = 0;

  // (wall-clock microseconds since the Unix epoch, 0); 0 before the epoch.
  static HybridClock now() noexcept;
  // The next reading given the physical time `p`.
  Result<HybridClock, Refusal> advance(uint64_t p) const;
  // The reading a receiver of `received` takes when its own clock reads `p`.
  Result<HybridClock, Refusal> merge(const HybridClock& received, uint64_t p) const;
  // physical XOR (logical rotated left by 32).
  uint64_t hash() const noexcept;

  friend auto operator<=>(const HybridClock&, const HybridClock&) = default;
};

struct VectorClock {
  static constexpr uint64_t kNodes = 16;
  enum class Order : int8_t { Concurrent = -2, Before = -1, Equal = 0, After = 1 };

  std::array<uint64_t, kNodes> counts{};

  // ValueError "a causal clock counts for 16 participants, numbered from zero".
  static std::optional<Refusal> refuse_node(uint64_t node);
  // A copy with `node`'s count one higher (node checked by refuse_node).
  Result<VectorClock, Refusal> tick(uint64_t node) const;
  VectorClock merge(const VectorClock& other) const noexcept;
  Order compare(const VectorClock& other) const noexcept;
};

// "before", "after", "equal" or "concurrent".
const char* order_name(VectorClock::Order order) noexcept;

}  // namespace qz::cells
