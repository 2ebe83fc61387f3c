// The cells: the shared atomic, the versioned cell, the compute-once value,
// the rate limiter and the clock values; their files, their damaged files,
// and their races across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/cells/atomic.h"
#include "shared/cells/cell.h"
#include "shared/cells/clocks.h"
#include "shared/cells/lazy_value.h"
#include "shared/cells/rate_limiter.h"
#include "shared/services/printed_form.h"
#include "shared/services/typed_cell.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using namespace qz::cells;
using qz::testing::gone_pid;
using qz::testing::MappedFile;
using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;

namespace {

constexpr uint64_t kShortBoundNs = 30'000'000;  // 30 ms
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

template <class R>
std::string printed_error(const R& r) {
  return r.ok() ? std::string("ok") : printed_form(r.error());
}

// ================================================================ Atomic

TEST(Atomic, OperationsAnswerTheValueBeforeAndWrap) {
  ScratchDir dir;
  auto a = SharedAtomic::create_or_attach(dir.file("a"), 0);
  ASSERT_TRUE(a.ok()) << printed_error(a);
  const auto o = MemoryOrder::SeqCst;
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t (*op)(SharedAtomic&);
    uint64_t answer;
    uint64_t after;
  } cases[] = {
      {"add wraps to zero", kMax, [](SharedAtomic& x) { return x.fetch_add(1, MemoryOrder::SeqCst); }, kMax, 0},
      {"sub wraps to the top", 0, [](SharedAtomic& x) { return x.fetch_sub(1, MemoryOrder::Relaxed); }, 0, kMax},
      {"or", 0b1010, [](SharedAtomic& x) { return x.fetch_or(0b0101, MemoryOrder::Release); }, 0b1010, 0b1111},
      {"and", 0b1110, [](SharedAtomic& x) { return x.fetch_and(0b0111, MemoryOrder::Acquire); }, 0b1110, 0b0110},
      {"xor", 0b1100, [](SharedAtomic& x) { return x.fetch_xor(0b1010, MemoryOrder::AcqRel); }, 0b1100, 0b0110},
      {"swap", 5, [](SharedAtomic& x) { return x.swap(9, MemoryOrder::SeqCst); }, 5, 9},
      {"cas hit", 7, [](SharedAtomic& x) { return x.compare_exchange(7, 9, MemoryOrder::Relaxed); }, 7, 9},
      {"cas miss", 8, [](SharedAtomic& x) { return x.compare_exchange(7, 9, MemoryOrder::Release); }, 8, 8},
      {"many of none", 42, [](SharedAtomic& x) { return x.fetch_add_many(0, 1, MemoryOrder::SeqCst).first; }, 0, 42},
      {"many", 10, [](SharedAtomic& x) { return x.fetch_add_many(3, 2, MemoryOrder::Relaxed).first; }, 10, 16},
  };
  for (const Case& c : cases) {
    a->store(c.start, o);
    EXPECT_EQ(c.op(*a), c.answer) << c.what;
    EXPECT_EQ(a->load(MemoryOrder::Acquire), c.after) << c.what;
  }
}

// An interrupt that counts its looks and answers true at the look named.
struct CountingInterrupt final : WaitInterrupt {
  uint64_t looks = 0;
  uint64_t stop_at = 0;  // 0: never
  bool interrupted() noexcept override { return ++looks == stop_at; }
};

// A long run looks at its interrupt between runs of adds, never after the
// last add, and stops where it answers true with the adds made kept: even a
// run of 2^64 - 1 adds ends.
TEST(Atomic, ALongRunLooksAtItsInterruptBetweenRunsAndKeepsTheAddsMade) {
  ScratchDir dir;
  auto a = SharedAtomic::create_or_attach(dir.file("a"), 100);
  ASSERT_TRUE(a.ok()) << printed_error(a);
  constexpr uint64_t kRun = SharedAtomic::kAddsPerLook;
  struct Case {
    const char* what;
    uint64_t count;
    uint64_t stop_at;
    uint64_t made;
    uint64_t looks;
  } cases[] = {
      {"one run", kRun, 0, kRun, 0},
      {"one run and one add", kRun + 1, 0, kRun + 1, 0},
      {"three runs and some", 3 * kRun + 7, 0, 3 * kRun + 7, 3},
      {"stopped at the second look", 3 * kRun + 7, 2, 2 * kRun + 1, 2},
      {"without end", kMax, 1, kRun + 1, 1},
  };
  for (const Case& c : cases) {
    a->store(100, MemoryOrder::SeqCst);
    CountingInterrupt interrupt;
    interrupt.stop_at = c.stop_at;
    const auto run = a->fetch_add_many(c.count, 3, MemoryOrder::Relaxed, &interrupt);
    EXPECT_EQ(run.first, 100u) << c.what;
    EXPECT_EQ(run.made, c.made) << c.what;
    EXPECT_EQ(interrupt.looks, c.looks) << c.what;
    EXPECT_EQ(a->load(MemoryOrder::SeqCst), 100 + 3 * c.made) << c.what;
  }
}

