// The adaptive ring: construction by locale, send and receive on every
// shape, registration and shape changes, catching up with other processes,
// and the removal of a ring's backings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/scanner.h"
#include "ring_words.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::ShmName;
using E = AdaptiveRingError;
using Ring = Arc<AdaptiveRing>;

Ring anon(uint64_t capacity = 8, uint64_t producers = 1, uint64_t consumers = 1) {
  auto r = AdaptiveRing::new_anon(capacity, producers, consumers);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

Ring files(const std::string& path, uint64_t capacity = 8, uint64_t producers = 1) {
  auto r = AdaptiveRing::create_files(path, capacity, producers, 1);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

bool send(AdaptiveRing& r, uint64_t producer, uint64_t v) { return testing::send_word(r, producer, v); }
std::optional<uint64_t> recv(AdaptiveRing& r, uint64_t consumer) { return testing::recv_word(r, consumer); }

uint64_t id(Result<uint64_t, AdaptiveError>&& r) {
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return r.ok() ? r.value() : ~uint64_t{0};
}

// An anonymous ring with producer 0 and consumer 0 registered.
Ring registered(uint64_t capacity, uint64_t producers, uint64_t consumers) {
  Ring r = anon(capacity, producers, consumers);
  EXPECT_EQ(id(r->register_producer()), 0u);
  EXPECT_EQ(id(r->register_consumer()), 0u);
  return r;
}

// ================================================================ shapes

TEST(AdaptiveRing, TheShapeFollowsTheRegisteredCounts) {
  Ring r = anon();
  EXPECT_EQ(r->shape(), RingShape::Spsc);
  EXPECT_EQ(id(r->register_producer()), 0u);
  EXPECT_EQ(id(r->register_consumer()), 0u);
  EXPECT_EQ(r->shape(), RingShape::Spsc);
  EXPECT_EQ(id(r->register_producer()), 1u);
  EXPECT_EQ(r->shape(), RingShape::Mpsc);
  EXPECT_EQ(r->local_lane_count(), 2u);  // grown for id 1
  EXPECT_EQ(id(r->register_consumer()), 1u);
  EXPECT_EQ(r->shape(), RingShape::Mpmc);
  EXPECT_EQ(r->walked_shapes(), 0b0111);
}

TEST(AdaptiveRing, ItemSizesPerShape) {
  Ring r = anon(8, 2, 1);
  uint8_t big[65] = {};
  uint8_t out[64];
  struct Case {
    RingShape shape;
    size_t fits;
  };
  for (Case c : {Case{RingShape::Spsc, 64}, Case{RingShape::Mpsc, 64}, Case{RingShape::Mpmc, 64},
                 Case{RingShape::Vyukov, 56}}) {
    ASSERT_TRUE(r->morph_to_shape(c.shape).ok());
    EXPECT_TRUE(r->send(0, big, c.fits).ok()) << ring_shape_name(c.shape);
    EXPECT_EQ(r->send(0, big, c.fits + 1).error(), E(E::PayloadTooLarge)) << ring_shape_name(c.shape);
  }
  // A producer id equal to the lane count is refused, not Full.
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpsc).ok());
  EXPECT_EQ(r->send(2, big, 1).error(), E(E::PayloadTooLarge));
  // A consumer slot past the cursors on the Mpmc shape.
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpmc).ok());
  EXPECT_EQ(r->recv_mpmc(256, out, 64).error(), E(E::PayloadTooLarge));
}

TEST(AdaptiveRing, AnItemComesBackAsTheWholeSlotZeroFilled) {
  for (RingShape s : {RingShape::Spsc, RingShape::Vyukov}) {
    Ring r = anon();
    ASSERT_TRUE(r->morph_to_shape(s).ok());
    ASSERT_TRUE(r->send(0, reinterpret_cast<const uint8_t*>("ab"), 2).ok());
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    auto n = r->recv(0, out, sizeof out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, s == RingShape::Spsc ? 64u : 56u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    for (size_t i = 2; i < *n; ++i) ASSERT_EQ(out[i], 0);
  }
}

TEST(AdaptiveRing, OldShapesAreDrainedFirstAndOnlyByTheLanesOwner) {
  Ring r = anon(8, 2, 2);
  ASSERT_EQ(id(r->register_producer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_TRUE(send(*r, 0, 1));
  ASSERT_TRUE(send(*r, 0, 2));
  ASSERT_EQ(id(r->register_producer()), 1u);
  ASSERT_EQ(r->shape(), RingShape::Mpsc);
  ASSERT_TRUE(send(*r, 1, 3));
  EXPECT_EQ(r->approx_len(), 3u);
  EXPECT_EQ(r->total_capacity(), 16u);
  // Consumer 0 owns every lane, lane 0 (and the Spsc backing) too: consumer
  // 5 gets Empty from both shapes.
  EXPECT_EQ(recv(*r, 5), std::nullopt);
  EXPECT_EQ(recv(*r, 0), 1u);
  EXPECT_EQ(recv(*r, 0), 2u);
  EXPECT_EQ(recv(*r, 0), 3u);
  EXPECT_TRUE(r->is_empty());
}

TEST(AdaptiveRing, TheMpscShapeServesProducersInTurn) {
  Ring r = anon(8, 3, 1);
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpsc).ok());
  for (uint64_t p = 0; p < 3; ++p)
    for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(send(*r, p, p * 10 + i));
  std::vector<uint64_t> got;
  while (auto v = recv(*r, 0)) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 10, 20, 1, 11, 21}));
}

TEST(AdaptiveRing, MpmcLanesBelongToTheirOwners) {
  Ring r = anon(8, 2, 2);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 1u);
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpmc).ok());
  // The first registration's rebalance gave both lanes to 0; the second's
  // asked 0 to hand lane 1 to 1.
  EXPECT_EQ(r->directory().lane_owner(0).load(), (LaneOwner{0, kNoSlot}.word()));
  EXPECT_EQ(r->directory().lane_owner(1).load(), (LaneOwner{0, 1}.word()));
  ASSERT_TRUE(send(*r, 0, 100));
  ASSERT_TRUE(send(*r, 1, 200));
  EXPECT_EQ(recv(*r, 1), std::nullopt);  // both lanes are consumer 0's, who is alive
  EXPECT_EQ(recv(*r, 0), 100u);
  EXPECT_EQ(recv(*r, 0), std::nullopt);  // the pass hands lane 1 over unread
  EXPECT_EQ(r->directory().lane_owner(1).load(), (LaneOwner{1, kNoSlot}.word()));
  EXPECT_EQ(recv(*r, 1), 200u);
}

