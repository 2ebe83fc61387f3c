// Calls under way in a file that a reset rewrites in place under its
// holders: each call counts itself in a 32-bit word of the file's header
// before it looks whether the file may be used and out after its last
// access, so a reset that first stops new calls (by a word of its own that
// they look at) can wait until those already inside have left.
//
// Whose calls are inside: the file has no room to name them, so each
// process counts its own in a hold ledger beside the file (P.holders.bin,
// one counter) before it counts itself in the file's word, and after it
// counts itself out. A reset that waits takes back what processes that are
// gone still count there, capped by what the word shows beyond the live
// processes' counts, so a call killed inside holds no reset back and a live
// one is never taken off. A call the ledger cannot record (every place taken
// by a live process, or no ledger) counts in the word alone; killed inside,
// it keeps every reset that waits answering TimedOut.
//
// Memory order: counting in is sequentially consistent, so that a call
// that counts in and then looks at the reset's word, and a reset that
// stores its word and then looks at the count, cannot both miss the other.
// Counting out is a release: the call's accesses come before a reset sees
// it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/services/hold_ledger.h"

namespace qz {

class CallsInside {
 public:
  // Counts nothing beside the file's word.
  CallsInside() = default;
  // With the ledger beside the file at `path`; one that records nothing
  // when it cannot be named or made.
  static CallsInside beside(std::string_view path, uint64_t wait_bound_ns);

  // How a call was counted in.
  enum class Entry : uint8_t { In, InUnrecorded };
  Entry count_in(uint32_t& word) noexcept;
  void count_out(uint32_t& word, Entry entry) noexcept;

  // Waits until `word` shows no call inside, taking back what processes
  // that are gone count; false when a live call stays inside for
  // `bound_ns` (the bound starts again after each take-back).
  bool wait_out(uint32_t& word, uint64_t bound_ns) noexcept;

 private:
  std::optional<HoldLedger> ledger_;
};

}  // namespace qz
