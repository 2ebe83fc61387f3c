// The locale ring: its cells and names, moves between the three locales with
// items in flight, the registrations it holds on all three rings, the
// migration lock, removal by the last holder, and races across threads and
// processes that must deliver every item once and in each sender's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/file_reads.h"
#include "platform/platform.h"
#include "shared/locale_ring/locale_ring.h"
#include "shared/locale_ring/move_pins.h"
#include "shared/locale_ring/scanner.h"
#include "shared/services/last_holder.h"
#include "shared/services/shm_file.h"
#include "shared/services/siphash.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using E = AdaptiveRingError;
using Ring = std::shared_ptr<LocaleAdaptiveRing>;
constexpr auto kAnon = RingLocale::Anon;
constexpr auto kFile = RingLocale::File;
constexpr auto kShm = RingLocale::Shmfs;

Ring make(const std::string& path, uint64_t capacity = 64, uint64_t producers = 1, uint64_t consumers = 1,
          bool stamped = false) {
  auto r = LocaleAdaptiveRing::create(path, capacity, producers, consumers, stamped);
  if (!r) ADD_FAILURE() << "create: " << printed_form(r.error());
  return r ? std::move(r).value() : nullptr;
}

// Items carry their producer and sequence number.
std::vector<uint8_t> item(uint64_t producer, uint64_t seq) {
  std::vector<uint8_t> b(16);
  std::memcpy(b.data(), &producer, 8);
  std::memcpy(b.data() + 8, &seq, 8);
  return b;
}
bool send(LocaleAdaptiveRing& r, uint64_t p, uint64_t seq) {
  auto b = item(p, seq);
  auto s = r.send(p, b.data(), b.size());
  if (!s && s.error().code != E::Full) ADD_FAILURE() << "send: " << printed_form(s.error());
  return s.ok();
}
// The next item's (producer, seq), or none on Empty.
std::optional<std::pair<uint64_t, uint64_t>> recv(LocaleAdaptiveRing& r, uint64_t c) {
  uint8_t out[64];
  auto n = r.recv(c, out, sizeof out);
  if (!n) {
    if (n.error().code != E::Empty) ADD_FAILURE() << "recv: " << printed_form(n.error());
    return std::nullopt;
  }
  // A stamped ring answers the 56 payload bytes.
  uint64_t p, s;
  std::memcpy(&p, out, 8);
  std::memcpy(&s, out + 8, 8);
  return std::pair{p, s};
}
std::vector<uint64_t> drain(LocaleAdaptiveRing& r, uint64_t c) {
  std::vector<uint64_t> got;
  while (auto x = recv(r, c)) got.push_back(x->second);
  return got;
}
std::vector<uint64_t> upto(uint64_t n) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(LocaleRing, FreshRingIsAnonAtGenerationZeroAndMovesStepIt) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  EXPECT_EQ(r->live_locale().value(), kAnon);
  EXPECT_EQ(r->generation(), 0u);
  ASSERT_TRUE(r->migrate_to(kAnon));
  EXPECT_EQ(r->generation(), 0u);
  ASSERT_TRUE(r->migrate_to(kFile));
  EXPECT_EQ(r->live_locale().value(), kFile);
  EXPECT_EQ(r->generation(), 1u);
  ASSERT_TRUE(r->migrate_to(kShm));
  EXPECT_EQ(r->generation(), 2u);
  for (const char* name : {"r.locale.tag.bin", "r.locale.gen.bin", "r.locale.left.bin", "r.locale.lock.bin", "r.locale.pins.bin",
                           "r.locale.file.ring.peers.bin"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  }
  EXPECT_EQ(r->shm_name().size(), 7u + 16u);
  EXPECT_EQ(r->shm_name().rfind("locale_", 0), 0u);
}

// Items sent at each locale of a walk are received after it in each
// sender's order, whichever moves carried them and whichever were left
// behind marked; with two senders, the items a move off anon carried come
// before what either sends after it.
TEST(LocaleRing, ItemsSurviveEveryWalkInOrder) {
  const std::vector<std::vector<RingLocale>> walks = {
      {kFile, kShm}, {kShm, kFile}, {kFile, kAnon}, {kShm, kAnon}, {kFile, kShm, kAnon}, {kAnon, kFile, kShm}};
  for (bool stamped : {false, true}) {
    for (uint64_t senders : {1, 2}) {
      for (const auto& walk : walks) {
        testing::ScratchDir dir;
        Ring r = make(dir.file("r"), 64, senders, 1, stamped);
        std::vector<uint64_t> ps;
        for (uint64_t i = 0; i < senders; ++i) ps.push_back(r->register_producer().value());
        const uint64_t c = r->register_consumer().value();
        uint64_t seq = 0;
        auto five_each = [&] {
          for (int i = 0; i < 5; ++i, ++seq)
            for (uint64_t p : ps) ASSERT_TRUE(send(*r, p, seq));
        };
        for (RingLocale to : walk) {
          five_each();
          auto moved = r->migrate_to(to);
          ASSERT_TRUE(moved) << printed_form(moved.error());
        }
        five_each();
        std::vector<std::vector<uint64_t>> got(senders);
        while (auto x = recv(*r, c)) got.at(x->first).push_back(x->second);
        for (uint64_t p : ps) {
          EXPECT_EQ(got[p], upto(seq)) << "stamped " << stamped << ", sender " << p << " of " << senders
                                       << ", walk of " << walk.size();
        }
        for (RingLocale x : {kAnon, kFile, kShm}) {
          if (x != r->live_locale().value()) {
            EXPECT_FALSE(r->marked(x));
          }
        }
      }
    }
  }
}

TEST(LocaleRing, MovingBackOntoAnUndrainedLocaleIsRefusedUntilItIsRead) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  const uint64_t p = r->register_producer().value(), c = r->register_consumer().value();
  ASSERT_TRUE(r->migrate_to(kFile));
  ASSERT_TRUE(send(*r, p, 0));
  ASSERT_TRUE(r->migrate_to(kShm));
  ASSERT_TRUE(send(*r, p, 1));
  const uint64_t gen = r->generation();
  auto refused = r->migrate_to(kFile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(printed_form(refused.error()), "StaleBacklog");
  EXPECT_EQ(r->generation(), gen);
  EXPECT_EQ(r->live_locale().value(), kShm);
  EXPECT_EQ(recv(*r, c)->second, 0u);
  ASSERT_TRUE(r->migrate_to(kFile));
  ASSERT_TRUE(send(*r, p, 2));
  EXPECT_EQ(drain(*r, c), (std::vector<uint64_t>{1, 2}));
}

// A carry the target cannot hold keeps what it took: the move fails, the ring
// stays at anon, and every item is still received once, in order.
TEST(LocaleRing, ARefusedCarryLosesNothing) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 4, 2, 1);
  const uint64_t p0 = r->register_producer().value(), p1 = r->register_producer().value(), c = r->register_consumer().value();
  std::vector<uint64_t> sent;
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(send(*r, p0, i));
    ASSERT_TRUE(send(*r, p1, 100 + i));
  }
  auto moved = r->migrate_to(kFile);
  ASSERT_FALSE(moved);
  EXPECT_EQ(printed_form(moved.error()), "Full");
  EXPECT_EQ(r->live_locale().value(), kAnon);
  std::vector<uint64_t> from0, from1;
  while (auto x = recv(*r, c)) (x->first == p0 ? from0 : from1).push_back(x->second);
  EXPECT_EQ(from0, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(from1, (std::vector<uint64_t>{100, 101, 102, 103}));
  ASSERT_TRUE(r->migrate_to(kFile));
}

TEST(LocaleRing, OnePathSpelledTwoWaysIsOneCompositeAndOtherGeometryIsRefused) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  Ring a = make(dir.file("sub/r"));
  auto b = LocaleAdaptiveRing::attach(dir.file("sub/../sub/./r"), 64, 1, 1, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(), a.get());
  auto other = LocaleAdaptiveRing::create(dir.file("sub/r"), 128, 1, 1, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(printed_form(other.error()), "LayoutMismatch");
  // The same final name in another directory has its own shared memory.
  Ring c = make(dir.file("r"));
  EXPECT_NE(c->shm_name(), a->shm_name());
}

TEST(LocaleRing, AttachingWhereNothingWasBuiltIsNotFound) {
  testing::ScratchDir dir;
  auto r = LocaleAdaptiveRing::attach(dir.file("none"), 64, 1, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed_form(r.error()), "IoError(NotFound)");
}

