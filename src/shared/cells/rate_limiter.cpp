#include "shared/cells/rate_limiter.h"

#include <cstring>

#include "platform/platform.h"
#include "shared/arrays/mapped.h"
#include "shared/services/layout.h"

namespace qz::cells {

namespace {

constexpr uint32_t tokens_of(uint64_t bucket) noexcept { return static_cast<uint32_t>(bucket); }
constexpr uint32_t stamp_of(uint64_t bucket) noexcept { return static_cast<uint32_t>(bucket >> 32); }
constexpr uint64_t bucket_of(uint32_t tokens, uint32_t stamp) noexcept {
  return (static_cast<uint64_t>(stamp) << 32) | tokens;
}

}  // namespace

uint32_t refilled(uint32_t tokens, uint32_t elapsed_us, uint32_t rate, uint32_t capacity) noexcept {
  // Both factors are below 2^32, so the product fits 64 bits.
  uint64_t added = static_cast<uint64_t>(elapsed_us) * rate / 1'000'000;
  if (added > 0xFFFFFFFFull) added = 0xFFFFFFFFull;
  uint64_t sum = static_cast<uint64_t>(tokens) + added;
  if (sum > capacity) sum = capacity;
  return static_cast<uint32_t>(sum);
}

Refill refill(uint32_t tokens, uint32_t stamp, uint32_t now, uint32_t rate, uint32_t capacity) noexcept {
  const uint32_t have = refilled(tokens, now - stamp, rate, capacity);
  if (have >= capacity) return {have, now};
  // Not a whole token yet (the common case of takers close together): the
  // stamp stays, and no division is made.
  if (have == tokens) return {tokens, stamp};
  // Below the capacity nothing was capped: have - tokens is exactly
  // floor(elapsed x rate / 10^6), below 2^32, so the product fits 64 bits,
  // and its time, rounded up, is at most the elapsed time.
  const uint64_t added = have - tokens;
  const uint64_t spent = (added * 1'000'000 + rate - 1) / rate;
  // The rounding up gives away what the rate earns in less than a
  // microsecond: for whole tokens that fill whole microseconds nothing, else
  // close to a token at a million a second, which a poller refilling every
  // few microseconds would lose on each refill. Such a refill waits until
  // the give-away is at most 1/kMostGivenAway of the tokens, as it is once
  // they account for kMostGivenAway microseconds or more; the time stays
  // counted meanwhile. Both sides in millionths of a token: below 2^32 x
  // 2^32 and 2^52.
  const uint64_t given_away = spent * rate - added * 1'000'000;
  if (given_away * kMostGivenAway > added * 1'000'000) return {tokens, stamp};
  return {have, static_cast<uint32_t>(stamp + spent)};
}

uint32_t stamp_now() noexcept { return static_cast<uint32_t>(platform::monotonic_ns() / 1000); }

Result<std::optional<RegionFile>, IoFailure> RateLimiterHeader::try_attach(std::string_view path) {
  return qz::try_attach(path, RateLimiterKind{}.tag(), kSize);
}

void RateLimiterKind::init(uint8_t* base) const noexcept {
  std::memset(base, 0, RateLimiterHeader::kSize);
  auto* h = reinterpret_cast<RateLimiterHeader*>(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->refill_per_second).store(refill_per_second, std::memory_order_relaxed);
  shared_word(h->bucket).store(bucket_of(capacity, stamp_now()), std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<RateLimiter, RateLimiterError> RateLimiterKind::check(RegionFile&& file) const {
  auto* h = reinterpret_cast<RateLimiterHeader*>(file.base());
  if (file.len() < RateLimiterHeader::kSize ||
      shared_word(h->tag).load(std::memory_order_relaxed) != RateLimiterHeader::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity ||
      shared_word(h->refill_per_second).load(std::memory_order_relaxed) != refill_per_second) {
    file.release();
    return err(RateLimiterError(RateLimiterError::LayoutMismatch));
  }
  return RateLimiter(std::move(file), capacity, refill_per_second);
}

std::optional<Refusal> RateLimiter::refuse_config(uint32_t capacity, uint32_t refill_per_second) {
  if (capacity == 0 || refill_per_second == 0)
    return Refusal::value("capacity and refill_per_second must both be at least one");
  return std::nullopt;
}

Result<RateLimiter, RateLimiterError> RateLimiter::create_or_attach(std::string_view path, uint32_t capacity,
                                                                   uint32_t refill_per_second) {
  return qz::create_or_attach(path, RateLimiterKind{capacity, refill_per_second});
}

Result<RateLimiter, RateLimiterError> RateLimiter::open(std::string_view path, uint32_t capacity,
                                                       uint32_t refill_per_second) {
  return qz::attach_only(path, RateLimiterKind{capacity, refill_per_second});
}

uint64_t RateLimiter::bucket() const noexcept {
  return shared_word(header()->bucket).load(std::memory_order_acquire);
}

bool RateLimiter::take(uint32_t n, std::optional<uint32_t> at) noexcept {
  auto word = shared_word(header()->bucket);
  // The clock before the word: between the load and the compare-and-swap
  // there is only arithmetic, a window that takers contending for the word
  // need short.
  uint32_t now = at ? *at : stamp_now();
  uint64_t old = word.load(std::memory_order_acquire);
  bool granted = false;
  for (;;) {
    // A stamp stored by a take that read the clock after this one is later
    // than `now`: read it again, after the load, so no stamp is later (a
    // stamp more than 2^31 microseconds old reads as later too, and costs
    // only that second reading).
    if (!at && static_cast<int32_t>(stamp_of(old) - now) > 0) now = stamp_now();
    // Every take refills first, enough tokens or not: a bucket at its
    // capacity moves its stamp to now, so the time it spent full is never
    // counted by a later refill.
    const Refill r = refill(tokens_of(old), stamp_of(old), now, rate_, capacity_);
    if (r.tokens < n) break;
    const uint64_t next = bucket_of(r.tokens - n, r.stamp);
    // Acquire-release: takes are totally ordered on the word.
    if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      granted = true;
      break;
    }
  }
  observable_->record(kTakeEvent, granted ? 0 : sidecar::kFlagContended);
  return granted;
}

bool RateLimiter::try_acquire(uint32_t n) noexcept { return take(n, std::nullopt); }
bool RateLimiter::try_acquire_at(uint32_t n, uint32_t now) noexcept { return take(n, now); }

uint32_t RateLimiter::available_at(uint32_t now) noexcept {
  const uint64_t b = bucket();
  observable_->record(kAvailableEvent);
  return refill(tokens_of(b), stamp_of(b), now, rate_, capacity_).tokens;
}

uint32_t RateLimiter::available() noexcept { return available_at(stamp_now()); }

void RateLimiter::reset() noexcept {
  shared_word(header()->bucket).store(bucket_of(capacity_, stamp_now()), std::memory_order_release);
}

Status<RateLimiterError> RateLimiter::flush() const noexcept {
  auto done = arrays::flush_mapping(file_);
  if (!done) return err(RateLimiterError::from_io_failure(done.error()));
  return ok_unit;
}

}  // namespace qz::cells