TEST(Atomic, OrdersParseExactlyAndLoadsAndStoresRefuseWhatTheyCannotBe) {
  EXPECT_EQ(parse_memory_order("acq_rel").value(), MemoryOrder::AcqRel);
  auto bad = parse_memory_order("Relaxed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "Relaxed is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst");
  EXPECT_EQ(refuse_load_order(MemoryOrder::Release)->text, "there is no release load; use relaxed, acquire or seq_cst");
  EXPECT_EQ(refuse_load_order(MemoryOrder::AcqRel)->text, "there is no acq_rel load; use relaxed, acquire or seq_cst");
  EXPECT_EQ(refuse_store_order(MemoryOrder::Acquire)->text,
            "there is no acquire store; use relaxed, release or seq_cst");
  EXPECT_FALSE(refuse_load_order(MemoryOrder::Acquire));
  EXPECT_FALSE(refuse_store_order(MemoryOrder::Release));
}

TEST(Atomic, AttachingKeepsTheValueAndRefusesOtherCells) {
  ScratchDir dir;
  {
    auto a = SharedAtomic::create_or_attach(dir.file("a"), 5);
    ASSERT_TRUE(a.ok());
    a->store(11, MemoryOrder::SeqCst);
  }
  auto again = SharedAtomic::create_or_attach(dir.file("a"), 99);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->load(MemoryOrder::SeqCst), 11u);
  EXPECT_EQ(SharedAtomic::open(dir.file("a"))->load(MemoryOrder::SeqCst), 11u);
  ASSERT_TRUE(TypedCellHeader::create_or_attach(dir.file("narrow"), CellWidth::U32, 3).ok());
  EXPECT_EQ(printed_error(SharedAtomic::create_or_attach(dir.file("narrow"), 0)), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedAtomic::open(dir.file("narrow"))), "LayoutMismatch");
  qz::testing::write_file(dir.file("short"), std::string(32, '\x01'));
  EXPECT_EQ(printed_error(SharedAtomic::create_or_attach(dir.file("short"), 0)), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedAtomic::open(dir.file("short"))), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedAtomic::open(dir.file("missing"))), "IoError(NotFound)");
}

TEST(Atomic, ProcessesAndThreadsAddToAnExactTotal) {
  ScratchDir dir;
  const std::string path = dir.file("a");
  ASSERT_TRUE(SharedAtomic::create_or_attach(path, 0).ok());
  constexpr int kProcesses = 4, kThreads = 4, kAdds = 20'000;
  const int good = run_forked(kProcesses, [&](int) {
    auto a = SharedAtomic::open(path);
    if (!a.ok()) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kAdds; ++i) {
          if (t % 2 == 0) a->fetch_add(1, MemoryOrder::Relaxed);
          else a->fetch_add_many(1, 1, MemoryOrder::AcqRel);
        }
      });
    for (auto& th : threads) th.join();
    return true;
  });
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(SharedAtomic::open(path)->load(MemoryOrder::SeqCst), uint64_t{kProcesses} * kThreads * kAdds);
}

// ================================================================ Cell

// A value whose bytes are all `b`: a reader that sees two different bytes
// saw a torn copy.
std::vector<uint8_t> uniform(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
bool is_uniform(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b != v[0]) return false;
  return true;
}

TEST(Cell, SizesVersionsAndLayoutChecks) {
  ScratchDir dir;
  for (uint64_t bad : {uint64_t{0}, uint64_t{53}}) {
    EXPECT_EQ(printed_error(SharedCell::create_or_attach(dir.file("bad"), bad)), "PayloadTooLarge") << bad;
    EXPECT_EQ(printed_error(SharedCell::open(dir.file("bad"), bad)), "PayloadTooLarge") << bad;
  }
  EXPECT_TRUE(dir.entries().empty()) << "a refused size touches no file";
  auto c = SharedCell::create_or_attach(dir.file("c"), 52);
  ASSERT_TRUE(c.ok()) << printed_error(c);
  std::vector<uint8_t> out(52, 0xEE);
  ASSERT_TRUE(c->get(out.data(), nullptr));
  EXPECT_EQ(out, uniform(52, 0));
  EXPECT_EQ(c->version(), 0u);
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c->set(uniform(52, static_cast<uint8_t>(i)).data(), nullptr));
    EXPECT_EQ(c->version(), 2 * i);
  }
  ASSERT_TRUE(c->get(out.data(), nullptr));
  EXPECT_EQ(out, uniform(52, 3));
  EXPECT_TRUE(c->flush().ok());
  EXPECT_EQ(printed_error(SharedCell::create_or_attach(dir.file("c"), 16)), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedCell::open(dir.file("c"), 16)), "LayoutMismatch");
  qz::testing::write_file(dir.file("short"), std::string(100, '\x01'));
  EXPECT_EQ(printed_error(SharedCell::create_or_attach(dir.file("short"), 8)), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedCell::open(dir.file("short"), 8)), "LayoutMismatch");
  EXPECT_EQ(printed_error(SharedCell::open(dir.file("missing"), 8)), "IoError(NotFound)");
}

// A writer that died inside, left as each phase of a write leaves the file:
// while copying the value into the spare (the value is whole), and while
// copying the new value in (the spare is whole). The next reader and the
// next writer both find the value of the last completed write.
TEST(Cell, AWriterThatDiedInsideIsUndone) {
  ScratchDir dir;
  const int32_t dead = gone_pid();
  for (auto act : {arrays::owner::Act::Claim, arrays::owner::Act::Write}) {
    for (bool reader_first : {true, false}) {
      const std::string path = dir.file(std::string("c") + (act == arrays::owner::Act::Claim ? "claim" : "write") +
                                        (reader_first ? "r" : "w"));
      auto c = SharedCell::create_or_attach(path, 20);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c->set(uniform(20, 7).data(), nullptr));
      {
        MappedFile f(path);
        auto* h = reinterpret_cast<CellHeader*>(f.base());
        h->version = 3;
        h->owner = arrays::owner::make(act, dead);
        if (act == arrays::owner::Act::Claim) {
          std::memset(h->spare, 0x55, 10);  // a spare copy cut short
        } else {
          std::memset(h->spare, 7, 20);
          std::memset(h->value, 9, 11);  // a new value cut short
        }
      }
      std::vector<uint8_t> out(20);
      if (reader_first) {
        ASSERT_TRUE(c->get(out.data(), nullptr));
        EXPECT_EQ(out, uniform(20, 7)) << "the dead write is lost whole";
        EXPECT_EQ(c->version(), 4u);
      }
      ASSERT_TRUE(c->set(uniform(20, 8).data(), nullptr));
      EXPECT_EQ(c->version(), 6u);
      ASSERT_TRUE(c->get(out.data(), nullptr));
      EXPECT_EQ(out, uniform(20, 8));
    }
  }
}

