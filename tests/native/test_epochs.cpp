// The epoch table: the counter, pins and tickets, and the claim protocol
// racing reapers, threads and killed processes; the versioned slab's writers
// of one slot stamping it from the table; named epochs past the largest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/thread_sanitizer.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/epochs/epochs.h"
#include "shared/epochs/versioned_slab.h"
#include "shared/epochs/versioned_tree.h"
#include "test_support.h"

namespace qz::epochs {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;
using testing::gone_pid;
using testing::run_forked;

constexpr uint64_t kShortBoundNs = 30'000'000;

template <class E>
std::string printed(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

template <class R>
std::string printed_result(const R& r) {
  return r ? std::string("ok") : printed(r.error());
}


uint64_t mark_of(int32_t pid, uint64_t number = 5) {
  return EpochsMark::kMarkBit | (number << 32) | static_cast<uint32_t>(pid);
}

struct EpochsFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("epochs");
  Epochs make(uint64_t capacity, uint64_t bound_ns = kShortBoundNs) {
    auto e = Epochs::create_or_attach(path, capacity, bound_ns);
    EXPECT_TRUE(e) << printed(e.error());
    return std::move(e).value();
  }
  // A slot held by the process `pid` at `epoch`, as a holder would leave it.
  static void hold(const holders::HolderSlots& slots, uint64_t i, int32_t pid, uint64_t state) {
    slots.pid(i).store(pid);
    slots.state(i).store(state);
  }
};

uint64_t now(Epochs& e) { return e.published_epoch().value(); }
uint64_t horizon(Epochs& e) { return e.reclaim_horizon().value(); }

TEST_F(EpochsFixture, CounterTicketsAndPinsSetThePublishedEpochAndHorizon) {
  Epochs e = make(4);
  EXPECT_EQ(now(e), 0u);
  EXPECT_EQ(e.advance().value(), 1u);
  EXPECT_EQ(now(e), 1u);

  // An open ticket holds the published epoch one below its own.
  auto t = e.claim_ticket().value();
  EXPECT_EQ(t.slot, 0u);
  EXPECT_EQ(t.epoch, 2u);
  for (int i = 0; i < 5; ++i) e.advance().value();
  EXPECT_EQ(now(e), 1u);
  EXPECT_EQ(e.open_tickets(), 1u);
  e.publish_ticket(t.slot);
  EXPECT_EQ(now(e), e.counter());

  // Tickets at 3 and 5 with the counter at 9: 2; publishing 3 gives 4.
  Epochs f = Epochs::create_or_attach(dir.file("other"), 4).value();
  f.advance().value();
  f.advance().value();
  auto t3 = f.claim_ticket().value();
  f.advance().value();
  auto t5 = f.claim_ticket().value();
  while (f.counter() < 9) f.advance().value();
  EXPECT_EQ(t3.epoch, 3u);
  EXPECT_EQ(t5.epoch, 5u);
  EXPECT_EQ(now(f), 2u);
  f.publish_ticket(t3.slot);
  EXPECT_EQ(now(f), 4u);
  f.publish_ticket(t5.slot);

  // A pin holds the horizon at its epoch while the counter moves on.
  while (f.counter() < 7) f.advance().value();
  while (now(f) < 7) f.advance().value();
  Epochs g = Epochs::create_or_attach(dir.file("g"), 2).value();
  for (int i = 0; i < 7; ++i) g.advance().value();
  auto p = g.pin().value();
  EXPECT_EQ(p.epoch, 7u);
  g.advance().value();
  g.advance().value();
  EXPECT_EQ(horizon(g), 7u);
  g.unpin(p.slot);
  EXPECT_EQ(horizon(g), 9u);
  g.unpin(99);  // past the capacity: nothing
}

TEST_F(EpochsFixture, AttachChecksAndRefusals) {
  { Epochs e = make(4); }
  EXPECT_EQ(printed(Epochs::open(path, 8).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Epochs::create_or_attach(path, 2).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Epochs::open(dir.file("absent"), 4).error()), "IoError(NotFound)");
  EXPECT_EQ(printed(Epochs::open(path, 0).error()), "LayoutMismatch");
  EXPECT_EQ(Epochs::refuse_capacity(0)->text, "capacity must be at least one");
  Epochs e = Epochs::open(path, 4).value();
  EXPECT_EQ(e.refuse_ticket_slot(4)->text, "ticket slot 4 is not below the capacity 4");
  EXPECT_FALSE(e.refuse_ticket_slot(3));
  EXPECT_FALSE(Epochs::refuse_epoch(Epochs::kMaxEpoch));
  EXPECT_EQ(Epochs::refuse_epoch(Epochs::kMaxEpoch + 1),
            Refusal::value("an epoch is at most 9223372036854775806, got 9223372036854775807"));
  EXPECT_EQ(Epochs::refuse_epoch(~uint64_t{0}),
            Refusal::value("an epoch is at most 9223372036854775806, got 18446744073709551615"));
}

// The counter word (offset 16) as a damaged file or another process leaves
// it.
void write_counter(const std::string& path, uint64_t counter) {
  testing::MappedFile file(path);
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(file.base() + 16)).store(counter);
}

