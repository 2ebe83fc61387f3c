// The shared list: node layout, both ends, remove and its refusals, damaged
// links, the lock (a live holder, a dead one, half-done changes), and
// processes and threads changing one list while one of them is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/regions/shared_list.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using Layout = SharedList::Layout;

const LinkedListError kInvalidHandle{LinkedListError::InvalidHandle};
const LinkedListError kInvalidPtr{RegionError::InvalidPtr};

SharedList make(const std::string& path, uint64_t capacity, Layout layout = {8, 1, 0}) {
  auto l = SharedList::create_or_attach(path, capacity, layout);
  if (!l) ADD_FAILURE() << printed_form(l.error());
  return std::move(l).value();
}

std::string value(const std::string& s) { return s + std::string(8 - s.size(), '\0'); }

uint32_t push_back(SharedList& l, const std::string& v) {
  auto held = l.lock();
  auto r = l.push_back(held.value(), reinterpret_cast<const uint8_t*>(v.data()), v.size());
  EXPECT_TRUE(r) << printed_form(r.error());
  return r ? r.value() : 0;
}

uint32_t push_front(SharedList& l, const std::string& v) {
  auto held = l.lock();
  auto r = l.push_front(held.value(), reinterpret_cast<const uint8_t*>(v.data()), v.size());
  EXPECT_TRUE(r) << printed_form(r.error());
  return r ? r.value() : 0;
}

// "" when empty.
std::string pop(SharedList& l, bool back) {
  auto held = l.lock();
  std::string out(l.element_size(), '\0');
  auto r = back ? l.pop_back(held.value(), reinterpret_cast<uint8_t*>(out.data()), out.size())
                : l.pop_front(held.value(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  EXPECT_TRUE(r) << printed_form(r.error());
  return r && r.value() ? out : "";
}

Status<LinkedListError> remove(SharedList& l, uint64_t index) {
  auto held = l.lock();
  std::string out(l.element_size(), '\0');
  return l.remove(held.value(), index, reinterpret_cast<uint8_t*>(out.data()));
}

// The node indices front to back and back to front; a walk that meets a bad
// link or runs past the capacity ends with kEnd.
std::vector<uint32_t> walk(const SharedList& l, bool forward) {
  std::vector<uint32_t> out;
  uint32_t i = forward ? l.next_of(0) : l.prev_of(0);
  while (i != 0 && out.size() <= l.capacity()) {
    if (i >= l.capacity()) {
      out.push_back(SharedList::kEnd);
      break;
    }
    out.push_back(i);
    i = forward ? l.next_of(i) : l.prev_of(i);
  }
  return out;
}

void expect_consistent(SharedList& l) {
  auto f = walk(l, true);
  auto b = walk(l, false);
  std::reverse(b.begin(), b.end());
  EXPECT_EQ(f, b);
  EXPECT_EQ(f.size(), l.len());
}

uint32_t* link_word(SharedList& l, uint32_t index, bool next) {
  return reinterpret_cast<uint32_t*>(l.region().slot_at(index) + l.link_offset()) + (next ? 0 : 1);
}

// ---------------------------------------------------------------- layout

TEST(Layout, NodeGeometry) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 4, {10, 1, 0});
  EXPECT_EQ(l.link_offset(), 12u);
  EXPECT_EQ(l.region().alignment(), 4u);
  EXPECT_EQ(l.region().slot_size(), 20u);
  SharedList wide = make(dir.file("w"), 4, {10, 16, 0});
  EXPECT_EQ(wide.region().slot_size(), 32u);
}

