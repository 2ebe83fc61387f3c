// Holder slots: claims, give-backs and reaps, alone and racing across
// processes and threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/holders/holder_slot.h"
#include "test_support.h"

using namespace qz;
using namespace qz::holders;
using qz::testing::SharedBlock;
using qz::testing::gone_pid;

namespace {

// A mark that names its claimer, in the shape the epoch table uses: bit 63
// and the pid in the low half (all ones reads as pid -1: nobody alive).
struct NamingMark {
  uint64_t mine() const noexcept { return (uint64_t{1} << 63) | static_cast<uint32_t>(platform::own_process_id()); }
  static bool is_mark(uint64_t s) noexcept { return (s >> 63) != 0; }
  static int32_t claimer(uint64_t s) noexcept {
    return s == ~uint64_t{0} ? -1 : static_cast<int32_t>(static_cast<uint32_t>(s));
  }
};
static_assert(ClaimMark<NamingMark>);

uint64_t naming_mark_of(int32_t pid) { return (uint64_t{1} << 63) | static_cast<uint32_t>(pid); }


struct Table {
  alignas(64) HolderSlot slots[8] = {};
  HolderSlots view(uint64_t n = 8) { return HolderSlots(slots, n); }
};

TEST(HolderSlot, ClaimTakesTheLowestFreeSlotAndReleaseGivesItBack) {
  Table t;
  HolderSlots s = t.view(2);
  const AllOnesMark mark;
  EXPECT_EQ(s.claim(mark), 0u);
  EXPECT_EQ(t.slots[0].state, AllOnesMark::kValue) << "claimed, nothing stored yet";
  EXPECT_EQ(t.slots[0].pid, platform::own_process_id());
  s.set(0, 7);
  EXPECT_EQ(s.claim(mark), 1u);
  EXPECT_EQ(s.claim(mark), std::nullopt);
  EXPECT_EQ(s.held(), 2u);
  s.release(0);
  EXPECT_EQ(t.slots[0].state, 0u);
  EXPECT_EQ(t.slots[0].pid, 0);
  EXPECT_EQ(s.claim(mark), 0u);
}

// What one reap pass does to one slot, by what the slot holds.
struct ReapCase {
  const char* name;
  uint64_t state;
  enum Pid { Zero, Own, Gone, Negative } pid;
  bool naming;  // judged under NamingMark instead of AllOnesMark
  bool freed;
};

class ReapOneSlot : public ::testing::TestWithParam<ReapCase> {};

TEST_P(ReapOneSlot, FreesExactlyTheDeadHoldersSlots) {
  const ReapCase& c = GetParam();
  const int32_t gone = gone_pid();
  Table t;
  t.slots[0].state = c.state == 0xDEAD ? naming_mark_of(gone) : c.state;
  switch (c.pid) {
    case ReapCase::Zero: t.slots[0].pid = 0; break;
    case ReapCase::Own: t.slots[0].pid = platform::own_process_id(); break;
    case ReapCase::Gone: t.slots[0].pid = gone; break;
    case ReapCase::Negative: t.slots[0].pid = -5; break;
  }
  HolderSlots s = t.view(1);
  const bool freed = c.naming ? s.reap_slot(0, NamingMark{}) : s.reap_slot(0, AllOnesMark{});
  EXPECT_EQ(freed, c.freed) << c.name;
  if (c.freed) {
    EXPECT_EQ(t.slots[0].state, 0u) << c.name;
    EXPECT_EQ(t.slots[0].pid, 0) << c.name;
  } else {
    EXPECT_NE(t.slots[0].state, 0u) << c.name << ": a kept slot keeps its state";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReapOneSlot,
    ::testing::Values(
        ReapCase{"held by a gone process", 1, ReapCase::Gone, false, true},
        ReapCase{"held by a negative pid", 1, ReapCase::Negative, false, true},
        ReapCase{"held by this process", 1, ReapCase::Own, false, false},
        ReapCase{"held with pid 0: a claim or release under way", 1, ReapCase::Zero, false, false},
        ReapCase{"reserved (all ones) by a gone process", ~uint64_t{0}, ReapCase::Gone, false, true},
        ReapCase{"all ones with pid 0: a claim in progress", ~uint64_t{0}, ReapCase::Zero, false, false},
        ReapCase{"a gone claimer's naming mark, pid not yet stored", 0xDEAD, ReapCase::Zero, true, true},
        ReapCase{"a gone reaper's naming mark over a gone holder", 0xDEAD, ReapCase::Gone, true, true},
        ReapCase{"all ones under a naming mark: nobody alive", ~uint64_t{0}, ReapCase::Zero, true, true},
        ReapCase{"an epoch held by a gone process, naming mark", 42, ReapCase::Gone, true, true},
        ReapCase{"an epoch held by this process, naming mark", 42, ReapCase::Own, true, false}),
    [](const ::testing::TestParamInfo<ReapCase>& info) { return "case" + std::to_string(info.index); });

TEST(HolderSlot, LiveClaimersMarkIsNeverReaped) {
  Table t;
  HolderSlots s = t.view(1);
  t.slots[0].state = NamingMark{}.mine();  // this process, between its swap and its pid store
  EXPECT_FALSE(s.reap_slot(0, NamingMark{}));
  EXPECT_EQ(t.slots[0].state, NamingMark{}.mine());
}

TEST(HolderSlot, FullTableReapsOnceAndClaimsAgain) {
  Table t;
  HolderSlots s = t.view(2);
  const int32_t gone = gone_pid();
  for (int i = 0; i < 2; ++i) {
    t.slots[i].state = 1;
    t.slots[i].pid = i == 0 ? platform::own_process_id() : gone;
  }
  EXPECT_EQ(s.claim(AllOnesMark{}), std::nullopt);
  EXPECT_EQ(s.claim_reaping(AllOnesMark{}), 1u) << "the gone holder's slot, and only it";
  EXPECT_EQ(t.slots[0].state, 1u);
  EXPECT_EQ(s.claim_reaping(AllOnesMark{}), std::nullopt);
}

// Claimers, reapers and holders that die holding, all on one small table
// whose held value is the same (1) for every holder: a reaper that freed a
// slot by its state alone would free a live holder's, and the next claimer
// would find the slot's owner record still set. Under both kinds of mark.
template <class M>
class ReapersRacingClaimers : public ::testing::Test {};
using Marks = ::testing::Types<AllOnesMark, NamingMark>;
TYPED_TEST_SUITE(ReapersRacingClaimers, Marks);

TYPED_TEST(ReapersRacingClaimers, NeverFreeALiveHoldersSlot) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 2500;
  constexpr int kDieEvery = 16;
  struct Shared {
    alignas(64) HolderSlot slots[2];
    std::atomic<int32_t> owner[2];
    std::atomic<uint64_t> doubles;
    std::atomic<uint64_t> uses;
    std::atomic<uint64_t> reaped;
  };
  SharedBlock<Shared> sh;
  HolderSlots s(sh->slots, 2);
  const TypeParam mark;
  const int ok = qz::testing::run_forked(kChildren, [&](int) {
    const int32_t me = platform::own_process_id();
    for (int round = 0; round < kRounds; ++round) {
      if (round % kDieEvery == 0) {
        // A holder that dies holding: claims, then exits; reaped here, so
        // the others see it gone.
        const pid_t holder = ::fork();
        if (holder == 0) {
          if (auto i = s.claim(mark)) s.set(*i, 1);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(holder, &status, 0);
      }
      auto i = s.claim(mark);
      if (!i) {
        sh->reaped.fetch_add(s.reap(mark));
        continue;
      }
      s.set(*i, 1);
      int32_t expected = 0;
      if (!sh->owner[*i].compare_exchange_strong(expected, me)) sh->doubles.fetch_add(1);
      sh->uses.fetch_add(1);
      sh->reaped.fetch_add(s.reap(mark));  // reap while holding: our own slot must stay
      if (s.pid(*i).load() != me) sh->doubles.fetch_add(1);
      // A reaper that names itself marks a slot it judges for a moment; one
      // that names nobody never touches a live holder's state.
      if (std::is_same_v<TypeParam, AllOnesMark> && s.state(*i).load() != 1) sh->doubles.fetch_add(1);
      expected = me;
      sh->owner[*i].compare_exchange_strong(expected, 0);
      s.release(*i);
    }
    return true;
  });
  EXPECT_EQ(ok, kChildren);
  EXPECT_EQ(sh->doubles.load(), 0u);
  EXPECT_GT(sh->uses.load(), 0u);
  EXPECT_GT(sh->reaped.load(), 0u) << "dead holders were met and reaped";
  s.reap(mark);
  EXPECT_EQ(s.held(), 0u) << "every dead holder's slot comes back";
}

// The same protocol between threads of one process (for the thread
// sanitizer): claims, held values, releases and reap passes, with dead
// holders' slots planted before the threads start.
TEST(HolderSlot, ThreadsClaimAndReapWithoutTwoHoldersOfASlot) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Table t;
  HolderSlots s = t.view(3);
  const int32_t gone = gone_pid();
  t.slots[1].state = 9;
  t.slots[1].pid = gone;
  std::atomic<int> owner[3] = {};
  std::atomic<uint64_t> doubles{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < kRounds; ++round) {
        auto i = s.claim_reaping(AllOnesMark{});
        if (!i) continue;
        s.set(*i, 100 + k);
        int expected = 0;
        if (!owner[*i].compare_exchange_strong(expected, k + 1)) doubles.fetch_add(1);
        (void)s.reap(AllOnesMark{});
        if (s.state(*i).load() != static_cast<uint64_t>(100 + k)) doubles.fetch_add(1);
        owner[*i].store(0);
        s.release(*i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doubles.load(), 0u);
  EXPECT_EQ(s.held(), 0u) << "the planted dead holder's slot came back too";
}

}  // namespace
