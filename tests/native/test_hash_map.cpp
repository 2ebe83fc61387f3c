// The hash-map file: layout, probing, removal and tombstone cleaning,
// attach checks, damaged files, the 64-bit-key face, dead and stuck slot
// holders, and threads and processes sharing one map.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/hash_map/raw_hash_map.h"
#include "shared/hash_map/shared_hash_map.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using Put = RawHashMap::Put;

constexpr uint64_t kShortBound = 50'000'000;  // 50 ms: for waits a test watches expire
// Waits on live peers and on holders found dead: past any stall of a busy
// machine, and far past what finding a dead holder takes.
constexpr uint64_t kLongBound = 120'000'000'000;

// The value of a result that must have one.
template <class T, class E>
T got(Result<T, E>&& r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << printed_form(r.error());
    std::abort();
  }
  return std::move(r).value();
}

HashMapError err_of(HashMapError::Code c) { return HashMapError(c); }
const HashMapError kFull = err_of(HashMapError::Full);
const HashMapError kWidths = err_of(HashMapError::PayloadTooLarge);
const HashMapError kLayout = err_of(HashMapError::LayoutMismatch);
const HashMapError kAbsent = err_of(HashMapError::KeyAbsent);
const HashMapError kTimedOut = HashMapError::io(IoErrorKind::TimedOut);

// Key `x` as `width` bytes: its little-endian bytes, then the bytes of x+1,
// ... so that keys of any width differ when their numbers do.
std::vector<uint8_t> key_bytes(uint64_t x, uint32_t width) {
  std::vector<uint8_t> k(width);
  for (uint32_t i = 0; i < width; ++i) k[i] = static_cast<uint8_t>((x + i / 8) >> (8 * (i % 8)));
  return k;
}

std::vector<uint8_t> value_bytes(uint64_t x, uint32_t width) {
  std::vector<uint8_t> v(width);
  for (uint32_t i = 0; i < width; ++i) v[i] = static_cast<uint8_t>(x * 31 + i);
  return v;
}

uint64_t home_of(const std::vector<uint8_t>& key, uint64_t n) {
  const uint64_t h = hash_map::key_hash(key.data(), key.size());
  return (n & (n - 1)) == 0 ? (h & (n - 1)) : h % n;
}

// Numbers whose keys have home slot `home`, the first `count` from `from` on.
std::vector<uint64_t> keys_at_home(uint64_t home, uint64_t n, uint32_t width, size_t count, uint64_t from = 1) {
  std::vector<uint64_t> out;
  for (uint64_t x = from; out.size() < count; ++x)
    if (home_of(key_bytes(x, width), n) == home) out.push_back(x);
  return out;
}

SharedHashMapHeader* header_of(RawHashMap& m) { return reinterpret_cast<SharedHashMapHeader*>(m.base()); }
HashMapSlot* slot_of(RawHashMap& m, uint64_t i) { return reinterpret_cast<HashMapSlot*>(m.base() + 64 + 64 * i); }
uint32_t state_at(RawHashMap& m, uint64_t i) {
  return std::atomic_ref<uint32_t>(slot_of(m, i)->word).load(std::memory_order_acquire) & 0xFF;
}
std::vector<uint32_t> states(RawHashMap& m) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < m.slot_count(); ++i) out.push_back(state_at(m, i));
  return out;
}

struct MapFile {
  ScratchDir dir;
  std::string path = dir.file("map.bin");

  RawHashMap make(uint64_t n, uint32_t kw, uint32_t vw, uint64_t bound = kLongBound) {
    auto m = RawHashMap::create_or_attach(path, n, kw, vw, bound);
    if (!m) ADD_FAILURE() << printed_form(m.error());
    return std::move(m).value();
  }
};

// A small map with typed helpers.
struct Map {
  RawHashMap m;
  uint32_t kw, vw;

  Result<Put, HashMapError> put(uint64_t k, uint64_t v, std::vector<uint8_t>* old = nullptr) {
    auto key = key_bytes(k, kw);
    auto value = value_bytes(v, vw);
    std::vector<uint8_t> was(vw);
    auto r = m.insert(key.data(), value.data(), was.data(), nullptr);
    if (old) *old = was;
    return r;
  }
  // The value's number when found (values are checked whole), 0 when absent.
  std::optional<std::vector<uint8_t>> get(uint64_t k) {
    auto key = key_bytes(k, kw);
    std::vector<uint8_t> out(vw);
    auto r = m.get(key.data(), key.size(), out.data(), out.size(), nullptr);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) return std::nullopt;
    return out;
  }
  Result<bool, HashMapError> remove(uint64_t k) {
    auto key = key_bytes(k, kw);
    std::vector<uint8_t> out(vw);
    return m.remove(key.data(), key.size(), out.data(), out.size(), nullptr);
  }
};

// ================================================================ layout and widths

TEST(HashMapLayout, CreatorWritesTheHeaderAndZeroSlots) {
  MapFile f;
  RawHashMap m = f.make(8, 4, 12);
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 + 64 * 8);
  SharedHashMapHeader* h = header_of(m);
  EXPECT_EQ(h->tag, 0x4150484Du);
  EXPECT_EQ(h->slot_count, 8u);
  EXPECT_EQ(h->key_width, 4u);
  EXPECT_EQ(h->value_width, 12u);
  EXPECT_EQ(h->live + h->tombstones + h->removal_generation, 0u);
  for (uint64_t i = 0; i < 8; ++i) {
    const HashMapSlot* s = slot_of(m, i);
    EXPECT_EQ(s->word + s->sequence + s->hash, 0u);
  }
}

