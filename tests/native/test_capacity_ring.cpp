// The capacity ring: the shared generation record, morphs and prewarms,
// receives over superseded backings, registrations carried across morphs,
// removal of drained backings, processes that morph, send and receive at
// once (one of them killed while it holds the record's lock), damaged
// records, and the capacity scanner's rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_sanitizer.h"
#include "platform/platform.h"
#include "shared/capacity_ring/capacity_ring.h"
#include "shared/capacity_ring/capacity_scanner.h"
#include "shared/capacity_ring/orphans.h"
#include "shared/capacity_ring/ring_files.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "ring_words.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using E = AdaptiveRingError;
using Cap = Arc<CapacityRing>;

Cap make(const std::string& path, uint64_t capacity = 8, uint64_t producers = 1, uint64_t consumers = 1,
         bool stamped = false) {
  auto r = CapacityRing::create(path, capacity, producers, consumers, stamped);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

bool send(CapacityRing& r, uint64_t producer, uint64_t v) { return testing::send_word(r, producer, v); }
std::optional<uint64_t> recv(CapacityRing& r, uint64_t consumer) { return testing::recv_word(r, consumer); }

template <class T, class Err>
T value(Result<T, Err>&& r) {
  if (!r) {
    ADD_FAILURE() << printed_form(r.error());
    return T{};
  }
  return std::move(r).value();
}

void morph(CapacityRing& r, uint64_t capacity) {
  auto s = r.morph_to(capacity);
  if (!s) ADD_FAILURE() << printed_form(s.error());
}

bool has_family(const ScratchDir& dir, const std::string& base) {
  for (const auto& e : dir.entries())
    if (e == base + ".peers.bin") return true;
  return false;
}

// The backings that have files in `dir` (their base names, r.cap_{c}.bin or
// r.cap_{c}_g{g}.bin), from every file of theirs.
std::set<std::string> backings_on_disk(const ScratchDir& dir) {
  std::set<std::string> out;
  for (const auto& e : dir.entries()) {
    const size_t end = e.find(".bin");
    if (e.starts_with("r.cap_") && end != std::string::npos) out.insert(e.substr(0, end + 4));
  }
  return out;
}

// The backings the record of the ring at dir/r names, and the first.
std::set<std::string> backings_named(CapacityRing& ring) {
  auto base = [](uint64_t capacity, uint64_t generation) {
    return GenerationRecord::backing_base("r", capacity, generation);
  };
  std::set<std::string> out{base(ring.record().first_capacity(), kFirstGeneration)};
  const RecordView view = value(ring.record().read());
  out.insert(base(view.current.capacity, view.current.generation));
  for (const auto& e : view.superseded) out.insert(base(e.capacity, e.generation));
  return out;
}

// Raises the flag when it goes: a morpher loop stops however its consumer
// ends.
struct RaiseOnExit {
  std::atomic<int>& flag;
  ~RaiseOnExit() { flag.store(1); }
};

// The processes of a test use ids they registered themselves (a forked
// child acts as none of its parent's). A consumer starts where the ring is
// when it registers: producers send once `consumers` have, or fail at the
// peers' bound.
bool consumers_registered(const std::atomic<int>& registered, int consumers) {
  const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
  while (registered.load() < consumers) {
    if (platform::monotonic_ns() > deadline) return false;
    testing::idle_for_peer();
  }
  return true;
}

// The next 8-byte word `consumer` takes, waiting through Empty (idling, so
// that the peers run) until the deadline; none at the deadline or on an
// error (printed).
std::optional<uint64_t> next_word(CapacityRing& ring, uint64_t deadline, uint64_t consumer = 0) {
  while (platform::monotonic_ns() < deadline) {
    uint8_t out[64];
    auto got = ring.recv(consumer, out, sizeof out);
    if (got) {
      uint64_t v = 0;
      std::memcpy(&v, out, sizeof v);
      return v;
    }
    if (got.error().code != E::Empty) {
      std::fprintf(stderr, "recv failed: %s\n", printed_form(got.error()).c_str());
      return std::nullopt;
    }
    testing::idle_for_peer();
  }
  return std::nullopt;
}

// ================================================================ morphs

TEST(CapacityRing, MorphNamesItsBackingsByCapacityAndGeneration) {
  ScratchDir dir;
  const std::string p = dir.file("r");
  Cap r = make(p, 64);
  EXPECT_TRUE(has_family(dir, "r.cap_64.bin"));
  morph(*r, 64);  // the current capacity: nothing is built, nothing moves
  EXPECT_EQ(r->pin_generation(), 0u);
  EXPECT_FALSE(has_family(dir, "r.cap_64_g0.bin"));
  morph(*r, 128);
  EXPECT_TRUE(has_family(dir, "r.cap_128_g0.bin"));
  ASSERT_TRUE(r->prewarm(256).ok());
  EXPECT_TRUE(has_family(dir, "r.cap_256_g1.bin"));
  EXPECT_EQ(r->warm_capacity(), 256u);
  morph(*r, 256);
  EXPECT_EQ(r->warm_hits(), 1u);
  EXPECT_EQ(r->warm_capacity(), std::nullopt);
  EXPECT_EQ(r->pin_generation(), 2u);
  EXPECT_EQ(r->capacity(), 256u);
  EXPECT_FALSE(has_family(dir, "r.cap_256_g2.bin"));
  EXPECT_EQ(r->morph_to(24).error(), CapacityRingError(CapacityRingError::InvalidCapacity));
  EXPECT_EQ(r->prewarm(1).error(), CapacityRingError(CapacityRingError::InvalidCapacity));
}

TEST(CapacityRing, AWarmBackingNeverInstalledIsRemovedWhenReplacedOrCleared) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  ASSERT_TRUE(r->prewarm(16).ok());
  ASSERT_TRUE(r->prewarm(16).ok());  // the same capacity: nothing more is built
  EXPECT_TRUE(has_family(dir, "r.cap_16_g0.bin"));
  EXPECT_FALSE(has_family(dir, "r.cap_16_g1.bin"));
  ASSERT_TRUE(r->prewarm(32).ok());
  EXPECT_FALSE(has_family(dir, "r.cap_16_g0.bin"));
  EXPECT_EQ(r->warm_capacity(), 32u);
  r->clear_warm();
  EXPECT_FALSE(has_family(dir, "r.cap_32_g1.bin"));
  EXPECT_EQ(r->warm_capacity(), std::nullopt);
}

TEST(CapacityRing, ItemsSentBeforeAMorphComeOutFirstAndCountAsStale) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  for (uint64_t v = 0; v < 5; ++v) ASSERT_TRUE(send(*r, p, v));
  morph(*r, 16);
  for (uint64_t v = 5; v < 20; ++v) ASSERT_TRUE(send(*r, p, v));
  for (uint64_t v = 0; v < 20; ++v) ASSERT_EQ(recv(*r, c), v);
  EXPECT_EQ(recv(*r, c), std::nullopt);
  EXPECT_EQ(r->stale_pops(), 5u);
}

// Consumer 1 is due to own producer 1's lane (consumer 0 has not handed it
// over in the first backing yet) and owns it in the newer one: the newer
// item waits behind the older until consumer 0's next receive hands the
// lane over where it still holds it.
TEST(CapacityRing, ALaneIsReadInANewerBackingOnlyOnceItsItemsInTheOlderAreTaken) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8, 2, 2);
  for (uint64_t want = 0; want < 2; ++want) {
    ASSERT_EQ(value(r->register_producer()), want);
    ASSERT_EQ(value(r->register_consumer()), want);
  }
  ASSERT_TRUE(send(*r, 1, 1));
  morph(*r, 16);
  ASSERT_TRUE(send(*r, 1, 2));
  // Consumer 0's pass over the newer backing alone, as a walk that finds
  // nothing of its own left in the older one makes it.
  auto newer = value(r->current());
  uint8_t out[64];
  EXPECT_EQ(newer->recv(0, out, sizeof out).error(), E(E::Empty));
  EXPECT_EQ(LaneOwner::of(newer->directory().lane_owner(1).load()).owner, 1);
  EXPECT_EQ(recv(*r, 1), std::nullopt);
  EXPECT_EQ(recv(*r, 0), std::nullopt);  // hands the lane over in the first backing
  EXPECT_EQ(recv(*r, 1), 1u);
  EXPECT_EQ(recv(*r, 1), 2u);
  EXPECT_EQ(recv(*r, 1), std::nullopt);
}

TEST(CapacityRing, AnotherHandleFollowsTheMorphAndItsIdsStayRegistered) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap a = make(path, 8);
  Cap b = make(path, 8);
  const uint64_t p = value(b->register_producer());
  const uint64_t c = value(a->register_consumer());
  ASSERT_TRUE(send(*b, p, 1));
  morph(*a, 32);
  EXPECT_EQ(b->capacity(), 32u);  // one current backing for every handle
  for (uint64_t v = 2; v < 30; ++v) ASSERT_TRUE(send(*b, p, v));
  for (uint64_t v = 1; v < 30; ++v) ASSERT_EQ(recv(*a, c), v);
  // A third handle opened on the first capacity reports the current one.
  Cap o = value(CapacityRing::open(path, 8, 1, 1, false));
  EXPECT_EQ(o->capacity(), 32u);
  auto missing = CapacityRing::open(dir.file("nothing"), 8, 1, 1, false);
  EXPECT_EQ(printed_form(missing.error()), "Ring(IoError(NotFound))");
}

