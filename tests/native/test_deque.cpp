#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/deque/shared_deque.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;

std::string printed(const DequeError& e) {
  std::string out;
  e.print(out);
  return out;
}

ElementDeque make(const std::string& path, uint64_t capacity, uint64_t element_size, uint64_t alignment = 1,
                  uint64_t tag = 0) {
  auto d = ElementDeque::create(path, capacity, element_size, alignment, tag);
  EXPECT_TRUE(d.ok()) << printed(d.error());
  return std::move(d).value();
}

uint64_t u64(uint64_t v) { return v; }
const uint8_t* bytes_of(const uint64_t& v) { return reinterpret_cast<const uint8_t*>(&v); }

TEST(DequeArguments, RefusalsNameTheArgument) {
  EXPECT_EQ(ElementDeque::refuse_capacity(3), Refusal::value("capacity must be a power of two"));
  EXPECT_EQ(ElementDeque::refuse_capacity(0), Refusal::value("capacity must be a power of two"));
  EXPECT_EQ(ElementDeque::refuse_capacity(1), std::nullopt);
  EXPECT_EQ(ElementDeque::refuse_element(0, 1), Refusal::value("element_size must be at least one byte"));
  EXPECT_EQ(ElementDeque::refuse_element(4, 3), Refusal::value("alignment must be a power of two"));
  EXPECT_EQ(ElementDeque::refuse_element(4, 8), std::nullopt);
  ScratchDir dir;
  auto big = ElementDeque::create(dir.file("d"), 8, u64(1) << 32, 1, 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(printed(big.error()), "InvalidCapacity");
  auto rounds_past = ElementDeque::create(dir.file("d"), 8, UINT32_MAX, 1, 0);
  ASSERT_FALSE(rounds_past.ok());
  EXPECT_EQ(printed(rounds_past.error()), "InvalidCapacity");
  auto huge = ElementDeque::create(dir.file("d"), u64(1) << 62, 8, 1, 0);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(printed(huge.error()), "InvalidCapacity");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(DequeFormat, FileHeaderAndZeroFilledElements) {
  ScratchDir dir;
  ElementDeque d = make(dir.file("d"), 4, 5, 2, 77);
  const std::string file = testing::read_file(dir.file("d"));
  ASSERT_EQ(file.size(), 64u + 8 * 4);
  SharedDequeHeader h;
  std::memcpy(&h, file.data(), sizeof h);
  EXPECT_EQ(h.magic, 0x5744455100000001u);
  EXPECT_EQ(h.capacity, 4u);
  EXPECT_EQ(h.slot_bytes, 8u);
  EXPECT_EQ(h.alignment, 2u);
  EXPECT_EQ(h.owner, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(h.tag, 77u);
  ASSERT_TRUE(d.push(reinterpret_cast<const uint8_t*>("ab"), 2).value());
  uint8_t out[8];
  ASSERT_TRUE(d.pop(out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("ab\0\0\0", 5));
  auto too_long = d.push(reinterpret_cast<const uint8_t*>("abcdef"), 6);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(printed(too_long.error()), "Marshal(ShortBuffer { expected: 5, got: 6 })");
}

TEST(DequeEnds, OwnerTakesNewestThiefOldestFullIsAnAnswer) {
  ScratchDir dir;
  ElementDeque d = make(dir.file("d"), 4, 8);
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_TRUE(d.push(bytes_of(i), 8).value());
  EXPECT_FALSE(d.push(bytes_of(u64(5)), 8).value());
  EXPECT_EQ(d.deque().approx_len(), 4u);
  uint64_t out = 0;
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 4u);
  ASSERT_TRUE(d.steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 1u);
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 3u);
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)));  // the last item, through the claim
  EXPECT_EQ(out, 2u);
  EXPECT_FALSE(d.pop(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_FALSE(d.steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(d.deque().approx_len(), 0u);
  // A one-slot deque wraps around its single slot.
  ElementDeque one = make(dir.file("one"), 1, 8);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(one.push(bytes_of(i), 8).value());
    EXPECT_FALSE(one.push(bytes_of(i), 8).value());
    ASSERT_TRUE(one.steal(reinterpret_cast<uint8_t*>(&out)));
    EXPECT_EQ(out, i);
  }
}

TEST(DequeOpen, SecondOwnerKeepsTheLiveDequeThiefAttaches) {
  ScratchDir dir;
  const std::string p = dir.file("d");
  ElementDeque first = make(p, 8, 8, 4, 9);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(first.push(bytes_of(i), 8).value());
  ElementDeque second = make(p, 8, 8, 4, 9);
  EXPECT_EQ(second.deque().approx_len(), 3u);
  auto thief = ElementDeque::attach(p, 8, 4, 9);
  ASSERT_TRUE(thief.ok()) << printed(thief.error());
  EXPECT_EQ(thief->deque().capacity(), 8u);
  uint64_t out = 99;
  ASSERT_TRUE(thief->steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 0u);
}

struct Mismatch {
  const char* name;
  uint64_t capacity, element_size, alignment, tag;
  const char* owner_text;  // a second owner's answer
  const char* thief_text;  // a thief's (capacity not asked)
};

TEST(DequeOpen, MismatchesAreNamed) {
  const Mismatch cases[] = {
      {"larger capacity", 16, 8, 1, 0, "CapacityMismatch { file_capacity: 8, requested: 16 }", nullptr},
      {"smaller capacity", 4, 8, 1, 0, "CapacityMismatch { file_capacity: 8, requested: 4 }", nullptr},
      {"slot size", 8, 16, 1, 0, "SlotBytesMismatch { file_slot_bytes: 8, type_slot_bytes: 16 }",
       "SlotBytesMismatch { file_slot_bytes: 8, type_slot_bytes: 16 }"},
      {"alignment", 8, 8, 8, 0, "InvalidMagic", "InvalidMagic"},
      {"tag", 8, 8, 1, 5, "InvalidMagic", "InvalidMagic"},
  };
  ScratchDir dir;
  const std::string p = dir.file("d");
  ElementDeque live = make(p, 8, 8);
  ASSERT_TRUE(live.push(bytes_of(u64(1)), 8).value());
  for (const Mismatch& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = ElementDeque::create(p, c.capacity, c.element_size, c.alignment, c.tag);
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(printed(owner.error()), c.owner_text);
    if (c.thief_text == nullptr) continue;
    auto thief = ElementDeque::attach(p, c.element_size, c.alignment, c.tag);
    ASSERT_FALSE(thief.ok());
    EXPECT_EQ(printed(thief.error()), c.thief_text);
  }
  EXPECT_EQ(live.deque().approx_len(), 1u);
  auto missing = ElementDeque::attach(dir.file("missing"), 8, 1, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(printed(missing.error()), "Io(\"No such file or directory (os error 2)\")");
}

// Damaged headers: a thief refuses them, never faults.
TEST(DequeOpen, DamagedFilesAreRefused) {
  struct Damage {
    const char* name;
    size_t offset;
    uint64_t value;
    int width;
    const char* text;
  };
  const Damage cases[] = {
      {"capacity 0", 8, 0, 8, "InvalidMagic"},
      {"capacity 3", 8, 3, 8, "InvalidMagic"},
      {"capacity 2^62", 8, u64(1) << 62, 8, "InvalidMagic"},
      {"capacity past the file", 8, 16, 8, "InvalidMagic"},
      {"slot_bytes 0", 16, 0, 4, "SlotBytesMismatch { file_slot_bytes: 0, type_slot_bytes: 8 }"},
      {"magic", 0, 0x5744455100000002, 8, "InvalidMagic"},
  };
  ScratchDir dir;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file(c.name);
    { make(p, 8, 8); }
    std::string bytes = testing::read_file(p);
    std::memcpy(bytes.data() + c.offset, &c.value, c.width);
    testing::write_file(p, bytes);
    auto thief = ElementDeque::attach(p, 8, 1, 0);
    ASSERT_FALSE(thief.ok());
    EXPECT_EQ(printed(thief.error()), c.text);
  }
  const std::string shorter = dir.file("short");
  { make(shorter, 8, 8); }
  testing::write_file(shorter, testing::read_file(shorter).substr(0, 64 + 8 * 7));
  EXPECT_EQ(printed(ElementDeque::attach(shorter, 8, 1, 0).error()), "InvalidMagic");
  testing::write_file(shorter, testing::read_file(shorter).substr(0, 40));
  EXPECT_EQ(printed(ElementDeque::attach(shorter, 8, 1, 0).error()), "InvalidMagic");
}

// Positions out of every sane range give answers, never an access outside
// the mapping.
TEST(DequeOpen, WildPositionsGiveAnswers) {
  const std::pair<int64_t, int64_t> cases[] = {
      {10, 2}, {INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX}, {INT64_MAX - 1, INT64_MAX}, {0, INT64_MAX}};
  ScratchDir dir;
  const std::string p = dir.file("d");
  ElementDeque d = make(p, 4, 8);
  auto& h = const_cast<SharedDequeHeader&>(d.deque().header());
  for (auto [top, bottom] : cases) {
    h.top = top;
    h.bottom = bottom;
    uint64_t out = 0;
    (void)d.steal(reinterpret_cast<uint8_t*>(&out));
    (void)d.pop(reinterpret_cast<uint8_t*>(&out));
    (void)d.push(bytes_of(out), 8);
    (void)d.deque().approx_len();
  }
}

// Every item is taken exactly once among the owner (pushing and popping) and
// thieves in threads and forked processes, over a small deque.
TEST(DequeRace, EveryItemTakenExactlyOnce) {
  constexpr uint64_t kItems = 60000;
  struct Seen {
    std::atomic<uint32_t> taken[kItems];
    std::atomic<bool> done;
  };
  ScratchDir dir;
  const std::string p = dir.file("d");
  ElementDeque owner = make(p, 16, 8);
  SharedBlock<Seen> seen;
  const auto take = [&](uint64_t v) { seen->taken[v].fetch_add(1, std::memory_order_relaxed); };
  const auto thief_loop = [&](ElementDeque& d) {
    uint64_t v = 0;
    while (!seen->done.load(std::memory_order_acquire) || d.deque().approx_len() > 0) {
      if (d.steal(reinterpret_cast<uint8_t*>(&v))) take(v);
    }
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto d = ElementDeque::attach(p, 8, 1, 0);
      if (!d.ok()) ::_exit(2);
      thief_loop(*d);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto d = ElementDeque::attach(p, 8, 1, 0);
      ASSERT_TRUE(d.ok());
      thief_loop(*d);
    });
  }
  uint64_t v = 0;
  for (uint64_t i = 0; i < kItems; ++i) {
    while (!owner.push(bytes_of(i), 8).value()) {
      if (owner.pop(reinterpret_cast<uint8_t*>(&v))) take(v);
    }
    if (i % 3 == 0 && owner.pop(reinterpret_cast<uint8_t*>(&v))) take(v);
  }
  while (owner.deque().approx_len() > 0) {
    if (owner.pop(reinterpret_cast<uint8_t*>(&v))) take(v);
  }
  seen->done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < kItems; ++i) wrong += seen->taken[i].load() != 1;
  EXPECT_EQ(wrong, 0u);
}

