// The path sensors' states and operations, fed from C++ alone as the link's
// receivers feed them: check figures, the bounds of each estimate, and
// hostile inputs (times at the ends of the range, gaps of any length).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "shared/sensors/capacity.h"
#include "shared/sensors/loss.h"
#include "shared/sensors/periodicity.h"
#include "shared/sensors/recent_ring.h"
#include "shared/sensors/timing.h"

namespace qz::sensors {
namespace {

// Feeds made-up times, delays, byte counts and losses into the path estimators and compares their
// answers with figures that can be worked out by hand. An estimator here is a plain state struct
// plus operations that take it as an argument: the observe and classify calls change the state,
// and the query calls read an estimate from it. Samples are fed in arrival order, since spacing,
// gaps and filters depend on what came before. The refuse calls stand apart from feeding: they
// take a bare value and return a reason when it is not acceptable. Tests build their own states,
// so no result leaks from one to the next, and the last test relies on the same separation between
// threads.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------- RecentRing

TEST(RecentRing, KeepsTheLastValuesOldestFirst) {
  RecentRing<int> r(5);
  // Thirteen pushes into five places go round the ring more than twice and stop partway through,
  // so reading in storage order would not give 8 to 12.
  for (int i = 0; i < 13; ++i) r.push(i);
  ASSERT_EQ(r.size(), 5u);
  std::vector<int> seen;
  r.for_each([&](int v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{8, 9, 10, 11, 12}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r[i], static_cast<int>(8 + i));
  EXPECT_EQ(r.newest(), 12);
  r.clear();
  r.push(7);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], 7);
  // Filling takes the ring from one value to its full limit, so the push that follows must drop
  // the oldest 3 and leave the size at 5.
  r.fill(3);
  EXPECT_EQ(r.size(), 5u);
  r.push(4);
  EXPECT_EQ(r[0], 3);
  EXPECT_EQ(r.newest(), 4);
}

TEST(RecentRing, AHugeLimitAllocatesOnlyWhatIsFed) {
  // The limit is a bound, not a reservation: storage for 2^64 - 1 doubles could not be allocated,
  // so the ring has to grow with its pushes.
  RecentRing<double> r(kMax);
  for (int i = 0; i < 100; ++i) r.push(i);
  EXPECT_EQ(r.size(), 100u);
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r.newest(), 99.0);
}

// ---------------------------------------------------------------- Timing

TEST(Timing, SpacingJitterAndTrendOfAConstantDelay) {
  TimingState s;
  Timing::observe_core(s, 0, 100);
  // One arrival has no predecessor, so there is no spacing to average yet.
  EXPECT_EQ(s.spacing, 0.0);
  Timing::observe_core(s, 1000, 1100);
  // The average moves a sixteenth of the way to each new spacing: 1000 / 16 = 62.5, then 62.5 +
  // (1000 - 62.5) / 16 = 121.09375. These are exact binary fractions, hence the exact comparison.
  EXPECT_EQ(s.spacing, 62.5);
  Timing::observe_core(s, 2000, 2100);
  EXPECT_EQ(s.spacing, 121.09375);
  EXPECT_EQ(s.jitter, 0.0);
  EXPECT_EQ(Timing::trend(s), 0.0);
}

TEST(Timing, HullExampleSeparatesSkewFromTrend) {
  TimingState s;
  // Pairs are send time, then receive time. With x counted from the first arrival, the points (x,
  // delay) are (0, 100), (1000, 90), (2000, 120) and (3000, 100).
  const uint64_t samples[][2] = {{9900, 10000}, {10910, 11000}, {11880, 12000}, {12900, 13000}};
  for (auto& p : samples) Timing::observe_core(s, p[0], p[1]);
  // The lower hull of those points skips (2000, 120). Its edge from (1000, 90) to (3000, 100)
  // rises 10 over 2000, which is the skew of 0.005.
  EXPECT_NEAR(Timing::clock_skew(s), 0.005, 1e-15);
  // This is the least-squares slope over the four points: 15,000 / 5,000,000 = 0.003. Taking the
  // skew of 0.005 from it leaves the debiased -0.002.
  EXPECT_NEAR(Timing::trend(s), 0.003, 1e-15);
  EXPECT_NEAR(Timing::trend_debiased(s), -0.002, 1e-15);
}

TEST(Timing, ALinearDelayIsAllSkew) {
  TimingState s;
  // Sends are 990 apart and arrivals 1000 apart, so the delay grows by 10 for every 1000 of
  // receive time: a slope of 0.01.
  for (uint64_t i = 0; i < 50; ++i) Timing::observe_core(s, 100'000 + 1000 * i - 10 * i, 100'000 + 1000 * i);
  EXPECT_NEAR(Timing::trend(s), 0.01, 1e-12);
  EXPECT_NEAR(Timing::clock_skew(s), 0.01, 1e-12);
  EXPECT_NEAR(Timing::trend_debiased(s), 0.0, 1e-12);
  // Delays that rise and fall around a constant: no drift.
  TimingState wave;
  // The delay returns to its minimum of 500 every seventh sample, so the lower hull is flat but
  // for its tail: sample 196 is the last at 500, and 199 ends at 539.
  for (uint64_t i = 0; i < 200; ++i) Timing::observe_core(wave, 1000 * i, 1000 * i + 500 + (i % 7) * 13);
  EXPECT_NEAR(Timing::clock_skew(wave), 0.0, 1e-3);
}

