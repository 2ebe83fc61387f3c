// The SPSC ring: slots, fullness, wrap-around, its files, and producers and
// consumers in other threads and processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/services/shm_file.h"
#include "shared/spsc/spsc_ring.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::read_file;
using qz::testing::ScratchDir;
using qz::testing::write_file;

namespace {

using Slot = std::array<uint8_t, 64>;

// Checks SpscRing from its slots up to its shared files and memory: one item at a time, in
// batches, with indices past 2^64, with damaged headers, and between threads and forked processes.
// Several tests rest on two helpers: stream_item makes an item from its number, and pop_slot takes
// a slot whose full 64 bytes are compared through padded or stream_item_matches. word_at reaches
// the two header words directly, the head at byte 64, which counts pushes, and the tail at byte
// 128, which counts pops. The TEST_P cases run on both backings named here.
enum class Where { Anonymous, File };

std::string where_name(const ::testing::TestParamInfo<Where>& info) {
  return info.param == Where::Anonymous ? "Anonymous" : "File";
}

// A fresh ring in private memory or in a file of its own.
struct Rings {
  // Files made here share the one name, so a second make() for File attaches to the first ring
  // instead of building one. Loops that need a new ring per case therefore declare a new Rings.
  ScratchDir dir;
  SpscRing make(Where where, uint64_t capacity) {
    auto r = where == Where::Anonymous ? SpscRing::new_anon(capacity)
                                       : SpscRing::create_or_attach(dir.file("ring"), capacity);
    if (!r) ADD_FAILURE() << printed_form(r.error());
    return std::move(r).value();
  }
};

SpscRing::Push push_str(SpscRing& ring, std::string_view s) {
  return ring.push(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::optional<Slot> pop_slot(SpscRing& ring) {
  Slot out;
  // The fill makes bytes that pop leaves unwritten show up as 0xEE; a zeroed slot would hide
  // missing padding.
  out.fill(0xEE);
  if (!ring.pop(out.data())) return std::nullopt;
  return out;
}

// The slot an item of these bytes must pop as: the bytes, then zeros.
Slot padded(std::string_view s) {
  Slot out{};
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Offset 64 is the head and 128 the tail. The reference is plain, so tests that store through it
// wrap it in shared_word, and plain reads are made where no other side is running.
uint64_t& word_at(SpscRing& ring, size_t offset) { return *reinterpret_cast<uint64_t*>(ring.base() + offset); }

// Item number `seq` of a stream: a length from 0 to 64 and bytes that both
// depend on seq, so a lost, repeated, reordered or torn item shows.
size_t stream_item(uint64_t seq, uint8_t* out) {
  // Item 3 has 3 bytes, 94, 95 and 96 (3 * 31 + 1 upwards); item 64 fills the slot and item 65 is
  // empty again. From 8 bytes on, the number itself overwrites the front, since the byte pattern
  // alone repeats as seq grows. Bytes past n are left as they were.
  const size_t n = seq % 65;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seq * 31 + i + 1);
  if (n >= 8) std::memcpy(out, &seq, 8);
  return n;
}

bool stream_item_matches(uint64_t seq, const Slot& got) {
  // Zeroed first, so the comparison also covers the padding after a short item.
  Slot want{};
  stream_item(seq, want.data());
  return want == got;
}

// A ring file's image; a form of 0 is a file of the previous release.
std::string ring_image(uint64_t tag, uint64_t capacity, uint64_t slot_size, size_t file_len, uint32_t form = 0) {
  // The rest stays zero, which puts head and tail at 0: an empty ring. file_len is given apart
  // from capacity so that a test can write a file too short or too long for the ring asked for.
  std::string img(file_len, '\0');
  std::memcpy(img.data(), &tag, 8);
  std::memcpy(img.data() + 8, &capacity, 8);
  std::memcpy(img.data() + 16, &slot_size, 8);
  std::memcpy(img.data() + 24, &form, 4);
  return img;
}

class SpscRingOps : public ::testing::TestWithParam<Where> {
 protected:
  Rings rings;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backings, SpscRingOps, ::testing::Values(Where::Anonymous, Where::File), where_name);

TEST_P(SpscRingOps, ItemsPopAsWholeSlotsPaddedWithZeros) {
  SpscRing ring = rings.make(GetParam(), 2);
  // Dirty both slots first: a short item must still pop with zeros after it.
  const std::string ones(64, '\xFF');
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(push_str(ring, ones), SpscRing::Push::Pushed);
    ASSERT_EQ(pop_slot(ring), padded(ones));
  }
  // The empty item is still an item: it pops as 64 zeros, where an empty ring gives nullopt.
  for (std::string item : {std::string("abc"), std::string(), std::string(64, 'z'), std::string(63, 'y')}) {
    SCOPED_TRACE(item.size());
    ASSERT_EQ(push_str(ring, item), SpscRing::Push::Pushed);
    EXPECT_EQ(pop_slot(ring), padded(item));
    EXPECT_EQ(pop_slot(ring), std::nullopt);
  }
}

TEST_P(SpscRingOps, FullAndTooLargeLeaveTheRingAsItWas) {
  SpscRing ring = rings.make(GetParam(), 4);
  // 65 is one byte past a slot. The refusal must leave no half-made item behind, hence the two
  // checks after it.
  EXPECT_EQ(push_str(ring, std::string(65, 'x')), SpscRing::Push::TooLarge);
  EXPECT_EQ(ring.pending(), 0u);
  EXPECT_EQ(pop_slot(ring), std::nullopt);

  for (char c : std::string("0123")) ASSERT_EQ(push_str(ring, std::string(1, c)), SpscRing::Push::Pushed);
  EXPECT_EQ(ring.pending(), 4u);
  EXPECT_EQ(push_str(ring, "4"), SpscRing::Push::Full);
  // On a full ring an item that could not fit anyway is reported as TooLarge, not Full, so a
  // caller does not wait for room that would not help.
  EXPECT_EQ(push_str(ring, std::string(65, 'x')), SpscRing::Push::TooLarge);
  EXPECT_EQ(pop_slot(ring), padded("0"));
  // One pop frees exactly one slot; the pops that follow show that the refused "4" was not stored
  // earlier.
  EXPECT_EQ(push_str(ring, "4"), SpscRing::Push::Pushed);
  for (char c : std::string("1234")) EXPECT_EQ(pop_slot(ring), padded(std::string(1, c)));
  EXPECT_EQ(pop_slot(ring), std::nullopt);
  EXPECT_EQ(ring.pending(), 0u);
}

TEST_P(SpscRingOps, BufferPushCutsPiecesAndStopsAtFullOrTooLarge) {
  // len bytes are cut into pieces of item_len, the last one possibly shorter; piece_lens lists
  // what must come out.
  struct Case {
    size_t len, item_len, capacity;
    uint64_t pushed;
    bool too_large;
    std::vector<size_t> piece_lens;
  };
  // A piece is judged by its real length, not by item_len: 50 bytes cut at 100 make one piece of
  // 50 and fit, while 80 make one of 80 and are too large. With 300 bytes cut at 64 and 4 slots,
  // 256 bytes go in and the full ring ends the call with too_large false.
  const Case cases[] = {
      {10, 4, 8, 3, false, {4, 4, 2}},
      {0, 4, 8, 0, false, {}},
      {50, 100, 8, 1, false, {50}},
      {80, 100, 8, 0, true, {}},
      {8, 1, 4, 4, false, {1, 1, 1, 1}},
      {128, 64, 4, 2, false, {64, 64}},
      {300, 64, 8, 5, false, {64, 64, 64, 64, 44}},
      {300, 64, 4, 4, false, {64, 64, 64, 64}},
      {200, 65, 8, 0, true, {}},
      {60, 65, 8, 1, false, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + "/" + std::to_string(c.item_len));
    // A file kept from the last case would be refused at another capacity.
    Rings fresh;
    SpscRing ring = fresh.make(GetParam(), c.capacity);
    std::vector<uint8_t> data(c.len);
    for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<uint8_t>(i + 1);
    auto r = ring.push_buffer(data.data(), data.size(), c.item_len);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->pushed, c.pushed);
    EXPECT_EQ(r->too_large, c.too_large);
    size_t at = 0;
    for (size_t n : c.piece_lens) {
      EXPECT_EQ(pop_slot(ring), padded(std::string_view(reinterpret_cast<const char*>(data.data() + at), n)));
      at += n;
    }
    EXPECT_EQ(pop_slot(ring), std::nullopt);
  }
  SpscRing ring = rings.make(GetParam(), 4);
  // A zero item_len is refused as an error even when there is nothing to cut, so it does not pass
  // for a push of no items.
  for (size_t len : {size_t{0}, size_t{3}}) {
    const uint8_t data[3] = {1, 2, 3};
    auto refused = ring.push_buffer(data, len, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Refusal::value("item_len must not be zero"));
  }
  EXPECT_EQ(ring.pending(), 0u);
}

TEST_P(SpscRingOps, PopBufferPacksItemsEndToEnd) {
  SpscRing ring = rings.make(GetParam(), 4);
  // Room for ten slots of 0xEE while the ring holds four, so a write past the popped items is
  // seen.
  std::vector<uint8_t> out(10 * 64, 0xEE);
  EXPECT_EQ(ring.pop_buffer(out.data(), 10), 0u);
  for (std::string s : {"a", "bb", "ccc"}) ASSERT_EQ(push_str(ring, s), SpscRing::Push::Pushed);
  // A limit of 0 takes nothing, and the next call still finds the three items.
  EXPECT_EQ(ring.pop_buffer(out.data(), 0), 0u);
  ASSERT_EQ(ring.pop_buffer(out.data(), 10), 3u);
  for (int i = 0; i < 3; ++i) {
    Slot got;
    // Short items still take a whole 64 bytes in the buffer, so item i starts at i * 64.
    std::memcpy(got.data(), out.data() + i * 64, 64);
    EXPECT_EQ(got, padded(std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i))));
  }
  EXPECT_EQ(out[3 * 64], 0xEE) << "nothing is written past the items popped";
}

