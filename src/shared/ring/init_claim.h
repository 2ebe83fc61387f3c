// Bringing up a structure over a shared mapping that several processes may
// open at once (shared-memory objects have no build-and-publish road): the
// caller that moves the tag word from 0 to a claim value writes the
// structure and stores the tag last; every other caller waits for the tag.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/services/layout.h"
#include "shared/services/patience.h"

namespace qz {

enum class InitClaim : uint8_t { Built, Found, Refused };

// Claims `word` (0 → `claimed`) and runs `build()`, which must store `tag`
// with release ordering last; or waits up to `bound_ns`, yielding, for `tag`.
// Refused: another value in the word, or no tag before the deadline (an
// initialiser that died leaves the claim behind).
template <class W, class Build>
InitClaim claim_or_wait(W& word, W claimed, W tag, Build&& build, uint64_t bound_ns) {
  W seen = 0;
  // Acquire-release: the claim comes before this caller's writes, and a
  // loser's acquire sees what the winner had published.
  if (shared_word(word).compare_exchange_strong(seen, claimed, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
    build();
    return InitClaim::Built;
  }
  // A short spin covers an initialiser that is nearly done; past it the
  // processor goes to other threads.
  Patience patience(nullptr, bound_ns);
  for (;;) {
    // Acquire: seeing the tag means seeing everything written before it.
    seen = shared_word(word).load(std::memory_order_acquire);
    if (seen == tag) return InitClaim::Found;
    if (seen != 0 && seen != claimed) return InitClaim::Refused;
    if (!patience.pause()) return InitClaim::Refused;
  }
}

}  // namespace qz
