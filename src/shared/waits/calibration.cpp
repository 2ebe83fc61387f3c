/*
 * Times how long a waiter takes to notice a store when it spins, watches a word or parks, and
 * turns those figures into wait plans for the machine's current load band. A detached thread loads
 * or measures the counter's rate, tick and pause cost first, because band measurements and plans
 * are scaled by them. It then measures at most one load band and afterwards only follows the load.
 * Outcomes sit in swap cells that a measurer claims before working. Readers go through the
 * published context, the relaxed band byte and an acquire on the band's entry, so they do not wait
 * for a measurement.
 */
#include "shared/waits/calibration.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "core/cache_line.h"
#include "platform/files.h"
#include "platform/futex.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "shared/waits/waker.h"

namespace qz {

namespace {

// Stored in `value` to end a window early. Trips count up from 1 and are bounded by a 32-bit
// setting, so no trip number can equal it.
constexpr uint64_t kAbandoned = ~uint64_t{0};
constexpr uint8_t kNoBand = 255;
// Words the storer and the waiter write sit a false-sharing range apart, so
// neither ever writes a line the other reads in a loop.
constexpr size_t kTripWordSpacing = kFalseSharingRange;

// The three words of one window.
struct TripLine {
  // Rises by one a trip from 0, so the waiter of trip t watches for it to leave t - 1. That test
  // also catches kAbandoned.
  alignas(kTripWordSpacing) std::atomic<uint64_t> value{0};  // last trip stored
  alignas(kTripWordSpacing) std::atomic<uint64_t> ready{0};  // trip the waiter is ready for
  // Stays valid while the waiter reads it, because the storer writes the next stamp only after
  // `ready` announces the next trip.
  alignas(kTripWordSpacing) std::atomic<uint64_t> stamp{0};  // counter just before `value`
};
static_assert(offsetof(TripLine, ready) == kTripWordSpacing && offsetof(TripLine, stamp) == 2 * kTripWordSpacing);
// An atomic built on a lock would add the lock's own traffic to the wake being timed.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The signal fences stop the compiler from moving memory accesses across the counter read. They
// emit no instruction, so they add nothing to the measured time, but they do not order the
// processor either.
uint64_t ticks() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint64_t t = platform::counter_ticks();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return t;
}

// A float tick count as an integer: truncated toward zero, 0 for what is
// below it or not a number, saturated at the top.
uint64_t to_ticks(double v) noexcept {
  // Written as a negation because every comparison with NaN is false. Testing `v <= 0` would let
  // NaN reach the cast, which is undefined for it.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double, so whatever passes this line is below 2^64 and fits
  // the cast.
  if (v >= 18446744073709551615.0) return ~uint64_t{0};
  return static_cast<uint64_t>(v);
}

// Gives 0 where a plain unsigned difference would wrap to a huge number: 8 less 5 is 3, 5 less 8
// is 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null;
// the callers pass current_exception() from inside a handler.
std::string panic_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a payload with no message";
  }
}

std::string printed(const WakerError& e) {
  std::string out;
  e.print(out);
  return out;
}

// The one-slot waker table of a cross-process park measurement, in a file of
// this process's own: made afresh (a leftover of this pid goes first, the
// name is never opened through whatever stands there), 0600, 128 bytes.
Result<CrossProcessWaker, WakerError> one_slot_waker_file(const std::string& path) {
  auto failed = [](int e) { return err(WakerError::io(kind_of_os_error(e))); };
  (void)platform::unlink_file(path.c_str());
  const auto created = platform::create_new(path.c_str(), 0600);
  if (!created.ok()) return failed(created.error);
  const int fd = created.value;
  const uint64_t bytes = WakerTableHeader::table_bytes(1).value();
  // Space is reserved before the mapping is written, while a full disk can still be returned as an
  // error. A write to a mapped page with nothing behind it raises a signal instead.
  if (int e = platform::reserve_space(fd, bytes); e != 0) {
    platform::close_file(fd);
    return failed(e);
  }
  const auto mapped = platform::map_shared(fd, bytes);
  if (!mapped.ok()) {
    platform::close_file(fd);
    return failed(mapped.error);
  }
  auto* base = static_cast<uint8_t*>(mapped.value);
  WakerTableHeader::write_fresh(base, 1);
  // The descriptor and the mapping are handed over here, so this path closes nothing, unlike the
  // failures above.
  return CrossProcessWaker::over_file(RegionFile(fd, base, bytes));
}

// The process id in the name keeps processes that measure at the same time in one directory off
// each other's file.
std::string waker_file_path(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "wait-calibration-" + std::to_string(platform::process_id()) + ".waker";
}

// Callers fill in the record or failure before they store the outcome in a cell, so a reader of
// the cell finds it whole.
Arc<CalibrationOutcome> outcome_of(CalibrationOutcome::Stage stage) {
  auto o = make_arc<CalibrationOutcome>();
  o->stage = stage;
  return o;
}

// Claims an outcome that holds nothing yet; false when another got there first.
bool claim(SwapCell<CalibrationOutcome>& cell) {
  auto current = cell.borrow();
  if (current->stage != CalibrationOutcome::Stage::Nothing) return false;
  // The swap succeeds only against the outcome looked at above. Of two claimants that both saw
  // Nothing, one gets true and the other false, so the work is done once.
  return static_cast<bool>(cell.compare_and_swap(current, outcome_of(CalibrationOutcome::Stage::InProgress)));
}

}  // namespace

// ---------------------------------------------------------------- load

std::optional<LoadSample> load_sample() noexcept {
  // The ticks are running totals, so a single sample says nothing about load; busy_between works
  // on the difference of two.
  auto t = platform::processor_ticks();
  auto n = platform::online_processors();
  if (!t || !n) return std::nullopt;
  LoadSample s;
  s.busy = t->user + t->system + t->nice;  // wraps as 64-bit arithmetic does
  s.total = s.busy + t->idle;
  s.processors = *n;
  return s;
}

