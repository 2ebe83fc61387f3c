// The B-tree engine: its algorithms against a model, its edge cases, its
// attach checks, damaged files, and writers and readers in threads and
// processes, writers killed mid-write included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/btree/raw_btree.h"
#include "shared/btree/tree.h"
#include "shared/btree/tree_nodes.h"
#include "test_support.h"

namespace qz::btree {
namespace {

using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using Bytes = std::vector<uint8_t>;

// Passed as the wait bound of the tree in ALiveWriterPastTheBoundTimesOutOthers, where a blocked
// writer and a blocked reader must each give up. The other trees are opened with
// kDefaultWaitBoundNs, so a slow machine does not turn their waits into timeouts.
constexpr uint64_t kShortBound = 30'000'000;  // 30 ms: waits the tests watch expire

// ---------------------------------------------------------------- geometry

struct Geometry {
  const char* name;
  // Picks the engine entry point in open_tree as well as the key encoding in key_of and key_back,
  // so the three must agree on what an order means.
  KeyOrder order;
  uint64_t key_size;
  uint64_t value_size;
};

constexpr Geometry kBytes8{"bytes8", KeyOrder::Bytes, 8, 16};
constexpr Geometry kOddBytes{"bytes3", KeyOrder::Bytes, 3, 5};  // unaligned keys and values
constexpr Geometry kU64{"u64", KeyOrder::U64, 8, 24};

// Key k of a geometry: big-endian over the width for byte keys (so byte order
// is integer order), little-endian u64 for U64.
Bytes key_of(const Geometry& g, uint64_t k) {
  // Starting from zeros matters for a key wider than 8 bytes: the loop writes just the low 8 and
  // the leading bytes stay 0, which keeps byte order equal to integer order.
  Bytes out(g.key_size, 0);
  if (g.order == KeyOrder::U64) {
    // Copies a fixed 8 bytes, so a U64 geometry must have key_size 8.
    std::memcpy(out.data(), &k, 8);
  } else {
    // Fills from the last byte backwards: with a width of 3, 0x010203 becomes 01 02 03. The i < 8
    // limit keeps the shift below 64. Bits above the width are dropped, so a test on 3-byte keys
    // must stay below 2^24 or two integers would share a key.
    for (uint64_t i = 0; i < g.key_size && i < 8; ++i) out[g.key_size - 1 - i] = static_cast<uint8_t>(k >> (8 * i));
  }
  return out;
}

// The inverse of key_of for integers that fit the width. Tests use it to turn keys read from the
// engine, or straight from a node, back into numbers they can compare.
uint64_t key_back(const Geometry& g, const uint8_t* p) {
  uint64_t k = 0;
  if (g.order == KeyOrder::U64) {
    std::memcpy(&k, p, 8);
  } else {
    // Widening the byte to uint64_t before the shift is needed: a plain int could not be shifted
    // by up to 56 bits.
    for (uint64_t i = 0; i < g.key_size && i < 8; ++i) k |= uint64_t{p[g.key_size - 1 - i]} << (8 * i);
  }
  return k;
}

// Spreads a change in a few input bits over the whole word by xor-shifts around a multiplication
// that wraps modulo 2^64. It is deterministic, so any process can rebuild the bytes another one
// wrote. It maps 0 to 0, which is why value_of adds 1 at each byte.
uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// The value a writer stores for key k at generation gen: every byte derived
// from both. From 16 bytes on it opens with k ^ mix(gen) and gen, so a reader
// can tell a value no writer stored (a torn one included) without knowing gen.
Bytes value_of(const Geometry& g, uint64_t k, uint64_t gen) {
  Bytes out(g.value_size);
  uint64_t x = (k * 0x9E3779B97F4A7C15ull) ^ (gen * 0xC2B2AE3D27D4EB4Full);
  for (auto& b : out) {
    // Each byte comes from the state left by the one before, and the top 8 bits are taken. Two
    // writes of the same key under different generations therefore differ throughout the value, so
    // a mix of the two shows up in a comparison.
    x = mix(x + 1);
    b = static_cast<uint8_t>(x >> 56);
  }
  // Narrower values, such as the 5 bytes of kOddBytes, have no room for the two words and stay
  // purely derived. They can be compared when the generation is known, but stored_for cannot be
  // used on them.
  if (g.value_size >= 16) {
    const uint64_t head = k ^ mix(gen);
    std::memcpy(out.data(), &head, 8);
    std::memcpy(out.data() + 8, &gen, 8);
  }
  return out;
}

// A value some writer stored for k.
bool stored_for(const Geometry& g, uint64_t k, const uint8_t* v) {
  uint64_t gen;
  std::memcpy(&gen, v + 8, 8);
  return gen != 0 && Bytes(v, v + g.value_size) == value_of(g, k, gen);
}

Result<BTree, TreeError> open_tree(const std::string& path, const Geometry& g, uint64_t capacity,
                                   uint64_t bound_ns = kDefaultWaitBoundNs) {
  // The U64 path passes no widths: kU64 states 8 and 24 for the helpers here, and they have to
  // match what the engine uses for this kind of tree.
  if (g.order == KeyOrder::U64) return BTree::create_or_attach_u64(path, capacity, bound_ns);
  return BTree::create_or_attach_bytes(path, capacity, g.key_size, g.value_size, 0, bound_ns);
}

// For tests that cannot go on without a tree. A failed open is recorded as a test failure with the
// printed error; value() is meant for the success case, so use open_tree where an error is the
// expected answer.
BTree must_open(const std::string& path, const Geometry& g, uint64_t capacity, uint64_t bound_ns = kDefaultWaitBoundNs) {
  auto t = open_tree(path, g, capacity, bound_ns);
  if (!t) ADD_FAILURE() << "open: " << printed_form(t.error());
  return std::move(t).value();
}

// A tree with the conveniences of the tests.
struct Map {
  BTree tree;
  Geometry g;

