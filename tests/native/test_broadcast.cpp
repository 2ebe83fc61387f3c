// The broadcast ring and the publish/subscribe ring: answers, refusals,
// files, dead holders and killed writers, and readers in other processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shared/broadcast/broadcast_ring.h"
#include "shared/broadcast/pubsub.h"
#include "shared/services/sequence_claim.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::ScratchDir;
using qz::testing::write_file;

namespace {

using E = BroadcastRingError;
using Payload = std::array<uint8_t, 52>;

BroadcastRing make_ring(const ScratchDir& dir, uint64_t capacity) {
  auto r = BroadcastRing::create_or_attach(dir.file("b"), capacity);
  if (!r) ADD_FAILURE() << printed_form(r.error());
  return std::move(r).value();
}

bool push_str(BroadcastRing& ring, std::string_view s) {
  auto r = ring.push(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  if (!r && r.error() != E(E::Full)) ADD_FAILURE() << printed_form(r.error());
  return r.ok();
}

std::string recv_str(BroadcastRing& ring, uint64_t consumer) {
  Payload out{};
  auto r = ring.recv(consumer, out.data());
  if (!r) return "<" + std::string(r.error().name()) + ">";
  return std::string(reinterpret_cast<const char*>(out.data()), strnlen(reinterpret_cast<const char*>(out.data()), 52));
}

uint64_t reg(BroadcastRing& ring) {
  auto id = ring.register_consumer();
  EXPECT_TRUE(id.ok());
  return id.ok() ? id.value() : 99;
}

// An item that carries its number and a checksum of it, so a lost, repeated,
// reordered or torn item shows.
template <size_t N>
std::array<uint8_t, N> numbered(uint64_t seq) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), &seq, 8);
  for (size_t i = 8; i + 8 < N; ++i) out[i] = static_cast<uint8_t>(seq * 13 + i);
  const uint64_t check = seq * 0x9E3779B97F4A7C15ull ^ 0xA5A5A5A5A5A5A5A5ull;
  std::memcpy(out.data() + N - 8, &check, 8);
  return out;
}

template <size_t N>
bool numbered_ok(const uint8_t* p, uint64_t* seq) {
  std::memcpy(seq, p, 8);
  auto want = numbered<N>(*seq);
  return std::memcmp(p, want.data(), N) == 0;
}

}  // namespace

// ================================================================ broadcast ring

TEST(BroadcastRing, NobodyRegisteredNeverFills) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(push_str(ring, "x"));
  EXPECT_EQ(ring.producer_position(), 100u);
}

TEST(BroadcastRing, TheSlowestRegisteredConsumerHoldsTheProducer) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 4);
  const uint64_t a = reg(ring);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(push_str(ring, "item " + std::to_string(i)));
  EXPECT_FALSE(push_str(ring, "refused"));
  EXPECT_EQ(recv_str(ring, a), "item 0");
  EXPECT_TRUE(push_str(ring, "item 4"));
  // A consumer registered now starts at the head.
  const uint64_t b = reg(ring);
  EXPECT_EQ(ring.lag(b), 0u);
  EXPECT_EQ(recv_str(ring, b), "<Empty>");
  EXPECT_EQ(ring.lag(a), 4u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(recv_str(ring, a), "item " + std::to_string(i));
  EXPECT_EQ(recv_str(ring, a), "<Empty>");
  // Unregistering a stalled consumer lets pushing go on.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(push_str(ring, "more"));
  EXPECT_FALSE(push_str(ring, "more"));
  EXPECT_TRUE(ring.unregister_consumer(a).ok());
  EXPECT_FALSE(push_str(ring, "b is behind"));
  EXPECT_TRUE(ring.unregister_consumer(b).ok());
  EXPECT_TRUE(push_str(ring, "free"));
}

TEST(BroadcastRing, PositionsRefusalsAndCapacityThree) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 3);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(reg(ring));
  EXPECT_EQ(ids[15], 15u);
  EXPECT_EQ(ring.active_consumers(), 16u);
  auto none = ring.register_consumer();  // all held by this live process
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(printed_form(none.error()), "NoConsumerSlot");
  EXPECT_TRUE(ring.unregister_consumer(99).ok());
  EXPECT_EQ(ring.active_consumers(), 16u);
  for (uint64_t id = 1; id < 16; ++id) EXPECT_TRUE(ring.unregister_consumer(id).ok());
  EXPECT_TRUE(ring.unregister_consumer(0).ok());
  EXPECT_EQ(ring.lag(0), std::nullopt);
  EXPECT_EQ(ring.lag(16), std::nullopt);
  EXPECT_EQ(recv_str(ring, 0), "<InvalidConsumer>");
  EXPECT_EQ(recv_str(ring, 16), "<InvalidConsumer>");
  const uint64_t c = reg(ring);
  EXPECT_EQ(c, 0u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(push_str(ring, "n" + std::to_string(i)));
    EXPECT_EQ(recv_str(ring, c), "n" + std::to_string(i));
  }
  std::string big(53, 'x');
  auto r = ring.push(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed_form(r.error()), "PayloadTooLarge");
  EXPECT_EQ(ring.producer_position(), 5u);
}