// The result is in processors, not a fraction: 300 busy ticks out of 1200 on 8 processors give
// 0.25 * 8 = 2.0. Missing or inconsistent samples give no figure, and the window's statistic still
// counts without one.
std::optional<double> busy_between(const std::optional<LoadSample>& before, const std::optional<LoadSample>& after) {
  if (!before || !after) return std::nullopt;
  // A total that went backwards, by a wrap or a reset, would turn into a huge unsigned difference
  // below.
  if (after->total < before->total || after->busy < before->busy) return std::nullopt;
  const uint64_t busy = after->busy - before->busy, total = after->total - before->total;
  if (busy > total || total == 0) return std::nullopt;
  return static_cast<double>(busy) / static_cast<double>(total) * after->processors;
}

// Takes a share of the whole machine, 0 to 1, not a count of processors. Lower edges belong to the
// higher band: 0.25 is band 1, and 6 busy processors of 8 give 0.75, band 3.
uint8_t band_of(double share) noexcept {
  if (share < 0.25) return 0;
  if (share < 0.5) return 1;
  if (share < 0.75) return 2;
  return 3;
}

// ---------------------------------------------------------------- pure parts

Calibrated<Window> pick_window(std::span<const Window> windows) {
  // The first element, the median index and front() and back() below all need at least one window.
  // The callers run at least one whatever the tuning says.
  QZ_ASSERT(!windows.empty());
  // This check has to come before the sort: a NaN breaks the strict ordering std::sort requires.
  for (const Window& w : windows) {
    if (!std::isfinite(w.statistic)) {
      std::string list = "[";
      for (size_t i = 0; i < windows.size(); ++i) list += (i ? ", " : "") + window_text(windows[i]);
      return err("a window's statistic is not finite: " + list + "]");
    }
  }
  // The smallest statistic wins, and the strict comparison keeps the earliest of equals. The whole
  // window is returned, so its busy figure stays with the statistic it was taken beside.
  const Window* best = &windows[0];
  for (const Window& w : windows)
    if (w.statistic < best->statistic) best = &w;
  std::vector<double> sorted;
  for (const Window& w : windows) sorted.push_back(w.statistic);
  std::sort(sorted.begin(), sorted.end());
  // The lower median for an even count: index 1 of 4, index 2 of 5.
  const double median = sorted[(sorted.size() - 1) / 2];
  const double spread = sorted.back() - sorted.front();
  // Rejects windows that disagree too much to trust the smallest. With 100, 110, 130 the spread of
  // 30 is within the median of 110; with 100, 110, 250 the spread of 150 is past it. A single
  // window has spread 0.
  if (median < spread) {
    std::string list = "[";
    for (size_t i = 0; i < sorted.size(); ++i) list += (i ? ", " : "") + debug_number_text(sorted[i]);
    return err("the windows spread " + number_text(spread) + " past their median " + number_text(median) + ": " +
               list + "]");
  }
  return *best;
}

// Computes a plan from figures alone, without measuring. The monitor runs for as long as a park
// would cost beyond a monitor wake; without a usable monitor the plan spins for the park's extra
// cost and then parks. A mode of kMissing means there is no calibrated plan for this kind. The
// trials in band() and the published plans both come from here, so what is tried is what is used.
WaitPlan plan_from(const IntrinsicRecord& intrinsic, const BandRecord& band, bool cross,
                   const PlanSettings& settings) noexcept {
  WaitPlan missing;
  missing.mode = WaitPlan::kMissing;
  const uint8_t kind = cross ? kParkCross : kParkLocal;
  const Window* park = nullptr;
  for (const auto& [k, w] : band.parks)
    if (k == kind) {
      park = &w;
      break;
    }
  if (park == nullptr) return missing;
  const double rate = intrinsic.rate.statistic;
  const double d = park->statistic - band.spin.statistic;
  // The rate is in ticks per microsecond, so the upper bound is one millisecond: at 1000 ticks, d
  // must lie from 1 to 1,000,000. The negated form also turns away a NaN.
  if (!(d >= 1 && d <= rate * 1000)) return missing;

  // The cheapest eligible monitor entry.
  struct Chosen {
    MonitorState state;
    uint64_t latency;
    uint64_t guard;
    double scale;
  };
  std::optional<Chosen> chosen;
  for (const auto& [state, w] : band.monitors) {
    std::optional<Chosen> c;
    // This kind needs no timer record, so it is eligible as it stands, with no guard and a scale
    // of 1.
    if (state.kind == kMonitorStateWfe) {
      c = Chosen{state, to_ticks(w.statistic), 0, 1.0};
    } else {
      // Any other kind counts only when the intrinsic record holds a timer for the same state.
      // Otherwise `c` stays empty and the entry is passed over.
      for (const auto& t : intrinsic.timers)
        if (t.state.same_as(state)) {
          c = Chosen{state, to_ticks(w.statistic), to_ticks(t.guard.statistic), 1.0 / t.cycles_per_unit.statistic};
          break;
        }
    }
    if (c && (!chosen || c->latency < chosen->latency)) chosen = c;
  }

  const uint64_t spin = to_ticks(band.spin.statistic);
  // What a park costs beyond a spin wake, which is the longest it pays to wait before parking.
  const uint64_t k_ticks = saturating_sub(to_ticks(park->statistic), spin);
  const double pause = intrinsic.pause.statistic;
  // Converts a span of ticks into a number of spin hints, rounded up: 5010 ticks at 40 a hint give
  // 126. A configured count replaces the calculation altogether.
  auto spins_for = [&](uint64_t span) -> uint32_t {
    if (settings.pre_park_spin) return *settings.pre_park_spin;
    // Without a positive pause cost the division has no meaning, so a fixed count stands in.
    if (!(pause > 0)) return 32;
    const double n = std::ceil(static_cast<double>(span) / pause);
    // Converting a double too large for uint32_t is undefined, so the count is capped first.
    return n >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(n);
  };
  const bool monitor = chosen.has_value() && !settings.no_monitor_wait;

  WaitPlan plan;
  // These three come from the chosen entry even when the plan ends up parking, because they are
  // set before the mode is decided.
  plan.timer_guard = chosen ? chosen->guard : 0;
  plan.timer_scale = chosen ? chosen->scale : 1.0;
  plan.monitor_state = chosen ? chosen->state.sub_state : 0;
  if (monitor) {
    // With a spin wake of 100 ticks, a monitor wake of 400 and a park wake of 5100, k_ticks is
    // 5000 and m is 300. The budget is then 4700, and the spin before it covers 300 ticks.
    const uint64_t m = saturating_sub(chosen->latency, spin);
    const uint64_t budget = settings.monitor_wait_cycles.value_or(saturating_sub(k_ticks, m));
    // A budget of 0, configured or because the monitor wake costs as much as the park, falls
    // through to the park plan.
    if (budget != 0) {
      plan.mode = static_cast<uint64_t>(WaitMode::CalibratedMonitor);
      plan.monitor_cycles = budget;
      plan.monitor_kind = chosen->state.kind;
      plan.spin_count = spins_for(m);
      return plan;
    }
  }
  plan.mode = static_cast<uint64_t>(WaitMode::Park);
  plan.monitor_cycles = 0;
  // A monitor can be available here when its budget came out as 0. Its kind is kept, with no
  // cycles to spend on it.
  plan.monitor_kind = monitor ? chosen->state.kind : kMonitorStateNone;
  plan.spin_count = spins_for(k_ticks);
  return plan;
}