TEST(Cell, ALiveWriterInsidePastTheBoundFailsTheCall) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  auto c = SharedCell::create_or_attach(path, 8, kShortBoundNs);
  ASSERT_TRUE(c.ok());
  {
    MappedFile f(path);
    auto* h = reinterpret_cast<CellHeader*>(f.base());
    h->version = 1;
    h->owner = arrays::owner::make(arrays::owner::Act::Write, ::getpid());
  }
  std::vector<uint8_t> out(8);
  EXPECT_FALSE(c->get(out.data(), nullptr));
  EXPECT_FALSE(c->set(out.data(), nullptr));
  EXPECT_EQ(c->version(), 1u) << "nothing was stepped for a live writer";
}

TEST(Cell, ReadersNeverSeeAMixAcrossProcessesAndThreads) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  ASSERT_TRUE(SharedCell::create_or_attach(path, 52).ok());
  constexpr int kProcesses = 4, kThreads = 4, kSets = 2'000;
  const int good = run_forked(kProcesses, [&](int p) {
    auto c = SharedCell::open(path, 52);
    if (!c.ok()) return false;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, p, t] {
        std::vector<uint8_t> out(52);
        const auto mine = uniform(52, static_cast<uint8_t>(1 + p * kThreads + t));
        for (int i = 0; i < kSets; ++i) {
          if (!c->set(mine.data(), nullptr) || !c->get(out.data(), nullptr) || !is_uniform(out)) torn = true;
        }
      });
    for (auto& th : threads) th.join();
    return !torn.load();
  });
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(SharedCell::open(path, 52)->version(), uint32_t{2} * kProcesses * kThreads * kSets);
}

TEST(Cell, KilledWritersLeaveWholeValues) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  auto c = SharedCell::create_or_attach(path, 52);
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> out(52);
  for (int round = 0; round < 20; ++round) {
    SharedBlock<std::atomic<uint64_t>> sets;
    const pid_t child = ::fork();
    if (child == 0) {
      auto mine = SharedCell::open(path, 52);
      for (uint8_t b = 1;; b = static_cast<uint8_t>(b % 250 + 1)) {
        mine->set(uniform(52, b).data(), nullptr);
        sets->fetch_add(1);
      }
    }
    while (sets->load() < 1000u + static_cast<uint64_t>(round) * 37) qz::testing::idle_for_peer();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);  // reaped, so nothing of it is left
    ASSERT_TRUE(c->get(out.data(), nullptr)) << "round " << round;
    EXPECT_TRUE(is_uniform(out)) << "round " << round;
    EXPECT_EQ(c->version() % 2, 0u);
    ASSERT_TRUE(c->set(uniform(52, 251).data(), nullptr));
    ASSERT_TRUE(c->get(out.data(), nullptr));
    EXPECT_EQ(out, uniform(52, 251));
  }
}

// ================================================================ LazyValue

TEST(LazyValue, ClaimPublishGetAndTheFilesChecks) {
  ScratchDir dir;
  EXPECT_EQ(printed_error(LazyValue::create_or_attach(dir.file("v"), 57)), "PayloadTooLarge");
  EXPECT_EQ(printed_error(LazyValue::open(dir.file("v"), 0)), "PayloadTooLarge");
  auto v = LazyValue::create_or_attach(dir.file("v"), 8);
  ASSERT_TRUE(v.ok());
  std::vector<uint8_t> out(8);
  EXPECT_FALSE(v->get(out.data()));
  EXPECT_FALSE(v->ready());
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(v->publish(value, 100)) << "nothing claimed";
  EXPECT_TRUE(v->claim(::getpid()));
  EXPECT_FALSE(v->claim(::getpid())) << "claimed by a live process";
  EXPECT_FALSE(v->publish(value, 100)) << "another pid";
  EXPECT_TRUE(v->publish(value, ::getpid()));
  EXPECT_FALSE(v->publish(value, ::getpid())) << "published once";
  EXPECT_FALSE(v->claim(::getpid()));
  ASSERT_TRUE(v->get(out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), value, 8));
  EXPECT_EQ(LazyValue::refuse_pid(0)->text, "pid 0 names no process");
  EXPECT_EQ(v->refuse_value(3)->text, "the value must be exactly 8 bytes");
  EXPECT_EQ(printed_error(LazyValue::create_or_attach(dir.file("v"), 16)), "LayoutMismatch");
  EXPECT_EQ(printed_error(LazyValue::open(dir.file("v"), 16)), "LayoutMismatch");
  EXPECT_EQ(printed_error(LazyValue::open(dir.file("missing"), 8)), "IoError(NotFound)");
}

TEST(LazyValue, ADeadClaimIsTakenOverAndEndsAWait) {
  ScratchDir dir;
  auto v = LazyValue::create_or_attach(dir.file("v"), 4);
  ASSERT_TRUE(v.ok());
  const int32_t dead = gone_pid();
  ASSERT_TRUE(v->claim(static_cast<uint32_t>(dead)));
  std::vector<uint8_t> out(4);
  const auto later = platform::add_seconds(platform::monotonic_now(), 60);
  auto w = v->wait(out.data(), later, nullptr, nullptr);
  EXPECT_EQ(printed_error(w), "ClaimantGone");
  EXPECT_FALSE(v->publish(out.data(), ::getpid()));
  EXPECT_TRUE(v->claim(::getpid())) << "the dead claim is taken over";
  const uint8_t value[4] = {9, 8, 7, 6};
  EXPECT_TRUE(v->publish(value, ::getpid()));
  w = v->wait(out.data(), later, nullptr, nullptr);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(0, std::memcmp(out.data(), value, 4));
}

