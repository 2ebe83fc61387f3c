// The structures that carry their own version numbers: the fence clock and
// its cached wall clock, the time-point tile and the version chain. Values,
// files, damage, and races between threads and processes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/epochs/cached_clock.h"
#include "shared/epochs/chain.h"
#include "shared/epochs/fence_clock.h"
#include "shared/epochs/tile.h"
#include "test_support.h"

namespace qz::epochs {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;
using testing::run_forked;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ThreadSanitizer cannot start a thread in the child of a process that has
// threads, and every fence clock starts the cached clock's thread: under it
// the participants of a race are threads instead of processes.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Runs `body(i)` for i < n in forked children, or on threads under the
// thread sanitizer; answers how many answered true.
int run_participants(int n, const std::function<bool(int)>& body) {
  if (!kUnderThreadSanitizer) return run_forked(n, body);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { good.fetch_add(body(i) ? 1 : 0); });
  for (auto& t : threads) t.join();
  return good.load();
}

template <class E>
std::string printed(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes `n` bytes at `offset` of a file, as damage from outside would.
void poke(const std::string& path, uint64_t offset, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
}

void make_file(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// ================================================================ cached clock

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  ::closedir(d);
  return out;
}

TEST(CachedClock, OneNamedUpdaterPerProcessAndAgainInAForkedChild) {
  CachedClock::start();
  CachedClock::start();
  ASSERT_TRUE(CachedClock::running());
  int named = 0;
  for (const auto& n : thread_names()) named += n == "quenzal-cached-";
  EXPECT_EQ(named, 1);
  // The cached word follows the real clock within a few refreshes.
  const uint64_t direct = CachedClock::read_clock_us();
  const uint64_t cached = CachedClock::now_us();
  EXPECT_LT(direct > cached ? direct - cached : cached - direct, 2'000'000u);
  // The fork below waits until the updater has stored a reading of its own:
  // a thread still starting may hold the allocator's lock (under the address
  // sanitizer its lock is not taken around a fork), and the child would
  // inherit it held and its own updater wait on it for ever.
  const uint64_t give_up = CachedClock::read_clock_us() + 60'000'000;
  while (CachedClock::now_us() == cached && CachedClock::read_clock_us() < give_up) ::usleep(100);
  ASSERT_NE(CachedClock::now_us(), cached) << "the updater never stored a reading";

  // A child has no updater until its first read starts one; its readings
  // never stand still at the parent's last value.
  if (kUnderThreadSanitizer)
    GTEST_SKIP() << "a forked child of a threaded process cannot be relied on to start a thread here";
  EXPECT_EQ(run_forked(1, [](int) {
              if (CachedClock::running()) return false;
              const uint64_t first = CachedClock::now_us();
              if (!CachedClock::running()) return false;
              int named_here = 0;
              for (const auto& n : thread_names()) named_here += n == "quenzal-cached-";
              // The updater moves the reading on once it runs, however late a
              // loaded machine schedules it (a minute at most).
              const uint64_t give_up = CachedClock::read_clock_us() + 60'000'000;
              while (CachedClock::now_us() <= first && CachedClock::read_clock_us() < give_up) ::usleep(1000);
              return named_here == 1 && CachedClock::now_us() > first;
            }),
            1);
}

// ================================================================ fence clock

struct FenceFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("clock");
  FenceClock make(uint64_t capacity) {
    auto c = FenceClock::create_or_attach(path, capacity);
    EXPECT_TRUE(c) << printed(c.error());
    return std::move(c).value();
  }
  // Sets a slot's reading in the file directly.
  void set_reading(uint64_t slot, uint64_t physical, uint64_t logical) {
    poke(path, 64 + slot * 64 + 8, &physical, 8);
    poke(path, 64 + slot * 64 + 16, &logical, 8);
  }
};

TEST_F(FenceFixture, RegistersUpToCapacityAndFencesOverRegisteredSlots) {
  FenceClock c = make(2);
  EXPECT_EQ(file_size(path), 64u + 2 * 64);
  EXPECT_EQ(c.shared_clock_us(), 0u);
  EXPECT_EQ(c.global_fence(), (Reading{0, 0}));
  EXPECT_EQ(c.register_slot(77).value(), 0u);
  EXPECT_EQ(c.register_slot(78).value(), 1u);
  auto full = c.register_slot(79);
  ASSERT_FALSE(full);
  EXPECT_EQ(printed(full.error()), "Full");
  EXPECT_EQ(FenceClock::refuse_pid(0)->text, "pid must be != EMPTY_PID");

  const Reading a = c.tick(0).value();
  const Reading b = c.tick(1).value();
  EXPECT_GE(c.shared_clock_us(), b.physical_us);
  const Reading later = b.physical_us > a.physical_us || (b.physical_us == a.physical_us && b.logical > a.logical) ? b : a;
  EXPECT_EQ(c.global_fence(), later);
  const uint64_t shared = c.shared_clock_us();
  c.unregister(1);
  c.unregister(0);
  c.unregister(2);  // past the capacity: ignored
  EXPECT_EQ(c.global_fence(), (Reading{0, 0}));
  EXPECT_EQ(c.shared_clock_us(), shared);
  EXPECT_EQ(c.register_slot(5).value(), 0u);
  EXPECT_EQ(c.get_local(0).value(), (Reading{0, 0}));

  auto refused = c.tick(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "slot index 2 out of range 2");
  EXPECT_EQ(c.merge(9, {}).error().text, "slot index 9 out of range 2");
  EXPECT_EQ(c.get_local(2).error().text, "slot index 2 out of range 2");
}

