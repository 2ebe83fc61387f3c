// The graph: numbering, lists newest first, refusals and never-issued nodes,
// the two files and their checks, damaged files, and concurrent changes to
// one node from threads and processes (killed writers included). Node counts
// are even (adds swap the node's word) and odd (adds take the writer lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/graph/graph.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::ScratchDir;
using Edge = SharedGraph::Edge;

constexpr uint32_t kNone = SharedGraph::kNone;
constexpr uint64_t kShortBoundNs = 30'000'000;

SharedGraph make(const std::string& path, uint64_t nodes, uint64_t edges, uint64_t bound = kShortBoundNs) {
  auto g = SharedGraph::create_or_attach(path, nodes, edges, bound);
  if (!g) ADD_FAILURE() << printed_form(g.error());
  return std::move(g).value();
}

uint32_t node(SharedGraph& g, uint64_t value = 0) {
  auto n = g.add_node(value);
  if (!n) ADD_FAILURE() << printed_form(n.error());
  return n ? n.value() : kNone;
}

uint32_t edge(SharedGraph& g, uint32_t s, uint32_t t, uint64_t value) {
  auto e = g.add_edge(s, t, value);
  if (!e) ADD_FAILURE() << printed_form(e.error());
  return e ? e.value() : kNone;
}

std::optional<uint64_t> remove(SharedGraph& g, uint32_t s, uint32_t e) {
  auto r = g.remove_edge(s, e);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return r ? r.value() : std::nullopt;
}

// One of the graph's files through a mapping of the test's own.
class Poke : public qz::testing::MappedFile {
 public:
  using MappedFile::MappedFile;
  template <class T>
  std::atomic_ref<T> at(size_t offset) const {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base() + offset));
  }
  uint32_t slots() const { return at<uint32_t>(4).load(); }
  // Field `offset` (8 or 12) of slot i.
  std::atomic_ref<uint32_t> field(uint32_t i, size_t offset) const {
    return at<uint32_t>(64 + 4 * size_t{slots()} + 16 * size_t{i} + offset);
  }
};

// What a quiet graph must be: every list walks exactly its out-degree
// edges, ends at none, shares no edge with another list, and holds no freed
// edge; the edge count is the sum of the out-degrees (plus `leaked`).
void expect_whole(const std::string& path, SharedGraph& g, uint64_t leaked = 0) {
  Poke edges(path + ".edges.bin");
  std::set<uint32_t> free;
  const uint64_t max_edges = g.max_edges();
  for (uint32_t i = static_cast<uint32_t>(edges.at<uint64_t>(24).load()); i != kNone && free.size() <= max_edges;
       i = edges.at<uint32_t>(64 + 4 * size_t{i}).load()) {
    ASSERT_LT(i, max_edges);
    ASSERT_TRUE(free.insert(i).second) << "the free list runs in a circle";
  }
  std::set<uint32_t> listed;
  uint64_t degrees = 0;
  for (uint32_t n = 0; n < g.node_count(); ++n) {
    const std::vector<Edge> list = g.neighbors(n);
    ASSERT_EQ(list.size(), g.out_degree(n).value()) << "node " << n;
    degrees += list.size();
    for (const Edge& e : list) {
      EXPECT_TRUE(listed.insert(e.number).second) << "edge " << e.number << " is in two lists";
      EXPECT_EQ(free.count(e.number), 0u) << "edge " << e.number << " is listed and free";
    }
  }
  EXPECT_EQ(g.edge_count(), degrees + leaked);
}

class Graphs : public ::testing::TestWithParam<uint64_t> {};  // the node count: even, odd

// ---------------------------------------------------------------- the Part's cases