TEST_P(SpscRingOps, IndicesWrapPastTwoToTheSixtyFour) {
  SpscRing ring = rings.make(GetParam(), 4);
  const uint64_t start = ~uint64_t{0} - 5;  // 2^64 − 6
  // Equal indices mean an empty ring, wherever they stand. They are set before the first push or
  // pop through this handle.
  shared_word(word_at(ring, 64)).store(start);
  shared_word(word_at(ring, 128)).store(start);
  uint64_t seq = 0, popped = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 4; ++i) {
      Slot item{};
      const size_t n = stream_item(seq, item.data());
      ASSERT_EQ(ring.push(item.data(), n), SpscRing::Push::Pushed) << seq;
      ++seq;
    }
    // In the second round the head has passed zero and stands at 2 while the tail is 2^64 − 2;
    // unsigned subtraction still gives 4, so Full and pending() hold across the wrap.
    Slot spare{};
    EXPECT_EQ(ring.push(spare.data(), 1), SpscRing::Push::Full);
    EXPECT_EQ(ring.pending(), 4u);
    for (int i = 0; i < 4; ++i) {
      auto got = pop_slot(ring);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(stream_item_matches(popped, *got)) << popped;
      ++popped;
    }
    EXPECT_EQ(ring.pending(), 0u);
  }
  EXPECT_EQ(word_at(ring, 64), start + 16);
  EXPECT_LT(word_at(ring, 64), 16u) << "the head wrapped";
}

