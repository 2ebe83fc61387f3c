/*
 * Checks a file-backed work-stealing deque of fixed-size elements and the queue of length-framed
 * items built on it, from argument refusals and file layout to races and killed processes. The
 * owner's end pushes and pops the newest item, while thieves attach to the same file by path and
 * steal the oldest. Many errors are compared as exact printed text, so a change of wording fails
 * here. The race tests fork children that open the file themselves, keep counters in a shared
 * block made before the fork, and afterwards check how often each item came out.
 */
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
#include "shared/deque/work_queue.h"
#include "shm_test_support.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;

// print appends to a string the caller supplies; this returns that string so an error can be
// compared in one expression.
std::string printed(const DequeError& e) {
  std::string out;
  e.print(out);
  return out;
}

// Creating over a live file of the same shape joins it and keeps its items, which the second-owner
// tests depend on. The default alignment 1 and tag 0 must match what the tests later pass to
// attach.
ElementDeque make(const std::string& path, uint64_t capacity, uint64_t element_size, uint64_t alignment = 1,
                  uint64_t tag = 0) {
  auto d = ElementDeque::create(path, capacity, element_size, alignment, tag);
  EXPECT_TRUE(d.ok()) << printed(d.error());
  return std::move(d).value();
}

// Widens a literal to 64 bits, so that u64(1) << 32 does not shift past an int, and makes a value
// bytes_of can take.
uint64_t u64(uint64_t v) { return v; }
// The pointer refers to v itself. For a temporary, as in bytes_of(u64(5)), it holds only until the
// end of the full expression, so it must not be stored.
const uint8_t* bytes_of(const uint64_t& v) { return reinterpret_cast<const uint8_t*>(&v); }

