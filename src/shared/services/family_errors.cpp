#include "shared/services/family_errors.h"

namespace qz {

// ---------------------------------------------------------------- coordination

RateLimiterError RateLimiterError::insufficient_tokens(uint32_t available, uint32_t requested) {
  RateLimiterError e(Code::InsufficientTokens);
  e.available = available;
  e.requested = requested;
  return e;
}

// ---------------------------------------------------------------- epochs

std::string epochs_display(const EpochsError& e) {
  switch (e.code) {
    case EpochsError::Code::PinsExhausted: return "every pin slot is held";
    case EpochsError::Code::TicketsExhausted: return "every ticket slot is held";
    case EpochsError::Code::LayoutMismatch: return "epoch table layout mismatch";
    case EpochsError::Code::IoError: return "epoch table io error: " + std::string(kind_name(e.kind));
  }
  return {};
}

}  // namespace qz