TEST(LocaleRing, DamagedCellsAnswerLayoutMismatchNeverACrash) {
  testing::ScratchDir dir;
  {
    Ring r = make(dir.file("r"));
    const uint64_t p = r->register_producer().value(), c = r->register_consumer().value();
    // A live locale of 7.
    TypedCellHeader::open(dir.file("r.locale.tag.bin"), CellWidth::U32)->u32().store(7);
    uint8_t out[64] = {};
    EXPECT_EQ(printed_form(r->send(p, out, 8).error()), "LayoutMismatch");
    EXPECT_EQ(printed_form(r->recv(c, out, 64).error()), "LayoutMismatch");
    EXPECT_EQ(printed_form(r->migrate_to(kFile).error()), "LayoutMismatch");
    TypedCellHeader::open(dir.file("r.locale.tag.bin"), CellWidth::U32)->u32().store(0);
  }
  // A generation cell of the wrong width, a short pins file and a short peer
  // directory, met by a process that attaches while this one holds the ring.
  Ring held = make(dir.file("v"));
  std::filesystem::remove(dir.file("v.locale.gen.bin"));
  ASSERT_TRUE(TypedCellHeader::create_or_attach(dir.file("v.locale.gen.bin"), CellWidth::U32, 0));
  auto attach_fails_with = [&](const char* text) {
    return testing::run_forked(1, [&](int) {
      held.reset();
      auto r = LocaleAdaptiveRing::attach(dir.file("v"), 64, 1, 1, false);
      return !r && printed_form(r.error()) == text;
    });
  };
  EXPECT_EQ(attach_fails_with("LayoutMismatch"), 1);
  std::filesystem::remove(dir.file("v.locale.gen.bin"));
  ASSERT_TRUE(TypedCellHeader::create_or_attach(dir.file("v.locale.gen.bin"), CellWidth::U64, 0));
  // A short pins file.
  std::filesystem::remove(dir.file("v.locale.pins.bin"));
  testing::write_file(dir.file("v.locale.pins.bin"), std::string(100, '\0'));
  EXPECT_EQ(attach_fails_with("LayoutMismatch"), 1);
  std::filesystem::remove(dir.file("v.locale.pins.bin"));
  auto pins = MovePins::create_or_attach(dir.file("v.locale.pins.bin"),
                                         platform::identity_at(dir.file("v.locale.tag.bin").c_str()).value);
  ASSERT_TRUE(pins);
  pins->mark_built();
  std::filesystem::remove(dir.file("v.locale.file.ring.peers.bin"));
  testing::write_file(dir.file("v.locale.file.ring.peers.bin"), std::string(100, '\0'));
  EXPECT_EQ(attach_fails_with("LayoutMismatch"), 1);
}

TEST(LocaleRing, RegistrationsHoldTheSameIdOnAllThreeRings) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 8, 2, 2);
  for (uint64_t want = 0; want < 3; ++want) EXPECT_EQ(r->register_producer().value(), want);
  for (uint64_t want = 0; want < 2; ++want) EXPECT_EQ(r->register_consumer().value(), want);
  for (RingLocale l : {kAnon, kFile, kShm}) {
    EXPECT_EQ(r->ring(l).directory().producers(), 3u);
    EXPECT_EQ(r->ring(l).directory().consumers(), 2u);
    EXPECT_EQ(r->ring(l).directory().producer_ids(), (std::vector<uint32_t>{0, 1, 2}));
  }
  for (int i = 2; i < 256; ++i) ASSERT_TRUE(r->register_consumer());
  auto past = r->register_consumer();
  ASSERT_FALSE(past);
  EXPECT_EQ(printed_form(past.error()), "TooManyConsumers");
  EXPECT_EQ(r->ring(kFile).directory().consumers(), 256u);
}

// Each holder's ids go back with it, on all three rings, while the
// composite and the other holders' ids stay; the composite's own go when it
// does. A forked child's copy holds none of them and gives none back.
TEST(LocaleRing, IdsGoBackWithTheHolderThatRegisteredThem) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 8, 4, 4);
  const uint32_t a = r->new_holder(), b = r->new_holder();
  ASSERT_NE(a, b);
  const uint64_t pa = r->register_producer(a).value(), ca = r->register_consumer(a).value();
  const uint64_t pb = r->register_producer(b).value(), cb = r->register_consumer(b).value();
  const uint64_t own = r->register_producer().value();
  const int child = testing::run_forked(1, [&](int) {
    const bool none = !r->holds_id(pa, false) && !r->holds_id(cb, true);
    r->give_back_ids(a);
    r.reset();
    return none;
  });
  ASSERT_EQ(child, 1);
  EXPECT_TRUE(r->holds_id(pa, false) && r->holds_id(ca, true));
  r->give_back_ids(a);
  EXPECT_FALSE(r->holds_id(pa, false) || r->holds_id(ca, true));
  EXPECT_TRUE(r->holds_id(pb, false) && r->holds_id(cb, true));
  for (RingLocale l : {kAnon, kFile, kShm}) {
    EXPECT_EQ(r->ring(l).directory().producer_ids(), (std::vector<uint32_t>{static_cast<uint32_t>(pb),
                                                                              static_cast<uint32_t>(own)}));
    EXPECT_EQ(r->ring(l).directory().consumer_slots(), std::vector<uint16_t>{static_cast<uint16_t>(cb)});
  }
  EXPECT_EQ(r->register_producer(a).value(), pa);
  EXPECT_EQ(r->register_consumer(a).value(), ca);
}

// An id another live process holds at shmfs (the directories disagree) is
// passed over: the registration takes the next id free everywhere, and the
// id passed over is free again at the file ring. A gone process's entry is
// taken over instead.
TEST(LocaleRing, ARegistrationPassesOverAnIdALiveProcessHoldsInAnotherLocale) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 8, 2, 2);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  PeerDirectory& shm = r->ring(kShm).directory();
  const auto live = static_cast<uint64_t>(::getppid());
  ASSERT_TRUE(shm.claim_producer_id(0, live) && shm.claim_producer_id(1, static_cast<uint64_t>(gone)));
  ASSERT_TRUE(shm.claim_consumer_slot(0, live));
  EXPECT_EQ(r->register_producer().value(), 1u);
  EXPECT_EQ(r->register_consumer().value(), 1u);
  const auto self = static_cast<uint64_t>(::getpid());
  EXPECT_EQ(shm.producer_pid(1), self);
  EXPECT_EQ(shm.producer_pid(0), live);
  EXPECT_EQ(r->ring(kFile).directory().producer_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(r->ring(kFile).directory().consumer_slots(), std::vector<uint16_t>{1});
  EXPECT_EQ(r->ring(kAnon).directory().producer_ids(), std::vector<uint32_t>{1});
}

TEST(LocaleRing, OrderingModeFollowsTheLiveLocaleAndNeedsStamps) {
  testing::ScratchDir dir;
  Ring plain = make(dir.file("p"));
  EXPECT_FALSE(plain->ordering_mode()->has_value());
  EXPECT_EQ(printed_form(plain->set_ordering_mode(OrderingMode::MergeStrict).error()), "NotStamped");
  Ring stamped = make(dir.file("s"), 64, 1, 1, true);
  EXPECT_EQ(*stamped->ordering_mode().value(), OrderingMode::Unordered);
  ASSERT_TRUE(stamped->set_ordering_mode(OrderingMode::MergeStrict));
  ASSERT_TRUE(stamped->migrate_to(kShm));
  EXPECT_EQ(*stamped->ordering_mode().value(), OrderingMode::MergeStrict);
  EXPECT_EQ(stamped->inversions(), 0u);
}

TEST(LocaleRing, AnonItemsStayInTheirProcess) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  const uint64_t c = r->register_consumer().value();
  ASSERT_TRUE(r->register_producer());
  const int good = testing::run_forked(1, [&](int) {
    r.reset();  // the parent's composite is not this process's
    Ring mine = make(dir.file("r"));
    if (!mine) return false;
    auto p = mine->register_producer();
    return p && send(*mine, *p, 7);
  });
  ASSERT_EQ(good, 1);
  EXPECT_FALSE(recv(*r, c).has_value());
}

