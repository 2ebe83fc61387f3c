// Periodicity: whether the delay spikes on a regular beat, and when the next
// spike is due. Delays are averaged into half-second bins (aligned to the
// first sample), the last 120 closed bins (60 seconds) are kept, and the
// autocorrelation over lags of 8 to 40 bins (4 to 20 seconds) picks the beat.
//
// A PeriodicityState is a plain in-process record, owned by a Python
// `Periodicity` or embedded in a link receiver.
#pragma once

#include <cstdint>
#include <optional>

#include "core/refusal.h"
#include "shared/sensors/recent_ring.h"

namespace qz::sensors {

struct PeriodicityState {
  static constexpr uint64_t kMaxBins = 120;

  RecentRing<double> bins{kMaxBins};  // one value per closed bin, oldest first
  uint64_t open_bin_start = 0;
  double open_bin_sum = 0.0;
  uint32_t open_bin_count = 0;
  bool started = false;
};

struct Beat {
  double period_seconds;
  double strength;  // the autocorrelation at the period's lag, 0.4 to 1
};

struct Periodicity {
  static constexpr uint64_t kBinMicroseconds = 500'000;
  // Times from here up are refused: the bin arithmetic near 2^64 would wrap.
  static constexpr uint64_t kTimeLimit = UINT64_MAX - 999'999;  // 2^64 - 1,000,000
  static constexpr uint64_t kMinLag = 8;
  static constexpr uint64_t kMaxLag = 40;
  static constexpr double kMinStrength = 0.4;

  // ValueError "a delay is a number of microseconds that is not negative";
  // OverflowError naming `at_microseconds` for a time at or past kTimeLimit.
  static std::optional<Refusal> refuse_sample(double delay, uint64_t at);

  // Feeds one delay measured at `at`. A time earlier than the open bin
  // lands in the open bin. A gap of any length closes its bins in one step.
  // A time at or past kTimeLimit is ignored (refuse_sample refuses it).
  static void observe_core(PeriodicityState& s, uint64_t at, double delay);

  // The beat, or none below 16 bins, with no spread, or below strength 0.4.
  static std::optional<Beat> estimate_period(const PeriodicityState& s);

  // Seconds until the next spike is due (half a second to one period), or
  // none without a beat.
  static std::optional<double> seconds_to_next(const PeriodicityState& s);
};

}  // namespace qz::sensors
