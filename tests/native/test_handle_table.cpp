// The handle table: handles that name their slot and its reuse count, stale
// handles that never reach the current occupant, resets under holders,
// damaged files, and threads and processes (killed ones included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/handles/handle_table.h"
#include "shared/services/layout.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Value = HandleTable::Value;

constexpr uint64_t kSlot0 = uint64_t{1} << 32;  // the first handle of a new table

HandleTable make(const std::string& path, uint64_t capacity) {
  auto t = HandleTable::create_or_attach(path, capacity);
  if (!t) ADD_FAILURE() << printed_form(t.error());
  return std::move(t).value();
}

uint64_t put(HandleTable& t, const std::string& v) {
  auto h = t.insert(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  if (!h) ADD_FAILURE() << printed_form(h.error());
  return h ? h.value() : 0;
}

std::optional<std::string> look(HandleTable& t, uint64_t handle) {
  Value v;
  if (!t.get(handle, v)) return std::nullopt;
  return std::string(reinterpret_cast<char*>(v.bytes), v.size);
}

std::optional<std::string> take(HandleTable& t, uint64_t handle) {
  Value v;
  auto taken = t.remove(handle, v);
  if (!taken) ADD_FAILURE() << printed_form(taken.error());
  if (!taken || !*taken) return std::nullopt;
  return std::string(reinterpret_cast<char*>(v.bytes), v.size);
}

// The file's header and slots through a mapping of the test's own.
class Poke : public qz::testing::MappedFile {
 public:
  using MappedFile::MappedFile;
  HandleTableHeader* h() const { return reinterpret_cast<HandleTableHeader*>(base()); }
  HandleEntry* slot(uint32_t i) const { return reinterpret_cast<HandleEntry*>(base() + 64) + i; }
};

// ---------------------------------------------------------------- the Part's cases

TEST(HandleTable, HandlesNameSlotAndReuseCount) {
  ScratchDir dir;
  HandleTable t = make(dir.file("t"), 2);
  const uint64_t a = put(t, "a");
  EXPECT_EQ(a, kSlot0);
  EXPECT_EQ(put(t, "b"), kSlot0 + 1);
  auto full = t.insert(reinterpret_cast<const uint8_t*>("c"), 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), HandleTableError(HandleTableError::Full));
  EXPECT_EQ(take(t, a), "a");
  const uint64_t again = put(t, "c");
  EXPECT_EQ(again, 3 * kSlot0);  // the slot given back is the next one taken
  EXPECT_EQ(look(t, a), std::nullopt);
  EXPECT_FALSE(t.contains(a));
  EXPECT_EQ(take(t, a), std::nullopt);
  EXPECT_EQ(look(t, again), "c");
  EXPECT_EQ(t.len(), 2u);
  for (uint64_t nothing : {uint64_t{0}, kSlot0 + 2, (uint64_t{1} << 32) - 1, ~uint64_t{0}}) {
    EXPECT_EQ(look(t, nothing), std::nullopt);
    EXPECT_FALSE(t.contains(nothing));
    EXPECT_EQ(take(t, nothing), std::nullopt);
  }
}

TEST(HandleTable, ValuesUpTo44BytesRoundTrip) {
  ScratchDir dir;
  HandleTable t = make(dir.file("t"), 4);
  const std::string whole(44, 'x');
  EXPECT_EQ(look(t, put(t, whole)), whole);
  EXPECT_EQ(look(t, put(t, "")), "");
  EXPECT_EQ(HandleTable::refuse_value(45), Refusal::value("a value here is at most 44 bytes, got 45"));
  EXPECT_EQ(HandleTable::refuse_value(44), std::nullopt);
  EXPECT_EQ(HandleTable::refuse_capacity(0), Refusal::value("a table holds at least one value"));
  EXPECT_EQ(HandleTable::refuse_capacity(4294967295ull), Refusal::value("a table holds at most 4294967294 values"));
}

