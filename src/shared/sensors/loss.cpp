/*
 * Judges link losses, round trips and routes from small running states that the caller owns and
 * passes in. The loss burst and round trip figures are computed on demand from counts and moments
 * gathered by the inline observers in the header. The loss cause depends on call order:
 * observe_spacing and classify_delay leave the smallest spacing and the queue flag in the state,
 * and classify reads both. Figures without enough evidence come back as none or 0.
 */
#include "shared/sensors/loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/sensors/checks.h"

namespace qz::sensors {

// ---------------------------------------------------------------- LossBursts

std::optional<GilbertFit> LossBursts::fit(const LossBurstsState& s) {
  if (s.items < kMinItems || s.losses < kMinLosses) return std::nullopt;
  const double n = static_cast<double>(s.items);
  const double p = static_cast<double>(s.losses) / n;
  if (!(p > 0.0 && p < 1.0)) return std::nullopt;
  // The lag-one correlation of the loss indicator.
  double rho = (static_cast<double>(s.loss_pairs) / (n - 1.0) - p * p) / (p * (1.0 - p));
  // A negative correlation counts as 0, meaning independent losses, and the cap keeps the leaving
  // rate above 0 so that mean_run_length can divide by it. With 1000 items, 100 losses and 55
  // pairs, p is 0.1 and rho about 0.5, giving entering 0.05 and leaving 0.45.
  rho = std::clamp(rho, 0.0, kMaxCorrelation);
  const GilbertFit f{p * (1.0 - rho), (1.0 - p) * (1.0 - rho)};
  if (!(f.leaving > 0.0)) return std::nullopt;
  return f;
}

std::optional<double> LossBursts::steady_loss(const LossBurstsState& s) {
  const std::optional<GilbertFit> f = fit(s);
  if (!f) return std::nullopt;
  // The factor 1 - rho cancels out, so this equals losses / items up to rounding, but is given
  // only once fit has enough evidence.
  return f->entering / (f->entering + f->leaving);
}

std::optional<double> LossBursts::mean_run_length(const LossBurstsState& s) {
  const std::optional<GilbertFit> f = fit(s);
  if (!f) return std::nullopt;
  return std::clamp(1.0 / f->leaving, 1.0, kMaxRunLength);
}

// ---------------------------------------------------------------- LossKind

std::optional<Refusal> LossKind::refuse_spacing(double microseconds) {
  return refuse_microseconds(microseconds, "a spacing");
}

std::optional<Refusal> LossKind::refuse_delay(double microseconds) {
  return refuse_microseconds(microseconds, "a delay");
}

void LossKind::observe_spacing(LossKindState& s, double microseconds) noexcept {
  // A zero spacing must stay out: it would pull the threshold in classify down to 0.
  if (microseconds > 0.0 && microseconds < s.smallest_spacing) s.smallest_spacing = microseconds;
}

double LossKind::classify_delay(LossKindState& s, double delay) {
  // Lowering the all-time minimum before taking the recent floor keeps the rise from going
  // negative.
  if (delay < s.lowest_delay) s.lowest_delay = delay;
  s.recent_delays.push(delay);
  double floor = s.recent_delays[0];
  s.recent_delays.for_each([&](double d) { floor = std::min(floor, d); });
  // One low delay among the last 32 holds the floor down, so a few spikes do not count as a queue.
  // With a lowest delay of 2000 and every recent one at 3200 or more, the rise is at least 1200
  // and the flag is set.
  const double rise = floor - s.lowest_delay;
  if (rise > kRaisedFloor) s.queue_building = true;
  else if (rise < kSettledFloor) s.queue_building = false;
  return rise;
}

LossCause LossKind::classify(LossKindState& s, uint32_t gap, double spacing) noexcept {
  const double slots = static_cast<double>(std::max<uint32_t>(gap, 1));
  const bool has_spacing = s.smallest_spacing > 0.0 && std::isfinite(s.smallest_spacing);
  // For a gap of 2 and a smallest spacing of 100 the threshold is (2 + 1.25) * 100 = 325. Until a
  // positive spacing has been seen, queue_building alone decides.
  const bool queued = has_spacing && spacing >= (slots + kQueueingSlack) * s.smallest_spacing;
  const LossCause cause = queued || s.queue_building ? LossCause::Congestion : LossCause::Wireless;
  const double hit = cause == LossCause::Congestion ? 1.0 : 0.0;
  // Moving average: from 0, two congestion losses in a row give 0.125, then 0.234375.
  s.congestion_share += (hit - s.congestion_share) * kShareGain;
  s.classified += 1;
  return cause;
}

double LossKind::delay_spread(const LossKindState& s) noexcept {
  if (s.recent_delays.size() < 2) return 0.0;
  double lo = s.recent_delays[0], hi = lo;
  s.recent_delays.for_each([&](double d) {
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  });
  return hi - lo;
}

double LossKind::congestion_share(const LossKindState& s) noexcept {
  if (s.classified == 0) return 0.0;
  return static_cast<double>(static_cast<float>(s.congestion_share));
}

// ---------------------------------------------------------------- RoundTripShape

std::optional<Refusal> RoundTripShape::refuse_round_trip(double microseconds) {
  return refuse_microseconds(microseconds, "a round trip");
}

std::optional<Refusal> RoundTripShape::refuse_round_trips(const double* xs, size_t n) {
  // The range test runs inline and matches the rule in refuse_round_trip, so a message is built
  // only for a value that fails.
  for (size_t i = 0; i < n; ++i)
    // Finite and not negative (-0.0 passes; NaN fails both comparisons).
    if (!(xs[i] >= 0.0 && xs[i] <= std::numeric_limits<double>::max())) return refuse_round_trip(xs[i]);
  return std::nullopt;
}

std::optional<double> RoundTripShape::two_groups(const RoundTripState& s) noexcept {
  if (s.n < kMinSamples || !(s.m2 > 0.0)) return std::nullopt;
  const double n = static_cast<double>(s.n);
  const double kurtosis = n * s.m4 / (s.m2 * s.m2);
  if (!(kurtosis > 0.0)) return std::nullopt;
  const double skewness = std::sqrt(n) * s.m3 / std::pow(s.m2, 1.5);
  // Fifteen samples at 10 and fifteen at 30 have skewness 0 and kurtosis 1, so b is 1, its upper
  // end.
  const double b = (skewness * skewness + 1.0) / kurtosis;
  // Round trips so large that the moments overflowed say nothing.
  if (!std::isfinite(b)) return std::nullopt;
  return b;
}

double RoundTripShape::wireless_confidence(const RoundTripState& s) noexcept {
  const std::optional<double> b = two_groups(s);
  if (!b || *b <= kUniform) return 0.0;
  // 4/9 is the distance from the uniform 5/9 to 1, so b = 7/9 maps to 0.5.
  const double c = std::clamp((*b - kUniform) / (4.0 / 9.0), 0.0, 1.0);
  return static_cast<double>(static_cast<float>(c));
}

// ---------------------------------------------------------------- PathChanges

void PathChanges::observe(PathChangesState& s, uint8_t ttl, uint8_t mark, uint8_t hops) noexcept {
  // A change of hop count jumps straight to 1, and each unchanged item then fades it: 0.85, 0.7225
  // and so on.
  if (s.has_previous_hops && s.previous_hops != hops) s.route_movement = 1.0f;
  else s.route_movement *= kMovementDecay;
  s.previous_hops = hops;
  s.has_previous_hops = true;
  // Both bits must be set; a mark with just one of them counts as unmarked.
  const float marked = (mark & kCongestionExperienced) == kCongestionExperienced ? 1.0f : 0.0f;
  s.marked_share += (marked - s.marked_share) * kMarkGain;
  s.fed = true;
  s.ttl = ttl;
  s.mark = mark;
  s.hops = hops;
}

}  // namespace qz::sensors

