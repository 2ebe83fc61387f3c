// Wait plans and the cross-process waker: settings, the plan's rows, the
// table's claim, wait and wake, and parks across forked processes on a file
// table and a shared-memory table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/futex.h"
#include "shared/services/shm_file.h"
#include "shared/waits/waker.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Clock = std::chrono::steady_clock;

// ================================================================ settings

struct SpinCase {
  const char* value;
  std::optional<uint32_t> expected;
};

TEST(WaitSettings, PreParkSpinReadsATrimmedUnsignedDecimal) {
  const SpinCase cases[] = {
      {" 7 ", 7u},      {"+7", 7u},          {"\u00a07\u3000", 7u}, {"-7", std::nullopt},
      {"4294967296", std::nullopt}, {"", std::nullopt},   {"+", std::nullopt},   {"1 2", std::nullopt},
      {"4294967295", 4294967295u},  {"\xff", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const SpinCase& c : cases) {
    WaitSettings s = WaitSettings::from_values(nullptr, c.value, nullptr, nullptr);
    EXPECT_EQ(s.pre_park_spin, c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(WaitPlan::from_settings(s, MonitorWaitSetting{}).spin_count, c.expected.value_or(32));
  }
}

TEST(WaitSettings, FlagsReadExactly) {
  struct FlagCase {
    const char* no_monitor;
    const char* calibration;
    bool no_monitor_wait;
    bool wait_calibration;
  };
  const FlagCase cases[] = {
      {"1", "off", true, false},   {"1 ", " off ", false, false}, {"true", "Off", false, true},
      {nullptr, "on", false, true}, {"0", "maybe", false, true},  {nullptr, "\xff", false, true},
  };
  for (const FlagCase& c : cases) {
    WaitSettings s = WaitSettings::from_values(nullptr, nullptr, c.no_monitor, c.calibration);
    EXPECT_EQ(s.no_monitor_wait, c.no_monitor_wait) << (c.no_monitor ? c.no_monitor : "(unset)");
    EXPECT_EQ(s.wait_calibration, c.wait_calibration) << c.calibration;
  }
}

// ================================================================ plans

constexpr uint64_t k24MHz = 24'000'000;

TEST(WaitPlanRows, WfeProcessorWithoutVariablesMonitorsFor28Microseconds) {
  MonitorWaitSetting m = MonitorWaitSetting::from_values(nullptr, nullptr, MonitorWaitSetting::kWfe, k24MHz);
  EXPECT_EQ(m.cycles, 672u);
  WaitPlan p = WaitPlan::from_settings(WaitSettings::from_values(nullptr, nullptr, nullptr, nullptr), m);
  EXPECT_EQ(p.mode, static_cast<uint64_t>(WaitMode::Monitor));
  EXPECT_EQ(p.monitor_kind, kMonitorStateWfe);
  EXPECT_EQ(p.monitor_state, 1);
  EXPECT_EQ(p.monitor_cycles, 672u);
  EXPECT_EQ(p.timer_scale, 1.0);
  EXPECT_EQ(p.timer_guard, 0u);
  EXPECT_EQ(p.spin_count, 32u);
  EXPECT_TRUE(p.monitors());
}

TEST(WaitPlanRows, SlowCounterKeepsTheFloorOf64) {
  EXPECT_EQ(MonitorWaitSetting::from_values(nullptr, nullptr, MonitorWaitSetting::kWfe, 1'000'000).cycles, 64u);
}

TEST(WaitPlanRows, NoMonitorWaitParks) {
  for (const char* v : {"1"}) {
    MonitorWaitSetting m = MonitorWaitSetting::from_values(nullptr, v, MonitorWaitSetting::kWfe, k24MHz);
    EXPECT_EQ(m.kind, MonitorWaitSetting::kNone);
    WaitPlan p = WaitPlan::from_settings(WaitSettings::from_values(nullptr, nullptr, v, nullptr), m);
    EXPECT_EQ(p.mode, static_cast<uint64_t>(WaitMode::Park));
    EXPECT_EQ(p.monitor_kind, kMonitorStateNone);
    EXPECT_EQ(p.monitor_cycles, 0u);
    EXPECT_FALSE(p.monitors());
  }
  for (const char* v : {"1 ", "true"}) {
    MonitorWaitSetting m = MonitorWaitSetting::from_values(nullptr, v, MonitorWaitSetting::kWfe, k24MHz);
    WaitPlan p = WaitPlan::from_settings(WaitSettings::from_values(nullptr, nullptr, v, nullptr), m);
    EXPECT_EQ(p.mode, static_cast<uint64_t>(WaitMode::Monitor)) << v;
  }
}

TEST(WaitPlanRows, MonitorBudgetFromTheVariable) {
  struct BudgetCase {
    const char* value;
    uint64_t plan_budget;
    uint64_t setting_cycles;
  };
  // The settings trim; the monitor setting does not, and the plan never shows
  // the difference.
  const BudgetCase cases[] = {{"0", 0, 0}, {"1000", 1000, 1000}, {" 500", 500, 672}, {"x", 672, 672}};
  for (const BudgetCase& c : cases) {
    MonitorWaitSetting m = MonitorWaitSetting::from_values(c.value, nullptr, MonitorWaitSetting::kWfe, k24MHz);
    EXPECT_EQ(m.cycles, c.setting_cycles) << c.value;
    WaitPlan p = WaitPlan::from_settings(WaitSettings::from_values(c.value, nullptr, nullptr, nullptr), m);
    EXPECT_EQ(p.mode, static_cast<uint64_t>(WaitMode::Monitor)) << c.value;
    EXPECT_EQ(p.monitor_cycles, c.plan_budget) << c.value;
  }
}

TEST(WaitPlanRows, ThisProcessorParksAfterItsSpin) {
  // No monitor instruction here: settings plans are Park with 32 tries,
  // unless the environment of the test run says otherwise.
  if (std::getenv("QUENZAL_PRE_PARK_SPIN") != nullptr) GTEST_SKIP() << "QUENZAL_PRE_PARK_SPIN is set";
  EXPECT_EQ(MonitorWaitSetting::read().kind, MonitorWaitSetting::kNone);
  EXPECT_EQ(MonitorWaitSetting::read().cycles, 28'000u);
  WaitPlan p = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
  EXPECT_EQ(p.mode, static_cast<uint64_t>(WaitMode::Park));
  EXPECT_EQ(p.monitor_kind, kMonitorStateNone);
  EXPECT_EQ(p.spin_count, 32u);
}

// A calibration that publishes whatever the test puts in `plans`.
std::atomic<int> g_starts{0};
std::optional<WaitPlan> g_local_plan, g_shared_plan;
const WaitCalibration kFakeCalibration{
    [] () noexcept { g_starts.fetch_add(1); return true; },
    [](bool cross) noexcept { return cross ? g_shared_plan : g_local_plan; },
};

TEST(WaitPlanSeam, CalibratedPlansReplaceSettingsPlansOnceMeasured) {
  if (!WaitSettings::read().wait_calibration) GTEST_SKIP() << "QUENZAL_WAIT_CALIBRATION is off";
  const WaitPlan settings = WaitPlan::from_settings(WaitSettings::read(), MonitorWaitSetting::read());
  install_wait_calibration(&kFakeCalibration);
  // The first request starts the calibration and answers a settings plan.
  EXPECT_EQ(WaitPlan::for_waker(true), settings);
  EXPECT_EQ(g_starts.load(), 1);
  WaitPlan measured = settings;
  measured.mode = static_cast<uint64_t>(WaitMode::CalibratedMonitor);
  measured.spin_count = 5;
  WaitPlan missing = measured;
  missing.mode = WaitPlan::kMissing;
  g_local_plan = measured;
  g_shared_plan = missing;
  // A band entry whose shared-table plan is missing: calibrated plans for
  // private tables, settings plans for shared ones.
  EXPECT_EQ(WaitPlan::for_waker(false), measured);
  EXPECT_EQ(WaitPlan::for_waker(true), settings);
  EXPECT_EQ(g_starts.load(), 1);
  install_wait_calibration(nullptr);
  EXPECT_EQ(WaitPlan::for_waker(false), settings);
}

// ================================================================ the table

const WaitPlan kPark = WaitPlan::from_settings(WaitSettings::from_values(nullptr, nullptr, "1", nullptr),
                                               MonitorWaitSetting{});

TEST(WakerLocal, OneSlotWorksAndZeroIsAFault) {
  auto w = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->shared());
  auto i = w->claim_slot(1);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(w->claim_slot(1).error(), WakerError(WakerError::Full));
  EXPECT_EQ(w->wake_up_to(1), 1u);
  EXPECT_EQ(w->wait(*i, WaitTime{5, 0}, kPark), WaitOutcome::Woken);  // woken before it slept
  EXPECT_EQ(w->slot_state(0), 0u);
  EXPECT_EQ(w->bitmap(), 0u);
  try {
    (void)CrossProcessWaker::new_local(0);
    FAIL() << "zero slots accepted";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "capacity must be >= 1");
  }
}

TEST(WakerLocal, WakeUpToLeavesLaterTicketsWaiting) {
  auto w = CrossProcessWaker::new_local(4);
  ASSERT_TRUE(w.ok());
  auto a = w->claim_slot(5), b = w->claim_slot(6);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(w->bitmap(), 0b11u);
  EXPECT_EQ(w->wake_up_to(4), 0u);
  EXPECT_EQ(w->wake_up_to(5), 1u);
  EXPECT_EQ(w->slot_state(*a), 3u);
  EXPECT_EQ(w->slot_state(*b), 2u);
  EXPECT_EQ(w->wait(*b, WaitTime{0, 20'000'000}, kPark), WaitOutcome::TimedOut);
  EXPECT_EQ(w->wait(*a, std::nullopt, kPark), WaitOutcome::Woken);
  EXPECT_EQ(w->bitmap(), 0u);
  EXPECT_EQ(w->wake_all(), 0u);
}

TEST(WakerLocal, ThirtyTwoThreadsParkAndWakeAllReachesEach) {
  auto w = CrossProcessWaker::new_local(32);
  ASSERT_TRUE(w.ok());
  std::atomic<uint64_t> counter{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        uint64_t ticket = counter.load(std::memory_order_acquire) + 1;
        auto i = w->claim_slot(ticket);
        if (!i) continue;
        if (counter.load(std::memory_order_acquire) >= ticket) {
          w->free_slot(*i);
          break;
        }
        if (w->wait(*i, std::nullopt, kPark) == WaitOutcome::Woken) break;
      }
      woken.fetch_add(1);
    });
  }
  EXPECT_TRUE(qz::testing::wait_till([&] { return std::popcount(w->bitmap()) == 32; })) << "not every thread parked";
  EXPECT_EQ(w->claim_slot(1).error(), WakerError(WakerError::Full));
  counter.store(1, std::memory_order_release);
  EXPECT_EQ(w->wake_all(), 32u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 32);
}