TEST(HandleTable, FileLayoutAndAttachChecks) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  {
    HandleTable t = make(path, 3);
    (void)put(t, "v");
  }
  Poke poke(path);
  EXPECT_EQ(poke.len(), 64u + 64 * 3);
  EXPECT_EQ(poke.h()->tag, HandleTable::kTag);
  EXPECT_EQ(poke.h()->capacity, 3u);
  EXPECT_EQ(poke.h()->record_width, 48u);
  EXPECT_EQ(poke.h()->free_list & 0xFFFFFFFF, 1u);
  EXPECT_EQ(poke.h()->free_list >> 32, 1u);  // one pop
  EXPECT_EQ(poke.slot(0)->reuse, 1u);
  EXPECT_EQ(poke.slot(0)->live, 1u);
  EXPECT_EQ(poke.slot(0)->length, 1u);
  EXPECT_EQ(poke.slot(1)->next_free, 2u);
  EXPECT_EQ(poke.slot(2)->next_free, HandleTable::kEnd);
  for (uint64_t other : {uint64_t{2}, uint64_t{4}, uint64_t{0}, uint64_t{1} << 32}) {
    auto opened = HandleTable::open(path, other);
    ASSERT_FALSE(opened) << other;
    EXPECT_EQ(opened.error(), HandleTableError(HandleTableError::LayoutMismatch));
  }
  EXPECT_EQ(HandleTable::open(dir.file("none"), 3).error(), HandleTableError::io(IoErrorKind::NotFound));
  EXPECT_EQ(HandleTable::open(dir.file("none"), uint64_t{1} << 40).error(),
            HandleTableError::io(IoErrorKind::NotFound));
  auto opened = HandleTable::open(path, 3);
  ASSERT_TRUE(opened);
  EXPECT_EQ(look(opened.value(), kSlot0), "v");
}

TEST(HandleTable, ResetEmptiesAndNeverShortens) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  HandleTable big = make(path, 8);
  for (int i = 0; i < 5; ++i) (void)put(big, "old");
  auto small = HandleTable::reset(path, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(small.value().len(), 0u);
  // Slot 0 keeps its reuse count (1, made even): its next handle is count 3.
  EXPECT_EQ(put(small.value(), "new"), 3 * kSlot0);
  {
    Poke poke(path);
    EXPECT_EQ(poke.len(), 64u + 64 * 8);  // the old holder still maps 8 slots
    EXPECT_EQ(poke.h()->capacity, 2u);
    EXPECT_EQ(poke.slot(4)->reuse, 2u);  // past the capacity too
  }
  // The holder of 8 slots meets slot indices its file no longer has.
  EXPECT_EQ(look(big, 3 * kSlot0), "new");
  EXPECT_EQ(look(big, kSlot0), std::nullopt);
  EXPECT_EQ(look(big, kSlot0 + 4), std::nullopt);
  (void)put(small.value(), "2");
  EXPECT_EQ(small.value().insert(reinterpret_cast<const uint8_t*>("3"), 1).error(),
            HandleTableError(HandleTableError::Full));
  // A reset to a larger table links slots past the small holder's: it
  // answers LayoutMismatch when the free list would hand it one.
  auto larger = HandleTable::reset(path, 16);
  ASSERT_TRUE(larger);
  Value v;
  auto a = small.value().insert(reinterpret_cast<const uint8_t*>("a"), 1);  // slot 0, linking to 1
  ASSERT_TRUE(a);
  EXPECT_EQ(small.value().insert(reinterpret_cast<const uint8_t*>("b"), 1).error(),  // slot 1 links to 2
            HandleTableError(HandleTableError::LayoutMismatch));
  EXPECT_TRUE(larger.value().get(*a, v));
  EXPECT_NE(put(larger.value(), "c"), 0u);  // the larger holder goes on
}

TEST(HandleTable, DamagedFilesAnswerErrorsWithinTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  HandleTable t = make(path, 4);
  const uint64_t h = put(t, "abc");
  Poke poke(path);
  poke.slot(0)->length = 200;  // a read clamps to 44 bytes
  EXPECT_EQ(look(t, h)->size(), 44u);
  poke.slot(1)->next_free = 1000;  // slot 1 is the head: its link is damaged
  EXPECT_EQ(t.insert(reinterpret_cast<const uint8_t*>("x"), 1).error(), HandleTableError(HandleTableError::LayoutMismatch));
  EXPECT_EQ(poke.h()->free_list & 0xFFFFFFFF, 1u);  // the bad link never became the head
  poke.h()->free_list = (poke.h()->free_list & ~0xFFFFFFFFull) | 7;
  EXPECT_EQ(t.insert(reinterpret_cast<const uint8_t*>("x"), 1).error(), HandleTableError(HandleTableError::LayoutMismatch));
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_EQ(HandleTable::open(path, 4).error(), HandleTableError(HandleTableError::LayoutMismatch));
  EXPECT_EQ(HandleTable::create_or_attach(path, 4).error(), HandleTableError(HandleTableError::LayoutMismatch));
}

