// The LRU cache: its two files' geometry, eviction order, creation and
// attach refusals, stale map entries and damaged links, the writers' lock
// (a live holder, a dead one mid-change, a reader waiting on a dead
// writer), and processes and threads sharing one cache, killed or not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/lru/raw_lru_cache.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::MappedFile;
using testing::ScratchDir;

constexpr uint64_t kShortBound = 40'000'000;  // 40 ms: waits the tests watch expire

const LruError kMapMismatch{HashMapError(HashMapError::LayoutMismatch)};
const LruError kListMismatch{RegionError(RegionError::LayoutMismatch)};
const LruError kInvalidPtr{RegionError(RegionError::InvalidPtr)};
const LruError kTimedOut{LinkedListError::io(IoErrorKind::TimedOut)};

std::string key(uint64_t i, size_t width = 8) {
  std::string k(width, '\0');
  std::memcpy(k.data(), &i, std::min<size_t>(width, 8));
  return k;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

RawLruCache make(const std::string& path, uint64_t capacity, uint64_t ks = 8, uint64_t vs = 8,
                 uint64_t bound = kShortBound) {
  auto c = RawLruCache::create_or_attach(path, capacity, ks, vs, bound);
  if (!c) ADD_FAILURE() << printed_form(c.error());
  return std::move(c).value();
}

std::string form(const LruError& e) { return printed_form(e); }

bool put(RawLruCache& c, const std::string& k, const std::string& v) {
  auto r = c.put(bytes(k), k.size(), bytes(v), v.size(), nullptr);
  EXPECT_TRUE(r) << form(r.error());
  return r && r.value();
}

// "" when absent.
std::string get(RawLruCache& c, const std::string& k) {
  std::string out(c.value_size(), '\0');
  auto r = c.get(bytes(k), k.size(), reinterpret_cast<uint8_t*>(out.data()), nullptr);
  EXPECT_TRUE(r) << form(r.error());
  return r && r.value() ? out : "";
}

bool touch(RawLruCache& c, const std::string& k) {
  auto r = c.touch(bytes(k), k.size(), nullptr);
  EXPECT_TRUE(r) << form(r.error());
  return r && r.value();
}

std::string remove(RawLruCache& c, const std::string& k) {
  std::string out(c.value_size(), '\0');
  auto r = c.remove(bytes(k), k.size(), reinterpret_cast<uint8_t*>(out.data()), nullptr);
  EXPECT_TRUE(r) << form(r.error());
  return r && r.value() ? out : "";
}

std::string v8(const std::string& s) { return s + std::string(8 - s.size(), '\0'); }

// The keys front to back, through the next links.
std::vector<std::string> order(RawLruCache& c) {
  std::vector<std::string> out;
  SharedList& l = c.list();
  for (uint32_t i = l.next_of(0); i != 0 && i < l.capacity() && out.size() < l.capacity(); i = l.next_of(i)) {
    out.emplace_back(reinterpret_cast<const char*>(l.region().slot_at(i)), c.key_size());
  }
  return out;
}

std::optional<uint32_t> map_place(RawLruCache& c, const std::string& k) {
  uint8_t out[4];
  auto r = c.map().get(bytes(k), k.size(), out, 4, nullptr);
  if (!r || !r.value()) return std::nullopt;
  uint32_t p;
  std::memcpy(&p, out, 4);
  return p;
}

// The invariant at rest: the list walks from the anchor once through every
// node, its back links agree, each node's key has one map entry naming that
// node and the map holds nothing else, no slot is in use that no node
// names, at most `capacity` entries, and no writer is inside.
void expect_whole(RawLruCache& c) {
  SharedList& l = c.list();
  std::vector<uint8_t> seen(l.capacity(), 0);
  std::set<std::string> keys;
  uint32_t prev = 0;
  for (uint32_t i = l.next_of(0); i != 0; i = l.next_of(i)) {
    ASSERT_LT(i, l.capacity());
    ASSERT_FALSE(seen[i]) << "node " << i << " visited twice";
    seen[i] = 1;
    ASSERT_EQ(l.prev_of(i), prev);
    const std::string k(reinterpret_cast<const char*>(l.region().slot_at(i)), c.key_size());
    ASSERT_TRUE(keys.insert(k).second) << "two nodes of one key";
    ASSERT_EQ(map_place(c, k), std::optional<uint32_t>(i));
    prev = i;
  }
  ASSERT_EQ(l.prev_of(0), prev);
  EXPECT_EQ(l.len(), keys.size()) << "a slot in use that no node names";
  EXPECT_EQ(c.entries(nullptr), keys.size());
  EXPECT_LE(keys.size(), c.capacity());
  auto mapped = c.map().collect_keys(nullptr);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), keys.size() * c.key_size());
  EXPECT_EQ(c.sequence() & 1, 0u);
}