namespace {
LazyValue* g_waited = nullptr;
pid_t g_claimant = 0;
const uint8_t kPublished[4] = {5, 6, 7, 8};
// The claimant publishes and ends between the waiter's reading of its claim
// and the waiter's look at its process.
void publish_and_end_the_claimant() {
  const pid_t claimant = std::exchange(g_claimant, 0);
  if (claimant == 0) return;
  EXPECT_TRUE(g_waited->publish(kPublished, static_cast<uint32_t>(claimant)));
  ::kill(claimant, SIGKILL);
  ::waitpid(claimant, nullptr, 0);
}
}  // namespace

TEST(LazyValue, AClaimantThatPublishedBeforeItEndedIsNotGone) {
  ScratchDir dir;
  auto v = LazyValue::create_or_attach(dir.file("v"), 4);
  ASSERT_TRUE(v.ok());
  const pid_t claimant = ::fork();
  if (claimant == 0) {
    ::pause();  // ended by the hook
    ::_exit(0);
  }
  ASSERT_TRUE(v->claim(static_cast<uint32_t>(claimant)));
  g_waited = &v.value();
  g_claimant = claimant;
  lazy_value_testing::set_probe_hook(&publish_and_end_the_claimant);
  std::vector<uint8_t> out(4);
  auto w = v->wait(out.data(), platform::add_seconds(platform::monotonic_now(), 60), nullptr, nullptr);
  lazy_value_testing::set_probe_hook(nullptr);
  publish_and_end_the_claimant();  // a hook never called still ends the child
  ASSERT_TRUE(w.ok()) << printed_error(w);
  EXPECT_EQ(0, std::memcmp(out.data(), kPublished, 4));
}

// A claimant whose computation failed gives its claim back: a waiter is
// told at once, and the next claim wins.
TEST(LazyValue, AnAbandonedClaimEndsAWaitAndIsClaimedAgain) {
  ScratchDir dir;
  auto v = LazyValue::create_or_attach(dir.file("v"), 4);
  ASSERT_TRUE(v.ok());
  const auto me = static_cast<uint32_t>(::getpid());
  EXPECT_FALSE(v->abandon(me)) << "nothing claimed";
  ASSERT_TRUE(v->claim(me));
  EXPECT_FALSE(v->abandon(me + 1)) << "another pid's claim";
  std::atomic<bool> waiting{false};
  std::string told;
  std::thread waiter([&] {
    std::vector<uint8_t> out(4);
    waiting = true;
    told = printed_error(v->wait(out.data(), platform::add_seconds(platform::monotonic_now(), 600), nullptr, nullptr));
  });
  while (!waiting.load()) qz::testing::idle_for_peer();
  EXPECT_TRUE(v->abandon(me));
  waiter.join();
  EXPECT_EQ(told, "ClaimAbandoned");
  EXPECT_FALSE(v->abandon(me)) << "given back once";
  EXPECT_FALSE(v->ready());
  const uint8_t value[4] = {4, 3, 2, 1};
  EXPECT_FALSE(v->publish(value, me)) << "an abandoned claim publishes nothing";
  ASSERT_TRUE(v->claim(me + 1));
  EXPECT_TRUE(v->publish(value, me + 1));
  EXPECT_FALSE(v->abandon(me + 1)) << "a published value stays";
  EXPECT_TRUE(v->ready());
}

// A claimant's publish and its abandon racing (two threads of the claimant):
// exactly one wins, and the value is ready exactly when the publish won.
TEST(LazyValue, APublishAndAnAbandonOfOneClaimNeverBothWin) {
  ScratchDir dir;
  const auto me = static_cast<uint32_t>(::getpid());
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int round = 0; round < 50; ++round) {
    auto v = LazyValue::create_or_attach(dir.file("r" + std::to_string(round)), 8);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->claim(me));
    std::atomic<int> ready{0};
    bool published = false, abandoned = false;
    std::thread publisher([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      published = v->publish(value, me);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    abandoned = v->abandon(me);
    publisher.join();
    EXPECT_NE(published, abandoned) << "round " << round;
    EXPECT_EQ(v->ready(), published);
  }
}

