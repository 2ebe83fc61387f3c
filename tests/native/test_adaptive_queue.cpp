// The adaptive queue engine: framing in both stores, moves between them
// without loss, the traffic decision, the files and their damage, the locks
// that keep one pusher and one ring reader at a time (and their takeover from
// dead holders), removal by the last holder, and races between threads and
// forked processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/adaptive_queue/adaptive_queue.h"
#include "test_support.h"

namespace qz {
namespace {

using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Q = AdaptiveQueue;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Q> make(const std::string& path, uint64_t capacity = 8, uint64_t readers = 1,
                        QueueOrdering ordering = QueueOrdering::PerProducer,
                        std::optional<double> auto_order = std::nullopt) {
  auto q = Q::open(path, Q::Options{capacity, readers, ordering, auto_order});
  if (!q) {
    ADD_FAILURE() << (q.error().refusal ? q.error().refusal->text : q.error().error.display());
    return nullptr;
  }
  return std::move(q).value();
}

std::string open_error(const std::string& path, uint64_t capacity = 8) {
  auto q = Q::open(path, Q::Options{capacity, 1, QueueOrdering::PerProducer, std::nullopt});
  if (q) return "opened";
  return q.error().refusal ? "refused: " + q.error().refusal->text : q.error().error.display();
}

bool send(Q& q, const std::string& s) {
  auto r = q.try_send(reinterpret_cast<const uint8_t*>(s.data()), s.size(), Q::Wait::Block);
  EXPECT_TRUE(r) << r.error().display();
  return r && *r == Q::Sent::In;
}

// A batch as send_many gives it: frames, all waited in, counted once.
void send_batch(Q& q, const std::vector<std::string>& items) {
  std::vector<uint8_t> frames(items.size() * Q::kFrameSize, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto n = static_cast<uint32_t>(items[i].size());
    std::memcpy(&frames[i * Q::kFrameSize], &n, 4);
    std::memcpy(&frames[i * Q::kFrameSize + 4], items[i].data(), n);
  }
  ASSERT_TRUE(q.send_frames_waiting(frames.data(), items.size(), 0));
  q.note_batch(items.size());
}

std::optional<std::string> recv(Q& q) {
  QueueItem item;
  auto r = q.try_recv(item, Q::Wait::Block);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return std::nullopt;
  }
  if (*r != Q::Got::Item) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(item.data), item.length);
}

std::string recv_error(Q& q) {
  QueueItem item;
  auto r = q.try_recv(item, Q::Wait::Block);
  return r ? std::string("no error") : r.error().display();
}

std::vector<std::string> drain(Q& q) {
  std::vector<std::string> out;
  for (int idle = 0; idle < 100;) {
    if (auto s = recv(q)) {
      out.push_back(*s);
      idle = 0;
    } else {
      ++idle;
    }
  }
  return out;
}

void write_u32(const std::string& path, size_t offset, uint32_t v) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(&v), 4);
}

std::optional<QueueShape> decided(Q& q) {
  auto r = q.maybe_change_shape();
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return std::nullopt;
  }
  return *r;
}

// A process id no process has: a child that has exited and been reaped.
uint64_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint64_t>(pid);
}

// ---------------------------------------------------------------- surface

TEST(AdaptiveQueue, FreshQueueReadings) {
  ScratchDir dir;
  auto q = make(dir.file("q"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->shape(), QueueShape::Ring);
  EXPECT_EQ(q->shape_generation(), 0u);
  EXPECT_EQ(q->traffic(), (std::pair<uint64_t, double>{1, 0.0}));
  EXPECT_EQ(q->ordering(), QueueOrdering::PerProducer);
  EXPECT_EQ(q->inversions(), 0u);
  EXPECT_EQ(queue_shape_name(QueueShape::WorkStealing), "work_stealing");
}

TEST(AdaptiveQueue, Refusals) {
  EXPECT_EQ(Q::refuse_counts(0, 1)->text, "a queue needs at least one sender and one reader");
  EXPECT_EQ(Q::refuse_counts(1, 0)->text, "a queue needs at least one sender and one reader");
  EXPECT_FALSE(Q::refuse_counts(1, 1));
  const std::string bad_rate = "auto_order is a number of inversions a second that is not negative";
  for (double r : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(Q::refuse_auto_order(r)->text, bad_rate) << r;
  }
  EXPECT_FALSE(Q::refuse_auto_order(-0.0));
  EXPECT_FALSE(Q::refuse_auto_order(std::nullopt));
  EXPECT_EQ(Q::refuse_item(53)->text, "a value here is at most 52 bytes, got 53");
  EXPECT_FALSE(Q::refuse_item(52));
  EXPECT_EQ(Q::parse_shape("deque").error().text, "unknown shape deque, expected ring or work_stealing");
  EXPECT_EQ(Q::parse_shape("work_stealing").value(), QueueShape::WorkStealing);
}

TEST(AdaptiveQueue, ItemsComeBackWholeInEitherShapeAndFullIsAnAnswer) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 4);
  for (QueueShape shape : {QueueShape::Ring, QueueShape::WorkStealing}) {
    ASSERT_TRUE(q->change_shape_to(shape));
    const std::string longest(52, 'z');
    EXPECT_TRUE(send(*q, longest));
    EXPECT_TRUE(send(*q, ""));
    EXPECT_TRUE(send(*q, "abc"));
    EXPECT_TRUE(send(*q, "d"));
    EXPECT_FALSE(send(*q, "over")) << queue_shape_name(shape);
    EXPECT_EQ(recv(*q), longest);
    EXPECT_EQ(recv(*q), "");
    EXPECT_EQ(recv(*q), "abc");
    EXPECT_EQ(recv(*q), "d");
    EXPECT_EQ(recv(*q), std::nullopt);
    auto big = q->try_send(reinterpret_cast<const uint8_t*>(longest.data()), 53, Q::Wait::Block);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), TransportError::payload_too_large());
  }
}