// Whether the forked `child` exited with status 0 within the peer bound; one
// still running then is killed.
bool ended_well(pid_t child) {
  testing::KilledAtEnd guard(child);
  int status = -1;
  if (!testing::wait_till([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return false;
  guard.pid = 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fork while another thread is inside the constructor's road (held there
// by a creation marker, for the wait bound): the child builds and drops a
// ring of its own and drops its copy of one made before the fork.
TEST(LocaleRing, AForkBesideAThreadBuildingLeavesTheChildFreeToBuildAndDrop) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator keeps its lock across a fork:
  // a child forked while the building thread allocates blocks in its first
  // allocation, whatever the module does (the C library's allocator does not).
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside another allocating thread";
#endif
  testing::ScratchDir dir;
  Ring before = make(dir.file("before"));
  testing::write_file(dir.file("held.locale.tag.bin.building"), "");
  std::atomic<bool> started{false};
  std::thread building([&] {
    started = true;
    (void)LocaleAdaptiveRing::create(dir.file("held"), 64, 1, 1, false, 1'000'000'000);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the road
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    if (auto mine = LocaleAdaptiveRing::create(dir.file("child"), 64, 1, 1, false)) {
      const uint64_t p = (*mine)->register_producer().value(), c = (*mine)->register_consumer().value();
      ok = send(**mine, p, 1) && recv(**mine, c) == std::pair<uint64_t, uint64_t>{p, 1};
    }
    before.reset();
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_TRUE(ended_well(child));
  building.join();
}

// A forked child's copy of a ring at anon: its move is refused and changes
// nothing, and what the child sends and receives through it as a producer
// and a consumer of its own goes through an anon ring of its own, empty at
// the fork. The parent's items stay the parent's, read once.
TEST(LocaleRing, AForkedChildsCopyMovesNothingAndHasAnAnonRingOfItsOwn) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 64, 2, 2);
  const uint64_t p = r->register_producer().value(), c = r->register_consumer().value();
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(send(*r, p, i));
  const int child = testing::run_forked(1, [&](int) {
    auto moved = r->migrate_to(kFile);
    if (moved || printed_form(moved.error()) != "IoError(PermissionDenied)") return false;
    if (r->anon_mark() != 0 || !r->ring(kAnon).is_empty()) return false;
    const uint64_t q = r->register_producer().value(), d = r->register_consumer().value();
    const bool own = send(*r, q, 9) && drain(*r, d) == std::vector<uint64_t>{9};
    r.reset();
    return own;
  });
  ASSERT_EQ(child, 1);
  EXPECT_EQ(r->live_locale().value(), kAnon);
  EXPECT_EQ(r->generation(), 0u);
  EXPECT_EQ(drain(*r, c), upto(5));
}

TEST(LocaleRing, ADeadHoldersMigrationLockIsTakenOver) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  TypedCellHeader::open(dir.file("r.locale.lock.bin"), CellWidth::U64)->u64().store(static_cast<uint64_t>(gone));
  ASSERT_TRUE(r->migrate_to(kFile));
  EXPECT_EQ(TypedCellHeader::open(dir.file("r.locale.lock.bin"), CellWidth::U64)->u64().load(), 0u);
}

// A move switches only once every send and receive that began before its
// step is over; the pin of a process killed inside its operation holds
// nothing up.
TEST(LocaleRing, AMoveWaitsForOperationsBegunBeforeItAndNotForTheDead) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  ASSERT_TRUE(r->migrate_to(kFile));
  auto pins = MovePins::attach(dir.file("r.locale.pins.bin"));
  ASSERT_TRUE(pins);
  auto gen = TypedCellHeader::open(dir.file("r.locale.gen.bin"), CellWidth::U64);
  ASSERT_TRUE(gen);
  for (bool receive : {true, false}) {
    SCOPED_TRACE(receive ? "receive" : "send");
    const RingLocale from = r->live_locale().value(), to = from == kFile ? kShm : kFile;
    std::optional<MovePins::Held> pinned;
    if (receive) {
      pinned.emplace(pins->pin_receive(3, gen->u64()));
    } else {
      pinned.emplace(pins->pin_send(5, gen->u64()));
    }
    std::atomic<bool> moved{false};
    std::thread mover([&] { moved = r->migrate_to(to).ok(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(moved.load());
    EXPECT_EQ(r->live_locale().value(), from) << "switched under a pinned operation";
    pinned.reset();
    mover.join();
    EXPECT_TRUE(moved.load());
    EXPECT_EQ(r->live_locale().value(), to);
  }
  // Pinned, then killed: the next move clears the pin and goes on.
  const pid_t killed = ::fork();
  if (killed == 0) {
    auto mine = MovePins::attach(dir.file("r.locale.pins.bin"));
    auto g = TypedCellHeader::open(dir.file("r.locale.gen.bin"), CellWidth::U64);
    MovePins::Held held = mine->pin_receive(1, g->u64());
    ::kill(::getpid(), SIGKILL);
  }
  ::waitpid(killed, nullptr, 0);
  ASSERT_TRUE(r->migrate_to(r->live_locale().value() == kFile ? kShm : kFile));
}

bool shm_exists(const std::string& logical) { return ShmFile::open(logical, 64).ok(); }

// Only the last holder removes: a process dropping while another still holds
// the ring leaves everything; the last drop leaves nothing.
TEST(LocaleRing, OnlyTheLastHolderRemovesTheRing) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  Ring r = make(path);
  const std::string shm = r->shm_name();
  ASSERT_TRUE(r->migrate_to(kShm));
  const int child = testing::run_forked(1, [&](int) {
    r.reset();
    Ring mine = LocaleAdaptiveRing::attach(path, 64, 1, 1, false).value();
    mine.reset();  // not the last holder: nothing goes
    return std::filesystem::exists(path + ".locale.tag.bin") && shm_exists(shm + "_peers");
  });
  EXPECT_EQ(child, 1);
  ASSERT_FALSE(dir.entries().empty());
  r.reset();
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_FALSE(shm_exists(shm + "_peers"));
  EXPECT_FALSE(shm_exists(shm + "_spsc"));
  // Removing again writes nothing and fails nothing.
  ::testing::internal::CaptureStderr();
  LocaleAdaptiveRing::remove_files(path, shm, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LocaleRing, ScannerMovesToTheRequestedLocaleAfterItsGap) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"));
  // The gap runs from the scanner's start: the clock starts before it.
  const uint64_t start = platform::monotonic_ns();
  auto sidecar = LocaleSidecar::spawn(r, ScanInterval{0, 1'000'000});
  sidecar->request(kShm);
  // The scanner counts its move after the switch: wait for both.
  ASSERT_TRUE(testing::wait_till([&] { return r->live_locale().value() == kShm && sidecar->migrations() >= 1; }))
      << "the scanner never moved the ring";
  EXPECT_GE(platform::monotonic_ns() - start, LocaleSidecar::kMoveSpacingNs);
  EXPECT_EQ(sidecar->migrations(), 1u);
  sidecar.reset();
}

// One producer, one consumer and one migrator in three processes: the ring
// moves file <-> shmfs every 200 us, and the producer sends its items in
// twenty stages, each once the migrator has moved once more (so the moves
// meet the stream however the processes are scheduled); every item arrives
// once and in order.
// The races it catches: a receive whose view of the live locale is a move
// old, one that reads a locale as left while a move enters it, and a send
// stalled across a move away and back.
TEST(LocaleRing, ProducerConsumerAndMigratorProcessesDeliverExactlyOnceInOrder) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  constexpr uint64_t kItems = 20000;
  Ring r = make(path, 64);
  ASSERT_TRUE(r->migrate_to(kFile));
  struct Shared {
    std::atomic<int> done{0};
    std::atomic<int> consumer_registered{0};
    std::atomic<uint64_t> moves{0};
    std::atomic<uint64_t> bad_expected{0}, bad_got{0};
  };
  testing::SharedBlock<Shared> shared;
  const int good = testing::run_forked(3, [&](int role) {
    r.reset();
    Ring mine = LocaleAdaptiveRing::attach(path, 64, 1, 1, false).value();
    const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
    if (role == 0) {
      // Its own producer, sending once the consumer has registered (a
      // consumer starts where the ring is when it registers).
      const uint64_t p = mine->register_producer().value();
      while (shared->consumer_registered.load() == 0 && platform::monotonic_ns() < deadline) testing::idle_for_peer();
      constexpr uint64_t kStage = kItems / 20;
      uint64_t i = 0;
      while (i < kItems && platform::monotonic_ns() < deadline) {
        if (i % kStage == 0 && shared->moves.load() < i / kStage) {
          testing::idle_for_peer();
          continue;
        }
        if (send(*mine, p, i)) ++i;
        else testing::idle_for_peer();
      }
      if (i != kItems) std::fprintf(stderr, "the producer stopped at %llu\n", (unsigned long long)i);
      shared->done.fetch_add(1);
      return i == kItems;
    }
    if (role == 1) {
      const uint64_t c = mine->register_consumer().value();
      shared->consumer_registered.store(1);
      uint64_t next = 0;
      bool in_order = true;
      while (in_order && next < kItems && platform::monotonic_ns() < deadline) {
        auto x = recv(*mine, c);
        if (!x) {
          testing::idle_for_peer();
          continue;
        }
        in_order = x->second == next++;
        if (!in_order) {
          shared->bad_expected.store(next - 1);
          shared->bad_got.store(x->second);
        }
      }
      shared->done.fetch_add(1);
      if (in_order && next != kItems) std::fprintf(stderr, "the consumer stopped at %llu\n", (unsigned long long)next);
      return in_order && next == kItems && !recv(*mine, c);
    }
    const RingLocale cycle[] = {kShm, kFile};
    for (uint64_t k = 0; shared->done.load() < 2; ++k) {
      if (mine->migrate_to(cycle[k % 2])) shared->moves.fetch_add(1);
      platform::sleep_ns(200'000);
    }
    return true;
  });
  EXPECT_EQ(good, 3) << "expected " << shared->bad_expected.load() << " got " << shared->bad_got.load();
  EXPECT_GE(shared->moves.load(), 19u) << "the producer's last stage waited for them";
}

// A migrator killed at any moment, some inside its lock: the others go on
// migrating and nothing is lost or repeated.
TEST(LocaleRing, KilledMigratorsLoseAndRepeatNothing) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  Ring r = make(path, 256);
  const uint64_t p = r->register_producer().value(), c = r->register_consumer().value();
  ASSERT_TRUE(r->migrate_to(kFile));
  uint64_t sent = 0;
  std::vector<uint64_t> got;
  for (int round = 0; round < 20; ++round) {
    const pid_t migrator = ::fork();
    if (migrator == 0) {
      r.reset();
      Ring mine = LocaleAdaptiveRing::attach(path, 256, 1, 1, false).value();
      for (uint64_t k = 0;; ++k) (void)mine->migrate_to(k % 2 ? kFile : kShm);
    }
    const uint64_t until = platform::monotonic_ns() + 2'000'000 + round * 100'000;
    while (platform::monotonic_ns() < until) {
      if (send(*r, p, sent)) ++sent;
      if (auto x = recv(*r, c)) got.push_back(x->second);
    }
    ::kill(migrator, SIGKILL);
    ::waitpid(migrator, nullptr, 0);
  }
  // The survivors still migrate, and the rest comes through.
  ASSERT_TRUE(r->migrate_to(r->live_locale().value() == kFile ? kShm : kFile));
  for (auto more = drain(*r, c); !more.empty(); more = drain(*r, c)) got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, upto(sent));
}

// Threads of one process send and receive through one composite while
// another thread migrates: every item once.
TEST(LocaleRing, ThreadsAroundAMigratingThreadDeliverEachItemOnce) {
  testing::ScratchDir dir;
  constexpr int kSide = 4;
  constexpr uint64_t kEach = 3000;
  Ring r = make(dir.file("r"), 64, kSide, kSide);
  std::vector<uint64_t> producers, consumers;
  for (int i = 0; i < kSide; ++i) producers.push_back(r->register_producer().value());
  for (int i = 0; i < kSide; ++i) consumers.push_back(r->register_consumer().value());
  std::atomic<int> sending{kSide};
  std::atomic<uint64_t> received{0};
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> seen(kSide);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSide; ++i) {
    threads.emplace_back([&, i] {
      for (uint64_t s = 0; s < kEach;) {
        if (send(*r, producers[i], s)) ++s;
        else testing::idle_for_peer();
      }
      sending.fetch_sub(1);
    });
    threads.emplace_back([&, i] {
      const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
      while (received.load() < kSide * kEach && platform::monotonic_ns() < deadline) {
        if (auto x = recv(*r, consumers[i])) {
          seen[i].push_back(*x);
          received.fetch_add(1);
        } else {
          testing::idle_for_peer();
        }
      }
    });
  }
  std::thread migrator([&] {
    const RingLocale cycle[] = {kFile, kShm, kAnon};
    for (uint64_t k = 0; sending.load() > 0; ++k) {
      (void)r->migrate_to(cycle[k % 3]);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  migrator.join();
  for (auto& t : threads) t.join();
  std::set<std::pair<uint64_t, uint64_t>> all;
  for (const auto& v : seen)
    for (const auto& x : v) EXPECT_TRUE(all.insert(x).second) << "repeated " << x.first << "/" << x.second;
  EXPECT_EQ(all.size(), kSide * kEach);
}

// ================================================================ what the dead leave

// The logical names of a shared-memory ring S with lanes for producers 0
// to `lanes` - 1.
std::vector<std::string> shm_family(const std::string& s, uint64_t lanes = 1) {
  std::vector<std::string> names;
  for (const char* suffix : {"_peers", "_spsc", "_vyukov", "_ordering", "_frames"}) names.push_back(s + suffix);
  for (uint64_t k = 0; k < lanes; ++k) {
    for (const char* shape : {"_mpsc_", "_mpmc_"}) names.push_back(s + shape + std::to_string(k));
  }
  return names;
}

bool object_exists(const std::string& logical) {
  return ::access(("/dev/shm" + ShmFile::object_name(logical)).c_str(), F_OK) == 0;
}

// The names of shm_family(s, lanes) whose objects are there.
std::vector<std::string> objects_left(const std::string& s, uint64_t lanes) {
  std::vector<std::string> left;
  for (const auto& l : shm_family(s, lanes))
    if (object_exists(l)) left.push_back(l);
  return left;
}

// Unlinks the objects of the names given, whoever left them, at the end.
struct ObjectsGone {
  std::vector<std::string> logical;
  ~ObjectsGone() {
    for (const auto& l : logical) ::shm_unlink(ShmFile::object_name(l).c_str());
  }
};

// The shared-memory ring's name the pins of the ring at `path` record.
std::string shm_name_at(const std::string& path) {
  const auto token = MovePins::shm_token_at(path + ".locale.pins.bin");
  if (!token || *token == 0) {
    ADD_FAILURE() << "no pins that name a shared-memory ring at " << path;
    return "locale_none";
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*token));
  return std::string("locale_") + hex;
}

// The name an earlier build of this format derived from the canonical path
// of P.locale.tag.bin, as it is; for the clean-up of what it left.
std::string derived_shm_name(const std::string& canonical_tag) {
  std::string input = canonical_tag;
  input.push_back('\xFF');
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(siphash13(0, 0, input.data(), input.size())));
  return std::string("locale_") + hex;
}

// A child builds the ring at `path` (one producer, one consumer), moves it to
// shmfs with three items in it, and is killed there holding it.
void die_holding(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = LocaleAdaptiveRing::create(path, 64, 1, 1, false);
    if (r && (*r)->migrate_to(kShm)) {
      const uint64_t p = (*r)->register_producer().value();
      for (uint64_t i = 0; i < 3; ++i) (void)send(**r, p, i);
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Replaces the object of `logical` with one of `size` bytes whose first
// eight bytes hold `head`: what a creator killed before sizing it (0 bytes)
// or while it initialised it (the claim 1) leaves.
void plant_object(const std::string& logical, uint64_t size, uint64_t head) {
  const std::string object = ShmFile::object_name(logical);
  ::shm_unlink(object.c_str());
  const int fd = ::shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (size >= sizeof head) {
    ASSERT_EQ(::pwrite(fd, &head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
  }
  ::close(fd);
}

// What a ring left by a holder, an opener or a last holder's removal killed
// part way: the next constructor builds a fresh ring there at its first
// try, and its drop leaves nothing; the next `open` finds no ring, and
// leaves nothing either.
TEST(LocaleRing, WhatKilledHoldersOpenersAndRemoversLeftIsTakenBackByTheNextOpener) {
  struct Leftover {
    const char* what;
    std::function<void(const std::string& path, const std::string& s)> cut;
  };
  const Leftover cases[] = {
      {"a holder killed at shmfs with items", [](const std::string&, const std::string&) {}},
      {"an opener killed before it sized the directory",
       [](const std::string&, const std::string& s) { plant_object(s + "_peers", 0, 0); }},
      {"an opener killed while it built the directory",
       [](const std::string&, const std::string& s) { plant_object(s + "_peers", PeerDirectory::kSize, 1); }},
      {"an opener killed while it built a lane",
       [](const std::string&, const std::string& s) { plant_object(s + "_mpsc_0", 64 * 64 + 192, 1); }},
      {"a last holder killed while it removed the files, the directory left alone",
       [](const std::string& path, const std::string& s) {
         std::filesystem::remove(path + ".locale.gen.bin");
         std::filesystem::remove(path + ".locale.file.ring.spsc.bin");
         for (const char* suffix : {"_spsc", "_vyukov", "_mpsc_0", "_mpmc_0"}) ::shm_unlink(ShmFile::object_name(s + suffix).c_str());
       }},
      {"an opener killed while it built a cell, and a grower while it built a lane past the ring's",
       [](const std::string& path, const std::string&) {
         const std::string marker = "quenzal-building " + std::to_string(testing::gone_pid()) + " 0\n";
         std::filesystem::remove(path + ".locale.left.bin");
         testing::write_file(path + ".locale.left.bin.building", marker);
         testing::write_file(path + ".locale.file.ring.mpsc.1.bin.building", marker);
       }},
      {"a last holder killed before it removed the tag file",
       [](const std::string& path, const std::string& s) {
         for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
           if (e.path().string() != path + ".locale.tag.bin") std::filesystem::remove(e.path());
         }
         for (const auto& l : shm_family(s)) ::shm_unlink(ShmFile::object_name(l).c_str());
       }},
  };
  for (const Leftover& c : cases) {
    for (bool create : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (create ? ", then a constructor" : ", then an open"));
      testing::ScratchDir dir;
      const std::string path = dir.file("r");
      die_holding(path);
      ASSERT_TRUE(std::filesystem::exists(path + ".locale.tag.bin"));
      const std::string s = shm_name_at(path);
      ObjectsGone gone{shm_family(s)};
      c.cut(path, s);
      if (create) {
        auto r = LocaleAdaptiveRing::create(path, 64, 1, 1, false);
        ASSERT_TRUE(r) << printed_form(r.error());
        for (const auto& l : shm_family((*r)->shm_name())) gone.logical.push_back(l);
        EXPECT_EQ((*r)->live_locale().value(), kAnon);
        EXPECT_EQ((*r)->generation(), 0u);
        ASSERT_TRUE((*r)->migrate_to(kShm));
        const uint64_t p = (*r)->register_producer().value(), q = (*r)->register_consumer().value();
        for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(send(**r, p, 10 + i));
        EXPECT_EQ(drain(**r, q), (std::vector<uint64_t>{10, 11, 12}));
      } else {
        auto r = LocaleAdaptiveRing::attach(path, 64, 1, 1, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(printed_form(r.error()), "IoError(NotFound)");
      }
      EXPECT_EQ(dir.entries(), std::vector<std::string>{});
      for (const auto& l : gone.logical) EXPECT_FALSE(object_exists(l)) << l;
    }
  }
}

// The earlier format named the shared-memory ring after the path with its
// separators turned into underscores. Such a ring is refused while a
// process holds it; once none does, the next opener removes it, its
// shared memory included, and builds a ring of this format.
TEST(LocaleRing, AnEarlierRingIsRefusedWhileHeldAndTakenBackOnceNobodyHoldsIt) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  std::string sanitised = std::filesystem::canonical(dir.path()).string() + "/r.locale.tag.bin";
  for (char& ch : sanitised)
    if (ch == '/') ch = '_';
  sanitised.push_back('\xFF');
  const uint64_t h = siphash13(0, 0, sanitised.data(), sanitised.size());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  const std::string earlier = std::string("locale_") + hex;
  ObjectsGone gone{shm_family(earlier)};
  // The earlier ring: its pins' tag (and no shared-memory token), a file
  // ring built for no owner, and its shared-memory ring.
  auto turn_earlier = [&] {
    testing::MappedFile pins(path + ".locale.pins.bin");
    std::memcpy(pins.base(), &kLocalePinsEarlierTag, sizeof kLocalePinsEarlierTag);
    std::memset(pins.base() + 8, 0, 8);
    testing::MappedFile peers(path + ".locale.file.ring.peers.bin");
    std::memset(peers.base() + 4, 0, 4);
    plant_object(earlier + "_peers", PeerDirectory::kSize, PeerDirectory::kTag);
    plant_object(earlier + "_spsc", 64 * 64 + 192, SpscRing::kTag);
  };
  {
    Ring held = make(path);
    for (const auto& l : shm_family(held->shm_name())) gone.logical.push_back(l);
    turn_earlier();
    const int refused = testing::run_forked(1, [&](int) {
      held.reset();  // the parent's composite: the parent holds the ring
      auto r = LocaleAdaptiveRing::create(path, 64, 1, 1, false);
      return !r && printed_form(r.error()) == "LayoutMismatch";
    });
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(object_exists(earlier + "_peers")) << "nothing is removed while the ring is held";
    EXPECT_TRUE(MovePins::earlier_at(path + ".locale.pins.bin"));
  }
  die_holding(path);
  for (const auto& l : shm_family(shm_name_at(path))) gone.logical.push_back(l);
  turn_earlier();
  Ring fresh = make(path);
  ASSERT_TRUE(fresh);
  for (const auto& l : shm_family(fresh->shm_name())) gone.logical.push_back(l);
  EXPECT_EQ(fresh->shm_name(), shm_name_at(path)) << "named by the token its new pins record";
  for (const auto& l : shm_family(earlier)) EXPECT_FALSE(object_exists(l)) << l;
  EXPECT_FALSE(MovePins::earlier_at(path + ".locale.pins.bin"));
  EXPECT_TRUE(PeerDirectory::try_attach(path + ".locale.file.ring", 0x4C4F4352)) << "the file ring is built anew";
}

// Pins that record no shared-memory token (built before the token was
// recorded, and the record of its tag file with it) name the shared-memory
// ring after the canonical path of the tag file, as that build did: a new
// opener of such a ring, held by a process of that build, meets its shared
// memory there.
TEST(LocaleRing, PinsWithoutATokenNameTheSharedMemoryAfterTheCanonicalPath) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  const std::string path = dir.file("sub/r");
  const std::string derived =
      derived_shm_name(std::filesystem::canonical(dir.path()).string() + "/sub/r.locale.tag.bin");
  ObjectsGone gone{shm_family(derived)};
  Ring built = make(path);
  ASSERT_TRUE(built);
  for (const auto& l : shm_family(built->shm_name())) gone.logical.push_back(l);
  // The holder of the earlier build: a shared hold on the tag file.
  auto holder = LastHolder::take(path + ".locale.tag.bin", -1);
  ASSERT_TRUE(holder && holder->first == LastHolder::Taken::Held);
  built.reset();
  {
    testing::MappedFile pins(path + ".locale.pins.bin");
    std::memset(pins.base() + 8, 0, 8);
    std::memset(pins.base() + 24, 0, 40);
  }
  auto r = LocaleAdaptiveRing::create(dir.file("sub/../sub/r"), 64, 1, 1, false);
  ASSERT_TRUE(r) << printed_form(r.error());
  EXPECT_EQ((*r)->shm_name(), derived);
  EXPECT_TRUE(object_exists(derived + "_peers"));
  holder->second.give_back();
  r->reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
  for (const auto& l : shm_family(derived)) EXPECT_FALSE(object_exists(l)) << l;
}

// An open that meets a ring a constructor is still building answers
// NotFound, as where no ring is, and takes nothing from the builder; a
// constructor beside the builder finishes what is missing, and opens attach
// from then on. Once the builder is gone unfinished, the next open takes
// back what it left.
TEST(LocaleRing, AnOpenOfARingStillBeingBuiltFindsNoRingAndTakesNothingFromItsBuilder) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  die_holding(path);
  const std::string s = shm_name_at(path);
  ObjectsGone gone{shm_family(s)};
  // What a constructor under way holds and has made: its hold on the tag
  // file, pins that say the ring is not built yet, and a shared-memory part
  // not sized yet.
  auto builder = LastHolder::take(path + ".locale.tag.bin", -1);
  ASSERT_TRUE(builder && builder->first == LastHolder::Taken::Held);
  {
    testing::MappedFile pins(path + ".locale.pins.bin");
    std::memset(pins.base() + 16, 0, 8);
  }
  plant_object(s + "_spsc", 0, 0);
  const auto names = dir.entries();
  auto early = LocaleAdaptiveRing::attach(path, 64, 1, 1, false);
  ASSERT_FALSE(early);
  EXPECT_EQ(printed_form(early.error()), "IoError(NotFound)");
  EXPECT_EQ(dir.entries(), names);
  for (const char* suffix : {"_peers", "_spsc", "_vyukov"}) EXPECT_TRUE(object_exists(s + suffix)) << suffix;

  const int finished = testing::run_forked(1, [&](int) {
    auto made = LocaleAdaptiveRing::create(path, 64, 1, 1, false);
    if (!made) return false;
    auto opened = LocaleAdaptiveRing::attach(dir.file("./r"), 64, 1, 1, false);
    return opened && opened->get() == made->get();
  });
  EXPECT_EQ(finished, 1);
  auto late = LocaleAdaptiveRing::attach(path, 64, 1, 1, false);
  ASSERT_TRUE(late) << printed_form(late.error());
  late->reset();

  {
    testing::MappedFile pins(path + ".locale.pins.bin");
    std::memset(pins.base() + 16, 0, 8);
  }
  builder->second.give_back();
  auto gone_ring = LocaleAdaptiveRing::attach(path, 64, 1, 1, false);
  ASSERT_FALSE(gone_ring);
  EXPECT_EQ(printed_form(gone_ring.error()), "IoError(NotFound)");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  for (const auto& l : shm_family(s)) EXPECT_FALSE(object_exists(l)) << l;
}

// The ring the opener below found (left by a killed holder), removed by
// another opener between the opener's open of the tag file and its lock;
// then another process builds a fresh ring there, holds it and, told to,
// sends into it at shmfs.
struct Straddled {
  std::string path, found, fresh;
  int ready[2] = {-1, -1}, go[2] = {-1, -1};
  pid_t builder = 0;
};
Straddled g_straddled;

void a_fresh_ring_goes_by() {
  LastHolder::alone_opened.set(nullptr);
  Straddled& t = g_straddled;
  LocaleAdaptiveRing::remove_files(t.path, t.found, 1);
  t.builder = ::fork();
  if (t.builder == 0) {
    auto r = LocaleAdaptiveRing::create(t.path, 64, 1, 1, false);
    if (!r || !(*r)->migrate_to(kShm)) ::_exit(1);
    const std::string name = (*r)->shm_name();
    (void)::write(t.ready[1], name.data(), name.size());
    char c;
    if (::read(t.go[0], &c, 1) != 1) ::_exit(1);
    const uint64_t p = (*r)->register_producer().value();
    ::_exit(send(**r, p, 5) ? 0 : 1);
  }
  char name[64] = {};
  if (t.builder > 0 && ::read(t.ready[0], name, sizeof name - 1) > 0) t.fresh = name;
}

// An opener whose lone hold on the tag file straddles the removal of the
// ring it found and the build of a fresh one takes nothing from the fresh
// ring: it joins it.
TEST(LocaleRing, AnOpenerWhoseLoneHoldStraddlesAFreshRingJoinsIt) {
  testing::ScratchDir dir;
  Straddled& t = g_straddled;
  t.path = dir.file("r");
  die_holding(t.path);
  t.found = shm_name_at(t.path);
  ObjectsGone gone{shm_family(t.found)};
  ASSERT_EQ(::pipe(t.ready), 0);
  ASSERT_EQ(::pipe(t.go), 0);
  LastHolder::alone_opened.set(a_fresh_ring_goes_by);
  auto r = LocaleAdaptiveRing::attach(t.path, 64, 1, 1, false);
  LastHolder::alone_opened.set(nullptr);
  ASSERT_GT(t.builder, 0);
  testing::KilledAtEnd builder(t.builder);
  ASSERT_FALSE(t.fresh.empty());
  for (const auto& l : shm_family(t.fresh)) gone.logical.push_back(l);
  ASSERT_TRUE(r) << printed_form(r.error());
  EXPECT_EQ((*r)->shm_name(), t.fresh);
  const uint64_t q = (*r)->register_consumer().value();
  ASSERT_EQ(::write(t.go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(std::exchange(builder.pid, 0), &status, 0), t.builder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(drain(**r, q), std::vector<uint64_t>{5});
  for (int fd : {t.ready[0], t.ready[1], t.go[0], t.go[1]}) ::close(fd);
  r->reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  for (const auto& l : gone.logical) EXPECT_FALSE(object_exists(l)) << l;
}

// A refused constructor takes back what it made while nobody else holds
// the ring, and leaves the file that refused it byte for byte; one refused
// beside a live holder removes nothing. A ring nobody holds whose shared
// memory was replaced by another's object is taken back around that object,
// which stays as it was: the next ring's shared memory has names of its own.
TEST(LocaleRing, ARefusedConstructorLeavesNothingItMadeAndWhatRefusedItUntouched) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  const std::string notes = path + ".locale.file.ring.vyukov.bin";
  testing::write_file(notes, "the user's notes\n");
  auto r = LocaleAdaptiveRing::create(path, 64, 1, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"r.locale.file.ring.vyukov.bin"});
  EXPECT_EQ(testing::read_file(notes), "the user's notes\n");
  std::filesystem::remove(notes);

  die_holding(path);
  const std::string s = shm_name_at(path);
  ObjectsGone gone{shm_family(s)};
  plant_object(s + "_vyukov", 4096, 0x5A5A5A5A5A5A5A5Aull);
  Ring held = make(path, 64);
  ASSERT_TRUE(held);
  for (const auto& l : shm_family(held->shm_name())) gone.logical.push_back(l);
  EXPECT_NE(held->shm_name(), s);
  for (const auto& l : shm_family(s)) EXPECT_EQ(object_exists(l), l == s + "_vyukov") << l;
  uint64_t head = 0;
  auto foreign = platform::read_shared_memory_prefix(ShmFile::object_name(s + "_vyukov").c_str(), &head, sizeof head);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(foreign.value.size, 4096u);
  EXPECT_EQ(head, 0x5A5A5A5A5A5A5A5Aull);

  const auto names = dir.entries();
  const int refused = testing::run_forked(1, [&](int) {
    held.reset();
    auto other = LocaleAdaptiveRing::create(path, 128, 1, 1, false);
    return !other && printed_form(other.error()) == "LayoutMismatch";
  });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(dir.entries(), names);
  for (const char* suffix : {"_peers", "_spsc", "_vyukov"}) {
    EXPECT_TRUE(object_exists(held->shm_name() + suffix)) << suffix;
  }
}

// The last holder removes only files of the ring's kinds: a file put at one
// of its names while it lived is left, and named on standard error.
TEST(LocaleRing, TheLastDropLeavesAFileThatIsNotTheRings) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  Ring r = make(path);
  const std::string vyukov = path + ".locale.file.ring.vyukov.bin";
  std::filesystem::remove(vyukov);
  testing::write_file(vyukov, "notes");
  ::testing::internal::CaptureStderr();
  r.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quenzal: locale ring file " + vyukov + " not removed: InvalidData it is not this ring's; left as it is\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"r.locale.file.ring.vyukov.bin"});
}


// A ring is its files, whatever spelling reaches them: after its folder is
// renamed, the new spelling reaches the same ring (its composite in this
// process, its shared memory in another), a new ring made at the old
// spelling is another ring with shared memory of its own, and the last
// holder of the renamed ring removes none of the new ring's files.
TEST(LocaleRing, AFolderRenamedUnderALiveRingKeepsItOneRingAndTheOldPathFreeForAnother) {
  testing::ScratchDir dir;
  const std::string before = dir.file("d1"), after = dir.file("d2");
  std::filesystem::create_directory(before);
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  std::vector<std::string> derived;
  for (const char* d : {"/d1", "/d2"}) {
    for (const auto& l : shm_family(derived_shm_name(canonical + d + "/r.locale.tag.bin"))) derived.push_back(l);
  }
  ObjectsGone gone{derived};

  Ring a = make(before + "/r");
  ASSERT_TRUE(a);
  const std::string s = a->shm_name();
  for (const auto& l : shm_family(s)) gone.logical.push_back(l);
  ASSERT_TRUE(a->migrate_to(kShm));
  const uint64_t p = a->register_producer().value(), q = a->register_consumer().value();
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(send(*a, p, i));
  std::filesystem::rename(before, after);

  auto again = LocaleAdaptiveRing::attach(after + "/r", 64, 1, 1, false);
  ASSERT_TRUE(again) << printed_form(again.error());
  EXPECT_EQ(again->get(), a.get()) << "one composite per ring in a process";
  again->reset();
  const int sent = testing::run_forked(1, [&](int) {
    a.reset();
    auto b = LocaleAdaptiveRing::attach(after + "/r", 64, 1, 1, false);
    if (!b || (*b)->shm_name() != s) return false;
    const uint64_t mine = (*b)->register_producer().value();
    return send(**b, mine, 3);
  });
  EXPECT_EQ(sent, 1);
  std::vector<uint64_t> got = drain(*a, q);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(4)) << "what the other process sent through the new spelling";

  std::filesystem::create_directory(before);
  Ring fresh = make(before + "/r");
  ASSERT_TRUE(fresh);
  ASSERT_NE(fresh.get(), a.get());
  for (const auto& l : shm_family(fresh->shm_name())) gone.logical.push_back(l);
  EXPECT_NE(fresh->shm_name(), s);
  a.reset();
  EXPECT_TRUE(std::filesystem::exists(before + "/r.locale.file.ring.peers.bin"));
  ASSERT_TRUE(fresh->migrate_to(kShm));
  const uint64_t fp = fresh->register_producer().value(), fq = fresh->register_consumer().value();
  ASSERT_TRUE(send(*fresh, fp, 7));
  EXPECT_EQ(drain(*fresh, fq), std::vector<uint64_t>{7});
  fresh.reset();
  EXPECT_TRUE(std::filesystem::is_empty(before));
  // The renamed ring's files had no holder left: its next opener takes them back.
  auto gone_ring = LocaleAdaptiveRing::attach(after + "/r", 64, 1, 1, false);
  ASSERT_FALSE(gone_ring);
  EXPECT_EQ(printed_form(gone_ring.error()), "IoError(NotFound)");
  EXPECT_TRUE(std::filesystem::is_empty(after));
  for (const auto& l : gone.logical) EXPECT_FALSE(object_exists(l)) << l;
}


