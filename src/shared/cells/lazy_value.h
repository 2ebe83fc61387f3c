// The compute-once value: 1 to 56 bytes in a 128-byte file, computed by
// whichever process claims it first and read by every other.
//
// Layout (the whole file, 128 bytes, native byte order):
//
//   offset  size  field
//        0     4  tag          kTag (ONCF)
//        4     4  value_bytes  1 to 56
//        8     1  state        0 empty, 1 claimed, 2 ready, 3 abandoned
//        9     1  publishing   1 while the claimant copies the value in
//       10     2  zero
//       12     4  claimant     the claimant's process id while claimed
//       16    56  value        the first value_bytes bytes, once ready
//       72    56  rest         zero
//
// Bytes 8 to 15 are one 64-bit word, changed only by compare-and-swap: a
// claim records its claimant in the same step that makes the state 1, so no
// claim exists without its pid. A claim whose claimant died is taken over by
// the next claim, and so is one its claimant abandoned unpublished (state
// 3, which tells waiters that nobody is computing); a publisher marks the
// word first, so two publishers never copy at once; the value is copied
// before the word says ready (release) and read only after it was seen
// ready (acquire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/platform.h"
#include "shared/cells/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::cells {

struct LazyValueHeader {
  static constexpr uint32_t kTag = 0x4F4E4346;  // ONCF
  static constexpr uint64_t kSize = 128;
  static constexpr uint64_t kMaxValue = 56;

  uint32_t tag;
  uint32_t value_bytes;
  uint64_t word;  // state | publishing << 8 | claimant << 32
  uint8_t value[kMaxValue];
  uint8_t rest[56];

  static Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path);
};
static_assert(sizeof(LazyValueHeader) == LazyValueHeader::kSize);
static_assert(std::is_standard_layout_v<LazyValueHeader>);
static_assert(offsetof(LazyValueHeader, tag) == 0);
static_assert(offsetof(LazyValueHeader, value_bytes) == 4);
static_assert(offsetof(LazyValueHeader, word) == 8);
static_assert(offsetof(LazyValueHeader, value) == 16);
static_assert(offsetof(LazyValueHeader, rest) == 72);

namespace lazy_value_testing {
// Called in a waiting thread after it has read a claim and before it asks
// whether the claimant's process is gone: a test acts there (publishes,
// ends the claimant) to see what the wait makes of it. Null: none.
void set_probe_hook(void (*hook)()) noexcept;
}  // namespace lazy_value_testing

class LazyValue {
 public:
  enum class State : uint8_t { Empty = 0, Claimed = 1, Ready = 2, Abandoned = 3 };
  enum class Waited : uint8_t { Ready, Interrupted };

  // ValueError "pid 0 names no process".
  static std::optional<Refusal> refuse_pid(uint32_t pid);
  // ValueError "value_bytes must be at least one", or "a value here is at
  // most 56 bytes, got {}": the constructor's and open's check.
  static std::optional<Refusal> refuse_value_bytes(uint64_t value_bytes);
  // ValueError "the value must be exactly {} bytes".
  std::optional<Refusal> refuse_value(uint64_t size) const;

  // value_bytes above 56 (or 0, which the binding refuses first for the
  // constructor): PayloadTooLarge; a short file or another size:
  // LayoutMismatch.
  static Result<LazyValue, LazyValueError> create_or_attach(std::string_view path, uint64_t value_bytes);
  static Result<LazyValue, LazyValueError> open(std::string_view path, uint64_t value_bytes);

  // True when `pid` won the claim: the value was empty, its claim was given
  // back, or its claimant is gone and this call took the claim over. False
  // while claimed by a live process or once published.
  bool claim(uint32_t pid) noexcept;
  // Gives back the claim `pid` holds without publishing (its computation
  // failed): the next claim wins it, and waiters are told. False when `pid`
  // holds no claim, or its publish is under way.
  bool abandon(uint32_t pid) noexcept;
  // True when the value (value_bytes bytes) is now published: the value
  // was claimed by `pid` and no other publish of it is under way.
  bool publish(const uint8_t* value, uint32_t pid) noexcept;
  // Copies the value into `out` and answers true once it is published.
  bool get(uint8_t* out) const noexcept;
  bool ready() const noexcept;
  uint64_t value_size() const noexcept { return value_bytes_; }

  // Waits for the value until `deadline`, backing off as a bounded wait
  // does (`host` is told when the wait leaves its spin) and polling
  // `interrupt` every few milliseconds. Ready: `out` holds the value.
  // TimedOut at the deadline; ClaimantGone when the claim's process is
  // gone; ClaimAbandoned when the claim was given back unpublished (nobody
  // computes the value now: the waiter may claim it).
  Result<Waited, LazyWaitError> wait(uint8_t* out, platform::MonoTime deadline, WaitHost* host,
                                     WaitInterrupt* interrupt) const noexcept;

 private:
  LazyValue(RegionFile&& file, uint64_t value_bytes) noexcept : file_(std::move(file)), value_bytes_(value_bytes) {}
  friend struct LazyValueKind;
  LazyValueHeader* header() const noexcept { return reinterpret_cast<LazyValueHeader*>(file_.base()); }
  std::atomic_ref<uint64_t> word() const noexcept;

  RegionFile file_;
  uint64_t value_bytes_;
};

struct LazyValueKind {
  using Handle = LazyValue;
  using Error = LazyValueError;
  static constexpr bool kWarm = false;

  uint64_t value_bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(LazyValueHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return LazyValueHeader::kSize; }
  std::optional<LazyValueError> refuse() const noexcept;
  void init(uint8_t* base) const noexcept;
  Result<LazyValue, LazyValueError> check(RegionFile&& file) const;
};

}  // namespace qz::cells