// Every batch call against a ring whose indices cross 2^64 part-way through,
// with runs that wrap the ring's end: items come out whole and in order.
TEST_P(SpscRingOps, BatchesWrapPastTheRingsEndAndTwoToTheSixtyFour) {
  SpscRing ring = rings.make(GetParam(), 8);
  // 2^64 − 21, so the head wraps once 21 items have gone in.
  const uint64_t start = ~uint64_t{0} - 20;
  shared_word(word_at(ring, 64)).store(start);
  shared_word(word_at(ring, 128)).store(start);
  uint64_t pushed = 0, popped = 0;
  std::vector<uint8_t> block(8 * 64);
  std::vector<uint8_t> out(8 * 64);
  // Batch sizes that never line up with the ring, pushed and popped by each
  // of the batch calls in turn.
  for (int round = 0; round < 24; ++round) {
    // Steps of 5 modulo 8 give 1, 6, 3, 8, 5, 2, 7, 4 and repeat. With three push calls in turn,
    // 24 rounds pair every call with every size once.
    const uint64_t want = 1 + static_cast<uint64_t>(round * 5) % 8;
    uint64_t went = 0;
    switch (round % 3) {
      case 0: {  // whole slots, all copied as runs
        for (uint64_t i = 0; i < want; ++i) {
          // The slot is zeroed first because the full 64 bytes are pushed here, and the check
          // expects zeros after a short item.
          std::memset(block.data() + i * 64, 0, 64);
          stream_item(pushed + i, block.data() + i * 64);
        }
        went = ring.push_buffer(block.data(), want * 64, 64)->pushed;
        break;
      }
      case 1: {  // items of any length
        std::vector<Slot> items(want);
        std::vector<size_t> lens(want);
        for (uint64_t i = 0; i < want; ++i) lens[i] = stream_item(pushed + i, items[i].data());
        // push_each asks back for the pointer and length of item i, so the items lie apart and
        // have different lengths. They must stay in place until the call returns.
        went = ring.push_each(want, [&](uint64_t i) {
                     return std::pair<const uint8_t*, size_t>(items[i].data(), lens[i]);
                   }).pushed;
        break;
      }
      default:
        for (; went < want; ++went) {
          Slot item{};
          const size_t n = stream_item(pushed + went, item.data());
          if (ring.push(item.data(), n) != SpscRing::Push::Pushed) break;
        }
    }
    // A batch takes what fits rather than all or nothing: with 5 items waiting, a batch of 6
    // pushes 3. popped is still last round's figure here.
    EXPECT_EQ(went, std::min(want, 8 - (pushed - popped))) << round;
    pushed += went;
    // Steps of 3 give 1, 4, 7, 2, 5, 8, 3, 6, out of step with the pushes, so the ring runs at
    // varying fill.
    const uint64_t take = 1 + static_cast<uint64_t>(round * 3) % 8;
    uint64_t got = 0;
    if (round % 2 == 0) {
      got = ring.pop_buffer(out.data(), take);
      for (uint64_t i = 0; i < got; ++i) {
        Slot s;
        std::memcpy(s.data(), out.data() + i * 64, 64);
        EXPECT_TRUE(stream_item_matches(popped + i, s)) << popped + i;
      }
    } else {
      got = ring.pop_each(take, [&](uint64_t i, const uint8_t* slot) {
        Slot s;
        std::memcpy(s.data(), slot, 64);
        EXPECT_TRUE(stream_item_matches(popped + i, s)) << popped + i;
      });
    }
    EXPECT_EQ(got, std::min(take, pushed - popped)) << round;
    popped += got;
    EXPECT_EQ(ring.pending(), pushed - popped);
  }
  EXPECT_LT(word_at(ring, 64), start) << "the head wrapped";
  EXPECT_EQ(word_at(ring, 64), start + pushed);
}

