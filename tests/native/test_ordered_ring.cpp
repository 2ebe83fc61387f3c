// Stamped rings: the ordering layer by locale and its attach check, the
// stamped send, the ordered receive in its three modes and the drainer lease.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/services/shm_file.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using E = AdaptiveRingError;
using Ring = Arc<AdaptiveRing>;

Ring stamped(Result<Arc<AdaptiveRing>, E>&& made, std::optional<StampKind> kind) {
  if (!made) {
    ADD_FAILURE() << printed_form(made.error());
    return {};
  }
  auto r = AdaptiveRing::add_ordering(std::move(made).value(), kind);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

Ring anon_stamped(StampKind kind = StampKind::Counter, uint64_t capacity = 8) {
  return stamped(AdaptiveRing::new_anon(capacity, 4, 4), kind);
}

Status<E> send(AdaptiveRing& r, uint64_t producer, const std::string& item) {
  return r.send(producer, reinterpret_cast<const uint8_t*>(item.data()), item.size());
}

struct Got {
  std::string item;  // up to the first zero byte
  uint64_t stamp;
};

Result<Got, E> recv(AdaptiveRing& r, uint64_t consumer) {
  uint8_t buf[64];
  auto d = r.recv_ordered(r.shape(), consumer, buf, sizeof buf);
  if (!d) return err(d.error());
  EXPECT_EQ(d->len, 56u);
  return Got{std::string(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), 56)),
             d->stamp};
}

// Registers two producers and one consumer: the ring is in the Mpsc shape.
void two_producers(AdaptiveRing& r) {
  ASSERT_TRUE(r.register_producer());
  ASSERT_TRUE(r.register_producer());
  ASSERT_TRUE(r.register_consumer());
  ASSERT_EQ(r.shape(), RingShape::Mpsc);
}

// ---------------------------------------------------------------- the layer

TEST(OrderingLayer, AnonWithNoKindAskedIsMonotonic) {
  auto r = stamped(AdaptiveRing::new_anon(8, 1, 1), std::nullopt);
  ASSERT_TRUE(r->stamped());
  EXPECT_EQ(r->ordering()->stamp_kind(), StampKind::Monotonic);
  EXPECT_EQ(r->ordering()->header().magic, OrderingLayer::kTag);
  // Adding it again answers the ring as it is.
  OrderingLayer* layer = r->ordering();
  auto again = AdaptiveRing::add_ordering(std::move(r), StampKind::Tsc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()->ordering(), layer);
}

TEST(OrderingLayer, FileLayerIsAttachedAndKeepsItsKind) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  auto first = stamped(AdaptiveRing::create_files(path, 8, 2, 1), StampKind::Counter);
  ASSERT_TRUE(std::filesystem::exists(path + ".ordering.bin"));
  shared_word(first->ordering()->header().stamp_counter).store(41);
  // A second create attaches: nothing is rewritten under a live peer.
  auto second = stamped(AdaptiveRing::create_files(path, 8, 2, 1), std::nullopt);
  EXPECT_EQ(second->ordering()->stamp_kind(), StampKind::Counter);
  EXPECT_EQ(second->ordering()->header().stamp_counter, 41u);
  auto opened = stamped(AdaptiveRing::open_files(path, 8, 2, 1), StampKind::Counter);
  EXPECT_EQ(opened->ordering()->stamp_kind(), StampKind::Counter);
  for (bool create : {true, false}) {
    auto ring = create ? AdaptiveRing::create_files(path, 8, 2, 1) : AdaptiveRing::open_files(path, 8, 2, 1);
    ASSERT_TRUE(ring);
    auto other = AdaptiveRing::add_ordering(std::move(ring).value(), StampKind::Tsc);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, E::LayoutMismatch);
  }
}

