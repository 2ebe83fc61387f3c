// Which processor package (NUMA node on the machines this code targets) the
// process last ran on, read from Linux's /proc and /sys files. Everything
// missing or malformed answers 0, as on a system without those files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::platform {

// The package of the processor the process last ran on: field 39 of
// /proc/self/stat, then /sys/devices/system/cpu/cpu{N}/topology/physical_package_id.
// 0 when any of it cannot be read.
uint32_t node_of_current_cpu() noexcept;

// The whole text of a small file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

// Field `n` (counting the process id as the 1st; 3 or more) of a
// /proc/<pid>/stat line, or nothing when the line has fewer. The fields are
// counted from after the last ')', so a command name holding spaces or
// parentheses does not shift them.
std::optional<std::string_view> stat_field(std::string_view stat_line, int n) noexcept;

// The processor field (the 39th) of a /proc/<pid>/stat line.
std::optional<uint32_t> stat_processor_field(std::string_view stat_line) noexcept;

// A decimal u32 with white space trimmed at both ends and an optional '+'.
std::optional<uint32_t> parse_decimal_u32(std::string_view text) noexcept;

}  // namespace qz::platform