TEST_P(Graphs, NumbersInOrderListsNewestFirstAndRemovalsReuseTheSlot) {
  ScratchDir dir;
  SharedGraph g = make(dir.file("g"), GetParam(), 4);
  EXPECT_EQ(g.lock_free_adds(), GetParam() % 2 == 0);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(node(g, 100 + i), i);
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.node_value(2), 102u);
  EXPECT_EQ(edge(g, 0, 1, 7), 0u);
  EXPECT_EQ(edge(g, 0, 2, 8), 1u);
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 2, 8}, {0, 1, 7}}));
  EXPECT_EQ(g.out_degree(0), 2u);
  EXPECT_EQ(g.edge_count(), 2u);

  EXPECT_EQ(remove(g, 0, 0), 7u);  // the older edge: its predecessor's link moves
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 2, 8}}));
  EXPECT_EQ(g.out_degree(0), 1u);
  EXPECT_EQ(edge(g, 0, 0, 9), 0u);  // the freed number is the next handed out
  EXPECT_EQ(remove(g, 0, 0), 9u);   // the newest: the head moves back
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 2, 8}}));

  EXPECT_EQ(edge(g, 1, 2, 5), 0u);
  EXPECT_EQ(remove(g, 0, 0), std::nullopt);  // another node's edge
  EXPECT_EQ(remove(g, 2, 1), std::nullopt);  // a node of out-degree 0
  EXPECT_EQ(g.out_degree(2), 0u);
  EXPECT_EQ(g.neighbors(1), (std::vector<Edge>{{0, 2, 5}}));
  EXPECT_EQ(remove(g, 0, 1), 8u);
  EXPECT_EQ(g.neighbors(0), std::vector<Edge>{});
  EXPECT_EQ(remove(g, 0, 1), std::nullopt);
  EXPECT_EQ(g.out_degree(0), 0u);
  expect_whole(dir.file("g"), g);
}

// Numbers that name no node: out of range, never handed out, or handed out
// by an add_node that has not finished (its word still 0).
TEST_P(Graphs, NumbersThatNameNoNode) {
  ScratchDir dir;
  SharedGraph g = make(dir.file("g"), GetParam(), 4);
  node(g);
  node(g);
  const uint32_t max = static_cast<uint32_t>(g.max_nodes());
  for (uint32_t n : {max, kNone, uint32_t{2}}) {
    EXPECT_EQ(g.node_value(n), std::nullopt) << n;
    EXPECT_EQ(g.out_degree(n), std::nullopt) << n;
    EXPECT_EQ(g.neighbors(n), std::vector<Edge>{}) << n;
    EXPECT_EQ(g.remove_edge(n, 0).value(), std::nullopt) << n;
    for (auto [s, t] : {std::pair{uint32_t{0}, n}, std::pair{n, uint32_t{0}}}) {
      auto e = g.add_edge(s, t, 1);
      ASSERT_FALSE(e);
      EXPECT_EQ(printed_form(e.error()), "InvalidNode");
    }
  }
  EXPECT_EQ(g.edge_count(), 0u);  // no slot taken
  EXPECT_EQ(edge(g, 0, 1, 1), 0u);

  // Node 2 taken (the high-water raised) but never written.
  {
    Poke nodes(dir.file("g.nodes.bin"));
    nodes.at<uint64_t>(16).store(3);
  }
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.node_value(2), std::nullopt);
  EXPECT_EQ(g.neighbors(2), std::vector<Edge>{});
  auto e = g.add_edge(2, 0, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(printed_form(e.error()), "InvalidNode");
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{0, 1, 1}}));  // edge 0 still only node 0's
}