// Damaged ordering files: an error, never a crash.
TEST(OrderingLayer, DamagedFilesAreRefused) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  { stamped(AdaptiveRing::create_files(path, 8, 1, 1), StampKind::Counter); }
  const std::string file = path + ".ordering.bin";
  auto attach = [&] {
    auto ring = AdaptiveRing::open_files(path, 8, 1, 1);
    EXPECT_TRUE(ring);
    return AdaptiveRing::add_ordering(std::move(ring).value(), std::nullopt);
  };
  auto poke = [&](size_t offset, const void* bytes, size_t n) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(bytes, 1, n, f);
    std::fclose(f);
  };
  // A stamp kind of 3.
  const uint32_t three = 3;
  poke(12, &three, 4);
  ASSERT_FALSE(attach());
  EXPECT_EQ(attach().error().code, E::LayoutMismatch);
  const uint32_t counter = 1;
  poke(12, &counter, 4);
  ASSERT_TRUE(attach());
  // A mode of 7: the layer attaches, every ordered receive is refused.
  const uint32_t seven = 7;
  poke(8, &seven, 4);
  {
    auto r = attach();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.value()->register_consumer());
    uint8_t buf[64];
    auto got = r.value()->recv(0, buf, sizeof buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, E::LayoutMismatch);
  }
  // Another tag.
  const uint64_t other = 0x4F52445200000002;
  poke(0, &other, 8);
  EXPECT_EQ(attach().error().code, E::LayoutMismatch);
  // One byte short.
  std::filesystem::resize_file(file, OrderingLayer::kSize - 1);
  EXPECT_EQ(attach().error().code, E::LayoutMismatch);
}

// A shared-memory ring's layer: claimed and built by the first, attached by
// every later constructor with its kind.
TEST(OrderingLayer, SharedMemoryLayerIsClaimedOnceThenAttached) {
  testing::ShmName name("order");
  struct Cleanup {
    std::string logical;
    ~Cleanup() {
      (void)AdaptiveRing::remove_shm_by_name(logical, 8);
      ::shm_unlink(ShmFile::object_name(logical + "_ordering").c_str());
    }
  } cleanup{name.logical};
  auto first = stamped(AdaptiveRing::create_shm(name.logical, 8, 1, 1), StampKind::Counter);
  shared_word(first->ordering()->header().stamp_counter).store(9);
  auto second = stamped(AdaptiveRing::create_shm(name.logical, 8, 1, 1), std::nullopt);
  EXPECT_EQ(second->ordering()->stamp_kind(), StampKind::Counter);
  EXPECT_EQ(second->ordering()->header().stamp_counter, 9u);
  auto opened = AdaptiveRing::open_shm(name.logical, 8, 1, 1);
  ASSERT_TRUE(opened);
  auto other = AdaptiveRing::add_ordering(std::move(opened).value(), StampKind::Monotonic);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, E::LayoutMismatch);
  auto adopted = AdaptiveRing::open_shm(name.logical, 8, 1, 1);
  ASSERT_TRUE(adopted);
  auto with_layer = AdaptiveRing::adopt_ordering(std::move(adopted).value());
  ASSERT_TRUE(with_layer);
  EXPECT_EQ(with_layer.value()->ordering()->stamp_kind(), StampKind::Counter);
}

