// The holding patterns every family shares: bounded waits, pid-owned lock
// words and files removed by their last holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_node.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/anchored_path.h"
#include "shared/services/fork_safe_mutex.h"
#include "shared/services/fork_takeover_mutex.h"
#include "shared/services/last_holder.h"
#include "shared/services/patience.h"
#include "shared/services/pid_lock.h"
#include "test_support.h"

using namespace qz;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;

namespace {

constexpr uint64_t kShortBoundNs = 30'000'000;  // 30 ms

// A child that holds the word and then either dies or lives until told.
struct Words {
  alignas(8) uint32_t narrow = 0;
  alignas(8) uint64_t wide = 0;
  std::atomic<int> child_holds{0};
  std::atomic<int> release_child{0};
};

template <class W>
W* word_of(Words& w) {
  if constexpr (sizeof(W) == 4) {
    return &w.narrow;
  } else {
    return &w.wide;
  }
}

template <class W>
class PidLockTest : public ::testing::Test {};
using WordTypes = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(PidLockTest, WordTypes);

TYPED_TEST(PidLockTest, FreeWordIsTakenAndGivenBack) {
  TypeParam word = 0;
  PidLockWord<TypeParam> lock(&word);
  EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::Taken);
  EXPECT_TRUE(lock.held_by_this_process());
  EXPECT_EQ(word, static_cast<TypeParam>(platform::own_process_id()));
  EXPECT_TRUE(lock.release());
  EXPECT_EQ(word, 0u);
  EXPECT_FALSE(lock.release()) << "a lock this process does not hold is not given back";
}