// Uses the largest unit that fits and prints the remainder exactly: 1,500,000 gives "1.5ms" and
// 999 gives "999ns".
std::string duration_text(uint64_t ns) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& u : kUnits) {
    // The last row accepts whatever reaches it, 0 included, so the loop always returns.
    if (ns < u.size && u.size != 1) continue;
    std::string text = std::to_string(ns / u.size);
    uint64_t rest = ns % u.size;
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      // Restores the leading zeros that to_string drops. For 1050 the rest is 50, padded to "050"
      // and trimmed to "05", which gives "1.05µs" and not "1.5µs".
      frac.insert(0, std::to_string(u.size).size() - 1 - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return "0ns";
}

// ---------------------------------------------------------------- entries

bool BandEntry::complete(const WaitPlan& local, const WaitPlan& cross) noexcept {
  // An entry goes from kOpen through kFilling to kComplete. The middle state keeps a second writer
  // out while the plans are half written, and readers treat it as not complete.
  uint32_t expected = kOpen;
  // Only the first completion fills the plans.
  if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acquire, std::memory_order_relaxed))
    return false;
  plans_[0] = local;
  plans_[1] = cross;
  // Release: the plans are written before any reader sees the entry complete.
  state_.store(kComplete, std::memory_order_release);
  return true;
}

// Gives nothing until the entry is complete. A complete entry may still hold a plan whose mode is
// kMissing, and that is returned as it is.
std::optional<WaitPlan> BandEntry::plan(bool cross) const noexcept {
  // Acquire: pairs with the release that completed the entry.
  if (state_.load(std::memory_order_acquire) != kComplete) return std::nullopt;
  return plans_[cross ? 1 : 0];
}

// ---------------------------------------------------------------- windows of trips

