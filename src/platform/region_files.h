// What the slot pools need of the system beyond files.h: opening a file with
// creation but never truncation, and this process's id without a system call
// per use. Linux implementation.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace qz::platform {

// Opens `path` read-write, creating it with permissions `mode` (less the
// umask) when absent; an existing file is never truncated. `NoFollow`
// refuses a symbolic link at the final component (ELOOP).
SysAnswer<int> open_or_create(const char* path, uint32_t mode, Links links) noexcept;

// This process's id, read from the system once per process (and again in a
// forked child): lock words that name their holder are taken on every call.
int32_t own_process_id() noexcept;

}  // namespace qz::platform