TEST_F(FenceFixture, MergeRulesAndTheLargestReading) {
  FenceClock c = make(1);
  ASSERT_EQ(c.register_slot(1).value(), 0u);
  const uint64_t far = kMax / 2;  // ahead of any wall clock
  // Ahead of both the slot and the wall clock: (remote physical, remote logical + 1).
  EXPECT_EQ(c.merge(0, {far, 7}).value(), (Reading{far, 8}));
  // The same physical: max of the logicals + 1, whichever is larger.
  EXPECT_EQ(c.merge(0, {far, 3}).value(), (Reading{far, 9}));
  EXPECT_EQ(c.merge(0, {far, 20}).value(), (Reading{far, 21}));
  // Behind: like a tick.
  EXPECT_EQ(c.merge(0, {5, 99}).value(), (Reading{far, 22}));
  EXPECT_EQ(c.tick(0).value(), (Reading{far, 23}));

  // A logical part at its largest carries into the physical part.
  set_reading(0, far, kMax);
  EXPECT_EQ(c.tick(0).value(), (Reading{far + 1, 0}));
  EXPECT_EQ(c.merge(0, {far + 5, kMax}).value(), (Reading{far + 6, 0}));
  // A reading that cannot grow is refused and changes nothing.
  set_reading(0, kMax, kMax);
  auto stuck = c.tick(0);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, Refusal::Kind::Overflow);
  EXPECT_EQ(stuck.error().text, "the clock cannot move past its largest reading");
  EXPECT_FALSE(c.merge(0, {kMax, kMax}));
  EXPECT_EQ(c.get_local(0).value(), (Reading{kMax, kMax}));
}

TEST_F(FenceFixture, AttachChecksTagAndCapacity) {
  { FenceClock c = make(4); }
  auto other = FenceClock::open(path, 8);
  ASSERT_FALSE(other);
  EXPECT_EQ(printed(other.error()), "LayoutMismatch");
  EXPECT_EQ(printed(FenceClock::create_or_attach(path, 2).error()), "LayoutMismatch");
  EXPECT_EQ(printed(FenceClock::open(dir.file("absent"), 4).error()), "IoError(NotFound)");
  make_file(dir.file("short"), 100);
  EXPECT_EQ(printed(FenceClock::open(dir.file("short"), 4).error()), "LayoutMismatch");
  EXPECT_TRUE(FenceClock::open(path, 4));
}

// Every participant's readings rise strictly, however the steps of several
// processes interleave, and a merge lands above what it merged.
TEST_F(FenceFixture, ProcessesTickAndMergeStrictlyUpward) {
  constexpr int kProcs = 4;
  constexpr int kSteps = 3000;
  { FenceClock c = make(kProcs); }
  struct Published {
    std::atomic<uint64_t> words[kProcs * 2];
  };
  SharedBlock<Published> block;
  auto& published = block->words;
  EXPECT_EQ(run_participants(kProcs, [&](int me) {
              auto c = FenceClock::open(path, kProcs);
              if (!c) return false;
              auto slot = c->register_slot(static_cast<uint32_t>(::getpid()));
              if (!slot) return false;
              Reading last{};
              for (int i = 0; i < kSteps; ++i) {
                Reading r;
                Reading remote{};
                const int peer = (me + 1 + i) % kProcs;
                if (i % 3 == 0) {
                  remote = {published[peer * 2].load(), published[peer * 2 + 1].load()};
                  r = c->merge(*slot, remote).value();
                  if (!(r.physical_us > remote.physical_us ||
                        (r.physical_us == remote.physical_us && r.logical > remote.logical)))
                    return false;
                } else {
                  r = c->tick(*slot).value();
                }
                if (!(r.physical_us > last.physical_us || (r.physical_us == last.physical_us && r.logical > last.logical)))
                  return false;
                last = r;
                published[me * 2 + 1].store(0);
                published[me * 2].store(r.physical_us);
                published[me * 2 + 1].store(r.logical);
              }
              const Reading fence = c->global_fence();
              return fence.physical_us > last.physical_us ||
                     (fence.physical_us == last.physical_us && fence.logical >= last.logical);
            }),
            kProcs);
}