TEST(LazyValue, AWaitOnNobodyEndsAtItsDeadline) {
  ScratchDir dir;
  auto v = LazyValue::create_or_attach(dir.file("v"), 4);
  ASSERT_TRUE(v.ok());
  std::vector<uint8_t> out(4);
  platform::MonoTime soon = platform::monotonic_now();
  soon.nsec += 30'000'000;
  if (soon.nsec >= 1'000'000'000) soon.sec += 1, soon.nsec -= 1'000'000'000;
  EXPECT_EQ(printed_error(v->wait(out.data(), soon, nullptr, nullptr)), "TimedOut");
  ASSERT_TRUE(v->claim(::getpid()));
  EXPECT_EQ(printed_error(v->wait(out.data(), soon, nullptr, nullptr)), "TimedOut") << "a live claimant is waited for";
}

// Four processes race to claim; the winner dies before publishing; a later
// claim wins, publishes, and every waiter gets that value.
TEST(LazyValue, ARacedClaimWhoseWinnerDiesIsComputedByAnother) {
  ScratchDir dir;
  const std::string path = dir.file("v");
  ASSERT_TRUE(LazyValue::create_or_attach(path, 8).ok());
  SharedBlock<std::atomic<int>> winners;
  SharedBlock<std::atomic<int>> tried;
  std::vector<pid_t> racers;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto v = LazyValue::open(path, 8);
      const bool won = v->claim(::getpid());
      if (won) winners->fetch_add(1);
      tried->fetch_add(1);
      if (won) ::pause();  // killed before it publishes
      ::_exit(0);
    }
    racers.push_back(pid);
  }
  // Every racer has claimed or lost before the winner is killed: a racer
  // still to try once the winner is dead would rightly take its claim over.
  while (tried->load() < 4) qz::testing::idle_for_peer();
  for (pid_t pid : racers) ::kill(pid, SIGKILL);
  for (pid_t pid : racers) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(winners->load(), 1);
  const int good = run_forked(4, [&](int i) {
    auto v = LazyValue::open(path, 8);
    if (i == 0) {
      const uint64_t value = 0x1122334455667788;
      if (!v->claim(::getpid())) return false;
      return v->publish(reinterpret_cast<const uint8_t*>(&value), ::getpid());
    }
    uint64_t got = 0;
    for (;;) {
      auto w = v->wait(reinterpret_cast<uint8_t*>(&got), platform::add_seconds(platform::monotonic_now(), 60), nullptr,
                       nullptr);
      if (w.ok()) return got == 0x1122334455667788;
      if (w.error() != LazyWaitError(LazyWaitError::ClaimantGone)) return false;
      qz::testing::idle_for_peer();  // the dead claim is not taken over yet
    }
  });
  EXPECT_EQ(good, 4);
}

TEST(LazyValue, OneOfTwoPublishersOfOneClaimWins) {
  ScratchDir dir;
  auto v = LazyValue::create_or_attach(dir.file("v"), 56);
  ASSERT_TRUE(v.ok());
  for (int round = 0; round < 50; ++round) {
    const std::string path = dir.file("r" + std::to_string(round));
    auto r = LazyValue::create_or_attach(path, 56);
    ASSERT_TRUE(r->claim(::getpid()));
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        if (r->publish(uniform(56, static_cast<uint8_t>(t + 1)).data(), ::getpid())) won.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1);
    std::vector<uint8_t> out(56);
    ASSERT_TRUE(r->get(out.data()));
    EXPECT_TRUE(is_uniform(out));
  }
}

// ================================================================ RateLimiter