TEST_P(SpscRingOps, DamagedIndicesAreNeverFollowedOutOfTheRing) {
  struct Case {
    const char* what;
    uint64_t head, tail;
    uint64_t pending;
  };
  // The distance is head minus tail, unsigned. 10 − 11 gives 2^64 − 1 and counts as 0 pending; 20
  // − 15 = 5 is more than the ring and is cut to 4; 2^63 counts as 0.
  const Case cases[] = {
      {"tail ahead of head", 10, 11, 0},
      {"head more than a ring ahead", 20, 15, 4},
      {"head half the index space ahead", uint64_t{1} << 63, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rings fresh;
    SpscRing ring = fresh.make(GetParam(), 4);
    shared_word(word_at(ring, 64)).store(c.head);
    shared_word(word_at(ring, 128)).store(c.tail);
    // Pops find nothing and pushes find no room, in single and batch calls alike, even where
    // pending() says 4.
    EXPECT_EQ(pop_slot(ring), std::nullopt);
    EXPECT_EQ(push_str(ring, "x"), SpscRing::Push::Full);
    std::vector<uint8_t> block(4 * 64, 7);
    EXPECT_EQ(ring.pop_buffer(block.data(), 4), 0u);
    EXPECT_EQ(ring.poppable(4), 0u);
    EXPECT_EQ(ring.push_buffer(block.data(), block.size(), 64)->pushed, 0u);
    EXPECT_EQ(ring.pending(), c.pending);
    // The ring does not repair the indices: both words stay as they were found.
    EXPECT_EQ(word_at(ring, 64), c.head);
    EXPECT_EQ(word_at(ring, 128), c.tail);
  }
}

TEST(SpscRingThreads, OneProducerThreadAndOneConsumerThread) {
  constexpr uint64_t kItems = 20'000;
  // 16 slots for 20,000 items: the ring goes round 1,250 times, and either side can be held up by
  // the other.
  auto made = SpscRing::new_anon(16);
  ASSERT_TRUE(made.ok());
  SpscRing& ring = made.value();
  std::atomic<uint64_t> bad{0};
  std::thread consumer([&] {
    for (uint64_t seq = 0; seq < kItems;) {
      Slot got;
      if (!ring.pop(got.data())) {
        qz::testing::idle_for_peer();
        continue;
      }
      // A wrong item is counted and the loop goes on; stopping here would leave the producer
      // waiting on a full ring.
      if (!stream_item_matches(seq, got)) bad.fetch_add(1);
      ++seq;
    }
  });
  for (uint64_t seq = 0; seq < kItems;) {
    Slot item{};
    const size_t n = stream_item(seq, item.data());
    if (ring.push(item.data(), n) == SpscRing::Push::Pushed) {
      ++seq;
    } else {
      qz::testing::idle_for_peer();
    }
  }
  consumer.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(ring.pending(), 0u);
}

// ---------------------------------------------------------------- capacities

TEST(SpscRingCapacity, BadCapacityIsRefusedBeforeAnythingIsTouched) {
  ScratchDir dir;
  // Only the power-of-two rule is asked here; 2^63 passes it although no ring that long can be
  // made, as its length in bytes is refused by another check.
  for (uint64_t cap : {uint64_t{2}, uint64_t{1} << 40, uint64_t{1} << 63}) {
    EXPECT_EQ(SpscRing::refuse_capacity(cap), std::nullopt) << cap;
  }
  for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{6}, uint64_t{12}, (uint64_t{1} << 63) + 1,
                       ~uint64_t{0}}) {
    SCOPED_TRACE(cap);
    const char* refusal = "capacity must be pow2 >= 2";
    EXPECT_EQ(SpscRing::refuse_capacity(cap), Refusal::value(refusal));
    // Building with such a capacity is a fault, where attaching returns an ordinary error.
    qz::testing::expect_fault([&] { return SpscRing::create_or_attach(dir.file("ring"), cap); }, refusal);
    qz::testing::expect_fault([&] { return SpscRing::new_anon(cap); }, refusal);
    // Attaching has no capacity rule: nothing there is simply not found.
    EXPECT_FALSE(SpscRing::try_attach(dir.file("ring"), cap).ok());
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SpscRingCapacity, AttachingWithACapacityNoRingCanHaveFailsTheHeaderCheck) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  ASSERT_TRUE(SpscRing::create_or_attach(path, 4).ok());
  for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
    SCOPED_TRACE(cap);
    auto r = SpscRing::try_attach(path, cap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
  }
  // A damaged header that claims the same impossible capacity is refused too.
  write_file(path, ring_image(SpscRing::kTag, 3, 64, 3 * 64 + 192));
  // The file is 3 * 64 + 192 = 384 bytes long and its tag, slot size and capacity agree with the
  // request, so only the rule on capacities is left to refuse it.
  auto damaged = SpscRing::try_attach(path, 3);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(printed_form(damaged.error()), "LayoutMismatch");
}

TEST(SpscRingCapacity, LengthPastTheSignedSizeIsRefusedBeforeAnythingIsTouched) {
  ScratchDir dir;
  // 2^57 slots of 64 bytes are 2^63 bytes, one more than a signed 64-bit length can hold. For 2^62
  // and 2^63 the product does not even fit 64 bits unsigned and would wrap to 0, so a check on the
  // wrapped product would let them through.
  for (uint64_t cap : {uint64_t{1} << 57, uint64_t{1} << 62, uint64_t{1} << 63}) {
    SCOPED_TRACE(cap);
    auto created = SpscRing::create_or_attach(dir.file("ring"), cap);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(printed_form(created.error()), "IoError(InvalidInput)");
    auto attached = SpscRing::try_attach(dir.file("ring"), cap);
    ASSERT_FALSE(attached.ok());
    EXPECT_EQ(printed_form(attached.error()), "IoError(InvalidData)");
    auto anon = SpscRing::new_anon(cap);
    ASSERT_FALSE(anon.ok());
    EXPECT_EQ(printed_form(anon.error()), "IoError(InvalidInput)");
  }
  EXPECT_TRUE(dir.entries().empty());
}

// ---------------------------------------------------------------- files

