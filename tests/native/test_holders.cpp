// Holder tables, heartbeat tables, the epoch barrier and the shared value:
// their files, their damaged files, and their races across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_locks.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/holders/epoch_barrier.h"
#include "shared/holders/heartbeat.h"
#include "shared/holders/holder_table.h"
#include "shared/holders/shared_arc.h"
#include "shared/services/printed_form.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using namespace qz::holders;
using qz::testing::ScratchDir;
using qz::testing::gone_pid;
using qz::testing::SharedBlock;

namespace {

constexpr uint64_t kShortBoundNs = 30'000'000;  // 30 ms

template <class R>
std::string printed_error(const R& r) {
  return r.ok() ? std::string("ok") : printed_form(r.error());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// A 64-byte header image with a 64-bit tag and one more word, then zeros.
std::string header_image(uint64_t tag, uint64_t word1, uint64_t len) {
  std::string img(len, '\0');
  std::memcpy(img.data(), &tag, 8);
  std::memcpy(img.data() + 8, &word1, 8);
  return img;
}

// ================================================================ HolderTable

TEST(HolderTable, FileIsTheRoadsAndCapacityIsChecked) {
  ScratchDir dir;
  const std::string path = dir.file("table");
  auto t = HolderTable::create_or_attach(path, 4);
  ASSERT_TRUE(t.ok()) << printed_error(t);
  EXPECT_EQ(file_size(path), 64u + 4 * 64);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"table"}) << "no marker or staging name left";
  struct Case {
    uint64_t capacity;
    bool open;
    const char* printed;
  } cases[] = {
      {8, false, "LayoutMismatch"}, {8, true, "LayoutMismatch"}, {2, false, "LayoutMismatch"},
      {2, true, "LayoutMismatch"},  {0, true, "EmptyCapacity"},  {4, true, "ok"},
      {4, false, "ok"},
  };
  for (const Case& c : cases) {
    auto r = c.open ? HolderTable::open(path, c.capacity) : HolderTable::create_or_attach(path, c.capacity);
    EXPECT_EQ(printed_error(r), c.printed) << "capacity " << c.capacity << (c.open ? " open" : " constructor");
  }
  EXPECT_EQ(file_size(path), 64u + 4 * 64) << "no attach resizes the file";
  EXPECT_EQ(printed_error(HolderTable::open(dir.file("missing"), 4)), "IoError(NotFound)");
  EXPECT_EQ(printed_error(HolderTable::create_or_attach(path, ~uint64_t{0} / 64)), "IoError(InvalidInput)");
  EXPECT_EQ(printed_error(HolderTable::open(path, ~uint64_t{0} / 64)), "LayoutMismatch");
}

// A file whose initialiser died before its tag (0) or in the middle of it
// (1): the constructor cannot publish over it and fails with TimedOut, open
// refuses it at once, and neither changes it.
TEST(HolderTable, UnfinishedFileIsRefusedAndLeftAlone) {
  ScratchDir dir;
  for (uint64_t tag : {uint64_t{0}, uint64_t{1}}) {
    const std::string path = dir.file("stuck" + std::to_string(tag));
    const std::string img = header_image(tag, 4, 64 + 4 * 64);
    qz::testing::write_file(path, img);
    EXPECT_EQ(printed_error(HolderTable::create_or_attach(path, 4)), "IoError(TimedOut)");
    EXPECT_EQ(printed_error(HolderTable::open(path, 4)), "LayoutMismatch");
    EXPECT_EQ(qz::testing::read_file(path), img);
  }
}

// Two creators at once with other capacities: one builds, the other is
// refused, and the file keeps the builder's length.
TEST(HolderTable, CapacityRacesLoserGetsLayoutMismatch) {
  for (int round = 0; round < 20; ++round) {
    ScratchDir dir;
    const std::string path = dir.file("table");
    struct Shared {
      std::atomic<int> ready;
      std::atomic<int> ok[2];
    };
    SharedBlock<Shared> sh;
    const int good = qz::testing::run_forked(2, [&](int k) {
      sh->ready.fetch_add(1);
      while (sh->ready.load() < 2) platform::spin_pause();
      auto t = HolderTable::create_or_attach(path, k == 0 ? 2 : 6);
      if (t.ok()) sh->ok[k].store(1);
      return t.ok() || printed_form(t.error()) == "LayoutMismatch";
    });
    ASSERT_EQ(good, 2);
    ASSERT_EQ(sh->ok[0].load() + sh->ok[1].load(), 1) << "exactly one capacity wins";
    EXPECT_EQ(file_size(path), 64u + 64 * (sh->ok[0].load() ? 2 : 6));
  }
}

TEST(HolderTable, SlotIndexesPayloadsAndHeldSlotsAreChecked) {
  ScratchDir dir;
  auto t = HolderTable::create_or_attach(dir.file("table"), 2);
  ASSERT_TRUE(t.ok());
  HolderTable& table = t.value();
  EXPECT_EQ(table.refuse_slot(2)->text, "slot index 2 out of range 2");
  EXPECT_EQ(table.refuse_slot(2)->kind, Refusal::Kind::Index);
  EXPECT_EQ(table.publish(5, 7).error().text, "slot index 5 out of range 2");
  EXPECT_EQ(table.payload(2).error().text, "slot index 2 out of range 2");
  EXPECT_EQ(table.release(9).error().text, "slot index 9 out of range 2");
  EXPECT_EQ(table.publish(0, 7).error().text, "slot 0 is not held");
  EXPECT_EQ(table.live(), 0u) << "a refused publish takes nothing";
  EXPECT_EQ(HolderTable::refuse_payload(0)->text, "payload 0 collides with a reserved state");
  EXPECT_EQ(HolderTable::refuse_payload(~uint64_t{0})->text,
            "payload 18446744073709551615 collides with a reserved state");
  const auto slot = table.reserve();
  ASSERT_EQ(slot, 0u);
  EXPECT_EQ(table.publish(0, ~uint64_t{0}).error().text,
            "payload 18446744073709551615 collides with a reserved state");
  EXPECT_EQ(table.payload(0).value(), std::nullopt);
  EXPECT_TRUE(table.publish(0, 7).ok());
  EXPECT_EQ(table.payload(0).value(), 7u);
}

