// Timing: jitter and spacing of arrivals (the RTP interarrival estimator,
// gain 1/16), the least-squares trend of the one-way delay over a window,
// and the clock skew between sender and receiver from the lower convex hull
// of the delays over a longer history.
//
// A TimingState is a plain in-process record: a Python `Timing` owns one,
// and a link receiver embeds its own and calls these operations from its
// one thread. Times are unsigned microseconds on the caller's clocks; the
// delay of a sample is received - sent, so a constant offset between the
// two clocks cancels out of every figure.
#pragma once

#include <cstdint>
#include <optional>

#include "core/refusal.h"
#include "shared/sensors/recent_ring.h"

namespace qz::sensors {

struct TimedDelay {
  uint64_t received = 0;
  double delay = 0.0;
};

struct TimingState {
  static constexpr uint64_t kDefaultWindow = 64;

  // `window` >= 2 (Timing::refuse_window). The skew history is
  // max(16 * window, 256) samples, 16 * window saturating.
  explicit TimingState(uint64_t window = kDefaultWindow);

  bool has_previous = false;
  uint64_t previous_sent = 0;
  uint64_t previous_received = 0;
  RecentRing<TimedDelay> trend_window;  // the last `window` samples
  RecentRing<TimedDelay> skew_history;  // the last `history_length` samples
  double spacing = 0.0;                 // running average, microseconds
  double jitter = 0.0;                  // running average, microseconds
  uint64_t window;
  uint64_t history_length;
};

struct Timing {
  static constexpr double kGain = 0.0625;

  // ValueError "a window covers at least two items" below 2.
  static std::optional<Refusal> refuse_window(uint64_t window);

  // Feeds one sample. A receive time below the previous one is taken as it
  // is: a spacing sample of 0, and negative offsets in the trend and skew.
  static void observe_core(TimingState& s, uint64_t sent, uint64_t received);

  // Least-squares slope of delay against receive time over the trend
  // window (microseconds of delay per microsecond); 0 below two samples.
  static double trend(const TimingState& s);

  // Slope of the lower-hull edge under the mean receive time, over the skew
  // history: the receiver clock's drift against the sender's, free of
  // queueing (which only adds delay). 0 below three samples.
  static double clock_skew(const TimingState& s);

  static double trend_debiased(const TimingState& s) { return trend(s) - clock_skew(s); }
};

}  // namespace qz::sensors
