// Typed cells: the file image, initial values, refusals, and counters shared
// by threads and processes.
#include <fcntl.h>
#include <gtest/gtest.h>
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
  std::string img(len, '\0');
  std::memcpy(img.data(), &tag, 4);
  std::memcpy(img.data() + 4, &width, 4);
  std::memcpy(img.data() + 8, &value, width == 4 ? 4 : 8);
  return img;
}

uint64_t value_of(const TypedCell& cell) {
  return cell.width() == CellWidth::U32 ? cell.u32().load() : cell.u64().load();
}

}  // namespace

TEST(TypedCell, BuildsTheImageWithTheInitialValue) {
  struct Case {
    CellWidth width;
    uint64_t initial;
  };
  for (const Case& c : {Case{CellWidth::U32, 5}, Case{CellWidth::U32, 0xFFFFFFFFu}, Case{CellWidth::U64, 0},
                        Case{CellWidth::U64, (uint64_t{1} << 40) + 3}}) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.width)) + "/" + std::to_string(c.initial));
    ScratchDir dir;
    auto cell = TypedCellHeader::create_or_attach(dir.file("cell"), c.width, c.initial);
    ASSERT_TRUE(cell.ok()) << printed_form(cell.error());
    EXPECT_EQ(read_file(dir.file("cell")), cell_image(0x41505443, static_cast<uint32_t>(c.width), c.initial));
    EXPECT_EQ(value_of(cell.value()), c.initial);
    EXPECT_EQ(cell->file().len(), 64u);

    const auto* block = reinterpret_cast<const uint8_t*>(&cell->observation_block());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kFalseSharingRange, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), sizeof(sidecar::ObservationBlock)),
              std::string(sizeof(sidecar::ObservationBlock), '\0'));
  }
  ScratchDir dir;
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
  auto second = TypedCellHeader::create_or_attach(path, CellWidth::U32, 9);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->u32().load(), 5u);
  first->u32().fetch_add(10);
  auto third = TypedCellHeader::open(path, CellWidth::U32);
  ASSERT_TRUE(third.ok());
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
    const size_t fds = qz::testing::open_descriptor_count();
    auto r = c.create ? TypedCellHeader::create_or_attach(path, c.width, 1) : TypedCellHeader::open(path, c.width);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), c.expected);
    EXPECT_EQ(read_file(path), c.image.value_or("")) << "a refused file is left as it was";
    EXPECT_EQ(dir.entries().size(), c.image ? 1u : 0u) << "nothing else is left behind";
    EXPECT_EQ(qz::testing::open_descriptor_count(), fds) << "the descriptor is closed";
    EXPECT_EQ(qz::testing::mappings_of(path), 0u) << "the mapping is given back";
  }
}

TEST(TypedCell, ALongerFileIsAttachedMappingOnlyTheCell) {
  ScratchDir dir;
  const std::string path = dir.file("cell");
  write_file(path, cell_image(0x41505443, 8, 42, 4096));
  for (bool create : {false, true}) {
    auto r = create ? TypedCellHeader::create_or_attach(path, CellWidth::U64, 1)
                    : TypedCellHeader::open(path, CellWidth::U64);
    ASSERT_TRUE(r.ok()) << printed_form(r.error());
    EXPECT_EQ(r->file().len(), 64u);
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
    auto cell = TypedCellHeader::create_or_attach(path, CellWidth::U64, 1000 * (i + 1));
    if (!cell) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) cell->u64().fetch_add(1, std::memory_order_relaxed);
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  ASSERT_EQ(good, kProcs);
  auto cell = TypedCellHeader::open(path, CellWidth::U64);
  ASSERT_TRUE(cell.ok());
  const uint64_t counted = cell->u64().load() - uint64_t{kProcs} * kThreads * kEach;
  EXPECT_TRUE(counted % 1000 == 0 && counted >= 1000 && counted <= 1000 * kProcs)
      << "exactly one initial value, got " << counted;
}