// ================================================================ a send beside a move out of anon

// A send that looks at the live locale once a move out of anon has stepped
// the generation (so the move does not wait for it), and pushes only once the
// move has carried the anon items and switched.
struct HeldSend {
  std::atomic<int> stage{0};
  std::atomic<bool> moved{false};
};
HeldSend g_held_send;

void hold_the_move() {
  HeldSend& h = g_held_send;
  int first = 0;
  if (!h.stage.compare_exchange_strong(first, 1)) return;
  EXPECT_TRUE(testing::wait_till([&] { return h.stage.load() == 2; }, 10'000'000'000ull));
}

// A send or a receive held until the move is over: the move waits for
// nothing either holds there.
void hold_until_moved() {
  HeldSend& h = g_held_send;
  int looked = 1;
  if (!h.stage.compare_exchange_strong(looked, 2)) return;
  EXPECT_TRUE(testing::wait_till([&] { return h.moved.load(); }, 10'000'000'000ull));
}

TEST(LocaleRing, ASendThatLookedAtAnonBesideAMoveOutOfItComesAfterWhatTheMoveCarried) {
  for (const RingLocale target : {kFile, kShm}) {
    SCOPED_TRACE(target == kFile ? "to file" : "to shmfs");
    testing::ScratchDir dir;
    Ring r = make(dir.file("r"));
    const uint64_t p = r->register_producer().value(), q = r->register_consumer().value();
    ASSERT_TRUE(send(*r, p, 0));
    HeldSend& h = g_held_send;
    h.stage = 0;
    h.moved = false;
    LocaleAdaptiveRing::operations_over.set(hold_the_move);
    LocaleAdaptiveRing::live_looked.set(hold_until_moved);
    std::atomic<bool> move_ok{false};
    std::thread mover([&] {
      move_ok = r->migrate_to(target).ok();
      h.moved = true;
    });
    ASSERT_TRUE(testing::wait_till([&] { return h.stage.load() == 1; }));
    const bool sent = send(*r, p, 1);
    mover.join();
    LocaleAdaptiveRing::operations_over.set(nullptr);
    LocaleAdaptiveRing::live_looked.set(nullptr);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(move_ok);
    EXPECT_EQ(h.stage.load(), 2);
    EXPECT_EQ(r->live_locale().value(), target);
    EXPECT_EQ(drain(*r, q), (std::vector<uint64_t>{0, 1}));
  }
}

// A receive that took an item from anon once a move out of anon had stepped
// the generation, and looks at the marks again only once the move's carry
// has failed for want of room: whatever the carry did is read after that
// item, each producer's items in order.
TEST(LocaleRing, AnItemTakenFromAnonBesideACarryWithoutRoomKeepsItsPlace) {
  testing::ScratchDir dir;
  Ring r = make(dir.file("r"), 4, 2, 1);
  const uint64_t p0 = r->register_producer().value(), p1 = r->register_producer().value();
  const uint64_t q = r->register_consumer().value();
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(send(*r, p0, i));
    ASSERT_TRUE(send(*r, p1, 100 + i));
  }
  HeldSend& h = g_held_send;
  h.stage = 0;
  h.moved = false;
  LocaleAdaptiveRing::operations_over.set(hold_the_move);
  LocaleAdaptiveRing::item_taken.set(hold_until_moved);
  std::string moved;
  std::thread mover([&] {
    auto m = r->migrate_to(kFile);
    moved = m ? "ok" : printed_form(m.error());
    h.moved = true;
  });
  ASSERT_TRUE(testing::wait_till([&] { return h.stage.load() == 1; }));
  std::vector<std::pair<uint64_t, uint64_t>> got;
  if (auto x = recv(*r, q)) got.push_back(*x);
  mover.join();
  LocaleAdaptiveRing::operations_over.set(nullptr);
  LocaleAdaptiveRing::item_taken.set(nullptr);
  EXPECT_EQ(h.stage.load(), 2);
  EXPECT_EQ(moved, "Full");
  EXPECT_EQ(r->live_locale().value(), kAnon);
  while (auto x = recv(*r, q)) got.push_back(*x);
  std::vector<uint64_t> from0, from1;
  for (const auto& [p, s] : got) (p == p0 ? from0 : from1).push_back(s);
  EXPECT_EQ(from0, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(from1, (std::vector<uint64_t>{100, 101, 102, 103}));
  ASSERT_TRUE(r->migrate_to(kFile));
}

// A straggler: a send that looked at the live locale once a move had
// stepped the generation (the move waits for nothing it holds) and pushes
// into the locale the move left only once a receive took an item at the new
// live locale; its mark makes that receive hold its item back.
std::atomic<int> g_straggler{0};  // 1 move held, 2 send looked, 3 moved, 4 item taken, 5 sent

void advance_straggler(int from, int wait_for) {
  if (!g_straggler.compare_exchange_strong(from, from + 1)) return;
  EXPECT_TRUE(testing::wait_till([&] { return g_straggler.load() >= wait_for; }, 10'000'000'000ull));
}
void straggler_move_held() { advance_straggler(0, 2); }
void straggler_looked() { advance_straggler(1, 4); }
void straggler_taken() { advance_straggler(3, 5); }

// A consumer given back while it holds an item back gives the item back to
// the ring, and so does the process's last drop of the ring: the next holder
// of the slot, in another process, receives it, and nobody receives it
// twice; the ring's last holder leaves none of its shared memory, the lane
// of the producer id taken to send the item again included.
TEST(LocaleRing, AnItemHeldBackWhenItsConsumerGoesReachesTheNextHolderOfTheSlot) {
  for (const bool stamped : {false, true}) {
    for (const bool whole_ring : {false, true}) {
      SCOPED_TRACE(std::string(stamped ? "stamped" : "plain") + (whole_ring ? ", the ring dropped" : ", the consumer"));
      testing::ScratchDir dir;
      const std::string path = dir.file("r");
      ObjectsGone gone;  // declared first: it goes after the ring's last drop
      Ring r = make(path, 64, 3, 1, stamped);
      ASSERT_TRUE(r);
      const std::string s = r->shm_name();
      // Lanes for the two producers and the one the held item is sent again
      // through.
      gone.logical = shm_family(s, 3);
      const uint64_t late = r->register_producer().value(), other = r->register_producer().value();
      const uint32_t consumer = r->new_holder();
      const uint64_t q = r->register_consumer(consumer).value();
      ASSERT_TRUE(r->migrate_to(kFile));
      g_straggler = 0;
      LocaleAdaptiveRing::operations_over.set(straggler_move_held);
      LocaleAdaptiveRing::live_looked.set(straggler_looked);
      LocaleAdaptiveRing::item_taken.set(straggler_taken);
      std::thread mover([&] {
        EXPECT_TRUE(r->migrate_to(kShm));
        int looked = 2;
        EXPECT_TRUE(g_straggler.compare_exchange_strong(looked, 3));
      });
      std::thread sender([&] {
        ASSERT_TRUE(testing::wait_till([] { return g_straggler.load() >= 1; }));
        EXPECT_TRUE(send(*r, late, 1));
        g_straggler = 5;
      });
      ASSERT_TRUE(testing::wait_till([] { return g_straggler.load() >= 3; }));
      ASSERT_TRUE(send(*r, other, 100));
      const auto first = recv(*r, q);
      mover.join();
      sender.join();
      LocaleAdaptiveRing::operations_over.set(nullptr);
      LocaleAdaptiveRing::live_looked.set(nullptr);
      LocaleAdaptiveRing::item_taken.set(nullptr);
      ASSERT_EQ(g_straggler.load(), 5);
      // The straggler, left before the item's stay, comes first; the item is
      // held back behind it.
      ASSERT_EQ(first, (std::pair<uint64_t, uint64_t>{late, 1}));
      // Another process holds the ring, and takes the slot once it is free.
      int ready[2], go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        r.reset();  // the parent's, never this process's to drop
        ::close(ready[0]);
        ::close(go[1]);
        bool ok = false;
        {  // dropped before the exit: the last holder removes the ring
          auto b = LocaleAdaptiveRing::attach(path, 64, 3, 1, stamped);
          char c = 'r';
          if (!b || ::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
          const uint64_t mine = (*b)->register_consumer().value();
          ok = mine == q && drain(**b, mine) == std::vector<uint64_t>{100};
        }
        ::_exit(ok ? 0 : 1);
      }
      ::close(ready[1]);
      ::close(go[0]);
      char c = 0;
      const bool up = ::read(ready[0], &c, 1) == 1;
      if (whole_ring) r.reset();
      else r->give_back_ids(consumer);
      EXPECT_EQ(::write(go[1], "g", 1), 1);
      ::close(ready[0]);
      ::close(go[1]);
      EXPECT_TRUE(up);
      EXPECT_TRUE(ended_well(child)) << "the held item reached the slot's next holder";
      if (!whole_ring) {
        const uint64_t again = r->register_consumer().value();
        EXPECT_EQ(drain(*r, again), std::vector<uint64_t>{});
        r.reset();
      }
      EXPECT_EQ(objects_left(s, 3), std::vector<std::string>{}) << "the last holder removed the shared memory";
    }
  }
}

// The last holder removes the lanes of the shared-memory ring it mapped
// though the directory that counts them, or the directory and the first
// pair, went before it (removed by hand under the live ring): the walk past
// the directory's count alone would stop at the first pair missing.
TEST(LocaleRing, TheLastDropRemovesTheLanesItMappedThoughTheDirectoryWentBeforeIt) {
  struct Case {
    const char* what;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {
      {"the directory", {"_peers"}},
      {"the directory and the first pair", {"_peers", "_mpsc_0", "_mpmc_0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    ObjectsGone gone;  // declared first: it goes after the ring's last drop
    Ring r = make(dir.file("r"), 64, 3, 1);
    ASSERT_TRUE(r);
    const std::string s = r->shm_name();
    gone.logical = shm_family(s, 3);
    ASSERT_TRUE(r->migrate_to(kShm));
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(send(*r, r->register_producer().value(), i));
    for (const char* lane : {"_mpsc_2", "_mpmc_2"}) ASSERT_TRUE(object_exists(s + lane)) << lane;
    for (const auto& suffix : c.suffixes) ASSERT_EQ(::shm_unlink(ShmFile::object_name(s + suffix).c_str()), 0);
    r.reset();
    EXPECT_EQ(objects_left(s, 3), std::vector<std::string>{});
  }
}

// Threads of one process register producers and consumers through holders
// of their own, send or receive a while and give their ids back, again and
// again, while another thread moves the ring through every locale: each
// item once, and each consumer takes each registration's items in the
// order sent.
TEST(LocaleRing, RegistrationsThatComeAndGoBesideMovesThroughEveryLocaleTakeEachItemOnceInOrder) {
  testing::ScratchDir dir;
  constexpr int kProducers = 2, kConsumers = 2;
  constexpr uint64_t kRuns = 300;  // registrations per producer thread
  Ring r = make(dir.file("r"), 64, kProducers, kConsumers);
  std::atomic<int> sending{kProducers};
  std::atomic<uint64_t> received{0}, total{0};
  // An item: its registration (thread and run) and its number in the run.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (uint64_t run = 0; run < kRuns; ++run) {
        const uint32_t holder = r->new_holder();
        auto p = r->register_producer(holder);
        ASSERT_TRUE(p);
        const uint64_t n = 1 + rng() % 200;
        for (uint64_t s = 0; s < n;) {
          if (send(*r, *p, (uint64_t{static_cast<uint32_t>(t)} << 48 | run << 32 | s))) ++s;
          else testing::idle_for_peer();
        }
        total.fetch_add(n);
        r->give_back_ids(holder);
      }
      sending.fetch_sub(1);
    });
  }
  for (int k = 0; k < kConsumers; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937_64 rng(100 + k);
      const uint64_t deadline = platform::monotonic_ns() + testing::kPeerBoundNs;
      while ((sending.load() > 0 || received.load() < total.load()) && platform::monotonic_ns() < deadline) {
        const uint32_t holder = r->new_holder();
        auto q = r->register_consumer(holder);
        ASSERT_TRUE(q);
        const uint64_t until = platform::monotonic_ns() + (rng() % 20) * 1'000'000;
        do {
          if (auto x = recv(*r, *q)) {
            seen[k].emplace_back(x->second >> 32, x->second & 0xFFFFFFFF);
            received.fetch_add(1);
          } else {
            testing::idle_for_peer();
          }
        } while (platform::monotonic_ns() < until);
        r->give_back_ids(holder);
      }
    });
  }
  std::thread mover([&] {
    const RingLocale cycle[] = {kFile, kAnon, kShm, kAnon};
    std::mt19937_64 rng(7);
    for (uint64_t k = 0; sending.load() > 0; ++k) {
      auto moved = r->migrate_to(cycle[k % 4]);
      if (!moved) {
        const std::string why = printed_form(moved.error());
        EXPECT_TRUE(why == "StaleBacklog" || why == "Full" || why == "IoError(TimedOut)") << why;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });
  mover.join();
  for (auto& t : threads) t.join();
  std::set<std::pair<uint64_t, uint64_t>> all;
  for (int k = 0; k < kConsumers; ++k) {
    std::map<uint64_t, uint64_t> next;  // per registration: the number after the last one taken
    for (const auto& [reg, s] : seen[k]) {
      EXPECT_TRUE(all.insert({reg, s}).second) << "repeated " << reg << "/" << s;
      auto at = next.find(reg);
      if (at != next.end()) {
        EXPECT_GE(s, at->second) << "consumer thread " << k << " took " << reg << "/" << s << " late";
      }
      next[reg] = s + 1;
    }
  }
  EXPECT_EQ(all.size(), total.load());
}

// ================================================================ copies and damaged pins

// Copies the folder `from` to `to` as `cp -a` does: every file a new one,
// with the same bytes.
void copy_folder(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A ring at a copy of a live ring's folder is a ring of its own: its
// constructor builds fresh (with shared memory of its own), `open` finds no
// ring there, and neither reaches the live ring's shared memory, which stays
// whole for the live ring's holders and its next openers. The same for a
// copy of a folder whose holders were killed: the original's next opener
// takes back its shared memory, the copy's none of it.
TEST(LocaleRing, ACopyOfARingsFolderNeverReachesItsSharedMemory) {
  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "a constructor at the copy" : "an open at the copy");
    testing::ScratchDir dir;
    const std::string d1 = dir.file("d1"), d2 = dir.file("d2");
    std::filesystem::create_directory(d1);
    Ring a = make(d1 + "/r", 64, 2, 2);
    ASSERT_TRUE(a);
    const std::string s = a->shm_name();
    ObjectsGone gone{shm_family(s)};
    ASSERT_TRUE(a->migrate_to(kShm));
    const uint64_t p = a->register_producer().value(), q = a->register_consumer().value();
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(send(*a, p, i));
    copy_folder(d1, d2);
    if (create) {
      Ring b = make(d2 + "/r", 64, 2, 2);
      ASSERT_TRUE(b);
      ASSERT_NE(b.get(), a.get());
      for (const auto& l : shm_family(b->shm_name())) gone.logical.push_back(l);
      EXPECT_NE(b->shm_name(), s);
      EXPECT_EQ(b->live_locale().value(), kAnon) << "a fresh ring";
      ASSERT_TRUE(b->migrate_to(kShm));
      const uint64_t bp = b->register_producer().value(), bq = b->register_consumer().value();
      ASSERT_TRUE(send(*b, bp, 50));
      EXPECT_EQ(drain(*b, bq), std::vector<uint64_t>{50});
      const std::string own = b->shm_name();
      b.reset();
      EXPECT_TRUE(std::filesystem::is_empty(d2));
      for (const auto& l : shm_family(own)) EXPECT_FALSE(object_exists(l)) << l;
    } else {
      auto b = LocaleAdaptiveRing::attach(d2 + "/r", 64, 2, 2, false);
      ASSERT_FALSE(b);
      EXPECT_EQ(printed_form(b.error()), "IoError(NotFound)");
      EXPECT_TRUE(std::filesystem::is_empty(d2));
    }
    for (const char* suffix : {"_peers", "_spsc", "_vyukov", "_mpsc_0", "_mpmc_0"}) {
      EXPECT_TRUE(object_exists(s + suffix)) << suffix;
    }
    const int sent = testing::run_forked(1, [&](int) {
      a.reset();
      auto other = LocaleAdaptiveRing::attach(d1 + "/r", 64, 2, 2, false);
      if (!other || (*other)->shm_name() != s) return false;
      const uint64_t mine = (*other)->register_producer().value();
      return send(**other, mine, 3);
    });
    EXPECT_EQ(sent, 1);
    std::vector<uint64_t> got = drain(*a, q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, upto(4));
    a.reset();
    EXPECT_TRUE(std::filesystem::is_empty(d1));
    for (const auto& l : gone.logical) EXPECT_FALSE(object_exists(l)) << l;
  }

  testing::ScratchDir dir;
  const std::string d1 = dir.file("d1"), d2 = dir.file("d2");
  std::filesystem::create_directory(d1);
  die_holding(d1 + "/r");
  const std::string s = shm_name_at(d1 + "/r");
  ObjectsGone gone{shm_family(s)};
  copy_folder(d1, d2);
  Ring b = make(d2 + "/r");
  ASSERT_TRUE(b);
  for (const auto& l : shm_family(b->shm_name())) gone.logical.push_back(l);
  EXPECT_NE(b->shm_name(), s);
  b.reset();
  for (const char* suffix : {"_peers", "_spsc", "_vyukov", "_mpsc_0", "_mpmc_0"}) {
    EXPECT_TRUE(object_exists(s + suffix)) << suffix;
  }
  auto original = LocaleAdaptiveRing::attach(d1 + "/r", 64, 1, 1, false);
  ASSERT_FALSE(original);
  EXPECT_EQ(printed_form(original.error()), "IoError(NotFound)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(std::filesystem::is_empty(d1));
  EXPECT_TRUE(std::filesystem::is_empty(d2));
  for (const auto& l : gone.logical) EXPECT_FALSE(object_exists(l)) << l;
}

// Writes `token` at bytes 8-15 of the pins of the ring at `path`.
void write_token(const std::string& path, uint64_t token) {
  testing::MappedFile pins(path + ".locale.pins.bin");
  std::memcpy(pins.base() + 8, &token, sizeof token);
}

uint64_t token_of(const std::string& shm_name) { return std::stoull(shm_name.substr(7), nullptr, 16); }

// A token written over a ring's pins, another ring's or a damaged one, is
// never followed: an opener joins the ring its tag file belongs to, beside a
// live holder or, once its holders were killed, takes back that ring's
// shared memory and no other's. Pins whose record of the ring is damaged are
// refused while the ring is held, and taken back around the shared memory
// they cannot name once it is not.
TEST(LocaleRing, ATokenWrittenOverARingsPinsIsNeverFollowed) {
  testing::ScratchDir dir;
  const std::string pa = dir.file("a"), pb = dir.file("b");
  Ring b = make(pb);
  ASSERT_TRUE(b);
  ObjectsGone gone{shm_family(b->shm_name())};
  ASSERT_TRUE(b->migrate_to(kShm));
  const uint64_t bq = b->register_consumer().value();

  {
    Ring a = make(pa);
    ASSERT_TRUE(a);
    const std::string s = a->shm_name();
    for (const auto& l : shm_family(s)) gone.logical.push_back(l);
    ASSERT_TRUE(a->migrate_to(kShm));
    const uint64_t aq = a->register_consumer().value();
    write_token(pa, token_of(b->shm_name()));
    const int joined = testing::run_forked(1, [&](int) {
      a.reset();
      b.reset();
      auto other = LocaleAdaptiveRing::create(pa, 64, 1, 1, false);
      if (!other || (*other)->shm_name() != s) return false;
      const uint64_t mine = (*other)->register_producer().value();
      return send(**other, mine, 7);
    });
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(drain(*a, aq), std::vector<uint64_t>{7});
    EXPECT_EQ(drain(*b, bq), std::vector<uint64_t>{});
    write_token(pa, 0x0123456789ABCDEFull);
    testing::MappedFile pins(pa + ".locale.pins.bin");
    pins.base()[40] ^= 1;  // the record of the ring
    const int refused = testing::run_forked(1, [&](int) {
      a.reset();
      b.reset();
      auto other = LocaleAdaptiveRing::create(pa, 64, 1, 1, false);
      auto opened = LocaleAdaptiveRing::attach(pa, 64, 1, 1, false);
      return !other && printed_form(other.error()) == "LayoutMismatch" && !opened &&
             printed_form(opened.error()) == "LayoutMismatch";
    });
    EXPECT_EQ(refused, 1);
    a.reset();
    for (const auto& name : dir.entries()) EXPECT_NE(name.rfind("a.", 0), 0u) << name;
    for (const auto& l : shm_family(s)) EXPECT_FALSE(object_exists(l)) << l;
  }

  // Killed holders: a foreign token is passed over for the ring's own.
  die_holding(pa);
  std::string s = shm_name_at(pa);
  for (const auto& l : shm_family(s)) gone.logical.push_back(l);
  write_token(pa, token_of(b->shm_name()));
  {
    Ring fresh = make(pa);
    ASSERT_TRUE(fresh);
    for (const auto& l : shm_family(fresh->shm_name())) gone.logical.push_back(l);
    EXPECT_NE(fresh->shm_name(), s);
    EXPECT_NE(fresh->shm_name(), b->shm_name());
    for (const auto& l : shm_family(s)) EXPECT_FALSE(object_exists(l)) << l;
  }
  // Killed holders and a damaged record: the shared memory it no longer
  // names is left, and no other ring's is touched.
  die_holding(pa);
  s = shm_name_at(pa);
  for (const auto& l : shm_family(s)) gone.logical.push_back(l);
  {
    testing::MappedFile pins(pa + ".locale.pins.bin");
    pins.base()[40] ^= 1;
  }
  auto opened = LocaleAdaptiveRing::attach(pa, 64, 1, 1, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(printed_form(opened.error()), "IoError(NotFound)");
  for (const char* suffix : {"_peers", "_spsc", "_vyukov"}) EXPECT_TRUE(object_exists(s + suffix)) << suffix;
  for (const char* suffix : {"_peers", "_spsc", "_vyukov"}) EXPECT_TRUE(object_exists(b->shm_name() + suffix)) << suffix;
  const uint64_t bp = b->register_producer().value();
  ASSERT_TRUE(send(*b, bp, 9));
  EXPECT_EQ(drain(*b, bq), std::vector<uint64_t>{9});
}


// Pins of the previous release record a token but not the tag file it was
// drawn for: a ring of theirs, held by a process of that release, is joined
// at its token; once nobody holds it, its next opener takes back its files
// and leaves the shared memory the token names, which a copy's pins would
// name just the same.
TEST(LocaleRing, PinsOfThePreviousReleaseAreJoinedWhileHeldAndTheirSharedMemoryLeftOnceFree) {
  testing::ScratchDir dir;
  const std::string path = dir.file("r");
  Ring built = make(path);
  ASSERT_TRUE(built);
  const std::string s = built->shm_name();
  ObjectsGone gone{shm_family(s)};
  ASSERT_TRUE(built->migrate_to(kShm));
  // The holder of that release: a shared hold on the tag file.
  auto holder = LastHolder::take(path + ".locale.tag.bin", -1);
  ASSERT_TRUE(holder && holder->first == LastHolder::Taken::Held);
  built.reset();
  {
    testing::MappedFile pins(path + ".locale.pins.bin");
    std::memset(pins.base() + 24, 0, 40);
  }
  auto joined = LocaleAdaptiveRing::attach(path, 64, 1, 1, false);
  ASSERT_TRUE(joined) << printed_form(joined.error());
  EXPECT_EQ((*joined)->shm_name(), s);
  EXPECT_EQ((*joined)->live_locale().value(), kShm);
  joined->reset();
  holder->second.give_back();
  Ring fresh = make(path);
  ASSERT_TRUE(fresh);
  for (const auto& l : shm_family(fresh->shm_name())) gone.logical.push_back(l);
  EXPECT_NE(fresh->shm_name(), s);
  EXPECT_EQ(fresh->live_locale().value(), kAnon);
  for (const char* suffix : {"_peers", "_spsc", "_vyukov"}) EXPECT_TRUE(object_exists(s + suffix)) << suffix;
}

}  // namespace
}  // namespace qz
