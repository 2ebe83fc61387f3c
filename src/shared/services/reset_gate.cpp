#include "shared/services/reset_gate.h"

#include "shared/services/layout.h"

namespace qz {

ResetGate ResetGate::beside(std::string_view path, uint64_t bound_ns) {
  ResetGate gate;
  gate.calls_ = CallsInside::beside(path, bound_ns);
  gate.bound_ns_ = bound_ns;
  return gate;
}

Result<std::optional<ResetGate::Inside>, IoFailure> ResetGate::try_enter(uint32_t& inside, uint32_t& resetter,
                                                                         WaitHost* host) noexcept {
  auto entry = calls_.count_in(inside, host);
  if (!entry) return err(std::move(entry).error());
  // Sequentially consistent with the count above and with a reset's
  // taking of the word and its look at the count (calls_left): one of the
  // two sees the other.
  if (shared_word(resetter).load(std::memory_order_seq_cst) == 0)
    return std::optional<Inside>(Inside(this, &inside, *entry));
  calls_.count_out(inside, *entry);
  return std::optional<Inside>();
}

Status<IoFailure> ResetGate::await(int fd, uint32_t& resetter, WaitHost* host, const FinishReset& finish) noexcept {
  Patience patience(host, bound_ns_);
  auto met = meet_reset(fd, &resetter, patience, finish);
  if (!met) return err(met.error());
  return ok_unit;
}

bool ResetGate::calls_left(uint32_t& inside, uint32_t& resetter, bool laid_out_already, uint64_t bound_ns) noexcept {
  // Calls that counted themselves in before the resetter word was taken
  // are seen inside below: a sequentially consistent read-modify-write of
  // the word (changing nothing) orders its taking before the look at the
  // count, as the calls' count comes before their look at the word.
  shared_word(resetter).fetch_add(0, std::memory_order_seq_cst);
  return laid_out_already || calls_.wait_out(inside, bound_ns);
}

}  // namespace qz