  // Stores value_of(g, k, gen), so a later comparison needs just k and gen. The old value is
  // filled on any success, an insertion of a new key included, and so has meaning only when the
  // answer is Put::Replaced. On an error old is left alone.
  Result<Put, TreeError> put(uint64_t k, uint64_t gen, Bytes* old = nullptr) {
    const Bytes key = key_of(g, k), value = value_of(g, k, gen);
    // One byte more than the value, so the buffer is never empty and data() points at real storage
    // even for a width of 0. The extra byte is cut off before the value is handed out.
    Bytes scratch(g.value_size + 1);
    auto r = tree.insert(key.data(), value.data(), old ? scratch.data() : nullptr);
    if (r && old) *old = Bytes(scratch.begin(), scratch.end() - 1);
    return r;
  }
  // Absent and failed both come back as nullopt, but a failure also marks the test as failed, so
  // an expected nullopt cannot hide an engine error.
  std::optional<Bytes> get(uint64_t k) {
    const Bytes key = key_of(g, k);
    Bytes out(g.value_size + 1);
    auto r = tree.get(key.data(), out.data());
    EXPECT_TRUE(r) << printed_form(r.error());
    if (!r || !r.value()) return std::nullopt;
    out.pop_back();
    return out;
  }
  // Returns whether the key was there. As with put, out is filled on any success, so it means
  // something only when the answer is true.
  Result<bool, TreeError> del(uint64_t k, Bytes* out = nullptr) {
    const Bytes key = key_of(g, k);
    Bytes scratch(g.value_size + 1);
    auto r = tree.remove(key.data(), scratch.data());
    if (r && out) *out = Bytes(scratch.begin(), scratch.end() - 1);
    return r;
  }
  // (key, value) of the first or last entry.
  std::optional<std::pair<uint64_t, Bytes>> end(bool first) {
    Bytes k(g.key_size), v(g.value_size + 1);
    auto r = first ? tree.first(k.data(), v.data()) : tree.last(k.data(), v.data());
    EXPECT_TRUE(r) << printed_form(r.error());
    if (!r || !r.value()) return std::nullopt;
    v.pop_back();
    return std::make_pair(key_back(g, k.data()), v);
  }
  // Every entry, in order, through range.
  std::vector<std::pair<uint64_t, Bytes>> all(uint64_t limit = ~uint64_t{0}) {
    std::vector<uint8_t> records;
    auto r = tree.range({}, {}, limit, records);
    EXPECT_TRUE(r) << printed_form(r.error());
    std::vector<std::pair<uint64_t, Bytes>> out;
    const uint64_t step = g.key_size + g.value_size;
    // Testing r in the loop condition keeps a failed range from being unpacked; the result is then
    // empty and the test already marked as failed.
    for (uint64_t at = 0; r && at < records.size(); at += step) {
      out.emplace_back(key_back(g, records.data() + at),
                       Bytes(records.begin() + at + g.key_size, records.begin() + at + step));
    }
    return out;
  }
  // An error from the check itself fails the test and gives a default report. A check that ran and
  // found damage is not an error: it comes back with passed false, for the caller to judge.
  CheckReport check() {
    auto r = tree.check();
    EXPECT_TRUE(r);
    return r ? r.value() : CheckReport{};
  }
};

Map make_map(const ScratchDir& dir, const Geometry& g, uint64_t capacity, const std::string& name = "tree",
             uint64_t bound_ns = kDefaultWaitBoundNs) {
  return Map{must_open(dir.file(name), g, capacity, bound_ns), g};
}

// The file seen through a mapping of its own: header and node words, for
// tests that look at or damage what the engine keeps.
class Poke {
 public:
  explicit Poke(const std::string& path, const Geometry& g) : shape_(*NodeShape::of(g.key_size, g.value_size)) {
    fd_ = ::open(path.c_str(), O_RDWR);
    struct stat st {};
    ::fstat(fd_, &st);
    // The length is fixed when the object is made and the mapping covers the file as it was then,
    // so the file must not be cut shorter while a Poke is in use.
    len_ = static_cast<size_t>(st.st_size);
    base_ = static_cast<uint8_t*>(::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~Poke() {
    ::munmap(base_, len_);
    ::close(fd_);
  }
  TreeHeader* h() const { return reinterpret_cast<TreeHeader*>(base_); }
  // Nodes follow the header back to back, so node i starts at kHeaderSize + i × node_size; for
  // kU64 the step is 552 bytes. The index is widened before multiplying so the product cannot wrap
  // at 32 bits. There is no range check.
  uint8_t* node(uint32_t i) const { return base_ + kHeaderSize + uint64_t{i} * shape_.node_size; }
  // The key count is the first 16 bits of a node. It returns a reference, so tests can read it or
  // overwrite it to damage the node.
  uint16_t& count(uint32_t i) const { return *reinterpret_cast<uint16_t*>(node(i)); }
  // Children are 4-byte node indexes, not pointers, which is what lets processes map the file at
  // different addresses. A node with n keys has n + 1 of them, j running from 0 to n.
  uint32_t& child(uint32_t i, uint32_t j) const {
    return *reinterpret_cast<uint32_t*>(node(i) + shape_.child_offset + 4 * j);
  }
  bool leaf(uint32_t i) const { return node(i)[2] != 0; }
  // The free list's length, walked at most `bound` steps.
  uint64_t free_nodes(uint64_t bound = 1 << 20) const {
    uint64_t n = 0;
    for (uint32_t i = h()->free_head; i != kNoNode && n < bound; i = child(i, 0)) ++n;
    return n;
  }
  // An atomic load, because the engine may change the word from another thread or process. An even
  // value means no write is inside; an odd one means a write is under way or was cut short.
  uint64_t version() const { return std::atomic_ref<uint64_t>(h()->version).load(); }

 private:
  NodeShape shape_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t len_ = 0;
};

// ---------------------------------------------------------------- shapes

TEST(BTreeShape, NodeLayoutFollowsTheWidths) {
  const NodeShape map = *NodeShape::of(8, 24);
  EXPECT_EQ(map.child_offset, 128u);
  EXPECT_EQ(map.value_offset, 192u);
  EXPECT_EQ(map.node_size, 552u);
  const NodeShape odd = *NodeShape::of(3, 5);
  EXPECT_EQ(odd.child_offset, 56u);  // 8 + 45 raised to 4
  EXPECT_EQ(odd.node_size, 200u);    // 120 + 75 raised to 8
  // A key width of 0 and any width of 2^32 are refused, while the largest capacity is accepted and
  // one node more is answered with a message.
  EXPECT_FALSE(NodeShape::of(0, 1));
  EXPECT_FALSE(NodeShape::of(1ull << 32, 1));
  EXPECT_FALSE(NodeShape::of(1, 1ull << 32));
  EXPECT_EQ(refuse_capacity(kMaxNodes), std::nullopt);
  EXPECT_EQ(refuse_capacity(kMaxNodes + 1), Refusal::value("a map holds at most 4294967294 nodes"));
}

// ---------------------------------------------------------------- edge cases

class BTreeEdges : public ::testing::TestWithParam<Geometry> {};

// Runs every read on a tree without a root, then shows that removing an absent key still passes
// through the write protocol.
TEST_P(BTreeEdges, EmptyTreeAnswersNothingAndRemoveStillStepsTheVersion) {
  ScratchDir dir;
  Map m = make_map(dir, GetParam(), 4);
  EXPECT_EQ(m.get(7), std::nullopt);
  EXPECT_EQ(m.end(true), std::nullopt);
  EXPECT_EQ(m.end(false), std::nullopt);
  EXPECT_TRUE(m.all().empty());
  Poke poke(dir.file("tree"), GetParam());
  const uint64_t before = poke.version();
  auto r = m.del(7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value());
  // A write steps the version once on the way in, to odd, and once on the way out, to even. That
  // makes 2 even when nothing was found to remove.
  EXPECT_EQ(poke.version(), before + 2);
  EXPECT_EQ(poke.h()->root, kNoNode);
}

TEST_P(BTreeEdges, SmallPoolsFillAsTheirNodesAllow) {
  // One node holds 15 entries; two hold no more (growing needs a new root and
  // a split-off half at once); three take the 16th.
  for (uint64_t capacity : {1, 2, 3}) {
    SCOPED_TRACE(capacity);
    ScratchDir dir;
    Map m = make_map(dir, GetParam(), capacity);
    // The even keys 0 to 28 fill one leaf exactly, so the next insertion, of 100, has to split it.
    for (uint64_t k = 0; k < 15; ++k) ASSERT_TRUE(m.put(k * 2, 1));
    Poke poke(dir.file("tree"), GetParam());
    const uint32_t high_water = poke.h()->high_water;
    auto r = m.put(100, 1);
    if (capacity < 3) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TreeError(TreeError::Full));
      // Nothing moved: the failed root split gave its new root back.
      EXPECT_EQ(m.tree.entries(), 15u);
      EXPECT_EQ(poke.h()->high_water, high_water);
      // Accounts for each node ever handed out: it is either reachable from the root or on the
      // free list. A node taken for the split and then forgotten would break the sum.
      EXPECT_EQ(poke.free_nodes() + m.check().reachable, poke.h()->high_water);
      EXPECT_EQ(m.get(100), std::nullopt);
      EXPECT_TRUE(m.check().passed);
    } else {
      ASSERT_TRUE(r);
      const uint32_t root = poke.h()->root;
      // The split lifts the eighth key, 14, into the new root. The seven keys 0 to 12 stay on the
      // left, 16 to 28 move to the right, and 100 joins them to make 8.
      EXPECT_EQ(poke.count(root), 1);
      EXPECT_EQ(poke.count(poke.child(root, 0)), 7);
      EXPECT_EQ(poke.count(poke.child(root, 1)), 8);
      EXPECT_EQ(m.tree.entries(), 16u);
    }
  }
}

TEST_P(BTreeEdges, SixteenthKeySplitsTheRootLeafAtItsEighthKey) {
  ScratchDir dir;
  Map m = make_map(dir, GetParam(), 8);
  // The keys 10 to 150 fill the leaf, and the eighth of them is 80. Inserting 5 then splits 7 and
  // 7 around it, and 5 brings the lower leaf to 8.
  for (uint64_t k = 1; k <= 15; ++k) ASSERT_TRUE(m.put(k * 10, 1));
  ASSERT_TRUE(m.put(5, 1));  // joins the lower leaf
  Poke poke(dir.file("tree"), GetParam());
  const uint32_t root = poke.h()->root;
  ASSERT_EQ(poke.count(root), 1);
  EXPECT_FALSE(poke.leaf(root));
  const uint8_t* lifted = poke.node(root) + NodeShape::kKeyOffset;
  EXPECT_EQ(key_back(GetParam(), lifted), 80u);
  EXPECT_EQ(poke.count(poke.child(root, 0)), 8);
  EXPECT_EQ(poke.count(poke.child(root, 1)), 7);
}

TEST_P(BTreeEdges, ReplacingAnswersTheOldValueAndKeepsTheCount) {
  ScratchDir dir;
  Map m = make_map(dir, GetParam(), 16);
  for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(m.put(k, 1));
  // Key 7 of a 40-key tree sits in an internal node; 0 and 39 in leaves.
  for (uint64_t k : {0, 7, 39}) {
    Bytes old;
    auto r = m.put(k, 2, &old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), Put::Replaced);
    EXPECT_EQ(old, value_of(GetParam(), k, 1));
    EXPECT_EQ(m.get(k), value_of(GetParam(), k, 2));
  }
  EXPECT_EQ(m.tree.entries(), 40u);
}

TEST_P(BTreeEdges, RemovingEverythingFreesEveryNodeForReuse) {
  ScratchDir dir;
  Map m = make_map(dir, GetParam(), 64);
  std::vector<uint64_t> keys(300);
  // 37 and 300 have no common factor, so this visits each key from 0 to 299 once, in a scattered
  // order. Both the splits and the merges then happen all over the tree instead of at one edge.
  for (uint64_t i = 0; i < keys.size(); ++i) keys[i] = (i * 37) % 300;
  for (uint64_t k : keys) ASSERT_TRUE(m.put(k, 1));
  Poke poke(dir.file("tree"), GetParam());
  const uint32_t high_water = poke.h()->high_water;
  for (uint64_t k : keys) {
    Bytes out;
    auto r = m.del(k, &out);
    ASSERT_TRUE(r && r.value()) << k;
    EXPECT_EQ(out, value_of(GetParam(), k, 1));
  }
  EXPECT_EQ(poke.h()->root, kNoNode);
  EXPECT_EQ(m.tree.entries(), 0u);
  // With the tree empty, each node below the high-water mark must be on the free list. A smaller
  // number would mean that a merge or the shrinking of the root lost a node.
  EXPECT_EQ(poke.free_nodes(), high_water);
  for (uint64_t k : keys) ASSERT_TRUE(m.put(k, 2));
  EXPECT_EQ(poke.h()->high_water, high_water);  // the freed nodes, before new ones
  EXPECT_TRUE(m.check().passed);
}

// Fills a one-node pool, clears it and fills it again. Unlike removal, which puts nodes on the
// free list, clear takes the high-water mark back to 0.
TEST_P(BTreeEdges, ClearEmptiesAFullPool) {
  ScratchDir dir;
  Map m = make_map(dir, GetParam(), 1);
  for (uint64_t k = 0; k < 15; ++k) ASSERT_TRUE(m.put(k, 1));
  ASSERT_FALSE(m.put(99, 1));
  ASSERT_TRUE(m.tree.clear());
  EXPECT_EQ(m.tree.high_water(), 0u);
  EXPECT_EQ(m.tree.entries(), 0u);
  ASSERT_TRUE(m.put(200, 1));
  EXPECT_EQ(m.tree.high_water(), 1u);
  // Together with key 200 these 14 make 15 entries, the most one node holds, so the cleared pool
  // gives back its full room.
  for (uint64_t k = 0; k < 14; ++k) ASSERT_TRUE(m.put(k, 1));
  EXPECT_EQ(m.get(3), value_of(GetParam(), 3, 1));
}

INSTANTIATE_TEST_SUITE_P(Geometries, BTreeEdges, ::testing::Values(kBytes8, kOddBytes, kU64),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BTreeOrder, KeysCompareAsUnsignedBytes) {
  ScratchDir dir;
  const Geometry g{"bytes2", KeyOrder::Bytes, 2, 1};
  BTree t = must_open(dir.file("tree"), g, 4);
  // Chosen to tell wrong orders apart: comparing signed bytes would put 80 00 first, and reading
  // the keys as little-endian integers would put 02 00 before 01 FF.
  const std::vector<Bytes> keys = {{0x80, 0x00}, {0x01, 0xFF}, {0x7F, 0xFF}, {0x02, 0x00}};
  const uint8_t v = 1;
  for (const Bytes& k : keys) ASSERT_TRUE(t.insert(k.data(), &v, nullptr));
  std::vector<uint8_t> records;
  ASSERT_TRUE(t.range({}, {}, 10, records));
  EXPECT_EQ(records, (std::vector<uint8_t>{0x01, 0xFF, 1, 0x02, 0x00, 1, 0x7F, 0xFF, 1, 0x80, 0x00, 1}));
  uint8_t k[2], out;
  ASSERT_TRUE(t.first(k, &out));
  EXPECT_EQ(Bytes(k, k + 2), (Bytes{0x01, 0xFF}));
  ASSERT_TRUE(t.last(k, &out));
  EXPECT_EQ(Bytes(k, k + 2), (Bytes{0x80, 0x00}));
}

TEST(BTreeOrder, U64KeysCompareAsIntegers) {
  // 256 is 00 01 .. little-endian; as bytes it would sort before 1.
  ScratchDir dir;
  Map m = make_map(dir, kU64, 4);
  // The largest integer is included because a signed comparison would read it as -1 and sort it
  // first.
  for (uint64_t k : {256ull, 1ull, ~0ull, 65536ull}) ASSERT_TRUE(m.put(k, 1));
  std::vector<uint64_t> order;
  for (auto& [k, v] : m.all()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 256, 65536, ~0ull}));
  EXPECT_EQ(m.end(true)->first, 1u);
  EXPECT_EQ(m.end(false)->first, ~0ull);
}

