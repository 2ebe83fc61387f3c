// The wait calibration: figures to plans, the record files and their
// refusals, windows of trips, and the process's calibration thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "platform/futex.h"
#include "platform/platform.h"
#include "shared/waits/calibration.h"
#include "shared/waits/waker.h"
#include "test_support.h"

// Allocations made by this thread while counting is on. The replacement
// pairs malloc with free throughout, which GCC cannot see across calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local bool g_counting = false;
// Counts per thread, so allocations made by the calibration thread or a test's helper thread do
// not reach the count of the thread that turned counting on.
thread_local int g_allocations = 0;

// Replaces the allocator for the whole test program, so the counter also sees allocations made
// inside the code under test. A request for 0 bytes asks malloc for 1, because malloc(0) may
// return null and that would be taken for exhausted memory here.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must go to free, since the replaced operator new takes its memory from malloc. The
// sized form exists because the compiler may pick either one for a given delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qz {
namespace {

using testing::ScratchDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const MonitorState kWfe{kMonitorStateWfe, 0};

// A file that cannot be opened reads as an empty string, with no error. The thread counting below
// relies on this when a thread ends between the listing and the read.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in place and follows a symbolic link, unlike write_record, which replaces the name. The
// parent directory must exist already, and a failed write is not reported, so a later check has to
// notice it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The double space and the tab are deliberate: the expected header line reads "cpu Test CPU 9000 6
// 85 7", so runs of white space must collapse to one space. The empty hypervisor text is written
// as "none".
HostHeader test_host(uint32_t processors = 8) { return host_header("Test  CPU\t9000", 6, 85, 7, "", processors); }

// The tick is fixed at 1 and no window carries a busy reading. The rate is in counter ticks per
// microsecond, so 24 makes a millisecond 24000 ticks, the upper bound seen in the range messages
// below.
IntrinsicRecord intrinsic_with(double rate, double pause) {
  IntrinsicRecord r;
  r.rate = {rate, std::nullopt};
  r.tick = {1, std::nullopt};
  r.pause = {pause, std::nullopt};
  return r;
}

// ================================================================ numbers and windows

TEST(CalibrationNumbers, RecordAndMessageForms) {
  // Each value has two text forms. The record form is plain decimal without an exponent, and the
  // debug form adds ".0" to whole numbers: 24 gives "24" in a record and "24.0" in a message.
  struct Case {
    double v;
    const char* record;
    const char* debug;
  };
  for (const Case& c : {Case{24, "24", "24.0"}, Case{0.5, "0.5", "0.5"}, Case{0.000015, "0.000015", "0.000015"},
                        Case{1e21, "1000000000000000000000", "1000000000000000000000.0"},
                        Case{1.0 / 3, "0.3333333333333333", "0.3333333333333333"}, Case{kNaN, "NaN", "NaN"}}) {
    EXPECT_EQ(number_text(c.v), c.record) << c.record;
    EXPECT_EQ(debug_number_text(c.v), c.debug) << c.record;
    // The record text must read back to the identical double, because cached figures are later
    // compared exactly. NaN is left out, as it is unequal even to itself.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(number_text(c.v).c_str(), nullptr), c.v);
    }
  }
  // Both ends of a range belong to it: 2 passes in 1 to 2.
  EXPECT_TRUE(range_check("x", 2, 1, 2));
  EXPECT_EQ(range_check("the spin wake", 0.5, 1, 24000).error(), "the spin wake 0.5 lies outside 1 to 24000");
  EXPECT_EQ(range_check("a spin hint", kNaN, 0.0001, 100000).error(), "a spin hint NaN lies outside 0.0001 to 100000");
  EXPECT_EQ(duration_text(500'000'000), "500ms");
  EXPECT_EQ(duration_text(1'500'000'000), "1.5s");
  EXPECT_EQ(duration_text(20'000), "20µs");
}

TEST(PickWindow, TheSmallestUnlessTheWindowsSpreadOrAreNotFinite) {
  auto windows = [](std::initializer_list<double> stats) {
    std::vector<Window> ws;
    for (double s : stats) ws.push_back({s, std::nullopt});
    return ws;
  };
  // The spread is the largest less the smallest: 40 - 10 = 30 against a median of 12, which is
  // refused. The set below spreads 20 - 10 = 10 around the same median and passes. The message
  // lists the windows in sorted order.
  auto spread = windows({10, 11, 12, 13, 40});
  EXPECT_EQ(pick_window(spread).error(), "the windows spread 30 past their median 12: [10.0, 11.0, 12.0, 13.0, 40.0]");
  auto fine = windows({13, 11, 10, 12, 20});
  EXPECT_EQ(pick_window(fine).value(), (Window{10, std::nullopt}));
  // The lower median of an even count.
  auto even = windows({4, 1, 2, 3});
  // Sorted, the four are 1, 2, 3, 4. The lower of the two middle values is 2, and the spread of 3
  // exceeds it. The upper one, 3, would not be exceeded, so this row tells the two medians apart.
  EXPECT_EQ(pick_window(even).error(), "the windows spread 3 past their median 2: [1.0, 2.0, 3.0, 4.0]");

  std::vector<Window> not_finite = {{10, std::nullopt}, {kNaN, 1.5}, {12, 0.0}};
  EXPECT_EQ(pick_window(not_finite).error(),
            "a window's statistic is not finite: [Window { statistic: 10.0, busy: None }, Window { statistic: NaN, "
            "busy: Some(1.5) }, Window { statistic: 12.0, busy: Some(0.0) }]");
  std::vector<Window> infinite = {{std::numeric_limits<double>::infinity(), std::nullopt}};
  EXPECT_FALSE(pick_window(infinite));

  std::vector<Window> equal = {{5, 1.0}, {5, 2.0}, {5, 3.0}};
  // On a tie the earliest window wins, which shows in its busy reading of 1.0. The busy reading
  // travels with the chosen statistic and is not averaged.
  EXPECT_EQ(pick_window(equal).value(), (Window{5, 1.0}));
}

TEST(LoadBands, ShareToBandAndBusyBetweenSamples) {
  EXPECT_EQ(band_of(0.0), 0);
  EXPECT_EQ(band_of(0.2499), 0);
  EXPECT_EQ(band_of(0.25), 1);
  EXPECT_EQ(band_of(0.5), 2);
  EXPECT_EQ(band_of(0.75), 3);
  // A share of 1.0 would fall in a fifth quarter by plain arithmetic (1.0 / 0.25 = 4), so it has
  // to be held to the last band, 3.
  EXPECT_EQ(band_of(1.0), 3);
  const LoadSample a{100, 1000, 8}, b{150, 1100, 8};
  EXPECT_DOUBLE_EQ(*busy_between(a, b), 4.0);  // half of 100 ticks busy, on 8 processors
  EXPECT_FALSE(busy_between(b, a));             // going backwards
  EXPECT_FALSE(busy_between(a, a));             // no time between
  EXPECT_FALSE(busy_between(LoadSample{100, 1000, 8}, LoadSample{300, 1100, 8}));  // more busy than total
  EXPECT_FALSE(busy_between(std::nullopt, b));
  auto sample = load_sample();
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->processors, 0u);
  EXPECT_GE(sample->total, sample->busy);
}

// ================================================================ plans

struct PlanCase {
  const char* name;
  // An unset setting leaves the calibrated figure in place, while a set one replaces it, even with
  // 0. This is why the type is optional: a monitor budget of 0 means park, and a spin of 0 means
  // no tries before the wait.
  std::optional<uint64_t> monitor_wait_cycles;
  std::optional<uint32_t> pre_park_spin;
  bool no_monitor_wait;
  bool with_monitor;
  WaitPlan expected;
};

// Fills in the four fields most cases differ in. The monitor state and the timer's guard and scale
// keep WaitPlan's defaults, so a test that expects a timed monitor must set those three itself.
WaitPlan plan(uint64_t mode, uint64_t cycles, uint8_t kind, uint32_t spin) {
  WaitPlan p;
  p.mode = mode;
  p.monitor_cycles = cycles;
  p.monitor_kind = kind;
  p.spin_count = spin;
  return p;
}

TEST(PlanFrom, TheExampleBandAndItsSettings) {
  // A WFE monitor of 300 ticks, a spin of 100, a park of 2100, a pause of 4:
  // K = 2000, M = 200.
  const IntrinsicRecord intrinsic = intrinsic_with(24, 4);
  // K is the park less the spin (2100 - 100) and M the monitor less the spin (300 - 100). A
  // monitor plan watches for K - M = 1800 cycles after M / 4 = 50 pauses. Without a usable monitor
  // the plan spends the whole of K on spinning: 2000 / 4 = 500 pauses, then parks.
  for (const PlanCase& c : {
           PlanCase{"monitor", {}, {}, false, true, plan(1, 1800, kMonitorStateWfe, 50)},
           PlanCase{"budget from the settings", 5, {}, false, true, plan(1, 5, kMonitorStateWfe, 50)},
           PlanCase{"no spin", {}, 0, false, true, plan(1, 1800, kMonitorStateWfe, 0)},
           PlanCase{"no monitor entry", {}, {}, false, false, plan(2, 0, kMonitorStateNone, 500)},
           PlanCase{"monitor switched off", {}, {}, true, true, plan(2, 0, kMonitorStateNone, 500)},
           PlanCase{"a budget of 0 parks", 0, {}, false, true, plan(2, 0, kMonitorStateWfe, 500)},
       }) {
    BandRecord band;
    band.spin = {100, 1.0};
    if (c.with_monitor) band.monitors.push_back({kWfe, {300, std::nullopt}});
    band.parks.push_back({kParkLocal, {2100, std::nullopt}});
    const PlanSettings settings{c.monitor_wait_cycles, c.pre_park_spin, c.no_monitor_wait};
    EXPECT_EQ(plan_from(intrinsic, band, false, settings), c.expected) << c.name;
    // No cross-process park: shared tables get a missing plan.
    EXPECT_EQ(plan_from(intrinsic, band, true, settings).mode, WaitPlan::kMissing) << c.name;
  }
}

TEST(PlanFrom, ParkCostsAndTimedMonitors) {
  // A pause of 4 ticks sets the spin counts below. The local park at 101 lies 1 tick above the
  // spin of 100, and that quarter of a pause still becomes a spin count of 1, not 0.
  const IntrinsicRecord intrinsic = intrinsic_with(24, 4);
  BandRecord band;
  band.spin = {100, std::nullopt};
  band.parks = {{kParkLocal, {101, std::nullopt}}, {kParkCross, {100.5, std::nullopt}}};
  // One tick above the spin is a plan; half a tick is none.
  EXPECT_EQ(plan_from(intrinsic, band, false, {}), plan(2, 0, kMonitorStateNone, 1));
  EXPECT_EQ(plan_from(intrinsic, band, true, {}).mode, WaitPlan::kMissing);
  // Past a millisecond of ticks: none.
  band.parks = {{kParkLocal, {100 + 24000.5, std::nullopt}}};
  // At a rate of 24, a millisecond is 24000 ticks. The park lies 24000.5 ticks above the spin,
  // half a tick over, so the shared bound on a plan's length refuses it.
  EXPECT_EQ(plan_from(intrinsic, band, false, {}).mode, WaitPlan::kMissing);

  // A timed monitor state counts only with a timer of the same state, and
  // brings the timer's guard and scale; the cheaper eligible entry wins.
  band.parks = {{kParkCross, {2100, std::nullopt}}};
  const MonitorState mwaitx_c1{kMonitorStateMwaitx, 1};
  band.monitors = {{mwaitx_c1, {200, std::nullopt}}, {kWfe, {300, std::nullopt}}};
  // The mwaitx entry is cheaper (200 against 300), but this intrinsic record holds no timer for
  // it, so the choice falls on WFE.
  WaitPlan wfe_only = plan_from(intrinsic, band, true, {});
  EXPECT_EQ(wfe_only.monitor_kind, kMonitorStateWfe);
  IntrinsicRecord timed = intrinsic;
  // The state must match exactly, kind and number, for the band's mwaitx entry to become eligible.
  // The second figure is the guard and the third the cycles per timer unit.
  timed.timers.push_back({mwaitx_c1, {10, std::nullopt}, {77.9, std::nullopt}, {4, std::nullopt}});
  // With the timer present M = 200 - 100 = 100 and K = 2000, so the budget is 1900 cycles and the
  // spin 100 / 4 = 25. The guard of 77.9 is cut to 77, and the scale is the reciprocal of 4 cycles
  // per unit, 0.25.
  WaitPlan timed_plan = plan(1, 1900, kMonitorStateMwaitx, 25);  // M = 100: 25 pauses
  timed_plan.monitor_state = 1;
  timed_plan.timer_guard = 77;
  timed_plan.timer_scale = 0.25;
  EXPECT_EQ(plan_from(timed, band, true, {}), timed_plan);
  // A pause of 0 gives 32 spins; a tiny one saturates.
  EXPECT_EQ(plan_from(intrinsic_with(24, 0), band, true, {}).spin_count, 32u);
  band.monitors.clear();
  band.parks = {{kParkCross, {20000, std::nullopt}}};
  // K is 19900 ticks, and divided by a pause of 1e-9 that is about 2e13 pauses, far past 32 bits.
  // The count must stop at the largest uint32_t, because converting an out-of-range double to an
  // integer is undefined.
  EXPECT_EQ(plan_from(intrinsic_with(24, 1e-9), band, true, {}).spin_count, 4294967295u);
}

// ================================================================ records

const std::string kIntrinsicText =
    "quenzal-wait 3\ncpu Test CPU 9000 6 85 7\nprocessors 8\nhypervisor none\nclass all\nrecord intrinsic\n"
    "rate 24 -\ntick 1 0.5\npause 0.25 -\n";

TEST(CalibrationRecords, TextRoundTrips) {
  // The tick carries a busy reading and the others none, so both written forms occur: "tick 1 0.5"
  // with a reading, "rate 24 -" without.
  IntrinsicRecord r = intrinsic_with(24, 0.25);
  r.tick = {1, 0.5};
  EXPECT_EQ(record_text(test_host(), "all", "intrinsic", intrinsic_body(r)), kIntrinsicText);
  auto lines = read_record(kIntrinsicText, test_host(), "all", "intrinsic");
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(parse_intrinsic(*lines, 8).value(), r);

  // State number 1 of umwait is written as "umwait-c0.2", so the number in the name is not the
  // number in the struct. The timer line holds three windows, each as a figure followed by its
  // busy reading.
  r.timers.push_back({{kMonitorStateUmwait, 1}, {3, std::nullopt}, {4, 2.0}, {0.5, std::nullopt}});
  const std::string timed = record_text(test_host(), "all", "intrinsic", intrinsic_body(r));
  EXPECT_NE(timed.find("\ntimer umwait-c0.2 3 - 4 2 0.5 -\n"), std::string::npos);
  EXPECT_EQ(parse_intrinsic(read_record(timed, test_host(), "all", "intrinsic").value(), 8).value(), r);

  BandRecord band;
  band.spin = {100, 3.25};
  band.monitors = {{kWfe, {300, std::nullopt}}, {{kMonitorStateMwaitx, 0}, {250.5, 1.0}}};
  band.parks = {{kParkCross, {2100, std::nullopt}}, {kParkLocal, {1900, 0.0}}};
  const std::string text = record_text(test_host(), "all", "band 25-to-50", band_body(band));
  EXPECT_NE(text.find("record band 25-to-50\nspin 100 3.25\nmonitor wfe 300 -\nmonitor mwaitx-c0 250.5 1\n"
                      "park cross-process 2100 -\npark local 1900 0\n"),
            std::string::npos);
  // The 24 is the rate that sets the millisecond bound on wakes, and the 8 is the processor count
  // that bounds busy readings. The band also holds a busy reading of 0.0, written "0", which must
  // come back as a reading and not as "-", the sign for none.
  EXPECT_EQ(parse_band(read_record(text, test_host(), "all", "band 25-to-50").value(), 24, 8).value(), band);

  // Carriage returns before the line feeds read the same.
  std::string crlf;
  for (char ch : kIntrinsicText) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(read_record(crlf, test_host(), "all", "intrinsic").value(), lines.value());

  // A header field may not be empty, since a line is told apart by its words. An empty processor
  // name therefore becomes "-", and the blanks around a hypervisor's name are trimmed.
  EXPECT_EQ(host_header("", 0, 0, 0, " KVMKVMKVM ", 4).cpu, "- 0 0 0");
  EXPECT_EQ(host_header("", 0, 0, 0, " KVMKVMKVM ", 4).hypervisor, "KVMKVMKVM");
}

TEST(CalibrationRecords, HeadersOfAnotherHostAreRefused) {
  std::string v2 = kIntrinsicText;
  // "quenzal-wait 2" has the same 14 characters as the text it replaces, so the rest of the record
  // stays intact and the first line alone causes the refusal.
  v2.replace(0, 14, "quenzal-wait 2");
  EXPECT_EQ(read_record(v2, test_host(), "all", "intrinsic").error(),
            "the header reads \"quenzal-wait 2\" where this host expects \"quenzal-wait 3\"");
  EXPECT_EQ(read_record(kIntrinsicText, test_host(4), "all", "intrinsic").error(),
            "the header reads \"processors 8\" where this host expects \"processors 4\"");
  // The record's own name is part of the header, so a file copied to the name of a different band
  // or step is refused and not read as that record.
  EXPECT_EQ(read_record(kIntrinsicText, test_host(), "all", "band under-25").error(),
            "the header reads \"record intrinsic\" where this host expects \"record band under-25\"");
  // The message quotes the line as it stands in the file, with the tab and the quotation mark
  // escaped, so odd bytes stay visible on one line of a log.
  std::string tabbed = kIntrinsicText;
  tabbed.replace(tabbed.find("class all"), 9, "class\t\"all");
  EXPECT_EQ(read_record(tabbed, test_host(), "all", "intrinsic").error(),
            "the header reads \"class\\t\\\"all\" where this host expects \"class all\"");
  // The two lines present match this host, so the refusal comes from the missing ones. An empty
  // text meets the same end at its first line.
  EXPECT_EQ(read_record("quenzal-wait 3\ncpu Test CPU 9000 6 85 7\n", test_host(), "all", "intrinsic").error(),
            "the record ends inside its header");
  EXPECT_EQ(read_record("", test_host(), "all", "intrinsic").error(), "the record ends inside its header");
}

// With an empty body, record_text answers just the header lines. The cases below append their own
// body text to it, so a failure comes from the body and not from the header.
std::string header(const std::string& record = "intrinsic") {
  return record_text(test_host(), "all", record, {});
}

// Macros and not constants, because adjacent string literals join into one only at compile time
// and the case tables hold plain const char pointers. Messages print numbers without exponents:
// the largest double is 17 digits and then 292 zeros, and 1e-300 has 299 zeros after the point
// before its 1.
#define kZeros10 "0000000000"
#define kZeros100 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10
#define kZeros292 kZeros100 kZeros100 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 "00"
#define kZeros299 kZeros100 kZeros100 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 kZeros10 "000000000"

TEST(CalibrationRecords, IntrinsicBodiesAreCheckedLineByLine) {
  struct Case {
    const char* body;
    const char* failure;  // null: passes
  };
  for (const Case& c : {
           // In the rows below, a line with a field too few counts as unknown, not as a bad
           // number. White space collapses before a line is compared or quoted, so "tick  1\t-" is
           // reported as "tick 1 -". Names are case-sensitive. The last row shows accepted
           // spellings: "+24e0", "1." and ".5E+1" read as 24, 1 and 5, and a busy reading equal to
           // the 8 processors is still in range.
           Case{"rate 24 -\ntick 1 -\npause 2 -\n", nullptr},
           Case{"rate 24 x\ntick 1 -\npause 2 -\n", "x is not a number: invalid float literal"},
           Case{"rate x -\ntick 1 -\npause 2 -\n", "x is not a number: invalid float literal"},
           Case{"rate 24\ntick 1 -\npause 2 -\n", "an unknown or repeated line: rate 24"},
           Case{"rate 24 -\ntick 1 -\ntick  1\t-\npause 2 -\n", "an unknown or repeated line: tick 1 -"},
           Case{"Rate 24 -\ntick 1 -\npause 2 -\n", "an unknown or repeated line: Rate 24 -"},
           Case{"rate 24 -\n\ntick 1 -\npause 2 -\n", "an unknown or repeated line: "},
           Case{"tick 1 -\npause 2 -\n", "no rate line"},
           Case{"rate 24 -\npause 2 -\n", "no tick line"},
           Case{"rate 24 -\ntick 1 -\n", "no pause line"},
           Case{"rate 24 -\ntick 1 -\npause 2 -\ntimer wfe-2 1 - 1 - 1 -\n", "no monitor state is named \"wfe-2\""},
           Case{"rate 24 -\ntick 1 -\npause 2 -\ntimer mwaitx-c0 1 - 1 - 1 -\ntimer mwaitx-c0 2 - 2 - 2 -\n",
                "a second mwaitx-c0 timer"},
           Case{"rate 0.5 -\ntick 1 -\npause 2 -\n", "the counter's rate 0.5 lies outside 1 to 10000"},
           Case{"rate 24 -\ntick 24001 -\npause 2 -\n", "the counter's tick 24001 lies outside 1 to 24000"},
           Case{"rate 24 -\ntick 1 -\npause NaN -\n", "a spin hint NaN lies outside 0.0001 to 100000"},
           Case{"rate 24 -\ntick 1 -\npause inf -\n", "a spin hint inf lies outside 0.0001 to 100000"},
           Case{"rate 24 -\ntick 1 -\npause 2 -\ntimer umwait-c0.1 1 - 0 - 1 -\n",
                "the guard floor 0 lies outside 1 to 24000"},
           Case{"rate 24 -\ntick 1 -\npause 2 -\ntimer umwait-c0.1 1 - 1 - 0.01 -\n",
                "the cycles per timer unit 0.01 lies outside 0.015625 to 17976931348623157" kZeros292},
           Case{"rate 24 9\ntick 1 -\npause 2 -\n", "a busy reading 9 lies outside 0 to 8"},
           Case{"rate 24 -1e-300\ntick 1 -\npause 2 -\n",
                "a busy reading -0." kZeros299 "1 lies outside 0 to 8"},
           Case{"rate +24e0 -\ntick 1. -\npause .5E+1 8\n", nullptr},
       }) {
    // read_record judges the header and hands on the body lines, so it has to succeed for each of
    // these bodies. The expected failure must come from parse_intrinsic.
    auto lines = read_record(header() + c.body, test_host(), "all", "intrinsic");
    ASSERT_TRUE(lines) << c.body;
    auto r = parse_intrinsic(*lines, 8);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.failure) << c.body;
    }
  }
  auto r = parse_intrinsic(read_record(header() + "rate 24 -\ntick 1 -\npause 2 -\n", test_host(), "all", "intrinsic")
                               .value(), 8);
  EXPECT_EQ(r->rate, (Window{24, std::nullopt}));
}

TEST(CalibrationRecords, BandBodiesAreCheckedLineByLine) {
  struct Case {
    const char* body;
    const char* failure;
  };
  // The bound on wakes is 24 × 1000 = 24000 ticks, from the rate passed below. Two umwait lines
  // are no repeat when their states differ, so the key is the kind and the state together. In the
  // last row the no-break space counts as white space and leaves an empty line, which is refused
  // like other unknown lines.
  for (const Case& c : {
           Case{"spin 100 -\nmonitor wfe 300 -\npark local 2100 -\npark cross-process 2500 1\n", nullptr},
           Case{"park local 2100 -\n", "no spin line"},
           Case{"spin 100 -\nspin 100 -\n", "an unknown or repeated line: spin 100 -"},
           Case{"spin 100 -\npark remote 2100 -\n", "no park kind is named \"remote\""},
           Case{"spin 100 -\npark local 2100 -\npark local 2000 -\n", "a second local park wake"},
           Case{"spin 100 -\nmonitor wfe 300 -\nmonitor wfe 200 -\n", "a second wfe wake"},
           Case{"spin 100 -\nmonitor umwait-c0.1 300 -\nmonitor umwait-c0.2 200 -\n", nullptr},
           Case{"spin 100 -\nmonitor umwait-c0.1 300 -\nmonitor umwait-c0.1 200 -\n", "a second umwait-c0.1 wake"},
           Case{"spin 100 -\npark local 2100\n", "an unknown or repeated line: park local 2100"},
           Case{"spin 0.5 -\n", "the spin wake 0.5 lies outside 1 to 24000"},
           Case{"spin 100 -\nmonitor wfe 24001 -\n", "a monitor wake 24001 lies outside 1 to 24000"},
           Case{"spin 100 -\npark cross-process 0 -\n", "a park wake 0 lies outside 1 to 24000"},
           Case{"spin 100 9\n", "a busy reading 9 lies outside 0 to 8"},
           Case{"spin 100 -\npark local 200 -0.5\n", "a busy reading -0.5 lies outside 0 to 8"},
           Case{"spin 100 -\n \u00a0\n", "an unknown or repeated line: "},
       }) {
    auto lines = read_record(header("band under-25") + c.body, test_host(), "all", "band under-25");
    ASSERT_TRUE(lines) << c.body;
    auto r = parse_band(*lines, 24, 8);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.failure) << c.body;
    }
  }
}

