/*
 * Reads the time-stamp counter on x86, the virtual timer count on AArch64 and the monotonic clock
 * elsewhere, so units differ by platform.
 */
#include "platform/cycle_counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include "platform/platform.h"
#endif

namespace qz::platform {

uint64_t cycle_counter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#elif defined(__aarch64__)
  uint64_t v;
  asm volatile("mrs %0, cntvct_el0" : "=r"(v));
  return v;
#else
  return monotonic_ns();
#endif
}

}  // namespace qz::platform