TEST(AdaptiveQueue, AMoveKeepsWhatIsQueuedAndOlderStoreDrainsFirst) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 16);
  EXPECT_TRUE(send(*q, "r1"));
  EXPECT_TRUE(send(*q, "r2"));
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  EXPECT_EQ(q->shape_generation(), 1u);
  EXPECT_TRUE(send(*q, "d1"));
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));  // already there: no step
  EXPECT_EQ(q->shape_generation(), 1u);
  // Current store deque: the ring (not current) first.
  EXPECT_EQ(recv(*q), "r1");
  // r2, older than d1, is still in the ring: going back would put r3 beside it.
  auto back = q->change_shape_to(QueueShape::Ring);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(), "transport: StaleBacklog");
  EXPECT_EQ(q->shape_generation(), 1u);
  EXPECT_EQ(q->shape(), QueueShape::WorkStealing);
  EXPECT_EQ(recv(*q), "r2");
  ASSERT_TRUE(q->change_shape_to(QueueShape::Ring));
  EXPECT_EQ(q->shape_generation(), 2u);
  EXPECT_TRUE(send(*q, "r3"));
  // Current store ring: the deque first, in one run as in single receives.
  QueueItem run[8];
  Q::Taken t = q->try_recv_many(run, 8, Q::Wait::Try);
  ASSERT_FALSE(t.error);
  ASSERT_EQ(t.taken, 2u);
  EXPECT_EQ(t.last, Q::Got::Item);
  std::vector<std::string> got;
  for (size_t i = 0; i < t.taken; ++i) got.emplace_back(reinterpret_cast<const char*>(run[i].data), run[i].length);
  EXPECT_EQ(got, (std::vector<std::string>{"d1", "r3"}));
  auto wrong = q->switch_shape(TransportFamily::shared_hash_map());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "wrong family: wanted SharedRing or SharedDeque, got SharedHashMap");
  EXPECT_EQ(q->shape_generation(), 2u);
}

// ---------------------------------------------------------------- traffic

// A send that has read the shape, or a receive between its two stores,
// holds a move off until it is over: the send's item lands in the store it
// read before the move ends (received before what is sent after the move),
// and the receive never runs across a move.
std::atomic<int> g_held{0};
std::atomic<int> g_release{0};
thread_local bool t_hold = false;
void hold_here() {
  if (!t_hold) return;
  t_hold = false;
  g_held.store(1);
  while (g_release.load() == 0) platform::yield_processor();
}

TEST(AdaptiveQueue, AMoveWaitsForTheSendOrReceiveUnderWay) {
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "a send" : "a receive");
    ScratchDir dir;
    auto q = make(dir.file("q"), 16);
    g_held.store(0);
    g_release.store(0);
    queue_testing::set_pause_hook(&hold_here);
    EXPECT_TRUE(send(*q, "a0"));
    std::thread inside([&] {
      t_hold = true;
      if (sending) {
        EXPECT_TRUE(send(*q, "a1"));
      } else {
        EXPECT_EQ(recv(*q), "a0");
      }
    });
    ASSERT_TRUE(qz::testing::wait_till([] { return g_held.load() == 1; }));
    std::atomic<bool> moved{false};
    std::thread mover([&] {
      EXPECT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
      moved.store(true);
    });
    // A move that did not wait would be over long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(moved.load()) << "the move ended while one was under way";
    g_release.store(1);
    inside.join();
    mover.join();
    queue_testing::set_pause_hook(nullptr);
    EXPECT_EQ(q->shape(), QueueShape::WorkStealing);
    EXPECT_TRUE(send(*q, "a2"));
    std::vector<std::string> got;
    while (auto item = recv(*q)) got.push_back(*item);
    EXPECT_EQ(got, sending ? (std::vector<std::string>{"a0", "a1", "a2"}) : (std::vector<std::string>{"a2"}));
  }
}