TEST(Layout, Refusals) {
  ScratchDir dir;
  const LinkedListError mismatch(RegionError::LayoutMismatch);
  EXPECT_EQ(SharedList::create_or_attach(dir.file("l"), 1, {8, 1, 0}).error(), mismatch);
  EXPECT_EQ(SharedList::create_or_attach(dir.file("l"), 4, {0, 1, 0}).error(), mismatch);
  EXPECT_EQ(SharedList::create_or_attach(dir.file("l"), 4, {0xFFFFFFFF, 1, 0}).error(), mismatch);
  EXPECT_EQ(SharedList::create_or_attach(dir.file("l"), 4, {8, 6, 0}).error(), mismatch);
  EXPECT_EQ(printed_form(SharedList::open(dir.file("l"), 4, {8, 1, 0}).error()), "Region(IoError(NotFound))");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Layout, ARegionFileWithoutASentinel) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  const LinkedListError mismatch(RegionError::LayoutMismatch);
  {
    // The list's region layout for element size 8: slot size 16, alignment 4.
    auto r = SharedRegion::create_or_attach(path, 4, {16, 4, 0});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->allocate().value(), 0u);
    ASSERT_EQ(r->allocate().value(), 1u);
    ASSERT_TRUE(r->free(0));
    ASSERT_TRUE(r->free(1));  // the next slot out is 1, not 0
  }
  EXPECT_EQ(SharedList::open(path, 4, {8, 1, 0}).error(), mismatch);
  EXPECT_EQ(SharedList::create_or_attach(path, 4, {8, 1, 0}).error(), mismatch);
  auto r = SharedRegion::open_checked(path, 4, {16, 4, 0});
  EXPECT_EQ(r->live_count(), 0u);  // no slot was taken
}

// A list file of the previous release names no form in its header: it is
// a list by its anchor alone. Slot 0 handed out and kept, a lock word of 0
// or a process id (a holder that died included), ends naming slots handed
// out; anything else is some other pool of the same layout, refused and
// left as it was.
TEST(Layout, AFileWithNoFormIsAListByItsAnchor) {
  struct Case {
    const char* what;
    std::function<void(SharedList&)> change;
    bool a_list;
  };
  const Case cases[] = {
      {"as its builder left it", [](SharedList&) {}, true},
      {"with two nodes", [](SharedList& l) { push_back(l, value("a")), push_back(l, value("b")); }, true},
      {"locked by a holder that died",
       [](SharedList& l) {
         push_back(l, value("a"));
         shared_word(*reinterpret_cast<uint32_t*>(l.region().slot_at(0))).store(testing::gone_pid());
       },
       true},
      {"a lock word no process has", [](SharedList& l) { std::memset(l.region().slot_at(0), 0xF0, 4); }, false},
      {"an end past the slots handed out", [](SharedList& l) { *link_word(l, 0, true) = 2; }, false},
      {"its back past the pool", [](SharedList& l) { *link_word(l, 0, false) = 0x52525252; }, false},
      {"slot 0 given back", [](SharedList& l) { ASSERT_TRUE(l.region().free(0)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("l");
    {
      SharedList l = make(path, 4);
      c.change(l);
      shared_word(reinterpret_cast<SharedRegionHeader*>(l.region().base())->form).store(0);
    }
    const std::string before = testing::read_file(path);
    auto opened = SharedList::open(path, 4, {8, 1, 0});
    auto made = SharedList::create_or_attach(path, 4, {8, 1, 0});
    ASSERT_EQ(opened.ok(), c.a_list);
    ASSERT_EQ(made.ok(), c.a_list);
    if (!c.a_list) {
      EXPECT_EQ(opened.error(), LinkedListError(RegionError::LayoutMismatch));
      EXPECT_EQ(made.error(), LinkedListError(RegionError::LayoutMismatch));
      EXPECT_EQ(testing::read_file(path), before);
    }
  }
}

// ---------------------------------------------------------------- operations

TEST(Ops, BothEnds) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 8);
  EXPECT_EQ(pop(l, false), "");
  EXPECT_EQ(pop(l, true), "");
  EXPECT_EQ(push_back(l, value("a")), 1u);
  EXPECT_EQ(push_back(l, value("b")), 2u);
  EXPECT_EQ(push_front(l, value("c")), 3u);
  expect_consistent(l);
  EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(pop(l, false), value("c"));
  EXPECT_EQ(pop(l, true), value("b"));
  EXPECT_EQ(l.len(), 1u);
  EXPECT_EQ(pop(l, true), value("a"));
  EXPECT_EQ(l.next_of(0), 0u);
  EXPECT_EQ(l.prev_of(0), 0u);
  EXPECT_EQ(l.len(), 0u);
}

TEST(Ops, CapacityTwoHoldsOneElement) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 2);
  push_back(l, value("x"));
  auto held = l.lock();
  auto full = l.push_back(held.value(), reinterpret_cast<const uint8_t*>("yyyyyyyy"), 8);
  ASSERT_FALSE(full);
  EXPECT_EQ(printed_form(full.error()), "Region(Full)");
  auto wrong = l.push_front(held.value(), reinterpret_cast<const uint8_t*>("y"), 1);
  EXPECT_EQ(printed_form(wrong.error()), "Region(PayloadTooLarge)");
  uint8_t small[4];
  EXPECT_EQ(printed_form(l.pop_back(held.value(), small, 4).error()), "Region(PayloadTooLarge)");
}