// Four holders fill the table and are killed: the next claim reaps them.
TEST(HolderTable, KilledHoldersSlotsAreReclaimedWhenTheTableIsFull) {
  ScratchDir dir;
  const std::string path = dir.file("table");
  auto t = HolderTable::create_or_attach(path, 4);
  ASSERT_TRUE(t.ok());
  SharedBlock<std::atomic<int>> claimed;
  std::vector<pid_t> children;
  for (int k = 0; k < 4; ++k) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto mine = HolderTable::open(path, 4);
      if (mine.ok() && mine.value().claim(100 + k)) claimed->fetch_add(1);
      for (;;) ::pause();
    }
    children.push_back(child);
  }
  while (claimed->load() < 4) platform::sleep_ns(100'000);
  HolderTable& table = t.value();
  EXPECT_EQ(table.claim(5), std::nullopt) << "every holder is alive";
  for (pid_t c : children) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  EXPECT_EQ(table.live(), 4u) << "a dead holder counts until it is reaped";
  const auto slot = table.claim(5);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(table.payload(*slot).value(), 5u);
  EXPECT_EQ(table.live(), 1u) << "one reaping pass freed every dead holder's slot";
}

// ================================================================ Heartbeat

HeartbeatSlot& raw_slot(uint8_t* base, uint64_t i) { return reinterpret_cast<HeartbeatSlot*>(base + 64)[i]; }

// A second mapping of a file, for damaging it behind a handle's back.
struct Mapped {
  explicit Mapped(const std::string& path) {
    auto fd = RegionFile::open_read_write(path);
    if (!fd) std::abort();
    len = file_size(path);
    auto b = RegionFile::map_shared(fd.value(), len);
    if (!b) std::abort();
    file = RegionFile(fd.value(), b.value(), len);
  }
  uint8_t* base() const { return file.base(); }
  RegionFile file;
  uint64_t len = 0;
};

// What a process killed between two stores of a claim, a release or a reap
// leaves in a slot, as each release leaves it: the previous release took
// the state before it stored its pid and cleared the pid first (a state
// held with pid 0); this one names itself in the pid word from its first
// store to its last (a dead pid with the state free, or held).
struct KilledStores {
  const char* name;
  uint64_t state;
  bool pid;  // the dead process's pid in the pid word
};