TEST(AdaptiveRing, APassTakesUnownedLanesAndOwnersThatGaveTheirSlotBack) {
  Ring r = anon(8, 3, 2);
  auto& dir = r->directory();
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpmc).ok());
  ASSERT_TRUE(send(*r, 2, 7));
  // Consumer 4's pass takes lanes 0, 1 (empty) and 2, which gives the item.
  EXPECT_EQ(recv(*r, 4), 7u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(LaneOwner::of(dir.lane_owner(k).load()).owner, 4);
  // Slot 4 given back (pid all ones): the next consumer takes its lanes over.
  shared_word(dir.header()->consumer_pids[4]).store(kReleasedPid);
  ASSERT_TRUE(send(*r, 1, 8));
  const uint64_t g = dir.generation();
  EXPECT_EQ(recv(*r, 6), 8u);
  EXPECT_EQ(LaneOwner::of(dir.lane_owner(1).load()).owner, 6);
  EXPECT_GT(dir.generation(), g);
}

TEST(AdaptiveRing, ALiveLookingOwnerIsTestedOnlyOnEvery1024thFruitlessPass) {
  Ring r = anon(8, 1, 2);
  auto& dir = r->directory();
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpmc).ok());
  // Slot 0 claimed by a process that is gone, owning lane 0 with an item.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(dir.claim_consumer(static_cast<uint64_t>(child)).value(), 0);
  dir.lane_owner(0).store(LaneOwner{0, kNoSlot}.word());
  ASSERT_TRUE(send(*r, 0, 9));
  (void)r->catch_up();  // would sweep slot 0: keep the claim for the test
  shared_word(dir.header()->consumer_bits[0]).fetch_or(1);
  shared_word(dir.header()->consumer_pids[0]).store(static_cast<uint64_t>(child));
  for (int pass = 1; pass < 1024; ++pass) ASSERT_EQ(r->recv_mpmc(1, nullptr, 64).error(), E(E::Empty)) << pass;
  uint8_t out[64];
  ASSERT_TRUE(r->recv_mpmc(1, out, 64).ok());
  EXPECT_EQ(LaneOwner::of(dir.lane_owner(0).load()).owner, 1);
}

// A consumer judges the owner of lane 0 gone (its slot given back) and is
// held before it takes the lane over; meanwhile the slot is claimed again,
// and its new holder, finding the lane its own, is held inside its receive
// of the lane's first item. The take-over then sees the claim and leaves
// the lane to it: the lane has one taker at a time, and each item comes out
// once, to the consumer that found it.
using JudgedGone = testing::HeldThread<1>;
using InsideLane = testing::HeldThread<2>;

TEST(AdaptiveRing, ALaneTakenOverFromASlotClaimedMeanwhileStaysWithItsNewHolder) {
  Ring r = anon(8, 1, 2);
  auto& dir = r->directory();
  ASSERT_EQ(id(r->register_producer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 1u);
  ASSERT_EQ(r->shape(), RingShape::Mpmc);
  for (uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(send(*r, 0, v));
  // Consumer 0 gives its slot back while lane 0 is left to it (a handover
  // to it that it never took): the lane reads as its owner's, given back.
  r->give_back_consumer(0);
  dir.lane_owner(0).store(LaneOwner{0, kNoSlot}.word());
  JudgedGone::reset();
  InsideLane::reset();
  AdaptiveRing::owner_judged.set(&JudgedGone::hook);
  AdaptiveRing::lane_ready.set(&InsideLane::hook);
  std::optional<uint64_t> taker_got, holder_got;
  std::thread taker([&] {
    JudgedGone::arm();
    taker_got = recv(*r, 1);
  });
  std::thread holder;
  bool reached = JudgedGone::wait_reached();
  if (reached) {
    EXPECT_EQ(id(r->register_consumer()), 0u);
    holder = std::thread([&] {
      InsideLane::arm();
      holder_got = recv(*r, 0);
    });
    reached = InsideLane::wait_reached();
  }
  JudgedGone::release();
  taker.join();
  const std::optional<uint64_t> taken_meanwhile = taker_got;
  InsideLane::release();
  if (holder.joinable()) holder.join();
  AdaptiveRing::owner_judged.set(nullptr);
  AdaptiveRing::lane_ready.set(nullptr);
  ASSERT_TRUE(reached);
  EXPECT_EQ(taken_meanwhile, std::nullopt);
  EXPECT_EQ(holder_got, 1u);
  EXPECT_EQ(recv(*r, 0), 2u);
  EXPECT_EQ(recv(*r, 0), 3u);
  EXPECT_EQ(recv(*r, 1), std::nullopt);
  EXPECT_EQ(LaneOwner::of(dir.lane_owner(0).load()).owner, 0);
}

TEST(AdaptiveRing, ReleasingAConsumerGivesItsLanesToTheOthers) {
  Ring r = anon(8, 4, 2);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 1u);
  auto& dir = r->directory();
  for (uint32_t k = 0; k < 4; ++k) dir.lane_owner(k).store(LaneOwner{0, kNoSlot}.word());
  r->release_consumer(0);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(dir.lane_owner(k).load(), (LaneOwner{1, kNoSlot}.word())) << k;
  EXPECT_EQ(r->claimed_consumers(), (std::vector<uint16_t>{1}));
}

TEST(AdaptiveRing, ARebalanceSetsHandoverTargetsThatTheOwnerHonoursOnItsNextPass) {
  Ring r = anon(8, 4, 2);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  auto& dir = r->directory();
  for (uint32_t k = 0; k < 4; ++k) dir.lane_owner(k).store(LaneOwner{0, kNoSlot}.word());
  ASSERT_EQ(id(r->register_consumer()), 1u);  // rebalances
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(dir.lane_owner(k).load(), (LaneOwner{0, k % 2 ? uint16_t{1} : kNoSlot}.word())) << k;
  }
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpmc).ok());
  EXPECT_EQ(recv(*r, 0), std::nullopt);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(dir.lane_owner(k).load(), (LaneOwner{uint16_t(k % 2), kNoSlot}.word()));
}

TEST(AdaptiveRing, MorphsToTheCurrentShapeChangeNothing) {
  Ring r = anon();
  ASSERT_TRUE(r->morph_to_shape(RingShape::Spsc).ok());
  EXPECT_EQ(r->layout_epoch(), 0u);
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpsc).ok());
  EXPECT_EQ(r->layout_epoch(), 1u);
}