TYPED_TEST(PidLockTest, DeadHoldersLockIsTakenOverAndSaysSo) {
  SharedBlock<Words> w;
  const pid_t child = ::fork();
  if (child == 0) {
    PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
    ::_exit(lock.try_take() ? 0 : 1);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
  EXPECT_EQ(lock.holder(), static_cast<TypeParam>(child));
  // A bound of ten minutes: a take-over that waited it out would show far
  // past the minute a busy machine's stalls stay under.
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(lock.acquire(nullptr, 600'000'000'000), PidLockAnswer::TakenOver);
  EXPECT_LT(platform::monotonic_ns() - t0, 60'000'000'000u) << "a dead holder is found well inside the bound";
  EXPECT_TRUE(lock.held_by_this_process());
}

TYPED_TEST(PidLockTest, LiveHolderPastTheBoundTimesOut) {
  SharedBlock<Words> w;
  const pid_t child = ::fork();
  if (child == 0) {
    PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
    if (!lock.try_take()) ::_exit(1);
    w->child_holds.store(1);
    while (w->release_child.load() == 0) platform::sleep_ns(1'000'000);
    lock.release();
    ::_exit(0);
  }
  const bool holds = qz::testing::wait_till([&] { return w->child_holds.load() != 0; });
  if (!holds) w->release_child.store(1), ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(holds) << "the child never took the lock";
  PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::TimedOut);
  const uint64_t waited = platform::monotonic_ns() - t0;
  EXPECT_GE(waited, kShortBoundNs);
  EXPECT_LT(waited, 60'000'000'000u) << "the wait ends at its bound, not never";
  EXPECT_EQ(lock.holder(), static_cast<TypeParam>(child)) << "a live holder is never robbed";
  w->release_child.store(1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::Taken);
}

TYPED_TEST(PidLockTest, DamagedWordCountsAsADeadHolder) {
  if constexpr (sizeof(TypeParam) == 8) {
    TypeParam word = 0xFFFF'FFFF'0000'0001ull;
    PidLockWord<TypeParam> lock(&word);
    EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::TakenOver);
  } else {
    TypeParam word = 0x8000'0001u;  // no process id is negative
    PidLockWord<TypeParam> lock(&word);
    EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::TakenOver);
  }
}

// A child that took the word and exited; reaped, so it reads as gone.
template <class W>
pid_t dead_holder_of(W* word) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(PidLockWord<W>(word).try_take() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return child;
}

// The ways to take a word short of a bounded wait: a brief try, a takeover
// that never takes a free word, and a record cleared only when its holder
// is gone.
TEST(PidLock, BriefTriesTakeoversAndRecordsMeetADeadHolderAlike) {
  SharedBlock<Words> w;
  PidLockWord<uint32_t> lock(&w->narrow);
  EXPECT_FALSE(lock.take_over_dead_holder()) << "a free word is no dead holder's";
  EXPECT_EQ(w->narrow, 0u);
  EXPECT_EQ(lock.try_briefly(4), PidLockTaken::Free);
  EXPECT_FALSE(lock.try_briefly(4)) << "this process holds it: a brief try gives up";
  EXPECT_FALSE(lock.take_over_dead_holder());
  EXPECT_FALSE(lock.clear_dead_holder()) << "a live holder's record stays";
  lock.clear();

  dead_holder_of(&w->narrow);
  EXPECT_EQ(lock.try_briefly(4), PidLockTaken::TakenOver);
  lock.clear();
  dead_holder_of(&w->narrow);
  EXPECT_TRUE(lock.take_over_dead_holder());
  EXPECT_TRUE(lock.held_by_this_process());
  lock.clear();
  const pid_t gone = dead_holder_of(&w->narrow);
  EXPECT_FALSE(lock.held_by_live_process());
  EXPECT_EQ(lock.holder(), static_cast<uint32_t>(gone));
  EXPECT_TRUE(lock.clear_dead_holder());
  EXPECT_EQ(w->narrow, 0u);
  EXPECT_FALSE(lock.clear_dead_holder()) << "0 is nothing to clear";
  lock.record_holder();
  EXPECT_TRUE(lock.held_by_this_process() && lock.held_by_live_process());
}

// Where a structure keeps its own threads apart, a word naming this process
// is an earlier process's of the same id: taken over, not waited on.
TEST(PidLock, ThisProcessesIdIsStaleOnlyWhereItsThreadsNeverMeet) {
  uint64_t word = PidLockWord<uint64_t>::own_word();
  EXPECT_EQ(PidLockWord<uint64_t>(&word).acquire(nullptr, kShortBoundNs), PidLockAnswer::TimedOut);
  EXPECT_EQ(PidLockWord<uint64_t>(&word, OwnPid::Stale).acquire(nullptr, kShortBoundNs), PidLockAnswer::TakenOver);
  EXPECT_EQ(word, PidLockWord<uint64_t>::own_word());
}

// Threads of one process and forked processes exclude each other: a plain
// read-modify-write under the lock loses no increment.
TEST(PidLock, ThreadsAndProcessesExcludeEachOther) {
  struct Shared {
    alignas(8) uint64_t word = 0;
    uint64_t counter = 0;  // touched only under the lock
  };
  SharedBlock<Shared> s;
  constexpr int kProcesses = 3, kThreads = 3, kRounds = 2'000;
  auto work = [&] {
    PidLockWord<uint64_t> lock(&s->word);
    for (int i = 0; i < kRounds; ++i) {
      if (lock.acquire(nullptr) != PidLockAnswer::Taken) return false;
      std::atomic_ref<uint64_t> c(s->counter);
      c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      lock.release();
    }
    return true;
  };
  const int good = qz::testing::run_forked(kProcesses, [&](int) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { ok += work() ? 1 : 0; });
    for (auto& t : threads) t.join();
    return ok.load() == kThreads;
  });
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(s->counter, static_cast<uint64_t>(kProcesses) * kThreads * kRounds);
  EXPECT_EQ(s->word, 0u);
}

// A host is told once, when the wait leaves its spin.
// ---------------------------------------------------------------- liveness

// The /proc/<pid>/stat line of `pid` ("" when it cannot be read).
std::string proc_stat(pid_t pid) {
  return platform::read_small_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
}

// Its state letter.
std::string proc_state(pid_t pid) {
  const std::string line = proc_stat(pid);
  auto state = platform::stat_field(line, 3);
  return state ? std::string(*state) : "";
}

TEST(ProcessLiveness, StatLinesOfEndedProcesses) {
  // A line of 52 fields: the command name, the state and the thread count
  // (field 20) as given.
  auto line = [&](const char* comm, const char* state, int threads) {
    std::string s = std::string("4321 (") + comm + ") " + state;
    for (int field = 4; field <= 52; ++field) s += " " + std::to_string(field == 20 ? threads : field);
    return s + "\n";
  };
  struct Case {
    std::string line;
    bool ended;
  } cases[] = {
      {line("sleep", "Z", 1), true},
      {line("sleep", "X", 1), true},
      {line("a) Z (b", "S", 1), false},  // the command name does not count
      {line("a) S (b", "Z", 1), true},
      {line("python3", "Z", 3), false},  // its leader ended, other threads run
      {line("python3", "R", 1), false},
      {line("python3", "D", 1), false},
      {"4321 (short) Z 1 2", false},  // no thread count: unknown
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::stat_says_ended(c.line), c.ended) << c.line;
}

