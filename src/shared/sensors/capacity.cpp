#include "shared/sensors/capacity.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/sensors/checks.h"

namespace qz::sensors {

namespace {

constexpr double kMicrosecondsPerSecond = 1'000'000.0;
constexpr double kMeasurementNoise = 0.15;  // of the interval's rate
constexpr double kProcessNoise = 0.25;      // of the estimate
constexpr double kCaution = 1.645;          // standard deviations held back

}  // namespace

std::optional<double> wbest_link_capacity(const CapacityState& s) {
  const size_t n = s.dispersions.size();
  if (n == 0) return std::nullopt;
  std::vector<double> rates;
  rates.reserve(n);
  s.dispersions.for_each([&](double g) { rates.push_back(s.probe_bits * kMicrosecondsPerSecond / g); });
  // The median: the middle rate, or the mean of the two middle rates.
  const size_t mid = n / 2;
  std::nth_element(rates.begin(), rates.begin() + static_cast<ptrdiff_t>(mid), rates.end());
  const double upper = rates[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(rates.begin(), rates.begin() + static_cast<ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

std::optional<Refusal> Capacity::refuse_probe_bytes(uint64_t probe_bytes) {
  if (probe_bytes >= 1) return std::nullopt;
  return Refusal::value("a probe is at least one byte");
}

std::optional<Refusal> Capacity::refuse_arrival(double arrived) { return refuse_microseconds(arrived, "an arrival"); }

void Capacity::observe_pair(CapacityState& s, uint8_t index, double arrived) {
  if (index == 0) {
    s.pending_first = arrived;
    return;
  }
  const std::optional<double> first = s.pending_first;
  s.pending_first.reset();
  if (!first) return;
  const double dispersion = arrived - *first;
  if (dispersion > kMinDispersion) s.dispersions.push(dispersion);
}

void Capacity::observe_train(CapacityState& s, double arrived) {
  if (!s.train_first) s.train_first = arrived;
  s.train_last = arrived;
  if (s.train_count < UINT32_MAX) s.train_count += 1;
}

std::optional<double> Capacity::train_rate(const CapacityState& s) {
  if (!s.train_first || s.train_count < 2) return std::nullopt;
  const double span = s.train_last - *s.train_first;
  if (!(span > 0.0)) return std::nullopt;
  const double rate = s.probe_bits * kMicrosecondsPerSecond / (span / static_cast<double>(s.train_count - 1));
  if (!(rate > 0.0)) return std::nullopt;
  return rate;
}

std::optional<double> Capacity::available(const CapacityState& s) {
  const std::optional<double> c = wbest_link_capacity(s);
  if (!c) return std::nullopt;
  const std::optional<double> r = train_rate(s);
  if (!r) return std::nullopt;
  const double a = *c * (2.0 - *c / *r);
  if (a < 0.0) return 0.0;
  if (a > *c) return *c;
  return a;
}

void Capacity::reset(CapacityState& s) {
  s.pending_first.reset();
  s.dispersions.clear();
  s.train_first.reset();
  s.train_last = 0.0;
  s.train_count = 0;
}

std::optional<Refusal> Forecast::refuse_interval(double seconds) {
  if (std::isfinite(seconds) && seconds > 0.0) return std::nullopt;
  return Refusal::value("an interval is a number of seconds above zero");
}

void Forecast::observe(ForecastState& s, uint64_t bytes, double seconds) {
  const double z = std::min(static_cast<double>(bytes) * 8.0 / seconds, kMaxRate);
  // The scale of the measurement noise and of the drift: the interval's own
  // rate, and the estimate or half that rate, whichever is larger (a rate
  // past twice the estimate says the rate moved: without the drift to
  // follow it, an estimate one slow interval brought near 0 would stay
  // there); for an empty interval, the rate already seen.
  double scale = z;
  double drift = kProcessNoise * std::max(s.estimate, z / 2.0);
  if (bytes == 0) {
    if (!s.initialised) return;
    scale = std::max(s.estimate, s.last_rate);
    drift = kProcessNoise * scale;
  } else {
    s.last_rate = z;
  }
  const double noise = (kMeasurementNoise * scale) * (kMeasurementNoise * scale);
  if (!s.initialised) {
    s.estimate = z;
    s.variance = noise;
    s.initialised = true;
    return;
  }
  const double predicted = s.variance + drift * drift;
  const double gain = predicted / (std::max(noise, 1.0) + predicted);
  s.estimate += (z - s.estimate) * gain;
  s.variance = predicted * (1.0 - gain);
}

double Forecast::next_rate(const ForecastState& s) {
  if (!s.initialised) return 0.0;
  const double drift = kProcessNoise * s.estimate;
  const double rate = s.estimate - kCaution * std::sqrt(s.variance + drift * drift);
  return rate > 0.0 ? rate : 0.0;
}

}  // namespace qz::sensors
