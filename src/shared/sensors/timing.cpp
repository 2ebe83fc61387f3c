/*
 * Tracks arrival timing from pairs of send and receive times. observe_core updates the running
 * spacing and jitter, then stores the sample's delay in two rings. trend fits a line through the
 * short ring, while clock_skew follows the lower edge of the long one. Both slopes are computed
 * afresh on each call and leave the state unchanged.
 */
#include "shared/sensors/timing.h"

#include <cmath>
#include <limits>
#include <vector>

#include "shared/sensors/checks.h"

namespace qz::sensors {

namespace {

constexpr uint64_t kMinHistory = 256;
constexpr uint64_t kHistoryPerWindow = 16;
// Below this a denominator counts as zero: the points have no spread.
constexpr double kFlat = std::numeric_limits<double>::epsilon();

// The division test catches overflow before multiplying. A window of 10 gives 160 and is raised to
// 256; 64 gives 1024.
uint64_t history_length_of(uint64_t window) {
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = window > most / kHistoryPerWindow ? most : window * kHistoryPerWindow;
  return scaled > kMinHistory ? scaled : kMinHistory;
}

struct Point {
  double x;
  double y;
};

}  // namespace

// The rings are sized from the parameter because the members window and history_length are
// declared after them and are not yet initialised at that point.
TimingState::TimingState(uint64_t w)
    : trend_window(w), skew_history(history_length_of(w)), window(w), history_length(history_length_of(w)) {}

std::optional<Refusal> Timing::refuse_window(uint64_t window) {
  if (window >= 2) return std::nullopt;
  return Refusal::value("a window covers at least two items");
}

void Timing::observe_core(TimingState& s, uint64_t sent, uint64_t received) {
  // The first sample has no gap to measure, so it only sets the previous times and enters the
  // rings.
  if (s.has_previous) {
    const double arrival_gap = signed_difference(received, s.previous_received);
    const double send_gap = signed_difference(sent, s.previous_sent);
    const double spacing_sample = arrival_gap > 0.0 ? arrival_gap : 0.0;
    // Items sent 1000 apart and received 1300 apart give a jitter sample of 300, which moves a
    // jitter of 0 to 18.75.
    const double jitter_sample = std::fabs(arrival_gap - send_gap);
    s.spacing += (spacing_sample - s.spacing) * kGain;
    s.jitter += (jitter_sample - s.jitter) * kGain;
  }
  s.previous_sent = sent;
  s.previous_received = received;
  s.has_previous = true;
  const TimedDelay sample{received, signed_difference(received, sent)};
  s.trend_window.push(sample);
  s.skew_history.push(sample);
}

double Timing::trend(const TimingState& s) {
  const RecentRing<TimedDelay>& w = s.trend_window;
  if (w.size() < 2) return 0.0;
  // Times relative to the oldest sample keep the squared sums small enough to hold precision.
  const uint64_t origin = w[0].received;
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  w.for_each([&](const TimedDelay& e) {
    const double x = signed_difference(e.received, origin);
    sx += x;
    sy += e.delay;
    sxx += x * x;
    sxy += x * e.delay;
  });
  const double n = static_cast<double>(w.size());
  const double d = n * sxx - sx * sx;
  // The denominator is 0 when all samples share one receive time, where no slope exists.
  if (std::fabs(d) < kFlat) return 0.0;
  // Points (0, 10) and (100, 12) give (2 * 1200 - 22 * 100) / 10000 = 0.02.
  return (n * sxy - sy * sx) / d;
}

double Timing::clock_skew(const TimingState& s) {
  const RecentRing<TimedDelay>& h = s.skew_history;
  if (h.size() < 3) return 0.0;
  const uint64_t origin = h[0].received;
  std::vector<Point> hull;
  hull.reserve(h.size());
  double sum_x = 0.0;
  h.for_each([&](const TimedDelay& e) {
    const Point p{signed_difference(e.received, origin), e.delay};
    sum_x += p.x;
    // Monotone chain, lower side: a turn that is not strictly upward (the
    // middle point on or above the chord) leaves the hull.
    while (hull.size() >= 2) {
      const Point& a = hull[hull.size() - 2];
      const Point& b = hull.back();
      // Cross product of a to b and a to p. For a (0, 5), b (10, 9) and p (20, 5) it is -80, so b
      // lies above the chord and is dropped.
      if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) > 0.0) break;
      hull.pop_back();
    }
    hull.push_back(p);
  });
  if (hull.size() < 2) return 0.0;
  const double mean_x = sum_x / static_cast<double>(h.size());
  size_t k = hull.size() - 1;
  // Starts at 1 so that hull[k - 1] exists; the first vertex at or past the mean ends the edge
  // that spans it.
  for (size_t i = 1; i < hull.size(); ++i) {
    if (hull[i].x >= mean_x) {
      k = i;
      break;
    }
  }
  const double dx = hull[k].x - hull[k - 1].x;
  if (std::fabs(dx) < kFlat) return 0.0;
  return (hull[k].y - hull[k - 1].y) / dx;
}

}  // namespace qz::sensors
