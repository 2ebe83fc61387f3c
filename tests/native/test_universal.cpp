// The universal set: its files and state word, both forms, damaged files,
// moves between the forms (numbers, staging and publication, seals and the
// catch-up), dead appenders and movers, reset, and processes that insert
// while others move the set.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/services/typed_cell.h"
#include "shared/universal/universal.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::MappedFile;
using testing::ScratchDir;
using testing::SharedBlock;
using Kind = universal::Kind;
using Number = universal::Number;

constexpr uint64_t kShortBound = 50'000'000;  // 50 ms: waits a test watches expire
// Waits on live peers: far past the seconds a busy machine keeps a process
// from running (a dead peer's claim is found by its pid, not by the bound).
constexpr uint64_t kLongBound = testing::kPeerBoundNs;

template <class T, class E>
T got(Result<T, E>&& r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << printed_form(r.error());
    std::abort();
  }
  return std::move(r).value();
}

template <class E>
void ok(Status<E>&& r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << printed_form(r.error());
    std::abort();
  }
}

template <class R>
std::string failure(R&& r) {
  if (r) return "succeeded";
  return printed_form(r.error());
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

UniversalState* state_of(const MappedFile& f) { return reinterpret_cast<UniversalState*>(f.base()); }
arrays::SharedVecHeader* vec_of(const MappedFile& f) { return reinterpret_cast<arrays::SharedVecHeader*>(f.base()); }

// A pid no process has: a child that has exited and been reaped.
int32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<int32_t>(pid);
}

struct Set {
  ScratchDir dir;
  std::string path = dir.file("seen");
  std::string state = dir.file("seen.state.bin");
  std::string backing(uint16_t g, uint32_t v, Kind k) const {
    return universal::backing_file_name(path, Number{g, v}, k);
  }
  Universal make(uint64_t capacity, uint64_t bound = kLongBound) const {
    return got(Universal::create_or_attach(path, capacity, bound));
  }
  // Files other than the state file and the backings named: staging leftovers.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : dir.entries())
      if (e.find(".staging.") != std::string::npos || e.find(".building") != std::string::npos) out.push_back(e);
    return out;
  }
};

// ================================================================ files and forms

TEST(UniversalFiles, NamesAndANewSet) {
  EXPECT_EQ(universal::backing_file_name("/data/seen", Number{0, 0}, Kind::List), "/data/seen-g0-v0-vec.bin");
  EXPECT_EQ(universal::backing_file_name("/data/seen", Number{3, 12}, Kind::Map), "/data/seen-g3-v12-map.bin");
  EXPECT_EQ(universal::state_file_name("/data/seen"), "/data/seen.state.bin");
  for (auto* p : {"", "/", "x/..", "."}) EXPECT_TRUE(universal::refuse_path(p)) << p;

  Set s;
  Universal u = s.make(10);
  EXPECT_EQ(s.dir.entries(), (std::vector<std::string>{"seen-g0-v0-vec.bin", "seen.state.bin"}));
  EXPECT_EQ(std::filesystem::file_size(s.state), 64u);
  EXPECT_EQ(std::filesystem::file_size(s.backing(0, 0, Kind::List)), 64u + 64u * 10);
  MappedFile f(s.state);
  EXPECT_EQ(state_of(f)->tag, universal::kStateTag);
  EXPECT_EQ(state_of(f)->capacity, 10u);
  EXPECT_EQ(u.state_word(), 0u);
  EXPECT_EQ(got(u.len(nullptr)), 0u);
  EXPECT_EQ(u.inserts() + u.lookups(), 0u);
}

// What a racing constructor of another kind links in at one of the set's
// names while the set's road holds its marker there, after the set's look
// found nothing: at the road's `g_plant_on`-th marker (the state file's is
// the first, the first backing's the second).
std::string g_plant_from, g_plant_at;
int g_plant_on = 0;
std::atomic<int> g_markers{0};

void plant_at_the_marker() {
  if (++g_markers == g_plant_on) (void)::link(g_plant_from.c_str(), g_plant_at.c_str());
}

TEST(UniversalFiles, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  struct Case {
    const char* what;
    bool at_state;
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"an EpochBarrier's cell at the state file", true,
       [](const std::string& p) {
         return TypedCellHeader::create_or_attach(p, CellWidth::U64, 0, kLongBound, cell_owner::kEpochBarrier).ok();
       }},
      {"a Vec at the first backing", false,
       [](const std::string& p) { return arrays::SharedVec::create_or_attach(p, 16, 8, 8, 0).ok(); }},
      {"a HashMap at the first backing", false,
       [](const std::string& p) { return RawHashMap::create_or_attach(p, 16, 8, 8).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set s;
    ScratchDir aside;
    g_plant_from = aside.file("theirs");
    ASSERT_TRUE(c.make(g_plant_from));
    g_plant_at = c.at_state ? s.state : s.backing(0, 0, Kind::List);
    g_plant_on = c.at_state ? 1 : 2;
    g_markers = 0;
    marker_placed.set(&plant_at_the_marker);
    auto made = Universal::create_or_attach(s.path, 16, kLongBound);
    marker_placed.set(nullptr);
    EXPECT_EQ(failure(made), "LayoutMismatch");
    std::vector<std::string> want{std::filesystem::path(g_plant_at).filename().string()};
    // The state file, made before the backing's road met the other file,
    // stays: another opener may hold it by then.
    if (!c.at_state) want.push_back("seen.state.bin");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(s.dir.entries(), want);
  }
}

TEST(UniversalForms, ListKeepsRepeatsAndRefusesPastCapacity) {
  Set s;
  Universal u = s.make(3);
  for (uint64_t v : {5, 5, 0}) ok(u.insert(v, nullptr));
  EXPECT_EQ(failure(u.insert(9, nullptr)), "Full");
  EXPECT_EQ(failure(u.insert(5, nullptr)), "Full");
  EXPECT_EQ(got(u.len(nullptr)), 3u);
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{5, 5, 0}));
  EXPECT_TRUE(got(u.contains(0, nullptr)));
  EXPECT_FALSE(got(u.contains(9, nullptr)));
  EXPECT_EQ(u.inserts(), 5u);  // failed inserts count too
  EXPECT_EQ(u.lookups(), 2u);
  MappedFile f(s.backing(0, 0, Kind::List));
  EXPECT_EQ(vec_of(f)->reserved, 3u);  // the refused places were given back

  ok(u.clear(nullptr));
  EXPECT_EQ(got(u.len(nullptr)), 0u);
  EXPECT_EQ(vec_of(f)->reserved, 0u);
  ok(u.insert(7, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{7}));
  EXPECT_EQ(u.inserts(), 6u);
}

TEST(UniversalForms, MovesBothWays) {
  Set s;
  Universal u = s.make(8);
  Universal other = s.make(8);
  for (uint64_t v : {5, 5, 7, 5, 1}) ok(u.insert(v, nullptr));
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(universal::decode(u.state_word()).strategy, 1);
  EXPECT_EQ(universal::decode(u.state_word()).number, (Number{0, 1}));
  EXPECT_EQ(got(u.len(nullptr)), 3u);
  EXPECT_EQ(sorted(got(other.snapshot(nullptr))), (std::vector<uint64_t>{1, 5, 7}));
  ok(other.insert(5, nullptr));
  EXPECT_EQ(got(u.len(nullptr)), 3u);
  // The map's slot order becomes the list's order.
  const auto keys = got(u.snapshot(nullptr));
  ok(other.migrate_to(Kind::List, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), keys);
  EXPECT_EQ(universal::decode(u.state_word()).number, (Number{0, 2}));
  // Moving to the form it is in changes nothing and makes no file.
  const auto files = s.dir.entries();
  ok(u.migrate_to(Kind::List, nullptr));
  EXPECT_EQ(s.dir.entries(), files);
  EXPECT_EQ(files.size(), 4u);  // state, and the three backings, none removed
  // The old backings stay as they were.
  MappedFile old(s.backing(0, 0, Kind::List));
  EXPECT_EQ(vec_of(old)->len, 5u);
}


