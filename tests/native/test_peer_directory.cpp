// The peer directory: layout, the three ways of building it, the
// initialise-or-wait step, claims across processes, and the sweep of dead
// peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "platform/platform.h"
#include "shared/ring/peer_directory.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;
using testing::ShmName;

// A process id that is gone: a child that has exited and been reaped.
uint64_t gone_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
}

TEST(PeerDirectory, AFreshFileReadsAsAnEmptyDirectoryWithEveryLaneUnowned) {
  ScratchDir dir;
  const std::string ring = dir.file("r");
  auto d = PeerDirectory::create_or_attach(ring);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->generation(), 0u);
  EXPECT_EQ(d->lane_count(), 0u);
  EXPECT_EQ(d->producers(), 0u);
  EXPECT_TRUE(d->consumer_slots().empty());
  for (uint32_t k : {0u, 1u, 4095u}) EXPECT_EQ(d->lane_owner(k).load(), kUnownedLane);
  // On disk: the tag in its native order and the owner pattern.
  std::ifstream f(ring + ".peers.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(bytes.size(), 68160u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("REEP"));
  EXPECT_EQ(bytes.substr(35392, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
  // A second create attaches as it is.
  d->raise_lane_count(3);
  auto again = PeerDirectory::create_or_attach(ring);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->lane_count(), 3u);
  EXPECT_EQ(again->generation(), 1u);
}

TEST(PeerDirectory, AttachOnlyRefusesWhatIsNotADirectory) {
  ScratchDir dir;
  const std::string ring = dir.file("r");
  EXPECT_EQ(PeerDirectory::try_attach(ring).error(), AdaptiveRingError::io(IoErrorKind::NotFound));
  {
    std::ofstream f(ring + ".peers.bin", std::ios::binary);
    f << std::string(100, '\0');  // short
  }
  EXPECT_EQ(PeerDirectory::try_attach(ring).error(), AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  {
    std::ofstream f(ring + ".peers.bin", std::ios::binary);
    f << std::string(68160, 'x');  // another tag
  }
  EXPECT_EQ(PeerDirectory::try_attach(ring).error(), AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
}

// A directory is built for one owner (0: a ring of its own): the roads of
// any other refuse it and leave it as it is.
TEST(PeerDirectory, ADirectoryBuiltForOneOwnerIsRefusedToAnother) {
  ScratchDir dir;
  const std::string ring = dir.file("r");
  constexpr uint32_t kOwner = 0x4C4F4352;
  {
    auto made = PeerDirectory::create_or_attach(ring, kOwner);
    ASSERT_TRUE(made.ok());
    (void)made->claim_producer(7);
  }
  const std::string before = testing::read_file(ring + ".peers.bin");
  EXPECT_EQ(before.substr(4, 4), std::string("RCOL", 4)) << "the owner word, little-endian";
  const AdaptiveRingError mismatch(AdaptiveRingError::LayoutMismatch);
  EXPECT_EQ(PeerDirectory::create_or_attach(ring).error(), mismatch);
  EXPECT_EQ(PeerDirectory::try_attach(ring).error(), mismatch);
  EXPECT_EQ(PeerDirectory::create_or_attach(ring, kOwner + 1).error(), mismatch);
  EXPECT_EQ(testing::read_file(ring + ".peers.bin"), before);
  auto same = PeerDirectory::try_attach(ring, kOwner);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->producers(), 1u);
}

TEST(PeerDirectory, ALaneCountPastTheIdsCountsAs4096) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  shared_word(d->header()->lane_count).store(0xFFFFFFFFu);
  EXPECT_EQ(d->lane_count(), 4096u);
}

TEST(PeerDirectory, ClaimsTakeTheLowestFreeIdAndRestoreCountsWhenFull) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->claim_producer(7).value(), 0u);
  EXPECT_EQ(d->claim_producer(7).value(), 1u);
  d->withdraw_producer(0);
  EXPECT_EQ(d->producers(), 1u);
  EXPECT_EQ(d->claim_producer(7).value(), 0u);
  EXPECT_FALSE(d->claim_producer_id(1, 7));
  EXPECT_EQ(d->producers(), 2u);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(d->claim_consumer(7).has_value());
  const uint64_t g = d->generation();
  EXPECT_FALSE(d->claim_consumer(7).has_value());
  EXPECT_EQ(d->consumers(), 256u);
  EXPECT_EQ(d->generation(), g);
}

TEST(PeerDirectory, ConsumerSlotsListsTheClaimedSlotsAscending) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  for (int i = 0; i < 201; ++i) (void)d->claim_consumer(9);
  for (uint16_t s = 0; s < 201; ++s)
    if (s != 3 && s != 64 && s != 200) d->release_consumer_slot(s);
  EXPECT_EQ(d->consumer_slots(), (std::vector<uint16_t>{3, 64, 200}));
  EXPECT_EQ(d->consumer_pid(4), kReleasedPid);
}