TEST(Ops, RemoveUnlinksAnyNodeAndItsSlotIsReusedFirst) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 8);
  for (const char* v : {"a", "b", "c"}) push_back(l, value(v));
  ASSERT_TRUE(remove(l, 2));
  expect_consistent(l);
  EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(push_front(l, value("d")), 2u);
  ASSERT_TRUE(remove(l, 2));  // the front
  ASSERT_TRUE(remove(l, 3));  // the back
  expect_consistent(l);
  EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{1}));
}

TEST(Ops, MoveToFrontKeepsTheSlotAndRefusesWhatRemoveRefuses) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 8);
  for (const char* v : {"a", "b", "c", "d"}) push_back(l, value(v));
  ASSERT_TRUE(remove(l, 3));
  {
    auto held = l.lock();
    for (uint32_t n : {4u, 2u, 2u, 1u}) ASSERT_TRUE(l.move_to_front(held.value(), n)) << n;  // back, middle, front
    EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{1, 2, 4}));
    expect_consistent(l);
    for (uint64_t index : {uint64_t{0}, uint64_t{3}, uint64_t{8}}) {
      auto r = l.move_to_front(held.value(), index);
      ASSERT_FALSE(r) << index;
      EXPECT_EQ(r.error(), kInvalidHandle) << index;
    }
    *link_word(l, 1, false) = 7;  // the front's outward link names a node
    auto r = l.move_to_front(held.value(), 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidPtr);
    *link_word(l, 1, false) = 0;
  }
  EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{1, 2, 4}));
  expect_consistent(l);
  EXPECT_EQ(std::memcmp(l.get(4).value(), "d", 1), 0);
  EXPECT_EQ(l.region().live_count(), 4u);
}

TEST(Ops, AnIndexNotLinkedIsRefusedAndChangesNothing) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 8);
  for (const char* v : {"a", "b", "c"}) push_back(l, value(v));
  ASSERT_TRUE(remove(l, 2));
  for (uint64_t index : {uint64_t{0}, uint64_t{2}, uint64_t{5}, uint64_t{8}, uint64_t{SharedList::kEnd}}) {
    auto r = remove(l, index);
    ASSERT_FALSE(r) << index;
    EXPECT_EQ(r.error(), kInvalidHandle) << index;
  }
  EXPECT_EQ(l.get(0).error(), kInvalidHandle);
  EXPECT_EQ(l.get(8).error(), kInvalidHandle);
  EXPECT_EQ(std::memcmp(l.get(3).value(), "c", 1), 0);
  EXPECT_EQ(walk(l, true), (std::vector<uint32_t>{1, 3}));
  expect_consistent(l);
  EXPECT_EQ(l.region().live_count(), 3u);  // no slot went back twice
  EXPECT_EQ(push_back(l, value("e")), 2u);
  EXPECT_EQ(push_back(l, value("f")), 4u);
}