Calibrated<double> WaitCalibrationEngine::run_trips(const Waiter& waiter, uint64_t hold, CrossProcessWaker* waker) {
  // The window's state lives on this stack and both threads reach it by reference, so every return
  // after a thread has started must come after its join.
  TripLine line;
  std::atomic<bool> stop{false};  // the window ended early: the storer quits at once
  const uint32_t trips = tuning_.trips;
  // Each thread writes only its own string, and this function reads it after joining that thread,
  // so no atomic is needed.
  std::optional<std::string> storer_failure, waiter_failure;
  std::vector<uint64_t> latencies;
  // Reserved up front so that no trip is disturbed by the vector growing.
  latencies.reserve(trips);

  // The value is stored before the wake, so a parked waiter that wakes up finds kAbandoned and
  // does not go back to sleep.
  auto abandon = [&] {
    line.value.store(kAbandoned, std::memory_order_release);
    if (waker != nullptr) waker->wake_all();
  };

  auto storer_body = [&] {
    platform::set_current_thread_name("quenzal-wait-storer");
    try {
      // Trip t runs in a fixed order: the waiter stores `ready`, the storer holds, stamps, stores
      // `value` and wakes, and the waiter reads the counter. The next trip cannot begin until the
      // waiter says so.
      for (uint64_t t = 1; t <= trips; ++t) {
        // Taken anew on each trip, so the time-out bounds one wait for the waiter and not the
        // whole window.
        const uint64_t start = platform::monotonic_ns();
        // Acquire: pairs with the waiter's release of `ready`.
        while (line.ready.load(std::memory_order_acquire) != t) {
          if (stop.load(std::memory_order_relaxed)) return;
          if (platform::monotonic_ns() - start >= tuning_.ready_timeout_ns) {
            abandon();
            storer_failure = "the waiter was not ready for trip " + std::to_string(t) + " within " +
                             duration_text(tuning_.ready_timeout_ns);
            return;
          }
          platform::spin_pause();
        }
        // The hold decides how long the waiter has been waiting when the store comes, which is the
        // condition the measurement is taken under.
        const uint64_t held = ticks();
        while (ticks() - held < hold) platform::spin_pause();
        // Release: the stamp is written before the value that announces it.
        line.stamp.store(ticks(), std::memory_order_release);
        line.value.store(t, std::memory_order_release);
        // The wake follows the store, so a woken waiter finds the value of its trip.
        if (waker != nullptr) waker->wake_up_to(t);
      }
    } catch (...) {
      // The spinning waiter has no time limit of its own. Without this store it would loop forever
      // and the join below would never return.
      abandon();
      storer_failure = "the storer panicked: " + panic_text(std::current_exception());
    }
  };

  // For park windows without a plan of their own: no spin tries and no monitor, so those phases do
  // not hide the cost of the park.
  WaitPlan park_plan;
  park_plan.mode = static_cast<uint64_t>(WaitMode::Park);
  park_plan.timer_scale = 0;
  park_plan.monitor_kind = 0;
  park_plan.spin_count = 0;

  auto waiter_body = [&] {
    platform::set_current_thread_name("quenzal-wait-waiter");
    try {
      for (uint64_t t = 1; t <= trips; ++t) {
        uint64_t began = 0;  // from_ready: when the waiter became ready
        switch (waiter.kind) {
          case Waiter::Kind::Spin:
            line.ready.store(t, std::memory_order_release);
            while (line.value.load(std::memory_order_acquire) == t - 1) platform::spin_pause();
            break;
          case Waiter::Kind::Monitor: {
            // Only the wait-for-event monitor is watched here: the word
            // with the spin hint between looks, as the waker's monitor phase.
            const std::string timeout = "no store ended the monitor wait of trip " + std::to_string(t) +
                                        " within its bound";
            if (waiter.state.kind != kMonitorStateWfe) {
              waiter_failure = timeout;
              return;
            }
            line.ready.store(t, std::memory_order_release);
            // The bound runs from the moment of readiness and so includes the storer's hold. It
            // has to be well above the hold, or sound trips would fail.
            const uint64_t begin = ticks();
            while (line.value.load(std::memory_order_acquire) == t - 1) {
              if (ticks() - begin >= waiter.bound) {
                // A store can land between the loop's look and the clock check, so the word is
                // read once more before the trip is called a failure.
                if (line.value.load(std::memory_order_acquire) == t - 1) {
                  waiter_failure = timeout;
                  return;
                }
                break;
              }
              platform::spin_pause();
            }
            break;
          }
          case Waiter::Kind::Park: {
            if (waker == nullptr) {
              waiter_failure = "a park window has no waker";
              return;
            }
            if (waiter.plan) {
              // A caller's plan: ready first, its tries, then the slot.
              began = ticks();
              // The storer's hold starts from this store, so `began` is read just before it and
              // the hold is taken off the latency later.
              line.ready.store(t, std::memory_order_release);
              bool seen = false;
              for (uint32_t k = 0; k < waiter.plan->spin_count && !seen; ++k) {
                seen = line.value.load(std::memory_order_acquire) != t - 1;
                if (!seen) platform::spin_pause();
              }
              // Leaves the switch without touching the waker, as a waiter that finds its condition
              // during the spin would. An abandoned window also ends up here and is sorted out
              // after the switch.
              if (seen) break;
            }
            for (;;) {
              // The slot is claimed before the value is looked at again. A store that came earlier
              // is seen by that look, and a later one finds the slot to wake, so no wake is lost
              // between the two.
              auto slot = waker->claim_slot(t);
              if (!slot) {
                waiter_failure = "parking for trip " + std::to_string(t) + ": " + printed(slot.error());
                return;
              }
              if (waiter.plan && line.value.load(std::memory_order_acquire) != t - 1) {
                waker->free_slot(*slot);  // stored (or abandoned) before the claim
                break;
              }
              // The claim's fence is behind us: a storer that abandons from here
              // on wakes this slot, and one that already did is seen now.
              if (line.value.load(std::memory_order_acquire) == kAbandoned) {
                waker->free_slot(*slot);
                waiter_failure = "the storer abandoned the window";
                return;
              }
              // Without a plan, readiness is announced only once the slot is held, so the storer
              // cannot store before there is something to wake. Storing the same t again on a
              // later round changes nothing for the storer.
              if (!waiter.plan) line.ready.store(t, std::memory_order_release);
              const WaitOutcome outcome =
                  waker->wait(*slot, WaitTime::from_ns(tuning_.park_timeout_ns), waiter.plan ? *waiter.plan : park_plan);
              if (outcome != WaitOutcome::Woken) {
                waiter_failure = "the park of trip " + std::to_string(t) + ": " + printed(WakerError(WakerError::Timeout));
                return;
              }
              // A wake meant for an earlier trip: its waker read the slot
              // waiting before this waiter gave it back and claimed it again.
              // Every caller of the waker re-checks its condition after a
              // wake, and so does this one.
              if (line.value.load(std::memory_order_acquire) != t - 1) break;
            }
            break;
          }
        }
        // Read before the checks below, so that loading the value and the stamp is not counted as
        // wake time.
        const uint64_t seen = ticks();
        const uint64_t v = line.value.load(std::memory_order_acquire);
        if (v == kAbandoned) {
          waiter_failure = "the storer abandoned the window";
          return;
        }
        // The storer cannot pass t before `ready` reaches t + 1, so any other number means the
        // trip went wrong and its latency would be meaningless.
        if (v != t) {
          waiter_failure = "trip " + std::to_string(t) + " returned with the line at " + std::to_string(v);
          return;
        }
        // Timed from readiness, the hold is taken off: began at 1000, seen at 8000 with a hold of
        // 6000 gives 1000. Otherwise it is the time since the stamp. Both saturate, because
        // counters read on two processors may disagree slightly.
        latencies.push_back(waiter.from_ready ? saturating_sub(saturating_sub(seen, began), hold)
                                              : saturating_sub(seen, line.stamp.load(std::memory_order_acquire)));
      }
    } catch (...) {
      waiter_failure = "the waiter panicked: " + panic_text(std::current_exception());
    }
  };

  // Declared outside the try blocks so that both can still be joined after them.
  std::thread storer, waiter_thread;
  try {
    storer = std::thread(storer_body);
  } catch (const std::system_error& e) {
    return err("the storer did not start: " + os_error_text(e.code().value()));
  }
  try {
    waiter_thread = std::thread(waiter_body);
  } catch (const std::system_error& e) {
    // The storer gives up when no waiter becomes ready.
    storer.join();
    return err("the waiter did not start: " + os_error_text(e.code().value()));
  }
  // The waiter is joined first because its result decides whether the storer has to be told to
  // stop.
  waiter_thread.join();
  if (waiter_failure) {
    // A waiter that stopped early would leave the storer to its time-out.
    stop.store(true, std::memory_order_relaxed);
  }
  storer.join();
  if (waiter_failure) return err(std::move(*waiter_failure));
  if (storer_failure) return err(std::move(*storer_failure));
  // Reached when the tuning asks for 0 trips; the median below needs at least one latency.
  if (latencies.empty()) return err(std::string("a window of no trips"));
  std::sort(latencies.begin(), latencies.end());
  // A median, so a few trips hit by an interrupt or a reschedule do not move the result. For an
  // even count it is the upper one, index 2 of 4.
  return static_cast<double>(latencies[latencies.size() / 2]);
}