// Random damage to valid records: every reader answers a record or a
// refusal, and a record it answers passes its checks.
TEST(CalibrationRecords, DamagedTextsNeverBreakTheReaders) {
  BandRecord band;
  band.spin = {100, 3.25};
  band.monitors = {{kWfe, {300, std::nullopt}}};
  band.parks = {{kParkLocal, {1900, 0.0}}};
  const std::string texts[] = {
      kIntrinsicText + "timer mwaitx-c1 3 - 4 2 0.5 -\n",
      record_text(test_host(), "all", "band 50-to-75", band_body(band)),
  };
  // The fixed seed makes the same damage on each run, so a failure can be repeated. The damaged
  // text is printed with a failed check.
  std::mt19937_64 rng(22);
  // Mostly characters that occur in numbers and separators, so that many edits give nearly valid
  // lines. The last three bytes are a UTF-8 no-break space, which edits can split in half, and
  // 0xff, which never occurs in UTF-8. The draws use sizeof less 1 to leave out the closing NUL.
  const char alphabet[] = " \t\r\n-+.0123456789eEinfaNlocalsp\xc2\xa0\xff";
  for (int i = 0; i < 4000; ++i) {
    std::string t = texts[i % 2];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An edit can cut the text to nothing, and the loop must stop there: the position is drawn
    // modulo the size, and a modulo by 0 is undefined.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: t.erase(at, 1 + rng() % 8); break;
        case 2: t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 3: t.resize(at); break;
      }
    }
    const char* record = i % 2 == 0 ? "intrinsic" : "band 50-to-75";
    auto lines = read_record(t, test_host(), "all", record);
    // Damage in the header ends the round, as a refusal is a valid answer. Rounds that go on test
    // the body parsers.
    if (!lines) continue;
    if (i % 2 == 0) {
      // Runs the range checks once more on what the parser accepted, so a damaged figure cannot
      // slip through as a record that plans would later be made from.
      if (auto r = parse_intrinsic(*lines, 8)) {
        EXPECT_TRUE(check_intrinsic(*r)) << t;
      }
    } else if (auto r = parse_band(*lines, 24, 8)) {
      EXPECT_GE(r->spin.statistic, 1) << t;
      EXPECT_LE(r->spin.statistic, 24000) << t;
    }
  }
}

