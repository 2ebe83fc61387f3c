// The reader/writer lock, the semaphore and the condition: their edge cases,
// dead holders, damaged files, and races between threads and processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "shared/services/hold_ledger.h"
#include "shared/services/reset_gate.h"
#include "shared/waits/condvar.h"
#include "shared/waits/notifier.h"
#include "shared/waits/rwlock.h"
#include "shared/waits/semaphore.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using namespace std::chrono_literals;

constexpr WaitTime ms(uint64_t n) { return WaitTime::from_ns(n * 1'000'000); }

template <class T, class E>
T must(Result<T, E>&& r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << printed_form(r.error());
    std::abort();
  }
  return std::move(r).value();
}

void wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition never became true";
    std::this_thread::sleep_for(200us);
  }
}

// ================================================================ RWLock

TEST(RwLock, ReadersShareAndRefuseWriters) {
  ScratchDir dir;
  RwLock lock = must(RwLock::create_or_attach(dir.file("l")));
  ASSERT_TRUE(lock.try_read());
  ASSERT_TRUE(lock.try_read());
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write());
  EXPECT_EQ(must(lock.write_for(ms(0))), Take::TimedOut);
  lock.release_read();
  lock.release_read();
  EXPECT_EQ(must(lock.write_for(ms(0))), Take::Taken);
  EXPECT_FALSE(lock.try_read());
  lock.release_write();
  EXPECT_EQ(lock.word(), 0u);
}

TEST(RwLock, APlainWriterWaitingRefusesNewReaders) {
  ScratchDir dir;
  RwLock lock = must(RwLock::create_or_attach(dir.file("l")));
  ASSERT_TRUE(lock.try_read());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.write();
    wrote = true;
  });
  wait_until([&] { return (lock.word() >> 32) != 0; });
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(wrote.load());
  lock.release_read();
  writer.join();
  EXPECT_EQ(lock.word(), RwLock::kWriterBit);  // the waiting count is back to 0
  lock.release_write();
  EXPECT_EQ(lock.word(), 0u);
}

TEST(RwLock, AReadReleaseWithNoReadersStillStepsTheCounter) {
  ScratchDir dir;
  RwLock lock = must(RwLock::create_or_attach(dir.file("l")));
  const uint64_t before = lock.wakeups();
  lock.release_read();
  EXPECT_EQ(lock.word(), 0u);
  EXPECT_EQ(lock.wakeups(), before + 1);
}

TEST(RwLock, DeadlinePastTheClockIsRefusedBeforeAnything) {
  ScratchDir dir;
  RwLock lock = must(RwLock::create_or_attach(dir.file("l")));
  EXPECT_EQ(must(lock.read_for(WaitTime{~uint64_t{0}, 0})), Take::DeadlineOverflow);
  EXPECT_EQ(lock.word(), 0u);
}

TEST(RwLock, OpenRefusesMissingAndForeignFiles) {
  ScratchDir dir;
  EXPECT_EQ(printed_form(RwLock::open(dir.file("l")).error()), "Lock(IoError(NotFound))");
  {
    std::ofstream f(dir.file("l.rwlock.bin"), std::ios::binary);
    f << std::string(64, 'x');
  }
  EXPECT_EQ(printed_form(RwLock::open(dir.file("l")).error()), "Lock(LayoutMismatch)");
  ASSERT_TRUE(RwLock::create_or_attach(dir.file("m")).ok());
  std::filesystem::resize_file(dir.file("m.wakeup.bin"), 10);
  EXPECT_EQ(printed_form(RwLock::open(dir.file("m")).error()), "LayoutMismatch");
  std::filesystem::remove(dir.file("m.waker.bin"));
  EXPECT_EQ(printed_form(RwLock::open(dir.file("m")).error()), "Waker(IoError(NotFound))");
}

// A writer killed while it holds the lock does not wedge it: the next waiter
// takes the write bit back, whether it waits bounded or plain.
TEST(RwLock, AKilledWriterIsTakenBack) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  RwLock lock = must(RwLock::create_or_attach(path));
  for (int round = 0; round < 2; ++round) {
    SharedBlock<std::atomic<int>> held;
    pid_t child = ::fork();
    if (child == 0) {
      RwLock mine = must(RwLock::open(path));
      mine.write();
      held->store(1);
      ::pause();
      ::_exit(0);
    }
    wait_until([&] { return held->load() == 1; });
    EXPECT_FALSE(lock.try_read());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (round == 0) {
      EXPECT_EQ(must(lock.write_for(ms(5000))), Take::Taken);
      lock.release_write();
    } else {
      lock.read();
      lock.release_read();
    }
    EXPECT_EQ(lock.word(), 0u);
  }
}

