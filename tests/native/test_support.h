// Helpers shared by the native tests: scratch directories and fork races.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/printed_form.h"

namespace qz::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenzal-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// What a side of a race does when it found nothing to do (a full ring, an
// empty one): it sleeps a moment. A yield would hand the processor to a
// CPU-bound neighbour (a build beside the tests) for the neighbour's whole
// slice, and a ring of a few slots would then move a few items per slice.
// The pause is long enough that a peer on the other processor (or on this
// one) runs a while before the next look.
inline void idle_for_peer() {
  const timespec pause{0, 150'000};
  ::nanosleep(&pause, nullptr);
}

// How long a test waits for another thread or process to get somewhere: far
// past any stall of a busy machine, so that running out of it means the peer
// is stuck, not slow.
inline constexpr uint64_t kPeerBoundNs = 120'000'000'000ull;

// Waits until `ready()` holds, idling between looks, for at most `bound_ns`;
// answers whether it held.
template <class F>
bool wait_till(F&& ready, uint64_t bound_ns = kPeerBoundNs) {
  const uint64_t deadline = platform::monotonic_ns() + bound_ns;
  for (;;) {
    if (ready()) return true;
    if (platform::monotonic_ns() >= deadline) return ready();
    idle_for_peer();
  }
}

// One thread of the test held at a stop point (a StoreHook): hook() stops
// the thread that armed it, at its first call there, until the test lets it
// go on; every other thread passes. Each distinct Tag is one stop point.
template <int Tag>
struct HeldThread {
  static inline std::atomic<bool> reached{false};
  static inline std::atomic<bool> released{false};
  static inline thread_local bool armed = false;

  static void reset() {
    reached.store(false);
    released.store(false);
  }
  static void arm() { armed = true; }
  static void hook() {
    if (!armed) return;
    armed = false;
    reached.store(true);
    (void)wait_till([] { return released.load(); });
  }
  static bool wait_reached() { return wait_till([] { return reached.load(); }); }
  static void release() { released.store(true); }
};

// Memory shared with forked children, for counters the children report into.
template <class T>
class SharedBlock {
 public:
  SharedBlock() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    value_ = new (p) T();
  }
  ~SharedBlock() { ::munmap(value_, sizeof(T)); }
  T* operator->() { return value_; }
  T& operator*() { return *value_; }

 private:
  T* value_;
};