// ================================================================ tile

struct TileFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("tile");
  TimePointTile make() {
    auto t = TimePointTile::create_or_attach(path);
    EXPECT_TRUE(t) << printed(t.error());
    return std::move(t).value();
  }
};

uint32_t insert(TimePointTile& t, uint64_t version, const std::string& value) {
  return t.insert(version, bytes_of(value), value.size()).value();
}

TEST_F(TileFixture, PlacesFillLowestFirstAndCountOnceStored) {
  TimePointTile t = make();
  EXPECT_EQ(file_size(path), 1088u);
  EXPECT_EQ(t.taken(), 0u);
  EXPECT_FALSE(t.full());
  EXPECT_EQ(t.visible_mask(kMax), 0u);
  EXPECT_FALSE(t.at(0).value());

  EXPECT_EQ(insert(t, 5, "x"), 0u);
  EXPECT_EQ(t.visible_mask(4), 0u);
  EXPECT_EQ(t.visible_mask(5), 1u);
  EXPECT_EQ(t.visible_mask(6), 1u);
  EXPECT_EQ(insert(t, 9, std::string(52, 'v')), 1u);
  EXPECT_EQ(insert(t, 2, ""), 2u);
  // Versions need not grow.
  EXPECT_EQ(t.visible_mask(5), 0b101u);
  EXPECT_EQ(t.visible_count(9), 3u);
  auto seen = t.visible(5);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].version, 5u);
  EXPECT_EQ(seen[0].value, "x");
  EXPECT_EQ(seen[1].value, "");
  EXPECT_EQ(t.at(1).value()->value, std::string(52, 'v'));

  ASSERT_TRUE(t.remove(1));
  ASSERT_TRUE(t.remove(3));  // empty: nothing changes
  EXPECT_FALSE(t.at(1).value());
  EXPECT_EQ(t.taken(), 2u);
  EXPECT_EQ(insert(t, 1, "again"), 1u);
  for (int i = 3; i < 16; ++i) insert(t, 1, "f");
  EXPECT_TRUE(t.full());
  auto full = t.insert(1, bytes_of("z"), 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(printed(full.error()), "Full");
  EXPECT_EQ(printed(t.insert(1, bytes_of(std::string(53, 'a')), 53).error()), "PayloadTooLarge");
}

