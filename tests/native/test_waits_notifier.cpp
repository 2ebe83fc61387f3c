// Notifier sets: signals, FIFOs, the writer cache, detach, and what a
// damaged file or a planted FIFO name does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "shared/waits/notifier.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::run_forked;
using qz::testing::ScratchDir;
using namespace std::chrono_literals;

template <class T, class E>
T must(Result<T, E>&& r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << printed_form(r.error());
    std::abort();
  }
  return std::move(r).value();
}

TEST(NotifierSet, SignalsStayPendingUntilDrained) {
  ScratchDir dir;
  NotifierSet set = must(NotifierSet::create_or_attach(dir.file("n")));
  EXPECT_EQ(set.attached(), 0u);
  EXPECT_EQ(set.signal(), 0u);
  Notifier a = must(set.attach());
  Notifier b = must(set.attach());
  EXPECT_EQ(a.index(), 0u);
  EXPECT_EQ(b.index(), 1u);
  EXPECT_EQ(set.attached(), 2u);
  EXPECT_FALSE(a.wait(0));
  EXPECT_EQ(set.signal(), 2u);
  EXPECT_TRUE(a.wait(0));
  EXPECT_TRUE(a.wait(0));
  EXPECT_TRUE(b.is_signaled());
  a.drain();
  EXPECT_FALSE(a.wait(0));
  EXPECT_TRUE(b.is_signaled());
}

