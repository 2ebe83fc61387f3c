// Backings and handle teardown: every kind gives back its mappings,
// descriptors and shared-memory objects, and nothing a handle held survives
// it except the shared contents.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "shared/services/backing.h"
#include "shared/services/shm_file.h"
#include "shared/spsc/spsc_ring.h"
#include "shared/services/typed_cell.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::is_mapped;
using qz::testing::is_open;
using qz::testing::ScratchDir;
using qz::testing::ShmName;

namespace {

// Opens the object by its logical name and drops the handle in the same expression. Any failure to
// open counts as absent. A handle from open is not an owner, so probing does not itself remove the
// object.
bool object_exists(const ShmName& n) { return ShmFile::open(n.logical, 1).ok(); }

}  // namespace

TEST(Unmap, StartsAtThePageBelowTheBase) {
  const size_t page = platform::page_size();
  // Three pages in one mapping, so each call below can be checked both for the page it drops and
  // for the neighbour it must leave.
  void* p = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(p);

  // An unaligned base: unmapped from the page below, the length grown by the
  // difference, so the first page goes and the second stays.
  unmap_region(base + 100, page - 100);
  // With 4096-byte pages the call passed base + 100 and 3996, which becomes base and 4096: exactly
  // one page.
  EXPECT_FALSE(is_mapped(base));
  EXPECT_TRUE(is_mapped(base + page));

  // An empty mapping at an aligned base: one byte, so its whole page.
  unmap_region(base + page, 0);
  EXPECT_FALSE(is_mapped(base + page));
  EXPECT_TRUE(is_mapped(base + 2 * page));
  unmap_region(base + 2 * page, page);
  EXPECT_FALSE(is_mapped(base + 2 * page));
}