TEST(Ops, ASecondHandleSeesTheSameList) {
  ScratchDir dir;
  SharedList a = make(dir.file("l"), 8);
  push_back(a, value("kept"));
  SharedList b = make(dir.file("l"), 8);
  auto c = SharedList::open(dir.file("l"), 8, {8, 1, 0});
  ASSERT_TRUE(c);
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(pop(*c, false), value("kept"));
  EXPECT_EQ(a.len(), 0u);
}

// ---------------------------------------------------------------- damage

struct LinkDamage {
  const char* what;
  uint32_t node;
  bool next;
  uint32_t value;
};

class Damaged : public ::testing::TestWithParam<LinkDamage> {};

// A list 1 ⇄ 2 with one link overwritten: changes answer Region(InvalidPtr)
// or InvalidHandle and take no slot.
TEST_P(Damaged, ChangesRefuseAndLeakNothing) {
  ScratchDir dir;
  SharedList l = make(dir.file("l"), 8);
  push_back(l, value("a"));
  push_back(l, value("b"));
  const LinkDamage d = GetParam();
  shared_word(*link_word(l, d.node, d.next)).store(d.value);
  const uint64_t live = l.region().live_count();
  auto held = l.lock();
  ASSERT_TRUE(held);
  uint8_t out[8];
  auto b = l.push_back(held.value(), reinterpret_cast<const uint8_t*>("cccccccc"), 8);
  auto f = l.push_front(held.value(), reinterpret_cast<const uint8_t*>("dddddddd"), 8);
  auto pb = l.pop_back(held.value(), out, 8);
  auto pf = l.pop_front(held.value(), out, 8);
  auto r1 = l.remove(held.value(), 1, out);
  auto r2 = l.remove(held.value(), 2, out);
  const int failures = !b + !f + !pb + !pf + !r1 + !r2;
  EXPECT_GE(failures, 1) << d.what;
  for (auto* e : {b ? nullptr : &b.error(), f ? nullptr : &f.error()}) {
    if (e) {
      EXPECT_EQ(*e, kInvalidPtr) << d.what;
    }
  }
  EXPECT_LE(l.region().live_count(), live + (b ? 1 : 0) + (f ? 1 : 0)) << d.what;
}

INSTANTIATE_TEST_SUITE_P(
    Links, Damaged,
    ::testing::Values(LinkDamage{"back past the pool", 0, false, 99}, LinkDamage{"front is kEnd", 0, true, SharedList::kEnd},
                      LinkDamage{"a next past the pool", 1, true, 1000}, LinkDamage{"a prev past the pool", 2, false, 8},
                      LinkDamage{"back's next not 0", 2, true, 1}));

// ---------------------------------------------------------------- the lock

TEST(Lock, ALiveHolderIsWaitedFor) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  // The wait outlasts a child kept from running for a long while.
  auto made = SharedList::create_or_attach(path, 8, {8, 1, 0}, testing::kPeerBoundNs);
  ASSERT_TRUE(made);
  SharedList& l = made.value();
  // When the child took the lock (monotonic, the same clock in both).
  testing::SharedBlock<std::atomic<uint64_t>> held_since;
  const pid_t child = ::fork();
  if (child == 0) {
    SharedList mine = make(path, 8);
    auto held = mine.lock();
    held_since->store(platform::monotonic_ns());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(held ? 0 : 1);  // Held's destructor does not run; the word is cleared below
  }
  ASSERT_TRUE(testing::wait_till([&] { return held_since->load() != 0; })) << "the child never took the lock";
  EXPECT_FALSE(l.try_lock_briefly());
  // The child exits holding the lock; it is taken over once the child is reaped.
  std::thread reaper([child] {
    int status;
    ::waitpid(child, &status, 0);
  });
  auto held = l.lock();
  reaper.join();
  ASSERT_TRUE(held);
  EXPECT_GE(platform::monotonic_ns() - held_since->load(), 300'000'000u) << "taken while the child slept holding it";
}

