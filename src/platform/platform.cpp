#include "platform/platform.h"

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

bool process_alive(int32_t pid) noexcept {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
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

bool on_fork_child(void (*handler)()) noexcept { return pthread_atfork(nullptr, nullptr, handler) == 0; }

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
