// Sleeping on a 32-bit word until another thread, in this process or
// another, changes it and wakes the sleepers: the futex on Linux. Also the
// counter waits measure themselves in.
//
// `shared` says whether the word lives in memory other processes map (a
// region file, a shared-memory object): only a word in process-private memory
// may use the private form, which the kernel keys by address alone.
#pragma once

#include <cstdint>
#include <optional>

namespace qz::platform {

// Sleeps while `*word` holds `expected`, for at most `timeout_ns` when one is
// given. May return early (a signal, a spurious wake-up, a changed word); the
// caller re-checks its word whatever this answers.
void wait_on_address(const uint32_t* word, uint32_t expected, bool shared,
                     std::optional<uint64_t> timeout_ns) noexcept;

// Wakes at most one thread sleeping on `word`; answers how many woke.
int wake_one(const uint32_t* word, bool shared) noexcept;

// Wakes every thread sleeping on `word`; answers how many woke.
int wake_every(const uint32_t* word, bool shared) noexcept;

// The counter waits count in: nanoseconds of CLOCK_MONOTONIC_RAW, which no
// clock adjustment slews. Its frequency is 10^9 ticks a second.
uint64_t counter_ticks() noexcept;
inline constexpr uint64_t kCounterFrequency = 1'000'000'000;

// The event monitor a wait may watch its word with before it sleeps, in the
// numbering of the wait settings (0 UMWAIT, 1 MWAITX, 2 wait-for-event, 255
// none). Here the wait-for-event monitor is a watch of the word with the spin
// hint between looks, bounded by the plan's budget in counter ticks, that
// offers the core to other threads as it goes; the wait calibration measures
// it (settings plans do not use it, wait_plan.h).
inline constexpr uint8_t kEventMonitorKind = 2;

}  // namespace qz::platform