// ---------------------------------------------------------------- files

struct Shape {
  uint64_t capacity, key_size, value_size;
  uint64_t map_slots, slot_size;
};

class Files : public ::testing::TestWithParam<Shape> {};

TEST_P(Files, GeometryOfBothFiles) {
  const Shape s = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("c");
  {
    RawLruCache c = make(path, s.capacity, s.key_size, s.value_size);
    EXPECT_EQ(c.map().slot_count(), s.map_slots);
    EXPECT_EQ(c.list().capacity(), s.capacity + 2);
    EXPECT_EQ(c.list().region().slot_size(), s.slot_size);
    EXPECT_EQ(c.list().link_offset(), (s.key_size + s.value_size + 3) / 4 * 4);
  }
  EXPECT_EQ(std::filesystem::file_size(path + ".lrumap.bin"), 64 + 64 * s.map_slots);
  const uint64_t data_offset = (64 + 4 * (s.capacity + 2) + 7) / 8 * 8;
  EXPECT_EQ(std::filesystem::file_size(path + ".lrulist.bin"), data_offset + (s.capacity + 2) * s.slot_size);
  MappedFile list(path + ".lrulist.bin");
  uint64_t tag;
  std::memcpy(&tag, list.base() + 40, 8);
  EXPECT_EQ(tag, 0x4C52554341434845u);
  uint32_t alignment;
  std::memcpy(&alignment, list.base() + 36, 4);
  EXPECT_EQ(alignment, 8u);
  EXPECT_EQ(std::filesystem::exists(path), false);  // only the two suffixed files
}

INSTANTIATE_TEST_SUITE_P(Shapes, Files,
                         ::testing::Values(Shape{1, 1, 1, 32, 16}, Shape{4, 8, 8, 32, 24}, Shape{5, 8, 8, 40, 24},
                                           Shape{100, 16, 64, 800, 88}, Shape{3, 44, 5, 32, 64},
                                           Shape{2, 3, 2, 32, 16}));

// ---------------------------------------------------------------- order

TEST(Order, AFreshCacheHoldsNothing) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4);
  EXPECT_EQ(c.entries(nullptr), 0u);
  EXPECT_EQ(get(c, key(1)), "");
  EXPECT_FALSE(touch(c, key(1)));
  EXPECT_EQ(remove(c, key(1)), "");
  uint8_t k[8], v[8];
  auto evicted = c.evict_lru(k, v, nullptr);
  ASSERT_TRUE(evicted);
  EXPECT_FALSE(evicted.value());
  expect_whole(c);
}

TEST(Order, GetDoesNotCountAsUseAndTouchDoes) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 2);
  put(c, key(1), v8("a"));
  put(c, key(2), v8("b"));
  EXPECT_EQ(get(c, key(1)), v8("a"));
  put(c, key(3), v8("c"));  // evicts 1: the get did not count
  EXPECT_EQ(get(c, key(1)), "");
  EXPECT_EQ(order(c), (std::vector<std::string>{key(3), key(2)}));
  EXPECT_TRUE(touch(c, key(2)));
  put(c, key(4), v8("d"));  // evicts 3: the touch counted
  EXPECT_EQ(get(c, key(3)), "");
  EXPECT_EQ(order(c), (std::vector<std::string>{key(4), key(2)}));
  expect_whole(c);
}

TEST(Order, PutOfAPresentKeyOnAFullCacheReplacesAndMovesIt) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 3);
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_FALSE(put(c, key(i), v8("x")));
  EXPECT_TRUE(put(c, key(1), v8("new")));
  EXPECT_EQ(order(c), (std::vector<std::string>{key(1), key(3), key(2)}));
  EXPECT_EQ(get(c, key(1)), v8("new"));
  EXPECT_EQ(c.entries(nullptr), 3u);
  expect_whole(c);
}