TEST(AdaptiveQueue, SizeClassBitsAreFourBitsOfTheLeadingZeroCount) {
  for (uint64_t n : {1ull, 2ull, 10ull, 2047ull, 1ull << 40}) {
    const uint64_t bits = Q::size_class_bits(n);
    EXPECT_GE(std::popcount(bits), 1);
    EXPECT_LE(std::popcount(bits), 4);
  }
  EXPECT_EQ(Q::size_class_bits(8), Q::size_class_bits(15));  // one class
  EXPECT_NE(Q::size_class_bits(8), Q::size_class_bits(16));
}

TEST(AdaptiveQueue, FewSendsDecideNothing) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 64);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(send(*q, "x"));
  EXPECT_EQ(decided(*q), std::nullopt);
  ASSERT_TRUE(send(*q, "x"));
  EXPECT_EQ(decided(*q), std::nullopt);  // singles only, no batch class seen: stays
  EXPECT_EQ(q->shape_generation(), 0u);
}

TEST(AdaptiveQueue, BatchesMoveToTheDequeAndSinglesBack) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 128);
  ASSERT_TRUE(send(*q, "before"));
  std::vector<std::string> ten(10, "b");
  for (int i = 0; i < 8; ++i) send_batch(*q, ten);
  EXPECT_EQ(q->traffic().first, 10u);
  EXPECT_NEAR(q->traffic().second, 8.0 / 9.0, 1e-12);
  EXPECT_EQ(decided(*q), QueueShape::WorkStealing);
  EXPECT_EQ(q->shape_generation(), 1u);
  EXPECT_EQ(decided(*q), std::nullopt);  // one reader, already there
  ASSERT_TRUE(send(*q, "after"));
  EXPECT_EQ(recv(*q), "before");

  // Singles in the deque shape with no batch: back to the ring.
  auto fresh = make(dir.file("s"), 64);
  ASSERT_TRUE(fresh->change_shape_to(QueueShape::WorkStealing));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(*fresh, "s"));
  EXPECT_EQ(decided(*fresh), QueueShape::Ring);
  EXPECT_EQ(fresh->shape_generation(), 2u);
}

TEST(AdaptiveQueue, SeveralReadersReportTheDequeShapeWithoutAStep) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 128, 3);
  for (int i = 0; i < 8; ++i) send_batch(*q, std::vector<std::string>(10, "b"));
  EXPECT_EQ(decided(*q), QueueShape::WorkStealing);
  EXPECT_EQ(decided(*q), QueueShape::WorkStealing);
  EXPECT_EQ(q->shape_generation(), 1u);
}

TEST(AdaptiveQueue, AutoOrderTurnsToGlobalFifoPastTheRate) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8, 1, QueueOrdering::PerProducer, 0.0);
  EXPECT_EQ(decided(*q), std::nullopt);
  EXPECT_EQ(q->ordering(), QueueOrdering::PerProducer);  // no inversion: rate 0 is not above 0
  shared_word(q->ring().ordering()->header().inversions).fetch_add(5);
  EXPECT_EQ(decided(*q), std::nullopt);
  EXPECT_EQ(q->ordering(), QueueOrdering::GlobalFifo);
  q->set_ordering(QueueOrdering::PerProducer);
  EXPECT_EQ(q->ordering(), QueueOrdering::PerProducer);
  // A damaged mode word.
  q->ring().ordering()->store_mode(static_cast<OrderingMode>(9));
  auto damaged = q->maybe_change_shape();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "transport: Other");
  ASSERT_TRUE(send(*q, "x"));
  EXPECT_EQ(recv_error(*q), "transport: Other");
}

// ---------------------------------------------------------------- files

TEST(AdaptiveQueue, AttachingKeepsTheShapeAndTheDequeItems) {
  ScratchDir dir;
  auto a = make(dir.file("q"), 8);
  ASSERT_TRUE(a->change_shape_to(QueueShape::WorkStealing));
  ASSERT_TRUE(send(*a, "kept"));
  auto b = make(dir.file("q"), 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->shape(), QueueShape::WorkStealing);
  EXPECT_EQ(b->shape_generation(), 1u);
  EXPECT_EQ(recv(*b), "kept");
  // Another capacity does not fit the live ring (met before the deque).
  EXPECT_EQ(open_error(dir.file("q"), 16), "io: ring: LayoutMismatch");
}

TEST(AdaptiveQueue, EachHandleSendsAsItsOwnProducerOverOneConsumer) {
  ScratchDir dir;
  auto a = make(dir.file("q"), 8);
  auto b = make(dir.file("q"), 8);
  EXPECT_NE(a->producer_id(), b->producer_id());
  EXPECT_EQ(a->ring().claimed_consumers(), (std::vector<uint16_t>{0}));
  ASSERT_TRUE(send(*a, "a"));
  ASSERT_TRUE(send(*b, "b"));
  EXPECT_EQ(a->ring().shape(), RingShape::Mpsc);
  std::multiset<std::string> got;
  for (auto& s : drain(*b)) got.insert(s);
  EXPECT_EQ(got, (std::multiset<std::string>{"a", "b"}));
}