// ================================================================ numbers

void set_word(const std::string& state, uint64_t word) {
  MappedFile f(state);
  std::atomic_ref<uint64_t>(state_of(f)->state).store(word);
}

TEST(UniversalNumbers, VersionRollsIntoTheNextGeneration) {
  Set s;
  { Universal first = s.make(4); }
  set_word(s.state, universal::encode(Kind::List, Number{2, 0xFFFFFFFFu}));
  Universal u = s.make(4);  // the backing the word names is made anew
  EXPECT_TRUE(std::filesystem::exists(s.backing(2, 0xFFFFFFFFu, Kind::List)));
  ok(u.insert(9, nullptr));
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(universal::decode(u.state_word()).number, (Number{3, 0}));
  EXPECT_TRUE(std::filesystem::exists(s.dir.file("seen-g3-v0-map.bin")));
  EXPECT_TRUE(got(u.contains(9, nullptr)));
}

TEST(UniversalNumbers, NoNumberLeft) {
  Set s;
  { Universal first = s.make(4); }
  const uint64_t last = universal::encode(Kind::List, Number{0xFFFF, 0xFFFFFFFFu});
  set_word(s.state, last);
  Universal u = s.make(4);
  EXPECT_EQ(failure(u.migrate_to(Kind::Map, nullptr)), "VersionExhausted");
  EXPECT_EQ(u.state_word(), last);
  ok(u.migrate_to(Kind::List, nullptr));  // already there: no number needed
}

// ================================================================ damaged files

TEST(UniversalDamage, StateFile) {
  Set s;
  Universal u = s.make(4);
  EXPECT_EQ(failure(Universal::attach(s.path, 5)), "LayoutMismatch");
  EXPECT_EQ(failure(Universal::create_or_attach(s.path, 5)), "LayoutMismatch");
  {
    Set missing;
    EXPECT_EQ(failure(Universal::attach(missing.path, 4)), "IoError(NotFound)");
    EXPECT_TRUE(missing.dir.entries().empty());
  }
  // A strategy byte of 2: every operation that takes the form refuses.
  set_word(s.state, 2);
  EXPECT_EQ(failure(u.insert(1, nullptr)), "InvalidStrategy");
  EXPECT_EQ(failure(u.contains(1, nullptr)), "InvalidStrategy");
  EXPECT_EQ(failure(u.len(nullptr)), "InvalidStrategy");
  EXPECT_EQ(failure(u.clear(nullptr)), "InvalidStrategy");
  EXPECT_EQ(failure(u.migrate_to(Kind::Map, nullptr)), "InvalidStrategy");
  EXPECT_EQ(failure(Universal::attach(s.path, 4)), "InvalidStrategy");
  EXPECT_EQ(u.inserts() + u.lookups(), 0u);  // nothing counted
  set_word(s.state, 0);
  // Longer is accepted (64 bytes read); shorter is a layout mismatch.
  std::filesystem::resize_file(s.state, 100);
  EXPECT_EQ(failure(Universal::attach(s.path, 4)), "succeeded");
  std::filesystem::resize_file(s.state, 40);
  EXPECT_EQ(failure(Universal::attach(s.path, 4)), "LayoutMismatch");
  EXPECT_EQ(failure(Universal::create_or_attach(s.path, 4)), "LayoutMismatch");
}

struct ListField {
  const char* name;
  size_t offset;
  uint32_t value;
  const char* answer;  // what an attach and a constructor answer
};

class UniversalListHeader : public ::testing::TestWithParam<ListField> {};

TEST_P(UniversalListHeader, OwnAttachRule) {
  const ListField& c = GetParam();
  Set s;
  { Universal first = s.make(4); }
  {
    MappedFile f(s.backing(0, 0, Kind::List));
    std::memcpy(f.base() + c.offset, &c.value, 4);
  }
  const auto opened = Universal::attach(s.path, 4);
  EXPECT_EQ(failure(opened), c.answer) << c.name;
  EXPECT_EQ(failure(Universal::create_or_attach(s.path, 4)), c.answer) << c.name;
}

// Another user tag is a vec that names no set: no backing of the set's.
INSTANTIATE_TEST_SUITE_P(
    Fields, UniversalListHeader,
    ::testing::Values(ListField{"stride 0", 32, 0, "succeeded"}, ListField{"data offset 0", 36, 0, "succeeded"},
                      ListField{"element size 0", 40, 0, "succeeded"}, ListField{"alignment 3", 44, 3, "succeeded"},
                      ListField{"slot room 52", 4, 52, "succeeded"}, ListField{"stride 32", 32, 32, "VecError"},
                      ListField{"data offset 16", 36, 16, "VecError"}, ListField{"element size 4", 40, 4, "VecError"},
                      ListField{"user tag 1", 48, 1, "LayoutMismatch"}, ListField{"capacity 5", 8, 5, "VecError"},
                      ListField{"len past capacity", 16, 5, "VecError"},
                      ListField{"reserved past capacity", 24, 9, "VecError"}));

TEST(UniversalDamage, LengthPastCapacityUnderAnOpenHandle) {
  Set s;
  Universal u = s.make(4);
  ok(u.insert(1, nullptr));
  MappedFile f(s.backing(0, 0, Kind::List));
  std::atomic_ref<uint64_t>(vec_of(f)->len).store(1000);
  std::atomic_ref<uint64_t>(vec_of(f)->reserved).store(1000);
  EXPECT_EQ(failure(u.insert(2, nullptr)), "VecError");
  EXPECT_EQ(failure(u.len(nullptr)), "VecError");
  EXPECT_EQ(failure(u.snapshot(nullptr)), "VecError");
  EXPECT_EQ(failure(u.contains(1, nullptr)), "VecError");
  EXPECT_EQ(failure(u.migrate_to(Kind::Map, nullptr)), "VecError");
  EXPECT_EQ(u.state_word(), 0u);
}

TEST(UniversalDamage, MissingBackings) {
  Set s;
  {
    Universal u = s.make(4);
    ok(u.insert(1, nullptr));
  }
  std::filesystem::remove(s.backing(0, 0, Kind::List));
  EXPECT_EQ(failure(Universal::attach(s.path, 4)), "VecError");
  Universal u = s.make(4);  // made anew, empty
  EXPECT_EQ(got(u.len(nullptr)), 0u);
  ok(u.migrate_to(Kind::Map, nullptr));
  std::filesystem::remove(s.backing(0, 1, Kind::Map));
  EXPECT_EQ(failure(Universal::attach(s.path, 4)), "MapError(IoError(NotFound))");
}

// ================================================================ seals

TEST(UniversalSeal, SealedFormsTakeNothing) {
  Set s;
  Universal u = s.make(8);
  Universal lagging = s.make(8);
  ok(u.insert(1, nullptr));
  auto old_list = got(lagging.current_form(nullptr));
  ok(u.migrate_to(Kind::Map, nullptr));
  uint64_t v = 2;
  EXPECT_EQ(failure(old_list->list->push(reinterpret_cast<uint8_t*>(&v), 8)), "Sealed");
  auto old_map = got(lagging.current_form(nullptr));
  ASSERT_EQ(old_map->kind, Kind::Map);
  ok(u.migrate_to(Kind::List, nullptr));
  auto put = old_map->map->insert(3, nullptr);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, SharedHashMap::Put::Sealed);
  EXPECT_FALSE(got(old_map->map->contains(3, nullptr)));
  // The lagging handle's own operations follow the word past both seals.
  ok(lagging.insert(4, nullptr));
  ok(lagging.clear(nullptr));
  ok(lagging.insert(5, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{5}));
}