TEST(Lock, TheWaitIsBounded) {
  ScratchDir dir;
  constexpr uint64_t kBoundNs = 40'000'000;
  auto made = SharedList::create_or_attach(dir.file("l"), 8, {8, 1, 0}, kBoundNs);
  ASSERT_TRUE(made);
  SharedList& l = made.value();
  auto first = l.lock();  // this process is alive: the second wait cannot take over
  ASSERT_TRUE(first);
  const uint64_t t0 = platform::monotonic_ns();
  auto second = l.lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(printed_form(second.error()), "IoError(TimedOut)");
  EXPECT_GE(platform::monotonic_ns() - t0, kBoundNs);
}

// A holder killed in the middle of a change: the next taker repairs.
struct HalfDone {
  const char* what;
  // Runs under the lock in the child, then the child dies holding it.
  void (*act)(SharedList&);
  std::vector<uint32_t> after;  // the list front to back once repaired
};

class DiesHolding : public ::testing::TestWithParam<HalfDone> {};

TEST_P(DiesHolding, TheNextHolderRepairsFromTheForwardChain) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  SharedList l = make(path, 8);
  for (const char* v : {"a", "b", "c"}) push_back(l, value(v));  // 1, 2, 3
  const HalfDone h = GetParam();
  const pid_t child = ::fork();
  if (child == 0) {
    SharedList mine = make(path, 8);
    auto held = mine.lock();
    h.act(mine);
    ::_exit(0);
  }
  int status;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(l.lock());  // taken over and repaired, then given back
  expect_consistent(l);
  EXPECT_EQ(walk(l, true), h.after) << h.what;
  EXPECT_EQ(l.region().live_count(), h.after.size() + 1) << h.what;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DiesHolding,
    ::testing::Values(
        HalfDone{"a slot taken, not linked", [](SharedList& l) { (void)l.region().allocate(); }, {1, 2, 3}},
        HalfDone{"linked forward, back end not moved",
                 [](SharedList& l) {
                   const uint32_t g = l.region().allocate().value();
                   shared_word(*link_word(l, g, true)).store(0);
                   shared_word(*link_word(l, g, false)).store(3);
                   shared_word(*link_word(l, 3, true)).store(g);
                 },
                 {1, 2, 3, 4}},
        HalfDone{"a pop that left the forward chain only",
                 [](SharedList& l) { shared_word(*link_word(l, 0, true)).store(2); },
                 {2, 3}},
        HalfDone{"a front push that set only the old front's prev",
                 [](SharedList& l) {
                   const uint32_t g = l.region().allocate().value();
                   shared_word(*link_word(l, 1, false)).store(g);
                 },
                 {1, 2, 3}}));

// A holder stopped after each of its stores, in every change and in the
// repair itself: the next taker leaves a list walked alike both ways, with
// the old or the new contents (or, for a move, without the moved node), a
// length equal to the nodes linked and every slot off the list back in the
// pool.
struct Change {
  const char* what;
  // Left by a holder that died before the stopped one takes the lock, or null.
  void (*left)(SharedList&);
  // Runs under the lock in the stopped holder.
  void (*change)(SharedList&, const SharedList::Held&);
  std::vector<std::vector<uint32_t>> outcomes;  // the list front to back
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.what; }

uint64_t g_stop_after = 0;
uint64_t g_stores = 0;
void stop_here() {
  if (++g_stores == g_stop_after) ::_exit(0);
}

// What each node of the fixture holds: 1, 2, 3 are a, b, c, a pushed node d.
std::string payload_of(uint32_t node) { return value(std::string(1, "?abcd"[std::min<uint32_t>(node, 4)])); }

void dies_holding(const std::string& path, void (*left)(SharedList&)) {
  const pid_t child = ::fork();
  if (child == 0) {
    SharedList mine = make(path, 8);
    auto held = mine.lock();
    left(mine);
    ::_exit(0);
  }
  int status;
  ::waitpid(child, &status, 0);
}