TEST(BroadcastRing, FilesOfAnotherShapeAreRefused) {
  ScratchDir dir;
  const std::string path = dir.file("b");
  auto missing = BroadcastRing::open(path, 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(printed_form(missing.error()), "IoError(NotFound)");
  { BroadcastRing made = make_ring(dir, 8); }
  for (uint64_t capacity : {4ull, 16ull, 0ull, 1ull << 40}) {
    auto other = BroadcastRing::open(path, capacity);
    ASSERT_FALSE(other.ok()) << capacity;
    EXPECT_EQ(printed_form(other.error()), "LayoutMismatch");
    if (BroadcastRing::valid_capacity(capacity)) {
      auto built = BroadcastRing::create_or_attach(path, capacity);
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(printed_form(built.error()), "LayoutMismatch");
    }
  }
  write_file(dir.file("short"), std::string(100, '\0'));
  auto short_file = BroadcastRing::open(dir.file("short"), 8);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(printed_form(short_file.error()), "LayoutMismatch");
}

// The largest ring (275 GB) on a small file system is refused as StorageFull
// with nothing left behind, and the process lives on; so is a PubSub ring.
TEST(BroadcastRing, ARingPastTheRoomLeftIsStorageFull) {
  qz::testing::SmallTmpfs fs;
  if (!fs.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
  auto refused = BroadcastRing::create_or_attach(fs.file("b"), BroadcastRing::kMaxCapacity);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(printed_form(refused.error()), "IoError(StorageFull)");
  auto pubsub = PubSubRing::create_or_attach(fs.file("p"), uint64_t{1} << 20);
  ASSERT_FALSE(pubsub.ok());
  EXPECT_EQ(pubsub.error().kind(), IoErrorKind::StorageFull);
  EXPECT_TRUE(fs.entries().empty());
  EXPECT_TRUE(BroadcastRing::create_or_attach(fs.file("b"), 1024).ok());
}

TEST(BroadcastRing, ADeadHoldersPositionIsFreedWhenItHoldsTheProducer) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 4);
  // A child registers and dies without unregistering (its handle never
  // dropped).
  ASSERT_EQ(qz::testing::run_forked(1,
                                    [&](int) {
                                      auto child = BroadcastRing::open(dir.file("b"), 4);
                                      if (child.ok() && child->register_consumer().ok()) ::_exit(0);
                                      return false;
                                    }),
            1);
  EXPECT_EQ(ring.active_consumers(), 1u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push_str(ring, "x"));
  // The full lap finds the holder gone, frees it, and publishes.
  EXPECT_TRUE(push_str(ring, "after"));
  EXPECT_EQ(ring.active_consumers(), 0u);
  // A live holder (this process) stays held.
  const uint64_t mine = reg(ring);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push_str(ring, "y"));
  platform::sleep_ns(2'000'000);
  EXPECT_FALSE(push_str(ring, "held"));
  EXPECT_EQ(ring.lag(mine), 4u);
}

// A forked child's copy of the handle holds its parent's position: its
// receives and its unregister are InvalidConsumer and move nothing, and its
// drop gives nothing back. A position it registers through the copy is its
// own, and its drop gives that one back.
TEST(BroadcastRing, AForkedCopyNeitherReadsNorGivesBackItsParentsPosition) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 8);
  const uint64_t c = reg(ring);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(push_str(ring, s));
  ASSERT_EQ(qz::testing::run_forked(1,
                                    [&](int) {
                                      uint8_t out[52 * 4];
                                      const auto run = ring.recv_run(c, out, 4);
                                      auto unregistered = ring.unregister_consumer(c);
                                      auto own = ring.register_consumer();
                                      const bool refused =
                                          recv_str(ring, c) == "<InvalidConsumer>" && run.count == 0 &&
                                          run.stop == E(E::InvalidConsumer) && !unregistered.ok() &&
                                          unregistered.error() == E(E::InvalidConsumer) && own.ok() &&
                                          own.value() != c && recv_str(ring, own.value()) == "<Empty>";
                                      { BroadcastRing dropped = std::move(ring); }
                                      return refused;
                                    }),
            1);
  EXPECT_EQ(ring.active_consumers(), 1u);
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(recv_str(ring, c), s);
}