TEST(Order, OneMoreThanCapacityDropsTheFirstFromBothFiles) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 5);
  for (uint64_t i = 0; i <= 5; ++i) put(c, key(i), v8("v"));
  EXPECT_EQ(get(c, key(0)), "");
  EXPECT_FALSE(map_place(c, key(0)).has_value());
  for (uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(get(c, key(i)), v8("v"));
  EXPECT_EQ(c.list().len(), 5u);
  uint8_t k[8], v[8];
  auto evicted = c.evict_lru(k, v, nullptr);
  ASSERT_TRUE(evicted && evicted.value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k), 8), key(1));
  expect_whole(c);
}

TEST(Order, RemovedSlotsAreReusedWithoutEviction) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4);
  for (uint64_t i = 0; i < 4; ++i) put(c, key(i), v8(std::to_string(i)));
  EXPECT_EQ(remove(c, key(2)), v8("2"));
  EXPECT_EQ(remove(c, key(2)), "");
  put(c, key(9), v8("9"));  // 3 entries: no eviction
  for (uint64_t i : {0, 1, 3, 9}) EXPECT_NE(get(c, key(i)), "") << i;
  EXPECT_EQ(c.list().region().high_water(), 5u);  // the freed slot was taken again
  // Every key out, then capacity new ones: nothing evicted.
  for (uint64_t i : {0, 1, 3, 9}) EXPECT_NE(remove(c, key(i)), "");
  EXPECT_EQ(c.entries(nullptr), 0u);
  for (uint64_t i = 10; i < 14; ++i) put(c, key(i), v8("n"));
  for (uint64_t i = 10; i < 14; ++i) EXPECT_EQ(get(c, key(i)), v8("n"));
  expect_whole(c);
}

TEST(Order, WrongWidthsChangeNothing) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4, 8, 16);
  const std::string v16(16, 'v');
  put(c, key(1), v16);
  const std::string short_key(7, 'k');
  uint8_t out[16];
  auto g = c.get(bytes(short_key), 7, out, nullptr);
  ASSERT_FALSE(g);
  EXPECT_EQ(form(g.error()), "WrongSize { expected: 8, found: 7 }");
  auto p = c.put(bytes(key(2)), 8, bytes(v16), 5, nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(form(p.error()), "WrongSize { expected: 16, found: 5 }");
  // The key is checked before the value.
  p = c.put(bytes(short_key), 7, bytes(v16), 5, nullptr);
  EXPECT_EQ(form(p.error()), "WrongSize { expected: 8, found: 7 }");
  auto t = c.touch(bytes(short_key), 7, nullptr);
  EXPECT_EQ(form(t.error()), "WrongSize { expected: 8, found: 7 }");
  auto r = c.remove(bytes(short_key), 7, out, nullptr);
  EXPECT_EQ(form(r.error()), "WrongSize { expected: 8, found: 7 }");
  auto m = c.contains(bytes(short_key), 7, nullptr);
  EXPECT_EQ(form(m.error()), "WrongSize { expected: 8, found: 7 }");
  EXPECT_EQ(order(c), std::vector<std::string>{key(1)});
  expect_whole(c);
}

TEST(Order, PutManyKeepsWhatWentInBeforeAFailingPair) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 2);
  const std::string a = key(1), b = key(2), d = key(3), v = v8("v"), bad(3, 'x');
  std::vector<RawLruCache::Pair> pairs = {{bytes(a), 8, bytes(v), 8},
                                          {bytes(b), 8, bytes(v), 8},
                                          {bytes(d), 8, bytes(v), 8},
                                          {bytes(a), 8, bytes(bad), 3}};
  auto done = c.put_many(pairs, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(form(done.error()), "WrongSize { expected: 8, found: 3 }");
  EXPECT_EQ(order(c), (std::vector<std::string>{d, b}));  // the earliest of the batch was evicted
  expect_whole(c);
}

// ---------------------------------------------------------------- opening

