// The shared rate limiter: a token bucket in a 64-byte file whose whole state
// (tokens and the time of the last refill) is one 64-bit word, changed only
// by compare-and-swap, so takers in any process need no lock. Refill is lazy:
// every take first adds what the time since the stamp earned, capped at the
// capacity, then takes from that, in the one compare-and-swap.
//
// Layout (the whole file, 64 bytes, native byte order):
//
//   offset  size  field
//        0     8  tag                kTag (APRFLMTR)
//        8     4  capacity           at least 1
//       12     4  refill_per_second  at least 1
//       16     8  bucket             bits 0-31 tokens, bits 32-63 stamp
//       24    40  zero
//
// Stamps are microseconds of the monotonic clock, modulo 2^32: a step of
// the wall clock neither grants nor withholds tokens. After a pause of more
// than 2^32 microseconds (about 71.6 minutes), or a restart of the machine,
// only the remainder counts, and a refill never makes more than a full
// bucket. A refill moves the stamp on only by the time its whole tokens
// account for, and to now when the bucket reaches its capacity (see
// refill()); as every take refills, time the bucket spends full earns
// nothing, and over any stretch it grants at most its capacity plus the
// rate times the stretch.
//
// Processes on earlier rules share the word safely. One whose refill sets
// the stamp to now only grants less. One whose take from enough tokens
// keeps the stamp, without a refill, grants no more than it did beside its
// own kind: its takes from a bucket that idled full can reach a second
// capacity's worth over a stretch, as they always could, and a take of this
// rule after them caps the bucket again, so a stretch of this rule's takes
// alone keeps the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/cells/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz::cells {

struct RateLimiterHeader {
  static constexpr uint64_t kTag = 0x415052464C4D5452;  // APRFLMTR
  static constexpr uint64_t kSize = 64;

  uint64_t tag;
  uint32_t capacity;
  uint32_t refill_per_second;
  uint64_t bucket;
  uint8_t rest[40];

  static Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path);
};
static_assert(sizeof(RateLimiterHeader) == RateLimiterHeader::kSize);
static_assert(std::is_standard_layout_v<RateLimiterHeader>);
static_assert(offsetof(RateLimiterHeader, tag) == 0);
static_assert(offsetof(RateLimiterHeader, capacity) == 8);
static_assert(offsetof(RateLimiterHeader, refill_per_second) == 12);
static_assert(offsetof(RateLimiterHeader, bucket) == 16);
static_assert(offsetof(RateLimiterHeader, rest) == 24);

// The refill rule: tokens after `elapsed_us` microseconds at `rate` per
// second (whole tokens: the floor of elapsed_us x rate / 10^6), capped at
// `capacity`.
uint32_t refilled(uint32_t tokens, uint32_t elapsed_us, uint32_t rate, uint32_t capacity) noexcept;

// A bucket refilled at `now`: the tokens refilled() gives, and the stamp
// moved on by the time the whole tokens added account for, ceil(added x
// 10^6 / rate) microseconds, so the part of a token earned since stays
// counted for the next refill (a stamp set to now would throw it away, and
// a steady poller would get about half the rate). The ceiling keeps the
// stamp at or behind `now` and never credits time twice: over any stretch
// the bucket grants at most its capacity plus rate x time, as long as
// every take refills first. What the ceiling gives away (the rate's earning
// in under a microsecond) is kept to 1/kMostGivenAway of the tokens added:
// a refill that would give away more adds nothing yet, and a later one adds
// them with the time since (at most kMostGivenAway microseconds' worth
// later). So a steady poller gets the rate less at most 1/kMostGivenAway,
// whatever the rate. A bucket that reaches its capacity earns nothing
// more, and its stamp goes to `now`.
struct Refill {
  uint32_t tokens;
  uint32_t stamp;
};
inline constexpr uint64_t kMostGivenAway = 200;
Refill refill(uint32_t tokens, uint32_t stamp, uint32_t now, uint32_t rate, uint32_t capacity) noexcept;

// The current stamp: monotonic microseconds modulo 2^32.
uint32_t stamp_now() noexcept;

class RateLimiter {
 public:
  static constexpr uint16_t kTakeEvent = 1;
  static constexpr uint16_t kAvailableEvent = 2;

  // ValueError "capacity and refill_per_second must both be at least one".
  static std::optional<Refusal> refuse_config(uint32_t capacity, uint32_t refill_per_second);

  // Creates the file with a full bucket, or attaches to one made with the
  // same capacity and rate (otherwise, or for a short file, LayoutMismatch).
  static Result<RateLimiter, RateLimiterError> create_or_attach(std::string_view path, uint32_t capacity,
                                                                uint32_t refill_per_second);
  static Result<RateLimiter, RateLimiterError> open(std::string_view path, uint32_t capacity,
                                                    uint32_t refill_per_second);

  // Takes `n` tokens: true when granted, false (nothing written) when the
  // bucket, refilled, holds fewer. A granted take writes the refilled
  // bucket less `n`, even when the tokens held were enough without the
  // refill: a take that kept the stamp of a full bucket would let the next
  // refill count the time it sat full, up to a second capacity at once.
  bool try_acquire(uint32_t n) noexcept;
  // The same against the given stamp, for tests that drive the clock.
  bool try_acquire_at(uint32_t n, uint32_t now) noexcept;
  // Tokens available now, refill applied (by refill(), as a take would),
  // nothing written.
  uint32_t available() noexcept;
  uint32_t available_at(uint32_t now) noexcept;
  // Refills to full with the stamp now (a plain store: takes that race it
  // are not counted against the new bucket).
  void reset() noexcept;
  Status<RateLimiterError> flush() const noexcept;

  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t refill_per_second() const noexcept { return rate_; }
  // The bucket word, for tests.
  uint64_t bucket() const noexcept;
  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  friend struct RateLimiterKind;
  RateLimiter(RegionFile&& file, uint32_t capacity, uint32_t rate)
      : file_(std::move(file)), capacity_(capacity), rate_(rate), observable_(std::make_unique<sidecar::Observable>()) {}
  RateLimiterHeader* header() const noexcept { return reinterpret_cast<RateLimiterHeader*>(file_.base()); }
  bool take(uint32_t n, std::optional<uint32_t> now) noexcept;

  RegionFile file_;
  uint32_t capacity_;
  uint32_t rate_;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct RateLimiterKind {
  using Handle = RateLimiter;
  using Error = RateLimiterError;
  static constexpr bool kWarm = false;

  uint32_t capacity = 0;
  uint32_t refill_per_second = 0;

  RegionTag tag() const noexcept { return registered_tag(RateLimiterHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return RateLimiterHeader::kSize; }
  void init(uint8_t* base) const noexcept;
  Result<RateLimiter, RateLimiterError> check(RegionFile&& file) const;
};

}  // namespace qz::cells