TEST(SpscRingFile, BuildsTheImageOnceAndEveryHandleSharesIt) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  auto first = SpscRing::create_or_attach(path, 8);
  ASSERT_TRUE(first.ok()) << printed_form(first.error());
  // The image is compared before the first push: 704 bytes with both indices 0, and kFormOwn as
  // the form when the caller names none.
  EXPECT_EQ(read_file(path), ring_image(SpscRing::kTag, 8, 64, 8 * 64 + 192, SpscRing::kFormOwn));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"}) << "no marker or staging file is left";

  auto second = SpscRing::create_or_attach(path, 8);
  auto third = SpscRing::try_attach(path, 8);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(push_str(first.value(), "one"), SpscRing::Push::Pushed);
  ASSERT_EQ(push_str(first.value(), "two"), SpscRing::Push::Pushed);
  EXPECT_EQ(second->pending(), 2u);
  // The indices live in the file, so a pop through one handle moves the tail the others see. The
  // handles take turns; the ring has room for one consumer at a time.
  EXPECT_EQ(pop_slot(second.value()), padded("one"));
  EXPECT_EQ(pop_slot(third.value()), padded("two"));
  EXPECT_EQ(first->pending(), 0u);
}

// A ring larger than its file system's room is refused as StorageFull with
// no marker or staging file left, and the process lives on.
TEST(SpscRingFile, ARingPastTheRoomLeftIsStorageFullAndLeavesNothingBehind) {
  qz::testing::SmallTmpfs fs;
  if (!fs.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
  const std::string path = fs.file("ring.bin");
  auto refused = SpscRing::create_or_attach(path, uint64_t{1} << 18);  // 16 MiB on 8
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(printed_form(refused.error()), "IoError(StorageFull)");
  EXPECT_TRUE(fs.entries().empty());

  auto fits = SpscRing::create_or_attach(path, uint64_t{1} << 16);  // 4 MiB
  ASSERT_TRUE(fits.ok()) << printed_form(fits.error());
  EXPECT_EQ(fs.entries(), std::vector<std::string>{"ring.bin"});
}

TEST(SpscRingFile, AttachRefusesFilesOfAnotherShape) {
  // An empty string is a file of no bytes, where nullopt means the path does not exist; the two
  // give different errors.
  struct Case {
    const char* what;
    std::optional<std::string> image;  // nothing: no file at all
    bool create;        // create_or_attach, else try_attach
    uint64_t capacity;
    const char* expected;
  };
  const uint64_t S8 = 8 * 64 + 192;
  // At capacity 16 a ring needs 1,216 bytes and the file has 704, so the length refuses it. At 4
  // it needs only 448, so the header's capacity must. A zero tag reads as a ring still being
  // built: create_or_attach waits for it and ends as TimedOut, while try_attach says
  // LayoutMismatch.
  const Case cases[] = {
      {"made at 8, attached at 16: the file is short", ring_image(SpscRing::kTag, 8, 64, S8), false, 16,
       "LayoutMismatch"},
      {"made at 8, constructed at 16: the file is short", ring_image(SpscRing::kTag, 8, 64, S8), true, 16,
       "LayoutMismatch"},
      {"made at 8, attached at 4: the header differs", ring_image(SpscRing::kTag, 8, 64, S8), false, 4,
       "LayoutMismatch"},
      {"made at 8, constructed at 4: the header differs", ring_image(SpscRing::kTag, 8, 64, S8), true, 4,
       "LayoutMismatch"},
      {"slot size other than 64", ring_image(SpscRing::kTag, 8, 32, S8), false, 8, "LayoutMismatch"},
      {"slot size other than 64, constructed", ring_image(SpscRing::kTag, 8, 32, S8), true, 8, "LayoutMismatch"},
      {"zeros where the tag belongs", ring_image(0, 8, 64, S8), false, 8, "LayoutMismatch"},
      {"zeros where the tag belongs, constructed", ring_image(0, 8, 64, S8), true, 8, "IoError(TimedOut)"},
      {"the tag in big-endian order", ring_image(__builtin_bswap64(SpscRing::kTag), 8, 64, S8), false, 8,
       "LayoutMismatch"},
      {"an empty file", std::string(), false, 8, "LayoutMismatch"},
      {"no file at all", std::nullopt, false, 8, "IoError(NotFound)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("ring");
    if (c.image) write_file(path, *c.image);
    const std::string before = read_file(path);
    auto r = c.create ? SpscRing::create_or_attach(path, c.capacity) : SpscRing::try_attach(path, c.capacity);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), c.expected);
    EXPECT_EQ(read_file(path), before) << "a refused file is left as it was";
    EXPECT_EQ(dir.entries().size(), c.image ? 1u : 0u) << "nothing else is left behind";
  }
}

TEST(SpscRingFile, LongerFileIsAttachedMappingOnlyTheRing) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  write_file(path, ring_image(SpscRing::kTag, 4, 64, 8192));
  for (bool create : {false, true}) {
    auto r = create ? SpscRing::create_or_attach(path, 4) : SpscRing::try_attach(path, 4);
    ASSERT_TRUE(r.ok()) << printed_form(r.error());
    EXPECT_EQ(r->backing().len(), 4u * 64 + 192);
    EXPECT_EQ(r->backing().kind(), BackingKind::RegionFile);
  }
}