TEST(Timing, TooFewSamplesAnswerZero) {
  TimingState s;
  EXPECT_EQ(Timing::trend(s), 0.0);
  Timing::observe_core(s, 0, 5);
  EXPECT_EQ(Timing::trend(s), 0.0);
  Timing::observe_core(s, 10, 40);
  // Delays of 5 and 30, received 35 apart, already give a slope. Two points are enough for the
  // trend but not for the skew.
  EXPECT_NE(Timing::trend(s), 0.0);
  EXPECT_EQ(Timing::clock_skew(s), 0.0);  // two samples
  EXPECT_FALSE(Timing::refuse_window(2).has_value());
  for (uint64_t w : {0u, 1u}) {
    auto r = Timing::refuse_window(w);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "a window covers at least two items");
  }
}

TEST(Timing, AWindowOfTwoUsesTheLastTwoSamples) {
  TimingState s(2);
  Timing::observe_core(s, 0, 0);
  Timing::observe_core(s, 1000, 1500);
  Timing::observe_core(s, 2000, 2600);  // last two: delay 500 -> 600 over 1100
  EXPECT_EQ(s.trend_window.size(), 2u);
  EXPECT_NEAR(Timing::trend(s), 100.0 / 1100.0, 1e-15);
  // The skew history has a length of its own. A window of two still keeps 256 samples, far more
  // than the window itself.
  EXPECT_EQ(s.history_length, 256u);
}

TEST(Timing, HistoryLengthSaturates) {
  // A window of 64 gives a history of sixteen times that. The same factor on kMax / 8 would pass
  // 2^64, so the length stops at kMax instead of wrapping to a small number.
  EXPECT_EQ(TimingState(64).history_length, 1024u);
  EXPECT_EQ(TimingState(kMax).history_length, kMax);
  EXPECT_EQ(TimingState(kMax / 8).history_length, kMax);
  TimingState big(kMax);
  // The delay is 3 throughout, so the trend is 0 however long the window. The 300 entries show
  // that the window holds what was fed rather than its limit.
  for (uint64_t i = 0; i < 300; ++i) Timing::observe_core(big, i * 10, i * 10 + 3);
  EXPECT_EQ(big.trend_window.size(), 300u);
  EXPECT_EQ(Timing::trend(big), 0.0);
}

TEST(Timing, AReceiveTimeThatGoesBackIsASpacingOfZero) {
  TimingState s;
  Timing::observe_core(s, 0, 5000);
  Timing::observe_core(s, 1000, 4000);  // arrives "earlier"
  // The receive step of -1000 counts as 0. In unsigned arithmetic it would wrap to nearly 2^64 and
  // swamp the average.
  EXPECT_EQ(s.spacing, 0.0);
  EXPECT_EQ(s.jitter, 2000.0 / 16);  // |(-1000) - 1000|
  // x goes negative: (0, 5000) then (-1000, 3000): a slope of 2.
  EXPECT_NEAR(Timing::trend(s), 2.0, 1e-12);
  EXPECT_TRUE(std::isfinite(Timing::clock_skew(s)));
}

TEST(Timing, TimesAtTheTopOfTheRangeStayExact) {
  TimingState s;
  // Doubles just below 2^64 lie 2048 apart, so a delay of 100 survives only if the times are
  // subtracted as integers before conversion. The largest time used, base + 2000, still fits.
  const uint64_t base = kMax - 10'000;
  Timing::observe_core(s, base - 100, base);
  Timing::observe_core(s, base + 900, base + 1000);
  Timing::observe_core(s, base + 1900, base + 2000);
  EXPECT_EQ(s.spacing, 121.09375);
  EXPECT_EQ(s.jitter, 0.0);
  EXPECT_EQ(s.trend_window.newest().delay, 100.0);
  EXPECT_EQ(Timing::trend(s), 0.0);
  // Send times from another epoch: the delay is the exact signed difference.
  TimingState apart;
  // The difference is -(2^64 - 1), which does not fit a signed 64-bit integer. The sign and the
  // magnitude have to be handled apart.
  Timing::observe_core(apart, kMax, 0);
  EXPECT_EQ(apart.trend_window.newest().delay, -static_cast<double>(kMax));
}

// ---------------------------------------------------------------- Periodicity