// Runs several windows and keeps the best through pick_window. One failed window fails the whole
// measurement. Load is sampled on both sides of a window, so the busy figure includes the window's
// own threads.
Calibrated<Window> WaitCalibrationEngine::measurement(const Waiter& waiter, uint64_t hold, CrossProcessWaker* waker,
                                                      std::string_view name, double rate) {
  std::vector<Window> windows;
  for (uint32_t i = 0; i < std::max<uint32_t>(1, tuning_.windows); ++i) {
    const auto before = tuning_.sample();
    auto statistic = run_trips(waiter, hold, waker);
    const auto after = tuning_.sample();
    if (!statistic) return err(std::move(statistic).error());
    windows.push_back(Window{*statistic, busy_between(before, after)});
  }
  auto picked = pick_window(windows);
  if (!picked) return picked;
  // Checked against bounds of one tick and one millisecond; a figure outside them is an error and
  // never becomes part of a record.
  if (auto s = range_check(name, picked->statistic, 1, rate * 1000); !s) return err(std::move(s).error());
  return picked;
}

// Measures twice, because the cost of a park wake can depend on how long the thread has slept. The
// first pass holds for 500 microseconds; the second holds for what the first cost beyond a spin
// wake. A first figure of 9000 ticks and a spin of 1000 give a second hold of 8000. Only the
// second result is returned.
Calibrated<Window> WaitCalibrationEngine::park_wake(CrossProcessWaker& waker, double rate, double spin) {
  const Waiter park{Waiter::Kind::Park, {}, 0, 1.0};
  auto first = measurement(park, to_ticks(rate * 500), &waker, "the park wake", rate);
  if (!first) return first;
  const double above = first->statistic - spin;
  return measurement(park, above > 0 ? to_ticks(above) : 0, &waker, "the park wake at the hold", rate);
}

// Compares the calibrated plan with the settings' plan on the same waker and the same 2
// microsecond hold. A calibrated plan that cannot be measured loses, one whose rival cannot be
// measured stays, and a tie keeps it.
bool WaitCalibrationEngine::plan_holds_its_own(CrossProcessWaker& waker, const WaitPlan& plan,
                                               const WaitPlan& settings, double rate) {
  // With no calibrated plan, or one equal to the settings' plan, there is nothing to compare and
  // no window is run.
  if (plan.mode == WaitPlan::kMissing || plan == settings) return true;
  const uint64_t hold = to_ticks(rate * 2);
  // Both waiters are timed from readiness, so the spin and monitor phases of each plan are part of
  // what is compared.
  Waiter ours{Waiter::Kind::Park, {}, 0, 1.0, plan, true};
  Waiter theirs{Waiter::Kind::Park, {}, 0, 1.0, settings, true};
  auto mine = measurement(ours, hold, &waker, "the plan's wake", rate);
  if (!mine) return false;
  auto others = measurement(theirs, hold, &waker, "the settings' wake", rate);
  if (!others) return true;
  return mine->statistic <= others->statistic;
}

// ---------------------------------------------------------------- intrinsic timings

Calibrated<IntrinsicRecord> WaitCalibrationEngine::measure_intrinsic() {
  // At least one window, because pick_window cannot work on none.
  const uint32_t windows = std::max<uint32_t>(1, tuning_.windows);
  // Runs `windows` windows of `statistic`, each with its busy figure.
  auto measure = [&](auto&& statistic) -> Calibrated<Window> {
    std::vector<Window> ws;
    for (uint32_t i = 0; i < windows; ++i) {
      const auto before = tuning_.sample();
      Calibrated<double> s = statistic();
      const auto after = tuning_.sample();
      if (!s) return err(std::move(s).error());
      ws.push_back(Window{*s, busy_between(before, after)});
    }
    return pick_window(ws);
  };

  IntrinsicRecord r;
  // The rate is in ticks per microsecond: 3,000,000 ticks over 1,000,000 ns, or 1000 microseconds,
  // give 3000. It comes first because later bounds and holds are multiples of it.
  auto rate = measure([&]() -> Calibrated<double> {
    const uint64_t start_ns = platform::monotonic_ns();
    const uint64_t start = ticks();
    uint64_t now_ns = start_ns;
    while ((now_ns = platform::monotonic_ns()) - start_ns < tuning_.rate_window_ns) platform::spin_pause();
    const uint64_t end = ticks();
    const double micros = static_cast<double>(now_ns - start_ns) / 1000.0;
    return static_cast<double>(end - start) / micros;
  });
  if (!rate) return err("the counter's rate: " + rate.error());
  r.rate = *rate;
  if (auto s = range_check("the counter's rate", r.rate.statistic, 1, 10000); !s) return err(std::move(s).error());
  // Ticks in one millisecond, the upper bound for a credible tick.
  const double ms = r.rate.statistic * 1000;

  std::vector<uint64_t> reads(std::max<uint32_t>(2, tuning_.tick_reads));
  auto tick = measure([&]() -> Calibrated<double> {
    // The reads are stored in a bare loop and examined afterwards, so the bookkeeping does not
    // widen the gaps between them.
    for (auto& v : reads) v = platform::counter_ticks();
    std::vector<uint64_t> kept;
    // Looks for the counter's usual step. Reads of 100, 100, 124, 124, 148 keep 100, 124, 124,
    // 148, whose nonzero differences are 24 twice, so the tick is 24. A read exactly one above its
    // predecessor is left out.
    for (size_t i = 1; i < reads.size(); ++i)
      if (reads[i] - reads[i - 1] != 1) kept.push_back(reads[i]);
    std::map<uint64_t, uint64_t> counts;
    for (size_t i = 1; i < kept.size(); ++i)
      if (kept[i] != kept[i - 1]) ++counts[kept[i] - kept[i - 1]];
    if (kept.size() < 2 || counts.empty()) return err(std::string("the counter did not advance across the reads"));
    // The most frequent step; the map's order keeps the smaller of equals.
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    return static_cast<double>(best->first);
  });
  if (!tick) return err("the counter's tick: " + tick.error());
  r.tick = *tick;
  if (auto s = range_check("the counter's tick", r.tick.statistic, 1, ms); !s) return err(std::move(s).error());

  const uint32_t iterations = std::max<uint32_t>(1, tuning_.pause_iterations);
  auto pause = measure([&]() -> Calibrated<double> {
    // Interruptions can only lengthen a round, so the shortest one is closest to the true cost.
    uint64_t least = ~uint64_t{0};
    for (uint32_t round = 0; round < std::max<uint32_t>(1, tuning_.pause_rounds); ++round) {
      const uint64_t start = ticks();
      for (uint32_t i = 0; i < iterations; ++i) platform::spin_pause();
      least = std::min(least, ticks() - start);
    }
    // Divided as a double, so a hint cheaper than a tick keeps its fraction: 50 ticks over 100
    // hints is 0.5. An integer 0 would send plan_from to its fixed spin count.
    return static_cast<double>(least) / iterations;
  });
  if (!pause) return err("a spin hint: " + pause.error());
  r.pause = *pause;
  if (auto s = range_check("a spin hint", r.pause.statistic, 0.0001, 100000); !s) return err(std::move(s).error());
  // Timers: the one monitor here (the wait-for-event watch) has no timer.
  return r;
}

