// The claim both the owner lease and the leader election run: one process
// id owns a role until it lets go, a lower id takes it, or it goes quiet or
// dies.
//
// Three shared words of the file, each aligned to 8:
//   owner-term   u64   the owner's pid in the low half (0: nobody), the
//                      term in the high half; one word, so a claim moves
//                      both in one compare-and-swap
//   last beat    u64   the epoch counter at the owner's last claim or beat
//   epoch        u64   stepped only by tick()
//
// A claim by `pid`, with the owner-term word seen as (owner, term):
//   owner == pid           held already: nothing is written
//   owner == 0             swap to (pid, term + 1)
//   pid < owner            swap at once (lowest pid wins)
//   pid > owner            swap only when the owner is quiet (epoch − last
//                          beat > grace; 0 when the beat is ahead) or its
//                          process is gone; otherwise refused
// A lost swap re-reads the word and decides again. The winner then stamps
// the last beat with the epoch counter.
//
// Fencing: a claim answers the term it holds under. A claimant that keeps
// that term (a lease hold) acts only while the word is still (pid, term),
// so a holder deposed meanwhile, even by a later claim of the same pid,
// answers as a non-owner. A claimant without a term compares the owner
// half only.
//
// Orders: the word's loads are acquire and its swaps acquire-release, so a
// claimant sees what earlier owners published; the last beat is stored
// release and loaded acquire; the epoch counter steps acquire-release.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace qz::leases {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

constexpr uint64_t pack_owner(uint32_t owner, uint32_t term) noexcept {
  return static_cast<uint64_t>(owner) | static_cast<uint64_t>(term) << 32;
}
constexpr uint32_t owner_of(uint64_t word) noexcept { return static_cast<uint32_t>(word); }
constexpr uint32_t term_of(uint64_t word) noexcept { return static_cast<uint32_t>(word >> 32); }

// Who acts: a pid, and for a fenced claimant the term its claim made.
struct Claimant {
  uint32_t pid = 0;
  std::optional<uint32_t> term;

  bool owns(uint64_t word) const noexcept {
    return term ? word == pack_owner(pid, *term) : owner_of(word) == pid;
  }
};

class ClaimWord {
 public:
  ClaimWord(uint64_t* owner_term, uint64_t* last_beat, uint64_t* epoch) noexcept
      : owner_term_(owner_term), last_beat_(last_beat), epoch_(epoch) {}

  // The term `pid` holds under after the claim, or nothing when refused.
  // The caller refuses pid 0.
  std::optional<uint32_t> claim(uint32_t pid, uint64_t grace) noexcept { return claim(pid, grace, nullptr, nullptr); }
  // The same while the word at `gate` (a reset's lock word, 0 at rest) is
  // 0: it is looked at (acquire) after each reading of the owner word and
  // before the swap made from it, and once it is not 0 the claim changes
  // nothing and answers nothing with `*gated` set. A rewrite of the owner
  // word made while the gate is held steps the term, so a swap from a
  // reading before it fails.
  std::optional<uint32_t> claim(uint32_t pid, uint64_t grace, const uint32_t* gate, bool* gated) noexcept;
  // Stamps the last beat while `who` owns; false otherwise.
  bool beat(const Claimant& who) noexcept;
  // Moves the word to (0, term) while `who` owns; false otherwise. The term
  // stays, so the next claim steps past every earlier one.
  bool release(const Claimant& who) noexcept;
  bool owned_by(const Claimant& who) const noexcept { return who.owns(word()); }
  // The same question asked by a read-modify-write that puts the word back
  // unchanged, so the answer takes its place among the claims' swaps: a
  // claim after it sees everything this thread did before it, and one
  // before it is seen. A writer asks it after its stores, to learn whether
  // a takeover may have read the lease without them.
  bool still_owned_by(const Claimant& who) noexcept;
  // Steps the epoch counter and answers the new value.
  uint64_t tick() noexcept;

  uint64_t word() const noexcept { return ref(owner_term_).load(std::memory_order_acquire); }
  uint64_t epoch() const noexcept { return ref(epoch_).load(std::memory_order_acquire); }
  uint64_t last_beat() const noexcept { return ref(last_beat_).load(std::memory_order_acquire); }

 private:
  static std::atomic_ref<uint64_t> ref(uint64_t* w) noexcept { return std::atomic_ref<uint64_t>(*w); }
  // The owner may be passed over: quiet past the grace, or its process gone.
  bool replaceable(uint32_t owner, uint64_t grace) const noexcept;
  void stamp() noexcept;

  uint64_t* owner_term_;
  uint64_t* last_beat_;
  uint64_t* epoch_;
};

}  // namespace qz::leases
