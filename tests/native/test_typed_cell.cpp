// Typed cells: the file image, initial values, refusals, and counters shared
// by threads and processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/services/typed_cell.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::read_file;
using qz::testing::ScratchDir;
using qz::testing::write_file;

namespace {

// A cell file's bytes: tag, width, value of that width, zeros to `len`.
std::string cell_image(uint32_t tag, uint32_t width, uint64_t value, size_t len = 64) {
  // Starting from zeros matters: whatever the fields below do not cover must be zero in a real
  // cell too, because the tests compare whole files.
  std::string img(len, '\0');
  std::memcpy(img.data(), &tag, 4);
  std::memcpy(img.data() + 4, &width, 4);
  // A 32-bit cell takes four bytes of the value, the low ones on a little-endian machine, and
  // leaves bytes 12 to 15 zero.
  std::memcpy(img.data() + 8, &value, width == 4 ? 4 : 8);
  return img;
}

// A 64-bit cell's bytes with `owner` recorded at offset 16.
std::string owned_image(uint64_t value, uint32_t owner) {
  // The value of a 64-bit cell ends at byte 15, so the owner's mark follows it directly.
  std::string img = cell_image(0x41505443, 8, value);
  std::memcpy(img.data() + 16, &owner, 4);
  return img;
}

// A file of `len` bytes that begins with `tag` (`bytes` of it).
std::string tagged_image(uint64_t tag, size_t bytes, size_t len) {
  std::string img(len, '\0');
  // A tag of 4 bytes is copied from the low half of the 64-bit number, which holds on a
  // little-endian machine.
  std::memcpy(img.data(), &tag, bytes);
  return img;
}

// The accessor must match the width: asking a 32-bit cell for its 64-bit view faults instead of
// reading past the value.
uint64_t value_of(const TypedCell& cell) {
  return cell.width() == CellWidth::U32 ? cell.u32().load() : cell.u64().load();
}

}  // namespace

TEST(TypedCell, BuildsTheImageWithTheInitialValue) {
  struct Case {
    CellWidth width;
    uint64_t initial;
  };
  // The values sit at the edges: the largest 32-bit number, zero, and one with bits above the low
  // 32, which a write of four bytes would lose.
  for (const Case& c : {Case{CellWidth::U32, 5}, Case{CellWidth::U32, 0xFFFFFFFFu}, Case{CellWidth::U64, 0},
                        Case{CellWidth::U64, (uint64_t{1} << 40) + 3}}) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.width)) + "/" + std::to_string(c.initial));
    ScratchDir dir;
    auto cell = TypedCellHeader::create_or_attach(dir.file("cell"), c.width, c.initial);
    ASSERT_TRUE(cell.ok()) << printed_form(cell.error());
    // The comparison covers all 64 bytes, so it also shows that a cell built without an owner
    // records 0 at offset 16.
    EXPECT_EQ(read_file(dir.file("cell")), cell_image(0x41505443, static_cast<uint32_t>(c.width), c.initial));
    EXPECT_EQ(value_of(cell.value()), c.initial);
    EXPECT_EQ(cell->file().len(), 64u);

    // The block must start on a boundary of its own, so that writes to it do not slow neighbours
    // that share a cache line, and it must start out all zero.
    const auto* block = reinterpret_cast<const uint8_t*>(&cell->observation_block());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kFalseSharingRange, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), sizeof(sidecar::ObservationBlock)),
              std::string(sizeof(sidecar::ObservationBlock), '\0'));
  }
  ScratchDir dir;
  // 2^32 does not fit a 32-bit cell. The check stops the call before it touches the disk, as the
  // empty directory below shows.
  qz::testing::expect_fault(
      [&] { return TypedCellHeader::create_or_attach(dir.file("cell"), CellWidth::U32, uint64_t{1} << 32); },
      "assertion failed: width == CellWidth::U64 || initial <= std::numeric_limits<uint32_t>::max()");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(TypedCell, AnExistingCellKeepsItsValue) {
  ScratchDir dir;
  const std::string path = dir.file("cell");
  auto first = TypedCellHeader::create_or_attach(path, CellWidth::U32, 5);
  ASSERT_TRUE(first.ok());
  // The second caller's 9 is dropped because the cell exists; an initial value counts only for the
  // one that builds the file.
  auto second = TypedCellHeader::create_or_attach(path, CellWidth::U32, 9);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->u32().load(), 5u);
  first->u32().fetch_add(10);
  auto third = TypedCellHeader::open(path, CellWidth::U32);
  ASSERT_TRUE(third.ok());
  // 5 from the builder plus 10 added through the first handle: all handles work on the same shared
  // bytes.
  EXPECT_EQ(third->u32().load(), 15u);
  EXPECT_NE(&first->observation_block(), &second->observation_block()) << "each handle has a block of its own";
  qz::testing::expect_fault([&] { return first->u64().load(); },
                            "assertion failed: width_ == CellWidth::U64");
}

