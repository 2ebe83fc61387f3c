// Capacity: the narrowest link's capacity from probe pairs (the median
// packet-pair rate) and what is left of it from a probe train (WBest:
// C * (2 - C / train rate)). Forecast: the next interval's rate from the
// last ones, by a one-dimensional Kalman filter, less 1.645 predicted
// standard deviations.
//
// The states are plain in-process records; a link receiver keeps its own
// CapacityState and reads it with wbest_link_capacity.
#pragma once

#include <cstdint>
#include <optional>

#include "core/refusal.h"
#include "shared/sensors/recent_ring.h"

namespace qz::sensors {

struct CapacityState {
  // The dispersions kept: the most recent pairs, as a changing path wants,
  // and a bound on what a peer feeding probes can make the state hold.
  static constexpr uint64_t kMaxDispersions = 4096;
  static constexpr uint64_t kDefaultProbeBytes = 1400;

  // `probe_bytes` >= 1 (Capacity::refuse_probe_bytes).
  explicit CapacityState(uint64_t probe_bytes = kDefaultProbeBytes)
      : probe_bits(static_cast<double>(probe_bytes) * 8.0) {}

  std::optional<double> pending_first;  // arrival of an unmatched first probe
  RecentRing<double> dispersions{kMaxDispersions};  // microseconds, one per accepted pair
  std::optional<double> train_first;
  double train_last = 0.0;
  uint32_t train_count = 0;  // saturates
  double probe_bits;
};

// The median packet-pair rate in bits a second, or none without a pair.
std::optional<double> wbest_link_capacity(const CapacityState& s);

struct Capacity {
  // A pair closer than this is dropped: too close to tell from one arrival.
  static constexpr double kMinDispersion = 0.5;

  // ValueError "a probe is at least one byte" for 0.
  static std::optional<Refusal> refuse_probe_bytes(uint64_t probe_bytes);
  // ValueError "an arrival is a number of microseconds that is not negative".
  static std::optional<Refusal> refuse_arrival(double arrived);

  // `index` 0 is a pair's first probe; any other index its second.
  static void observe_pair(CapacityState& s, uint8_t index, double arrived);
  static void observe_train(CapacityState& s, double arrived);
  static std::optional<double> train_rate(const CapacityState& s);
  // WBest's available capacity, clamped to 0..C; none without C or R.
  static std::optional<double> available(const CapacityState& s);
  static void reset(CapacityState& s);
};

struct ForecastState {
  double estimate = 0.0;  // bits a second
  double variance = 0.0;
  double last_rate = 0.0;  // of the last interval that carried bytes
  bool initialised = false;  // by the first interval that carried bytes
};

struct Forecast {
  // Rates are held at or below this: a rate this large (a count of bytes
  // over a subnormal interval) would overflow the squared noise terms and
  // leave the filter at NaN for good.
  static constexpr double kMaxRate = 1e150;

  // ValueError "an interval is a number of seconds above zero" unless
  // seconds is finite and above 0.
  static std::optional<Refusal> refuse_interval(double seconds);
  // One interval. Its rate z = bytes x 8 / seconds is a reading with noise
  // R = (0.15 z)^2; the estimate may have drifted by d since the last one,
  // and the gain is K = G / (max(R, 1) + G) with G = variance + d^2. The
  // first interval that carries bytes starts the filter; an empty one
  // before it changes nothing.
  //
  // The drift d is 0.25 times the larger of the estimate and z / 2. A rate
  // more than twice the estimate says the rate moved, and that much drift
  // is allowed; with the estimate's scale alone, an interval of a few bytes
  // (a reading the filter takes at its word, its noise being a part of its
  // small rate) leaves an estimate near 0 whose drift is near 0, and the
  // gain of an ordinary interval after it, about (0.25 estimate)^2 /
  // (0.15 z)^2, holds it there for good. Allowed the drift, the estimate is
  // back within three ordinary intervals. A rate up to twice the estimate
  // meets the plain formulas.
  //
  // An empty interval is a reading of 0 weighed on the scale of the rate
  // already seen, the larger of the estimate and the last interval that
  // carried bytes: its noise is (0.15 scale)^2 and its drift 0.25 scale,
  // where a rate's own would be 0 and pin the estimate at 0 for good. The
  // estimate dips and comes back within a few intervals once bytes flow
  // again, after a pause of any length.
  static void observe(ForecastState& s, uint64_t bytes, double seconds);
  static double mean_rate(const ForecastState& s) { return s.estimate; }
  static double next_rate(const ForecastState& s);
};

}  // namespace qz::sensors
