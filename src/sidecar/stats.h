// What the sidecar has drained from one registered object: the snapshot a
// node thread publishes after each pass that drained something, and the
// tallies one pass folds into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/platform.h"
#include "core/observation.h"

namespace qz::sidecar {

// Kinds 0 to 6 are counted apart; every kind of 7 and above shares row 7.
inline constexpr std::size_t kKindRows = 8;
inline constexpr std::size_t kTrackedThreadsPerKind = 4;
// A distinct count of this value means "more than kTrackedThreadsPerKind".
inline constexpr uint8_t kManyThreads = kTrackedThreadsPerKind + 1;

inline constexpr std::size_t kind_row(uint64_t kind) noexcept {
  return kind < kKindRows - 1 ? static_cast<std::size_t>(kind) : kKindRows - 1;
}

// One snapshot. Written only by the node thread that owns the registration;
// readers get whole copies. Every sum and count saturates instead of wrapping.
// All zero for a fresh registration.
struct InstanceStats {
  // Per kind row, the first four distinct producer thread numbers seen, in
  // arrival order; 0 marks a place no thread has filled.
  uint32_t thread_ids[kKindRows][kTrackedThreadsPerKind];
  uint64_t op_kind_counts[kKindRows];
  uint64_t ops_observed;
  uint64_t total_latency_ticks;
  uint64_t contention_ops;
  // Microseconds from registration to the last pass that drained something.
  uint64_t last_drain_us;
  // Passes whose policy answered a tag other than the current one.
  uint64_t migrations_triggered;
  // Per kind row, distinct producer threads seen: 0 to kManyThreads.
  uint8_t distinct_counts[kKindRows];

  // The eight per-kind counts summed (saturating).
  uint64_t op_kind_total() const noexcept;
  // The count of kind's row over the sum of the rows of `total_kinds`, each
  // entry adding its row once; 0.0 while that sum is 0.
  double ratio_of(uint64_t kind, std::span<const uint64_t> total_kinds) const noexcept;
  // contention_ops / ops_observed; 0.0 before any observation.
  double contention_rate() const noexcept;
  // total_latency_ticks / ops_observed rounded down; 0 before any observation.
  uint64_t average_latency_ticks() const noexcept;
  uint8_t distinct_threads_for(uint64_t kind) const noexcept { return distinct_counts[kind_row(kind)]; }
  bool is_multi_thread_for(uint64_t kind) const noexcept { return distinct_threads_for(kind) >= 2; }
};
static_assert(std::is_trivially_copyable_v<InstanceStats>);
static_assert(std::is_standard_layout_v<InstanceStats>);
static_assert(offsetof(InstanceStats, thread_ids) == 0);
static_assert(offsetof(InstanceStats, op_kind_counts) == 128);
static_assert(offsetof(InstanceStats, ops_observed) == 192);
static_assert(offsetof(InstanceStats, total_latency_ticks) == 200);
static_assert(offsetof(InstanceStats, contention_ops) == 208);
static_assert(offsetof(InstanceStats, last_drain_us) == 216);
static_assert(offsetof(InstanceStats, migrations_triggered) == 224);
static_assert(offsetof(InstanceStats, distinct_counts) == 232);
static_assert(sizeof(InstanceStats) == 240);

// Whole microseconds from `since` to `now`, rounded down; 0 when `now` reads
// earlier than `since`. What `last_drain_us` records.
uint64_t micros_between(const platform::MonoTime& since, const platform::MonoTime& now) noexcept;

inline uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The local tallies of one drain of one registration.
class DrainTally {
 public:
  // At most this many distinct (kind, thread) pairs are kept per drain.
  static constexpr std::size_t kMaxPairs = 32;

  void add(const OpEvent& event) noexcept;
  uint64_t events() const noexcept { return events_; }
  // Adds the tallies into `stats` (counts, sums and distinct threads);
  // leaves last_drain_us and migrations_triggered alone.
  void fold_into(InstanceStats& stats) const noexcept;

 private:
  struct Pair {
    uint16_t kind;
    uint32_t thread;
  };
  uint64_t per_kind_[kKindRows] = {};
  uint64_t events_ = 0;
  uint64_t latency_ = 0;
  uint64_t contended_ = 0;
  Pair pairs_[kMaxPairs] = {};
  std::size_t pair_count_ = 0;
};

}  // namespace qz::sidecar