// A handle gives back only the positions it registered: a stale second call,
// after another handle took the position, is InvalidConsumer and leaves it;
// a handle dropped gives its positions back; a position whose holder is
// gone is freed by any handle's call.
TEST(BroadcastRing, AHandleGivesBackOnlyThePositionsItRegistered) {
  ScratchDir dir;
  BroadcastRing first = make_ring(dir, 4);
  const uint64_t a = reg(first);
  ASSERT_TRUE(first.unregister_consumer(a).ok());
  {
    BroadcastRing second = make_ring(dir, 4);
    ASSERT_EQ(reg(second), a);
    auto stale = first.unregister_consumer(a);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), E(E::InvalidConsumer));
    EXPECT_EQ(first.active_consumers(), 1u);
  }
  EXPECT_EQ(first.active_consumers(), 0u);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::atomic_ref<uint32_t>(reinterpret_cast<BroadcastRingHeader*>(first.base())->active[3])
      .store(static_cast<uint32_t>(gone));
  EXPECT_TRUE(first.unregister_consumer(3).ok());
  EXPECT_EQ(first.active_consumers(), 0u);
}

TEST(BroadcastRing, AnOddSequenceWordNeverHangsAReaderNorStaysOdd) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 4);
  const uint64_t c = reg(ring);
  ASSERT_TRUE(push_str(ring, "first"));
  auto* slot0 = reinterpret_cast<BroadcastSlot*>(ring.base() + 256);
  // A published slot whose word reads odd: the reader answers as caught up
  // after a short spin and keeps its position.
  shared_word(slot0->sequence).fetch_add(1);
  EXPECT_EQ(recv_str(ring, c), "<Empty>");
  EXPECT_EQ(ring.lag(c), 1u);
  shared_word(slot0->sequence).fetch_add(1);
  EXPECT_EQ(recv_str(ring, c), "first");
  // A producer killed mid-write left the next slot's word odd: the next
  // producer makes it even first, and the item reads whole.
  auto* slot1 = slot0 + 1;
  shared_word(slot1->sequence).fetch_add(1);
  ASSERT_TRUE(push_str(ring, "second"));
  EXPECT_EQ(shared_word(slot1->sequence).load() % 2, 0u);
  EXPECT_EQ(recv_str(ring, c), "second");
}

