// Sequence numbers of the sliding code: 32 bits on the wire, 64 bits inside.
//
// Both halves count items in 64 bits and put the low 32 on the wire; a
// number read off the wire is taken back to 64 bits as the value nearest a
// reference (the next to send, the next expected), so a stream crosses 2^32
// without a jump backwards.
#pragma once

#include <cstdint>

namespace qz::link {

constexpr uint32_t wire_sequence(uint64_t sequence) noexcept { return static_cast<uint32_t>(sequence); }

// The 64-bit number whose low 32 bits are `wire`, nearest `reference`
// (ties go to the later one); never below 0.
constexpr uint64_t extend_sequence(uint64_t reference, uint32_t wire) noexcept {
  constexpr uint64_t kSpan = uint64_t{1} << 32;
  constexpr uint64_t kHalf = kSpan / 2;
  const uint64_t candidate = (reference & ~(kSpan - 1)) | wire;
  if (candidate > reference) {
    if (candidate - reference > kHalf && candidate >= kSpan) return candidate - kSpan;
    return candidate;
  }
  if (reference - candidate >= kHalf && candidate <= UINT64_MAX - kSpan) return candidate + kSpan;
  return candidate;
}

static_assert(extend_sequence(0, 5) == 5);
static_assert(extend_sequence((uint64_t{1} << 32) - 10, 3) == (uint64_t{1} << 32) + 3);
static_assert(extend_sequence((uint64_t{1} << 32) + 3, 0xFFFFFFF0u) == 0xFFFFFFF0u);
static_assert(extend_sequence(100, 0xFFFFFFFFu) == 0xFFFFFFFFu);  // nothing below 0

}  // namespace qz::link
