// Folding drained events into statistics, the statistics' derived figures,
// and the processor-package lookup the sidecar picks its node with.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpu_node.h"
#include "platform/platform.h"
#include "sidecar/stats.h"

namespace qz::sidecar {
namespace {

// These events go straight to the tally without passing through a ring, so no push fills in the
// caller's number: the thread number is set by hand, and a 0 stays 0.
OpEvent event(uint16_t kind, uint32_t thread, uint16_t flags = 0, uint64_t latency = 0) {
  OpEvent e = OpEvent::of(kind, flags, latency);
  e.thread_number = thread;
  return e;
}

// The whole list goes through one tally, as one drain would. The statistics are taken by value, so
// handing in an earlier result plays a later drain on top of it.
InstanceStats fold(const std::vector<OpEvent>& events, InstanceStats stats = InstanceStats{}) {
  DrainTally tally;
  for (const OpEvent& e : events) tally.add(e);
  tally.fold_into(stats);
  return stats;
}

TEST(StatsFold, KindsRowsLatencyAndFlags) {
  InstanceStats s = fold({
      event(0, 1), event(3, 1, kFlagContended, 10), event(3, 1, kFlagContended, 10), event(6, 1, kFlagEmpty, 5),
      event(7, 1), event(8, 1), event(200, 1), event(65535, 1, kFlagContended | kFlagEmpty),
  });
  // Row 7 takes kind 7 and all higher kinds, here 7, 8, 200 and 65535, which makes 4. Kind 3 came
  // twice. The latencies add to 10 + 10 + 5 = 25.
  const uint64_t rows[kKindRows] = {1, 0, 0, 2, 0, 0, 1, 4};
  for (size_t r = 0; r < kKindRows; ++r) EXPECT_EQ(s.op_kind_counts[r], rows[r]) << "row " << r;
  EXPECT_EQ(s.ops_observed, 8u);
  EXPECT_EQ(s.total_latency_ticks, 25u);
  EXPECT_EQ(s.contention_ops, 3u);  // the empty flag counts nowhere
  EXPECT_EQ(s.distinct_counts[3], 1);
  EXPECT_EQ(s.distinct_counts[7], 1);  // 7, 8, 200, 65535 from one thread: one thread in row 7
  EXPECT_EQ(s.distinct_counts[1], 0);
  // Folding touches neither the drain time nor the migration count, so both keep the zeros they
  // started with.
  EXPECT_EQ(s.last_drain_us, 0u);
  EXPECT_EQ(s.migrations_triggered, 0u);
}

TEST(StatsFold, DistinctThreadsKeepFirstFourInArrivalOrderThenSaturate) {
  // Thread 0 never counts; repeats count once.
  InstanceStats s = fold({event(1, 40), event(1, 0), event(1, 40), event(1, 10), event(1, 30)});
  // The arrivals 40, 0, 40, 10, 30 leave 40, 10, 30; the unused fourth place reads 0, which is why
  // thread 0 can't be counted.
  EXPECT_EQ(s.distinct_counts[1], 3);
  EXPECT_EQ(std::vector<uint32_t>(s.thread_ids[1], s.thread_ids[1] + 4), (std::vector<uint32_t>{40, 10, 30, 0}));

  // A later drain adds only threads the row has not seen.
  s = fold({event(1, 10), event(1, 20)}, s);
  EXPECT_EQ(s.distinct_counts[1], 4);
  EXPECT_EQ(std::vector<uint32_t>(s.thread_ids[1], s.thread_ids[1] + 4), (std::vector<uint32_t>{40, 10, 30, 20}));
  EXPECT_FALSE(s.is_multi_thread_for(2));
  EXPECT_TRUE(s.is_multi_thread_for(1));

  // A fifth thread marks "more than four"; further ones change nothing.
  s = fold({event(1, 50), event(1, 60)}, s);
  s = fold({event(1, 70)}, s);
  // The mark replaces the count once a fifth thread shows up, and the four stored numbers stay as
  // they were. Seven threads have used the row by now, yet distinct_threads_for still answers 5,
  // meaning five or more.
  EXPECT_EQ(s.distinct_counts[1], kManyThreads);
  EXPECT_EQ(std::vector<uint32_t>(s.thread_ids[1], s.thread_ids[1] + 4), (std::vector<uint32_t>{40, 10, 30, 20}));
  EXPECT_EQ(s.distinct_threads_for(1), 5);
}

TEST(StatsFold, SumsSaturateInsteadOfWrapping) {
  InstanceStats s{};
  // Each field starts at or just below the top, so two more events pass it. Wrapping would turn
  // this row into 0.
  s.op_kind_counts[2] = UINT64_MAX - 1;
  s.ops_observed = UINT64_MAX;
  s.total_latency_ticks = UINT64_MAX - 5;
  s.contention_ops = UINT64_MAX;
  // The two latencies overflow between themselves, 100 + UINT64_MAX, before the old total is
  // added, so saturating only in the last addition would not be enough.
  s = fold({event(2, 1, kFlagContended, 100), event(2, 1, kFlagContended, UINT64_MAX)}, s);
  EXPECT_EQ(s.op_kind_counts[2], UINT64_MAX);
  EXPECT_EQ(s.ops_observed, UINT64_MAX);
  EXPECT_EQ(s.total_latency_ticks, UINT64_MAX);
  EXPECT_EQ(s.contention_ops, UINT64_MAX);
  EXPECT_EQ(s.op_kind_total(), UINT64_MAX);
}

// The row of `kind` is divided by the sum of the rows that `totals` names, one addition for each
// entry in the list.
struct RatioCase {
  uint64_t kind;
  std::vector<uint64_t> totals;
  double expected;
};

class StatsRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(StatsRatio, RatioOfAddsEachListedRowOnce) {
  InstanceStats s{};
  s.op_kind_counts[1] = 3;
  s.op_kind_counts[2] = 1;
  s.op_kind_counts[7] = 4;
  const RatioCase& c = GetParam();
  EXPECT_DOUBLE_EQ(s.ratio_of(c.kind, c.totals), c.expected);
}

// With rows 1, 2 and 7 holding 3, 1 and 4, the first case is 3 / (3 + 1). In the last, kinds 9, 7
// and 300 all read row 7, giving 4 / (4 + 4 + 3). An empty list or a zero sum answers 0 instead of
// dividing by zero.
INSTANTIATE_TEST_SUITE_P(Cases, StatsRatio,
                         ::testing::Values(RatioCase{1, {1, 2}, 0.75}, RatioCase{1, {}, 0.0},
                                           RatioCase{1, {3, 4}, 0.0},   // rows that sum to 0
                                           RatioCase{2, {1}, 1.0 / 3},  // the kind need not be listed
                                           RatioCase{1, {1, 1}, 0.5},   // a repeated kind adds twice
                                           RatioCase{9, {7, 300, 1}, 4.0 / 11}));

TEST(StatsFigures, RatesAndAveragesBeforeAndAfterObservations) {
  InstanceStats s{};
  // Nothing has been observed yet, so both figures must answer 0 without dividing by the zero
  // count.
  EXPECT_EQ(s.contention_rate(), 0.0);
  EXPECT_EQ(s.average_latency_ticks(), 0u);
  EXPECT_EQ(s.op_kind_total(), 0u);
  s.ops_observed = 3;
  s.contention_ops = 1;
  s.total_latency_ticks = 20;
  s.op_kind_counts[0] = 1;
  s.op_kind_counts[7] = 2;
  EXPECT_DOUBLE_EQ(s.contention_rate(), 1.0 / 3);
  EXPECT_EQ(s.average_latency_ticks(), 6u);  // rounded down
  EXPECT_EQ(s.op_kind_total(), 3u);
  s.distinct_counts[7] = 2;
  EXPECT_EQ(s.distinct_threads_for(9), 2);
  EXPECT_TRUE(s.is_multi_thread_for(65535));
}

TEST(StatsFigures, DrainMicrosecondsRoundDownAndNeverGoBack) {
  struct Case {
    platform::MonoTime since, now;
    uint64_t us;
  };
  // The borrowing case is 1,000,000,100 - 600 = 999,999,500 ns, which rounds down to 999,999 us. A
  // clock that reads earlier must give 0, since an unsigned difference would come out enormous.
  for (const Case& c : {
           Case{{5, 0}, {5, 999}, 0},
           Case{{5, 0}, {5, 1000}, 1},
           Case{{0, 600}, {1, 100}, 999'999},  // the nanoseconds borrow from the seconds
           Case{{1, 999'999'999}, {2, 0}, 0},
           Case{{3, 0}, {10, 250'000}, 7'000'250},
           Case{{2, 0}, {1, 999'999'999}, 0},  // the clock reads earlier
           Case{{2, 500}, {2, 400}, 0},
       }) {
    EXPECT_EQ(micros_between(c.since, c.now), c.us)
        << c.since.sec << "." << c.since.nsec << " -> " << c.now.sec << "." << c.now.nsec;
  }
}

// ---------------------------------------------------------------- node lookup

TEST(NodeLookup, StatProcessorFieldCountsFromAfterTheCommandName) {
  // Fields 3 to 52 after the name; field 39 (the processor) is 5 here.
  std::string tail;
  // Every other field holds its own number, so a count that is off by one would answer 38 or 40
  // and be noticed.
  for (int field = 3; field <= 52; ++field) tail += " " + std::to_string(field == 39 ? 5 : field);
  // The command name may itself hold spaces and parentheses, so fields must be counted from the
  // last closing one.
  EXPECT_EQ(platform::stat_processor_field("1234 (a) (b)" + tail + "\n"), 5u);
  EXPECT_EQ(platform::stat_processor_field("1234 (plain)" + tail), 5u);
  EXPECT_EQ(platform::stat_processor_field("1234 (short) S 1 2 3"), std::nullopt);
  EXPECT_EQ(platform::stat_processor_field("no parenthesis" + tail), std::nullopt);
}

TEST(NodeLookup, DecimalParsing) {
  EXPECT_EQ(platform::parse_decimal_u32(" 1\n"), 1u);
  EXPECT_EQ(platform::parse_decimal_u32("+2"), 2u);
  EXPECT_EQ(platform::parse_decimal_u32("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit top, and the twenty nines do not fit in 64 bits either, so a
  // parser that overflowed on the way would show here.
  for (const char* bad : {"", " \n", "+", "-1", "1x", "4294967296", "99999999999999999999"})
    EXPECT_EQ(platform::parse_decimal_u32(bad), std::nullopt) << '"' << bad << '"';
}

TEST(NodeLookup, ThisMachineAnswersAPackageOfOneOfItsProcessors) {
  uint32_t node = platform::node_of_current_cpu();
  // The right answer depends on the machine, so the test only bounds it: packages numbered from 0,
  // each with a processor, stay below the processor count.
  EXPECT_LT(node, platform::processor_count());
}

}  // namespace
}  // namespace qz::sidecar