// ---------------------------------------------------------------- range

TEST(BTreeRange, BoundsAndLimits) {
  ScratchDir dir;
  Map m = make_map(dir, kU64, 64);
  for (uint64_t k = 10; k <= 500; k += 10) ASSERT_TRUE(m.put(k, 1));
  // Runs one range and returns its keys. It also compares the count the engine answers with the
  // records it wrote; 32 is the record size of kU64, 8 for the key and 24 for the value.
  auto keys = [&](Bound low, Bound high, uint64_t limit) {
    std::vector<uint8_t> records;
    auto r = m.tree.range(low, high, limit, records);
    EXPECT_TRUE(r);
    std::vector<uint64_t> out;
    for (size_t at = 0; at < records.size(); at += 32) out.push_back(key_back(kU64, records.data() + at));
    EXPECT_EQ(out.size(), r.value());
    return out;
  };
  // These buffers are named because a Bound holds just a pointer to its key, so the bytes must
  // outlive the call. 155 is deliberately absent from the tree.
  const Bytes k100 = key_of(kU64, 100), k150 = key_of(kU64, 150), k155 = key_of(kU64, 155);
  using K = Bound::Kind;
  EXPECT_EQ(keys({K::Excluded, k100.data()}, {K::Included, k150.data()}, 100),
            (std::vector<uint64_t>{110, 120, 130, 140, 150}));
  EXPECT_EQ(keys({K::Included, k100.data()}, {K::Excluded, k150.data()}, 100),
            (std::vector<uint64_t>{100, 110, 120, 130, 140}));
  // A lower bound that is not in the tree starts at the next key above it, 160, and the limit cuts
  // the result after three entries.
  EXPECT_EQ(keys({K::Included, k155.data()}, {}, 3), (std::vector<uint64_t>{160, 170, 180}));
  EXPECT_EQ(keys({}, {K::Excluded, k100.data()}, 100).size(), 9u);
  EXPECT_EQ(keys({}, {}, 0).size(), 0u);
  // Nothing lies strictly between 150 and 155, so a valid range can be empty without being an
  // error.
  EXPECT_EQ(keys({K::Excluded, k150.data()}, {K::Excluded, k155.data()}, 10).size(), 0u);
  EXPECT_EQ(keys({}, {}, 1000).size(), 50u);
}

