#include "sidecar/policy.h"

namespace qz::sidecar {

void PolicyOutcome::record(Arc<PolicyFailure> failure) noexcept {
  // Swap first, count after; acq_rel on the count: a reader that sees the
  // new count (acquire) also sees the failure that the swap put in.
  last_.store(std::move(failure));
  errors_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qz::sidecar