TEST(BroadcastRing, WaitForConsumersAnswersAtOnceOrAtTheTimeout) {
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 4);
  EXPECT_EQ(ring.wait_for_consumers(0, 5'000'000'000), 0u);
  reg(ring);
  const uint64_t start = platform::monotonic_ns();
  EXPECT_EQ(ring.wait_for_consumers(2, 50'000'000), 1u);
  const uint64_t spent = platform::monotonic_ns() - start;
  EXPECT_GE(spent, 50'000'000u);
  EXPECT_LT(spent, 60'000'000'000u) << "the wait ends at its timeout, not never";
}

// A reader that registers while a long push_run is laps into a ring nobody
// reads gets each item once, in order, from its start on: the run publishes
// where it is whenever it looks at the readers, and then stops a lap past
// the new reader's start.
TEST(BroadcastRing, AReaderJoiningARunInProgressGetsEachItemOnceFromItsStart) {
  constexpr uint64_t kCapacity = 8, kRun = 1u << 20;
  std::vector<std::array<uint8_t, 52>> items(kRun);
  for (uint64_t i = 0; i < kRun; ++i) items[i] = numbered<52>(i);
  std::vector<BroadcastRing::Piece> pieces(kRun);
  for (uint64_t i = 0; i < kRun; ++i) pieces[i] = {items[i].data(), items[i].size()};
  bool joined_mid_run = false;
  for (int round = 0; round < 20 && !joined_mid_run; ++round) {
    ScratchDir dir;
    BroadcastRing ring = make_ring(dir, kCapacity);
    auto* slot0 = reinterpret_cast<BroadcastSlot*>(ring.base() + BroadcastRing::kHeaderSize);
    BroadcastRing::Run run;
    std::thread producer([&] { run = ring.push_run(pieces.data(), kRun); });
    // Three laps in: slot 0 written three times.
    while (shared_word(slot0->sequence).load(std::memory_order_acquire) < 6) platform::spin_pause();
    const uint64_t c = reg(ring);
    producer.join();
    // A run that ended before the reader came is no test of the window, nor
    // one that stopped on the position the reader's place held before its
    // start was stored (one refusal the ring allows; nothing owed then).
    const uint64_t end = ring.producer_position();
    ASSERT_EQ(end, run.count);
    const uint64_t lag = ring.lag(c).value_or(0);
    joined_mid_run = run.count < kRun && lag > 0;
    if (run.count < kRun) {
      EXPECT_EQ(run.stop, E(E::Full));
    }
    ASSERT_LE(lag, kCapacity);
    std::vector<uint8_t> out(2 * kCapacity * 52);
    const BroadcastRing::Run read = ring.recv_run(c, out.data(), 2 * kCapacity);
    ASSERT_EQ(read.count, lag);
    for (uint64_t k = 0; k < read.count; ++k) {
      uint64_t seq = 0;
      ASSERT_TRUE(numbered_ok<52>(out.data() + k * 52, &seq));
      EXPECT_EQ(seq, end - lag + k) << "item " << k << " of " << read.count;
    }
  }
  EXPECT_TRUE(joined_mid_run) << "in 20 rounds no reader registered before the run ended";
}

TEST(BroadcastRing, EveryReaderProcessGetsEveryItemInOrder) {
  constexpr int kReaders = 4;
  constexpr uint64_t kItems = 4'000;  // 500 laps of the ring
  ScratchDir dir;
  { BroadcastRing made = make_ring(dir, 8); }
  qz::testing::SharedBlock<std::atomic<bool>> failed;
  const int good = qz::testing::run_forked(kReaders + 1, [&](int role) {
    auto ring = BroadcastRing::open(dir.file("b"), 8);
    if (!ring) return false;
    const uint64_t deadline = platform::monotonic_ns() + qz::testing::kPeerBoundNs;
    if (role == kReaders) {
      if (ring->wait_for_consumers(kReaders, qz::testing::kPeerBoundNs) < kReaders) {
        std::fprintf(stderr, "the readers did not all register\n");
        return false;
      }
      for (uint64_t seq = 0; seq < kItems;) {
        auto item = numbered<52>(seq);
        auto r = ring->push(item.data(), item.size());
        if (r.ok()) ++seq;
        else if (failed->load()) return false;
        else if (platform::monotonic_ns() > deadline) {
          std::fprintf(stderr, "the producer stalled on a full ring at item %llu\n", (unsigned long long)seq);
          failed->store(true);
          return false;
        } else qz::testing::idle_for_peer();
      }
      return true;
    }
    auto id = ring->register_consumer();
    if (!id) return false;
    for (uint64_t want = 0; want < kItems;) {
      Payload out{};
      auto r = ring->recv(id.value(), out.data());
      if (!r) {
        if (failed->load()) return false;
        if (platform::monotonic_ns() > deadline) {
          std::fprintf(stderr, "reader %d waited in vain for item %llu\n", role, (unsigned long long)want);
          failed->store(true);
          return false;
        }
        qz::testing::idle_for_peer();
        continue;
      }
      uint64_t seq = 0;
      if (!numbered_ok<52>(out.data(), &seq) || seq != want) {
        failed->store(true);
        return false;
      }
      ++want;
    }
    return ring->unregister_consumer(id.value()).ok();
  });
  EXPECT_EQ(good, kReaders + 1);
}

// ================================================================ pubsub ring

namespace {

PubSubRing make_pubsub(const ScratchDir& dir, uint64_t capacity) {
  auto r = PubSubRing::create_or_attach(dir.file("ps"), capacity);
  if (!r) ADD_FAILURE() << r.error().structured();
  return std::move(r).value();
}

uint64_t publish(PubSubRing& ring, const uint8_t* data, size_t n) {
  std::optional<uint64_t> p = ring.claim(false);
  if (!p) p = ring.claim(true);
  ring.fill(*p, data, n);
  return *p;
}

uint64_t publish_str(PubSubRing& ring, std::string_view s) {
  return publish(ring, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string read_str(PubSubRing& ring, uint64_t q) {
  std::array<uint8_t, 56> out{};
  switch (ring.read(q, out.data())) {
    case PubSubRing::Read::Item: return std::string(reinterpret_cast<const char*>(out.data()), 56);
    case PubSubRing::Read::NotYet: return "<not yet>";
    case PubSubRing::Read::Overwritten: return "<overwritten>";
    case PubSubRing::Read::Hole: return "<hole>";
  }
  return "";
}

std::string padded56(std::string s) { return s + std::string(56 - s.size(), '\0'); }

}  // namespace

TEST(PubSubRing, PositionsSlotsAndLaps) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  EXPECT_EQ(read_str(ring, 0), "<not yet>");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(publish_str(ring, "item " + std::to_string(i)), uint64_t(i));
  EXPECT_EQ(ring.head(), 6u);
  EXPECT_EQ(read_str(ring, 1), "<overwritten>");
  EXPECT_EQ(read_str(ring, 2), padded56("item 2"));
  EXPECT_EQ(read_str(ring, 5), padded56("item 5"));
  EXPECT_EQ(read_str(ring, 6), "<not yet>");
  EXPECT_EQ(read_str(ring, 1000), "<not yet>");
}

TEST(PubSubRing, AClaimedSlotReadsNotYetForItsOwnPositionAndOverwrittenForTheLapBefore) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 2);
  publish_str(ring, "zero");
  publish_str(ring, "one");
  const std::optional<uint64_t> p = ring.claim(false);  // 2, the slot of 0
  ASSERT_EQ(p, 2u);
  EXPECT_EQ(ring.head(), 3u);
  EXPECT_EQ(read_str(ring, 0), "<overwritten>");
  EXPECT_EQ(read_str(ring, 2), "<not yet>");
  ring.fill(*p, reinterpret_cast<const uint8_t*>("two"), 3);
  EXPECT_EQ(read_str(ring, 2), padded56("two"));
}

TEST(PubSubRing, APublisherThatNeverFinishesIsPassedOverUntilItGivesItsSlotBack) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 2);
  // Position 0 is claimed, and its publisher (alive: this process) stalls.
  const std::optional<uint64_t> stalled = ring.claim(false);
  ASSERT_EQ(stalled, 0u);
  publish_str(ring, "one");
  EXPECT_EQ(ring.claim(false), std::nullopt);  // 2 waits for the stalled slot; nothing claimed
  EXPECT_EQ(ring.head(), 2u);
  const uint64_t start = platform::monotonic_ns();
  // After its wait the slot is left to the stalled publisher: 2 is passed
  // over, and 3 claimed in the next slot.
  const std::optional<uint64_t> p = ring.claim(true);
  ASSERT_EQ(p, 3u);
  EXPECT_GE(platform::monotonic_ns() - start, PubSubRing::kTakeOverNs);
  ring.fill(*p, reinterpret_cast<const uint8_t*>("three"), 5);
  EXPECT_EQ(read_str(ring, 0), "<overwritten>");
  EXPECT_EQ(read_str(ring, 2), "<hole>");
  EXPECT_EQ(read_str(ring, 3), padded56("three"));
  // A lap on, the slot is passed over again, without a wait.
  const std::optional<uint64_t> q = ring.claim(false);
  ASSERT_EQ(q, 5u);
  ring.fill(*q, reinterpret_cast<const uint8_t*>("five"), 4);
  // The stalled publisher wakes and writes: nothing of it is read, and the
  // slot is taken at once by the next lap.
  ring.fill(*stalled, reinterpret_cast<const uint8_t*>("late"), 4);
  EXPECT_EQ(read_str(ring, 4), "<hole>");
  EXPECT_EQ(read_str(ring, 5), padded56("five"));
  EXPECT_EQ(ring.claim(false), std::optional<uint64_t>(6));
}