// ---------------------------------------------------------------- model

struct ModelCase {
  Geometry g;
  uint64_t capacity;
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

// Plays the same random operations on the tree and on a std::map, compares the answer of each
// step, and every 250 steps compares the whole contents and the node accounting. The pools with
// few nodes make splits fail with Full in the middle of the run.
TEST_P(BTreeModel, RandomInsertsAndRemovesMatchAnOrderedMap) {
  const auto [g, capacity] = GetParam();
  ScratchDir dir;
  Map m = make_map(dir, g, capacity);
  std::map<uint64_t, uint64_t> model;  // key -> generation
  // The seed depends just on the case, so a failing step number can be reproduced by running that
  // case again.
  std::mt19937_64 rng(capacity * 7919 + g.key_size);
  const uint64_t span = capacity * 12;  // enough keys to fill the pool, and more
  uint32_t most_nodes = 0;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t k = rng() % span;
    // Inserts make up 65% of the first 2000 steps and 40% of the rest, so the tree first grows and
    // then shrinks through merges and borrows.
    const bool insert = rng() % 100 < (step < 2000 ? 65 : 40);
    if (insert) {
      Bytes old;
      // The step number serves as the generation, so each write of a key stores a different value
      // and a stale one is recognised.
      auto r = m.put(k, step, &old);
      const auto was = model.find(k);
      if (!r) {
        // Full is the one error an insertion may give here. It is accepted for a key already
        // present too, in which case the old value must still be there.
        ASSERT_EQ(r.error(), TreeError(TreeError::Full)) << step;
        // Full: the key is as it was.
        if (was == model.end()) {
          EXPECT_EQ(m.get(k), std::nullopt);
        } else {
          EXPECT_EQ(m.get(k), value_of(g, k, was->second));
        }
      } else if (was == model.end()) {
        ASSERT_EQ(r.value(), Put::Inserted) << step;
        model[k] = step;
      } else {
        ASSERT_EQ(r.value(), Put::Replaced) << step;
        EXPECT_EQ(old, value_of(g, k, was->second));
        was->second = step;
      }
    } else {
      Bytes out;
      auto r = m.del(k, &out);
      ASSERT_TRUE(r) << step;
      const auto was = model.find(k);
      ASSERT_EQ(r.value(), was != model.end()) << step;
      if (was != model.end()) {
        EXPECT_EQ(out, value_of(g, k, was->second));
        model.erase(was);
      }
    }
    ASSERT_EQ(m.tree.entries(), model.size()) << step;
    most_nodes = std::max<uint32_t>(most_nodes, m.tree.high_water());
    if (step % 250 == 0 || step == 3999) {
      // Both containers are walked together, so this checks the order of the keys as well as their
      // values.
      const auto all = m.all();
      ASSERT_EQ(all.size(), model.size());
      auto it = model.begin();
      for (const auto& [key, value] : all) {
        ASSERT_EQ(key, it->first);
        ASSERT_EQ(value, value_of(g, key, it->second));
        ++it;
      }
      if (model.empty()) {
        EXPECT_EQ(m.end(true), std::nullopt);
      } else {
        EXPECT_EQ(m.end(true)->first, model.begin()->first);
        EXPECT_EQ(m.end(false)->first, model.rbegin()->first);
      }
      const CheckReport report = m.check();
      ASSERT_TRUE(report.passed) << report.fault;
      EXPECT_EQ(report.entries, model.size());
      // Every node handed out is in the tree or on the free list.
      Poke poke(dir.file("tree"), g);
      // Catches leaked nodes, which the contents alone would not show: the sum falls short if a
      // node is neither in the tree nor free.
      EXPECT_EQ(report.reachable + poke.free_nodes(), m.tree.high_water());
    }
  }
  EXPECT_LE(most_nodes, capacity);
}

// Three geometries by four capacities, 12 cases. The capacities up to 3 sit around the point where
// the first root split becomes possible.
std::vector<ModelCase> model_cases() {
  std::vector<ModelCase> out;
  for (const Geometry& g : {kBytes8, kOddBytes, kU64})
    for (uint64_t c : {1, 2, 3, 64}) out.push_back({g, c});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Pools, BTreeModel, ::testing::ValuesIn(model_cases()), [](const auto& info) {
  return std::string(info.param.g.name) + "_" + std::to_string(info.param.capacity);
});

// ---------------------------------------------------------------- attach

TEST(BTreeAttach, ByteTreesMustMatchEveryLayoutArgument) {
  ScratchDir dir;
  const std::string path = dir.file("tree");
  ASSERT_TRUE(BTree::create_or_attach_bytes(path, 4, 8, 16, 77));
  struct Ask {
    uint64_t capacity, key_size, value_size, tag;
  };
  // Each row changes exactly one argument from the file's 4, 8, 16 and 77, so an argument left out
  // of the comparison makes its own row fail.
  for (const Ask& a : {Ask{5, 8, 16, 77}, Ask{4, 7, 16, 77}, Ask{4, 8, 15, 77}, Ask{4, 8, 16, 78}}) {
    auto opened = BTree::open_bytes(path, a.capacity, a.key_size, a.value_size, a.tag);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), TreeError(TreeError::LayoutMismatch));
    auto made = BTree::create_or_attach_bytes(path, a.capacity, a.key_size, a.value_size, a.tag);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), TreeError(TreeError::LayoutMismatch));
  }
  auto same = BTree::open_bytes(path, 4, 8, 16, 77);
  ASSERT_TRUE(same);
  EXPECT_EQ(same.value().user_tag(), 77u);
  // Another kind's file, a missing one, and capacities no file can have.
  EXPECT_EQ(BTree::open_u64(path, 4).error(), TreeError(TreeError::LayoutMismatch));
  EXPECT_EQ(BTree::open_bytes(dir.file("none"), 4, 8, 16, 77).error(), TreeError::io(IoErrorKind::NotFound));
  // The size of such a file does not fit 64 bits: a node is over 2^34 bytes and there would be
  // 2^40 of them. The open must answer a mismatch instead of comparing a wrapped size.
  EXPECT_EQ(BTree::open_bytes(path, 1ull << 40, 1ull << 31, 16, 77).error(), TreeError(TreeError::LayoutMismatch));
  // The same overflow while creating is the caller's mistake, so it is InvalidInput rather than a
  // mismatch.
  EXPECT_EQ(BTree::create_or_attach_bytes(dir.file("huge"), kMaxNodes, 1ull << 31, 0, 0).error(),
            TreeError::io(IoErrorKind::InvalidInput));
  // Neither the open of the missing file nor the refused creation may leave a file behind.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"tree"}));
}