TEST(AdaptiveRing, TheQueueOrderingSwitchHoldsTheRingInVyukov) {
  Ring r = anon(8, 2, 2);
  ASSERT_EQ(id(r->register_producer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  r->set_queue_ordering(QueueOrdering::GlobalFifo);
  EXPECT_EQ(r->shape(), RingShape::Vyukov);
  ASSERT_EQ(id(r->register_producer()), 1u);
  EXPECT_EQ(r->shape(), RingShape::Vyukov);
  r->set_queue_ordering(QueueOrdering::PerProducer);
  EXPECT_EQ(r->shape(), RingShape::Mpsc);
}

TEST(AdaptiveRing, FullDirectoriesRefuseRegistrationsAndRestoreTheCounts) {
  Ring r = anon();
  auto* h = r->directory().header();
  for (auto& w : h->producer_bits) w = ~uint64_t{0};
  h->producers = 4096;
  EXPECT_EQ(r->register_producer().error(), AdaptiveError(AdaptiveError::TooManyProducers));
  EXPECT_EQ(r->directory().producers(), 4096u);
  for (auto& w : h->consumer_bits) w = ~uint64_t{0};
  h->consumers = 256;
  EXPECT_EQ(r->register_consumer().error(), AdaptiveError(AdaptiveError::TooManyConsumers));
  EXPECT_EQ(r->directory().consumers(), 256u);
  EXPECT_EQ(r->claim_producer_id(4096).error(), AdaptiveError(AdaptiveError::TooManyProducers));
}

// Holding a given id for a process: claimed when free, answered as this
// process's when it is already, taken over from a holder that is gone (never
// shared with it), refused while another live process holds it. Producer ids
// and consumer slots alike.
TEST(AdaptiveRing, HoldingAnIdTakesItOverOnlyFromAProcessThatIsGone) {
  using Hold = PeerDirectory::Hold;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto self = static_cast<uint64_t>(::getpid());
  const auto dead = static_cast<uint64_t>(gone);
  const auto live = static_cast<uint64_t>(::getppid());
  for (bool consumer : {false, true}) {
    Ring r = anon(8, 1, 2);
    PeerDirectory& dir = r->directory();
    auto claim = [&](uint16_t k, uint64_t pid) {
      return consumer ? dir.claim_consumer_slot(k, pid) : dir.claim_producer_id(k, pid);
    };
    auto hold = [&](uint16_t k) { return consumer ? dir.hold_consumer_slot(k, self) : dir.hold_producer_id(k, self); };
    auto pid_of = [&](uint16_t k) { return consumer ? dir.consumer_pid(k) : dir.producer_pid(k); };
    const uint32_t count = consumer ? dir.consumers() : dir.producers();
    ASSERT_TRUE(claim(1, dead) && claim(2, live));
    EXPECT_EQ(hold(0), Hold::Claimed) << consumer;
    EXPECT_EQ(hold(0), Hold::Ours) << consumer;
    EXPECT_EQ(hold(1), Hold::TakenOver) << consumer;
    EXPECT_EQ(hold(2), Hold::Taken) << consumer;
    EXPECT_EQ(pid_of(1), self) << consumer;
    EXPECT_EQ(pid_of(2), live) << consumer;
    EXPECT_EQ(consumer ? dir.consumers() : dir.producers(), count + 3) << consumer;
    // The sweep finds the taken-over id held by this live process.
    dir.sweep_dead(static_cast<int32_t>(live));
    EXPECT_EQ(pid_of(1), self) << consumer;
    EXPECT_EQ(consumer ? dir.consumers() : dir.producers(), count + 3) << consumer;
  }
}

// Giving an id back moves its pid word from this process's to free in one
// step: an id another process holds is left to it.
TEST(AdaptiveRing, GivingBackFreesOnlyWhatThisProcessHolds) {
  Ring r = anon(8, 2, 2);
  PeerDirectory& dir = r->directory();
  const auto self = static_cast<uint64_t>(::getpid());
  const auto live = static_cast<uint64_t>(::getppid());
  ASSERT_TRUE(dir.claim_producer_id(0, self) && dir.claim_producer_id(1, live));
  ASSERT_TRUE(dir.claim_consumer_slot(0, self) && dir.claim_consumer_slot(1, live));
  EXPECT_FALSE(dir.give_back_producer(1, self));
  EXPECT_FALSE(dir.give_back_consumer_slot(1, self));
  EXPECT_TRUE(dir.give_back_producer(0, self));
  EXPECT_TRUE(dir.give_back_consumer_slot(0, self));
  EXPECT_EQ(dir.producer_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(dir.consumer_slots(), std::vector<uint16_t>{1});
  EXPECT_EQ(dir.producers(), 1u);
  EXPECT_EQ(dir.consumers(), 1u);
  EXPECT_EQ(dir.consumer_pid(0), kReleasedPid);
}

TEST(AdaptiveRing, AnAnonymousRingCannotAttachLanesByName) {
  Ring r = anon();
  EXPECT_EQ(r->open_lane_pair(0).error(), E(E::LayoutMismatch));
  // Growth makes new anonymous lanes instead.
  EXPECT_TRUE(r->claim_producer_id(5).value());
  EXPECT_EQ(r->local_lane_count(), 6u);
  EXPECT_EQ(r->directory().lane_count(), 6u);
  EXPECT_FALSE(r->claim_producer_id(5).value());
}

// ================================================================ files

TEST(AdaptiveRing, FileRingsKeepTheirItemsAcrossConstructors) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  {
    Ring a = files(path, 8, 2);
    ASSERT_TRUE(a->claim_producer_id(0).value() && a->claim_producer_id(1).value());
    ASSERT_TRUE(send(*a, 0, 1));
    ASSERT_TRUE(a->morph_to_shape(RingShape::Mpsc).ok());
    ASSERT_TRUE(send(*a, 1, 2));
    ASSERT_TRUE(a->morph_to_shape(RingShape::Vyukov).ok());
    ASSERT_TRUE(send(*a, 1, 3));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"ring.mpmc.0.bin", "ring.mpmc.1.bin", "ring.mpsc.0.bin",
                                                     "ring.mpsc.1.bin", "ring.peers.bin", "ring.spsc.bin",
                                                     "ring.vyukov.bin"}));
  Ring b = files(path, 8, 1);
  EXPECT_EQ(b->directory().lane_count(), 2u);
  EXPECT_EQ(b->local_lane_count(), 1u);
  // The first operation catches up: lane 1 is attached and every backing
  // with items is walked, the cell ring included.
  std::multiset<uint64_t> got;
  while (auto v = recv(*b, 0)) got.insert(*v);
  EXPECT_EQ(got, (std::multiset<uint64_t>{1, 2, 3}));
  EXPECT_EQ(b->local_lane_count(), 2u);
  EXPECT_EQ(AdaptiveRing::create_files(path, 16, 1, 1).error(), E(E::LayoutMismatch));
  EXPECT_EQ(AdaptiveRing::open_files(path, 16, 1, 1).error(), E(E::LayoutMismatch));
  EXPECT_EQ(AdaptiveRing::open_files(dir.file("none"), 8, 1, 1).error(), E::io(IoErrorKind::NotFound));
}

