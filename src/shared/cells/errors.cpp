/*
 * Builds the rate limiter error that carries available and requested counts.
 */
#include "shared/cells/errors.h"

namespace qz {

RateLimiterError RateLimiterError::insufficient_tokens(uint32_t available, uint32_t requested) {
  return of<Code::InsufficientTokens>(available, requested);
}

}  // namespace qz