// ---------------------------------------------------------------- classes and bands

std::unique_ptr<CalibrationContext> WaitCalibrationEngine::make_context(const PlanSettings& settings,
                                                                        uint32_t processors,
                                                                        std::optional<std::string> cache_dir) {
  auto context = std::make_unique<CalibrationContext>();
  context->settings = settings;
  const platform::ProcessorIdentity id = platform::processor_identity();
  // This header goes into the records written and is handed to the reader of cached ones, so it
  // has to be set before any record is touched.
  context->host = host_header(id.brand, id.family, id.model, id.stepping, id.hypervisor, processors);
  context->cache_dir = std::move(cache_dir);
  // One class covers all processors. published() returns nothing unless there is exactly one, so
  // adding a class means changing it too.
  auto all = std::make_unique<ClassCalibration>();
  all->name = "all";
  context->classes.push_back(std::move(all));
  return context;
}

// Computes both plans before offering them to the entry. If the entry was completed earlier, its
// first plans stand and these are dropped.
void WaitCalibrationEngine::complete_band(CalibrationContext& context, ClassCalibration& cls, uint8_t band,
                                          const IntrinsicRecord& intrinsic, const BandRecord& record) {
  (void)cls.entries[band].complete(plan_from(intrinsic, record, false, context.settings),
                                   plan_from(intrinsic, record, true, context.settings));
}

// Needs the intrinsic record first, as parsing a band and planning from it both use the counter's
// rate. A band whose file cannot be used leaves a note and stays unclaimed, so band() can still
// measure it.
void WaitCalibrationEngine::load_bands(CalibrationContext& context, ClassCalibration& cls,
                                       const IntrinsicRecord& intrinsic) {
  if (!context.cache_dir) return;
  for (uint8_t b = 0; b < 4; ++b) {
    auto text = load_file(*context.cache_dir, band_file_name(cls.name, b));
    if (!text) {
      notes.push_back(std::move(text).error());
      continue;
    }
    auto lines = read_record(*text, context.host, cls.name, band_record_name(b));
    if (!lines) {
      notes.push_back(std::move(lines).error());
      continue;
    }
    auto record = parse_band(*lines, intrinsic.rate.statistic, context.host.processors);
    if (!record) {
      notes.push_back(std::move(record).error());
      continue;
    }
    // Claimed only after the file has parsed, since a claim made earlier would block the band for
    // good when the file is bad.
    if (!claim(cls.bands[b])) continue;
    complete_band(context, cls, b, intrinsic, *record);
    auto done = outcome_of(CalibrationOutcome::Stage::Done);
    done->band = *record;
    cls.bands[b].store(std::move(done));
  }
}

// Tries the cached record first and measures only when that fails. Either way the bands are loaded
// afterwards, because they depend on this result.
void WaitCalibrationEngine::intrinsic(CalibrationContext& context, size_t class_index) {
  ClassCalibration& cls = *context.classes.at(class_index);
  const std::string file = intrinsic_file_name(cls.name);
  if (context.cache_dir) {
    auto text = load_file(*context.cache_dir, file);
    // A placeholder error that both branches below replace.
    Calibrated<IntrinsicRecord> loaded = err(std::string());
    if (text) {
      auto lines = read_record(*text, context.host, cls.name, "intrinsic");
      loaded = lines ? parse_intrinsic(*lines, context.host.processors) : err(std::move(lines).error());
    } else {
      loaded = err(std::move(text).error());
    }
    if (loaded) {
      auto done = outcome_of(CalibrationOutcome::Stage::Done);
      done->intrinsic = *loaded;
      cls.intrinsic.store(std::move(done));
      load_bands(context, cls, *loaded);
      return;
    }
    notes.push_back(std::move(loaded).error());
  }
  // From here the cell says InProgress, so each path below has to store a final outcome, Done or
  // Failed.
  if (!claim(cls.intrinsic)) return;
  auto measured = measure_intrinsic();
  if (!measured) {
    // A failure is final for this class: band() goes on only from Done, so no band of it is
    // measured and the settings' plans stay in use.
    auto failed = outcome_of(CalibrationOutcome::Stage::Failed);
    failed->failure = std::move(measured).error();
    cls.intrinsic.store(std::move(failed));
    return;
  }
  auto done = outcome_of(CalibrationOutcome::Stage::Done);
  done->intrinsic = *measured;
  auto written =
      write_record(context.cache_dir, file, record_text(context.host, cls.name, "intrinsic", intrinsic_body(*measured)));
  // A record that could not be written is still good for this process, so the error is kept beside
  // the result and the stage stays Done.
  if (!written) done->write_error = std::move(written).error();
  cls.intrinsic.store(std::move(done));
  load_bands(context, cls, *measured);
}

