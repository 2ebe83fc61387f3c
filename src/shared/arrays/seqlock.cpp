#include "shared/arrays/seqlock.h"

#include <cstring>

namespace qz::arrays {

// ---------------------------------------------------------------- owner word

namespace owner {

uint32_t mine(Act act) noexcept { return make(act, platform::process_id()); }

bool holder_dead(uint32_t word) noexcept {
  const int32_t pid = pid_of(word);
  return pid > 0 && !platform::process_alive(pid);
}

}  // namespace owner

// ---------------------------------------------------------------- waiting

namespace {
constexpr uint64_t kFirstSleepNs = 20'000;
constexpr uint64_t kLongestSleepNs = 1'000'000;
// Sleeps after the spin before a held state counts as settled: about 3 ms,
// far longer than any step between a writer's two words.
constexpr uint32_t kSettleSleeps = 8;
}  // namespace

bool Patience::pause() noexcept {
  ++rounds_;
  if (rounds_ <= kSpins) {
    platform::spin_pause();
    return true;
  }
  const uint64_t now = platform::monotonic_ns();
  if (deadline_ns_ == 0) {
    deadline_ns_ = now + kBoundNs;
    sleep_ns_ = kFirstSleepNs;
  }
  if (now >= deadline_ns_) return false;
  if (!told_) {
    told_ = true;
    if (host_ != nullptr) host_->before_sleep();
  }
  platform::sleep_ns(sleep_ns_);
  sleep_ns_ = sleep_ns_ * 2 > kLongestSleepNs ? kLongestSleepNs : sleep_ns_ * 2;
  return true;
}

bool Patience::settled() const noexcept { return rounds_ > kSpins + kSettleSleeps; }

// ---------------------------------------------------------------- copies

// The payload is 8-aligned: whole words go through 64-bit atomics, the tail
// byte by byte. Relaxed: the sequence word orders them.
void SeqlockSlot::copy_in(const uint8_t* in) noexcept {
  uint8_t* p = payload();
  uint64_t i = 0;
  for (; i + 8 <= size_; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p + i)).store(word, std::memory_order_relaxed);
  }
  for (; i < size_; ++i) std::atomic_ref<uint8_t>(p[i]).store(in[i], std::memory_order_relaxed);
}

void SeqlockSlot::copy_out(uint8_t* out) const noexcept {
  uint8_t* p = payload();
  uint64_t i = 0;
  for (; i + 8 <= size_; i += 8) {
    const uint64_t word =
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p + i)).load(std::memory_order_relaxed);
    std::memcpy(out + i, &word, 8);
  }
  for (; i < size_; ++i) out[i] = std::atomic_ref<uint8_t>(p[i]).load(std::memory_order_relaxed);
}

void SeqlockSlot::zero() noexcept {
  uint8_t* p = payload();
  uint64_t i = 0;
  for (; i + 8 <= size_; i += 8)
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p + i)).store(0, std::memory_order_relaxed);
  for (; i < size_; ++i) std::atomic_ref<uint8_t>(p[i]).store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- protocol

void SeqlockSlot::step_dead_writer(uint32_t seen) const noexcept {
  if (!writable_) return;
  const uint32_t w = owner().load(std::memory_order_acquire);
  const owner::Act act = owner::act_of(w);
  // A claim's unfinished copy belongs to the vec's recovery, which zeroes it.
  if (act != owner::Act::Write && act != owner::Act::Done) return;
  if (!owner::holder_dead(w)) return;
  uint32_t expected = seen;
  // Acquire-release: whoever sees the even value sees the recovery's order.
  if (sequence().compare_exchange_strong(expected, seen + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    uint32_t recorded = w;
    owner().compare_exchange_strong(recorded, 0, std::memory_order_relaxed);
  }
}

std::optional<uint32_t> SeqlockSlot::wait_even(WaitHost* host) const noexcept {
  // Acquire: the payload written before an even value is visible after it.
  uint32_t seen = sequence().load(std::memory_order_acquire);
  if ((seen & 1) == 0) return seen;
  Patience patience(host);
  for (;;) {
    if (patience.settled()) step_dead_writer(seen);
    if (!patience.pause()) return std::nullopt;
    const uint32_t now = sequence().load(std::memory_order_acquire);
    if ((now & 1) == 0) return now;
    if (now != seen) {
      seen = now;
      patience.progress();
    }
  }
}

bool SeqlockSlot::read(uint8_t* out, WaitHost* host) const noexcept {
  for (;;) {
    auto first = wait_even(host);
    if (!first) return false;
    copy_out(out);
    // Acquire fence: the copy's loads happen before the second reading.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence().load(std::memory_order_acquire) == *first) return true;
    platform::spin_pause();
  }
}

bool SeqlockSlot::write(const uint8_t* in, uint32_t start_word, uint32_t end_word, WaitHost* host) noexcept {
  for (;;) {
    auto even = wait_even(host);
    if (!even) return false;
    uint32_t expected = *even;
    // Acquire-release: the copy below cannot move above the odd step, and a
    // writer before this one is seen whole.
    if (sequence().compare_exchange_strong(expected, *even + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
      break;
    platform::spin_pause();
  }
  owner().store(start_word, std::memory_order_relaxed);
  copy_in(in);
  owner().store(end_word, std::memory_order_relaxed);
  // Release: the copy and the owner word are visible with the even value.
  sequence().fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace qz::arrays
