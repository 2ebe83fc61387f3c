// A claim held in a ring slot's sequence word: while a writer fills the slot
// for position n, or a reader takes the item out, the word names the
// position and the claimant's process, so that a peer that finds the
// claimant gone can drop its work and go on instead of waiting for good.
//
// For a ring of C slots (a power of two) the word reads
//
//   n + 2^63 + (K << s),   s = log2(C) + 1,   K = pid << 1 | kind
//
// with the pid in 31 bits and a kind bit the ring gives a meaning to. K << s
// stays below 2^62, so as a signed distance from n, or from any position
// within a few laps of it, the word is at least 2^62 away: no position the
// slot's protocol stores comes near that form, whatever the positions' wrap,
// and a check of the plain protocol that compares the word with a position
// by signed difference takes a claim for "not ready yet".
//
// A claim is read back against a reference r, a position of the slot for
// which the caller knows that a claim in the word, if any, is for r or for
// r − C (the caller makes sure of that, typically by seeing its own
// position unmoved around its load of the word): the low s bits of
// word − 2^63 − r are 0 for r and C for r − C.
//
// A ring of more than 2^29 slots leaves no room for a pid: its claims record
// pid 0, a claimant no peer can judge, waited for as a claim without a pid
// always was.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

namespace qz {

namespace sequence_claim_testing {
// Called just before a claimant's process is judged (SequenceClaim::gone),
// in the judging thread: a test lets the claimant finish and end there, to
// see what a judgement made after the word was read does. Null: none.
void set_judge_hook(void (*hook)()) noexcept;
}  // namespace sequence_claim_testing

class SequenceClaim {
 public:
  static constexpr uint64_t kOffset = uint64_t{1} << 63;
  static constexpr uint64_t kLargestWithPids = uint64_t{1} << 29;

  // `capacity` a power of two of at least 2 (checked by the ring before).
  explicit constexpr SequenceClaim(uint64_t capacity) noexcept
      : capacity_(capacity), shift_(static_cast<unsigned>(std::countr_zero(capacity)) + 1) {}

  // The word for position n claimed by this process, with `kind`.
  uint64_t word(uint64_t n, bool kind) const noexcept;
  // The same with a given pid (31 bits; 0 records none): a mark that names
  // another process, or none, and tests' words.
  constexpr uint64_t word_of(uint64_t n, uint32_t pid, bool kind) const noexcept {
    if (capacity_ > kLargestWithPids) pid = 0;
    const uint64_t k = (uint64_t{pid & 0x7FFFFFFFu} << 1) | (kind ? 1 : 0);
    return n + kOffset + (k << shift_);
  }

  struct Claim {
    uint64_t position;  // r or r − C
    uint32_t pid;       // 0: not recorded
    bool kind;
  };
  // The claim in `word` for r or r − C, or nothing when the word is not one
  // (a position the protocol stores, a claim of another lap, damage).
  constexpr std::optional<Claim> read(uint64_t word, uint64_t r) const noexcept {
    const uint64_t w = word - kOffset - r;
    const uint64_t low = w & ((uint64_t{2} << (shift_ - 1)) - 1);
    uint64_t at = r, shifted = w;
    if (low == capacity_) {
      at = r - capacity_;
      shifted = w + capacity_;
    } else if (low != 0) {
      return std::nullopt;
    }
    if (shifted >= (uint64_t{1} << 62)) return std::nullopt;
    const uint64_t k = shifted >> shift_;
    return Claim{at, static_cast<uint32_t>(k >> 1), (k & 1) != 0};
  }

  // Whether the process that holds `c` is gone, judged as every holder is.
  // A claim without a pid, and one of this process, count as live. The
  // claimant may have finished with the slot before it ended: a caller that
  // acts on a "gone" looks again that the word still holds the claim.
  static bool gone(const Claim& c) noexcept;

 private:
  uint64_t capacity_;
  unsigned shift_;
};

}  // namespace qz