// A handle's sighting of the other side's index can be older than the ring
// (another handle moved it since); it is never trusted past what it covers.
TEST(SpscRingFile, HandlesTakingTurnsAtOneSideSeeEachOthersProgress) {
  Rings rings;
  SpscRing a = rings.make(Where::File, 4);
  auto attached = SpscRing::try_attach(rings.dir.file("ring"), 4);
  ASSERT_TRUE(attached.ok());
  SpscRing& b = attached.value();
  // a produces and consumes a ring's worth, so its sightings are fresh.
  for (char c : std::string("wxyz")) ASSERT_EQ(push_str(a, std::string(1, c)), SpscRing::Push::Pushed);
  // Head and tail are both 4 now.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pop_slot(a).has_value());
  // b takes both sides for a while: 6 items in, 5 out.
  for (char c : std::string("abcd")) ASSERT_EQ(push_str(b, std::string(1, c)), SpscRing::Push::Pushed);
  for (char c : std::string("abc")) EXPECT_EQ(pop_slot(b), padded(std::string(1, c)));
  for (char c : std::string("ef")) ASSERT_EQ(push_str(b, std::string(1, c)), SpscRing::Push::Pushed);
  // Head 10 and tail 8: e and f are waiting.
  EXPECT_EQ(pop_slot(b), padded("d"));
  // a's sightings now lag the indices by more than a ring; it finds the two
  // items and the two free slots there are, no more.
  EXPECT_EQ(pop_slot(a), padded("e"));
  // Only f is left, so g, h and i fit and j does not. Going by the old sighting alone would
  // misjudge the room.
  EXPECT_EQ(push_str(a, "g"), SpscRing::Push::Pushed);
  EXPECT_EQ(push_str(a, "h"), SpscRing::Push::Pushed);
  EXPECT_EQ(push_str(a, "i"), SpscRing::Push::Pushed);
  EXPECT_EQ(push_str(a, "j"), SpscRing::Push::Full);
  std::vector<uint8_t> out(8 * 64);
  ASSERT_EQ(a.pop_buffer(out.data(), 8), 4u);
  EXPECT_EQ(std::memcmp(out.data() + 3 * 64, padded("i").data(), 64), 0);
}

TEST(SpscRingProcesses, ItemsLeftInTheFileArePoppedByALaterProcess) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  // The child reports through its return value, since an assertion that fails there is not
  // recorded in the parent. The result is how many children returned true.
  ASSERT_EQ(qz::testing::run_forked(1,
                                    [&](int) {
                                      auto ring = SpscRing::create_or_attach(path, 8);
                                      if (!ring) return false;
                                      for (std::string s : {"first", "second", "third"}) {
                                        if (push_str(ring.value(), s) != SpscRing::Push::Pushed) return false;
                                      }
                                      return true;
                                    }),
            1);
  auto ring = SpscRing::try_attach(path, 8);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(pop_slot(ring.value()), padded("first"));
  EXPECT_EQ(pop_slot(ring.value()), padded("second"));
  EXPECT_EQ(pop_slot(ring.value()), padded("third"));
  EXPECT_EQ(pop_slot(ring.value()), std::nullopt);
}

// How long a side of a process race waits for its peer: once the bound
// passes it says where it stood and stops the other side too.
class PeerBound {
 public:
  PeerBound(int role, std::atomic<bool>& failed) : role_(role), failed_(failed) {}
  bool passed(uint64_t seq) const {
    if (platform::monotonic_ns() <= deadline_) return false;
    std::fprintf(stderr, "side %d waited in vain for its peer at item %llu\n", role_, (unsigned long long)seq);
    failed_.store(true);
    return true;
  }

 private:
  int role_;
  std::atomic<bool>& failed_;
  // Counted from construction and not renewed by progress, so it bounds the whole run and not a
  // single wait.
  uint64_t deadline_ = platform::monotonic_ns() + qz::testing::kPeerBoundNs;
};

TEST(SpscRingProcesses, ProducerAndConsumerProcessesMoveEveryItemInOrder) {
  constexpr uint64_t kItems = 20'000;
  ScratchDir dir;
  const std::string path = dir.file("ring");
  // Set by the consumer when it sees a wrong item, so the producer stops too.
  qz::testing::SharedBlock<std::atomic<bool>> failed;
  // Both sides race to create the file; the road elects one builder.
  const int good = qz::testing::run_forked(2, [&](int role) {
    auto made = SpscRing::create_or_attach(path, 16);
    if (!made) return false;
    SpscRing& ring = made.value();
    const PeerBound bound(role, *failed);
    auto stuck = [&](uint64_t seq) { return bound.passed(seq); };
    if (role == 0) {
      for (uint64_t seq = 0; seq < kItems;) {
        Slot item{};
        const size_t n = stream_item(seq, item.data());
        if (ring.push(item.data(), n) == SpscRing::Push::Pushed) {
          ++seq;
        } else if (failed->load() || stuck(seq)) {
          return false;
        } else {
          qz::testing::idle_for_peer();
        }
      }
      return true;
    }
    for (uint64_t seq = 0; seq < kItems;) {
      Slot got;
      if (!ring.pop(got.data())) {
        if (failed->load() || stuck(seq)) return false;
        qz::testing::idle_for_peer();
        continue;
      }
      if (!stream_item_matches(seq, got)) {
        // Without the flag the producer would fill the ring and wait out its bound.
        failed->store(true);
        return false;
      }
      ++seq;
    }
    return true;
  });
  EXPECT_EQ(good, 2);
  auto ring = SpscRing::try_attach(path, 16);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring->pending(), 0u);
  EXPECT_EQ(word_at(ring.value(), 64), kItems);
  EXPECT_EQ(word_at(ring.value(), 128), kItems);
}