// For each store of c's change, from the first until a holder finishes it:
// the fixture list a, b, c (with what `c.left` leaves in it), a holder of it
// in a forked child stopped after that store, then check(list, finished),
// where finished says the change ended before the stop.
template <class Check>
void after_each_stop(const Change& c, Check&& check) {
  for (uint64_t stop = 1;; ++stop) {
    ASSERT_LT(stop, 100u) << c.what << ": never finished";
    SCOPED_TRACE(std::string(c.what) + ", stopped after store " + std::to_string(stop));
    ScratchDir dir;
    const std::string path = dir.file("l");
    SharedList l = make(path, 8);
    for (const char* v : {"a", "b", "c"}) push_back(l, value(v));  // 1, 2, 3
    if (c.left) dies_holding(path, c.left);
    const pid_t child = ::fork();
    if (child == 0) {
      SharedList mine = make(path, 8);
      g_stop_after = stop;
      g_stores = 0;
      list_testing::set_store_hook(&stop_here);
      auto held = mine.lock();
      if (held) c.change(mine, held.value());
      ::_exit(3);  // still holding: the next taker finds nothing to mend
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    check(l, finished);
    if (finished || ::testing::Test::HasFatalFailure()) return;
  }
}

class StopsAnywhere : public ::testing::TestWithParam<Change> {};

TEST_P(StopsAnywhere, TheNextHolderFindsAWholeList) {
  const Change c = GetParam();
  after_each_stop(c, [&](SharedList& l, bool finished) {
    ASSERT_TRUE(l.lock());  // taken over and repaired, then given back
    expect_consistent(l);
    const auto front_to_back = walk(l, true);
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), front_to_back), c.outcomes.end());
    if (finished) {
      EXPECT_EQ(front_to_back, c.outcomes.back());
    }
    for (uint32_t i : front_to_back) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.get(i).value()), 8), payload_of(i)) << "node " << i;
    }
    // The pool holds exactly the rest: pushes fill the list to its seven
    // elements, each in a slot of its own.
    std::set<uint32_t> nodes(front_to_back.begin(), front_to_back.end());
    while (true) {
      auto held = l.lock();
      auto pushed = l.push_back(held.value(), reinterpret_cast<const uint8_t*>(value("e").data()), 8);
      if (!pushed) {
        EXPECT_EQ(pushed.error(), LinkedListError(RegionError::Full));
        break;
      }
      EXPECT_TRUE(nodes.insert(pushed.value()).second) << "slot " << pushed.value() << " handed out twice";
    }
    EXPECT_EQ(nodes.size(), 7u);
    expect_consistent(l);
  });
}