TEST(HashMapLayout, WidthAndSlotCountRules) {
  struct Case {
    uint64_t kw, vw;
    bool fit;
  };
  for (const Case& c : {Case{48, 0, true}, Case{1, 47, true}, Case{8, 8, true}, Case{0, 8, false},
                        Case{1, 48, false}, Case{49, 0, false}, Case{24, 25, false}, Case{~0ull, 1, false}}) {
    EXPECT_EQ(hash_map::widths_fit(c.kw, c.vw), c.fit) << c.kw << "+" << c.vw;
  }
  EXPECT_EQ(hash_map::refuse_slot_count(0), Refusal::value("assertion failed: capacity >= 2"));
  EXPECT_EQ(hash_map::refuse_slot_count(1), Refusal::value("assertion failed: capacity >= 2"));
  EXPECT_EQ(hash_map::refuse_slot_count(2), std::nullopt);
  EXPECT_EQ(hash_map::refuse_slot_count(0xFFFFFFFFull), std::nullopt);
  EXPECT_EQ(hash_map::refuse_slot_count(0x100000000ull), Refusal::overflow("number too large to fit in target type"));

  // Widths the format cannot hold are refused before any file is made.
  ScratchDir dir;
  auto bad = RawHashMap::create_or_attach(dir.file("w.bin"), 2, 1, 48);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kWidths);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(HashMapLayout, FnvOneAOverTheKeyBytes) {
  // FNV-1a 64 of "a" and of eight zero bytes.
  const uint8_t a[] = {'a'};
  EXPECT_EQ(hash_map::key_hash(a, 1), 0xAF63DC4C8601EC8CULL);
  const uint8_t zeros[8] = {};
  uint64_t h = 0xCBF29CE484222325ULL;
  for (int i = 0; i < 8; ++i) h *= 0x100000001B3ULL;
  EXPECT_EQ(hash_map::key_hash(zeros, 8), h);
}

// ================================================================ single-thread behaviour

TEST(HashMapOps, InsertTwiceUpdatesAndAnswersTheOldValue) {
  MapFile f;
  Map m{f.make(16, 5, 11), 5, 11};
  ASSERT_EQ(got(m.put(7, 1)), Put::Inserted);
  std::vector<uint8_t> old;
  ASSERT_EQ(got(m.put(7, 2, &old)), Put::Updated);
  EXPECT_EQ(old, value_bytes(1, 11));
  EXPECT_EQ(m.get(7), value_bytes(2, 11));
  EXPECT_EQ(m.get(8), std::nullopt);
  EXPECT_EQ(m.m.live_count(nullptr), 1u);
  auto key = key_bytes(7, 5);
  EXPECT_TRUE(got(m.m.contains(key.data(), 5, nullptr)));
}

TEST(HashMapOps, GetManyAnswersWhatGetAnswers) {
  MapFile f;
  Map m{f.make(64, 3, 5), 3, 5};
  for (uint64_t k = 0; k < 40; k += 2) ASSERT_TRUE(m.put(k, k));
  std::vector<uint8_t> keys;
  for (uint64_t k = 0; k < 40; ++k) {
    auto key = key_bytes(k, 3);
    keys.insert(keys.end(), key.begin(), key.end());
  }
  std::vector<uint8_t> values(40 * 5), found(40);
  ASSERT_TRUE(m.m.get_many(keys.data(), 40, values.data(), found.data(), nullptr));
  for (uint64_t k = 0; k < 40; ++k) {
    EXPECT_EQ(found[k], k % 2 == 0);
    if (found[k]) {
      EXPECT_EQ(std::vector<uint8_t>(values.begin() + 5 * k, values.begin() + 5 * k + 5), value_bytes(k, 5));
    }
  }
}

TEST(HashMapOps, WrongWidthsAreRefusedAndChangeNothing) {
  MapFile f;
  Map m{f.make(4, 4, 8), 4, 8};
  ASSERT_TRUE(m.put(1, 1));
  uint8_t key[5] = {};
  uint8_t out[8] = {};
  uint8_t eight[8] = {};
  EXPECT_EQ(m.m.get(key, 3, out, 8, nullptr).error(), kWidths);
  EXPECT_EQ(m.m.get(key, 4, out, 7, nullptr).error(), kWidths);
  EXPECT_EQ(m.m.contains(key, 5, nullptr).error(), kWidths);
  EXPECT_EQ(m.m.remove(key, 3, out, 8, nullptr).error(), kWidths);
  auto k1 = key_bytes(1, 4);
  EXPECT_EQ(m.m.compare_exchange(k1.data(), 4, eight, 8, eight, 7, out, 8, nullptr).error(), kWidths);
  EXPECT_EQ(m.m.compare_exchange(k1.data(), 4, eight, 7, eight, 8, out, 8, nullptr).error(), kWidths);
  EXPECT_EQ(m.m.compare_exchange(k1.data(), 3, eight, 8, eight, 8, out, 8, nullptr).error(), kWidths);
  EXPECT_EQ(m.get(1), value_bytes(1, 8));
  EXPECT_EQ(m.m.live_count(nullptr), 1u);
}

TEST(HashMapOps, WidestKeyWithoutValue) {
  MapFile f;
  Map m{f.make(2, 48, 0), 48, 0};
  ASSERT_EQ(got(m.put(3, 0)), Put::Inserted);
  auto found = m.get(3);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(m.get(4), std::nullopt);
}

TEST(HashMapOps, AFullMapRefusesNewKeysAndUpdatesOldOnes) {
  for (uint64_t n : {4u, 3u}) {
    MapFile f;
    Map m{f.make(n, 8, 8), 8, 8};
    for (uint64_t k = 0; k < n; ++k) ASSERT_EQ(got(m.put(k, k)), Put::Inserted);
    EXPECT_EQ(m.put(100, 1).error(), kFull);
    EXPECT_EQ(got(m.put(1, 9)), Put::Updated);
    EXPECT_EQ(m.m.live_count(nullptr), n);
    // An absent key probes all n slots and answers absent.
    EXPECT_EQ(m.get(101), std::nullopt);
  }
}

