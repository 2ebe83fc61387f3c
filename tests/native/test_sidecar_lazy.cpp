// The sidecar's life in a whole process: nothing starts before it is needed,
// and the process's exit stops it. Each case runs in a fresh forked child of
// a parent that never makes the sidecar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sidecar/registration.h"
#include "sidecar/sidecar.h"
#include "test_support.h"

namespace qz::sidecar {
namespace {

// Threads of this process whose kernel name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

// The node thread carries its name from the moment the sidecar is made: no
// waiting for it to run.
bool node_thread_appears() {
  return threads_named("quenzal-sidecar") == 1;  // "quenzal-sidecar-node0" cut to 15 bytes
}

class KeepPolicy final : public SidecarPolicy {
 public:
  explicit KeepPolicy(int* dropped_with_threads) : dropped_with_threads_(dropped_with_threads) {}
  // A joined thread's task entry goes a moment after the join returns (the
  // kernel wakes the joiner before it has finished the thread's exit), a
  // moment a busy machine can stretch: the count is the one left after
  // waiting for the entry to go, which a node thread never stopped does not.
  ~KeepPolicy() override {
    (void)testing::wait_till([] { return threads_named("quenzal-sidecar") == 0; }, 30'000'000'000);
    *dropped_with_threads_ = threads_named("quenzal-sidecar");
  }
  PolicyAnswer decide(const InstanceStats&, uint32_t) override { return PolicyAnswer::keep(); }

 private:
  int* dropped_with_threads_;
};

// A registration still open when the process exits; reachable, not leaked.
Registration* volatile g_left_open = nullptr;

enum class FirstUse { Observe, AskForIt };

class LazySidecar : public ::testing::TestWithParam<FirstUse> {};

TEST_P(LazySidecar, NoThreadUntilSomethingIsObservedOrTheSidecarIsAskedFor) {
  ASSERT_EQ(Sidecar::if_made(), nullptr) << "the parent must never make the sidecar";
  int good = testing::run_forked(1, [](int) {
    alarm(60);
    Observable structure;
    auto adaptive = Adaptive::make();
    structure.record(1);
    if (adaptive->record(1) || observed_count() != 0) return false;
    if (Sidecar::if_made() != nullptr || threads_named("quenzal-sidecar") != 0) return false;

    std::unique_ptr<Registration> reg;
    if (GetParam() == FirstUse::Observe) {
      auto r = Registration::observe(*adaptive, nullptr);
      if (!r) return false;
      reg = std::move(r).value();
    } else if (Sidecar::global().node_count() != 1) {
      return false;
    }
    return Sidecar::if_made() != nullptr && node_thread_appears();
  });
  EXPECT_EQ(good, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, LazySidecar, ::testing::Values(FirstUse::Observe, FirstUse::AskForIt),
                         [](const auto& info) { return info.param == FirstUse::Observe ? "Observe" : "AskForIt"; });

// At exit the C-library handler stops the node thread, then drops every
// registration's policy: the policy's drop finds no node thread left.
TEST(SidecarExit, ProcessExitJoinsTheNodeThreadThenDropsPolicies) {
  ASSERT_EQ(Sidecar::if_made(), nullptr);
  testing::SharedBlock<int> dropped_with_threads;
  *dropped_with_threads = -1;
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    static auto object = Adaptive::make();
    auto r = Registration::observe(*object, std::make_unique<KeepPolicy>(&*dropped_with_threads));
    if (!r || !node_thread_appears()) _exit(2);
    object->record(1);
    Sidecar::global().scan_now();
    g_left_open = std::move(r).value().release();  // left registered, as at a real exit
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*dropped_with_threads, 0);
}

// ThreadSanitizer ends a child of a threaded process that starts a thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif

// Set by a child that has checked everything and only has to end: the exit
// handler below, registered before the sidecar's and so run after it, ends
// the process there. What the parent's node thread registered for its own
// exit stays in the child's memory with nothing left to reach it, which
// LeakSanitizer would otherwise report.
std::atomic<int> g_exit_status{-1};
void end_with_the_status() {
  if (int status = g_exit_status.load(); status >= 0) _exit(status);
}

// Made while the node thread is inside a policy, a forked child has no node
// thread, yet the parent's sidecar shows that visit in progress for ever.
// The child closes what it inherited, makes and uses a sidecar of its own,
// and exits promptly; the parent's sidecar goes on untouched.
TEST(SidecarFork, AChildForkedDuringAPolicyStartsWithoutASidecarAndExits) {
  ASSERT_EQ(Sidecar::if_made(), nullptr);
  int good = testing::run_forked(1, [](int) {
    alarm(300);
    struct Gate {
      std::atomic<bool> inside{false};
      std::atomic<bool> release{false};
    };
    class HoldingPolicy final : public SidecarPolicy {
     public:
      explicit HoldingPolicy(Gate& gate) : gate_(gate) {}
      PolicyAnswer decide(const InstanceStats&, uint32_t) override {
        gate_.inside.store(true);
        while (!gate_.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return PolicyAnswer::keep();
      }

     private:
      Gate& gate_;
    };
    static Gate gate;
    std::atexit(&end_with_the_status);
    auto object = Adaptive::make();
    auto r = Registration::observe(*object, std::make_unique<HoldingPolicy>(gate));
    if (!r) return false;
    auto reg = std::move(r).value();
    Sidecar* parents = Sidecar::if_made();
    object->record(1);
    while (!gate.inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    pid_t child = fork();
    if (child == 0) {
      alarm(180);
      bool ok = Sidecar::if_made() == nullptr && threads_named("quenzal-sidecar") == 0;
      // The copy reads as closed: the parent's sidecar holds nothing of the child's.
      ok = ok && reg->closed() && !reg->stats().ok() && reg->stats().error().kind == RegistrationError::Kind::Closed;
      reg->close();  // returns: nothing waits for the parent's node thread
      g_exit_status = ok ? 0 : 1;
      if (!kThreadsAfterFork) std::exit(g_exit_status);
      auto later = Adaptive::make();
      auto r2 = Registration::observe(*later, nullptr);
      ok = ok && r2.ok() && Sidecar::if_made() != nullptr && Sidecar::if_made() != parents &&
           node_thread_appears();
      if (ok) {
        later->record(1);
        Sidecar::global().scan_now();
        auto s = r2.value()->stats();
        ok = s.ok() && s.value().ops_observed == 1 && Sidecar::global().instance_count() == 1;
        g_left_open = std::move(r2).value().release();  // left for the exit path
      }
      g_exit_status = ok ? 0 : 1;
      std::exit(g_exit_status);  // the exit handler stops the child's own sidecar only
    }
    // The child must have ended by itself well before its alarm (two
    // minutes: a busy machine can keep it from running for seconds).
    int status = -1;
    (void)testing::wait_till([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (status == -1) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    gate.release.store(true);
    Sidecar::global().scan_now();
    reg->close();
    return Sidecar::if_made() == parents && parents->instance_count() == 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  });
  EXPECT_EQ(good, 1);
}

// A policy that forks: the child's only thread is its copy of the node
// thread, inside the policy call. Once the call is over the child ends with
// status 0, touching nothing of the parent's sidecar: no policy call starts
// in the child although it left an event to drain. The parent's node thread
// goes on.
TEST(SidecarFork, AChildForkedByAPolicyLeavesTheLoopOfTheParentsSidecarAndEnds) {
  ASSERT_EQ(Sidecar::if_made(), nullptr);
  int good = testing::run_forked(1, [](int) {
    alarm(300);
    struct Seen {
      std::atomic<pid_t> forked{0};
      std::atomic<int> calls_in_the_child{0};
    };
    static testing::SharedBlock<Seen> seen;
    static auto object = Adaptive::make();
    class ForkingPolicy final : public SidecarPolicy {
     public:
      PolicyAnswer decide(const InstanceStats&, uint32_t) override {
        if (::getpid() != parent_) seen->calls_in_the_child.fetch_add(1);
        if (seen->forked.load() != 0) return PolicyAnswer::keep();
        const pid_t child = ::fork();
        if (child == 0) {
          object->record(1);  // an event a pass of the parent's sidecar would drain
          return PolicyAnswer::keep();
        }
        seen->forked.store(child);
        return PolicyAnswer::move_to(7);
      }

     private:
      pid_t parent_ = ::getpid();
    };
    auto r = Registration::observe(*object, std::make_unique<ForkingPolicy>());
    if (!r) return false;
    auto reg = std::move(r).value();
    object->record(1);
    Sidecar::global().scan_now();
    const pid_t child = seen->forked.load();
    if (child <= 0) return false;
    int status = -1;
    (void)testing::wait_till([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (status == -1) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    object->record(1);
    Sidecar::global().scan_now();
    auto s = reg->stats();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && seen->calls_in_the_child.load() == 0 && s.ok() &&
           s.value().ops_observed == 2 && s.value().migrations_triggered == 1 && object->tag() == 7;
  });
  EXPECT_EQ(good, 1);
}

// A policy call that never comes back holds the stop only for its bound:
// the node thread is left inside it, the stop says so, and from then on the
// process goes on without the call. A close of its registration and a scan
// return without it, and the process's exit handler ends.
TEST(SidecarExit, AStopLeavesAPolicyThatNeverReturnsAndSaysSo) {
  ASSERT_EQ(Sidecar::if_made(), nullptr);
  int good = testing::run_forked(1, [](int) {
    alarm(120);
    class NeverReturns final : public SidecarPolicy {
     public:
      explicit NeverReturns(std::atomic<bool>& inside) : inside_(inside) {}
      PolicyAnswer decide(const InstanceStats&, uint32_t) override {
        inside_.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }

     private:
      std::atomic<bool>& inside_;
    };
    static std::atomic<bool> inside{false};
    auto object = Adaptive::make();
    auto r = Registration::observe(*object, std::make_unique<NeverReturns>(inside));
    if (!r) return false;
    auto reg = std::move(r).value();
    auto other = Adaptive::make();
    auto r2 = Registration::observe(*other, nullptr);
    if (!r2) return false;
    object->record(1);
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int err[2];
    if (pipe(err) != 0 || dup2(err[1], 2) < 0) return false;
    Sidecar::global().stop("process exit", 20'000'000);
    char said[256] = {};
    const ssize_t n = read(err[0], said, sizeof said - 1);
    const std::string expected =
        "quenzal-sidecar: a scan worker was still inside a policy call 20 ms into the process exit; "
        "the process goes on without it\n";
    bool ok = n > 0 && std::string(said, static_cast<size_t>(n)) == expected && Sidecar::policies_abandoned();
    reg->close();  // returns: the slot is left as it is
    Sidecar::global().scan_now();
    r2.value()->close();
    ok = ok && Sidecar::global().instance_count() == 1;  // the abandoned one keeps its place
    g_left_open = reg.release();
    g_exit_status = ok ? 0 : 1;
    std::exit(g_exit_status);  // the exit handler waits for nothing
  });
  EXPECT_EQ(good, 1);
}

TEST(SidecarExit, AfterStopScansEndAndScanNowReturns) {
  ASSERT_EQ(Sidecar::if_made(), nullptr);
  int good = testing::run_forked(1, [](int) {
    alarm(60);
    auto object = Adaptive::make();
    auto r = Registration::observe(*object, nullptr);
    if (!r) return false;
    auto reg = std::move(r).value();
    object->record(1);
    Sidecar& sidecar = Sidecar::global();
    sidecar.scan_now();
    sidecar.stop("shutdown");
    sidecar.stop("shutdown");  // a second stop does nothing
    // The joined node thread's task entry goes a moment after the join.
    if (!testing::wait_till([] { return threads_named("quenzal-sidecar") == 0; }, 30'000'000'000)) return false;
    object->record(1);
    sidecar.scan_now();  // the node has exited: returns at once
    auto s = reg->stats();
    if (!s || s.value().ops_observed != 1) return false;
    // Registrations may still be made; nothing drains them.
    auto later = Adaptive::make();
    auto r2 = Registration::observe(*later, nullptr);
    if (!r2) return false;
    reg->close();
    r2.value()->close();
    return sidecar.instance_count() == 0;
  });
  EXPECT_EQ(good, 1);
}

}  // namespace
}  // namespace qz::sidecar
