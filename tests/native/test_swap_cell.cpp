// Swap cells and the slot registry: value lifetimes under readers and
// writers, node reuse across threads, reads around thread exit, and the
// empty-cell fault.
#include "core/swap_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qz;

namespace {

constexpr uint64_t kAlive = 0xA11CE5A11CE5A11Cull;
constexpr uint64_t kDead = 0xDEADDEADDEADDEADull;

// Counts the values one test made and destroyed.
struct Ledger {
  std::atomic<int64_t> made{0};
  std::atomic<int64_t> destroyed{0};
  std::atomic<int64_t> destroyed_twice{0};
};

// A value that reports its construction and destruction. `magic` is a plain
// field on purpose: a read racing the destructor is a data race that
// ThreadSanitizer reports, and a read after it is a use after free that
// AddressSanitizer reports.
struct Tracked {
  Tracked(Ledger& l, uint64_t s) : ledger(&l), serial(s) { l.made.fetch_add(1, std::memory_order_relaxed); }
  ~Tracked() {
    if (magic != kAlive) ledger->destroyed_twice.fetch_add(1, std::memory_order_relaxed);
    magic = kDead;
    ledger->destroyed.fetch_add(1, std::memory_order_relaxed);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  bool alive() const { return magic == kAlive; }

  Ledger* ledger;
  uint64_t serial;
  uint64_t magic = kAlive;
};

Arc<Tracked> tracked(Ledger& l, uint64_t serial) { return make_arc<Tracked>(l, serial); }

// Runs `body` on a new thread and waits for it to end, thread-exit
// destructors included.
void on_thread(const std::function<void()>& body) { std::thread(body).join(); }

// ---------------------------------------------------------------- Arc

struct alignas(64) Wide {
  unsigned char bytes[64] = {};
};

TEST(Arc, PayloadIsAlignedAndItsCountIsFoundFromItsAddress) {
  Arc<char> c = make_arc<char>('x');
  Arc<Wide> w = make_arc<Wide>();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get()) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 64, 0u);
  {
    Arc<char> c2 = c;
    Arc<Wide> w2 = w;
    EXPECT_EQ(c.use_count(), 2u);
    EXPECT_EQ(w.use_count(), 2u);
    EXPECT_EQ(*c2, 'x');
  }
  EXPECT_EQ(c.use_count(), 1u);
  EXPECT_EQ(w.use_count(), 1u);
}