TEST(HashMapOps, SlotCountThatIsNotAPowerOfTwoWrapsAtTheCount) {
  MapFile f;
  Map m{f.make(3, 8, 8), 8, 8};
  auto at2 = keys_at_home(2, 3, 8, 2);
  ASSERT_EQ(got(m.put(at2[0], 1)), Put::Inserted);
  ASSERT_EQ(got(m.put(at2[1], 2)), Put::Inserted);
  // The second key of home 2 wrapped to slot 0.
  EXPECT_EQ(std::memcmp(slot_of(m.m, 2)->payload, key_bytes(at2[0], 8).data(), 8), 0);
  EXPECT_EQ(std::memcmp(slot_of(m.m, 0)->payload, key_bytes(at2[1], 8).data(), 8), 0);
  EXPECT_EQ(m.get(at2[1]), value_bytes(2, 8));
}

TEST(HashMapOps, RemovalLeavesATombstoneBeforeALiveSlotAndCleansBeforeAnEmptyOne) {
  MapFile f;
  Map m{f.make(8, 8, 8), 8, 8};
  auto at2 = keys_at_home(2, 8, 8, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(got(m.put(at2[i], i)), Put::Inserted);  // slots 2, 3, 4
  std::vector<uint32_t> want{0, 0, 1, 1, 1, 0, 0, 0};
  ASSERT_EQ(states(m.m), want);

  // Slot 3's successor is live: a tombstone; counts and generation move.
  ASSERT_TRUE(got(m.remove(at2[1])));
  want[3] = 2;
  EXPECT_EQ(states(m.m), want);
  EXPECT_EQ(m.m.live_count(nullptr), 2u);
  EXPECT_EQ(m.m.tombstone_count(nullptr), 1u);
  EXPECT_EQ(m.m.removal_generation(), 1u);
  // Removing it again finds nothing and changes nothing.
  EXPECT_FALSE(got(m.remove(at2[1])));
  EXPECT_EQ(states(m.m), want);
  EXPECT_EQ(m.m.removal_generation(), 1u);
  EXPECT_EQ(m.get(at2[2]), value_bytes(2, 8));

  // Slot 4's successor is empty: it empties, and so does the tombstone at 3.
  ASSERT_TRUE(got(m.remove(at2[2])));
  want[3] = 0;
  want[4] = 0;
  EXPECT_EQ(states(m.m), want);
  EXPECT_EQ(m.m.live_count(nullptr), 1u);
  EXPECT_EQ(m.m.tombstone_count(nullptr), 0u);
  EXPECT_EQ(m.m.removal_generation(), 2u);
  EXPECT_EQ(m.get(at2[0]), value_bytes(0, 8));
}

TEST(HashMapOps, ATombstoneOnTheProbeIsReused) {
  MapFile f;
  Map m{f.make(8, 8, 8), 8, 8};
  auto at2 = keys_at_home(2, 8, 8, 4);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(got(m.put(at2[i], i)), Put::Inserted);  // slots 2, 3, 4
  ASSERT_TRUE(got(m.remove(at2[1])));                                          // tombstone at 3
  ASSERT_EQ(got(m.put(at2[3], 3)), Put::Inserted);
  EXPECT_EQ(states(m.m), (std::vector<uint32_t>{0, 0, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(slot_of(m.m, 3)->payload, key_bytes(at2[3], 8).data(), 8), 0);
  EXPECT_EQ(m.m.live_count(nullptr), 3u);
  EXPECT_EQ(m.m.tombstone_count(nullptr), 0u);
}

TEST(HashMapOps, CompareExchange) {
  MapFile f;
  Map m{f.make(8, 4, 4), 4, 4};
  ASSERT_TRUE(m.put(1, 1));
  auto key = key_bytes(1, 4);
  auto one = value_bytes(1, 4);
  auto two = value_bytes(2, 4);
  uint8_t out[4];
  auto r = m.m.compare_exchange(key.data(), 4, two.data(), 4, one.data(), 4, out, 4, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->swapped);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), one);
  r = m.m.compare_exchange(key.data(), 4, one.data(), 4, two.data(), 4, out, 4, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->swapped);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), one);
  EXPECT_EQ(m.get(1), two);
  auto missing = key_bytes(9, 4);
  EXPECT_EQ(m.m.compare_exchange(missing.data(), 4, one.data(), 4, two.data(), 4, out, 4, nullptr).error(), kAbsent);
}