// The batch calls between processes: blocks of whole slots and items of any
// length, in batches that never line up with the ring, popped as buffers and
// one by one through pop_each; every item arrives once, whole, in order.
TEST(SpscRingProcesses, BatchesBetweenProcessesMoveEveryItemInOrder) {
  constexpr uint64_t kItems = 40'000;
  ScratchDir dir;
  const std::string path = dir.file("ring");
  qz::testing::SharedBlock<std::atomic<bool>> failed;
  const int good = qz::testing::run_forked(2, [&](int role) {
    auto made = SpscRing::create_or_attach(path, 64);
    if (!made) return false;
    SpscRing& ring = made.value();
    // One hundred slots cover the largest push batch, 97, and the largest pop batch, 89. Each
    // process allocates its own.
    std::vector<uint8_t> block(100 * 64);
    std::vector<size_t> lens(100);
    const PeerBound bound(role, *failed);
    auto stuck = [&](uint64_t seq) { return bound.passed(seq); };
    if (role == 0) {
      for (uint64_t seq = 0, round = 0; seq < kItems; ++round) {
        // Batches run from 1 to 97 against a ring of 64, so the larger ones go in only in part;
        // the minimum keeps the last from passing kItems.
        const uint64_t want = std::min<uint64_t>(1 + round % 97, kItems - seq);
        uint64_t went = 0;
        if (round % 2 == 0) {  // whole slots
          for (uint64_t i = 0; i < want; ++i) {
            std::memset(block.data() + i * 64, 0, 64);
            stream_item(seq + i, block.data() + i * 64);
          }
          went = ring.push_buffer(block.data(), want * 64, 64)->pushed;
        } else {
          // Bytes past lens[i] can be left over from earlier rounds here, so the zeros the
          // consumer expects have to come from the ring.
          for (uint64_t i = 0; i < want; ++i) lens[i] = stream_item(seq + i, block.data() + i * 64);
          went = ring.push_each(want, [&](uint64_t i) {
                       return std::pair<const uint8_t*, size_t>(block.data() + i * 64, lens[i]);
                     }).pushed;
        }
        // What did not fit is built anew next round, from the same numbers but for the other push
        // call.
        seq += went;
        if (went == 0) {
          if (failed->load() || stuck(seq)) return false;
          qz::testing::idle_for_peer();
        }
      }
      return true;
    }
    bool ok = true;
    for (uint64_t seq = 0, round = 0; seq < kItems && ok; ++round) {
      const uint64_t take = 1 + round % 89;
      uint64_t got = 0;
      if (round % 2 == 0) {
        got = ring.pop_buffer(block.data(), take);
        for (uint64_t i = 0; i < got; ++i) {
          Slot s;
          std::memcpy(s.data(), block.data() + i * 64, 64);
          ok = ok && stream_item_matches(seq + i, s);
        }
      } else {
        got = ring.pop_each(take, [&](uint64_t i, const uint8_t* slot) {
          Slot s;
          std::memcpy(s.data(), slot, 64);
          ok = ok && stream_item_matches(seq + i, s);
        });
      }
      seq += got;
      if (got == 0) {
        if (failed->load() || stuck(seq)) return false;
        qz::testing::idle_for_peer();
      }
    }
    if (!ok) failed->store(true);
    return ok;
  });
  EXPECT_EQ(good, 2);
  auto ring = SpscRing::try_attach(path, 64);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(word_at(ring.value(), 64), kItems);
  EXPECT_EQ(word_at(ring.value(), 128), kItems);
}

// ---------------------------------------------------------------- shared mappings

TEST(SpscRingShared, ProcessesBringingUpOneMappingAtOnceShareOneRing) {
  constexpr int kProcs = 6;
  qz::testing::ShmName n("ring");
  const uint64_t bytes = *SpscRing::ring_bytes(8);
  qz::testing::SharedBlock<std::atomic<int>> started;
  const int good = qz::testing::run_forked(kProcs, [&](int i) {
    // All six wait for one another here, so that they reach the mapping close together.
    started->fetch_add(1);
    if (!qz::testing::wait_till([&] { return started->load() == kProcs; })) return false;
    auto shm = ShmFile::create_or_open(n.logical, bytes);
    if (!shm) return false;
    // Ownership of the mapping passes to the ring; in one process the header is written, in the
    // others it is waited for.
    auto ring = SpscRing::init_or_wait(std::move(shm).value(), 8);
    if (!ring || ring->capacity() != 8) return false;
    if (i == 0) return push_str(ring.value(), "only once") == SpscRing::Push::Pushed;
    // A later initialiser that wrote the header again would lose this item.
    return qz::testing::wait_till([&] { return ring->pending() == 1; });
  });
  EXPECT_EQ(good, kProcs);
  auto shm = ShmFile::open(n.logical, bytes);
  ASSERT_TRUE(shm.ok());
  auto ring = SpscRing::init_or_wait(std::move(shm).value(), 8);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(pop_slot(ring.value()), padded("only once"));
  EXPECT_EQ(ring->backing().kind(), BackingKind::SharedMemory);
}