TEST(CapacityRing, DrainedBackingsLeaveTheRecordAndTheDiskButTheFirstStays) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  ASSERT_TRUE(send(*r, p, 7));
  morph(*r, 16);  // the first backing holds an item: it stays listed
  morph(*r, 32);
  auto view = value(r->record().read());
  EXPECT_EQ(view.superseded.size(), 2u);
  EXPECT_EQ(recv(*r, c), 7u);
  morph(*r, 64);  // both superseded backings are empty now
  view = value(r->record().read());
  ASSERT_EQ(view.superseded.size(), 1u);
  EXPECT_EQ(view.superseded[0].capacity, 32u);
  // The files go at the handle's next housekeeping, out of the morph's way.
  EXPECT_TRUE(has_family(dir, "r.cap_16_g0.bin"));
  r->remove_retired();
  EXPECT_TRUE(has_family(dir, "r.cap_8.bin"));
  EXPECT_FALSE(has_family(dir, "r.cap_16_g0.bin"));
  EXPECT_TRUE(has_family(dir, "r.cap_32_g1.bin"));
  EXPECT_TRUE(has_family(dir, "r.cap_64_g2.bin"));
}

// A handle that has not called since it followed still holds its current
// backing, which keeps the backing listed for a while once it is empty and
// no send is under way, never for good (idle handles cannot fill the
// table); its files go with the last handle to let go of it.
TEST(CapacityRing, ABackingIdleHandlesHoldLeavesTheRecordAndGoesWithTheLastOfThem) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap a = make(path, 8);
  morph(*a, 16);
  Cap b = make(path, 8);  // both follow at once to 16 (r.cap_16_g0.bin), then idle
  Cap c = make(path, 8);
  auto listed = [&] {
    std::vector<uint64_t> caps;
    for (const auto& e : value(a->record().read()).superseded) caps.push_back(e.capacity);
    return caps;
  };
  // Superseded at count 2; listed while held, until kHeldGrace morphs on.
  uint64_t morphs = 1;
  for (; morphs < 1 + CapacityRing::kHeldGrace; ++morphs) {
    morph(*a, morphs % 2 ? 32 : 64);
    ASSERT_EQ(listed().front(), 16u) << morphs;
  }
  morph(*a, morphs % 2 ? 32 : 64);
  a->remove_retired();
  EXPECT_EQ(listed(), (std::vector<uint64_t>{morphs % 2 ? 64u : 32u}));
  EXPECT_TRUE(has_family(dir, "r.cap_16_g0.bin"));
  // b follows and lets go; c still holds it.
  EXPECT_EQ(b->capacity(), morphs % 2 ? 32u : 64u);
  b->remove_retired();
  EXPECT_TRUE(has_family(dir, "r.cap_16_g0.bin"));
  // c goes without following: the last holder, it removes the files.
  c.reset();
  EXPECT_FALSE(has_family(dir, "r.cap_16_g0.bin"));
  EXPECT_TRUE(has_family(dir, "r.cap_8.bin"));  // open finds the ring through it
}

// The record moves under a follower after every view it reads (the same
// table published again, as a morph elsewhere could publish another): a
// handle still follows in bounded steps, acting on the view it read, and
// its receives take every item in order though it never sees the newest
// count.
GenerationRecord* moved_record = nullptr;

void move_the_record() {
  ASSERT_TRUE(moved_record->lock());
  if (auto view = moved_record->read()) (void)moved_record->install(*view);
  moved_record->unlock();
}

TEST(CapacityRing, FollowingEndsWhileTheRecordKeepsMoving) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap a = make(path, 8);
  const uint64_t p = value(a->register_producer());
  (void)value(a->register_consumer());
  constexpr uint64_t kItems = 40;
  uint64_t sent = 0;
  for (uint64_t cap : {16, 32, 64}) {
    for (uint64_t k = 0; k < 8; ++k) ASSERT_TRUE(send(*a, p, sent++));
    morph(*a, cap);
  }
  while (sent < kItems) ASSERT_TRUE(send(*a, p, sent++));
  Cap b = make(path, 8);
  moved_record = &a->record();
  CapacityRing::view_read.set(&move_the_record);
  struct Unset {
    ~Unset() { CapacityRing::view_read.set(nullptr); }
  } unset;
  move_the_record();
  auto g = b->catch_up();
  ASSERT_TRUE(g) << printed_form(g.error());
  EXPECT_LT((*g)->morph_count, b->record().morph_count());
  for (uint64_t want = 0; want < kItems; ++want) {
    uint8_t out[64];
    auto got = b->recv(0, out, sizeof out);
    ASSERT_TRUE(got) << want << ": " << printed_form(got.error());
    uint64_t v = 0;
    std::memcpy(&v, out, sizeof v);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(b->stale_pops(), 24u);
}

TEST(CapacityRing, RegistrationsAndStampsAreCarriedAcrossAMorph) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8, 2, 1, true);
  for (uint64_t want = 0; want < 3; ++want) EXPECT_EQ(value(r->register_producer()), want);
  const uint64_t c = value(r->register_consumer());
  ASSERT_TRUE(r->set_ordering_mode(OrderingMode::MergeByStamp).ok());
  ASSERT_TRUE(send(*r, 2, 5));
  morph(*r, 16);
  auto ring = value(r->current());
  EXPECT_EQ(ring->directory().producer_ids(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ring->claimed_consumers(), (std::vector<uint16_t>{static_cast<uint16_t>(c)}));
  EXPECT_EQ(value(r->ordering_mode()), OrderingMode::MergeByStamp);
  ASSERT_TRUE(send(*r, 2, 6));
  EXPECT_EQ(recv(*r, c), 5u);
  EXPECT_EQ(recv(*r, c), 6u);
  // A damaged mode word is a layout mismatch, not a fault.
  shared_word(ring->ordering()->header().mode).store(7);
  EXPECT_EQ(r->ordering_mode().error(), E(E::LayoutMismatch));
}

TEST(CapacityRing, UnstampedRingRefusesAnOrderingMode) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  EXPECT_EQ(r->set_ordering_mode(OrderingMode::MergeStrict).error(), E(E::NotStamped));
  EXPECT_EQ(value(r->ordering_mode()), std::nullopt);
  EXPECT_EQ(r->inversions(), 0u);
}

TEST(CapacityRing, CarriedIdsKeepTheirHoldersPid) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  const uint64_t p = value(r->register_producer());
  auto before = value(r->current());
  // As if another (live) process held the id: the carry copies its pid.
  const auto holder = static_cast<uint64_t>(::getppid());
  shared_word(before->directory().header()->producer_pids[p]).store(holder);
  morph(*r, 16);
  EXPECT_EQ(value(r->current())->directory().producer_pid(p), holder);
}

// A carry onto a backing a resize made, finding a producer's id there
// already: claimed by another carrier that has not made its lanes yet (the
// id is past the lanes the backing was built with), or recorded under a
// process that is gone (killed after it registered there). Either way the
// producer's send there, once this carry is done, goes in, and a sweep
// there leaves the id to its live holder.
TEST(CapacityRing, ACarryMakesTheLanesOfAnIdFoundAndTakesOverAGoneHoldersEntry) {
  ScratchDir dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto self = static_cast<uint64_t>(::getpid());
  auto from = value(AdaptiveRing::create_files(dir.file("a"), 8, 1, 1));
  auto to = value(AdaptiveRing::create_files(dir.file("b"), 8, 1, 1));
  ASSERT_EQ(value(from->register_producer()), 0u);
  ASSERT_EQ(value(from->register_producer()), 1u);
  ASSERT_TRUE(to->directory().claim_producer_id(0, static_cast<uint64_t>(gone)));
  ASSERT_TRUE(to->directory().claim_producer_id(1, self));  // its lanes not made
  EXPECT_EQ(carry_registrations(*from, *to, CarryFor::Follow), std::nullopt);
  EXPECT_EQ(to->directory().producer_pid(0), self);
  to->directory().sweep_dead(static_cast<int32_t>(::getppid()));
  for (uint64_t p : {0, 1}) EXPECT_TRUE(testing::send_word(*to, p, p + 7)) << p;
}

TEST(CapacityRing, AFullTableRefusesTheMorph) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  const uint64_t p = value(r->register_producer());
  (void)value(r->register_consumer());
  // One item left in each superseded backing keeps every one listed.
  for (uint32_t i = 0; i < kMaxSuperseded; ++i) {
    ASSERT_TRUE(send(*r, p, i));
    morph(*r, i % 2 ? 8 : 16);
  }
  ASSERT_TRUE(send(*r, p, 99));
  auto refused = r->morph_to(r->capacity() == 8 ? 16 : 8);
  EXPECT_EQ(printed_form(refused.error()), "Ring(Full)");
}

