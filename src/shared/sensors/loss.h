// The loss and route sensors: LossBursts (whether losses come alone or in
// runs: a two-state Gilbert fit), LossKind (a noisy radio's loss against an
// overflowing queue's, from arrival spacing and the delay floor),
// RoundTripShape (whether round trips fall into two groups: the bimodality
// coefficient from one-pass moments) and PathChanges (hop-count changes and
// the share of congestion-marked items, in single precision).
//
// The states are plain in-process records; the link's receivers embed a
// LossKindState and call LossKind::classify_delay from their own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "shared/sensors/recent_ring.h"

namespace qz::sensors {

// ---------------------------------------------------------------- LossBursts

struct LossBurstsState {
  uint64_t items = 0;
  uint64_t losses = 0;
  uint64_t loss_pairs = 0;  // items lost right after a lost item
  bool has_previous = false;
  bool previous_lost = false;
};

struct GilbertFit {
  double entering;  // rate of entering a loss run
  double leaving;   // rate of leaving it
};

struct LossBursts {
  static constexpr uint64_t kMinItems = 100;
  static constexpr uint64_t kMinLosses = 8;
  static constexpr double kMaxCorrelation = 0.999;
  static constexpr double kMaxRunLength = 64.0;

  static void observe(LossBurstsState& s, bool lost) noexcept {
    s.items += 1;
    if (lost) {
      s.losses += 1;
      if (s.has_previous && s.previous_lost) s.loss_pairs += 1;
    }
    s.has_previous = true;
    s.previous_lost = lost;
  }
  // Feeds a run of items, `lost[i]` 1 for a loss and 0 otherwise: the same
  // counts as one observe per item, without a branch per item.
  static void observe_run(LossBurstsState& s, const uint8_t* lost, size_t n) noexcept {
    if (n == 0) return;
    uint64_t losses = 0, pairs = 0;
    uint8_t previous = s.has_previous && s.previous_lost ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t l = lost[i] != 0 ? 1 : 0;
      losses += l;
      pairs += l & previous;
      previous = l;
    }
    s.items += n;
    s.losses += losses;
    s.loss_pairs += pairs;
    s.has_previous = true;
    s.previous_lost = previous != 0;
  }
  // The fit, or none before 100 items with 8 losses, or at a loss share of
  // 0 or 1.
  static std::optional<GilbertFit> fit(const LossBurstsState& s);
  static std::optional<double> steady_loss(const LossBurstsState& s);
  static std::optional<double> mean_run_length(const LossBurstsState& s);
};

// ---------------------------------------------------------------- LossKind

struct LossKindState {
  static constexpr uint64_t kRecentDelays = 32;

  RecentRing<double> recent_delays{kRecentDelays};
  double smallest_spacing = std::numeric_limits<double>::infinity();
  double lowest_delay = std::numeric_limits<double>::infinity();
  double congestion_share = 0.0;
  uint64_t classified = 0;
  bool queue_building = false;
};

enum class LossCause : uint8_t { Wireless, Congestion };

struct LossKind {
  static constexpr double kRaisedFloor = 1'000.0;  // microseconds: the queue is building
  static constexpr double kSettledFloor = 500.0;   // microseconds: it has drained
  static constexpr double kQueueingSlack = 1.25;   // spacings beyond the gap's own slots
  static constexpr double kShareGain = 0.125;

  // ValueError "a spacing is a number of microseconds that is not negative".
  static std::optional<Refusal> refuse_spacing(double microseconds);
  // ValueError "a delay is a number of microseconds that is not negative".
  static std::optional<Refusal> refuse_delay(double microseconds);

  // The smallest positive spacing between arrivals; 0 changes nothing.
  static void observe_spacing(LossKindState& s, double microseconds) noexcept;
  // Feeds a one-way delay; answers the rise of the recent delay floor over
  // the lowest delay ever seen, and keeps `queue_building` (set above 1 ms,
  // cleared below 0.5 ms, kept between).
  static double classify_delay(LossKindState& s, double delay);
  // Classifies a loss of `gap` items (0 counts as 1) seen across an arrival
  // spacing, and moves the congestion share.
  static LossCause classify(LossKindState& s, uint32_t gap, double spacing) noexcept;
  // The largest minus the smallest recent delay; 0 below two.
  static double delay_spread(const LossKindState& s) noexcept;
  // The share rounded to single precision; 0 before any loss is classified.
  static double congestion_share(const LossKindState& s) noexcept;

  static std::string_view cause_name(LossCause c) noexcept {
    return c == LossCause::Congestion ? "congestion" : "wireless";
  }
};

// ---------------------------------------------------------------- RoundTripShape

struct RoundTripState {
  uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;  // sums of the 2nd, 3rd and 4th powers of deviations
  double m3 = 0.0;
  double m4 = 0.0;
};

struct RoundTripShape {
  static constexpr uint64_t kMinSamples = 30;
  static constexpr double kUniform = 5.0 / 9.0;  // the coefficient of a uniform spread

  // ValueError "a round trip is a number of microseconds that is not negative".
  static std::optional<Refusal> refuse_round_trip(double microseconds);

  // The first refusal among a run of round trips, if any.
  static std::optional<Refusal> refuse_round_trips(const double* xs, size_t n);

  static void observe(RoundTripState& s, double x) noexcept { observe_run(s, &x, 1); }
  // Feeds a run of round trips, oldest first, exactly as one observe each.
  static void observe_run(RoundTripState& s, const double* xs, size_t count) noexcept {
    // The moments live in locals for the run: the values fed are doubles
    // too, and a store into the state could otherwise alias them.
    RoundTripState m = s;
    for (size_t i = 0; i < count; ++i) {
      const double k = static_cast<double>(m.n);
      m.n += 1;
      const double n = static_cast<double>(m.n);
      const double delta = xs[i] - m.mean;
      const double dn = delta / n;
      const double dn2 = dn * dn;
      const double t = delta * dn * k;
      m.m4 += t * dn2 * (n * n - 3.0 * n + 3.0) + 6.0 * dn2 * m.m2 - 4.0 * dn * m.m3;
      m.m3 += t * dn * (n - 2.0) - 3.0 * dn * m.m2;
      m.m2 += t;
      m.mean += dn;
    }
    s = m;
  }
  // The bimodality coefficient (skewness^2 + 1) / kurtosis, or none below
  // 30 round trips, without spread, or when the moments overflowed.
  static std::optional<double> two_groups(const RoundTripState& s) noexcept;
  // 0 at or below a uniform spread's 5/9, 1 at two well-parted groups.
  static double wireless_confidence(const RoundTripState& s) noexcept;
};

// ---------------------------------------------------------------- PathChanges

struct PathChangesState {
  bool fed = false;
  uint8_t ttl = 0;
  uint8_t mark = 0;
  uint8_t hops = 0;
  float route_movement = 0.0f;
  float marked_share = 0.0f;
  bool has_previous_hops = false;
  uint8_t previous_hops = 0;
};

struct PathChanges {
  static constexpr float kMovementDecay = 0.85f;
  static constexpr float kMarkGain = 0.2f;
  static constexpr uint8_t kCongestionExperienced = 0b11;  // the ECN codepoint

  static void observe(PathChangesState& s, uint8_t ttl, uint8_t mark, uint8_t hops) noexcept;
};

}  // namespace qz::sensors