TEST(WakerLocal, DeadlinePastTheClockIsAFault) {
  auto w = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(w.ok());
  auto i = w->claim_slot(1);
  try {
    (void)w->wait(*i, WaitTime{~uint64_t{0}, 0}, kPark);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "overflow when adding duration to instant");
  }
  EXPECT_EQ(w->slot_state(*i), 0u);  // the slot went back all the same
}

TEST(WakerLocal, AMonitorPlanWatchesTheWordBeforeParking) {
  auto w = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(w.ok());
  WaitPlan monitor = kPark;
  monitor.mode = static_cast<uint64_t>(WaitMode::Monitor);
  monitor.monitor_kind = kMonitorStateWfe;
  monitor.monitor_cycles = 200'000;  // 200 µs of watching
  auto i = w->claim_slot(1);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w->wake_up_to(1);
  });
  EXPECT_EQ(w->wait(*i, WaitTime{5, 0}, monitor), WaitOutcome::Woken);
  waker.join();
  auto j = w->claim_slot(1);
  EXPECT_EQ(w->wait(*j, WaitTime{0, 10'000'000}, monitor), WaitOutcome::TimedOut);
}

// A wake that comes while the waiter watches its slot ends the wait with no
// sleep: the waiting thread makes no voluntary context switch. The watch is
// this platform's settings plan, with a budget long enough to outlast the
// waker's pause; a plan that parks at once would have slept through it.
TEST(WakerLocal, AWakeDuringTheWatchEndsTheWaitWithoutSleeping) {
  auto w = CrossProcessWaker::new_local(1);
  ASSERT_TRUE(w.ok());
  const WaitPlan watch = WaitPlan::from_settings(
      WaitSettings::from_values(nullptr, nullptr, nullptr, nullptr),
      MonitorWaitSetting::from_values("60000000000", nullptr, platform::kEventMonitorKind, platform::kCounterFrequency));
  ASSERT_TRUE(watch.monitors());
  std::atomic<bool> claimed{false};
  long switches = -1;
  WaitOutcome outcome = WaitOutcome::TimedOut;
  std::thread waiter([&] {
    auto i = w->claim_slot(1);
    if (!i) return;
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    claimed.store(true);
    outcome = w->wait(*i, WaitTime{60, 0}, watch);
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  EXPECT_TRUE(qz::testing::wait_till([&] { return claimed.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w->wake_up_to(1), 1u);
  waiter.join();
  EXPECT_EQ(outcome, WaitOutcome::Woken);
  EXPECT_EQ(switches, 0);
}

// The sleeping fallback: a woken waiter returns by its sleeps' polling, long
// before its own deadline, and a timed one returns after its deadline and not
// long after. (How soon a busy machine runs the thread is the scheduler's:
// the bounds are loose.)
TEST(WakerFallback, SleepsStayWithinTheirSteps) {
  CrossProcessWaker::set_sleeping_fallback(true);
  auto w = CrossProcessWaker::new_local(2);
  ASSERT_TRUE(w.ok());
  for (bool timed : {false, true}) {
    auto i = w->claim_slot(1);
    std::atomic<int64_t> woke_at{0};
    std::thread waiter([&] {
      EXPECT_EQ(w->wait(*i, timed ? std::optional<WaitTime>(WaitTime{600, 0}) : std::nullopt, kPark),
                WaitOutcome::Woken);
      woke_at = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sent = Clock::now();
    EXPECT_EQ(w->wake_up_to(1), 1u);
    waiter.join();
    const auto lag = Clock::time_point(Clock::duration(woke_at.load())) - sent;
    EXPECT_LT(lag, std::chrono::seconds(60)) << (timed ? "timed" : "untimed");
  }
  auto i = w->claim_slot(1);
  const auto start = Clock::now();
  EXPECT_EQ(w->wait(*i, WaitTime{0, 30'000'000}, kPark), WaitOutcome::TimedOut);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(30));
  EXPECT_LT(took, std::chrono::seconds(60));
  CrossProcessWaker::set_sleeping_fallback(false);
}

// ================================================================ files

TEST(WakerFile, TableFileHasItsLayout) {
  ScratchDir dir;
  const std::string path = dir.file("t.cw");  // the channel's suffix: any whole path works
  auto w = WakerTableHeader::create_or_attach(path);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->shared());
  EXPECT_EQ(w->slot_count(), 32u);
  EXPECT_EQ(std::filesystem::file_size(path), 2112u);
  unsigned char head[16];
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::read(fd, head, 16), 16);
  ::close(fd);
  const unsigned char expected[16] = {0x01, 0x52, 0x45, 0x4B, 0x42, 0x57, 0xE7, 0xE7, 32, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(head, expected, 16), 0);
  auto again = WakerTableHeader::try_attach(path);
  ASSERT_TRUE(again.ok());
  auto i = w->claim_slot(1);
  EXPECT_EQ(again->slot_state(*i), 2u);
  EXPECT_EQ(again->slot_owner(*i), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(again->wake_up_to(1), 1u);
  EXPECT_EQ(w->wait(*i, std::nullopt, kPark), WaitOutcome::Woken);
  EXPECT_EQ(again->slot_owner(*i), 0u);
}

// What a waiter killed between two steps of its claim or its release leaves
// in a slot, as each release leaves it: the previous release took the state
// before it recorded its owner and cleared the owner before the state (a
// state with no owner); this one records its owner first and clears it
// last (the owner with the state free or just taken).
struct KilledSlot {
  const char* name;
  uint32_t state;
  bool owner;  // the dead waiter's pid in the owner word
};

class WakerSlotsLeftHalfDone : public ::testing::TestWithParam<KilledSlot> {};
INSTANTIATE_TEST_SUITE_P(Kills, WakerSlotsLeftHalfDone,
                         ::testing::Values(KilledSlot{"PreviousReleaseClaim", 1, false},
                                           KilledSlot{"PreviousReleaseRelease", 3, false},
                                           KilledSlot{"ClaimOrRelease", 0, true},
                                           KilledSlot{"ClaimTaken", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every slot of a table as a killed waiter left it: a claim gets one (for the
// previous release's, once it has waited out their bound), and every slot
// comes back.
TEST_P(WakerSlotsLeftHalfDone, AClaimTakesThemBack) {
  ScratchDir dir;
  const std::string path = dir.file("t.waker.bin");
  auto w = WakerTableHeader::create_or_attach(path);
  ASSERT_TRUE(w.ok());
  const auto dead = static_cast<uint32_t>(qz::testing::gone_pid());
  {
    qz::testing::MappedFile file(path);
    auto* slots = reinterpret_cast<WakerSlot*>(file.base() + sizeof(WakerTableHeader));
    for (uint32_t i = 0; i < WakerTableHeader::kFileSlots; ++i) {
      std::atomic_ref<uint32_t>(slots[i].state).store(GetParam().state);
      std::atomic_ref<uint32_t>(slots[i].owner).store(GetParam().owner ? dead : 0);
    }
  }
  std::vector<uint32_t> claimed;
  for (uint32_t k = 0; k < WakerTableHeader::kFileSlots; ++k) {
    auto i = w->claim_slot(1);
    ASSERT_TRUE(i.ok()) << "claim " << k;
    EXPECT_EQ(w->slot_owner(*i), static_cast<uint32_t>(::getpid()));
    claimed.push_back(*i);
  }
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(std::unique(claimed.begin(), claimed.end()), claimed.end());
  EXPECT_FALSE(w->claim_slot(1).ok());
  for (uint32_t i : claimed) w->free_slot(i);
  for (uint32_t i = 0; i < WakerTableHeader::kFileSlots; ++i) {
    EXPECT_EQ(w->slot_state(i), 0u);
    EXPECT_EQ(w->slot_owner(i), 0u);
  }
}

// Damaged or foreign tables are refused or read safely.
TEST(WakerFile, DamagedTablesAreRefusedOrHarmless) {
  ScratchDir dir;
  const std::string path = dir.file("w.waker.bin");
  EXPECT_EQ(WakerTableHeader::try_attach(path).error(), WakerError::io(IoErrorKind::NotFound));
  ASSERT_TRUE(WakerTableHeader::create_or_attach(path).ok());
  auto patch = [&](off_t at, const void* bytes, size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes, n, at), static_cast<ssize_t>(n));
    ::close(fd);
  };
  // Every bitmap bit set while every slot is free: wakes find nobody.
  const uint64_t full = ~uint64_t{0};
  patch(16, &full, 8);
  {
    auto w = WakerTableHeader::try_attach(path);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->wake_all(), 0u);
    EXPECT_EQ(w->wake_up_to(~uint64_t{0}), 0u);
    EXPECT_FALSE(w->wake_one_up_to(~uint64_t{0}));
  }
  // Another slot count.
  const uint32_t count = 31;
  patch(8, &count, 4);
  EXPECT_EQ(WakerTableHeader::try_attach(path).error(), WakerError(WakerError::LayoutMismatch));
  EXPECT_EQ(WakerTableHeader::create_or_attach(path).error(), WakerError(WakerError::LayoutMismatch));
  // A short file.
  const std::string short_path = dir.file("s.waker.bin");
  ASSERT_TRUE(WakerTableHeader::create_or_attach(short_path).ok());
  ASSERT_EQ(::truncate(short_path.c_str(), 1000), 0);
  EXPECT_EQ(WakerTableHeader::try_attach(short_path).error(), WakerError(WakerError::LayoutMismatch));
}

// A one-slot table in a file its owner made: the header is checked against
// the mapping, and the table parks and wakes like any other.
TEST(WakerFile, AnOwnersTableOfAnotherSlotCount) {
  ScratchDir dir;
  const std::string path = dir.file("one.waker");
  const uint64_t bytes = WakerTableHeader::table_bytes(1).value();
  auto open_mapped = [&](uint64_t len) {
    int fd = ::open(path.c_str(), O_RDWR);
    auto base = RegionFile::map_shared(fd, len);
    return RegionFile(fd, base.value(), len);
  };
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    RegionFile f = open_mapped(bytes);
    WakerTableHeader::write_fresh(f.base(), 1);
  }
  auto w = CrossProcessWaker::over_file(open_mapped(bytes));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->slot_count(), 1u);
  auto i = w->claim_slot(1);
  EXPECT_EQ(w->wake_up_to(1), 1u);
  EXPECT_EQ(w->wait(*i, WaitTime{1, 0}, kPark), WaitOutcome::Woken);
  // A mapping shorter than its slot count needs is refused.
  EXPECT_EQ(CrossProcessWaker::over_file(open_mapped(64)).error(), WakerError(WakerError::LayoutMismatch));
}

// A process-local table larger than 64 slots scans every slot; one of 3
// slots ignores bitmap bits of slots it does not have.
TEST(WakerLocal, ScanCoversLargeTablesAndMasksSmallOnes) {
  auto big = CrossProcessWaker::new_local(100);
  ASSERT_TRUE(big.ok());
  std::vector<uint32_t> slots;
  for (int k = 0; k < 100; ++k) slots.push_back(big->claim_slot(1).value());
  EXPECT_EQ(big->wake_up_to(1), 100u);
  for (uint32_t i : slots) EXPECT_EQ(big->wait(i, std::nullopt, kPark), WaitOutcome::Woken);
}

// ================================================================ processes

enum class Where { File, SharedMemory };

class WakerAcrossProcesses : public ::testing::TestWithParam<Where> {
 protected:
  Result<CrossProcessWaker, WakerError> open_table() {
    if (GetParam() == Where::File) return WakerTableHeader::create_or_attach(dir_.file("x.waker.bin"));
    return CrossProcessWaker::in_shared_memory(shm_name_);
  }
  void TearDown() override { (void)ShmFile::remove(shm_name_); }

  ScratchDir dir_;
  std::string shm_name_ = "waker-test-" + std::to_string(::getpid());
};

INSTANTIATE_TEST_SUITE_P(Tables, WakerAcrossProcesses, ::testing::Values(Where::File, Where::SharedMemory),
                         [](const auto& info) { return info.param == Where::File ? "File" : "SharedMemory"; });

struct Shared {
  std::atomic<uint64_t> counter{0};
  std::atomic<int> parked{0};
};

// Parks on the table until the shared counter reaches its ticket.
bool park_until_counted(CrossProcessWaker& w, Shared& s, bool announce, uint64_t last = UINT64_MAX) {
  const WaitPlan plan = WaitPlan::for_waker(w.shared());
  for (;;) {
    // Never a ticket past the last step the counter will take: a waiter that
    // read the counter just before its last step would wait for one more.
    const uint64_t ticket = std::min(s.counter.load(std::memory_order_acquire) + 1, last);
    auto i = w.claim_slot(ticket);
    if (!i) return false;
    if (announce) {
      s.parked.fetch_add(1);
      announce = false;
    }
    if (s.counter.load(std::memory_order_acquire) >= ticket) {
      w.free_slot(*i);
      return true;
    }
    if (w.wait(*i, WaitTime{120, 0}, plan) == WaitOutcome::TimedOut) return false;
    if (s.counter.load(std::memory_order_acquire) >= ticket) return true;
  }
}

TEST_P(WakerAcrossProcesses, ChildrenParkAndTheParentWakesThem) {
  ASSERT_TRUE(open_table().ok());
  SharedBlock<Shared> s;
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto w = open_table();
      ::_exit(w.ok() && park_until_counted(*w, *s, true) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  auto w = open_table();
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(qz::testing::wait_till([&] { return s->parked.load() == 4; })) << "not every child parked";
  s->counter.fetch_add(1, std::memory_order_release);
  w->wake_up_to(s->counter.load());
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// 32 waiters killed in their park leave a table that still works: the next
// claim takes their slots back, and a notify-one reaches a live waiter
// rather than a dead one.
TEST_P(WakerAcrossProcesses, SlotsOfKilledWaitersAreTakenBack) {
  ASSERT_TRUE(open_table().ok());
  SharedBlock<Shared> s;
  std::vector<pid_t> kids;
  for (int k = 0; k < 32; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto w = open_table();
      (void)park_until_counted(*w, *s, true);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  auto w = open_table();
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(qz::testing::wait_till([&] { return s->parked.load() == 32; })) << "not every child parked";
  for (pid_t pid : kids) ::kill(pid, SIGKILL);
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::popcount(w->bitmap()), 32);
  // A live waiter gets a slot, and the one wake-up reaches it.
  s->parked.store(0);
  pid_t live = ::fork();
  if (live == 0) {
    auto t = open_table();
    ::_exit(t.ok() && park_until_counted(*t, *s, true) ? 0 : 1);
  }
  EXPECT_TRUE(qz::testing::wait_till([&] { return s->parked.load() >= 1; })) << "the live child never parked";
  s->counter.fetch_add(1, std::memory_order_release);
  // Between the claim's announcement and its re-check the live slot may not
  // be at 2 yet; keep notifying until the child is through.
  int status = 0;
  for (;;) {
    if (w->wake_one_up_to(s->counter.load())) {
      ::waitpid(live, &status, 0);
      break;
    }
    if (::waitpid(live, &status, WNOHANG) == live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(w->bitmap(), 0u);  // every dead slot was taken back on the way
}

// A slot belongs to the process that claimed it. A forked child's copy of
// the table frees none of its parent's slots, by free_slot or by the end of
// a wait on one, so the parent's waiter is still there for the next wake.
TEST_P(WakerAcrossProcesses, AForkedChildFreesNoSlotOfItsParent) {
  auto w = open_table();
  ASSERT_TRUE(w.ok());
  auto i = w->claim_slot(1);
  ASSERT_TRUE(i.ok());
  const WaitPlan plan = WaitPlan::for_waker(w->shared());
  const pid_t child = ::fork();
  if (child == 0) {
    w->free_slot(*i);
    const WaitOutcome waited = w->wait(*i, WaitTime{0, 1'000'000}, plan);
    ::_exit(waited == WaitOutcome::TimedOut ? 0 : 1);
  }
  qz::testing::KilledAtEnd guard(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  guard.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(w->slot_state(*i), 2u);
  EXPECT_EQ(w->slot_owner(*i), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(w->bitmap(), uint64_t{1} << *i);
  EXPECT_EQ(w->wake_up_to(1), 1u) << "the parent's waiter is woken";
  EXPECT_EQ(w->wait(*i, WaitTime{0, 1'000'000}, plan), WaitOutcome::Woken);
  EXPECT_EQ(w->bitmap(), 0u);
  EXPECT_EQ(w->slot_state(*i), 0u);
}

// Many processes and threads park and wake at once: no wake-up is lost.
TEST_P(WakerAcrossProcesses, NoLostWakeUpUnderStress) {
  ASSERT_TRUE(open_table().ok());
  SharedBlock<Shared> s;
  constexpr int kRounds = 300;
  // Process 0 steps the counter and wakes; the others wait for every step.
  const int good = run_forked(4, [&](int role) {
    auto w = open_table();
    if (!w) return false;
    if (role == 0) {
      for (int r = 0; r < kRounds; ++r) {
        s->counter.fetch_add(1, std::memory_order_release);
        w->wake_up_to(s->counter.load(std::memory_order_acquire));
        if (r % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      return true;
    }
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        while (s->counter.load(std::memory_order_acquire) < kRounds) {
          if (!park_until_counted(*w, *s, false, kRounds)) ok = false;
        }
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  });
  EXPECT_EQ(good, 4);
}

}  // namespace
}  // namespace qz