// Writers in several processes and threads each bump a number in a plain
// file under the write hold: none is lost.
TEST(RwLock, WritersAcrossProcessesLoseNoUpdate) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  const std::string data = dir.file("number");
  { std::ofstream(data) << 0; }
  ASSERT_TRUE(RwLock::create_or_attach(path).ok());
  constexpr int kProcs = 3, kThreads = 2, kRounds = 150;
  const int good = run_forked(kProcs, [&](int) {
    RwLock lock = must(RwLock::open(path));
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          if ((r + t) % 2 == 0) {
            lock.write();
          } else {
            auto taken = lock.write_for(ms(120'000));
            if (!taken || *taken != Take::Taken) {
              ok = false;
              return;
            }
          }
          long n = 0;
          std::ifstream(data) >> n;
          std::ofstream(data, std::ios::trunc) << n + 1;
          lock.release_write();
          if (r % 8 == 0) {
            if (lock.read_for(ms(120'000)).value() != Take::Taken) ok = false;
            lock.release_read();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  });
  EXPECT_EQ(good, kProcs);
  long n = 0;
  std::ifstream(data) >> n;
  EXPECT_EQ(n, kProcs * kThreads * kRounds);
}

// ================================================================ Semaphore

TEST(Semaphore, PermitsRunOutAndReleasesPastTheMaximumAreRefused) {
  ScratchDir dir;
  Semaphore s = must(Semaphore::create_or_attach(dir.file("s"), 2, 2));
  EXPECT_TRUE(s.try_acquire());
  EXPECT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
  EXPECT_EQ(s.available(), 0u);
  EXPECT_EQ(must(s.acquire_for(ms(10))), Take::TimedOut);
  EXPECT_EQ(s.waiters(), 0u);
  EXPECT_TRUE(s.release());
  // A handle that believes in a smaller maximum refuses the release that
  // would pass it, and leaves the count as it was.
  Semaphore narrow = must(Semaphore::open(dir.file("s"), 1));
  EXPECT_FALSE(narrow.release());
  EXPECT_EQ(s.available(), 1u);
  // An existing semaphore keeps its count; the new handle has its own maximum.
  Semaphore wide = must(Semaphore::create_or_attach(dir.file("s"), 0, 10));
  EXPECT_EQ(wide.available(), 1u);
  EXPECT_EQ(wide.max_permits(), 10u);
}

TEST(Semaphore, PathsWithoutAFinalComponentAreRefused) {
  for (const char* p : {"/", "", "/tmp/.."}) {
    EXPECT_EQ(Semaphore::refuse_path(p), Refusal::value(std::string(p) + " does not name a region file")) << p;
  }
  EXPECT_EQ(Semaphore::refuse_path("/tmp/x"), std::nullopt);
  EXPECT_EQ(Semaphore::refuse_counts(3, 2), Refusal::value("the initial count cannot exceed max_permits"));
}

TEST(Semaphore, OpenNamesTheMissingCell) {
  ScratchDir dir;
  EXPECT_EQ(printed_form(Semaphore::open(dir.file("s"), 1).error()), "Semaphore(Atomic(IoError(NotFound)))");
  ASSERT_TRUE(Semaphore::create_or_attach(dir.file("t"), 1, 1).ok());
  std::filesystem::resize_file(dir.file("t.count.bin"), 8);
  EXPECT_EQ(printed_form(Semaphore::open(dir.file("t"), 1).error()), "Semaphore(Atomic(LayoutMismatch))");
}

TEST(Semaphore, APlainAcquireIsCountedAsAWaiterAndWokenByARelease) {
  ScratchDir dir;
  Semaphore s = must(Semaphore::create_or_attach(dir.file("s"), 0, 1));
  std::thread taker([&] { s.acquire(); });
  wait_until([&] { return s.waiters() == 1; });
  EXPECT_TRUE(s.release());
  taker.join();
  EXPECT_EQ(s.waiters(), 0u);
  EXPECT_EQ(s.available(), 0u);
}

TEST(Semaphore, AReleaseInAnotherProcessHandsThePermitOver) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  Semaphore s = must(Semaphore::create_or_attach(path, 0, 1));
  pid_t child = ::fork();
  if (child == 0) {
    Semaphore mine = must(Semaphore::open(path, 1));
    while (mine.waiters() == 0) std::this_thread::sleep_for(1ms);
    ::_exit(mine.release() ? 0 : 1);
  }
  EXPECT_EQ(must(s.acquire_for(ms(120'000))), Take::Taken);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Holders in several processes and threads never exceed the permits.
TEST(Semaphore, PermitsAreNeverExceeded) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  ASSERT_TRUE(Semaphore::create_or_attach(path, 3, 3).ok());
  struct Counts {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
  };
  SharedBlock<Counts> counts;
  const int good = run_forked(3, [&](int) {
    Semaphore s = must(Semaphore::open(path, 3));
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < 200; ++r) {
          if ((r + t) % 2 == 0) {
            s.acquire();
          } else if (s.acquire_for(ms(120'000)).value() != Take::Taken) {
            ok = false;
            return;
          }
          int now = counts->inside.fetch_add(1) + 1;
          int seen = counts->most.load();
          while (now > seen && !counts->most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          counts->inside.fetch_sub(1);
          if (!s.release()) ok = false;
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  });
  EXPECT_EQ(good, 3);
  EXPECT_LE(counts->most.load(), 3);
  EXPECT_GE(counts->most.load(), 1);
}

// ================================================================ dead holders

// Children that hold read holds or permits from two threads each (and, for
// the lock, one plain writer waiting), killed at random points while they
// hold: 20 kills over four rounds.
struct Held {
  std::atomic<int> ready{0};
  std::atomic<int> holds{0};
};

constexpr int kRounds = 4;
constexpr int kChildrenPerRound = 5;

// Forks a child that takes `take()` between one and three times on each of
// two threads, counts each in `held`, then waits to be killed.
template <class Open, class Take>
pid_t holding_child(SharedBlock<Held>& held, Open&& open, Take&& take, unsigned seed) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  auto handle = open();
  auto body = [&](unsigned t) {
    for (unsigned k = 0; k <= (seed + t) % 3; ++k) {
      take(handle);
      held->holds.fetch_add(1);
    }
  };
  std::thread first(body, 0u), second(body, 1u);
  first.join();
  second.join();
  held->ready.fetch_add(1);
  for (;;) ::pause();
}

// Kills the children in a random order, at random moments, and reaps them:
// kill(pid, 0) sees a process until it is reaped.
void kill_all(std::vector<pid_t>& children, std::mt19937& rng) {
  std::shuffle(children.begin(), children.end(), rng);
  for (pid_t c : children) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  children.clear();
}

TEST(DeadHolders, ReadersAndWaitingWritersKilledWhileHoldingAreTakenBack) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  RwLock lock = must(RwLock::create_or_attach(path));
  std::mt19937 rng(29);
  for (int round = 0; round < kRounds; ++round) {
    SharedBlock<Held> held;
    lock.read();  // a live reader: never robbed
    std::vector<pid_t> children;
    for (int c = 0; c < kChildrenPerRound - 1; ++c) {
      children.push_back(holding_child(held, [&] { return must(RwLock::open(path)); },
                                       [](RwLock& l) { l.read(); }, static_cast<unsigned>(rng())));
    }
    wait_until([&] { return held->ready.load() == kChildrenPerRound - 1; });
    // A plain writer waits behind the readers, refusing new ones.
    const pid_t writer = ::fork();
    if (writer == 0) {
      RwLock mine = must(RwLock::open(path));
      mine.write();
      ::_exit(7);
    }
    children.push_back(writer);
    wait_until([&] { return (lock.word() >> 32) != 0; });
    EXPECT_EQ(lock.readers(), static_cast<uint32_t>(1 + held->holds.load()));
    kill_all(children, rng);
    // A waiter that has to wait finds the dead share and takes it back; the
    // live hold stays.
    EXPECT_EQ(must(lock.write_for(ms(50))), Take::TimedOut);
    EXPECT_EQ(lock.word(), 1u) << "only the live read hold is left";
    lock.release_read();
    if (round % 2 == 0) {
      EXPECT_EQ(must(lock.write_for(ms(5000))), Take::Taken);
    } else {
      lock.write();
    }
    lock.release_write();
    EXPECT_EQ(lock.word(), 0u);
  }
  // A process that comes later finds the lock whole.
  EXPECT_EQ(run_forked(1, [&](int) {
              RwLock again = must(RwLock::open(path));
              again.write();
              again.release_write();
              return again.word() == 0;
            }),
            1);
}

TEST(DeadHolders, PermitsOfKilledHoldersComeBackAndLiveOnesStay) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  constexpr uint32_t kPermits = 40;
  Semaphore sem = must(Semaphore::create_or_attach(path, kPermits, kPermits));
  std::mt19937 rng(29);
  for (int round = 0; round < kRounds; ++round) {
    SharedBlock<Held> held;
    ASSERT_TRUE(sem.try_acquire());  // a live holder: never robbed
    std::vector<pid_t> children;
    for (int c = 0; c < kChildrenPerRound; ++c) {
      children.push_back(holding_child(held, [&] { return must(Semaphore::open(path, kPermits)); },
                                       [](Semaphore& s) { s.acquire(); }, static_cast<unsigned>(rng())));
    }
    wait_until([&] { return held->ready.load() == kChildrenPerRound; });
    const uint32_t dead = static_cast<uint32_t>(held->holds.load());
    kill_all(children, rng);
    ASSERT_EQ(sem.available(), kPermits - 1 - dead);
    // Every free permit taken: the next acquirer has to wait, and finds the
    // dead holders' permits.
    uint32_t drained = 0;
    while (sem.try_acquire()) ++drained;
    EXPECT_EQ(drained, kPermits - 1 - dead);
    if (round % 2 == 0) {
      EXPECT_EQ(must(sem.acquire_for(ms(5000))), Take::Taken);
    } else {
      sem.acquire();
    }
    EXPECT_EQ(sem.available(), dead - 1) << "the live holder's permit stays out";
    for (uint32_t k = 0; k < drained + 2; ++k) EXPECT_TRUE(sem.release());
    EXPECT_EQ(sem.available(), kPermits);
  }
}

// A lock and a semaphore made before the hold ledger existed (no ledger
// file) attach, make one, and recover.
TEST(DeadHolders, FilesWithoutALedgerAttachAndGetOne) {
  ScratchDir dir;
  {
    RwLock lock = must(RwLock::create_or_attach(dir.file("l")));
    Semaphore sem = must(Semaphore::create_or_attach(dir.file("s"), 3, 3));
  }
  std::filesystem::remove(dir.file("l.holders.bin"));
  std::filesystem::remove(dir.file("s.holders.bin"));
  RwLock lock = must(RwLock::open(dir.file("l")));
  Semaphore sem = must(Semaphore::open(dir.file("s"), 3));
  EXPECT_TRUE(std::filesystem::exists(dir.file("l.holders.bin")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("s.holders.bin")));
  SharedBlock<Held> held;
  std::vector<pid_t> children;
  children.push_back(holding_child(held, [&] { return must(RwLock::open(dir.file("l"))); },
                                   [](RwLock& l) { l.read(); }, 0));
  // Three permits, all taken by the child's two threads (one and two).
  children.push_back(holding_child(held, [&] { return must(Semaphore::open(dir.file("s"), 3)); },
                                   [](Semaphore& s) { s.acquire(); }, 0));
  wait_until([&] { return held->ready.load() == 2; });
  std::mt19937 rng(29);
  kill_all(children, rng);
  EXPECT_EQ(must(lock.write_for(ms(5000))), Take::Taken);
  EXPECT_EQ(must(sem.acquire_for(ms(5000))), Take::Taken);
}

// A file at the ledger's name that is no ledger (long enough, untagged) is
// not given up on quietly, which would leave a holder killed holding with
// its share for good: the lock and the semaphore are refused with the
// road's answer, leave the file as it was and remove what they made.
TEST(DeadHolders, ALedgerNameHoldingAnotherFileRefusesTheConstructor) {
  ScratchDir dir;
  for (const char* name : {"l", "s"}) {
    std::ofstream(dir.file(std::string(name) + ".holders.bin"), std::ios::binary) << std::string(8192, 'x');
  }
  auto lock = RwLock::create_or_attach(dir.file("l"));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(printed_form(lock.error()), "Io(TimedOut)");
  auto sem = Semaphore::create_or_attach(dir.file("s"), 1, 1);
  ASSERT_FALSE(sem.ok());
  EXPECT_EQ(printed_form(sem.error()), "Semaphore(Atomic(IoError(TimedOut)))");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"l.holders.bin", "s.holders.bin"}));
  std::ifstream f(dir.file("l.holders.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), std::string(8192, 'x'));
}

// A process killed between the two steps of taking or giving back a hold
// (the ledger and the lock word, or the writer's record and the write bit)
// leaves nothing that refuses readers or writers for good, and a count the
// word never had does not rob a live reader.
struct KilledBetween {
  const char* name;
  rwlock::testing::Step step;
  bool live_reader;  // this process holds a read hold while the child dies
  void (*child)(RwLock&);
};

class RwLockKilledBetweenSteps : public ::testing::TestWithParam<KilledBetween> {};

using rwlock::testing::Step;
INSTANTIATE_TEST_SUITE_P(
    Steps, RwLockKilledBetweenSteps,
    ::testing::Values(KilledBetween{"ReadCounted", Step::ReadCounted, true, [](RwLock& l) { l.try_read(); }},
                      KilledBetween{"ReadTaken", Step::ReadTaken, true, [](RwLock& l) { l.try_read(); }},
                      KilledBetween{"ReadGiving", Step::ReadGiving, true,
                                    [](RwLock& l) {
                                      if (l.try_read()) l.release_read();
                                    }},
                      KilledBetween{"ReadReleased", Step::ReadReleased, true,
                                    [](RwLock& l) {
                                      if (l.try_read()) l.release_read();
                                    }},
                      KilledBetween{"TriedWriterRecorded", Step::WriterRecorded, false, [](RwLock& l) { l.try_write(); }},
                      // A plain writer waits behind this process's read hold,
                      // given back once it waits; it is killed taking the lock.
                      KilledBetween{"WaitingWriterRecorded", Step::WriterRecorded, true, [](RwLock& l) { l.write(); }},
                      KilledBetween{"WaiterCounted", Step::WaiterCounted, true, [](RwLock& l) { l.write(); }},
                      KilledBetween{"BoundedWaiterCounted", Step::WaiterCounted, true,
                                    [](RwLock& l) { (void)l.write_for(ms(60'000)); }}),
    [](const ::testing::TestParamInfo<KilledBetween>& info) { return std::string(info.param.name); });

Step g_kill_at{};

TEST_P(RwLockKilledBetweenSteps, NothingIsWedgedAndNoLiveHoldIsRobbed) {
  const KilledBetween c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("l");
  RwLock lock = must(RwLock::create_or_attach(path));
  if (c.live_reader) {
    ASSERT_TRUE(lock.try_read());
  }
  g_kill_at = c.step;
  const pid_t child = ::fork();
  if (child == 0) {
    RwLock mine = must(RwLock::open(path));
    rwlock::testing::set_step_hook([](int step) {
      if (step == static_cast<int>(g_kill_at)) ::kill(::getpid(), SIGKILL);
    });
    c.child(mine);
    ::_exit(2);  // never here: the hook kills first
  }
  ASSERT_GT(child, 0);
  const bool waits_for_writer = c.step == Step::WriterRecorded && c.live_reader;
  if (waits_for_writer) {
    wait_until([&] { return (lock.word() >> 32) != 0; });
    lock.release_read();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach its step";
  if (c.live_reader && !waits_for_writer) {
    // The waiter finds the dead process's share; this process's hold stays.
    EXPECT_EQ(must(lock.write_for(ms(50))), Take::TimedOut);
    EXPECT_EQ(lock.word(), 1u);
    lock.release_read();
  }
  EXPECT_TRUE(lock.try_write()) << "word 0x" << std::hex << lock.word();
  lock.release_write();
  EXPECT_EQ(must(lock.read_for(ms(5000))), Take::Taken);
  lock.release_read();
  EXPECT_EQ(lock.word(), 0u);
}

// The pids that claim slots in a ledger file (its slots' first words).
std::vector<uint32_t> ledger_claims(const std::string& path, uint32_t counters) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint64_t> words(HoldLedger::kSlots * counters);
  f.seekg(sizeof(HoldLedgerHeader));
  f.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * sizeof(uint64_t)));
  std::vector<uint32_t> pids;
  for (uint32_t slot = 0; slot < HoldLedger::kSlots; ++slot) {
    if (words[slot * counters] != 0) pids.push_back(static_cast<uint32_t>(words[slot * counters] >> 32));
  }
  return pids;
}

// The header count of holds that processes that are gone may still have.
uint32_t maybe_held(const std::string& ledger, uint32_t counter) {
  testing::MappedFile file(ledger);
  return std::atomic_ref<uint32_t>(reinterpret_cast<HoldLedgerHeader*>(file.base())->maybe_held[counter]).load();
}

// A reader killed after marking its read under way, before its word step,
// may hold nothing. Its place is freed by the first waiter's sweep though a
// live reader holds; the read it may have stays in the header, never taken
// off the live reader's hold, and goes once the word shows no reader.
TEST(DeadHolders, AReadUnderWayOfAKilledReaderFreesItsPlaceAtOnceAndTakesNoLiveHold) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  RwLock lock = must(RwLock::create_or_attach(path));
  ASSERT_TRUE(lock.try_read());
  g_kill_at = Step::ReadCounted;
  const pid_t child = ::fork();
  if (child == 0) {
    RwLock mine = must(RwLock::open(path));
    rwlock::testing::set_step_hook([](int step) {
      if (step == static_cast<int>(g_kill_at)) ::kill(::getpid(), SIGKILL);
    });
    mine.try_read();
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not reach its step";
  const auto claims = [&] {
    auto pids = ledger_claims(path + ".holders.bin", 2);
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  std::vector<uint32_t> both{static_cast<uint32_t>(child), static_cast<uint32_t>(::getpid())};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(claims(), both);
  // A writer waits behind this process's hold: the dead place goes, the
  // live hold stays.
  EXPECT_EQ(must(lock.write_for(ms(120))), Take::TimedOut);
  EXPECT_EQ(lock.word(), 1u);
  EXPECT_EQ(claims(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
  EXPECT_EQ(maybe_held(path + ".holders.bin", 0), 1u);
  lock.release_read();
  // A reader waits behind a writer, with no reader on the word.
  ASSERT_TRUE(lock.try_write());
  EXPECT_EQ(must(lock.read_for(ms(120))), Take::TimedOut);
  lock.release_write();
  EXPECT_EQ(maybe_held(path + ".holders.bin", 0), 0u);
  EXPECT_EQ(must(lock.read_for(ms(5000))), Take::Taken);
  lock.release_read();
  EXPECT_EQ(lock.word(), 0u);
}

// A child that takes one hold through its own handle, says so, and waits to
// be killed (it stops by itself once its parent is gone).
template <class Open, class Take>
pid_t one_hold_child(SharedBlock<Held>& held, Open&& open, Take&& take) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  auto handle = open();
  take(handle);
  held->holds.fetch_add(1);
  held->ready.fetch_add(1);
  const pid_t parent = ::getppid();
  const uint64_t end = platform::monotonic_ns() + 600'000'000'000ull;
  while (::getppid() == parent && platform::monotonic_ns() < end) std::this_thread::sleep_for(1ms);
  ::_exit(3);
}

// What the lock or the semaphore shows taken, and a waiter that must get
// past what dead holders took.
struct Counted {
  const char* name;
  uint32_t counters;  // the ledger's words per slot
};

class LedgerPlaces : public ::testing::TestWithParam<Counted> {};
INSTANTIATE_TEST_SUITE_P(Kinds, LedgerPlaces, ::testing::Values(Counted{"RwLock", 2}, Counted{"Semaphore", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds of 300 processes, killed a wave at a time with nobody waiting in
// between: more processes than the ledger has places ever held, and every
// hold comes back, the last waves' too.
TEST_P(LedgerPlaces, HoldsOfMoreKilledProcessesThanPlacesComeBack) {
  constexpr uint32_t kProcesses = 300, kWave = 30;
  const bool is_lock = GetParam().counters == 2;
  ScratchDir dir;
  const std::string path = dir.file("x");
  std::optional<RwLock> lock;
  std::optional<Semaphore> sem;
  if (is_lock) {
    lock.emplace(must(RwLock::create_or_attach(path)));
  } else {
    sem.emplace(must(Semaphore::create_or_attach(path, kProcesses, kProcesses)));
  }
  SharedBlock<Held> held;
  std::mt19937 rng(29);
  for (uint32_t wave = 0; wave < kProcesses / kWave; ++wave) {
    std::vector<pid_t> children;
    for (uint32_t c = 0; c < kWave; ++c) {
      children.push_back(is_lock ? one_hold_child(held, [&] { return must(RwLock::open(path)); },
                                                  [](RwLock& l) { l.read(); })
                                 : one_hold_child(held, [&] { return must(Semaphore::open(path, kProcesses)); },
                                                  [](Semaphore& s) { s.acquire(); }));
    }
    wait_until([&] { return held->ready.load() == static_cast<int>((wave + 1) * kWave); });
    kill_all(children, rng);
  }
  // Claims that found every place taken gave some back already; a waiter
  // gets the rest.
  if (is_lock) {
    EXPECT_EQ(must(lock->write_for(ms(60'000))), Take::Taken);
    EXPECT_EQ(lock->word(), RwLock::kWriterBit) << "read holds of dead processes are left";
    lock->release_write();
  } else {
    uint32_t mine = 0;
    while (sem->try_acquire()) ++mine;
    EXPECT_EQ(must(sem->acquire_for(ms(60'000))), Take::Taken);
    ++mine;
    EXPECT_EQ(sem->available() + mine, kProcesses) << "permits of dead processes are lost";
    for (; mine > 0; --mine) EXPECT_TRUE(sem->release());
  }
}

// A process keeps one place in the ledger however many handles it holds
// through: with 300 handles that have each held, a child's holds are still
// recorded, and taken back once it is killed. The place goes with the
// process's last handle.
TEST_P(LedgerPlaces, AProcessHasOnePlaceHoweverManyHandlesItKeeps) {
  const bool is_lock = GetParam().counters == 2;
  ScratchDir dir;
  const std::string path = dir.file("x");
  const auto me = static_cast<uint32_t>(::getpid());
  std::vector<RwLock> locks;
  std::vector<Semaphore> sems;
  for (int h = 0; h < 300; ++h) {
    if (is_lock) {
      locks.push_back(must(RwLock::create_or_attach(path)));
      locks.back().read();
      locks.back().release_read();
    } else {
      sems.push_back(must(Semaphore::create_or_attach(path, 2, 2)));
      sems.back().acquire();
      ASSERT_TRUE(sems.back().release());
    }
  }
  EXPECT_EQ(ledger_claims(path + ".holders.bin", GetParam().counters), std::vector<uint32_t>{me});
  SharedBlock<Held> held;
  std::vector<pid_t> child{is_lock ? one_hold_child(held, [&] { return must(RwLock::open(path)); },
                                                    [](RwLock& l) { l.read(); })
                                   : one_hold_child(held, [&] { return must(Semaphore::open(path, 2)); },
                                                    [](Semaphore& s) { s.acquire(); })};
  wait_until([&] { return held->ready.load() == 1; });
  std::mt19937 rng(29);
  kill_all(child, rng);
  if (is_lock) {
    EXPECT_EQ(must(locks.back().write_for(ms(60'000))), Take::Taken);
    locks.front().release_write();
  } else {
    ASSERT_TRUE(sems.back().try_acquire());
    EXPECT_EQ(must(sems.front().acquire_for(ms(60'000))), Take::Taken);
    EXPECT_TRUE(sems.front().release());
    EXPECT_TRUE(sems.back().release());
  }
  // All but one handle go: the place stays with the last.
  while (locks.size() > 1) locks.pop_back();
  while (sems.size() > 1) sems.pop_back();
  EXPECT_EQ(ledger_claims(path + ".holders.bin", GetParam().counters), std::vector<uint32_t>{me});
  locks.clear();
  sems.clear();
  EXPECT_EQ(ledger_claims(path + ".holders.bin", GetParam().counters), std::vector<uint32_t>{})
      << "the place outlived the process's last handle";
}

// Two waiters taking back dead processes' counts at once. One dead process
// counted a hold it made, another a hold it never made (killed between its
// two steps), and a live process holds one: the resource shows two holds,
// one of them the dead one's. A waiter may take one dead count; a second
// that looked before the first gave its count back would, against the same
// look, take the other, and a live hold would be given away with it. The
// second sweeper here looks exactly then: it must take nothing.
struct SweepSide {
  std::atomic<uint64_t>* resource;
  std::atomic<int>* stage;
  bool pause = false;
  int calls = 0;
  uint64_t given = 0;
};

TEST(DeadHolders, TwoSweepersNeverTakeAgainstOneLook) {
  ScratchDir dir;
  const std::string path = dir.file("ledger");
  const uint64_t bound = 5'000'000'000;
  std::atomic<uint64_t> resource{0};
  auto live = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
  ASSERT_TRUE(live.recording());
  // The dead: one whose hold the resource shows, one whose it does not.
  for (bool made : {true, false}) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto mine = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
      if (mine.before_take(0) != HoldLedger::Step::Placed) ::_exit(1);
      if (made) mine.after_take(0, HoldLedger::Step::Placed, true);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (made) resource.fetch_add(1);
  }
  ASSERT_EQ(live.before_take(0), HoldLedger::Step::Placed);
  resource.fetch_add(1);
  live.after_take(0, HoldLedger::Step::Placed, true);

  const HoldLedger::HeldFn held = [](const void* c) noexcept -> HoldLedger::Shares {
    auto* side = const_cast<SweepSide*>(static_cast<const SweepSide*>(c));
    const uint64_t shown = side->resource->load();
    // The first sweeper's second look: the other sweeps now, and this one
    // goes on with what it saw.
    if (side->pause && ++side->calls == 2) {
      side->stage->store(1);
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (side->stage->load() != 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
    }
    return {shown, 0};
  };
  const HoldLedger::GiveFn give = [](void* c, const HoldLedger::Shares& taken) noexcept {
    auto* side = static_cast<SweepSide*>(c);
    side->given += taken[0];
    side->resource->fetch_sub(std::min(taken[0], side->resource->load()));
  };
  std::atomic<int> stage{0};
  SweepSide first{&resource, &stage, true};
  SweepSide second{&resource, &stage};
  auto a = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
  auto b = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
  std::thread sweeping([&] { a.take_dead_shares_held({held, give, &first}); });
  wait_until([&] { return stage.load() == 1; });
  b.take_dead_shares_held({held, give, &second});
  stage.store(2);
  sweeping.join();
  EXPECT_EQ(first.given + second.given, 1u) << "first " << first.given << ", second " << second.given;
  EXPECT_EQ(resource.load(), 1u) << "the live hold was given away";

  // A sweeper killed holding the lock does not stop the sweeps: with no
  // hold left on the resource, the next one frees the dead count's slot.
  live.after_give(0, live.before_give(0), true);
  resource.store(0);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    const auto pid = static_cast<uint32_t>(gone);
    f.seekp(offsetof(HoldLedgerHeader, sweeper));
    f.write(reinterpret_cast<const char*>(&pid), sizeof pid);
  }
  std::this_thread::sleep_for(5ms);  // past the handle's gap between sweeps
  SweepSide third{&resource, &stage};
  EXPECT_FALSE(a.take_dead_shares_held({held, give, &third})) << "a count for a hold never made was given back";
  EXPECT_EQ(ledger_claims(path, 1), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
}

// Holders come and go while a sweep looks: one leaves just after the
// sweep's first look at the resource, another comes just before its second,
// so the resource shows one hold at both looks while no place counts one
// when the sweep reads the places. A dead process counts a hold it never
// made (killed between its two steps). Taken against that look, its count
// would give the newcomer's hold away (for calls inside a gated file: the
// reset would see no call inside while one is, and the count would wrap
// when that call leaves).
struct Churn {
  HoldLedger* holder;
  std::atomic<uint64_t>* resource;
  bool passing;
  int looks = 0;
  uint32_t place = 0;
  uint64_t given = 0;

  void enter() {
    if (passing) {
      bool busy = false;
      const HoldLedger::Owner none{[](const void*) noexcept -> HoldLedger::Shares { return {}; },
                                   [](void*, const HoldLedger::Shares&) noexcept {}, nullptr};
      auto at = holder->before_enter(none, false, busy);
      ASSERT_TRUE(at.has_value());
      place = *at;
      resource->fetch_add(1);
      holder->after_enter(place);
    } else {
      ASSERT_EQ(holder->before_take(0), HoldLedger::Step::Placed);
      resource->fetch_add(1);
      holder->after_take(0, HoldLedger::Step::Placed, true);
    }
  }
  void leave() {
    if (passing) {
      holder->before_leave(place);
      resource->fetch_sub(1);
      holder->after_leave(place);
    } else {
      const HoldLedger::Step step = holder->before_give(0);
      resource->fetch_sub(1);
      holder->after_give(0, step, true);
    }
  }
  // The sweep's looks at the resource: the holder inside leaves right after
  // the first, and comes again right before the second.
  static HoldLedger::Shares held(const void* c) noexcept {
    auto* side = const_cast<Churn*>(static_cast<const Churn*>(c));
    if (++side->looks == 1) {
      const uint64_t shown = side->resource->load();
      side->leave();
      return {shown, 0};
    }
    if (side->looks == 2) side->enter();
    return {side->resource->load(), 0};
  }
  static void give(void* c, const HoldLedger::Shares& taken) noexcept {
    auto* side = static_cast<Churn*>(c);
    side->given += taken[0];
    side->resource->fetch_sub(taken[0]);
  }
  HoldLedger::Owner owner() { return {held, give, this}; }
};

// A process that marked a step under way (a passing place, or its kept
// place) and is gone: it may or may not have made it.
pid_t counted_and_gone(const std::string& path, LedgerUse use, bool passing) {
  const pid_t dead = ::fork();
  if (dead == 0) {
    auto mine = must(HoldLedger::create_or_attach(path, 1, use, 5'000'000'000));
    bool busy = false;
    const HoldLedger::Owner none{[](const void*) noexcept -> HoldLedger::Shares { return {}; },
                                 [](void*, const HoldLedger::Shares&) noexcept {}, nullptr};
    const bool counted = passing ? mine.before_enter(none, false, busy).has_value()
                                 : mine.before_take(0) == HoldLedger::Step::Placed;
    ::_exit(counted ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(dead, &status, 0), dead);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return dead;
}

class SweepBesideHolders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Places, SweepBesideHolders, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Passing" : "Kept"); });

TEST_P(SweepBesideHolders, AHolderLeavingAndOneComingNeverLetADeadCountTakeALiveHold) {
  ScratchDir dir;
  const std::string path = dir.file("ledger");
  const uint64_t bound = 5'000'000'000;
  const bool passing = GetParam();
  const LedgerUse use = passing ? LedgerUse::CallsInside : LedgerUse::Permits;
  const pid_t dead = counted_and_gone(path, use, passing);
  if (HasFailure()) return;

  std::atomic<uint64_t> resource{0};
  auto holding = must(HoldLedger::create_or_attach(path, 1, use, bound));
  auto sweeping = must(HoldLedger::create_or_attach(path, 1, use, bound));
  Churn churn{&holding, &resource, passing};
  churn.enter();
  EXPECT_FALSE(sweeping.take_dead_shares_held(churn.owner()));
  EXPECT_EQ(churn.looks, 2);
  EXPECT_EQ(churn.given, 0u);
  EXPECT_EQ(resource.load(), 1u) << "the live hold was given away";
  churn.leave();
  EXPECT_EQ(resource.load(), 0u);
  // With no hold shown, the dead count is for a hold never made: a later
  // sweep drops it and frees its place.
  std::this_thread::sleep_for(5ms);  // past the handle's gap between sweeps
  const HoldLedger::Owner still{[](const void* r) noexcept -> HoldLedger::Shares {
                                  return {static_cast<const std::atomic<uint64_t>*>(r)->load(), 0};
                                },
                                [](void*, const HoldLedger::Shares&) noexcept { ADD_FAILURE() << "gave"; },
                                &resource};
  EXPECT_FALSE(sweeping.take_dead_shares_held(still));
  for (uint32_t pid : ledger_claims(path, 1)) EXPECT_NE(pid, static_cast<uint32_t>(dead));
}

// In a ledger of calls inside, what the word shows beyond every place's
// count (damage) goes back with a dead process's call, against the same look
// and no further: a call leaves right after the sweep's first look at the
// word and another comes right before its second, so the word shows one
// call more than the places counted when the sweep read them. Taken against
// the places alone, that newcomer's count would go with the damage: the
// word would show no call while it is inside, and wrap when it left.
TEST(HoldLedgerPlaces, WhatNoPlaceCountsGoesBackAndACallComingMeanwhileStays) {
  ScratchDir dir;
  const std::string path = dir.file("ledger");
  const uint64_t bound = 5'000'000'000;
  const pid_t dead = counted_and_gone(path, LedgerUse::CallsInside, true);
  if (HasFailure()) return;
  std::atomic<uint64_t> resource{1 + 5};  // the dead process's call, and five no place counts
  auto holding = must(HoldLedger::create_or_attach(path, 1, LedgerUse::CallsInside, bound));
  auto sweeping = must(HoldLedger::create_or_attach(path, 1, LedgerUse::CallsInside, bound));
  Churn churn{&holding, &resource, true};
  churn.enter();
  EXPECT_TRUE(sweeping.take_unaccounted_held(churn.owner()));
  EXPECT_EQ(churn.looks, 2);
  EXPECT_EQ(churn.given, 6u);
  EXPECT_EQ(resource.load(), 1u) << "the call that came meanwhile was taken off";
  EXPECT_EQ(ledger_claims(path, 1), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
  churn.leave();
  EXPECT_EQ(resource.load(), 0u);
  EXPECT_EQ(ledger_claims(path, 1), std::vector<uint32_t>{}) << "the place of " << dead << " was kept";
}

// A claim that finds every place taken sweeps the dead processes' holds
// back. A place freed meanwhile, by another process's sweep or by a process
// leaving its own, is there for this claim to take: holding unrecorded, it
// would lose its hold for good if it were killed. Here every place belongs
// to a live process, which leaves its real one while the claim looks at the
// resource under the sweeper lock.
TEST(HoldLedgerPlaces, APlaceFreedWhileAClaimSweepsIsTaken) {
  ScratchDir dir;
  const std::string path = dir.file("ledger");
  const uint64_t bound = 5'000'000'000;
  auto mine = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
  ASSERT_TRUE(mine.recording());
  // 1: the child has its place; 2: leave it; 3: left.
  SharedBlock<std::atomic<int>> stage;
  const pid_t child = ::fork();
  if (child == 0) {
    {
      auto theirs = must(HoldLedger::create_or_attach(path, 1, LedgerUse::Permits, bound));
      if (theirs.before_take(0) != HoldLedger::Step::Placed) ::_exit(1);
      theirs.after_take(0, HoldLedger::Step::Placed, false);
      stage->store(1);
      if (!testing::wait_till([&] { return stage->load() == 2; })) ::_exit(1);
    }
    stage->store(3);
    const pid_t parent = ::getppid();
    testing::wait_till([parent] { return ::getppid() != parent; });
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  testing::KilledAtEnd guard(child);
  ASSERT_TRUE(testing::wait_till([&] { return stage->load() == 1; }));
  {
    // Every other place is the child's too: the table is full of a live
    // process's places. A hold a process gone before may still have makes
    // the sweep look at the resource.
    testing::MappedFile file(path);
    auto* words = reinterpret_cast<uint64_t*>(file.base() + sizeof(HoldLedgerHeader));
    for (uint32_t slot = 0; slot < HoldLedger::kSlots; ++slot) {
      uint64_t seen = 0;
      std::atomic_ref<uint64_t>(words[slot]).compare_exchange_strong(seen, LedgerWord::empty(static_cast<uint32_t>(child)));
    }
    std::atomic_ref<uint32_t>(reinterpret_cast<HoldLedgerHeader*>(file.base())->maybe_held[0]).store(1);
  }
  ASSERT_EQ(ledger_claims(path, 1), std::vector<uint32_t>(HoldLedger::kSlots, static_cast<uint32_t>(child)));
  const HoldLedger::Owner owner{[](const void* c) noexcept -> HoldLedger::Shares {
                                  auto* at = const_cast<std::atomic<int>*>(static_cast<const std::atomic<int>*>(c));
                                  int expected = 1;
                                  if (at->compare_exchange_strong(expected, 2))
                                    testing::wait_till([&] { return at->load() == 3; });
                                  return {0, 0};
                                },
                                [](void*, const HoldLedger::Shares&) noexcept {}, &*stage};
  EXPECT_EQ(mine.before_take(0, &owner), HoldLedger::Step::Placed) << "the hold is made unrecorded";
  EXPECT_EQ(stage->load(), 3) << "the claim never swept";
  const auto claims = ledger_claims(path, 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), static_cast<uint32_t>(::getpid())), 1);
  mine.after_take(0, HoldLedger::Step::Placed, false);
}

// A process killed between the two steps of taking or giving back a permit
// (the ledger and the count) loses no permit, and a count for a permit it
// never took does not hand a live holder's permit to another.
struct PermitKilledBetween {
  const char* name;
  semaphore::testing::Step step;
  uint32_t permits;
  // This process holds a permit while the child dies; with `waits`, it
  // holds every permit until the child waits, then gives one back for the
  // child to take.
  bool live_holder;
  bool waits;
  void (*child)(Semaphore&);
  // The child holds its permit where it is killed.
  bool dead_holds = false;
};

class PermitKilledBetweenSteps : public ::testing::TestWithParam<PermitKilledBetween> {};

INSTANTIATE_TEST_SUITE_P(
    Steps, PermitKilledBetweenSteps,
    ::testing::Values(
        PermitKilledBetween{"TriedOnePermit", semaphore::testing::Step::PermitCounted, 1, false, false,
                            [](Semaphore& s) { s.try_acquire(); }},
        PermitKilledBetween{"TriedBesideALiveHolder", semaphore::testing::Step::PermitCounted, 2, true, false,
                            [](Semaphore& s) { s.try_acquire(); }},
        PermitKilledBetween{"Waited", semaphore::testing::Step::PermitCounted, 2, true, true,
                            [](Semaphore& s) { s.acquire(); }},
        PermitKilledBetween{"WaitedBounded", semaphore::testing::Step::PermitCounted, 2, true, true,
                            [](Semaphore& s) { (void)s.acquire_for(ms(60'000)); }},
        PermitKilledBetween{"TakenBesideALiveHolder", semaphore::testing::Step::PermitTaken, 2, true, false,
                            [](Semaphore& s) { s.try_acquire(); }, true},
        PermitKilledBetween{"GivingBesideALiveHolder", semaphore::testing::Step::PermitGiving, 2, true, false,
                            [](Semaphore& s) {
                              if (s.try_acquire()) s.release();
                            },
                            true},
        PermitKilledBetween{"ReleasedOnePermit", semaphore::testing::Step::PermitReleased, 1, false, false,
                            [](Semaphore& s) {
                              if (s.try_acquire()) s.release();
                            }},
        PermitKilledBetween{"ReleasedBesideALiveHolder", semaphore::testing::Step::PermitReleased, 2, true, false,
                            [](Semaphore& s) {
                              if (s.try_acquire()) s.release();
                            }}),
    [](const ::testing::TestParamInfo<PermitKilledBetween>& info) { return std::string(info.param.name); });

int g_permit_kill_at = 0;

TEST_P(PermitKilledBetweenSteps, NoPermitIsLostAndNoLiveOneIsGivenAway) {
  const PermitKilledBetween c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("s");
  Semaphore sem = must(Semaphore::create_or_attach(path, c.permits, c.permits));
  uint32_t mine = 0;
  for (; mine < (c.waits ? c.permits : uint32_t{c.live_holder}); ++mine) ASSERT_TRUE(sem.try_acquire());
  g_permit_kill_at = static_cast<int>(c.step);
  const pid_t child = ::fork();
  if (child == 0) {
    Semaphore theirs = must(Semaphore::open(path, c.permits));
    semaphore::testing::set_step_hook([](int step) {
      if (step == g_permit_kill_at) ::kill(::getpid(), SIGKILL);
    });
    c.child(theirs);
    ::_exit(2);  // never here: the hook kills first
  }
  ASSERT_GT(child, 0);
  if (c.waits) {
    wait_until([&] { return sem.waiters() != 0; });
    ASSERT_TRUE(sem.release());
    --mine;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach its step";
  if (c.live_holder) {
    // Every free permit taken: a waiter gets the dead process's permit, if
    // it had one, and nothing more, as this process holds the rest.
    while (sem.try_acquire()) ++mine;
    if (c.dead_holds) {
      EXPECT_EQ(must(sem.acquire_for(ms(5000))), Take::Taken);
      ++mine;
    }
    EXPECT_EQ(mine, c.permits);
    EXPECT_EQ(must(sem.acquire_for(ms(50))), Take::TimedOut);
    EXPECT_EQ(sem.available(), 0u) << "a live holder's permit was given away";
  }
  for (; mine > 0; --mine) ASSERT_TRUE(sem.release());
  // A process that comes later takes every permit.
  EXPECT_EQ(run_forked(1, [&](int) {
              Semaphore again = must(Semaphore::open(path, c.permits));
              for (uint32_t k = 0; k < c.permits; ++k) {
                if (must(again.acquire_for(ms(5000))) != Take::Taken) return false;
              }
              const bool drained = again.available() == 0;
              for (uint32_t k = 0; k < c.permits; ++k) again.release();
              return drained;
            }),
            1);
  EXPECT_EQ(sem.available(), c.permits);
}

// Writes `word(slot, counter)` into each counter word of every free slot of
// the ledger at `path` (one of `counters` words a slot); answers how many
// slots it filled.
uint32_t fill_free_places(const std::string& path, uint32_t counters, uint64_t (*word)(uint32_t slot)) {
  testing::MappedFile file(path);
  auto* words = reinterpret_cast<uint64_t*>(file.base() + sizeof(HoldLedgerHeader));
  uint32_t filled = 0;
  for (uint32_t slot = 0; slot < HoldLedger::kSlots; ++slot) {
    if (std::atomic_ref<uint64_t>(words[slot * counters]).load() != 0) continue;
    for (uint32_t k = counters; k-- > 0;) std::atomic_ref<uint64_t>(words[slot * counters + k]).store(word(slot));
    ++filled;
  }
  return filled;
}

// The header count of holds of live processes that found no place.
uint32_t unplaced_holds(const std::string& ledger, uint32_t counter) {
  testing::MappedFile file(ledger);
  return std::atomic_ref<uint32_t>(reinterpret_cast<HoldLedgerHeader*>(file.base())->unplaced[counter]).load();
}

// Every place of the ledger is a live process's, and one more process holds
// past them (unrecorded in any place: counted in the header). One of the
// recorded is killed at the edge of a hold: between marking it and taking
// it, or giving it back and settling it, or between the other two steps,
// where it holds. The newcomers that take its place get what it held and
// nothing more: a semaphore of two permits never has three holders, a
// writer never gets in beside the reader past the places.
struct EdgeKill {
  const char* name;
  bool lock;
  int step;
  bool dead_holds;  // the killed process holds at its step
};

class HolderPastThePlaces : public ::testing::TestWithParam<EdgeKill> {};

INSTANTIATE_TEST_SUITE_P(
    Edges, HolderPastThePlaces,
    ::testing::Values(
        EdgeKill{"SemaphoreCountedNotTaken", false, static_cast<int>(semaphore::testing::Step::PermitCounted), false},
        EdgeKill{"SemaphoreTakenNotCounted", false, static_cast<int>(semaphore::testing::Step::PermitTaken), true},
        EdgeKill{"SemaphoreGivingNotGiven", false, static_cast<int>(semaphore::testing::Step::PermitGiving), true},
        EdgeKill{"SemaphoreGivenNotUncounted", false, static_cast<int>(semaphore::testing::Step::PermitReleased),
                 false},
        EdgeKill{"LockCountedNotTaken", true, static_cast<int>(rwlock::testing::Step::ReadCounted), false},
        EdgeKill{"LockTakenNotCounted", true, static_cast<int>(rwlock::testing::Step::ReadTaken), true},
        EdgeKill{"LockGivingNotGiven", true, static_cast<int>(rwlock::testing::Step::ReadGiving), true},
        EdgeKill{"LockGivenNotUncounted", true, static_cast<int>(rwlock::testing::Step::ReadReleased), false}),
    [](const auto& info) { return std::string(info.param.name); });

int g_edge_step = 0;
void kill_at_edge(int step) {
  if (step == g_edge_step) ::kill(::getpid(), SIGKILL);
}

TEST_P(HolderPastThePlaces, KeepsItsHoldWhenARecordedHolderIsKilledAtTheEdge) {
  const EdgeKill c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("x");
  const std::string ledger = path + ".holders.bin";
  const uint32_t counters = c.lock ? 2 : 1;
  std::optional<RwLock> lock;
  std::optional<Semaphore> sem;
  if (c.lock) {
    lock.emplace(must(RwLock::create_or_attach(path)));
  } else {
    sem.emplace(must(Semaphore::create_or_attach(path, 2, 2)));
  }
  // Every place a live process's.
  static pid_t live = 0;
  live = ::fork();
  if (live == 0) {
    for (;;) ::pause();
  }
  testing::KilledAtEnd live_guard(live);
  ASSERT_EQ(fill_free_places(ledger, counters, [](uint32_t) { return LedgerWord::empty(static_cast<uint32_t>(live)); }),
            HoldLedger::kSlots);
  // The holder past the places: 1 held, 2 give it back and go.
  SharedBlock<std::atomic<int>> past;
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (c.lock) {
      RwLock mine = must(RwLock::open(path));
      if (!mine.try_read()) ::_exit(1);
      past->store(1);
      if (!testing::wait_till([&] { return past->load() == 2; })) ::_exit(1);
      mine.release_read();
    } else {
      Semaphore mine = must(Semaphore::open(path, 2));
      if (!mine.try_acquire()) ::_exit(1);
      past->store(1);
      if (!testing::wait_till([&] { return past->load() == 2; })) ::_exit(1);
      mine.release();
    }
    ::_exit(0);
  }
  testing::KilledAtEnd holder_guard(holder);
  ASSERT_TRUE(testing::wait_till([&] { return past->load() == 1; }));
  EXPECT_EQ(unplaced_holds(ledger, 0), 1u) << "the hold past the places is not counted";
  // One live process's place comes free, and the process that takes it is
  // killed at the edge of a hold.
  {
    testing::MappedFile file(ledger);
    auto* words = reinterpret_cast<uint64_t*>(file.base() + sizeof(HoldLedgerHeader));
    for (uint32_t k = 0; k < counters; ++k) std::atomic_ref<uint64_t>(words[77 * counters + k]).store(0);
  }
  g_edge_step = c.step;
  const pid_t killed = ::fork();
  if (killed == 0) {
    if (c.lock) {
      RwLock mine = must(RwLock::open(path));
      rwlock::testing::set_step_hook(&kill_at_edge);
      if (mine.try_read()) mine.release_read();
    } else {
      Semaphore mine = must(Semaphore::open(path, 2));
      semaphore::testing::set_step_hook(&kill_at_edge);
      if (mine.try_acquire()) mine.release();
    }
    ::_exit(2);  // never here: the hook kills first
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach its step";
  EXPECT_EQ(ledger_claims(ledger, counters).size(), HoldLedger::kSlots);
  if (c.lock) {
    ASSERT_EQ(lock->readers(), c.dead_holds ? 2u : 1u);
    // The writer takes the killed reader's place and its read back, never
    // the read past the places.
    EXPECT_EQ(must(lock->write_for(ms(60))), Take::TimedOut);
    EXPECT_EQ(lock->word(), 1u) << "the read past the places was taken off, or the dead one's left";
  } else {
    ASSERT_EQ(sem->available(), c.dead_holds ? 0u : 1u);
    // A newcomer gets the permit the holder past the places does not hold,
    // and no second one.
    EXPECT_EQ(must(sem->acquire_for(ms(5000))), Take::Taken);
    EXPECT_EQ(must(sem->acquire_for(ms(60))), Take::TimedOut) << "a third holder of two permits";
    EXPECT_EQ(sem->available(), 0u);
  }
  const auto claims = ledger_claims(ledger, counters);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), static_cast<uint32_t>(killed)), 0) << "the dead place is kept";
  // The holder past the places goes: its hold comes back to the living.
  past->store(2);
  ASSERT_EQ(::waitpid(std::exchange(holder_guard.pid, 0), &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(unplaced_holds(ledger, 0), 0u);
  if (c.lock) {
    EXPECT_EQ(must(lock->write_for(ms(5000))), Take::Taken);
    lock->release_write();
  } else {
    EXPECT_EQ(must(sem->acquire_for(ms(5000))), Take::Taken);
    EXPECT_TRUE(sem->release());
    EXPECT_TRUE(sem->release());
  }
}

// A waiter killed after each store of its take-back of dead processes'
// shares (the sweeper lock, each ledger word it empties, each give-back)
// loses none of them: the next waiter gets every dead share back, and the
// live hold of this process stays. Two readers and a plain writer waiting
// behind them died on the lock, two permit holders on the semaphore.
int g_sweep_stop = 0;
int g_sweep_stores = 0;
void stop_sweeping() {
  if (++g_sweep_stores == g_sweep_stop) ::raise(SIGKILL);
}

TEST_P(LedgerPlaces, ASweeperKilledAfterEachStoreLosesNoShare) {
  const bool is_lock = GetParam().counters == 2;
  constexpr uint32_t kPermits = 3;
  for (int stop = 1;; ++stop) {
    ASSERT_LT(stop, 40) << "the take-back never finished";
    SCOPED_TRACE("killed after store " + std::to_string(stop));
    ScratchDir dir;
    const std::string path = dir.file("x");
    std::optional<RwLock> lock;
    std::optional<Semaphore> sem;
    SharedBlock<Held> held;
    std::vector<pid_t> dead;
    if (is_lock) {
      lock.emplace(must(RwLock::create_or_attach(path)));
      ASSERT_TRUE(lock->try_read());  // the live hold
      for (int c = 0; c < 2; ++c)
        dead.push_back(one_hold_child(held, [&] { return must(RwLock::open(path)); }, [](RwLock& l) { l.read(); }));
      wait_until([&] { return held->ready.load() == 2; });
      const pid_t writer = ::fork();
      if (writer == 0) {
        must(RwLock::open(path)).write();
        ::_exit(2);
      }
      dead.push_back(writer);
      wait_until([&] { return (lock->word() >> 32) != 0; });
    } else {
      sem.emplace(must(Semaphore::create_or_attach(path, kPermits, kPermits)));
      ASSERT_TRUE(sem->try_acquire());  // the live hold
      for (uint32_t c = 1; c < kPermits; ++c)
        dead.push_back(one_hold_child(held, [&] { return must(Semaphore::open(path, kPermits)); },
                                      [](Semaphore& s) { s.acquire(); }));
      wait_until([&] { return held->ready.load() == static_cast<int>(kPermits - 1); });
    }
    std::mt19937 rng(29);
    kill_all(dead, rng);
    // The sweeper has to wait, so it takes the dead shares back.
    const pid_t sweeper = ::fork();
    if (sweeper == 0) {
      g_sweep_stop = stop;
      hold_ledger::testing::set_store_hook(&stop_sweeping);
      if (is_lock) {
        (void)must(RwLock::open(path)).write_for(ms(0));
      } else {
        Semaphore mine = must(Semaphore::open(path, kPermits));
        if (must(mine.acquire_for(ms(0))) == Take::Taken) mine.release();
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
    if (is_lock) {
      // This waiter takes back what is left; only the live read hold stays.
      EXPECT_EQ(must(lock->write_for(ms(50))), Take::TimedOut);
      EXPECT_EQ(lock->word(), 1u) << "a dead share is left, or the live hold was taken";
      lock->release_read();
      EXPECT_EQ(must(lock->write_for(ms(5000))), Take::Taken);
      lock->release_write();
      EXPECT_EQ(must(lock->read_for(ms(5000))), Take::Taken);
      lock->release_read();
      EXPECT_EQ(lock->word(), 0u);
    } else {
      for (uint32_t k = 1; k < kPermits; ++k) EXPECT_EQ(must(sem->acquire_for(ms(5000))), Take::Taken) << "permit " << k;
      EXPECT_EQ(must(sem->acquire_for(ms(50))), Take::TimedOut);
      EXPECT_EQ(sem->available(), 0u) << "a live holder's permit was given away";
      for (uint32_t k = 0; k < kPermits; ++k) EXPECT_TRUE(sem->release());
    }
    if (finished || ::testing::Test::HasFailure()) break;
  }
}

// ================================================================ Condvar

TEST(Condvar, ATruePredicateAnswersWithoutParking) {
  ScratchDir dir;
  Condvar cv = must(Condvar::create_or_attach(dir.file("c")));
  int calls = 0;
  EXPECT_TRUE(must(cv.wait_for([&] { return ++calls > 0; }, std::nullopt)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cv.notify_one(), 0u);
  EXPECT_EQ(cv.generation(), 1u);
}

TEST(Condvar, TimedOutWaitCallsThePredicateOnceMore) {
  ScratchDir dir;
  Condvar cv = must(Condvar::create_or_attach(dir.file("c")));
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(must(cv.wait_for([&] { ++calls; return false; }, deadline_after(ms(50)))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(calls, 3);  // before the claim, after it, and once at the time-out
}

TEST(Condvar, APredicateThatEndsTheWaitGivesItsSlotBack) {
  ScratchDir dir;
  Condvar cv = must(Condvar::create_or_attach(dir.file("c")));
  int calls = 0;
  EXPECT_TRUE(must(cv.wait_for([&] { return ++calls == 2; }, std::nullopt)));
  EXPECT_EQ(cv.notify_all(), 0u);
}

TEST(Condvar, NotifyAllWakesEveryWaiterAndStepsTheGenerationOnce) {
  ScratchDir dir;
  Condvar cv = must(Condvar::create_or_attach(dir.file("c")));
  std::atomic<bool> go{false};
  std::atomic<int> parked{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&] {
      bool counted = false;
      EXPECT_TRUE(must(cv.wait_for(
          [&] {
            if (!counted && parked.fetch_add(1) >= 0) counted = true;
            return go.load();
          },
          std::nullopt)));
    });
  }
  // Each waiter calls its predicate twice before it parks.
  wait_until([&] { return parked.load() == 3; });
  std::this_thread::sleep_for(20ms);
  const uint64_t g = cv.generation();
  go = true;
  EXPECT_EQ(cv.notify_all(), 3u);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(cv.generation(), g + 1);
}

TEST(Condvar, OpenRefusesMissingAndShortFiles) {
  ScratchDir dir;
  EXPECT_EQ(printed_form(Condvar::open(dir.file("c")).error()), "Io(NotFound)");
  ASSERT_TRUE(Condvar::create_or_attach(dir.file("d")).ok());
  std::filesystem::resize_file(dir.file("d.gen.bin"), 16);
  EXPECT_EQ(printed_form(Condvar::open(dir.file("d")).error()), "LayoutMismatch");
}

// Ping-pong between two processes on one condition: every round trip
// arrives. A slot freed by one process and claimed at once by the other must
// keep the new claimer's bitmap bit (a lost wake-up here stalls a round for
// the whole deadline).
TEST(Condvar, PingPongAcrossProcesses) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  ASSERT_TRUE(Condvar::create_or_attach(path).ok());
  SharedBlock<std::atomic<uint64_t>> turn;
  constexpr uint64_t kRounds = 500;
  const int good = run_forked(2, [&](int side) {
    Condvar cv = must(Condvar::open(path));
    for (uint64_t r = 0; r < kRounds; ++r) {
      const uint64_t mine = 2 * r + static_cast<uint64_t>(side);
      auto got = cv.wait_for([&] { return turn->load() == mine; }, deadline_after(ms(120'000)));
      if (!got || !*got) return false;
      turn->store(mine + 1);
      cv.notify_all();
    }
    return true;
  });
  EXPECT_EQ(good, 2);
  EXPECT_EQ(turn->load(), 2 * kRounds);
}

// ================================================================ killed waiters

// A process with 32 threads parked in a bounded wait is killed: the next
// waiter gets a slot, and the condition's notify-one reaches a live waiter.
enum class Parked { Condvar, RwLock, Semaphore };

class KilledWaiters : public ::testing::TestWithParam<Parked> {};
INSTANTIATE_TEST_SUITE_P(Classes, KilledWaiters, ::testing::Values(Parked::Condvar, Parked::RwLock, Parked::Semaphore),
                         [](const auto& info) {
                           switch (info.param) {
                             case Parked::Condvar: return "Condvar";
                             case Parked::RwLock: return "RwLock";
                             default: return "Semaphore";
                           }
                         });

TEST_P(KilledWaiters, TheTableIsNotLeftFull) {
  ScratchDir dir;
  const std::string path = dir.file("x");
  const Parked which = GetParam();
  std::optional<RwLock> lock;
  std::optional<Semaphore> sem;
  std::optional<Condvar> cv;
  switch (which) {
    case Parked::Condvar: cv.emplace(must(Condvar::create_or_attach(path))); break;
    case Parked::RwLock:
      lock.emplace(must(RwLock::create_or_attach(path)));
      ASSERT_TRUE(lock->try_write());  // held by this process, which stays alive
      break;
    case Parked::Semaphore: sem.emplace(must(Semaphore::create_or_attach(path, 0, 1))); break;
  }
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        switch (which) {
          case Parked::Condvar: (void)cv->wait_for([] { return false; }, deadline_after(ms(60'000))); break;
          case Parked::RwLock: (void)lock->write_for(ms(60'000)); break;
          case Parked::Semaphore: (void)sem->acquire_for(ms(60'000)); break;
        }
      });
    }
    for (auto& t : threads) t.join();
    ::_exit(0);
  }
  const WakerUser user = which == Parked::Condvar ? WakerUser::Condvar
                         : which == Parked::RwLock  ? WakerUser::RwLock
                                                    : WakerUser::Semaphore;
  auto table = must(WakerTableHeader::try_attach(path + ".waker.bin", WakerOwner{user}));
  wait_until([&] { return std::popcount(table.bitmap()) == 32; });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  switch (which) {
    case Parked::Condvar: {
      std::atomic<bool> go{false};
      std::thread live([&] { EXPECT_TRUE(must(cv->wait_for([&] { return go.load(); }, deadline_after(ms(120'000))))); });
      // One bit left is not enough: the last dead slot may still be set
      // while the live waiter's claim is taking the others back. Wait for
      // the live waiter's own slot.
      wait_until([&] {
        const uint64_t bits = table.bitmap();
        return std::popcount(bits) == 1 &&
               table.slot_owner(static_cast<uint32_t>(std::countr_zero(bits))) == static_cast<uint32_t>(::getpid());
      });
      go = true;
      EXPECT_EQ(cv->notify_one(), 1u);
      live.join();
      break;
    }
    case Parked::RwLock:
      EXPECT_EQ(must(lock->read_for(ms(20))), Take::TimedOut);
      lock->release_write();
      break;
    case Parked::Semaphore: EXPECT_EQ(must(sem->acquire_for(ms(20))), Take::TimedOut); break;
  }
  // Bounded waits park in slices, giving their slot back between two: a
  // waiter killed between slices leaves a free slot, and dead slots are only
  // reclaimed once the table is full. Either way every slot can be had.
  std::vector<uint32_t> claimed;
  for (int k = 0; k < 32; ++k) claimed.push_back(must(table.claim_slot(1)));
  for (uint32_t i : claimed) table.free_slot(i);
  EXPECT_EQ(table.bitmap(), 0u);
}

// ================================================================ killed builders

// A builder killed mid-build leaves its marker behind; the next constructor
// of every class still succeeds once the marker has gone stale.
TEST(KilledBuilders, EveryConstructorGetsPastALeftMarker) {
  ScratchDir dir;
  for (const char* name : {"l.rwlock.bin", "c.waker.bin", "s.count.bin", "n.notify.bin"}) {
    std::ofstream(dir.file(std::string(name) + ".building")) << ::getppid();  // a live builder's
    std::ofstream(dir.file(std::string(name) + ".staging.999999.0")) << "half";
  }
  // Each waits out its bound, then takes the marker for stale.
  constexpr uint64_t kBoundNs = 40'000'000;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ok += RwLock::create_or_attach(dir.file("l"), kBoundNs).ok(); });
  threads.emplace_back([&] { ok += Condvar::create_or_attach(dir.file("c"), kBoundNs).ok(); });
  threads.emplace_back([&] { ok += Semaphore::create_or_attach(dir.file("s"), 1, 1, kBoundNs).ok(); });
  threads.emplace_back([&] { ok += NotifierSet::create_or_attach(dir.file("n"), kBoundNs).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// Whether process `pid` maps the file at `path`.
bool maps(pid_t pid, const std::string& path) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(f, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  }
  return false;
}

// A constructor refused at a later file for a reason of its own (its
// process ran out of descriptors) while another constructor had attached
// the files it made: that one goes on to hold a semaphore on them, so they
// stay. Were they removed, every later handle would make its own files and
// share nothing with it (here: take the permit it holds).
TEST(SideFiles, ARefusedMakerLeavesTheFilesAnotherConstructorAttached) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // A builder of the ledger at work (a live pid in its marker): both
  // constructors wait at that file with the others attached.
  const std::string marker = path + ".holders.bin.building";
  std::ofstream(marker) << ::getpid();
  constexpr uint64_t kBoundNs = 60'000'000'000;
  SharedBlock<std::atomic<int>> maker;
  SharedBlock<std::atomic<int>> other;
  auto construct = [&](std::atomic<int>& said, bool hold) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    auto sem = Semaphore::create_or_attach(path, 1, 1, kBoundNs);
    said.store(!sem ? 2 : (hold && sem->try_acquire()) ? 1 : 3);
    if (hold && sem) {
      const pid_t parent = ::getppid();
      testing::wait_till([parent] { return ::getppid() != parent; });
    }
    ::_exit(0);
  };
  const pid_t first = construct(*maker, false);
  testing::KilledAtEnd first_guard(first);
  ASSERT_TRUE(testing::wait_till([&] { return std::filesystem::exists(path + ".waiters.bin"); }));
  const pid_t second = construct(*other, true);
  testing::KilledAtEnd second_guard(second);
  ASSERT_TRUE(testing::wait_till([&] { return maps(second, path + ".waiters.bin"); }));
  const rlimit none{0, 0};
  ASSERT_EQ(::prlimit(first, RLIMIT_NOFILE, &none, nullptr), 0);
  ASSERT_TRUE(testing::wait_till([&] { return maker->load() != 0; }));
  ASSERT_EQ(maker->load(), 2) << "the first constructor was not refused";
  ASSERT_EQ(::waitpid(std::exchange(first_guard.pid, 0), nullptr, 0), first);
  std::filesystem::remove(marker);
  ASSERT_TRUE(testing::wait_till([&] { return other->load() != 0; }));
  ASSERT_EQ(other->load(), 1);
  Semaphore later = must(Semaphore::create_or_attach(path, 1, 1));
  EXPECT_EQ(later.available(), 0u);
  EXPECT_FALSE(later.try_acquire()) << "a second permit of a one-permit semaphore";
}

// ================================================================ calls inside a reset-gated file

// A file a reset rewrites in place, as the gate sees it: the count of calls
// inside at 0, the resetter word at 4, and the ledger beside it.
struct GatedFile {
  ScratchDir dir;
  std::string path = dir.file("gated");
  std::optional<testing::MappedFile> file;
  GatedFile() {
    std::ofstream(path, std::ios::binary) << std::string(64, '\0');
    file.emplace(path);
  }
  uint32_t& inside() { return reinterpret_cast<uint32_t*>(file->base())[0]; }
  uint32_t& resetter() { return reinterpret_cast<uint32_t*>(file->base())[1]; }
  uint32_t count() { return std::atomic_ref<uint32_t>(inside()).load(); }
  Result<ResetGate::Inside, IoFailure> enter(ResetGate& gate) {
    return gate.enter(inside(), resetter(), -1, nullptr, [] { return FinishReset(); });
  }
  // Every place of the ledger counts one call of `pid`, and the word shows
  // them all: as many processes killed (or still) inside as it has places.
  void every_place_counts_for(pid_t pid) {
    testing::MappedFile ledger(path + ".holders.bin");
    auto* words = reinterpret_cast<uint64_t*>(ledger.base() + sizeof(HoldLedgerHeader));
    for (uint32_t slot = 0; slot < HoldLedger::kSlots; ++slot)
      std::atomic_ref<uint64_t>(words[slot]).store((uint64_t{static_cast<uint32_t>(pid)} << 32) | 1);
    std::atomic_ref<uint32_t>(inside()).store(HoldLedger::kSlots);
  }
  // A process gets inside a call through a gate of its own (waits bounded
  // by `bound_ns`) and is killed there.
  void kill_one_inside(uint64_t bound_ns) {
    SharedBlock<std::atomic<int>> entered;
    const pid_t child = ::fork();
    if (child == 0) {
      ResetGate mine = ResetGate::beside(path, bound_ns);
      auto in = enter(mine);
      entered->store(in ? 1 : 2);
      for (;;) ::pause();  // killed inside
    }
    testing::KilledAtEnd guard(child);
    ASSERT_TRUE(testing::wait_till([&] { return entered->load() != 0; }));
    ASSERT_EQ(entered->load(), 1) << "the child's call was refused";
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(std::exchange(guard.pid, 0), nullptr, 0), child);
  }
};

// Every place of the ledger counts a call of a process killed inside, and
// one more process is killed inside a call: the newcomer's call took a
// place of the dead (it never runs unrecorded), so with no caller alive a
// reset finds every call gone and proceeds.
TEST(CallsInside, CallsOfProcessesKilledInsideNeverHoldAResetBackForGood) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 2'000'000'000);
  gated.every_place_counts_for(testing::gone_pid());
  ASSERT_NO_FATAL_FAILURE(gated.kill_one_inside(2'000'000'000));
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns())) << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// The word shows calls that no place of the ledger counts: a damaged file,
// or calls of a process of the previous release that ran unrecorded and
// were killed inside. No process is inside, so once its bound has passed a
// reset takes off what nothing counts and proceeds, whatever else it takes
// back on the way (a call killed inside), and the gate works after.
struct Uncounted {
  const char* name;
  uint32_t excess;
  bool killed_inside;
};

void PrintTo(const Uncounted& u, std::ostream* os) { *os << u.name; }

class DamagedCount : public ::testing::TestWithParam<Uncounted> {};
INSTANTIATE_TEST_SUITE_P(CallsInside, DamagedCount,
                         ::testing::Values(Uncounted{"ACallNoPlaceCounts", 1, false},
                                           Uncounted{"WrappedBelowZero", UINT32_MAX, false},
                                           Uncounted{"BesideACallKilledInside", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DamagedCount, HoldsAResetBackOnlyForItsBound) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  if (GetParam().killed_inside) {
    ASSERT_NO_FATAL_FAILURE(gated.kill_one_inside(30'000'000));
  }
  std::atomic_ref<uint32_t>(gated.inside()).fetch_add(GetParam().excess);
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
  {
    auto in = gated.enter(gate);
    ASSERT_TRUE(in.ok()) << in.error().display();
    EXPECT_EQ(gated.count(), 1u);
  }
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()));
}

// A live call inside (a process stopped there) beside a damaged count: the
// reset still waits for it and gives up at its bound, the call's count kept
// on the word and its place in the ledger; once the call has left, a reset
// proceeds.
TEST(CallsInside, ALiveCallBesideADamagedCountStillHoldsAResetBackTillItLeaves) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  const pid_t child = ::fork();
  if (child == 0) {
    ResetGate mine = ResetGate::beside(gated.path, 30'000'000);
    {
      auto in = gated.enter(mine);
      if (!in) ::_exit(1);
      ::raise(SIGSTOP);  // stopped inside
    }
    ::_exit(0);
  }
  testing::KilledAtEnd guard(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the child never got inside";
  std::atomic_ref<uint32_t>(gated.inside()).fetch_add(4);
  EXPECT_FALSE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << "a reset went ahead under a live call";
  EXPECT_GE(gated.count(), 1u) << "the live call's count was taken off";
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{static_cast<uint32_t>(child)});
  ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// Every place counts a call of a live process: a call waits for one within
// its bound and ends in TimedOut, never counted in, rather than run with
// nothing to find it by. Once a place comes free it gets in, and it holds
// that place only while it is inside.
TEST(CallsInside, ACallThatFindsEveryPlaceLiveWaitsForOneAndNeverRunsUnrecorded) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  const pid_t live = ::fork();
  if (live == 0) {
    for (;;) ::pause();
  }
  testing::KilledAtEnd guard(live);
  gated.every_place_counts_for(live);
  auto refused = gated.enter(gate);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(gated.count(), HoldLedger::kSlots) << "a call that did not run is counted";
  {
    testing::MappedFile ledger(gated.path + ".holders.bin");
    std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(ledger.base() + sizeof(HoldLedgerHeader))[7]).store(0);
    std::atomic_ref<uint32_t>(gated.inside()).fetch_sub(1);
  }
  {
    auto in = gated.enter(gate);
    ASSERT_TRUE(in.ok()) << in.error().display();
    EXPECT_EQ(gated.count(), HoldLedger::kSlots);
    const auto claims = ledger_claims(gated.path + ".holders.bin", 1);
    EXPECT_EQ(std::count(claims.begin(), claims.end(), static_cast<uint32_t>(::getpid())), 1);
  }
  const auto claims = ledger_claims(gated.path + ".holders.bin", 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), static_cast<uint32_t>(::getpid())), 0)
      << "the place outlived the call";
  EXPECT_EQ(gated.count(), HoldLedger::kSlots - 1);
}

// A live call stopped inside through a gate of its own: the child's pid.
pid_t stopped_inside(GatedFile& gated, uint64_t bound_ns) {
  const pid_t child = ::fork();
  if (child == 0) {
    ResetGate mine = ResetGate::beside(gated.path, bound_ns);
    {
      auto in = gated.enter(mine);
      if (!in) ::_exit(1);
      ::raise(SIGSTOP);  // stopped inside
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status)) << "the child never got inside";
  return child;
}

// Places of processes killed at the edge of a call, as each release leaves
// them: counted in the place and not on the word (the previous release,
// killed between its two steps either way), or under way in the place
// (this release) with the call on the word or not, or counted in both.
struct DeadCall {
  const char* name;
  uint64_t (*word)(uint32_t pid);
  uint32_t on_word;  // what each such call adds to the file's word
};

uint64_t under_way_word(uint32_t pid, uint64_t count) {
  LedgerWord w = LedgerWord::of(LedgerWord::empty(pid));
  w.under_way = 1;
  w.count = count;
  return w.word();
}

class DeadCallPlaces : public ::testing::TestWithParam<DeadCall> {};
INSTANTIATE_TEST_SUITE_P(
    CallsInside, DeadCallPlaces,
    ::testing::Values(DeadCall{"PreviousReleaseCountedOffTheWord",
                               [](uint32_t pid) { return (uint64_t{pid} << 32) | 1; }, 0},
                      DeadCall{"UnderWayOffTheWord", [](uint32_t pid) { return under_way_word(pid, 0); }, 0},
                      DeadCall{"UnderWayOnTheWord", [](uint32_t pid) { return under_way_word(pid, 0); }, 1},
                      DeadCall{"CountedOnTheWord",
                               [](uint32_t pid) {
                                 LedgerWord w = LedgerWord::of(LedgerWord::empty(pid));
                                 w.count = 1;
                                 return w.word();
                               },
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

// 255 places of processes that are gone each count one call, as a kill at
// the edge of a call leaves them, and one live caller is stopped inside: a
// newcomer's call takes one of the dead places back and goes in. Once the
// live call has left, a reset finds no call inside and no place held.
TEST_P(DeadCallPlaces, ANewcomerGetsInBesideALiveCallStoppedInside) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 200'000'000);
  const pid_t live = stopped_inside(gated, 200'000'000);
  testing::KilledAtEnd guard(live);
  if (HasFailure()) return;
  static uint64_t (*word)(uint32_t) = nullptr;
  word = GetParam().word;
  const uint32_t dead =
      fill_free_places(gated.path + ".holders.bin", 1, [](uint32_t) { return word(static_cast<uint32_t>(testing::gone_pid())); });
  ASSERT_EQ(dead, HoldLedger::kSlots - 1);
  std::atomic_ref<uint32_t>(gated.inside()).fetch_add(dead * GetParam().on_word);
  {
    auto in = gated.enter(gate);
    ASSERT_TRUE(in.ok()) << in.error().display();
    EXPECT_EQ(gated.count(), 2u) << "the dead calls are still on the word, or the live one was taken off";
    auto claims = ledger_claims(gated.path + ".holders.bin", 1);
    std::sort(claims.begin(), claims.end());
    std::vector<uint32_t> both{static_cast<uint32_t>(live), static_cast<uint32_t>(::getpid())};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(claims, both) << "places of the dead are kept";
  }
  ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// Every place counts a call of a process that is gone, as the kill left it,
// and no caller is alive: a reset takes every place back and goes on,
// whatever the word shows.
TEST_P(DeadCallPlaces, AResetTakesEveryOneBack) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 200'000'000);
  static uint64_t (*word)(uint32_t) = nullptr;
  word = GetParam().word;
  ASSERT_EQ(fill_free_places(gated.path + ".holders.bin", 1,
                             [](uint32_t) { return word(static_cast<uint32_t>(testing::gone_pid())); }),
            HoldLedger::kSlots);
  std::atomic_ref<uint32_t>(gated.inside()).store(HoldLedger::kSlots * GetParam().on_word);
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// A caller killed at each step of counting a call in or out, beside a live
// caller stopped inside, with every other place held by processes gone:
// a newcomer gets in, and the word never loses the live call nor keeps the
// dead one.
class CallKilledAtStep : public ::testing::TestWithParam<calls_inside::testing::Step> {};
std::string step_name(calls_inside::testing::Step step) {
  switch (step) {
    case calls_inside::testing::Step::Entering: return "Entering";
    case calls_inside::testing::Step::Entered: return "Entered";
    case calls_inside::testing::Step::Leaving: return "Leaving";
    case calls_inside::testing::Step::Left: return "Left";
  }
  return "";
}
INSTANTIATE_TEST_SUITE_P(CallsInside, CallKilledAtStep,
                         ::testing::Values(calls_inside::testing::Step::Entering, calls_inside::testing::Step::Entered,
                                           calls_inside::testing::Step::Leaving, calls_inside::testing::Step::Left),
                         [](const auto& info) { return step_name(info.param); });

int g_call_step = 0;

TEST_P(CallKilledAtStep, LeavesNothingThatKeepsANewcomerOutOrALiveCallOff) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 200'000'000);
  const pid_t live = stopped_inside(gated, 200'000'000);
  testing::KilledAtEnd guard(live);
  if (HasFailure()) return;
  g_call_step = static_cast<int>(GetParam());
  const pid_t killed = ::fork();
  if (killed == 0) {
    calls_inside::testing::set_step_hook([](int step) {
      if (step == g_call_step) ::kill(::getpid(), SIGKILL);
    });
    ResetGate mine = ResetGate::beside(gated.path, 200'000'000);
    { auto in = gated.enter(mine); }
    ::_exit(2);  // never here: the hook kills first
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach its step";
  ASSERT_EQ(fill_free_places(gated.path + ".holders.bin", 1,
                             [](uint32_t) { return (uint64_t{static_cast<uint32_t>(testing::gone_pid())} << 32) | 1; }),
            HoldLedger::kSlots - 2);
  {
    auto in = gated.enter(gate);
    ASSERT_TRUE(in.ok()) << in.error().display();
    EXPECT_EQ(gated.count(), 2u);
  }
  EXPECT_EQ(gated.count(), 1u) << "the live call was taken off, or the dead one kept";
  ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  EXPECT_TRUE(gate.calls_left(gated.inside(), gated.resetter(), false, gate.bound_ns()))
      << gated.count() << " calls left inside";
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// A child forked while a call is inside (from a signal handler, say) gets a
// copy of the call's count; its going counts nothing out. Counted out there
// too, the file's word would show no call while the parent's is inside (a
// reset would go ahead under it), and wrap when that call left.
TEST(CallsInside, AForkedCopyOfACallCountsNothingOut) {
  GatedFile gated;
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  {
    auto in = gated.enter(gate);
    ASSERT_TRUE(in.ok()) << in.error().display();
    const pid_t child = ::fork();
    if (child == 0) {
      { ResetGate::Inside copy = std::move(in).value(); }
      ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(gated.count(), 1u) << "the child counted the parent's call out";
    const auto claims = ledger_claims(gated.path + ".holders.bin", 1);
    EXPECT_EQ(claims, std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
  }
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(ledger_claims(gated.path + ".holders.bin", 1), std::vector<uint32_t>{});
}

// A file at the ledger's name that is no ledger of these calls (a user's
// file, a semaphore's or a lock's ledger at the same path) refuses every
// call, counts nothing, and is left byte for byte.
struct TakenName {
  const char* name;
  void (*take)(const std::string& path);
};

class CallsLedgerTaken : public ::testing::TestWithParam<TakenName> {};
INSTANTIATE_TEST_SUITE_P(
    By, CallsLedgerTaken,
    ::testing::Values(
        TakenName{"notes",
                  [](const std::string& path) { std::ofstream(path + ".holders.bin") << "a note of the user's\n"; }},
        TakenName{"semaphore",
                  [](const std::string& path) { (void)must(Semaphore::create_or_attach(path, 1, 1)); }},
        TakenName{"lock", [](const std::string& path) { (void)must(RwLock::create_or_attach(path)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(CallsLedgerTaken, EveryCallIsRefusedAndTheFileKept) {
  GatedFile gated;
  GetParam().take(gated.path);
  auto read = [&] {
    std::ifstream f(gated.path + ".holders.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string before = read();
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  auto in = gated.enter(gate);
  ASSERT_FALSE(in.ok()) << "a call ran with nothing to find it by, were it killed inside";
  EXPECT_EQ(in.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(gated.count(), 0u);
  EXPECT_EQ(read(), before);
}

// A ledger of the previous release records no use: the first owner that
// attaches it takes it (a semaphore reopened here), and it is that owner's
// from then on, refused to the calls of a reset-gated file at the same path.
TEST(CallsInside, ALedgerOfThePreviousReleaseIsTakenByItsFirstOwner) {
  GatedFile gated;
  const std::string ledger = gated.path + ".holders.bin";
  (void)must(Semaphore::create_or_attach(gated.path, 1, 1));
  auto use = [&] {
    testing::MappedFile file(ledger);
    return std::atomic_ref<uint32_t>(reinterpret_cast<HoldLedgerHeader*>(file.base())->use).load();
  };
  {
    testing::MappedFile file(ledger);
    std::atomic_ref<uint32_t>(reinterpret_cast<HoldLedgerHeader*>(file.base())->use).store(0);
  }
  Semaphore sem = must(Semaphore::open(gated.path, 1));
  EXPECT_EQ(use(), static_cast<uint32_t>(LedgerUse::Permits));
  ResetGate gate = ResetGate::beside(gated.path, 30'000'000);
  EXPECT_FALSE(gated.enter(gate).ok());
  ASSERT_TRUE(sem.try_acquire());
  EXPECT_TRUE(sem.release());
}

}  // namespace
}  // namespace qz