// ================================================================ stops inside a move

// Where a test stops a move (universal_testing::set_move_hook): steps count
// from 1 (its snapshot read) to 5 (its switch). At step `handshake_at` the
// mover waits until `inserted`, so that the test inserts while the move
// holds its copy; at `stop_at` it stops: with `exit_there` (a forked child)
// it ends as a kill would, else it waits until `release`; with `fork_there`
// it first forks a child (`forked`) that sleeps until `release`.
struct MoveStops {
  std::atomic<int> step{0};
  std::atomic<int> stop_at{0};
  std::atomic<int> handshake_at{1};
  std::atomic<bool> at_handshake{false};
  std::atomic<bool> inserted{true};
  std::atomic<bool> stopped{false};
  std::atomic<bool> release{false};
  std::atomic<bool> exit_there{false};
  std::atomic<bool> fork_there{false};
  std::atomic<pid_t> forked{0};
};
constexpr int kSnapshotRead = 1, kPublished = 2, kSealed = 3, kCaughtUp = 4, kSwitched = 5;

MoveStops* g_stops = nullptr;

void stop_the_move() {
  MoveStops& st = *g_stops;
  const int step = ++st.step;
  if (step == st.handshake_at.load()) {
    st.at_handshake = true;
    if (!testing::wait_till([&] { return st.inserted.load(); })) std::abort();
  }
  if (step != st.stop_at.load()) return;
  if (st.exit_there) ::_exit(3);
  if (st.fork_there) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(testing::wait_till([&] { return st.release.load(); }) ? 0 : 1);
    st.forked = child;
  }
  st.stopped = true;
  if (!testing::wait_till([&] { return st.release.load(); })) std::abort();
}

Kind other_kind(Kind k) { return k == Kind::List ? Kind::Map : Kind::List; }

std::vector<uint64_t> values_of(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<uint64_t> out;
  for (auto [from, to] : ranges)
    for (uint64_t v = from; v < to; ++v) out.push_back(v);
  std::sort(out.begin(), out.end());
  return out;
}

// A move that runs on a thread of this process with the hook set, stopped
// as `stops` says; joined (and the hook unset) by finish().
struct MoverThread {
  MoveStops stops;
  std::thread thread;
  Status<UniversalError> done = ok_unit;

  MoverThread(Universal& u, Kind target, int stop_at) {
    stops.stop_at = stop_at;
    g_stops = &stops;
    universal_testing::set_move_hook(&stop_the_move);
    thread = std::thread([this, &u, target] { done = u.migrate_to(target, nullptr); });
  }
  bool wait_stopped() { return testing::wait_till([&] { return stops.stopped.load(); }); }
  Status<UniversalError> finish() {
    stops.release = true;
    thread.join();
    universal_testing::set_move_hook(nullptr);
    return std::move(done);
  }
};

class UniversalMoveStops : public ::testing::TestWithParam<Kind> {};

// A mover in another process ends (as a kill would) after each step of its
// move in turn, while this process inserts beside it: values inserted after
// its copy was caught up the first time (or, stopped at once, after its
// snapshot) and before its stop, and values inserted after its stop through
// a handle that still holds the old form, are all in the set; the word
// names the old form until the switch and the new one from it; what the
// mover left is taken back or replaced, and the set moves on.
TEST_P(UniversalMoveStops, NoInsertLostWhereverTheMoverDies) {
  const Kind from = GetParam();
  const Kind to = other_kind(from);
  for (int stop = kSnapshotRead; stop <= kSwitched + 1; ++stop) {
    SCOPED_TRACE("the mover ends after step " + std::to_string(stop));
    Set s;
    // A short bound: no live mover holds a seal when this handle meets one.
    Universal u = s.make(64, kShortBound);
    for (uint64_t v = 0; v < 10; ++v) ok(u.insert(v, nullptr));
    if (from == Kind::Map) ok(u.migrate_to(Kind::Map, nullptr));
    const Number was = universal::decode(u.state_word()).number;
    const Number next = *universal::next_number(was);
    SharedBlock<MoveStops> stops;
    stops->stop_at = stop;
    stops->handshake_at = std::min(stop, kPublished);
    stops->inserted = false;
    stops->exit_there = true;
    const pid_t child = ::fork();
    if (child == 0) {
      g_stops = &*stops;
      universal_testing::set_move_hook(&stop_the_move);
      auto mine = Universal::create_or_attach(s.path, 64, kLongBound);
      if (!mine) ::_exit(1);
      ::_exit(mine->migrate_to(to, nullptr) ? 0 : 2);
    }
    ASSERT_TRUE(testing::wait_till([&] { return stops->at_handshake.load(); }));
    for (uint64_t v = 100; v < 110; ++v) ok(u.insert(v, nullptr));
    stops->inserted = true;
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), stop <= kSwitched ? 3 : 0);
    for (uint64_t v = 200; v < 210; ++v) ok(u.insert(v, nullptr));
    EXPECT_EQ(sorted(got(u.snapshot(nullptr))), values_of({{0, 10}, {100, 110}, {200, 210}}));
    const auto word = universal::decode(u.state_word());
    const bool switched = stop >= kSwitched;
    EXPECT_EQ(word.number, switched ? next : was);
    EXPECT_EQ(word.strategy, static_cast<uint8_t>(switched ? to : from));
    // Published and never sealed, the file stays for the next move; sealed,
    // the insert that met the seal took it back and removed the file.
    const std::string n = s.backing(next.generation, next.version, to);
    EXPECT_EQ(std::filesystem::exists(n), stop == kPublished || switched);
    if (!switched) {
      ok(u.migrate_to(to, nullptr));
      EXPECT_EQ(universal::decode(u.state_word()).number, next);
    }
    EXPECT_EQ(sorted(got(Universal::attach(s.path, 64)->snapshot(nullptr))),
              values_of({{0, 10}, {100, 110}, {200, 210}}));
    std::vector<std::string> files;
    for (const auto& e : s.dir.entries())
      if (e.find(".staging.") == std::string::npos) files.push_back(e);
    const auto name = [](const std::string& p) { return std::filesystem::path(p).filename().string(); };
    std::vector<std::string> want{name(s.backing(was.generation, was.version, from)), name(n), "seen.state.bin"};
    if (from == Kind::Map) want.push_back("seen-g0-v0-vec.bin");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, UniversalMoveStops, ::testing::Values(Kind::List, Kind::Map),
                         [](const auto& info) { return std::string(info.param == Kind::List ? "List" : "Map"); });

// Between its seal and its switch a live mover holds every insert: one
// waits and lands in the new form; one whose bound ends first fails with
// TimedOut and leaves nothing.
TEST(UniversalMoveStops, InsertsWaitAtTheSealForTheSwitch) {
  Set s;
  Universal u = s.make(64);
  Universal waiting = s.make(64);
  Universal hurried = s.make(64, kShortBound);
  for (uint64_t v = 0; v < 10; ++v) ok(u.insert(v, nullptr));
  MoverThread mover(u, Kind::Map, kSealed);
  ASSERT_TRUE(mover.wait_stopped());
  EXPECT_EQ(failure(hurried.insert(50, nullptr)), "IoError(TimedOut)");
  EXPECT_EQ(got(hurried.len(nullptr)), 10u);  // readers go on in the sealed form
  std::atomic<bool> started{false};
  Status<UniversalError> put = ok_unit;
  std::thread inserter([&] {
    started = true;
    put = waiting.insert(42, nullptr);
  });
  ASSERT_TRUE(testing::wait_till([&] { return started.load(); }));
  ok(mover.finish());
  inserter.join();
  ok(std::move(put));
  EXPECT_EQ(universal::decode(u.state_word()).strategy, 1);
  EXPECT_EQ(sorted(got(waiting.snapshot(nullptr))), values_of({{0, 10}, {42, 43}}));
}