TEST(DequeArguments, RefusalsNameTheArgument) {
  EXPECT_EQ(ElementDeque::refuse_capacity(3), Refusal::value("capacity must be a power of two"));
  EXPECT_EQ(ElementDeque::refuse_capacity(0), Refusal::value("capacity must be a power of two"));
  EXPECT_EQ(ElementDeque::refuse_capacity(1), std::nullopt);
  EXPECT_EQ(ElementDeque::refuse_element(0, 1), Refusal::value("element_size must be at least one byte"));
  EXPECT_EQ(ElementDeque::refuse_element(4, 3), Refusal::value("alignment must be a power of two"));
  // An alignment larger than the element is allowed; only zero-sized elements and alignments that
  // are not powers of two are refused here.
  EXPECT_EQ(ElementDeque::refuse_element(4, 8), std::nullopt);
  ScratchDir dir;
  // The header keeps the slot size in 32 bits, and 2^32 is the first size that does not fit.
  auto big = ElementDeque::create(dir.file("d"), 8, u64(1) << 32, 1, 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(printed(big.error()), "InvalidCapacity");
  // This size fits 32 bits as given, but slots are rounded up to a multiple of 8, which makes it
  // 2^32.
  auto rounds_past = ElementDeque::create(dir.file("d"), 8, UINT32_MAX, 1, 0);
  ASSERT_FALSE(rounds_past.ok());
  EXPECT_EQ(printed(rounds_past.error()), "InvalidCapacity");
  // A valid power of two, but 2^62 slots of 8 bytes need 2^65 bytes, more than a 64-bit size can
  // hold.
  auto huge = ElementDeque::create(dir.file("d"), u64(1) << 62, 8, 1, 0);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(printed(huge.error()), "InvalidCapacity");
  // The refusals have to come before a file is created, so the directory stays empty.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(DequeFormat, FileHeaderAndZeroFilledElements) {
  ScratchDir dir;
  ElementDeque d = make(dir.file("d"), 4, 5, 2, 77);
  const std::string file = testing::read_file(dir.file("d"));
  // A 5-byte element takes an 8-byte slot, so the file is the 64-byte header plus 4 * 8 = 32
  // bytes.
  ASSERT_EQ(file.size(), 64u + 8 * 4);
  SharedDequeHeader h;
  // The header is read from the file's bytes and not through the deque, which pins the format that
  // other processes see.
  std::memcpy(&h, file.data(), sizeof h);
  EXPECT_EQ(h.magic, 0x5744455100000001u);
  EXPECT_EQ(h.capacity, 4u);
  EXPECT_EQ(h.slot_bytes, 8u);
  EXPECT_EQ(h.alignment, 2u);
  EXPECT_EQ(h.owner, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(h.tag, 77u);
  // Two bytes into a 5-byte element: the other three must read back as zeros and not as leftover
  // data.
  ASSERT_TRUE(d.push(reinterpret_cast<const uint8_t*>("ab"), 2).value());
  uint8_t out[8];
  ASSERT_TRUE(d.pop(out).value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("ab\0\0\0", 5));
  // Six bytes would fit the 8-byte slot, but the limit is the element size of 5.
  auto too_long = d.push(reinterpret_cast<const uint8_t*>("abcdef"), 6);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(printed(too_long.error()), "Marshal(ShortBuffer { expected: 5, got: 6 })");
}

TEST(DequeEnds, OwnerTakesNewestThiefOldestFullIsAnAnswer) {
  ScratchDir dir;
  ElementDeque d = make(dir.file("d"), 4, 8);
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_TRUE(d.push(bytes_of(i), 8).value());
  // A full deque is a good result holding false, so value() can be called on it; an error is kept
  // for real failures.
  EXPECT_FALSE(d.push(bytes_of(u64(5)), 8).value());
  EXPECT_EQ(d.deque().approx_len(), 4u);
  uint64_t out = 0;
  // With 1 to 4 held, the owner's pop gives 4 and the steal gives 1, which leaves 2 and 3 for the
  // pops below.
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
  EXPECT_EQ(out, 4u);
  ASSERT_TRUE(d.steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 1u);
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
  EXPECT_EQ(out, 3u);
  ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());  // the last item, through the claim
  EXPECT_EQ(out, 2u);
  EXPECT_FALSE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
  EXPECT_FALSE(d.steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(d.deque().approx_len(), 0u);
  // A one-slot deque wraps around its single slot.
  ElementDeque one = make(dir.file("one"), 1, 8);
  // Positions go on growing but all fall on the one slot. Each round fills it, is refused a second
  // push, and empties it by stealing, so the next round reuses the same memory.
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
  // Joins the live deque; a rebuild would show a length of 0 and lose the three items.
  ElementDeque second = make(p, 8, 8, 4, 9);
  EXPECT_EQ(second.deque().approx_len(), 3u);
  // A thief passes no capacity: it takes it from the file, as the check below shows.
  auto thief = ElementDeque::attach(p, 8, 4, 9);
  ASSERT_TRUE(thief.ok()) << printed(thief.error());
  EXPECT_EQ(thief->deque().capacity(), 8u);
  // Starts at a value that was never pushed, so that item 0 cannot be mistaken for an untouched
  // buffer.
  uint64_t out = 99;
  ASSERT_TRUE(thief->steal(reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(out, 0u);
}

// One wrong argument per row, tried against a live deque of 8 slots of 8 bytes with alignment 1
// and tag 0.
struct Mismatch {
  const char* name;
  uint64_t capacity, element_size, alignment, tag;
  const char* owner_text;  // a second owner's answer
  const char* thief_text;  // a thief's (capacity not asked)
};

TEST(DequeOpen, MismatchesAreNamed) {
  // An alignment of 8 gives the same 8-byte slot, so only the recorded alignment differs. That and
  // a wrong tag are both reported as InvalidMagic, while a capacity or slot size is named with
  // both numbers.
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
  // The refused openings must leave the live deque as it was.
  EXPECT_EQ(live.deque().approx_len(), 1u);
  auto missing = ElementDeque::attach(dir.file("missing"), 8, 1, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(printed(missing.error()), "Io(\"No such file or directory (os error 2)\")");
}

// Damaged headers: a thief refuses them, never faults.
TEST(DequeOpen, DamagedFilesAreRefused) {
  // One header field to overwrite: width bytes of value are written at offset. The magic is at 0,
  // the capacity at 8 and the 4-byte slot size at 16.
  struct Damage {
    const char* name;
    size_t offset;
    uint64_t value;
    int width;
    const char* text;
  };
  // Capacity 16 is a power of two, yet it would need 64 + 16 * 8 = 192 bytes and the file has 128.
  // With 2^62 the byte count would overflow, so a check of the product alone could be fooled.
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
    // Each case has its own file, so one damage does not carry over into the next.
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
  // One slot short of the recorded capacity: 120 bytes where 128 are needed. The cut to 40 bytes
  // below does not even leave a whole header.
  testing::write_file(shorter, testing::read_file(shorter).substr(0, 64 + 8 * 7));
  EXPECT_EQ(printed(ElementDeque::attach(shorter, 8, 1, 0).error()), "InvalidMagic");
  testing::write_file(shorter, testing::read_file(shorter).substr(0, 40));
  EXPECT_EQ(printed(ElementDeque::attach(shorter, 8, 1, 0).error()), "InvalidMagic");
}

// Positions out of every sane range give answers, never an access outside
// the mapping.
TEST(DequeOpen, WildPositionsGiveAnswers) {
  // Covers top above bottom and pairs whose difference does not fit a signed 64-bit number, such
  // as INT64_MAX - INT64_MIN.
  const std::pair<int64_t, int64_t> cases[] = {
      {10, 2}, {INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX}, {INT64_MAX - 1, INT64_MAX}, {0, INT64_MAX}};
  ScratchDir dir;
  const std::string p = dir.file("d");
  ElementDeque d = make(p, 4, 8);
  // The header lies in the shared mapping, so writing through it puts the deque in a state its own
  // methods would not produce.
  auto& h = const_cast<SharedDequeHeader&>(d.deque().header());
  // The answers are thrown away because any answer will do; the test passes when the calls return
  // without a fault.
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

// An owner stopped after each store of a pop, on a deque holding none, one
// or two items: what it leaves reads as a deque the next owner uses at once.
// Each item left comes out once; the one the stopped pop had taken (its
// bottom store made) is gone with it. A stop between the two stores to
// bottom leaves bottom below top, which a push took for a full deque.
int g_stop_after = 0;
// The parent never installs the hook, so its count stays 0 and each forked child starts counting
// from 0.
int g_stores = 0;
// SIGKILL cannot be caught, so the process ends right at that store with no destructor or cleanup
// run.
void stop_here() {
  if (++g_stores == g_stop_after) ::raise(SIGKILL);
}

TEST(DequeStops, APopStoppedAfterEachStoreLeavesADequeTheNextOwnerUses) {
  for (uint64_t held = 0; held <= 2; ++held) {
    // Moves the stop one store further each time, until the pop completes before reaching it. The
    // bound of 10 keeps a pop that never completes from looping forever.
    for (int stop = 1;; ++stop) {
      ASSERT_LT(stop, 10) << "the pop never finished";
      SCOPED_TRACE("holding " + std::to_string(held) + ", stopped after store " + std::to_string(stop));
      ScratchDir dir;
      const std::string p = dir.file("d");
      ElementDeque d = make(p, 4, 8);
      for (uint64_t i = 1; i <= held; ++i) ASSERT_TRUE(d.push(bytes_of(i), 8).value());
      const pid_t child = ::fork();
      if (child == 0) {
        // The child opens its own owner's end, because an inherited copy of the parent's handle is
        // refused pushes and pops.
        ElementDeque mine = make(p, 4, 8);
        g_stop_after = stop;
        // Installed after the deque is opened, so only the stores of the pop are counted.
        deque_testing::set_store_hook(&stop_here);
        uint64_t out = 0;
        (void)mine.pop(reinterpret_cast<uint8_t*>(&out));
        ::_exit(3);  // finished before the stop
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Exit code 3 is reached only when the pop returned; a stopped child ends by signal instead.
      const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 3;
      // What is left, the oldest first; then the deque works whole.
      std::vector<uint64_t> left;
      uint64_t out = 0;
      while (d.steal(reinterpret_cast<uint8_t*>(&out))) left.push_back(out);
      EXPECT_FALSE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
      EXPECT_EQ(d.deque().approx_len(), 0u);
      // Items were pushed as 1, 2 and so on, so the remaining ones must be an unbroken run from 1:
      // a loss may only be at the newest end.
      for (size_t k = 0; k < left.size(); ++k) EXPECT_EQ(left[k], k + 1) << "the items left, oldest first";
      // The two bounds together fix the count. Holding 2, at least 1 and fewer than 2 must be
      // left, so exactly item 1; holding 1 or 0, nothing is left.
      EXPECT_GE(left.size() + 1, held) << "at most the stopped pop's item is gone";
      EXPECT_LT(left.size(), std::max<uint64_t>(held, 1)) << "the pop's item never stays";
      // Filling all four slots and being refused a fifth shows that the stop left neither a lost
      // slot nor an extra one.
      for (uint64_t i = 10; i < 14; ++i) EXPECT_TRUE(d.push(bytes_of(i), 8).value()) << i;
      EXPECT_FALSE(d.push(bytes_of(out), 8).value()) << "full at its capacity";
      // Taking 10 from the old end and 13 from the new one leaves 11 and 12, so both ends still
      // agree on the length.
      EXPECT_TRUE(d.steal(reinterpret_cast<uint8_t*>(&out)));
      EXPECT_EQ(out, 10u);
      EXPECT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
      EXPECT_EQ(out, 13u);
      EXPECT_EQ(d.deque().approx_len(), 2u);
      if (finished || ::testing::Test::HasFailure()) break;
    }
  }
}

// Every item is taken exactly once among the owner (pushing and popping) and
// thieves in threads and forked processes, over a small deque.
TEST(DequeRace, EveryItemTakenExactlyOnce) {
  constexpr uint64_t kItems = 60000;
  // Lives in shared memory, so that forked thieves and the threads of this process count into the
  // same array.
  struct Seen {
    std::atomic<uint32_t> taken[kItems];
    std::atomic<bool> done;
  };
  ScratchDir dir;
  const std::string p = dir.file("d");
  // Only 16 slots, so the owner often finds the deque full, and both ends often compete for the
  // last item.
  ElementDeque owner = make(p, 16, 8);
  SharedBlock<Seen> seen;
  // Relaxed order is enough: the counts are read only after the threads are joined and the
  // children reaped.
  const auto take = [&](uint64_t v) { seen->taken[v].fetch_add(1, std::memory_order_relaxed); };
  const auto thief_loop = [&](ElementDeque& d) {
    uint64_t v = 0;
    // A thief leaves only when the owner is done and nothing remains, so items pushed just before
    // the end are still taken. The acquire load pairs with the release store of done.
    while (!seen->done.load(std::memory_order_acquire) || d.deque().approx_len() > 0) {
      if (d.steal(reinterpret_cast<uint8_t*>(&v))) take(v);
    }
  };
  std::vector<pid_t> children;
  // The children are forked before any thread starts, since a fork copies only the calling thread
  // and could leave a lock held in the child.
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
    // When the deque is full the owner pops one of its own items to make room, so its progress
    // does not depend on the thieves.
    while (!owner.push(bytes_of(i), 8).value()) {
      if (owner.pop(reinterpret_cast<uint8_t*>(&v)).value()) take(v);
    }
    // Popping after every third push keeps the owner at the contested end while thieves are
    // stealing.
    if (i % 3 == 0 && owner.pop(reinterpret_cast<uint8_t*>(&v)).value()) take(v);
    // A constructor run over the live deque leaves the thieves undisturbed.
    if (i % (kItems / 3) == 0) {
      // With 60000 items this runs at i = 0, 20000 and 40000.
      EXPECT_TRUE(ElementDeque::create(p, 16, 8, 1, 0).ok());
    }
  }
  while (owner.deque().approx_len() > 0) {
    if (owner.pop(reinterpret_cast<uint8_t*>(&v)).value()) take(v);
  }
  // Set only after the deque was seen empty and after the last push, so a thief that sees it can
  // trust an empty deque to stay empty.
  seen->done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint64_t wrong = 0;
  // Zero takes means a lost item, two or more a repeated one.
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
  // Each round lets the thief steal one item more before the kill, from 20 up to 39, which varies
  // the moment it is stopped.
  for (int round = 0; round < 20; ++round) {
    const std::string p = dir.file("d" + std::to_string(round));
    ElementDeque owner = make(p, 64, 8);
    SharedBlock<Seen> seen;
    // Filled to capacity before the fork, so the thief has work from its first steal.
    for (uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(owner.push(bytes_of(i), 8).value());
    pid_t pid = ::fork();
    if (pid == 0) {
      auto d = ElementDeque::attach(p, 8, 1, 0);
      if (!d.ok()) ::_exit(2);
      uint64_t v = 0;
      for (;;) {
        if (d->steal(reinterpret_cast<uint8_t*>(&v))) {
          // A kill between the steal and this count loses the item from the tally, which is the
          // single loss allowed below. The steal count comes last, so the parent never sees a
          // steal whose item is unrecorded.
          seen->taken[v].fetch_add(1);
          seen->steals.fetch_add(1);
        }
      }
    }
    uint64_t next = 64;
    uint64_t v = 0;
    // Keep the thief fed until it has stolen a little, then kill it.
    while (seen->steals.load() < 20 + static_cast<uint64_t>(round) && next < kItems) {
      // A push refused as full leaves next unchanged and the same number is tried again, so next
      // is always the count of items pushed.
      if (owner.push(bytes_of(next), 8).value()) ++next;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto other = ElementDeque::attach(p, 8, 1, 0);
    ASSERT_TRUE(other.ok());
    // Checks the item before it is used as an index; a number never pushed would mean a torn or
    // stale slot.
    const auto record = [&](uint64_t item) {
      ASSERT_LT(item, next);
      seen->taken[item].fetch_add(1);
    };
    // Drains from both ends, so an item handed out twice would show whichever path returned it. It
    // stops only when both came up empty in one turn and the length is zero.
    for (;;) {
      bool any = false;
      if (other->steal(reinterpret_cast<uint8_t*>(&v))) any = true, record(v);
      if (owner.pop(reinterpret_cast<uint8_t*>(&v)).value()) any = true, record(v);
      if (!any && owner.deque().approx_len() == 0) break;
    }
    uint64_t twice = 0, lost = 0;
    for (uint64_t i = 0; i < next; ++i) {
      twice += seen->taken[i].load() > 1;
      // Items the dead thief recorded count as taken, since its tally is in shared memory and
      // outlives it.
      lost += seen->taken[i].load() == 0;
    }
    EXPECT_EQ(twice, 0u) << "round " << round;
    EXPECT_LE(lost, 1u) << "round " << round;
  }
}

// An owner killed mid-loop leaves a deque a new owner attaches to; the thief
// goes on, and nothing is taken twice.
TEST(DequeRace, KilledOwnerLeavesTheQueueToTheNext) {
  constexpr uint64_t kItems = 1 << 20;
  ScratchDir dir;
  const std::string p = dir.file("q");
  ASSERT_TRUE(WorkQueue::create(p, 64, 1).ok());
  // This one handle stays attached through all 20 owners, so it also shows that a new owner does
  // not disturb a thief.
  auto thief = WorkQueue::steal_from(p);
  ASSERT_TRUE(thief.ok());
  std::vector<uint32_t> taken(kItems);
  SharedBlock<std::atomic<uint64_t>> next;  // the next item an owner pushes
  // Room for a whole 56-byte frame, a 4-byte length and up to 52 bytes of item.
  uint8_t out[56];
  uint64_t v = 0;
  // Returns whether an item came, which lets the last drain use it as its loop condition. The
  // range check guards the index, because EXPECT_LT reports a failure but does not stop.
  const auto record = [&](std::optional<uint32_t> n) {
    if (!n) return false;
    std::memcpy(&v, out, 8);
    EXPECT_EQ(*n, 8u);
    EXPECT_LT(v, kItems);
    if (v < kItems) ++taken[v];
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto q = WorkQueue::create(p, 64, 1);
      if (!q.ok()) ::_exit(2);
      // The number is taken before the push: a kill in between loses that
      // number (at most one a round) and never pushes it twice.
      for (;;) {
        // A load and a separate store are enough, because each owner is killed and reaped before
        // the next is forked, so only one process writes next.
        const uint64_t i = next->load();
        // Once the numbers run out, the owner just spins until it is killed.
        if (i >= kItems) continue;
        next->store(i + 1);
        // Spins while the queue is full; room appears only when the parent steals.
        while (!q->push(bytes_of(i), 8).value()) {
        }
      }
    }
    // Each owner runs until about 100 more numbers are used. The parent has to steal meanwhile, or
    // the owner would stay stuck at a full queue of 64.
    const uint64_t until = next->load() + 100;
    int status = 0;
    bool ended = false;  // an owner that could not open the queue
    while (next->load() < until && !(ended = ::waitpid(pid, &status, WNOHANG) == pid)) record(thief->steal(out));
    ASSERT_FALSE(ended) << "round " << round;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  auto owner = WorkQueue::create(p, 64, 1);
  ASSERT_TRUE(owner.ok());
  // The pop runs only when the steal found nothing, and the loop ends when both come back empty.
  while (record(thief->steal(out)) || record(owner->pop(out).value())) {
  }
  uint64_t twice = 0, lost = 0;
  for (uint64_t i = 0; i < next->load(); ++i) {
    twice += taken[i] > 1;
    lost += taken[i] == 0;
  }
  EXPECT_EQ(twice, 0u);
  // Twenty rounds with at most one lost number each.
  EXPECT_LE(lost, 20u);
}

// A forked child's copy of an owner's handle neither pushes nor pops: each
// answers Io("the owner's end is not held by this process") and changes
// nothing, while its steals work as any thief's.
TEST(DequeOwner, AForkedCopyOfTheOwnerNeitherPushesNorPops) {
  ScratchDir dir;
  ElementDeque d = make(dir.file("d"), 8, 8);
  auto q = WorkQueue::create(dir.file("q"), 8, 1);
  ASSERT_TRUE(q.ok());
  // Both structures hold 1, 2 and 3, so the same answers can be asked of each.
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(d.push(bytes_of(i), 8).value());
    ASSERT_TRUE(q->push(bytes_of(i), 8).value());
  }
  // The child's checks are joined into one bool, because a failed expectation inside a child would
  // not reach the parent's test result. The expected 1 is the number of children that answered
  // true.
  ASSERT_EQ(testing::run_forked(1,
                                [&](int) {
                                  uint64_t out = 0;
                                  uint8_t frame[56];
                                  auto pushed = d.push(bytes_of(u64(9)), 8);
                                  auto popped = d.pop(reinterpret_cast<uint8_t*>(&out));
                                  auto queued = q->push(bytes_of(u64(9)), 8);
                                  auto taken = q->pop(frame);
                                  // The same refusal has two forms: the deque prints it quoted
                                  // inside Io(...), the queue with an "io: " prefix.
                                  const std::string io = "Io(\"the owner's end is not held by this process\")";
                                  const std::string qio = "io: the owner's end is not held by this process";
                                  std::string queued_text, taken_text;
                                  if (!queued.ok()) queued.error().print(queued_text);
                                  if (!taken.ok()) taken.error().print(taken_text);
                                  return !pushed.ok() && printed(pushed.error()) == io && !popped.ok() &&
                                         printed(popped.error()) == io && queued_text == qio &&
                                         taken_text == qio && d.steal(reinterpret_cast<uint8_t*>(&out)) &&
                                         out == 1 && q->steal(frame) == 8u;
                                }),
            1);
  uint64_t out = 0;
  uint8_t frame[56];
  // The child stole item 1 from each, so 3 and 2 are left for the parent. A 9 here would mean a
  // refused push had gone in, and a missing 3 that a refused pop had taken it.
  for (uint64_t want : {3, 2}) {
    ASSERT_TRUE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
    EXPECT_EQ(out, want);
    ASSERT_EQ(q->pop(frame).value(), 8u);
    std::memcpy(&out, frame, 8);
    EXPECT_EQ(out, want);
  }
  // Empty is a good result in both, but the deque answers false and the queue an empty optional,
  // as its items carry a length.
  EXPECT_FALSE(d.pop(reinterpret_cast<uint8_t*>(&out)).value());
  EXPECT_EQ(q->pop(frame).value(), std::nullopt);
}

// ================================================================ work queue

TEST(TransportErrors, PrintedForms) {
  // Each error gets its code and just the fields its text needs: Io uses text, for example, and
  // WrongFamily uses wanted and got.
  TransportError marshal;
  marshal.code = TransportError::Code::Marshal;
  marshal.marshal = MarshalError::short_buffer(56, 3);
  TransportError io;
  io.code = TransportError::Code::Io;
  io.text = "entity not found";
  TransportError wrong;
  wrong.code = TransportError::Code::WrongFamily;
  wrong.wanted = "SharedRing or SharedDeque";
  wrong.got = TransportFamily{TransportFamily::Store::SharedHashMap};
  TransportError too_large;
  too_large.code = TransportError::Code::PayloadTooLarge;
  TransportError timeout;
  timeout.code = TransportError::Code::Timeout;
  const std::pair<TransportError, const char*> cases[] = {
      {TransportError::other(), "transport: Other"},
      {TransportError::transport(TransportErrorKind::OutBufferTooSmall), "transport: OutBufferTooSmall"},
      {marshal, "marshal: ShortBuffer { expected: 56, got: 3 }"},
      {io, "io: entity not found"},
      {wrong, "wrong family: wanted SharedRing or SharedDeque, got SharedHashMap"},
      {too_large, "payload too large for transport"},
      {timeout, "blocking op timed out"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(TransportFamily::shared_deque(DequeKind::Khl).debug_form(), "SharedDeque(Khl)");
}

TEST(WorkQueueTest, CapacityRoundingAndArguments) {
  // Rounds up to a power of two with a floor of 2, so 0 and 1 become 2, 3 becomes 4, and 2^63 - 1
  // becomes 2^63, the largest result 64 bits can hold.
  const std::pair<uint64_t, uint64_t> rounding[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024},
                                                    {(u64(1) << 63) - 1, u64(1) << 63}};
  for (auto [asked, got] : rounding) EXPECT_EQ(WorkQueue::round_capacity(asked), got) << asked;
  // The next power of two would be 2^64, which does not fit, so there is no answer.
  EXPECT_EQ(WorkQueue::round_capacity((u64(1) << 63) + 1), std::nullopt);
  EXPECT_EQ(WorkQueue::refuse_thieves(0), Refusal::value("a queue needs at least one thief"));
  // The limit is the 56-byte slot less its 4-byte length.
  EXPECT_EQ(WorkQueue::refuse_item(53), Refusal::value("a value here is at most 52 bytes, got 53"));
  EXPECT_EQ(WorkQueue::refuse_item(52), std::nullopt);
  ScratchDir dir;
  auto huge = WorkQueue::create(dir.file("q"), UINT64_MAX, 1);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().display(), "transport: Other");
  // Already a power of two, so it passes the rounding, but 2^60 slots of 56 bytes exceed what 64
  // bits can count.
  auto past_file = WorkQueue::create(dir.file("q"), u64(1) << 60, 1);
  ASSERT_FALSE(past_file.ok());
  EXPECT_EQ(past_file.error().display(), "transport: Other");
}

TEST(WorkQueueTest, FramesAndKinds) {
  ScratchDir dir;
  const std::string p = dir.file("q");
  auto owner = WorkQueue::create(p, 3, 2);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->family().debug_form(), "SharedDeque(Urd)");
  // The 3 asked for is rounded to 4 slots, and the file is 64 + 4 * 56 = 288 bytes.
  EXPECT_EQ(owner->deque().capacity(), 4u);
  EXPECT_EQ(testing::read_file(p).size(), 64u + 4 * 56);
  std::string big(52, 'x');
  EXPECT_TRUE(owner->push(reinterpret_cast<const uint8_t*>("1"), 1).value());
  EXPECT_TRUE(owner->push(reinterpret_cast<const uint8_t*>(big.data()), 52).value());
  // A null pointer is accepted when the length is 0.
  EXPECT_TRUE(owner->push(nullptr, 0).value());
  auto thief = WorkQueue::steal_from(p);
  ASSERT_TRUE(thief.ok());
  // The kind belongs to the end that was opened and not to the file: the owner of this same file
  // answers Urd.
  EXPECT_EQ(thief->family().debug_form(), "SharedDeque(ChaseLev)");
  uint8_t out[56];
  // The newest item is the empty one, and it comes back as length 0, which differs from the
  // nullopt of an empty queue.
  EXPECT_EQ(owner->pop(out).value(), 0u);
  EXPECT_EQ(thief->steal(out), 1u);
  EXPECT_EQ(out[0], '1');
  EXPECT_EQ(thief->steal(out), 52u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 52), big);
  EXPECT_EQ(thief->steal(out), std::nullopt);
  // A damaged frame is taken off the top and answers nothing; the next one
  // comes through.
  EXPECT_TRUE(owner->push(reinterpret_cast<const uint8_t*>("a"), 1).value());
  EXPECT_TRUE(owner->push(reinterpret_cast<const uint8_t*>("b"), 1).value());
  auto& h = const_cast<SharedDequeHeader&>(owner->deque().header());
  const uint32_t bad = 200;
  // Overwrites the length of the oldest frame with 200, more than a slot can hold. Masking top
  // with 3 finds its slot: with top at 2 the frame starts at byte 64 + 2 * 56 = 176.
  std::memcpy(reinterpret_cast<uint8_t*>(&h) + 64 + (static_cast<uint64_t>(h.top) & 3) * 56, &bad, 4);
  EXPECT_EQ(thief->steal(out), std::nullopt);
  // The steal that answered nothing still took the damaged frame away, so a nullopt does not by
  // itself mean that the queue is empty.
  EXPECT_EQ(owner->deque().approx_len(), 1u);
  EXPECT_EQ(thief->steal(out), 1u);
  EXPECT_EQ(out[0], 'b');
}

TEST(WorkQueueTest, ThiefIgnoresMarksButNotTheSlotSize) {
  ScratchDir dir;
  ElementDeque marked = make(dir.file("marked"), 8, 56, 16, 3);
  // A frame written by hand: the length 1 in four bytes, lowest first, then the item itself.
  ASSERT_TRUE(marked.push(reinterpret_cast<const uint8_t*>("\1\0\0\0z"), 5).value());
  auto thief = WorkQueue::steal_from(dir.file("marked"));
  ASSERT_TRUE(thief.ok());
  uint8_t out[56];
  EXPECT_EQ(thief->steal(out), 1u);
  EXPECT_EQ(out[0], 'z');
  { make(dir.file("eight"), 8, 8); }
  // A wrong slot size and a missing file give the same text here, so a caller cannot tell them
  // apart by it.
  EXPECT_EQ(WorkQueue::steal_from(dir.file("eight")).error().display(), "transport: Other");
  EXPECT_EQ(WorkQueue::steal_from(dir.file("missing")).error().display(), "transport: Other");
  // The owner over a live queue keeps it, over another geometry refuses.
  auto first = WorkQueue::create(dir.file("q"), 8, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->push(reinterpret_cast<const uint8_t*>("k"), 1).value());
  // A different number of thieves is no mismatch, so the live queue and its item are kept.
  auto again = WorkQueue::create(dir.file("q"), 8, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->deque().approx_len(), 1u);
  EXPECT_EQ(WorkQueue::create(dir.file("q"), 16, 1).error().display(), "transport: Other");
  // The owner is stricter than the thief: this file has the same 8 slots of 56 bytes, but its
  // alignment and tag differ, and it is refused.
  EXPECT_EQ(WorkQueue::create(dir.file("marked"), 8, 1).error().display(), "transport: Other");
}

}  // namespace
}  // namespace qz