TEST_P(Graphs, FullFilesChangeNothing) {
  ScratchDir dir;
  SharedGraph g = make(dir.file("g"), GetParam(), 2);
  for (uint64_t i = 0; i < GetParam(); ++i) node(g);
  auto n = g.add_node(1);
  ASSERT_FALSE(n);
  EXPECT_EQ(printed_form(n.error()), "Region(Full)");
  EXPECT_EQ(g.node_count(), GetParam());
  edge(g, 0, 1, 1);
  edge(g, 0, 1, 2);
  auto e = g.add_edge(0, 1, 3);
  ASSERT_FALSE(e);
  EXPECT_EQ(printed_form(e.error()), "Region(Full)");
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 1, 2}, {0, 1, 1}}));
  EXPECT_EQ(g.out_degree(0), 2u);
  EXPECT_EQ(g.edge_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(NodeCounts, Graphs, ::testing::Values(4, 5));

// ---------------------------------------------------------------- files

TEST(GraphFiles, LayoutSizesAndAttachChecks) {
  ScratchDir dir;
  const std::string path = dir.file("g");
  {
    SharedGraph g = make(path, 5, 8);
    node(g, 0x1122334455667788ull);  // an odd count: the value straddles 8 bytes
    EXPECT_EQ(g.node_value(0), 0x1122334455667788ull);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"g.edges.bin", "g.nodes.bin"}));
  for (auto [file, n] : {std::pair{".nodes.bin", 5u}, std::pair{".edges.bin", 8u}}) {
    Poke p(path + file);
    EXPECT_EQ(p.len(), 64 + 20 * size_t{n});
    EXPECT_EQ(p.at<uint32_t>(0).load(), 0x41505247u);
    EXPECT_EQ(p.at<uint32_t>(8).load(), 16u);
    EXPECT_EQ(p.at<uint32_t>(32).load(), 64 + 4 * n);  // not rounded up
    EXPECT_EQ(p.at<uint32_t>(36).load(), 8u);
    EXPECT_EQ(p.at<uint64_t>(40).load(), 0u);
  }
  auto mismatch = [&](uint64_t nodes, uint64_t edges, bool open) {
    auto g = open ? SharedGraph::open(path, nodes, edges) : SharedGraph::create_or_attach(path, nodes, edges);
    return g ? std::string("attached") : printed_form(g.error());
  };
  EXPECT_EQ(mismatch(5, 8, true), "attached");
  EXPECT_EQ(mismatch(4, 8, false), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(5, 9, false), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(5, 9, true), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(0, 8, true), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(SharedGraph::kMaxSlots + 1, 8, true), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(5, ~uint64_t{0}, true), "Region(LayoutMismatch)");
  auto missing = SharedGraph::open(dir.file("none"), 5, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(printed_form(missing.error()), "Region(IoError(NotFound))");

  {
    Poke nodes(path + ".nodes.bin");
    nodes.at<uint32_t>(32).store(0);  // a data offset of 0 is accepted, 64 + 4N taken
    nodes.at<uint32_t>(36).store(64);  // the alignment is not compared
  }
  {
    auto g = SharedGraph::open(path, 5, 8);
    ASSERT_TRUE(g);
    EXPECT_EQ(g.value().node_value(0), 0x1122334455667788ull);
  }
  for (auto [offset, value] : {std::pair{size_t{32}, uint64_t{68}}, std::pair{size_t{40}, uint64_t{1}},
                               std::pair{size_t{8}, uint64_t{8}}}) {
    Poke edges(path + ".edges.bin");
    const uint64_t was = offset == 40 ? edges.at<uint64_t>(40).load() : edges.at<uint32_t>(offset).load();
    if (offset == 40) edges.at<uint64_t>(40).store(value);
    else edges.at<uint32_t>(offset).store(static_cast<uint32_t>(value));
    EXPECT_EQ(mismatch(5, 8, true), "Region(LayoutMismatch)") << offset;
    EXPECT_EQ(mismatch(5, 8, false), "Region(LayoutMismatch)") << offset;
    if (offset == 40) edges.at<uint64_t>(40).store(was);
    else edges.at<uint32_t>(offset).store(static_cast<uint32_t>(was));
  }
  ASSERT_EQ(::truncate((path + ".edges.bin").c_str(), 64 + 20 * 8 - 1), 0);
  EXPECT_EQ(mismatch(5, 8, true), "Region(LayoutMismatch)");
  EXPECT_EQ(mismatch(5, 8, false), "Region(LayoutMismatch)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"g.edges.bin", "g.nodes.bin"}));
}

TEST(GraphFiles, RefusalsBeforeAnyFile) {
  auto text = [](std::optional<Refusal> r) { return r ? r->text : std::string("none"); };
  EXPECT_EQ(text(SharedGraph::refuse_sizes(0, 5)), "a graph holds at least one node and one edge");
  EXPECT_EQ(text(SharedGraph::refuse_sizes(5, 0)), "a graph holds at least one node and one edge");
  EXPECT_EQ(text(SharedGraph::refuse_sizes(SharedGraph::kMaxSlots, SharedGraph::kMaxSlots)), "none");
  EXPECT_EQ(text(SharedGraph::refuse_sizes(1, SharedGraph::kMaxSlots + 1)),
            "a graph holds at most 1073741807 nodes and 1073741807 edges");
  EXPECT_EQ(text(SharedGraph::refuse_sizes(4294967295, 1)),
            "a graph holds at most 1073741807 nodes and 1073741807 edges");
  EXPECT_EQ(text(SharedGraph::refuse_path("/")), "/ does not name a region file");
  EXPECT_EQ(text(SharedGraph::refuse_path("dir/..")), "dir/.. does not name a region file");
  EXPECT_EQ(text(SharedGraph::refuse_path("dir/g")), "none");
}

// A file made by something else at the edge file's name: the constructor
// is refused before it makes the node file.
TEST(GraphFiles, AFileAtTheEdgeNameIsRefusedBeforeTheNodeFileIsMade) {
  ScratchDir dir;
  const std::string path = dir.file("g");
  {
    int fd = ::open((path + ".edges.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::write(fd, "not a graph", 11), 11);
    ::close(fd);
  }
  auto g = SharedGraph::create_or_attach(path, 4, 4);
  ASSERT_FALSE(g);
  EXPECT_EQ(printed_form(g.error()), "Region(LayoutMismatch)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"g.edges.bin"}));
}

// ---------------------------------------------------------------- damage

TEST(GraphDamage, WalksEndAndNothingHugeIsReserved) {
  ScratchDir dir;
  const std::string path = dir.file("g");
  SharedGraph g = make(path, 4, 4);
  node(g);
  node(g);
  edge(g, 0, 1, 10);  // 0
  edge(g, 0, 1, 11);  // 1: the head, next 0
  Poke nodes(path + ".nodes.bin");
  Poke edges(path + ".edges.bin");

  edges.field(0, 12).store(1);  // a cycle: 1 -> 0 -> 1
  EXPECT_EQ(g.neighbors(0).size(), 4u);  // stops at max_edges entries
  EXPECT_EQ(g.remove_edge(0, 3).value(), std::nullopt);
  EXPECT_EQ(g.remove_edge(0, 0).value(), 10u);  // behind the head: 1 now links to itself
  EXPECT_EQ(g.neighbors(0).size(), 4u);
  edges.field(1, 12).store(kNone);
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 1, 11}}));

  nodes.field(0, 8).store(7);  // a first edge past max_edges
  EXPECT_EQ(g.neighbors(0), std::vector<Edge>{});
  EXPECT_EQ(g.remove_edge(0, 1).value(), std::nullopt);

  nodes.field(0, 8).store(1);
  nodes.field(0, 12).store(0xFFFFFFFF);  // an out-degree no list has
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 1, 11}}));
  EXPECT_EQ(g.out_degree(0), 0xFFFFFFFFu);

  edges.field(1, 12).store(9);  // a link past max_edges
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{1, 1, 11}}));
  EXPECT_EQ(g.remove_edge(0, 2).value(), std::nullopt);

  nodes.at<uint64_t>(16).store(1000);  // a high-water past the slots
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(g.neighbors(3), std::vector<Edge>{});  // zeros: no node
  edges.at<uint64_t>(24).store(0x0000000700000009ull);  // a free head past the slots
  EXPECT_LE(g.edge_count(), 4u);
  auto e = g.add_edge(1, 0, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(printed_form(e.error()), "Region(LayoutMismatch)");
}