constexpr uint64_t kTopState = (uint64_t{1} << 63) - 1;  // the largest held state

// What each step answers from a counter written behind the table's back:
// steps stop at the step limit and leave the counter as it is, a pin works
// up to the largest epoch, and nothing past it is ever stamped or answered.
struct CounterCase {
  const char* name;
  uint64_t counter;
  const char* advance;  // the answer printed, or the error
  const char* ticket;
  const char* pin;
  const char* attach;
};

class DamagedCounter : public EpochsFixture, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(DamagedCounter, StepsCheckBeforeTheyStepAndNothingWraps) {
  const CounterCase& c = GetParam();
  Epochs e = make(2);
  write_counter(path, c.counter);
  auto text = [](const auto& r) { return r ? std::to_string(r.value()) : printed(r.error()); };

  auto pinned = e.pin();
  EXPECT_EQ(pinned ? std::to_string(pinned->epoch) : printed(pinned.error()), c.pin);
  if (pinned) {
    EXPECT_EQ(e.pins().state(pinned->slot).load(), pinned->epoch + 1);
    e.unpin(pinned->slot);
  }
  EXPECT_EQ(e.pins().held(), 0u) << "a refused pin gives its slot back";

  const uint64_t before = e.counter();
  auto ticket = e.claim_ticket();
  EXPECT_EQ(ticket ? std::to_string(ticket->epoch) : printed(ticket.error()), c.ticket);
  if (ticket) {
    EXPECT_EQ(e.tickets().state(ticket->slot).load(), ticket->epoch + 1);
    EXPECT_LE(e.tickets().state(ticket->slot).load(), kTopState);
    e.publish_ticket(ticket->slot);
  } else {
    EXPECT_EQ(e.counter(), before) << "a refused claim leaves the counter";
  }
  EXPECT_EQ(e.open_tickets(), 0u);

  write_counter(path, c.counter);
  auto stepped = e.advance();
  EXPECT_EQ(text(stepped), c.advance);
  if (!stepped) {
    EXPECT_EQ(e.counter(), c.counter) << "a refused advance leaves the counter";
    EXPECT_EQ(text(e.advance()), c.advance) << "and refuses again";
  }
  EXPECT_FALSE(e.free_dead_ticket(~uint64_t{0}));

  write_counter(path, c.counter);
  EXPECT_EQ(printed_result(Epochs::open(path, 2)), c.attach);
  EXPECT_EQ(printed_result(Epochs::create_or_attach(path, 2)), c.attach);
}

constexpr uint64_t kLimit = Epochs::kStepLimit;
constexpr uint64_t kMax = Epochs::kMaxEpoch;

