/*
 * Builds claim words that carry this process's pid and judges whether another claimant has exited.
 */
#include "shared/services/sequence_claim.h"

#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/store_hook.h"

namespace qz {

namespace {
StoreHook g_judge_hook;
}  // namespace

void sequence_claim_testing::set_judge_hook(void (*hook)()) noexcept { g_judge_hook.set(hook); }

uint64_t SequenceClaim::word(uint64_t n, bool kind) const noexcept {
  return word_of(n, static_cast<uint32_t>(platform::own_process_id()), kind);
}

bool SequenceClaim::gone(const Claim& c) noexcept {
  // Runs before the pid checks, so the hook fires even for a claim that is never probed.
  g_judge_hook.stored();
  if (c.pid == 0 || c.pid == static_cast<uint32_t>(platform::own_process_id())) return false;
  return !platform::process_alive(static_cast<int32_t>(c.pid));
}

}  // namespace qz
