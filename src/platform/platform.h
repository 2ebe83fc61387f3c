// The operating-system layer. Everything above this directory calls these
// small, named functions and never a raw system call for the facilities
// listed here. Linux implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace qz::platform {

// ---------------------------------------------------------------- clocks

// A point on the monotonic clock that does not count time the machine was
// asleep on the system this code was designed for; on Linux this is
// CLOCK_MONOTONIC, which is what deadlines and time-outs are measured on.
struct MonoTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

MonoTime monotonic_now() noexcept;

// Monotonic nanoseconds since an arbitrary origin; deadlines and latencies.
uint64_t monotonic_ns() noexcept;

// Wall clock: seconds and nanoseconds since the Unix epoch.
struct WallTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
};
WallTime realtime_now() noexcept;

// True when `now` is at or past `deadline`.
inline bool reached(const MonoTime& now, const MonoTime& deadline) noexcept {
  return now.sec > deadline.sec || (now.sec == deadline.sec && now.nsec >= deadline.nsec);
}

inline MonoTime add_seconds(MonoTime t, int64_t seconds) noexcept {
  t.sec += seconds;
  return t;
}

// Sleep for at least `ns` nanoseconds (restarted after signals).
void sleep_ns(uint64_t ns) noexcept;

// Give the processor to another runnable thread.
void yield_processor() noexcept;

// The hint a spinning thread gives the processor between reads of a word.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("isb" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// ---------------------------------------------------------------- memory

// The system page size, read once and cached.
size_t page_size() noexcept;

// Number of processors configured on this machine (at least 1).
unsigned processor_count() noexcept;

// ---------------------------------------------------------------- errors

// The C library's description of an error number (strerror_r), never empty.
std::string error_description(int errnum);

// ---------------------------------------------------------------- randomness

// Fills `out` with `n` bytes from the system's random source (getrandom).
// False only when the source cannot be read at all.
bool random_bytes(void* out, size_t n) noexcept;

// ---------------------------------------------------------------- environment

// True when the environment variable `name` is set to exactly `value`.
bool environment_is(const char* name, const char* value) noexcept;

// ---------------------------------------------------------------- processes

// This process's id.
int32_t process_id() noexcept;

// True while `pid` names a live process: kill(pid, 0) succeeds or fails only
// for lack of permission, and the process has not ended. A process that has
// ended but that its parent has not waited for yet (a zombie: state Z or X
// in /proc/<pid>/stat, with no thread left running) is not alive; where
// /proc cannot tell, kill() alone decides. A pid of 0 or below is never
// alive. Costs a system call, and a read of /proc for a process kill()
// finds: for judging a holder, not for a common path.
bool process_alive(int32_t pid) noexcept;

// Whether a /proc/<pid>/stat line says its process has ended: state Z or X,
// with at most one thread counted.
bool stat_says_ended(std::string_view stat_line) noexcept;

// Whether /proc says `pid` runs: neither stopped (by a signal or a tracer:
// state T or t) nor ended. False where /proc cannot tell. A read of /proc:
// for judging a holder that kept a lock past a wait, not for a common path.
bool process_runs(int32_t pid) noexcept;

// Ends this process at once with `status` (_exit): no exit handler, no
// destructor, no flush of the C library's streams.
[[noreturn]] void end_process_now(int status) noexcept;

// Runs `handler` in the child of every later fork(), on its only thread,
// before fork() returns there (pthread_atfork). False when it could not be
// registered.
bool on_fork_child(void (*handler)()) noexcept;

// Runs `prepare` in the thread that calls fork(), before every later fork,
// and `parent` and `child` after it, in each process (pthread_atfork: the
// prepare handlers in the reverse order of their registration, the others
// in that order). False when they could not be registered.
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// ---------------------------------------------------------------- threads

// Names the calling thread. Linux keeps at most 15 bytes of a name; longer
// names are cut to 15 bytes.
void set_current_thread_name(const std::string& name) noexcept;

// Names `thread`, which must be running; cut to 15 bytes as above. A thread
// named this way carries its name from before its starter goes on.
void set_thread_name(std::thread& thread, const std::string& name) noexcept;
// The same for a thread known by its pthread handle.
void set_thread_name(unsigned long pthread_handle, const std::string& name) noexcept;

// The calling thread's name as the kernel holds it ("" when unknown).
std::string current_thread_name();

}  // namespace qz::platform
