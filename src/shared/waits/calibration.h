// The wait calibration: what it costs a waiting thread, on this machine and
// under its present load, to learn that another thread stored a value, and
// the wait plans those costs give.
//
// One background thread per process ("quenzal-wait-calibration", started by
// the first plan request) loads or measures the machine's intrinsic timings,
// then samples the processor load once a second for the life of the process
// and measures each of four load bands the first time the machine is seen in
// it. A band's measurement completes its entry once: two plans, one for
// process-private waker tables and one for shared ones, which
// WaitPlan::for_waker answers from then on. Figures are kept in per-user
// record files (calibration_records.h) so that later processes start
// calibrated.
//
// The calibration never blocks, slows or fails a wait: a waiter reads a
// published entry with a few loads, and until its band's entry is complete
// it gets the settings plan. Every failure here ends one step and is kept as
// a text nothing reads; nothing is raised or printed.
//
// Process-wide state (the engine, its context, the outcomes) is made once
// and never destroyed: the detached thread may be mid-window when the
// process exits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/swap_cell.h"
#include "shared/waits/calibration_records.h"
#include "shared/waits/wait_plan.h"

namespace qz {

class CrossProcessWaker;

// ---------------------------------------------------------------- load

struct LoadSample {
  uint64_t busy = 0;   // user + nice + system ticks since boot, all processors
  uint64_t total = 0;  // busy + idle
  uint32_t processors = 1;
};

// The machine's load now: /proc/stat's first line and the online processors.
std::optional<LoadSample> load_sample() noexcept;

// The busy processors on average between two samples; nothing unless both
// were read and the second follows the first with time between them.
std::optional<double> busy_between(const std::optional<LoadSample>& before, const std::optional<LoadSample>& after);

// The band of a busy share: 0 below 0.25, 1 below 0.5, 2 below 0.75, else 3.
uint8_t band_of(double share) noexcept;

// ---------------------------------------------------------------- pure parts

// The smallest window, unless a statistic is not finite or the windows
// spread past their lower median.
Calibrated<Window> pick_window(std::span<const Window> windows);

// The settings values a plan takes over from the environment.
struct PlanSettings {
  std::optional<uint64_t> monitor_wait_cycles;
  std::optional<uint32_t> pre_park_spin;
  bool no_monitor_wait = false;
};

// The plan for waiters on a shared table (`cross`) or a private one, from a
// class's intrinsic record and a band's record; a plan of mode
// WaitPlan::kMissing when the band has no usable park of that kind.
WaitPlan plan_from(const IntrinsicRecord& intrinsic, const BandRecord& band, bool cross,
                   const PlanSettings& settings) noexcept;

// ---------------------------------------------------------------- outcomes

// What a class's intrinsic step or one band's measurement came to.
struct CalibrationOutcome {
  enum class Stage : uint8_t { Nothing, InProgress, Done, Failed };
  Stage stage = Stage::Nothing;
  std::optional<IntrinsicRecord> intrinsic;
  std::optional<BandRecord> band;
  std::string failure;      // Failed: why
  std::string write_error;  // Done: the failure of writing its file, if any
};

// A band's two plans, completed at most once and never changed afterwards.
class BandEntry {
 public:
  // Completes the entry; false when it was already complete.
  bool complete(const WaitPlan& local, const WaitPlan& cross) noexcept;
  // The plan for the kind of table once complete; nothing before. No lock,
  // no system call, no allocation.
  std::optional<WaitPlan> plan(bool cross) const noexcept;
  bool completed() const noexcept { return state_.load(std::memory_order_acquire) == kComplete; }