TEST(AdaptiveRing, OpenFilesAttachesLaneZeroWhenTheDirectorySaysNone) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  (void)files(path);
  auto d = PeerDirectory::try_attach(path);
  shared_word(d->header()->lane_count).store(0);
  auto r = AdaptiveRing::open_files(path, 8, 1, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->local_lane_count(), 1u);
}

TEST(AdaptiveRing, DamagedDirectoriesGiveErrorsNotCrashes) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring a = files(path);
  auto* h = a->directory().header();
  h->lane_count = 0xFFFFFFFF;
  for (uint32_t k = 0; k < 8; ++k) h->lane_owners[k] = 0x0000ABCD0000FFF0ull + k;  // owners >= 256
  h->consumer_pids[0] = 0;
  h->consumer_pids[1] = ~uint64_t{0};
  h->consumer_pids[2] = 0x123456789ABCDEFull;
  h->consumer_bits[0] = 0b111;
  h->consumers = 3;
  h->producer_pids[0] = 0xFFFFFFFF00000000ull;
  h->producer_bits[0] = 1;
  h->producers = 1;
  h->generation += 1;
  // Lanes 1 up to 4095 do not exist: the open names the missing file.
  EXPECT_EQ(AdaptiveRing::open_files(path, 8, 1, 1).error(), E::io(IoErrorKind::NotFound));
  // A live handle catches up, fails to attach the lanes, and goes on. The
  // damaged pid word counts as a dead producer's: its id is freed, and a
  // send on it is refused like any id nobody registered.
  ASSERT_TRUE(a->morph_to_shape(RingShape::Mpmc).ok());
  EXPECT_EQ(a->send(0, reinterpret_cast<const uint8_t*>("x"), 1).error(), E(E::PayloadTooLarge));
  EXPECT_EQ(recv(*a, 0), std::nullopt);  // lane 0's owner word names no consumer slot
  for (uint64_t q = 0; q < 4; ++q) (void)recv(*a, q);
}

TEST(AdaptiveRing, TwoHandlesGrowingLanesAtOnceEndWithEveryLane) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring a = files(path);
  Ring b = files(path);
  std::thread ta([&] { ASSERT_TRUE(a->grow_lanes(12).ok()); });
  std::thread tb([&] { ASSERT_TRUE(b->grow_lanes(12).ok()); });
  ta.join();
  tb.join();
  EXPECT_EQ(a->local_lane_count(), 12u);
  EXPECT_EQ(b->local_lane_count(), 12u);
  EXPECT_EQ(dir.entries().size(), 3u + 24u);
  EXPECT_EQ(a->directory().lane_count(), 12u);
}

// Sends and receives find lanes by id without the lane list's read guard:
// a lane grown while another thread sends must be reachable, with its
// address, as soon as the lane count says so, past the first chunk of ids
// too.
TEST(AdaptiveRing, LanesGrownWhileAnotherThreadSendsAreEachReachedOnce) {
  constexpr uint64_t kLanes = 150;
  Ring r = anon(8, 1, 1);
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpsc).ok());
  std::thread grower([&] {
    for (uint64_t n = 2; n <= kLanes; ++n) ASSERT_TRUE(r->grow_lanes(n).ok());
  });
  const uint64_t give_up = platform::monotonic_ns() + testing::kPeerBoundNs;
  for (uint64_t id = 0; id < kLanes; ++id) {
    while (r->local_lane_count() <= id && platform::monotonic_ns() < give_up) testing::idle_for_peer();
    ASSERT_TRUE(send(*r, id, id)) << id;
  }
  grower.join();
  std::multiset<uint64_t> got;
  while (auto v = recv(*r, 0)) got.insert(*v);
  std::multiset<uint64_t> want;
  for (uint64_t id = 0; id < kLanes; ++id) want.insert(id);
  EXPECT_EQ(got, want);
}

TEST(AdaptiveRing, RemovingAFamilyThatIsNotThereCountsEveryNameAbsent) {
  ScratchDir dir;
  RemovalTally t = AdaptiveRing::remove_file_family(dir.file("none"), 2);
  // Four heads, two lane pairs, the directory, and the pair past the count
  // (a grower or a removal cut short may have left one there).
  EXPECT_EQ(t.absent, 11u);
  EXPECT_EQ(t.removed, 0u);
  EXPECT_FALSE(t.first_failure.has_value());
  (void)files(dir.file("ring"), 8, 2);
  t = AdaptiveRing::remove_file_family(dir.file("ring"), 2);
  EXPECT_EQ(t.removed, 7u);
  EXPECT_TRUE(dir.entries().empty());
  t = AdaptiveRing::remove_file_family(std::string("a\0b", 3), 0);
  ASSERT_TRUE(t.first_failure.has_value());
  EXPECT_EQ(t.first_failure->text, "file name contained an unexpected NUL byte");
}

// Removing only the family's own kinds: lanes past the count given go too
// while a pair of them is there (a grower killed part way leaves such), and
// a file that is not a backing of the ring is left and named.
TEST(AdaptiveRing, RemovingItsOwnOnlyTakesLanesPastTheCountAndLeavesOtherFiles) {
  ScratchDir dir;
  (void)files(dir.file("ring"), 8, 3);
  std::filesystem::remove(dir.file("ring.vyukov.bin"));
  testing::write_file(dir.file("ring.vyukov.bin"), "notes");
  RemovalTally t = AdaptiveRing::remove_file_family(dir.file("ring"), 1);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring.vyukov.bin"});
  EXPECT_EQ(testing::read_file(dir.file("ring.vyukov.bin")), "notes");
  EXPECT_EQ(t.removed, 8u);
  EXPECT_EQ(t.failed, 1u);
  ASSERT_TRUE(t.first_failure.has_value());
  EXPECT_EQ(t.first_failure->name, dir.file("ring.vyukov.bin"));
  EXPECT_EQ(t.first_failure->text, "it is not this ring's; left as it is");
}