TEST(BTreeAttach, ShortFilesAreLayoutMismatch) {
  ScratchDir dir;
  const std::string path = dir.file("tree");
  ASSERT_TRUE(BTree::create_or_attach_bytes(path, 2, 8, 16, 0));
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_EQ(BTree::open_bytes(path, 2, 8, 16, 0).error(), TreeError(TreeError::LayoutMismatch));
  // Creating over a file that is too short must refuse as well: treating it as new would overwrite
  // something that already exists.
  EXPECT_EQ(BTree::create_or_attach_bytes(path, 2, 8, 16, 0).error(), TreeError(TreeError::LayoutMismatch));
}

TEST(BTreeAttach, MapTreesAcceptZeroWidthsAndNothingElse) {
  struct Case {
    uint32_t key_size, value_size;
    uint64_t reserved;
    bool attaches;
  };
  // The first row is what the engine writes itself and the second has both widths zero. Each of
  // the others changes one word, the last one the tag word, which must be 0 in this kind of tree.
  for (const Case& c : {Case{8, 24, 0, true}, Case{0, 0, 0, true}, Case{16, 24, 0, false}, Case{8, 25, 0, false},
                        Case{8, 24, 1, false}}) {
    ScratchDir dir;
    const std::string path = dir.file("tree");
    ASSERT_TRUE(BTree::create_or_attach_u64(path, 3));
    {
      Poke poke(path, kU64);
      // Edited through a Poke while no tree has the file open, so the open that follows meets the
      // words as if another program had written them.
      poke.h()->key_size = c.key_size;
      poke.h()->value_size = c.value_size;
      poke.h()->user_tag = c.reserved;
    }
    auto opened = BTree::open_u64(path, 3);
    EXPECT_EQ(static_cast<bool>(opened), c.attaches) << c.key_size << " " << c.value_size << " " << c.reserved;
    if (opened) {
      // A file with zero widths must also work after attaching: the insert and the read show that
      // the widths in use do not come from the header's zeros.
      Map m{std::move(opened).value(), kU64};
      ASSERT_TRUE(m.put(5, 1));
      EXPECT_EQ(m.get(5), value_of(kU64, 5, 1));
    }
  }
}

// ---------------------------------------------------------------- damage

enum class Damage { ChildPastCapacity, ChildCycle, CountAbove15, CountZero, RootOutside, FreeHeadOutside, HighWaterAbove };

struct DamageCase {
  const char* name;
  Damage damage;
};

class BTreeDamage : public ::testing::TestWithParam<DamageCase> {};