// Returns whether a measurement was run, even a failed one, so that run() knows its load sample
// was disturbed. It is false when the intrinsic figures are not ready or the band is already
// claimed, as after a load from the cache.
bool WaitCalibrationEngine::band(CalibrationContext& context, size_t class_index, uint8_t band) {
  ClassCalibration& cls = *context.classes.at(class_index);
  std::optional<IntrinsicRecord> intrinsic;
  {
    auto outcome = cls.intrinsic.borrow();
    if (outcome->stage != CalibrationOutcome::Stage::Done || !outcome->intrinsic) return false;
    // Copied, so the borrowed outcome is let go at the end of this block and not held through a
    // long measurement.
    intrinsic = outcome->intrinsic;
  }
  // The range is tested before the index is used, and the claim comes last because it takes the
  // band.
  if (band > 3 || !claim(cls.bands[band])) return false;
  const double rate = intrinsic->rate.statistic;
  BandRecord record;

  auto spin = measurement(Waiter{Waiter::Kind::Spin, {}, 0, 1.0}, to_ticks(rate * 20), nullptr, "the spin wake", rate);
  // The spin wake is the baseline for the other figures, so its failure fails the band. Monitor
  // and park failures only leave a note and a record without that entry.
  if (!spin) {
    auto failed = outcome_of(CalibrationOutcome::Stage::Failed);
    failed->failure = "the spin wake: " + spin.error();
    cls.bands[band].store(std::move(failed));
    return true;
  }
  record.spin = *spin;

  // Monitor wakes: this platform's monitor, the wait-for-event watch, unless
  // the settings switch the monitor off.
  if (platform::kEventMonitorKind == MonitorWaitSetting::kWfe && !context.settings.no_monitor_wait) {
    // The bound is 500,000 microseconds, half a second, against a hold of 20, so only a lost store
    // should reach it.
    const Waiter monitor{Waiter::Kind::Monitor, MonitorState{kMonitorStateWfe, 0}, to_ticks(rate * 500000), 1.0};
    auto wake = measurement(monitor, to_ticks(rate * 20), nullptr, "the monitor wake", rate);
    if (wake) record.monitors.emplace_back(monitor.state, *wake);
    else notes.push_back("the wfe wake: " + wake.error());
  }

  // The wakers stay until the plans' trials below.
  std::optional<CrossProcessWaker> local_waker, cross_waker;
  std::optional<std::string> cross_path;
  if (auto local = CrossProcessWaker::new_local(1); !local) {
    notes.push_back("the local park wake: the waker: " + printed(local.error()));
  } else if (auto wake = park_wake(*local, rate, record.spin.statistic); !wake) {
    notes.push_back("the local park wake: " + wake.error());
  } else {
    record.parks.emplace_back(kParkLocal, *wake);
    // The waker is kept only after its park wake was measured, since without that entry there is
    // no plan to try.
    local_waker.emplace(std::move(local).value());
  }

  if (!context.cache_dir) {
    notes.push_back("the cross-process park wake: there is no cache directory for its waker");
  } else {
    cross_path = waker_file_path(*context.cache_dir);
    auto file = one_slot_waker_file(*cross_path);
    if (!file) {
      notes.push_back("the cross-process park wake: the file-backed waker: " + printed(file.error()));
      cross_path.reset();
    } else {
      cross_waker.emplace(std::move(file).value());
      auto wake = park_wake(*cross_waker, rate, record.spin.statistic);
      if (wake) record.parks.emplace_back(kParkCross, *wake);
      else notes.push_back("the cross-process park wake: " + wake.error());
    }
  }

  // A calibrated plan that loses to the settings' plan under this load is
  // not kept: its park entry leaves the record, so waiters on tables of that
  // kind keep the settings' plan in this band, here and wherever the record
  // is read.
  // The settings' plan as the context's copy of the settings gives it, with
  // no monitor as MonitorWaitSetting::read has it (the process's records are
  // not read here).
  WaitSettings own;
  own.monitor_wait_cycles = context.settings.monitor_wait_cycles;
  own.pre_park_spin = context.settings.pre_park_spin;
  own.no_monitor_wait = context.settings.no_monitor_wait;
  const WaitPlan settings_plan = WaitPlan::from_settings(
      own, MonitorWaitSetting::from_values(nullptr, nullptr, MonitorWaitSetting::kNone, platform::kCounterFrequency));
  auto keep_winning = [&](uint8_t kind, CrossProcessWaker& waker) {
    auto entry = std::find_if(record.parks.begin(), record.parks.end(), [&](const auto& p) { return p.first == kind; });
    if (entry == record.parks.end()) return;
    // The plan under trial comes from the same record that is cached and published below, so the
    // winner is exactly what waiters get.
    if (plan_holds_its_own(waker, plan_from(*intrinsic, record, kind == kParkCross, context.settings), settings_plan,
                           rate))
      return;
    notes.push_back(std::string(kind == kParkCross ? "the cross-process" : "the local") +
                    " plan lost to the settings' plan");
    // With this entry gone, plan_from gives kMissing for the kind, both below and when the record
    // is loaded later.
    record.parks.erase(entry);
  };
  if (local_waker) keep_winning(kParkLocal, *local_waker);
  if (cross_waker) keep_winning(kParkCross, *cross_waker);
  // The waker over the file is given up before the file's name is removed.
  cross_waker.reset();
  if (cross_path) {
    if (int e = platform::unlink_file(cross_path->c_str()); e != 0)
      notes.push_back("the waker file " + *cross_path + " was left: " + os_error_text(e));
  }

  auto done = outcome_of(CalibrationOutcome::Stage::Done);
  done->band = record;
  auto written = write_record(context.cache_dir, band_file_name(cls.name, band),
                              record_text(context.host, cls.name, band_record_name(band), band_body(record)));
  if (!written) done->write_error = std::move(written).error();
  // The plans are in place before the cell says Done, so anyone who sees Done finds the entry
  // complete.
  complete_band(context, cls, band, *intrinsic, record);
  cls.bands[band].store(std::move(done));
  return true;
}