// ================================================================ shared memory

struct ShmFamily {
  explicit ShmFamily(const std::string& what) : name(what) {}
  ~ShmFamily() { (void)AdaptiveRing::remove_shm_by_name(name.logical, 8); }
  ShmName name;
};

TEST(AdaptiveRing, SharedMemoryRingsAreBuiltOnceAndAttachedLive) {
  ShmFamily f("live");
  auto a = AdaptiveRing::create_shm(f.name.logical, 8, 2, 1);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->claim_producer_id(0).value());
  ASSERT_TRUE(send(**a, 0, 11));
  // A second create over the live ring attaches: the item stays.
  auto b = AdaptiveRing::create_shm(f.name.logical, 8, 2, 1);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(recv(**b, 0), 11u);
  auto c = AdaptiveRing::open_shm(f.name.logical, 8, 1, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->local_lane_count(), 2u);
  EXPECT_EQ(AdaptiveRing::open_shm(f.name.logical, 16, 1, 1).error(), E(E::LayoutMismatch));
  a = err(E(E::Empty));
  b = err(E(E::Empty));
  // Dropping handles unlinks nothing: the ring can still be opened.
  EXPECT_TRUE(AdaptiveRing::open_shm(f.name.logical, 8, 1, 1).ok());
}

TEST(AdaptiveRing, StaleLanesGoOnlyWhenTheDirectoryIsNew) {
  ShmFamily f("stale");
  const std::string& n = f.name.logical;
  ASSERT_TRUE(AdaptiveRing::create_shm(n, 8, 6, 1).ok());
  auto exists = [&](uint64_t k) { return ShmFile::open(n + "_mpsc_" + std::to_string(k), 64).ok(); };
  // The directory is live: a create with fewer producers keeps lanes 2-5.
  ASSERT_TRUE(AdaptiveRing::create_shm(n, 8, 2, 1).ok());
  EXPECT_TRUE(exists(5));
  // An earlier ring whose directory is gone: lanes 2-5 are removed, and the
  // removal stops at 6.
  ASSERT_TRUE(ShmFile::remove(n + "_peers").ok());
  ASSERT_TRUE(ShmFile::create_or_open(n + "_mpmc_7", 64).ok());
  ASSERT_TRUE(AdaptiveRing::create_shm(n, 8, 2, 1).ok());
  EXPECT_TRUE(exists(1));
  for (uint64_t k = 2; k < 6; ++k) EXPECT_FALSE(exists(k)) << k;
  EXPECT_TRUE(ShmFile::open(n + "_mpmc_7", 64).ok());
  (void)ShmFile::remove(n + "_mpmc_7");
}

// ================================================================ processes

// A second producer registered in another process moves this handle to
// Mpsc at its next operation.
TEST(AdaptiveRing, ARegistrationInAnotherProcessReachesThisHandleAtItsNextCall) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path);
  ASSERT_EQ(id(r->register_producer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_TRUE(send(*r, 0, 1));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto mine = AdaptiveRing::create_files(path, 8, 1, 1);
    bool ok = mine.ok();
    if (ok) {
      auto p = (*mine)->register_producer();
      ok = p.ok() && *p == 1 && (*mine)->shape() == RingShape::Mpsc;
      uint64_t v = 2;
      ok = ok && (*mine)->send(1, reinterpret_cast<uint8_t*>(&v), 8).ok();
    }
    char c = ok ? 'y' : 'n';
    (void)!::write(pipefd[1], &c, 1);
    ::pause();  // alive until killed
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(r->shape(), RingShape::Spsc);
  EXPECT_EQ(recv(*r, 0), 1u);
  EXPECT_EQ(r->shape(), RingShape::Mpsc);
  EXPECT_EQ(recv(*r, 0), 2u);
  // The producer dies: the next catch-up frees its id and the ring goes back.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  r->directory().bump_generation();
  EXPECT_EQ(recv(*r, 0), std::nullopt);
  EXPECT_EQ(r->shape(), RingShape::Spsc);
  EXPECT_EQ(r->directory().producers(), 1u);
  EXPECT_EQ(id(r->register_producer()), 1u);  // the freed id is reused
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// A producer that sent into its lane and ended before this handle looked:
// the sweep lowers the count and the rule keeps Spsc, yet its items come out.
TEST(AdaptiveRing, ItemsOfAProducerThatEndedBeforeTheCatchUpAreNotStranded) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path);
  ASSERT_EQ(id(r->register_producer()), 0u);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_EQ(recv(*r, 0), std::nullopt);  // caught up
  const int good = testing::run_forked(1, [&](int) {
    auto mine = AdaptiveRing::create_files(path, 8, 1, 1);
    if (!mine) return false;
    auto p = (*mine)->register_producer();
    uint64_t v = 77;
    return p.ok() && (*mine)->send(*p, reinterpret_cast<uint8_t*>(&v), 8).ok();
  });
  ASSERT_EQ(good, 1);
  EXPECT_EQ(recv(*r, 0), 77u);
  EXPECT_EQ(r->shape(), RingShape::Spsc);
}

TEST(AdaptiveRing, AProcessThatDiesHoldingAConsumerSlotIsSweptAtTheNextCatchUp) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  Ring r = files(path);
  ASSERT_EQ(id(r->register_consumer()), 0u);
  ASSERT_EQ(testing::run_forked(1, [&](int) {
              auto mine = AdaptiveRing::create_files(path, 8, 1, 1);
              return mine.ok() && (*mine)->register_consumer().ok();
            }),
            1);
  EXPECT_EQ(r->directory().consumers(), 2u);
  (void)recv(*r, 0);
  EXPECT_EQ(r->directory().consumers(), 1u);
  EXPECT_EQ(r->claimed_consumers(), (std::vector<uint16_t>{0}));
}