// ================================================================ files

TEST(CacheDir, ChosenMadeAndRefused) {
  ScratchDir scratch;
  const uint32_t me = ::geteuid();
  // XDG_RUNTIME_DIR empty: the temporary directory and the user id.
  auto dir = cache_dir_at(std::string(), scratch.path(), me);
  ASSERT_TRUE(dir) << dir.error();
  // The temporary directory is shared between users, so the directory's name there carries the
  // user id. Under a runtime directory it is plainly "quenzal".
  EXPECT_EQ(*dir, scratch.path() + "/quenzal-" + std::to_string(me));
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Made once, found again.
  EXPECT_EQ(cache_dir_at(scratch.path() + "/", std::nullopt, me).value(), scratch.path() + "/quenzal");
  // The earlier call gave the same path with a slash at its end, and the result must not hold a
  // double slash. The directory now exists, so this call takes the way where creating it finds it
  // already there.
  EXPECT_EQ(cache_dir_at(scratch.path(), std::nullopt, me).value(), scratch.path() + "/quenzal");

  // One level is created and no more. With its parent absent the creation fails, and the message
  // carries the system's text and error number.
  const std::string missing = scratch.path() + "/missing";
  EXPECT_EQ(cache_dir_at(missing, std::nullopt, me).error(),
            "creating " + missing + "/quenzal: No such file or directory (os error 2)");

  // The link leads to a directory that would pass each check by itself, yet it is refused: the
  // path is examined without following the link.
  const std::string linked = scratch.file("linked");
  ASSERT_EQ(::mkdir(scratch.file("target").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(scratch.file("target").c_str(), (linked + "/quenzal").c_str()), 0);
  EXPECT_EQ(cache_dir_at(linked, std::nullopt, me).error(), linked + "/quenzal is not a directory");

  const std::string shared = scratch.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((shared + "/quenzal").c_str(), 0700), 0);
  // The mode is set by chmod because mkdir's mode is reduced by the umask, which commonly takes
  // away the group's write bit, the one this case needs.
  ASSERT_EQ(::chmod((shared + "/quenzal").c_str(), 0770), 0);
  EXPECT_EQ(cache_dir_at(shared, std::nullopt, me).error(), shared + "/quenzal is writable by other users");

  // Giving a directory to a different user needs root, so this case runs just there.
  if (me == 0) {
    const std::string other = scratch.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((other + "/quenzal").c_str(), 0700), 0);
    ASSERT_EQ(::chown((other + "/quenzal").c_str(), 4242, 4242), 0);
    EXPECT_EQ(cache_dir_at(other, std::nullopt, me).error(), other + "/quenzal belongs to user 4242, not 0");
  }
}