// ================================================================ damage

struct Damage {
  const char* name;
  void (*apply)(GenerationFile&);
};

TEST(CapacityRing, ADamagedRecordIsALayoutMismatch) {
  const Damage cases[] = {
      {"entry count 200", [](GenerationFile& f) { shared_word(f.tables[0].count).store(200); }},
      {"capacity 3", [](GenerationFile& f) { shared_word(f.tables[0].current.capacity).store(3); }},
      {"generation past the counter", [](GenerationFile& f) { shared_word(f.tables[0].current.generation).store(5); }},
  };
  for (const Damage& d : cases) {
    ScratchDir dir;
    Cap r = make(dir.file("r"), 8);
    d.apply(*r->record().file());
    // Let the handle see a new count on a table that is damaged the same way.
    GenerationFile& f = *r->record().file();
    std::memcpy(static_cast<void*>(&f.tables[1]), &f.tables[0], sizeof f.tables[0]);
    shared_word(f.morph_count).store(1);
    EXPECT_EQ(printed_form(r->send(0, nullptr, 0).error()), "LayoutMismatch") << d.name;
    EXPECT_EQ(printed_form(r->morph_to(16).error()), "Ring(LayoutMismatch)") << d.name;
    auto opened = CapacityRing::open(dir.file("r"), 8, 1, 1, false);
    EXPECT_EQ(printed_form(opened.error()), "Ring(LayoutMismatch)") << d.name;
  }
}

// The record of a ring nobody holds any more (its last holder killed -9
// with an item in it), damaged: every open and constructor refuses it as a
// layout mismatch, at once, and none removes or changes a file of the ring.
// Each case damages one word (at its offset); `marked` also says a removal
// is under way there.
struct HeadDamage {
  const char* name;
  size_t at;
  uint64_t value;
  bool marked;
};

TEST(CapacityRing, ADamagedRecordOfARingNobodyHoldsIsRefusedAndKept) {
  // One resize made: the live table is the second.
  constexpr size_t kLive = offsetof(GenerationFile, tables) + sizeof(GenerationTable);
  const HeadDamage cases[] = {
      {"entry count 200", kLive + offsetof(GenerationTable, count), 200, false},
      {"current capacity 3", kLive + offsetof(GenerationTable, current) + offsetof(GenerationEntry, capacity), 3,
       false},
      {"first capacity 3", offsetof(GenerationFile, first_capacity), 3, false},
      {"first capacity 2^63", offsetof(GenerationFile, first_capacity), uint64_t{1} << 63, false},
      {"first capacity 0, marked", offsetof(GenerationFile, first_capacity), 0, true},
      {"removal word 0xdeadbeef", offsetof(GenerationFile, removing), 0xdeadbeef, false},
  };
  for (const HeadDamage& d : cases) {
    ScratchDir dir;
    const std::string path = dir.file("r");
    const pid_t holder = ::fork();
    if (holder == 0) {
      auto made = CapacityRing::create(path, 8, 1, 1, false);
      if (!made) ::_exit(2);
      auto p = (*made)->register_producer();
      if (!p || !send(**made, *p, 5) || !(*made)->morph_to(16)) ::_exit(3);
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status)) << d.name << ": " << status;
    {
      testing::MappedFile record(GenerationRecord::record_path(path));
      std::memcpy(record.base() + d.at, &d.value, sizeof d.value);
      const uint64_t one = 1;
      if (d.marked) std::memcpy(record.base() + offsetof(GenerationFile, removing), &one, sizeof one);
    }
    const auto before = dir.entries();
    auto refusal = [](const Result<Cap, CapacityRingError>& r) {
      return r ? std::string("a handle") : printed_form(r.error());
    };
    EXPECT_EQ(refusal(CapacityRing::open(path, 8, 1, 1, false, 50'000'000)), "Ring(LayoutMismatch)") << d.name;
    EXPECT_EQ(refusal(CapacityRing::create(path, 8, 1, 1, false, 50'000'000)), "Ring(LayoutMismatch)") << d.name;
    EXPECT_EQ(dir.entries(), before) << d.name;
  }
}

// A thread of the parent holds the handle's locks (the attach locks of a
// superseded backing and of the current one) when another thread forks:
// the child, which lacks that thread, takes them over and registers, sends
// and receives through its copy.
TEST(CapacityRing, AForkBesideAHeldLockLeavesTheChildsCopyUsable) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  morph(*r, 16);
  auto g = r->generation();
  ASSERT_TRUE(g);
  CapacityBacking& first = *(*g)->superseded.at(0);
  EXPECT_TRUE(testing::forked_while_held(
      [&] {
        { std::lock_guard<ForkTakeoverMutex> again(first.attach_lock); }
        auto p = r->register_producer();
        auto c = r->register_consumer();
        uint8_t out[64];
        return p && c && r->send(*p, reinterpret_cast<const uint8_t*>("x"), 1) &&
               r->recv(*c, out, sizeof out) && out[0] == 'x';
      },
      first.attach_lock, (*g)->backing->attach_lock));
  // The parent's locks work as before.
  std::lock_guard<ForkTakeoverMutex> mine(first.attach_lock);
}

// A registrant killed -9 while it builds its id's lane file, holding the
// record's lock and the file's marker: the lock is taken over at once, and
// so is the marker, which names the dead builder. Another process's
// registration and resize, and the next registration that needs that very
// file, go through without waiting out the marker's bound.
void die_here() { ::kill(::getpid(), SIGKILL); }

TEST(CapacityRing, ARegistrantKilledWhileItBuildsALaneFileHoldsNobodyUp) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8);
  ASSERT_EQ(value(r->register_producer()), 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    Cap mine = value(CapacityRing::open(path, 8, 1, 1, false));
    image_written.set(&die_here);
    (void)mine->register_producer();  // id 1: its lanes are built here
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(std::filesystem::exists(dir.file("r.cap_8.bin.mpsc.1.bin.building")));
  const uint64_t t0 = platform::monotonic_ns();
  EXPECT_EQ(value(r->register_consumer()), 0u);
  EXPECT_EQ(value(r->register_producer()), 1u);
  morph(*r, 16);
  // Nothing here waited out a five-second bound.
  EXPECT_LT(platform::monotonic_ns() - t0, 4'000'000'000ull);
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.cap_8.bin.mpsc.1.bin.building")));
  ASSERT_TRUE(send(*r, 1, 42));
  EXPECT_EQ(recv(*r, 0), std::optional<uint64_t>(42));
}

// A superseded backing's files go once it is drained; a receive that then
// catches up with lanes another handle published there finds their files
// gone, and says nothing of it: nothing is lost. A ring that is not
// superseded still reports lanes it cannot open.
TEST(CapacityRing, ASupersededBackingsRemovedLanesAreNotReported) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  morph(*r, 16);
  auto middle = value(r->generation());
  const std::string base = GenerationRecord::backing_base(path, 16, middle->backing->generation);
  ASSERT_TRUE(send(*r, p, 7));
  morph(*r, 32);
  // Another handle of the superseded backing publishes a lane there, whose
  // files then go as a removal takes them.
  auto other = value(AdaptiveRing::open_files(base, 16, 1, 1, CapacityRing::kBackingOwner));
  auto plain = value(AdaptiveRing::open_files(base, 16, 1, 1, CapacityRing::kBackingOwner));
  ASSERT_TRUE(other->grow_lanes(2));
  for (const char* shape : {".mpsc.1.bin", ".mpmc.1.bin"}) std::filesystem::remove(base + shape);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recv(*r, c), std::optional<uint64_t>(7));
  EXPECT_EQ(recv(*r, c), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The same missing lanes on a ring nobody superseded are reported.
  ::testing::internal::CaptureStderr();
  other->directory().bump_generation();
  (void)plain->catch_up();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not open every per-producer pair"), std::string::npos);
}