// A publisher process gone after each store of its publish (its claim, the
// head, the seven payload words, the completion): a reader passes over the
// position it never filled, with no item and no loss of the items after it,
// and the publisher a lap later takes the slot without waiting.
int g_stamp_stores = 0;
int g_stop_after = 0;
void exit_at_store() {
  if (++g_stamp_stores == g_stop_after) ::_exit(0);
}

// A process that publishes `item` on the ring of capacity 4 in `dir`, with
// `hook` called after each store of its publish (store `stop` ends or stops
// it); it exits with `finished` if it gets to the end.
pid_t publisher_with_hook(const ScratchDir& dir, std::string_view item, void (*hook)(), int stop, int finished) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto mine = PubSubRing::open(dir.file("ps"), 4);
    if (!mine) ::_exit(2);
    g_stamp_stores = 0;
    g_stop_after = stop;
    pubsub_testing::set_store_hook(hook);
    publish_str(*mine, item);
    ::_exit(finished);
  }
  return child;
}

TEST(PubSubRing, APublisherGoneAtAnyStoreStopsNoReaderNorPublisher) {
  constexpr int kStores = 10;
  for (int stop = 1; stop <= kStores; ++stop) {
    SCOPED_TRACE("gone after store " + std::to_string(stop));
    ScratchDir dir;
    PubSubRing ring = make_pubsub(dir, 4);
    publish_str(ring, "zero");
    // Exit status 3: the hook did not end the process at a store.
    const pid_t child = publisher_with_hook(dir, "dead", &exit_at_store, stop, 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_str(ring, 1), stop == kStores ? padded56("dead") : "<hole>");
    EXPECT_EQ(publish_str(ring, "two"), 2u);  // the head moved past the dead claim
    EXPECT_EQ(publish_str(ring, "three"), 3u);
    EXPECT_EQ(publish_str(ring, "four"), 4u);
    // A lap on, the dead one's slot is taken without a wait.
    EXPECT_EQ(ring.claim(false), std::optional<uint64_t>(5));
  }
}