class HolderSlotsLeftHalfDone : public ::testing::TestWithParam<KilledStores> {};
INSTANTIATE_TEST_SUITE_P(Kills, HolderSlotsLeftHalfDone,
                         ::testing::Values(KilledStores{"PreviousReleaseClaim", HolderTable::kNothingPublished, false},
                                           KilledStores{"PreviousReleaseRelease", 77, false},
                                           KilledStores{"ClaimNamedOrReleaseFreed", 0, true},
                                           KilledStores{"ClaimTakenOrReapNamed", HolderTable::kNothingPublished, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every slot of a table as a killed process left it: claims take each of
// them back (the previous release's once they have waited out their
// bound), and each comes back once.
TEST_P(HolderSlotsLeftHalfDone, ClaimsTakeThemBack) {
  ScratchDir dir;
  const std::string path = dir.file("table");
  auto t = HolderTable::create_or_attach(path, 4);
  ASSERT_TRUE(t.ok());
  const int32_t dead = gone_pid();
  {
    Mapped m(path);
    auto* slots = reinterpret_cast<HolderSlot*>(m.base() + HolderTable::kHeaderSize);
    for (int i = 0; i < 4; ++i) {
      std::atomic_ref<uint64_t>(slots[i].state).store(GetParam().state);
      std::atomic_ref<int32_t>(slots[i].pid).store(GetParam().pid ? dead : 0);
    }
  }
  HolderTable& table = t.value();
  std::vector<uint64_t> slots;
  for (uint64_t k = 0; k < 4; ++k) {
    const auto slot = table.claim(5 + k);
    ASSERT_TRUE(slot.has_value()) << "claim " << k;
    EXPECT_EQ(table.payload(*slot).value(), 5 + k);
    slots.push_back(*slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(table.claim(9), std::nullopt);
  for (uint64_t slot : slots) ASSERT_TRUE(table.release(slot).ok());
  EXPECT_EQ(table.live(), 0u);
}

// Both slots held by claims of the previous release under way (the state
// taken, no pid yet); one claimer stores its pid while a full table waits
// on them. The other slot is still freed only once the wait's whole bound
// has passed without its claimer going on: another slot moving on says
// nothing of it.
TEST(HolderSlotsHalfDone, EachIsWaitedForItsWholeBound) {
  ScratchDir dir;
  const std::string path = dir.file("table");
  auto t = HolderTable::create_or_attach(path, 2);
  ASSERT_TRUE(t.ok());
  Mapped m(path);
  auto* slots = reinterpret_cast<HolderSlot*>(m.base() + HolderTable::kHeaderSize);
  for (int i = 0; i < 2; ++i) std::atomic_ref<uint64_t>(slots[i].state).store(HolderTable::kNothingPublished);
  const auto started = std::chrono::steady_clock::now();
  std::thread goes_on([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic_ref<int32_t>(slots[1].pid).store(platform::own_process_id());
  });
  const auto slot = t.value().claim(5);
  const auto waited = std::chrono::steady_clock::now() - started;
  goes_on.join();
  ASSERT_EQ(slot, std::optional<uint64_t>(0));
  EXPECT_GE(waited, std::chrono::milliseconds(100)) << "freed before its own bound had passed";
}

TEST(Heartbeat, FileIsTheRoadsAndCapacityIsChecked) {
  ScratchDir dir;
  const std::string path = dir.file("hb");
  auto hb = Heartbeat::create_or_attach(path, 8);
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(file_size(path), 64u + 8 * 64);
  EXPECT_EQ(printed_error(Heartbeat::create_or_attach(path, 4)), "LayoutMismatch");
  EXPECT_EQ(printed_error(Heartbeat::open(path, 16)), "LayoutMismatch") << "file shorter than asked";
  EXPECT_EQ(printed_error(Heartbeat::open(path, 4)), "LayoutMismatch") << "another capacity";
  EXPECT_EQ(printed_error(Heartbeat::open(dir.file("missing"), 4)), "IoError(NotFound)");
  EXPECT_EQ(printed_error(Heartbeat::create_or_attach(path, ~uint64_t{0} / 64)), "IoError(InvalidInput)");
  qz::testing::write_file(dir.file("short"), header_image(Heartbeat::kTag, 8, 64 + 64));
  EXPECT_EQ(printed_error(Heartbeat::open(dir.file("short"), 8)), "LayoutMismatch");
  EXPECT_EQ(printed_error(Heartbeat::create_or_attach(dir.file("short"), 8)), "LayoutMismatch");
}

TEST(Heartbeat, FullTableUnregistersGonePidsOnceAndRegistersAgain) {
  ScratchDir dir;
  auto made = Heartbeat::create_or_attach(dir.file("hb"), 2);
  ASSERT_TRUE(made.ok());
  Heartbeat& hb = made.value();
  const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
  ASSERT_EQ(hb.register_pid(me).value(), 0u);
  ASSERT_EQ(hb.register_pid(static_cast<uint32_t>(gone_pid())).value(), 1u);
  EXPECT_EQ(hb.register_pid(me).value(), 1u) << "the gone pid's slot, reused";
  EXPECT_EQ(printed_error(hb.register_pid(me)), "TableFull") << "every pid alive";
  EXPECT_EQ(hb.snapshot(0)->pid, me);
}

// A slot whose sequence is stuck odd: with a live writer recorded, readers
// wait the bound and then read it as free; with a gone writer (or after the
// bound) the next register takes it over and repairs it.
TEST(Heartbeat, SequenceStuckOddIsBoundedAndRepaired) {
  ScratchDir dir;
  const std::string path = dir.file("hb");
  auto made = Heartbeat::create_or_attach(path, 2, kShortBoundNs);
  ASSERT_TRUE(made.ok());
  Heartbeat& hb = made.value();
  const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
  ASSERT_EQ(hb.register_pid(me).value(), 0u);
  Mapped m(path);
  HeartbeatSlot& s = raw_slot(m.base(), 0);
  s.sequence += 1;  // odd: a writer inside
  s.writer = me;    // ... that is alive
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(hb.snapshot(0), std::nullopt) << "past the bound the slot reads as free";
  EXPECT_GE(platform::monotonic_ns() - t0, kShortBoundNs);
  EXPECT_EQ(printed_error(hb.unregister(0)), "IoError(TimedOut)") << "a live writer is not robbed";
  EXPECT_EQ(hb.snapshot_now(0), std::nullopt);

  s.writer = static_cast<uint32_t>(gone_pid());
  EXPECT_EQ(hb.snapshot(0), std::nullopt) << "a gone writer's slot reads as free";
  ASSERT_EQ(hb.register_pid(me).value(), 1u);
  EXPECT_EQ(hb.register_pid(me).value(), 0u) << "the next register repairs the gone writer's slot";
  EXPECT_EQ(s.sequence % 2, 0u);
  EXPECT_EQ(s.writer, 0u);
  EXPECT_EQ(hb.snapshot(0)->pid, me);

  // Odd with no writer named, as an earlier build's writer killed between
  // its two steps left it: no writer of this build leaves a slot so, and
  // none waits on it.
  HeartbeatSlot& t = raw_slot(m.base(), 1);
  t.sequence += 1;
  t.writer = 0;
  EXPECT_EQ(hb.snapshot(1), std::nullopt);
  EXPECT_EQ(printed_error(hb.unregister(1)), "ok");
  EXPECT_EQ(t.sequence % 2, 0u);
  EXPECT_EQ(hb.register_pid(me).value(), 1u);
  EXPECT_EQ(hb.snapshot(1)->pid, me);
}

// A writer stopped after each store of a register or an unregister leaves
// a slot that is taken back like any dead holder's: this process then
// registers into both slots of the table and reads each at once.
int g_stop_after = 0;
int g_stores = 0;
void stop_here() {
  if (++g_stores == g_stop_after) ::raise(SIGKILL);
}

TEST(Heartbeat, AWriterStoppedAfterEachStoreLeavesASlotTakenBack) {
  const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
  for (const bool registering : {true, false}) {
    for (int stop = 1;; ++stop) {
      ASSERT_LT(stop, 20) << "never finished";
      SCOPED_TRACE(std::string(registering ? "register" : "unregister") + " stopped after store " +
                   std::to_string(stop));
      ScratchDir dir;
      const std::string path = dir.file("hb");
      auto made = Heartbeat::create_or_attach(path, 2, kShortBoundNs);
      ASSERT_TRUE(made.ok());
      Heartbeat& hb = made.value();
      const pid_t child = ::fork();
      if (child == 0) {
        auto mine = Heartbeat::open(path, 2, kShortBoundNs);
        if (!mine.ok()) ::_exit(1);
        const uint32_t pid = static_cast<uint32_t>(platform::own_process_id());
        const uint64_t slot = registering ? 0 : mine->register_pid(pid).value();
        g_stop_after = stop;
        heartbeat_testing::set_store_hook(&stop_here);
        if (registering) {
          (void)mine->register_pid(pid);
        } else {
          (void)mine->unregister(slot);
        }
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 3;
      auto a = hb.register_pid(me);
      auto b = hb.register_pid(me);
      ASSERT_EQ(printed_error(a), "ok");
      ASSERT_EQ(printed_error(b), "ok");
      EXPECT_NE(a.value(), b.value());
      Mapped m(path);
      for (uint64_t i = 0; i < 2; ++i) {
        const auto r = hb.snapshot(i);
        ASSERT_TRUE(r.has_value()) << "slot " << i;
        EXPECT_EQ(r->pid, me);
        EXPECT_EQ(raw_slot(m.base(), i).sequence % 2, 0u);
        EXPECT_EQ(raw_slot(m.base(), i).writer, 0u);
      }
      if (finished || ::testing::Test::HasFailure()) break;
    }
  }
}

// Registrants churn register/unregister from threads and processes while a
// reader takes snapshots. Each registration registers a fresh token as its
// pid, after ticking the epoch to `low`; its stamp is at least `low`. A
// reader that paired a token with the stamp of an earlier holder of the slot
// would see a stamp below the token's `low`. The churners go on until the
// reader has made its passes (or the tokens run out), however the machine
// schedules them.
TEST(Heartbeat, ChurnUnderSnapshotsNeverMixesHolders) {
  constexpr int kProcesses = 2;
  constexpr int kThreads = 2;
  constexpr int kRounds = 2500;  // per registrant at least: 10,000 in all
  constexpr uint64_t kPasses = 2000;
  constexpr uint32_t kTokenBase = 0x7000'0000u;
  constexpr uint64_t kTokens = uint64_t{1} << 18;  // at most this many registrations
  struct Shared {
    std::atomic<uint64_t> next_token;
    std::atomic<uint64_t> low[kTokens];
    std::atomic<uint64_t> mixed;
    std::atomic<uint64_t> passes;
    std::atomic<int> churners_done;
  };
  ScratchDir dir;
  const std::string path = dir.file("hb");
  ASSERT_TRUE(Heartbeat::create_or_attach(path, 3).ok());
  SharedBlock<Shared> sh;
  const int good = qz::testing::run_forked(kProcesses + 1, [&](int k) {
    auto made = Heartbeat::open(path, 3);
    if (!made.ok()) return false;
    Heartbeat& hb = made.value();
    if (k == kProcesses) {
      // The reader process: snapshots until every churner is done.
      while (sh->churners_done.load() < kProcesses * kThreads) {
        for (uint64_t i = 0; i < 3; ++i) {
          auto r = hb.snapshot(i);
          if (!r) continue;
          const uint64_t token = r->pid - kTokenBase;
          const uint64_t low = token < kTokens ? sh->low[token].load() : 0;
          if (low == 0 || r->last_seen_epoch < low) sh->mixed.fetch_add(1);
        }
        sh->passes.fetch_add(1);
      }
      return true;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds || sh->passes.load() < kPasses; ++round) {
          const uint64_t token = sh->next_token.fetch_add(1);
          if (token >= kTokens) break;
          sh->low[token].store(hb.tick_global_epoch());
          auto slot = hb.register_pid(kTokenBase + static_cast<uint32_t>(token));
          if (!slot.ok()) continue;  // the three slots are all in use now
          hb.tick_global_epoch();
          (void)hb.unregister(slot.value());
        }
        sh->churners_done.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  EXPECT_EQ(good, kProcesses + 1);
  EXPECT_EQ(sh->mixed.load(), 0u);
}

// ================================================================ EpochBarrier

struct BarrierFiles {
  ScratchDir dir;
  std::shared_ptr<Heartbeat> hb;
  std::string path;
  explicit BarrierFiles(uint64_t capacity = 4) : path(dir.file("barrier")) {
    auto made = Heartbeat::create_or_attach(dir.file("hb"), capacity);
    if (!made.ok()) std::abort();
    hb = std::make_shared<Heartbeat>(std::move(made).value());
  }
  EpochBarrier barrier(uint64_t grace = 3) {
    auto b = EpochBarrier::create_or_attach(path, hb, grace);
    if (!b.ok()) std::abort();
    return std::move(b).value();
  }
  uint64_t* state_word() {
    mapped = std::make_unique<Mapped>(path + ".state.bin");
    return reinterpret_cast<uint64_t*>(mapped->base() + 8);
  }
  std::unique_ptr<Mapped> mapped;
};

platform::MonoTime soon(uint64_t ns) {
  platform::MonoTime t = platform::monotonic_now();
  t.nsec += static_cast<int64_t>(ns);
  t.sec += t.nsec / 1'000'000'000;
  t.nsec %= 1'000'000'000;
  return t;
}

TEST(EpochBarrier, StateCellFileAndItsErrors) {
  BarrierFiles f;
  EXPECT_EQ(printed_error(EpochBarrier::open(f.path, f.hb, 3)), "Atomic(IoError(NotFound))");
  auto b = f.barrier();
  EXPECT_TRUE(exists(f.path + ".state.bin"));
  EXPECT_FALSE(exists(f.path)) << "nothing at the path itself";
  EXPECT_EQ(EpochBarrier::refuse_path("/")->text, "/ does not name a region file");
  EXPECT_EQ(EpochBarrier::refuse_path(""), Refusal::value(" does not name a region file"));
  EXPECT_EQ(EpochBarrier::refuse_path(f.path), std::nullopt);
  qz::testing::write_file(f.dir.file("narrow.state.bin"), std::string("CTPA\x04\0\0\0", 8) + std::string(56, '\0'));
  EXPECT_EQ(printed_error(EpochBarrier::open(f.dir.file("narrow"), f.hb, 3)), "Atomic(LayoutMismatch)");
  EXPECT_EQ(printed_error(EpochBarrier::create_or_attach(f.dir.file("narrow"), f.hb, 3)), "Atomic(LayoutMismatch)");
}

// Waits that end unopened take their arrival back: a lone process retrying
// with a short deadline never opens a barrier of two live peers.
TEST(EpochBarrier, LoneRetrierNeverOpensATwoPeerBarrier) {
  BarrierFiles f;
  const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
  ASSERT_TRUE(f.hb->register_pid(me).ok());
  ASSERT_TRUE(f.hb->register_pid(me).ok());
  auto b = f.barrier();
  EXPECT_EQ(b.live_peers(), 2u);
  for (int i = 0; i < 20; ++i) {
    auto r = b.wait(0, soon(2'000'000), std::nullopt, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), EpochBarrier::Ended::TimedOut);
    EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0})) << "the arrival is withdrawn";
  }
  auto none = b.wait(0, platform::monotonic_now(), std::nullopt, nullptr);
  EXPECT_EQ(none.value(), EpochBarrier::Ended::TimedOut) << "a deadline already reached ends before arriving";
}

TEST(EpochBarrier, NoLivePeersWithdrawsAndGoneProcessesAreNotPeers) {
  BarrierFiles f;
  auto b = f.barrier();
  EXPECT_EQ(printed_error(b.wait(0, std::nullopt, std::nullopt, nullptr)), "NoLivePeers");
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0}));
  ASSERT_TRUE(f.hb->register_pid(static_cast<uint32_t>(gone_pid())).ok());
  EXPECT_EQ(b.live_peers(), 0u) << "a fresh stamp of a gone process is no peer";
  EXPECT_EQ(printed_error(b.wait(0, std::nullopt, std::nullopt, nullptr)), "NoLivePeers");
  auto quorum = b.wait(0, std::nullopt, 1u, nullptr);
  EXPECT_EQ(quorum.value(), EpochBarrier::Ended::Opened) << "a quorum never consults the table";
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{1, 0}));
}