// Producers send into a backing while it is current, one of them before
// another publishes a lane there; both follow a resize onto the next
// backing, and the one they left, drained, leaves the record and the disk.
// Dropping the first handle gives its id back there too, catching up with
// the lane it never attached, whose files are gone: nothing is lost, and
// nothing is reported. A lane of the current backing that cannot be opened
// is reported: what its producer sends there is not received.
TEST(CapacityRing, ABackingAttachedWhileCurrentIsNotReportedOnceSupersededAndRemoved) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8);
  const uint64_t c = value(r->register_consumer());
  morph(*r, 16);  // r.cap_16_g0.bin: not the first backing, whose files stay
  Cap a = value(CapacityRing::open(path, 8, 1, 1, false));
  Cap b = value(CapacityRing::open(path, 8, 1, 1, false));
  const uint64_t pa = value(a->register_producer());
  ASSERT_TRUE(send(*a, pa, 1));
  const uint64_t pb = value(b->register_producer());  // lane 1, after a's last look
  ASSERT_TRUE(send(*b, pb, 2));
  morph(*r, 32);
  ASSERT_TRUE(send(*a, pa, 3));  // each follows, letting go of r.cap_16_g0.bin
  ASSERT_TRUE(send(*b, pb, 4));
  std::vector<uint64_t> got;
  while (auto v = recv(*r, c)) got.push_back(*v);
  EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(got.size(), 4u);
  morph(*r, 64);  // drained and held by nobody: it leaves the record
  r->remove_retired();
  ASSERT_FALSE(has_family(dir, "r.cap_16_g0.bin"));
  ::testing::internal::CaptureStderr();
  a.reset();
  b.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  Cap d = value(CapacityRing::open(path, 8, 1, 1, false));
  for (uint64_t k = 0; k < 3; ++k) ASSERT_EQ(value(d->register_producer()), k);  // publishes lane 2
  for (const char* shape : {".mpsc.2.bin", ".mpmc.2.bin"}) {
    ASSERT_TRUE(std::filesystem::remove(dir.file("r.cap_64_g2.bin") + shape));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recv(*r, c), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quenzal: " + dir.file("r.cap_64_g2.bin") +
                " could not open every per-producer pair other handles published, so what their producers send "
                "is not received through this handle: IoError(NotFound)\n");
}

TEST(CapacityRing, ADeadLockHolderIsTakenOver) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8);
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  shared_word(r->record().file()->lock).store(static_cast<uint64_t>(child));
  morph(*r, 16);
  EXPECT_EQ(r->capacity(), 16u);
  EXPECT_EQ(shared_word(r->record().file()->lock).load(), 0u);
}

// ================================================================ processes

