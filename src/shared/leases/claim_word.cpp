#include "shared/leases/claim_word.h"

#include "platform/platform.h"

namespace qz::leases {

bool ClaimWord::replaceable(uint32_t owner, uint64_t grace) const noexcept {
  const uint64_t now = epoch();
  const uint64_t beat = last_beat();
  const uint64_t age = now > beat ? now - beat : 0;
  if (age > grace) return true;
  // A system call, on the refusing path only. A pid past the signed range
  // names no process.
  return !platform::process_alive(static_cast<int32_t>(owner));
}

void ClaimWord::stamp() noexcept { ref(last_beat_).store(epoch(), std::memory_order_release); }

std::optional<uint32_t> ClaimWord::claim(uint32_t pid, uint64_t grace, const uint32_t* gate, bool* gated) noexcept {
  uint64_t seen = word();
  bool judged = false;  // the current owner was found replaceable already
  for (;;) {
    if (gate != nullptr && std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(gate)).load(std::memory_order_acquire) != 0) {
      *gated = true;
      return std::nullopt;
    }
    const uint32_t owner = owner_of(seen);
    if (owner == pid) return term_of(seen);
    if (owner != 0 && pid > owner && !judged) {
      if (!replaceable(owner, grace)) return std::nullopt;
      judged = true;
    }
    const uint64_t before = seen;
    const uint32_t term = term_of(seen) + 1;  // wraps: terms are compared for equality only
    // Acquire-release: the winner sees what the earlier owner published, and
    // a later claimant sees this claim before anything it stamps.
    if (std::atomic_ref<uint64_t>(*owner_term_)
            .compare_exchange_weak(seen, pack_owner(pid, term), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      stamp();
      return term;
    }
    // Another claim or release moved the word: judge its owner afresh.
    if (seen != before) judged = false;
    platform::spin_pause();
  }
}

bool ClaimWord::beat(const Claimant& who) noexcept {
  if (!who.owns(word())) return false;
  stamp();
  return true;
}

bool ClaimWord::release(const Claimant& who) noexcept {
  uint64_t seen = word();
  while (who.owns(seen)) {
    if (std::atomic_ref<uint64_t>(*owner_term_)
            .compare_exchange_weak(seen, pack_owner(0, term_of(seen)), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

bool ClaimWord::still_owned_by(const Claimant& who) noexcept {
  // Acquire-release: released to the next claim's swap, and ordered after a
  // claim that came first.
  return who.owns(ref(owner_term_).fetch_add(0, std::memory_order_acq_rel));
}

uint64_t ClaimWord::tick() noexcept { return ref(epoch_).fetch_add(1, std::memory_order_acq_rel) + 1; }

}  // namespace qz::leases