TEST(RateLimiter, RefillRule) {
  struct Case {
    uint32_t tokens, elapsed_us, rate, capacity, expected;
  } cases[] = {
      {0, 999'999, 1, 10, 0},               // the floor drops a part token
      {0, 1'000'000, 1, 10, 1},
      {3, 500'000, 4, 10, 5},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 7, 7},  // a huge product is capped
      {0xFFFFFFFFu, 1'000'000, 5, 0xFFFFFFFFu, 0xFFFFFFFFu},  // saturates
  };
  for (const Case& c : cases)
    EXPECT_EQ(refilled(c.tokens, c.elapsed_us, c.rate, c.capacity), c.expected)
        << c.tokens << " " << c.elapsed_us << " " << c.rate;
}

// A refill moves the stamp on by the time its whole tokens account for,
// rounded up; to now only when the bucket reaches its capacity.
TEST(RateLimiter, RefillMovesTheStampByWhatTheTokensAccountFor) {
  struct Case {
    const char* what;
    uint32_t tokens, stamp, now, rate, capacity;
    Refill expected;
  } cases[] = {
      {"one token of 1.9 ms", 0, 1000, 2900, 1000, 10, {1, 2000}},
      {"not a whole token yet", 0, 0, 999'999, 1, 10, {0, 0}},
      {"three at a third of a second", 0, 0, 1'000'000, 3, 10, {3, 1'000'000}},
      {"two thirds rounded up", 0, 0, 700'000, 3, 10, {2, 666'667}},
      {"a token a microsecond", 2, 0, 3, 1'000'000, 0xFFFFFFFFu, {5, 3}},
      {"across the stamp's wrap", 0, 0xFFFFFF00u, 0x300, 1000, 10, {1, 744}},
      {"full: the stamp goes to now", 8, 0, 5000, 1000, 10, {10, 5000}},
      {"exactly full", 9, 0, 1500, 1000, 10, {10, 1500}},
      {"a huge product is capped", 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 7, {7, 0xFFFFFFFFu}},
      // 999,999 a second: n tokens take n + n/999,999 us, and the rounding up
      // gives most of a microsecond away, more than 1/200 of 199 tokens
      {"199 at 999,999/s: not yet", 0, 0, 200, 999'999, 0xFFFFFFFFu, {0, 0}},
      {"200 at 999,999/s", 0, 0, 201, 999'999, 0xFFFFFFFFu, {200, 201}},
      {"one at 1.5 a microsecond: not yet", 0, 0, 1, 1'500'000, 0xFFFFFFFFu, {0, 0}},
      {"three at 1.5 a microsecond", 0, 0, 2, 1'500'000, 0xFFFFFFFFu, {3, 2}},
      {"full whatever it gives away", 5, 0, 10, 999'999, 10, {10, 10}},
  };
  for (const Case& c : cases) {
    const Refill r = refill(c.tokens, c.stamp, c.now, c.rate, c.capacity);
    EXPECT_EQ(r.tokens, c.expected.tokens) << c.what;
    EXPECT_EQ(r.stamp, c.expected.stamp) << c.what;
  }
}

namespace {

// The rules a take has followed: this one (every take refills first); the
// one before it, whose take from enough tokens keeps the stamp with no
// refill; and the first, which also sets the stamp to now on a refill,
// dropping the part of a token earned.
enum class Rule { kThis, kKeepsTheStamp, kStampToNow };

// A take as a process running an earlier rule makes it.
bool take_by_an_earlier_rule(std::atomic_ref<uint64_t> word, Rule rule, uint32_t n, uint32_t now, uint32_t rate,
                             uint32_t capacity) {
  uint64_t old = word.load();
  for (;;) {
    const uint32_t tokens = static_cast<uint32_t>(old);
    const uint32_t stamp = static_cast<uint32_t>(old >> 32);
    uint64_t next = (uint64_t{stamp} << 32) | (tokens - n);
    if (tokens < n) {
      Refill r = refill(tokens, stamp, now, rate, capacity);
      if (rule == Rule::kStampToNow) r.stamp = now;
      if (r.tokens < n) return false;
      next = (uint64_t{r.stamp} << 32) | (r.tokens - n);
    }
    if (word.compare_exchange_weak(old, next)) return true;
  }
}

// The most a stretch of takes granted beyond the rate over it: for each
// stretch from one take to a later one, the tokens granted less rate x its
// length, at the most. Counted in millionths of a token, to stay exact.
struct Stretches {
  int64_t least_start = std::numeric_limits<int64_t>::max();
  int64_t most = 0;

  static int64_t mark(uint64_t granted, uint64_t at_us, uint32_t rate) {
    return static_cast<int64_t>(granted * 1'000'000) - static_cast<int64_t>(at_us * rate);
  }
  // A stretch may start at a take made at `at_us` with `granted` before it.
  void start(uint64_t granted, uint64_t at_us, uint32_t rate) {
    least_start = std::min(least_start, mark(granted, at_us, rate));
  }
  // And end at one that left `granted`.
  void end(uint64_t granted, uint64_t at_us, uint32_t rate) {
    if (least_start != std::numeric_limits<int64_t>::max())
      most = std::max(most, mark(granted, at_us, rate) - least_start);
  }
  // No stretch counted from here on starts before this point.
  void forget() { least_start = std::numeric_limits<int64_t>::max(); }
  double tokens() const { return static_cast<double>(most) / 1e6; }
};

// A limiter driven through simulated time: the clock reading each take is
// given, counted in microseconds from the bucket's first stamp, and never
// goes back.
struct SimulatedBucket {
  ScratchDir dir;
  uint32_t capacity, rate;
  RateLimiter limiter;
  MappedFile file;
  uint32_t start;
  uint64_t granted = 0;
  Stretches any;        // every stretch
  Stretches this_rule;  // the stretches whose takes all follow this rule

  SimulatedBucket(uint32_t capacity, uint32_t rate)
      : capacity(capacity),
        rate(rate),
        limiter(RateLimiter::create_or_attach(dir.file("l"), capacity, rate).value()),
        file(dir.file("l")),
        start(static_cast<uint32_t>(limiter.bucket() >> 32)) {}

  // One take at `at_us` after the start, by this rule or an earlier one.
  bool take(uint32_t n, uint64_t at_us, Rule rule = Rule::kThis) {
    const uint32_t now = start + static_cast<uint32_t>(at_us);
    any.start(granted, at_us, rate);
    if (rule == Rule::kThis)
      this_rule.start(granted, at_us, rate);
    else
      this_rule.forget();
    const bool ok = rule == Rule::kThis
                        ? limiter.try_acquire_at(n, now)
                        : take_by_an_earlier_rule(std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(file.base() + 16)),
                                                  rule, n, now, rate, capacity);
    if (ok) granted += n;
    any.end(granted, at_us, rate);
    if (rule == Rule::kThis) this_rule.end(granted, at_us, rate);
    return ok;
  }
  // What the bucket may have granted by `at_us`: a full bucket and the rate.
  uint64_t allowed(uint64_t at_us) const { return capacity + at_us * rate / 1'000'000; }
  uint32_t tokens() const { return static_cast<uint32_t>(limiter.bucket()); }
};

}  // namespace

// A steady poller a little faster than the rate (so that the bucket, once
// drained, never fills) gets the rate, within one token: a refill keeps the
// part of a token it did not add. Where a token's time is not a whole number
// of microseconds, each refill rounds up and so gives up less than one
// microsecond. Polls of the first rule beside it share the word: they only
// grant less, never more than the rate.
TEST(RateLimiter, ASteadyPollerGetsTheRate) {
  struct Case {
    const char* what;
    uint32_t capacity, rate;
    uint64_t every_us, for_us;
    uint64_t rounding_us;  // given up per poll at most
    bool mixed;
  } cases[] = {
      {"every 0.9 ms at 1000/s", 10, 1000, 900, 20'000'000, 0, false},
      {"every 0.75 ms at 1000/s", 10, 1000, 750, 20'000'000, 0, false},
      {"every 0.1 s at 3/s", 5, 3, 100'000, 600'000'000, 1, false},
      {"every 130 us at 7000/s", 4, 7000, 130, 5'000'000, 1, false},
      {"every 0.9 ms, every other poll by the first rule", 10, 1000, 900, 20'000'000, 0, true},
  };
  for (const Case& c : cases) {
    SimulatedBucket b(c.capacity, c.rate);
    uint64_t t = 0;
    uint64_t polls = 0;
    for (; t + c.every_us <= c.for_us; ++polls) {
      t = polls * c.every_us;
      b.take(1, t, c.mixed && polls % 2 == 1 ? Rule::kStampToNow : Rule::kThis);
      ASSERT_LE(b.granted, b.allowed(t)) << c.what << " at " << t;
      ASSERT_LE(b.tokens(), c.capacity) << c.what;
    }
    if (!c.mixed) {
      EXPECT_GE(b.granted + 1, b.allowed(t - polls * c.rounding_us)) << c.what;
    }
  }
}

// A steady poller (every 1 to 5 microseconds it takes single tokens until
// refused) on a bucket drained first whose capacity holds four seconds of
// the rate gets the rate within 1/200 at any rate up to 10^6 a second: a
// refill gives away at most that much to the stamp's whole microseconds.
TEST(RateLimiter, ASteadyPollerGetsTheRateWithinAHalfPercentWhateverTheRate) {
  constexpr uint32_t kRates[] = {1'000'000, 999'999, 500'000, 499'999, 300'000, 111'111,
                                 100'000,   33'333,  12'345,  7'001,   1'000,   3};
  constexpr uint64_t kForUs = 2'000'000;
  for (const uint32_t rate : kRates) {
    SCOPED_TRACE(std::to_string(rate) + "/s");
    SimulatedBucket b(rate * 4, rate);
    ASSERT_TRUE(b.take(b.capacity, 0));
    std::mt19937_64 rng(rate);
    uint64_t t = 0;
    for (uint64_t next = 1; next <= kForUs; next += 1 + rng() % 5) {
      t = next;
      while (b.take(1, t)) {
      }
      ASSERT_LE(b.granted, b.allowed(t));
    }
    // Less 1/200 of the tokens, and the ones earned since the last refill
    // (at most 200 microseconds' worth, and one).
    const uint64_t earned = uint64_t{rate} * t / 1'000'000;
    const uint64_t waiting = uint64_t{rate} * kMostGivenAway / 1'000'000 + 1;
    const uint64_t got = b.granted - b.capacity;
    EXPECT_GE((got + waiting) * kMostGivenAway, earned * (kMostGivenAway - 1)) << got << " of " << earned;
    EXPECT_EQ(b.limiter.available_at(b.start + static_cast<uint32_t>(t)), 0u) << "available counts as a take would";
  }
}

// Takers of any size at uneven times, some by the first rule: at no
// moment has the bucket granted more than its capacity and the rate since.
TEST(RateLimiter, UnevenTakersNeverGetMoreThanTheRate) {
  for (const bool mixed : {false, true}) {
    SimulatedBucket b(20, 1500);
    std::mt19937_64 rng(mixed ? 7 : 11);
    uint64_t t = 0;
    for (int i = 0; i < 200'000; ++i) {
      t += rng() % 3000;
      b.take(static_cast<uint32_t>(rng() % 7), t, mixed && rng() % 3 == 0 ? Rule::kStampToNow : Rule::kThis);
      ASSERT_LE(b.granted, b.allowed(t)) << "at " << t << (mixed ? ", mixed" : "");
      ASSERT_LE(b.tokens(), 20u);
    }
  }
}

// Over any stretch, from one take to a later one, the bucket grants at most
// its capacity plus rate x the stretch, however long it idled full before.
TEST(RateLimiter, NoStretchGrantsMoreThanTheCapacityAndTheRate) {
  {
    SimulatedBucket b(10, 10);
    uint64_t t = 2'000'000;  // full, and idle for two seconds
    for (uint32_t i = 0; i < 30; ++i) b.take(1, t + i);
    EXPECT_EQ(b.granted, 10u) << "a burst from a bucket that idled full";
    t += 2'000'000;
    EXPECT_TRUE(b.take(1, t));  // nine held
    t += 2'000'000;
    for (uint32_t i = 0; i < 30; ++i) b.take(1, t + i);
    EXPECT_EQ(b.granted, 21u) << "a burst from nine held for two seconds";
    EXPECT_LE(b.any.tokens(), 10.0);
  }
  {
    // Takes of any size, now in quick runs, now after a pause long enough
    // to fill the bucket (it fills in 13.3 ms).
    SimulatedBucket b(20, 1500);
    std::mt19937_64 rng(5);
    uint64_t t = 0;
    for (int i = 0; i < 200'000; ++i) {
      t += rng() % 8 == 0 ? rng() % 40'000 : rng() % 300;
      b.take(static_cast<uint32_t>(rng() % 7), t);
    }
    EXPECT_LE(b.any.tokens(), 20.0);
  }
}

// Takers of both earlier rules beside this one's, at uneven times with
// pauses that fill the bucket: no stretch grants more than the earlier
// rules alone could (their takes from a bucket that idled full reach a
// second capacity), and a stretch of this rule's takes alone, whatever came
// before it, keeps the bound of one capacity plus the rate.
TEST(RateLimiter, TakersOfEarlierRulesBesideThisOneGrantNoMoreThanBefore) {
  constexpr uint32_t kCapacity = 20, kRate = 1500;
  constexpr Rule kRules[] = {Rule::kThis, Rule::kKeepsTheStamp, Rule::kStampToNow};
  SimulatedBucket b(kCapacity, kRate);
  std::mt19937_64 rng(3);
  uint64_t t = 0;
  for (int i = 0; i < 200'000; ++i) {
    t += rng() % 8 == 0 ? rng() % 40'000 : rng() % 300;
    b.take(static_cast<uint32_t>(rng() % 7), t, kRules[rng() % 3]);
    ASSERT_LE(b.granted, b.allowed(t)) << "at " << t;
    ASSERT_LE(b.tokens(), kCapacity);
  }
  EXPECT_LE(b.any.tokens(), 2.0 * kCapacity);
  EXPECT_LE(b.this_rule.tokens(), kCapacity);
}

TEST(RateLimiter, TakesRefillsAndResets) {
  ScratchDir dir;
  EXPECT_EQ(RateLimiter::refuse_config(0, 5)->text, "capacity and refill_per_second must both be at least one");
  EXPECT_TRUE(RateLimiter::refuse_config(5, 0));
  auto l = RateLimiter::create_or_attach(dir.file("l"), 10, 1);
  ASSERT_TRUE(l.ok());
  const uint32_t t0 = static_cast<uint32_t>(l->bucket() >> 32);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l->try_acquire_at(1, t0)) << i;
  EXPECT_FALSE(l->try_acquire_at(1, t0 + 999'999));
  EXPECT_TRUE(l->try_acquire_at(0, t0));
  EXPECT_TRUE(l->try_acquire_at(1, t0 + 1'000'000)) << "one second earns one token";
  const uint64_t before = l->bucket();
  EXPECT_FALSE(l->try_acquire_at(3, t0 + 3'000'000)) << "two more earned, three asked";
  EXPECT_EQ(l->bucket(), before) << "a refused take writes nothing";
  EXPECT_EQ(l->available_at(t0 + 3'000'000), 2u);
  EXPECT_FALSE(l->try_acquire_at(11, t0 + 30'000'000));
  l->reset();
  EXPECT_EQ(l->available(), 10u);
  EXPECT_TRUE(l->flush().ok());
  EXPECT_EQ(printed_error(RateLimiter::create_or_attach(dir.file("l"), 10, 2)), "LayoutMismatch");
  EXPECT_EQ(printed_error(RateLimiter::open(dir.file("l"), 10, 2)), "LayoutMismatch");
  EXPECT_EQ(printed_error(RateLimiter::open(dir.file("l"), 10, 1)), "ok");
  EXPECT_EQ(printed_error(RateLimiter::open(dir.file("missing"), 10, 1)), "IoError(NotFound)");
}

// Stamps wrap modulo 2^32 microseconds: a take just after the wrap still
// counts the time since the last stamp.
TEST(RateLimiter, StampsWrap) {
  ScratchDir dir;
  auto l = RateLimiter::create_or_attach(dir.file("l"), 2, 1000);
  ASSERT_TRUE(l.ok());
  const uint32_t before_wrap = 0xFFFFFF00u;
  ASSERT_TRUE(l->try_acquire_at(2, before_wrap)) << "full: stamped now";
  EXPECT_FALSE(l->try_acquire_at(1, before_wrap));
  EXPECT_TRUE(l->try_acquire_at(2, before_wrap + 2000)) << "2 ms later, past the wrap";
}

TEST(RateLimiter, ProcessesNeverTakeMoreThanTheBucketEarns) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  constexpr uint32_t kCapacity = 50, kRate = 2000;
  // The bucket earns from its stamp at creation: the time counted starts
  // before it.
  const uint64_t start = platform::monotonic_ns();
  auto l = RateLimiter::create_or_attach(path, kCapacity, kRate);
  ASSERT_TRUE(l.ok());
  SharedBlock<std::atomic<uint64_t>> granted;
  const int good = run_forked(4, [&](int) {
    auto mine = RateLimiter::open(path, kCapacity, kRate);
    uint64_t n = 0;
    for (int i = 0; i < 20'000; ++i) n += mine->try_acquire(1) ? 1 : 0;
    granted->fetch_add(n);
    return true;
  });
  const uint64_t elapsed_ns = platform::monotonic_ns() - start;
  EXPECT_EQ(good, 4);
  EXPECT_GE(granted->load(), uint64_t{kCapacity});
  EXPECT_LE(granted->load(), kCapacity + kRate * elapsed_ns / 1'000'000'000 + 1);
}

// ================================================================ clocks

TEST(Clocks, HybridAdvanceAndMerge) {
  using H = HybridClock;
  EXPECT_EQ((H{5, 2}.advance(7).value()), (H{7, 0}));
  EXPECT_EQ((H{5, 2}.advance(5).value()), (H{5, 3}));
  EXPECT_EQ((H{5, 2}.advance(3).value()), (H{5, 3}));
  struct Case {
    H mine, received;
    uint64_t p;
    H expected;
  } cases[] = {
      {{5, 2}, {5, 7}, 4, {5, 8}}, {{5, 2}, {6, 7}, 4, {6, 8}}, {{5, 2}, {4, 7}, 9, {9, 0}},
      {{5, 2}, {3, 7}, 5, {5, 3}}, {{5, 9}, {5, 2}, 5, {5, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mine.merge(c.received, c.p).value(), c.expected) << c.p;
  EXPECT_LT((H{1, 9}), (H{2, 0}));
  EXPECT_EQ((H{7, 1}).hash(), 7u ^ (uint64_t{1} << 32));
  const auto over = H{5, kMax}.advance(5);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), Refusal::overflow("a clock count cannot pass 18446744073709551615"));
  EXPECT_FALSE((H{5, 1}).merge(H{5, kMax}, 0).ok());
  EXPECT_TRUE((H{5, kMax}).merge(H{5, 1}, 6).ok()) << "a new physical reading starts the count again";
}

TEST(Clocks, VectorTickMergeCompare) {
  VectorClock fresh;
  const VectorClock a = fresh.tick(1).value();
  const VectorClock b = fresh.tick(2).value();
  EXPECT_EQ(fresh.compare(fresh), VectorClock::Order::Equal);
  EXPECT_EQ(a.compare(fresh), VectorClock::Order::After);
  EXPECT_EQ(fresh.compare(a), VectorClock::Order::Before);
  EXPECT_EQ(a.compare(b), VectorClock::Order::Concurrent);
  const VectorClock m = a.merge(b);
  EXPECT_EQ(m.counts[1], 1u);
  EXPECT_EQ(m.counts[2], 1u);
  EXPECT_EQ(m.compare(a), VectorClock::Order::After);
  EXPECT_STREQ(order_name(VectorClock::Order::Concurrent), "concurrent");
  EXPECT_TRUE(fresh.tick(15).ok());
  EXPECT_EQ(fresh.tick(16).error().text, "a causal clock counts for 16 participants, numbered from zero");
  VectorClock full;
  full.counts[4] = kMax;
  EXPECT_EQ(full.tick(4).error().kind, Refusal::Kind::Overflow);
}

}  // namespace