TEST(Periodicity, FindsAnEightSecondBeat) {
  PeriodicityState s;
  // Five samples fall in each half-second bin, so a bin with a beat averages (1000 + 4 * 10) / 5 =
  // 208 against 10 elsewhere. The sample at 60 s closes the 120th bin.
  for (uint64_t t = 0; t <= 60'000'000; t += 100'000)
    Periodicity::observe_core(s, t, t % 8'000'000 == 0 ? 1000.0 : 10.0);
  auto beat = Periodicity::estimate_period(s);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->period_seconds, 8.0);
  // Beats fall in bins 0, 16, ... 112, and seven of the eight have a partner 16 bins later. With
  // the mean removed and the sum divided by the variance sum over all 120 bins, this gives about
  // 6.529 / 7.467 = 0.874.
  EXPECT_NEAR(beat->strength, 0.874, 5e-4);
  auto next = Periodicity::seconds_to_next(s);
  ASSERT_TRUE(next.has_value());
  // The last beat was at 56 s, so the next is due at 64 s. Counted from 59.5 s, where the newest
  // closed bin starts, that is 4.5 s.
  EXPECT_EQ(*next, 4.5);
}

TEST(Periodicity, NoBeatWithoutSpreadOrBeforeEightSeconds) {
  PeriodicityState flat;
  for (uint64_t t = 0; t <= 30'000'000; t += 100'000) Periodicity::observe_core(flat, t, 10.0);
  // Equal bins have no variance to divide by, so there is no answer rather than a strength of 0 or
  // NaN.
  EXPECT_FALSE(Periodicity::estimate_period(flat).has_value());
  EXPECT_FALSE(Periodicity::seconds_to_next(flat).has_value());
  PeriodicityState young;
  for (uint64_t t = 0; t < 8'000'000; t += 100'000)
    Periodicity::observe_core(young, t, t % 2'000'000 == 0 ? 1000.0 : 10.0);
  // The last sample is at 7.9 s, which leaves 15 bins closed and the sixteenth still open. The
  // beat of 2 s is there but is not reported yet.
  EXPECT_LT(young.bins.size(), 16u);
  EXPECT_FALSE(Periodicity::estimate_period(young).has_value());
  EXPECT_FALSE(Periodicity::seconds_to_next(young).has_value());
}

TEST(Periodicity, AGapCarriesTheClosedValueForward) {
  PeriodicityState s;
  Periodicity::observe_core(s, 0, 10.0);
  Periodicity::observe_core(s, 100'000, 20.0);
  Periodicity::observe_core(s, 3'000'000, 99.0);  // six bins: one mean, five carried
  ASSERT_EQ(s.bins.size(), 6u);
  // The closed bin holds the mean of 10 and 20. The five empty bins repeat 15 rather than 0, which
  // would look like a drop in the delay; the 99 belongs to the bin just opened.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.bins[i], 15.0);
  EXPECT_EQ(s.open_bin_start, 3'000'000u);
  EXPECT_EQ(s.open_bin_sum, 99.0);
  EXPECT_EQ(s.open_bin_count, 1u);
  // An earlier time lands in the open bin.
  Periodicity::observe_core(s, 5, 1.0);
  EXPECT_EQ(s.open_bin_count, 2u);
}

TEST(Periodicity, AnyGapIsOneStep) {
  PeriodicityState s;
  Periodicity::observe_core(s, 0, 4.0);
  // A million carried bins, and then the largest gap the range allows.
  Periodicity::observe_core(s, 500'000'000'000, 8.0);
  EXPECT_EQ(s.bins.size(), 120u);
  EXPECT_EQ(s.bins[0], 4.0);
  EXPECT_EQ(s.open_bin_start, 500'000'000'000u);
  const uint64_t last = Periodicity::kTimeLimit - 1;
  Periodicity::observe_core(s, last, 6.0);
  EXPECT_EQ(s.bins.newest(), 8.0);
  EXPECT_LE(s.open_bin_start, last);
  // The limit is 2^64 - 1,000,000, which is two bin widths below the top. An open bin that starts
  // below it can therefore have its end computed without wrapping.
  EXPECT_GT(s.open_bin_start + Periodicity::kBinMicroseconds, last);
  // Times past the limit are outside the range: ignored, never wrapped.
  const auto before = s.open_bin_start;
  Periodicity::observe_core(s, kMax, 1.0);
  EXPECT_EQ(s.open_bin_start, before);
}

TEST(Periodicity, RefusesBadSamples) {
  EXPECT_FALSE(Periodicity::refuse_sample(0.0, 0).has_value());
  // Negative zero compares equal to zero, so it passes as a delay that is not negative. A test of
  // the sign bit would refuse it.
  EXPECT_FALSE(Periodicity::refuse_sample(-0.0, Periodicity::kTimeLimit - 1).has_value());
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = Periodicity::refuse_sample(bad, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, Refusal::Kind::Value);
    EXPECT_EQ(r->text, "a delay is a number of microseconds that is not negative");
  }
  auto r = Periodicity::refuse_sample(1.0, Periodicity::kTimeLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, Refusal::Kind::Overflow);
  EXPECT_EQ(r->text, "at_microseconds must be less than 18446744073708551616");
}

// ---------------------------------------------------------------- Capacity and Forecast

CapacityState pairs_of(std::initializer_list<double> dispersions, uint64_t probe_bytes = 1250) {
  // The default probe of 1250 bytes is 10,000 bits, so a dispersion of g microseconds stands for a
  // rate of 10,000 / g Mbit/s.
  CapacityState s(probe_bytes);
  double t = 0;
  for (double g : dispersions) {
    Capacity::observe_pair(s, 0, t);
    // Index 0 opens a pair and index 1 closes it. The pairs start 10,000 us apart, so with the
    // dispersions used here one pair ends before the next begins.
    Capacity::observe_pair(s, 1, t + g);
    t += 10'000;
  }
  return s;
}

TEST(Capacity, MedianPairRateAndAvailable) {
  EXPECT_EQ(wbest_link_capacity(pairs_of({100, 200, 400})), 50'000'000.0);
  // The median is taken over rates: 100, 50, 25 and 200 Mbit/s give (50 + 100) / 2 = 75. The
  // median dispersion of 150 us would give 66.7 instead.
  EXPECT_EQ(wbest_link_capacity(pairs_of({100, 200, 400, 50})), 75'000'000.0);
  EXPECT_FALSE(wbest_link_capacity(CapacityState()).has_value());

  // With R = 10 Mbit/s the cases follow C * (2 - C / R), held between 0 and C. C = 15 gives 15 *
  // 0.5 = 7.5; C = 30 gives -30, raised to 0; C = 5 gives 7.5, lowered to 5.
  struct Case {
    double dispersion;  // C = 10,000 bits / dispersion
    double expected;
  };
  // A train of 5 probes over 4,000 us: R = 10,000,000.
  for (Case c : {Case{10'000.0 / 15, 7'500'000.0}, Case{10'000.0 / 30, 0.0}, Case{10'000.0 / 5, 5'000'000.0}}) {
    CapacityState s = pairs_of({c.dispersion});
    // Five probes span four gaps, so the rate is 4 * 10,000 bits over 4,000 us. Counting five
    // probes would give 12.5 Mbit/s.
    for (int i = 0; i < 5; ++i) Capacity::observe_train(s, 1000.0 * i);
    EXPECT_EQ(Capacity::train_rate(s), 10'000'000.0);
    ASSERT_TRUE(Capacity::available(s).has_value());
    EXPECT_NEAR(*Capacity::available(s), c.expected, 1e-6);
  }
}

TEST(Capacity, PairsThatCannotCountAreDropped) {
  CapacityState s(1250);
  Capacity::observe_pair(s, 1, 5.0);  // a second with no first
  Capacity::observe_pair(s, 0, 10.0);
  Capacity::observe_pair(s, 2, 10.5);  // 0.5 us: too close
  Capacity::observe_pair(s, 0, 20.0);
  Capacity::observe_pair(s, 0, 30.0);  // the later first wins
  Capacity::observe_pair(s, 1, 130.0);
  EXPECT_EQ(s.dispersions.size(), 1u);
  // 130 - 30 = 100. Had the first at 20 been kept, the dispersion would be 110.
  EXPECT_EQ(s.dispersions[0], 100.0);
  Capacity::observe_train(s, 7.0);
  EXPECT_FALSE(Capacity::train_rate(s).has_value());
  // A second probe at the same time gives a span of 0, which cannot be divided by. The available
  // rate stays empty too, although a pair has already given a capacity.
  Capacity::observe_train(s, 7.0);
  EXPECT_FALSE(Capacity::train_rate(s).has_value());  // no span
  EXPECT_FALSE(Capacity::available(s).has_value());
  Capacity::reset(s);
  EXPECT_EQ(s.dispersions.size(), 0u);
  EXPECT_EQ(s.train_count, 0u);
  EXPECT_FALSE(s.pending_first.has_value());
  // A reset drops the measurements but keeps the probe size, which is configuration: 1250 * 8
  // bits.
  EXPECT_EQ(s.probe_bits, 10'000.0);
}

TEST(Capacity, KeepsTheMostRecentDispersions) {
  CapacityState s(1250);
  // Feeding ten more than the ring holds pushes out exactly the ten slow pairs, which came first.
  for (uint64_t i = 0; i < CapacityState::kMaxDispersions + 10; ++i) {
    Capacity::observe_pair(s, 0, 0.0);
    Capacity::observe_pair(s, 1, i < 10 ? 10'000.0 : 100.0);
  }
  EXPECT_EQ(s.dispersions.size(), CapacityState::kMaxDispersions);
  EXPECT_EQ(wbest_link_capacity(s), 100'000'000.0);  // the ten slow pairs aged out
}

TEST(Forecast, KalmanFigures) {
  ForecastState s;
  EXPECT_EQ(Forecast::next_rate(s), 0.0);
  Forecast::observe(s, 1000, 1.0);
  // The first measurement is taken whole as the mean: 1000 bytes in one second is 8000 bits per
  // second.
  EXPECT_EQ(Forecast::mean_rate(s), 8000.0);
  // The forecast sits below the mean by a margin for uncertainty. A second equal measurement
  // leaves the mean alone and narrows the margin, so the forecast rises to 4271.0.
  EXPECT_NEAR(Forecast::next_rate(s), 4163.2, 0.05);
  Forecast::observe(s, 1000, 1.0);
  EXPECT_EQ(Forecast::mean_rate(s), 8000.0);
  EXPECT_NEAR(s.variance, 1'138'604.65, 0.005);
  EXPECT_NEAR(Forecast::next_rate(s), 4271.0, 0.05);
  Forecast::observe(s, 2000, 1.0);
  // A measurement of 16,000 moves the mean by 3,771.9 of the 8,000 between them, a gain of about
  // 0.47.
  EXPECT_NEAR(Forecast::mean_rate(s), 11'771.9, 0.05);
  for (double bad : {0.0, -1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = Forecast::refuse_interval(bad);
    ASSERT_TRUE(r.has_value()) << bad;
    EXPECT_EQ(r->text, "an interval is a number of seconds above zero");
  }
}

TEST(Forecast, AnAbsurdRateLeavesTheFilterFinite) {
  ForecastState s;
  for (int i = 0; i < 5; ++i) {
    // Dividing by the smallest positive double overflows the rate to infinity. One such value in
    // the mean or variance would turn later updates into NaN, so the filter has to bound it. The
    // empty interval after it checks that the filter still works from there.
    Forecast::observe(s, kMax, std::numeric_limits<double>::denorm_min());
    Forecast::observe(s, 0, 1.0);
    EXPECT_TRUE(std::isfinite(Forecast::mean_rate(s)));
    EXPECT_TRUE(std::isfinite(Forecast::next_rate(s)));
  }
}

// 6,250 bytes over 50 ms: an interval at 1 Mbit/s.
constexpr uint64_t kMbitBytes = 6'250;
constexpr double kInterval = 0.05;
constexpr double kMbit = 1e6;

// One stream with a gap in it: a steady run, then empty intervals, after which the test feeds
// bytes again.
struct Pause {
  const char* name;
  int before;   // intervals at 1 Mbit/s
  int empties;  // then this many with no bytes
};

class ForecastPause : public ::testing::TestWithParam<Pause> {};

// Empty intervals before the first bytes start nothing; in a steady stream,
// however many, they pull the estimate down, and once bytes flow again it
// is above half the rate within three intervals and at it within ten.
TEST_P(ForecastPause, TheRateComesBackAfterIt) {
  const Pause p = GetParam();
  ForecastState s;
  for (int i = 0; i < p.before; ++i) Forecast::observe(s, kMbitBytes, kInterval);
  for (int i = 0; i < p.empties; ++i) Forecast::observe(s, 0, kInterval);
  if (p.before == 0) {
    // With no bytes seen yet, an empty interval is not taken as a first measurement of 0. The
    // filter stays unstarted, and the first real rate can set the mean.
    EXPECT_EQ(Forecast::mean_rate(s), 0.0);
    EXPECT_EQ(Forecast::next_rate(s), 0.0);
  } else {
    // This also holds for the case of a single empty interval, so one is enough to halve the
    // estimate.
    EXPECT_LT(Forecast::mean_rate(s), kMbit / 2);
  }
  for (int i = 0; i < 3; ++i) Forecast::observe(s, kMbitBytes, kInterval);
  EXPECT_GT(Forecast::mean_rate(s), kMbit / 2);
  // Seven more make ten intervals since the pause, where the mean must be within 1% of the rate.
  // After 100,000 empty intervals this fails if the variance has shrunk so far that new
  // measurements hardly count.
  for (int i = 0; i < 7; ++i) Forecast::observe(s, kMbitBytes, kInterval);
  EXPECT_NEAR(Forecast::mean_rate(s), kMbit, kMbit / 100);
  EXPECT_GT(Forecast::next_rate(s), kMbit / 2);
}

// The last argument turns the name field into the test's suffix, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Pauses, ForecastPause,
                         ::testing::Values(Pause{"BeforeTheFirstBytes", 0, 5}, Pause{"OneInterval", 50, 1},
                                           Pause{"TwentyIntervals", 50, 20}, Pause{"AHundredThousand", 50, 100'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes in one interval, then a gap of empty ones, over and over: the
// estimate stays with the traffic instead of sinking to 0 for good.
TEST(Forecast, OnAndOffTrafficKeepsAnEstimate) {
  for (int gap : {1, 3, 9}) {
    ForecastState s;
    for (int round = 0; round < 1000; ++round) {
      Forecast::observe(s, kMbitBytes, kInterval);
      for (int i = 0; i < gap; ++i) Forecast::observe(s, 0, kInterval);
    }
    // The round ends in empty intervals, so one busy interval is fed before the estimate is read.
    Forecast::observe(s, kMbitBytes, kInterval);
    // With a gap of 9 the long-run average is only 0.1 Mbit/s, so the bound of a quarter asks for
    // more than a plain average would give.
    EXPECT_GT(Forecast::mean_rate(s), kMbit / 4) << "gap " << gap;
  }
}

// A stream whose rate moves for good, down or up, by ten or a thousand
// times: within four intervals next_rate is within 10% of a stream's that
// always ran at the new rate. A rise is followed as fast as a drop: a rate
// past twice the estimate allows the drift that brings the estimate to it.
TEST(Forecast, ARateThatMovesForGoodIsFollowed) {
  struct Case {
    uint64_t from, to;  // bytes in each 50 ms interval
  } cases[] = {{kMbitBytes, 6}, {kMbitBytes, 625}, {625, kMbitBytes}, {6, kMbitBytes}};
  for (const Case& c : cases) {
    ForecastState always;
    // Sixty intervals at the new rate let the reference settle, so the comparison measures how far
    // the moved stream still lags.
    for (int i = 0; i < 60; ++i) Forecast::observe(always, c.to, kInterval);
    ForecastState moved;
    for (int i = 0; i < 30; ++i) Forecast::observe(moved, c.from, kInterval);
    for (int i = 0; i < 4; ++i) Forecast::observe(moved, c.to, kInterval);
    // The tolerance is a tenth of the new forecast, not of the old one. After the drop to 6 bytes,
    // or 960 bits per second, a small remainder of the old 1 Mbit/s would already fail.
    EXPECT_NEAR(Forecast::next_rate(moved), Forecast::next_rate(always), Forecast::next_rate(always) / 10)
        << c.from << " to " << c.to;
  }
}

// ---------------------------------------------------------------- LossBursts

LossBurstsState fed(const std::vector<bool>& losses) {
  LossBurstsState s;
  for (bool l : losses) LossBursts::observe(s, l);
  return s;
}

TEST(LossBursts, LoneAndBurstyLosses) {
  std::vector<bool> lone(1000);
  // Losses ten apart never touch, so their correlation comes out negative and is held at 0.
  // Entering is then the loss rate of 0.1 and leaving is 0.9, which makes the mean run 1 / 0.9 =
  // 1.11.
  for (size_t i = 0; i < lone.size(); i += 10) lone[i] = true;
  LossBurstsState a = fed(lone);
  auto fit = LossBursts::fit(a);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->entering, 0.1, 1e-12);
  EXPECT_NEAR(fit->leaving, 0.9, 1e-12);
  EXPECT_NEAR(*LossBursts::steady_loss(a), 0.1, 1e-12);
  EXPECT_NEAR(*LossBursts::mean_run_length(a), 1.11, 5e-3);

  std::vector<bool> runs;
  for (int c = 0; c < 10; ++c) {
    runs.insert(runs.end(), 10, true);
    runs.insert(runs.end(), 90, false);
  }
  LossBurstsState b = fed(runs);
  // A run of ten losses holds nine neighbouring pairs, and there are ten runs.
  EXPECT_EQ(b.loss_pairs, 90u);
  fit = LossBursts::fit(b);
  ASSERT_TRUE(fit.has_value());
  // Of 999 neighbouring pairs, 90 are both lost, or 0.0901. The correlation is (0.0901 - 0.01) /
  // 0.09 = 0.890, so entering is 0.1 * 0.110 = 0.011, leaving is 0.9 * 0.110 = 0.099, and the mean
  // run is 1 / 0.0991 = 10.09.
  EXPECT_NEAR(fit->entering, 0.011, 5e-4);
  EXPECT_NEAR(fit->leaving, 0.099, 5e-4);
  EXPECT_NEAR(*LossBursts::mean_run_length(b), 10.09, 5e-3);
  EXPECT_NEAR(*LossBursts::steady_loss(b), 0.1, 1e-12);
}

TEST(LossBursts, NotEnoughToSay) {
  std::vector<bool> few(99);
  // The two refusals have separate causes: here there are plenty of losses in too few packets, and
  // below, seven losses are too few although 200 packets were seen.
  for (size_t i = 0; i < 50; ++i) few[i * 2] = true;
  EXPECT_FALSE(LossBursts::fit(fed(few)).has_value());
  std::vector<bool> rare(200);
  for (size_t i = 0; i < 7; ++i) rare[i * 20] = true;
  EXPECT_FALSE(LossBursts::fit(fed(rare)).has_value());
  EXPECT_FALSE(LossBursts::fit(fed(std::vector<bool>(200, true))).has_value());  // p = 1
  std::vector<bool> all_but_first(200, true);
  all_but_first[0] = false;
  auto fit = LossBursts::fit(fed(all_but_first));
  ASSERT_TRUE(fit.has_value());  // p close to 1, correlation clamped to 0.999
  // One packet kept out of 200 makes the chance of leaving a run tiny, and its inverse is far past
  // 64. The answer is therefore capped.
  EXPECT_LE(*LossBursts::mean_run_length(fed(all_but_first)), 64.0);
}

// ---------------------------------------------------------------- LossKind

TEST(LossKind, SpacingThresholds) {
  // The smallest spacing is 1000, and a loss counts as congestion from (gap + 1.25) * 1000 upward:
  // 2250 for a gap of 1 and 4250 for a gap of 3. A gap of 0 is treated as 1, and a spacing exactly
  // on the threshold is congestion.
  struct Case {
    uint32_t gap;
    double spacing;
    LossCause cause;
  };
  for (Case c : {Case{1, 2300, LossCause::Congestion}, Case{1, 2200, LossCause::Wireless},
                 Case{0, 2200, LossCause::Wireless}, Case{3, 4300, LossCause::Congestion},
                 Case{3, 4200, LossCause::Wireless}, Case{0, 2250, LossCause::Congestion}}) {
    LossKindState s;
    LossKind::observe_spacing(s, 3000);
    // A spacing of 0 would become a minimum that nothing could replace, and the threshold would be
    // 0 from then on.
    LossKind::observe_spacing(s, 0);  // changes nothing
    LossKind::observe_spacing(s, 1000);
    EXPECT_EQ(LossKind::classify(s, c.gap, c.spacing), c.cause) << c.gap << " " << c.spacing;
  }
  LossKindState none;
  // With no spacing seen there is no threshold, so even a huge spacing says nothing. The delay
  // rule decides, and no queue is building.
  EXPECT_EQ(LossKind::classify(none, 9, 1e9), LossCause::Wireless);
  EXPECT_EQ(LossKind::congestion_share(none), 0.0);
}

TEST(LossKind, QueueBuildingFollowsTheDelayFloor) {
  LossKindState s;  // a receiver's own state, fed delays as they arrive
  for (int i = 0; i < 32; ++i) LossKind::classify_delay(s, 10'000);
  EXPECT_FALSE(s.queue_building);
  // The rise compares the lowest recent delay with the long-term floor. A single high delay leaves
  // the earlier 10,000 as the recent minimum, so the rise is 0.
  EXPECT_EQ(LossKind::classify_delay(s, 11'200), 0.0);  // one high delay: the floor holds
  double rise = 0;
  // Thirty-two high delays push the old ones out of the recent window. Its minimum becomes 11,200,
  // which is 1,200 above the floor of 10,000.
  for (int i = 0; i < 32; ++i) rise = LossKind::classify_delay(s, 11'200);
  EXPECT_EQ(rise, 1'200.0);
  EXPECT_TRUE(s.queue_building);
  EXPECT_EQ(LossKind::classify(s, 1, 0), LossCause::Congestion);  // no spacing seen: delay rule
  for (int i = 0; i < 32; ++i) rise = LossKind::classify_delay(s, 10'700);
  EXPECT_EQ(rise, 700.0);
  EXPECT_TRUE(s.queue_building);  // between the two thresholds: kept
  for (int i = 0; i < 32; ++i) rise = LossKind::classify_delay(s, 10'400);
  EXPECT_EQ(rise, 400.0);
  EXPECT_FALSE(s.queue_building);
  EXPECT_EQ(LossKind::delay_spread(s), 0.0);
  // The one loss classified above was congestion, and the share moves an eighth of the way towards
  // 1 for it.
  EXPECT_NEAR(LossKind::congestion_share(s), 0.125, 1e-9);
}

TEST(LossKind, SpreadAndShare) {
  LossKindState s;
  LossKind::classify_delay(s, 5);
  EXPECT_EQ(LossKind::delay_spread(s), 0.0);
  LossKind::classify_delay(s, 9);
  EXPECT_EQ(LossKind::delay_spread(s), 4.0);
  LossKind::observe_spacing(s, 100);
  double share = 0;
  for (int i = 0; i < 4; ++i) {
    LossKind::classify(s, 1, 1000);
    // The same update written out: 0.125, then 0.234, and so on. The state keeps the share as a
    // float, so the expected value goes through float before it is compared.
    share += (1 - share) * 0.125;
  }
  EXPECT_EQ(LossKind::congestion_share(s), static_cast<double>(static_cast<float>(share)));
  EXPECT_EQ(s.classified, 4u);
}

// ---------------------------------------------------------------- RoundTripShape

TEST(RoundTripShape, TwoGroupsAndOne) {
  RoundTripState s;
  // Twenty-nine samples are one short of what the shape needs, although the two groups are already
  // plain.
  for (int i = 0; i < 29; ++i) RoundTripShape::observe(s, i % 2 ? 1000 : 5000);
  EXPECT_FALSE(RoundTripShape::two_groups(s).has_value());
  EXPECT_EQ(RoundTripShape::wireless_confidence(s), 0.0);

  RoundTripState two;
  for (int i = 0; i < 15; ++i) RoundTripShape::observe(two, 1000);
  for (int i = 0; i < 15; ++i) RoundTripShape::observe(two, 5000);
  ASSERT_TRUE(RoundTripShape::two_groups(two).has_value());
  // The figure is (skewness squared + 1) / kurtosis. Two equal groups at two points have skewness
  // 0 and kurtosis 1, which gives 1, the highest value possible.
  EXPECT_NEAR(*RoundTripShape::two_groups(two), 1.0, 1e-9);
  EXPECT_EQ(RoundTripShape::wireless_confidence(two), 1.0);

  // One bell-shaped group (a fixed pseudo-normal: sums of twelve uniforms).
  RoundTripState one;
  uint64_t x = 12345;
  for (int i = 0; i < 20'000; ++i) {
    double sum = 0;
    for (int k = 0; k < 12; ++k) {
      // A fixed generator gives the same samples on every run. The product wraps modulo 2^64,
      // which is well defined for unsigned integers.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits divided by 2^53 give a value in [0, 1) that a double holds exactly. Twelve
      // of them sum to a mean of 6 and a variance of 1.
      sum += static_cast<double>(x >> 11) / 9007199254740992.0;
    }
    RoundTripShape::observe(one, 10'000 + 1000 * (sum - 6));
  }
  // A bell shape has skewness 0 and kurtosis near 3, hence a third. Twelve uniforms have kurtosis
  // 2.9, or 0.345, which the tolerance allows for.
  EXPECT_NEAR(*RoundTripShape::two_groups(one), 1.0 / 3.0, 0.02);
  EXPECT_EQ(RoundTripShape::wireless_confidence(one), 0.0);

  RoundTripState same;
  for (int i = 0; i < 40; ++i) RoundTripShape::observe(same, 7.0);
  EXPECT_FALSE(RoundTripShape::two_groups(same).has_value());  // no spread
}

TEST(RoundTripShape, OverflowedMomentsSayNothing) {
  RoundTripState s;
  // Powers of the largest double overflow to infinity, and a ratio of such moments is meaningless.
  // The answer must be empty rather than NaN or a false confidence.
  for (int i = 0; i < 40; ++i) RoundTripShape::observe(s, i % 2 ? 0.0 : std::numeric_limits<double>::max());
  EXPECT_FALSE(RoundTripShape::two_groups(s).has_value());
  EXPECT_EQ(RoundTripShape::wireless_confidence(s), 0.0);
}

// ---------------------------------------------------------------- PathChanges

TEST(PathChanges, MovementAndMarks) {
  PathChangesState s;
  for (int i = 0; i < 3; ++i) PathChanges::observe(s, 60, 0, 10);
  // The first packet has nothing to be compared with, so it does not count as a change.
  EXPECT_EQ(s.route_movement, 0.0f);
  PathChanges::observe(s, 60, 0, 11);
  EXPECT_EQ(s.route_movement, 1.0f);
  PathChanges::observe(s, 60, 0, 11);
  // A change sets the movement to 1, and each packet without one multiplies it by 0.85. The
  // expected values repeat the same float arithmetic, which makes exact comparison possible.
  EXPECT_EQ(s.route_movement, 0.85f);
  PathChanges::observe(s, 60, 0, 11);
  EXPECT_EQ(s.route_movement, 0.85f * 0.85f);

  PathChangesState m;
  const float expected[] = {0.2f, 0.16f, 0.128f, 0.1024f};
  // Of these marks only 3 raises the share, by a fifth of the way to 1. The others, 2 and 1
  // included, multiply it by 0.8: 0.2, 0.16, 0.128, 0.1024.
  const uint8_t marks[] = {3, 0, 2, 1};
  for (int i = 0; i < 4; ++i) {
    PathChanges::observe(m, 64, marks[i], 5);
    EXPECT_FLOAT_EQ(m.marked_share, expected[i]);
  }
  EXPECT_TRUE(m.fed);
  EXPECT_EQ(m.mark, 1);
}

// ---------------------------------------------------------------- a receiver's states

// A link receiver owns its states and feeds them from its own thread; two
// receivers side by side share nothing.
TEST(ReceiverStates, EachThreadFeedsItsOwn) {
  // Everything one thread writes is in here. The starting rise of -1 differs from the expected
  // 2,000, so a thread that never ran would show.
  struct Receiver {
    TimingState timing;
    LossKindState loss;
    double last_rise = -1;
  };
  // The vector gets its full size before the first thread starts. The threads hold references into
  // it, which growth would invalidate.
  std::vector<Receiver> receivers(4);
  std::vector<std::thread> threads;
  for (size_t r = 0; r < receivers.size(); ++r) {
    threads.emplace_back([&rx = receivers[r], r] {
      for (uint64_t i = 0; i < 5'000; ++i) {
        const uint64_t sent = i * 1000;
        // The delay steps up by 2,000 at packet 4,100, leaving 900 raised packets. Adding r gives
        // each receiver its own level, so mixed states would spoil the exact rise.
        const uint64_t delay = 20'000 + (i >= 4'100 ? 2'000 : 0) + r;
        Timing::observe_core(rx.timing, sent, sent + delay);
        rx.last_rise = LossKind::classify_delay(rx.loss, static_cast<double>(delay));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& rx : receivers) {
    // The long-term floor still remembers the level from before the step after 900 raised delays.
    EXPECT_EQ(rx.last_rise, 2'000.0);
    EXPECT_TRUE(rx.loss.queue_building);
    EXPECT_EQ(rx.timing.trend_window.size(), 64u);
    EXPECT_EQ(Timing::trend(rx.timing), 0.0);  // the last 64 delays are level
    // The default history of 1,024 samples begins at packet 3,976, which is 124 before the step,
    // while the trend window of 64 lies wholly after it.
    EXPECT_GT(Timing::clock_skew(rx.timing), 0.0);  // the step lies in the skew history
    // The step makes one spacing 3,000 and lifts the average by 125. The 899 arrivals that follow
    // shrink this by 15/16 each time, to far below the tolerance.
    EXPECT_NEAR(rx.timing.spacing, 1000.0, 1e-9);
  }
}

}  // namespace
}  // namespace qz::sensors