// A publisher that filled its position and ended between a reader's look at
// its claim and the judgement of its process: the reader gets its item, not
// a hole.
void stop_self_at_store() {
  if (++g_stamp_stores == g_stop_after) ::raise(SIGSTOP);
}

TEST(PubSubRing, APublisherThatFinishedBeforeItWasFoundGoneLeavesItsItem) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  publish_str(ring, "zero");
  const pid_t child = publisher_with_hook(dir, "one", &stop_self_at_store, 1, 0);  // stopped after its claim
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  qz::testing::judged_child = child;
  sequence_claim_testing::set_judge_hook(&qz::testing::finish_judged_child);
  EXPECT_EQ(read_str(ring, 1), padded56("one"));
  sequence_claim_testing::set_judge_hook(nullptr);
  EXPECT_EQ(qz::testing::judged_child, 0) << "the publisher's process was never judged";
  EXPECT_EQ(publish_str(ring, "two"), 2u);
}

// A publisher process the test ends however the test ends: killed and
// reaped when the guard goes, unless the test saw it end.
class OwnedChild {
 public:
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  ~OwnedChild() {
    if (pid_ > 0) kill();
  }
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;

  // Waits until it stops itself (SIGSTOP): true when it did.
  bool stopped() const {
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  // Lets it go on until it stops itself again.
  bool went_on_to_a_stop() const {
    ::kill(pid_, SIGCONT);
    return stopped();
  }
  // Lets it go on to its end: true when it exited with status 0.
  bool finished() { return qz::testing::finish_stopped(std::exchange(pid_, 0)); }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, 0), nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Stops the publishing process after the first word of its copy (store 3),
// past its look at its claim, and again after the last (store 9), before it
// tries to complete.
void stop_self_in_the_copy() {
  ++g_stamp_stores;
  if (g_stamp_stores == 3 || g_stamp_stores == 9) ::raise(SIGSTOP);
}

bool nowhere_read(PubSubRing& ring, char late) {
  for (uint64_t q = 0; q < ring.head(); ++q) {
    if (read_str(ring, q).find(late) != std::string::npos) {
      ADD_FAILURE() << "position " << q << " reads the stopped publisher's bytes";
      return false;
    }
  }
  return true;
}

// A publisher stopped inside its copy, past its look at its claim, is left
// its slot once the next lap has waited for it: the position is passed over,
// so the rest of its copy, stored when it goes on, lands where no item is
// ever read; a lap on the slot is passed over again without a wait, and once
// the publisher ends the slot is given back and taken at once.
TEST(PubSubRing, AStoppedPublishersLateStoresAreNeverReadAsAnItem) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  OwnedChild child(publisher_with_hook(dir, std::string(56, 'L'), &stop_self_in_the_copy, 0, 0));  // position 0
  ASSERT_TRUE(child.stopped());
  EXPECT_EQ(publish_str(ring, "one"), 1u);
  EXPECT_EQ(publish_str(ring, "two"), 2u);
  EXPECT_EQ(publish_str(ring, "three"), 3u);
  EXPECT_EQ(publish_str(ring, "five"), 5u);  // 4 waited for, then passed over
  ASSERT_TRUE(child.went_on_to_a_stop());    // the other six words stored
  EXPECT_TRUE(nowhere_read(ring, 'L'));
  EXPECT_EQ(read_str(ring, 4), "<hole>");
  EXPECT_EQ(read_str(ring, 5), padded56("five"));
  EXPECT_EQ(publish_str(ring, "six"), 6u);
  EXPECT_EQ(publish_str(ring, "seven"), 7u);
  const std::optional<uint64_t> nine = ring.claim(false);  // 8 passed over without a wait
  ASSERT_EQ(nine, 9u);
  ring.fill(*nine, reinterpret_cast<const uint8_t*>("nine"), 4);
  EXPECT_TRUE(child.finished());
  EXPECT_TRUE(nowhere_read(ring, 'L'));
  EXPECT_EQ(read_str(ring, 8), "<hole>");
  EXPECT_EQ(publish_str(ring, "ten"), 10u);
  EXPECT_EQ(publish_str(ring, "eleven"), 11u);
  EXPECT_EQ(ring.claim(false), std::optional<uint64_t>(12));  // given back: taken at once
}