// A mover stopped after its seal forks a child that only sleeps, and is
// then killed: the child holds copies of every descriptor the mover had,
// yet the first insert that meets the seal takes it back (the mover is
// judged by its process), the set stays in its old form with every value,
// and the next move publishes past what the dead mover left.
TEST(UniversalMoveStops, AChildOfAKilledMoverHoldsNoSeal) {
  Set s;
  // Long enough that a seal this handle cannot take back fails the test
  // rather than a busy machine's scheduling.
  Universal u = s.make(64, 10'000'000'000ull);
  for (uint64_t v = 0; v < 10; ++v) ok(u.insert(v, nullptr));
  SharedBlock<MoveStops> stops;
  stops->stop_at = kSealed;
  stops->fork_there = true;
  const pid_t mover = ::fork();
  if (mover == 0) {
    g_stops = &*stops;
    universal_testing::set_move_hook(&stop_the_move);
    auto mine = Universal::create_or_attach(s.path, 64, kLongBound);
    ::_exit(mine && mine->migrate_to(Kind::Map, nullptr) ? 0 : 2);
  }
  testing::KilledAtEnd mover_guard(mover);
  ASSERT_TRUE(testing::wait_till([&] { return stops->stopped.load(); }));
  testing::KilledAtEnd child_guard(stops->forked.load());
  ASSERT_EQ(::kill(mover, SIGKILL), 0);
  ASSERT_EQ(::waitpid(std::exchange(mover_guard.pid, 0), nullptr, 0), mover);
  ASSERT_EQ(::kill(child_guard.pid, 0), 0);  // the child lives on
  ok(u.insert(10, nullptr));
  EXPECT_EQ(::kill(child_guard.pid, 0), 0);
  EXPECT_EQ(u.state_word(), 0u);  // still the list (0, 0)
  EXPECT_EQ(sorted(got(u.snapshot(nullptr))), values_of({{0, 11}}));
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(universal::decode(u.state_word()).strategy, 1);
  EXPECT_EQ(sorted(got(Universal::attach(s.path, 64)->snapshot(nullptr))), values_of({{0, 11}}));
  stops->release = true;
}

struct ClearCase {
  Kind from;
  int stop_at;
};

std::string clear_case_name(const ::testing::TestParamInfo<ClearCase>& info) {
  static const char* const kAt[] = {"", "AfterTheSnapshot", "AfterTheFirstCatchUp", "AtTheSeal"};
  return std::string(info.param.from == Kind::List ? "List" : "Map") + kAt[info.param.stop_at];
}

class UniversalClearDuringAMove : public ::testing::TestWithParam<ClearCase> {};

// A clear that returned while a move was under way is kept once the move is
// done: one made after the move's snapshot, or after its first catch-up
// (the old form emptied beneath the copy), and one made at its seal (it
// waits, then empties the new form).
TEST_P(UniversalClearDuringAMove, IsKept) {
  const ClearCase c = GetParam();
  Set s;
  Universal u = s.make(64);
  Universal clearer = s.make(64);
  for (uint64_t v = 0; v < 30; ++v) ok(u.insert(v, nullptr));
  if (c.from == Kind::Map) ok(u.migrate_to(Kind::Map, nullptr));
  MoverThread mover(u, other_kind(c.from), c.stop_at);
  ASSERT_TRUE(mover.wait_stopped());
  std::atomic<bool> started{false};
  Status<UniversalError> cleared = ok_unit;
  std::thread clearing([&] {
    started = true;
    cleared = clearer.clear(nullptr);
  });
  ASSERT_TRUE(testing::wait_till([&] { return started.load(); }));
  if (c.stop_at < kSealed) {
    clearing.join();  // the old form is not sealed yet: the clear returns at once
    EXPECT_EQ(got(clearer.len(nullptr)), 0u);
  }
  ok(mover.finish());
  if (c.stop_at >= kSealed) clearing.join();
  ok(std::move(cleared));
  EXPECT_EQ(universal::decode(u.state_word()).strategy, static_cast<uint8_t>(other_kind(c.from)));
  EXPECT_EQ(got(u.len(nullptr)), 0u);
  EXPECT_EQ(got(u.snapshot(nullptr)), std::vector<uint64_t>{});
  ok(clearer.insert(7, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), std::vector<uint64_t>{7});
}

INSTANTIATE_TEST_SUITE_P(Cases, UniversalClearDuringAMove,
                         ::testing::Values(ClearCase{Kind::List, kSnapshotRead}, ClearCase{Kind::Map, kSnapshotRead},
                                           ClearCase{Kind::List, kPublished}, ClearCase{Kind::Map, kPublished},
                                           ClearCase{Kind::List, kSealed}, ClearCase{Kind::Map, kSealed}),
                         clear_case_name);

// A list clear stopped between its two stores (reserved at 0, len not yet):
// a mover that seals the list meanwhile does not read it before the clear
// is done (it finishes it, as for a dead clearer, once the state has held),
// and a handle that attaches meanwhile leaves the clear to finish; the clear
// is kept either way.
std::atomic<bool> g_clear_stopped{false};
std::atomic<bool> g_clear_release{false};
thread_local bool t_clearing = false;

void stop_the_clear() {
  if (!t_clearing || g_clear_stopped.exchange(true)) return;
  if (!testing::wait_till([] { return g_clear_release.load(); })) std::abort();
}

TEST(UniversalClearDuringAMove, AHalfDoneListClearIsKept) {
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "an attach meanwhile" : "a move meanwhile");
    Set s;
    Universal u = s.make(64, kShortBound);
    for (uint64_t v = 0; v < 30; ++v) ok(u.insert(v, nullptr));
    g_clear_stopped = false;
    g_clear_release = false;
    arrays::vec_testing::set_store_hook(&stop_the_clear);
    Status<UniversalError> cleared = ok_unit;
    std::thread clearing([&] {
      t_clearing = true;
      cleared = u.clear(nullptr);
    });
    ASSERT_TRUE(testing::wait_till([] { return g_clear_stopped.load(); }));
    std::optional<MoverThread> mover;
    std::optional<Universal> late;
    if (attach) {
      late.emplace(got(Universal::attach(s.path, 64, kShortBound)));
    } else {
      mover.emplace(u, Kind::Map, kCaughtUp);
      ASSERT_TRUE(mover->wait_stopped());
    }
    g_clear_release = true;
    clearing.join();
    arrays::vec_testing::set_store_hook(nullptr);
    ok(std::move(cleared));
    if (mover) ok(mover->finish());
    Universal& after = late ? *late : u;
    ok(after.insert(7, nullptr));
    EXPECT_EQ(got(u.snapshot(nullptr)), std::vector<uint64_t>{7});
  }
}

// ================================================================ dead appenders and clearers

// Makes slot `place` look claimed by a process that died before its copy.
void plant_dead_claim(const Set& s, Number n, uint64_t place) {
  MappedFile f(s.backing(n.generation, n.version, Kind::List));
  auto* h = vec_of(f);
  uint8_t* slot = f.base() + 64 + 64 * place;
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot)).fetch_add(1);  // odd: inside its copy
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 4))
      .store(arrays::owner::make(arrays::owner::Act::Claim, dead_pid()));
  std::atomic_ref<uint64_t>(h->reserved).fetch_add(1);
}

