/*
 * Puts threads to sleep on a 32-bit word and wakes them through the raw futex system call, and
 * reads a nanosecond counter. Sleeper and waker have to pass the same shared value for a word, or
 * the wake may miss the sleeper. The kernel compares the word with expected before sleeping, so a
 * change made just before the call is not slept through.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace qz::platform {

namespace {

long futex(const uint32_t* word, int op, uint32_t value, const struct timespec* timeout) noexcept {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

int op_for(int op, bool shared) noexcept { return shared ? op : (op | FUTEX_PRIVATE_FLAG); }

}  // namespace

void wait_on_address(const uint32_t* word, uint32_t expected, bool shared,
                     std::optional<uint64_t> timeout_ns) noexcept {
  // FUTEX_WAIT takes a relative time-out on CLOCK_MONOTONIC. Every failure
  // (EAGAIN: the word already changed; EINTR; ETIMEDOUT) is the caller's to
  // re-check.
  if (!timeout_ns) {
    (void)futex(word, op_for(FUTEX_WAIT, shared), expected, nullptr);
    return;
  }
  struct timespec ts;
  const uint64_t ns = *timeout_ns;
  // For example 2'500'000'000 ns splits into 2 s and 500'000'000 ns; the kernel refuses a tv_nsec
  // of a full second or more.
  const uint64_t sec = ns / 1'000'000'000u;
  ts.tv_sec = sec > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  (void)futex(word, op_for(FUTEX_WAIT, shared), expected, &ts);
}

int wake_one(const uint32_t* word, bool shared) noexcept {
  long n = futex(word, op_for(FUTEX_WAKE, shared), 1, nullptr);
  // A failed wake counts as nobody woken; the error is not passed on.
  return n < 0 ? 0 : static_cast<int>(n);
}

int wake_every(const uint32_t* word, bool shared) noexcept {
  long n = futex(word, op_for(FUTEX_WAKE, shared), INT_MAX, nullptr);
  return n < 0 ? 0 : static_cast<int>(n);
}

uint64_t counter_ticks() noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qz::platform