// A producer, a consumer and a morpher, each its own process: every item
// arrives once and in order, and what is left on disk is the listed
// backings and the first.
TEST(CapacityRing, ProcessesMorphSendAndReceiveWithoutLossOrReorder) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  constexpr uint64_t kItems = 20000;
  constexpr int kMorphs = 300;
  // Held throughout: the ring's files stay while it is held.
  Cap setup = make(path, 64);
  testing::SharedBlock<std::atomic<int>> done, registered;
  const int good = testing::run_forked(3, [&](int role) {
    auto r = CapacityRing::open(path, 64, 1, 1, false);
    if (!r) return false;
    CapacityRing& ring = **r;
    if (role == 0) {
      auto me = ring.register_producer();
      if (!me || !consumers_registered(*registered, 1)) return false;
      for (uint64_t v = 1; v <= kItems;) {
        auto s = ring.send(*me, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        if (s) ++v;
        else if (s.error().code != E::Full) {
          std::fprintf(stderr, "send failed: %s\n", printed_form(s.error()).c_str());
          return false;
        } else testing::idle_for_peer();
      }
      return true;
    }
    if (role == 1) {
      RaiseOnExit stop{*done};
      auto me = ring.register_consumer();
      if (!me) return false;
      registered->store(1);
      uint64_t want = 1;
      const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
      while (want <= kItems) {
        auto got = next_word(ring, deadline, *me);
        if (!got) break;
        const uint64_t v = *got;
        if (v != want) {
          std::fprintf(stderr, "received %llu, wanted %llu\n", (unsigned long long)v, (unsigned long long)want);
          return false;
        }
        ++want;
      }
      if (want != kItems + 1) std::fprintf(stderr, "consumer stopped at %llu\n", (unsigned long long)want);
      return want == kItems + 1;
    }
    const uint64_t steps[] = {128, 256, 64};
    // Past the consumer's own bound the consumer is gone without raising
    // the flag (killed): the morpher stops too.
    const uint64_t give_up = platform::monotonic_ns() + 2 * testing::kPeerBoundNs;
    for (int i = 0; i < kMorphs || !done->load(); ++i) {
      if (platform::monotonic_ns() > give_up) {
        std::fprintf(stderr, "the consumer never finished\n");
        return false;
      }
      platform::sleep_ns(200'000);
      auto m = ring.morph_to(steps[i % 3]);
      // A consumer far behind keeps 64 backings listed: the table is full
      // until it drains them.
      if (!m && printed_form(m.error()) == "Ring(Full)") continue;
      if (!m) {
        std::fprintf(stderr, "morph failed: %s\n", printed_form(m.error()).c_str());
        return false;
      }
    }
    return true;
  });
  EXPECT_EQ(good, 3);
  Cap after = value(CapacityRing::open(path, 64, 1, 1, false));
  auto view = value(after->record().read());
  std::set<std::string> listed{"r.cap_64.bin"};
  auto base_of = [](const BackingEntry& e) {
    return GenerationRecord::backing_base("r", e.capacity, e.generation);
  };
  listed.insert(base_of(view.current));
  for (const auto& e : view.superseded) listed.insert(base_of(e));
  std::set<std::string> on_disk;
  for (const auto& e : dir.entries()) {
    const auto at = e.find(".peers.bin");
    if (at != std::string::npos) on_disk.insert(e.substr(0, at));
  }
  EXPECT_EQ(on_disk, listed);
  // The last handle to go takes every file of the ring with it.
  after.reset();
  EXPECT_TRUE(has_family(dir, "r.cap_64.bin"));
  setup.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Two producer processes and a consumer process while this one morphs: each
// producer's items arrive once and in its order.
TEST(CapacityRing, TwoProducersKeepTheirOrderAcrossMorphs) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  constexpr uint64_t kItems = 40000;
  Cap r = make(path, 64, 2, 1);
  testing::SharedBlock<std::atomic<int>> done, registered;
  const int good = testing::run_forked(4, [&](int role) {
    auto h = CapacityRing::open(path, 64, 2, 1, false);
    if (!h) return false;
    CapacityRing& ring = **h;
    if (role == 3) {
      const uint64_t give_up = platform::monotonic_ns() + 3 * testing::kPeerBoundNs;
      for (uint64_t i = 0; !done->load(); ++i) {
        if (platform::monotonic_ns() > give_up) return false;
        (void)ring.morph_to(i % 2 ? 64 : 128);
        platform::sleep_ns(100'000);
      }
      return true;
    }
    if (role < 2) {
      // Ten stages, each sent once the morpher has installed one more
      // morph: the morphs meet the stream however the processes are
      // scheduled.
      constexpr uint64_t kStage = kItems / 10;
      auto me = ring.register_producer();
      if (!me || !consumers_registered(*registered, 1)) return false;
      const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
      for (uint64_t v = 0; v < kItems;) {
        if (v % kStage == 0) {
          while (ring.record().morph_count() < v / kStage && platform::monotonic_ns() < deadline) {
            platform::sleep_ns(100'000);
          }
        }
        const uint64_t word = (uint64_t(role) << 32) | v;
        auto s = ring.send(*me, reinterpret_cast<const uint8_t*>(&word), sizeof word);
        if (s) ++v;
        else if (s.error().code != E::Full) return false;
        else testing::idle_for_peer();
      }
      return true;
    }
    uint64_t next[2] = {0, 0};
    const uint64_t deadline = platform::monotonic_ns() + 2 * testing::kPeerBoundNs;
    RaiseOnExit stop{*done};
    auto me = ring.register_consumer();
    if (!me) return false;
    registered->store(1);
    while (next[0] < kItems || next[1] < kItems) {
      auto got = next_word(ring, deadline, *me);
      if (!got) break;
      const uint64_t word = *got;
      const uint64_t who = word >> 32, v = word & 0xFFFFFFFF;
      if (who > 1 || v != next[who]) {
        std::fprintf(stderr, "producer %llu: got %llu, wanted %llu\n", (unsigned long long)who,
                     (unsigned long long)v, (unsigned long long)next[who < 2 ? who : 0]);
        return false;
      }
      ++next[who];
    }
    if (next[0] != kItems || next[1] != kItems) {
      std::fprintf(stderr, "stopped at %llu and %llu\n", (unsigned long long)next[0], (unsigned long long)next[1]);
    }
    return next[0] == kItems && next[1] == kItems;
  });
  EXPECT_EQ(good, 4);
  EXPECT_GE(value(r->record().read()).morph_count, 9u) << "the producers' last stages waited for them";
}

// The morphing process is killed again and again, some times while it
// holds the record's lock; the others take the lock over and nothing is
// lost or repeated.
TEST(CapacityRing, AMorpherKilledMidMorphLosesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // Held throughout: the ring's files stay while it is held.
  Cap setup = make(path, 64);
  struct Progress {
    std::atomic<uint64_t> sent{0};
    std::atomic<int> stop{0};
    std::atomic<int> registered{0};
  };
  testing::SharedBlock<Progress> progress;
  pid_t workers[2];
  for (int role = 0; role < 2; ++role) {
    workers[role] = ::fork();
    if (workers[role] != 0) continue;
    auto r = CapacityRing::open(path, 64, 1, 1, false);
    if (!r) ::_exit(2);
    CapacityRing& ring = **r;
    if (role == 0) {
      auto me = ring.register_producer();
      if (!me || !consumers_registered(progress->registered, 1)) ::_exit(2);
      uint64_t v = 1;
      while (!progress->stop.load()) {
        auto s = ring.send(*me, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        if (s) progress->sent.store(v++);
        else if (s.error().code != E::Full) ::_exit(3);
        else testing::idle_for_peer();
      }
      ::_exit(0);
    }
    auto me = ring.register_consumer();
    if (!me) ::_exit(2);
    progress->registered.store(1);
    uint64_t want = 1;
    for (;;) {
      uint8_t out[64];
      auto got = ring.recv(*me, out, sizeof out);
      if (!got) {
        if (got.error().code != E::Empty) ::_exit(3);
        if (progress->stop.load() && want > progress->sent.load()) ::_exit(0);
        testing::idle_for_peer();
        continue;
      }
      uint64_t v = 0;
      std::memcpy(&v, out, sizeof v);
      if (v != want) ::_exit(4);
      ++want;
    }
  }
  for (int round = 0; round < 20; ++round) {
    pid_t morpher = ::fork();
    if (morpher == 0) {
      auto r = CapacityRing::open(path, 64, 1, 1, false);
      if (!r) ::_exit(2);
      for (uint64_t i = 0;; ++i) (void)(*r)->morph_to(i % 2 ? 128 : 256);
    }
    platform::sleep_ns(2'000'000 + 500'000 * round);
    ::kill(morpher, SIGKILL);
    ::waitpid(morpher, nullptr, 0);
    if (round % 4 == 0) {
      // As if it died holding the lock.
      Cap r = value(CapacityRing::open(path, 64, 1, 1, false));
      shared_word(r->record().file()->lock).store(static_cast<uint64_t>(morpher));
    }
  }
  Cap last = value(CapacityRing::open(path, 64, 1, 1, false));
  // Takes the lock over from the last dead holder. The morphers may have
  // outrun a consumer kept off the processor until every superseded place in
  // the record holds a backing with items in it: the morph is refused (Full)
  // until the consumer has drained some, which it does.
  auto moved = last->morph_to(64);
  for (const uint64_t drain_by = platform::monotonic_ns() + testing::kPeerBoundNs;
       !moved && moved.error().code == CapacityRingError::Code::Ring && moved.error().ring.code == E::Full &&
       platform::monotonic_ns() < drain_by;
       moved = last->morph_to(64))
    platform::sleep_ns(1'000'000);
  ASSERT_TRUE(moved) << printed_form(moved.error());
  // The producer and the consumer go on after the takeover.
  const uint64_t before = progress->sent.load();
  const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
  while (progress->sent.load() < before + 1000 && platform::monotonic_ns() < deadline) platform::sleep_ns(1'000'000);
  progress->stop.store(1);
  for (pid_t w : workers) {
    int status = 0;
    ::waitpid(w, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GE(progress->sent.load(), before + 1000);
  // What the killed morphers built or held, whole or cut short, goes with
  // a fresh handle's first morph: only the backings the record names stay,
  // and the first.
  last->remove_retired();
  Cap fresh = value(CapacityRing::open(path, 64, 1, 1, false));
  morph(*fresh, 128);
  fresh->remove_retired();
  EXPECT_EQ(backings_on_disk(dir), backings_named(*fresh));
}

// A morph removes the families of later backings that nothing can reach (a
// build cut short, a whole backing nobody holds) once no build is under way,
// and nothing else: not the families the record names, not a warm backing
// another handle holds, not a number not drawn yet, not another ring's, not
// a Ring's whose names meet a drawn number's.
TEST(CapacityRing, AMorphRemovesOnlyTheFamiliesNothingCanReach) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8);
  morph(*r, 16);
  Cap warm = make(path, 8);
  ASSERT_TRUE(warm->prewarm(32).ok());  // r.cap_32_g1.bin, held by `warm`
  GenerationRecord& record = r->record();
  auto touch = [&](const std::string& name) { std::fclose(std::fopen(dir.file(name).c_str(), "w")); };
  // What a build leaves at each file it made: the file whole, or the marker
  // naming the builder, gone, of one it was making.
  auto built = [&](const std::string& name) {
    ASSERT_TRUE(SpscRing::create_or_attach(dir.file(name), 64, SpscRing::kFormAdaptive));
  };
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // A build cut short before its peer directory, with a marker left.
  const std::string cut = "r.cap_64_g" + std::to_string(record.take_generation_number()) + ".bin";
  for (const char* part : {".spsc.bin", ".mpsc.0.bin"}) built(cut + part);
  std::FILE* marker = std::fopen(dir.file(cut + ".mpmc.0.bin.building").c_str(), "w");
  std::fprintf(marker, "%d", static_cast<int>(gone));
  std::fclose(marker);
  // A whole backing that nobody holds.
  const std::string whole = "r.cap_128_g" + std::to_string(record.take_generation_number()) + ".bin";
  ASSERT_TRUE(AdaptiveRing::create_files(dir.file(whole), 128, 1, 1, CapacityRing::kBackingOwner).ok());
  // A Ring made at a number's names before the number was drawn.
  const std::string squatter = "r.cap_128_g" + std::to_string(record.take_generation_number()) + ".bin";
  ASSERT_TRUE(AdaptiveRing::create_files(dir.file(squatter), 128, 1, 1).ok());
  // Names that are not this ring's later backings, or not drawn yet.
  const std::vector<std::string> others = {"r.cap_64_g999.bin.spsc.bin", "rr.cap_64_g0.bin.spsc.bin",
                                           "r.cap_64_g0.bin.notes", "r.cap_64_gx.bin.spsc.bin"};
  for (const auto& name : others) touch(name);
  std::string started;
  {
    // A build under way: nothing is removed while it holds the build lock,
    // not even at a handle's first morph, which looks.
    auto locked = OrphanFamilies::lock_building(path, testing::kPeerBoundNs);
    ASSERT_TRUE(locked) << locked.error().display();
    LastHolder building = std::move(locked).value();
    started = "r.cap_256_g" + std::to_string(record.take_generation_number()) + ".bin";
    built(started + ".spsc.bin");
    Cap first_morph = make(path, 8);
    morph(*first_morph, 8);
    for (const auto& b : {cut, whole, started}) EXPECT_TRUE(backings_on_disk(dir).contains(b)) << b;
  }
  // Its maker gone (the lock given back), it is one more build cut short. A
  // handle that looked already looks again when the record's count reaches
  // a multiple of kSweepEvery.
  for (int i = 0; record.morph_count() % CapacityRing::kSweepEvery != CapacityRing::kSweepEvery - 1; ++i) {
    morph(*r, i % 2 ? 32 : 16);
    EXPECT_TRUE(backings_on_disk(dir).contains(started)) << record.morph_count();
  }
  morph(*r, 64);
  r->remove_retired();
  std::set<std::string> expected = backings_named(*r);
  expected.insert("r.cap_32_g1.bin");
  for (const char* other : {"r.cap_64_g999.bin", "r.cap_64_g0.bin", "r.cap_64_gx.bin"}) expected.insert(other);
  expected.insert(squatter);
  for (const auto& e : backings_on_disk(dir)) EXPECT_TRUE(expected.contains(e)) << e;
  for (const auto& e : expected) EXPECT_TRUE(backings_on_disk(dir).contains(e)) << e;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  EXPECT_EQ(warm->warm_capacity(), 32u);
  morph(*warm, 32);  // the warm backing is whole and still there
  EXPECT_EQ(warm->warm_hits(), 1u);
}

// Morphers killed inside the build of a backing, at each of its images
// (before the first lane is published, between lanes, before its peer
// directory): a later morph removes what each left.
TEST(CapacityRing, MorphersKilledInsideABuildLeaveNoFamily) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8, 2, 1);
  for (int image = 1; image <= 5; ++image) {
    const pid_t morpher = ::fork();
    if (morpher == 0) {
      auto own = CapacityRing::open(path, 8, 2, 1, false);
      if (!own) ::_exit(2);
      static int left;
      left = image;
      image_written.set([] {
        if (--left == 0) ::raise(SIGKILL);
      });
      (void)(*own)->morph_to(64);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(morpher, &status, 0), morpher);
    ASSERT_TRUE(WIFSIGNALED(status)) << "image " << image << ": " << status;
  }
  EXPECT_EQ(backings_on_disk(dir).size(), 6u);  // the first, and five cut short
  morph(*r, 16);
  r->remove_retired();
  EXPECT_EQ(backings_on_disk(dir), backings_named(*r));
  for (const auto& e : dir.entries()) EXPECT_EQ(e.find(".building"), std::string::npos) << e;
}

// A last holder killed -9 before each step of its removal of the ring (a
// ring made, registered on, sent into, resized and received from, one item
// left in it): the next open and constructor work at their first try. Killed
// before the removal began, the ring is whole, its item still there; killed
// after, an open finishes the removal and finds no ring, and a constructor
// makes a fresh one. Nothing is left behind either way.
int removal_steps_left = 0;

TEST(CapacityRing, ALastHolderKilledAnywhereInItsRemovalLeavesAPathThatOpensAtOnce) {
  bool killed = true;
  for (int step = 1; killed; ++step) {
    ScratchDir dir;
    const std::string path = dir.file("r");
    const pid_t holder = ::fork();
    if (holder == 0) {
      {
        auto made = CapacityRing::create(path, 8, 1, 1, false);
        if (!made) ::_exit(2);
        Cap r = std::move(made).value();
        auto p = r->register_producer();
        auto c = r->register_consumer();
        if (!p || !c || !send(*r, *p, 1) || !r->morph_to(128) || recv(*r, *c) != 1u || !send(*r, *p, 2)) ::_exit(3);
        removal_steps_left = step;
        RingRemoval::step.set([] {
          if (--removal_steps_left == 0) ::raise(SIGKILL);
        });
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << step << ": " << status;
    {
      auto opened = CapacityRing::open(path, 8, 1, 1, false);
      if (step == 1) {
        ASSERT_TRUE(opened) << printed_form(opened.error());
        Cap r = std::move(opened).value();
        EXPECT_EQ(r->capacity(), 128u);
        const uint64_t c = value(r->register_consumer());
        EXPECT_EQ(recv(*r, c), std::optional<uint64_t>(2));
      } else {
        ASSERT_FALSE(opened) << "step " << step;
        EXPECT_EQ(printed_form(opened.error()), "Ring(IoError(NotFound))") << "step " << step;
        EXPECT_EQ(dir.entries(), std::vector<std::string>()) << "step " << step;
      }
    }
    auto made = CapacityRing::create(path, 8, 1, 1, false);
    ASSERT_TRUE(made) << "step " << step << ": " << printed_form(made.error());
    Cap r = std::move(made).value();
    EXPECT_EQ(r->capacity(), 8u) << "step " << step;
    const uint64_t p = value(r->register_producer());
    const uint64_t c = value(r->register_consumer());
    EXPECT_EQ(recv(*r, c), std::nullopt) << "step " << step;
    ASSERT_TRUE(send(*r, p, 3));
    EXPECT_EQ(recv(*r, c), std::optional<uint64_t>(3));
    r.reset();
    EXPECT_EQ(dir.entries(), std::vector<std::string>()) << "step " << step;
  }
}

// A child that runs `body`, which stops itself (SIGSTOP) at a hook, and then
// ends with 0 (or the status `body` gives): its pid once it is stopped, or 0
// when it ended first. The caller guards it (testing::KilledAtEnd).
pid_t stopped_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status)) return child;
  ADD_FAILURE() << "the child ended before it stopped: " << status;
  return 0;
}

// A last holder stopped (SIGSTOP) in its drop, before its removal marked the
// record and after: an open and a constructor beside it wait for it no longer
// than their bound (TimedOut), and neither takes its work over nor removes a
// file under it. Let go on, it finishes, and the next constructor works.
TEST(CapacityRing, ALastHolderStoppedInItsRemovalIsWaitedForWithinTheBound) {
  for (const int step : {1, 3}) {
    ScratchDir dir;
    const std::string path = dir.file("r");
    testing::KilledAtEnd guard(stopped_child([&] {
      Cap r = value(CapacityRing::create(path, 8, 1, 1, false));
      morph(*r, 16);
      removal_steps_left = step;
      RingRemoval::step.set([] {
        if (--removal_steps_left == 0) ::raise(SIGSTOP);
      });
    }));
    ASSERT_NE(guard.pid, 0);
    const auto before = dir.entries();
    for (const bool create : {false, true}) {
      auto r = create ? CapacityRing::create(path, 8, 1, 1, false, 50'000'000)
                      : CapacityRing::open(path, 8, 1, 1, false, 50'000'000);
      ASSERT_FALSE(r) << "step " << step;
      EXPECT_EQ(printed_form(r.error()), "Ring(IoError(TimedOut))") << "step " << step;
    }
    EXPECT_EQ(dir.entries(), before) << "step " << step;
    ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0))) << "step " << step;
    EXPECT_EQ(dir.entries(), std::vector<std::string>()) << "step " << step;
    auto made = CapacityRing::create(path, 8, 1, 1, false);
    EXPECT_TRUE(made) << "step " << step << ": " << printed_form(made.error());
  }
}