TEST(UniversalDead, AppenderLeavesAHoleNotAZero) {
  Set s;
  Universal u = s.make(8, kShortBound);
  for (uint64_t v : {1, 2}) ok(u.insert(v, nullptr));
  plant_dead_claim(s, Number{}, 2);
  ok(u.insert(3, nullptr));
  EXPECT_EQ(got(u.len(nullptr)), 4u);  // the hole counts
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(got(u.contains(0, nullptr)));
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(sorted(got(u.snapshot(nullptr))), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(UniversalDead, ClearWaitsOutADeadClaim) {
  Set s;
  Universal u = s.make(8, kShortBound);
  ok(u.insert(1, nullptr));
  plant_dead_claim(s, Number{}, 1);
  ok(u.clear(nullptr));
  EXPECT_EQ(got(u.len(nullptr)), 0u);
  ok(u.insert(2, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{2}));
}

TEST(UniversalDead, ClearerThatStoppedHalfway) {
  Set s;
  Universal u = s.make(8, kShortBound);
  for (uint64_t v : {1, 2, 3}) ok(u.insert(v, nullptr));
  {
    // Reserved taken to 0, len not yet: the clear's first step only.
    MappedFile f(s.backing(0, 0, Kind::List));
    std::atomic_ref<uint64_t>(vec_of(f)->reserved).store(0);
  }
  ok(u.insert(7, nullptr));
  EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{7}));
}

// ================================================================ publication of a move

