// This process's id without a system call on every ask.
#pragma once

#include <cstdint>

namespace qz::platform {

// The calling process's id, read once and kept; a child made by fork reads
// its own again.
int32_t current_pid() noexcept;

}  // namespace qz::platform