// A child that ended and that nobody has waited for yet is dead: kill()
// still finds it, and /proc says Z once its last thread is gone (a thread
// of its own, such as a sanitizer's, may take a moment to go).
TEST(ProcessLiveness, AnEndedChildNotYetWaitedForIsDead) {
  for (const bool killed : {false, true}) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (killed) ::raise(SIGKILL);
      ::_exit(0);
    }
    ASSERT_TRUE(qz::testing::wait_till([&] { return platform::stat_says_ended(proc_stat(child)); }))
        << proc_stat(child);
    EXPECT_EQ(::kill(child, 0), 0) << "kill() alone takes it for alive";
    EXPECT_FALSE(platform::process_alive(child)) << (killed ? "killed" : "exited");
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(platform::process_alive(child));
  }
  EXPECT_TRUE(platform::process_alive(platform::process_id()));
}

// A process whose first thread ended while another runs shows Z for the
// first thread: it is alive until the last thread ends.
TEST(ProcessLiveness, AProcessWhoseFirstThreadEndedLivesWhileAnotherRuns) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    std::thread([fd = go[0]] {
      char c;
      (void)::read(fd, &c, 1);  // until the parent writes or goes
      ::_exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);  // this thread alone, without unwinding the test's frames
  }
  ::close(go[0]);
  ASSERT_TRUE(qz::testing::wait_till([&] { return proc_state(child) == "Z"; })) << proc_state(child);
  EXPECT_TRUE(platform::process_alive(child));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// A holder that died and that its parent has not waited for is taken over