TEST(SpscRingShared, MappingsThatCannotHoldTheRingAreRefusedAndGivenBack) {
  qz::testing::ShmName n("shape");
  const uint64_t bytes8 = *SpscRing::ring_bytes(8);
  auto first = ShmFile::create_or_open(n.logical, bytes8);
  ASSERT_TRUE(first.ok());
  auto ring = SpscRing::init_or_wait(std::move(first).value(), 8);
  ASSERT_TRUE(ring.ok());

  struct Case {
    const char* what;
    uint64_t capacity;
  };
  // A ring of 4 needs 448 of the 704 bytes mapped, so only the header can refuse it; a ring of 16
  // needs 1,216 and does not fit.
  for (const Case& c : {Case{"another capacity", 4}, Case{"a mapping shorter than the ring", 16}}) {
    SCOPED_TRACE(c.what);
    auto shm = ShmFile::open(n.logical, bytes8);
    ASSERT_TRUE(shm.ok());
    // Counted with the new mapping in place, so one fewer afterwards means the refused call
    // unmapped it and the first ring's stayed.
    const size_t mapped = qz::testing::mappings_of(n.object);
    const platform::MonoTime start = platform::monotonic_now();
    auto r = SpscRing::init_or_wait(std::move(shm).value(), c.capacity);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
    EXPECT_EQ(qz::testing::mappings_of(n.object), mapped - 1) << "the mapping is given back";
    EXPECT_LT(platform::monotonic_now().sec - start.sec, 2) << "refused at once, without waiting";
  }

  qz::testing::ShmName other("other");
  auto foreign = ShmFile::create_or_open(other.logical, bytes8);
  ASSERT_TRUE(foreign.ok());
  // Ten bytes, without a terminator: eight replace the tag and two reach the capacity, so the
  // first word is neither zero nor the ring's tag.
  std::memcpy(foreign->base(), "not a ring", 10);
  auto r = SpscRing::init_or_wait(std::move(foreign).value(), 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
}

// A ring file says what it is for: every road refuses one of another form
// before it maps a slot for use, and one that records none (the previous
// release's) opens for every form.
TEST(SpscRingForm, EveryRoadRefusesAnotherFormAndTakesNone) {
  ScratchDir dir;
  const std::string path = dir.file("lane");
  ASSERT_TRUE(SpscRing::create_or_attach(path, 8, SpscRing::kFormPool).ok());
  qz::testing::ShmName n("formed");
  const uint64_t bytes = *SpscRing::ring_bytes(8);
  ASSERT_TRUE(SpscRing::init_or_wait(ShmFile::create_or_open(n.logical, bytes).value(), 8,
                                     qz::testing::kPeerBoundNs, SpscRing::kFormAdaptive)
                  .ok());
  // init_or_wait takes the mapping over, so each try opens a new one.
  auto shm_road = [&](uint32_t form) {
    return SpscRing::init_or_wait(ShmFile::open(n.logical, bytes).value(), 8, qz::testing::kPeerBoundNs, form);
  };
  for (uint32_t other : {SpscRing::kFormOwn, SpscRing::kFormGrid, SpscRing::kFormAdaptive}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(printed_form(SpscRing::create_or_attach(path, 8, other).error()), "LayoutMismatch");
    EXPECT_EQ(printed_form(SpscRing::try_attach(path, 8, other).error()), "LayoutMismatch");
  }
  EXPECT_EQ(printed_form(shm_road(SpscRing::kFormOwn).error()), "LayoutMismatch");
  EXPECT_TRUE(shm_road(SpscRing::kFormAdaptive).ok());
  EXPECT_TRUE(SpscRing::try_attach(path, 8, SpscRing::kFormPool).ok());
  write_file(dir.file("earlier"), ring_image(SpscRing::kTag, 8, 64, bytes));
  // The four forms open one file in turn; if an open recorded its form, the next would be refused.
  for (uint32_t form : {SpscRing::kFormOwn, SpscRing::kFormPool, SpscRing::kFormGrid, SpscRing::kFormAdaptive}) {
    EXPECT_TRUE(SpscRing::create_or_attach(dir.file("earlier"), 8, form).ok()) << form;
  }
}

TEST(SpscRingShared, AnInitialiserThatNeverFinishesIsGivenUpAfterTheBound) {
  qz::testing::ShmName n("stuck");
  const uint64_t bytes = *SpscRing::ring_bytes(4);
  auto claimed = ShmFile::create_or_open(n.logical, bytes);
  ASSERT_TRUE(claimed.ok());
  // Leaves the object as a process would that claimed the header and then stopped.
  shared_word(*reinterpret_cast<uint64_t*>(claimed->base())).store(SpscRing::kClaimed);
  constexpr uint64_t kBoundNs = 40'000'000;
  const uint64_t start = platform::monotonic_ns();
  // The 40 ms bound is passed in to keep the test short; returning at all shows that the wait
  // ends, and the clock below shows it was not cut short.
  auto r = SpscRing::init_or_wait(std::move(claimed).value(), 4, kBoundNs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed_form(r.error()), "LayoutMismatch");
  EXPECT_GE(platform::monotonic_ns() - start, kBoundNs) << "the waiter waited";
}

TEST(SpscRingShared, CapacityIsCheckedBeforeTheMappingIsTouched) {
  qz::testing::ShmName n("badcap");
  auto shm = ShmFile::create_or_open(n.logical, 4096);
  ASSERT_TRUE(shm.ok());
  qz::testing::expect_fault([&] { return SpscRing::init_or_wait(std::move(shm).value(), 3); },
                            "capacity must be pow2 >= 2");
  // Opened again to read the first word: a claim or a tag written before the check would show.
  // 4,096 bytes would have held three slots, so size is not what refused it.
  auto again = ShmFile::open(n.logical, 4096);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(again->base()), 0u);
}
