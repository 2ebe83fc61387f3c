/*
 * Turns environment text into two settings records, each read once per process, and answers each
 * request for a plan. Text that does not parse as a number counts as unset, so nothing here
 * reports an error. from_settings combines the two records into a fallback plan, which for_waker
 * computes once and keeps. for_waker then prefers whatever the installed calibration has
 * published, starting it on first use, and returns the fallback whenever there is no such plan.
 */
#include "shared/waits/wait_plan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "platform/futex.h"
#include "platform/machine.h"

namespace qz {

namespace {

// ---------------------------------------------------------------- reading values

using utf8::CodePoint;
using utf8::decode;
using utf8::white_space;

// `s` (valid UTF-8) without leading and trailing white space.
std::string_view trimmed(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    CodePoint c = decode(s, begin);
    if (!white_space(c.value)) break;
    begin += c.length;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to a lead byte, since decode must start on
    // one: for E3 80 80 at the end, start moves back two bytes to E3.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    CodePoint c = decode(s, start);
    if (!white_space(c.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// An unsigned decimal of at most `max`: one optional "+", then digits only.
std::optional<uint64_t> unsigned_decimal(std::string_view s, uint64_t max) noexcept {
  // Only one sign is dropped: "+" alone is then empty and refused, and "++5" fails at its second
  // plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Both steps are checked, so 18446744073709551616 is refused: 1844674407370955161 times 10
    // still fits, and adding the 6 overflows.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(ch - '0'), &v))
      return std::nullopt;
  }
  // A value over the limit is refused, not clamped: with a 32-bit limit, 4294967296 counts as
  // unset.
  if (v > max) return std::nullopt;
  return v;
}

std::optional<uint64_t> setting_number(const char* raw, uint64_t max, bool trim) noexcept {
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  // Checked before trimming, because trimmed relies on valid UTF-8.
  if (!utf8::valid(s)) return std::nullopt;
  return unsigned_decimal(trim ? trimmed(s) : s, max);
}

bool exactly_one(const char* raw) noexcept { return raw != nullptr && std::strcmp(raw, "1") == 0; }

// One environment variable's value, held while the settings are read from it.
class Variable {
 public:
  explicit Variable(const char* name) : value_(platform::environment(name)) {}
  // Points into value_, so it is good only while this object lives. Null means unset, which
  // differs from a variable set to empty text.
  const char* raw() const noexcept { return value_ ? value_->c_str() : nullptr; }

 private:
  std::optional<std::string> value_;
};

// ---------------------------------------------------------------- the seam

std::atomic<const WaitCalibration*> g_calibration{nullptr};
std::once_flag g_calibration_start;
// Set once start has returned, whatever its answer, so that later requests skip the call_once.
std::atomic<bool> g_calibration_started{false};

}  // namespace

// ---------------------------------------------------------------- settings

WaitSettings WaitSettings::from_values(const char* monitor_wait_cycles, const char* pre_park_spin,
                                       const char* no_monitor_wait, const char* wait_calibration) noexcept {
  WaitSettings s;
  s.monitor_wait_cycles = setting_number(monitor_wait_cycles, ~uint64_t{0}, true);
  if (auto spin = setting_number(pre_park_spin, UINT32_MAX, true)) s.pre_park_spin = static_cast<uint32_t>(*spin);
  if (wait_calibration != nullptr && utf8::valid(wait_calibration)) {
    // Only this exact lower-case word turns calibration off; "OFF", empty text or invalid UTF-8
    // leaves it on.
    s.wait_calibration = trimmed(wait_calibration) != "off";
  }
  s.no_monitor_wait = exactly_one(no_monitor_wait);
  return s;
}

const WaitSettings& WaitSettings::read() {
  // A one-time value: the first caller reads, later callers wait for it.
  static const WaitSettings settings = [] {
    // These hold the text until from_values returns; the record keeps numbers and flags only, no
    // pointers into it.
    const Variable cycles("QUENZAL_MONITOR_WAIT_CYCLES"), spin("QUENZAL_PRE_PARK_SPIN"),
        no_monitor("QUENZAL_NO_MONITOR_WAIT"), calibration("QUENZAL_WAIT_CALIBRATION");
    return from_values(cycles.raw(), spin.raw(), no_monitor.raw(), calibration.raw());
  }();
  return settings;
}

MonitorWaitSetting MonitorWaitSetting::from_values(const char* monitor_wait_cycles, const char* no_monitor_wait,
                                                   uint8_t processor_kind, uint64_t frequency) noexcept {
  MonitorWaitSetting m;
  m.kind = exactly_one(no_monitor_wait) ? kNone : processor_kind;
  if (auto cycles = setting_number(monitor_wait_cycles, ~uint64_t{0}, false)) {
    m.cycles = *cycles;
  } else {
    // 28 microseconds of ticks, at least 64; the product wraps as u64 does.
    const uint64_t product = 28 * frequency;
    // Multiplying before dividing keeps the precision: 1,000,000,000 ticks a second gives 28,000,
    // while 1,000,000 gives 28, raised to 64.
    m.cycles = std::max<uint64_t>(64, product / 1'000'000);
  }
  return m;
}

const MonitorWaitSetting& MonitorWaitSetting::read() {
  static const MonitorWaitSetting setting = [] {
    const Variable cycles("QUENZAL_MONITOR_WAIT_CYCLES"), no_monitor("QUENZAL_NO_MONITOR_WAIT");
    return from_values(cycles.raw(), no_monitor.raw(), kNone, platform::kCounterFrequency);
  }();
  return setting;
}

// ---------------------------------------------------------------- plans

WaitPlan WaitPlan::from_settings(const WaitSettings& settings, const MonitorWaitSetting& monitor) noexcept {
  WaitPlan plan;
  uint8_t kind = kMonitorStateNone;
  if (monitor.kind != MonitorWaitSetting::kNone && !settings.no_monitor_wait) {
    // The two numberings differ (UMWAIT is 0 in the setting but 1 in the plan), so the kind is
    // mapped, never copied.
    switch (monitor.kind) {
      case MonitorWaitSetting::kUmwait: kind = kMonitorStateUmwait; break;
      case MonitorWaitSetting::kMwaitx: kind = kMonitorStateMwaitx; break;
      case MonitorWaitSetting::kWfe: kind = kMonitorStateWfe; break;
      default: kind = kMonitorStateNone; break;
    }
  }
  plan.monitor_kind = kind;
  if (kind == kMonitorStateNone) {
    plan.mode = static_cast<uint64_t>(WaitMode::Park);
    plan.monitor_cycles = 0;
    plan.monitor_state = 0;
  } else {
    plan.mode = static_cast<uint64_t>(WaitMode::Monitor);
    // The trimmed reading wins: " 500 " gives 500 here, though the monitor record refused it and
    // holds its default.
    plan.monitor_cycles = settings.monitor_wait_cycles.value_or(monitor.cycles);
    plan.monitor_state = kind == kMonitorStateUmwait ? 0 : 1;
  }
  plan.timer_guard = 0;
  plan.timer_scale = 1.0;
  // An explicit 0 stays 0; 32 stands in only for an unset or refused value.
  plan.spin_count = settings.pre_park_spin.value_or(32);
  return plan;
}

void install_wait_calibration(const WaitCalibration* calibration) noexcept {
  g_calibration.store(calibration, std::memory_order_release);
}

WaitPlan WaitPlan::for_waker(bool cross) noexcept {
  static const WaitPlan settings_plan = from_settings(WaitSettings::read(), MonitorWaitSetting::read());
  // Returns before the seam is touched, so a calibration that is switched off is never started.
  if (!WaitSettings::read().wait_calibration) return settings_plan;
  // Acquire: the calibration's record is complete before it is seen.
  const WaitCalibration* calibration = g_calibration.load(std::memory_order_acquire);
  if (calibration == nullptr) return settings_plan;
  if (!g_calibration_started.load(std::memory_order_acquire)) {
    // Concurrent first callers wait for the one start; a failed start is not
    // tried again, and the calibration then never publishes.
    std::call_once(g_calibration_start, [calibration] {
      (void)calibration->start();
      g_calibration_started.store(true, std::memory_order_release);
    });
  }
  // Asked anew on each request, so successive parks may get different plans.
  if (auto plan = calibration->published(cross); plan && plan->mode != kMissing) return *plan;
  return settings_plan;
}

}  // namespace qz