INSTANTIATE_TEST_SUITE_P(
    Epochs, DamagedCounter,
    ::testing::Values(
        CounterCase{"BelowTheStepLimit", kLimit - 1, "9223372032559808510", "9223372032559808510",
                    "9223372032559808509", "ok"},
        CounterCase{"AtTheStepLimit", kLimit, "IoError(InvalidData)", "IoError(InvalidData)", "9223372032559808510",
                    "ok"},
        CounterCase{"AtTheLargestEpoch", kMax, "IoError(InvalidData)", "IoError(InvalidData)",
                    "9223372036854775806", "ok"},
        CounterCase{"PastTheLargestEpoch", kMax + 1, "IoError(InvalidData)", "IoError(InvalidData)", "LayoutMismatch",
                    "LayoutMismatch"},
        CounterCase{"BitSixtyThree", uint64_t{1} << 63, "IoError(InvalidData)", "IoError(InvalidData)",
                    "LayoutMismatch", "LayoutMismatch"},
        CounterCase{"JustBelowTheTop", ~uint64_t{0} - 1, "IoError(InvalidData)", "IoError(InvalidData)",
                    "LayoutMismatch", "LayoutMismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Steps racing at the step limit from threads of several processes: every
// step answers a distinct epoch, none is lost, the counter ends where the
// granted steps put it, and it never passes the largest epoch.
TEST_F(EpochsFixture, RacingStepsStopAtTheLimitWithoutPassingTheLargestEpoch) {
  constexpr int kProcs = 3;
  constexpr int kThreads = 4;
  constexpr uint64_t kRoom = 20'000;
  const uint64_t start = Epochs::kStepLimit - kRoom;
  { Epochs e = make(kProcs * kThreads); }
  write_counter(path, start);
  struct Shared {
    std::atomic<uint64_t> granted{0};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> highest{0};
  };
  SharedBlock<Shared> shared;
  const int good = run_forked(kProcs, [&](int) {
    Epochs e = Epochs::open(path, kProcs * kThreads).value();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        uint64_t last = 0;
        for (uint64_t i = 0;; ++i) {
          uint64_t epoch = 0;
          if ((i + t) % 4 == 0) {
            auto ticket = e.claim_ticket();
            if (!ticket) {
              if (printed(ticket.error()) != "IoError(InvalidData)") shared->bad.fetch_add(1);
              break;
            }
            epoch = ticket->epoch;
            e.publish_ticket(ticket->slot);
          } else {
            auto stepped = e.advance();
            if (!stepped) {
              if (printed(stepped.error()) != "IoError(InvalidData)") shared->bad.fetch_add(1);
              break;
            }
            epoch = stepped.value();
          }
          if (epoch <= last || epoch <= start || epoch > Epochs::kMaxEpoch) shared->bad.fetch_add(1);
          last = epoch;
          shared->granted.fetch_add(1);
        }
        uint64_t seen = shared->highest.load();
        while (last > seen && !shared->highest.compare_exchange_weak(seen, last)) {
        }
      });
    }
    for (auto& t : threads) t.join();
    return true;
  });
  EXPECT_EQ(good, kProcs);
  EXPECT_EQ(shared->bad.load(), 0u);
  Epochs e = Epochs::open(path, kProcs * kThreads).value();
  EXPECT_EQ(e.counter(), start + shared->granted.load()) << "every step granted is one step of the counter";
  EXPECT_EQ(shared->highest.load(), e.counter());
  EXPECT_GE(e.counter(), Epochs::kStepLimit);
  EXPECT_LE(e.counter(), Epochs::kStepLimit + kProcs * kThreads) << "one late step per thread at most";
  EXPECT_EQ(printed(e.advance().error()), "IoError(InvalidData)");
  EXPECT_EQ(e.open_tickets(), 0u);
}

TEST_F(EpochsFixture, PinsReapDeadHoldersOnlyWhenFull) {
  Epochs e = make(2);
  auto a = e.pin().value();
  auto b = e.pin().value();
  EXPECT_EQ(printed(e.pin().error()), "PinsExhausted");
  // Slot 1's holder dies: the next pin finds the table full, reaps and
  // takes that slot.
  hold(e.pins(), b.slot, gone_pid(), 1);
  auto c = e.pin().value();
  EXPECT_EQ(c.slot, b.slot);
  EXPECT_EQ(e.pins().pid(c.slot).load(), platform::own_process_id());
  e.unpin(a.slot);
  e.unpin(c.slot);
}