// Handles of four processes on one ring, each acting in turn (the consumers
// B and A, the producers' M, and C, which comes later): B registers a
// consumer and dies, the ring is Mpsc for a while, C takes B's slot. Every
// handle reads who drains each lane from the directory, so A and C never
// both leave a lane, or both read one: all 18 items come out, once, each
// consumer's in its producers' order.
TEST(AdaptiveRing, HandlesAgreeOnWhoDrainsEachLaneWhateverTheyLastSaw) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  auto handle = [&] {
    auto r = AdaptiveRing::create_files(path, 64, 4, 4);
    if (!r) ADD_FAILURE() << printed_form(r.error());
    return std::move(r).value();
  };
  Ring m = handle(), b = handle(), a = handle();
  ASSERT_EQ(id(m->register_producer()), 0u);
  ASSERT_EQ(id(m->register_producer()), 1u);
  ASSERT_EQ(id(b->register_consumer()), 0u);
  ASSERT_EQ(id(a->register_consumer()), 1u);
  uint64_t sent = 0;
  auto three_each = [&] {
    for (uint64_t p = 0; p < 2; ++p)
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*m, p, p * 100 + sent + i));
    sent += 3;
  };
  three_each();
  ASSERT_EQ(m->shape(), RingShape::Mpmc);
  // B's process is gone (a child that has ended stands for it).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  shared_word(m->directory().header()->consumer_pids[0]).store(static_cast<uint64_t>(gone));
  ASSERT_EQ(id(m->register_producer()), 2u);  // its catch-up sweeps B
  ASSERT_EQ(m->shape(), RingShape::Mpsc);
  three_each();
  Ring c = handle();
  ASSERT_EQ(id(c->register_producer()), 3u);
  ASSERT_EQ(id(c->register_consumer()), 0u);  // B's slot
  three_each();
  std::map<uint64_t, std::vector<uint64_t>> got;  // per consumer, in the order taken
  std::multiset<uint64_t> all;
  for (int call = 0; call < 300 && all.size() < 18; ++call) {
    for (auto [r, q] : {std::pair{a.get(), uint64_t{1}}, std::pair{c.get(), uint64_t{0}}}) {
      if (auto v = recv(*r, q)) {
        got[q].push_back(*v);
        all.insert(*v);
      }
    }
  }
  std::multiset<uint64_t> want;
  for (uint64_t p = 0; p < 2; ++p)
    for (uint64_t i = 0; i < 9; ++i) want.insert(p * 100 + i);
  EXPECT_EQ(all, want);
  for (const auto& [q, items] : got) {
    for (uint64_t p = 0; p < 2; ++p) {
      std::vector<uint64_t> mine;
      for (uint64_t v : items)
        if (v / 100 == p) mine.push_back(v);
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "consumer " << q << ", producer " << p;
    }
  }
}

// One producer's items, sent while the ring goes through its shapes and
// back (a second producer registers and leaves, a second consumer registers
// and leaves, the queue-ordering switch), come out in the order sent: a
// backing left and entered again with items still in it included. The
// producer and the consumer use one handle, or two (two processes' views,
// each following the directory at its own calls).
TEST(AdaptiveRing, AProducersItemsComeOutInOrderAcrossShapesLeftAndEnteredAgain) {
  // s: producer 0 sends the next number; + / -: producer 1 registers /
  // leaves; C / c: consumer 1 registers / leaves; V / v: the switch holds
  // the ring in Vyukov / lets it go; r: consumer 0 receives one.
  struct Case {
    const char* steps;
    bool two_handles;
  };
  for (Case k : {Case{"s+s-s", false}, Case{"s+s-s", true}, Case{"sCscs", false}, Case{"sCscs", true},
                 Case{"s+sCscs-s", true}, Case{"s+s-s+s-s", true}, Case{"s+s-rs+srs-s", true},
                 Case{"sCs+scs-s", true}, Case{"sVsvs", false}, Case{"s+sVs-svs", false}}) {
    ScratchDir dir;
    const std::string path = dir.file("ring");
    Ring p = AdaptiveRing::create_files(path, 8, 2, 2).value();
    Ring c = k.two_handles ? AdaptiveRing::create_files(path, 8, 2, 2).value() : p;
    ASSERT_EQ(id(p->register_producer()), 0u);
    ASSERT_EQ(id(c->register_consumer()), 0u);
    uint64_t sent = 0;
    std::vector<uint64_t> got;
    for (const char* step = k.steps; *step; ++step) {
      switch (*step) {
        case 's': ASSERT_TRUE(send(*p, 0, sent++)) << k.steps; break;
        case '+': ASSERT_EQ(id(p->register_producer()), 1u); break;
        case '-': p->directory().withdraw_producer(1); break;
        case 'C': ASSERT_EQ(id(c->register_consumer()), 1u); break;
        case 'c': c->release_consumer(1); break;
        case 'V': p->set_queue_ordering(QueueOrdering::GlobalFifo); break;
        case 'v': p->set_queue_ordering(QueueOrdering::PerProducer); break;
        case 'r': got.push_back(recv(*c, 0).value_or(~uint64_t{0})); break;
      }
    }
    while (auto v = recv(*c, 0)) got.push_back(*v);
    std::vector<uint64_t> want(sent);
    for (uint64_t i = 0; i < sent; ++i) want[i] = i;
    EXPECT_EQ(got, want) << k.steps << (k.two_handles ? ", two handles" : ", one handle");
  }
}

// A receive passes the Spsc backing while it is empty; before it reads the
// lanes, the producer (its handle still in the Spsc shape) sends 1 there, a
// second producer registers, and it sends 2 into its lane: 1 comes out
// first, unstamped, stamped, and merged by stamp.
AdaptiveRing* g_sender = nullptr;
bool g_sent_around = false;
void send_around_the_pass() {
  if (g_sent_around) return;
  g_sent_around = true;
  EXPECT_TRUE(send(*g_sender, 0, 1));
  EXPECT_EQ(id(g_sender->register_producer()), 1u);
  EXPECT_EQ(g_sender->shape(), RingShape::Mpsc);
  EXPECT_TRUE(send(*g_sender, 0, 2));
}

TEST(AdaptiveRing, AnItemSentIntoTheSpscBackingBehindAReceiveComesBeforeTheProducersNextOne) {
  struct Case {
    std::optional<StampKind> stamps;
    OrderingMode mode;
  };
  for (Case k : {Case{std::nullopt, OrderingMode::Unordered}, Case{StampKind::Counter, OrderingMode::Unordered},
                 Case{StampKind::Counter, OrderingMode::MergeByStamp}}) {
    SCOPED_TRACE(k.stamps ? (k.mode == OrderingMode::Unordered ? "stamped" : "merged") : "unstamped");
    ScratchDir dir;
    const std::string path = dir.file("ring");
    auto handle = [&] {
      Ring r = AdaptiveRing::create_files(path, 8, 2, 1).value();
      return k.stamps ? AdaptiveRing::add_ordering(std::move(r), k.stamps).value() : r;
    };
    Ring p = handle(), c = handle();
    ASSERT_EQ(id(p->register_producer()), 0u);
    ASSERT_EQ(id(c->register_consumer()), 0u);
    if (k.stamps) c->ordering()->store_mode(k.mode);
    ASSERT_EQ(recv(*c, 0), std::nullopt);
    // The consumer's handle saw the ring in Mpsc (its own view).
    ASSERT_TRUE(c->morph_to_shape(RingShape::Mpsc).ok());
    g_sender = p.get();
    g_sent_around = false;
    AdaptiveRing::spsc_passed.set(&send_around_the_pass);
    std::vector<std::optional<uint64_t>> got{recv(*c, 0)};
    AdaptiveRing::spsc_passed.set(nullptr);
    ASSERT_TRUE(g_sent_around);
    got.push_back(recv(*c, 0));
    got.push_back(recv(*c, 0));
    EXPECT_EQ(got, (std::vector<std::optional<uint64_t>>{1, 2, std::nullopt}));
  }
}