TEST(AdaptiveQueue, OnlyTheLastHolderRemovesTheFiles) {
  ScratchDir dir;
  auto a = make(dir.file("q"), 8);
  auto b = make(dir.file("q"), 8);
  ASSERT_TRUE(send(*a, "one"));
  const uint64_t b_id = b->producer_id();
  b.reset();
  EXPECT_TRUE(std::filesystem::exists(dir.file("q.ctl.bin")));
  EXPECT_EQ(a->ring().directory().producer_pid(b_id), 0u);  // withdrawn
  ASSERT_TRUE(send(*a, "two"));
  EXPECT_EQ(drain(*a), (std::vector<std::string>{"one", "two"}));
  a.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(AdaptiveQueue, AHolderInAnotherProcessKeepsTheFiles) {
  ScratchDir dir;
  SharedBlock<std::atomic<int>> stage;
  const pid_t child = ::fork();
  if (child == 0) {
    auto q = Q::open(dir.file("q"), Q::Options{8, 1, QueueOrdering::PerProducer, std::nullopt});
    stage->store(q ? 1 : -1);
    while (stage->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::_exit(0);  // the handle is never dropped: the lock goes with the process
  }
  while (stage->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(stage->load(), 1);
  make(dir.file("q"), 8).reset();
  EXPECT_TRUE(std::filesystem::exists(dir.file("q.ctl.bin")));
  stage->store(2);
  int status = 0;
  ::waitpid(child, &status, 0);
  make(dir.file("q"), 8).reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(AdaptiveQueue, DamagedFiles) {
  ScratchDir dir;
  // A control cell of the wrong width.
  { auto c = TypedCellHeader::create_or_attach(dir.file("a.ctl.bin"), CellWidth::U64, 0); }
  EXPECT_EQ(open_error(dir.file("a")), "io: control: LayoutMismatch");
  // A generation cell of width 4.
  { auto c = TypedCellHeader::create_or_attach(dir.file("b.pingen.bin"), CellWidth::U32, 0); }
  EXPECT_EQ(open_error(dir.file("b")), "io: pingen: LayoutMismatch");
  // A deque of capacity 3.
  {
    auto q = make(dir.file("c"), 8);
    auto keep = make(dir.file("c"), 8);
    write_u32(dir.file("c.deque.bin"), 8, 3);
    q.reset();
    const uint32_t producers = keep->ring().directory().producers();
    EXPECT_EQ(open_error(dir.file("c"), 8), "io: deque: LayoutMismatch");
    EXPECT_EQ(keep->ring().directory().producers(), producers);  // refused before it took an id
  }
  // A bad capacity is refused before any file is made.
  EXPECT_EQ(open_error(dir.file("d"), 3), "refused: capacity must be pow2 >= 2");
  EXPECT_FALSE(std::filesystem::exists(dir.file("d.ctl.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("d.pingen.bin")));
}

TEST(AdaptiveQueue, DamagedValuesInUse) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  auto peer = make(dir.file("q"), 8);
  // Control value 7.
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  write_u32(dir.file("q.ctl.bin"), 8, 7);
  auto sent = q->try_send(reinterpret_cast<const uint8_t*>("x"), 1, Q::Wait::Block);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "transport: Other");
  EXPECT_EQ(recv_error(*q), "transport: Other");
  EXPECT_EQ(q->shape(), QueueShape::Ring);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  // A deque frame whose length word says 200: consumed, not an item.
  ASSERT_TRUE(send(*q, "x"));
  write_u32(dir.file("q.deque.bin"), 64, 200);
  EXPECT_EQ(recv_error(*q), "marshal: InvalidEncoding");
  EXPECT_EQ(recv(*q), std::nullopt);
}

// ---------------------------------------------------------------- locks

TEST(AdaptiveQueue, LocksOfDeadHoldersAreTakenOver) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  q->deque().spare_word().store(dead_pid());
  ASSERT_TRUE(send(*q, "pushed"));
  EXPECT_EQ(q->deque().spare_word().load(), 0u);
  ASSERT_TRUE(q->change_shape_to(QueueShape::Ring));
  ASSERT_TRUE(send(*q, "ring"));
  auto recv_word = TypedCellHeader::open(dir.file("q.recv.bin"), CellWidth::U64, Q::kOwner);
  ASSERT_TRUE(recv_word);
  recv_word->u64().store(dead_pid());
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"pushed", "ring"}));
  EXPECT_EQ(recv_word->u64().load(), 0u);
}

TEST(AdaptiveQueue, ALiveHolderMakesATryBusy) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  ASSERT_TRUE(send(*q, "x"));
  auto recv_word = TypedCellHeader::open(dir.file("q.recv.bin"), CellWidth::U64, Q::kOwner);
  recv_word->u64().store(static_cast<uint64_t>(::getpid()));
  QueueItem item;
  auto r = q->try_recv(item, Q::Wait::Try);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Q::Got::Busy);
  recv_word->u64().store(0);
  EXPECT_EQ(recv(*q), "x");
}