TEST_F(EpochsFixture, DeadTicketsStayUntilFreed) {
  Epochs e = make(2);
  e.advance().value();
  auto live = e.claim_ticket().value();
  auto dead = e.claim_ticket().value();
  const int32_t gone = gone_pid();
  e.tickets().pid(dead.slot).store(gone);
  EXPECT_EQ(printed(e.claim_ticket().error()), "TicketsExhausted");
  EXPECT_EQ(e.dead_tickets(), std::vector<uint64_t>{dead.epoch});
  EXPECT_EQ(e.open_tickets(), 2u);
  EXPECT_FALSE(e.free_dead_ticket(live.epoch));
  EXPECT_FALSE(e.free_dead_ticket(99));
  EXPECT_FALSE(e.free_dead_ticket(~uint64_t{0}));
  EXPECT_TRUE(e.free_dead_ticket(dead.epoch));
  EXPECT_EQ(e.tickets().pid(dead.slot).load(), 0) << "the pid is cleared with the slot";
  EXPECT_EQ(e.open_tickets(), 1u);
  EXPECT_TRUE(e.dead_tickets().empty());
  EXPECT_TRUE(e.claim_ticket());
  // A holder that exists but may not be signalled counts as alive.
  if (testing::running_as_root()) return;
  e.tickets().pid(live.slot).store(1);
  EXPECT_TRUE(e.dead_tickets().empty());
  EXPECT_FALSE(e.free_dead_ticket(live.epoch));
}

// A claimer that died between its swap and its state store leaves a mark
// naming it: the next scan reaps it at once, whatever its pid word says.
struct LeftMark {
  const char* name;
  bool ticket;
  bool pid_recorded;
  bool all_ones;
};

class LeftMarks : public EpochsFixture, public ::testing::WithParamInterface<LeftMark> {};

