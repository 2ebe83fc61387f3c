#include "shared/services/patience.h"

#include "platform/platform.h"

namespace qz {

namespace {
constexpr uint64_t kFirstSleepNs = 20'000;
constexpr uint64_t kLongestSleepNs = 200'000;
// Sleeps after the spin before a held state counts as settled: about 3 ms,
// far longer than any step between a writer's two words.
constexpr uint32_t kSettleSleeps = 20;
}  // namespace

bool Patience::pause() noexcept {
  ++rounds_;
  if (rounds_ <= kSpins) {
    platform::spin_pause();
    return true;
  }
  const uint64_t now = platform::monotonic_ns();
  if (deadline_ns_ == 0) {
    deadline_ns_ = now + bound_ns_;
    sleep_ns_ = kFirstSleepNs;
  }
  if (now >= deadline_ns_) return false;
  if (!told_) {
    told_ = true;
    if (host_ != nullptr) host_->before_sleep();
  }
  // First give the processor away (the holder may be waiting for it), then
  // sleep for longer and longer, never past the deadline.
  if (rounds_ <= kSpins + kYields) {
    platform::yield_processor();
    return true;
  }
  const uint64_t left = deadline_ns_ - now;
  platform::sleep_ns(sleep_ns_ < left ? sleep_ns_ : left);
  sleep_ns_ = sleep_ns_ * 2 > kLongestSleepNs ? kLongestSleepNs : sleep_ns_ * 2;
  return true;
}

bool Patience::settled() const noexcept { return rounds_ > kSpins + kYields + kSettleSleeps; }

}  // namespace qz