// A last holder that forked a child, which lives on and never uses the ring,
// killed -9 in its removal of the ring: the child was forked while the
// holder held the ring, or from inside the removal (as another thread of it
// could). What the child inherited holds nothing of the holder's: the next
// open finishes the removal at its first try, and the constructor after it
// makes a fresh ring.
int removal_fork_at = 0;
std::atomic<pid_t>* sleeper = nullptr;

void fork_a_sleeper() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  sleeper->store(child);
}

TEST(CapacityRing, AChildOfAKilledLastHolderKeepsNoHoldOfTheRing) {
  for (const bool inside : {false, true}) {
    ScratchDir dir;
    const std::string path = dir.file("r");
    testing::SharedBlock<std::atomic<pid_t>> child;
    sleeper = &*child;
    const pid_t holder = ::fork();
    if (holder == 0) {
      {
        Cap r = value(CapacityRing::create(path, 8, 1, 1, false));
        morph(*r, 16);
        if (!inside) fork_a_sleeper();
        removal_fork_at = 3;  // the mark and one file made
        RingRemoval::step.set([] {
          if (--removal_fork_at > 0) return;
          if (sleeper->load() == 0) fork_a_sleeper();
          ::raise(SIGKILL);
        });
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_NE(child->load(), 0);
    testing::KilledAtEnd sleeper(child->load());
    auto opened = CapacityRing::open(path, 8, 1, 1, false, 50'000'000);
    ASSERT_FALSE(opened);
    EXPECT_EQ(printed_form(opened.error()), "Ring(IoError(NotFound))") << (inside ? "inside" : "before");
    EXPECT_EQ(dir.entries(), std::vector<std::string>()) << (inside ? "inside" : "before");
    auto made = CapacityRing::create(path, 8, 1, 1, false, 50'000'000);
    EXPECT_TRUE(made) << (inside ? "inside: " : "before: ") << printed_form(made.error());
  }
}

// The record says a removal is under way while a handle still holds the
// ring: a damaged record (a last holder marks it only once no handle holds
// the ring, and no handle is made while the mark stands). An open removes
// nothing of the held ring and answers TimedOut at its bound.
TEST(CapacityRing, AMarkBesideAHeldRingRemovesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  ASSERT_TRUE(send(*r, p, 7));
  const auto before = dir.entries();
  r->record().mark_removing();
  auto opened = CapacityRing::open(path, 8, 1, 1, false, 50'000'000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(printed_form(opened.error()), "Ring(IoError(TimedOut))");
  EXPECT_EQ(dir.entries(), before);
  EXPECT_EQ(recv(*r, c), std::optional<uint64_t>(7));
}

// A handle whose end comes while another holds the ring: once it has let go
// of the ring, a last holder elsewhere may remove it and a constructor make
// it anew, drawing the same backing numbers again. Stopped right there, and
// let go on once the new ring has a warm backing and a resize of its own, the
// old handle's end removes none of the new ring's files: what it built
// (its own warm backing) went before it let go.
TEST(CapacityRing, AHandleEndingAfterItLetGoRemovesNothingOfARingMadeAnew) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap first = make(path, 8);
  testing::KilledAtEnd guard(stopped_child([&] {
    auto opened = CapacityRing::open(path, 8, 1, 1, false);
    if (!opened || !(*opened)->prewarm(32)) ::_exit(2);  // r.cap_32_g0.bin, held by its warm slot
    CapacityRing::let_go.set([] { ::raise(SIGSTOP); });
  }));
  ASSERT_NE(guard.pid, 0);
  first.reset();  // the last holder: every file of the ring goes
  Cap again = make(path, 8);
  const uint64_t p = value(again->register_producer());
  const uint64_t c = value(again->register_consumer());
  ASSERT_TRUE(again->prewarm(32).ok());  // r.cap_32_g0.bin again
  morph(*again, 16);                     // r.cap_16_g1.bin
  ASSERT_TRUE(send(*again, p, 7));
  const auto before = dir.entries();
  ASSERT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  EXPECT_EQ(dir.entries(), before);
  morph(*again, 32);
  EXPECT_EQ(again->warm_hits(), 1u);
  auto other = CapacityRing::open(path, 8, 1, 1, false);
  ASSERT_TRUE(other) << printed_form(other.error());
  EXPECT_EQ((*other)->capacity(), 32u);
  EXPECT_EQ(recv(*again, c), std::optional<uint64_t>(7));
}

// An open that has attached the first backing when the ring's last holder
// removes it, record and all: it answers NotFound, and makes nothing. A
// record it made there would name a ring that is not there, and a
// constructor asking for another first capacity would then be refused.
TEST(CapacityRing, AnOpenRacingTheLastDropMakesNoRecord) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap last = make(path, 8);
  testing::KilledAtEnd guard(stopped_child([&] {
    CapacityRing::first_attached.set([] {
      CapacityRing::first_attached.set(nullptr);
      ::raise(SIGSTOP);
    });
    auto opened = CapacityRing::open(path, 8, 1, 1, false);
    ::_exit(!opened && printed_form(opened.error()) == "Ring(IoError(NotFound))" ? 0 : 1);
  }));
  ASSERT_NE(guard.pid, 0);
  last.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>());
  EXPECT_TRUE(testing::finish_stopped(std::exchange(guard.pid, 0)));
  EXPECT_EQ(dir.entries(), std::vector<std::string>());
  auto made = CapacityRing::create(path, 16, 1, 1, false);
  ASSERT_TRUE(made) << printed_form(made.error());
  EXPECT_EQ((*made)->capacity(), 16u);
}