 private:
  static constexpr uint32_t kOpen = 0, kFilling = 1, kComplete = 2;
  std::atomic<uint32_t> state_{kOpen};
  WaitPlan plans_[2];
};

struct ClassCalibration {
  std::string name;  // "all": this platform reports no processor kinds
  SwapCell<CalibrationOutcome> intrinsic;
  std::array<SwapCell<CalibrationOutcome>, 4> bands;
  std::array<BandEntry, 4> entries;
};

// Published once by the calibration thread; read-only afterwards except for
// `band`, which only the calibration thread writes.
struct CalibrationContext {
  PlanSettings settings;
  HostHeader host;
  std::optional<std::string> cache_dir;
  std::vector<std::unique_ptr<ClassCalibration>> classes;
  std::atomic<uint8_t> band{255};
};

// ---------------------------------------------------------------- the engine

// How long things take. The defaults are the calibration's own; tests give
// small ones so that nothing in them measures for long.
struct CalibrationTuning {
  uint32_t windows = 5;                        // windows per measurement
  uint32_t trips = 101;                        // trips per window
  uint64_t rate_window_ns = 10'000'000;        // one window of the counter's rate
  uint32_t tick_reads = 100'000;               // counter reads per window of the tick
  uint32_t pause_iterations = 10'000;          // spin hints per round of the pause
  uint32_t pause_rounds = 9;                   // rounds per window of the pause
  uint64_t ready_timeout_ns = 500'000'000;     // how long the storer waits for the waiter
  uint64_t park_timeout_ns = 500'000'000;      // how long a park waiter sleeps at most
  uint64_t sample_interval_ns = 1'000'000'000; // between two load samples
  std::optional<LoadSample> (*sample)() = &load_sample;
};

// What a window's waiter does until it sees the store.
struct Waiter {
  enum class Kind : uint8_t { Spin, Monitor, Park };
  Kind kind = Kind::Spin;
  MonitorState state{};     // Monitor
  uint64_t bound = 0;       // Monitor: ticks
  double timer_scale = 1.0;
  // Park: the plan a blocked caller follows (its tries, then the slot with
  // the plan's watch); none: claim at once and park without a watch.
  std::optional<WaitPlan> plan{};
  // A trip's figure runs from the waiter's readiness, less the hold, rather
  // than from the storer's stamp: it also counts a storer kept from its
  // core during the hold (a watch that held the core the storer needed).
  bool from_ready = false;
};

class WaitCalibrationEngine {
 public:
  explicit WaitCalibrationEngine(const CalibrationTuning& tuning) : tuning_(tuning) {}

  const CalibrationTuning& tuning() const noexcept { return tuning_; }

  // A context of one class "all" with band 255, for this host and `processors`.
  static std::unique_ptr<CalibrationContext> make_context(const PlanSettings& settings, uint32_t processors,
                                                          std::optional<std::string> cache_dir);

  // Loads or measures the class's intrinsic record, then loads its cached
  // band records.
  void intrinsic(CalibrationContext& context, size_t class_index);
  Calibrated<IntrinsicRecord> measure_intrinsic();
  // Measures the band unless there is nothing to do; true when it measured
  // (or tried to).
  bool band(CalibrationContext& context, size_t class_index, uint8_t band);

  // One window of trips on a storer and a waiter thread: the median latency.
  Calibrated<double> run_trips(const Waiter& waiter, uint64_t hold, CrossProcessWaker* waker);
  // `windows` windows with their busy figures, picked and range-checked.
  Calibrated<Window> measurement(const Waiter& waiter, uint64_t hold, CrossProcessWaker* waker,
                                 std::string_view name, double rate);
  // The park wake in two stages: a half-millisecond hold, then a hold of the
  // park's cost above a spin.
  Calibrated<Window> park_wake(CrossProcessWaker& waker, double rate, double spin);
  // Whether a waiter following `plan` is through no later than one following
  // `settings` (the settings' plan), under the load of the moment, when a
  // peer stores 2 µs after the waiter began: the time from its readiness to
  // seeing the store, less those 2 µs, so a plan that keeps the peer from
  // its core pays for it. False when the plan's own measurement fails.
  bool plan_holds_its_own(CrossProcessWaker& waker, const WaitPlan& plan, const WaitPlan& settings, double rate);

  // The thread body; returns only when no load can be read.
  void run();
  // Spawns the detached calibration thread; false when it could not start.
  bool start() noexcept;

  // The context once published.
  CalibrationContext* context() const noexcept { return context_.load(std::memory_order_acquire); }
  // The current band's plan for the kind of table, once its entry is complete.
  std::optional<WaitPlan> published(bool cross) const noexcept;
  // Publishes a context (the thread does it once; tests with their own).
  void publish(CalibrationContext* context) noexcept { context_.store(context, std::memory_order_release); }

  // Texts of the steps skipped or failed; written only by the calibration
  // thread, read by nothing but tests.
  std::vector<std::string> notes;

 private:
  void load_bands(CalibrationContext& context, ClassCalibration& cls, const IntrinsicRecord& record);
  void complete_band(CalibrationContext& context, ClassCalibration& cls, uint8_t band, const IntrinsicRecord& intrinsic,
                     const BandRecord& record);

  CalibrationTuning tuning_;
  std::atomic<CalibrationContext*> context_{nullptr};
};

// The process's engine, made on the first call with `tuning` (later calls
// answer the same engine whatever they pass) and never destroyed.
WaitCalibrationEngine& process_wait_calibration(const CalibrationTuning& tuning = {});

// Installs the process's engine as the wait plans' calibration.
void install_process_wait_calibration(const CalibrationTuning& tuning = {});

// A duration in its short printed form: 500ms, 1s, 1.5s, 20µs, 7ns.
std::string duration_text(uint64_t ns);

}  // namespace qz