TEST(CacheFiles, WrittenByRenameAndReadBackWithTheirRefusals) {
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  // A missing directory is an ordinary failure with a text. The engine keeps that text as the
  // outcome's write error while the measurement itself still counts, as the test without a cache
  // directory shows.
  EXPECT_EQ(write_record(std::nullopt, "wait-all-intrinsic.txt", "x").error(), "there is no cache directory");
  ASSERT_TRUE(write_record(dir, "wait-all-intrinsic.txt", kIntrinsicText));
  EXPECT_EQ(load_file(dir, "wait-all-intrinsic.txt").value(), kIntrinsicText);
  // The listing holds the final name alone, so the temporary file that carried the text was
  // renamed and not copied.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"wait-all-intrinsic.txt"});
  struct stat st{};
  ASSERT_EQ(::stat(scratch.file("wait-all-intrinsic.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A link planted at the final name is replaced, its target untouched.
  write_text(scratch.file("elsewhere"), "keep");
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), scratch.file("wait-all-band-under-25.txt").c_str()), 0);
  // Error 40 is ELOOP: the reader refuses a symbolic link at the final name and does not read what
  // it points to.
  EXPECT_EQ(load_file(dir, "wait-all-band-under-25.txt").error(),
            scratch.file("wait-all-band-under-25.txt") + ": reading it: Too many levels of symbolic links (os error 40)");
  ASSERT_TRUE(write_record(dir, "wait-all-band-under-25.txt", "new\n"));
  // The rename put a new file in the link's place. Opening the name for writing would have
  // overwritten this file instead.
  EXPECT_EQ(read_text(scratch.file("elsewhere")), "keep");
  EXPECT_EQ(load_file(dir, "wait-all-band-under-25.txt").value(), "new\n");

  // Missing, too long, not UTF-8, a FIFO (never waited on).
  EXPECT_EQ(load_file(dir, "absent.txt").error(), scratch.file("absent.txt") + ": reading it: No such file or directory (os error 2)");
  // This is 1,048,576 bytes, above the cap. A file of exactly kRecordFileCap bytes, written next,
  // still loads, so the cap itself is allowed.
  write_text(scratch.file("big.txt"), std::string(1 << 20, 'a'));
  EXPECT_EQ(load_file(dir, "big.txt").error(), scratch.file("big.txt") + ": reading it: File too large (os error 27)");
  write_text(scratch.file("exact.txt"), std::string(kRecordFileCap, 'a'));
  EXPECT_TRUE(load_file(dir, "exact.txt"));
  // 0xe9 opens a three-byte sequence in UTF-8, and the line feed after it cannot continue one, so
  // the text is invalid.
  write_text(scratch.file("latin1.txt"), "rate \xe9\n");
  EXPECT_EQ(load_file(dir, "latin1.txt").error(),
            scratch.file("latin1.txt") + ": reading it: stream did not contain valid UTF-8");
  // A blocking open of a FIFO for reading waits until a writer comes, and none does here. The load
  // must answer at once with EINVAL, or the test would hang.
  ASSERT_EQ(::mkfifo(scratch.file("fifo.txt").c_str(), 0600), 0);
  EXPECT_EQ(load_file(dir, "fifo.txt").error(), scratch.file("fifo.txt") + ": reading it: Invalid argument (os error 22)");

  // The rename failing (a directory holds the name): the temporary file goes.
  ASSERT_EQ(::mkdir(scratch.file("wait-all-band-75-and-over.txt").c_str(), 0700), 0);
  // A plain file cannot be renamed over a directory, so the write fails at its last step, after
  // the temporary file was made. That is the point where a leftover could stay behind.
  write_text(scratch.file("wait-all-band-75-and-over.txt/inside"), "x");
  auto failed = write_record(dir, "wait-all-band-75-and-over.txt", "text\n");
  ASSERT_FALSE(failed);
  // The temporary name is the final name, then the process id, a further part and ".tmp". The
  // process id keeps concurrent writers apart, and the calibration's clean-up later reads it to
  // tell whose file it is.
  const std::string prefix = "renaming " + scratch.file("wait-all-band-75-and-over.txt.") +
                             std::to_string(::getpid()) + ".";
  EXPECT_EQ(failed.error().rfind(prefix, 0), 0u) << failed.error();
  EXPECT_NE(failed.error().find(".tmp to " + scratch.file("wait-all-band-75-and-over.txt") + ": Is a directory (os error 21)"),
            std::string::npos)
      << failed.error();
  for (const auto& name : scratch.entries()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// Writers replacing one record over and over while a reader reads it: every
// read is one writer's whole text.
TEST(CacheFiles, ConcurrentWritersNeverShowAPartialFile) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  // Each writer has its own letter and its own length: 1000, 1700, 2400 and 3100 letters. A short
  // read or a mix of two texts therefore equals none of the four.
  auto text_of = [](int writer) { return std::string(1000 + writer * 700, static_cast<char>('a' + writer)) + "\n"; };
  ASSERT_TRUE(write_record(dir, "wait-all-band-under-25.txt", text_of(0)));
  // The reader starts before the writers so that its reads overlap their renames. It leaves
  // through _exit, which keeps the child from running the test framework's own ending a second
  // time.
  const pid_t reader = ::fork();
  if (reader == 0) {
    bool whole = true;
    for (int i = 0; i < 3000 && whole; ++i) {
      auto t = load_file(dir, "wait-all-band-under-25.txt");
      // A failed load is passed over, since the reader's verdict is about texts that came back in
      // part or mixed. The record exists from the start, as the parent wrote it before the fork.
      if (!t) continue;
      bool any = false;
      for (int w = 0; w < 4; ++w) any |= *t == text_of(w);
      whole = any;
    }
    ::_exit(whole ? 0 : 1);
  }
  // Writers 1 to 3 write their own texts, while text 0 is the one written before the fork. The
  // answer is the number of children whose body returned true.
  const int ok = testing::run_forked(3, [&](int i) {
    for (int n = 0; n < 300; ++n)
      if (!write_record(dir, "wait-all-band-under-25.txt", text_of(i + 1))) return false;
    return true;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_EQ(ok, 3);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"wait-all-band-under-25.txt"});
}

// ================================================================ windows of trips

CalibrationTuning quick() {
  // Few windows and short trips keep a measurement brief. The price is that the windows may spread
  // on a busy machine, so the tests that really measure accept a failed outcome, try again or
  // skip.
  CalibrationTuning t;
  t.windows = 3;
  t.trips = 11;
  t.rate_window_ns = 1'000'000;
  t.tick_reads = 2000;
  t.pause_iterations = 200;
  t.pause_rounds = 3;
  t.ready_timeout_ns = 2'000'000'000;  // generous: only a failing window waits them out
  t.park_timeout_ns = 2'000'000'000;
  return t;
}

TEST(Trips, SpinAndParkWindowsAndTheirFailures) {
  // Windows that must pass: a waiter or storer kept from running for seconds
  // on a busy machine is waited for (and the time-out below is a minute).
  CalibrationTuning patient = quick();
  patient.ready_timeout_ns = 60'000'000'000;
  patient.park_timeout_ns = 60'000'000'000;
  WaitCalibrationEngine engine(patient);
  auto spin = engine.run_trips(Waiter{Waiter::Kind::Spin, {}, 0, 1.0}, 2000, nullptr);
  ASSERT_TRUE(spin) << spin.error();
  EXPECT_GT(*spin, 0);
  // The table has one slot, so a window that did not give its slot back would make the next claim
  // fail. The empty bitmap after each window checks the same thing directly.
  auto local = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(local);
  auto park = engine.run_trips(Waiter{Waiter::Kind::Park, {}, 0, 1.0}, 2000, &*local);
  ASSERT_TRUE(park) << park.error();
  EXPECT_GT(*park, 0);
  EXPECT_EQ(local->bitmap(), 0u);
  // Waiters that follow a caller's plan (tries, then the slot with or without
  // a watch), with stores that land before, during and after the tries; each
  // window ends with every trip seen and the slot given back.
  WaitPlan watch;
  watch.mode = static_cast<uint64_t>(WaitMode::Monitor);
  watch.monitor_kind = kMonitorStateWfe;
  watch.monitor_cycles = 1'000'000;
  watch.spin_count = 32;
  WaitPlan sleep = watch;
  sleep.mode = static_cast<uint64_t>(WaitMode::Park);
  sleep.spin_count = 0;
  for (const WaitPlan& plan : {watch, sleep}) {
    // The hold moves the store relative to the waiter's tries. Together with the two plans, one
    // with 32 tries and a watch and one with neither, this gives six combinations on the same
    // table.
    for (uint64_t hold : {uint64_t{0}, uint64_t{2000}, uint64_t{50'000}}) {
      auto followed = engine.run_trips(Waiter{Waiter::Kind::Park, {}, 0, 1.0, plan}, hold, &*local);
      ASSERT_TRUE(followed) << followed.error();
      EXPECT_GT(*followed, 0);
      EXPECT_EQ(local->bitmap(), 0u);
      EXPECT_EQ(local->slot_state(0), 0u);
    }
  }

  // The missing table is answered as a refusal of its own and not by a null pointer being
  // followed.
  EXPECT_EQ(engine.run_trips(Waiter{Waiter::Kind::Park, {}, 0, 1.0}, 0, nullptr).error(), "a park window has no waker");
  // A monitor other than WFE fails its first trip; the storer is let go at
  // once, not after its ready time-out.
  const uint64_t before = platform::monotonic_ns();
  EXPECT_EQ(engine.run_trips(Waiter{Waiter::Kind::Monitor, {kMonitorStateUmwait, 0}, 100, 1.0}, 0, nullptr).error(),
            "no store ended the monitor wait of trip 1 within its bound");
  // The ready time-out is a minute here, so ending in under 30 seconds shows that the storer was
  // released by the waiter's failure and did not wait out its own bound.
  EXPECT_LT(platform::monotonic_ns() - before, engine.tuning().ready_timeout_ns / 2);
}

TEST(Trips, AStorerThatGivesUpOnItsWaiterAbandonsTheWindow) {
  // A ready time-out of a nanosecond: the storer gives up before the waiter
  // is ready; the waiter then finds the line abandoned, and its text wins.
  CalibrationTuning t = quick();
  t.ready_timeout_ns = 1;
  WaitCalibrationEngine engine(t);
  // A waiter that is ready before the storer first looks, at every trip,
  // passes its window (two threads on busy processors can run so): windows
  // run until one fails, and that failure is the abandonment.
  auto first_failure = [&](Waiter::Kind kind, CrossProcessWaker* table) -> std::string {
    // Bounds the search, so a machine on which the waiter is always early ends with a text that
    // fails the comparison and does not loop for ever.
    for (int window = 0; window < 1000; ++window) {
      auto trips = engine.run_trips(Waiter{kind, {}, 0, 1.0}, 0, table);
      if (!trips) return trips.error();
    }
    return "every window passed";
  };
  EXPECT_EQ(first_failure(Waiter::Kind::Spin, nullptr), "the storer abandoned the window");
  auto table = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(table);
  EXPECT_EQ(first_failure(Waiter::Kind::Park, &*table), "the storer abandoned the window");
  // An abandoned waiter must free its slot on its way out as well, or the table would stay full
  // for a later window.
  EXPECT_EQ(table->bitmap(), 0u);
}

TEST(Trips, AFullTableEndsAParkWindowAtOnce) {
  CalibrationTuning t = quick();
  // The storer gives up after 20 ms, yet the expected text is the waiter's own claim error. When
  // both sides fail, the cause is reported and not the time-out that followed from it.
  t.ready_timeout_ns = 20'000'000;
  WaitCalibrationEngine engine(t);
  // A full table: the waiter cannot claim a slot, so it never becomes ready.
  auto table = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(table);
  // The test itself holds the table's single slot through the whole window, and gives it back
  // afterwards.
  auto held = table->claim_slot(1);
  ASSERT_TRUE(held);
  auto window = engine.run_trips(Waiter{Waiter::Kind::Park, {}, 0, 1.0}, 0, &*table);
  EXPECT_EQ(window.error(), "parking for trip 1: Full");
  table->free_slot(*held);
}

// ================================================================ the engine

struct EngineFixture : ::testing::Test {
  ScratchDir scratch;
  WaitCalibrationEngine engine{quick()};
  // A published engine points at this object, and members are destroyed in reverse order, so the
  // context goes before the engine. A test that publishes it must publish null again before it
  // ends or calls make a second time.
  std::unique_ptr<CalibrationContext> context;

  // Takes the real processor count so that the context's host fits the load samples of this
  // machine. Records written by hand in the tests must use context->host, not test_host, to be
  // accepted.
  void make(std::optional<std::string> dir) {
    context = WaitCalibrationEngine::make_context({}, load_sample()->processors, std::move(dir));
  }
  std::string file(const std::string& name) const { return scratch.file(name); }
  // The reference stays good while the context still holds this outcome. A new measurement or a
  // call of make can replace it, so do not keep it across either.
  const CalibrationOutcome& intrinsic() const { return *context->classes[0]->intrinsic.load(); }
};

TEST_F(EngineFixture, ACachedIntrinsicRecordAndBandsAreUsedAsTheyAre) {
  make(scratch.path());
  const HostHeader& host = context->host;
  // Figures unlikely to come from a measurement, such as a pause of 7.5, show that the outcome was
  // taken from the file.
  IntrinsicRecord cached = intrinsic_with(1000, 7.5);
  write_text(file("wait-all-intrinsic.txt"), record_text(host, "all", "intrinsic", intrinsic_body(cached)));
  BandRecord band;
  band.spin = {100, std::nullopt};
  band.parks = {{kParkLocal, {5100, std::nullopt}}};
  write_text(file("wait-all-band-50-to-75.txt"), record_text(host, "all", "band 50-to-75", band_body(band)));
  // This file lacks even a header. It must neither stop the other records from loading nor count
  // as a band, which the checks on entry 0 confirm.
  write_text(file("wait-all-band-under-25.txt"), "damaged\n");
  // A record is replaced by renaming a new file over it, so an unchanged inode and modification
  // time show that the cached file was not written again.
  struct stat before{};
  ASSERT_EQ(::stat(file("wait-all-intrinsic.txt").c_str(), &before), 0);

  engine.intrinsic(*context, 0);
  EXPECT_EQ(intrinsic().stage, CalibrationOutcome::Stage::Done);
  EXPECT_EQ(intrinsic().intrinsic.value(), cached);
  struct stat after{};
  ASSERT_EQ(::stat(file("wait-all-intrinsic.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The cached band is complete at once and never measured in this process.
  ClassCalibration& all = *context->classes[0];
  // The entry is complete before engine.band was called, so the intrinsic step also loads the
  // cached bands. Index 2 stands for 50 to 75 percent.
  EXPECT_TRUE(all.entries[2].completed());
  EXPECT_FALSE(all.entries[0].completed());
  EXPECT_FALSE(engine.band(*context, 0, 2));
  engine.publish(context.get());
  context->band.store(2);
  // The park lies 5100 - 100 = 5000 ticks above the spin, and 5000 / 7.5 = 666.7 pauses becomes
  // 667. The record has no cross-process park, so the shared plan is a missing one and not absent.
  EXPECT_EQ(engine.published(false), plan(2, 0, kMonitorStateNone, 667));
  EXPECT_EQ(engine.published(true)->mode, WaitPlan::kMissing);
  context->band.store(0);
  EXPECT_FALSE(engine.published(false));
  engine.publish(nullptr);
}

TEST_F(EngineFixture, ARecordOfAnotherVersionIsMeasuredAgainAndReplaced) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // a busy machine may spread the windows
    make(scratch.path());
    // The body is valid and the header fits this host apart from its first line, so nothing else
    // can explain why the cached figures are not used.
    std::string old = record_text(context->host, "all", "intrinsic", intrinsic_body(intrinsic_with(1000, 7.5)));
    old.replace(0, 14, "quenzal-wait 2");
    write_text(file("wait-all-intrinsic.txt"), old);
    engine.intrinsic(*context, 0);
    if (intrinsic().stage == CalibrationOutcome::Stage::Done) break;
  }
  ASSERT_EQ(intrinsic().stage, CalibrationOutcome::Stage::Done) << intrinsic().failure;
  const IntrinsicRecord measured = intrinsic().intrinsic.value();
  EXPECT_NEAR(measured.rate.statistic, 1000, 50);  // the counter counts nanoseconds
  EXPECT_TRUE(intrinsic().write_error.empty()) << intrinsic().write_error;
  auto reread = read_record(read_text(file("wait-all-intrinsic.txt")), context->host, "all", "intrinsic");
  ASSERT_TRUE(reread) << reread.error();
  // Exact equality holds because the figures are written with enough digits to read back to the
  // same doubles.
  EXPECT_EQ(parse_intrinsic(*reread, context->host.processors).value(), measured);
}

TEST_F(EngineFixture, ABandIsMeasuredOnceAndLeavesNoWakerFile) {
  make(scratch.path());
  write_text(file("wait-all-intrinsic.txt"),
             record_text(context->host, "all", "intrinsic", intrinsic_body(intrinsic_with(1000, 1))));
  // Before the intrinsic step nothing is measured.
  EXPECT_FALSE(engine.band(*context, 0, 1));
  engine.intrinsic(*context, 0);
  // The answer tells whether this call measured, not whether it succeeded. Even a band whose
  // windows spread answers true here, and the next call answers false because the attempt is over.
  ASSERT_TRUE(engine.band(*context, 0, 1));
  EXPECT_FALSE(engine.band(*context, 0, 1));
  const CalibrationOutcome& outcome = *context->classes[0]->bands[1].load();
  for (const auto& name : scratch.entries()) {
    EXPECT_EQ(name.find(".waker"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  // A busy machine may spread the windows; either way the outcome is final.
  if (outcome.stage == CalibrationOutcome::Stage::Failed) {
    // A failure text begins with the step that failed. The band's entry stays incomplete then, so
    // plans do not come from a half-measured band.
    EXPECT_EQ(outcome.failure.rfind("the spin wake: ", 0), 0u) << outcome.failure;
    EXPECT_FALSE(context->classes[0]->entries[1].completed());
    return;
  }
  ASSERT_EQ(outcome.stage, CalibrationOutcome::Stage::Done);
  EXPECT_TRUE(context->classes[0]->entries[1].completed());
  auto lines = read_record(read_text(file("wait-all-band-25-to-50.txt")), context->host, "all", "band 25-to-50");
  ASSERT_TRUE(lines) << lines.error();
  // The 1000 is the rate in the cached intrinsic record, which allows wakes of up to 1,000,000
  // ticks, a millisecond.
  EXPECT_EQ(parse_band(*lines, 1000, context->host.processors).value(), outcome.band.value());
}

TEST_F(EngineFixture, WithoutACacheDirectoryCrossProcessParksAreMissing) {
  // A busy machine may spread a measurement's windows; a few fresh
  // processes' worth of tries.
  Arc<CalibrationOutcome> measured;
  std::string failure;
  for (int attempt = 0; attempt < 4; ++attempt) {
    make(std::nullopt);
    engine.intrinsic(*context, 0);
    // The intrinsic measurement's windows can spread on a busy machine too.
    if (intrinsic().stage != CalibrationOutcome::Stage::Done) {
      failure = intrinsic().failure;
      continue;
    }
    // Being unable to save the record does not fail the measurement: the outcome is done and
    // usable in this process, with the write error noted beside it.
    EXPECT_EQ(intrinsic().write_error, "there is no cache directory");
    ASSERT_TRUE(engine.band(*context, 0, 3));
    // Holding the Arc keeps the outcome alive when a later attempt calls make and destroys the
    // context it came from. The check after the loop may read an outcome from an earlier attempt.
    measured = context->classes[0]->bands[3].load();
    if (measured->stage == CalibrationOutcome::Stage::Done) break;
    failure = measured->failure;
  }
  // Spread windows say something about the machine's load and nothing about the rule tested here,
  // so four unlucky tries skip the test.
  if (!measured || measured->stage != CalibrationOutcome::Stage::Done) GTEST_SKIP() << failure;
  const CalibrationOutcome& outcome = *measured;
  for (const auto& [kind, w] : outcome.band->parks) EXPECT_EQ(kind, kParkLocal);
  EXPECT_EQ(outcome.write_error, "there is no cache directory");
  // The entry is complete and does hold a plan for shared tables, but one marked missing, so a
  // caller falls back to the settings and does not keep waiting for a calibration.
  EXPECT_EQ(context->classes[0]->entries[3].plan(true)->mode, WaitPlan::kMissing);
  EXPECT_TRUE(scratch.entries().empty());
}

// ================================================================ the process's calibration

int threads_named(const std::string& name) {
  // Reads the thread names the kernel lists for this process. Linux keeps at most 15 characters of
  // a name, which is why the tests look for "quenzal-wait-ca". An unreadable directory answers -1,
  // which no expected count equals.
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this read. Its text is then empty and it is not
    // counted.
    std::string comm = read_text(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

// The count of threads named `name` once it reaches `n` (a new thread names
// itself when it first runs), or after a second.
int threads_named_soon(const std::string& name, int n) {
  int seen = threads_named(name);
  // A thread's start can wait for seconds on a busy machine.
  const uint64_t end = platform::monotonic_ns() + 120'000'000'000ull;
  // Looks again every 5 ms and answers the last count seen, which may be below n after the bound
  // or above it. The caller has to compare it and cannot take it for granted.
  while (seen < n && platform::monotonic_ns() < end) {
    platform::sleep_ns(5'000'000);
    seen = threads_named(name);
  }
  return seen;
}

// Runs `body` in a forked child with the given environment; answers whether
// it returned true. The children never touch the parent's settings records.
bool in_child(const std::vector<std::pair<const char*, std::string>>& env, const std::function<bool()>& body) {
  // Each body gets a fresh process because the calibration and the settings are kept once per
  // process. A failed EXPECT inside the child would not reach the parent's results, so bodies
  // report through their return value and the exit status carries it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);
    bool ok = false;
    // An exception must not leave this block: it would unwind into the child's copy of the test
    // framework, which would then carry on running tests.
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A load that keeps the machine in the lowest band.
std::optional<LoadSample> idle_machine() noexcept {
  // Busy time stays at 100 while the total grows by 1000 at each call. Between two samples the
  // share is 0 / 1000, which is band 0.
  static std::atomic<uint64_t> total{1000};
  return LoadSample{100, total.fetch_add(1000) + 1000, 8};
}

// A load that never arrives: the calibration thread stays in its first step.
std::optional<LoadSample> stuck_machine() noexcept {
  // The thread that enters here never returns and cannot be joined. That works because the child
  // processes end through _exit, which does not wait for threads.
  for (;;) platform::sleep_ns(1'000'000'000);
}

TEST(ProcessCalibration, TheFirstParkStartsOneThreadThatMeasuresAndCaches) {
  ScratchDir scratch;
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &idle_machine;
    t.sample_interval_ns = 5'000'000;
    install_process_wait_calibration(t);
    platform::sleep_ns(20'000'000);
    if (threads_named("quenzal-wait-ca") != 0) return false;  // nothing parked yet
    const WaitPlan settings = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
    // The first request starts the calibration thread and must not wait for it, so its answer is
    // still the plan made from the settings.
    if (WaitPlan::for_waker(false) != settings) return false;
    if (threads_named_soon("quenzal-wait-ca", 1) != 1) return false;
    (void)WaitPlan::for_waker(true);
    // The band is measured within generous bounds; until then plans are
    // the settings'.
    const uint64_t end = platform::monotonic_ns() + 60'000'000'000ull;
    CalibrationContext* c = nullptr;
    while (platform::monotonic_ns() < end) {
      c = process_wait_calibration().context();
      // The stages are ordered, with Done and Failed after the ones still under way, so this
      // comparison means the band is over either way. A failed intrinsic step ends the wait as
      // well, since no band is measured without it.
      if (c != nullptr && (c->classes[0]->bands[0].load()->stage >= CalibrationOutcome::Stage::Done ||
                           c->classes[0]->intrinsic.load()->stage == CalibrationOutcome::Stage::Failed))
        break;
      platform::sleep_ns(5'000'000);
    }
    // Exactly one thread is left, although plans were asked for twice, for both kinds of table.
    // The thread also stays alive after its measurement.
    if (c == nullptr || threads_named("quenzal-wait-ca") != 1) return false;
    // A noisy machine: the intrinsic measurement failed, nothing published.
    if (c->classes[0]->intrinsic.load()->stage == CalibrationOutcome::Stage::Failed) return true;
    const CalibrationOutcome& band = *c->classes[0]->bands[0].load();
    if (band.stage == CalibrationOutcome::Stage::Failed) return true;  // a noisy machine: nothing published
    if (band.stage != CalibrationOutcome::Stage::Done) return false;
    const WaitPlan local = plan_from(*c->classes[0]->intrinsic.load()->intrinsic, *band.band, false, {});
    // A measured band may still give no usable plan, for instance when the park costs no more than
    // the spin. for_waker then keeps answering the settings' plan, so the comparison is made just
    // for a real one.
    if (local.mode != WaitPlan::kMissing && WaitPlan::for_waker(false) != local) return false;
    std::ifstream in(scratch.path() + "/quenzal/wait-all-band-under-25.txt");
    return in.good();
  }));
  // A second process finds the intrinsic record and does not rewrite it.
  const std::string intrinsic = scratch.path() + "/quenzal/wait-all-intrinsic.txt";
  struct stat before{};
  if (::stat(intrinsic.c_str(), &before) != 0) GTEST_SKIP() << "a noisy machine: the first calibration published no record";
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &idle_machine;
    t.sample_interval_ns = 5'000'000;
    install_process_wait_calibration(t);
    (void)WaitPlan::for_waker(false);
    const uint64_t end = platform::monotonic_ns() + 30'000'000'000ull;
    while (platform::monotonic_ns() < end) {
      CalibrationContext* c = process_wait_calibration().context();
      if (c != nullptr && c->classes[0]->intrinsic.load()->stage == CalibrationOutcome::Stage::Done) return true;
      platform::sleep_ns(2'000'000);
    }
    return false;
  }));
  struct stat after{};
  ASSERT_EQ(::stat(intrinsic.c_str(), &after), 0);
  // The same inode means that the second process did not rename a new file into place, so it used
  // the first one's figures.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// A process killed while it measured a cross-process park, or while it
// wrote a record, leaves its waker file or its temporary file; the next
// calibration removes those of processes that are gone, and only those.
TEST(ProcessCalibration, ACalibrationRemovesWhatGoneProcessesLeft) {
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/quenzal";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The three kinds of leftovers a process can own: the waker file of a cross-process park and the
  // temporary files of an intrinsic and of a band record. Each carries the owner's process id.
  auto left_by = [&](const std::string& pid) {
    return std::vector<std::string>{"wait-calibration-" + pid + ".waker", "wait-all-intrinsic.txt." + pid + ".0.tmp",
                                    "wait-all-band-50-to-75.txt." + pid + ".17.tmp"};
  };
  const pid_t killed = ::fork();
  if (killed == 0) {
    for (const auto& name : left_by(std::to_string(::getpid()))) write_text(dir + "/" + name, "half");
    ::raise(SIGKILL);
  }
  int status = 0;
  // Waiting also reaps the child. Until then it would remain as a zombie whose process id still
  // exists, and its files would not count as left by a process that is gone.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> stay = left_by(std::to_string(::getpid()));  // this test's process, alive
  const std::string gone = std::to_string(testing::gone_pid());
  // Near misses that must stay: no number or nothing where the process id belongs, a name that is
  // no record of the calibration, a temporary name without its counter, and one without the
  // ".txt". Three of them carry the id of a process that is gone, so the form of the name alone
  // saves them.
  for (const std::string& name :
       std::vector<std::string>{"wait-calibration-x.waker", "wait-calibration-.waker", "notes.txt." + gone + ".0.tmp",
                                "wait-all-intrinsic.txt." + gone + ".tmp", "wait-all-intrinsic." + gone + ".0.tmp"})
    stay.push_back(name);
  for (const auto& name : stay) write_text(dir + "/" + name, "kept");
  ASSERT_EQ(scratch.entries(), std::vector<std::string>{"quenzal"});

  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &idle_machine;  // its context is published after the cache directory was read
    install_process_wait_calibration(t);
    (void)WaitPlan::for_waker(false);
    // A published context means the clean-up has happened, so the child may leave then. It answers
    // true in any case, and the parent judges by the files it finds.
    const uint64_t end = platform::monotonic_ns() + testing::kPeerBoundNs;
    while (process_wait_calibration().context() == nullptr && platform::monotonic_ns() < end)
      platform::sleep_ns(2'000'000);
    return true;
  }));
  // (The child's own calibration may have written records meanwhile.)
  for (const auto& name : left_by(std::to_string(killed)))
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
  for (const auto& name : stay) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
}

// A load that moves to the next band at every sample: under 25%, 25 to 50%,
// 50 to 75%, over 75%, and round again; counts the samples taken.
std::atomic<uint64_t> g_moving_samples{0};
std::optional<LoadSample> moving_machine() noexcept {
  const uint64_t k = g_moving_samples.fetch_add(1);
  static std::atomic<uint64_t> busy{0}, total{0};
  // fetch_add answers the old value, so the same step is added again to get the new one. The steps
  // are 125, 375, 625 and 875 of every 1000 ticks, shares of 0.125 to 0.875, which fall in bands
  // 0, 1, 2 and 3 in turn.
  const uint64_t b = busy.fetch_add(125 + 250 * (k % 4)) + 125 + 250 * (k % 4);
  return LoadSample{b, total.fetch_add(1000) + 1000, 8};
}

TEST(ProcessCalibration, AProcessMeasuresOneBandHoweverTheLoadMoves) {
  ScratchDir scratch;
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &moving_machine;
    t.sample_interval_ns = 2'000'000;
    install_process_wait_calibration(t);
    (void)WaitPlan::for_waker(false);
    // Bands begun (in progress or over), and bands over.
    auto count = [](const CalibrationContext& c, bool over) {
      int n = 0;
      for (const auto& b : c.classes[0]->bands) {
        const auto stage = b.load()->stage;
        // With over set this counts bands that ended, done or failed. Otherwise it also counts a
        // band that has merely begun, which is the stricter figure for showing that no second one
        // was started.
        n += over ? stage >= CalibrationOutcome::Stage::Done : stage != CalibrationOutcome::Stage::Nothing;
      }
      return n;
    };
    const uint64_t end = platform::monotonic_ns() + 60'000'000'000ull;
    CalibrationContext* c = nullptr;
    while (platform::monotonic_ns() < end) {
      c = process_wait_calibration().context();
      if (c != nullptr && c->classes[0]->intrinsic.load()->stage == CalibrationOutcome::Stage::Failed) return true;
      if (c != nullptr && count(*c, true) > 0) break;
      platform::sleep_ns(2'000'000);
    }
    if (c == nullptr || count(*c, true) == 0) return false;
    // The load goes round every band twice more after the first measurement.
    const uint64_t seen = g_moving_samples.load();
    while (g_moving_samples.load() < seen + 8 && platform::monotonic_ns() < end) platform::sleep_ns(2'000'000);
    // Eight samples are two rounds of the four bands. The count of begun bands must still be 1,
    // whichever band came first, and running out of time before the eight samples fails the test.
    return g_moving_samples.load() >= seen + 8 && count(*c, false) == 1;
  }));
}

