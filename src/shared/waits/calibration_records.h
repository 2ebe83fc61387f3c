// The wait calibration's figures and the text records it keeps them in.
//
// A record is UTF-8 text, one line per figure, every line's words one space
// apart. Six header lines name the host the figures belong to; a record whose
// header differs from this host's in any byte is refused:
//
//   quenzal-wait 3
//   cpu <brand> <family> <model> <stepping>
//   processors <logical processors>
//   hypervisor <vendor or none>
//   class <class name>
//   record <intrinsic | band NAME>
//
// A figure is two words: its statistic and the busy processors around its
// measurement ("-" for none). Numbers are the shortest decimal form that
// reads back to the same double, never with an exponent, never with ".0".
//
// Everything read from a record is outside input: a reader answers the
// record or the text of the first thing refused, never a partial record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qz {

using CalibrationFailure = std::string;
template <class T>
using Calibrated = Result<T, CalibrationFailure>;

// ---------------------------------------------------------------- figures

// One measured figure and the busy processors around it.
struct Window {
  double statistic = 0;
  std::optional<double> busy;
  bool operator==(const Window&) const = default;
};

// A monitor instruction and the processor state it enters (the kinds of
// WaitPlan::monitor_kind: 0 MWAITX, 1 UMWAIT, 2 WFE).
struct MonitorState {
  uint8_t kind = 0;
  uint8_t sub_state = 0;
  bool operator==(const MonitorState&) const = default;
  // Same state as far as the instruction tells: WFE has no sub-states.
  bool same_as(const MonitorState& o) const noexcept {
    return kind == o.kind && (kind == 2 || sub_state == o.sub_state);
  }
};
std::string_view monitor_state_name(const MonitorState& state) noexcept;

struct TimerRecord {
  MonitorState state;
  Window floor, guard, cycles_per_unit;
  bool operator==(const TimerRecord&) const = default;
};

// The machine's timings that do not depend on its load.
struct IntrinsicRecord {
  Window rate;   // counter ticks per microsecond
  Window tick;   // the counter's usual step
  Window pause;  // ticks of one spin-hint iteration
  std::vector<TimerRecord> timers;
  bool operator==(const IntrinsicRecord&) const = default;
};

inline constexpr uint8_t kParkLocal = 0, kParkCross = 1;
std::string_view park_kind_name(uint8_t kind) noexcept;

// What a waiter paid to see a store, under one load band.
struct BandRecord {
  Window spin;
  std::vector<std::pair<MonitorState, Window>> monitors;
  std::vector<std::pair<uint8_t, Window>> parks;
  bool operator==(const BandRecord&) const = default;
};

inline constexpr std::array<std::string_view, 4> kBandNames = {"under-25", "25-to-50", "50-to-75", "75-and-over"};

// ---------------------------------------------------------------- numbers

// The record form of a number: shortest round trip, no exponent, no ".0".
std::string number_text(double v);
// The form of a number in messages about a list of figures: as above, but a
// whole number keeps ".0".
std::string debug_number_text(double v);
// A window as messages print it: Window { statistic: 10.0, busy: Some(1.5) }.
std::string window_text(const Window& w);

// "{name} {value} lies outside {low} to {high}" unless low <= value <= high
// (a NaN always fails).
Status<CalibrationFailure> range_check(std::string_view name, double value, double low, double high);

// ---------------------------------------------------------------- records

// The header values of this host.
struct HostHeader {
  std::string cpu;  // "<brand> <family> <model> <stepping>"
  uint32_t processors = 1;
  std::string hypervisor;
};
// The header from the processor's own identity texts: white-space runs made
// one space, "-" for an empty brand, "none" for no hypervisor.
HostHeader host_header(std::string_view brand, uint32_t family, uint32_t model, uint32_t stepping,
                       std::string_view hypervisor, uint32_t processors);

inline constexpr uint32_t kRecordVersion = 3;
inline constexpr size_t kRecordFileCap = 64 * 1024;

using RecordLine = std::vector<std::string>;

std::string record_text(const HostHeader& host, std::string_view class_name, std::string_view record_name,
                        std::span<const std::string> body_lines);
// The body's lines split into words, once the header matches this host's.
Calibrated<std::vector<RecordLine>> read_record(std::string_view text, const HostHeader& host,
                                                std::string_view class_name, std::string_view record_name);

Calibrated<Window> parse_window(std::string_view statistic, std::string_view busy);
Calibrated<MonitorState> parse_monitor_state(std::string_view word);

std::vector<std::string> intrinsic_body(const IntrinsicRecord& record);
std::vector<std::string> band_body(const BandRecord& record);

// The range checks a figure of each kind must pass (R: the rate's statistic).
Status<CalibrationFailure> check_intrinsic(const IntrinsicRecord& record);
// Both body parsers check every figure's range, busy readings against
// `processors` included.
Calibrated<IntrinsicRecord> parse_intrinsic(std::span<const RecordLine> lines, uint32_t processors);
Calibrated<BandRecord> parse_band(std::span<const RecordLine> lines, double rate, uint32_t processors);

// ---------------------------------------------------------------- files

std::string intrinsic_file_name(std::string_view class_name);
std::string band_file_name(std::string_view class_name, uint8_t band);
std::string band_record_name(uint8_t band);

// The per-user cache directory: `xdg` (XDG_RUNTIME_DIR) + "/quenzal" when
// set and not empty, else `tmpdir` (TMPDIR, or /tmp when unset or empty) +
// "/quenzal-<euid>". Made 0700 when missing; refused when it is not a
// directory of this user that only this user may write.
Calibrated<std::string> cache_dir_at(const std::optional<std::string>& xdg, const std::optional<std::string>& tmpdir,
                                     uint32_t euid);
// The same from this process's environment.
Calibrated<std::string> cache_dir();

// The file's text; a missing, unreadable, over-long or non-UTF-8 file is a
// failure ("{path}: reading it: {error}").
Calibrated<std::string> load_file(const std::string& dir, std::string_view file_name);

// Replaces dir/file_name with `text` through a temporary file renamed onto
// it, so a reader sees the old file or the new one, never a part.
Status<CalibrationFailure> write_record(const std::optional<std::string>& dir, std::string_view file_name,
                                        std::string_view text);

// Removes what processes that are gone left in the cache directory `dir`:
// the waker file of a cross-process park measurement
// ("wait-calibration-{pid}.waker") and the temporary file of a record's
// write ("{record file}.{pid}.{n}.tmp"). A live process's files stay.
// Answers how many were removed.
size_t remove_left_by_gone_processes(const std::string& dir);

// The printed form of an operating-system error: "{description} (os error N)".
std::string os_error_text(int errnum);

}  // namespace qz