TEST(Opening, RefusalsBeforeAnyFile) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  struct Case {
    uint64_t capacity, key_size, value_size;
    const char* text;
  };
  for (const Case& k : {Case{0, 8, 8, "ZeroCapacity"}, Case{4, 0, 8, "WrongSize { expected: 1, found: 0 }"},
                        Case{4, 8, 0, "WrongSize { expected: 1, found: 0 }"}, Case{4, 45, 8, "Map(PayloadTooLarge)"},
                        Case{0x20000000, 8, 8, "Map(LayoutMismatch)"},
                        Case{4, 8, uint64_t{1} << 40, "List(Region(LayoutMismatch))"},
                        Case{4, 8, UINT64_MAX, "List(Region(LayoutMismatch))"}}) {
    for (bool create : {true, false}) {
      auto c = create ? RawLruCache::create_or_attach(path, k.capacity, k.key_size, k.value_size)
                      : RawLruCache::open(path, k.capacity, k.key_size, k.value_size);
      ASSERT_FALSE(c) << k.text;
      EXPECT_EQ(form(c.error()), k.text);
    }
  }
  EXPECT_TRUE(dir.entries().empty());
  // The widest key is accepted.
  RawLruCache c = make(path, 4, 44, 8);
  put(c, key(7, 44), v8("w"));
  EXPECT_EQ(get(c, key(7, 44)), v8("w"));
}

struct Reshape {
  uint64_t capacity, key_size, value_size;
  const char* text;
};

class SecondShape : public ::testing::TestWithParam<Reshape> {};

// The first cache is capacity 4, key 8, value 8.
TEST_P(SecondShape, IsRefusedMapFirst) {
  const Reshape r = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache first = make(path, 4);
  put(first, key(1), v8("a"));
  for (bool create : {true, false}) {
    auto c = create ? RawLruCache::create_or_attach(path, r.capacity, r.key_size, r.value_size)
                    : RawLruCache::open(path, r.capacity, r.key_size, r.value_size);
    ASSERT_FALSE(c);
    EXPECT_EQ(form(c.error()), r.text);
  }
  EXPECT_EQ(get(first, key(1)), v8("a"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SecondShape,
                         ::testing::Values(Reshape{4, 9, 8, "Map(LayoutMismatch)"},
                                           Reshape{5, 8, 8, "Map(LayoutMismatch)"},
                                           Reshape{4, 8, 9, "List(Region(LayoutMismatch))"},
                                           Reshape{3, 8, 8, "List(Region(LayoutMismatch))"},
                                           Reshape{1, 8, 8, "List(Region(LayoutMismatch))"}));

TEST(Opening, OpenNeedsBothFilesAndAnAnchor) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  auto missing = RawLruCache::open(path, 4, 8, 8);
  EXPECT_EQ(form(missing.error()), "Map(IoError(NotFound))");
  { make(path, 4); }
  std::filesystem::remove(path + ".lrulist.bin");
  missing = RawLruCache::open(path, 4, 8, 8);
  EXPECT_EQ(form(missing.error()), "List(Region(IoError(NotFound)))");
  // A region file of the list's geometry whose anchor was never taken.
  {
    auto region = SharedRegion::create_or_attach(path + ".lrulist.bin", 6, {24, 8, RawLruCache::kListTag});
    ASSERT_TRUE(region);
  }
  auto no_anchor = RawLruCache::open(path, 4, 8, 8);
  EXPECT_EQ(form(no_anchor.error()), "List(Region(LayoutMismatch))");
  // Nor does the constructor take it: a file that is no list is not written.
  auto refused = RawLruCache::create_or_attach(path, 4, 8, 8);
  EXPECT_EQ(form(refused.error()), "List(Region(LayoutMismatch))");
  std::filesystem::remove(path + ".lrulist.bin");
  RawLruCache c = make(path, 4);
  put(c, key(1), v8("a"));
  expect_whole(c);
  auto opened = RawLruCache::open(path, 4, 8, 8);
  ASSERT_TRUE(opened);
  EXPECT_EQ(get(opened.value(), key(1)), v8("a"));
}

TEST(Opening, ShortFilesAreLayoutMismatches) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  { make(path, 4); }
  for (const char* suffix : {".lrumap.bin", ".lrulist.bin"}) {
    const std::string file = path + suffix;
    const auto size = std::filesystem::file_size(file);
    std::filesystem::resize_file(file, size - 8);
    const std::string text =
        std::string(suffix) == ".lrumap.bin" ? "Map(LayoutMismatch)" : "List(Region(LayoutMismatch))";
    auto made = RawLruCache::create_or_attach(path, 4, 8, 8);
    ASSERT_FALSE(made);
    EXPECT_EQ(form(made.error()), text);
    auto opened = RawLruCache::open(path, 4, 8, 8);
    ASSERT_FALSE(opened);
    EXPECT_EQ(form(opened.error()), text);
    std::filesystem::resize_file(file, size);
  }
}