// ================================================================ races

// Sends race morphs through every shape: every item comes out exactly once.
TEST(AdaptiveRing, MorphsRacingSendsLoseNothing) {
  Ring r = registered(64, 1, 1);
  constexpr uint64_t kItems = 40000;
  std::atomic<bool> done{false};
  std::vector<int> seen(kItems);
  std::thread producer([&] {
    for (uint64_t i = 0; i < kItems; ++i)
      while (!send(*r, 0, i)) testing::idle_for_peer();
  });
  std::thread morpher([&] {
    for (unsigned k = 0; !done.load(); ++k) {
      (void)r->morph_to_shape(static_cast<RingShape>(k % 4));
      testing::idle_for_peer();
    }
  });
  // The producer and the morpher share two busy processors with this
  // thread: an empty ring is waited on by sleeping, not spinning.
  for (uint64_t got = 0; got < kItems;) {
    if (auto v = recv(*r, 0)) {
      EXPECT_LT(*v, kItems);
      if (*v < kItems) ++seen[*v];
      ++got;
    } else {
      testing::idle_for_peer();
    }
  }
  done.store(true);
  producer.join();
  morpher.join();
  for (uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
}

// A second producer and a second consumer come and go on a thread of their
// own (the ring goes Spsc, Mpsc, Spsc, Mpmc, Spsc, ...) while producer 0
// sends and consumer 0, which keeps lane 0 and the Spsc backing throughout,
// receives: every item once, in the order sent.
TEST(AdaptiveRing, PeersComingAndGoingKeepAProducersOrder) {
  Ring r = registered(16, 2, 2);
  constexpr uint64_t kItems = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint64_t i = 0; i < kItems; ++i) {
      while (!send(*r, 0, i)) {
        if (done.load()) return;  // the receiver stopped at a wrong item
        testing::idle_for_peer();
      }
    }
  });
  std::thread peers([&] {
    for (unsigned k = 0; !done.load(); ++k) {
      switch (k % 4) {
        case 0: EXPECT_EQ(id(r->register_producer()), 1u); break;
        case 1: r->directory().withdraw_producer(1); break;
        case 2: EXPECT_EQ(id(r->register_consumer()), 1u); break;
        case 3: r->release_consumer(1); break;
      }
      testing::idle_for_peer();
    }
  });
  uint64_t next = 0, wrong = 0;
  std::optional<uint64_t> first_wrong;
  while (next < kItems && wrong == 0) {
    if (auto v = recv(*r, 0)) {
      if (*v != next) first_wrong = *v, ++wrong;
      ++next;
    } else {
      testing::idle_for_peer();
    }
  }
  done.store(true);
  producer.join();
  peers.join();
  EXPECT_EQ(first_wrong, std::nullopt) << "item " << next - 1 << " of the order sent";
}