TEST(AdaptiveQueue, AnotherReceiversMergeLeaseReadsAsNothing) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8, 1, QueueOrdering::GlobalFifo);
  ASSERT_TRUE(send(*q, "x"));
  SharedBlock<std::atomic<int>> stop;
  const pid_t holder = ::fork();
  if (holder == 0) {
    while (stop->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::_exit(0);
  }
  shared_word(q->ring().ordering()->header().drainer_token).store(static_cast<uint64_t>(holder) << 32);
  QueueItem item;
  auto r = q->try_recv(item, Q::Wait::Block);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, Q::Got::Empty);
  stop->store(1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(recv(*q), "x");
}

// A process stopped inside its receive holds the receive lock; one stopped
// while it pushes, the push lock (its id left in the deque's lock word).
// Every other call that needs the lock waits for it at most its caller's
// deadline, or the queue's bound where the caller gives none, and then
// answers IoError(TimedOut) having done nothing: a timed call is never held
// for the queue's bound (a minute here), an untimed one is (100 ms here).
void stop_here() { ::raise(SIGSTOP); }

TEST(AdaptiveQueue, AStoppedLockHolderCostsACallItsOwnBound) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  auto with_bound = [&](uint64_t bound_ns) {
    Q::Options o{8, 1, QueueOrdering::PerProducer, std::nullopt};
    o.wait_bound_ns = bound_ns;
    auto q = Q::open(path, o);
    EXPECT_TRUE(q);
    return q ? std::move(q).value() : nullptr;
  };
  auto patient = with_bound(60'000'000'000ull);
  auto brief = with_bound(100'000'000ull);
  ASSERT_TRUE(patient && brief);
  ASSERT_TRUE(patient->change_shape_to(QueueShape::WorkStealing));
  ASSERT_TRUE(send(*patient, "a"));
  ASSERT_TRUE(send(*patient, "b"));
  const pid_t child = ::fork();
  if (child == 0) {
    auto mine = Q::open(path, Q::Options{8, 1, QueueOrdering::PerProducer, std::nullopt});
    if (!mine) ::_exit(1);
    queue_testing::set_pause_hook(&stop_here);
    QueueItem item;
    (void)(*mine)->try_recv(item, Q::Wait::Block);
    ::_exit(0);
  }
  testing::KilledAtEnd guard(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  // The push lock as a sender stopped while it pushes leaves it.
  patient->deque().spare_word().store(static_cast<uint64_t>(child));
  const std::string timed_out = "io: timed out";
  auto within_its_own_bound = [](auto&& call) {
    const auto start = Clock::now();
    auto answer = call();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "waited for the queue's bound";
    return answer;
  };
  const auto soon = [] { return deadline_after(WaitTime::from_ns(50'000'000)); };
  auto got = within_its_own_bound([&] { return patient->recv_for(soon()); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), timed_out);
  auto sent = within_its_own_bound([&] { return patient->send_for(reinterpret_cast<const uint8_t*>("m"), 1, soon()); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), timed_out);
  EXPECT_EQ(recv_error(*brief), timed_out);
  QueueItem run[4];
  Q::Taken t = brief->try_recv_many(run, 4, Q::Wait::Block);
  EXPECT_EQ(t.taken, 0u);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->display(), timed_out);
  auto pushed = brief->try_send(reinterpret_cast<const uint8_t*>("m"), 1, Q::Wait::Block);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), timed_out);
  auto moved = brief->change_shape_to(QueueShape::Ring);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), timed_out);
  // The holders go on (the receive takes the first item): the calls that
  // timed out took and added nothing.
  ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  patient->deque().spare_word().store(0);
  EXPECT_EQ(drain(*brief), (std::vector<std::string>{"b"}));
  EXPECT_EQ(patient->shape(), QueueShape::WorkStealing);
}

// With the locks held by a process at work, a timed receive and send end at
// their 20 ms deadline with nothing taken and nothing sent, not an error.
void timed_calls_end_at_their_deadline(Q& q) {
  const auto soon = [] { return deadline_after(WaitTime::from_ns(20'000'000)); };
  auto got = q.recv_for(soon());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(*got);
  auto sent = q.send_for(reinterpret_cast<const uint8_t*>("m"), 1, soon());
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_FALSE(*sent);
}

// A thread of this process holds the lock past a caller's deadline: it is
// at work, not stopped, and the timed call answers as its deadline does
// (nothing came, nothing went in) rather than with an error.
TEST(AdaptiveQueue, ALockThisProcessHoldsPastTheDeadlineIsTheDeadline) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  auto recv_word = TypedCellHeader::open(dir.file("q.recv.bin"), CellWidth::U64, Q::kOwner);
  ASSERT_TRUE(recv_word);
  recv_word->u64().store(static_cast<uint64_t>(::getpid()));
  q->deque().spare_word().store(static_cast<uint64_t>(::getpid()));
  timed_calls_end_at_their_deadline(*q);
  recv_word->u64().store(0);
  q->deque().spare_word().store(0);
  EXPECT_EQ(recv(*q), std::nullopt);
}

