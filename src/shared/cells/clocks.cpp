/*
 * Steps, joins and orders two kinds of logical clock held as plain values, with no state shared
 * between calls. Steps that raise a count go through next_count, which refuses at the maximum,
 * since a wrapped count would sort as earlier. The hybrid clock restarts its logical count when
 * the caller's physical reading passes what it knows, and counts up otherwise.
 */
#include "shared/cells/clocks.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/platform.h"

namespace qz::cells {

namespace {

constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

Result<uint64_t, Refusal> next_count(uint64_t c) {
  if (c == kLargest) return err(count_overflow());
  return c + 1;
}

}  // namespace

Refusal count_overflow() {
  return Refusal::overflow("a clock count cannot pass " + std::to_string(kLargest));
}

HybridClock HybridClock::now() noexcept {
  const platform::WallTime t = platform::realtime_now();
  // A negative second count would turn into a huge unsigned reading in the cast below.
  if (t.sec < 0) return {};
  return {static_cast<uint64_t>(t.sec) * 1'000'000 + t.nsec / 1000, 0};
}

Result<HybridClock, Refusal> HybridClock::advance(uint64_t p) const {
  // A reading that stalls or runs backwards keeps the old physical part: {100, 3} advanced at 90
  // gives {100, 4}, at 101 {101, 0}.
  if (p > physical) return HybridClock{p, 0};
  auto l = next_count(logical);
  if (!l) return err(l.error());
  return HybridClock{physical, *l};
}

Result<HybridClock, Refusal> HybridClock::merge(const HybridClock& received, uint64_t p) const {
  const uint64_t m = std::max({physical, received.physical, p});
  uint64_t base = 0;
  // The count continues from whichever clocks hold the largest reading, so the result exceeds
  // both: {100, 3} merged with {100, 7} at 90 gives {100, 8}.
  if (m == physical && m == received.physical) base = std::max(logical, received.logical);
  else if (m == physical) base = logical;
  else if (m == received.physical) base = received.logical;
  else return HybridClock{m, 0};
  auto l = next_count(base);
  if (!l) return err(l.error());
  return HybridClock{m, *l};
}

// Rotating keeps equal small parts from cancelling: {5, 5} does not hash to 0.
uint64_t HybridClock::hash() const noexcept { return physical ^ ((logical << 32) | (logical >> 32)); }

std::optional<Refusal> VectorClock::refuse_node(uint64_t node) {
  if (node >= kNodes)
    return Refusal::value("a causal clock counts for " + std::to_string(kNodes) + " participants, numbered from zero");
  return std::nullopt;
}

Result<VectorClock, Refusal> VectorClock::tick(uint64_t node) const {
  // This must precede the lookup, as node indexes the array directly.
  if (auto refused = refuse_node(node)) return err(std::move(*refused));
  auto c = next_count(counts[node]);
  if (!c) return err(c.error());
  VectorClock out = *this;
  out.counts[node] = *c;
  return out;
}

VectorClock VectorClock::merge(const VectorClock& other) const noexcept {
  VectorClock out;
  // No count is raised here; a receiver that counts the receipt as an event ticks separately.
  for (uint64_t i = 0; i < kNodes; ++i) out.counts[i] = std::max(counts[i], other.counts[i]);
  return out;
}

VectorClock::Order VectorClock::compare(const VectorClock& other) const noexcept {
  bool less = false;
  bool greater = false;
  for (uint64_t i = 0; i < kNodes; ++i) {
    // Counts 1,0 against 0,1 set both flags, hence concurrent; 1,0 against 1,2 sets only less.
    less |= counts[i] < other.counts[i];
    greater |= counts[i] > other.counts[i];
  }
  if (less && greater) return Order::Concurrent;
  if (less) return Order::Before;
  if (greater) return Order::After;
  return Order::Equal;
}

const char* order_name(VectorClock::Order order) noexcept {
  static constexpr const char* kNames[] = {"concurrent", "before", "equal", "after"};
  // Order runs from -2 to 1, so adding 2 gives indexes 0 to 3; the names must keep that order.
  return kNames[static_cast<int>(order) + 2];
}

}  // namespace qz::cells