TEST(Opening, EightProcessesBuildOneFreshCache) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  const int good = testing::run_forked(8, [&](int) {
    auto c = RawLruCache::create_or_attach(path, 16, 8, 8);
    return c && c->entries(nullptr) == 0 && c->list().len() == 0;
  });
  EXPECT_EQ(good, 8);
  RawLruCache c = make(path, 16);
  EXPECT_EQ(c.list().region().slots_in_use(), 1u);  // the anchor, and only it
  EXPECT_EQ(c.list().next_of(0), 0u);
  EXPECT_EQ(c.list().prev_of(0), 0u);
  put(c, key(1), v8("a"));
  expect_whole(c);
}

// ---------------------------------------------------------------- stale entries and damage

// Points key's map entry at `place` behind the cache's back.
void point(RawLruCache& c, const std::string& k, uint32_t place) {
  uint8_t v[4];
  std::memcpy(v, &place, 4);
  ASSERT_TRUE(c.map().insert(bytes(k), v, nullptr, nullptr));
}

TEST(Stale, AnEntryNamingAFreeSlotReadsAsAbsentAndGoes) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4);
  put(c, key(1), v8("a"));
  const uint32_t was = *map_place(c, key(1));
  put(c, key(2), v8("b"));
  EXPECT_EQ(remove(c, key(1)), v8("a"));
  point(c, key(1), was);  // the freed slot still holds key 1's bytes
  EXPECT_EQ(get(c, key(1)), "");
  auto in = c.contains(bytes(key(1)), 8, nullptr);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in.value());
  EXPECT_FALSE(touch(c, key(1)));
  EXPECT_FALSE(map_place(c, key(1)).has_value());
  point(c, key(1), was);
  EXPECT_EQ(remove(c, key(1)), "");
  point(c, key(1), 0);  // the anchor names no entry
  EXPECT_EQ(get(c, key(1)), "");
  EXPECT_FALSE(touch(c, key(1)));
  point(c, key(1), 77);  // past the slot count
  EXPECT_EQ(get(c, key(1)), "");
  EXPECT_EQ(remove(c, key(1)), "");
  expect_whole(c);
}

TEST(Stale, AnEntryNamingAnotherKeysNode) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4);
  for (uint64_t i = 1; i <= 3; ++i) put(c, key(i), v8(std::to_string(i)));
  const uint32_t node3 = *map_place(c, key(3));  // the front
  // touch: the other key's node goes to the back; the stale entry goes.
  point(c, key(9), node3);
  EXPECT_EQ(get(c, key(9)), "");
  EXPECT_FALSE(touch(c, key(9)));
  EXPECT_EQ(order(c), (std::vector<std::string>{key(2), key(1), key(3)}));
  EXPECT_FALSE(map_place(c, key(9)).has_value());
  expect_whole(c);
  // remove: the same, answering absent.
  point(c, key(9), *map_place(c, key(2)));
  EXPECT_EQ(remove(c, key(9)), "");
  EXPECT_EQ(order(c), (std::vector<std::string>{key(1), key(3), key(2)}));
  expect_whole(c);
  // put: a new node for the key; the other key's node stays.
  point(c, key(9), *map_place(c, key(1)));
  EXPECT_FALSE(put(c, key(9), v8("9")));
  EXPECT_EQ(order(c), (std::vector<std::string>{key(9), key(1), key(3), key(2)}));
  EXPECT_EQ(get(c, key(9)), v8("9"));
  EXPECT_EQ(get(c, key(1)), v8("1"));
  expect_whole(c);
}

