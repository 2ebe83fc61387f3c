/*
 * Goes from the calling process to a package number in two file reads: the stat line yields a
 * processor number, which names the sysfs file holding the package id. The helpers answer an empty
 * optional on failure, and node_of_current_cpu turns that into 0, so its callers cannot tell
 * package 0 from a failed lookup. Nothing is cached: a new call reads the files again.
 */
#include "platform/cpu_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qz::platform {

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the text can pass 1 MiB by up to 1024 bytes; what was read by
    // then is returned as a success.
    if (text.size() > (1u << 20)) break;  // far more than any file read here holds
  }
  ::close(fd);
  return text;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view text) noexcept {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping: 4294967296 is refused at its
    // last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::string_view> stat_field(std::string_view line, int n) noexcept {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || n < 3) return std::nullopt;
  // After ") " comes field 3 (the state).
  std::string_view rest = line.substr(close + 1);
  // With "7 (a b) S 1" the rest is " S 1": the first word raises this to 3, so n = 4 gives "1".
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == n) return rest.substr(pos, end - pos);
    pos = end;
  }
  return std::nullopt;
}

std::optional<uint32_t> stat_processor_field(std::string_view line) noexcept {
  auto field = stat_field(line, 39);
  if (!field) return std::nullopt;
  return parse_decimal_u32(*field);
}

uint32_t node_of_current_cpu() noexcept {
  try {
    auto stat = read_small_file("/proc/self/stat");
    if (!stat) return 0;
    auto cpu = stat_processor_field(*stat);
    if (!cpu) return 0;
    auto package = read_small_file("/sys/devices/system/cpu/cpu" + std::to_string(*cpu) +
                                   "/topology/physical_package_id");
    if (!package) return 0;
    return parse_decimal_u32(*package).value_or(0);
  } catch (...) {
    return 0;  // an allocation failure reads as "no topology"
  }
}

}  // namespace qz::platform