TEST(HashMapOps, ClearEmptiesEveryKeyAndKeepsTheGeneration) {
  MapFile f;
  Map m{f.make(4, 8, 8), 8, 8};
  for (uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(m.put(k, k));
  ASSERT_TRUE(got(m.remove(0)));
  const uint64_t gen = m.m.removal_generation();
  ASSERT_TRUE(m.m.clear(nullptr));
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(m.get(k), std::nullopt);
  EXPECT_EQ(m.m.live_count(nullptr), 0u);
  EXPECT_EQ(m.m.tombstone_count(nullptr), 0u);
  EXPECT_EQ(m.m.removal_generation(), gen);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(slot_of(m.m, i)->word | slot_of(m.m, i)->hash, 0u);
  for (uint64_t k = 10; k < 14; ++k) EXPECT_EQ(got(m.put(k, k)), Put::Inserted);
}

// ================================================================ attaching

TEST(HashMapAttach, TheHeaderMustMatchTheRequest) {
  MapFile f;
  Map first{f.make(8, 8, 8), 8, 8};
  ASSERT_TRUE(first.put(5, 5));
  struct Case {
    bool create;
    uint64_t n;
    uint32_t kw, vw;
    std::optional<HashMapError> error;
  };
  for (const Case& c : {
           Case{true, 8, 8, 8, std::nullopt},
           Case{false, 8, 8, 8, std::nullopt},
           Case{true, 8, 4, 8, kLayout},   // another key width
           Case{true, 8, 8, 0, kLayout},   // another value width
           Case{true, 16, 8, 8, kLayout},  // a larger count: the file is too short
           Case{true, 4, 8, 8, kLayout},   // a smaller count: the header's count differs
           Case{false, 4, 8, 8, kLayout},
           Case{false, 16, 8, 8, kLayout},
       }) {
    auto m = c.create ? RawHashMap::create_or_attach(f.path, c.n, c.kw, c.vw)
                      : RawHashMap::open(f.path, c.n, c.kw, c.vw);
    if (c.error) {
      ASSERT_FALSE(m) << c.create << " " << c.n << " " << c.kw << " " << c.vw;
      EXPECT_EQ(m.error(), *c.error);
    } else {
      ASSERT_TRUE(m);
      Map other{std::move(m).value(), 8, 8};
      EXPECT_EQ(other.get(5), value_bytes(5, 8));
    }
  }
  auto missing = RawHashMap::open(f.dir.file("none.bin"), 8, 8, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), HashMapError::io(IoErrorKind::NotFound));
  EXPECT_EQ(printed_form(missing.error()), "IoError(NotFound)");
}

TEST(HashMapAttach, DamagedFilesGiveLayoutMismatch) {
  MapFile f;
  Map m{f.make(8, 8, 8), 8, 8};
  ASSERT_TRUE(m.put(1, 1));
  const uint64_t home = home_of(key_bytes(1, 8), 8);
  // A state past 2 on the probe.
  slot_of(m.m, home)->word = 7;
  auto key = key_bytes(1, 8);
  auto value = value_bytes(1, 8);
  uint8_t out[8];
  EXPECT_EQ(m.m.get(key.data(), 8, out, 8, nullptr).error(), kLayout);
  EXPECT_EQ(m.m.insert(key.data(), value.data(), out, nullptr).error(), kLayout);
  EXPECT_EQ(m.m.remove(key.data(), 8, out, 8, nullptr).error(), kLayout);
  EXPECT_EQ(m.m.collect_keys(nullptr).error(), kLayout);

  // A header that claims fewer than 2 slots is never attached.
  header_of(m.m)->slot_count = 0;
  auto zero = RawHashMap::open(f.path, 0, 8, 8);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), kLayout);

  // A file cut short of its slot count.
  ASSERT_EQ(::truncate(f.path.c_str(), 64 + 64 * 3), 0);
  auto cut = RawHashMap::open(f.path, 8, 8, 8);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), kLayout);
}

// ================================================================ the 64-bit-key face

TEST(SharedHashMapFace, KeyOnlyAndKeyValueForms) {
  ScratchDir dir;
  auto set = SharedHashMap::create_or_attach(dir.file("set.bin"), 8, SharedHashMap::Form::KeysOnly);
  ASSERT_TRUE(set);
  EXPECT_EQ(got(set->insert(0, nullptr)), Put::Inserted);
  EXPECT_EQ(got(set->insert(0, nullptr)), Put::Updated);
  EXPECT_EQ(set->len(nullptr), 1u);
  EXPECT_TRUE(got(set->contains(0, nullptr)));
  EXPECT_FALSE(got(set->contains(1, nullptr)));

  auto kv = SharedHashMap::create_or_attach(dir.file("kv.bin"), 8, SharedHashMap::Form::KeysAndValues);
  ASSERT_TRUE(kv);
  EXPECT_EQ(got(kv->insert_value(5, 1, nullptr)), Put::Inserted);
  EXPECT_EQ(got(kv->insert_value(5, 2, nullptr)), Put::Updated);
  EXPECT_EQ(got(kv->get(5, nullptr)), std::optional<uint64_t>(2));
  EXPECT_EQ(got(kv->get(6, nullptr)), std::nullopt);
  for (uint64_t k = 10; k < 17; ++k) ASSERT_EQ(got(kv->insert_value(k, k, nullptr)), Put::Inserted);
  EXPECT_EQ(kv->insert_value(99, 1, nullptr).error(), kFull);

  // Each form refuses the other's file.
  auto as_kv = SharedHashMap::open(dir.file("set.bin"), 8, SharedHashMap::Form::KeysAndValues);
  ASSERT_FALSE(as_kv);
  EXPECT_EQ(as_kv.error(), kLayout);
  auto as_set = SharedHashMap::create_or_attach(dir.file("kv.bin"), 8, SharedHashMap::Form::KeysOnly);
  ASSERT_FALSE(as_set);
  EXPECT_EQ(as_set.error(), kLayout);
}

TEST(SharedHashMapFace, KeysComeInSlotOrder) {
  ScratchDir dir;
  auto set = SharedHashMap::create_or_attach(dir.file("set.bin"), 16, SharedHashMap::Form::KeysOnly);
  ASSERT_TRUE(set);
  std::vector<std::pair<uint64_t, uint64_t>> by_home;
  for (uint64_t k : {7u, 5u, 1000u, 3u}) {
    ASSERT_TRUE(set->insert(k, nullptr));
    by_home.emplace_back(home_of(key_bytes(k, 8), 16), k);
  }
  std::sort(by_home.begin(), by_home.end());
  std::vector<uint64_t> want;
  for (auto& [home, k] : by_home) want.push_back(k);
  // Distinct homes here, so slot order is home order.
  ASSERT_EQ(std::set<uint64_t>({by_home[0].first, by_home[1].first, by_home[2].first, by_home[3].first}).size(), 4u);
  EXPECT_EQ(got(set->keys(nullptr)), want);
}