// The lock words a hook lets go of, as a thread of this process holding
// them would just as a timed wait for them ends.
struct LetGoAtTheDeadline {
  static inline std::atomic<uint64_t*> words[2] = {};
  static void hook() {
    for (auto& w : words)
      if (uint64_t* word = w.load()) std::atomic_ref<uint64_t>(*word).store(0);
  }
};

// A thread of this process lets the lock go just as a timed call's wait
// for it ends: the lock was at work, and the call answers as its deadline
// does (or goes on with the lock), never with an error.
TEST(AdaptiveQueue, ALockLetGoAsTheDeadlinePassesIsTheDeadline) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  auto recv_word = TypedCellHeader::open(dir.file("q.recv.bin"), CellWidth::U64, Q::kOwner);
  ASSERT_TRUE(recv_word);
  LetGoAtTheDeadline::words[0] = recv_word->u64_word();
  LetGoAtTheDeadline::words[1] = q->deque().spare_word_address();
  Q::lock_wait_ended.set(&LetGoAtTheDeadline::hook);
  const auto held = [&] {
    recv_word->u64().store(static_cast<uint64_t>(::getpid()));
    q->deque().spare_word().store(static_cast<uint64_t>(::getpid()));
  };
  const auto soon = [] { return deadline_after(WaitTime::from_ns(20'000'000)); };
  held();
  auto got = q->recv_for(soon());
  held();
  auto sent = q->send_for(reinterpret_cast<const uint8_t*>("m"), 1, soon());
  Q::lock_wait_ended.set(nullptr);
  LetGoAtTheDeadline::words[0] = nullptr;
  LetGoAtTheDeadline::words[1] = nullptr;
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(*got);
  ASSERT_TRUE(sent) << sent.error().display();
  recv_word->u64().store(0);
  q->deque().spare_word().store(0);
  EXPECT_EQ(recv(*q), *sent ? std::optional<std::string>("m") : std::nullopt);
}

// Another process holds the lock past a timed call's deadline: while it
// runs (a receiver busy with its items), the call answers as its deadline
// does; once it is stopped, it holds still, and the call raises.
TEST(AdaptiveQueue, ALockAnotherProcessHoldsAtWorkIsTheDeadlineAndStoppedIsAnError) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 8);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  testing::KilledAtEnd guard(child);
  auto recv_word = TypedCellHeader::open(dir.file("q.recv.bin"), CellWidth::U64, Q::kOwner);
  ASSERT_TRUE(recv_word);
  recv_word->u64().store(static_cast<uint64_t>(child));
  q->deque().spare_word().store(static_cast<uint64_t>(child));
  timed_calls_end_at_their_deadline(*q);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  const auto soon = [] { return deadline_after(WaitTime::from_ns(20'000'000)); };
  auto got = q->recv_for(soon());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "io: timed out");
  auto sent = q->send_for(reinterpret_cast<const uint8_t*>("m"), 1, soon());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "io: timed out");
  recv_word->u64().store(0);
  q->deque().spare_word().store(0);
  EXPECT_EQ(recv(*q), std::nullopt);
}

// ---------------------------------------------------------------- waits

// Queues at p and Rings at p.queue-ring made by several processes at once:
// one kind has the ring's files, every maker of that kind gets them, and
// every maker of the other is refused.
TEST(AdaptiveQueue, QueuesAndRingsRacingForTheQueuesRingKeepApart) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    const std::string path = dir.file("q");
    auto a_queue = [&](int i) { return (i + round) % 2 == 0; };
    // 0: in, 2: refused as another kind's.
    const std::vector<int> statuses = qz::testing::race_forked(kProcesses, [&](int i) {
      if (a_queue(i)) {
        auto q = Q::open(path, Q::Options{8, 1, QueueOrdering::PerProducer, std::nullopt});
        if (!q) return q.error().error.display() == "io: ring: LayoutMismatch" ? 2 : 1;
        (void)q->release();  // kept, as a killed holder's would be: the files stay
        return 0;
      }
      auto r = AdaptiveRing::create_files(path + ".queue-ring", 8, 1, 1);
      if (!r) return r.error().code == AdaptiveRingError::LayoutMismatch ? 2 : 1;
      return 0;
    });
    int queues_in = 0, rings_in = 0, refused = 0;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(statuses[i] == 0 || statuses[i] == 2) << "process " << i;
      if (statuses[i] == 2) {
        ++refused;
      } else {
        ++(a_queue(i) ? queues_in : rings_in);
      }
    }
    EXPECT_EQ(refused, kProcesses / 2) << "one kind was refused whole";
    if (queues_in > 0) {
      EXPECT_EQ(rings_in, 0);
      auto q = make(path);
      ASSERT_TRUE(q);
      ASSERT_TRUE(send(*q, "after"));
      EXPECT_EQ(recv(*q), "after");
      EXPECT_EQ(AdaptiveRing::open_files(path + ".queue-ring", 8, 1, 1).error().code, AdaptiveRingError::LayoutMismatch);
    } else {
      EXPECT_EQ(open_error(path), "io: ring: LayoutMismatch");
      EXPECT_TRUE(AdaptiveRing::open_files(path + ".queue-ring", 8, 1, 1));
    }
  }
}