// A writer's record naming what no file holds is not acted on.
TEST(GraphDamage, ADeadWritersRecordPastTheFilesIsIgnored) {
  ScratchDir dir;
  const std::string path = dir.file("g");
  SharedGraph g = make(path, 4, 4);
  node(g);
  edge(g, 0, 0, 1);
  {
    Poke nodes(path + ".nodes.bin");
    nodes.at<uint32_t>(48).store(static_cast<uint32_t>(qz::testing::gone_pid()));
    nodes.at<uint32_t>(52).store(3000);
    nodes.at<uint32_t>(56).store((1u << 30) | 2);
  }
  EXPECT_EQ(remove(g, 0, 0), 1u);
  EXPECT_EQ(g.edge_count(), 0u);
  expect_whole(path, g);
}

// ---------------------------------------------------------------- concurrency

// A thread stopped between reading a node's word and swapping it, while
// another adds to the same node: both edges land. (A read-modify-write of
// the record would write the stopped thread's edge over the other's.)
std::atomic<int> g_hook_state{0};

void stop_first_swap(int step) {
  if (step != 5) return;
  int expected = 0;
  if (!g_hook_state.compare_exchange_strong(expected, 1)) return;
  while (g_hook_state.load() != 2) qz::testing::idle_for_peer();
}