// A thief killed mid-loop loses at most the one item it had claimed and not
// yet recorded; nothing is taken twice, and the others go on.
TEST(DequeRace, KilledThiefLosesAtMostItsClaim) {
  constexpr uint64_t kItems = 4000;
  struct Seen {
    std::atomic<uint32_t> taken[kItems];
    std::atomic<uint64_t> steals;
  };
  ScratchDir dir;
  for (int round = 0; round < 20; ++round) {
    const std::string p = dir.file("d" + std::to_string(round));
    ElementDeque owner = make(p, 64, 8);
    SharedBlock<Seen> seen;
    for (uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(owner.push(bytes_of(i), 8).value());
    pid_t pid = ::fork();
    if (pid == 0) {
      auto d = ElementDeque::attach(p, 8, 1, 0);
      if (!d.ok()) ::_exit(2);
      uint64_t v = 0;
      for (;;) {
        if (d->steal(reinterpret_cast<uint8_t*>(&v))) {
          seen->taken[v].fetch_add(1);
          seen->steals.fetch_add(1);
        }
      }
    }
    uint64_t next = 64;
    uint64_t v = 0;
    // Keep the thief fed until it has stolen a little, then kill it.
    while (seen->steals.load() < 20 + static_cast<uint64_t>(round) && next < kItems) {
      if (owner.push(bytes_of(next), 8).value()) ++next;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto other = ElementDeque::attach(p, 8, 1, 0);
    ASSERT_TRUE(other.ok());
    const auto record = [&](uint64_t item) {
      ASSERT_LT(item, next);
      seen->taken[item].fetch_add(1);
    };
    for (;;) {
      bool any = false;
      if (other->steal(reinterpret_cast<uint8_t*>(&v))) any = true, record(v);
      if (owner.pop(reinterpret_cast<uint8_t*>(&v))) any = true, record(v);
      if (!any && owner.deque().approx_len() == 0) break;
    }
    uint64_t twice = 0, lost = 0;
    for (uint64_t i = 0; i < next; ++i) {
      twice += seen->taken[i].load() > 1;
      lost += seen->taken[i].load() == 0;
    }
    EXPECT_EQ(twice, 0u) << "round " << round;
    EXPECT_LE(lost, 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace qz
