// The path sensors' Python classes. Each entry converts, calls the state's
// operation and converts back; feeding methods take the object alone
// (Borrow::Exclusive), getters and reprs share it, so a call that meets a
// conflicting one raises the borrow error at once instead of waiting.

#include "binding/families/sensors.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "binding/errors.h"

namespace qz::py {

namespace {

using namespace sensors;

// A float with `digits` digits after the point; non-finite values spelled
// "NaN", "inf" and "-inf".
std::string fixed(double v, int digits) {
  // Tested first because a NaN compares false with everything and would otherwise go to snprintf,
  // whose spelling of it varies by platform.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Large enough for any finite double at the precisions used here: the biggest has 309 digits
  // before the point, and a sign, the point, three decimals and the terminator bring that to 315.
  char buf[400];
  // Rounds rather than cuts: 12.36 with one digit gives "12.4", and 1234.6 with none gives "1235"
  // without a point.
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ================================================================ Timing

TimingState make_timing(uint64_t window) {
  // The window is judged before any state is built from it, so a refused size costs no allocation.
  // The default of 64 stands in the signature text of the table; this function has none of its
  // own.
  raise_refusal(Timing::refuse_window(window));
  return TimingState(window);
}
// Both times are unsigned 64-bit integers, so swapping them would still compile; the sender's time
// goes first here, in the table and in the core.
void timing_observe(TimingState& s, uint64_t sent, uint64_t received) { Timing::observe_core(s, sent, received); }
// Jitter and spacing are running figures read straight from the state, while the trend and the
// skew below are asked of Timing at each read.
double timing_jitter(TimingState& s) { return s.jitter; }
double timing_spacing(TimingState& s) { return s.spacing; }
double timing_trend(TimingState& s) { return Timing::trend(s); }
double timing_skew(TimingState& s) { return Timing::clock_skew(s); }
// Asked of Timing as one figure, so that a caller need not subtract two getters read at different
// moments, between which another thread could feed a sample.
double timing_debiased(TimingState& s) { return Timing::trend_debiased(s); }
// Counts what the trend window holds, not what was ever fed: with a window of 64 it stays at 64
// after a thousand items.
uint64_t timing_samples(TimingState& s) { return s.trend_window.size(); }
// Gives, for example, "<quenzal.Timing jitter 12.3us over 64 samples>". The count shown is the one
// the `samples` getter answers.
std::string describe_timing(TimingState& s) {
  return "<quenzal.Timing jitter " + fixed(s.jitter, 1) + "us over " + std::to_string(s.trend_window.size()) +
         " samples>";
}

// ================================================================ Periodicity

PeriodicityState make_periodicity() { return PeriodicityState(); }
// Python passes the delay first and the time second, as does the check, but the core takes the
// time first. A double and an integer convert into each other silently, so a mix-up of this order
// would compile.
void periodicity_observe(PeriodicityState& s, double delay, uint64_t at) {
  // Delay and time are judged together before the core runs, so a refused sample leaves the bins
  // as they were.
  raise_refusal(Periodicity::refuse_sample(delay, at));
  Periodicity::observe_core(s, at, delay);
}
// Unpacks the estimate into a plain pair for Python: a beat of 5 seconds with strength 0.8 is
// answered as (5.0, 0.8), and no beat as None.
std::optional<std::pair<double, double>> periodicity_period(PeriodicityState& s) {
  const std::optional<Beat> beat = Periodicity::estimate_period(s);
  if (!beat) return std::nullopt;
  return std::pair{beat->period_seconds, beat->strength};
}
// Asks Periodicity directly instead of going through the `period` getter, so a caller who reads
// both has to handle None in either.
std::optional<double> periodicity_next(PeriodicityState& s) { return Periodicity::seconds_to_next(s); }
// Makes its own estimate when called, so printing the object reflects what has been fed so far: a
// beat of 5 seconds reads "every 5.000s".
std::string describe_periodicity(PeriodicityState& s) {
  const std::optional<Beat> beat = Periodicity::estimate_period(s);
  if (!beat) return "<quenzal.Periodicity no beat found>";
  return "<quenzal.Periodicity every " + fixed(beat->period_seconds, 3) + "s>";
}

// ================================================================ Capacity

CapacityState make_capacity(uint64_t probe_bytes) {
  // The probe size is fixed for the life of the object, so this is the one place where it is
  // checked.
  raise_refusal(Capacity::refuse_probe_bytes(probe_bytes));
  return CapacityState(probe_bytes);
}
// The arrival is checked before the pair is touched, so a refused time neither opens nor closes a
// pair. The index is not checked here: its type admits 0 to 255, and values above 1 count as the
// second probe.
void capacity_pair(CapacityState& s, uint8_t index, double arrived) {
  raise_refusal(Capacity::refuse_arrival(arrived));
  Capacity::observe_pair(s, index, arrived);
}
// Goes by the same arrival rule as a pair but carries no index: the train's probes are told apart
// by the order in which they are fed.
void capacity_train(CapacityState& s, double arrived) {
  raise_refusal(Capacity::refuse_arrival(arrived));
  Capacity::observe_train(s, arrived);
}
// The link's capacity comes from a free function of the sensors namespace, not from a member of
// Capacity like the two figures below; the using-directive above makes it visible.
std::optional<double> capacity_link(CapacityState& s) { return wbest_link_capacity(s); }
std::optional<double> capacity_available(CapacityState& s) { return Capacity::available(s); }
std::optional<double> capacity_train_rate(CapacityState& s) { return Capacity::train_rate(s); }
// The two counts are of different kinds: the first is the number of pair spreads held, the second
// a counter of train probes. Neither says whether an estimate is ready; for that, test the rates
// for None.
std::pair<uint64_t, uint32_t> capacity_samples(CapacityState& s) {
  return {s.dispersions.size(), s.train_count};
}
// Clears the state in place, so Python code holding the object goes on using it with the same
// probe size.
void capacity_reset(CapacityState& s) { Capacity::reset(s); }
std::string describe_capacity(CapacityState& s) {
  const std::optional<double> free = Capacity::available(s);
  // Tests whether there is an answer, not whether it is above zero: a path with nothing to spare
  // reads "0 bits a second free", which differs from "not enough yet".
  if (!free) return "<quenzal.Capacity not enough yet>";
  return "<quenzal.Capacity " + fixed(*free, 0) + " bits a second free>";
}

// ================================================================ Forecast

ForecastState make_forecast() { return ForecastState(); }
// The duration is what can be refused here. A byte count of 0 is a valid observation and goes on
// to the filter, which treats an empty interval as information once it has started.
void forecast_observe(ForecastState& s, uint64_t bytes, double seconds) {
  raise_refusal(Forecast::refuse_interval(seconds));
  Forecast::observe(s, bytes, seconds);
}
// Both rates are plain numbers, so there is no None to handle; before any traffic the mean is 0.
double forecast_mean(ForecastState& s) { return Forecast::mean_rate(s); }
double forecast_next(ForecastState& s) { return Forecast::next_rate(s); }
// Shows the cautious figure rather than the mean, rounded to whole bits: 835500.4 reads "next
// 835500 bits a second".
std::string describe_forecast(ForecastState& s) {
  return "<quenzal.Forecast next " + fixed(Forecast::next_rate(s), 0) + " bits a second>";
}

// ================================================================ LossBursts

LossBurstsState make_bursts() { return LossBurstsState(); }
// A loss is one item's outcome, so the order of the calls matters: lost, lost, arrived is a run of
// two, while lost, arrived, lost is two runs of one.
void bursts_observe(LossBurstsState& s, bool lost) { LossBursts::observe(s, lost); }
// The whole list is converted before the first item is fed.
uint64_t bursts_observe_many(LossBurstsState& s, const BoolList& losses) {
  // The converted flags go in as one array, in the order of the sequence, so runs inside a batch
  // are kept. An empty list passes length 0, and the answer is then 0.
  LossBursts::observe_run(s, losses.truths.data(), losses.size());
  return losses.size();
}
// The total of items fed, lost or not, and available from the first one, while the three figures
// below may still be None.
uint64_t bursts_samples(LossBurstsState& s) { return s.items; }
std::optional<double> bursts_steady(LossBurstsState& s) { return LossBursts::steady_loss(s); }
std::optional<double> bursts_run(LossBurstsState& s) { return LossBursts::mean_run_length(s); }
// In the simple two-state model, entering at 0.01 and leaving at 0.25 means runs of 1 / 0.25 = 4
// items on average and a long-run share of 0.01 / 0.26, about 0.04. This is why the two rates are
// answered together: neither describes the link alone.
std::optional<std::pair<double, double>> bursts_rates(LossBurstsState& s) {
  const std::optional<GilbertFit> f = LossBursts::fit(s);
  if (!f) return std::nullopt;
  return std::pair{f->entering, f->leaving};
}
// Decides by the run length alone, so the text turns from "not enough yet" to a figure at the
// moment `mean_run_length` stops being None.
std::string describe_bursts(LossBurstsState& s) {
  const std::optional<double> run = LossBursts::mean_run_length(s);
  if (!run) return "<quenzal.LossBursts not enough yet>";
  return "<quenzal.LossBursts runs of " + fixed(*run, 1) + ">";
}

// ================================================================ LossKind

LossKindState make_loss_kind() { return LossKindState(); }
// Refused values do not reach the state. This matters here because the smallest positive spacing
// is kept as the slot, so one wrong low value would colour later answers.
void loss_spacing(LossKindState& s, double microseconds) {
  raise_refusal(LossKind::refuse_spacing(microseconds));
  LossKind::observe_spacing(s, microseconds);
}
void loss_delay(LossKindState& s, double microseconds) {
  raise_refusal(LossKind::refuse_delay(microseconds));
  // Called for its effect on the state: no verdict is returned to Python, but a queue marked here
  // bears on losses classified afterwards.
  LossKind::classify_delay(s, microseconds);
}
// Answers a question and also changes the state, as the verdict enters the running congestion
// share; asking twice about one loss counts it twice. The spacing is checked first, so a refused
// call leaves the share alone.
std::string loss_classify(LossKindState& s, uint32_t gap, double spacing) {
  raise_refusal(LossKind::refuse_spacing(spacing));
  // The cause's name is copied into a std::string, which then owns the text that becomes the
  // Python str.
  return std::string(LossKind::cause_name(LossKind::classify(s, gap, spacing)));
}
double loss_spread(LossKindState& s) { return LossKind::delay_spread(s); }
// A share of the losses passed to `classify`, not of all items, so it tells nothing about how
// often losses happen.
double loss_share(LossKindState& s) { return LossKind::congestion_share(s); }
// Rounded to two digits: a share of 0.256 reads "congestion share 0.26".
std::string describe_loss_kind(LossKindState& s) {
  return "<quenzal.LossKind congestion share " + fixed(LossKind::congestion_share(s), 2) + ">";
}

// ================================================================ RoundTripShape

RoundTripState make_round_trips() { return RoundTripState(); }
// Checks and then feeds one value. The moments are kept in one pass, so a bad value could not be
// taken out again once it was in.
void round_trip_observe(RoundTripState& s, double microseconds) {
  raise_refusal(RoundTripShape::refuse_round_trip(microseconds));
  RoundTripShape::observe(s, microseconds);
}
// Every value is converted and checked before the first is fed.
uint64_t round_trip_observe_many(RoundTripState& s, const F64List& microseconds) {
  // Looks through the whole array before observe_run starts. If the second of three values is bad,
  // the first is not fed either, so the caller can correct the list and send it again without
  // counting anything twice.
  raise_refusal(RoundTripShape::refuse_round_trips(microseconds.data(), microseconds.size()));
  RoundTripShape::observe_run(s, microseconds.data(), microseconds.size());
  // Since a refusal has raised by now, the number fed is the length of the list, 0 for an empty
  // one.
  return microseconds.size();
}
uint64_t round_trip_samples(RoundTripState& s) { return s.n; }
// Can be None while there are too few round trips; the confidence below is a plain number from the
// start, so code that needs to know whether there is evidence should look at this one.
std::optional<double> round_trip_groups(RoundTripState& s) { return RoundTripShape::two_groups(s); }
double round_trip_confidence(RoundTripState& s) { return RoundTripShape::wireless_confidence(s); }
// Shows the confidence rather than the coefficient, because it has a value at any time and so
// needs no second wording.
std::string describe_round_trips(RoundTripState& s) {
  return "<quenzal.RoundTripShape wireless confidence " + fixed(RoundTripShape::wireless_confidence(s), 2) + ">";
}

// ================================================================ PathChanges

PathChangesState make_path_changes() { return PathChangesState(); }
// The three values share one type, so the compiler would not notice a swap: the order is time to
// live, mark, hops, here and in the table. Their type holds them to 0 to 255, and there is no
// further check.
void path_observe(PathChangesState& s, uint8_t ttl, uint8_t mark, uint8_t hops) {
  PathChanges::observe(s, ttl, mark, hops);
}
std::optional<std::tuple<uint8_t, uint8_t, uint8_t>> path_last(PathChangesState& s) {
  // The flag separates "nothing fed" from an item whose three values were all 0, which is answered
  // as (0, 0, 0).
  if (!s.fed) return std::nullopt;
  return std::tuple{s.ttl, s.mark, s.hops};
}
// The figure is stored and moves as items are fed, not as time passes: after a change it goes 1,
// 0.85, 0.7225 over steady items, and holds its value while nothing arrives.
double path_movement(PathChangesState& s) { return s.route_movement; }
double path_marked(PathChangesState& s) { return s.marked_share; }
// Two digits are enough to follow the decay: 0.7225 reads "movement 0.72".
std::string describe_path(PathChangesState& s) {
  return "<quenzal.PathChanges movement " + fixed(s.route_movement, 2) + ">";
}

// The borrow for methods that alter a state, which includes `reset` and `classify` as well as the
// observers. A new method that writes to its state must name it too, or it could run beside a
// reader of the same object.
constexpr Borrow kFeeds = Borrow::Exclusive;

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord TimingClass::record = TimingClass::declare({
    .constructor = constructor<TimingClass,
        "Timing(window=64)\n--\n\n"
        "Arrival timing of a stream, fed one (send time, receive time) pair per\n"
        "item, in microseconds on the sender's and the receiver's clocks (they\n"
        "need not agree: a constant offset cancels out). Reports the jitter and\n"
        "the spacing of arrivals (RTP's running averages, gain 1/16), the trend\n"
        "of the one-way delay over the last `window` items (a queue filling\n"
        "before it overflows), the drift between the two clocks over the last\n"
        "max(16 * window, 256) items, and the trend with that drift taken out.\n"
        "Every figure is 0 until there are samples enough.",
        &make_timing>(),
    .methods = {
        method<TimingClass, "observe($self, sent, received)\n--\n\n"
               "Feeds one item's send and receive times, in microseconds.", &timing_observe, kFeeds>(),
    },
    .attributes = {
        getter<TimingClass, "jitter", &timing_jitter>("The running average of the jitter, microseconds."),
        getter<TimingClass, "spacing", &timing_spacing>(
            "The running average of the spacing between arrivals, microseconds."),
        getter<TimingClass, "trend", &timing_trend>(
            "The delay's least-squares slope over the window (microseconds of delay\n"
            "per microsecond): above 0 while a queue builds."),
        getter<TimingClass, "clock_skew", &timing_skew>(
            "The receiver clock's drift against the sender's, from the lower edge of\n"
            "the delays (queueing only ever adds delay), in the same unit."),
        getter<TimingClass, "trend_debiased", &timing_debiased>("`trend` minus `clock_skew`."),
        getter<TimingClass, "samples", &timing_samples>("How many samples the window holds (at most `window`)."),
    },
    .slots = {repr<TimingClass, &describe_timing>()},
});

// The method's signature puts the delay before the time, and periodicity_observe turns them round
// for the core. Both getters work from the same bins but make separate calls, so a sample fed
// between two reads can make them disagree.
ClassRecord PeriodicityClass::record = PeriodicityClass::declare({
    .constructor = constructor<PeriodicityClass,
        "Periodicity()\n--\n\n"
        "Whether the delay spikes on a regular beat (a radio scanning on a\n"
        "schedule, a neighbour's traffic in a rhythm) and when the next spike is\n"
        "due, so a sender can raise redundancy before it. Delays are averaged\n"
        "into half-second bins over the last 60 seconds; beats of 4 to 20\n"
        "seconds are found once 8 seconds have passed.",
        &make_periodicity>(),
    .methods = {
        method<PeriodicityClass, "observe($self, delay_microseconds, at_microseconds)\n--\n\n"
               "Feeds one delay and the time it was measured, in microseconds.",
               &periodicity_observe, kFeeds>(),
    },
    .attributes = {
        getter<PeriodicityClass, "period", &periodicity_period>(
            "(period in seconds, strength from 0.4 to 1), or None when there is no beat."),
        getter<PeriodicityClass, "seconds_to_next", &periodicity_next>(
            "Seconds until the next spike is due, or None when there is no beat."),
    },
    .slots = {repr<PeriodicityClass, &describe_periodicity>()},
});

// A pair takes two calls of `observe_pair`, index 0 and then another, whereas a train is fed one
// arrival at a time. Pairs and train live in one state and `reset` drops both, so an estimate made
// after it does not mix two paths.
ClassRecord CapacityClass::record = CapacityClass::declare({
    .constructor = constructor<CapacityClass,
        "Capacity(probe_bytes=1400)\n--\n\n"
        "How much of a path's capacity is free, from probes of `probe_bytes`\n"
        "bytes: two sent back to back arrive spread by the narrowest link (its\n"
        "capacity, the median over the last 4096 pairs); a train arrives spread\n"
        "by what the traffic already there leaves (WBest). Rates are in bits a\n"
        "second, arrivals in microseconds. Call reset when the path may have\n"
        "changed.",
        &make_capacity>(),
    .methods = {
        method<CapacityClass, "observe_pair($self, index, arrived_microseconds)\n--\n\n"
               "Feeds one probe of a pair: `index` 0 for the first, any other for the\n"
               "second. A pair closer than half a microsecond is dropped.",
               &capacity_pair, kFeeds>(),
        method<CapacityClass, "observe_train($self, arrived_microseconds)\n--\n\n"
               "Feeds the arrival of one probe of the train.", &capacity_train, kFeeds>(),
        method<CapacityClass, "reset($self)\n--\n\n"
               "Forgets every pair and the train; the probe size stays. Use it when the\n"
               "path may have changed.", &capacity_reset, kFeeds>(),
    },
    .attributes = {
        getter<CapacityClass, "link_capacity", &capacity_link>(
            "The narrowest link's capacity in bits a second, or None without a pair."),
        getter<CapacityClass, "available", &capacity_available>(
            "What the traffic already on the path leaves free, bits a second (0 to\n"
            "link_capacity), or None."),
        getter<CapacityClass, "train_rate", &capacity_train_rate>(
            "The rate the train arrived at, bits a second, or None."),
        getter<CapacityClass, "samples", &capacity_samples>("(pairs held, train probes fed)."),
    },
    .slots = {repr<CapacityClass, &describe_capacity>()},
});

// Intervals are fed in bytes and rates are answered in bits: 1250 bytes over 0.01 seconds is
// 1,000,000 bits a second. The caution of `next_rate` is in the same unit: a prediction of
// 1,000,000 with a standard deviation of 100,000 is answered as 835,500.
ClassRecord ForecastClass::record = ForecastClass::declare({
    .constructor = constructor<ForecastClass,
        "Forecast()\n--\n\n"
        "What the next interval's traffic will likely carry, from what the last\n"
        "ones carried: a one-dimensional Kalman filter of the rate, answered\n"
        "cautiously (the prediction less 1.645 standard deviations).",
        &make_forecast>(),
    .methods = {
        method<ForecastClass, "observe($self, bytes, seconds)\n--\n\n"
               "Feeds one interval: how many bytes arrived over how many seconds.\n"
               "The first interval that carries bytes starts the filter; empty ones\n"
               "before it change nothing. A later empty interval pulls the estimate\n"
               "down, judged on the scale of the rate seen so far, and once bytes flow\n"
               "again it comes back within a few intervals, however long the pause.\n"
               "An interval of a few bytes brings the estimate down to about its rate;\n"
               "an interval at more than twice the estimate is taken as the rate having\n"
               "moved (the drift allowed is a quarter of half its rate, not of the\n"
               "estimate), so the ordinary intervals after a slow one bring it back\n"
               "within a few intervals too.",
               &forecast_observe, kFeeds>(),
    },
    .attributes = {
        getter<ForecastClass, "mean_rate", &forecast_mean>(
            "The filtered rate, bits a second (0 before any interval that carried bytes)."),
        getter<ForecastClass, "next_rate", &forecast_next>(
            "What the next interval is likely to carry at least, bits a second."),
    },
    .slots = {repr<ForecastClass, &describe_forecast>()},
});

// Both thresholds have to be met: 500 items with 5 losses still answer None, as do 50 items with
// 20. `samples` lets a caller see how far along the first of them is.
ClassRecord LossBurstsClass::record = LossBurstsClass::declare({
    .constructor = constructor<LossBurstsClass,
        "LossBursts()\n--\n\n"
        "Whether losses come alone or in runs, and how long a run lasts, from a\n"
        "two-state fit: a link that loses one item at a time and one that loses\n"
        "twenty together can lose the same share and need very different\n"
        "redundancy. Answers once 100 items with 8 losses are in.",
        &make_bursts>(),
    .methods = {
        method<LossBurstsClass, "observe($self, lost)\n--\n\nFeeds one item: True when it was lost.",
               &bursts_observe, kFeeds>(),
        method<LossBurstsClass, "observe_many($self, losses)\n--\n\n"
               "Feeds a sequence of bools in one call (a bad item feeds nothing); answers\n"
               "how many were fed.", &bursts_observe_many, kFeeds>(),
    },
    .attributes = {
        getter<LossBurstsClass, "samples", &bursts_samples>("Items fed."),
        getter<LossBurstsClass, "steady_loss", &bursts_steady>("The long-run loss share, or None."),
        getter<LossBurstsClass, "mean_run_length", &bursts_run>("Items lost per run, 1 to 64, or None."),
        getter<LossBurstsClass, "transition_rates", &bursts_rates>(
            "(rate of entering a run, rate of leaving it), or None."),
    },
    .slots = {repr<LossBurstsClass, &describe_bursts>()},
});

// `classify` takes the exclusive borrow like the two observers because it updates the congestion
// share. The delay mark has a gap between setting and clearing: over a floor of 10,000, a rise
// past 11,000 sets it and a fall to about 10,500 clears it, so it does not flicker around one
// limit.
ClassRecord LossKindClass::record = LossKindClass::declare({
    .constructor = constructor<LossKindClass,
        "LossKind()\n--\n\n"
        "Tells a loss a noisy radio caused (recover it locally, do not slow down)\n"
        "from one an overflowing queue caused (raise redundancy and slow down),\n"
        "from the spacing of arrivals around the loss and from whether the delay\n"
        "floor has risen. Times in microseconds.",
        &make_loss_kind>(),
    .methods = {
        method<LossKindClass, "observe_spacing($self, microseconds)\n--\n\n"
               "Feeds a spacing between arrivals; the smallest positive one is the slot.",
               &loss_spacing, kFeeds>(),
        method<LossKindClass, "observe_delay($self, microseconds)\n--\n\n"
               "Feeds a one-way delay: a floor raised by more than a millisecond marks a\n"
               "queue building until it falls back within half of one.", &loss_delay, kFeeds>(),
        method<LossKindClass, "classify($self, gap, spacing_microseconds)\n--\n\n"
               "Classifies a loss of `gap` items seen across an arrival spacing: answers\n"
               "\"wireless\" or \"congestion\".", &loss_classify, kFeeds>(),
    },
    .attributes = {
        getter<LossKindClass, "delay_spread", &loss_spread>("The spread of the last 32 delays, microseconds."),
        getter<LossKindClass, "congestion_share", &loss_share>(
            "The running share of classified losses that were congestion, 0 to 1."),
    },
    .slots = {repr<LossKindClass, &describe_loss_kind>()},
});

// The mark of 5/9, about 0.556, is the coefficient of a uniform distribution, so values above it
// lean towards two peaks. A strongly skewed single group can pass it as well, which makes the
// figure a hint and not a proof.
ClassRecord RoundTripShapeClass::record = RoundTripShapeClass::declare({
    .constructor = constructor<RoundTripShapeClass,
        "RoundTripShape()\n--\n\n"
        "Whether round trips fall into two groups (the quick ones and those that\n"
        "waited for a retry in the radio), which is what a wireless link looks\n"
        "like: the bimodality coefficient of the round trips fed, in\n"
        "microseconds, from moments kept in one pass.",
        &make_round_trips>(),
    .methods = {
        method<RoundTripShapeClass, "observe($self, microseconds)\n--\n\nFeeds one round trip.",
               &round_trip_observe, kFeeds>(),
        method<RoundTripShapeClass, "observe_many($self, microseconds)\n--\n\n"
               "Feeds a sequence of round trips in one call (one bad value feeds\n"
               "nothing); answers how many were fed.", &round_trip_observe_many, kFeeds>(),
    },
    .attributes = {
        getter<RoundTripShapeClass, "samples", &round_trip_samples>("Round trips fed."),
        getter<RoundTripShapeClass, "two_groups", &round_trip_groups>(
            "The bimodality coefficient (above 5/9 leans to two groups), or None\n"
            "before 30 round trips."),
        getter<RoundTripShapeClass, "wireless_confidence", &round_trip_confidence>(
            "How surely the round trips form two groups, 0 to 1."),
    },
    .slots = {repr<RoundTripShapeClass, &describe_round_trips>()},
});

// The mark and the hop count travel in one call because they belong to one item: `last` answers
// the three values of the same item, while the two shares build up over the items fed.
ClassRecord PathChangesClass::record = PathChangesClass::declare({
    .constructor = constructor<PathChangesClass,
        "PathChanges()\n--\n\n"
        "Whether the route moved under the traffic, from each item's hop count,\n"
        "and the share of items something on the way marked as congested (the\n"
        "ECN congestion-experienced mark).",
        &make_path_changes>(),
    .methods = {
        method<PathChangesClass, "observe($self, ttl, congestion_mark, hops)\n--\n\n"
               "Feeds one item's time to live, ECN bits and hop count (each 0 to 255).",
               &path_observe, kFeeds>(),
    },
    .attributes = {
        getter<PathChangesClass, "last", &path_last>("(ttl, congestion_mark, hops) of the last item, or None."),
        getter<PathChangesClass, "route_movement", &path_movement>(
            "1 right after the hop count changed, decaying by 0.85 an item."),
        getter<PathChangesClass, "marked_share", &path_marked>("The running share of marked items, 0 to 1."),
    },
    .slots = {repr<PathChangesClass, &describe_path>()},
});

}  // namespace qz::py
