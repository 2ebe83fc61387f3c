#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/cpu_node.h"
#include "platform/region_files.h"

namespace qz::platform {

MonoTime monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoTime{ts.tv_sec, ts.tv_nsec};
}

uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

WallTime realtime_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)};
}

void sleep_ns(uint64_t ns) noexcept {
  timespec req{static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void yield_processor() noexcept { sched_yield(); }

size_t page_size() noexcept {
  static const size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return size;
}

unsigned processor_count() noexcept {
  long v = sysconf(_SC_NPROCESSORS_CONF);
  return v > 0 ? static_cast<unsigned>(v) : 1u;
}

std::string error_description(int errnum) {
  char buf[256];
  // The GNU strerror_r may answer a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (text == nullptr || *text == '\0') {
    std::snprintf(buf, sizeof buf, "Unknown error %d", errnum);
    text = buf;
  }
  return std::string(text);
}

bool random_bytes(void* out, size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool environment_is(const char* name, const char* value) noexcept {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

int32_t process_id() noexcept { return static_cast<int32_t>(getpid()); }

bool stat_says_ended(std::string_view stat_line) noexcept {
  const auto state = stat_field(stat_line, 3);
  if (!state || (*state != "Z" && *state != "X")) return false;
  // A leader thread that ended before the others shows Z while they run:
  // the process has ended only once no other thread is counted.
  const auto threads = stat_field(stat_line, 20);
  if (!threads) return false;
  const auto n = parse_decimal_u32(*threads);
  return n && *n <= 1;
}

namespace {

// Whether /proc names processes as this process does: mounted, and for
// this pid namespace (its "self" is this process's id). Asked once.
bool proc_is_ours() noexcept {
  static const bool ours = [] {
    char target[32];
    const ssize_t n = ::readlink("/proc/self", target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strtol(target, nullptr, 10) == static_cast<long>(getpid());
  }();
  return ours;
}

// The /proc/<pid>/stat line of `pid`, read into `line`; empty when it
// cannot be had (no /proc of this pid namespace, no such entry).
std::string_view proc_stat_line(int32_t pid, char (&line)[1024]) noexcept {
  if (!proc_is_ours()) return {};
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The line is a few hundred bytes; one read takes it whole.
  ssize_t n;
  do {
    n = ::read(fd, line, sizeof line);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  return std::string_view(line, static_cast<size_t>(n));
}

// Whether /proc says `pid` has ended. Unknown (no /proc of this pid
// namespace, an entry that cannot be read, a line this code does not
// recognise): false.
bool proc_says_ended(int32_t pid) noexcept {
  char line[1024];
  // A process reaped since kill() looked is found by the next look.
  const std::string_view stat = proc_stat_line(pid, line);
  return !stat.empty() && stat_says_ended(stat);
}

}  // namespace

bool process_alive(int32_t pid) noexcept {
  if (pid <= 0) return false;
  if (pid == own_process_id()) return true;  // asked often of a holder that is this process
  // kill() succeeds for a process that has ended until its parent waits for
  // it: /proc tells those apart. Asked only of a process kill() finds.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !proc_says_ended(pid);
}

bool process_runs(int32_t pid) noexcept {
  if (pid <= 0) return false;
  char line[1024];
  const std::string_view stat = proc_stat_line(pid, line);
  if (stat.empty()) return false;
  const auto state = stat_field(stat, 3);
  return state && !state->empty() && std::string_view("TtZX").find(state->front()) == std::string_view::npos;
}

namespace {

void name_thread(pthread_t thread, const std::string& name) noexcept {
  char cut[16];
  size_t n = name.size() < 15 ? name.size() : 15;
  memcpy(cut, name.data(), n);
  cut[n] = '\0';
  pthread_setname_np(thread, cut);
}

}  // namespace

void end_process_now(int status) noexcept { ::_exit(status); }

bool on_fork_child(void (*handler)()) noexcept { return pthread_atfork(nullptr, nullptr, handler) == 0; }

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return pthread_atfork(prepare, parent, child) == 0;
}

void set_current_thread_name(const std::string& name) noexcept { name_thread(pthread_self(), name); }

void set_thread_name(std::thread& thread, const std::string& name) noexcept {
  name_thread(thread.native_handle(), name);
}

void set_thread_name(unsigned long pthread_handle, const std::string& name) noexcept {
  name_thread(static_cast<pthread_t>(pthread_handle), name);
}

std::string current_thread_name() {
  char buf[16] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

}  // namespace qz::platform