TEST(SharedHashMapFace, AKeyValueFileIsAMapOfWidthsEightAndEight) {
  ScratchDir dir;
  const std::string path = dir.file("kv.bin");
  auto kv = SharedHashMap::create_or_attach(path, 8, SharedHashMap::Form::KeysAndValues);
  ASSERT_TRUE(kv);
  ASSERT_TRUE(kv->insert_value(0x0102030405060708ull, 42, nullptr));
  auto raw = RawHashMap::open(path, 8, 8, 8);
  ASSERT_TRUE(raw);
  const uint8_t key[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  uint8_t out[8] = {};
  ASSERT_TRUE(got(raw->get(key, 8, out, 8, nullptr)));
  EXPECT_EQ(out[0], 42);
  const uint8_t key2[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t value2[8] = {7, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(raw->insert(key2, value2, nullptr, nullptr));
  EXPECT_EQ(got(kv->get(9, nullptr)), std::optional<uint64_t>(7));
}

TEST(SharedHashMapFace, AFailedCreationWritesOneLine) {
  ScratchDir dir;
  const std::string path = dir.file("no/such/dir/kv.bin");
  ::testing::internal::CaptureStderr();
  auto kv = SharedHashMap::create_or_attach(path, 16, SharedHashMap::Form::KeysAndValues);
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error(), HashMapError::io(IoErrorKind::NotFound));
  EXPECT_EQ(line, "quenzal-cxc: the region at " + path +
                      " (1088 bytes) could not be obtained: No such file or directory (os error 2) (kind NotFound, "
                      "os error 2)\n");
  // A file too short for the count is LayoutMismatch, without a line.
  ASSERT_TRUE(SharedHashMap::create_or_attach(dir.file("small.bin"), 2, SharedHashMap::Form::KeysAndValues));
  ::testing::internal::CaptureStderr();
  auto small = SharedHashMap::create_or_attach(dir.file("small.bin"), 4, SharedHashMap::Form::KeysAndValues);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), kLayout);
}

// ================================================================ dead and stuck holders