TEST(ProcessCalibration, SwitchedOffItStartsNothingAndWritesNothing) {
  ScratchDir scratch;
  // The blanks around "off" are part of the case: the setting must be recognised with them.
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}, {"QUENZAL_WAIT_CALIBRATION", " off "}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &idle_machine;
    install_process_wait_calibration(t);
    const WaitPlan settings = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
    for (int i = 0; i < 3; ++i)
      if (WaitPlan::for_waker(i % 2 == 0) != settings) return false;
    platform::sleep_ns(30'000'000);
    return threads_named("quenzal-wait-ca") == 0 && process_wait_calibration().context() == nullptr;
  }));
  // Not even the "quenzal" directory was made, so switching off takes effect before the cache
  // directory is looked for.
  EXPECT_TRUE(scratch.entries().empty());
}

TEST(ProcessCalibration, PlansFollowTheCurrentBandsCompleteEntryWithoutAllocating) {
  ScratchDir scratch;
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &stuck_machine;  // the thread never publishes a context of its own
    install_process_wait_calibration(t);
    const WaitPlan settings = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
    if (WaitPlan::for_waker(false) != settings) return false;  // starts the thread
    WaitCalibrationEngine& engine = process_wait_calibration();
    // The engine keeps the bare pointer and the calibration thread may outlive this body, so
    // ownership is given up on purpose and the context lives until the child exits. It is filled
    // by hand, without a cache directory and without measuring.
    CalibrationContext* c = WaitCalibrationEngine::make_context({}, 8, std::nullopt).release();
    engine.publish(c);
    // A spin of 77 marks the plan as the hand-made one, so an answer taken from the settings can
    // be told from a calibrated one.
    WaitPlan local = plan(2, 0, kMonitorStateNone, 77), cross = local;
    cross.mode = WaitPlan::kMissing;
    c->band.store(1, std::memory_order_relaxed);
    if (WaitPlan::for_waker(false) != settings) return false;  // band 1 not complete yet
    c->classes[0]->entries[1].complete(local, cross);
    // Reset and switched on right before the loop, and off again before anything else runs, so the
    // count covers the 2000 calls of for_waker and the comparisons alone.
    g_allocations = 0;
    g_counting = true;
    bool ok = true;
    for (int i = 0; i < 1000; ++i) {
      ok = ok && WaitPlan::for_waker(false) == local;   // calibrated
      ok = ok && WaitPlan::for_waker(true) == settings;  // a missing plan: the settings'
    }
    g_counting = false;
    c->band.store(2, std::memory_order_relaxed);  // a band not measured: settings again
    return ok && g_allocations == 0 && WaitPlan::for_waker(false) == settings;
  }));
}

