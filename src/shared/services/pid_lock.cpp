/*
 * Keeps the platform calls that the lock template needs out of its header.
 */
#include "shared/services/pid_lock.h"

#include <limits>

#include "platform/platform.h"
#include "platform/region_files.h"

namespace qz::pid_lock_detail {

int32_t own_pid() noexcept { return platform::own_process_id(); }

bool holder_alive(uint64_t word) noexcept {
  // Checked before the narrowing cast, which would turn a damaged 64-bit word of 4294967303 into
  // pid 7.
  if (word == 0 || word > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  return platform::process_alive(static_cast<int32_t>(word));
}

uint64_t now_ns() noexcept { return platform::monotonic_ns(); }

void spin_pause() noexcept { platform::spin_pause(); }

}  // namespace qz::pid_lock_detail