// A constructor killed -9 once it had built the first backing, before it
// held the ring: the next constructor, whatever capacity it asks for, makes
// the ring of what the killed one began (its record names that first
// backing), and the ring's last drop leaves nothing of either.
TEST(CapacityRing, AConstructorKilledBeforeItHeldTheRingLeavesNothingBehindTheNext) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  const pid_t builder = ::fork();
  if (builder == 0) {
    CapacityRing::first_attached.set([] { ::raise(SIGKILL); });
    (void)CapacityRing::create(path, 16, 1, 1, false);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(builder, &status, 0), builder);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  Cap r = make(path, 8);
  EXPECT_EQ(r->capacity(), 16u);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  ASSERT_TRUE(send(*r, p, 3));
  EXPECT_EQ(recv(*r, c), std::optional<uint64_t>(3));
  r.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>());
}

// Processes that make the ring, resize it, send and drop it again and again
// on one path: each drop may be the last holder's, removing the files while
// the others open, and from its second half on each process is killed -9
// inside such a removal (at a step of its own) when its drop is the last.
// Every constructor works at its first try; after them, so does one more,
// and its drop leaves nothing.
int race_steps_left = 0;

TEST(CapacityRing, ProcessesMakingAndDroppingOnePathAllOpenAndLeaveNothing) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  constexpr int kProcesses = 3, kRounds = 60;
  std::vector<pid_t> children;
  for (int k = 0; k < kProcesses; ++k) {
    const pid_t child = ::fork();
    if (child == 0) {
      RingRemoval::step.set([] {
        if (race_steps_left > 0 && --race_steps_left == 0) ::raise(SIGKILL);
      });
      for (int round = 0; round < kRounds; ++round) {
        auto made = CapacityRing::create(path, 8, 4, 4, false);
        if (!made) {
          std::fprintf(stderr, "round %d: %s\n", round, printed_form(made.error()).c_str());
          ::_exit(1);
        }
        Cap r = std::move(made).value();
        auto p = r->register_producer();
        if (!p) {
          std::fprintf(stderr, "round %d: %s\n", round, printed_form(p.error()).c_str());
          ::_exit(2);
        }
        (void)send(*r, *p, static_cast<uint64_t>(round));  // nobody receives: the ring may be full
        if (round % 3 == k) {
          auto moved = r->morph_to(r->capacity() == 8 ? 16 : 8);
          // Nobody drains: the record's 64 superseded places may be full.
          const bool full = !moved && moved.error().code == CapacityRingError::Code::Ring &&
                            moved.error().ring.code == E::Full;
          if (!moved && !full) {
            std::fprintf(stderr, "round %d: %s\n", round, printed_form(moved.error()).c_str());
            ::_exit(3);
          }
        }
        if (round >= kRounds / 2) race_steps_left = 2 + 3 * k;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  }
  auto made = CapacityRing::create(path, 8, 4, 4, false);
  ASSERT_TRUE(made) << printed_form(made.error());
  made.value().reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>());
}

// ================================================================ threads