TEST_F(TileFixture, AttachChecksAndResetEmptiesEveryMapping) {
  TimePointTile t = make();
  insert(t, 1, "a");
  auto other = TimePointTile::open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->taken(), 1u);
  auto fresh = TimePointTile::reset(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(t.taken(), 0u);
  EXPECT_EQ(other->taken(), 0u);
  // Handles opened before the reset read the whole tile as it is now, and
  // are refused what names a place: their place 0 was another value's.
  EXPECT_EQ(insert(*fresh, 2, "b"), 0u);
  ASSERT_EQ(t.visible(kMax).size(), 1u);
  EXPECT_EQ(t.visible(kMax)[0].value, "b");
  EXPECT_EQ(printed(t.at(0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(t.remove(0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(other->insert(1, bytes_of("c"), 1).error()), "LayoutMismatch");
  EXPECT_EQ(fresh->at(0).value()->value, "b");
  auto again = TimePointTile::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(0).value()->value, "b");

  make_file(dir.file("short"), 1000);
  EXPECT_EQ(printed(TimePointTile::open(dir.file("short")).error()), "LayoutMismatch");
  EXPECT_EQ(printed(TimePointTile::open(dir.file("absent")).error()), "IoError(NotFound)");
  // A header that does not read 16 places of 56 bytes.
  const uint32_t places = 15;
  poke(path, 8, &places, 4);
  EXPECT_EQ(printed(TimePointTile::open(path).error()), "LayoutMismatch");
  // Its tag read right, the damaged file is the tile's own: a reset mends it.
  ASSERT_TRUE(TimePointTile::reset(path));
  EXPECT_TRUE(TimePointTile::open(path));
  // Reset never shortens a file: a longer one keeps its length.
  ASSERT_TRUE(TimePointTile::create_or_attach(dir.file("long")));
  make_file(dir.file("long"), 8192);
  ASSERT_TRUE(TimePointTile::reset(dir.file("long")));
  EXPECT_EQ(file_size(dir.file("long")), 8192u);
}

// The value a place answers always names the version it answers with, while
// inserters and removers of other processes rewrite the places.
TEST_F(TileFixture, ProcessesNeverPairAVersionWithAnotherValue) {
  { TimePointTile t = make(); }
  constexpr int kWriters = 2;
  constexpr int kReaders = 2;
  constexpr int kRounds = 20000;
  SharedBlock<std::atomic<int>> writers_done;
  EXPECT_EQ(run_forked(kWriters + kReaders, [&](int me) {
              auto t = TimePointTile::open(path);
              if (!t) return false;
              if (me < kWriters) {
                for (int i = 0; i < kRounds; ++i) {
                  const uint64_t v = static_cast<uint64_t>(me) * 1'000'000 + static_cast<uint64_t>(i);
                  const std::string value = "v" + std::to_string(v) + std::string(i % 40, '.');
                  auto lane = t->insert(v, bytes_of(value), value.size());
                  if (!lane && printed(lane.error()) != "Full") return false;
                  if (!t->remove(static_cast<uint32_t>((i * 7 + me) % 16))) return false;
                }
                writers_done->fetch_add(1);
                return true;
              }
              auto names = [](const TilePoint& p) {
                const std::string want = "v" + std::to_string(p.version);
                return p.value.compare(0, want.size(), want) == 0 &&
                       (p.value.size() == want.size() || p.value[want.size()] == '.');
              };
              while (writers_done->load() < kWriters) {
                for (const auto& p : t->visible(kMax))
                  if (!names(p)) return false;
                for (uint32_t lane = 0; lane < 16; ++lane) {
                  auto p = t->at(lane);
                  if (!p || (*p && !names(**p))) return false;
                }
              }
              return true;
            }),
            kWriters + kReaders);
}

// ================================================================ chain

struct ChainFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("chain");
  VersionChain make(uint64_t capacity) {
    auto c = VersionChain::create_or_attach(path, capacity);
    EXPECT_TRUE(c) << printed(c.error());
    return std::move(c).value();
  }
};

std::string push_result(VersionChain& c, uint64_t version, const std::string& value) {
  auto done = c.push(version, bytes_of(value), value.size());
  return done ? "ok" : printed(done.error());
}

std::optional<std::string> read_at(VersionChain& c, uint64_t v) { return c.read_at(v).value(); }

TEST_F(ChainFixture, ReadsTheValueAsItStoodAtAVersion) {
  VersionChain c = make(3);
  EXPECT_EQ(file_size(path), 128u + 3 * 64);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_FALSE(c.current().value());
  EXPECT_FALSE(read_at(c, kMax));

  EXPECT_EQ(push_result(c, 10, "a"), "ok");
  EXPECT_EQ(push_result(c, 20, "b"), "ok");
  EXPECT_FALSE(read_at(c, 9));
  EXPECT_EQ(read_at(c, 10), "a");
  EXPECT_EQ(read_at(c, 19), "a");
  EXPECT_EQ(read_at(c, 20), "b");
  EXPECT_EQ(read_at(c, kMax), "b");
  EXPECT_EQ(c.current().value()->first, 20u);
  EXPECT_EQ(c.current().value()->second, "b");
  EXPECT_EQ(push_result(c, 20, "c"), "NonMonotonicVersion");
  EXPECT_EQ(push_result(c, 15, "c"), "NonMonotonicVersion");
  EXPECT_EQ(push_result(c, 21, std::string(45, 'x')), "PayloadTooLarge");
  EXPECT_EQ(c.count(), 2u);
  EXPECT_EQ(push_result(c, 30, std::string(44, 'x')), "ok");
  EXPECT_EQ(read_at(c, 30), std::string(44, 'x'));
  EXPECT_EQ(push_result(c, 40, "d"), "Full");
  ASSERT_TRUE(c.clear());
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(push_result(c, 0, ""), "ok");
  EXPECT_EQ(read_at(c, 0), "");
}

TEST_F(ChainFixture, CapacityChecksAttachAndResetInPlace) {
  EXPECT_EQ(VersionChain::refuse_capacity(0)->text, "a chain holds at least one version");
  EXPECT_EQ(VersionChain::refuse_capacity(4'294'967'294ull)->text, "a chain holds at most 4294967293 versions");
  EXPECT_FALSE(VersionChain::refuse_capacity(4'294'967'293ull));
  {
    VersionChain c = make(4);
    ASSERT_EQ(push_result(c, 1, "a"), "ok");
  }
  EXPECT_EQ(printed(VersionChain::open(path, 8).error()), "LayoutMismatch");
  EXPECT_EQ(printed(VersionChain::open(path, 2).error()), "LayoutMismatch");
  EXPECT_EQ(printed(VersionChain::open(path, 1ull << 40).error()), "LayoutMismatch");
  EXPECT_EQ(printed(VersionChain::open(dir.file("absent"), 4).error()), "IoError(NotFound)");
  auto kept = VersionChain::open(path, 4);
  ASSERT_TRUE(kept);
  // Smaller: the file keeps its length, the old handle keeps working on an
  // emptied chain.
  auto small = VersionChain::reset(path, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(file_size(path), 128u + 4 * 64);
  EXPECT_EQ(small->capacity(), 2u);
  EXPECT_EQ(kept->count(), 0u);
  EXPECT_FALSE(read_at(*kept, kMax));
  EXPECT_EQ(push_result(*small, 5, "x"), "ok");
  EXPECT_EQ(read_at(*kept, 5), "x");
  // Larger: the file grows, and a handle whose mapping is shorter than the
  // chain now is refused.
  ASSERT_TRUE(VersionChain::reset(path, 8));
  EXPECT_EQ(file_size(path), 128u + 8 * 64);
  EXPECT_EQ(push_result(*kept, 6, "y"), "LayoutMismatch");
  EXPECT_EQ(printed(kept->read_at(6).error()), "LayoutMismatch");
  EXPECT_EQ(printed(kept->current().error()), "LayoutMismatch");
  EXPECT_EQ(printed(kept->clear().error()), "LayoutMismatch");
}

TEST_F(ChainFixture, DamagedIndicesAndCyclesAreLayoutMismatch) {
  {
    VersionChain c = make(4);
    ASSERT_EQ(push_result(c, 1, "a"), "ok");
    ASSERT_EQ(push_result(c, 2, "b"), "ok");
  }
  auto c = VersionChain::open(path, 4);
  ASSERT_TRUE(c);
  // Entry 1 (version 2) is the front and points at entry 0: make entry 0
  // point back at entry 1.
  const uint32_t one = 1;
  poke(path, 128 + 0 * 64 + 8, &one, 4);
  EXPECT_EQ(printed(c->read_at(0).error()), "LayoutMismatch");
  EXPECT_EQ(read_at(*c, 2), "b");
  const uint32_t far = 9;
  poke(path, 16, &far, 4);  // the front
  EXPECT_EQ(printed(c->read_at(5).error()), "LayoutMismatch");
  EXPECT_EQ(printed(c->current().error()), "LayoutMismatch");
  EXPECT_EQ(push_result(*c, 3, "c"), "LayoutMismatch");
  const uint32_t front = 1;
  poke(path, 16, &front, 4);
  const uint64_t bad_head = 7;
  poke(path, 24, &bad_head, 8);
  EXPECT_EQ(push_result(*c, 3, "c"), "LayoutMismatch");
  const uint32_t length = 0xFFFFFFFF;  // a length past the record: clamped
  poke(path, 128 + 64 + 16, &length, 4);
  EXPECT_EQ(read_at(*c, 2)->size(), 44u);
  const uint64_t no_tag = 0;  // with no reset under way: damage
  poke(path, 0, &no_tag, 8);
  EXPECT_EQ(printed(c->read_at(2).error()), "LayoutMismatch");
  EXPECT_EQ(printed(c->current().error()), "LayoutMismatch");
}

// Pushes from several processes, versions from one shared counter: every
// push that went in is read back at its version, and every other version
// reads the newest value at or below it.
TEST_F(ChainFixture, ProcessesPushingSharedVersionsKeepTheNewestAtOrBelow) {
  constexpr int kProcs = 4;
  constexpr uint64_t kPushes = 300;
  constexpr uint64_t kVersions = kProcs * kPushes;
  { VersionChain c = make(kVersions); }
  SharedBlock<std::atomic<uint64_t>> counter;
  struct WentIn {
    std::atomic<uint8_t> at[kVersions + 1];
  };
  SharedBlock<WentIn> block;
  auto& went_in = block->at;
  EXPECT_EQ(run_forked(kProcs, [&](int) {
              auto c = VersionChain::open(path, kVersions);
              if (!c) return false;
              for (uint64_t i = 0; i < kPushes; ++i) {
                const uint64_t v = counter->fetch_add(1) + 1;
                const std::string value = std::to_string(v);
                auto done = c->push(v, bytes_of(value), value.size());
                if (done) went_in[v].store(1);
                else if (printed(done.error()) != "NonMonotonicVersion") return false;
              }
              return true;
            }),
            kProcs);
  VersionChain c = std::move(VersionChain::open(path, kVersions)).value();
  uint64_t in = 0;
  std::optional<std::string> newest;
  for (uint64_t v = 1; v <= kVersions; ++v) {
    if (went_in[v].load()) {
      newest = std::to_string(v);
      ++in;
    }
    EXPECT_EQ(read_at(c, v), newest) << v;
  }
  EXPECT_EQ(c.count(), in);
  EXPECT_GE(in, 1u);
}

// ================================================================ resets under calls

// How a reset made in a forked child ended: 0 done, 3 TimedOut, 1 else.
template <class Reset>
int reset_elsewhere(Reset&& reset) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto r = reset();
    ::_exit(r ? 0 : printed(r.error()) == "IoError(TimedOut)" ? 3 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child that makes `call` with the hook set to raise `signal` in
// it the first time; answers once the child has stopped or died there.
template <class SetHook, class Call>
pid_t stopped_or_killed_inside(SetHook set_hook, int signal, Call&& call) {
  static int g_signal = 0;
  g_signal = signal;
  const pid_t child = ::fork();
  if (child == 0) {
    set_hook(+[] {
      if (g_signal != 0) ::raise(std::exchange(g_signal, 0));
    });
    ::_exit(call() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, WUNTRACED);
  EXPECT_TRUE(signal == SIGSTOP ? WIFSTOPPED(status) : WIFSIGNALED(status));
  return child;
}

// The resetter word of the file at `path`, read behind the handles' back.
uint32_t resetter_of(const std::string& path, uint64_t offset) {
  testing::MappedFile f(path);
  return shared_word(*reinterpret_cast<uint32_t*>(f.base() + offset)).load();
}

constexpr uint64_t kShortBoundNs = 50'000'000;

std::string* g_reset_path = nullptr;
int g_reset_status = -1;
int g_hooks = 0;

// A push held inside (between taking its entry and swapping the front)
// while another process resets or clears the chain: with a short bound the
// reset or clear answers TimedOut and changes nothing; with a long one it
// waits, the push ends on the old chain, and the chain is then emptied,
// every entry free once.
struct Emptying {
  const char* name;
  Status<ChainError> (*empty)(const std::string& path, uint64_t bound_ns);
};

void PrintTo(const Emptying& e, std::ostream* os) { *os << e.name; }

class ChainEmptied : public ChainFixture, public ::testing::WithParamInterface<Emptying> {};

Status<ChainError> reset_chain(const std::string& path, uint64_t bound_ns) {
  auto r = VersionChain::reset(path, 4, bound_ns);
  if (!r) return err(r.error());
  if (r->count() != 0) std::abort();
  return ok_unit;
}

Status<ChainError> clear_chain(const std::string& path, uint64_t bound_ns) {
  auto mine = VersionChain::open(path, 4, bound_ns);
  if (!mine) return err(mine.error());
  auto done = mine->clear();
  if (done && mine->count() != 0) std::abort();
  return done;
}

const Emptying* g_emptying = nullptr;

TEST_P(ChainEmptied, WhileAPushIsInsideWaitsItOut) {
  g_emptying = &GetParam();
  VersionChain c = make(4);
  ASSERT_EQ(push_result(c, 1, "a"), "ok");
  g_reset_path = &path;
  g_hooks = 0;
  chain_testing::set_push_hook(+[] {
    if (g_hooks++ == 0) g_reset_status = reset_elsewhere([] { return g_emptying->empty(*g_reset_path, kShortBoundNs); });
  });
  EXPECT_EQ(push_result(c, 2, "b"), "ok");
  EXPECT_EQ(g_reset_status, 3);
  EXPECT_EQ(c.count(), 2u);
  EXPECT_EQ(read_at(c, 1), "a");
  EXPECT_EQ(read_at(c, 2), "b");

  static pid_t g_child = 0;
  g_hooks = 0;
  chain_testing::set_push_hook(+[] {
    if (g_hooks++ != 0) return;
    g_child = ::fork();
    if (g_child == 0) ::_exit(g_emptying->empty(*g_reset_path, testing::kPeerBoundNs) ? 0 : 1);
    // The reset or clear has taken its word: it now waits for this push.
    if (!testing::wait_till([] { return resetter_of(*g_reset_path, 20) != 0; })) std::abort();
  });
  EXPECT_EQ(push_result(c, 3, "c"), "ok");
  chain_testing::set_push_hook(nullptr);
  int status = 0;
  ::waitpid(g_child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(c.count(), 0u);
  for (uint64_t v = 1; v <= 4; ++v) EXPECT_EQ(push_result(c, v, std::to_string(v)), "ok");
  EXPECT_EQ(push_result(c, 5, "e"), "Full");
}

INSTANTIATE_TEST_SUITE_P(Chain, ChainEmptied,
                         ::testing::Values(Emptying{"Reset", &reset_chain}, Emptying{"Clear", &clear_chain}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads push rising versions, read and clear at once. No call fails but
// by the chain's own rules (Full, NonMonotonicVersion), no read pairs a
// version with another's value, and once the clears are over the chain
// holds every push made since, each read back as made, and takes exactly
// its capacity.
TEST_F(ChainFixture, ClearsBesidePushesAndReadsKeepTheChainWhole) {
  constexpr uint64_t kCap = 64;
  constexpr int kClears = 300;
  VersionChain c = make(kCap);
  std::atomic<bool> clears_over{false};
  std::atomic<uint64_t> next_version{1};
  std::atomic<int> bad{0};
  std::string first_bad;
  std::atomic<bool> told{false};
  auto fail = [&](const std::string& what) {
    if (!told.exchange(true)) first_bad = what;
    ++bad;
  };
  auto pusher = [&] {
    auto mine = VersionChain::open(path, kCap);
    if (!mine) return fail("open: " + printed(mine.error()));
    while (!clears_over.load()) {
      const uint64_t v = next_version.fetch_add(1);
      auto done = mine->push(v, bytes_of(std::to_string(v)), std::to_string(v).size());
      if (!done && printed(done.error()) != "Full" && printed(done.error()) != "NonMonotonicVersion")
        return fail("push: " + printed(done.error()));
    }
  };
  auto reader = [&] {
    auto mine = VersionChain::open(path, kCap);
    if (!mine) return fail("open: " + printed(mine.error()));
    while (!clears_over.load()) {
      auto now = mine->current();
      if (!now) return fail("current: " + printed(now.error()));
      if (*now && (*now)->second != std::to_string((*now)->first)) return fail("a version with another's value");
      const uint64_t v = next_version.load();
      auto at = mine->read_at(v);
      if (!at) return fail("read_at: " + printed(at.error()));
      if (*at && std::stoull(**at) > v) return fail("a value newer than the version read at");
    }
  };
  auto clearer = [&] {
    auto mine = VersionChain::open(path, kCap);
    if (!mine) return fail("open: " + printed(mine.error()));
    for (int i = 0; i < kClears; ++i)
      if (auto done = mine->clear(); !done) fail("clear: " + printed(done.error()));
    clears_over = true;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(pusher);
  threads.emplace_back(reader);
  threads.emplace_back(clearer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;
  // What the pushes left reads back whole; a push made now lands on it.
  const uint64_t left = c.count();
  ASSERT_LE(left, kCap);
  uint64_t v = next_version.load();
  for (uint64_t k = left; k < kCap; ++k, ++v) ASSERT_EQ(push_result(c, v, std::to_string(v)), "ok") << k;
  EXPECT_EQ(push_result(c, v, "x"), "Full");
  for (uint64_t w = v - (kCap - left); w < v; ++w) EXPECT_EQ(read_at(c, w), std::to_string(w));
  ASSERT_TRUE(c.clear());
  for (uint64_t k = 0; k < kCap; ++k, ++v) ASSERT_EQ(push_result(c, v, std::to_string(v)), "ok") << k;
  EXPECT_EQ(push_result(c, v, "x"), "Full");
}

// A pusher stopped inside makes a reset answer TimedOut within its bound,
// the chain as it was, and the push ends once it goes on; one killed inside
// holds no reset up: its count is taken back.
TEST_F(ChainFixture, APusherStoppedOrKilledInsideHoldsNoResetUpForEver) {
  for (int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(VersionChain::reset(path, 4));
    VersionChain c = make(4);
    ASSERT_EQ(push_result(c, 1, "a"), "ok");
    const pid_t child = stopped_or_killed_inside(chain_testing::set_push_hook, signal, [&] {
      auto mine = VersionChain::open(path, 4);
      return mine && mine->push(2, bytes_of("b"), 1);
    });
    if (signal == SIGSTOP) {
      auto r = VersionChain::reset(path, 4, kShortBoundNs);
      ASSERT_FALSE(r);
      EXPECT_EQ(printed(r.error()), "IoError(TimedOut)");
      EXPECT_EQ(c.count(), 1u);
      EXPECT_EQ(c.current().value()->second, "a");
      ::kill(child, SIGCONT);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(read_at(c, 2), "b");
    }
    auto r = VersionChain::reset(path, 4);
    ASSERT_TRUE(r) << printed(r.error());
    EXPECT_EQ(c.count(), 0u);
    for (uint64_t v = 1; v <= 4; ++v) EXPECT_EQ(push_result(c, v, std::to_string(v)), "ok");
    EXPECT_EQ(push_result(c, 5, "e"), "Full");
  }
}

// The same for an insert held inside, between taking its place and writing
// it; a second inserter meeting the reset that waits for it waits in turn,
// and answers TimedOut past its own bound.
TEST_F(TileFixture, AResetWaitsOutTheInsertsInside) {
  TimePointTile t = make();
  EXPECT_EQ(insert(t, 1, "a"), 0u);
  g_reset_path = &path;
  g_hooks = 0;
  tile_testing::set_insert_hook(+[] {
    if (g_hooks++ == 0) g_reset_status = reset_elsewhere([] { return TimePointTile::reset(*g_reset_path, kShortBoundNs); });
  });
  EXPECT_EQ(insert(t, 2, "b"), 1u);
  EXPECT_EQ(g_reset_status, 3);
  EXPECT_EQ(t.taken(), 2u);
  EXPECT_EQ(t.at(1).value()->value, "b");

  static pid_t g_child = 0;
  static TimePointTile* g_other = nullptr;
  auto other = TimePointTile::open(path, kShortBoundNs);
  ASSERT_TRUE(other);
  g_other = &*other;
  g_hooks = 0;
  tile_testing::set_insert_hook(+[] {
    if (g_hooks++ != 0) return;
    g_child = ::fork();
    if (g_child == 0) {
      auto r = TimePointTile::reset(*g_reset_path, testing::kPeerBoundNs);
      ::_exit(r && r->taken() == 0 ? 0 : 1);
    }
    if (!testing::wait_till([] { return resetter_of(*g_reset_path, 24) != 0; })) std::abort();
    // Another inserter meets the reset, which waits for this insert, and
    // waits for it in turn until its own bound.
    auto late = g_other->insert(9, bytes_of("late"), 4);
    if (late || printed(late.error()) != "IoError(TimedOut)") std::abort();
  });
  EXPECT_EQ(insert(t, 3, "c"), 2u);
  tile_testing::set_insert_hook(nullptr);
  int status = 0;
  ::waitpid(g_child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(t.taken(), 0u);
  auto fresh = TimePointTile::open(path);
  ASSERT_TRUE(fresh);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(insert(*fresh, i, "x"), i);
  EXPECT_TRUE(fresh->full());
}

// A process that dies in a reset's layout, with the resetting tag in place
// of the tile's and the places half emptied: whole-tile reads see the tile
// empty at once, and the next caller that meets the reset finishes it (an
// opener, or an old handle's insert, which is then refused: the tile was
// reset under it).
TEST_F(TileFixture, AResetKilledPartWayIsFinishedByTheNextCaller) {
  for (bool opener : {true, false}) {
    SCOPED_TRACE(opener);
    ASSERT_TRUE(TimePointTile::reset(path));
    TimePointTile t = make();
    insert(t, 1, "a");
    insert(t, 2, "b");
    const pid_t child = ::fork();
    if (child == 0) {
      testing::MappedFile f(path);
      auto* h = reinterpret_cast<TimePointTileHeader*>(f.base());
      shared_word(h->resetter).store(static_cast<uint32_t>(::getpid()));
      shared_word(h->tag).store(resetting_tag(TimePointTile::kTag));
      std::memset(f.base() + 64, 0, 64);  // place 0 emptied, place 1 not yet
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(t.visible(kMax).empty());
    EXPECT_EQ(t.visible_mask(kMax), 0u);
    EXPECT_EQ(printed(t.at(1).error()), "LayoutMismatch");
    if (opener) {
      auto o = TimePointTile::open(path);
      ASSERT_TRUE(o) << printed(o.error());
      EXPECT_EQ(o->taken(), 0u);
      EXPECT_EQ(insert(*o, 5, "x"), 0u);
    } else {
      EXPECT_EQ(printed(t.insert(5, bytes_of("x"), 1).error()), "LayoutMismatch");
      EXPECT_EQ(t.taken(), 0u);
    }
    EXPECT_EQ(resetter_of(path, 24), 0u);
  }
}

TEST_F(TileFixture, AnInserterStoppedOrKilledInsideHoldsNoResetUpForEver) {
  for (int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(TimePointTile::reset(path));
    TimePointTile t = make();
    EXPECT_EQ(insert(t, 1, "a"), 0u);
    const pid_t child = stopped_or_killed_inside(tile_testing::set_insert_hook, signal, [&] {
      auto mine = TimePointTile::open(path);
      return mine && mine->insert(2, bytes_of("b"), 1);
    });
    if (signal == SIGSTOP) {
      auto r = TimePointTile::reset(path, kShortBoundNs);
      ASSERT_FALSE(r);
      EXPECT_EQ(printed(r.error()), "IoError(TimedOut)");
      EXPECT_EQ(t.taken(), 2u);  // the stopped insert's place is taken
      EXPECT_EQ(t.at(0).value()->value, "a");
      ::kill(child, SIGCONT);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(t.at(1).value()->value, "b");
    }
    auto r = TimePointTile::reset(path);
    ASSERT_TRUE(r) << printed(r.error());
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(insert(*r, i, "x"), i);
  }
}

}  // namespace
}  // namespace qz::epochs
