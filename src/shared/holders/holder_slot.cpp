#include "shared/holders/holder_slot.h"

#include "platform/platform.h"
#include "platform/region_files.h"

namespace qz::holders::slot_detail {

int32_t own_pid() noexcept { return platform::own_process_id(); }

bool alive(int32_t pid) noexcept { return pid > 0 && platform::process_alive(pid); }

}  // namespace qz::holders::slot_detail