TEST(TypedCell, FilesOfAnotherShapeAreRefused) {
  struct Case {
    const char* what;
    std::optional<std::string> image;  // nothing: no file at all
    bool create;                        // the create-or-attach road, else attach only
    CellWidth width;
    const char* expected;
  };
  const std::string u64_cell = cell_image(0x41505443, 8, 7);
  // Both roads refuse a wrong width or a short file at once. They part on 64 zero bytes: opening
  // refuses them, while building takes them for a cell another process is still finishing and
  // waits until its time runs out.
  const Case cases[] = {
      {"a 64-bit cell opened as a 32-bit one", u64_cell, false, CellWidth::U32, "LayoutMismatch"},
      {"a 64-bit cell built as a 32-bit one", u64_cell, true, CellWidth::U32, "LayoutMismatch"},
      {"a 32-bit cell opened as a 64-bit one", cell_image(0x41505443, 4, 7), false, CellWidth::U64,
       "LayoutMismatch"},
      {"64 zero bytes, opened", std::string(64, '\0'), false, CellWidth::U64, "LayoutMismatch"},
      {"64 zero bytes, built", std::string(64, '\0'), true, CellWidth::U64, "IoError(TimedOut)"},
      {"32 bytes, opened", u64_cell.substr(0, 32), false, CellWidth::U64, "LayoutMismatch"},
      {"32 bytes, built", u64_cell.substr(0, 32), true, CellWidth::U64, "LayoutMismatch"},
      {"the tag in big-endian order", cell_image(0x43545041, 8, 7), false, CellWidth::U64, "LayoutMismatch"},
      {"no file, opened", std::nullopt, false, CellWidth::U64, "IoError(NotFound)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("cell");
    if (c.image) write_file(path, *c.image);
    // Counted after the file is written and before the call, so a difference later comes from the
    // call alone.
    const size_t fds = qz::testing::open_descriptor_count();
    // The initial value 1 differs from the 7 in the images, so a road that wrote over a refused
    // file would show in the comparison below.
    auto r = c.create ? TypedCellHeader::create_or_attach(path, c.width, 1) : TypedCellHeader::open(path, c.width);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), c.expected);
    EXPECT_EQ(read_file(path), c.image.value_or("")) << "a refused file is left as it was";
    // With no file to begin with, opening must not leave one behind.
    EXPECT_EQ(dir.entries().size(), c.image ? 1u : 0u) << "nothing else is left behind";
    EXPECT_EQ(qz::testing::open_descriptor_count(), fds) << "the descriptor is closed";
    EXPECT_EQ(qz::testing::mappings_of(path), 0u) << "the mapping is given back";
  }
}

TEST(TypedCell, ALongerFileIsAttachedMappingOnlyTheCell) {
  ScratchDir dir;
  const std::string path = dir.file("cell");
  // The file is 64 times as long as a cell. The extra length is accepted, but the handle covers
  // the first 64 bytes only.
  write_file(path, cell_image(0x41505443, 8, 42, 4096));
  for (bool create : {false, true}) {
    auto r = create ? TypedCellHeader::create_or_attach(path, CellWidth::U64, 1)
                    : TypedCellHeader::open(path, CellWidth::U64);
    ASSERT_TRUE(r.ok()) << printed_form(r.error());
    EXPECT_EQ(r->file().len(), 64u);
    // 42 on both roads: the creating one attaches and does not write its own 1.
    EXPECT_EQ(r->u64().load(), 42u);
  }
}