TEST(OrderingLayer, VyukovRingCannotBeStampedNorAStampedRingMorphThere) {
  auto plain = AdaptiveRing::new_anon(8, 1, 1);
  ASSERT_TRUE(plain);
  plain.value()->set_queue_ordering(QueueOrdering::GlobalFifo);
  auto refused = AdaptiveRing::add_ordering(std::move(plain).value(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E::LayoutMismatch);
  auto r = anon_stamped();
  auto morph = r->morph_to_shape(RingShape::Vyukov);
  ASSERT_FALSE(morph);
  EXPECT_EQ(morph.error().code, E::LayoutMismatch);
}

// ---------------------------------------------------------------- stamped send

TEST(StampedSend, ItemsOfAt56BytesWithRisingStamps) {
  for (StampKind kind : {StampKind::Tsc, StampKind::Counter, StampKind::Monotonic}) {
    auto r = anon_stamped(kind, 4);
    ASSERT_TRUE(r->register_producer());
    ASSERT_TRUE(r->register_consumer());
    EXPECT_EQ(send(*r, 0, std::string(57, 'x')).error().code, E::PayloadTooLarge);
    EXPECT_EQ(send(*r, 4096, "a").error().code, E::PayloadTooLarge);
    ASSERT_TRUE(send(*r, 0, std::string(56, 'y')));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*r, 0, "b"));
    // Full: the refused send still uses up its stamp.
    EXPECT_EQ(send(*r, 0, "c").error().code, E::Full);
    const uint64_t refused = r->ordering()->slot(0).published_stamp;
    uint64_t last = 0;
    auto first = recv(*r, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item, std::string(56, 'y'));
    last = first->stamp;
    while (auto g = recv(*r, 0)) {
      EXPECT_GT(g->stamp, last);
      last = g->stamp;
    }
    ASSERT_TRUE(send(*r, 0, "d"));
    auto after = recv(*r, 0);
    ASSERT_TRUE(after);
    EXPECT_GT(after->stamp, refused);
    // The plain receive answers the 56 bytes.
    ASSERT_TRUE(send(*r, 0, "e"));
    uint8_t buf[64];
    auto n = r->recv(0, buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value(), 56u);
    EXPECT_EQ(buf[0], 'e');
  }
}

TEST(StampedSend, CounterStampsAreUniqueAcrossProducers) {
  auto r = anon_stamped(StampKind::Counter);
  two_producers(*r);
  ASSERT_TRUE(send(*r, 0, "a"));
  ASSERT_TRUE(send(*r, 1, "b"));
  ASSERT_TRUE(send(*r, 0, "c"));
  std::set<uint64_t> stamps;
  while (auto g = recv(*r, 0)) stamps.insert(g->stamp);
  EXPECT_EQ(stamps, (std::set<uint64_t>{1, 2, 3}));
}

// ---------------------------------------------------------------- ordered receive

TEST(OrderedReceive, UnorderedCountsInversionsAndAModeChangeResetsThem) {
  auto r = anon_stamped(StampKind::Counter);
  two_producers(*r);
  // Lane 1's item is stamped first but lane 0 is read first.
  ASSERT_TRUE(send(*r, 1, "late"));
  ASSERT_TRUE(send(*r, 0, "early"));
  std::vector<std::string> order;
  while (auto g = recv(*r, 0)) order.push_back(g->item);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(r->ordering()->inversions(), order[0] == "early" ? 1u : 0u);
  const uint64_t before = r->ordering()->inversions();
  // A delivery with a smaller stamp right after a change of mode is no
  // inversion.
  shared_word(r->ordering()->slot(0).issued_stamp).store(0);
  ASSERT_TRUE(send(*r, 0, "x"));
  ASSERT_EQ(r->ordering()->raise_mode(OrderingMode::MergeByStamp), OrderingMode::MergeByStamp);
  ASSERT_TRUE(recv(*r, 0));
  EXPECT_EQ(r->ordering()->inversions(), before);
}

TEST(OrderedReceive, MergeByStampDeliversTheSmallestHeadFirst) {
  auto r = anon_stamped(StampKind::Counter);
  two_producers(*r);
  r->ordering()->store_mode(OrderingMode::MergeByStamp);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(*r, 1, "b" + std::to_string(i)));
    ASSERT_TRUE(send(*r, 0, "a" + std::to_string(i)));
  }
  std::vector<std::string> order;
  uint64_t last = 0;
  while (auto g = recv(*r, 0)) {
    EXPECT_GT(g->stamp, last);
    last = g->stamp;
    order.push_back(g->item);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b0", "a0", "b1", "a1", "b2", "a2"}));
  EXPECT_EQ(r->ordering()->inversions(), 0u);
}