// References leaking without bound end the process before the count can
// wrap: a reference may still be taken from the largest signed count, not
// from one past it.
TEST(ArcDeathTest, ACountPastTheSignedRangeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arc<int> a = make_arc<int>(1);
  auto& count = detail::strong_count(reinterpret_cast<uintptr_t>(a.get()));
  count.store(static_cast<uint64_t>(INT64_MAX), std::memory_order_relaxed);
  {
    Arc<int> at_limit = a;
    EXPECT_EQ(a.use_count(), uint64_t{1} << 63);
    EXPECT_DEATH({ Arc<int> past = a; }, "quenzal: a swap-cell value's reference count overflowed; aborting");
  }
  count.store(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- writers against readers

enum class Retire { kSwap, kStore, kCompareAndSwap };

class RetireWhileRead : public ::testing::TestWithParam<Retire> {};

// A value taken out of a cell lives until the last guard on it is released,
// whichever writer operation took it out, and is destroyed exactly once.
TEST_P(RetireWhileRead, OldValueOutlivesEveryGuardOnIt) {
  Ledger l;
  {
    SwapCell<Tracked> cell(tracked(l, 1));
    SwapCellGuard<Tracked> g1 = cell.borrow();
    SwapCellGuard<Tracked> g2 = cell.borrow();
    switch (GetParam()) {
      case Retire::kSwap:
        cell.swap(tracked(l, 2)).reset();
        break;
      case Retire::kStore:
        cell.store(tracked(l, 2));
        break;
      case Retire::kCompareAndSwap:
        ASSERT_TRUE(cell.compare_and_swap(g1, tracked(l, 2)));
        break;
    }
    EXPECT_EQ(cell.borrow()->serial, 2u);
    EXPECT_EQ(l.destroyed, 0);
    EXPECT_TRUE(g1->alive());
    EXPECT_EQ(g1->serial, 1u);
    g1.release();
    EXPECT_EQ(l.destroyed, 0);
    EXPECT_TRUE(g2->alive());
    g2.release();
    EXPECT_EQ(l.destroyed, 1);
  }
  EXPECT_EQ(l.made, 2);
  EXPECT_EQ(l.destroyed, 2);
  EXPECT_EQ(l.destroyed_twice, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, RetireWhileRead,
                         ::testing::Values(Retire::kSwap, Retire::kStore, Retire::kCompareAndSwap));

TEST(SwapCell, SwapWithNoReaderHandsOverTheOnlyReference) {
  Ledger l;
  SwapCell<Tracked> cell(tracked(l, 1));
  { EXPECT_EQ(cell.load()->serial, 1u); }
  Arc<Tracked> old = cell.swap(tracked(l, 2));
  EXPECT_EQ(old->serial, 1u);
  EXPECT_EQ(old.use_count(), 1u);
  EXPECT_EQ(l.destroyed, 0);
  old.reset();
  EXPECT_EQ(l.destroyed, 1);
}

TEST(SwapCell, CompareAndSwapAgainstAStaleValueChangesNothing) {
  Ledger l;
  SwapCell<Tracked> cell(tracked(l, 1));
  Arc<Tracked> stale = cell.load();
  cell.store(tracked(l, 2));
  EXPECT_EQ(stale.use_count(), 1u);  // the cell gave its reference back

  Arc<Tracked> next = tracked(l, 3);
  Tracked* next_raw = next.get();
  CasOutcome<Tracked> lost = cell.compare_and_swap(stale, std::move(next));
  EXPECT_FALSE(lost);
  EXPECT_EQ(lost.rejected.get(), next_raw);
  EXPECT_EQ(lost.rejected.use_count(), 1u);
  EXPECT_EQ(stale.use_count(), 1u);
  Arc<Tracked> current = cell.load();
  EXPECT_EQ(current->serial, 2u);
  EXPECT_EQ(current.use_count(), 2u);
  EXPECT_EQ(l.destroyed, 0);

  // Against the current value it installs, gives back only the cell's own
  // reference to the old value and leaves the caller's alone.
  CasOutcome<Tracked> won = cell.compare_and_swap(current, std::move(lost.rejected));
  EXPECT_TRUE(won);
  EXPECT_FALSE(won.rejected);
  EXPECT_EQ(cell.borrow().get(), next_raw);
  EXPECT_EQ(current.use_count(), 1u);
  EXPECT_TRUE(current->alive());
  current.reset();
  stale.reset();
  EXPECT_EQ(l.destroyed, 2);
}

TEST(SwapCell, UpdateAppliesEveryChangeOnceUnderContention) {
  struct Count {
    uint64_t n;
  };
  constexpr int kThreads = 6;
  constexpr uint64_t kEach = 2000;
  SwapCell<const Count> cell(std::in_place, Count{0});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kEach; ++i) {
        EXPECT_TRUE(cell.update([](const Count& c) { return make_arc<Count>(Count{c.n + 1}); }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.borrow()->n, kThreads * kEach);

  // A null replacement declines the update and leaves the cell as it is.
  const Count* before = cell.borrow().get();
  EXPECT_FALSE(cell.update([](const Count&) { return Arc<const Count>(); }));
  EXPECT_EQ(cell.borrow().get(), before);
}

TEST(SwapCell, DefaultAndInPlaceConstruction) {
  struct Table {
    std::vector<int> rows;
  };
  SwapCell<Table> empty_table;
  EXPECT_TRUE(empty_table.borrow()->rows.empty());
  SwapCell<Table> filled(std::in_place, Table{{1, 2, 3}});
  EXPECT_EQ(filled.load()->rows.size(), 3u);
}

// ---------------------------------------------------------------- the empty-cell fault

constexpr const char* kEmptyText = "internal error: entered unreachable code: a SwapCell always holds a value";

struct FaultCase {
  const char* name;
  std::function<void(SwapCell<int>&)> op;
  bool moved_from;  // run on a moved-from cell, else on a cell holding 7
};

class EmptyCellFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EmptyCellFault, RaisesTheUnreachableFault) {
  SwapCell<int> cell(make_arc<int>(7));
  SwapCell<int> thief(make_arc<int>(0));
  if (GetParam().moved_from) thief = std::move(cell);
  try {
    GetParam().op(cell);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), kEmptyText);
  }
  // A refused null leaves the cell's value in place.
  if (!GetParam().moved_from) {
    EXPECT_EQ(*cell.load(), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, EmptyCellFault,
    ::testing::Values(FaultCase{"borrow_moved_from", [](SwapCell<int>& c) { (void)c.borrow(); }, true},
                      FaultCase{"load_moved_from", [](SwapCell<int>& c) { (void)c.load(); }, true},
                      FaultCase{"swap_moved_from", [](SwapCell<int>& c) { (void)c.swap(make_arc<int>(1)); }, true},
                      FaultCase{"store_moved_from", [](SwapCell<int>& c) { c.store(make_arc<int>(1)); }, true},
                      FaultCase{"swap_null", [](SwapCell<int>& c) { (void)c.swap(nullptr); }, false},
                      FaultCase{"store_null", [](SwapCell<int>& c) { c.store(nullptr); }, false},
                      FaultCase{"cas_null",
                                [](SwapCell<int>& c) { (void)c.compare_and_swap(c.load(), nullptr); }, false},
                      FaultCase{"construct_null", [](SwapCell<int>&) { SwapCell<int> bad{Arc<int>()}; }, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- optional cells

TEST(OptionalSwapCell, EmptyCellAnswersNoneAndCanBeFilledAndEmptied) {
  Ledger l;
  OptionalSwapCell<Tracked> cell;
  EXPECT_FALSE(cell.has_value());
  EXPECT_FALSE(cell.borrow());
  EXPECT_FALSE(cell.load());
  EXPECT_FALSE(cell.swap(tracked(l, 1)));  // nothing was there

  SwapCellGuard<Tracked> g = cell.borrow();
  ASSERT_TRUE(g);
  Arc<Tracked> taken = cell.take();  // empties the cell under a reader
  EXPECT_FALSE(cell.has_value());
  EXPECT_FALSE(cell.load());
  EXPECT_EQ(taken.get(), g.get());
  taken.reset();
  EXPECT_EQ(l.destroyed, 0);
  EXPECT_TRUE(g->alive());
  g.release();
  EXPECT_EQ(l.destroyed, 1);

  // A null `expected` matches the empty cell; a null new value empties it.
  EXPECT_FALSE(cell.compare_and_swap(tracked(l, 9), tracked(l, 2)));
  EXPECT_TRUE(cell.compare_and_swap(Arc<Tracked>(), tracked(l, 3)));
  Arc<Tracked> three = cell.load();
  EXPECT_EQ(three->serial, 3u);
  EXPECT_TRUE(cell.compare_and_swap(three, nullptr));
  EXPECT_FALSE(cell.has_value());
  three.reset();
  EXPECT_EQ(l.made, l.destroyed);
}

// ---------------------------------------------------------------- the slot registry

TEST(SlotRegistry, EndedThreadsNodeIsClaimedByTheNextThread) {
  SwapCell<int> cell(make_arc<int>(5));
  SlotNode* first = nullptr;
  on_thread([&] {
    first = SlotRegistry::current_node();
    EXPECT_EQ(*cell.load(), 5);
  });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->in_use.load(), 0);
  SlotCensus before = SlotRegistry::census();

  // Nothing else claimed or freed a node in between, so the first free node
  // of the list is the one the ended thread gave back.
  SlotNode* second = nullptr;
  on_thread([&] {
    second = SlotRegistry::current_node();
    EXPECT_EQ(*cell.borrow(), 5);
  });
  EXPECT_EQ(second, first);
  EXPECT_EQ(SlotRegistry::census().nodes, before.nodes);
}

// More guards than a node has slots spill into blocks; a writer pays the
// debts in the blocks too; the blocks stay with the node for its next owner.
TEST(SlotRegistry, GuardsPastSevenUseBlocksThatStayWithTheNode) {
  constexpr int kGuards = 16;  // the node's 7, a full block of 7, and 2 in a second block
  Ledger l;
  SwapCell<Tracked> cell(tracked(l, 1));
  SlotNode* node = nullptr;
  SlotBlock* first_block = nullptr;
  int64_t destroyed_before_last_release = -1;
  on_thread([&] {
    node = SlotRegistry::current_node();
    std::vector<SwapCellGuard<Tracked>> guards;
    for (int i = 0; i < kGuards; ++i) guards.push_back(cell.borrow());
    first_block = node->chain.load();
    cell.store(tracked(l, 2));
    for (int i = 0; i < kGuards - 1; ++i) {
      EXPECT_TRUE(guards[i]->alive());
      EXPECT_EQ(guards[i]->serial, 1u);
      guards[i].release();
    }
    destroyed_before_last_release = l.destroyed;
  });
  ASSERT_NE(first_block, nullptr);
  EXPECT_NE(first_block->chain.load(), nullptr);
  EXPECT_EQ(destroyed_before_last_release, 0);
  EXPECT_EQ(l.destroyed, 1);

  SlotCensus before = SlotRegistry::census();
  on_thread([&] {
    ASSERT_EQ(SlotRegistry::current_node(), node);
    std::vector<SwapCellGuard<Tracked>> guards;
    for (int i = 0; i < kGuards; ++i) guards.push_back(cell.borrow());
    EXPECT_EQ(node->chain.load(), first_block);
    for (auto& g : guards) EXPECT_EQ(g->serial, 2u);
  });
  SlotCensus after = SlotRegistry::census();
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.blocks, before.blocks);
}

// What a thread-local reader saw while its thread tore down.
struct LateObservations {
  uint8_t node_in_use_at_teardown = 0xFF;
  uint8_t node_owner_gone_at_teardown = 0xFF;
  uint8_t node_in_use_after_release = 0xFF;
  std::vector<uint64_t> late_serials;
  size_t claimed_before_late_reads = 0;
  size_t claimed_after_late_reads = 0;
  size_t nodes_after_first_late_read = 0;
  size_t nodes_after_late_reads = 0;
};

// A thread-local object made before the thread's first read, so that the
// runtime destroys it after the registry's thread-exit destructor. It holds
// a guard across that destructor and reads the cell once more from there.
struct LateReader {
  SwapCell<Tracked>* cell = nullptr;
  SlotNode* node = nullptr;
  SwapCellGuard<Tracked> guard;
  LateObservations* out = nullptr;

  ~LateReader() {
    if (cell == nullptr) return;
    out->node_in_use_at_teardown = node->in_use.load();
    out->node_owner_gone_at_teardown = node->owner_gone;
    SlotCensus c0 = SlotRegistry::census();
    out->claimed_before_late_reads = c0.nodes - c0.free_nodes;
    for (int i = 0; i < 3; ++i) {
      out->late_serials.push_back(cell->borrow()->serial);
      if (i == 0) out->nodes_after_first_late_read = SlotRegistry::census().nodes;
    }
    out->late_serials.push_back(cell->load()->serial);
    SlotCensus c1 = SlotRegistry::census();
    out->claimed_after_late_reads = c1.nodes - c1.free_nodes;
    out->nodes_after_late_reads = c1.nodes;
    guard.release();
    out->node_in_use_after_release = node->in_use.load();
  }
};

class GuardAcrossThreadExit : public ::testing::TestWithParam<bool> {};

// A guard that outlives its thread's exit destructor keeps the node claimed
// until it is released, whether or not a writer paid its debt meanwhile (a
// paid slot reads free, yet its guard is still out); reads made after the
// exit destructor work, and each gives back the node it claimed.
TEST_P(GuardAcrossThreadExit, KeepsTheNodeUntilReleased) {
  const bool paid = GetParam();
  Ledger l;
  SwapCell<Tracked> cell(tracked(l, 1));
  LateObservations seen;
  std::latch guard_taken(1), writer_done(1);
  std::thread t([&] {
    thread_local LateReader late;  // made before this thread's first read
    late.out = &seen;
    late.cell = &cell;
    late.node = SlotRegistry::current_node();
    late.guard = cell.borrow();
    guard_taken.count_down();
    writer_done.wait();
  });
  guard_taken.wait();
  if (paid) cell.store(tracked(l, 2));
  writer_done.count_down();
  t.join();

  const uint64_t current = paid ? 2 : 1;
  EXPECT_EQ(seen.node_in_use_at_teardown, 1);
  EXPECT_EQ(seen.node_owner_gone_at_teardown, 1);
  EXPECT_EQ(seen.late_serials, std::vector<uint64_t>(4, current));
  EXPECT_EQ(seen.claimed_after_late_reads, seen.claimed_before_late_reads);
  EXPECT_EQ(seen.nodes_after_late_reads, seen.nodes_after_first_late_read);
  EXPECT_EQ(seen.node_in_use_after_release, 0);
  EXPECT_EQ(l.destroyed, paid ? 1 : 0);
  EXPECT_EQ(l.destroyed_twice, 0);
}

INSTANTIATE_TEST_SUITE_P(Debt, GuardAcrossThreadExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "paid" : "unpaid");
                         });

// ---------------------------------------------------------------- stress

// Readers borrow (up to nine guards at once, past a node's seven slots) and
// load; writers swap, store, compare-and-swap and move one value into two
// cells; short-lived threads claim and give back nodes throughout. Every
// value read must be alive, and every value made is destroyed exactly once.
TEST(SwapCellStress, ReadersWritersAndShortThreads) {
  constexpr int kReaders = 3;
  constexpr int kWriters = 3;
  constexpr int kReaderOps = 20000;
  constexpr int kWriterOps = 4000;
  constexpr int kShortThreads = 150;

  Ledger l;
  std::atomic<uint64_t> serial{100};
  std::atomic<int64_t> bad_reads{0};
  auto fresh = [&] { return tracked(l, serial.fetch_add(1, std::memory_order_relaxed)); };
  auto check = [&](const Tracked* v) {
    if (v == nullptr || !v->alive()) bad_reads.fetch_add(1, std::memory_order_relaxed);
  };
  {
    SwapCell<Tracked> a(fresh());
    SwapCell<Tracked> b(fresh());
    OptionalSwapCell<Tracked> opt;
    std::vector<std::thread> threads;
    std::latch start(kReaders + kWriters + 1);

    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937 rng(1000 + r);
        std::vector<SwapCellGuard<Tracked>> held;
        std::vector<Arc<Tracked>> kept;
        start.arrive_and_wait();
        for (int i = 0; i < kReaderOps; ++i) {
          switch (rng() % 6) {
            case 0:
            case 1:
              held.push_back((rng() & 1) ? a.borrow() : b.borrow());
              check(held.back().get());
              break;
            case 2:
              kept.push_back((rng() & 1) ? a.load() : b.load());
              check(kept.back().get());
              break;
            case 3:
              if (SwapCellGuard<Tracked> g = opt.borrow()) check(g.get());
              break;
            default:
              break;
          }
          if (held.size() > 9 || (!held.empty() && rng() % 3 == 0)) held.erase(held.begin() + rng() % held.size());
          if (kept.size() > 4) kept.erase(kept.begin());
          for (auto& g : held) check(g.get());
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(2000 + w);
        start.arrive_and_wait();
        for (int i = 0; i < kWriterOps; ++i) {
          SwapCell<Tracked>& cell = (rng() & 1) ? a : b;
          switch (rng() % 6) {
            case 0:
              check(cell.swap(fresh()).get());
              break;
            case 1:
              cell.store(fresh());
              break;
            case 2: {
              Arc<Tracked> seen = cell.load();
              (void)cell.compare_and_swap(seen, fresh());
              break;
            }
            case 3:
              // One value held by both cells; both may retire it at once.
              b.store(a.load());
              break;
            case 4:
              if (rng() & 1) {
                opt.store(fresh());
              } else {
                opt.take().reset();
              }
              break;
            default: {
              Arc<Tracked> seen = opt.load();
              (void)opt.compare_and_swap(seen, (rng() & 1) ? fresh() : nullptr);
              break;
            }
          }
        }
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kShortThreads; ++i) {
        std::thread([&] {
          SwapCellGuard<Tracked> g = a.borrow();
          check(g.get());
          check(b.load().get());
        }).join();
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad_reads, 0);
  }
  EXPECT_EQ(l.destroyed, l.made);
  EXPECT_EQ(l.destroyed_twice, 0);
}

}  // namespace