// Producers and consumers in threads, registering at once, on the Mpmc
// shape: distinct ids, every item once, and each consumer takes each
// producer's items in the order sent.
TEST(AdaptiveRing, ThreadsRegisteringAndSendingAtOnce) {
  Ring r = anon(32, 4, 4);
  constexpr int kProducers = 4, kConsumers = 3;
  constexpr uint64_t kPer = 5000;
  std::vector<uint64_t> consumer_ids(kConsumers);
  for (auto& q : consumer_ids) q = id(r->register_consumer());
  std::atomic<uint64_t> taken{0};
  std::vector<std::atomic<int>> seen(kProducers * kPer);
  std::set<uint64_t> producer_ids;
  std::mutex ids_mutex;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      const uint64_t me = id(r->register_producer());
      {
        std::lock_guard lock(ids_mutex);
        producer_ids.insert(me);
      }
      for (uint64_t i = 0; i < kPer; ++i)
        while (!send(*r, me, me * kPer + i)) testing::idle_for_peer();
    });
  }
  for (uint64_t q : consumer_ids) {
    threads.emplace_back([&, q] {
      std::vector<int64_t> last(kProducers, -1);
      while (taken.load() < kProducers * kPer) {
        auto v = recv(*r, q);
        if (!v) {
          testing::idle_for_peer();
          continue;
        }
        const uint64_t p = *v / kPer, i = *v % kPer;
        EXPECT_GT(static_cast<int64_t>(i), last[p]) << "consumer " << q << ", producer " << p;
        last[p] = static_cast<int64_t>(i);
        seen[*v].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(producer_ids, (std::set<uint64_t>{0, 1, 2, 3}));
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

// A shape chosen from the counts while a registration changes them: the
// chooser stops once it has read them, another producer registers (and its
// own choice gives the ring lanes), then the chooser goes on. The stale
// choice never replaces the registration's: the two producers then send at
// once, never both into the one-producer backing, and every item comes out
// once, in each producer's order. Choosers: the scanner's own step (the
// ring on the rule, or put off it by hand), and a consumer's give-back.
thread_local int t_stop_at = 0;  // the chooser's read of the counts to stop at (0: none)
std::atomic<bool> g_chooser_stopped{false}, g_chooser_goes{false};

void stop_chooser() {
  if (t_stop_at == 0 || --t_stop_at != 0) return;
  g_chooser_stopped = true;
  while (!g_chooser_goes) testing::idle_for_peer();
}

TEST(AdaptiveRing, AShapeChosenBeforeARegistrationNeverReplacesTheOneItChose) {
  struct Case {
    const char* name;
    uint64_t consumers;
    std::optional<RingShape> put_off;  // a shape set by hand before the race
    std::function<void(AdaptiveRing&)> choose;
  };
  auto scan = [](AdaptiveRing& r) {
    ShapeSidecar::Shared shared;
    (void)ShapeSidecar::scan(r, shared, platform::monotonic_ns() - 2 * ShapeSidecar::kMorphSpacingNs);
  };
  const Case cases[] = {
      {"the scanner's step", 1, std::nullopt, scan},
      {"the scanner's step, the ring off the rule", 1, RingShape::Mpsc, scan},
      {"a consumer's give-back", 2, std::nullopt, [](AdaptiveRing& r) { r.give_back_consumer(1); }},
  };
  constexpr uint64_t kPer = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r = anon(2 * kPer, 2, 2);
    ASSERT_EQ(id(r->register_producer()), 0u);
    for (uint64_t q = 0; q < c.consumers; ++q) ASSERT_EQ(id(r->register_consumer()), q);
    if (c.put_off) {
      ASSERT_TRUE(r->morph_to_shape(*c.put_off).ok());
    }
    g_chooser_stopped = false;
    g_chooser_goes = false;
    AdaptiveRing::counts_read.set(&stop_chooser);
    std::thread chooser([&] {
      t_stop_at = 1;
      c.choose(*r);
      t_stop_at = 0;
    });
    const bool stopped = testing::wait_till([] { return g_chooser_stopped.load(); });
    const uint64_t second = stopped ? id(r->register_producer()) : 0;
    g_chooser_goes = true;  // also when it never stopped: the thread ends with the test
    chooser.join();
    AdaptiveRing::counts_read.set(nullptr);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(second, 1u);

    std::atomic<int> ready{0};
    std::vector<std::thread> producers;
    for (uint64_t me : {uint64_t{0}, uint64_t{1}}) {
      producers.emplace_back([&, me] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (uint64_t i = 0; i < kPer; ++i) EXPECT_TRUE(send(*r, me, me * kPer + i)) << me << ", " << i;
      });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(r->spsc().pending(), 0u) << "two producers sent into the one-producer backing";
    std::vector<std::vector<uint64_t>> per(2);
    while (auto v = recv(*r, 0)) {
      if (*v / kPer < 2) per[*v / kPer].push_back(*v % kPer);
    }
    std::vector<uint64_t> want(kPer);
    for (uint64_t i = 0; i < kPer; ++i) want[i] = i;
    EXPECT_EQ(per[0], want);
    EXPECT_EQ(per[1], want);
  }
}

// Two producers send at once before any consumer has registered (the ring
// holds everything they send), then a consumer comes: every item once, each
// producer's in the order sent. Both registered before either sent, so the
// one-producer backing took none of it.
TEST(AdaptiveRing, ProducersSendingAtOnceBeforeAnyConsumerLoseNothing) {
  constexpr uint64_t kProducers = 2, kPer = 16384;
  Ring r = anon(kProducers * kPer, 1, 1);
  std::atomic<uint64_t> ready{0};
  std::vector<std::thread> threads;
  for (uint64_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      const uint64_t me = id(r->register_producer());
      ready.fetch_add(1);
      while (ready.load() < kProducers) std::this_thread::yield();
      for (uint64_t i = 0; i < kPer; ++i) EXPECT_TRUE(send(*r, me, me * kPer + i)) << me << ", " << i;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->spsc().pending(), 0u) << "two producers sent into the one-producer backing";
  ASSERT_EQ(id(r->register_consumer()), 0u);
  std::vector<uint64_t> got;
  while (auto v = recv(*r, 0)) got.push_back(*v);
  std::vector<std::vector<uint64_t>> per(kProducers);
  for (uint64_t v : got)
    if (v / kPer < kProducers) per[v / kPer].push_back(v % kPer);
  std::vector<uint64_t> want(kPer);
  for (uint64_t i = 0; i < kPer; ++i) want[i] = i;
  for (uint64_t p = 0; p < kProducers; ++p) EXPECT_EQ(per[p], want) << "producer " << p;
  EXPECT_EQ(got.size(), kProducers * kPer);
}

// Processes open a file ring at once, each registers a producer (ids past
// the lanes made at construction grow them), sends one item and ends; a
// consumer comes afterwards, or was there from the start. Every item sent
// comes out, once.
TEST(AdaptiveRing, ProcessesRegisteringAndSendingAtOnceLoseNothing) {
  constexpr int kProcesses = 8, kRounds = 30;
  for (bool consumer_first : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << (consumer_first ? "consumer first" : "consumer after") << ", round "
                                        << round);
      ScratchDir dir;
      const std::string path = dir.file("ring");
      Ring c = files(path);
      if (consumer_first) {
        ASSERT_EQ(id(c->register_consumer()), 0u);
      }
      const std::vector<int> statuses = testing::race_forked(kProcesses, [&](int i) {
        auto mine = AdaptiveRing::create_files(path, 8, 1, 1);
        if (!mine) return 2;
        auto p = (*mine)->register_producer();
        if (!p) return 3;
        const uint64_t v = static_cast<uint64_t>(i);
        return (*mine)->send(*p, reinterpret_cast<const uint8_t*>(&v), sizeof v).ok() ? 0 : 4;
      });
      for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(statuses[i], 0) << "process " << i;
      if (!consumer_first) {
        ASSERT_EQ(id(c->register_consumer()), 0u);
      }
      // Every producer has ended: what was sent is all in the backings.
      std::multiset<uint64_t> got;
      for (int empty = 0; empty < 16 && got.size() < kProcesses;) {
        if (auto v = recv(*c, 0)) got.insert(*v);
        else ++empty;
      }
      std::multiset<uint64_t> want;
      for (uint64_t i = 0; i < kProcesses; ++i) want.insert(i);
      ASSERT_EQ(got, want);
    }
  }
}

// Readings walk a lane list while growth replaces it: the list they walk
// stays alive for the whole walk (a use after free under the address
// sanitizer otherwise).
TEST(AdaptiveRing, ReadingsRaceLaneGrowth) {
  Ring r = anon(2, 1, 1);
  ASSERT_TRUE(r->morph_to_shape(RingShape::Mpsc).ok());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t seen = 0;
    do seen += r->approx_len() + r->total_capacity() + r->capacity();
    while (!done.load());
    EXPECT_GT(seen, 0u);
  });
  for (uint64_t n = 2; n <= 300; ++n) ASSERT_TRUE(r->grow_lanes(n).ok());
  done.store(true);
  reader.join();
  EXPECT_EQ(r->total_capacity(), 600u);
}

TEST(AdaptiveRing, DebugLinesAreOffWithoutTheVariable) {
  // The variable is not set under the test runner: no line is written.
  if (std::getenv("QUENZAL_RING_DEBUG") != nullptr) GTEST_SKIP();
  EXPECT_FALSE(ring_debug_enabled());
}

}  // namespace
}  // namespace qz