TEST(PubSubRing, ASlotLeftToAStoppedPublisherIsTakenAtOnceWhenItDies) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  OwnedChild child(publisher_with_hook(dir, std::string(56, 'L'), &stop_self_at_store, 3, 0));  // position 0
  ASSERT_TRUE(child.stopped());
  for (const char* item : {"one", "two", "three"}) publish_str(ring, item);
  EXPECT_EQ(publish_str(ring, "five"), 5u);  // 4 waited for, then passed over
  child.kill();
  EXPECT_EQ(publish_str(ring, "six"), 6u);
  EXPECT_EQ(publish_str(ring, "seven"), 7u);
  EXPECT_EQ(ring.claim(false), std::optional<uint64_t>(8));  // its writer gone: taken at once
}

// Every slot left to a stopped publisher: a publish still ends, taking the
// slot of the first after its wait, and that publisher's copy, when it goes
// on, voids the item it may have run into.
TEST(PubSubRing, WithEverySlotLeftToAStoppedPublisherOneIsTakenOver) {
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  std::vector<std::unique_ptr<OwnedChild>> children;
  for (int i = 0; i < 4; ++i) {  // positions 0 to 3
    children.push_back(std::make_unique<OwnedChild>(
        publisher_with_hook(dir, std::string(56, 'L'), &stop_self_at_store, 3, 0)));
    ASSERT_TRUE(children.back()->stopped());
  }
  EXPECT_EQ(publish_str(ring, "eight"), 8u);  // 4 to 7 passed over, then 0's slot taken
  for (uint64_t q = 5; q < 8; ++q) EXPECT_EQ(read_str(ring, q), "<hole>") << q;
  EXPECT_EQ(read_str(ring, 8), padded56("eight"));
  for (auto& child : children) EXPECT_TRUE(child->finished());
  EXPECT_EQ(read_str(ring, 8), "<hole>");
  EXPECT_EQ(ring.claim(false), std::optional<uint64_t>(9));  // the others' slots given back
}