// Runs `hold(slot, pid)` in a child that then exits at once, as a writer
// killed inside its hold would.
void die_holding(RawHashMap& m, uint64_t i, const std::function<void(HashMapSlot*, uint32_t)>& hold) {
  const pid_t child = ::fork();
  if (child == 0) {
    hold(slot_of(m, i), static_cast<uint32_t>(::getpid()));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

void store_word(HashMapSlot* s, uint32_t w) { std::atomic_ref<uint32_t>(s->word).store(w); }

enum class Op { Get, Insert, Remove };

void run_op(Map& m, Op op, uint64_t k) {
  const auto start = std::chrono::steady_clock::now();
  switch (op) {
    case Op::Get:
      EXPECT_EQ(m.get(k), std::nullopt);
      break;
    case Op::Insert:
      EXPECT_EQ(got(m.put(k, 3)), Put::Inserted);
      break;
    case Op::Remove:
      EXPECT_FALSE(got(m.remove(k)));
      break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "waited out the bound";
}

class DeadHolder : public ::testing::TestWithParam<Op> {};

// A child claimed the empty home slot of key k (live, no hash) and died.
TEST_P(DeadHolder, AClaimWithoutAHashBecomesATombstone) {
  MapFile f;
  Map m{f.make(8, 8, 8, kLongBound), 8, 8};
  const uint64_t k = 3;
  const uint64_t home = home_of(key_bytes(k, 8), 8);
  die_holding(m.m, home, [](HashMapSlot* s, uint32_t pid) { store_word(s, 1 | pid << 8); });
  run_op(m, GetParam(), k);
  if (GetParam() == Op::Insert) {
    // The tombstone the takeover left was reused.
    EXPECT_EQ(m.get(k), value_bytes(3, 8));
    EXPECT_EQ(m.m.live_count(nullptr), 1u);
    EXPECT_EQ(m.m.tombstone_count(nullptr), 0u);
  } else {
    EXPECT_EQ(state_at(m.m, home), 2u);
    EXPECT_EQ(m.m.live_count(nullptr), 0u);
    EXPECT_EQ(m.m.tombstone_count(nullptr), 1u);
  }
  EXPECT_EQ(slot_of(m.m, home)->word >> 8, 0u);
}

// A child held k's entry with its sequence odd, half through a new value,
// and died: the half-written value is dropped, never served.
TEST_P(DeadHolder, AHalfWrittenEntryBecomesATombstone) {
  MapFile f;
  Map m{f.make(8, 8, 8, kLongBound), 8, 8};
  const uint64_t k = 5;
  ASSERT_TRUE(m.put(k, 1));
  const uint64_t home = home_of(key_bytes(k, 8), 8);
  die_holding(m.m, home, [](HashMapSlot* s, uint32_t pid) {
    store_word(s, 1 | pid << 8);
    std::atomic_ref<uint32_t>(s->sequence).store(s->sequence | 1);
    s->payload[9] ^= 0xFF;
  });
  run_op(m, GetParam(), k);
  EXPECT_EQ(slot_of(m.m, home)->sequence % 2, 0u);
  if (GetParam() != Op::Insert) {
    EXPECT_EQ(state_at(m.m, home), 2u);
    EXPECT_EQ(m.m.live_count(nullptr), 0u);
    EXPECT_EQ(m.m.tombstone_count(nullptr), 1u);
  } else {
    EXPECT_EQ(m.get(k), value_bytes(3, 8));
    EXPECT_EQ(m.m.live_count(nullptr), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, DeadHolder, ::testing::Values(Op::Get, Op::Insert, Op::Remove));

TEST(HashMapHolders, AWholeEntryOfADeadHolderStays) {
  MapFile f;
  Map m{f.make(8, 8, 8), 8, 8};
  ASSERT_TRUE(m.put(5, 1));
  const uint64_t home = home_of(key_bytes(5, 8), 8);
  die_holding(m.m, home, [](HashMapSlot* s, uint32_t pid) { store_word(s, 1 | pid << 8); });
  // A writer of the key waits on the holder, takes the slot over, and
  // finds the entry whole.
  std::vector<uint8_t> old;
  EXPECT_EQ(got(m.put(5, 2, &old)), Put::Updated);
  EXPECT_EQ(old, value_bytes(1, 8));
  EXPECT_EQ(m.m.live_count(nullptr), 1u);
}

TEST(HashMapHolders, CountsLeftBehindByADeadHolderAreRecounted) {
  MapFile f;
  Map m{f.make(8, 8, 8), 8, 8};
  ASSERT_TRUE(m.put(1, 1));
  const uint64_t k = keys_at_home((home_of(key_bytes(1, 8), 8) + 3) % 8, 8, 8, 1)[0];
  const uint64_t home = home_of(key_bytes(k, 8), 8);
  // Died after counting its claim, before publishing its hash.
  die_holding(m.m, home, [&](HashMapSlot* s, uint32_t pid) {
    store_word(s, 1 | pid << 8);
    std::atomic_ref<uint64_t>(header_of(m.m)->live).fetch_add(1);
  });
  EXPECT_EQ(m.m.live_word(), 2u);
  EXPECT_EQ(m.get(k), std::nullopt);
  EXPECT_EQ(header_of(m.m)->counts_unsure, 0u);
  EXPECT_EQ(m.m.live_count(nullptr), 1u);
  EXPECT_EQ(m.m.tombstone_count(nullptr), 1u);
}

TEST(HashMapHolders, ALiveHolderPastTheBoundIsTimedOut) {
  MapFile f;
  Map m{f.make(8, 8, 8, kShortBound), 8, 8};
  const uint64_t k = 3;
  const uint64_t home = home_of(key_bytes(k, 8), 8);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    store_word(slot_of(m.m, home), 1 | static_cast<uint32_t>(::getpid()) << 8);
    char c;
    (void)::read(go[0], &c, 1);  // holds until the parent closes the pipe
    ::_exit(0);
  }
  ::close(go[0]);
  while ((std::atomic_ref<uint32_t>(slot_of(m.m, home)->word).load() >> 8) == 0) qz::testing::idle_for_peer();
  auto key = key_bytes(k, 8);
  auto value = value_bytes(1, 8);
  uint8_t out[8];
  EXPECT_EQ(m.m.get(key.data(), 8, out, 8, nullptr).error(), kTimedOut);
  EXPECT_EQ(m.m.insert(key.data(), value.data(), out, nullptr).error(), kTimedOut);
  EXPECT_EQ(m.m.remove(key.data(), 8, out, 8, nullptr).error(), kTimedOut);
  EXPECT_EQ(m.m.clear(nullptr).error(), kTimedOut);
  EXPECT_EQ(printed_form(kTimedOut), "IoError(TimedOut)");
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The holder is gone now: the same calls go through.
  EXPECT_EQ(got(m.put(k, 1)), Put::Inserted);
}

TEST(HashMapHolders, AnOddSequenceWithNoHolderIsTimedOut) {
  MapFile f;
  Map m{f.make(8, 8, 8, kShortBound), 8, 8};
  ASSERT_TRUE(m.put(2, 2));
  const uint64_t home = home_of(key_bytes(2, 8), 8);
  slot_of(m.m, home)->sequence |= 1;
  auto key = key_bytes(2, 8);
  uint8_t out[8];
  EXPECT_EQ(m.m.get(key.data(), 8, out, 8, nullptr).error(), kTimedOut);
}

// ================================================================ threads and processes

// Values carry their key and a checksum, so a torn or foreign value shows.
std::vector<uint8_t> stamped(uint64_t key, uint64_t serial, uint32_t vw) {
  std::vector<uint8_t> v(vw);
  uint64_t sum = key * 0x9E3779B97F4A7C15ULL ^ serial;
  std::memcpy(v.data(), &key, 8);
  std::memcpy(v.data() + 8, &serial, 8);
  for (uint32_t i = 16; i + 8 <= vw; i += 8) {
    sum = sum * 6364136223846793005ULL + 1442695040888963407ULL;
    std::memcpy(v.data() + i, &sum, 8);
  }
  return v;
}

bool whole(uint64_t key, const uint8_t* v, uint32_t vw) {
  uint64_t k, serial;
  std::memcpy(&k, v, 8);
  std::memcpy(&serial, v + 8, 8);
  return k == key && std::memcmp(v, stamped(key, serial, vw).data(), vw) == 0;
}

// Live slots hold distinct keys, and the counts equal the slot states;
// with `stamped_values`, every value is whole (see stamped).
void expect_at_rest(Map& m, bool stamped_values = true) {
  std::set<std::vector<uint8_t>> keys;
  uint64_t live = 0, tombs = 0;
  for (uint64_t i = 0; i < m.m.slot_count(); ++i) {
    HashMapSlot* s = slot_of(m.m, i);
    EXPECT_EQ(s->word >> 8, 0u) << "slot " << i << " still held";
    EXPECT_EQ(s->sequence % 2, 0u);
    const uint32_t state = s->word & 0xFF;
    if (state == 1) {
      ++live;
      EXPECT_NE(s->hash, 0u);
      EXPECT_TRUE(keys.insert(std::vector<uint8_t>(s->payload, s->payload + m.kw)).second) << "a key twice";
      uint64_t k;
      std::memcpy(&k, s->payload, 8);
      if (stamped_values) {
        EXPECT_TRUE(whole(k, s->payload + m.kw, m.vw)) << "slot " << i;
      }
    }
    tombs += state == 2;
  }
  EXPECT_EQ(m.m.live_count(nullptr), live);
  EXPECT_EQ(m.m.tombstone_count(nullptr), tombs);
}

// A worker's loop over hot keys: insert, update, remove and compare, with
// every value read checked whole. Answers false at the first bad read.
bool churn(Map& m, uint64_t seed, uint64_t rounds, uint64_t hot, bool clears) {
  std::mt19937_64 rng(seed);
  uint8_t out[48];
  for (uint64_t r = 0; r < rounds; ++r) {
    const uint64_t k = rng() % hot;
    auto key = key_bytes(k, 8);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto v = stamped(k, rng(), m.vw);
        if (!m.m.insert(key.data(), v.data(), out, nullptr)) {
          if (m.m.insert(key.data(), v.data(), out, nullptr).error() != kFull) return false;
        }
        break;
      }
      case 3:
      case 4: {
        auto got = m.m.remove(key.data(), 8, out, m.vw, nullptr);
        if (!got || (*got && !whole(k, out, m.vw))) return false;
        break;
      }
      case 5:
        if (clears && rng() % 64 == 0) {
          if (!m.m.clear(nullptr)) return false;
          break;
        }
        [[fallthrough]];
      default: {
        auto got = m.m.get(key.data(), 8, out, m.vw, nullptr);
        if (!got || (*got && !whole(k, out, m.vw))) return false;
      }
    }
  }
  return true;
}

TEST(HashMapConcurrency, ThreadsInProcessesKeepEveryEntryWhole) {
  MapFile f;
  Map m{f.make(2048, 8, 24), 8, 24};
  const int ok = testing::run_forked(4, [&](int p) {
    Map mine{std::move(RawHashMap::open(f.path, 2048, 8, 24).value()), 8, 24};
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (!churn(mine, p * 16 + t, 4000, 1000, true)) good = false;
      });
    for (auto& t : threads) t.join();
    return good.load();
  });
  EXPECT_EQ(ok, 4);
  expect_at_rest(m);
}