TEST(EpochBarrier, LastEpochOpensToZero) {
  BarrierFiles f;
  auto b = f.barrier();
  uint64_t* word = f.state_word();
  std::atomic_ref<uint64_t>(*word).store(uint64_t{0xFFFFFFFF} << 32);
  EXPECT_EQ(b.wait(0xFFFFFFFFu, std::nullopt, 1u, nullptr).value(), EpochBarrier::Ended::Opened);
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(b.wait(0xFFFFFFFFu, std::nullopt, 1u, nullptr).value(), EpochBarrier::Ended::Opened)
      << "epoch 0 is past 2^32 - 1";
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0})) << "nothing counted";
}

struct InterruptAfter : WaitInterrupt {
  int calls = 0;
  int after = 0;
  bool interrupted() noexcept override { return ++calls > after; }
};

TEST(EpochBarrier, InterruptEndsAWaitAndWithdrawsItsArrival) {
  BarrierFiles f;
  auto b = f.barrier();
  InterruptAfter stop;
  stop.after = 2;
  EXPECT_EQ(b.wait(0, std::nullopt, 2u, &stop).value(), EpochBarrier::Ended::Interrupted);
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

// An interrupt that forks once the wait has arrived: the child, back in its
// copy of the wait, ends it as interrupted and takes back nothing of its
// parent's arrival; the parent finds its arrival still counted.
struct ForkOnceArrived : WaitInterrupt {
  EpochBarrier* barrier = nullptr;
  pid_t child = 0;
  bool in_child = false;
  bool counted_after_child = false;
  bool interrupted() noexcept override {
    if (child != 0 || in_child) return true;
    if (barrier->snapshot() != std::pair<uint32_t, uint32_t>{0, 1}) return false;
    child = ::fork();
    if (child == 0) {
      in_child = true;
      return true;
    }
    int status = 0;
    const bool ended = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    counted_after_child = ended && barrier->snapshot() == std::pair<uint32_t, uint32_t>{0, 1};
    return true;
  }
};

TEST(EpochBarrier, AChildForkedInsideAWaitWithdrawsNothingOfItsParents) {
  BarrierFiles f;
  auto b = f.barrier();
  ForkOnceArrived fork_once;
  fork_once.barrier = &b;
  auto ended = b.wait(0, std::nullopt, 2u, &fork_once);
  if (fork_once.in_child) {
    const bool left_alone = ended.ok() && ended.value() == EpochBarrier::Ended::Interrupted &&
                            b.snapshot() == std::pair<uint32_t, uint32_t>{0, 1};
    ::_exit(left_alone ? 0 : 1);
  }
  EXPECT_TRUE(fork_once.counted_after_child) << "the child ended well and the arrival stood";
  EXPECT_EQ(ended.value(), EpochBarrier::Ended::Interrupted);
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{0, 0})) << "the parent's own end withdraws it";
}