TEST(PubSubRing, FilesOfAnotherShapeAreRefused) {
  ScratchDir dir;
  auto missing = PubSubRing::open(dir.file("ps"), 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().structured(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  { PubSubRing made = make_pubsub(dir, 8); }
  auto bigger = PubSubRing::open(dir.file("ps"), 16);
  ASSERT_FALSE(bigger.ok());
  EXPECT_EQ(bigger.error().structured(),
            "Custom { kind: InvalidData, error: \"pubsub file too small for expected capacity\" }");
  for (uint64_t capacity : {4ull, 6ull}) {
    auto smaller = PubSubRing::open(dir.file("ps"), capacity);
    ASSERT_FALSE(smaller.ok());
    EXPECT_EQ(smaller.error().structured(), "Custom { kind: InvalidData, error: \"pubsub file layout mismatch\" }");
  }
  auto built = PubSubRing::create_or_attach(dir.file("ps"), 4);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().structured(), "Custom { kind: InvalidData, error: \"pubsub file layout mismatch\" }");
}

TEST(PubSubRing, PublishersAndReadersInProcessesOnATinyRingSeeOnlyWholeItems) {
  constexpr int kPublishers = 4, kReaders = 4;
  constexpr uint64_t kEach = 1'000;
  ScratchDir dir;
  { PubSubRing made = make_pubsub(dir, 4); }
  struct Counts {
    std::atomic<uint64_t> items_read{0};
    std::atomic<int> readers_reading{0};
  };
  qz::testing::SharedBlock<Counts> counts;
  const int good = qz::testing::run_forked(kPublishers + kReaders, [&](int role) {
    auto ring = PubSubRing::open(dir.file("ps"), 4);
    if (!ring) return false;
    if (role < kPublishers) {
      // The rest once every reader has read an item: the publishers' first
      // items fit the ring, so none is overwritten before all have begun.
      for (uint64_t i = 0; i < kEach; ++i) {
        auto item = numbered<56>(static_cast<uint64_t>(role) << 32 | i);
        publish(ring.value(), item.data(), item.size());
        if (i == 0) qz::testing::wait_till([&] { return counts->readers_reading.load() == kReaders; });
      }
      return true;
    }
    uint64_t q = 0, mine = 0;
    const uint64_t end = kPublishers * kEach;
    const uint64_t deadline = platform::monotonic_ns() + qz::testing::kPeerBoundNs;
    while (q < end) {
      if (platform::monotonic_ns() > deadline) {
        std::fprintf(stderr, "reader %d waited in vain at position %llu\n", role, (unsigned long long)q);
        return false;
      }
      std::array<uint8_t, 56> out{};
      switch (ring->read(q, out.data())) {
        case PubSubRing::Read::Item: {
          uint64_t seq = 0;
          if (!numbered_ok<56>(out.data(), &seq)) return false;
          counts->items_read.fetch_add(1);
          if (mine++ == 0) counts->readers_reading.fetch_add(1);
          ++q;
          break;
        }
        case PubSubRing::Read::NotYet: qz::testing::idle_for_peer(); break;
        case PubSubRing::Read::Hole: return false;  // nobody died here
        case PubSubRing::Read::Overwritten: {
          const uint64_t h = ring->head();
          if (h <= q) return false;  // positions only rise
          q = h;
          break;
        }
      }
      if (ring->head() >= end && q + 4 < ring->head()) q = ring->head() - 4;
    }
    return true;
  });
  EXPECT_EQ(good, kPublishers + kReaders);
  EXPECT_EQ(counts->readers_reading.load(), kReaders) << "each reader read the first items";
}

// ================================================================ threads (for the sanitizers)

TEST(BroadcastThreads, AProducerThreadAndReaderThreadsShareOneHandle) {
  constexpr uint64_t kItems = 4'000;
  ScratchDir dir;
  BroadcastRing ring = make_ring(dir, 8);
  const uint64_t ids[2] = {reg(ring), reg(ring)};
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (uint64_t id : ids) {
    readers.emplace_back([&, id] {
      std::array<uint8_t, 52 * 16> out{};
      for (uint64_t want = 0; want < kItems && !bad;) {
        BroadcastRing::Run run = ring.recv_run(id, out.data(), 16);
        for (uint64_t i = 0; i < run.count; ++i, ++want) {
          uint64_t seq = 0;
          if (!numbered_ok<52>(out.data() + i * 52, &seq) || seq != want) bad = true;
        }
        if (run.count == 0) qz::testing::idle_for_peer();
      }
    });
  }
  for (uint64_t seq = 0; seq < kItems && !bad;) {
    auto item = numbered<52>(seq);
    if (ring.push(item.data(), item.size()).ok()) ++seq;
    else qz::testing::idle_for_peer();
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
}

TEST(PubSubThreads, PublisherAndReaderThreadsOnATinyRingSeeOnlyWholeItems) {
  constexpr uint64_t kEach = 2'000;
  ScratchDir dir;
  PubSubRing ring = make_pubsub(dir, 4);
  std::atomic<bool> bad{false};
  std::atomic<int> publishing{2};
  std::vector<std::thread> threads;
  for (uint64_t me = 0; me < 2; ++me) {
    threads.emplace_back([&, me] {
      for (uint64_t i = 0; i < kEach; ++i) {
        auto item = numbered<56>(me << 32 | i);
        publish(ring, item.data(), item.size());
      }
      --publishing;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      uint64_t q = 0;
      while (publishing > 0 || q < ring.head()) {
        std::array<uint8_t, 56> out{};
        switch (ring.read(q, out.data())) {
          case PubSubRing::Read::Item: {
            uint64_t seq = 0;
            if (!numbered_ok<56>(out.data(), &seq)) bad = true;
            ++q;
            break;
          }
          case PubSubRing::Read::NotYet: qz::testing::idle_for_peer(); break;
          case PubSubRing::Read::Hole: bad = true; ++q; break;  // nobody died here
          case PubSubRing::Read::Overwritten: q = std::max(q + 1, ring.head()); break;
        }
        if (publishing == 0 && ring.head() > q + 4) q = ring.head() - 4;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(ring.head(), 2 * kEach);
}
