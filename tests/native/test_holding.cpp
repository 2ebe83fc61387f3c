// The holding patterns every family shares: bounded waits, pid-owned lock
// words and files removed by their last holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/region_files.h"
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
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: a zombie still reads alive
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
  EXPECT_EQ(lock.holder(), static_cast<TypeParam>(child));
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(lock.acquire(nullptr), PidLockAnswer::TakenOver);
  EXPECT_LT(platform::monotonic_ns() - t0, 1'000'000'000u) << "a dead holder is found well inside the bound";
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
  while (w->child_holds.load() == 0) platform::sleep_ns(100'000);
  PidLockWord<TypeParam> lock(word_of<TypeParam>(*w));
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(lock.acquire(nullptr, kShortBoundNs), PidLockAnswer::TimedOut);
  const uint64_t waited = platform::monotonic_ns() - t0;
  EXPECT_GE(waited, kShortBoundNs);
  EXPECT_LT(waited, 2'000'000'000u);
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
  EXPECT_LT(waited, 1'000'000'000u);
  patience.progress();
  EXPECT_FALSE(patience.spun());
  EXPECT_TRUE(patience.pause()) << "progress starts the bound again";
}

// ---------------------------------------------------------------- last holder

std::string make_file(const ScratchDir& dir, const char* name) {
  const std::string p = dir.file(name);
  auto made = platform::create_new(p.c_str(), 0600);
  EXPECT_TRUE(made.ok());
  platform::close_file(made.value);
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

}  // namespace