TEST(HashMapConcurrency, CompareExchangeCountersEndExact) {
  MapFile f;
  Map m{f.make(64, 8, 8), 8, 8};
  constexpr uint64_t kCounters = 4;
  constexpr uint64_t kEach = 500;
  for (uint64_t c = 0; c < kCounters; ++c) {
    auto key = key_bytes(c, 8);
    const uint64_t zero = 0;
    ASSERT_TRUE(m.m.insert(key.data(), reinterpret_cast<const uint8_t*>(&zero), nullptr, nullptr));
  }
  const int ok = testing::run_forked(4, [&](int) {
    Map mine{std::move(RawHashMap::open(f.path, 64, 8, 8).value()), 8, 8};
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (uint64_t c = 0; c < kCounters; ++c) {
          auto key = key_bytes(c, 8);
          for (uint64_t i = 0; i < kEach; ++i) {
            uint64_t seen = 0;
            for (;;) {
              uint64_t now = seen + 1;
              uint64_t found = 0;
              auto r = mine.m.compare_exchange(key.data(), 8, reinterpret_cast<uint8_t*>(&seen), 8,
                                               reinterpret_cast<uint8_t*>(&now), 8,
                                               reinterpret_cast<uint8_t*>(&found), 8, nullptr);
              if (!r) {
                good = false;
                return;
              }
              if (r->swapped) break;
              seen = found;
            }
          }
        }
      });
    for (auto& t : threads) t.join();
    return good.load();
  });
  EXPECT_EQ(ok, 4);
  for (uint64_t c = 0; c < kCounters; ++c) {
    auto v = m.get(c);
    ASSERT_TRUE(v);
    uint64_t n;
    std::memcpy(&n, v->data(), 8);
    EXPECT_EQ(n, 16 * kEach);
  }
}

TEST(HashMapConcurrency, KilledWritersLeaveWholeValuesAndTrueCounts) {
  MapFile f;
  Map m{f.make(256, 8, 24), 8, 24};
  constexpr uint64_t kHot = 40;
  std::mt19937_64 rng(7);
  // A reader in its own process checks every value it meets, all along.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    Map mine{std::move(RawHashMap::open(f.path, 256, 8, 24).value()), 8, 24};
    uint8_t out[24];
    char c;
    for (uint64_t r = 0;; ++r) {
      if (::read(stop[0], &c, 1) == 0) ::_exit(0);
      auto key = key_bytes(r % kHot, 8);
      auto got = mine.m.get(key.data(), 8, out, 24, nullptr);
      if (!got || (*got && !whole(r % kHot, out, 24))) ::_exit(1);
    }
  }
  ::close(stop[0]);
  testing::SharedBlock<std::atomic<uint64_t>> rounds;
  for (int kill = 0; kill < 50; ++kill) {
    const uint64_t before = rounds->load();
    const pid_t writer = ::fork();
    if (writer == 0) {
      Map mine{std::move(RawHashMap::open(f.path, 256, 8, 24).value()), 8, 24};
      for (uint64_t seed = static_cast<uint64_t>(::getpid());; ++seed) {
        churn(mine, seed, 64, kHot, false);
        rounds->fetch_add(1);
      }
    }
    // Killed somewhere inside its churn, once it is under way.
    while (rounds->load() == before) qz::testing::idle_for_peer();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
  }
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Every key looked up once (which takes over what the killed left held),
  // then the count equals the keys found.
  uint64_t found = 0;
  for (uint64_t k = 0; k < kHot; ++k) {
    auto v = m.get(k);
    if (v) {
      EXPECT_TRUE(whole(k, v->data(), 24));
      ++found;
    }
  }
  EXPECT_EQ(m.m.live_count(nullptr), found);
}