TEST(GraphConcurrency, AnAddOvertakenBetweenItsReadAndItsSwapStillLands) {
  ScratchDir dir;
  SharedGraph g = make(dir.file("g"), 4, 8);
  node(g);
  node(g);
  g_hook_state = 0;
  graph::testing::set_step_hook(&stop_first_swap);
  std::thread slow([&] { edge(g, 0, 1, 1); });
  while (g_hook_state.load() != 1) qz::testing::idle_for_peer();
  edge(g, 0, 1, 2);  // passes the stopped add
  g_hook_state = 2;
  slow.join();
  graph::testing::set_step_hook(nullptr);
  std::vector<Edge> list = g.neighbors(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value, 1u);  // the stopped add, retried on top
  EXPECT_EQ(list[1].value, 2u);
  EXPECT_EQ(g.out_degree(0), 2u);
  expect_whole(dir.file("g"), g);
}

// Threads of several processes add to and remove from a few nodes; each
// removes only edges it added (every third), and must get their values.
TEST_P(Graphs, ProcessesAndThreadsAddAndRemoveOnFewNodes) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 600;
  constexpr uint32_t kNodes = 3;
  ScratchDir dir;
  const std::string path = dir.file("g");
  const uint64_t max_nodes = GetParam() + 2;  // 6 or 7: even and odd again
  {
    SharedGraph g = make(path, max_nodes, kProcesses * kThreads * kPerThread);
    for (uint32_t i = 0; i < kNodes; ++i) node(g);
  }
  auto value_of = [](int p, int t, uint32_t i) { return (uint64_t(p) << 40) | (uint64_t(t) << 32) | i; };
  const int good = qz::testing::run_forked(kProcesses, [&](int p) {
    auto attached = SharedGraph::open(path, max_nodes, kProcesses * kThreads * kPerThread);
    if (!attached) return false;
    SharedGraph& g = attached.value();
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::pair<uint32_t, uint32_t>> mine;  // (source, edge)
        for (uint32_t i = 0; i < kPerThread; ++i) {
          const uint32_t source = (i + static_cast<uint32_t>(t)) % kNodes;
          auto e = g.add_edge(source, (source + 1) % kNodes, value_of(p, t, i));
          if (!e) {
            ok = false;
            return;
          }
          mine.emplace_back(source, e.value());
          if (i % 3 == 2) {  // take out the one added two steps ago
            const auto [s, x] = mine[i - 2];
            auto r = g.remove_edge(s, x);
            if (!r || r.value() != value_of(p, t, i - 2)) ok = false;
            g.neighbors(s);  // a reader in the middle of it all
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  });
  EXPECT_EQ(good, kProcesses);

  SharedGraph g = make(path, max_nodes, kProcesses * kThreads * kPerThread);
  expect_whole(path, g);
  std::multiset<uint64_t> want;
  std::multiset<uint64_t> seen;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (uint32_t i = 0; i < kPerThread; ++i)
        if (i % 3 != 0 || i + 2 >= kPerThread) want.insert(value_of(p, t, i));
  for (uint32_t n = 0; n < kNodes; ++n)
    for (const Edge& e : g.neighbors(n)) {
      seen.insert(e.value);
      const uint32_t i = static_cast<uint32_t>(e.value);
      const uint32_t t = static_cast<uint32_t>(e.value >> 32) & 0xFF;
      EXPECT_EQ(n, (i + t) % kNodes);
    }
  EXPECT_EQ(seen, want);
}

// ---------------------------------------------------------------- killed writers

void die_at(int step) {
  if (step == g_hook_state.load()) ::kill(::getpid(), SIGKILL);
}

struct KillCase {
  const char* name;
  uint64_t nodes;
  int step;
  uint64_t leaked;  // edges a recovery cannot tell given back or not
};

class KilledWriters : public ::testing::TestWithParam<KillCase> {};

// A writer killed at each step: the next taker gets the lock well within the
// bound, finishes the change, and the lists hold.
TEST_P(KilledWriters, TheNextTakerFinishesTheChange) {
  const KillCase c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("g");
  SharedGraph g = make(path, c.nodes, 8);
  node(g);
  node(g);
  for (uint64_t v = 0; v < 4; ++v) edge(g, 0, 1, v);  // edges 3, 2, 1, 0 in list order
  const uint32_t victim = c.step == 1 ? 3 : 1;          // the head, or behind it
  g_hook_state = c.step;
  const pid_t child = ::fork();
  if (child == 0) {
    graph::testing::set_step_hook(&die_at);
    if (c.step == 4) (void)g.add_edge(0, 1, 99);
    else (void)g.remove_edge(0, victim);
    ::_exit(3);  // the hook did not fire
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped at step " << c.step;

  EXPECT_EQ(remove(g, 0, 0), 0u);  // takes over the dead writer's lock
  std::vector<uint64_t> values;
  for (const Edge& e : g.neighbors(0)) values.push_back(e.value);
  if (c.step == 4) {
    EXPECT_EQ(values, (std::vector<uint64_t>{3, 2, 1}));  // the unlinked add was given back
  } else {
    std::vector<uint64_t> want{3, 2, 1};
    want.erase(std::find(want.begin(), want.end(), uint64_t{victim}));
    EXPECT_EQ(values, want);
  }
  expect_whole(path, g, c.leaked);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledWriters,
    ::testing::Values(KillCase{"HeadFound", 4, 1, 0}, KillCase{"HeadFoundOdd", 5, 1, 0},
                      KillCase{"Unlinked", 4, 2, 0}, KillCase{"UnlinkedOdd", 5, 2, 0},
                      KillCase{"GivingBack", 4, 3, 1}, KillCase{"AddingUnderTheLock", 5, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A live holder that keeps the lock: a remove, and an add where adds take
// the lock, end after the bound with IoError(TimedOut) and change nothing.
std::atomic<bool> g_release{false};

void hold_at_unlink(int step) {
  if (step != 1) return;
  g_hook_state = 1;
  while (!g_release.load()) qz::testing::idle_for_peer();
}

TEST(GraphConcurrency, ALiveHolderPastTheBoundIsTimedOut) {
  ScratchDir dir;
  SharedGraph g = make(dir.file("g"), 5, 8);
  node(g);
  edge(g, 0, 0, 1);
  edge(g, 0, 0, 2);
  g_hook_state = 0;
  g_release = false;
  graph::testing::set_step_hook(&hold_at_unlink);
  std::thread holder([&] { EXPECT_EQ(remove(g, 0, 1), 2u); });
  while (g_hook_state.load() != 1) qz::testing::idle_for_peer();
  graph::testing::set_step_hook(nullptr);
  auto r = g.remove_edge(0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed_form(r.error()), "IoError(TimedOut)");
  auto a = g.add_edge(0, 0, 3);
  ASSERT_FALSE(a);
  EXPECT_EQ(printed_form(a.error()), "IoError(TimedOut)");
  g_release = true;
  holder.join();
  EXPECT_EQ(g.neighbors(0), (std::vector<Edge>{{0, 0, 1}}));
  expect_whole(dir.file("g"), g);
}

// Another kind's file that a racing constructor links in at one of the
// graph's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(GraphFiles, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  EXPECT_EQ(testing::answers_with_another_kind_at(
                {{"g.nodes.bin", 1}, {"g.edges.bin", 2}},
                [](const ScratchDir& dir) { return SharedGraph::create_or_attach(dir.file("g"), 8, 8); }),
            (std::vector<std::string>{"Region(LayoutMismatch)", "Region(LayoutMismatch)"}));
}

}  // namespace
}  // namespace qz
