// What the region files need of the system beyond files.h: this process's
// id without a system call per use. Linux implementation.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace qz::platform {

// This process's id, read from the system once per process (and again in a
// forked child): lock words that name their holder are taken on every call.
int32_t own_process_id() noexcept;

}  // namespace qz::platform