TEST(OrderedReceive, SendInFlightAndQuietStrictProducerHoldTheMerge) {
  for (OrderingMode mode : {OrderingMode::MergeByStamp, OrderingMode::MergeStrict}) {
    auto r = anon_stamped(StampKind::Counter);
    two_producers(*r);
    r->ordering()->store_mode(mode);
    ASSERT_TRUE(send(*r, 0, "a"));  // stamp 1
    ASSERT_TRUE(send(*r, 0, "b"));  // stamp 2
    ASSERT_TRUE(recv(*r, 0));
    // Producer 1 issued stamp 1 and has not published it: mid-send.
    ProducerStampSlot& p1 = r->ordering()->slot(1);
    shared_word(p1.issued_stamp).store(1);
    EXPECT_EQ(recv(*r, 0).error().code, E::Empty);
    shared_word(p1.published_stamp).store(1);
    // Published below the head with an empty lane: strict waits for it.
    auto g = recv(*r, 0);
    if (mode == OrderingMode::MergeStrict) {
      ASSERT_FALSE(g);
      ASSERT_TRUE(send(*r, 1, "c"));
      g = recv(*r, 0);
    }
    ASSERT_TRUE(g);
    EXPECT_EQ(g->item, "b");
  }
}

TEST(OrderedReceive, ADeadProducerMidSendDoesNotHoldTheMerge) {
  ScratchDir dir;
  auto r = stamped(AdaptiveRing::create_files(dir.file("r"), 8, 2, 1), StampKind::Counter);
  ASSERT_TRUE(r->register_consumer());
  ASSERT_TRUE(r->register_producer());
  r->ordering()->store_mode(OrderingMode::MergeByStamp);
  // A child claims producer 1, issues a stamp and dies before publishing.
  pid_t child = fork();
  if (child == 0) {
    auto mine = AdaptiveRing::open_files(dir.file("r"), 8, 2, 1);
    if (!mine) _exit(2);
    auto stamped_child = AdaptiveRing::add_ordering(std::move(mine).value(), std::nullopt);
    if (!stamped_child || !stamped_child.value()->claim_producer_id(1)) _exit(3);
    shared_word(stamped_child.value()->ordering()->slot(1).issued_stamp).store(1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  shared_word(r->ordering()->header().stamp_counter).store(5);
  ASSERT_TRUE(send(*r, 0, "a"));  // stamp 6, above the dead one's 1
  r->directory().bump_generation();  // the next catch-up sweeps the dead claim
  uint8_t buf[64];
  auto got = r->recv(0, buf, sizeof buf);
  ASSERT_TRUE(got) << printed_form(got.error());
  EXPECT_EQ(buf[0], 'a');
}

// A stamped send stopped for good after each of its stores (the issued
// stamp twice, the push, the published stamp): the receiving handle had
// caught up with the dead producer's registration, so only the death tells.
int g_stamp_stores = 0;
int g_stop_after_stamp_store = 0;
void exit_at_stamp_store() {
  if (++g_stamp_stores == g_stop_after_stamp_store) ::_exit(0);
}

std::vector<std::string> drain_items(AdaptiveRing& r, uint64_t consumer) {
  std::vector<std::string> items;
  uint8_t buf[64] = {};
  while (r.recv(consumer, buf, sizeof buf)) items.emplace_back(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), 56));
  return items;
}

// Either the merge meets the dead producer (in both merge modes: a dead
// producer never sends again, so strict does not wait for it either), or
// another handle's sweep frees its id first and a live producer claims it
// and stays quiet (by stamp: strict waits for any quiet live producer).
struct GoneCase {
  const char* name;
  OrderingMode mode;
  bool id_taken_over;
};