TEST_P(LeftMarks, AreReapedAtOnce) {
  const LeftMark& c = GetParam();
  Epochs e = make(2, 600'000'000'000ull);  // a bound no test waits out
  for (int i = 0; i < 3; ++i) e.advance().value();
  const holders::HolderSlots& slots = c.ticket ? e.tickets() : e.pins();
  const int32_t gone = gone_pid();
  slots.state(1).store(c.all_ones ? ~uint64_t{0} : mark_of(gone));
  slots.pid(1).store(c.pid_recorded ? gone : 0);
  const auto start = platform::monotonic_ns();
  EXPECT_EQ(c.ticket ? now(e) : horizon(e), 3u);
  EXPECT_LT(platform::monotonic_ns() - start, 60'000'000'000u) << "waited for the bound";
  EXPECT_EQ(slots.state(1).load(), 0u);
  EXPECT_EQ(slots.pid(1).load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Epochs, LeftMarks,
                         ::testing::Values(LeftMark{"TicketNoPid", true, false, false},
                                           LeftMark{"TicketWithPid", true, true, false},
                                           LeftMark{"PinNoPid", false, false, false},
                                           LeftMark{"PinWithPid", false, true, false},
                                           LeftMark{"AllOnes", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every ticket slot held: one by a dead writer's ticket, the rest by the
// marks of writers killed while they claimed theirs. A writer's claim frees
// those marks and takes one; the dead writer's ticket stays for
// free_dead_ticket, its epoch still holding the published epoch back.
TEST_F(EpochsFixture, AClaimTakesBackTicketSlotsOfWritersKilledClaimingThem) {
  Epochs e = make(3);
  e.advance().value();
  auto dead = e.claim_ticket().value();
  const int32_t gone = gone_pid();
  e.tickets().pid(dead.slot).store(gone);
  for (uint64_t i = 0; i < 3; ++i) {
    if (i != dead.slot) hold(e.tickets(), i, (i % 2) != 0 ? gone : 0, mark_of(gone, i));
  }
  auto taken = e.claim_ticket();
  ASSERT_TRUE(taken) << printed(taken.error());
  EXPECT_EQ(e.dead_tickets(), std::vector<uint64_t>{dead.epoch});
  EXPECT_EQ(e.open_tickets(), 2u);
  EXPECT_EQ(now(e), dead.epoch - 1);
  EXPECT_TRUE(e.claim_ticket()) << "the other mark's slot is free";
}

// A reaper killed after taking a dead holder's slot with its own mark: the
// next scan reaps that mark too.
TEST_F(EpochsFixture, AKilledReapersMarkIsReaped) {
  Epochs e = make(2);
  e.advance().value();
  const int32_t holder = gone_pid();
  hold(e.pins(), 0, holder, 1);                     // the dead holder's pid stays
  e.pins().state(0).store(mark_of(gone_pid(), 9));  // the dead reaper's mark
  EXPECT_EQ(horizon(e), 1u);
  EXPECT_EQ(e.pins().state(0).load(), 0u);
  EXPECT_EQ(e.pins().pid(0).load(), 0);
}

// A live claimer keeps a computation waiting, up to the bound; once it
// stores its state the computation answers.
TEST_F(EpochsFixture, ALiveClaimerIsWaitedForUpToTheBound) {
  Epochs e = make(2);
  for (int i = 0; i < 4; ++i) e.advance().value();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t claimer = ::fork();
  if (claimer == 0) {
    char c = 0;
    (void)::read(ready[0], &c, 1);  // until the parent says so
    ::_exit(0);
  }
  e.tickets().state(0).store(mark_of(claimer));
  auto timed = e.published_epoch();
  ASSERT_FALSE(timed);
  EXPECT_EQ(printed(timed.error()), "IoError(TimedOut)");
  auto pinned = e.pin();
  ASSERT_FALSE(pinned);
  EXPECT_EQ(printed(pinned.error()), "IoError(TimedOut)");
  EXPECT_EQ(e.pins().held(), 0u) << "a pin that could not take its epoch gives its slot back";
  // The claimer stores its state: the ticket at epoch 5 holds now at 4.
  std::thread finish([&] {
    ::usleep(5000);
    e.tickets().pid(0).store(claimer);
    e.tickets().state(0).store(6);
  });
  Epochs patient = Epochs::open(path, 2, 60'000'000'000ull).value();
  EXPECT_EQ(now(patient), 4u);
  finish.join();
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  int status = 0;
  ::waitpid(claimer, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Now its holder is gone: the ticket is dead, and frees.
  EXPECT_TRUE(e.free_dead_ticket(5));
}

// Threads pinning, claiming and publishing tickets, advancing and computing
// the horizon, beside reapers: a slot never has two holders, every pin is at
// or above every horizon computed before it, and no computation waits past
// its bound.
TEST_F(EpochsFixture, ThreadsPinClaimAndReapWithoutTwoHolders) {
  constexpr int kWorkers = 6;
  constexpr int kRounds = 3000;
  constexpr uint64_t kSlots = 4;
  Epochs e = make(kSlots, 60'000'000'000ull);
  std::atomic<int> pin_owner[kSlots] = {};
  std::atomic<int> ticket_owner[kSlots] = {};
  std::atomic<int> bad{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 1; w <= kWorkers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t before = e.reclaim_horizon().value();
        if (auto p = e.pin()) {
          if (pin_owner[p->slot].exchange(w) != 0) bad.fetch_add(1);
          if (p->epoch < before) bad.fetch_add(1);
          pin_owner[p->slot].store(0);
          e.unpin(p->slot);
        }
        if (i % 3 == 0) {
          if (auto t = e.claim_ticket()) {
            if (ticket_owner[t->slot].exchange(w) != 0) bad.fetch_add(1);
            if (e.published_epoch().value() >= t->epoch) bad.fetch_add(1);
            ticket_owner[t->slot].store(0);
            e.publish_ticket(t->slot);
          }
        }
        e.advance().value();
      }
      done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (done.load() < kWorkers) {
      (void)e.pins().reap(EpochsMark{});
      (void)e.tickets().reap(EpochsMark{});
      (void)e.dead_tickets();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(e.pins().held(), 0u);
  EXPECT_EQ(e.open_tickets(), 0u);
  EXPECT_EQ(horizon(e), e.counter());
}

// Processes pin and unpin while some are killed at random: a slot never has
// two live holders, no computation runs past its bound, and once the dead
// are reaped the horizon comes back to the counter.
TEST_F(EpochsFixture, KilledHoldersAreReapedAndTheHorizonRecovers) {
  constexpr int kProcs = 6;
  constexpr uint64_t kSlots = 4;
  { Epochs e = make(kSlots); }
  struct Shared {
    std::atomic<int> owner[kSlots];
    std::atomic<int> killed[kProcs + 1];
    std::atomic<int> bad;
    std::atomic<int> started;
  };
  SharedBlock<Shared> sh;
  std::vector<pid_t> pids;
  for (int id = 1; id <= kProcs; ++id) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Epochs e = Epochs::open(path, kSlots, 60'000'000'000ull).value();
      sh->started.fetch_add(1);
      for (int i = 0; i < 20000; ++i) {
        auto h = e.reclaim_horizon();
        if (!h) sh->bad.fetch_add(1);
        auto p = e.pin();
        if (!p) {
          if (printed(p.error()) != "PinsExhausted") sh->bad.fetch_add(1);
          continue;
        }
        const int before = sh->owner[p->slot].exchange(id);
        if (before != 0 && !sh->killed[before].load()) sh->bad.fetch_add(1);
        e.advance().value();
        sh->owner[p->slot].store(0);
        e.unpin(p->slot);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  while (sh->started.load() < kProcs) ::usleep(1000);
  std::mt19937 rng(7);
  for (int id = 1; id <= kProcs / 2; ++id) {
    ::usleep(1000 + rng() % 5000);
    sh->killed[id].store(1);
    ::kill(pids[id - 1], SIGKILL);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(sh->bad.load(), 0);
  // Filling the pin table reaps what the killed left held.
  Epochs e = Epochs::open(path, kSlots).value();
  std::vector<uint64_t> held;
  for (uint64_t i = 0; i < kSlots; ++i) held.push_back(e.pin().value().slot);
  for (uint64_t s : held) e.unpin(s);
  EXPECT_EQ(e.pins().held(), 0u);
  EXPECT_EQ(horizon(e), e.counter());
}

// The calls of the slab and the tree at a named epoch take it refused above
// the largest already: one past it is a fault before anything is written,
// so every slot and key reads as before, at every epoch, and the counter
// stays. The largest itself is taken.
TEST_F(EpochsFixture, ANamedEpochPastTheLargestIsAFaultWritingNothing) {
  VersionedSlab slab = VersionedSlab::create_or_attach(dir.file("slab"), 2, path, 2).value();
  VersionedTree tree = VersionedTree::create_or_attach(dir.file("tree"), 4, dir.file("tree.epochs"), 2).value();
  const uint8_t value[] = {'a'};
  ASSERT_TRUE(slab.set(0, value, 1));
  ASSERT_TRUE(slab.set(1, value, 1));
  ASSERT_TRUE(slab.retire(1));
  ASSERT_TRUE(tree.insert_next(1, 10));
  ASSERT_TRUE(tree.insert_next(2, 20));
  ASSERT_TRUE(tree.remove(2));
  const uint64_t last = tree.epochs().counter();
  auto state = [&] {
    std::vector<std::tuple<std::string, uint64_t, std::optional<uint64_t>>> versions;
    for (uint64_t slot = 0; slot < 2; ++slot) {
      const std::vector<HistoryEntry> held = slab.history(slot).value();
      for (const HistoryEntry& h : held) versions.emplace_back(h.value, h.born, h.died);
    }
    std::vector<std::optional<uint64_t>> readings;  // each key at every epoch so far
    for (uint64_t key = 1; key <= 3; ++key)
      for (uint64_t at = 0; at <= last; ++at) readings.push_back(tree.get_at(key, at).value());
    return std::tuple(versions, readings, tree.entries(), slab.epochs().counter(), tree.epochs().counter());
  };
  struct Call {
    const char* name;
    std::function<void(uint64_t)> call;
  };
  const std::vector<Call> calls = {
      {"VersionedSlab::set_at", [&](uint64_t at) { (void)slab.set_at(0, value, 1, at); }},
      {"VersionedSlab::retire_at", [&](uint64_t at) { (void)slab.retire_at(0, at); }},
      {"VersionedSlab::void_epoch", [&](uint64_t at) { (void)slab.void_epoch(at); }},
      {"VersionedTree::insert", [&](uint64_t at) { (void)tree.insert(3, 30, at); }},
      {"VersionedTree::insert over a current key", [&](uint64_t at) { (void)tree.insert(1, 11, at); }},
      {"VersionedTree::remove_at", [&](uint64_t at) { (void)tree.remove_at(1, at); }},
      {"VersionedTree::void_epoch", [&](uint64_t at) { (void)tree.void_epoch(at); }},
  };
  const auto before = state();
  for (const Call& c : calls) {
    for (const uint64_t at : {Epochs::kMaxEpoch + 1, ~uint64_t{0}}) {
      try {
        c.call(at);
        ADD_FAILURE() << c.name << " took " << at;
      } catch (const Fault& f) {
        EXPECT_EQ(std::string(f.what()), "a named epoch was not refused: " + Epochs::refuse_epoch(at)->text) << c.name;
      }
      EXPECT_EQ(state(), before) << c.name << " at " << at;
    }
  }
  constexpr uint64_t kTop = Epochs::kMaxEpoch;
  EXPECT_EQ(slab.void_epoch(kTop).value(), 0u);
  ASSERT_TRUE(slab.set_at(0, value, 1, kTop));
  EXPECT_EQ(slab.retire_at(0, kTop).value(), "a");
  const HistoryEntry top = slab.history(0).value()[0];
  EXPECT_EQ(top.born, kTop);
  EXPECT_EQ(top.died, kTop);
  EXPECT_EQ(tree.void_epoch(kTop).value(), 0u);
  EXPECT_EQ(tree.insert(1, 11, kTop).value(), 10u);
  EXPECT_EQ(tree.remove_at(1, kTop).value(), 11u);
  EXPECT_EQ(tree.void_epoch(kTop).value(), 1u) << "the insert goes, its marking with it";
}

// Threads of two processes set and retire one slot, each checking now and
// then under a pin that the version it just wrote is held: the writers stamp
// the slot in the order they write it, so no version dies before it is born
// (one that did would be seen at no epoch, and dropped under the pin).
TEST_F(EpochsFixture, WritersOfOneSlotStampItInTheOrderTheyWriteIt) {
  constexpr int kProcs = 2;
  constexpr int kThreads = 2;
  // Under the thread sanitizer every step costs tens of times more: fewer
  // rounds still interleave the four writers thousands of times.
  constexpr int kRounds = QZ_THREAD_SANITIZER ? 1000 : 40000;
  const std::string slab_path = dir.file("slab");
  ASSERT_TRUE(VersionedSlab::create_or_attach(slab_path, 1, path, 16));
  struct Shared {
    std::atomic<int> bad;
  };
  SharedBlock<Shared> sh;
  const int good = run_forked(kProcs, [&](int me) {
    VersionedSlab slab = VersionedSlab::open(slab_path, 1, path, 16, 60'000'000'000ull).value();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (i % 4 == 3) {
            if (!slab.retire(0)) sh->bad.fetch_add(1);
            continue;
          }
          const std::string value = std::to_string(me) + "." + std::to_string(t) + "." + std::to_string(i);
          const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
          const bool check = i % 8 == 0;
          for (;;) {
            std::optional<EpochSlot> pin;
            if (check) pin = slab.pin().value();
            auto done = slab.set(0, bytes, value.size());
            if (!done) {
              if (pin) slab.unpin(pin->slot);
              if (printed(done.error()) != "Pinned") {
                sh->bad.fetch_add(1);
                break;
              }
              continue;
            }
            if (pin) {
              auto history = slab.history(0);
              bool held = false;
              if (history) {
                for (const HistoryEntry& v : *history) {
                  held = held || v.value == value;
                  if (v.died && *v.died <= v.born) sh->bad.fetch_add(1);
                }
              }
              if (!held) sh->bad.fetch_add(1);
              slab.unpin(pin->slot);
            }
            break;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return true;
  });
  EXPECT_EQ(good, kProcs);
  EXPECT_EQ(sh->bad.load(), 0);
}

// Another kind's file that a racing constructor links in at one of the
// slab's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(SlabNames, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places the slab's marker first, then the table's.
  EXPECT_EQ(testing::answers_with_another_kind_at({{"slab", 1}, {"epochs", 2}},
                                                  [](const ScratchDir& dir) {
                                                    return VersionedSlab::create_or_attach(dir.file("slab"), 8,
                                                                                           dir.file("epochs"), 8);
                                                  }),
            (std::vector<std::string>{"Slab(LayoutMismatch)", "Epochs(LayoutMismatch)"}));
}

}  // namespace
}  // namespace qz::epochs
