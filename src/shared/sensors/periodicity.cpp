/*
 * Finds a repeating beat in delay samples and predicts its next peak. observe_core averages
 * samples into half-second bins and pushes each closed bin into a ring. estimate_period correlates
 * those bins with shifted copies of themselves, and seconds_to_next builds on its result by
 * locating the latest peak. The bin still open takes no part in either answer.
 */
#include "shared/sensors/periodicity.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "shared/sensors/checks.h"

namespace qz::sensors {

namespace {

// Twice kMinLag, so that n / 2 in estimate_period leaves at least one lag to test.
constexpr size_t kMinBinsForBeat = 16;

void close_bin(PeriodicityState& s, double value) { s.bins.push(value); }

}  // namespace

std::optional<Refusal> Periodicity::refuse_sample(double delay, uint64_t at) {
  if (auto r = refuse_microseconds(delay, "a delay")) return r;
  if (at >= kTimeLimit)
    return Refusal::overflow("at_microseconds must be less than " + std::to_string(kTimeLimit));
  return std::nullopt;
}

void Periodicity::observe_core(PeriodicityState& s, uint64_t at, double delay) {
  if (at >= kTimeLimit) return;
  if (!s.started) {
    s.open_bin_start = at;
    s.started = true;
  }
  // open_bin_start <= the latest time accepted < kTimeLimit: no wrap here.
  if (at < s.open_bin_start + kBinMicroseconds) {
    s.open_bin_sum += delay;
    s.open_bin_count += 1;
    return;
  }
  double value = delay;
  if (s.open_bin_count > 0) value = s.open_bin_sum / static_cast<double>(s.open_bin_count);
  else if (!s.bins.empty()) value = s.bins.newest();
  close_bin(s, value);
  // Whole bins passed without a sample: each carries the value just closed.
  const uint64_t passed = (at - s.open_bin_start) / kBinMicroseconds;  // >= 1
  // With the open bin at 0 and a sample at 1,700,000, passed is 3: one bin closes, two empty ones
  // repeat its value, and the new bin opens at 1,500,000.
  const uint64_t empty = passed - 1;
  // Filling the whole ring bounds the work however long the gap is.
  if (empty >= PeriodicityState::kMaxBins) {
    s.bins.fill(value);
  } else {
    for (uint64_t i = 0; i < empty; ++i) close_bin(s, value);
  }
  // Moving by whole bins, not to the sample's time, keeps the bins aligned to the first sample.
  s.open_bin_start += passed * kBinMicroseconds;  // <= at
  s.open_bin_sum = delay;
  s.open_bin_count = 1;
}

std::optional<Beat> Periodicity::estimate_period(const PeriodicityState& s) {
  const size_t n = s.bins.size();
  if (n < kMinBinsForBeat) return std::nullopt;
  double v[PeriodicityState::kMaxBins];
  size_t i = 0;
  double sum = 0.0;
  s.bins.for_each([&](double b) {
    v[i++] = b;
    sum += b;
  });
  const double mean = sum / static_cast<double>(n);
  double w = 0.0;
  for (size_t j = 0; j < n; ++j) {
    v[j] -= mean;
    w += v[j] * v[j];
  }
  if (!(w > 0.0)) return std::nullopt;
  // Stopping at half the bins leaves at least n / 2 products behind each correlation.
  const size_t last_lag = std::min<size_t>(n / 2, kMaxLag);
  double best = 0.0;
  size_t best_lag = 0;
  for (size_t lag = kMinLag; lag <= last_lag; ++lag) {
    double c = 0.0;
    for (size_t j = 0; j + lag < n; ++j) c += v[j] * v[j + lag];
    const double r = c / w;
    // The strict comparison keeps the shortest of equally strong lags. Longer lags sum fewer
    // products over the same w, which also favours short ones.
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  if (best_lag == 0 || best < kMinStrength) return std::nullopt;
  return Beat{static_cast<double>(best_lag) * 500.0 / 1000.0, best};
}

std::optional<double> Periodicity::seconds_to_next(const PeriodicityState& s) {
  const std::optional<Beat> beat = estimate_period(s);
  if (!beat) return std::nullopt;
  // Turns the period back into a whole number of bins: 6.0 seconds gives 12.
  const double lag = std::round(beat->period_seconds * 1000.0 / 500.0);
  if (lag <= 0.0) return std::nullopt;
  const size_t n = s.bins.size();
  const size_t p = static_cast<size_t>(lag);
  const size_t from = p < n ? n - p : 0;
  size_t peak = from;
  // Searches the last period only, and >= lets the latest of equal peaks win. With 40 bins, a
  // period of 12 and the peak at index 35, 4 bins have followed it, so 8 remain, or 4 seconds.
  for (size_t j = from; j < n; ++j)
    if (s.bins[j] >= s.bins[peak]) peak = j;
  const double after = static_cast<double>(n - 1 - peak);
  const double bins_left = std::max(static_cast<double>(p) - after, 0.0);
  return bins_left * 500.0 / 1000.0;
}

}  // namespace qz::sensors