// A file mapped whole, shared and writable, for tests that read or damage
// a structure's file behind its back; unmapped and closed at the end.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    struct stat st {};
    ::fstat(fd_, &st);
    len_ = static_cast<size_t>(st.st_size);
    base_ = static_cast<uint8_t*>(::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~MappedFile() {
    ::munmap(base_, len_);
    ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  uint8_t* base() const { return base_; }
  size_t len() const { return len_; }

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t len_ = 0;
};

// Runs `body(i)` in `n` forked children and answers how many exited with
// status 0. A child exits with 0 when body returns true, else 1. Children
// use _exit so that no test-framework state is torn down twice.
inline int run_forked(int n, const std::function<bool(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = false;
      try {
        ok = body(i);
      } catch (...) {
        ok = false;
      }
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int good = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++good;
  }
  return good;
}

// Forks `n` children that wait until all of them are there, then run
// `body(i)` together and exit with the status it answers; answers each
// child's exit status (-1 for one that did not exit), in order.
inline std::vector<int> race_forked(int n, const std::function<int(int)>& body) {
  struct Start {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
  };
  SharedBlock<Start> start;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      start->ready.fetch_add(1);
      while (!start->go.load()) ::sched_yield();
      int status = 1;
      try {
        status = body(i);
      } catch (...) {
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  while (start->ready.load() < n) ::sched_yield();
  start->go.store(true);
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

// Runs `body()` in a child forked while another thread of this process
// holds each of `locks` (taken in order, given back once the child ended)
// and answers whether the child exited with 0: a body that returns false,
// or that waits past 20 seconds (ended by an alarm), fails.
template <class... Locks>
bool forked_while_held(const std::function<bool()>& body, Locks&... locks) {
  std::atomic<int> step{0};
  std::thread holder([&] {
    (locks.lock(), ...);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    (locks.unlock(), ...);
  });
  while (step.load() != 1) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  step.store(2);
  holder.join();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// Runs the tests `filter` names in a fresh copy of this binary with the
// environment changed as `env` says (a null value unsets the variable), for
// settings read once per process; true when the copy passed.
inline bool passes_in_fresh_process(const char* filter,
                                    const std::vector<std::pair<const char*, const char*>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value != nullptr) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    const std::string arg = std::string("--gtest_filter=") + filter;
    ::execl("/proc/self/exe", "test", arg.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The id of a process that has exited and been waited for: no process at
// all.
inline int32_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A constructor that races another kind's at one of its names: at the
// road's `on`-th placed marker (so after the constructor's look found
// nothing at its names), a file of another kind, `len` bytes that begin
// with a universal set's state tag, is linked in at `at`, as the other
// constructor would link its file. The hook is unset, and the file's
// second name beside `at` removed, when this goes.
class OtherKindAtMarker {
 public:
  OtherKindAtMarker(const std::string& at, int on, uint64_t len = uint64_t{1} << 20) : from_(at + ".other") {
    const int fd = ::open(from_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    const uint32_t tag = 0x41505556;  // APUV
    if (fd < 0 || ::write(fd, &tag, sizeof tag) != sizeof tag || ::ftruncate(fd, static_cast<off_t>(len)) != 0)
      std::abort();
    ::close(fd);
    plant_from() = from_;
    plant_at() = at;
    plant_on() = on;
    markers() = 0;
    marker_placed.set(&plant);
  }
  ~OtherKindAtMarker() {
    marker_placed.set(nullptr);
    ::unlink(from_.c_str());
  }
  OtherKindAtMarker(const OtherKindAtMarker&) = delete;
  OtherKindAtMarker& operator=(const OtherKindAtMarker&) = delete;

 private:
  static std::string& plant_from() {
    static std::string s;
    return s;
  }
  static std::string& plant_at() {
    static std::string s;
    return s;
  }
  static int& plant_on() {
    static int n = 0;
    return n;
  }
  static std::atomic<int>& markers() {
    static std::atomic<int> n{0};
    return n;
  }
  static void plant() {
    if (++markers() == plant_on()) (void)::link(plant_from().c_str(), plant_at().c_str());
  }

  std::string from_;
};

// One of a constructor's names, and the road's marker there (the first the
// constructor places is 1), for answers_with_another_kind_at.
struct AnotherKindAt {
  const char* name;
  int on;
};

// What a constructor answers when another kind's file is linked in at each
// of its names in turn, just after its look found nothing there
// (OtherKindAtMarker), each time in a fresh folder whose subfolders the
// names need are made first: `make(dir)` runs the constructor; its printed
// error, or "made".
template <class Make>
std::vector<std::string> answers_with_another_kind_at(std::initializer_list<AnotherKindAt> names, Make&& make) {
  std::vector<std::string> out;
  for (const AnotherKindAt& at : names) {
    ScratchDir dir;
    const std::string path = dir.file(at.name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    OtherKindAtMarker other(path, at.on);
    auto made = make(dir);
    out.push_back(made ? std::string("made") : printed_form(made.error()));
  }
  return out;
}

// A tmpfs of 8 MiB mounted on a fresh scratch directory, for what a full file
// system does; unmounted when the test ends. `mounted()` is false where this
// process may not mount (not root, or a container without the right).
class SmallTmpfs {
 public:
  SmallTmpfs() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m") == 0; }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::vector<std::string> entries() const { return dir_.entries(); }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
};

// A child process killed and reaped when the guard goes, however the test
// ends; a test that saw it end takes `pid` back (std::exchange(g.pid, 0)).
struct KilledAtEnd {
  pid_t pid;
  explicit KilledAtEnd(pid_t p) : pid(p) {}
  KilledAtEnd(const KilledAtEnd&) = delete;
  KilledAtEnd& operator=(const KilledAtEnd&) = delete;
  ~KilledAtEnd() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Lets a child that stopped itself (SIGSTOP, seen by waitpid with
// WUNTRACED) go on, and waits for it to end: it is gone when this returns.
// Answers whether it exited with status 0.
inline bool finish_stopped(pid_t child) {
  ::kill(child, SIGCONT);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stopped child that `finish_judged_child` lets finish and end, once: a
// test sets that as the hook where a peer judges whether the child's process
// is gone, so that the child ends right then.
inline pid_t judged_child = 0;
inline void finish_judged_child() {
  if (judged_child != 0 && !finish_stopped(std::exchange(judged_child, 0))) ADD_FAILURE() << "the child failed";
}

}  // namespace qz::testing