std::string bytes_at(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A map backing of the set's at `name`, as a mover leaves it once linked in,
// holding `stray`.
void plant_set_backing(const std::string& name, uint64_t slots, uint64_t stray) {
  auto map = got(SharedHashMap::create_or_attach(name, slots, SharedHashMap::Form::KeysOnly));
  (void)got(map.insert(stray, nullptr));
}

TEST(UniversalPublish, StaleFileAtTheNextNumberIsReplaced) {
  Set s;
  Universal u = s.make(8);
  for (uint64_t v : {1, 2}) ok(u.insert(v, nullptr));
  // A mover that died after its link and before its switch left this.
  plant_set_backing(s.backing(0, 1, Kind::Map), 8, 99);
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(sorted(got(u.snapshot(nullptr))), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(std::filesystem::file_size(s.backing(0, 1, Kind::Map)), 64u + 64 * 8);
  EXPECT_TRUE(s.strays().empty());
}

// A file at the next number that names no set (a file of the user's, a
// HashMap or Vec of theirs, a backing of the previous release's form) is
// no mover's: the move is refused, the file left byte for byte, the set as
// it was.
TEST(UniversalPublish, AFileThatNamesNoSetAtTheNextNumberIsLeft) {
  struct Planted {
    const char* what;
    Kind kind;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Planted> cases = {
      {"text", Kind::Map, [](const std::string& n) { std::ofstream(n) << "left over"; }},
      {"a HashMap of the same widths", Kind::Map,
       [](const std::string& n) { (void)got(RawHashMap::create_or_attach(n, 8, 8, 0)); }},
      {"a Vec of the same geometry", Kind::List,
       [](const std::string& n) { (void)got(arrays::SharedVec::create_or_attach(n, 8, 8, 8, 0)); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    Set s;
    Universal u = s.make(8);
    ok(u.insert(1, nullptr));
    if (c.kind == Kind::List) ok(u.migrate_to(Kind::Map, nullptr));
    const std::string n = s.backing(0, c.kind == Kind::List ? 2 : 1, c.kind);
    c.plant(n);
    const std::string before = bytes_at(n);
    const uint64_t word = u.state_word();
    EXPECT_EQ(failure(u.migrate_to(c.kind, nullptr)), "LayoutMismatch");
    EXPECT_EQ(bytes_at(n), before);
    EXPECT_EQ(u.state_word(), word);
    EXPECT_EQ(got(u.snapshot(nullptr)), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(s.strays().empty());
  }
}

// A file at the next number while the mover word names a live process:
// that move is on its way to its switch, so this one raises VecError and
// leaves the file. Once the process is gone, the file is stale.
TEST(UniversalPublish, FileOfALiveMoverWins) {
  Set s;
  Universal u = s.make(8);
  ok(u.insert(1, nullptr));
  const std::string n = s.backing(0, 1, Kind::Map);
  plant_set_backing(n, 8, 99);
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  testing::KilledAtEnd guard(other);
  MappedFile state(s.state);
  shared_word(state_of(state)->mover).store(static_cast<uint32_t>(other));
  EXPECT_EQ(failure(u.migrate_to(Kind::Map, nullptr)), "VecError");
  EXPECT_EQ(u.state_word(), 0u);
  EXPECT_TRUE(std::filesystem::exists(n));  // not ours to remove
  EXPECT_TRUE(s.strays().empty());
  ::kill(other, SIGKILL);
  ::waitpid(std::exchange(guard.pid, 0), nullptr, 0);
  ok(u.migrate_to(Kind::Map, nullptr));  // its process is gone: stale now
  EXPECT_TRUE(got(u.contains(1, nullptr)));
  EXPECT_EQ(shared_word(state_of(state)->mover).load(), 0u);
}

TEST(UniversalPublish, MapFormNeedsTwoPlaces) {
  Set s;
  Universal u = s.make(2);
  ok(u.insert(1, nullptr));
  ok(u.insert(2, nullptr));
  ok(u.migrate_to(Kind::Map, nullptr));  // two keys fill the two slots
  ok(u.migrate_to(Kind::List, nullptr));
  EXPECT_EQ(sorted(got(u.snapshot(nullptr))), (std::vector<uint64_t>{1, 2}));
  const auto before = s.dir.entries();
  EXPECT_TRUE(universal::refuse_move(Kind::Map, 1));
  EXPECT_FALSE(universal::refuse_move(Kind::List, 1));
  EXPECT_EQ(s.dir.entries(), before);
}

// ================================================================ reset

TEST(UniversalReset, MovesForwardAndEveryHolderFollows) {
  Set s;
  Universal u = s.make(8);
  Universal other = s.make(8);
  for (uint64_t v : {1, 2, 3}) ok(u.insert(v, nullptr));
  ok(u.migrate_to(Kind::Map, nullptr));
  EXPECT_TRUE(got(u.contains(1, nullptr)));
  Universal r = got(Universal::reset(s.path, 8));
  EXPECT_EQ(universal::decode(r.state_word()).number, (Number{0, 2}));
  EXPECT_EQ(universal::decode(r.state_word()).strategy, 0);
  EXPECT_EQ(r.inserts() + r.lookups(), 0u);
  EXPECT_EQ(got(other.len(nullptr)), 0u);
  ok(other.insert(9, nullptr));
  EXPECT_EQ(got(r.snapshot(nullptr)), (std::vector<uint64_t>{9}));
  // The backings of before are on disk, as they were.
  Universal old_map = got(Universal::attach(s.path, 8));
  MappedFile m(s.backing(0, 1, Kind::Map));
  EXPECT_EQ(reinterpret_cast<SharedHashMapHeader*>(m.base())->live, 3u);
  EXPECT_TRUE(s.strays().empty());
}

TEST(UniversalReset, ANewSetStartsAtZeroAndAStateFileOfNoSetIsRefused) {
  Set s;
  Universal fresh = got(Universal::reset(s.path, 4));
  EXPECT_EQ(fresh.state_word(), 0u);
  ok(fresh.insert(5, nullptr));
  // The state file removed by hand and the (0, 0) list of the set's
  // earlier life left: the set made again there is not empty, so the reset
  // moves it on to an empty list.
  std::filesystem::remove(s.state);
  Universal again = got(Universal::reset(s.path, 4));
  EXPECT_EQ(universal::decode(again.state_word()).number, (Number{0, 1}));
  EXPECT_EQ(got(again.len(nullptr)), 0u);
  EXPECT_EQ(got(Universal::attach(s.path, 4)).state_word(), again.state_word());
  // A state file whose tag is not the set's: refused, nothing written.
  {
    MappedFile f(s.state);
    std::atomic_ref<uint32_t>(state_of(f)->tag).store(0);
  }
  auto bytes = [&] {
    MappedFile f(s.state);
    return std::string(reinterpret_cast<const char*>(f.base()), sizeof(UniversalState));
  };
  const std::string before = bytes();
  EXPECT_EQ(failure(Universal::reset(s.path, 4)), "LayoutMismatch");
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(s.strays().empty());
}

// The first of two resets held up once it has given the mover word back,
// until the second has made its whole reset.
struct HeldReset {
  std::atomic<int> calls{0};
  std::atomic<bool> held{false};
  std::atomic<bool> second_done{false};
};
HeldReset* g_held_reset = nullptr;

void hold_the_first_reset() {
  HeldReset& h = *g_held_reset;
  if (h.calls++ != 1) return;  // the first reset's second stop: its mover word given back
  h.held = true;
  if (!testing::wait_till([&] { return h.second_done.load(); })) std::abort();
}

// Two resets to two sizes back to back: the set is left at the size of the
// one that switched last, its state file and its backing alike, and opens
// at that size.
TEST(UniversalReset, BackToBackResetsLeaveTheSizeOfTheLast) {
  Set s;
  Universal u = s.make(8);
  HeldReset held;
  g_held_reset = &held;
  universal_testing::set_move_hook(&hold_the_first_reset);
  std::optional<Result<Universal, UniversalError>> first;
  std::thread resetting([&] { first.emplace(Universal::reset(s.path, 8, kLongBound)); });
  ASSERT_TRUE(testing::wait_till([&] { return held.held.load(); }));
  Universal second = got(Universal::reset(s.path, 64, kLongBound));
  held.second_done = true;
  resetting.join();
  universal_testing::set_move_hook(nullptr);
  ASSERT_TRUE(first && *first);
  Universal opened = got(Universal::attach(s.path, 64));
  ok(opened.insert(7, nullptr));
  EXPECT_EQ(got(second.snapshot(nullptr)), (std::vector<uint64_t>{7}));
  EXPECT_EQ(failure(Universal::attach(s.path, 8)), "LayoutMismatch");
}

// A reset to another size stopped between its switch and its stores of the
// size and counts: the word names the new backing, the state file the old
// size, the mover word the resetter.
enum class ResetStop { Killed, Stopped };
struct ResetAtItsSwitch {
  std::atomic<bool> there{false};
  std::atomic<bool> release{false};
  std::atomic<bool> kill{true};
};
ResetAtItsSwitch* g_reset_stop = nullptr;

void stop_the_reset_at_its_switch() {
  ResetAtItsSwitch& r = *g_reset_stop;
  r.there = true;
  if (r.kill) ::_exit(3);
  if (!testing::wait_till([&] { return r.release.load(); })) std::abort();
}

// Forks a process that resets the set at `s` to `capacity` and stops at its
// switch: killed there (it has ended when this returns), or waiting there
// until `block->release`.
pid_t reset_stopped_at_its_switch(const Set& s, uint64_t capacity, SharedBlock<ResetAtItsSwitch>& block,
                                  ResetStop how) {
  block->kill = how == ResetStop::Killed;
  const pid_t child = ::fork();
  if (child == 0) {
    g_reset_stop = &*block;
    universal_testing::set_move_hook(&stop_the_reset_at_its_switch);
    ::_exit(Universal::reset(s.path, capacity, kLongBound) ? 0 : 2);
  }
  if (how == ResetStop::Killed) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  } else {
    EXPECT_TRUE(testing::wait_till([&] { return block->there.load(); }));
  }
  return child;
}

struct KilledResetCase {
  const char* name;
  uint64_t opened_at;  // the size the first opener asks for
  bool create;         // the constructor's road, else attach only
  bool earlier = false;  // a set of the previous release: its backings name nothing
};

class UniversalKilledReset : public ::testing::TestWithParam<KilledResetCase> {};

// The first opener after a resetter killed there finishes the reset, at
// either size and on either road: the set is at the new size, empty, its
// counts zeroed and its mover word free; it opens at the new size and
// takes inserts, and is refused at the old one as after any reset.
TEST_P(UniversalKilledReset, IsFinishedByTheNextOpener) {
  const KilledResetCase c = GetParam();
  Set s;
  {
    Universal u = s.make(8);
    for (uint64_t v : {1, 2, 3}) ok(u.insert(v, nullptr));
    EXPECT_TRUE(got(u.contains(2, nullptr)));
  }
  if (c.earlier) {
    MappedFile state(s.state);
    std::atomic_ref(state_of(state)->backings).store(0);
    MappedFile backing(s.backing(0, 0, Kind::List));
    std::atomic_ref(vec_of(backing)->tag).store(0);
  }
  SharedBlock<ResetAtItsSwitch> block;
  reset_stopped_at_its_switch(s, 64, block, ResetStop::Killed);
  {
    MappedFile f(s.state);
    ASSERT_EQ(universal::decode(std::atomic_ref(state_of(f)->state).load()).number, (Number{0, 1}));
    ASSERT_EQ(std::atomic_ref(state_of(f)->capacity).load(), 8u);
    ASSERT_NE(std::atomic_ref(state_of(f)->mover).load(), 0u);
  }
  auto first = c.create ? Universal::create_or_attach(s.path, c.opened_at, kShortBound)
                        : Universal::attach(s.path, c.opened_at, kShortBound);
  EXPECT_EQ(failure(first), c.opened_at == 64 ? "succeeded" : "LayoutMismatch");
  {
    MappedFile f(s.state);
    EXPECT_EQ(std::atomic_ref(state_of(f)->capacity).load(), 64u);
    EXPECT_EQ(std::atomic_ref(state_of(f)->mover).load(), 0u);
    EXPECT_EQ(std::atomic_ref(state_of(f)->inserts).load() + std::atomic_ref(state_of(f)->lookups).load(), 0u);
  }
  Universal at_new = got(Universal::attach(s.path, 64, kShortBound));
  EXPECT_EQ(got(at_new.len(nullptr)), 0u);
  ok(at_new.insert(9, nullptr));
  EXPECT_EQ(got(s.make(64, kShortBound).snapshot(nullptr)), (std::vector<uint64_t>{9}));
  EXPECT_EQ(failure(Universal::attach(s.path, 8, kShortBound)), "LayoutMismatch");
  EXPECT_EQ(failure(Universal::create_or_attach(s.path, 8, kShortBound)), "LayoutMismatch");
  ok(at_new.migrate_to(Kind::Map, nullptr));
  EXPECT_EQ(got(at_new.snapshot(nullptr)), (std::vector<uint64_t>{9}));
  EXPECT_TRUE(s.strays().empty());
}

INSTANTIATE_TEST_SUITE_P(Openers, UniversalKilledReset,
                         ::testing::Values(KilledResetCase{"AttachAtTheNewSize", 64, false},
                                           KilledResetCase{"ConstructorAtTheNewSize", 64, true},
                                           KilledResetCase{"AttachAtTheOldSize", 8, false},
                                           KilledResetCase{"ConstructorAtTheOldSize", 8, true},
                                           KilledResetCase{"EarlierReleaseAtTheNewSize", 64, false, true},
                                           KilledResetCase{"EarlierReleaseAtTheOldSize", 8, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A live resetter held there keeps the set to itself for the opener's bound
// only: an opener at either size, on either road, answers TimedOut and
// writes nothing; once the resetter goes on, its stores come and the set
// opens at the new size.
TEST(UniversalKilledReset, ALiveResetterThereHoldsAnOpenerForItsBoundOnly) {
  Set s;
  s.make(8);
  SharedBlock<ResetAtItsSwitch> block;
  const pid_t resetter = reset_stopped_at_its_switch(s, 64, block, ResetStop::Stopped);
  testing::KilledAtEnd guard(resetter);
  for (uint64_t size : {64, 8}) {
    EXPECT_EQ(failure(Universal::attach(s.path, size, kShortBound)), "IoError(TimedOut)") << size;
    EXPECT_EQ(failure(Universal::create_or_attach(s.path, size, kShortBound)), "IoError(TimedOut)") << size;
  }
  {
    MappedFile f(s.state);
    EXPECT_EQ(std::atomic_ref(state_of(f)->capacity).load(), 8u);
    EXPECT_EQ(std::atomic_ref(state_of(f)->mover).load(), static_cast<uint32_t>(resetter));
  }
  block->release = true;
  int status = 0;
  ASSERT_EQ(::waitpid(std::exchange(guard.pid, 0), &status, 0), resetter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got(got(Universal::attach(s.path, 64, kShortBound)).len(nullptr)), 0u);
}

// A handle of an earlier life of the set at the new size follows the word
// to the backing a reset killed at its switch left, and moves the set to
// the map form before any opener came (taking the dead resetter's mover
// word over): the reset is finished with the move, so the set opens at the
// new size with what the handle put there, and is refused at the old one.
TEST(UniversalKilledReset, AMoveOfAHandleAtTheNewSizeFinishesIt) {
  Set s;
  Universal earlier = s.make(64);
  got(Universal::reset(s.path, 8, kLongBound));
  SharedBlock<ResetAtItsSwitch> block;
  reset_stopped_at_its_switch(s, 64, block, ResetStop::Killed);
  ok(earlier.insert(5, nullptr));
  ok(earlier.migrate_to(Kind::Map, nullptr));
  {
    MappedFile f(s.state);
    EXPECT_EQ(std::atomic_ref(state_of(f)->capacity).load(), 64u);
    EXPECT_EQ(std::atomic_ref(state_of(f)->mover).load(), 0u);
  }
  EXPECT_EQ(got(got(Universal::attach(s.path, 64, kShortBound)).snapshot(nullptr)), (std::vector<uint64_t>{5}));
  EXPECT_EQ(failure(Universal::attach(s.path, 8, kShortBound)), "LayoutMismatch");
  EXPECT_TRUE(s.strays().empty());
}

// Openers at the new size and at a third, and a reset to that third size,
// all at once after a resetter killed at its switch: whichever finishes the
// killed reset, the new reset's stores are never overwritten by a finish,
// each opener at a size the set no longer has is refused, and the set ends
// at the new reset's size, empty, and opens there alone.
TEST(UniversalKilledReset, OpenersAndANewResetAtOnce) {
  for (int round = 0; round < 8; ++round) {
    Set s;
    {
      Universal u = s.make(8);
      for (uint64_t v : {1, 2, 3}) ok(u.insert(v, nullptr));
    }
    SharedBlock<ResetAtItsSwitch> block;
    reset_stopped_at_its_switch(s, 64, block, ResetStop::Killed);
    struct Start {
      std::atomic<int> ready{0};
    };
    SharedBlock<Start> start;
    constexpr int kParties = 5;
    const int good = testing::run_forked(kParties, [&](int i) {
      start->ready.fetch_add(1);
      if (!testing::wait_till([&] { return start->ready.load() == kParties; })) return false;
      if (i == 0) return Universal::reset(s.path, 16, kLongBound).ok();
      const uint64_t size = i % 2 == 0 ? 16 : 64;
      auto opened = i < 3 ? Universal::create_or_attach(s.path, size, kLongBound)
                          : Universal::attach(s.path, size, kLongBound);
      if (opened) return true;
      // Refused at a size the set had left by then: by the state file, or
      // by the backing the word named once the state file had passed.
      const std::string why = printed_form(opened.error());
      return why == "LayoutMismatch" || why == "VecError";
    });
    ASSERT_EQ(good, kParties) << "round " << round;
    {
      MappedFile f(s.state);
      EXPECT_EQ(std::atomic_ref(state_of(f)->capacity).load(), 16u);
      EXPECT_EQ(std::atomic_ref(state_of(f)->mover).load(), 0u);
    }
    Universal at_new = got(Universal::attach(s.path, 16, kShortBound));
    EXPECT_EQ(got(at_new.len(nullptr)), 0u);
    ok(at_new.insert(4, nullptr));
    EXPECT_EQ(got(s.make(16, kShortBound).snapshot(nullptr)), (std::vector<uint64_t>{4}));
    EXPECT_EQ(failure(Universal::attach(s.path, 64, kShortBound)), "LayoutMismatch");
    EXPECT_TRUE(s.strays().empty());
  }
}

// ================================================================ processes

// Two movers race from the same word: one wins, the others lose with
// VecError or find the set moved; nothing is left behind, nothing is lost.
TEST(UniversalRace, MoversFromOneWord) {
  for (int round = 0; round < 5; ++round) {
    Set s;
    {
      Universal u = s.make(64);
      for (uint64_t v = 0; v < 40; ++v) ok(u.insert(v, nullptr));
    }
    struct Seen {
      std::atomic<int> ready{0};
      std::atomic<int> won{0};
      std::atomic<int> lost{0};
    };
    SharedBlock<Seen> seen;
    const int good = testing::run_forked(4, [&](int) {
      auto u = Universal::create_or_attach(s.path, 64, kLongBound);
      if (!u) return false;
      seen->ready.fetch_add(1);
      if (!testing::wait_till([&] { return seen->ready.load() == 4; })) return false;
      auto done = u->migrate_to(Kind::Map, nullptr);
      if (done) seen->won.fetch_add(1);
      else if (printed_form(done.error()) == "VecError") seen->lost.fetch_add(1);
      else return false;
      return true;
    });
    ASSERT_EQ(good, 4);
    EXPECT_GE(seen->won.load(), 1);
    Universal u = got(Universal::attach(s.path, 64));
    EXPECT_EQ(universal::decode(u.state_word()).number, (Number{0, 1}));
    std::vector<uint64_t> want(40);
    for (uint64_t v = 0; v < 40; ++v) want[v] = v;
    EXPECT_EQ(sorted(got(u.snapshot(nullptr))), want);
    EXPECT_EQ(s.dir.entries(),
              (std::vector<std::string>{"seen-g0-v0-vec.bin", "seen-g0-v1-map.bin", "seen.state.bin"}));
  }
}

// Processes insert distinct values from several threads while two others
// move the set back and forth: every value an insert acknowledged is there,
// none invented, no staging file stays, and the word names a readable
// backing.
TEST(UniversalRace, InsertsWhileMoving) {
  constexpr int kWriters = 3;
  constexpr int kThreads = 2;
  constexpr uint64_t kPer = 2000;
  constexpr int kMoves = 20;
  constexpr uint64_t kCapacity = kWriters * kThreads * kPer + 16;
  Set s;
  { Universal u = s.make(kCapacity); }
  struct Shared {
    std::atomic<int> ready{0};
    std::atomic<int> writers_done{0};
    std::atomic<uint64_t> acked[kWriters * kThreads];
  };
  SharedBlock<Shared> sh;
  const int good = testing::run_forked(kWriters + 2, [&](int i) {
    auto u = Universal::create_or_attach(s.path, kCapacity, kLongBound);
    if (!u) return false;
    sh->ready.fetch_add(1);
    if (!testing::wait_till([&] { return sh->ready.load() == kWriters + 2; })) return false;
    if (i >= kWriters) {
      // A mover: back and forth until the writers are done, at least kMoves times.
      bool fine = true;
      for (int m = 0; m < kMoves || sh->writers_done.load() < kWriters; ++m) {
        auto done = u->migrate_to(m % 2 == 0 ? Kind::Map : Kind::List, nullptr);
        if (!done && printed_form(done.error()) != "VecError") {
          std::fprintf(stderr, "move: %s\n", printed_form(done.error()).c_str());
          fine = false;
        }
        if (m > 10 * kMoves) break;
      }
      return fine;
    }
    std::atomic<bool> fine{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int w = i * kThreads + t;
        for (uint64_t k = 0; k < kPer; ++k) {
          const uint64_t v = (static_cast<uint64_t>(w) << 32) | k;
          auto done = u->insert(v, nullptr);
          if (!done) {
            std::fprintf(stderr, "insert: %s\n", printed_form(done.error()).c_str());
            fine = false;
            return;
          }
          sh->acked[w].store(k + 1);
        }
      });
    }
    for (auto& t : threads) t.join();
    sh->writers_done.fetch_add(1);
    return fine.load();
  });
  EXPECT_EQ(good, kWriters + 2);
  Universal u = got(Universal::attach(s.path, kCapacity));
  std::set<uint64_t> have;
  for (uint64_t v : got(u.snapshot(nullptr))) have.insert(v);
  for (int w = 0; w < kWriters * kThreads; ++w) {
    for (uint64_t k = 0; k < sh->acked[w].load(); ++k)
      ASSERT_TRUE(have.contains((static_cast<uint64_t>(w) << 32) | k)) << w << " " << k;
  }
  for (uint64_t v : have) {
    EXPECT_LT(v >> 32, static_cast<uint64_t>(kWriters * kThreads));
    EXPECT_LT(v & 0xFFFFFFFF, kPer);
  }
  EXPECT_TRUE(s.strays().empty());
}

// A mover killed at any point leaves a set that works in whichever form the
// word names, with every value it held before; a later move goes through.
TEST(UniversalRace, KilledMover) {
  Set s;
  constexpr uint64_t kCapacity = 4096;
  {
    Universal u = s.make(kCapacity);
    for (uint64_t v = 0; v < 2000; ++v) ok(u.insert(v * 7, nullptr));
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto u = Universal::create_or_attach(s.path, kCapacity);
      if (!u) ::_exit(1);
      for (int m = 0;; ++m) (void)u->migrate_to(m % 2 == 0 ? Kind::Map : Kind::List, nullptr);
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Universal u = s.make(kCapacity, kShortBound);
    const auto values = got(u.snapshot(nullptr));
    const std::set<uint64_t> have(values.begin(), values.end());
    for (uint64_t v = 0; v < 2000; ++v) ASSERT_TRUE(have.contains(v * 7)) << "round " << round << " value " << v;
    ok(u.insert(1, nullptr));
    const Kind now = static_cast<Kind>(universal::decode(u.state_word()).strategy);
    ok(u.migrate_to(now == Kind::List ? Kind::Map : Kind::List, nullptr));
    EXPECT_TRUE(got(u.contains(1, nullptr)));
    // The killed mover's image went with it.
    EXPECT_EQ(s.strays(), std::vector<std::string>{}) << "round " << round;
  }
}

// Builders of this scope take staging names, as on a file system that
// cannot make a file with no name.
struct NamedImages {
  explicit NamedImages(bool on) { RegionFile::name_images(on); }
  ~NamedImages() { RegionFile::name_images(false); }
  NamedImages(const NamedImages&) = delete;
  NamedImages& operator=(const NamedImages&) = delete;
};

// A mover stopped with its image filled, before it publishes it, leaves no
// image once the set is moved again: a file with no name goes with its
// maker, and a staging name of a mover that is gone is removed by the next
// mover, with those of the set's earlier numbers; another set's, and a live
// mover's, stay.
TEST(UniversalDead, MoverKilledBeforePublishingLeavesNoImage) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "staging names" : "files with no name");
    Set s;
    NamedImages naming(named);
    constexpr uint64_t kCapacity = 1 << 14;
    {
      Universal u = s.make(kCapacity);
      for (uint64_t v = 0; v < 1000; ++v) ok(u.insert(v, nullptr));
    }
    const pid_t child = ::fork();
    if (child == 0) {
      image_written.set([] { ::raise(SIGKILL); });
      auto u = Universal::create_or_attach(s.path, kCapacity);
      if (u) (void)u->migrate_to(Kind::Map, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the mover reached its image";
    ASSERT_EQ(s.strays().size(), named ? 1u : 0u);

    const std::string gone = std::to_string(dead_pid());
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> stay = {"other-g0-v1-map.bin.staging." + gone + ".0",
                                           "seen-g0-v1-map.bin.staging." + live + ".0", "seen.staging." + gone + ".0"};
    if (named) {
      for (const auto& name : stay) std::fclose(std::fopen(s.dir.file(name).c_str(), "w"));
      std::fclose(std::fopen(s.dir.file("seen-g0-v7-vec.bin.staging." + gone + ".4").c_str(), "w"));
    }
    Universal u = s.make(kCapacity, kShortBound);
    ok(u.migrate_to(Kind::Map, nullptr));
    EXPECT_EQ(got(u.len(nullptr)), 1000u);
    EXPECT_EQ(s.strays(), named ? stay : std::vector<std::string>{});
  }
}

// Appenders killed in the middle of their inserts: the others go on within
// the bound, and every value an insert returned from stays.
TEST(UniversalRace, KilledAppenders) {
  Set s;
  constexpr uint64_t kCapacity = 1 << 16;
  { Universal u = s.make(kCapacity); }
  struct Shared {
    std::atomic<uint64_t> acked[4];
  };
  SharedBlock<Shared> sh;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto u = Universal::create_or_attach(s.path, kCapacity, kLongBound);
      if (!u) ::_exit(1);
      for (uint64_t k = 0; k < 10000; ++k) {
        if (!u->insert((uint64_t{1} << 40) * (i + 1) + k, nullptr)) ::_exit(1);
        sh->acked[i].store(k + 1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // The two are killed once each has a hundred inserts acknowledged (or has
  // finished, on a machine that ran it through first).
  const bool under_way = testing::wait_till([&] { return sh->acked[0].load() >= 100 && sh->acked[1].load() >= 100; });
  ::kill(pids[0], SIGKILL);
  ::kill(pids[1], SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(under_way) << "the appenders never got going";
  Universal u = s.make(kCapacity, kShortBound);
  for (uint64_t k = 0; k < 100; ++k) ok(u.insert(k, nullptr));
  const auto values = got(u.snapshot(nullptr));
  const std::set<uint64_t> have(values.begin(), values.end());
  for (int i = 0; i < 4; ++i)
    for (uint64_t k = 0; k < sh->acked[i].load(); ++k)
      ASSERT_TRUE(have.contains((uint64_t{1} << 40) * (i + 1) + k));
  for (uint64_t k = 0; k < 100; ++k) EXPECT_TRUE(have.contains(k));
}

}  // namespace
}  // namespace qz