TEST(NotifierSet, AFullFifoStillCountsAsSignaled) {
  ScratchDir dir;
  NotifierSet set = must(NotifierSet::create_or_attach(dir.file("n")));
  Notifier a = must(set.attach());
  for (int i = 0; i < 70'000; ++i) ASSERT_EQ(set.signal(), 1u) << i;  // past a 64 KiB pipe
  a.drain();
  EXPECT_FALSE(a.is_signaled());
}

TEST(NotifierSet, DetachRemovesTheFifoAndIndexesAreNeverReused) {
  ScratchDir dir;
  NotifierSet set = must(NotifierSet::create_or_attach(dir.file("n")));
  NotifierSet other = must(NotifierSet::create_or_attach(dir.file("n")));
  {
    Notifier a = must(set.attach());
    EXPECT_TRUE(std::filesystem::exists(dir.file("n.notify.0")));
    EXPECT_EQ(other.signal(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("n.notify.0")));
  EXPECT_EQ(set.attached(), 0u);
  EXPECT_EQ(other.signal(), 0u);  // rebuilt without it
  Notifier b = must(set.attach());
  EXPECT_EQ(b.index(), 1u);
  EXPECT_EQ(other.signal(), 1u);
}

// A FIFO whose notifier died without detaching is still signaled.
TEST(NotifierSet, AFifoLeftByADeadProcessIsStillCounted) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  ASSERT_EQ(run_forked(1, [&](int) {
              NotifierSet set = must(NotifierSet::create_or_attach(path));
              Notifier n = must(set.attach());
              ::_exit(0);  // no detach
              return true;
            }),
            1);
  NotifierSet set = must(NotifierSet::create_or_attach(path));
  EXPECT_EQ(set.attached(), 1u);
  EXPECT_EQ(set.signal(), 1u);
}

TEST(NotifierSet, SignalsReachNotifiersInOtherProcesses) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  NotifierSet set = must(NotifierSet::create_or_attach(path));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      NotifierSet mine = must(NotifierSet::create_or_attach(path));
      Notifier n = must(mine.attach());
      char c = 1;
      (void)::write(ready[1], &c, 1);
      ::_exit(n.wait(10'000) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  char c;
  for (int k = 0; k < 2; ++k) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(set.signal(), 2u);
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
}

// Nothing already at a notifier's name is adopted, nor written through: the
// attach is refused, gives its index back (so the next meets the same name,
// and a signal never opens it), and once the name is free the set takes it.
TEST(NotifierSet, PlantedNamesAreRefused) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  const std::string target = dir.file("target");
  { std::ofstream(target) << "keep"; }
  NotifierSet set = must(NotifierSet::create_or_attach(path));
  Notifier first = must(set.attach());
  ASSERT_EQ(::symlink(target.c_str(), (path + ".notify.1").c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto refused = set.attach();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(printed_form(refused.error()),
              "Io(AlreadyExists, \"the name of notifier 1 is taken by a file this set did not make\")");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set.signal(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(first.is_signaled());
  std::string kept;
  std::ifstream(target) >> kept;
  EXPECT_EQ(kept, "keep");
  ASSERT_EQ(::unlink((path + ".notify.1").c_str()), 0);
  Notifier second = must(set.attach());
  EXPECT_EQ(second.index(), 1u);
  EXPECT_EQ(set.signal(), 2u);
}

// A FIFO of the user's at the next notifier's name, and several attaches at
// once: the one given that index is refused and gives it back before any
// other takes one, so no index is left out for the user's FIFO and no
// signal is written to it, however the attaches meet.
TEST(NotifierSet, RacingAttachesLeaveNoIndexForAPlantedFifo) {
  ScratchDir dir;
  struct Shared {
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    std::atomic<int> attached{0};
    std::atomic<int> zero{0};  // attaches that got index 0, the planted name's
    std::atomic<int> leave{0};
  };
  constexpr int kAttaches = 3;
  for (int round = 0; round < 60; ++round) {
    const std::string path = dir.file("n" + std::to_string(round));
    NotifierSet set = must(NotifierSet::create_or_attach(path));
    ASSERT_EQ(::mkfifo((path + ".notify.0").c_str(), 0600), 0);
    const int planted = ::open((path + ".notify.0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    qz::testing::SharedBlock<Shared> shared;
    std::vector<pid_t> children;
    for (int i = 0; i < kAttaches; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        NotifierSet mine = must(NotifierSet::create_or_attach(path));
        while (shared->go.load() == 0) std::this_thread::yield();
        auto n = mine.attach();
        if (n) {
          shared->attached.fetch_add(1);
          if (n->index() == 0) shared->zero.fetch_add(1);
        }
        shared->done.fetch_add(1);
        qz::testing::wait_till([&] { return shared->leave.load() != 0; });
        ::_exit(0);
      }
      children.push_back(child);
    }
    shared->go.store(1);
    ASSERT_TRUE(qz::testing::wait_till([&] { return shared->done.load() == kAttaches; }));
    EXPECT_EQ(set.signal(), static_cast<uint64_t>(shared->attached.load()));
    char byte = 0;
    EXPECT_NE(::read(planted, &byte, 1), 1) << "a signal was written into the planted FIFO in round " << round;
    EXPECT_EQ(shared->zero.load(), 0);
    shared->leave.store(1);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(planted);
  }
}

// A child forked while an attach holds its turn (from another thread)
// holds no turn of its own: were the turn's lock copied into it, every
// attach at the path would wait out its bound for as long as the child
// lives.
std::atomic<int> g_turn_stage{0};

TEST(NotifierSet, AChildForkedDuringAnAttachHoldsNoTurn) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  NotifierSet set = must(NotifierSet::create_or_attach(path));
  g_turn_stage.store(0);
  notifier::testing::set_turn_hook([] {
    g_turn_stage.store(1);
    // The other thread forks now; the fork may wait for this turn to end.
    qz::testing::wait_till([] { return g_turn_stage.load() == 2; });
    std::this_thread::sleep_for(50ms);
  });
  std::optional<Notifier> mine;
  std::thread attaching([&] { mine.emplace(must(set.attach())); });
  ASSERT_TRUE(qz::testing::wait_till([] { return g_turn_stage.load() == 1; }));
  g_turn_stage.store(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  qz::testing::KilledAtEnd guard(child);
  attaching.join();
  notifier::testing::set_turn_hook(nullptr);
  const int probe = ::open((path + ".notify.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const int locked = ::flock(probe, LOCK_EX | LOCK_NB);
  ::close(probe);
  ASSERT_EQ(locked, 0) << "the child holds the attach's turn";
  auto second = set.attach();
  ASSERT_TRUE(second.ok()) << printed_form(second.error());
  EXPECT_EQ(second->index(), 1u);
}

// An attach stopped inside its turn holds the others up only for their
// bound: they answer TimedOut, take no index, and get in once it ends.
TEST(NotifierSet, AnAttachStoppedInItsTurnHoldsOthersUpOnlyForTheirBound) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  NotifierSet set = must(NotifierSet::create_or_attach(path, 30'000'000));
  qz::testing::SharedBlock<std::atomic<int>> stage;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((path + ".notify.bin").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    stage->store(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  qz::testing::KilledAtEnd guard(child);
  ASSERT_TRUE(qz::testing::wait_till([&] { return stage->load() == 1; }));
  auto refused = set.attach();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(printed_form(refused.error()), "Io(TimedOut, \"another attach of this set did not finish\")");
  ASSERT_TRUE(qz::testing::finish_stopped(std::exchange(guard.pid, 0)));
  Notifier first = must(set.attach());
  EXPECT_EQ(first.index(), 0u);
}

// A damaged next index: attach refuses rather than wrap, and a rebuild lists
// the directory once instead of trying four billion names.
TEST(NotifierSet, ADamagedNextIndexIsNeitherWrappedNorProbed) {
  ScratchDir dir;
  const std::string path = dir.file("n");
  NotifierSet set = must(NotifierSet::create_or_attach(path));
  Notifier a = must(set.attach());
  const uint32_t huge = UINT32_MAX;
  int fd = ::open((path + ".notify.bin").c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, &huge, 4, 4), 4);
  ::close(fd);
  EXPECT_EQ(printed_form(set.attach().error()),
            "Io(StorageFull, \"every notifier index of this set has been handed out\")");
  NotifierSet other = must(NotifierSet::create_or_attach(path));
  const auto start = std::chrono::steady_clock::now();
  // The generation moved at attach, so the fresh handle rebuilds.
  EXPECT_EQ(other.signal(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the rebuild waited on something";
  EXPECT_TRUE(a.is_signaled());
}

// Membership changes while two threads signal through one handle: a rebuild
// builds its new list before installing it, so a signal sent meanwhile still
// reaches the notifier that stays attached.
TEST(NotifierSet, SignalsDuringARebuildStillReachTheNotifiersThatStay) {
  ScratchDir dir;
  NotifierSet set = must(NotifierSet::create_or_attach(dir.file("n")));
  NotifierSet churn = must(NotifierSet::create_or_attach(dir.file("n")));
  Notifier stays = must(set.attach());
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::atomic<int> running{0};
  std::thread changer([&] {
    // On a machine with few cores the signalers may not have run yet: the
    // churn starts once both are signaling.
    const bool both = qz::testing::wait_till([&] { return running.load() == 2; });
    for (int i = 0; both && i < 300; ++i) {
      Notifier passing = must(churn.attach());
      qz::testing::idle_for_peer();
    }
    stop = true;
    EXPECT_TRUE(both) << "the signalers never started";
  });
  std::vector<std::thread> signalers;
  for (int t = 0; t < 2; ++t) {
    signalers.emplace_back([&] {
      // Bursts of signals, with a pause between them for the churn to run
      // on a busy pair of processors.
      bool first = true;
      do {
        for (int i = 0; i < 64; ++i)
          if (set.signal() == 0) missed.fetch_add(1);
        if (first) running.fetch_add(1);
        first = false;
        qz::testing::idle_for_peer();
      } while (!stop.load());
    });
  }
  changer.join();
  for (auto& t : signalers) t.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_TRUE(stays.is_signaled());
}

void on_signal(int) {}

// A poll interrupted by a signal goes on waiting for the time left.
TEST(Notifier, AnInterruptedWaitGoesOn) {
  ScratchDir dir;
  NotifierSet set = must(NotifierSet::create_or_attach(dir.file("n")));
  Notifier n = must(set.attach());
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> answer{false};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    answer = n.wait(120'000);
  });
  EXPECT_TRUE(qz::testing::wait_till([&] { return started.load(); }));
  std::this_thread::sleep_for(30ms);
  ::pthread_kill(waiter.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(30ms);
  set.signal();
  waiter.join();
  EXPECT_TRUE(answer.load());
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Notifier, TimeoutsRoundToMilliseconds) {
  EXPECT_EQ(Notifier::timeout_ms(0.0004).value(), 0);
  EXPECT_EQ(Notifier::timeout_ms(0.0005).value(), 1);
  EXPECT_EQ(Notifier::timeout_ms(1.0).value(), 1000);
  EXPECT_EQ(Notifier::timeout_ms(1e12).value(), 2147483647);
  EXPECT_EQ(Notifier::timeout_ms(-0.5).error(), Refusal::value("the timeout must not be negative"));
  EXPECT_EQ(Notifier::timeout_ms(std::nan("")).error(), Refusal::value("the timeout must not be negative"));
}

}  // namespace
}  // namespace qz
