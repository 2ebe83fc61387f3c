/*
 * Factories that construct an error from its code alone, then fill in the two figures that go with
 * that code.
 */
#include "shared/services/family_errors.h"

namespace qz {

// ---------------------------------------------------------------- maps

LruError LruError::wrong_size(uint64_t expected, uint64_t found) {
  LruError e(Code::WrongSize);
  e.expected = expected;
  e.found = found;
  return e;
}

// ---------------------------------------------------------------- coordination

RateLimiterError RateLimiterError::insufficient_tokens(uint32_t available, uint32_t requested) {
  RateLimiterError e(Code::InsufficientTokens);
  // Both counts are uint32_t, so a caller that swaps them still compiles.
  e.available = available;
  e.requested = requested;
  return e;
}

}  // namespace qz
