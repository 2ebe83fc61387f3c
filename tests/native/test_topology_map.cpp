// The topology map: counting, fan-out and fan-in, the busiest scans, the
// recommendation and its publication, the file's size arithmetic, resets
// under holders, and senders in several processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/graph/topology_map.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::ScratchDir;

TopologyMap make(const std::string& path, uint64_t n, uint32_t fan_out = 3, uint32_t fan_in = 3) {
  auto t = TopologyMap::create_or_attach(path, n, fan_out, fan_in);
  if (!t) ADD_FAILURE() << printed_form(t.error());
  return std::move(t).value();
}

void send(TopologyMap& t, uint32_t s, uint32_t r) {
  auto c = t.record_send(s, r);
  if (!c) ADD_FAILURE() << printed_form(c.error());
}

std::string name(TopologyShape shape) { return std::string(shape_name(shape)); }

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(TopologyMap, CountsFansAndTheShapeTheySuggest) {
  ScratchDir dir;
  TopologyMap t = make(dir.file("t"), 4);
  EXPECT_EQ(file_size(dir.file("t")), 64u + 8 * 16);
  EXPECT_EQ(name(t.recommend()), "point_to_point");
  EXPECT_EQ(name(t.published()), "point_to_point");
  EXPECT_EQ(t.epoch(), 0u);
  EXPECT_EQ(t.root(), 0u);
  EXPECT_EQ(t.busiest_sender(), (std::pair<uint32_t, uint64_t>{0, 0}));

  EXPECT_EQ(t.record_send(0, 1).value(), 1u);
  EXPECT_EQ(t.record_send(0, 1).value(), 2u);
  EXPECT_EQ(t.total_sends(), 2u);
  EXPECT_EQ(t.fan_out(0), 1u);
  EXPECT_EQ(t.fan_in(1), 1u);
  EXPECT_EQ(t.fan_out(4), 0u);
  EXPECT_EQ(t.fan_in(0xFFFFFFFF), 0u);
  auto out = t.record_send(4, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(printed_form(out.error()), "NodeIndexOutOfBounds");
  EXPECT_FALSE(t.record_send(0, 4));
  EXPECT_EQ(t.total_sends(), 2u);

  send(t, 0, 2);
  send(t, 0, 3);  // fan-out 3, every fan-in 1
  EXPECT_EQ(name(t.recommend()), "broadcast_tree");
  EXPECT_EQ(name(t.published()), "point_to_point");
  EXPECT_EQ(name(t.publish_recommendation()), "broadcast_tree");
  EXPECT_EQ(t.epoch(), 1u);
  EXPECT_EQ(t.root(), 0u);
  EXPECT_EQ(name(t.published()), "broadcast_tree");

  for (uint32_t s = 0; s < 4; ++s)
    for (uint32_t r = 0; r < 4; ++r)
      if (s != r) send(t, s, r);
  EXPECT_EQ(t.busiest_sender(), (std::pair<uint32_t, uint64_t>{0, 3}));
  EXPECT_EQ(t.busiest_receiver(), (std::pair<uint32_t, uint64_t>{0, 3}));
  EXPECT_EQ(name(t.publish_recommendation()), "all_to_all_mesh");
  EXPECT_EQ(t.epoch(), 2u);
  EXPECT_EQ(t.root(), 0u);  // kept from the last broadcast tree
}

TEST(TopologyMap, TiesGoToTheLowestAndThresholdsComeFromTheFile) {
  ScratchDir dir;
  {
    TopologyMap t = make(dir.file("t"), 4);
    send(t, 1, 0);
    send(t, 1, 2);
    send(t, 2, 0);
    send(t, 2, 3);
    EXPECT_EQ(t.busiest_sender(), (std::pair<uint32_t, uint64_t>{1, 2}));
    EXPECT_EQ(t.busiest_receiver(), (std::pair<uint32_t, uint64_t>{0, 2}));
  }
  // Attaching keeps the thresholds on file; a threshold of 0 is always met.
  TopologyMap again = make(dir.file("t"), 4, 0, 0);
  EXPECT_EQ(name(again.recommend()), "point_to_point");
  TopologyMap zero = make(dir.file("z"), 4, 0, 3);
  EXPECT_EQ(name(zero.recommend()), "broadcast_tree");  // nothing sent, yet not point to point
  TopologyMap both = make(dir.file("b"), 4, 0, 0);
  EXPECT_EQ(name(both.recommend()), "all_to_all_mesh");
}

TEST(TopologyMap, SizesPastTheSignedRangeAreRefusedBeforeAnyFile) {
  EXPECT_EQ(TopologyMap::file_length(1), 72u);
  EXPECT_EQ(TopologyMap::file_length(1073741823), 64 + 8 * uint64_t{1073741823} * 1073741823);
  for (uint64_t n : {uint64_t{1} << 30, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                     ~uint64_t{0}}) {
    EXPECT_EQ(TopologyMap::file_length(n), std::nullopt) << n;
  }
  ScratchDir dir;
  for (uint64_t n : {uint64_t{1} << 30, uint64_t{0xFFFFFFFF}}) {
    auto made = TopologyMap::create_or_attach(dir.file("t"), n, 3, 3);
    ASSERT_FALSE(made);
    EXPECT_EQ(printed_form(made.error()), "IoError(InvalidInput)");
    auto reset = TopologyMap::reset(dir.file("t"), n, 3, 3);
    ASSERT_FALSE(reset);
    EXPECT_EQ(printed_form(reset.error()), "IoError(InvalidInput)");
  }
  for (uint64_t n : {uint64_t{1} << 30, uint64_t{1} << 32, ~uint64_t{0}}) {
    auto opened = TopologyMap::open(dir.file("t"), n);
    ASSERT_FALSE(opened);
    EXPECT_EQ(printed_form(opened.error()), "IoError(InvalidData)");
  }
  EXPECT_TRUE(dir.entries().empty());
  auto text = [](std::optional<Refusal> r) { return r ? r->text : std::string("none"); };
  EXPECT_EQ(text(TopologyMap::refuse_participants(0)), "a topology has at least one participant");
  EXPECT_EQ(text(TopologyMap::refuse_participants(4294967295)), "none");
  EXPECT_EQ(text(TopologyMap::refuse_participants(4294967296)), "a topology has at most 4294967295 participants");
}

TEST(TopologyMap, OpenChecksTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  auto missing = TopologyMap::open(path, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(printed_form(missing.error()), "IoError(NotFound)");
  { make(path, 4); }
  for (uint64_t n : {0, 3, 5}) {
    auto other = TopologyMap::open(path, n);
    ASSERT_FALSE(other) << n;
    EXPECT_EQ(printed_form(other.error()), "LayoutMismatch") << n;
  }
  auto made_other = TopologyMap::create_or_attach(path, 3, 3, 3);
  ASSERT_FALSE(made_other);
  EXPECT_EQ(printed_form(made_other.error()), "LayoutMismatch");
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  for (bool open : {true, false}) {
    auto short_file = open ? TopologyMap::open(path, 4) : TopologyMap::create_or_attach(path, 4, 3, 3);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(printed_form(short_file.error()), "LayoutMismatch");
  }
}

// A reset under holders: one at the same count starts again from zero with
// the new thresholds; one at another count stays inside its mapping and can
// no longer record. The file never gets shorter.
TEST(TopologyMap, ResetUnderHolders) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  TopologyMap big = make(path, 8);
  TopologyMap same = make(path, 8);
  for (uint32_t r = 0; r < 8; ++r) send(big, 0, r);
  EXPECT_EQ(name(big.publish_recommendation()), "broadcast_tree");
  auto again = TopologyMap::reset(path, 8, 1, 9);
  ASSERT_TRUE(again);
  EXPECT_EQ(same.total_sends(), 0u);
  EXPECT_EQ(same.epoch(), 0u);
  EXPECT_EQ(same.fan_out(0), 0u);
  send(same, 0, 1);
  EXPECT_EQ(name(same.recommend()), "broadcast_tree");  // fan-out 1 meets the new threshold 1

  auto small = TopologyMap::reset(path, 2, 3, 3);
  ASSERT_TRUE(small);
  EXPECT_EQ(file_size(path), 64u + 8 * 64);  // never shorter
  auto refused = big.record_send(1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(printed_form(refused.error()), "LayoutMismatch");
  EXPECT_EQ(big.fan_out(7), 0u);  // reads stay inside its mapping
  big.recommend();
  EXPECT_EQ(small.value().record_send(1, 1).value(), 1u);

  auto grown = TopologyMap::reset(path, 16, 3, 3);
  ASSERT_TRUE(grown);
  EXPECT_EQ(file_size(path), 64u + 8 * 256);
  EXPECT_FALSE(small.value().record_send(1, 1));
  EXPECT_EQ(grown.value().record_send(15, 15).value(), 1u);

  ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
  auto through_link = TopologyMap::reset(dir.file("link"), 2, 3, 3);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(printed_form(through_link.error()), "IoError(FilesystemLoop)");
}

// Where a test stops a recorder between its reading of the count and its
// add: only the thread marked `t_recorder`; it ends there (a child, as a
// kill would) or waits until released.
std::atomic<bool> g_recorder_stopped{false};
std::atomic<bool> g_recorder_release{false};
std::atomic<bool> g_recorder_exits{false};
thread_local bool t_recorder = false;

void stop_the_recorder() {
  if (!t_recorder) return;
  if (g_recorder_exits) ::_exit(3);
  g_recorder_stopped = true;
  if (!qz::testing::wait_till([] { return g_recorder_release.load(); })) std::abort();
}

// A child process at 4 that records (3, 3) and ends between its check and
// its add, as a kill there would; whether it ended there.
bool recorder_killed_inside(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    t_recorder = true;
    g_recorder_exits = true;
    topology_testing::set_record_hook(&stop_the_recorder);
    auto t = TopologyMap::open(path, 4);
    if (t) (void)t.value().record_send(3, 3);
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

uint32_t recorders_inside(const std::string& path) {
  qz::testing::MappedFile f(path);
  return std::atomic_ref<uint32_t>(reinterpret_cast<TopologyHeader*>(f.base())->recorders).load();
}

// A holder at 4 that has read the count and not yet added when a reset to 8
// begins: the reset waits for it, so its send lands in the table of 4 (and
// goes with it), never at (1, 7) of the table of 8, where its counter (3, 3)
// would lie. The same for a batch, which reads the count once per run.
class TopologyResetUnderARecorder : public ::testing::TestWithParam<bool> {};

TEST_P(TopologyResetUnderARecorder, WaitsForItBetweenItsCheckAndItsAdd) {
  const bool batch = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("t");
  TopologyMap old = make(path, 4);
  g_recorder_stopped = false;
  g_recorder_release = false;
  topology_testing::set_record_hook(&stop_the_recorder);
  Result<uint64_t, TopologyMapError> counted = err(TopologyMapError(TopologyMapError::NodeIndexOutOfBounds));
  std::thread recorder([&] {
    t_recorder = true;
    if (batch) {
      const std::pair<uint32_t, uint32_t> sends[] = {{3, 3}, {0, 1}, {3, 3}};
      auto done = old.record_many(sends, 3);
      counted = done ? Result<uint64_t, TopologyMapError>(uint64_t{1}) : err(done.error());
    } else {
      counted = old.record_send(3, 3);
    }
  });
  ASSERT_TRUE(qz::testing::wait_till([] { return g_recorder_stopped.load(); }));
  std::optional<Result<TopologyMap, TopologyMapError>> wide;
  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    wide.emplace(TopologyMap::reset(path, 8, 3, 3));
    reset_done = true;
  });
  {
    // The reset has begun: the count reads 8. It does not end while the
    // recorder is inside (a reset that did would have emptied the table
    // before the recorder's add): the recorder goes on once it has, or after
    // a moment.
    qz::testing::MappedFile f(path);
    auto* h = reinterpret_cast<TopologyHeader*>(f.base());
    ASSERT_TRUE(qz::testing::wait_till([&] { return std::atomic_ref<uint32_t>(h->participants).load() == 8; }));
    (void)qz::testing::wait_till([&] { return reset_done.load(); }, 100'000'000);
  }
  g_recorder_release = true;
  recorder.join();
  resetter.join();
  topology_testing::set_record_hook(nullptr);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted.value(), 1u);
  ASSERT_TRUE(wide && *wide);
  TopologyMap& at8 = wide->value();
  EXPECT_EQ(at8.total_sends(), 0u);
  EXPECT_EQ(at8.fan_out(1), 0u);
  EXPECT_EQ(printed_form(old.record_send(3, 3).error()), "LayoutMismatch");
  const std::pair<uint32_t, uint32_t> more[] = {{3, 3}};
  EXPECT_EQ(printed_form(old.record_many(more, 1).error()), "LayoutMismatch");
  EXPECT_EQ(recorders_inside(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sends, TopologyResetUnderARecorder, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Batch" : "One"); });

// Threads of another process record sends without a pause while this one
// resets the map again and again at the same count: each send lands whole
// on one side of each reset, so once the recorders pause, the total is the
// sum of the counters.
struct Recorders {
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> pause{false};
  std::atomic<int> paused{0};
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
};

TEST(TopologyMap, SendsUnderResetsAtTheSameCountLandWhole) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  constexpr uint64_t kN = 4;
  constexpr int kThreads = 2;
  (void)make(path, kN);
  qz::testing::SharedBlock<Recorders> board;
  const pid_t child = ::fork();
  if (child == 0) {
    auto t = TopologyMap::open(path, kN);
    if (!t) ::_exit(1);
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        for (uint32_t i = th; !board->stop.load(); ++i) {
          if (board->pause.load()) {
            board->paused.fetch_add(1);
            while (board->pause.load() && !board->stop.load()) qz::testing::idle_for_peer();
            board->paused.fetch_sub(1);
          }
          if (!t.value().record_send(i % kN, (i / kN) % kN)) board->refused.fetch_add(1);
          board->sent.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  qz::testing::KilledAtEnd guard(child);
  TopologyMap t = make(path, kN);
  int torn = 0;
  for (int round = 0; round < 200; ++round) {
    const uint64_t seen = board->sent.load();
    ASSERT_TRUE(qz::testing::wait_till([&] { return board->sent.load() >= seen + 100; }));
    ASSERT_TRUE(TopologyMap::reset(path, kN, 3, 3));
    board->pause.store(true);
    ASSERT_TRUE(qz::testing::wait_till([&] { return board->paused.load() == kThreads; }));
    uint64_t sum = 0;
    qz::testing::MappedFile f(path);
    for (uint64_t k = 0; k < kN * kN; ++k) {
      sum += std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(f.base() + 64)[k]).load();
    }
    torn += sum != t.total_sends();
    board->pause.store(false);
  }
  board->stop.store(true);
  int status = 0;
  ASSERT_EQ(::waitpid(std::exchange(guard.pid, 0), &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0) << "rounds whose total counts sends no counter holds";
  EXPECT_EQ(board->refused.load(), 0);
}

// A recorder killed between its check and its add stays counted inside: a
// reset to another count finds its process gone, takes it off, goes on,
// and leaves the count at 0 for the next.
TEST(TopologyMap, ARecorderKilledInsideIsTakenOffByTheNextReset) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  { make(path, 4); }
  ASSERT_TRUE(recorder_killed_inside(path));
  EXPECT_EQ(recorders_inside(path), 1u);
  constexpr uint64_t kShortBound = 50'000'000;
  auto wide = TopologyMap::reset(path, 8, 3, 3, kShortBound);
  ASSERT_TRUE(wide);
  EXPECT_EQ(recorders_inside(path), 0u);
  EXPECT_EQ(wide.value().total_sends(), 0u);
  EXPECT_EQ(wide.value().record_send(1, 7).value(), 1u);
  auto narrow = TopologyMap::reset(path, 4, 3, 3, kShortBound);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow.value().record_send(3, 3).value(), 1u);
  EXPECT_EQ(recorders_inside(path), 0u);
}

// A recorder in a child process that says it is inside (a byte on
// g_inside_fd), then waits for a byte on g_go_on_fd before it adds.
int g_inside_fd = -1;
int g_go_on_fd = -1;

void say_inside_and_wait() {
  char c = 'i';
  if (::write(g_inside_fd, &c, 1) != 1 || ::read(g_go_on_fd, &c, 1) != 1) ::_exit(4);
}

// One recorder killed inside its call, another held still inside (stopped:
// alive). A reset to another count takes the dead one off and never the
// live one: it waits its bound for it and answers TimedOut, the file back at
// its count. The live recorder's send, once it goes on, lands in the table
// it was recorded under, and the count of recorders inside comes back to 0,
// never below it; the next reset goes through.
TEST(TopologyMap, AResetTakesOffOnlyDeadRecorders) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  { make(path, 4); }
  ASSERT_TRUE(recorder_killed_inside(path));
  int status = 0;
  int inside[2], go_on[2];
  ASSERT_EQ(::pipe(inside), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t live = ::fork();
  if (live == 0) {
    ::close(inside[0]);
    ::close(go_on[1]);
    g_inside_fd = inside[1];
    g_go_on_fd = go_on[0];
    topology_testing::set_record_hook(&say_inside_and_wait);
    auto t = TopologyMap::open(path, 4);
    auto count = t ? t.value().record_send(3, 3) : err(t.error());
    ::_exit(count && count.value() == 1 ? 0 : 5);
  }
  qz::testing::KilledAtEnd ended{live};  // ended however the test ends
  ::close(inside[1]);
  ::close(go_on[0]);
  char c = 0;
  ASSERT_EQ(::read(inside[0], &c, 1), 1);
  ASSERT_EQ(::kill(live, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(live, &status, WUNTRACED), live);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(recorders_inside(path), 2u);

  constexpr uint64_t kShortBound = 50'000'000;
  auto wide = TopologyMap::reset(path, 8, 3, 3, kShortBound);
  ASSERT_FALSE(wide);
  EXPECT_EQ(printed_form(wide.error()), "IoError(TimedOut)");
  EXPECT_EQ(recorders_inside(path), 1u);
  auto at4 = TopologyMap::open(path, 4);
  ASSERT_TRUE(at4);

  ASSERT_EQ(::kill(live, SIGCONT), 0);
  ASSERT_EQ(::write(go_on[1], &c, 1), 1);
  ASSERT_EQ(::waitpid(std::exchange(ended.pid, 0), &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(inside[0]);
  ::close(go_on[1]);
  EXPECT_EQ(recorders_inside(path), 0u);
  EXPECT_EQ(at4.value().total_sends(), 1u);
  EXPECT_EQ(at4.value().fan_out(3), 1u);
  auto again = TopologyMap::reset(path, 8, 3, 3, kShortBound);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().total_sends(), 0u);
  EXPECT_EQ(recorders_inside(path), 0u);
}

// Senders in four processes (two threads each), a reset to a smaller count
// in the middle for a second run: the first run's totals are exact, the
// second's senders never fault.
TEST(TopologyMap, SendsFromProcessesAreAllCounted) {
  constexpr int kProcesses = 4;
  constexpr uint32_t kPerThread = 5000;
  ScratchDir dir;
  const std::string path = dir.file("t");
  { make(path, 8); }
  auto sender = [&](int p) {
    auto t = TopologyMap::open(path, 8);
    if (!t) return false;
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k] {
        for (uint32_t i = 0; i < kPerThread; ++i) {
          if (!t.value().record_send(static_cast<uint32_t>(p * 2 + k), i % 8)) ok = false;
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };
  EXPECT_EQ(qz::testing::run_forked(kProcesses, sender), kProcesses);
  TopologyMap t = make(path, 8);
  EXPECT_EQ(t.total_sends(), uint64_t{kProcesses} * 2 * kPerThread);
  for (uint32_t s = 0; s < 8; ++s) {
    EXPECT_EQ(t.fan_out(s), 8u);
    for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(t.record_send(s, r).value(), kPerThread / 8 + 1);
  }

  // The same senders while another process resets to 2 participants: some
  // sends are refused (LayoutMismatch), none faults.
  qz::testing::SharedBlock<std::atomic<int>> started;
  const int survived = qz::testing::run_forked(kProcesses + 1, [&](int p) {
    if (p == kProcesses) {
      while (started->load() < kProcesses) qz::testing::idle_for_peer();
      return TopologyMap::reset(path, 2, 3, 3).ok();
    }
    auto mine = TopologyMap::open(path, 8);
    if (!mine) return false;
    started->fetch_add(1);
    for (uint32_t i = 0; i < kPerThread; ++i) (void)mine.value().record_send(static_cast<uint32_t>(p), i % 8);
    return true;
  });
  EXPECT_EQ(survived, kProcesses + 1);
}

// A publisher whose every round makes a new busiest sender (round k:
// participant k with fan-out k + 1) and publishes a broadcast tree rooted
// there; readers that see epoch e must see root e - 1 or later.
TEST(TopologyMap, AReaderSeeingAnEpochSeesItsRoot) {
  constexpr uint32_t kRounds = 48;
  ScratchDir dir;
  const std::string path = dir.file("t");
  TopologyMap pub = make(path, 64, 1, 0xFFFFFFFF);
  std::atomic<bool> done{false};
  auto read = [&] {
    auto t = TopologyMap::open(path, 64);
    if (!t) return false;
    bool ok = true;
    while (!done.load(std::memory_order_relaxed)) {
      const uint64_t epoch = t.value().epoch();
      const uint32_t root = t.value().root();
      if (epoch > 0 && (root + 1 < epoch || name(t.value().published()) != "broadcast_tree")) ok = false;
    }
    return ok;
  };
  std::atomic<bool> reader_ok{true};
  std::thread reader([&] { reader_ok = read(); });
  qz::testing::SharedBlock<std::atomic<bool>> stop;
  const pid_t child = ::fork();
  if (child == 0) {
    auto t = TopologyMap::open(path, 64);
    bool ok = t.ok();
    while (ok && !stop->load()) {
      const uint64_t epoch = t.value().epoch();
      const uint32_t root = t.value().root();
      if (epoch > 0 && root + 1 < epoch) ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  for (uint32_t k = 0; k < kRounds; ++k) {
    for (uint32_t r = 0; r <= k; ++r) send(pub, k, r);
    EXPECT_EQ(name(pub.publish_recommendation()), "broadcast_tree");
    EXPECT_EQ(pub.root(), k);
  }
  done = true;
  *stop = true;
  reader.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(reader_ok.load());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pub.epoch(), kRounds);
}

}  // namespace
}  // namespace qz

