#include "shared/cells/errors.h"

namespace qz {

RateLimiterError RateLimiterError::insufficient_tokens(uint32_t available, uint32_t requested) {
  RateLimiterError e(Code::InsufficientTokens);
  e.available = available;
  e.requested = requested;
  return e;
}

}  // namespace qz