// Link words of the list file, by slot.
struct ListWords {
  explicit ListWords(RawLruCache& c) : list(c.list()) {}
  uint32_t* next(uint32_t slot) { return reinterpret_cast<uint32_t*>(list.region().slot_at(slot) + list.link_offset()); }
  uint32_t* prev(uint32_t slot) { return next(slot) + 1; }
  SharedList& list;
};

struct Damage {
  const char* name;
  // Damages a cache of three entries whose nodes are 1 (back), 2, 3 (front).
  void (*apply)(ListWords&);
};

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, WritersStopWithInvalidPtrAndNothingHangs) {
  ScratchDir dir;
  RawLruCache c = make(dir.file("c"), 4);
  for (uint64_t i = 1; i <= 3; ++i) put(c, key(i), v8("v"));
  ASSERT_EQ(*map_place(c, key(1)), 1u);
  ListWords w(c);
  GetParam().apply(w);
  const uint64_t in_use = c.list().region().slots_in_use();
  // Every writer answers, each with a value or a list error; none loops.
  auto p = c.put(bytes(key(8)), 8, bytes(v8("n")), 8, nullptr);
  if (!p) {
    EXPECT_EQ(form(p.error()), form(kInvalidPtr));
  }
  for (uint64_t i = 1; i <= 3; ++i) {
    auto t = c.touch(bytes(key(i)), 8, nullptr);
    if (!t) {
      EXPECT_EQ(form(t.error()), form(kInvalidPtr));
    }
    uint8_t out[8];
    auto g = c.get(bytes(key(i)), 8, out, nullptr);
    EXPECT_TRUE(g);
  }
  uint8_t k[8], v[8];
  (void)c.evict_lru(k, v, nullptr);
  EXPECT_LE(c.list().region().slots_in_use(), in_use + 1);
  EXPECT_EQ(c.sequence() & 1, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Damaged,
    ::testing::Values(Damage{"FrontIsEnd", [](ListWords& w) { *w.next(0) = SharedList::kEnd; }},
                      Damage{"BackPastTheSlots", [](ListWords& w) { *w.prev(0) = 99; }},
                      Damage{"NextIsEnd", [](ListWords& w) { *w.next(2) = SharedList::kEnd; }},
                      Damage{"PrevPastTheSlots", [](ListWords& w) { *w.prev(2) = 1000; }},
                      Damage{"Cycle", [](ListWords& w) { *w.next(1) = 3; }},
                      Damage{"SelfLoop", [](ListWords& w) { *w.next(2) = 2; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the lock

// A child that holds the writers' lock (and the sequence odd, when
// `mid_change`), says so through `ready`, and waits for `release` before it
// lets go; or exits holding it when `die` is set.
struct Holder {
  std::atomic<int> ready{0};
  std::atomic<int> release{0};
};

pid_t hold_in_child(const std::string& path, testing::SharedBlock<Holder>& h, bool mid_change, bool die) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto c = RawLruCache::open(path, 4, 8, 8, kShortBound);
    if (!c) ::_exit(2);
    auto held = c->list().lock();
    if (!held) ::_exit(3);
    if (mid_change) {
      // Half a put of key 5: its node is linked, its map entry never made;
      // and key 1's node unlinked with its entry left behind.
      auto* seq = reinterpret_cast<uint32_t*>(c->list().region().base() + RawLruCache::kSequenceOffset);
      std::atomic_ref<uint32_t>(*seq).fetch_add(1);
      const std::string payload = key(5) + v8("half");
      (void)c->list().push_front(held.value(), bytes(payload), payload.size());
      std::string out(16, '\0');
      (void)c->list().remove(held.value(), *map_place(c.value(), key(1)), reinterpret_cast<uint8_t*>(out.data()));
    }
    h->ready.store(1);
    if (die) ::_exit(0);  // the lock and the sequence stay as they are
    while (h->release.load() == 0) ::usleep(1000);
    ::_exit(0);
  }
  while (h->ready.load() == 0) ::usleep(200);
  return pid;
}

TEST(Lock, ALiveHolderPastTheBoundIsTimedOut) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache c = make(path, 4);
  put(c, key(1), v8("a"));
  testing::SharedBlock<Holder> h;
  const pid_t child = hold_in_child(path, h, false, false);
  auto t = c.touch(bytes(key(1)), 8, nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(form(t.error()), form(kTimedOut));
  EXPECT_EQ(form(t.error()), "List(IoError(TimedOut))");
  auto p = c.put(bytes(key(2)), 8, bytes(v8("b")), 8, nullptr);
  EXPECT_FALSE(p);
  // Readers take no lock: the sequence is even, so they answer.
  EXPECT_EQ(get(c, key(1)), v8("a"));
  h->release.store(1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(touch(c, key(1)));
  expect_whole(c);
}

TEST(Lock, AReaderWaitsOutALiveWriterInsideThenTimesOut) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache c = make(path, 4);
  put(c, key(1), v8("a"));
  put(c, key(2), v8("b"));
  testing::SharedBlock<Holder> h;
  const pid_t child = hold_in_child(path, h, true, false);
  uint8_t out[8];
  auto g = c.get(bytes(key(2)), 8, out, nullptr);
  ASSERT_FALSE(g);
  EXPECT_EQ(form(g.error()), "List(IoError(TimedOut))");
  h->release.store(1);
  int status = 0;
  ::waitpid(child, &status, 0);
}

class DiesMidChange : public ::testing::TestWithParam<bool> {};

// A writer killed mid-change: the next writer (or, while the sequence is
// odd, the next reader) takes the lock over, the list is repaired and the
// map mended, and the cache is whole again.
TEST_P(DiesMidChange, TheNextTakerMends) {
  const bool reader_first = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache c = make(path, 4);
  for (uint64_t i = 1; i <= 3; ++i) put(c, key(i), v8(std::to_string(i)));
  testing::SharedBlock<Holder> h;
  const pid_t child = hold_in_child(path, h, true, true);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (reader_first) {
    EXPECT_EQ(get(c, key(2)), v8("2"));
    EXPECT_EQ(c.sequence() & 1, 0u);
  } else {
    EXPECT_FALSE(put(c, key(6), v8("6")));
  }
  EXPECT_EQ(get(c, key(5)), "");  // the half put is gone
  EXPECT_EQ(get(c, key(1)), "");  // the half-unlinked entry is gone
  EXPECT_EQ(get(c, key(3)), v8("3"));
  expect_whole(c);
}

INSTANTIATE_TEST_SUITE_P(Takers, DiesMidChange, ::testing::Bool());

// ---------------------------------------------------------------- races

// value: the key's number, a counter, and a checksum of both.
constexpr uint64_t kValueSize = 24;

std::string value_for(uint64_t k, uint64_t counter) {
  std::string v(kValueSize, '\0');
  const uint64_t sum = (k * 0x9E3779B97F4A7C15ull) ^ (counter * 0xC2B2AE3D27D4EB4Full) ^ 0x5555;
  std::memcpy(v.data(), &k, 8);
  std::memcpy(v.data() + 8, &counter, 8);
  std::memcpy(v.data() + 16, &sum, 8);
  return v;
}

bool value_is_whole(uint64_t k, const uint8_t* v) {
  uint64_t got_k, counter;
  std::memcpy(&got_k, v, 8);
  std::memcpy(&counter, v + 8, 8);
  return got_k == k && std::memcmp(v, value_for(k, counter).data(), kValueSize) == 0;
}

constexpr uint64_t kKeys = 48;
constexpr uint64_t kRaceCapacity = 32;

// One writer's loop: random puts, touches, removes and reads-then-touches,
// each read checked whole. False on any error or torn value.
bool churn(RawLruCache& c, uint64_t seed, uint64_t ops, std::atomic<uint64_t>* done = nullptr) {
  std::mt19937_64 rng(seed);
  uint8_t out[kValueSize];
  for (uint64_t n = 0; n < ops; ++n) {
    const uint64_t k = rng() % kKeys;
    const std::string kb = key(k);
    switch (rng() % 4) {
      case 0: {
        const std::string v = value_for(k, rng());
        if (!c.put(bytes(kb), 8, bytes(v), kValueSize, nullptr)) return false;
        break;
      }
      case 1:
        if (!c.touch(bytes(kb), 8, nullptr)) return false;
        break;
      case 2: {
        auto r = c.remove(bytes(kb), 8, out, nullptr);
        if (!r || (r.value() && !value_is_whole(k, out))) return false;
        break;
      }
      default: {
        auto g = c.get(bytes(kb), 8, out, nullptr);
        if (!g || (g.value() && !value_is_whole(k, out))) return false;
        if (g.value() && !c.touch(bytes(kb), 8, nullptr)) return false;
      }
    }
    if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

// Reads until told to stop; false on a torn or foreign value.
bool read_until(RawLruCache& c, const std::atomic<int>& stop, uint64_t seed) {
  std::mt19937_64 rng(seed);
  uint8_t out[kValueSize];
  while (stop.load(std::memory_order_relaxed) == 0) {
    const uint64_t k = rng() % kKeys;
    auto g = c.get(bytes(key(k)), 8, out, nullptr);
    if (!g || (g.value() && !value_is_whole(k, out))) return false;
  }
  return true;
}

TEST(Race, ProcessesAndThreadsKeepTheInvariantAndReadersSeeWholeValues) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache c = make(path, kRaceCapacity, 8, kValueSize, 30'000'000'000);
  testing::SharedBlock<std::atomic<int>> stop;
  const pid_t reader = ::fork();
  if (reader == 0) {
    auto mine = RawLruCache::open(path, kRaceCapacity, 8, kValueSize);
    ::_exit(mine && read_until(mine.value(), *stop, 99) ? 0 : 1);
  }
  const int good = testing::run_forked(4, [&](int p) {
    auto mine = RawLruCache::open(path, kRaceCapacity, 8, kValueSize, 30'000'000'000);
    if (!mine) return false;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        if (!churn(mine.value(), static_cast<uint64_t>(p * 16 + t), 1000)) bad.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    return bad.load() == 0;
  });
  stop->store(1);
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(good, 4);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a torn or foreign value";
  expect_whole(c);
  // Every key out, then capacity new puts evict nothing.
  for (uint64_t k = 0; k < kKeys; ++k) (void)remove(c, key(k));
  EXPECT_EQ(c.entries(nullptr), 0u);
  for (uint64_t k = 100; k < 100 + kRaceCapacity; ++k) put(c, key(k), value_for(k, 1));
  for (uint64_t k = 100; k < 100 + kRaceCapacity; ++k) EXPECT_NE(get(c, key(k)), "") << k;
  expect_whole(c);
}

TEST(Race, WritersKilledMidLoopLeaveAWholeCache) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  RawLruCache c = make(path, kRaceCapacity, 8, kValueSize, 30'000'000'000);
  testing::SharedBlock<std::atomic<uint64_t>> done;
  for (int round = 0; round < 50; ++round) {
    done->store(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto mine = RawLruCache::open(path, kRaceCapacity, 8, kValueSize, 30'000'000'000);
      if (!mine) ::_exit(2);
      churn(mine.value(), static_cast<uint64_t>(round), UINT64_MAX, &*done);
      ::_exit(1);
    }
    const uint64_t wait_for = 50 + static_cast<uint64_t>(round % 7) * 37;
    while (done->load() < wait_for) ::usleep(50);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The next writer gets the lock (from the dead holder, when it held it)
    // and everything holds.
    ASSERT_TRUE(c.put(bytes(key(1000)), 8, bytes(value_for(1000, round)), kValueSize, nullptr));
    expect_whole(c);
    // No value is left torn by a writer killed inside its copy.
    uint8_t out[kValueSize];
    for (uint64_t k = 0; k < kKeys; ++k) {
      auto g = c.get(bytes(key(k)), 8, out, nullptr);
      ASSERT_TRUE(g);
      if (g.value()) {
        ASSERT_TRUE(value_is_whole(k, out)) << "key " << k << " after round " << round;
      }
    }
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) break;
  }
}

// Another kind's file that a racing constructor links in at one of the
// cache's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(Files, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places the map's marker first, then the list's.
  EXPECT_EQ(testing::answers_with_another_kind_at(
                {{"c.lrumap.bin", 1}, {"c.lrulist.bin", 2}},
                [](const ScratchDir& dir) { return RawLruCache::create_or_attach(dir.file("c"), 64, 8, 4); }),
            (std::vector<std::string>{"Map(LayoutMismatch)", "List(Region(LayoutMismatch))"}));
}

}  // namespace
}  // namespace qz