// ---------------------------------------------------------------- stale removes

// A remove of a live handle is stopped between its copy of the record and its
// swap; meanwhile another remove of the same handle succeeds and the slot is
// reused. The stopped remove then fails, and the new occupant is untouched.
HandleTable* g_table = nullptr;
uint64_t g_first = 0;
uint64_t g_second = 0;
std::optional<std::string> g_seen;
int g_hooks = 0;

void remove_and_reuse() {
  if (g_hooks++ != 0) return;
  EXPECT_EQ(take(*g_table, g_first), "first");
  g_second = put(*g_table, "second");
}

void look_at_occupant() {
  ++g_hooks;
  g_seen = look(*g_table, g_second);
}

TEST(HandleTable, AStaleRemoveNeverTouchesTheOccupant) {
  ScratchDir dir;
  HandleTable t = make(dir.file("t"), 2);
  g_table = &t;
  g_first = put(t, "first");
  g_hooks = 0;
  handles::testing::set_remove_hook(&remove_and_reuse);
  EXPECT_EQ(take(t, g_first), std::nullopt);  // lost its swap to the remove in the hook
  handles::testing::set_remove_hook(nullptr);
  EXPECT_EQ(g_second & 0xFFFFFFFF, g_first & 0xFFFFFFFF);  // the same slot, reused
  EXPECT_EQ(look(t, g_second), "second");
  EXPECT_TRUE(t.contains(g_second));
  EXPECT_EQ(t.len(), 1u);
  // A stale handle's remove never gets as far as taking the slot: the
  // occupant reads whole before, during and after.
  g_hooks = 0;
  g_seen.reset();
  handles::testing::set_remove_hook(&look_at_occupant);
  EXPECT_EQ(take(t, g_first), std::nullopt);
  EXPECT_TRUE(g_hooks == 0 || g_seen == "second");
  EXPECT_EQ(take(t, g_second), "second");
  handles::testing::set_remove_hook(nullptr);
  EXPECT_EQ(t.len(), 0u);
}

// ---------------------------------------------------------------- resets under calls

// A remove is held inside (between its copy and its swap) while another
// process resets the table: a reset with a short bound answers TimedOut and
// changes nothing; one with a long bound waits, the remove finishes on the
// old table, and the reset then empties it. The table stays whole: every
// slot takes one value and gives it back.
int g_reset_status = -1;
std::string g_path;