// ================================================================ killed clearers

// The step of a clear the child below is killed at (1 for the first slot
// it holds), and how many steps it has made.
int g_clear_steps_left = 0;
void die_at_the_step() {
  if (--g_clear_steps_left == 0) ::_exit(0);
}

// Forks a child that clears the map and is killed (exits at once) at the
// clear's `step`; answers false when the clear ended before that step.
bool clear_killed_at(const std::string& path, uint64_t n, uint32_t kw, uint32_t vw, int step) {
  const pid_t child = ::fork();
  if (child == 0) {
    g_clear_steps_left = step;
    hash_map_testing::set_clear_hook(&die_at_the_step);
    auto m = RawHashMap::create_or_attach(path, n, kw, vw, kLongBound);
    if (m) (void)m->clear(nullptr);
    ::_exit(9);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the clearer did not exit";
    return false;
  }
  return WEXITSTATUS(status) == 0;
}

uint32_t holder_at(RawHashMap& m, uint64_t i) {
  return std::atomic_ref<uint32_t>(slot_of(m, i)->word).load(std::memory_order_acquire) >> 8;
}

// Keys in probe runs that collide, one of them wrapping past the last slot,
// and a tombstone inside a run; a clearer is killed at each step of its
// clear in turn. Whatever step it died at, every key is afterwards found
// or not, and one found is where an insert finds it: no key lies behind an
// emptied slot of its probe, to be stored a second time.
TEST(HashMapHolders, AClearerKilledAtAnyStepLeavesEveryKeyOnce) {
  constexpr uint64_t n = 16;
  std::vector<uint64_t> keys;
  for (uint64_t home : {14u, 2u, 8u})
    for (uint64_t k : keys_at_home(home, n, 8, 3)) keys.push_back(k);
  int step = 1;
  for (;; ++step) {
    MapFile f;
    Map m{f.make(n, 8, 8), 8, 8};
    for (uint64_t k : keys) ASSERT_EQ(got(m.put(k, 1)), Put::Inserted);
    ASSERT_TRUE(got(m.remove(keys[4])));  // a tombstone between two keys of home 2
    ASSERT_EQ(m.m.tombstone_count(nullptr), 1u);
    if (!clear_killed_at(f.path, n, 8, 8, step)) break;
    std::vector<bool> found;
    for (uint64_t k : keys) found.push_back(m.get(k).has_value());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(got(m.put(keys[i], 2)), found[i] ? Put::Updated : Put::Inserted)
          << "key " << keys[i] << ", step " << step;
    }
    expect_at_rest(m, false);
    EXPECT_EQ(m.m.live_count(nullptr), keys.size()) << "step " << step;
  }
  // Past the last step the clear ends whole: every slot held, each entry
  // turned, every slot emptied.
  EXPECT_GT(step, static_cast<int>(2 * n));
}

// A clearer killed inside clear holds every slot it had reached. The next
// caller that finds one of them takes back all of them at once: none is
// left for a recount, which another holder (here a live process taking one
// over) may hold up past its bound.
TEST(HashMapHolders, ADeadClearersSlotsAreTakenBackInOnePass) {
  constexpr uint64_t n = 1024;
  MapFile f;
  Map m{f.make(n, 8, 8, kShortBound), 8, 8};
  for (uint64_t k = 0; k < n / 2; ++k) ASSERT_TRUE(m.put(k, 1));
  ASSERT_TRUE(clear_killed_at(f.path, n, 8, 8, static_cast<int>(3 * n / 4)));
  const uint32_t dead = holder_at(m.m, 0);
  ASSERT_NE(dead, 0u);
  ASSERT_EQ(holder_at(m.m, 3 * n / 4 - 1), dead);
  // A live process has taken slot 0 over from the dead clearer and holds it
  // until told to give it back.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t live = ::fork();
  if (live == 0) {
    ::close(go[1]);
    std::atomic_ref<uint32_t> word(slot_of(m.m, 0)->word);
    const uint32_t state = word.load() & 0xFF;
    word.store(state | static_cast<uint32_t>(::getpid()) << 8);
    char c;
    (void)::read(go[0], &c, 1);
    word.store(state);
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_TRUE(qz::testing::wait_till([&] { return holder_at(m.m, 0) == static_cast<uint32_t>(live); }));
  // An insert whose home slot the dead clearer holds: it goes in, and its
  // recount gives up at slot 0 after the short bound.
  const uint64_t k = keys_at_home(n / 2, n, 8, 1, n)[0];
  EXPECT_EQ(got(m.put(k, 1)), Put::Inserted);
  uint64_t left = 0;
  for (uint64_t i = 0; i < n; ++i) left += holder_at(m.m, i) == dead;
  EXPECT_EQ(left, 0u) << "slots still held by the dead clearer";
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  expect_at_rest(m, false);
}

TEST(HashMapConcurrency, KeyCollectionSeesEachInsertedKeyOnce) {
  ScratchDir dir;
  const std::string path = dir.file("set.bin");
  auto set = SharedHashMap::create_or_attach(path, 1024, SharedHashMap::Form::KeysOnly);
  ASSERT_TRUE(set);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t k = 0; k < 600; ++k) ASSERT_TRUE(set->insert(k * 7919, nullptr));
    done = true;
  });
  bool good = true;
  while (!done) {
    auto keys = set->keys(nullptr);
    ASSERT_TRUE(keys);
    std::set<uint64_t> seen(keys->begin(), keys->end());
    good = good && seen.size() == keys->size();
    for (uint64_t k : *keys) good = good && k % 7919 == 0 && k / 7919 < 600;
  }
  writer.join();
  EXPECT_TRUE(good);
  EXPECT_EQ(set->keys(nullptr)->size(), 600u);
}

}  // namespace
}  // namespace qz
