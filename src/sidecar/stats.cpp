/*
 * Turns drained events into running statistics in two steps. A DrainTally first gathers one pass
 * in local storage through add, then fold_into merges it into an InstanceStats, whose ratio, rate
 * and average are computed on demand from the stored sums. Folding adds and never clears the
 * tally, so folding the same one twice would count its events twice.
 */
#include "sidecar/stats.h"

namespace qz::sidecar {

uint64_t micros_between(const platform::MonoTime& since, const platform::MonoTime& now) noexcept {
  int64_t sec = now.sec - since.sec;
  int64_t nsec = now.nsec - since.nsec;
  if (nsec < 0) {  // borrow a second, so the nanoseconds round down, not toward zero
    nsec += 1'000'000'000;
    sec -= 1;
  }
  // Tested after the borrow, so a `now` earlier by mere nanoseconds also gives 0. From 5.9 s to
  // 6.1 s, the borrow leaves 0 s and 200,000,000 ns: 200,000 microseconds.
  if (sec < 0) return 0;
  return static_cast<uint64_t>(sec) * 1'000'000 + static_cast<uint64_t>(nsec) / 1000;
}

uint64_t InstanceStats::op_kind_total() const noexcept {
  uint64_t total = 0;
  for (uint64_t count : op_kind_counts) total = saturating_add(total, count);
  return total;
}

double InstanceStats::ratio_of(uint64_t kind, std::span<const uint64_t> total_kinds) const noexcept {
  unsigned __int128 sum = 0;  // a repeated kind may add a row many times
  for (uint64_t k : total_kinds) sum += op_kind_counts[kind_row(k)];
  if (sum == 0) return 0.0;
  return static_cast<double>(op_kind_counts[kind_row(kind)]) / static_cast<double>(sum);
}

double InstanceStats::contention_rate() const noexcept {
  if (ops_observed == 0) return 0.0;
  return static_cast<double>(contention_ops) / static_cast<double>(ops_observed);
}

uint64_t InstanceStats::average_latency_ticks() const noexcept {
  return ops_observed == 0 ? 0 : total_latency_ticks / ops_observed;
}

void DrainTally::add(const OpEvent& event) noexcept {
  std::size_t row = kind_row(event.kind);
  per_kind_[row] = saturating_add(per_kind_[row], 1);
  events_ = saturating_add(events_, 1);
  latency_ = saturating_add(latency_, event.latency);
  contended_ = saturating_add(contended_, event.flags & kFlagContended);
  // The sums above already include this event; a full table only stops new threads being noted.
  // Thread number 0 is skipped because it marks an empty place in thread_ids.
  if (pair_count_ >= kMaxPairs || event.thread_number == 0) return;
  for (std::size_t i = 0; i < pair_count_; ++i)
    if (pairs_[i].kind == event.kind && pairs_[i].thread == event.thread_number) return;
  pairs_[pair_count_++] = Pair{event.kind, event.thread_number};
}

void DrainTally::fold_into(InstanceStats& stats) const noexcept {
  for (std::size_t row = 0; row < kKindRows; ++row)
    stats.op_kind_counts[row] = saturating_add(stats.op_kind_counts[row], per_kind_[row]);
  stats.ops_observed = saturating_add(stats.ops_observed, events_);
  stats.total_latency_ticks = saturating_add(stats.total_latency_ticks, latency_);
  stats.contention_ops = saturating_add(stats.contention_ops, contended_);

  for (std::size_t i = 0; i < pair_count_; ++i) {
    std::size_t row = kind_row(pairs_[i].kind);
    uint8_t& count = stats.distinct_counts[row];
    // Also keeps the scan below inside the row: a count of 5 would read past its four ids.
    if (count >= kManyThreads) continue;
    uint32_t* ids = stats.thread_ids[row];
    bool known = false;
    for (uint8_t j = 0; j < count; ++j) known = known || ids[j] == pairs_[i].thread;
    // Pairs hold the raw kind, so one thread using kinds 7 and 9 arrives here twice for row 7.
    if (known) continue;
    if (count == kTrackedThreadsPerKind) {
      count = kManyThreads;
    } else {
      ids[count] = pairs_[i].thread;
      count = static_cast<uint8_t>(count + 1);
    }
  }
}

}  // namespace qz::sidecar