// The length read first, before any caller has taken the stopped holder's
// lock, counts the nodes linked: it repairs the list as a taker would and
// gives the lock back, so the next taker finds it free.
TEST_P(StopsAnywhere, TheLengthReadFirstCountsTheNodesLinked) {
  const Change c = GetParam();
  after_each_stop(c, [&](SharedList& l, bool) {
    const uint64_t counted = l.len();
    const auto front_to_back = walk(l, true);
    EXPECT_EQ(counted, front_to_back.size());
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), front_to_back), c.outcomes.end());
    {
      auto held = l.lock();
      ASSERT_TRUE(held);
      EXPECT_FALSE(held->taken_over());
    }
    expect_consistent(l);
    uint64_t drained = 0;
    while (pop(l, drained % 2 == 0) != "") ++drained;
    EXPECT_EQ(counted, drained);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StopsAnywhere,
    ::testing::Values(
        Change{"push_back", nullptr,
               [](SharedList& l, const SharedList::Held& h) {
                 (void)l.push_back(h, reinterpret_cast<const uint8_t*>(value("d").data()), 8);
               },
               {{1, 2, 3}, {1, 2, 3, 4}}},
        Change{"push_front", nullptr,
               [](SharedList& l, const SharedList::Held& h) {
                 (void)l.push_front(h, reinterpret_cast<const uint8_t*>(value("d").data()), 8);
               },
               {{1, 2, 3}, {4, 1, 2, 3}}},
        Change{"pop_back", nullptr,
               [](SharedList& l, const SharedList::Held& h) {
                 uint8_t out[8];
                 (void)l.pop_back(h, out, sizeof out);
               },
               {{1, 2, 3}, {1, 2}}},
        Change{"pop_front", nullptr,
               [](SharedList& l, const SharedList::Held& h) {
                 uint8_t out[8];
                 (void)l.pop_front(h, out, sizeof out);
               },
               {{1, 2, 3}, {2, 3}}},
        Change{"remove of the middle node", nullptr,
               [](SharedList& l, const SharedList::Held& h) {
                 uint8_t out[8];
                 (void)l.remove(h, 2, out);
               },
               {{1, 2, 3}, {1, 3}}},
        Change{"move_to_front of the back node", nullptr,
               [](SharedList& l, const SharedList::Held& h) { (void)l.move_to_front(h, 3); },
               {{1, 2, 3}, {1, 2}, {3, 1, 2}}},
        Change{"a repair of a half-done front push",
               [](SharedList& l) {
                 const uint32_t g = l.region().allocate().value();
                 shared_word(*link_word(l, 1, false)).store(g);
               },
               [](SharedList&, const SharedList::Held&) {}, {{1, 2, 3}}},
        Change{"a repair of a back push linked forward only",
               [](SharedList& l) {
                 const uint32_t g = l.region().allocate().value();
                 std::memcpy(l.region().slot_at(g), value("d").data(), 8);
                 shared_word(*link_word(l, g, true)).store(0);
                 shared_word(*link_word(l, g, false)).store(3);
                 shared_word(*link_word(l, 3, true)).store(g);
               },
               [](SharedList&, const SharedList::Held&) {}, {{1, 2, 3, 4}}}));

// ---------------------------------------------------------------- races

// Elements carry their writer, a sequence number and a check word, so a torn
// or repeated element shows.
struct Element {
  uint64_t writer, seq, check;
};
constexpr uint64_t kCheck = 0x9E3779B97F4A7C15ull;

// Lists and Regions of one geometry built at one path by several processes
// at once: one kind makes the file, every opener of that kind attaches to
// it, every opener of the other is refused, and what the winners put in is
// all there.
TEST(Race, AListAndARegionBuildingOnePathKeepApart) {
  constexpr int kProcesses = 8;
  const Layout list_layout{16, 1, 0};                                       // slots of 24 bytes, alignment 4
  const SharedRegion::Layout pool{24, 4, 0, SharedRegion::kPoolForm, true};  // a Region of that geometry
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    const std::string path = dir.file("p");
    auto a_list = [&](int i) { return (i + round) % 2 == 0; };
    // 0: in, 2: refused as another kind's file.
    const std::vector<int> statuses = testing::race_forked(kProcesses, [&](int i) {
      const std::string item(16, static_cast<char>('a' + i));
      if (a_list(i)) {
        auto l = SharedList::create_or_attach(path, 8, list_layout);
        if (!l) return l.error() == LinkedListError(RegionError::LayoutMismatch) ? 2 : 1;
        auto held = l->lock();
        return held && l->push_back(*held, reinterpret_cast<const uint8_t*>(item.data()), 16) ? 0 : 1;
      }
      auto r = SharedRegion::create_or_attach(path, 8, pool);
      if (!r) return r.error() == RegionError(RegionError::LayoutMismatch) ? 2 : 1;
      auto slot = r->allocate();
      if (!slot) return 1;
      std::memcpy(r->slot_at(*slot), item.data(), 16);
      return 0;
    });
    int lists_in = 0, regions_in = 0, refused = 0;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(statuses[i] == 0 || statuses[i] == 2) << "process " << i;
      if (statuses[i] == 2) {
        ++refused;
      } else {
        ++(a_list(i) ? lists_in : regions_in);
      }
    }
    EXPECT_EQ(refused, kProcesses / 2) << "one kind was refused whole";
    if (lists_in > 0) {
      EXPECT_EQ(regions_in, 0);
      auto l = SharedList::open(path, 8, list_layout);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->region().form(), SharedRegion::kListForm);
      EXPECT_EQ(l->len(), uint64_t(lists_in));
      EXPECT_EQ(SharedRegion::open_checked(path, 8, pool).error(), RegionError(RegionError::LayoutMismatch));
    } else {
      auto r = SharedRegion::open_checked(path, 8, pool);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->form(), SharedRegion::kPoolForm);
      EXPECT_EQ(r->live_count(), uint64_t(regions_in));
      EXPECT_EQ(SharedList::open(path, 8, list_layout).error(), LinkedListError(RegionError::LayoutMismatch));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"p"});
  }
}

