/*
 * Turns wait-calibration figures into line-based text records and back, and keeps those records as
 * small files in a per-user directory. Writing runs from a body function through record_text to
 * write_record; reading runs from load_file through read_record, which insists on this host's
 * exact header, to parse_intrinsic or parse_band, which check the grammar first and the ranges
 * last. The intrinsic record must be read before a band's, because parse_band takes its upper
 * limits from the counter's rate. Failures come back as texts for the caller. The one piece of
 * state kept between calls is the counter behind write_record's temporary names.
 */
#include "shared/waits/calibration_records.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/fifo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/printed_form.h"
#include "core/utf8.h"

namespace qz {

namespace {

// ---------------------------------------------------------------- text

// The words of `line`, split at runs of white space.
RecordLine words_of(std::string_view line) {
  // Blank or empty input gives no words, so leading, trailing and repeated white space leaves no
  // trace in the result.
  RecordLine words;
  std::string current;
  bool in_word = false;
  for (size_t i = 0; i < line.size();) {
    const utf8::CodePoint c = utf8::decode(line, i);
    const size_t length = c.length == 0 ? 1 : c.length;  // an ill-formed byte is part of a word
    if (c.length != 0 && utf8::white_space(c.value)) {
      if (in_word) words.push_back(std::move(current));
      // The string may just have been moved from, and clear() gives it a known empty state before
      // the next word is gathered.
      current.clear();
      in_word = false;
    } else {
      current.append(line.substr(i, length));
      in_word = true;
    }
    i += length;
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

std::string joined(const RecordLine& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// A text in double quotes, escaped as printed forms escape texts.
std::string quoted(std::string_view s) {
  std::string out;
  pf::append_quoted(out, s);
  return out;
}

// A text with its white-space runs made one space, trimmed.
std::string one_spaced(std::string_view s) {
  return joined(words_of(s));
}

// An empty directory yields a path from the root, since the slash is added unless one already ends
// the directory.
std::string joined_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Folds the letters A to Z itself, so the locale has no say in which words count as inf or nan.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A 64-bit float: decimal with optional sign, fraction and exponent, or the
// words inf, infinity and nan in any case.
std::optional<double> read_float(std::string_view word) {
  // The grammar is checked by hand because strtod alone would also take leading blanks,
  // hexadecimal floats and a valid number followed by junk. For example "5." and ".5" pass, while
  // ".", "1e" and "0x10" do not.
  std::string_view body = word;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_equal_ignoring_case(body, "inf") || ascii_equal_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_equal_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, at most one point, at least one digit, then an optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // One count covers the digits on both sides of the point, so either side may be empty but not
  // both.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod rounds correctly and saturates to infinity or zero past the range.
  const std::string copy(word);
  return std::strtod(copy.c_str(), nullptr);
}

// Infinities and NaN count as numbers here; the range checks that the record parsers run
// afterwards are what refuse them.
Calibrated<double> float_word(std::string_view word) {
  if (word.empty()) return err(std::string(" is not a number: cannot parse float from empty string"));
  auto v = read_float(word);
  if (!v) return err(std::string(word) + " is not a number: invalid float literal");
  return *v;
}

std::string u32_text(uint32_t v) { return std::to_string(v); }

// Both record_text and read_record take the header from here, which is what makes a written record
// readable again. Changing a word or the order makes every file already on disk fail its header
// comparison.
std::vector<std::string> header_lines(const HostHeader& host, std::string_view class_name,
                                      std::string_view record_name) {
  return {
      "quenzal-wait " + u32_text(kRecordVersion),
      "cpu " + host.cpu,
      "processors " + u32_text(host.processors),
      "hypervisor " + host.hypervisor,
      "class " + std::string(class_name),
      "record " + std::string(record_name),
  };
}

// A figure is exactly two words even without a busy reading, where "-" stands in: 12.5 without one
// becomes "12.5 -". The parsers rely on this, as they recognise lines by their number of words.
std::string figure_words(const Window& w) {
  return number_text(w.statistic) + " " + (w.busy ? number_text(*w.busy) : std::string("-"));
}

// Every busy figure read lies between 0 and the processors.
Status<CalibrationFailure> check_busy(const std::vector<const Window*>& figures, uint32_t processors) {
  // Figures without a busy reading are passed over. The pointers must stay valid for the call, so
  // the vectors they point into may not grow meanwhile.
  for (const Window* w : figures)
    if (w->busy)
      if (auto s = range_check("a busy reading", *w->busy, 0, processors); !s) return s;
  return ok_unit;
}

}  // namespace

// ---------------------------------------------------------------- names

std::string_view monitor_state_name(const MonitorState& s) noexcept {
  // These words are part of the file format and must match the table in parse_monitor_state. Any
  // kind other than 0 and 1 is written as "wfe", whatever its sub-state.
  switch (s.kind) {
    case 0: return s.sub_state == 0 ? "mwaitx-c0" : "mwaitx-c1";
    case 1: return s.sub_state == 0 ? "umwait-c0.1" : "umwait-c0.2";
    default: return "wfe";
  }
}

// Every value but kParkLocal gets the cross-process name, and parse_band accepts exactly these two
// words.
std::string_view park_kind_name(uint8_t kind) noexcept { return kind == kParkLocal ? "local" : "cross-process"; }

// ---------------------------------------------------------------- numbers

std::string number_text(double v) {
  // NaN and the infinities leave early because their printed forms have no exponent for the code
  // below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back to v, then written out without an
  // exponent: 1.5e-05 becomes 0.000015, 1e21 a one and 21 zeros.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, so a figure
  // survives being written and read unchanged. That form is far shorter than the buffer, so the
  // call's error code needs no look.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent text carries a sign and may have a leading zero, and atoi takes both: "-05" gives
  // -5 and "+21" gives 21.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa)
    if (ch != '.') digits += ch;
  // digits[0] stands at 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  // For 1.5e-05 the digits are "15" and point is -4, so four zeros go between "0." and the digits:
  // 0.000015.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // A whole number is padded up to its point and gets no fraction: 1e+21 has one digit and point
    // 22, hence 21 zeros. Zero itself has digits "0" and point 1 and stays "0".
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has digits "125" and point 2, which gives
    // "12.5".
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Whole finite values gain ".0", so 12 reads "12.0"; NaN and the infinities keep their bare words.
std::string debug_number_text(double v) {
  std::string s = number_text(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A statistic of 3 without a busy reading prints as "Window { statistic: 3.0, busy: None }".
std::string window_text(const Window& w) {
  return "Window { statistic: " + debug_number_text(w.statistic) +
         ", busy: " + (w.busy ? "Some(" + debug_number_text(*w.busy) + ")" : std::string("None")) + " }";
}

Status<CalibrationFailure> range_check(std::string_view name, double value, double low, double high) {
  // Both ends are included. The test is written for what passes rather than what fails, because
  // every comparison with NaN is false and NaN must end up refused.
  if (value >= low && value <= high) return ok_unit;
  return err(std::string(name) + " " + number_text(value) + " lies outside " + number_text(low) + " to " +
             number_text(high));
}

// ---------------------------------------------------------------- records

HostHeader host_header(std::string_view brand, uint32_t family, uint32_t model, uint32_t stepping,
                       std::string_view hypervisor, uint32_t processors) {
  // Collapsing white space also turns line breaks into spaces, which keeps each value on its
  // single header line. Without that, a brand containing a newline would shift the later lines and
  // the record could never match its own header.
  std::string b = one_spaced(brand);
  // The placeholders keep an empty brand or hypervisor visible. With no brand, family 6, model 85
  // and stepping 7 the result is "- 6 85 7".
  if (b.empty()) b = "-";
  std::string h = one_spaced(hypervisor);
  if (h.empty()) h = "none";
  return HostHeader{b + " " + u32_text(family) + " " + u32_text(model) + " " + u32_text(stepping), processors, h};
}

// Every line, the last included, ends in a newline. Body lines go in as they are, so none may
// contain a line break of its own.
std::string record_text(const HostHeader& host, std::string_view class_name, std::string_view record_name,
                        std::span<const std::string> body_lines) {
  std::string out;
  for (const auto& line : header_lines(host, class_name, record_name)) out += line + "\n";
  for (const auto& line : body_lines) out += line + "\n";
  return out;
}

Calibrated<std::vector<RecordLine>> read_record(std::string_view text, const HostHeader& host,
                                                std::string_view class_name, std::string_view record_name) {
  std::vector<std::string_view> lines;
  // A newline at the very end adds no empty line. An empty line elsewhere is kept, and in the body
  // it becomes a line of no words, which both parsers refuse as unknown.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return before the newline is dropped, so a file with CRLF line ends reads the
    // same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const auto expected = header_lines(host, class_name, record_name);
  // The comparison is byte for byte and stops at the first difference. A record from another
  // processor count, hypervisor, class or format version is thus refused before any of its figures
  // is looked at.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i >= lines.size()) return err(std::string("the record ends inside its header"));
    if (lines[i] != expected[i])
      return err("the header reads " + quoted(lines[i]) + " where this host expects " + quoted(expected[i]));
  }
  std::vector<RecordLine> body;
  for (size_t i = expected.size(); i < lines.size(); ++i) body.push_back(words_of(lines[i]));
  return body;
}

Calibrated<Window> parse_window(std::string_view statistic, std::string_view busy) {
  Window w;
  // The busy word is read before the statistic, so when both are malformed the error names the
  // busy one. Only the busy word may be "-"; as a statistic it fails as a number.
  if (busy != "-") {
    auto b = float_word(busy);
    if (!b) return err(std::move(b).error());
    w.busy = *b;
  }
  auto s = float_word(statistic);
  if (!s) return err(std::move(s).error());
  w.statistic = *s;
  return w;
}

// The inverse of monitor_state_name for the five states listed. The match is exact and case
// counts.
Calibrated<MonitorState> parse_monitor_state(std::string_view word) {
  static constexpr std::pair<std::string_view, MonitorState> kStates[] = {
      {"mwaitx-c0", {0, 0}}, {"mwaitx-c1", {0, 1}}, {"umwait-c0.1", {1, 0}}, {"umwait-c0.2", {1, 1}}, {"wfe", {2, 0}}};
  for (const auto& [name, state] : kStates)
    if (word == name) return state;
  return err("no monitor state is named " + quoted(word));
}

std::vector<std::string> intrinsic_body(const IntrinsicRecord& r) {
  std::vector<std::string> lines = {"rate " + figure_words(r.rate), "tick " + figure_words(r.tick),
                                    "pause " + figure_words(r.pause)};
  // Each timer line has eight words, a keyword, a state and three figures of two words each, and
  // parse_intrinsic tests for that number.
  for (const auto& t : r.timers)
    lines.push_back("timer " + std::string(monitor_state_name(t.state)) + " " + figure_words(t.floor) + " " +
                    figure_words(t.guard) + " " + figure_words(t.cycles_per_unit));
  return lines;
}

// The spin line is always written because parse_band demands it, while monitors and parks give as
// many lines as the record holds, possibly none.
std::vector<std::string> band_body(const BandRecord& r) {
  std::vector<std::string> lines = {"spin " + figure_words(r.spin)};
  for (const auto& [state, w] : r.monitors)
    lines.push_back("monitor " + std::string(monitor_state_name(state)) + " " + figure_words(w));
  for (const auto& [kind, w] : r.parks)
    lines.push_back("park " + std::string(park_kind_name(kind)) + " " + figure_words(w));
  return lines;
}

Status<CalibrationFailure> check_intrinsic(const IntrinsicRecord& r) {
  // The rate goes first because the limits below are built from it. With a NaN rate every later
  // check would fail too, and the message would blame the wrong figure.
  if (auto s = range_check("the counter's rate", r.rate.statistic, 1, 10000); !s) return s;
  // The ceiling for durations counted in ticks, 1000 times the rate: a rate of 3000 allows up to
  // 3000000.
  const double ms = r.rate.statistic * 1000;
  if (auto s = range_check("the counter's tick", r.tick.statistic, 1, ms); !s) return s;
  if (auto s = range_check("a spin hint", r.pause.statistic, 0.0001, 100000); !s) return s;
  for (const auto& t : r.timers) {
    if (auto s = range_check("the timer floor", t.floor.statistic, 1, ms); !s) return s;
    if (auto s = range_check("the guard floor", t.guard.statistic, 1, ms); !s) return s;
    // The upper limit is the largest finite double, so in effect only infinity and NaN are refused
    // at that end. The lower limit is 1/64.
    if (auto s = range_check("the cycles per timer unit", t.cycles_per_unit.statistic, 0.015625,
                             std::numeric_limits<double>::max());
        !s)
      return s;
  }
  return ok_unit;
}

Calibrated<IntrinsicRecord> parse_intrinsic(std::span<const RecordLine> lines, uint32_t processors) {
  IntrinsicRecord r;
  // Kept optional until all lines are read, which is how a repeated line and a missing one are
  // both noticed. The lines themselves may come in any order.
  std::optional<Window> rate, tick, pause;
  for (const RecordLine& line : lines) {
    std::optional<Window>* slot = nullptr;
    if (line.size() == 3) {
      if (line[0] == "rate") slot = &rate;
      else if (line[0] == "tick") slot = &tick;
      else if (line[0] == "pause") slot = &pause;
    }
    // A second rate, tick or pause line finds its slot filled, skips this branch and ends at the
    // unknown-or-repeated error below.
    if (slot != nullptr && !slot->has_value()) {
      auto w = parse_window(line[1], line[2]);
      if (!w) return err(std::move(w).error());
      *slot = *w;
      continue;
    }
    if (line.size() == 8 && line[0] == "timer") {
      auto state = parse_monitor_state(line[1]);
      if (!state) return err(std::move(state).error());
      // At most one timer per state is accepted, so a later lookup by state cannot have two
      // answers.
      for (const auto& t : r.timers)
        if (t.state.same_as(*state)) return err("a second " + std::string(monitor_state_name(*state)) + " timer");
      TimerRecord t{*state, {}, {}, {}};
      Window* figures[] = {&t.floor, &t.guard, &t.cycles_per_unit};
      for (size_t k = 0; k < 3; ++k) {
        // Words 0 and 1 are the keyword and the state, so the figure pairs sit at words 2 and 3, 4
        // and 5, and 6 and 7 for k of 0, 1 and 2.
        auto w = parse_window(line[2 + 2 * k], line[3 + 2 * k]);
        if (!w) return err(std::move(w).error());
        *figures[k] = *w;
      }
      r.timers.push_back(t);
      continue;
    }
    return err("an unknown or repeated line: " + joined(line));
  }
  if (!rate) return err(std::string("no rate line"));
  if (!tick) return err(std::string("no tick line"));
  if (!pause) return err(std::string("no pause line"));
  r.rate = *rate;
  r.tick = *tick;
  r.pause = *pause;
  // Ranges wait until the whole record is read, because the tick and timer limits depend on the
  // rate and its line may come last.
  if (auto s = check_intrinsic(r); !s) return err(std::move(s).error());
  // Pointers into r.timers are taken only now that the vector has stopped growing; an earlier
  // push_back could have moved its elements.
  std::vector<const Window*> figures = {&r.rate, &r.tick, &r.pause};
  for (const auto& t : r.timers) figures.insert(figures.end(), {&t.floor, &t.guard, &t.cycles_per_unit});
  if (auto s = check_busy(figures, processors); !s) return err(std::move(s).error());
  return r;
}

// The rate should come from an intrinsic record that passed check_intrinsic, since it sets the
// upper limit of every wake here. A NaN rate would refuse every band.
Calibrated<BandRecord> parse_band(std::span<const RecordLine> lines, double rate, uint32_t processors) {
  BandRecord r;
  bool have_spin = false;
  for (const RecordLine& line : lines) {
    // Once have_spin is set, another spin line matches no branch and is reported as repeated.
    if (line.size() == 3 && line[0] == "spin" && !have_spin) {
      auto w = parse_window(line[1], line[2]);
      if (!w) return err(std::move(w).error());
      r.spin = *w;
      have_spin = true;
      continue;
    }
    if (line.size() == 4 && line[0] == "park") {
      uint8_t kind;
      if (line[1] == "local") kind = kParkLocal;
      else if (line[1] == "cross-process") kind = kParkCross;
      else return err("no park kind is named " + quoted(line[1]));
      // Each park kind may appear once. A record with one kind or none is still valid, and
      // plan_from is declared to answer a kMissing plan where a usable park is lacking.
      for (const auto& p : r.parks)
        if (p.first == kind) return err("a second " + std::string(park_kind_name(kind)) + " park wake");
      auto w = parse_window(line[2], line[3]);
      if (!w) return err(std::move(w).error());
      r.parks.emplace_back(kind, *w);
      continue;
    }
    if (line.size() == 4 && line[0] == "monitor") {
      auto state = parse_monitor_state(line[1]);
      if (!state) return err(std::move(state).error());
      for (const auto& m : r.monitors)
        if (m.first.same_as(*state)) return err("a second " + std::string(monitor_state_name(*state)) + " wake");
      auto w = parse_window(line[2], line[3]);
      if (!w) return err(std::move(w).error());
      r.monitors.emplace_back(*state, *w);
      continue;
    }
    return err("an unknown or repeated line: " + joined(line));
  }
  if (!have_spin) return err(std::string("no spin line"));
  // The same ceiling as in check_intrinsic: at a rate of 3000 a wake may take 1 to 3000000 ticks.
  const double ms = rate * 1000;
  if (auto s = range_check("the spin wake", r.spin.statistic, 1, ms); !s) return err(std::move(s).error());
  for (const auto& m : r.monitors)
    if (auto s = range_check("a monitor wake", m.second.statistic, 1, ms); !s) return err(std::move(s).error());
  for (const auto& p : r.parks)
    if (auto s = range_check("a park wake", p.second.statistic, 1, ms); !s) return err(std::move(s).error());
  std::vector<const Window*> figures = {&r.spin};
  for (const auto& m : r.monitors) figures.push_back(&m.second);
  for (const auto& p : r.parks) figures.push_back(&p.second);
  if (auto s = check_busy(figures, processors); !s) return err(std::move(s).error());
  return r;
}

// ---------------------------------------------------------------- files

std::string intrinsic_file_name(std::string_view class_name) {
  // The "wait-" start and ".txt" end are also what remove_left_by_gone_processes looks for in
  // temporary names, so the two must change together.
  return "wait-" + std::string(class_name) + "-intrinsic.txt";
}

std::string band_file_name(std::string_view class_name, uint8_t band) {
  // Access through at() is bounds-checked. The 255 a context holds before its first band is
  // therefore not a usable argument.
  return "wait-" + std::string(class_name) + "-band-" + std::string(kBandNames.at(band)) + ".txt";
}

std::string band_record_name(uint8_t band) { return "band " + std::string(kBandNames.at(band)); }

std::string os_error_text(int errnum) {
  return platform::error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Calibrated<std::string> cache_dir_at(const std::optional<std::string>& xdg, const std::optional<std::string>& tmpdir,
                                     uint32_t euid) {
  std::string path;
  // A variable that is set but empty counts as unset, here and for TMPDIR below; otherwise the
  // path would start at the root.
  if (xdg && !xdg->empty()) {
    path = joined_path(*xdg, "quenzal");
  } else {
    const std::string base = tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp");
    // The user id is in the name because a temporary directory is commonly shared, and each user
    // needs a directory of their own there.
    path = joined_path(base, "quenzal-" + std::to_string(euid));
  }
  // An existing entry is the normal case after the first run and not a failure. The checks that
  // follow apply to whatever stands at the path, newly made or found.
  if (int e = platform::make_directory(path.c_str(), 0700); e != 0 && e != EEXIST)
    return err("creating " + path + ": " + os_error_text(e));
  int e = 0;
  auto facts = platform::path_facts(path.c_str(), &e);
  if (!facts) return err("reading " + path + ": " + os_error_text(e));
  if (!facts->directory) return err(path + " is not a directory");
  // The effective user is compared, the same id that names the fallback directory.
  if (facts->owner != euid)
    return err(path + " belongs to user " + std::to_string(facts->owner) + ", not " + std::to_string(euid));
  // Whoever may write here plants the figures every later process trusts.
  if ((facts->mode & 022) != 0) return err(path + " is writable by other users");
  return path;
}

Calibrated<std::string> cache_dir() {
  return cache_dir_at(platform::environment("XDG_RUNTIME_DIR"), platform::environment("TMPDIR"),
                      platform::effective_user());
}

// A missing file is reported like any other read error, with the path in front, so the caller sees
// an error text rather than an empty record.
Calibrated<std::string> load_file(const std::string& dir, std::string_view file_name) {
  const std::string path = joined_path(dir, file_name);
  std::string text;
  if (int e = platform::read_small_file(path.c_str(), kRecordFileCap, text); e != 0)
    return err(path + ": reading it: " + os_error_text(e));
  // The whole text is refused for one ill-formed byte, although words_of could split it.
  if (!utf8::valid(text)) return err(path + ": reading it: stream did not contain valid UTF-8");
  return text;
}

Status<CalibrationFailure> write_record(const std::optional<std::string>& dir, std::string_view file_name,
                                        std::string_view text) {
  static std::atomic<uint64_t> counter{0};
  if (!dir) return err(std::string("there is no cache directory"));
  const std::string final_path = joined_path(*dir, file_name);
  // Relaxed: the counter only keeps this process's temporary names apart.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // The temporary file is in the same directory so that the rename stays within one file system
  // and replaces the record in one step; a reader finds the old record or the new one, not half of
  // one. remove_left_by_gone_processes takes this name apart, for instance
  // "wait-all-intrinsic.txt.4242.0.tmp".
  const std::string tmp = joined_path(*dir, std::string(file_name) + "." + std::to_string(platform::process_id()) +
                                                "." + std::to_string(n) + ".tmp");
  std::string failure;
  // A leftover of an earlier process with this id goes first; the name is
  // then created afresh, never opened through whatever stands there.
  (void)platform::unlink_file(tmp.c_str());
  const auto created = platform::create_new(tmp.c_str(), 0600);
  // Nothing is unlinked on this path, since a file that could not be created is not this call's to
  // remove.
  if (!created.ok()) return err("writing " + tmp + ": " + os_error_text(created.error));
  const int e = platform::write_all(created.value, text.data(), text.size());
  // The descriptor is closed before the outcome is examined, so a failed write does not leak it.
  platform::close_file(created.value);
  if (e != 0) {
    failure = "writing " + tmp + ": " + os_error_text(e);
  } else if (int r = platform::rename_path(tmp.c_str(), final_path.c_str()); r != 0) {
    failure = "renaming " + tmp + " to " + final_path + ": " + os_error_text(r);
  } else {
    return ok_unit;
  }
  // Reached only after a failed write or rename. A temporary file that is already gone is fine;
  // one that cannot be removed is added to the first failure instead of replacing it.
  if (int r = platform::unlink_file(tmp.c_str()); r != 0 && r != ENOENT)
    return err(failure + "; " + tmp + " was left: " + os_error_text(r));
  return err(std::move(failure));
}

size_t remove_left_by_gone_processes(const std::string& dir) {
  constexpr std::string_view kWaker = "wait-calibration-", kWakerEnd = ".waker", kTmp = ".tmp";
  // Names are gathered first and unlinked after the listing, so the directory does not change
  // while it is being read.
  std::vector<std::string> gone;
  (void)platform::list_directory(dir, [&](const char* entry) {
    std::string_view name(entry);
    // No overlap between the two ends is possible, as the start contains no dot, so the length
    // subtracted below cannot exceed the name's.
    if (name.starts_with(kWaker) && name.ends_with(kWakerEnd)) {
      if (maker_gone(name.substr(kWaker.size(), name.size() - kWaker.size() - kWakerEnd.size())))
        gone.emplace_back(name);
      return;
    }
    // {record file}.{pid}.{n}.tmp, the record file "wait-...txt".
    if (!name.starts_with("wait-") || !name.ends_with(kTmp)) return;
    // Taken apart from the right, because the record file's own name contains dots.
    // "wait-all-intrinsic.txt.4242.0.tmp" loses ".tmp", then gives n "0", then the process id
    // "4242", and what is left must end in ".txt".
    std::string_view rest = name.substr(0, name.size() - kTmp.size());
    const size_t n_at = rest.rfind('.');
    if (n_at == std::string_view::npos) return;
    const std::string_view n = rest.substr(n_at + 1);
    // The counter part must be all digits, so a file that merely looks similar is left alone.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return;
    rest = rest.substr(0, n_at);
    const size_t pid_at = rest.rfind('.');
    if (pid_at == std::string_view::npos || !rest.substr(0, pid_at).ends_with(".txt")) return;
    if (maker_gone(rest.substr(pid_at + 1))) gone.emplace_back(name);
  });
  size_t removed = 0;
  // Only successful removals count. A file that another process removed first, or that cannot be
  // removed, is passed over without an error.
  for (const std::string& name : gone) removed += platform::unlink_file(joined_path(dir, name).c_str()) == 0;
  return removed;
}

}  // namespace qz