TEST(OrderedReceive, AProducerGoneAtAnyStoreOfItsSendHoldsNoMerge) {
  for (const GoneCase& c : {GoneCase{"MergeByStamp", OrderingMode::MergeByStamp, false},
                            GoneCase{"MergeStrict", OrderingMode::MergeStrict, false},
                            GoneCase{"IdTakenOver", OrderingMode::MergeByStamp, true}}) {
    for (int stop = 1; stop <= 4; ++stop) {
      SCOPED_TRACE(std::string(c.name) + ", gone after store " + std::to_string(stop));
      ScratchDir dir;
      auto r = stamped(AdaptiveRing::create_files(dir.file("r"), 8, 2, 1), StampKind::Counter);
      ASSERT_TRUE(r->register_consumer());
      ASSERT_TRUE(r->register_producer());
      r->ordering()->store_mode(c.mode);
      testing::SharedBlock<std::atomic<int>> step;
      const pid_t child = fork();
      if (child == 0) {
        auto mine = AdaptiveRing::open_files(dir.file("r"), 8, 2, 1);
        if (!mine) _exit(2);
        auto ring = AdaptiveRing::add_ordering(std::move(mine).value(), std::nullopt);
        if (!ring || !ring.value()->register_producer()) _exit(3);
        step->store(1);
        if (!testing::wait_till([&] { return step->load() == 2; })) _exit(4);
        g_stop_after_stamp_store = stop;
        ordering_testing::set_store_hook(&exit_at_stamp_store);
        (void)send(*ring.value(), 1, "dead");
        _exit(5);  // the hook ended the process at a store before this
      }
      ASSERT_TRUE(testing::wait_till([&] { return step->load() == 1; }));
      EXPECT_EQ(drain_items(*r, 0), std::vector<std::string>{});  // caught up with the registration
      step->store(2);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (c.id_taken_over) {
        r->directory().sweep_dead(platform::process_id());
        auto next = r->register_producer();
        ASSERT_TRUE(next);
        ASSERT_EQ(*next, 1u);
      }
      ASSERT_TRUE(send(*r, 0, "a"));
      ASSERT_TRUE(send(*r, 0, "b"));
      std::vector<std::string> want = {"a", "b"};
      if (stop >= 3) want.insert(want.begin(), "dead");  // its push went in
      EXPECT_EQ(drain_items(*r, 0), want);
    }
  }
}

TEST(OrderedReceive, MonotonicStampsSettleWhenALaneIsEmpty) {
  auto r = anon_stamped(StampKind::Monotonic);
  two_producers(*r);
  r->ordering()->store_mode(OrderingMode::MergeByStamp);
  ASSERT_TRUE(send(*r, 0, "a"));
  const uint64_t sent = platform::monotonic_ns();
  auto g = recv(*r, 0);
  ASSERT_TRUE(g);
  EXPECT_GE(platform::monotonic_ns() - g->stamp, 2000u);
  EXPECT_LE(g->stamp, sent);
}

TEST(OrderedReceive, ArgumentsAreChecked) {
  auto r = anon_stamped();
  uint8_t buf[64];
  EXPECT_EQ(r->recv_ordered(r->shape(), 256, buf, 64).error().code, E::PayloadTooLarge);
  EXPECT_EQ(r->recv_ordered(r->shape(), 0, buf, 55).error().code, E::PayloadTooLarge);
  auto plain = AdaptiveRing::new_anon(8, 1, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value()->recv_ordered(RingShape::Spsc, 0, buf, 64).error().code, E::NotStamped);
}

// ---------------------------------------------------------------- the lease