TEST(CapacityRing, ThreadsMorphingAndPrewarmingUnderTrafficLoseNothing) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 16);
  const uint64_t p = value(r->register_producer());
  const uint64_t c = value(r->register_consumer());
  constexpr uint64_t kItems = 20000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> shapers;
  for (int t = 0; t < 8; ++t) {
    shapers.emplace_back([&, t] {
      const uint64_t caps[] = {16, 32, 64, 128};
      for (uint64_t i = 0; !stop.load(); ++i) {
        const uint64_t n = caps[(i + t) % 4];
        switch (t % 3) {
          case 0: (void)r->morph_to(n); break;
          case 1: (void)r->prewarm(n); break;
          default: r->clear_warm(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  std::thread producer([&] {
    for (uint64_t v = 1; v <= kItems;) {
      auto s = r->send(p, reinterpret_cast<const uint8_t*>(&v), sizeof v);
      if (s) ++v;
      else testing::idle_for_peer();
    }
  });
  uint64_t want = 1;
  bool ordered = true;
  while (want <= kItems && ordered) {
    if (auto v = recv(*r, c)) {
      ordered = *v == want;
      ++want;
    } else {
      testing::idle_for_peer();
    }
  }
  producer.join();
  stop.store(true);
  for (auto& t : shapers) t.join();
  EXPECT_TRUE(ordered) << want;
  EXPECT_EQ(recv(*r, c), std::nullopt);
}

// ================================================================ consumers that come and go

// An item: the producer that sent it and its number in that producer's run.
struct Tagged {
  uint64_t producer = 0, seq = 0;
  bool operator<(const Tagged& o) const { return producer != o.producer ? producer < o.producer : seq < o.seq; }
  bool operator==(const Tagged&) const = default;
};

void take_tagged(void* sink, const uint8_t* bytes, size_t n) {
  Tagged t;
  if (n >= sizeof t) std::memcpy(&t, bytes, sizeof t);
  else t = Tagged{~uint64_t{0}, ~uint64_t{0}};  // too short for any item sent
  static_cast<std::vector<Tagged>*>(sink)->push_back(t);
}

// Threads of one process: a resizer, two producers, and two consumers that
// each open the ring, register, receive a short while, drop the handle and
// come again, so that consumers registered after a resize drain the
// backings older than them beside each other. Every item comes out once,
// and every registration takes each producer's items in the order sent.
TEST(CapacityRing, ConsumersComingAndGoingBesideResizesTakeEachItemOnceInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap keeper = make(path, 8, 2, 2);
  const uint64_t kItems = QZ_THREAD_SANITIZER ? 1500 : 6000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> taken{0};
  std::mutex sessions_lock;
  std::vector<std::vector<Tagged>> sessions;
  std::thread resizer([&] {
    const uint64_t caps[] = {16, 32, 8, 64};
    for (uint64_t i = 0; !done.load(); ++i) {
      (void)keeper->morph_to(caps[i % 4]);  // Full while consumers lag: the next one goes
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> producers;
  for (uint64_t tag = 0; tag < 2; ++tag) {
    producers.emplace_back([&, tag] {
      Cap r = value(CapacityRing::open(path, 8, 2, 2, false));
      const uint64_t me = value(r->register_producer());
      const uint64_t give_up = platform::monotonic_ns() + testing::kPeerBoundNs;
      for (uint64_t seq = 0; seq < kItems && platform::monotonic_ns() < give_up;) {
        const Tagged t{tag, seq};
        if (r->send(me, reinterpret_cast<const uint8_t*>(&t), sizeof t)) ++seq;
        else std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int k = 0; k < 2; ++k) {
    consumers.emplace_back([&, k] {
      const uint64_t give_up = platform::monotonic_ns() + testing::kPeerBoundNs;
      for (uint64_t round = 0; taken.load() < 2 * kItems && platform::monotonic_ns() < give_up; ++round) {
        Cap r = value(CapacityRing::open(path, 8, 2, 2, false));
        auto me = r->register_consumer();
        if (!me) continue;  // both slots held a moment longer by the last ones
        std::vector<Tagged> got;
        // A few calls each time, fewer than the backlog of a resize or two.
        for (uint64_t call = 0; call < 1 + (round * 7 + k) % 12; ++call) {
          CapacityRing::Batch b = r->recv_many(*me, 1 + call % 3, &got, take_tagged);
          if (b.count == 0) std::this_thread::yield();
        }
        taken.fetch_add(got.size());
        std::lock_guard<std::mutex> held(sessions_lock);
        sessions.push_back(std::move(got));
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  done.store(true);
  resizer.join();
  // What is left, by a consumer of its own.
  std::vector<Tagged> rest;
  const uint64_t me = value(keeper->register_consumer());
  for (int empty = 0; empty < 100;) {
    if (keeper->recv_many(me, 64, &rest, take_tagged).count == 0) ++empty;
  }
  sessions.push_back(std::move(rest));
  std::vector<Tagged> all;
  for (const auto& items : sessions) {
    for (uint64_t tag = 0; tag < 2; ++tag) {
      uint64_t last = 0;
      bool first = true;
      for (const Tagged& t : items) {
        if (t.producer != tag) continue;
        EXPECT_TRUE(first || t.seq > last) << "producer " << tag << ": " << t.seq << " after " << last;
        first = false;
        last = t.seq;
      }
    }
    all.insert(all.end(), items.begin(), items.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<Tagged> sent;
  for (uint64_t tag = 0; tag < 2; ++tag)
    for (uint64_t seq = 0; seq < kItems; ++seq) sent.push_back(Tagged{tag, seq});
  EXPECT_EQ(all.size(), sent.size());
  const auto twice = std::adjacent_find(all.begin(), all.end());
  EXPECT_TRUE(twice == all.end()) << "producer " << twice->producer << " item " << twice->seq << " came twice";
  EXPECT_TRUE(all == sent);
}

// The same one step at a time: a consumer registered after a resize takes
// the first item of a producer's lane in the older backing, and is held
// there, inside its receive; another consumer registered after the resize
// receives meanwhile. The lane is the first one's while it is inside: the
// other takes nothing of it, and the first takes the item it found.
using InsideLane = testing::HeldThread<1>;

TEST(CapacityRing, ALaneOfAnOlderBackingHasOneTakerWhoeverRegisteredWhen) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  Cap r = make(path, 8, 2, 2);
  const uint64_t p = value(r->register_producer());
  {
    // The consumers of the first backing: its lane is theirs, then nobody's.
    Cap early = value(CapacityRing::open(path, 8, 2, 2, false));
    ASSERT_EQ(value(early->register_consumer()), 0u);
    ASSERT_EQ(value(early->register_consumer()), 1u);
    for (uint64_t v = 1; v <= 4; ++v) ASSERT_TRUE(send(*r, p, v));
    morph(*r, 16);
  }
  Cap first = value(CapacityRing::open(path, 8, 2, 2, false));
  Cap second = value(CapacityRing::open(path, 8, 2, 2, false));
  ASSERT_EQ(value(first->register_consumer()), 0u);
  ASSERT_EQ(value(second->register_consumer()), 1u);
  InsideLane::reset();
  AdaptiveRing::lane_ready.set(&InsideLane::hook);
  std::optional<uint64_t> first_took;
  std::thread inside([&] {
    InsideLane::arm();
    first_took = recv(*first, 0);
  });
  const bool reached = InsideLane::wait_reached();
  const std::optional<uint64_t> meanwhile = reached ? recv(*second, 1) : std::nullopt;
  InsideLane::release();
  inside.join();
  AdaptiveRing::lane_ready.set(nullptr);
  ASSERT_TRUE(reached);
  EXPECT_EQ(meanwhile, std::nullopt);
  EXPECT_EQ(first_took, 1u);
  for (uint64_t v = 2; v <= 4; ++v) EXPECT_EQ(recv(*first, 0), v);
  EXPECT_EQ(recv(*second, 1), std::nullopt);
  EXPECT_EQ(recv(*first, 0), std::nullopt);
}

// A consumer registered after a resize takes the first item of the older
// backing (holding its id there) and its process is killed: the consumers
// that come after it, whichever id they get, take the rest of the older
// backing's items, each once and in order.
TEST(CapacityRing, AKilledConsumersHoldOnAnOlderBackingIsTakenBack) {
  for (const bool same_id : {true, false}) {
    SCOPED_TRACE(same_id ? "its id again" : "another id");
    ScratchDir dir;
    const std::string path = dir.file("r");
    Cap r = make(path, 8, 2, 2);
    const uint64_t p = value(r->register_producer());
    {
      Cap early = value(CapacityRing::open(path, 8, 2, 2, false));
      ASSERT_EQ(value(early->register_consumer()), 0u);
      ASSERT_EQ(value(early->register_consumer()), 1u);
      for (uint64_t v = 1; v <= 6; ++v) ASSERT_TRUE(send(*r, p, v));
      morph(*r, 16);
    }
    testing::SharedBlock<std::atomic<uint64_t>> took;
    const pid_t child = ::fork();
    if (child == 0) {
      auto mine = CapacityRing::open(path, 8, 2, 2, false);
      if (!mine) ::_exit(1);
      auto me = (*mine)->register_consumer();
      if (!me || *me != 0) ::_exit(2);
      const auto v = recv(**mine, 0);
      took->store(v.value_or(0));
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(took->load(), 1u);
    Cap taker_ring = value(CapacityRing::open(path, 8, 2, 2, false));
    // The killed process's id on the current backing goes with the next
    // catch-up there (its hold on the older backing stays, under its pid).
    if (same_id) (void)value(taker_ring->current())->catch_up();
    const uint64_t me = value(taker_ring->register_consumer());
    ASSERT_EQ(me, same_id ? 0u : 1u);
    CapacityRing& taker = *taker_ring;
    std::vector<uint64_t> rest;
    ASSERT_TRUE(testing::wait_till([&] {
      if (auto v = recv(taker, me)) rest.push_back(*v);
      return rest.size() >= 5;
    }));
    EXPECT_EQ(rest, (std::vector<uint64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(recv(taker, me), std::nullopt);
  }
}

// A receive answers no bytes it did not copy from an item: a lane emptied
// under it by a second taker (as two consumers on one lane would) after it
// found an item there gives a batch of nothing, never an item of whatever
// its buffer held.
TEST(CapacityRing, ALaneEmptiedUnderAReceiveGivesNothingOfItsBuffer) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 8, 2, 1);
  const uint64_t p = value(r->register_producer());
  ASSERT_EQ(value(r->register_producer()), 1u);  // lanes of their own
  const uint64_t c = value(r->register_consumer());
  ASSERT_TRUE(send(*r, p, 7));
  InsideLane::reset();
  AdaptiveRing::lane_ready.set(&InsideLane::hook);
  std::vector<Tagged> got;
  CapacityRing::Batch b;
  std::thread inside([&] {
    InsideLane::arm();
    b = r->recv_many(c, 4, &got, take_tagged);
  });
  const bool reached = InsideLane::wait_reached();
  uint8_t elsewhere[64] = {};
  bool popped = false;
  if (reached) {
    auto ring = value(r->current());
    popped = ring->mpsc_lanes()->lanes[p]->pop(elsewhere);
  }
  InsideLane::release();
  inside.join();
  AdaptiveRing::lane_ready.set(nullptr);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(popped);
  EXPECT_EQ(b.count, 0u);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(b.error);
  EXPECT_EQ(*b.error, E(E::Empty));
}

// ================================================================ scanner

TEST(CapacitySidecar, TargetsAndPredictionsFollowTheFill) {
  using S = CapacitySidecar;
  constexpr uint64_t gap = S::kMinimumGapNs;
  EXPECT_EQ(S::target(0.90, 64, gap), 128u);
  EXPECT_EQ(S::target(0.90, 64, gap - 1), std::nullopt);
  EXPECT_EQ(S::target(1.0, 65536, gap), std::nullopt);
  EXPECT_EQ(S::target(0.05, 64, gap), std::nullopt);
  EXPECT_EQ(S::target(0.10, 256, gap), 128u);
  EXPECT_EQ(S::target(0.95, 8, gap), 16u);
  EXPECT_EQ(S::prediction(0.70, 64), 128u);
  EXPECT_EQ(S::prediction(0.15, 256), 128u);  // 0.15 is at or below 0.10 × 1.5
  EXPECT_EQ(S::prediction(0.30, 256), std::nullopt);
  EXPECT_EQ(S::prediction(0.12, 64), std::nullopt);
}

TEST(CapacitySidecar, PrewarmsOnASecondPredictionAndTheResizeTakesIt) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 64);
  const uint64_t p = value(r->register_producer());
  (void)value(r->register_consumer());
  for (uint64_t v = 0; v < 45; ++v) ASSERT_TRUE(send(*r, p, v));  // 70 percent
  CapacitySidecar::Shared shared;
  CapacitySidecar::Memory memory;
  const uint64_t t0 = platform::monotonic_ns();
  memory.last_resize_ns = t0;
  CapacitySidecar::scan(*r, shared, memory, t0);
  EXPECT_EQ(r->warm_capacity(), std::nullopt);
  CapacitySidecar::scan(*r, shared, memory, t0);
  EXPECT_EQ(r->warm_capacity(), 128u);
  CapacitySidecar::scan(*r, shared, memory, t0);
  EXPECT_EQ(shared.prewarms.load(), 1u);
  for (uint64_t v = 45; v < 56; ++v) ASSERT_TRUE(send(*r, p, v));  // 87 percent
  CapacitySidecar::scan(*r, shared, memory, t0 + CapacitySidecar::kMinimumGapNs);
  EXPECT_EQ(r->capacity(), 128u);
  EXPECT_EQ(shared.morphs.load(), 1u);
  EXPECT_EQ(r->warm_hits(), 1u);
}

TEST(CapacitySidecar, DroppingAManagedRingStopsItsScannerAtOnce) {
  ScratchDir dir;
  Cap r = make(dir.file("r"), 64);
  // A scan every ten minutes: a drop that waited out the interval would take
  // ten times the bound below.
  auto sidecar = CapacitySidecar::spawn(r, ScanInterval{600, 0});
  ASSERT_NE(sidecar, nullptr);
  const uint64_t t0 = platform::monotonic_ns();
  sidecar.reset();
  EXPECT_LT(platform::monotonic_ns() - t0, 60'000'000'000u);
  EXPECT_EQ(CapacitySidecar::spawn(r, std::nullopt), nullptr);
}

}  // namespace
}  // namespace qz