int reset_elsewhere(uint64_t bound_ns, uint64_t capacity = 4) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = HandleTable::reset(g_path, capacity, bound_ns);
    ::_exit(r ? 0 : r.error() == HandleTableError::io(IoErrorKind::TimedOut) ? 3 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void reset_while_inside() {
  if (g_hooks++ != 0) return;
  g_reset_status = reset_elsewhere(50'000'000);
}

TEST(HandleTable, AResetWaitsOutTheCallsInside) {
  ScratchDir dir;
  g_path = dir.file("t");
  HandleTable t = make(g_path, 4);
  const uint64_t a = put(t, "a");
  const uint64_t b = put(t, "b");
  g_hooks = 0;
  handles::testing::set_remove_hook(&reset_while_inside);
  EXPECT_EQ(take(t, a), "a");
  handles::testing::set_remove_hook(nullptr);
  EXPECT_EQ(g_reset_status, 3);  // TimedOut, the table as it was
  EXPECT_EQ(look(t, b), "b");
  EXPECT_EQ(t.len(), 1u);

  // A reset waiting for a remove held inside, in another process.
  SharedBlock<std::atomic<int>> phase;
  static SharedBlock<std::atomic<int>>* g_phase = nullptr;
  g_phase = &phase;
  g_hooks = 0;
  handles::testing::set_remove_hook(+[] {
    if (g_hooks++ != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      auto r = HandleTable::reset(g_path, 4, testing::kPeerBoundNs);
      ::_exit(r && r->len() == 0 ? 0 : 1);
    }
    (*g_phase)->store(child);
    Poke poke(g_path);
    // The reset has taken its word: it now waits for this remove.
    if (!testing::wait_till([&] { return shared_word(poke.h()->resetter).load() != 0; })) std::abort();
  });
  EXPECT_EQ(take(t, b), "b");
  handles::testing::set_remove_hook(nullptr);
  int status = 0;
  ::waitpid(phase->load(), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(t.len(), 0u);
  std::set<uint64_t> slots;
  for (int i = 0; i < 4; ++i) slots.insert(put(t, "x") & 0xFFFFFFFF);
  EXPECT_EQ(slots.size(), 4u);
  EXPECT_EQ(t.insert(reinterpret_cast<const uint8_t*>("y"), 1).error(), HandleTableError(HandleTableError::Full));
}

// A reset to 8 slots that a remove held inside made give up leaves no
// capacity of its own behind: a later reset whose resetter died before it
// recorded its own is finished at the table's 4 slots, not at 8, and the
// holders at 4 go on with it.
TEST(HandleTable, AResetThatGaveUpLeavesNoCapacityToFinishAt) {
  ScratchDir dir;
  g_path = dir.file("t");
  HandleTable t = make(g_path, 4);
  const uint64_t a = put(t, "a");
  g_hooks = 0;
  handles::testing::set_remove_hook(+[] {
    if (g_hooks++ == 0) g_reset_status = reset_elsewhere(50'000'000, 8);
  });
  EXPECT_EQ(take(t, a), "a");
  handles::testing::set_remove_hook(nullptr);
  ASSERT_EQ(g_reset_status, 3);  // TimedOut, the table as it was
  {
    Poke poke(g_path);
    ASSERT_EQ(poke.len(), 64u + 64 * 8);  // the reset made the file long enough for its 8
    shared_word(poke.h()->resetter).store(static_cast<uint32_t>(testing::gone_pid()));
  }
  auto opened = HandleTable::open(g_path, 4);
  ASSERT_TRUE(opened) << printed_form(opened.error());
  EXPECT_EQ(opened.value().len(), 0u);
  std::set<uint64_t> slots;
  for (int i = 0; i < 4; ++i) slots.insert(put(t, "x") & 0xFFFFFFFF);
  EXPECT_EQ(slots, (std::set<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.insert(reinterpret_cast<const uint8_t*>("y"), 1).error(), HandleTableError(HandleTableError::Full));
}

// A reset under way, its resetter live: an insert waits for it (TimedOut
// past the table's bound), and so does a remove until the reset has begun
// its layout (the tag 0); from then on a remove names nothing at once, the
// slot untouched. Both go on once the reset is over (here: the table left
// as it was).
TEST(HandleTable, ARemoveMeetingALayoutUnderWayNamesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  auto made = HandleTable::create_or_attach(path, 4, 30'000'000);
  ASSERT_TRUE(made) << printed_form(made.error());
  HandleTable& t = made.value();
  const uint64_t a = put(t, "a");
  testing::KilledAtEnd resetter(::fork());
  if (resetter.pid == 0) {
    for (;;) ::pause();
  }
  Poke poke(path);
  shared_word(poke.h()->resetter).store(static_cast<uint32_t>(resetter.pid));
  const auto timed_out = HandleTableError::io(IoErrorKind::TimedOut);
  Value v;
  EXPECT_EQ(t.remove(a, v).error(), timed_out);
  shared_word(poke.h()->tag).store(0);
  auto removed = t.remove(a, v);
  ASSERT_TRUE(removed) << printed_form(removed.error());
  EXPECT_FALSE(removed.value());
  EXPECT_EQ(t.insert(reinterpret_cast<const uint8_t*>("b"), 1).error(), timed_out);
  shared_word(poke.h()->tag).store(HandleTable::kTag);
  shared_word(poke.h()->resetter).store(0);
  EXPECT_EQ(take(t, a), "a");
  EXPECT_NE(put(t, "b"), 0u);
}

// ---------------------------------------------------------------- threads and processes

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kRounds = 3000;

struct Board {
  std::atomic<int> ready{0};
  std::atomic<uint64_t> stale[256];  // handles already removed, for others to try
  std::atomic<uint64_t> stale_next{0};
  std::atomic<int> wrong{0};
};

// A value naming its writer and its round, so any reader can tell whose it is.
std::string value_for(int p, int t, int i) {
  return "p" + std::to_string(p) + "t" + std::to_string(t) + "i" + std::to_string(i);
}

TEST(HandleTable, ThreadsAndProcessesNeverSeeAnothersValue) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  (void)make(path, 64);
  SharedBlock<Board> board;
  const int good = qz::testing::run_forked(kProcesses, [&](int p) {
    HandleTable t = make(path, 64);
    board->ready.fetch_add(1);
    while (board->ready.load() < kProcesses) qz::testing::idle_for_peer();
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        std::mt19937_64 rng(p * 16 + th);
        std::vector<std::pair<uint64_t, std::string>> mine;
        for (int i = 0; i < kRounds; ++i) {
          if (mine.size() < 3 && rng() % 2 == 0) {
            const std::string v = value_for(p, th, i);
            auto h = t.insert(reinterpret_cast<const uint8_t*>(v.data()), v.size());
            if (h) mine.emplace_back(h.value(), v);
          } else if (!mine.empty()) {
            const size_t at = rng() % mine.size();
            if (look(t, mine[at].first) != mine[at].second) board->wrong.fetch_add(1);
            if (rng() % 2 == 0) {
              if (take(t, mine[at].first) != mine[at].second) board->wrong.fetch_add(1);
              if (take(t, mine[at].first).has_value()) board->wrong.fetch_add(1);  // once only
              board->stale[board->stale_next.fetch_add(1) % 256].store(mine[at].first);
              mine.erase(mine.begin() + static_cast<long>(at));
            }
          }
          // Someone's removed handle: it names nothing now, whoever holds
          // its slot.
          const uint64_t stale = board->stale[rng() % 256].load();
          if (stale != 0 && (look(t, stale).has_value() || t.contains(stale) || take(t, stale).has_value())) {
            board->wrong.fetch_add(1);
          }
        }
        for (auto& [h, v] : mine) {
          if (take(t, h) != v) board->wrong.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(board->wrong.load(), 0);
  HandleTable t = make(path, 64);
  EXPECT_EQ(t.len(), 0u);
  // Every slot is free again: 64 inserts succeed.
  for (int i = 0; i < 64; ++i) EXPECT_NE(put(t, "x"), 0u);
}

// Threads of several processes insert values naming their writer, read
// and remove them by their handles, while another process resets the
// table again and again: a handle names its own value until a reset, then
// nothing; never a value inserted after the reset, by anyone.
struct ResetBoard {
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> inserts{0};
  std::atomic<int> wrong{0};
};

TEST(HandleTable, HandlesFromBeforeAResetNeverNameLaterValues) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  constexpr uint64_t kCapacity = 16;  // few slots: every reset reuses them at once
  constexpr int kWorkers = 3;
  (void)make(path, kCapacity);
  SharedBlock<ResetBoard> board;
  const int good = qz::testing::run_forked(kWorkers + 1, [&](int p) {
    HandleTable t = make(path, kCapacity);
    board->ready.fetch_add(1);
    if (!qz::testing::wait_till([&] { return board->ready.load() == kWorkers + 1; })) return false;
    if (p == kWorkers) {
      for (int r = 0; r < 200; ++r) {
        const uint64_t seen = board->inserts.load();
        if (!qz::testing::wait_till([&] { return board->inserts.load() >= seen + 30; })) return false;
        if (!HandleTable::reset(path, kCapacity)) return false;
      }
      board->stop.store(true);
      return true;
    }
    std::vector<std::thread> threads;
    for (int th = 0; th < 3; ++th) {
      threads.emplace_back([&, th] {
        std::mt19937_64 rng(p * 16 + th);
        std::vector<std::pair<uint64_t, std::string>> mine;
        std::vector<uint64_t> gone;  // removed, or gone with a reset: they name nothing ever after
        for (int i = 0; !board->stop.load(); ++i) {
          if (mine.size() < 2 && rng() % 2 == 0) {
            const std::string v = value_for(p, th, i);
            auto h = t.insert(reinterpret_cast<const uint8_t*>(v.data()), v.size());
            if (h) {
              mine.emplace_back(h.value(), v);
              board->inserts.fetch_add(1);
            } else if (h.error() != HandleTableError(HandleTableError::Full)) {
              board->wrong.fetch_add(1);
            }
          } else if (!mine.empty()) {
            const size_t at = rng() % mine.size();
            const auto [handle, v] = mine[at];
            const bool removing = rng() % 2 == 0;
            const auto seen = removing ? take(t, handle) : look(t, handle);
            if (seen && *seen != v) board->wrong.fetch_add(1);  // another's value
            if (removing || !seen) {
              mine.erase(mine.begin() + static_cast<long>(at));
              if (gone.size() < 64) gone.push_back(handle);
              else gone[rng() % gone.size()] = handle;
            }
          }
          if (!gone.empty()) {
            const uint64_t stale = gone[rng() % gone.size()];
            if (look(t, stale) || take(t, stale)) board->wrong.fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  EXPECT_EQ(good, kWorkers + 1);
  EXPECT_EQ(board->wrong.load(), 0);
}

// Writers killed at random moments: the survivors go on, and at most one slot
// per killed thread is lost (taken and never published, or retired and never
// pushed back).
TEST(HandleTable, KilledWritersLeakAtMostOneSlotEach) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  constexpr uint64_t kCapacity = 256;
  (void)make(path, kCapacity);
  SharedBlock<std::atomic<int>> started;
  constexpr int kVictims = 6;
  std::vector<pid_t> victims;
  for (int v = 0; v < kVictims; ++v) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      HandleTable t = make(path, kCapacity);
      started->fetch_add(1);
      std::mt19937_64 rng(v);
      for (;;) {  // one thread, so one slot in flight at most
        auto h = t.insert(reinterpret_cast<const uint8_t*>("victim"), 6);
        Value out;
        if (h) (void)t.remove(h.value(), out);
      }
    }
    victims.push_back(pid);
  }
  while (started->load() < kVictims) qz::testing::idle_for_peer();
  std::mt19937_64 rng(42);
  HandleTable t = make(path, kCapacity);
  for (pid_t pid : victims) {
    for (int i = 0; i < 200; ++i) {  // survivors go on while the victims die
      const uint64_t h = put(t, "survivor");
      ASSERT_EQ(take(t, h), "survivor");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // What is left: slots on the free list, and at most one slot per victim
  // out of it (never published, or live with nobody to remove it).
  uint64_t taken = 0;
  while (auto h = t.insert(reinterpret_cast<const uint8_t*>("z"), 1)) ++taken;
  EXPECT_GE(taken, kCapacity - kVictims);
  EXPECT_LE(taken, kCapacity);
}

// A reset to a smaller capacity under a process hammering the table: no
// access past any mapping (AddressSanitizer, SIGBUS), only refusals.
TEST(HandleTable, ResetUnderAWorkingHolder) {
  ScratchDir dir;
  const std::string path = dir.file("t");
  (void)make(path, 512);
  SharedBlock<std::atomic<int>> phase;
  const pid_t child = ::fork();
  if (child == 0) {
    HandleTable t = make(path, 512);
    phase->store(1);
    uint64_t calls = 0;
    while (phase->load() != 2 || calls < 1000) {
      auto h = t.insert(reinterpret_cast<const uint8_t*>("busy"), 4);
      Value out;
      if (h) {
        (void)t.get(h.value(), out);
        (void)t.remove(h.value(), out);
      }
      ++calls;
    }
    ::_exit(0);
  }
  while (phase->load() != 1) qz::testing::idle_for_peer();
  for (uint64_t capacity : {8, 300, 1, 512, 2}) {
    auto r = HandleTable::reset(path, capacity);
    ASSERT_TRUE(r) << printed_form(r.error());
  }
  phase->store(2);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qz
