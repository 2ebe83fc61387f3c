#include "shared/cells/lazy_value.h"

#include <cstring>
#include <string>

#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"
#include "shared/services/store_hook.h"

namespace qz::cells {

namespace {

// The state word's fields.
constexpr uint64_t kStateMask = 0xFF;
constexpr uint64_t kPublishing = uint64_t{1} << 8;

constexpr uint8_t state_of(uint64_t w) noexcept { return static_cast<uint8_t>(w & kStateMask); }
constexpr uint32_t claimant_of(uint64_t w) noexcept { return static_cast<uint32_t>(w >> 32); }
constexpr uint64_t claimed_by(uint32_t pid) noexcept {
  return (static_cast<uint64_t>(pid) << 32) | static_cast<uint64_t>(LazyValue::State::Claimed);
}
constexpr uint64_t kReadyWord = static_cast<uint64_t>(LazyValue::State::Ready);
constexpr uint64_t kAbandonedWord = static_cast<uint64_t>(LazyValue::State::Abandoned);

// A claimant that no longer runs: an id that is negative as a signed 32-bit
// number names no process; any other is probed. A zero claimant cannot be
// recorded (a claim writes its pid in the same step).
bool claimant_gone(uint32_t pid) noexcept {
  if (pid == 0) return false;
  if (pid >= 0x80000000u) return true;
  return !platform::process_alive(static_cast<int32_t>(pid));
}

StoreHook g_probe_hook;

}  // namespace

void lazy_value_testing::set_probe_hook(void (*hook)()) noexcept { g_probe_hook.set(hook); }

Result<std::optional<RegionFile>, IoFailure> LazyValueHeader::try_attach(std::string_view path) {
  return qz::try_attach(path, LazyValueKind{}.tag(), kSize);
}

std::optional<Refusal> LazyValue::refuse_value_bytes(uint64_t value_bytes) {
  if (value_bytes == 0) return Refusal::value("value_bytes must be at least one");
  if (value_bytes > LazyValueHeader::kMaxValue) return Refusal::too_long(LazyValueHeader::kMaxValue, value_bytes);
  return std::nullopt;
}

std::optional<LazyValueError> LazyValueKind::refuse() const noexcept {
  if (value_bytes == 0 || value_bytes > LazyValueHeader::kMaxValue)
    return LazyValueError(LazyValueError::PayloadTooLarge);
  return std::nullopt;
}

void LazyValueKind::init(uint8_t* base) const noexcept {
  std::memset(base, 0, LazyValueHeader::kSize);
  auto* h = reinterpret_cast<LazyValueHeader*>(base);
  shared_word(h->value_bytes).store(static_cast<uint32_t>(value_bytes), std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<LazyValue, LazyValueError> LazyValueKind::check(RegionFile&& file) const {
  auto* h = reinterpret_cast<LazyValueHeader*>(file.base());
  if (file.len() < LazyValueHeader::kSize ||
      shared_word(h->tag).load(std::memory_order_relaxed) != LazyValueHeader::kTag ||
      shared_word(h->value_bytes).load(std::memory_order_relaxed) != value_bytes) {
    file.release();
    return err(LazyValueError(LazyValueError::LayoutMismatch));
  }
  return LazyValue(std::move(file), value_bytes);
}

std::optional<Refusal> LazyValue::refuse_pid(uint32_t pid) {
  if (pid == 0) return Refusal::value("pid 0 names no process");
  return std::nullopt;
}

std::optional<Refusal> LazyValue::refuse_value(uint64_t size) const {
  if (size != value_bytes_) return Refusal::value("the value must be exactly " + std::to_string(value_bytes_) + " bytes");
  return std::nullopt;
}

Result<LazyValue, LazyValueError> LazyValue::create_or_attach(std::string_view path, uint64_t value_bytes) {
  return qz::create_or_attach(path, LazyValueKind{value_bytes});
}

Result<LazyValue, LazyValueError> LazyValue::open(std::string_view path, uint64_t value_bytes) {
  return qz::attach_only(path, LazyValueKind{value_bytes});
}

std::atomic_ref<uint64_t> LazyValue::word() const noexcept { return shared_word(header()->word); }

bool LazyValue::claim(uint32_t pid) noexcept {
  uint64_t w = word().load(std::memory_order_acquire);
  for (;;) {
    const uint8_t state = state_of(w);
    if (state == static_cast<uint8_t>(State::Ready)) return false;
    if (state == static_cast<uint8_t>(State::Claimed) && !claimant_gone(claimant_of(w))) return false;
    // Empty, abandoned, or claimed by a process that is gone: this claim
    // replaces the word whole (a dead publisher's mark goes with it). Acquire-release:
    // the claim is ordered against the publish that may follow it anywhere.
    if (word().compare_exchange_weak(w, claimed_by(pid), std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
}

bool LazyValue::abandon(uint32_t pid) noexcept {
  // Only the word of a claim with no publish under way: a publisher's mark
  // makes the swap fail, and its value stands.
  uint64_t w = claimed_by(pid);
  return word().compare_exchange_strong(w, kAbandonedWord, std::memory_order_acq_rel, std::memory_order_relaxed);
}

bool LazyValue::publish(const uint8_t* value, uint32_t pid) noexcept {
  uint64_t w = word().load(std::memory_order_acquire);
  for (;;) {
    if (w != claimed_by(pid)) return false;  // not claimed, claimed by another, or being published
    if (word().compare_exchange_weak(w, w | kPublishing, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  arrays::release_copy_in(header()->value, value, value_bytes_);
  // Release: the value is visible with the ready state. The swap fails only
  // when the claim was taken over meanwhile (its pid was reported dead): the
  // copy then counts for nothing, as the new claimant writes its own.
  uint64_t marked = claimed_by(pid) | kPublishing;
  return word().compare_exchange_strong(marked, kReadyWord, std::memory_order_release, std::memory_order_relaxed);
}

bool LazyValue::ready() const noexcept {
  return state_of(word().load(std::memory_order_acquire)) == static_cast<uint8_t>(State::Ready);
}

bool LazyValue::get(uint8_t* out) const noexcept {
  if (!ready()) return false;
  // Written once, before the ready state that the acquire above saw.
  arrays::relaxed_copy_out(out, header()->value, value_bytes_);
  return true;
}

Result<LazyValue::Waited, LazyWaitError> LazyValue::wait(uint8_t* out, platform::MonoTime deadline, WaitHost* host,
                                                         WaitInterrupt* interrupt) const noexcept {
  const platform::MonoTime start = platform::monotonic_now();
  const int64_t left_ns = (deadline.sec - start.sec) * 1'000'000'000 + (deadline.nsec - start.nsec);
  Patience patience(host, left_ns > 0 ? static_cast<uint64_t>(left_ns) : 0);
  InterruptPoll interrupts(interrupt);
  for (bool first = true;; first = false) {
    const uint64_t w = word().load(std::memory_order_acquire);
    if (state_of(w) == static_cast<uint8_t>(State::Ready)) {
      arrays::relaxed_copy_out(out, header()->value, value_bytes_);
      return Waited::Ready;
    }
    if (state_of(w) == static_cast<uint8_t>(State::Claimed) && (first || patience.spun())) {
      g_probe_hook.stored();
      if (claimant_gone(claimant_of(w))) {
        // The claimant may have published and ended after the word was
        // read: gone is the answer only while its claim is still there.
        if (word().load(std::memory_order_acquire) == w) return err(LazyWaitError(LazyWaitError::ClaimantGone));
        continue;
      }
    }
    if (state_of(w) == static_cast<uint8_t>(State::Abandoned)) return err(LazyWaitError(LazyWaitError::ClaimAbandoned));
    if (platform::reached(platform::monotonic_now(), deadline)) return err(LazyWaitError(LazyWaitError::TimedOut));
    if (interrupts.due()) return Waited::Interrupted;
    // The bound is the time left: past it the deadline has passed too.
    if (!patience.pause()) return err(LazyWaitError(LazyWaitError::TimedOut));
  }
}

}  // namespace qz::cells
