#include "shared/services/patience.h"

#include <optional>
#include <string>

#include "platform/machine.h"
#include "platform/platform.h"

namespace qz {

namespace {
constexpr uint64_t kFirstSleepNs = 20'000;
constexpr uint64_t kLongestSleepNs = 200'000;
// Sleeps after the spin before a held state counts as settled: about 3 ms,
// far longer than any step between a writer's two words.
constexpr uint32_t kSettleSleeps = 20;
// The longest the yields go on: past it the sleeps begin however few yields
// were made, so that a wait on a busy machine, where each yield may give the
// processor away for a whole time slice, still settles and looks at the
// holder long before its bound.
constexpr uint64_t kLongestYieldsNs = 2'000'000;
constexpr uint32_t kSettledRounds = Patience::kSpins + Patience::kYields + kSettleSleeps;
constexpr uint64_t kLongestBoundMs = 3'600'000;

uint64_t bound_from_environment() noexcept {
  try {
    const std::optional<std::string> text = platform::environment("QUENZAL_WAIT_BOUND_MS");
    if (!text || text->empty() || text->size() > 7) return kDefaultWaitBoundNs;
    uint64_t ms = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return kDefaultWaitBoundNs;
      ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ms == 0 || ms > kLongestBoundMs) return kDefaultWaitBoundNs;
    return ms * 1'000'000;
  } catch (...) {
    return kDefaultWaitBoundNs;  // no memory for the text: the default
  }
}
}  // namespace

uint64_t default_wait_bound_ns() noexcept {
  static const uint64_t bound = bound_from_environment();
  return bound;
}

bool Patience::pause() noexcept {
  ++rounds_;
  if (rounds_ <= kSpins) {
    platform::spin_pause();
    return true;
  }
  const uint64_t now = platform::monotonic_ns();
  if (deadline_ns_ == 0) {
    deadline_ns_ = now + bound_ns_;
    yields_from_ns_ = now;
    sleep_ns_ = kFirstSleepNs;
  }
  if (now >= deadline_ns_) {
    // A loaded machine can spend the whole bound in the spin and the yields
    // (each yield may wait out other threads' time slices). A caller looks at
    // the holder only once the wait has settled, and sees what its look did
    // after the next pause: the wait never ends before two settled rounds,
    // so a dead holder is looked at and its repair seen, never waited out.
    if (rounds_ <= kSettledRounds + 2) {
      if (rounds_ <= kSettledRounds) rounds_ = kSettledRounds + 1;
      return true;
    }
    return false;
  }
  if (!told_) {
    told_ = true;
    if (host_ != nullptr) host_->before_sleep();
  }
  // First give the processor away (the holder may be waiting for it), then
  // sleep for longer and longer, never past the deadline.
  if (rounds_ <= kSpins + kYields) {
    if (now - yields_from_ns_ < kLongestYieldsNs) {
      platform::yield_processor();
      return true;
    }
    rounds_ = kSpins + kYields + 1;
  }
  const uint64_t left = deadline_ns_ - now;
  platform::sleep_ns(sleep_ns_ < left ? sleep_ns_ : left);
  sleep_ns_ = sleep_ns_ * 2 > kLongestSleepNs ? kLongestSleepNs : sleep_ns_ * 2;
  return true;
}

bool InterruptPoll::due() noexcept {
  if (interrupt_ == nullptr) return false;
  const uint64_t now = platform::monotonic_ns();
  if (now < next_) return false;
  next_ = now + kEveryNs;
  return interrupt_->interrupted();
}

bool Patience::settled() const noexcept { return rounds_ > kSettledRounds; }

}  // namespace qz