TEST(AdaptiveQueue, TimedWaits) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 2);
  auto none = q->recv_for(deadline_after(WaitTime{}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(*q, "late");
  });
  auto got = q->recv_for(std::nullopt);
  late.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data), (*got)->length), "late");
  ASSERT_TRUE(send(*q, "1"));
  ASSERT_TRUE(send(*q, "2"));
  auto timed_out = q->send_for(reinterpret_cast<const uint8_t*>("3"), 1, deadline_after(WaitTime::from_ns(5'000'000)));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  // A full store: a batch waits for room a receiver makes.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 6;) {
      if (recv(*q)) ++i;
      else qz::testing::idle_for_peer();
    }
  });
  send_batch(*q, {"a", "b", "c", "d"});
  reader.join();
}

TEST(AdaptiveQueue, MoreWaitersThanWakerSlotsPollAndAllGetTheirItem) {
  ScratchDir dir;
  auto q = make(dir.file("q"), 64);
  constexpr int kWaiters = 40;  // the readers' table has 32 slots
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      auto r = q->recv_for(deadline_after(WaitTime{120, 0}));
      if (r && *r) woke.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(send(*q, "x"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

// ---------------------------------------------------------------- races

TEST(AdaptiveQueue, ThreadsThroughOneObjectExactlyOnce) {
  for (QueueShape shape : {QueueShape::Ring, QueueShape::WorkStealing}) {
    ScratchDir dir;
    auto q = make(dir.file("q"), 64);
    ASSERT_TRUE(q->change_shape_to(shape));
    constexpr int kSenders = 8, kReaders = 4, kEach = 2000;
    std::vector<std::atomic<uint8_t>> seen(kSenders * kEach);
    std::atomic<int> received{0}, duplicates{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (uint32_t i = 0; i < kEach;) {
          const uint32_t v = static_cast<uint32_t>(s * kEach) + i;
          auto r = q->try_send(reinterpret_cast<const uint8_t*>(&v), 4, Q::Wait::Block);
          if (r && *r == Q::Sent::In) ++i;
        }
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        while (received.load() < kSenders * kEach) {
          QueueItem item;
          auto got = q->try_recv(item, Q::Wait::Block);
          if (!got || *got != Q::Got::Item) continue;
          uint32_t v;
          std::memcpy(&v, item.data, 4);
          if (seen[v].fetch_add(1) != 0) duplicates.fetch_add(1);
          received.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(duplicates.load(), 0) << queue_shape_name(shape);
    EXPECT_EQ(received.load(), kSenders * kEach);
  }
}

// An item of the cross-process race: its sender and sequence number.
struct Stamp {
  uint32_t sender;
  uint32_t seq;
};

// Two sender processes, two receiver processes sharing the one consumer
// and a process that moves the shape every 2 ms, in both orderings.
// Two sender processes, two receivers and a switcher that moves the queue
// between its stores while items flow: every item arrives exactly once. The
// senders wait halfway until the queue has moved twice, so moves happen
// with items in both stores however the processes are scheduled; the clock
// only guards a hang. A process that fails says which it was and why.
//
// The push and receive locks wait a minute here, not the five seconds a live
// holder is given by default: a busy machine may keep a holder from running
// for seconds, and a receive that waited that long ends with an error, as it
// does when the holder is stopped. The race is about what arrives, not about
// how long the machine kept anyone waiting; a lock that stays held still ends
// its waiter well inside the hang guard.
TEST(AdaptiveQueue, SenderAndReceiverProcessesWithASwitcher) {
  constexpr uint32_t kEach = 20000;
  constexpr uint64_t kLockBoundNs = 60'000'000'000;
  constexpr int kRoles = 5;  // senders 0 and 1, the switcher, two receivers sharing the one consumer
  static const char* const kRoleNames[kRoles] = {"sender 0", "sender 1", "switcher", "receiver 3", "receiver 4"};
  struct Shared {
    std::atomic<int> senders_done{0};
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::atomic<uint32_t> received{0};
    std::atomic<uint8_t> seen[2 * kEach];
    char why[kRoles][200];
  };
  for (QueueOrdering ordering : {QueueOrdering::PerProducer, QueueOrdering::GlobalFifo}) {
    ScratchDir dir;
    const std::string path = dir.file("q");
    SharedBlock<Shared> shared;
    auto guard = make(path, 128, 1, ordering);  // keeps the files for the whole race
    const int good = run_forked(kRoles, [&](int role) {
      auto failed = [&](const std::string& why) {
        std::snprintf(shared->why[role], sizeof shared->why[role], "%s", why.c_str());
        return false;
      };
      auto q = Q::open(path, Q::Options{128, 1, ordering, std::nullopt, kLockBoundNs});
      if (!q) return failed("open: " + (q.error().refusal ? q.error().refusal->text : q.error().error.display()));
      auto& h = **q;
      shared->ready.fetch_add(1);
      if (!qz::testing::wait_till([&] { return shared->ready.load() == kRoles; })) return failed("never all ready");
      const auto hang = Clock::now() + std::chrono::seconds(120);
      if (role < 2) {
        for (uint32_t i = 0; i < kEach;) {
          if (Clock::now() > hang) return failed("sent " + std::to_string(i) + " before the hang guard");
          if (i == kEach / 2 && h.shape_generation() < 2) {
            qz::testing::idle_for_peer();
            continue;
          }
          const Stamp s{static_cast<uint32_t>(role), i};
          auto r = h.try_send(reinterpret_cast<const uint8_t*>(&s), sizeof s, Q::Wait::Block);
          if (!r) return failed("send " + std::to_string(i) + ": " + r.error().display());
          if (*r == Q::Sent::In) ++i;
          else qz::testing::idle_for_peer();
        }
        shared->senders_done.fetch_add(1);
        return true;
      }
      if (role == 2) {
        for (uint64_t moves = 0; shared->senders_done.load() < 2; ++moves) {
          if (Clock::now() > hang) return failed("moved " + std::to_string(moves) + " times before the hang guard");
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          const QueueShape next = h.shape() == QueueShape::Ring ? QueueShape::WorkStealing : QueueShape::Ring;
          // A store still holding items is entered once they are received.
          if (auto moved = h.change_shape_to(next);
              !moved && moved.error() != TransportError::transport(TransportErrorKind::StaleBacklog)) {
            return failed("move " + std::to_string(moves) + ": " + moved.error().display());
          }
        }
        return true;
      }
      // What this receiver takes of each sender comes in the order sent.
      uint32_t next_of[2] = {0, 0};
      while (shared->received.load() < 2 * kEach) {
        if (Clock::now() > hang) {
          return failed("received " + std::to_string(shared->received.load()) + " before the hang guard");
        }
        QueueItem item;
        auto got = h.try_recv(item, Q::Wait::Block);
        if (!got) {
          return failed("receive after " + std::to_string(shared->received.load()) + ": " + got.error().display());
        }
        if (*got != Q::Got::Item) {
          qz::testing::idle_for_peer();
          continue;
        }
        Stamp s;
        std::memcpy(&s, item.data, sizeof s);
        if (s.sender > 1 || s.seq >= kEach || shared->seen[s.sender * kEach + s.seq].fetch_add(1) != 0 ||
            s.seq < next_of[s.sender]) {
          shared->failures.fetch_add(1);
        }
        if (s.sender <= 1) next_of[s.sender] = s.seq + 1;
        shared->received.fetch_add(1);
      }
      return true;
    });
    std::string why;
    for (int role = 0; role < kRoles; ++role) {
      if (shared->why[role][0] != 0) why += std::string(" ") + kRoleNames[role] + ": " + shared->why[role] + ";";
    }
    EXPECT_EQ(good, kRoles) << queue_ordering_name(ordering) << why;
    EXPECT_EQ(shared->failures.load(), 0) << queue_ordering_name(ordering);
    EXPECT_GE(guard->shape_generation(), 2u);
  }
}

TEST(AdaptiveQueue, KilledPushersLeaveNoHeldLockAndNoDuplicate) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  auto q = make(path, 64);
  ASSERT_TRUE(q->change_shape_to(QueueShape::WorkStealing));
  std::set<uint64_t> got;
  uint64_t duplicates = 0;
  auto take_all = [&] {
    for (;;) {
      QueueItem item;
      auto r = q->try_recv(item, Q::Wait::Block);
      ASSERT_TRUE(r);
      if (*r != Q::Got::Item) break;
      uint64_t v;
      std::memcpy(&v, item.data, 8);
      if (!got.insert(v).second) ++duplicates;
    }
  };
  for (uint64_t round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto mine = Q::open(path, Q::Options{64, 1, QueueOrdering::PerProducer, std::nullopt});
      if (!mine) ::_exit(1);
      for (uint64_t i = 0;; ++i) {
        const uint64_t v = (round << 32) | i;
        auto r = (*mine)->try_send(reinterpret_cast<const uint8_t*>(&v), 8, Q::Wait::Block);
        if (!r) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    take_all();
    // The other senders go on: this one's push takes a dead holder's lock.
    const uint64_t mark = ~uint64_t{0} - round;
    ASSERT_TRUE(q->try_send(reinterpret_cast<const uint8_t*>(&mark), 8, Q::Wait::Block));
    take_all();
    EXPECT_TRUE(got.count(mark)) << round;
  }
  EXPECT_EQ(duplicates, 0u);
}

}  // namespace
}  // namespace qz