TEST(PeerDirectory, TheSweepFreesOnlyTheClaimsOfProcessesThatAreGone) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  const auto self = static_cast<uint64_t>(platform::process_id());
  const uint64_t dead = gone_pid();
  // Producers: 0 this process, 1 a dead one, 2 a negative id, 3 garbage in
  // the high half and a dead low half.
  ASSERT_EQ(d->claim_producer(self).value(), 0u);
  ASSERT_EQ(d->claim_producer(dead).value(), 1u);
  ASSERT_EQ(d->claim_producer(0xFFFFFFFFu).value(), 2u);  // -1 as 32 bits
  ASSERT_EQ(d->claim_producer((0xDEADull << 32) | dead).value(), 3u);
  EXPECT_FALSE(d->claim_producer(0).has_value()) << "a marker names no claimer";
  // Consumers: 0 a dead one, 1 this process, 2 a claim a dead process left
  // half done (its pid, no bit), 3 one this process has under way.
  ASSERT_EQ(d->claim_consumer(dead).value(), 0u);
  ASSERT_EQ(d->claim_consumer(self).value(), 1u);
  shared_word(d->header()->consumer_pids[2]).store(dead);
  shared_word(d->header()->consumer_pids[3]).store(self);
  const uint64_t g = d->generation();
  d->sweep_dead(platform::process_id());
  EXPECT_EQ(d->producer_ids(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(d->producers(), 1u);
  EXPECT_EQ(d->producer_pid(1), 0u);
  EXPECT_EQ(d->consumer_slots(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(d->consumers(), 1u);
  EXPECT_EQ(d->consumer_pid(0), kReleasedPid);
  EXPECT_EQ(d->consumer_pid(2), kReleasedPid);
  EXPECT_EQ(d->consumer_pid(3), self);
  EXPECT_EQ(d->generation(), g + 5);
}

// What a process killed half way through a claim or a release leaves, as
// the previous release left it (the count and the bit, no process in the
// pid word: 0 before the pid was stored, all ones once a release moved it)
// or as this one does (a pid word naming a process that is gone, no bit).
struct HalfDone {
  const char* name;
  bool bit;
  uint64_t (*pid)(uint64_t dead);
};

class LeftHalfDone : public ::testing::TestWithParam<HalfDone> {};
INSTANTIATE_TEST_SUITE_P(
    Kills, LeftHalfDone,
    ::testing::Values(HalfDone{"PreviousReleaseClaim", true, [](uint64_t) { return uint64_t{0}; }},
                      HalfDone{"PreviousReleaseRelease", true, [](uint64_t) { return kReleasedPid; }},
                      HalfDone{"ClaimOrRelease", false, [](uint64_t dead) { return dead; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Producer id 0 and consumer slot 0 left half done: a sweep frees them
// (within its bound for the previous release's), the counts come back to
// what is claimed, and the next claims take them.
TEST_P(LeftHalfDone, TheIdsAreFreedAndClaimedAgain) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  const uint64_t dead = gone_pid();
  PeerDirectoryHeader* h = d->header();
  for (auto [count, bits, pids] : {std::tuple{&h->producers, h->producer_bits, h->producer_pids},
                                   std::tuple{&h->consumers, h->consumer_bits, h->consumer_pids}}) {
    shared_word(*count).store(1);
    shared_word(bits[0]).store(GetParam().bit ? 1 : 0);
    shared_word(pids[0]).store(GetParam().pid(dead));
  }
  const uint64_t self = static_cast<uint64_t>(platform::process_id());
  d->sweep_dead(platform::process_id());
  EXPECT_EQ(d->producer_ids(), std::vector<uint32_t>{});
  EXPECT_EQ(d->consumer_slots(), std::vector<uint16_t>{});
  EXPECT_EQ(d->consumer_pid(0), kReleasedPid) << "the lanes dealt to the slot stay its";
  if (GetParam().bit) {
    EXPECT_EQ(d->producers(), 0u);
    EXPECT_EQ(d->consumers(), 0u);
  }
  EXPECT_EQ(d->claim_producer(self), std::optional<uint32_t>(0));
  EXPECT_EQ(d->claim_consumer(self), std::optional<uint16_t>(0));
}

// Without a sweep, a hold of the id, or the claim of the lowest free one,
// gets past what the kill left (a hold waits out the bound for the previous
// release's).
TEST_P(LeftHalfDone, AHoldOrAClaimGetsPastIt) {
  auto d = PeerDirectory::new_anon();
  ASSERT_TRUE(d.ok());
  const uint64_t dead = gone_pid();
  PeerDirectoryHeader* h = d->header();
  for (uint32_t id : {0u, 1u}) {
    shared_word(h->producer_bits[0]).fetch_or(GetParam().bit ? uint64_t{1} << id : 0);
    shared_word(h->producer_pids[id]).store(GetParam().pid(dead));
  }
  shared_word(h->producers).store(2);
  const uint64_t self = static_cast<uint64_t>(platform::process_id());
  EXPECT_EQ(d->hold_producer_id(0, self), PeerDirectory::Hold::Claimed);
  EXPECT_EQ(d->claim_producer(self), std::optional<uint32_t>(GetParam().bit ? 2 : 1));
}

TEST(PeerDirectory, ProcessesRegisteringAtOnceGetDistinctIds) {
  ScratchDir dir;
  const std::string ring = dir.file("r");
  ASSERT_TRUE(PeerDirectory::create_or_attach(ring).ok());
  struct Seen {
    std::atomic<uint32_t> ids[8][16];
  };
  SharedBlock<Seen> seen;
  const int good = testing::run_forked(8, [&](int child) {
    auto d = PeerDirectory::create_or_attach(ring);
    if (!d) return false;
    for (int i = 0; i < 16; ++i) {
      auto id = d->claim_producer(static_cast<uint64_t>(::getpid()));
      if (!id) return false;
      seen->ids[child][i].store(*id);
    }
    return true;
  });
  ASSERT_EQ(good, 8);
  std::set<uint32_t> all;
  for (auto& row : seen->ids)
    for (auto& id : row) all.insert(id.load());
  EXPECT_EQ(all.size(), 128u);
  EXPECT_EQ(*all.rbegin(), 127u);
  EXPECT_EQ(PeerDirectory::try_attach(ring)->producers(), 128u);
}

TEST(PeerDirectory, SharedMemoryDirectoriesAreBuiltOnceAndNeverUnlinkedByADrop) {
  ShmName name("peers");
  bool created = false;
  {
    auto d = PeerDirectory::create_or_open_shm(name.logical, &created);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(created);
    (void)d->claim_producer(5);
  }
  auto again = PeerDirectory::create_or_open_shm(name.logical, &created);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(again->producers(), 1u);
  EXPECT_TRUE(PeerDirectory::open_shm(name.logical).ok());
  ::shm_unlink((ShmFile::object_name(name.logical + "_peers")).c_str());
}

// What a creator killed part way leaves: an object it never sized, which the
// next create sizes and builds, and one whose build it never finished.
// try_open_shm reads a directory only once it is finished, at once, and
// writes nothing into the others.
TEST(PeerDirectory, AnUnsizedDirectoryIsBuiltByTheNextCreateAndOnlyAFinishedOneIsRead) {
  ShmName name("cut");
  const std::string object = ShmFile::object_name(name.logical + "_peers");
  struct Unlinked {
    std::string object;
    ~Unlinked() { ::shm_unlink(object.c_str()); }
  } gone{object};
  EXPECT_EQ(printed_form(PeerDirectory::try_open_shm(name.logical).error()), "IoError(NotFound)");
  const int fd = ::shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(printed_form(PeerDirectory::try_open_shm(name.logical).error()), "LayoutMismatch");
  bool created = true;
  auto built = PeerDirectory::create_or_open_shm(name.logical, &created);
  ASSERT_TRUE(built.ok()) << printed_form(built.error());
  EXPECT_FALSE(created);
  EXPECT_EQ(built->lane_owner(3).load(), kUnownedLane);
  EXPECT_TRUE(PeerDirectory::try_open_shm(name.logical).ok());
  auto* magic = reinterpret_cast<uint32_t*>(built->backing().base());
  shared_word(*magic).store(PeerDirectory::kClaimed);
  const uint64_t start = platform::monotonic_ns();
  EXPECT_EQ(printed_form(PeerDirectory::try_open_shm(name.logical).error()), "LayoutMismatch");
  EXPECT_LT(platform::monotonic_ns() - start, uint64_t{2'500'000'000}) << "a claim is not waited for";
  EXPECT_EQ(shared_word(*magic).load(), PeerDirectory::kClaimed);
}

TEST(PeerDirectory, InitOrWaitRefusesShortMappingsAndAnInitialiserThatNeverFinished) {
  ShmName name("short");
  auto small = ShmFile::create_or_open(name.logical, 4096);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(PeerDirectory::init_or_wait(std::move(small).value()).error(),
            AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  ShmName stuck("stuck");
  auto shm = ShmFile::create_or_open(stuck.logical, PeerDirectory::kSize);
  ASSERT_TRUE(shm.ok());
  shared_word(*reinterpret_cast<uint32_t*>(shm->base())).store(PeerDirectory::kClaimed);
  constexpr uint64_t kBoundNs = 40'000'000;
  const uint64_t start = platform::monotonic_ns();
  EXPECT_EQ(PeerDirectory::init_or_wait(std::move(shm).value(), kBoundNs).error(),
            AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  EXPECT_GE(platform::monotonic_ns() - start, kBoundNs);
}

TEST(PeerDirectory, ASecondInitialiserWaitsForTheFirst) {
  ShmName name("second");
  auto first = ShmFile::create_or_open(name.logical, PeerDirectory::kSize);
  ASSERT_TRUE(first.ok());
  auto* magic = reinterpret_cast<uint32_t*>(first->base());
  shared_word(*magic).store(PeerDirectory::kClaimed);
  std::thread finisher([&] {
    platform::sleep_ns(50'000'000);
    PeerDirectory::build(first->base());
  });
  auto second = ShmFile::open(name.logical, PeerDirectory::kSize);
  ASSERT_TRUE(second.ok());
  auto d = PeerDirectory::init_or_wait(std::move(second).value());
  finisher.join();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->lane_owner(7).load(), kUnownedLane);
}

}  // namespace
}  // namespace qz