TEST(ProcessCalibration, WaitsNeverWaitForTheCalibration) {
  ScratchDir scratch;
  EXPECT_TRUE(in_child({{"XDG_RUNTIME_DIR", scratch.path()}}, [&] {
    CalibrationTuning t = quick();
    t.sample = &stuck_machine;
    install_process_wait_calibration(t);
    const WaitPlan settings = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
    auto table = CrossProcessWaker::new_local(2);
    if (!table) return false;
    // Park and wake a hundred times while the calibration thread is stuck.
    std::thread waker([&] {
      // A result of 0 means that nobody was woken, because waiter i has not parked yet. The waker
      // tries again until one is, which keeps both sides in step through the hundred rounds.
      for (uint64_t i = 1; i <= 100; ++i)
        while (table->wake_up_to(i) == 0) qz::testing::idle_for_peer();
    });
    bool ok = true;
    for (uint64_t i = 1; i <= 100 && ok; ++i) {
      // The plan must stay the settings' plan in each round, because the stuck thread never
      // publishes a context.
      const WaitPlan p = WaitPlan::for_waker(false);
      ok = p == settings;
      auto slot = table->claim_slot(i);
      if (!slot) return false;
      // The bound of two minutes merely keeps a lost wake from hanging the test, and a time-out is
      // not accepted as Woken. A hundred claims on a two-slot table work without free_slot here,
      // so the slot must be free again once the wait ends.
      ok = ok && table->wait(*slot, WaitTime::from_ns(120'000'000'000ull), p) == WaitOutcome::Woken;
    }
    waker.join();
    // Confirms that the calibration thread really was started and still exists, since without it
    // the rounds above would prove nothing.
    return ok && threads_named_soon("quenzal-wait-ca", 1) == 1;
  }));
}

}  // namespace
}  // namespace qz