// The tree check fails on a damaged tree; every call on it then answers (a
// value or an error) and stays inside the file (under AddressSanitizer too),
// and no walk goes round for ever.
TEST_P(BTreeDamage, CallsAnswerAndTheCheckFails) {
  ScratchDir dir;
  const Geometry g = kBytes8;
  Map m = make_map(dir, g, 64);
  // 400 keys, and the 340 left after the removals, are more than two levels can hold (15 + 16 × 15
  // = 255). The root's children are therefore internal nodes with children of their own, which the
  // damage below relies on.
  for (uint64_t k = 0; k < 400; ++k) ASSERT_TRUE(m.put(k * 3, 1));
  for (uint64_t k = 0; k < 60; ++k) ASSERT_TRUE(m.del(k * 9));  // something on the free list
  {
    Poke poke(dir.file("tree"), g);
    TreeHeader* h = poke.h();
    const uint32_t root = h->root;
    const uint32_t inner = poke.child(root, 1);
    switch (GetParam().damage) {
      // 64 is the capacity, so it is the first index outside the pool and would catch a check that
      // is off by one.
      case Damage::ChildPastCapacity: poke.child(inner, 0) = 64; break;
      // Points back up to the root, so a descent that does not limit its depth would never reach a
      // leaf.
      case Damage::ChildCycle: poke.child(inner, 1) = root; break;
      case Damage::CountAbove15: poke.count(poke.child(inner, 0)) = 40; break;
      case Damage::CountZero: poke.count(poke.child(inner, 2)) = 0; break;
      case Damage::RootOutside: h->root = 1000; break;
      case Damage::FreeHeadOutside: h->free_head = 5000; break;
      // 65 is one above the capacity. The free list is emptied too, so the next node needed has to
      // come from the high-water mark rather than from a freed node.
      case Damage::HighWaterAbove: h->high_water = 65; h->free_head = kNoNode; break;
    }
  }
  const CheckReport damaged = m.check();
  EXPECT_FALSE(damaged.passed);
  EXPECT_FALSE(damaged.fault.empty());
  // New keys (splits take nodes), then removals (merges give them back),
  // with every reader call between.
  for (int i = 0; i < 600; ++i) {
    // The first 300 keys, 1, 4, 7 and so on, are not multiples of 3 and so are new to the tree.
    // The rest are multiples of 9, some of them still present and some long removed.
    const uint64_t k = i < 300 ? 3 * i + 1 : 9 * (i - 300);
    const Bytes key = key_of(g, k), value = value_of(g, k, 5);
    Bytes out(g.value_size), kout(g.key_size);
    std::vector<uint8_t> records;
    (void)m.tree.get(key.data(), out.data());
    if (i < 300) {
      (void)m.tree.insert(key.data(), value.data(), out.data());
    } else {
      (void)m.tree.remove(key.data(), out.data());
    }
    (void)m.tree.first(kout.data(), out.data());
    (void)m.tree.last(kout.data(), out.data());
    (void)m.tree.range({Bound::Kind::Included, key.data()}, {}, 50, records);
    // The limit must hold even when the walk meets a loop: 50 records of 24 bytes, 1200 at most.
    ASSERT_LE(records.size(), 50 * (g.key_size + g.value_size));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BTreeDamage,
                         ::testing::Values(DamageCase{"child_past_capacity", Damage::ChildPastCapacity},
                                           DamageCase{"child_cycle", Damage::ChildCycle},
                                           DamageCase{"count_above_15", Damage::CountAbove15},
                                           DamageCase{"count_zero", Damage::CountZero},
                                           DamageCase{"root_outside", Damage::RootOutside},
                                           DamageCase{"free_head_outside", Damage::FreeHeadOutside},
                                           DamageCase{"high_water_above", Damage::HighWaterAbove}),
                         [](const auto& info) { return std::string(info.param.name); });

// No writer is running, so the version stays even and a reader cannot put the bad node down to a
// concurrent write. It must answer an error instead of retrying until its wait bound.
TEST(BTreeDamage, ReadersAnswerLayoutMismatchForDamageUnderAStableVersion) {
  ScratchDir dir;
  Map m = make_map(dir, kU64, 16);
  for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(m.put(k, 1));
  Poke poke(dir.file("tree"), kU64);
  const uint32_t root = poke.h()->root;
  poke.child(root, 0) = root;  // a cycle down the left edge
  const Bytes key = key_of(kU64, 0);
  Bytes out(24), kout(8);
  EXPECT_EQ(m.tree.get(key.data(), out.data()).error(), TreeError(TreeError::LayoutMismatch));
  EXPECT_EQ(m.tree.first(kout.data(), out.data()).error(), TreeError(TreeError::LayoutMismatch));
  std::vector<uint8_t> records;
  EXPECT_EQ(m.tree.range({}, {}, 1000, records).error(), TreeError(TreeError::LayoutMismatch));
  // A failed range hands over no partial result, even though the walk may already have collected
  // entries.
  EXPECT_TRUE(records.empty());
}

// ---------------------------------------------------------------- waits

TEST(BTreeWaits, ALiveWriterPastTheBoundTimesOutOthers) {
  ScratchDir dir;
  Map m = make_map(dir, kBytes8, 8, "tree", kShortBound);
  ASSERT_TRUE(m.put(1, 1));
  // Held by this thread until the release near the end. The process stays alive, so the waiters
  // may not take the lock over and can just run out of time.
  auto held = m.tree.lock();
  ASSERT_TRUE(held);
  std::thread other([&] {
    // Another writer thread of this process waits like any other waiter.
    auto r = m.put(2, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TreeError::io(IoErrorKind::TimedOut));
  });
  other.join();
  // Readers do not need the lock while no write is inside.
  EXPECT_EQ(m.get(1), value_of(kBytes8, 1, 1));
  // A write left odd by a live holder: readers give up after the bound.
  Poke poke(dir.file("tree"), kBytes8);
  // Imitates a writer that is inside a write, by turning the version odd. A reader may not trust
  // what it copies while the version is odd, so it waits.
  std::atomic_ref<uint64_t>(poke.h()->version).fetch_add(1);
  const Bytes key = key_of(kBytes8, 1);
  Bytes out(16);
  EXPECT_EQ(m.tree.get(key.data(), out.data()).error(), TreeError::io(IoErrorKind::TimedOut));
  // Makes the version even again before the lock is released; the last put would otherwise start
  // from a version that says a write is still inside.
  std::atomic_ref<uint64_t>(poke.h()->version).fetch_add(1);
  held.value().release();
  EXPECT_TRUE(m.put(2, 1));
}

// A forked child takes the lock and stops: with the version odd (inside a
// write) or even (between writes). The parent's next call, reader or writer,
// finishes; only the odd case mends, and the tree is whole.
TEST(BTreeWaits, ADeadWritersLockIsTakenOver) {
  // Covers the four pairings of odd or even version with a reader or a writer arriving first,
  // since each path has to notice the dead holder by itself.
  for (bool odd : {true, false}) {
    for (bool reader_first : {true, false}) {
      SCOPED_TRACE(std::to_string(odd) + std::to_string(reader_first));
      ScratchDir dir;
      Map m = make_map(dir, kU64, 16);
      for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(m.put(k, 1));
      const pid_t child = ::fork();
      // The child leaves through _exit, which runs no destructors. The lock guard therefore never
      // releases, just as if the process had been killed.
      if (child == 0) {
        auto w = m.tree.lock();
        if (!w) ::_exit(1);
        if (odd) {
          Poke poke(dir.file("tree"), kU64);
          std::atomic_ref<uint64_t>(poke.h()->version).fetch_add(1);
        }
        ::_exit(0);  // the lock stays with a dead pid
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // The waitpid before this also reaps the child. Until then a zombie would still occupy the
      // pid, and the holder might not look dead.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      Poke poke(dir.file("tree"), kU64);
      // The header's writer word holds the pid of the lock's owner and is 0 when the lock is free,
      // as checked after the put below.
      EXPECT_EQ(poke.h()->writer, static_cast<uint32_t>(child));
      if (reader_first) {
        // With an even version the read needs no lock; with an odd one the reader has to deal with
        // the dead writer before it can answer.
        EXPECT_EQ(m.get(42), value_of(kU64, 42, 1));
      }
      ASSERT_TRUE(m.put(500, 1));
      EXPECT_EQ(poke.version() % 2, 0u);
      EXPECT_EQ(poke.h()->writer, 0u);
      EXPECT_EQ(m.tree.entries(), 101u);
      EXPECT_TRUE(m.check().passed);
    }
  }
}

// ---------------------------------------------------------------- stops mid-write

// A writer stopped after each of its stores in turn: once mended, the tree
// passes the check with every key but the one being written as it was, and
// that one whole or gone: its old value, its new one, or absent (a key
// whose rewrite stopped halfway goes), never torn.
constexpr uint64_t kRootKey = ~0ull;  // the root's first key, whatever it is
constexpr uint64_t kNone = ~0ull;

using detail::Change;

// Builds a set with one bit per Change, at the position of its numeric value. The values must be
// below 32, and equal to what a node's journal byte holds, because the test sets its bits from
// that byte.
constexpr uint32_t changes(std::initializer_list<Change> list) {
  uint32_t mask = 0;
  for (Change c : list) mask |= 1u << static_cast<uint32_t>(c);
  return mask;
}

struct StopCase {
  const char* name;
  bool insert;        // insert (else remove)
  uint64_t key;       // or kRootKey
  // The tree: keys 0, 2, 4, .. below 2 × keys; then the odd keys of
  // [odd_from, odd_to); then `again` inserted once more (its leaf splits if
  // full); then every 3rd key below 2 × removed removed.
  uint64_t keys;
  // Odd keys fill up chosen leaves. With 120 even keys the leaf between 30 and 46 holds 7 keys;
  // the odd keys 31 to 45 add 8 and fill it to 15, so writing 33 has to split it.
  uint64_t odd_from = 0;
  uint64_t odd_to = 0;
  // A second put of a key in a full leaf splits that leaf and adds one key to its parent. In the
  // cases with again = 21, this gives the first inner node an eighth key, one it can lend.
  uint64_t again = kNone;
  // The loop steps by 3 over a tree of even keys, so the keys that really go are the multiples of
  // 6; the odd multiples of 3 are mostly absent.
  uint64_t removed = 0;
  // The journaled changes some stop of the write meets.
  uint32_t exercises = 0;
};

class BTreeStops : public ::testing::TestWithParam<std::tuple<Geometry, StopCase>> {};

// Set in the forked child alone, just before its write, so the parent's own writes are never
// stopped. Plain integers are enough because the child has one thread.
uint64_t g_stop_after = 0;
uint64_t g_stores = 0;
void stop_here() {
  // The counter is raised before the comparison, so stop 1 ends the child at its first hook call.
  // _exit skips all cleanup and leaves the lock and the half-made write in the shared file.
  if (++g_stores == g_stop_after) ::_exit(0);
}

// For stop = 1, 2, 3 and so on: copy the prepared tree, let a child write until that store, mend
// by taking the lock, and compare the result with the keys from before. The first child that
// finishes its write ends the loop.
TEST_P(BTreeStops, EveryStopIsMendedWithEveryOtherKeyWhole) {
  const auto& [g, c] = GetParam();
  ScratchDir dir;
  const std::string built = dir.file("built");
  const std::string path = dir.file("tree");
  // The tree, built once; each stop starts from a copy.
  std::map<uint64_t, Bytes> before;
  // A copy, because kRootKey is replaced by a real key once the tree is built.
  uint64_t key = c.key;
  {
    Map m{must_open(built, g, 256), g};
    auto put = [&](uint64_t k) {
      ASSERT_TRUE(m.put(k, 1));
      before[k] = value_of(g, k, 1);
    };
    for (uint64_t k = 0; k < 2 * c.keys; k += 2) put(k);
    for (uint64_t k = c.odd_from | 1; k < c.odd_to; k += 2) put(k);
    if (c.again != kNone) put(c.again);
    for (uint64_t k = 0; k < 2 * c.removed; k += 3) {
      ASSERT_TRUE(m.del(k));
      before.erase(k);
    }
    // The key is read from the finished file, so the case follows the root whatever the splits
    // lifted into it. A root that is a leaf would defeat the case, hence the assertion.
    if (key == kRootKey) {
      Poke poke(built, g);
      ASSERT_FALSE(poke.leaf(poke.h()->root));
      key = key_back(g, poke.node(poke.h()->root) + NodeShape::kKeyOffset);
    }
  }
  uint32_t met = 0;
  for (uint64_t stop = 1;; ++stop) {
    // Overwrites the tree the previous round mended and wrote to, so each stop starts from the
    // same bytes.
    std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
    Map m{must_open(path, g, 256), g};
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_after = stop;
      g_stores = 0;
      testing::set_store_hook(&stop_here);
      if (c.insert) {
        (void)m.put(key, 2);
      } else {
        (void)m.del(key);
      }
      ::_exit(3);  // the write finished before the stop
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 3 tells a completed write from one ended by the hook, which exits with 0. A
    // crash by a signal fails the assertion above.
    const bool finished = WEXITSTATUS(status) == 3;
    {
      // Byte 3 of a node names the change it has in progress. It must be read before the lock call
      // below, which is what mends the tree.
      Poke poke(path, g);
      for (uint32_t i = 0; i < poke.h()->high_water; ++i) met |= 1u << poke.node(i)[3];
    }
    // The next writer takes the lock over and mends, with one line.
    ::testing::internal::CaptureStderr();
    auto w = m.tree.lock();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(w);
    w.value().release();
    if (!finished) {
      // rfind with position 0 tests for a prefix, so the text after the bracket is left open. The
      // line must name the file and the child's pid.
      EXPECT_EQ(said.rfind("quenzal: the B-tree file " + path + " was left mid-write by process " +
                               std::to_string(child) + " that stopped; its tree passed the check and was mended (",
                           0),
                0u)
          << "stop " << stop << ": " << said;
    }
    const CheckReport report = m.check();
    ASSERT_TRUE(report.passed) << "stop " << stop << ": " << report.fault;
    auto all = m.all();
    std::map<uint64_t, Bytes> after(all.begin(), all.end());
    EXPECT_EQ(m.tree.entries(), after.size()) << stop;
    EXPECT_EQ(report.entries, after.size());
    // Each key other than the written one must be present with its exact old value; the loop after
    // this one looks the other way, for keys that appeared from nowhere.
    for (const auto& [k, v] : before) {
      if (k == key) continue;
      ASSERT_TRUE(after.count(k)) << "stop " << stop << " lost key " << k;
      ASSERT_EQ(after[k], v) << "stop " << stop << " key " << k;
    }
    for (const auto& [k, v] : after) {
      if (k == key) {
        // An insertion may leave the old value or generation 2, a removal just the old value. An
        // absent key never reaches this loop and is accepted in both.
        const bool old = before.count(k) != 0 && v == before[k];
        EXPECT_TRUE(old || (c.insert && v == value_of(g, k, 2))) << "stop " << stop << ": key " << k << " torn";
        continue;
      }
      EXPECT_TRUE(before.count(k)) << "stop " << stop << " added key " << k;
    }
    // Writing goes on.
    ASSERT_TRUE(m.put(1001, 1));
    ASSERT_TRUE(m.del(1001));
    EXPECT_TRUE(m.check().passed);
    // Comes after the checks, so the completed write is checked like the stopped ones.
    if (finished) break;
    ASSERT_LT(stop, 5000u);
  }
  EXPECT_EQ(met & c.exercises, c.exercises) << "changes met: " << met;
}

// A clearer stopped after each store of its clear: the next writer takes
// its lock over and mends, and the tree holds every key as before or none,
// and takes writes again.
TEST(BTreeStopsInClear, EveryStopLeavesEveryKeyOrNone) {
  const Geometry g = kU64;
  ScratchDir dir;
  const std::string path = dir.file("tree");
  for (uint64_t stop = 1;; ++stop) {
    ASSERT_LT(stop, 100u) << "the clear never finished";
    // Each round builds its tree anew, since the clear, the mending and the rewriting below all
    // change the file.
    std::filesystem::remove(path);
    Map m{must_open(path, g, 256), g};
    for (uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(m.put(k, 1));
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_after = stop;
      g_stores = 0;
      testing::set_store_hook(&stop_here);
      ::_exit(m.tree.clear() ? 3 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exits with 3 after a finished clear, 1 when clear answered an error, and 0 at the
    // stop. An error is not an acceptable outcome here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1);
    const bool finished = WEXITSTATUS(status) == 3;
    ::testing::internal::CaptureStderr();
    // Taking the lock mends, which may print a line; the surrounding capture keeps it out of the
    // test output.
    auto w = m.tree.lock();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(w);
    w.value().release();
    const CheckReport report = m.check();
    ASSERT_TRUE(report.passed) << "stop " << stop << ": " << report.fault;
    const auto all = m.all();
    // A clear has no halfway state: a count between 0 and 200 would mean that part of the tree was
    // lost.
    EXPECT_TRUE(all.empty() || all.size() == 200u) << "stop " << stop << ": " << all.size() << " keys";
    EXPECT_EQ(m.tree.entries(), all.size()) << "stop " << stop;
    for (uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(m.put(k, 2)) << "stop " << stop;
    EXPECT_EQ(m.all().size(), 200u);
    EXPECT_TRUE(m.check().passed);
    if (finished) break;
  }
}

// The keys follow from ascending inserts. With 120 even keys the root holds 14, 30, 46 and on to
// 222, with 7 keys in each leaf but the last, which has 8. Removing 38 finds both neighbours at 7
// and merges; adding 15 gives the left one an eighth key to lend. Removing 210 borrows from the
// last leaf. With 200 keys the root holds 126 and 254 over inner nodes of 7, 7 and 8 keys.
// Changing a key count moves all of this.
constexpr StopCase kStopCases[] = {
    // Inserts.
    {.name = "leaf_middle", .insert = true, .key = 9, .keys = 10, .exercises = changes({Change::DropRight})},
    {.name = "leaf_end", .insert = true, .key = 99, .keys = 10},
    {.name = "root_split", .insert = true, .key = 9, .keys = 15,
     .exercises = changes({Change::Cut, Change::DropRight})},
    {.name = "leaf_split", .insert = true, .key = 33, .keys = 120, .odd_from = 31, .odd_to = 46,
     .exercises = changes({Change::DropRight, Change::Cut, Change::Rewrite})},
    {.name = "inner_split", .insert = true, .key = 600, .keys = 256,
     .exercises = changes({Change::DropRight, Change::Cut})},
    {.name = "deep_root_split", .insert = true, .key = 2102, .keys = 1024, .again = 2100,
     .exercises = changes({Change::Cut})},
    {.name = "replace", .insert = true, .key = 40, .keys = 120, .exercises = changes({Change::Rewrite})},
    {.name = "inner_replace", .insert = true, .key = 14, .keys = 120, .exercises = changes({Change::Rewrite})},
    // Removals.
    {.name = "leaf_merge", .insert = false, .key = 38, .keys = 120,
     .exercises = changes({Change::Merge, Change::DropRight})},
    {.name = "leaf_borrow_left", .insert = false, .key = 38, .keys = 120, .odd_from = 15, .odd_to = 16,
     .exercises = changes({Change::LeftGive, Change::LeftTake, Change::LeftCut, Change::DropLeft})},
    {.name = "leaf_borrow_right", .insert = false, .key = 210, .keys = 120,
     .exercises = changes({Change::RightGive, Change::RightTake, Change::RightCut, Change::DropLeft})},
    {.name = "pred_remove", .insert = false, .key = 30, .keys = 120, .odd_from = 15, .odd_to = 16,
     .exercises = changes({Change::PredCopy, Change::PredRemove})},
    {.name = "succ_remove", .insert = false, .key = 222, .keys = 120,
     .exercises = changes({Change::SuccCopy, Change::SuccRemove})},
    {.name = "root_key_merge", .insert = false, .key = kRootKey, .keys = 120, .exercises = changes({Change::Merge})},
    {.name = "borrow_and_merge", .insert = false, .key = 100, .keys = 120, .removed = 100},
    {.name = "root_shrink", .insert = false, .key = 8, .keys = 16},
    // Three levels: a root over three inner nodes.
    {.name = "inner_merge", .insert = false, .key = 100, .keys = 200, .exercises = changes({Change::Merge})},
    {.name = "inner_borrow_left", .insert = false, .key = 200, .keys = 200, .odd_from = 15, .odd_to = 30,
     .again = 21, .exercises = changes({Change::LeftGive, Change::DropLeft})},
    {.name = "inner_borrow_right", .insert = false, .key = 200, .keys = 200,
     .exercises = changes({Change::RightGive, Change::RightCut})},
    {.name = "deep_pred", .insert = false, .key = 126, .keys = 200, .odd_from = 15, .odd_to = 30, .again = 21,
     .exercises = changes({Change::PredCopy, Change::PredRemove})},
    {.name = "deep_succ", .insert = false, .key = 254, .keys = 200,
     .exercises = changes({Change::SuccCopy, Change::SuccRemove})},
};

// An unknown name falls back to the first case without a complaint, so a misspelt name would run
// leaf_middle instead of failing.
constexpr StopCase stop_case(std::string_view name) {
  for (const StopCase& c : kStopCases)
    if (name == c.name) return c;
  return kStopCases[0];
}

// Gives names such as bytes8_leaf_merge. The geometry has to be part of the name because the same
// case runs under several of them.
std::string stop_name(const ::testing::TestParamInfo<std::tuple<Geometry, StopCase>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Writes, BTreeStops,
                         ::testing::Combine(::testing::Values(kBytes8, kU64), ::testing::ValuesIn(kStopCases)),
                         stop_name);

// Unaligned keys and values, copied a byte at a time, so that a stop can
// leave a key half written: shifts in and out with either child, and the
// copies of a split, a borrow and an internal removal.
INSTANTIATE_TEST_SUITE_P(UnalignedWrites, BTreeStops,
                         ::testing::Combine(::testing::Values(kOddBytes),
                                            ::testing::Values(stop_case("leaf_split"), stop_case("leaf_borrow_left"),
                                                              stop_case("leaf_borrow_right"),
                                                              stop_case("pred_remove"))),
                         stop_name);

// ---------------------------------------------------------------- threads and processes

// Processes × threads insert and remove random keys of overlapping ranges,
// each write logged with its place in the one order the writer lock gives;
// readers check every value they see against its key meanwhile. At rest the
// tree equals the log replayed.
struct LogEntry {
  // Repeats the entry's own index, so the replay can tell a slot that was filled from one that was
  // not.
  uint64_t seq;
  uint64_t key;
  uint64_t gen;  // 0: a remove
  uint8_t answered;  // 1: inserted / removed, 2: replaced, 0: absent
};

constexpr int kProcesses = 4;
constexpr int kThreads = 2;
constexpr int kOpsPerThread = 1500;

// Lives in memory shared by the forked processes. Each writer draws an index from next and fills
// that one slot, so the entries need no lock of their own; there is room for 4 × 2 × 1500 = 12000.
struct SharedLog {
  std::atomic<uint64_t> next{0};
  std::atomic<int> ready{0};
  std::atomic<int> bad_reads{0};
  LogEntry entries[kProcesses * kThreads * kOpsPerThread];
};

TEST(BTreeConcurrency, WritersInThreadsAndProcessesMatchTheirReplayedLog) {
  for (const Geometry& g : {kBytes8, kU64}) {
    SCOPED_TRACE(g.name);
    ScratchDir dir;
    const std::string path = dir.file("tree");
    // The file is made before the fork, so the children attach to an existing tree.
    ASSERT_TRUE(open_tree(path, g, 4096));
    SharedBlock<SharedLog> log;
    const int good = qz::testing::run_forked(kProcesses, [&](int p) {
      Map m{must_open(path, g, 4096), g};
      std::atomic<bool> ok{true};
      std::atomic<bool> writing{true};
      // Each process announces itself and then waits for the others, so that the writers really
      // overlap instead of running one after another.
      log->ready.fetch_add(1);
      while (log->ready.load() < kProcesses) qz::testing::idle_for_peer();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // A different seed for each writer thread: p * 100 + t cannot repeat while there are
          // fewer than 100 threads.
          std::mt19937_64 rng(p * 100 + t);
          for (int i = 0; i < kOpsPerThread; ++i) {
            const uint64_t k = rng() % 600;
            const bool insert = rng() % 3 != 0;
            // Process, thread and step occupy separate bits, so no two writes share a generation.
            // The + 1 keeps it from being 0, which stands for a removal in the log and is refused
            // by stored_for.
            const uint64_t gen = (uint64_t(p) << 40) | (uint64_t(t) << 32) | uint64_t(i + 1);
            // The lock is taken by hand so that the write and its sequence number fall under one
            // hold. Drawing the number outside it would let another writer slip between, and the
            // log would no longer give the order of the writes.
            auto w = m.tree.lock();
            if (!w) {
              ok = false;
              return;
            }
            const Bytes key = key_of(g, k), value = value_of(g, k, gen);
            LogEntry e{log->next.fetch_add(1), k, insert ? gen : 0, 0};
            if (insert) {
              auto r = w.value().insert(key.data(), value.data(), nullptr);
              if (!r) ok = false;
              e.answered = r && r.value() == Put::Replaced ? 2 : 1;
            } else {
              auto r = w.value().remove(key.data(), nullptr);
              if (!r) ok = false;
              e.answered = r && r.value() ? 1 : 0;
            }
            // Still inside the lock's scope, but that is not what protects the slot: no other
            // thread draws the same number.
            log->entries[e.seq] = e;
          }
        });
      }
      // A reader beside the writers: every value it sees is one a writer
      // stored for that key.
      std::thread reader([&] {
        std::mt19937_64 rng(p);
        Bytes out(g.value_size);
        while (writing.load()) {
          const uint64_t k = rng() % 600;
          const Bytes key = key_of(g, k);
          auto r = m.tree.get(key.data(), out.data());
          if (!r) {
            ok = false;
            continue;
          }
          // An absent key is fine at any moment. A value that is present must be one a writer
          // stored for this very key, whichever generation it is.
          if (r.value() && !stored_for(g, k, out.data())) log->bad_reads.fetch_add(1);
        }
      });
      for (auto& t : threads) t.join();
      // Set after the writers are joined, so the reader runs beside them to the end, and before
      // the reader is joined, or it would never leave its loop.
      writing = false;
      reader.join();
      return ok.load();
    });
    ASSERT_EQ(good, kProcesses);
    EXPECT_EQ(log->bad_reads.load(), 0);
    const uint64_t total = log->next.load();
    ASSERT_EQ(total, uint64_t{kProcesses * kThreads * kOpsPerThread});
    std::map<uint64_t, uint64_t> model;
    for (uint64_t s = 0; s < total; ++s) {
      const LogEntry& e = log->entries[s];
      ASSERT_EQ(e.seq, s);
      // Whether the key existed at this point of the log decides the only answer the tree could
      // rightly have given. Any other answer means that two writes overlapped or were applied in a
      // different order.
      const bool had = model.count(e.key) != 0;
      if (e.gen != 0) {
        ASSERT_EQ(e.answered, had ? 2 : 1) << s;
        model[e.key] = e.gen;
      } else {
        ASSERT_EQ(e.answered, had ? 1 : 0) << s;
        model.erase(e.key);
      }
    }
    Map m{must_open(path, g, 4096), g};
    EXPECT_EQ(m.tree.entries(), model.size());
    for (uint64_t k = 0; k < 600; ++k) {
      const auto it = model.find(k);
      // Compares all 600 possible keys, absent ones included, so a removal that did not last is
      // noticed as well as a lost insertion.
      EXPECT_EQ(m.get(k), it == model.end() ? std::nullopt : std::optional<Bytes>(value_of(g, k, it->second))) << k;
    }
    if (!model.empty()) {
      EXPECT_EQ(m.end(true)->first, model.begin()->first);
      EXPECT_EQ(m.end(false)->first, model.rbegin()->first);
    }
    EXPECT_TRUE(m.check().passed);
  }
}

}  // namespace
}  // namespace qz::btree