// at once, not at the end of the wait's bound.
TEST(ProcessLiveness, ALockOfAHolderNotYetWaitedForIsTakenOver) {
  SharedBlock<Words> w;
  const pid_t child = ::fork();
  if (child == 0) {
    if (!PidLockWord<uint64_t>(&w->wide).try_take()) ::_exit(1);
    ::raise(SIGKILL);
  }
  ASSERT_TRUE(qz::testing::wait_till([&] { return proc_state(child) == "Z"; })) << proc_state(child);
  PidLockWord<uint64_t> lock(&w->wide);
  ASSERT_EQ(lock.holder(), static_cast<uint64_t>(child));
  EXPECT_EQ(lock.acquire(nullptr, 20'000'000'000), PidLockAnswer::TakenOver);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(Patience, TellsItsHostOnceAndEndsAtItsBound) {
  struct Host final : WaitHost {
    int told = 0;
    void before_sleep() noexcept override { ++told; }
  } host;
  Patience patience(&host, kShortBoundNs);
  const uint64_t t0 = platform::monotonic_ns();
  while (patience.pause()) {
  }
  const uint64_t waited = platform::monotonic_ns() - t0;
  EXPECT_EQ(host.told, 1);
  EXPECT_GE(waited, kShortBoundNs);
  EXPECT_LT(waited, 60'000'000'000u) << "the wait ends at its bound, not never";
  patience.progress();
  EXPECT_FALSE(patience.spun());
  EXPECT_TRUE(patience.pause()) << "progress starts the bound again";
}

// A bound that runs out before the wait settles (here it is spent inside the
// spin; on a loaded machine the yields can spend it) still gives the caller a
// settled round, where it looks at the holder, and one more pause after it,
// where it sees what its look did, before the wait ends.
TEST(Patience, NeverEndsBeforeALookAndAPauseAfterIt) {
  Patience patience(nullptr, 1);
  bool looked = false;
  bool paused_after = false;
  while (true) {
    if (patience.settled()) looked = true;
    if (!patience.pause()) break;
    if (looked) paused_after = true;
  }
  EXPECT_TRUE(paused_after);
}

// ---------------------------------------------------------------- last holder

void make_file_at(const std::string& p) {
  auto made = platform::create_new(p.c_str(), 0600);
  EXPECT_TRUE(made.ok());
  platform::close_file(made.value);
}

std::string make_file(const ScratchDir& dir, const char* name) {
  const std::string p = dir.file(name);
  make_file_at(p);
  return p;
}

TEST(LastHolder, OnlyTheLastOfSeveralHoldersIsLast) {
  ScratchDir dir;
  const std::string p = make_file(dir, "cell");
  auto a = LastHolder::take(p, -1);
  auto b = LastHolder::take(p, -1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a.value().first, LastHolder::Taken::Held);
  ASSERT_EQ(b.value().first, LastHolder::Taken::Held);
  LastHolder first = std::move(a.value().second);
  LastHolder second = std::move(b.value().second);
  EXPECT_FALSE(first.last()) << "another descriptor still holds the file";
  first.give_back();
  EXPECT_TRUE(second.last());
}

TEST(LastHolder, AHolderInADeadProcessGivesItsHoldBack) {
  ScratchDir dir;
  const std::string p = make_file(dir, "cell");
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = LastHolder::take(p, -1);
    if (!held || held.value().first != LastHolder::Taken::Held) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto mine = LastHolder::take(p, -1);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine.value().second.last());
}

// A forked copy shares its taker's open file description, and so its lock:
// the copy is never last (the kernel would grant it the exclusive lock while
// the taker holds the file, or drop the taker's shared lock on refusing it),
// and its give-back leaves the taker holding, with or without another holder.
TEST(LastHolder, AForkedCopyIsNeverLastAndLeavesTheTakersLock) {
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another holder beside the taker" : "the taker alone");
    ScratchDir dir;
    const std::string p = make_file(dir, "cell");
    auto taken = LastHolder::take(p, -1);
    ASSERT_TRUE(taken && taken.value().first == LastHolder::Taken::Held);
    LastHolder mine = std::move(taken.value().second);
    LastHolder beside;
    if (another) {
      auto second = LastHolder::take(p, -1);
      ASSERT_TRUE(second && second.value().first == LastHolder::Taken::Held);
      beside = std::move(second.value().second);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const bool last = mine.last();
      mine.give_back();
      ::_exit(last ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy answered last";
    beside.give_back();
    EXPECT_FALSE(LastHolder::take_alone(p)) << "the taker's shared lock is gone";
    EXPECT_TRUE(mine.last());
  }
}

// A lone hold asked for while the path comes to name another file (the old
// one removed, a new one made and held by its structure) is no hold: the
// lock the old file grants says nothing of the files beside the path now.
std::string g_replaced;
void replace_the_file() {
  LastHolder::alone_opened.set(nullptr);
  std::remove(g_replaced.c_str());
  make_file_at(g_replaced);
}

TEST(LastHolder, ALoneHoldIsOnlyOnTheFileThePathStillNames) {
  ScratchDir dir;
  g_replaced = make_file(dir, "cell");
  LastHolder::alone_opened.set(replace_the_file);
  EXPECT_FALSE(LastHolder::take_alone(g_replaced)) << "held alone a file the path no longer names";
  LastHolder::alone_opened.set(nullptr);
  EXPECT_TRUE(LastHolder::take_alone(g_replaced));
}

TEST(LastHolder, APathThatNamesAnotherFileIsMoved) {
  ScratchDir dir;
  const std::string p = make_file(dir, "cell");
  const std::string other = make_file(dir, "other");
  auto opened = platform::open_existing(other.c_str(), platform::Links::NoFollow);
  ASSERT_TRUE(opened.ok());
  auto held = LastHolder::take(p, opened.value);
  platform::close_file(opened.value);
  ASSERT_TRUE(held);
  EXPECT_EQ(held.value().first, LastHolder::Taken::Moved) << "the mapped file is not the one the path names";
  auto gone = LastHolder::take(dir.file("missing"), -1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.value().first, LastHolder::Taken::Moved);
}

// The tries without a wait: a shared hold unless a removal holds the file
// alone, and the lone hold only when no one else holds it.
TEST(LastHolder, HoldsTakenAtOnce) {
  ScratchDir dir;
  const std::string p = make_file(dir, "cell");
  auto shared = LastHolder::take_now(p);
  ASSERT_TRUE(shared && shared.value());
  EXPECT_FALSE(LastHolder::take_alone(p)) << "another descriptor holds it";
  shared.value()->give_back();
  auto alone = LastHolder::take_alone(p);
  ASSERT_TRUE(alone);
  auto refused = LastHolder::take_now(p);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.value()) << "a removal holds it alone";
  auto missing = LastHolder::take_now(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(LastHolder::take_alone(dir.file("missing")));
}

TEST(LastHolder, AnExclusiveHolderPastTheBoundTimesOut) {
  ScratchDir dir;
  const std::string p = make_file(dir, "cell");
  auto first = LastHolder::take(p, -1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value().second.last());  // holds it exclusively, as a removal does
  auto second = LastHolder::take(p, -1, kShortBoundNs);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::TimedOut);
}

// ---------------------------------------------------------------- the default bound

struct BoundCase {
  const char* value;  // nullptr: unset
  uint64_t bound_ns;
};

// Runs in a fresh copy of this binary (the setting is read once per process).
TEST(WaitBoundProbe, Child) {
  const char* expect = std::getenv("QZ_BOUND_PROBE_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "runs only as the child of DefaultWaitBound";
  EXPECT_EQ(default_wait_bound_ns(), std::strtoull(expect, nullptr, 10));
  ::setenv("QUENZAL_WAIT_BOUND_MS", "7", 1);
  EXPECT_EQ(default_wait_bound_ns(), std::strtoull(expect, nullptr, 10)) << "read once";
}

class DefaultWaitBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DefaultWaitBound, IsReadOncePerProcess) {
  const BoundCase c = GetParam();
  const std::string expect = std::to_string(c.bound_ns);
  EXPECT_TRUE(qz::testing::passes_in_fresh_process(
      "WaitBoundProbe.Child", {{"QUENZAL_WAIT_BOUND_MS", c.value}, {"QZ_BOUND_PROBE_EXPECT", expect.c_str()}}))
      << (c.value ? c.value : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(Values, DefaultWaitBound,
                         ::testing::Values(BoundCase{nullptr, kDefaultWaitBoundNs}, BoundCase{"50", 50'000'000},
                                           BoundCase{"3600000", 3'600'000'000'000}, BoundCase{"0", kDefaultWaitBoundNs},
                                           BoundCase{"3600001", kDefaultWaitBoundNs},
                                           BoundCase{" 50", kDefaultWaitBoundNs},
                                           BoundCase{"50ms", kDefaultWaitBoundNs},
                                           BoundCase{"", kDefaultWaitBoundNs}));

// A fork from one thread while another holds a process-wide mutex waits
// for the holder to give it back: the child finds it free.
TEST(ForkSafeMutex, AForkNeverCopiesItHeld) {
  static ForkSafeMutex mutex;  // as long-lived as every one of them
  std::atomic<bool> held{false}, child_done{false};
  std::thread holder([&] {
    {
      std::lock_guard<ForkSafeMutex> lock(mutex);
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Alive until the child ends: the thread sanitizer takes a thread that
    // ended unjoined before the fork for a leak of the child's.
    while (!child_done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // a child waiting for a holder it lacks ends here
    mutex.lock();
    mutex.unlock();
    ::_exit(0);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  child_done = true;
  holder.join();
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::lock_guard<ForkSafeMutex> again(mutex);  // and the parent's is free too
}

// Threads of one process exclude each other, past the spin and through the
// sleep; a child forked while a thread of its parent holds it takes its
// copy over at once, and the parent's stays the holder's.
TEST(ForkTakeoverMutex, ThreadsExcludeEachOtherAndAForkedChildTakesItsCopyOver) {
  ForkTakeoverMutex mutex;
  uint64_t inside = 0, total = 0;  // plain words: the mutex alone orders them
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard<ForkTakeoverMutex> lock(mutex);
        EXPECT_EQ(inside++, 0u);
        ++total;
        if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // waiters sleep
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 8000u);

  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<ForkTakeoverMutex> lock(mutex);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // a child waiting for a holder it lacks ends here
    mutex.lock();
    mutex.unlock();
    ::_exit(0);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  release = true;
  holder.join();
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::lock_guard<ForkTakeoverMutex> again(mutex);
}

}  // namespace

// ---------------------------------------------------------------- anchored paths

namespace {

int descriptors_open() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

platform::FileIdentity identity_of_name(const std::string& p) {
  auto id = platform::identity_at(p.c_str());
  EXPECT_TRUE(id.ok()) << p;
  return id.value;
}

// Restores the working folder when the test ends.
struct WorkingFolder {
  std::string was = std::filesystem::current_path().string();
  ~WorkingFolder() { std::filesystem::current_path(was); }
};

}  // namespace

// A relative path after a chdir, a folder renamed with a new one at its old
// name, a link switched: the anchored path still names the file made in the
// folder the path named when it was resolved.
TEST(AnchoredPath, NamesTheFolderThePathNamedWhenItWasResolved) {
  ScratchDir dir;
  WorkingFolder back;
  for (const char* change : {"chdir", "rename", "link"}) {
    SCOPED_TRACE(change);
    const std::string root = dir.file(change);
    std::filesystem::create_directories(root + "/a");
    std::filesystem::create_directories(root + "/b");
    std::string given = root + "/a/x";
    if (std::string_view(change) == "chdir") {
      std::filesystem::current_path(root + "/a");
      given = "x";
    } else if (std::string_view(change) == "link") {
      std::filesystem::create_directory_symlink("a", root + "/cur");
      given = root + "/cur/x";
    }
    make_file_at(given);
    const platform::FileIdentity made = identity_of_name(given);
    const AnchoredPath anchored = AnchoredPath::resolve(given);
    EXPECT_EQ(anchored.given(), given);
    if (std::string_view(change) == "chdir") {
      std::filesystem::current_path(root + "/b");
    } else if (std::string_view(change) == "rename") {
      std::filesystem::rename(root + "/a", root + "/a-old");
      std::filesystem::create_directories(root + "/a");
    } else {
      std::filesystem::create_directory_symlink("b", root + "/cur.next");
      std::filesystem::rename(root + "/cur.next", root + "/cur");
    }
    make_file_at(given);  // another file where the given path points now
    EXPECT_TRUE(names_file(anchored.path(), made));
    EXPECT_FALSE(names_file(given, made));
    // A name made through the anchored path lands beside the first file.
    make_file_at(anchored.with(".side"));
    const std::string home = std::string_view(change) == "rename" ? root + "/a-old" : root + "/a";
    EXPECT_TRUE(std::filesystem::exists(home + "/x.side"));
    EXPECT_EQ(readable_name(anchored.with(".side")), std::filesystem::canonical(home).string() + "/x.side");
    std::filesystem::current_path(back.was);
  }
}

// One descriptor per folder: resolves in one folder, and a resolve of an
// anchored path, share it; it is closed with the last of them.
TEST(AnchoredPath, StructuresInOneFolderShareOneDescriptor) {
  ScratchDir dir;
  const int before = descriptors_open();
  {
    const AnchoredPath first = AnchoredPath::resolve(dir.file("x"));
    const AnchoredPath second = AnchoredPath::resolve(dir.file("y"));
    const AnchoredPath again = AnchoredPath::resolve(first.with(".side"));
    ASSERT_TRUE(first.kept() && second.kept() && again.kept());
    EXPECT_EQ(descriptors_open(), before + 1);
    const std::string folder = first.path().substr(0, first.path().size() - 1);
    EXPECT_EQ(second.path(), folder + "y");
    EXPECT_EQ(again.path(), folder + "x.side");
  }
  EXPECT_EQ(descriptors_open(), before);
  // A folder that cannot be opened leaves the path as it was given.
  const AnchoredPath missing = AnchoredPath::resolve(dir.file("none/x"));
  EXPECT_FALSE(missing.kept());
  EXPECT_EQ(missing.path(), dir.file("none/x"));
}

// A forked child reaches the same folder through its copy of the descriptor.
TEST(AnchoredPath, AForkedChildReachesTheSameFolder) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("d"));
  const AnchoredPath anchored = AnchoredPath::resolve(dir.file("d/x"));
  std::filesystem::rename(dir.file("d"), dir.file("d-old"));
  const pid_t child = ::fork();
  if (child == 0) {
    make_file_at(anchored.path());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("d-old/x")));
}

// A name goes only while it names the very file: another file put there,
// and a missing name, are left.
TEST(AnchoredPath, ANameIsRemovedOnlyWhileItNamesTheFileHeld) {
  ScratchDir dir;
  const std::string p = make_file(dir, "x");
  const platform::FileIdentity held = identity_of_name(p);
  std::filesystem::rename(p, dir.file("x-moved"));
  make_file_at(p);
  EXPECT_EQ(remove_if_file(p, held).outcome, NameRemoval::Other);
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(remove_if_file(dir.file("x-moved"), held).outcome, NameRemoval::Removed);
  EXPECT_EQ(remove_if_file(dir.file("x-moved"), held).outcome, NameRemoval::Absent);
  auto opened = platform::open_existing(p.c_str(), platform::Links::NoFollow);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(remove_if_open_file(p, opened.value).outcome, NameRemoval::Removed);
  platform::close_file(opened.value);
}