TEST(TypedCell, ThreadsOfSeveralProcessesCountInOneCell) {
  constexpr int kProcs = 4, kThreads = 3, kEach = 20'000;
  ScratchDir dir;
  const std::string path = dir.file("cell");
  // Every process races to build the cell with its own initial value; only
  // the builder's is written.
  const int good = qz::testing::run_forked(kProcs, [&](int i) {
    // The initial values are 1000, 2000, 3000 and 4000, so the final count tells which process
    // built the cell.
    auto cell = TypedCellHeader::create_or_attach(path, CellWidth::U64, 1000 * (i + 1));
    if (!cell) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Relaxed order is enough, since the additions guard no other data and the total is read
        // after the processes are done.
        for (int k = 0; k < kEach; ++k) cell->u64().fetch_add(1, std::memory_order_relaxed);
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  ASSERT_EQ(good, kProcs);
  auto cell = TypedCellHeader::open(path, CellWidth::U64);
  ASSERT_TRUE(cell.ok());
  // 4 * 3 * 20000 = 240000 additions are taken off, leaving the builder's initial value. A final
  // 243000 leaves 3000, so the third process built it.
  const uint64_t counted = cell->u64().load() - uint64_t{kProcs} * kThreads * kEach;
  // A few lost additions would break the multiple of 1000, and an initial value written over a
  // running count would lose additions too.
  EXPECT_TRUE(counted % 1000 == 0 && counted >= 1000 && counted <= 1000 * kProcs)
      << "exactly one initial value, got " << counted;
}

TEST(TypedCell, OwnersRecordTheirMarkAndAreRefusedOneAnothers) {
  const uint32_t sema = cell_owner::kSemaphore.mark, atom = cell_owner::kAtomic.mark;
  {
    ScratchDir dir;
    // The wait bound is passed at its default just to reach the owner argument that follows it.
    auto built = TypedCellHeader::create_or_attach(dir.file("cell"), CellWidth::U64, 3, default_wait_bound_ns(),
                                                   cell_owner::kSemaphore);
    ASSERT_TRUE(built.ok()) << printed_form(built.error());
    EXPECT_EQ(read_file(dir.file("cell")), owned_image(3, sema));
  }
  struct Case {
    const char* what;
    uint32_t recorded;
    CellOwner caller;
    bool attached;
    uint32_t after;  // the owner the file records afterwards
  };
  // A recorded mark must equal the caller's, unless the caller has none. A recorded 0 depends on
  // the caller: the semaphore writes its mark, the Atomic attaches and leaves 0, and an owner made
  // from the bare mark is refused, so an owner carries more than its mark.
  const Case cases[] = {
      {"its own", sema, cell_owner::kSemaphore, true, sema},
      {"another structure's", sema, cell_owner::kEpochBarrier, false, sema},
      {"a structure's, by an Atomic", sema, cell_owner::kAtomic, false, sema},
      {"an Atomic's, by a structure", atom, cell_owner::kSemaphore, false, atom},
      {"the previous release's, by a structure: taken", 0, cell_owner::kSemaphore, true, sema},
      {"the previous release's, by an Atomic: as it is", 0, cell_owner::kAtomic, true, 0},
      {"the previous release's, by a plain mark: refused", 0, CellOwner{sema}, false, 0},
      {"anyone's, by a caller with no mark", atom, CellOwner{}, true, atom},
  };
  for (const Case& c : cases) {
    // The rules for owners must be the same on both roads.
    for (bool create : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (create ? ", built" : ", opened"));
      ScratchDir dir;
      const std::string path = dir.file("cell");
      write_file(path, owned_image(7, c.recorded));
      const size_t fds = qz::testing::open_descriptor_count();
      {
        // The result lives in this inner block so that its file is closed before the descriptors
        // are counted again below.
        auto r = create ? TypedCellHeader::create_or_attach(path, CellWidth::U64, 1, default_wait_bound_ns(), c.caller)
                        : TypedCellHeader::open(path, CellWidth::U64, c.caller);
        ASSERT_EQ(r.ok(), c.attached) << (r.ok() ? "attached" : printed_form(r.error()));
        if (r.ok()) {
          // The value survives a change of owner; the initial 1 is not used.
          EXPECT_EQ(r->u64().load(), 7u);
        } else {
          EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
        }
      }
      // The whole file is compared, so taking a cell may change the mark and nothing else, and a
      // refusal may change nothing.
      EXPECT_EQ(read_file(path), owned_image(7, c.after));
      EXPECT_EQ(dir.entries().size(), 1u) << "nothing else is left behind";
      EXPECT_EQ(qz::testing::open_descriptor_count(), fds);
    }
  }
}

TEST(TypedCell, OwnersTakingOneCellOfThePreviousReleaseAtOnceAgreeOnOne) {
  // Six processes split evenly by `i % 2`, three for each owner. The rounds repeat the race, since
  // a single one might not overlap.
  constexpr int kProcs = 6, kRounds = 8;
  const CellOwner owners[2] = {cell_owner::kSemaphore, cell_owner::kLocaleRing};
  struct Shared {
    std::atomic<int> arrived{0};
    std::atomic<int> attached[2] = {0, 0};
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const std::string path = dir.file("cell");
    // The recorded owner is 0, so either side may take the cell, and the value starts at 0 to
    // count those who attached.
    write_file(path, owned_image(0, 0));
    qz::testing::SharedBlock<Shared> shared;
    // All released together: each opens the cell as one owner or the other.
    const int good = qz::testing::run_forked(kProcs, [&](int i) {
      shared->arrived.fetch_add(1);
      // A child whose peers do not arrive in time returns false and shows up in the count of good
      // children.
      if (!qz::testing::wait_till([&] { return shared->arrived.load() == kProcs; })) return false;
      auto cell = TypedCellHeader::open(path, CellWidth::U64, owners[i % 2]);
      // Losing the race is a proper outcome, provided the loser is refused for the layout and not
      // for some other reason.
      if (!cell) return printed_form(cell.error()) == "LayoutMismatch";
      cell->u64().fetch_add(1);
      shared->attached[i % 2].fetch_add(1);
      return true;
    });
    ASSERT_EQ(good, kProcs);
    const int first = shared->attached[0].load(), second = shared->attached[1].load();
    // The outcome must be 3 and 0 or 0 and 3. A mix would mean that two owners both believed they
    // had recorded their mark.
    ASSERT_TRUE((first == kProcs / 2 && second == 0) || (first == 0 && second == kProcs / 2))
        << first << " and " << second << " attached: the cell went to both owners";
    // The file agrees with the counters: a value of 3 from the three winners, and the winning
    // owner's mark.
    EXPECT_EQ(read_file(path), owned_image(kProcs / 2, owners[first != 0 ? 0 : 1].mark));
  }
}

TEST(TypedCell, AFileOfAnotherKindAtItsNameIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::string image;
  };
  // Each image starts with the tag of another structure and is zero after it. The non-zero tag is
  // what tells it from a file still being built, which would be waited for.
  const Case cases[] = {
      {"a Universal's state file", tagged_image(0x41505556, 4, 64)},
      {"a Cell", tagged_image(0x43504D46, 4, 128)},
      {"a RateLimiter", tagged_image(0x415052464C4D5452, 8, 64)},
      {"a HandleTable under reset", tagged_image(0x41504D465354427E, 8, 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("cell");
    write_file(path, c.image);
    // The road waits a minute on a file it takes for one still being built.
    auto r = TypedCellHeader::create_or_attach(path, CellWidth::U64, 1, 60'000'000'000ull, cell_owner::kEpochBarrier);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
    EXPECT_EQ(read_file(path), c.image);
    // The refusal must also clear away whatever the building road put beside the name.
    EXPECT_EQ(dir.entries().size(), 1u) << "no marker, no image";
  }
}

// What a racing constructor of another kind links in at the cell's name
// while this one's road holds its marker, after its look found nothing.
std::string g_planted_from, g_planted_at;

TEST(TypedCell, AFileOfAnotherKindLinkedInAfterTheLookIsRefusedToo) {
  struct Case {
    const char* what;
    std::string image;
  };
  // The second image is a cell of the right kind and width, but with another owner's mark, so here
  // the owner alone must cause the refusal.
  const Case cases[] = {
      {"a Universal's state file", tagged_image(0x41505556, 4, 64)},
      {"an Atomic's cell", owned_image(7, cell_owner::kAtomic.mark)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    g_planted_at = dir.file("cell");
    g_planted_from = dir.file("theirs");
    // The file is finished under another name first. Linking it then makes it appear at the cell's
    // name whole, never half written.
    write_file(g_planted_from, c.image);
    // The hook runs when the road has placed its marker. The lambda captures nothing and finds its
    // paths in the globals.
    marker_placed.set([] { (void)::link(g_planted_from.c_str(), g_planted_at.c_str()); });
    auto r = TypedCellHeader::create_or_attach(g_planted_at, CellWidth::U64, 1, 60'000'000'000ull,
                                               cell_owner::kEpochBarrier);
    // The hook is cleared before the first check that can leave the test early, or it would stay
    // set for later tests.
    marker_placed.set(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
    EXPECT_EQ(read_file(g_planted_at), c.image);
    ::unlink(g_planted_from.c_str());
    // Removing the first name leaves the linked file in place, so one entry remains if the road
    // cleaned up after itself.
    EXPECT_EQ(dir.entries().size(), 1u) << "no marker, no image";
  }
}

TEST(TypedCell, WhatStandsAtACellsNameIsReadWithoutFollowingALink) {
  ScratchDir dir;
  const CellOwner sema = cell_owner::kSemaphore;
  write_file(dir.file("own"), owned_image(1, sema.mark));
  write_file(dir.file("unrecorded"), owned_image(1, 0));
  write_file(dir.file("atomic"), owned_image(1, cell_owner::kAtomic.mark));
  write_file(dir.file("narrow"), cell_image(0x41505443, 4, 1));
  // 20 bytes hold the tag, the width, the value and the mark, so only the missing length sets this
  // file apart from the owned one.
  write_file(dir.file("short"), owned_image(1, sema.mark).substr(0, 20));
  write_file(dir.file("cell-kind"), tagged_image(0x43504D46, 4, 128));
  // 78 bytes, long enough for a cell, so it is the content that decides.
  write_file(dir.file("text"), std::string("shopping list\n").append(64, ' '));
  // The link points at a cell that would count as owned if it were followed, so the answer shows
  // whether it was.
  ASSERT_EQ(::symlink(dir.file("own").c_str(), dir.file("link").c_str()), 0);
  // Opening a pipe to read normally waits for a writer, so looking at this name must not block.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    CellOwner owner;
    CellAt at;
  };
  // "unrecorded" appears twice: the semaphore could still take that cell, but for an owner made
  // from the bare mark it counts as kept by someone else. A cell of the wrong width counts as kept
  // too, whatever its owner.
  const Case cases[] = {
      {"none", sema, CellAt::Absent},
      {"own", sema, CellAt::Owned},
      {"unrecorded", sema, CellAt::Unrecorded},
      {"unrecorded", CellOwner{sema.mark}, CellAt::Kept},
      {"atomic", sema, CellAt::Kept},
      {"narrow", sema, CellAt::Kept},
      {"cell-kind", sema, CellAt::AnotherKind},
      {"short", sema, CellAt::Other},
      {"text", sema, CellAt::Other},
      {"link", sema, CellAt::Other},
      {"fifo", sema, CellAt::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypedCellHeader::at(dir.file(c.name), CellWidth::U64, c.owner), c.at);
  }
  // One kept cell in the list is enough, even after an owned one and an absent one.
  EXPECT_TRUE(TypedCellHeader::kept_by_another(
      {{dir.file("own"), CellWidth::U64}, {dir.file("none"), CellWidth::U64}, {dir.file("atomic"), CellWidth::U64}},
      sema));
  // Owned, unrecorded, another kind and other files do not count as kept. The question is only
  // about cells that this owner may not have, not about names that are otherwise unusable.
  EXPECT_FALSE(TypedCellHeader::kept_by_another({{dir.file("own"), CellWidth::U64},
                                                 {dir.file("unrecorded"), CellWidth::U64},
                                                 {dir.file("cell-kind"), CellWidth::U64},
                                                 {dir.file("fifo"), CellWidth::U64}},
                                                sema));
}