TEST(Backing, EachKindGivesBackWhatItHolds) {
  struct Case {
    const char* what;
    std::function<RegionBacking(ScratchDir&, ShmName&)> make;
    // Whether the name can still be opened after release. Only the create_exclusive case expects
    // release to remove an object; the anonymous and file cases never make one, so they are false
    // too.
    bool object_survives;  // for the shared-memory kinds
  };
  const Case cases[] = {
      {"anonymous",
       [](ScratchDir&, ShmName&) { return RegionBacking(AnonymousMapping::map(5000).value()); }, false},
      {"region file",
       [](ScratchDir& dir, ShmName&) {
         (void)TypedCellHeader::create_or_attach(dir.file("f"), CellWidth::U64).value();
         // The handle that created the file was a temporary and is already gone, so this attach
         // alone accounts for the descriptor and mapping checked below.
         return RegionBacking(std::move(*TypedCellHeader::try_attach(dir.file("f")).value()));
       },
       false},
      {"shared memory this handle created",
       [](ScratchDir&, ShmName& n) { return RegionBacking(ShmFile::create_exclusive(n.object, 4096, false).value()); },
       false},
      {"shared memory this handle found",
       [](ScratchDir&, ShmName& n) { return RegionBacking(ShmFile::create_or_open(n.logical, 4096).value()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ShmName n("backing");
    // Counted after dir and n exist, so anything they hold open is in both counts.
    const size_t fds = qz::testing::open_descriptor_count();
    RegionBacking b = c.make(dir, n);
    ASSERT_NE(b.base(), nullptr);
    uint8_t* base = b.base();
    base[0] = 1;
    // Kept as a plain number, like base, because the backing can no longer be asked once it is
    // moved from or released.
    const int fd = b.file() ? b.file()->fd() : b.shm() ? b.shm()->fd() : -1;
    EXPECT_EQ(fd >= 0, b.kind() != BackingKind::Anonymous);

    RegionBacking moved = std::move(b);
    EXPECT_EQ(b.kind(), BackingKind::Empty) << "a moved-from backing holds nothing";
    b.release();
    EXPECT_TRUE(is_mapped(base)) << "and releasing it touches nothing";

    moved.release();
    EXPECT_FALSE(is_mapped(base));
    if (fd >= 0) {
      EXPECT_FALSE(is_open(fd));
    }
    // Catches any extra descriptor opened along the way, which the check on fd alone would miss.
    EXPECT_EQ(qz::testing::open_descriptor_count(), fds);
    EXPECT_EQ(object_exists(n), c.object_survives);
    moved.release();  // idempotent
    EXPECT_EQ(moved.kind(), BackingKind::Empty);
  }
}

TEST(Backing, DroppingOneHandleLeavesTheSharedContentsToTheOthers) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  auto a = SpscRing::create_or_attach(path, 4);
  auto b = SpscRing::try_attach(path, 4);
  ASSERT_TRUE(a.ok() && b.ok());
  const uint8_t item[3] = {'a', 'b', 'c'};
  ASSERT_EQ(a->push(item, 3), SpscRing::Push::Pushed);
  { SpscRing gone = std::move(a).value(); }
  // b never pushed, so this one item is a's, still there after a's handle was destroyed.
  EXPECT_EQ(b->pending(), 1u);
  ASSERT_EQ(b->push(item, 2), SpscRing::Push::Pushed);
  auto c = SpscRing::try_attach(path, 4);
  ASSERT_TRUE(c.ok()) << "the file can be attached again";
  // One item from a and one from b: attaching must not reset a ring that is in use.
  EXPECT_EQ(c->pending(), 2u);

}

TEST(Backing, TheCreatorOfAnObjectRemovesItWhileAnotherProcessMapsIt) {
  ShmName n("ring");
  const uint64_t bytes = *SpscRing::ring_bytes(4);
  enum Step : int { kStart, kCreated, kAttached, kDropped };
  // The step counter sits in shared memory because the two roles are separate processes; an
  // ordinary local would be copied by the fork.
  qz::testing::SharedBlock<std::atomic<int>> step;
  auto wait_for = [&](int s) {
    // Compares with >= so that a role which polls late still passes once its peer has moved on.
    return qz::testing::wait_till([&] { return step->load() >= s; });
  };
  const int good = qz::testing::run_forked(2, [&](int role) {
    const uint8_t item[3] = {'a', 'b', 'c'};
    if (role == 0) {
      auto owner = SpscRing::init_or_wait(ShmFile::create_exclusive(n.object, bytes, false).value(), 4);
      if (!owner || !owner->backing().shm()->owner()) return false;
      if (owner->push(item, 3) != SpscRing::Push::Pushed) return false;
      step->store(kCreated);
      // The owner must hold on until the other side has mapped the object: dropping it removes the
      // name, and the open in role 1 would then fail.
      if (!wait_for(kAttached)) return false;
      { SpscRing gone = std::move(owner).value(); }
      step->store(kDropped);
      return true;
    }
    if (!wait_for(kCreated)) return false;
    auto other = SpscRing::init_or_wait(ShmFile::open(n.logical, bytes).value(), 4);
    if (!other || other->backing().shm()->owner()) return false;
    step->store(kAttached);
    if (!wait_for(kDropped)) return false;
    uint8_t out[64];
    // The && order matters: the name is gone, the pop takes the owner's item, then a push refills
    // the ring, so pending goes 1, 0, 1.
    return !object_exists(n) && other->pop(out) && std::memcmp(out, item, 3) == 0 &&
           other->push(item, 3) == SpscRing::Push::Pushed && other->pending() == 1;
  });
  EXPECT_EQ(good, 2);
}

TEST(Backing, HandlesLeaveNoDescriptorMappingOrObjectBehind) {
  ScratchDir dir;
  ShmName n("leak");
  const uint64_t bytes = *SpscRing::ring_bytes(8);
  const size_t fds = qz::testing::open_descriptor_count();
  for (int i = 0; i < 50; ++i) {
    const uint8_t* anonymous = nullptr;
    {
      // The first pass creates the files; the later ones attach to what it left in dir.
      auto file_ring = SpscRing::create_or_attach(dir.file("ring"), 8);
      auto anon_ring = SpscRing::new_anon(8);
      // Exclusive creation under one name on each pass also relies on the previous pass having
      // removed its object.
      auto shm_ring = SpscRing::init_or_wait(ShmFile::create_exclusive(n.object, bytes, false).value(), 8);
      auto cell = TypedCellHeader::create_or_attach(dir.file("cell"), CellWidth::U32, 1);
      // A ring file opened as a cell must be refused, and the failed open has to give back
      // whatever it took as well.
      auto refused = TypedCellHeader::open(dir.file("ring"), CellWidth::U32);
      ASSERT_TRUE(file_ring.ok() && anon_ring.ok() && shm_ring.ok() && cell.ok());
      ASSERT_FALSE(refused.ok());
      anonymous = anon_ring->base();
    }
    // Checked by address, inside the loop, because an anonymous mapping has no file name to look
    // up afterwards.
    EXPECT_FALSE(is_mapped(anonymous));
  }
  // One descriptor leaked per pass would show here as 50 too many.
  EXPECT_EQ(qz::testing::open_descriptor_count(), fds);
  for (const std::string& file : {dir.file("ring"), dir.file("cell"), n.object}) {
    EXPECT_EQ(qz::testing::mappings_of(file), 0u) << file;
  }
  EXPECT_FALSE(object_exists(n));
}
