#include "shared/services/calls_inside.h"

#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"

namespace qz {

CallsInside CallsInside::beside(std::string_view path, uint64_t wait_bound_ns) {
  CallsInside calls;
  auto name = RegionFile::sibling_path(path, ".holders.bin");
  if (name) calls.ledger_ = HoldLedger::create_or_attach(*name, 1, wait_bound_ns);
  return calls;
}

CallsInside::Entry CallsInside::count_in(uint32_t& word) noexcept {
  // This process's place in the ledger counts the call before the file's
  // word does, and after it no longer does (count_out): what a process's
  // calls add to the word never passes what its place shows, which caps
  // what a reset takes back for a process that is gone.
  const bool counted = ledger_ && ledger_->count(0) == HoldLedger::Counted::Yes;
  shared_word(word).fetch_add(1, std::memory_order_seq_cst);
  return counted ? Entry::In : Entry::InUnrecorded;
}

void CallsInside::count_out(uint32_t& word, Entry entry) noexcept {
  shared_word(word).fetch_sub(1, std::memory_order_release);
  if (entry == Entry::In) ledger_->uncount(0);
}

bool CallsInside::wait_out(uint32_t& word, uint64_t bound_ns) noexcept {
  // Sequentially consistent with the calls' counting in and their look at
  // the reset's word, and with the reset's store of it.
  auto shown = [](const void* w) noexcept -> uint64_t {
    return shared_word(*static_cast<uint32_t*>(const_cast<void*>(w))).load(std::memory_order_seq_cst);
  };
  auto held = [](const void* w) noexcept -> HoldLedger::Shares {
    return {shared_word(*static_cast<uint32_t*>(const_cast<void*>(w))).load(std::memory_order_seq_cst), 0};
  };
  auto take_off = [](void* w, const HoldLedger::Shares& dead) noexcept {
    shared_word(*static_cast<uint32_t*>(w)).fetch_sub(static_cast<uint32_t>(dead[0]), std::memory_order_seq_cst);
  };
  const HoldLedger::Owner owner{held, take_off, &word};
  auto taken_back = [&] { return ledger_ && ledger_->take_dead_shares_held(owner); };
  // The bound runs from the start (a count that falls and rises again is
  // calls coming and going, no progress of the one that stays), and again
  // after each take-back: a count that stays above zero for it is a live
  // call that does not move.
  Patience patience(nullptr, bound_ns);
  for (;;) {
    if (shown(&word) == 0) return true;
    if (patience.spun() && taken_back()) {
      patience.progress();
      continue;
    }
    if (!patience.pause()) {
      // A last look: the calls may have left, or died, in the last sleep.
      (void)taken_back();
      return shown(&word) == 0;
    }
  }
}

}  // namespace qz