// Grace 1 over three slots: two of this process, beaten, and one of a child
// that waits at epoch 0 and cannot beat meanwhile. Once the child's stamp
// has aged past the grace its arrival is taken back, so one arrival of this
// process does not open the barrier over two live peers; beaten again, the
// child arrives again and the barrier waits for all three.
TEST(EpochBarrier, AWaiterThatAgedOutStandsInForNoLivePeer) {
  BarrierFiles f;
  auto b = f.barrier(1);
  const uint32_t me = static_cast<uint32_t>(platform::own_process_id());
  const uint64_t mine[2] = {f.hb->register_pid(me).value(), f.hb->register_pid(me).value()};
  const pid_t child = ::fork();
  if (child == 0) {
    auto made = Heartbeat::open(f.dir.file("hb"), 4);
    if (!made.ok()) ::_exit(2);
    auto hb = std::make_shared<Heartbeat>(std::move(made).value());
    if (!hb->register_pid(static_cast<uint32_t>(::getpid())).ok()) ::_exit(3);
    auto waiter = EpochBarrier::open(f.path, hb, 1);
    if (!waiter.ok()) ::_exit(4);
    auto r = waiter.value().wait(0, soon(qz::testing::kPeerBoundNs), std::nullopt, nullptr);
    ::_exit(r.ok() && r.value() == EpochBarrier::Ended::Opened ? 0 : 5);
  }
  qz::testing::KilledAtEnd reaped{child};
  auto arrived = [&](uint32_t n) { return [&b, n] { return b.snapshot() == std::pair<uint32_t, uint32_t>{0, n}; }; };
  EXPECT_TRUE(qz::testing::wait_till(arrived(1))) << "the child's arrival";
  for (int tick = 0; tick < 3; ++tick) {
    f.hb->tick_global_epoch();
    for (uint64_t slot : mine) f.hb->beat(slot);
  }
  EXPECT_EQ(b.live_peers(), 2u);
  EXPECT_TRUE(qz::testing::wait_till(arrived(0))) << "the aged-out child's arrival is taken back";
  auto alone = b.wait(0, soon(kShortBoundNs), std::nullopt, nullptr);
  EXPECT_EQ(alone.value(), EpochBarrier::Ended::TimedOut) << "one arrival of two live peers";
  // Beaten for (as a thread of its own would), the child counts again.
  f.hb->beat(2);
  EXPECT_TRUE(qz::testing::wait_till(arrived(1))) << "the child arrives again";
  auto all_three = [&] { return b.wait(0, soon(qz::testing::kPeerBoundNs), std::nullopt, nullptr).value(); };
  std::thread second([&] { EXPECT_EQ(all_three(), EpochBarrier::Ended::Opened); });
  EXPECT_EQ(all_three(), EpochBarrier::Ended::Opened);
  second.join();
  int status = 0;
  ASSERT_EQ(::waitpid(std::exchange(reaped.pid, 0), &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(b.snapshot(), (std::pair<uint32_t, uint32_t>{1, 0}));
}

// Four processes keep 200 epochs with a beater thread each and a watchdog
// ticking; one is killed part way, and its stamp ages past the grace. The
// others go on to the end.
TEST(EpochBarrier, ProcessesKeepEpochsWhenOneIsKilled) {
  constexpr int kProcesses = 4;
  constexpr uint32_t kEpochs = 200;
  constexpr uint32_t kKillAt = 50;
  BarrierFiles f(8);
  const std::string hb_path = f.dir.file("hb");
  (void)f.barrier();
  struct Shared {
    std::atomic<int> registered;
    std::atomic<uint32_t> done[kProcesses];
    std::atomic<int> refused;
    std::atomic<int> stop_watchdog;
  };
  SharedBlock<Shared> sh;
  std::vector<pid_t> children;
  for (int k = 0; k < kProcesses; ++k) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto made = Heartbeat::open(hb_path, 8);
      if (!made.ok()) ::_exit(2);
      auto hb = std::make_shared<Heartbeat>(std::move(made).value());
      auto slot = hb->register_pid(static_cast<uint32_t>(platform::own_process_id()));
      if (!slot.ok()) ::_exit(3);
      std::atomic<bool> beating{true};
      std::thread beater([&] {
        while (beating.load()) {
          hb->beat(slot.value());
          platform::sleep_ns(500'000);
        }
      });
      auto b = EpochBarrier::open(f.path, hb, 3);
      if (!b.ok()) ::_exit(4);
      sh->registered.fetch_add(1);
      while (sh->registered.load() < kProcesses) platform::sleep_ns(100'000);
      for (uint32_t e = 0; e < kEpochs; ++e) {
        auto r = b.value().wait(e, std::nullopt, std::nullopt, nullptr);
        if (!r.ok() || r.value() != EpochBarrier::Ended::Opened) {
          // Gone on to the next epoch, it would leave the others waiting for
          // its arrival: it leaves instead, and is no peer once reaped.
          sh->refused.fetch_add(1);
          ::_exit(5);
        }
        sh->done[k].store(e + 1);
      }
      beating.store(false);
      beater.join();
      ::_exit(0);
    }
    children.push_back(child);
  }
  // The watchdog ticks once every live process has beaten at the current
  // epoch: a beater that a loaded machine leaves unscheduled never ages past
  // the grace, while the killed process's stamp does.
  std::thread watchdog([&] {
    while (sh->stop_watchdog.load() == 0) {
      const uint64_t epoch = f.hb->global_epoch();
      bool beaten = true;
      for (uint64_t i = 0; i < f.hb->capacity(); ++i) {
        const auto r = f.hb->snapshot_now(i);
        if (r && r->last_seen_epoch < epoch && platform::process_alive(static_cast<int32_t>(r->pid))) beaten = false;
      }
      if (beaten) f.hb->tick_global_epoch();
      platform::sleep_ns(1'000'000);
    }
  });
  while (sh->done[0].load() < kKillAt && sh->refused.load() == 0) platform::sleep_ns(200'000);
  ::kill(children[0], SIGKILL);
  ::waitpid(children[0], nullptr, 0);
  // Reaped in the order they end: a process that left early must stop
  // counting as a peer for the others to go on.
  int finished = 0;
  for (int left = kProcesses - 1; left > 0; --left) {
    int status = 0;
    if (::waitpid(-1, &status, 0) <= 0) break;
    finished += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  sh->stop_watchdog.store(1);
  watchdog.join();
  EXPECT_EQ(finished, kProcesses - 1);
  EXPECT_EQ(sh->refused.load(), 0);
  for (int k = 1; k < kProcesses; ++k) EXPECT_EQ(sh->done[k].load(), kEpochs);
}

// ================================================================ SharedArc

const uint8_t kFour[4] = {1, 2, 3, 4};

TEST(SharedArc, HoldersCountAndTheLastRemovesTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("arc");
  {
    auto a = SharedArc::create_or_attach(path, kFour, 4, 16, false);
    ASSERT_TRUE(a.ok()) << printed_error(a);
    EXPECT_EQ(file_size(path), 64u + 16 * 64 + 4);
    const uint8_t other[4] = {9, 9, 9, 9};
    auto b = SharedArc::create_or_attach(path, other, 4, 16, false);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value().holders(), 2u);
    uint8_t got[4];
    ASSERT_TRUE(b.value().read_at(0, got, 4, nullptr).ok());
    EXPECT_EQ(std::memcmp(got, kFour, 4), 0) << "an existing value stays";
    EXPECT_EQ(printed_error(SharedArc::create_or_attach(path, kFour, 3, 16, false)), "LayoutMismatch");
    EXPECT_EQ(printed_error(SharedArc::open(path, 4, 8, false)), "LayoutMismatch");
    EXPECT_EQ(printed_error(SharedArc::open(path, 4, 32, false)), "LayoutMismatch");
  }
  EXPECT_FALSE(exists(path)) << "the last holder removed it";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  EXPECT_EQ(printed_error(SharedArc::open(path, 4, 16, false)), "IoError(NotFound)");
  EXPECT_EQ(printed_error(SharedArc::create_or_attach(path, kFour, 4, ~uint64_t{0} / 64, false)),
            "IoError(InvalidInput)");
  EXPECT_FALSE(exists(path)) << "nothing made for a length that does not fit";
}

TEST(SharedArc, KeepOnLastBelongsToTheLastHolder) {
  ScratchDir dir;
  const std::string path = dir.file("arc");
  {
    auto keeper = SharedArc::create_or_attach(path, kFour, 4, 16, true);
    ASSERT_TRUE(keeper.ok());
  }
  EXPECT_TRUE(exists(path));
  {
    auto keeper = SharedArc::open(path, 4, 16, true);
    auto plain = SharedArc::open(path, 4, 16, false);
    ASSERT_TRUE(keeper.ok() && plain.ok());
    EXPECT_EQ(plain.value().holders(), 2u);
  }
  EXPECT_TRUE(exists(path)) << "the keeper went last";
  { auto plain = SharedArc::open(path, 4, 16, false); }
  EXPECT_FALSE(exists(path));
}

TEST(SharedArc, FullTableReapsAGoneHolder) {
  ScratchDir dir;
  const std::string path = dir.file("arc");
  const pid_t child = ::fork();
  if (child == 0) {
    auto arc = SharedArc::create_or_attach(path, kFour, 4, 1, false);
    ::_exit(arc.ok() ? 0 : 1);  // dies without letting go
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(exists(path)) << "a holder that died removed nothing";
  auto second = SharedArc::open(path, 4, 1, false);
  ASSERT_TRUE(second.ok()) << printed_error(second);
  EXPECT_EQ(second.value().holders(), 1u);
  EXPECT_EQ(printed_error(SharedArc::open(path, 4, 1, false)), "HoldersExhausted") << "its one holder is alive";
}

TEST(SharedArc, RangesAreCheckedBeforeAnyCopy) {
  ScratchDir dir;
  auto a = SharedArc::create_or_attach(dir.file("arc"), kFour, 4, 16, false);
  ASSERT_TRUE(a.ok());
  SharedArc& arc = a.value();
  uint8_t buf[4] = {};
  EXPECT_TRUE(arc.read_at(4, buf, 0, nullptr).ok());
  EXPECT_EQ(printed_error(arc.read_at(4, buf, 1, nullptr)), "LayoutMismatch");
  EXPECT_EQ(printed_error(arc.read_at(1, buf, ~uint64_t{0}, nullptr)), "LayoutMismatch");
  const uint8_t two[2] = {7, 8};
  EXPECT_EQ(printed_error(arc.write_at(3, two, 2, nullptr)), "LayoutMismatch");
  ASSERT_TRUE(arc.write_at(2, two, 2, nullptr).ok());
  ASSERT_TRUE(arc.read_at(0, buf, 4, nullptr).ok());
  const uint8_t want[4] = {1, 2, 7, 8};
  EXPECT_EQ(std::memcmp(buf, want, 4), 0);
}

// A writer stuck inside the value: a live one holds readers off for the
// bound only; a gone one's odd word is stepped even by the next reader.
TEST(SharedArc, ValueSequenceStuckOddIsBounded) {
  ScratchDir dir;
  const std::string path = dir.file("arc");
  auto a = SharedArc::create_or_attach(path, kFour, 4, 16, false, kShortBoundNs);
  ASSERT_TRUE(a.ok());
  Mapped m(path);
  auto* h = reinterpret_cast<SharedArcHeader*>(m.base());
  std::atomic_ref<uint32_t>(h->sequence).store(1);
  std::atomic_ref<uint32_t>(h->owner).store(arrays::owner::mine(arrays::owner::Act::Write));
  uint8_t buf[4];
  EXPECT_EQ(printed_error(a.value().read_at(0, buf, 4, nullptr)), "IoError(TimedOut)");
  EXPECT_EQ(printed_error(a.value().write_at(0, buf, 4, nullptr)), "IoError(TimedOut)");
  std::atomic_ref<uint32_t>(h->owner).store(arrays::owner::make(arrays::owner::Act::Write, gone_pid()));
  EXPECT_TRUE(a.value().read_at(0, buf, 4, nullptr).ok());
  EXPECT_EQ(std::atomic_ref<uint32_t>(h->sequence).load() % 2, 0u);
}

// Readers never see a torn 8-byte record while writers from several
// processes rewrite it; the value takes turns.
TEST(SharedArc, WritersTakeTurnsAndReadersSeeWholeWrites) {
  ScratchDir dir;
  const std::string path = dir.file("arc");
  uint8_t zero[64] = {};
  auto a = SharedArc::create_or_attach(path, zero, 64, 16, true);
  ASSERT_TRUE(a.ok());
  SharedBlock<std::atomic<uint64_t>> torn;
  const int good = qz::testing::run_forked(4, [&](int k) {
    auto mine = SharedArc::open(path, 64, 16, false);
    if (!mine.ok()) return false;
    uint8_t buf[64];
    for (int i = 0; i < 3000; ++i) {
      if (k < 2) {
        std::memset(buf, static_cast<int>(k * 100 + i % 100 + 1), sizeof buf);
        if (!mine.value().write_at(0, buf, 64, nullptr).ok()) return false;
      } else {
        if (!mine.value().read_at(3, buf, 50, nullptr).ok()) return false;
        for (int j = 1; j < 50; ++j) torn->fetch_add(buf[j] != buf[0]);
      }
    }
    return true;
  });
  EXPECT_EQ(good, 4);
  EXPECT_EQ(torn->load(), 0u);
}

// Rounds of processes attaching, writing and dropping on one path, one of
// them killed each round and one attaching and dropping in a loop: while a
// holder holds, the path names its file, and the file goes with the last
// holder that lets go.
TEST(SharedArc, FileGoesWithTheLastLiveHolderThroughKillsAndRaces) {
  constexpr int kRounds = 200;
  // Every attach here must succeed; a holder that a loaded machine leaves
  // unscheduled inside its removal keeps the others waiting longer than the
  // usual bound.
  constexpr uint64_t kRacingBoundNs = 60'000'000'000ull;
  ScratchDir dir;
  const std::string path = dir.file("arc");
  struct Shared {
    std::atomic<int> attached;
    std::atomic<int> go;
    std::atomic<int> failures;
  };
  SharedBlock<Shared> sh;
  // The path names the file this holder mapped.
  auto named = [&](const SharedArc& arc) {
    const auto at = platform::identity_at(path.c_str());
    const auto mine = platform::identity_of(arc.descriptor());
    return at.ok() && mine.ok() && at.value == mine.value;
  };
  for (int round = 0; round < kRounds; ++round) {
    sh->attached.store(0);
    sh->go.store(0);
    const int killed = round % 3;
    std::vector<pid_t> children;
    for (int k = 0; k < 4; ++k) {
      const pid_t child = ::fork();
      if (child == 0) {
        const uint8_t value[8] = {static_cast<uint8_t>(round), 0, 0, 0, 0, 0, 0, 0};
        bool ok = true;
        auto failed = [&](const char* what, const std::string& why) {
          std::fprintf(stderr, "round %d, process %d: %s %s\n", round, k, what, why.c_str());
          ok = false;
        };
        if (k == 3) {
          // Attaches and lets go in a loop while the others come and go.
          while (ok && sh->go.load() < 2) {
            auto arc = SharedArc::create_or_attach(path, value, 8, 8, false, kRacingBoundNs);
            if (!arc.ok()) failed("attaching:", printed_form(arc.error()));
            else if (!named(arc.value())) failed("holds a file the path does not name", "");
          }
        } else {
          auto arc = SharedArc::create_or_attach(path, value, 8, 8, false, kRacingBoundNs);
          const uint8_t mark = static_cast<uint8_t>(k + 1);
          if (!arc.ok()) failed("attaching:", printed_form(arc.error()));
          else if (!arc.value().write_at(1 + k, &mark, 1, nullptr).ok()) failed("writing", "");
          sh->attached.fetch_add(1);
          while (ok && sh->go.load() == 0) platform::sleep_ns(50'000);
          if (ok && !named(arc.value())) failed("holds a file the path does not name", "");
        }  // lets go here
        if (!ok) sh->failures.fetch_add(1);
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(child);
    }
    while (sh->attached.load() < 3) platform::sleep_ns(50'000);
    ::kill(children[killed], SIGKILL);
    ::waitpid(children[killed], nullptr, 0);
    sh->go.store(1);
    for (int k = 0; k < 3; ++k) {
      if (k != killed) ::waitpid(children[k], nullptr, 0);
    }
    sh->go.store(2);
    ::waitpid(children[3], nullptr, 0);
    EXPECT_FALSE(exists(path)) << "round " << round << ": the last live holder removed the file";
  }
  EXPECT_EQ(sh->failures.load(), 0);
}

}  // namespace
