#include "shared/services/sequence_claim.h"

#include "platform/platform.h"
#include "platform/region_files.h"

namespace qz {

uint64_t SequenceClaim::word(uint64_t n, bool kind) const noexcept {
  return word_of(n, static_cast<uint32_t>(platform::own_process_id()), kind);
}

bool SequenceClaim::gone(const Claim& c) noexcept {
  if (c.pid == 0 || c.pid == static_cast<uint32_t>(platform::own_process_id())) return false;
  return !platform::process_alive(static_cast<int32_t>(c.pid));
}

}  // namespace qz