// ---------------------------------------------------------------- the thread

void WaitCalibrationEngine::run() {
  std::optional<std::string> dir;
  if (auto d = cache_dir()) dir = *d;
  else notes.push_back("no cache directory: " + d.error());
  // Killed measurers and writers leave files no later one would reuse.
  if (dir) (void)remove_left_by_gone_processes(*dir);

  // Without a load reading no band could ever be chosen, so the thread ends here with nothing
  // published. The sample also supplies the processor count.
  auto first = tuning_.sample();
  if (!first) {
    notes.push_back("this platform has no reading of the machine's load");
    return;
  }
  const WaitSettings& settings = WaitSettings::read();
  const PlanSettings plan_settings{settings.monitor_wait_cycles, settings.pre_park_spin, settings.no_monitor_wait};
  // Never destroyed: readers keep it for the life of the process.
  CalibrationContext* context = make_context(plan_settings, first->processors, dir).release();
  // Published before anything is measured. Readers get no plan until an entry is completed, so
  // they can look at the context at any time.
  publish(context);
  for (size_t c = 0; c < context->classes.size(); ++c) intrinsic(*context, c);

  // A fresh sample, so the load caused by the intrinsic measurements is left out of the first
  // share.
  auto current = tuning_.sample();
  if (!current) return;
  // A process measures at most one band, the first it sees, and only when
  // that band is not cached: a measurement costs the best part of a second
  // of processor time and disturbs what runs beside it, and a process that
  // followed the load through the bands would pay it for each, at any time.
  // Bands it does not measure keep settings plans here (and the cached ones
  // their plans); later processes find the measured one cached.
  bool first_band_seen = false;
  for (;;) {
    LoadSample previous = *current;
    std::optional<LoadSample> next;
    for (;;) {
      platform::sleep_ns(tuning_.sample_interval_ns);
      next = tuning_.sample();
      if (!next) continue;
      // A total that stood still or went backwards gives no usable share and could divide by zero.
      // Counting starts over from the new sample.
      if (next->total <= previous.total || next->busy < previous.busy ||
          next->busy - previous.busy > next->total - previous.total) {
        previous = *next;
        continue;
      }
      break;
    }
    const double busy = static_cast<double>(next->busy - previous.busy) /
                        static_cast<double>(next->total - previous.total) * next->processors;
    // The band goes by share, not by processors: 600 busy ticks of 1000 give 0.6 and band 2,
    // whatever the machine's size.
    const uint8_t band = band_of(busy / next->processors);
    // Relaxed: a single writer; readers may act on the previous band.
    context->band.store(band, std::memory_order_relaxed);
    current = next;
    if (first_band_seen) continue;
    bool measured = false;
    // `|=` does not short-circuit, so every class gets its turn even after one has measured.
    for (size_t c = 0; c < context->classes.size(); ++c) measured |= this->band(*context, c, band);
    // Set even when nothing was measured, for instance because the band came from the cache. From
    // then on the loop only updates the band byte.
    first_band_seen = true;
    if (measured) {
      // The next share must not count the measurement's own load.
      if (auto fresh = tuning_.sample()) current = fresh;
    }
  }
}

// True means that the thread was started, not that plans exist. The detached thread holds `this`,
// so the engine must outlive it.
bool WaitCalibrationEngine::start() noexcept {
  try {
    std::thread([this] {
      platform::set_current_thread_name("quenzal-wait-calibration");
      try {
        run();
      } catch (...) {
        // A fault ends the calibration, never the process; plans stay
        // settings plans for whatever was not published.
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// No value tells the caller to use its own plan. That is the case before publication, while the
// band is not known and for a band without a completed entry.
std::optional<WaitPlan> WaitCalibrationEngine::published(bool cross) const noexcept {
  const CalibrationContext* c = context();
  if (c == nullptr || c->classes.size() != 1) return std::nullopt;
  // Relaxed: one byte with a single writer; an older band is as good.
  const uint8_t band = c->band.load(std::memory_order_relaxed);
  // Bands run from 0 to 3; this keeps any other value of the byte from being used as an index.
  if (band > 3) return std::nullopt;
  return c->classes[0]->entries[band].plan(cross);
}

// ---------------------------------------------------------------- the process's engine

WaitCalibrationEngine& process_wait_calibration(const CalibrationTuning& tuning) {
  // Never destroyed: the detached thread may still use it while the process exits.
  static WaitCalibrationEngine* const engine = new WaitCalibrationEngine(tuning);
  // The engine is built on the first call, so tuning passed by later calls has no effect.
  return *engine;
}

void install_process_wait_calibration(const CalibrationTuning& tuning) {
  // Called before the table is installed so that this tuning shapes the engine. The functions
  // below pass none and would otherwise build it with the default.
  process_wait_calibration(tuning);
  static constexpr WaitCalibration kSeam{
      []() noexcept { return process_wait_calibration().start(); },
      [](bool cross) noexcept { return process_wait_calibration().published(cross); },
  };
  // The table's address is handed on, which is why it is static and not a local that ends with
  // this call.
  install_wait_calibration(&kSeam);
}

}  // namespace qz