TEST(DrainerLease, SecondConsumerIsRefusedUntilTheHolderIgnoresFourRequests) {
  auto r = anon_stamped(StampKind::Counter);
  two_producers(*r);
  ASSERT_TRUE(r->register_consumer());
  r->ordering()->store_mode(OrderingMode::MergeByStamp);
  ASSERT_TRUE(send(*r, 0, "a"));
  ASSERT_TRUE(recv(*r, 0));
  OrderingHeader& h = r->ordering()->header();
  const uint64_t epoch = h.lease_epoch;
  ASSERT_TRUE(send(*r, 0, "b"));
  // The holder answers each request on its next merged receive.
  EXPECT_EQ(recv(*r, 1).error().code, E::NotDrainer);
  EXPECT_EQ(h.lease_requests, 1u);
  ASSERT_TRUE(recv(*r, 0));
  EXPECT_EQ(h.lease_acked, 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recv(*r, 1).error().code, E::NotDrainer);
  // Four unacknowledged: the next contender takes it.
  ASSERT_TRUE(send(*r, 0, "c"));
  auto taken = recv(*r, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->item, "c");
  EXPECT_EQ(h.lease_epoch, epoch + 1);
  EXPECT_EQ(recv(*r, 0).error().code, E::NotDrainer);
}

TEST(DrainerLease, ADeadHolderIsTakenOverAtOnce) {
  ScratchDir dir;
  auto r = stamped(AdaptiveRing::create_files(dir.file("r"), 8, 1, 2), StampKind::Counter);
  ASSERT_TRUE(r->register_producer());
  ASSERT_TRUE(r->register_consumer());
  r->ordering()->store_mode(OrderingMode::MergeStrict);
  ASSERT_TRUE(send(*r, 0, "a"));
  ASSERT_TRUE(send(*r, 0, "b"));
  pid_t child = fork();
  if (child == 0) {
    auto mine = AdaptiveRing::open_files(dir.file("r"), 8, 1, 2);
    if (!mine) _exit(2);
    auto s = AdaptiveRing::add_ordering(std::move(mine).value(), std::nullopt);
    if (!s) _exit(3);
    uint8_t buf[64];
    auto d = s.value()->recv_ordered(s.value()->shape(), 5, buf, sizeof buf);
    _exit(d && buf[0] == 'a' ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r->ordering()->header().drainer_token >> 32, static_cast<uint64_t>(child));
  auto g = recv(*r, 0);
  ASSERT_TRUE(g) << printed_form(g.error());
  EXPECT_EQ(g->item, "b");
}

// Senders on two threads against two consumers that both merge (so the
// lease changes hands): every item arrives once, and what each consumer gets
// of each producer comes in that producer's order.
TEST(DrainerLease, MergedDrainAgainstSendersAndContenders) {
  auto r = anon_stamped(StampKind::Counter, 64);
  two_producers(*r);
  ASSERT_TRUE(r->register_consumer());
  r->ordering()->store_mode(OrderingMode::MergeByStamp);
  constexpr int kEach = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (uint64_t p = 0; p < 2; ++p) {
    senders.emplace_back([&, p] {
      for (int i = 0; i < kEach;) {
        std::string item = std::to_string(p) + ":" + std::to_string(i);
        if (send(*r, p, item)) ++i;
        else testing::idle_for_peer();
      }
    });
  }
  // seen[consumer][producer]: the item numbers in the order received.
  std::vector<int> seen[2][2];
  auto note = [&](uint64_t q, const Got& g) {
    const auto colon = g.item.find(':');
    seen[q][g.item[0] - '0'].push_back(std::stoi(g.item.substr(colon + 1)));
  };
  auto drain = [&](uint64_t q) {
    for (;;) {
      const bool last_look = done.load();
      auto g = recv(*r, q);
      if (g) note(q, *g);
      else if (last_look && g.error().code == E::Empty) return;
      else testing::idle_for_peer();
    }
  };
  std::thread a(drain, 0), b(drain, 1);
  for (auto& t : senders) t.join();
  done.store(true);
  a.join();
  b.join();
  for (uint64_t q : {0, 1}) {
    while (auto g = recv(*r, q)) note(q, *g);
  }
  for (int p = 0; p < 2; ++p) {
    std::vector<int> all;
    for (int q = 0; q < 2; ++q) {
      EXPECT_TRUE(std::is_sorted(seen[q][p].begin(), seen[q][p].end()));
      all.insert(all.end(), seen[q][p].begin(), seen[q][p].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
}  // namespace qz