TEST(Race, ProcessesAndThreadsWithOneKilledLeaveAWholeList) {
  ScratchDir dir;
  const std::string path = dir.file("l");
  constexpr int kProcesses = 4, kThreads = 4, kRounds = 3000;
  constexpr uint64_t kCapacity = 256;
  const Layout layout{sizeof(Element), 8, 0};
  // Twenty threads share two processors: a holder may be kept from running
  // for seconds, and every wait for the lock outlasts that.
  auto made = SharedList::create_or_attach(path, kCapacity, layout, testing::kPeerBoundNs);
  ASSERT_TRUE(made);
  SharedList& l = made.value();
  testing::SharedBlock<std::atomic<int>> started;

  auto body = [&](int p, int rounds) {
    auto mine = SharedList::create_or_attach(path, kCapacity, layout, testing::kPeerBoundNs);
    if (!mine) return false;
    std::atomic<bool> clean{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t writer = (uint64_t(p) << 8) | uint64_t(t);
        for (int i = 0; rounds < 0 || i < rounds; ++i) {
          if (i == 50) started->fetch_add(1);
          auto held = mine->lock();
          if (!held) {
            clean = false;
            return;
          }
          if (i % 3 != 2) {
            Element e{writer, uint64_t(i), writer ^ uint64_t(i) ^ kCheck};
            auto r = (i & 1) ? mine->push_front(held.value(), reinterpret_cast<uint8_t*>(&e), sizeof e)
                             : mine->push_back(held.value(), reinterpret_cast<uint8_t*>(&e), sizeof e);
            if (!r && r.error() != LinkedListError(RegionError::Full)) clean = false;
          } else {
            Element e{};
            auto r = (i & 4) ? mine->pop_front(held.value(), reinterpret_cast<uint8_t*>(&e), sizeof e)
                             : mine->pop_back(held.value(), reinterpret_cast<uint8_t*>(&e), sizeof e);
            if (!r || (r.value() && e.check != (e.writer ^ e.seq ^ kCheck))) clean = false;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return clean.load();
  };

  const pid_t doomed = ::fork();
  if (doomed == 0) {
    body(kProcesses, -1);
    ::_exit(1);
  }
  const bool running = testing::wait_till([&] { return started->load() == kThreads; });
  if (!running) {
    ::kill(doomed, SIGKILL);
    ::waitpid(doomed, nullptr, 0);
  }
  ASSERT_TRUE(running) << "the doomed process's threads never got going";
  // Forked from this (single) thread, so each child starts threads of its own.
  std::vector<pid_t> survivors;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(p, kRounds) ? 0 : 1);
    survivors.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::kill(doomed, SIGKILL), 0);
  int status;
  ::waitpid(doomed, &status, 0);
  for (pid_t pid : survivors) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  ASSERT_TRUE(l.lock());  // taken over and repaired, then given back
  expect_consistent(l);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (uint32_t i : walk(l, true)) {
    ASSERT_LT(i, kCapacity);
    Element e;
    std::memcpy(&e, l.get(i).value(), sizeof e);
    EXPECT_EQ(e.check, e.writer ^ e.seq ^ kCheck);
    EXPECT_TRUE(seen.insert({e.writer, e.seq}).second);
  }
  // Nothing live is off the list (a repair gave back what the dead left).
  EXPECT_EQ(l.region().live_count(), seen.size() + 1);
}

}  // namespace
}  // namespace qz
