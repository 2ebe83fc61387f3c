// How a blocking wait spends the moments before it sleeps: the two
// process-wide settings records read from the environment once, and the plan
// a waiter asks for before every park.
//
//   QUENZAL_MONITOR_WAIT_CYCLES  monitor budget in counter ticks (u64)
//   QUENZAL_PRE_PARK_SPIN        extra tries before a park slot is claimed (u32)
//   QUENZAL_NO_MONITOR_WAIT      exactly "1": no monitor phase
//   QUENZAL_WAIT_CALIBRATION     "off": plans come from the settings alone
//
// A plan comes from the wait calibration once it has measured the current
// load band, else from the settings (`WaitPlan::from_settings`, a pure
// function of the two records). The calibration reaches the plans through
// one seam, `install_wait_calibration`; until something is installed every
// plan is a settings plan.
//
// Settings plans never watch: the monitor kind read here is always 255, and
// they park at once after their tries. This platform's monitor (a watch of
// the slot's word with the spin hint, platform::kEventMonitorKind) pays when
// the peer answers within it on a core of its own (a ping-pong across
// processes: about a microsecond against several for a sleep and a wake-up)
// and costs dearly when the two share a core; so only a calibrated plan
// watches, and only where it beat the settings' plan under that band's load
// (calibration.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz {

struct WaitSettings {
  std::optional<uint64_t> monitor_wait_cycles;
  std::optional<uint32_t> pre_park_spin;
  bool no_monitor_wait = false;
  bool wait_calibration = true;

  // The process's record: the environment read by the first caller.
  static const WaitSettings& read();

  // The record the four values give (null: the variable is unset).
  static WaitSettings from_values(const char* monitor_wait_cycles, const char* pre_park_spin,
                                  const char* no_monitor_wait, const char* wait_calibration) noexcept;
};

// The monitor instruction this processor offers, numbered 0 UMWAIT, 1 MWAITX,
// 2 WFE, 255 none, and the default monitor budget in counter ticks.
struct MonitorWaitSetting {
  static constexpr uint8_t kUmwait = 0, kMwaitx = 1, kWfe = 2, kNone = 255;

  uint64_t cycles = 64;
  uint8_t kind = kNone;

  static const MonitorWaitSetting& read();

  // The record for a processor whose instruction is `processor_kind` and whose
  // counter runs at `frequency` ticks a second; the two strings are the
  // variables' values (null when unset). The budget is read without trimming.
  static MonitorWaitSetting from_values(const char* monitor_wait_cycles, const char* no_monitor_wait,
                                        uint8_t processor_kind, uint64_t frequency) noexcept;
};

enum class WaitMode : uint64_t { Monitor = 0, CalibratedMonitor = 1, Park = 2 };

// Kinds of the monitor state a plan names (another numbering than
// MonitorWaitSetting's).
inline constexpr uint8_t kMonitorStateMwaitx = 0, kMonitorStateUmwait = 1, kMonitorStateWfe = 2,
                         kMonitorStateNone = 255;

struct WaitPlan {
  // The mode word; inside the calibration's band entries kMissing marks a
  // plan that is not there, never answered to a waiter.
  static constexpr uint64_t kMissing = ~uint64_t{0};

  uint64_t mode = static_cast<uint64_t>(WaitMode::Park);
  uint64_t timer_guard = 0;
  uint64_t monitor_cycles = 0;
  double timer_scale = 1.0;
  uint8_t monitor_kind = kMonitorStateNone;
  uint8_t monitor_state = 0;
  uint32_t spin_count = 32;

  // The waker runs a monitor phase only for a plan that is not Park and
  // names the event monitor (WFE).
  bool monitors() const noexcept {
    return mode != static_cast<uint64_t>(WaitMode::Park) && monitor_kind == kMonitorStateWfe;
  }

  // The plan for the next park on a table shared between processes (`cross`)
  // or private to this one. After the first call: no lock, no system call,
  // no allocation.
  static WaitPlan for_waker(bool cross) noexcept;

  // The plan the settings alone give.
  static WaitPlan from_settings(const WaitSettings& settings, const MonitorWaitSetting& monitor) noexcept;

  bool operator==(const WaitPlan&) const = default;
};

// The seam through which the wait calibration publishes its plans.
struct WaitCalibration {
  // Starts the calibration; called once per process, by the first plan
  // request while the calibration is on. False: it could not start, and is
  // never tried again.
  bool (*start)() noexcept;
  // The plan measured for the current load band and this kind of table, when
  // the band's entry is complete; nothing otherwise. A plan whose mode is
  // WaitPlan::kMissing counts as nothing.
  std::optional<WaitPlan> (*published)(bool cross) noexcept;
};

// Installs the calibration (or none, with null). The object must outlive
// every later plan request.
void install_wait_calibration(const WaitCalibration* calibration) noexcept;

}  // namespace qz
