// The registry of header tags, and the attach step for every registered kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "shared/spsc/spsc_ring.h"
#include "shared/services/tag_registry.h"
#include "shared/services/typed_cell.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::ScratchDir;

namespace {

// The tag's bytes, most significant first, as its reading spells them.
std::string big_endian_bytes(uint64_t value, unsigned bits) {
  std::string out;
  // The shift is signed so that the loop can end: after shift 0 it becomes -8, where an unsigned
  // one would wrap round. For 0x50454552 with 32 bits the shifts are 24, 16, 8 and 0, which give
  // the bytes 50, 45, 45, 52 in hex.
  for (int shift = static_cast<int>(bits) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return out;
}

// A file of `len` zero bytes with `kind`'s tag at offset 0 in native order.
void write_tagged(const std::string& path, const TagEntry& kind, size_t len) {
  std::string img(len, '\0');
  // Copies 4 bytes for a 32-bit tag and 8 for a 64-bit one; the rest of the image stays zero.
  std::memcpy(img.data(), &kind.value, kind.bits / 8);
  qz::testing::write_file(path, img);
}

// Must be at least the size of each Fixed kind, which the registry test checks, so that a file of
// this length is long enough for whichever kind is asked.
constexpr uint64_t kLargestFixedSize = 68160;  // the peer directory
// Stands in as the size for kinds without a fixed one; it has to stay at or below
// kLargestFixedSize, the length of the file they are attached to.
constexpr uint64_t kOwnersSize = 4096;

uint64_t attach_size(const TagEntry& e) { return e.rule == AttachSize::Fixed ? e.size : kOwnersSize; }

}  // namespace

TEST(TagRegistry, EveryTagIsRegisteredOnceAndReadsAsItsName) {
  // Carried through all three loops below, so a tag must be unique across the three tables and not
  // just within its own.
  std::set<uint64_t> values;
  std::set<std::string_view> readings;
  for (const TagEntry& e : kTagRegistry) {
    SCOPED_TRACE(e.kind);
    EXPECT_TRUE(values.insert(e.value).second) << "tag registered twice";
    EXPECT_TRUE(readings.insert(e.reading).second) << "reading registered twice";
    ASSERT_TRUE(e.bits == 32 || e.bits == 64);
    EXPECT_EQ(big_endian_bytes(e.value, e.bits), e.reading) << "the value does not spell its reading";
    EXPECT_EQ(e.rule == AttachSize::Fixed, e.size > 0);
    EXPECT_LE(e.size, kLargestFixedSize);
    // Compares addresses: the lookup must return the table's own entry, which is why the loop
    // binds by reference.
    EXPECT_EQ(find_tag(e.value), &e);
  }
  for (const RegionTagEntry& r : kRegionTags) {
    SCOPED_TRACE(r.region);
    EXPECT_TRUE(values.insert(r.value).second) << "a region tag equals another tag";
    EXPECT_EQ(big_endian_bytes(r.value, 64), r.reading);
  }
  for (const ResettingTagEntry& r : kResettingTags) {
    SCOPED_TRACE(r.reading);
    EXPECT_TRUE(values.insert(r.value).second) << "a resetting tag equals another tag";
    EXPECT_EQ(big_endian_bytes(r.value, 64), r.reading);
    ASSERT_NE(find_tag(r.of), nullptr) << "a resetting tag of no registered kind";
    // The resetting reading has eight bytes, so a shared seven-byte prefix with distinct values
    // means that the two tags differ in the last byte alone.
    EXPECT_EQ(r.reading.substr(0, 7), find_tag(r.of)->reading.substr(0, 7));
  }
  EXPECT_EQ(big_endian_bytes(kArenaEarlierTag, 64), "APSARNA1");
  EXPECT_EQ(find_tag(kArenaEarlierTag), nullptr) << "the arena's earlier format is refused, not registered";
  EXPECT_EQ(big_endian_bytes(kLocalePinsEarlierTag, 64), "LOCPINS1");
  EXPECT_EQ(find_tag(kLocalePinsEarlierTag), nullptr) << "so is the locale ring's earlier one";

  // The kinds on the road take their tags from the registry.
  EXPECT_EQ(SpscRingKind{}.tag().value, SpscRing::kTag);
  EXPECT_EQ(TypedCellKind{}.tag().bits, 32u);
  EXPECT_TRUE(registered_tag(0x50454552).acquire) << "the peer directory's tag is read with acquire";
}

TEST(TagRegistry, AFileOfOneKindIsNeverAttachedAsAnother) {
  ScratchDir dir;
  const std::string path = dir.file("region");
  for (const TagEntry& file_kind : kTagRegistry) {
    SCOPED_TRACE(file_kind.reading);
    write_tagged(path, file_kind, kLargestFixedSize);
    for (const TagEntry& asked : kTagRegistry) {
      // A foreign tag is an ok result holding an empty optional, not an error, so both layers are
      // checked.
      auto r = try_attach_kind(path, asked, attach_size(asked));
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value().has_value(), &asked == &file_kind) << "attached as " << asked.reading;
      if (r.value()) {
        // The length follows the size asked for, not the file: a kind without a fixed size maps
        // 4096 of the 68160 bytes.
        EXPECT_EQ(r.value()->len(), attach_size(asked)) << "exactly S bytes are mapped";
      }
    }
  }
}

TEST(TagRegistry, AttachStepsAnswerAbsentOrSizeMismatch) {
  ScratchDir dir;
  const std::string path = dir.file("peers");
  const TagEntry& peers = registered_tag(0x50454552);

  // Has to run before write_tagged creates the file at this path.
  auto missing = try_attach_kind(path, peers);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  // One byte short with the right tag, so only the length can cause the refusal.
  write_tagged(path, peers, 68159);
  auto short_file = try_attach_kind(path, peers);
  ASSERT_FALSE(short_file.ok());
  ASSERT_NE(short_file.error().size_mismatch_payload(), nullptr);
  EXPECT_EQ(*short_file.error().size_mismatch_payload(), (SizeMismatch{path, 68159, 68160}));

  // Real files of two kinds on the road, each attached as the other.
  auto ring = SpscRing::create_or_attach(dir.file("ring"), 2);
  auto cell = TypedCellHeader::create_or_attach(dir.file("cell"), CellWidth::U64);
  ASSERT_TRUE(ring.ok() && cell.ok());
  auto cell_as_ring = try_attach_kind(dir.file("cell"), registered_tag(SpscRing::kTag), 64);
  auto ring_as_cell = TypedCellHeader::try_attach(dir.file("ring"));
  ASSERT_TRUE(cell_as_ring.ok() && ring_as_cell.ok());
  EXPECT_FALSE(cell_as_ring.value().has_value());
  EXPECT_FALSE(ring_as_cell.value().has_value());
  // Unlike TypedCellHeader::try_attach above, which answers a foreign tag with an empty value,
  // open reports it as an error, and so does SpscRing::try_attach below.
  auto ring_opened_as_cell = TypedCellHeader::open(dir.file("ring"), CellWidth::U64);
  ASSERT_FALSE(ring_opened_as_cell.ok());
  EXPECT_EQ(printed_form(ring_opened_as_cell.error()), "LayoutMismatch");
  auto cell_opened_as_ring = SpscRing::try_attach(dir.file("cell"), 2);
  ASSERT_FALSE(cell_opened_as_ring.ok());
  EXPECT_EQ(printed_form(cell_opened_as_ring.error()), "LayoutMismatch");
}
