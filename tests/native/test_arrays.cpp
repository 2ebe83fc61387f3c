// The shared arrays: slot layout and seqlock, the vec, the slab, the stack,
// the arena and the bit vector; their files, damaged headers, and races
// between threads and forked processes, killed ones included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_sanitizer.h"
#include "platform/platform.h"
#include "shared/arrays/arena.h"
#include "shared/arrays/bitvec.h"
#include "shared/arrays/seqlock.h"
#include "shared/arrays/shared_vec.h"
#include "shared/arrays/slab.h"
#include "shared/arrays/stack.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using namespace qz::arrays;
using qz::testing::read_file;
using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;
using qz::testing::write_file;

namespace {

template <class E>
std::string printed(const E& e) {
  return printed_form(e);
}

// The value of a result that must have one.
template <class T, class E>
T must(Result<T, E>&& r) {
  if (!r) {
    ADD_FAILURE() << printed_form(r.error());
    std::abort();
  }
  return std::move(r).value();
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// A process id that named a process which has ended.
int32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

template <class T>
T& field(uint8_t* base, size_t offset) {
  return *reinterpret_cast<T*>(base + offset);
}

// An 8-byte element naming its writer and sequence number.
std::array<uint8_t, 8> record(uint32_t writer, uint32_t seq) {
  std::array<uint8_t, 8> out{};
  std::memcpy(out.data(), &writer, 4);
  std::memcpy(out.data() + 4, &seq, 4);
  return out;
}

std::pair<uint32_t, uint32_t> unrecord(const uint8_t* p) {
  uint32_t w, s;
  std::memcpy(&w, p, 4);
  std::memcpy(&s, p + 4, 4);
  return {w, s};
}

// ================================================================ layout

struct LayoutCase {
  uint64_t element_size, alignment, data_offset, stride, header;
};

TEST(SlotLayout, FollowsTheRule) {
  const LayoutCase cases[] = {
      {8, 1, 8, 64, 64},       {8, 8, 8, 64, 64},     {56, 1, 8, 64, 64},       {57, 1, 8, 128, 128 - 64},
      {8, 128, 128, 256, 128}, {1, 16, 16, 64, 64},   {200, 64, 64, 320, 64},
  };
  for (const auto& c : cases) {
    auto l = slot_layout(c.element_size, c.alignment);
    ASSERT_TRUE(l) << c.element_size << "/" << c.alignment;
    EXPECT_EQ(l->data_offset, c.data_offset) << c.element_size << "/" << c.alignment;
    EXPECT_EQ(l->stride, c.stride) << c.element_size << "/" << c.alignment;
    EXPECT_EQ(l->header_size, c.header) << c.element_size << "/" << c.alignment;
  }
  EXPECT_FALSE(slot_layout(0, 1));
  EXPECT_FALSE(slot_layout(1ull << 32, 1));
  EXPECT_FALSE(slot_layout(8, 3));
  EXPECT_FALSE(slot_layout(8, 0));
  EXPECT_FALSE(slot_layout(8, 1ull << 32));
  EXPECT_TRUE(slot_layout(0xFFFFFFFFull, 1ull << 31));
  // A capacity whose file length passes the signed 64-bit range.
  EXPECT_FALSE(slots_file_length(*slot_layout(8, 1), 1ull << 58));
}

std::string refusal_text(const std::optional<Refusal>& r) { return r ? r->text : std::string("none"); }

TEST(SlotLayout, ElementCheckTextsInOrder) {
  EXPECT_EQ(refusal_text(refuse_element_layout(0, 3)), "element_size must be at least one byte");
  EXPECT_EQ(refusal_text(refuse_element_layout(1ull << 32, 3)), "element_size must fit in 32 bits");
  EXPECT_EQ(refusal_text(refuse_element_layout(8, 0)), "alignment must be a power of two");
  EXPECT_EQ(refusal_text(refuse_element_layout(8, 6)), "alignment must be a power of two");
  EXPECT_EQ(refusal_text(refuse_element_layout(8, 1ull << 32)), "alignment must fit in 32 bits");
  EXPECT_EQ(refusal_text(refuse_element_layout(0xFFFFFFFFull, 1ull << 31)), "none");
  EXPECT_EQ(refusal_text(refuse_part_elements(12, 8)), "the data must be a whole number of elements");
  EXPECT_EQ(refusal_text(refuse_part_elements(16, 8)), "none");
}

// ================================================================ seqlock

// The bound of the tests that watch a wait on a live holder expire.
constexpr uint64_t kShortBoundNs = 40'000'000;

struct SlotBuffer {
  alignas(64) std::array<uint8_t, 128> bytes{};
  SeqlockSlot slot(uint64_t size = 24, uint64_t bound_ns = kDefaultWaitBoundNs) {
    return SeqlockSlot(bytes.data(), 8, size, true, bound_ns);
  }
};

TEST(Seqlock, WriteStepsByTwoAndReadsBack) {
  SlotBuffer b;
  SeqlockSlot s = b.slot(11);  // a tail past the last whole word
  const uint8_t in[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(s.write(in, owner::mine(owner::Act::Write), 0, nullptr));
  EXPECT_EQ(s.version(), 2u);
  uint8_t out[11] = {};
  ASSERT_TRUE(s.read(out, nullptr));
  EXPECT_EQ(0, std::memcmp(in, out, 11));
  EXPECT_EQ(b.bytes[8 + 11], 0);  // nothing past the payload
  EXPECT_EQ(s.owner().load(), 0u);
}

TEST(Seqlock, DeadWritersOddSequenceIsSteppedAndTheReadGoesOn) {
  SlotBuffer b;
  SeqlockSlot s = b.slot();
  field<uint32_t>(b.bytes.data(), 0) = 7;
  field<uint32_t>(b.bytes.data(), 4) = owner::make(owner::Act::Write, dead_pid());
  uint8_t out[24];
  ASSERT_TRUE(s.read(out, nullptr));
  EXPECT_EQ(s.version(), 8u);
  EXPECT_EQ(s.owner().load(), 0u);
}

struct CountingHost final : WaitHost {
  int told = 0;
  void before_sleep() noexcept override { ++told; }
};

TEST(Seqlock, LiveWriterStuckPastTheBoundTimesOutAfterTellingTheHostOnce) {
  SlotBuffer b;
  SeqlockSlot s = b.slot(24, kShortBoundNs);
  field<uint32_t>(b.bytes.data(), 0) = 3;
  field<uint32_t>(b.bytes.data(), 4) = owner::mine(owner::Act::Write);
  CountingHost host;
  const uint64_t t0 = platform::monotonic_ns();
  uint8_t out[24];
  EXPECT_FALSE(s.read(out, &host));
  EXPECT_GE(platform::monotonic_ns() - t0, kShortBoundNs);
  EXPECT_EQ(host.told, 1);
  EXPECT_EQ(s.version(), 3u);  // a live writer's sequence is never stepped
}

// Readers in threads never accept a torn copy while writers take turns.
TEST(Seqlock, ReadersNeverSeeATornCopy) {
  SlotBuffer b;
  SeqlockSlot s = b.slot(64 - 8 + 40);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::array<uint8_t, 96> in{};
      for (uint32_t i = 0; i < 20000; ++i) {
        in.fill(static_cast<uint8_t>(i * 2 + w));
        ASSERT_TRUE(s.write(in.data(), owner::mine(owner::Act::Write), 0, nullptr));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::array<uint8_t, 96> out{};
      while (!stop.load()) {
        ASSERT_TRUE(s.read(out.data(), nullptr));
        for (uint8_t c : out) torn += c != out[0];
        ++reads;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(s.version(), 80000u);
}

// A writer killed anywhere in its turn (just after its odd step, or just
// before its even one, both included) leaves a slot the next writer takes:
// the sequence is never odd without an owner word naming the writer. Each
// round kills a process that writes and read-modify-writes the slot in a
// loop, once it has taken a varying number of turns.
TEST(Seqlock, AWriterKilledAnywhereInItsTurnIsSteppedByTheNextWriter) {
  constexpr int kRounds = QZ_THREAD_SANITIZER ? 40 : 200;
  struct Shared {
    SlotBuffer slot;
    std::atomic<uint64_t> turns{0};
  };
  SharedBlock<Shared> shared;
  const uint32_t writing = owner::mine(owner::Act::Write);
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t from = shared->turns.load();
    const pid_t child = ::fork();
    if (child == 0) {
      SeqlockSlot s = shared->slot.slot();
      uint8_t buffer[24] = {};
      const uint32_t mine = owner::mine(owner::Act::Write);
      for (uint64_t i = 0;; ++i) {
        const bool ok = (i & 1) != 0 ? s.write(buffer, mine, 0, nullptr)
                                     : s.modify(buffer, [](uint8_t* b) { return ++b[0] != 0; }, mine, nullptr);
        if (!ok) ::_exit(1);
        shared->turns.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ASSERT_GT(child, 0);
    const uint64_t until = from + 16 + static_cast<uint64_t>(round % 97);
    int status = 0;
    bool ended = false;
    const uint64_t give_up = platform::monotonic_ns() + 60'000'000'000ull;  // a hang guard
    while (shared->turns.load() < until && !ended && platform::monotonic_ns() < give_up) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      qz::testing::idle_for_peer();
    }
    ::kill(child, SIGKILL);
    if (!ended) ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself (a wait timed out)";
    SeqlockSlot s = shared->slot.slot();
    uint8_t in[24] = {};
    ASSERT_TRUE(s.write(in, writing, 0, nullptr))
        << "round " << round << ": sequence " << s.version() << ", owner word 0x" << std::hex << s.owner().load();
    EXPECT_EQ(s.version() % 2, 0u);
  }
}

// ================================================================ vec

struct VecFiles {
  ScratchDir dir;
  std::string path = dir.file("vec");
  SharedVec make(uint64_t capacity = 4, uint64_t element_size = 8, uint64_t alignment = 1, uint64_t tag = 0,
                 uint64_t wait_bound_ns = kDefaultWaitBoundNs) {
    auto v = SharedVec::create_or_attach(path, capacity, element_size, alignment, tag, wait_bound_ns);
    if (!v) ADD_FAILURE() << printed(v.error());
    return std::move(v).value();
  }
};

std::optional<uint64_t> push8(SharedVec& v, uint64_t value) {
  auto r = v.push(reinterpret_cast<const uint8_t*>(&value), 8);
  EXPECT_TRUE(r) << printed(r.error());
  return r ? *r : std::nullopt;
}

std::optional<uint64_t> get8(const SharedVec& v, uint64_t index) {
  uint64_t out = 0;
  auto r = v.get(index, reinterpret_cast<uint8_t*>(&out));
  EXPECT_TRUE(r);
  if (!r || !*r) return std::nullopt;
  return out;
}

std::vector<uint64_t> elements(const SharedVec& v) {
  const uint64_t n = must(v.len());
  std::vector<uint64_t> out(n);
  EXPECT_EQ(must(v.read_range(0, n, reinterpret_cast<uint8_t*>(out.data()))), n);
  return out;
}

std::optional<uint64_t> pop8(SharedVec& v) {
  uint64_t out = 0;
  auto r = v.pop(reinterpret_cast<uint8_t*>(&out));
  EXPECT_TRUE(r);
  if (!r || !*r) return std::nullopt;
  return out;
}

TEST(Vec, FileAndHeaderAsBuilt) {
  VecFiles f;
  SharedVec v = f.make(4, 8, 1, 0xABCD);
  EXPECT_EQ(file_size(f.path), 320u);
  uint8_t* base = v.file().file.base();
  EXPECT_EQ(field<uint32_t>(base, 0), 0x41505656u);
  EXPECT_EQ(field<uint32_t>(base, 4), 56u);
  EXPECT_EQ(field<uint64_t>(base, 8), 4u);
  EXPECT_EQ(field<uint64_t>(base, 16), 0u);
  EXPECT_EQ(field<uint64_t>(base, 24), 0u);
  EXPECT_EQ(field<uint32_t>(base, 32), 64u);
  EXPECT_EQ(field<uint32_t>(base, 36), 8u);
  EXPECT_EQ(field<uint32_t>(base, 40), 8u);
  EXPECT_EQ(field<uint32_t>(base, 44), 1u);
  EXPECT_EQ(field<uint64_t>(base, 48), 0xABCDu);
  VecFiles g;
  g.make(2, 8, 128);
  EXPECT_EQ(file_size(g.path), 128u + 2 * 256);
}

TEST(Vec, AppendPopGetSetAndRanges) {
  VecFiles f;
  SharedVec v = f.make(3);
  EXPECT_EQ(pop8(v), std::nullopt);
  EXPECT_EQ(push8(v, 10), 0u);
  EXPECT_EQ(push8(v, 11), 1u);
  EXPECT_EQ(push8(v, 12), 2u);
  EXPECT_EQ(push8(v, 13), std::nullopt);  // full: nothing moves
  EXPECT_EQ(must(v.len()), 3u);
  EXPECT_EQ(v.reserved(), 3u);
  EXPECT_EQ(get8(v, 1), 11u);
  EXPECT_EQ(get8(v, 3), std::nullopt);
  uint64_t nine = 9;
  ASSERT_TRUE(v.set(1, reinterpret_cast<uint8_t*>(&nine), 8));
  EXPECT_EQ(get8(v, 1), 9u);
  EXPECT_EQ(printed(v.set(3, reinterpret_cast<uint8_t*>(&nine), 8).error()), "OutOfBounds");
  EXPECT_EQ(printed(v.set(0, reinterpret_cast<uint8_t*>(&nine), 7).error()), "PayloadTooLarge");
  EXPECT_EQ(printed(v.push(reinterpret_cast<uint8_t*>(&nine), 9).error()), "PayloadTooLarge");

  std::array<uint64_t, 5> out{};
  EXPECT_EQ(must(v.read_range(1, 5, reinterpret_cast<uint8_t*>(out.data()))), 2u);
  EXPECT_EQ(out[0], 9u);
  EXPECT_EQ(out[1], 12u);
  EXPECT_EQ(must(v.read_range(3, 2, reinterpret_cast<uint8_t*>(out.data()))), 0u);
  const uint64_t in[4] = {20, 21, 22, 23};
  EXPECT_EQ(must(v.write_range(1, reinterpret_cast<const uint8_t*>(in), 4)), 2u);
  EXPECT_EQ(get8(v, 2), 21u);

  EXPECT_EQ(pop8(v), 21u);
  EXPECT_EQ(must(v.len()), 2u);
  EXPECT_EQ(v.reserved(), 2u);
  ASSERT_TRUE(v.clear());
  EXPECT_EQ(must(v.len()), 0u);
  EXPECT_EQ(get8(v, 0), std::nullopt);
  EXPECT_EQ(push8(v, 5), 0u);
  EXPECT_TRUE(v.flush());
}

struct ReopenCase {
  const char* name;
  uint64_t capacity, element_size, alignment, tag;
  bool attaches;
};

TEST(Vec, AttachRepeatsTheGeometry) {
  VecFiles f;
  SharedVec made = f.make(4, 8, 1, 7);
  const ReopenCase cases[] = {
      {"same", 4, 8, 1, 7, true},           {"alignment 2: same layout", 4, 8, 2, 7, true},
      {"alignment 16", 4, 8, 16, 7, false}, {"element size", 4, 16, 1, 7, false},
      {"capacity", 3, 8, 1, 7, false},      {"tag", 4, 8, 1, 8, false},
  };
  for (const auto& c : cases) {
    auto opened = SharedVec::open(f.path, c.capacity, c.element_size, c.alignment, c.tag);
    auto again = SharedVec::create_or_attach(f.path, c.capacity, c.element_size, c.alignment, c.tag);
    if (c.attaches) {
      EXPECT_TRUE(opened) << c.name;
      EXPECT_TRUE(again) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(printed(opened.error()), "LayoutMismatch") << c.name;
      ASSERT_FALSE(again) << c.name;
      // A larger file on the create road reads as a short one only when it is.
      EXPECT_TRUE(printed(again.error()) == "LayoutMismatch" || printed(again.error()) == "IoError(InvalidData)")
          << c.name;
    }
  }
}

TEST(Vec, RefusalsBeforeTheFileSystem) {
  ScratchDir dir;
  const std::string p = dir.file("v");
  EXPECT_EQ(printed(SharedVec::create_or_attach(p, 0, 8, 1, 0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedVec::create_or_attach(p, 4, 0, 1, 0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedVec::create_or_attach(p, 4, 8, 3, 0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedVec::create_or_attach(p, 1ull << 58, 8, 1, 0).error()), "LayoutMismatch");
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(printed(SharedVec::open(p, 4, 8, 1, 0).error()), "IoError(NotFound)");
  EXPECT_EQ(printed(SharedVec::create_or_attach(std::string("a\0b", 3), 4, 8, 1, 0).error()), "IoError(InvalidInput)");
}

TEST(Vec, ShortFileIsInvalidDataOnCreateAndMismatchOnOpen) {
  ScratchDir dir;
  const std::string p = dir.file("v");
  write_file(p, std::string(100, '\x01'));
  EXPECT_EQ(printed(SharedVec::create_or_attach(p, 4, 8, 1, 0).error()), "IoError(InvalidData)");
  EXPECT_EQ(printed(SharedVec::open(p, 4, 8, 1, 0).error()), "LayoutMismatch");
}

// Each header field damaged in the file: the attach refuses, nothing crashes.
TEST(Vec, DamagedHeaderFieldsAreRefusedOnAttach) {
  const struct {
    size_t offset;
    unsigned width;
    uint64_t value;
  } damages[] = {{0, 4, 0x41505657}, {8, 8, 5},  {16, 8, 5}, {24, 8, 6},
                 {32, 4, 128},       {36, 4, 16}, {40, 4, 9}, {48, 8, 1}};
  for (const auto& d : damages) {
    VecFiles f;
    { f.make(4, 8, 1, 0); }
    std::string bytes = read_file(f.path);
    std::memcpy(bytes.data() + d.offset, &d.value, d.width);
    write_file(f.path, bytes);
    auto v = SharedVec::open(f.path, 4, 8, 1, 0);
    ASSERT_FALSE(v) << d.offset;
    EXPECT_EQ(printed(v.error()), "LayoutMismatch") << d.offset;
  }
}

TEST(Vec, LengthDamagedAfterAttachIsAMismatchNotAFault) {
  VecFiles f;
  SharedVec v = f.make(4);
  push8(v, 1);
  field<uint64_t>(v.file().file.base(), 16) = 99;
  uint64_t out;
  EXPECT_EQ(printed(v.len().error()), "LayoutMismatch");
  EXPECT_EQ(printed(v.get(0, reinterpret_cast<uint8_t*>(&out)).error()), "LayoutMismatch");
  EXPECT_EQ(printed(v.pop(reinterpret_cast<uint8_t*>(&out)).error()), "LayoutMismatch");
  EXPECT_EQ(printed(v.push(reinterpret_cast<uint8_t*>(&out), 8).error()), "LayoutMismatch");
  EXPECT_EQ(printed(v.read_range(0, 2, reinterpret_cast<uint8_t*>(&out)).error()), "LayoutMismatch");
}

TEST(Vec, WritableAttachRaisesReservedToLen) {
  VecFiles f;
  {
    SharedVec v = f.make(4);
    push8(v, 1);
    push8(v, 2);
    field<uint64_t>(v.file().file.base(), 24) = 1;  // a pop that stopped after its claim
  }
  SharedVec v = f.make(4);
  EXPECT_EQ(v.reserved(), 2u);
  EXPECT_EQ(pop8(v), 2u);
}

// ---- recovery from processes that stopped mid-operation

// Slot 1 claimed by a process that died mid-copy, slot 2 by one that died
// after its copy (of 42), before its closing step; slot 0 holds 7.
void plant_dead_claims(SharedVec& v) {
  push8(v, 7);
  uint8_t* base = v.file().file.base();
  field<uint64_t>(base, 24) = 3;
  field<uint32_t>(base, 64 + 64) = 1;
  field<uint32_t>(base, 64 + 64 + 4) = owner::make(owner::Act::Claim, dead_pid());
  field<uint64_t>(base, 64 + 64 + 8) = 0xDEAD;
  field<uint32_t>(base, 64 + 128) = 3;
  field<uint32_t>(base, 64 + 128 + 4) = owner::make(owner::Act::Done, dead_pid());
  field<uint64_t>(base, 64 + 128 + 8) = 42;
}

TEST(Vec, DeadClaimersUnfinishedCopyIsPublishedAsZeros) {
  VecFiles f;
  SharedVec v = f.make(4);
  plant_dead_claims(v);
  EXPECT_EQ(push8(v, 8), 3u);
  EXPECT_EQ(must(v.len()), 4u);
  EXPECT_EQ(get8(v, 1), 0u);
  EXPECT_EQ(get8(v, 2), 42u);
  EXPECT_EQ(get8(v, 3), 8u);
}

// A push that finds every slot claimed first finishes the claims of
// processes that died, oldest first (an unfinished copy as zeros), so it
// answers full only at the capacity; a live claim ahead of them is left to
// its claimer, and the push answers full with that append in flight.
struct ClaimsAtFull {
  const char* name;
  bool oldest_alive;
  uint64_t len_when_full;
};

void PrintTo(const ClaimsAtFull& c, std::ostream* os) { *os << c.name; }

class EverySlotClaimed : public ::testing::TestWithParam<ClaimsAtFull> {};

TEST_P(EverySlotClaimed, APushFinishesTheDeadClaimsBeforeItAnswersFull) {
  const ClaimsAtFull c = GetParam();
  VecFiles f;
  SharedVec v = f.make(3);
  plant_dead_claims(v);
  uint8_t* base = v.file().file.base();
  if (c.oldest_alive) field<uint32_t>(base, 64 + 64 + 4) = owner::mine(owner::Act::Claim);
  EXPECT_EQ(push8(v, 8), std::nullopt);
  EXPECT_EQ(must(v.len()), c.len_when_full);
  EXPECT_EQ(v.reserved(), 3u);
  if (c.oldest_alive) return;
  EXPECT_EQ(get8(v, 1), 0u);
  EXPECT_EQ(get8(v, 2), 42u);
  EXPECT_EQ(pop8(v), 42u);
  EXPECT_EQ(push8(v, 8), 2u);
  EXPECT_EQ(v.reserved(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Vec, EverySlotClaimed,
                         ::testing::Values(ClaimsAtFull{"AllDead", false, 3}, ClaimsAtFull{"OldestAlive", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clear waits for the appends in flight: claims of processes that died
// are finished first (then cleared with the rest); a live claim that stays
// past the bound ends the clear as IoError(TimedOut), having cleared nothing.
TEST(Vec, AClearWaitsForTheAppendsInFlight) {
  for (const bool alive : {false, true}) {
    SCOPED_TRACE(alive ? "a live claim" : "dead claims");
    VecFiles f;
    SharedVec v = f.make(4, 8, 1, 0, kShortBoundNs);
    plant_dead_claims(v);
    uint8_t* base = v.file().file.base();
    if (alive) field<uint32_t>(base, 64 + 64 + 4) = owner::mine(owner::Act::Claim);
    auto cleared = v.clear();
    EXPECT_EQ(field<uint64_t>(base, 56), 0u);
    if (alive) {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(printed(cleared.error()), "IoError(TimedOut)");
      EXPECT_EQ(elements(v), std::vector<uint64_t>{7});
      EXPECT_EQ(v.reserved(), 3u);
      continue;
    }
    EXPECT_TRUE(cleared);
    EXPECT_EQ(must(v.len()), 0u);
    EXPECT_EQ(v.reserved(), 0u);
    EXPECT_EQ(push8(v, 8), 0u);
  }
}

TEST(Vec, DeadPopIsUndoneByTheNextAppend) {
  VecFiles f;
  SharedVec v = f.make(4);
  push8(v, 7);
  push8(v, 8);
  uint8_t* base = v.file().file.base();
  field<uint64_t>(base, 24) = 1;
  field<uint64_t>(base, 56) = static_cast<uint64_t>(dead_pid());
  EXPECT_EQ(push8(v, 9), 2u);
  EXPECT_EQ(field<uint64_t>(base, 56), 0u);
  // A pop word no process id can fill is damage, cleared the same way.
  field<uint64_t>(base, 56) = ~0ull;
  EXPECT_EQ(pop8(v), 9u);
  EXPECT_EQ(field<uint64_t>(base, 56), 0u);
  EXPECT_EQ(pop8(v), 8u);
}

// A vec an earlier clear left with len above reserved and no pop or clear
// inside (an append it overlapped published after it): a handle mapped
// before, whichever call it makes next, raises reserved back to len and
// goes on, even with a wait bound too short to count the state as settled.
struct AfterAJam {
  const char* name;
  std::function<void(SharedVec&)> call;
  std::vector<uint64_t> left;
};

void PrintTo(const AfterAJam& c, std::ostream* os) { *os << c.name; }

class JammedByAnEarlierClear : public ::testing::TestWithParam<AfterAJam> {};

TEST_P(JammedByAnEarlierClear, IsMendedByTheNextCall) {
  const AfterAJam& c = GetParam();
  VecFiles f;
  SharedVec v = f.make(4, 8, 1, 0, kShortBoundNs);
  push8(v, 10);
  push8(v, 11);
  field<uint64_t>(v.file().file.base(), 24) = 1;
  c.call(v);
  EXPECT_EQ(elements(v), c.left);
  EXPECT_EQ(v.reserved(), c.left.size());
  EXPECT_EQ(field<uint64_t>(v.file().file.base(), 56), 0u);
  EXPECT_EQ(push8(v, 13), c.left.size());
}

INSTANTIATE_TEST_SUITE_P(
    Vec, JammedByAnEarlierClear,
    ::testing::Values(AfterAJam{"Push", [](SharedVec& v) { EXPECT_EQ(push8(v, 12), 2u); }, {10, 11, 12}},
                      AfterAJam{"Pop", [](SharedVec& v) { EXPECT_EQ(pop8(v), 11u); }, {10}},
                      AfterAJam{"Clear", [](SharedVec& v) { EXPECT_TRUE(v.clear()); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Vec, LiveClaimStuckPastTheBoundTimesOut) {
  VecFiles f;
  SharedVec v = f.make(4, 8, 1, 0, kShortBoundNs);
  uint8_t* base = v.file().file.base();
  field<uint64_t>(base, 24) = 1;
  field<uint32_t>(base, 64 + 4) = owner::mine(owner::Act::Claim);
  uint64_t value = 1;
  const uint64_t t0 = platform::monotonic_ns();
  auto pushed = v.push(reinterpret_cast<uint8_t*>(&value), 8);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(printed(pushed.error()), "IoError(TimedOut)");
  EXPECT_GE(platform::monotonic_ns() - t0, kShortBoundNs);
}

// Appends that time out behind the same stalled claim give their claims back
// and claim again (a churner whose bound is a millisecond, pausing a
// millisecond between its pushes), moving the claimed count back and forth
// all the while: that is no progress past the stalled claim, so a waiter's
// bound does not start again, and it times out while the churner still
// churns.
TEST(Vec, AppendsTimingOutBesideAWaiterDoNotStretchItsBound) {
  constexpr uint64_t kWaiterBoundNs = 100'000'000;
  VecFiles f;
  SharedVec v = f.make(8, 8, 1, 0, kWaiterBoundNs);
  uint8_t* base = v.file().file.base();
  field<uint64_t>(base, 24) = 1;
  field<uint32_t>(base, 64 + 4) = owner::mine(owner::Act::Claim);  // a live claim, never finished
  SharedVec churning = must(SharedVec::open(f.path, 8, 8, 1, 0, 1'000'000));
  std::atomic<bool> waited{false}, churned{false}, gave_up{false};
  std::thread churner([&] {
    const uint64_t end = platform::monotonic_ns() + 20'000'000'000ull;
    uint64_t value = 2;
    while (!waited.load()) {
      if (platform::monotonic_ns() > end) {
        gave_up.store(true);
        return;
      }
      if (!churning.push(reinterpret_cast<uint8_t*>(&value), 8)) churned.store(true);
      platform::sleep_ns(1'000'000);
    }
  });
  while (!churned.load()) std::this_thread::yield();
  uint64_t value = 1;
  auto pushed = v.push(reinterpret_cast<uint8_t*>(&value), 8);
  waited.store(true);
  churner.join();
  EXPECT_FALSE(gave_up.load()) << "the waiter outlasted twenty seconds of churn";
  ASSERT_FALSE(pushed);
  EXPECT_EQ(printed(pushed.error()), "IoError(TimedOut)");
}

// A waiter that finishes a dead claimer's claim but cannot publish it (a
// live pop holds the vec past the bound) puts the claim back as it found
// it: once the pop is over, the next waiter publishes it, even one in the
// process whose push timed out.
TEST(Vec, ADeadClaimAWaiterCouldNotPublishIsLeftToTheNext) {
  VecFiles f;
  SharedVec v = f.make(4, 8, 1, 0, kShortBoundNs);
  push8(v, 7);
  uint8_t* base = v.file().file.base();
  field<uint64_t>(base, 24) = 2;
  field<uint32_t>(base, 64 + 64 + 4) = owner::make(owner::Act::Claim, dead_pid());
  field<uint64_t>(base, 56) = static_cast<uint64_t>(::getppid());  // a live pop inside
  uint64_t value = 8;
  auto pushed = v.push(reinterpret_cast<uint8_t*>(&value), 8);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(printed(pushed.error()), "IoError(TimedOut)");
  field<uint64_t>(base, 56) = 0;  // the pop is over
  EXPECT_EQ(push8(v, 9), 2u);
  std::vector<uint64_t> all(3);
  EXPECT_EQ(must(v.read_range(0, 3, reinterpret_cast<uint8_t*>(all.data()))), 3u);
  EXPECT_EQ(all, (std::vector<uint64_t>{7, 0, 9}));
}

// A writer in a forked child counts its stores (the vec's store hook) and
// ends at number g_stop_after.
int g_stores = 0;
int g_stop_after = 0;
void exit_at_store() {
  if (++g_stores == g_stop_after) ::_exit(0);
}

// A clearer stopped after each store of its clear, or once it finished.
// Whichever handle acts next, one mapped before the stop (its waits find the
// stopped clear) or one attached after it, its push and pop go on, and the
// vec then holds what it held before the clear or nothing: the stopped
// clear took effect whole or not at all.
struct AfterStoppedClear {
  const char* name;
  bool fresh_handle;
  bool pop_first;
};

void PrintTo(const AfterStoppedClear& c, std::ostream* os) { *os << c.name; }

class StoppedClear : public ::testing::TestWithParam<AfterStoppedClear> {};

TEST_P(StoppedClear, LeavesAVecThatGoesOn) {
  const AfterStoppedClear c = GetParam();
  for (int stop = 1;; ++stop) {
    SCOPED_TRACE("stopped after store " + std::to_string(stop));
    VecFiles f;
    SharedVec before = f.make(4);
    for (uint64_t x : {10, 11, 12}) push8(before, x);
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_after = stop;
      vec_testing::set_store_hook(&exit_at_store);
      ::_exit(before.clear() ? 3 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1);
    const bool finished = WEXITSTATUS(status) == 3;

    std::optional<SharedVec> fresh;
    if (c.fresh_handle) fresh.emplace(must(SharedVec::open(f.path, 4, 8, 1, 0)));
    SharedVec& v = c.fresh_handle ? *fresh : before;
    bool kept = false;  // the clear did not take effect
    std::vector<uint64_t> left;
    if (c.pop_first) {
      const auto popped = pop8(v);
      ASSERT_TRUE(popped == std::nullopt || popped == 12u);
      kept = popped.has_value();
      EXPECT_EQ(push8(v, 13), kept ? 2u : 0u);
      if (kept) left = {10, 11};
    } else {
      const auto at = push8(v, 13);
      ASSERT_TRUE(at == 0u || at == 3u);
      kept = at == 3u;
      if (kept) left = {10, 11, 12};
    }
    EXPECT_EQ(pop8(v), 13u);
    EXPECT_EQ(elements(v), left);
    EXPECT_EQ(v.reserved(), left.size());
    EXPECT_EQ(field<uint64_t>(v.file().file.base(), 56), 0u);  // no pop or clear inside
    if (finished) {
      EXPECT_FALSE(kept);
      EXPECT_GE(stop, 3) << "the clearer was never stopped between its stores";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vec, StoppedClear,
                         ::testing::Values(AfterStoppedClear{"MappedBeforePushes", false, false},
                                           AfterStoppedClear{"MappedBeforePops", false, true},
                                           AfterStoppedClear{"AttachedAfterPushes", true, false},
                                           AfterStoppedClear{"AttachedAfterPops", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clearer that is alive between its two stores (here stopped by a signal)
// is left alone: an attach does not mend what it is doing, and a push waits
// for it, past a short bound as IoError(TimedOut); once it goes on, the
// clear ends whole.
void stop_self_once_inside() {
  if (++g_stores == g_stop_after) ::raise(SIGSTOP);
}

TEST(Vec, LiveClearerBetweenItsStoresIsLeftAlone) {
  VecFiles f;
  SharedVec v = f.make(4);
  for (uint64_t x : {10, 11, 12}) push8(v, x);
  const pid_t child = ::fork();
  if (child == 0) {
    g_stop_after = 2;  // inside, after its first store to len or reserved
    vec_testing::set_store_hook(&stop_self_once_inside);
    ::_exit(v.clear() ? 3 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << "the clearer did not stop inside";
    return;
  }
  const uint64_t len = must(v.len()), reserved = v.reserved();
  auto attached = SharedVec::open(f.path, 4, 8, 1, 0, kShortBoundNs);
  if (attached) {
    EXPECT_EQ(must(attached->len()), len);
    EXPECT_EQ(attached->reserved(), reserved);
    uint64_t value = 13;
    auto pushed = attached->push(reinterpret_cast<uint8_t*>(&value), 8);
    EXPECT_FALSE(pushed);
    if (!pushed) {
      EXPECT_EQ(printed(pushed.error()), "IoError(TimedOut)");
    }
  }
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(attached);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(must(v.len()), 0u);
  EXPECT_EQ(push8(*attached, 13), 0u);
  EXPECT_EQ(elements(v), std::vector<uint64_t>{13});
}

// An appender stopped after each store of its push into the last free slot
// (its owner word, its claim, its copy, its length step, its word cleared):
// the next push answers full exactly when len reads the capacity, the last
// slot then holding the stopped append's element, or zeros for a copy it
// never finished; else that push takes the slot.
TEST(Vec, AnAppenderStoppedInTheLastSlotLeavesPushAndLenAgreed) {
  for (int stop = 1;; ++stop) {
    ASSERT_LT(stop, 100) << "the append never finished";
    SCOPED_TRACE("stopped after store " + std::to_string(stop));
    VecFiles f;
    SharedVec v = f.make(3);
    for (uint64_t x : {10, 11}) push8(v, x);
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_after = stop;
      vec_testing::set_store_hook(&exit_at_store);
      const uint64_t value = 12;
      auto pushed = v.push(reinterpret_cast<const uint8_t*>(&value), 8);
      ::_exit(pushed && *pushed == std::optional<uint64_t>(2) ? 3 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1);
    const bool finished = WEXITSTATUS(status) == 3;

    const auto at = push8(v, 13);
    const uint64_t len = must(v.len());
    EXPECT_EQ(len, 3u) << (at ? "the push took a slot" : "full below the capacity");
    const auto last = get8(v, 2);
    if (at) {
      EXPECT_EQ(*at, 2u);
      EXPECT_EQ(last, 13u);
      EXPECT_FALSE(finished);
    } else {
      EXPECT_TRUE(last == 12u || (last == 0u && !finished)) << (last ? std::to_string(*last) : "none");
    }
    EXPECT_EQ(v.reserved(), 3u);
    EXPECT_EQ(pop8(v), last);
    EXPECT_EQ(push8(v, 14), 2u);
    if (finished) break;
  }
}

// A pusher in a forked child of this process, on its copy of a vec handle:
// it pushes `value`, stopping itself (SIGSTOP) after store `stop` of its push
// when `stop` is not 0 (the constructor answers once it is stopped there),
// then reports how the push ended ('i' an index, 't' IoError(TimedOut), 'x'
// anything else) and stops again, alive, until end() lets it go.
struct Pusher {
  pid_t pid = -1;
  int report = -1;  // read end: the one byte of the report

  Pusher(SharedVec& v, uint64_t value, int stop) {
    int report_pipe[2];
    if (::pipe(report_pipe) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::close(report_pipe[0]);
      g_stores = 0;
      g_stop_after = stop;
      if (stop != 0) vec_testing::set_store_hook(&stop_self_once_inside);
      auto pushed = v.push(reinterpret_cast<const uint8_t*>(&value), 8);
      vec_testing::set_store_hook(nullptr);
      const char how = pushed && *pushed ? 'i' : !pushed && printed(pushed.error()) == "IoError(TimedOut)" ? 't' : 'x';
      (void)!::write(report_pipe[1], &how, 1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(report_pipe[1]);
    report = report_pipe[0];
    int status = 0;
    if (stop != 0 && (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)))
      ADD_FAILURE() << "the pusher did not stop inside its push";
  }
  Pusher(const Pusher&) = delete;
  ~Pusher() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(report);
  }

  void go_on() const { ::kill(pid, SIGCONT); }
  char how_it_ended() const {
    char how = '?';
    return ::read(report, &how, 1) == 1 ? how : '?';
  }
  // Lets the child end, once it has reported and stopped; true when it
  // ended well.
  bool end() {
    int status = 0;
    const bool stopped = ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    go_on();
    const bool ended = stopped && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended) pid = -1;
    return ended;
  }
};

// A push that waits behind an appender held still (SIGSTOP) between its
// claim and its publication ends in IoError(TimedOut), and leaves nothing
// of its element and nothing that holds others: once the appender goes on,
// pushes and pops go on while the process whose push timed out lives, and
// its element never shows, not after that process ends either. As the
// newest claim its slot is given back; with a later claim behind it, the
// slot is published in its turn holding zeros.
struct BehindAStop {
  const char* name;
  int appender_stop;  // the appender's store it stops after: 2 claimed, 4 copied
  bool later_claim;   // another append claims behind the push that times out
};

void PrintTo(const BehindAStop& c, std::ostream* os) { *os << c.name; }

class PushBehindAStoppedAppender : public ::testing::TestWithParam<BehindAStop> {};

TEST_P(PushBehindAStoppedAppender, TimesOutLeavingNothingBehind) {
  const BehindAStop c = GetParam();
  VecFiles f;
  SharedVec v = f.make(8, 8, 1, 0, kShortBoundNs);
  push8(v, 10);
  Pusher appender(v, 11, c.appender_stop);
  // In the later claim's case the push that will time out is stopped too,
  // right after its claim, until the later one has claimed.
  Pusher timed_out(v, 12, c.later_claim ? 2 : 0);
  std::optional<Pusher> later;
  if (c.later_claim) {
    later.emplace(v, 13, 2);
    timed_out.go_on();
  }
  EXPECT_EQ(timed_out.how_it_ended(), 't');
  appender.go_on();
  EXPECT_EQ(appender.how_it_ended(), 'i');
  std::vector<uint64_t> want = {10, 11};
  if (later) {
    later->go_on();
    EXPECT_EQ(later->how_it_ended(), 'i');
    want = {10, 11, 0, 13};
  }
  // The process whose push timed out still lives.
  EXPECT_EQ(elements(v), want);
  EXPECT_EQ(v.reserved(), want.size());
  EXPECT_EQ(push8(v, 14), want.size());
  EXPECT_EQ(pop8(v), 14u);
  EXPECT_TRUE(appender.end());
  if (later) {
    EXPECT_TRUE(later->end());
  }
  EXPECT_TRUE(timed_out.end());
  // And once it has ended.
  SharedVec fresh = must(SharedVec::open(f.path, 8, 8, 1, 0, kShortBoundNs));
  EXPECT_EQ(push8(fresh, 15), want.size());
  want.push_back(15);
  EXPECT_EQ(elements(fresh), want);
  EXPECT_EQ(fresh.reserved(), want.size());
}

INSTANTIATE_TEST_SUITE_P(Vec, PushBehindAStoppedAppender,
                         ::testing::Values(BehindAStop{"AppenderClaimed", 2, false},
                                           BehindAStop{"AppenderCopied", 4, false},
                                           BehindAStop{"AppenderClaimedWithALaterClaim", 2, true},
                                           BehindAStop{"AppenderCopiedWithALaterClaim", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait host that holds its thread at the wait's first sleep until let go:
// the call has made its looks before that wait, and makes the rest after.
struct HeldAtFirstSleep final : WaitHost {
  std::atomic<bool> there{false}, go{false};
  void before_sleep() noexcept override {
    there.store(true);
    while (!go.load()) std::this_thread::yield();
  }
};

// An overwrite that died inside a slot past len (between its step in and
// its second look at len) holds no append back: the next push steps it and
// takes the slot, and so do the pushes after it.
TEST(Vec, AnOverwriteDeadInsideAFreeSlotIsSteppedByTheNextPush) {
  VecFiles f;
  SharedVec v = f.make(4, 8, 1, 0, kShortBoundNs);
  push8(v, 10);
  SeqlockSlot slot = v.file().slot(1);
  slot.sequence().fetch_add(1);
  slot.owner().store(owner::make(owner::Act::Write, dead_pid()));
  EXPECT_EQ(push8(v, 11), 1u);
  EXPECT_EQ(push8(v, 12), 2u);
  EXPECT_EQ(elements(v), (std::vector<uint64_t>{10, 11, 12}));
}

// An overwrite or a read that found its index live, then reached the slot
// only after a clear and a new append's claim of it (held meanwhile behind a
// writer inside the slot), finds the element gone: the overwrite answers
// OutOfBounds and leaves the slot to that append, the read answers nothing
// rather than the append's unpublished copy. The append's element stands,
// and an appender killed after its claim is still found out by the next
// push, which publishes its slot as zeros.
struct LateCall {
  const char* name;
  bool overwrite;     // set, else get
  int appender_stop;  // the appender's store it stops after: 3 claimed, 4 copied
  bool killed;
  const char* answer;
  std::vector<uint64_t> left;
};

void PrintTo(const LateCall& c, std::ostream* os) { *os << c.name; }

class CallFromBeforeAClear : public ::testing::TestWithParam<LateCall> {};

TEST_P(CallFromBeforeAClear, LeavesTheSlotToTheAppendThatClaimedIt) {
  const LateCall c = GetParam();
  VecFiles f;
  SharedVec v = f.make(8, 8, 1, 0, kShortBoundNs);
  for (uint64_t x : {10, 11, 12, 13, 14}) push8(v, x);
  SharedVec late = must(SharedVec::open(f.path, 8, 8, 1, 0));
  SeqlockSlot slot = v.file().slot(4);
  slot.sequence().fetch_add(1);
  slot.owner().store(owner::mine(owner::Act::Write));  // a writer inside
  HeldAtFirstSleep host;
  std::string answer = "none";
  std::thread call([&] {
    uint64_t value = 99;
    if (c.overwrite) {
      auto done = late.set(4, reinterpret_cast<const uint8_t*>(&value), 8, &host);
      answer = done ? "written" : printed(done.error());
    } else {
      auto got = late.get(4, reinterpret_cast<uint8_t*>(&value), &host);
      answer = !got ? printed(got.error()) : *got ? std::to_string(value) : "absent";
    }
  });
  while (!host.there.load()) std::this_thread::yield();
  slot.leave(0);  // the writer inside goes
  ASSERT_TRUE(v.clear());
  for (uint64_t x : {20, 21, 22, 23}) push8(v, x);
  Pusher appender(v, 24, c.appender_stop);
  if (c.killed) {
    ::kill(appender.pid, SIGKILL);
    ::waitpid(appender.pid, nullptr, 0);
    appender.pid = -1;
  }
  host.go.store(true);
  call.join();
  EXPECT_EQ(answer, c.answer);
  if (!c.killed) {
    appender.go_on();
    EXPECT_EQ(appender.how_it_ended(), 'i');
  }
  EXPECT_EQ(push8(v, 30), 5u);
  EXPECT_EQ(elements(v), c.left);
  EXPECT_EQ(v.reserved(), c.left.size());
}

INSTANTIATE_TEST_SUITE_P(
    Vec, CallFromBeforeAClear,
    ::testing::Values(
        LateCall{"OverwriteWithTheAppenderKilledAfterItsClaim", true, 3, true, "OutOfBounds", {20, 21, 22, 23, 0, 30}},
        LateCall{"OverwriteWithTheAppenderStoppedAfterItsCopy", true, 4, false, "OutOfBounds",
                 {20, 21, 22, 23, 24, 30}},
        LateCall{"ReadWithTheAppenderStoppedAfterItsCopy", false, 4, false, "absent", {20, 21, 22, 23, 24, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- races

// Threads append, pop and read at once; every element names its writer and
// sequence, so a lost, doubled or torn element shows.
TEST(Vec, ThreadsAppendPopAndReadWithoutLossOrTearing) {
  VecFiles f;
  constexpr uint32_t kWriters = 4, kPerWriter = 3000;
  SharedVec v = f.make(kWriters * kPerWriter, 8);
  std::vector<std::vector<uint32_t>> popped(kWriters);
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        auto rec = record(w, i);
        ASSERT_TRUE(must(v.push(rec.data(), 8)));
        if (i % 3 == 0) {
          std::array<uint8_t, 8> out{};
          auto got = v.pop(out.data());
          ASSERT_TRUE(got);
          if (*got) {
            auto [pw, ps] = unrecord(out.data());
            if (pw >= kWriters) ++bad;
            else popped[w].push_back(pw * kPerWriter + ps);
          }
        }
        std::array<uint8_t, 8> out{};
        auto n = must(v.len());
        if (n > 0 && must(v.get(n - 1, out.data()))) bad += unrecord(out.data()).first >= kWriters;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  std::vector<int> seen(kWriters * kPerWriter, 0);
  for (auto& list : popped)
    for (uint32_t id : list) ++seen[id];
  const uint64_t n = must(v.len());
  EXPECT_EQ(v.reserved(), n);
  std::vector<uint8_t> all(n * 8);
  ASSERT_EQ(must(v.read_range(0, n, all.data())), n);
  std::vector<int64_t> last(kWriters, -1);
  for (uint64_t i = 0; i < n; ++i) {
    auto [w, s] = unrecord(all.data() + i * 8);
    ASSERT_LT(w, kWriters);
    ++seen[w * kPerWriter + s];
    EXPECT_GT(static_cast<int64_t>(s), last[w]) << "a writer's elements out of order";
    last[w] = s;
  }
  for (size_t id = 0; id < seen.size(); ++id) ASSERT_EQ(seen[id], 1) << "element " << id;
}

// Forked processes append into one file: each element once, in each
// writer's order.
TEST(Vec, ProcessesAppendEachElementOnceInOrder) {
  VecFiles f;
  constexpr uint32_t kProcs = 4, kPer = 2000;
  { f.make(kProcs * kPer); }
  int ok = run_forked(kProcs, [&](int p) {
    auto v = SharedVec::open(f.path, kProcs * kPer, 8, 1, 0);
    if (!v) return false;
    for (uint32_t i = 0; i < kPer; ++i) {
      auto rec = record(static_cast<uint32_t>(p), i);
      auto r = v->push(rec.data(), 8);
      if (!r || !*r) return false;
    }
    return true;
  });
  EXPECT_EQ(ok, static_cast<int>(kProcs));
  SharedVec v = f.make(kProcs * kPer);
  ASSERT_EQ(must(v.len()), kProcs * kPer);
  std::vector<uint32_t> next(kProcs, 0);
  std::array<uint8_t, 8> out{};
  for (uint64_t i = 0; i < kProcs * kPer; ++i) {
    ASSERT_TRUE(must(v.get(i, out.data())));
    auto [w, s] = unrecord(out.data());
    ASSERT_LT(w, kProcs);
    ASSERT_EQ(s, next[w]++);
  }
}

// Processes append and pop until killed at random; the survivor goes on,
// and every element below len is whole or a zeroed claim. The processes
// clear the vec when a push finds it full, so they may be killed with every
// slot claimed (some by claims they never published): the survivor's push
// then publishes those claims and answers full, with len at the capacity,
// and a pop makes room for it.
TEST(Vec, KilledProcessesLeaveAVecOthersGoOnWith) {
  VecFiles f;
  constexpr uint64_t kCap = 1u << 16;
  // The survivor's waits are bounded far above any stall of a busy machine:
  // a call that lasts as long waited the bound out instead of finishing the
  // dead processes' work.
  constexpr uint64_t kSurvivorBoundNs = 60'000'000'000ull;
  { f.make(kCap); }
  auto whole_or_zeroed = [](const uint8_t* element) {
    auto [w, s] = unrecord(element);
    return (w >= 1 && w <= 3 && s >= 1) || (w == 0 && s == 0);
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> pids;
    for (uint32_t p = 0; p < 3; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto v = SharedVec::open(f.path, kCap, 8, 1, 0);
        if (!v) ::_exit(1);
        std::array<uint8_t, 8> out{};
        for (uint32_t i = 1;; ++i) {
          auto rec = record(p + 1, i);
          auto r = v->push(rec.data(), 8);
          if (!r) ::_exit(2);
          if (!*r) (void)v->clear();
          if (i % 4 == 0) (void)v->pop(out.data());
        }
      }
      pids.push_back(pid);
    }
    platform::sleep_ns(20'000'000 + round * 7'000'000);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    SharedVec v = f.make(kCap, 8, 1, 0, kSurvivorBoundNs);
    uint8_t* base = v.file().file.base();
    auto state = [&] {
      const uint64_t n = field<uint64_t>(base, 16);
      std::string out = "len " + std::to_string(n) + " reserved " + std::to_string(field<uint64_t>(base, 24)) +
                        " pop " + std::to_string(field<uint64_t>(base, 56));
      for (uint64_t i = n > 0 ? n - 1 : 0; i <= n + 1 && i < kCap; ++i)
        out += " | slot " + std::to_string(i) + " seq " + std::to_string(field<uint32_t>(base, 64 + i * 64)) +
               " owner " + std::to_string(field<uint32_t>(base, 64 + i * 64 + 4) >> 29) + "/" +
               std::to_string(field<uint32_t>(base, 64 + i * 64 + 4) & owner::kPidMask);
      return out;
    };
    const uint64_t t0 = platform::monotonic_ns();
    auto rec = record(9, 9);
    auto r = v.push(rec.data(), 8);
    ASSERT_TRUE(r) << printed(r.error()) << " " << state();
    std::array<uint8_t, 8> out{};
    if (!*r) {
      EXPECT_EQ(v.reserved(), kCap) << "full with a slot unclaimed: " << state();
      EXPECT_EQ(must(v.len()), kCap) << "full below the capacity: " << state();
      auto popped = v.pop(out.data());
      ASSERT_TRUE(popped) << printed(popped.error()) << " " << state();
      ASSERT_TRUE(*popped) << state();
      EXPECT_TRUE(whole_or_zeroed(out.data()));
      EXPECT_EQ(must(v.len()), kCap - 1);
      r = v.push(rec.data(), 8);
      ASSERT_TRUE(r) << printed(r.error()) << " " << state();
      EXPECT_EQ(*r, std::optional<uint64_t>(kCap - 1)) << state();
    }
    EXPECT_LT(platform::monotonic_ns() - t0, kSurvivorBoundNs);
    ASSERT_TRUE(must(v.pop(out.data())));
    EXPECT_EQ(unrecord(out.data()), std::make_pair(9u, 9u));
    const uint64_t n = must(v.len());
    std::vector<uint8_t> all(n * 8);
    ASSERT_EQ(must(v.read_range(0, n, all.data())), n);
    for (uint64_t i = 0; i < n; ++i)
      EXPECT_TRUE(whole_or_zeroed(all.data() + i * 8))
          << i << ": " << unrecord(all.data() + i * 8).first << "/" << unrecord(all.data() + i * 8).second;
  }
}

// Appenders push numbered elements while clearers clear, as threads or as
// processes. No call fails or waits out its bound, and every append lands
// whole before a clear or after it: what a writer has in the vec at the end
// is a run of its last pushes, holding at least every push it began once the
// last clear had returned. A clear that met an append halfway would lose
// such a push, or leave len above reserved and every later push waiting.
struct ClearRace {
  const char* name;
  bool processes;
};

void PrintTo(const ClearRace& c, std::ostream* os) { *os << c.name; }

class ClearsBesideAppenders : public ::testing::TestWithParam<ClearRace> {};

TEST_P(ClearsBesideAppenders, KeepEveryAppendBegunAfterThem) {
  constexpr uint32_t kAppenders = 2, kClearers = 2, kClears = 100, kAfter = 300;
  constexpr uint64_t kCap = 1u << 14;
  constexpr uint32_t kUnset = ~0u;
  struct Board {
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> appenders_failed{0};
    std::atomic<uint32_t> clearers_done{0};
    std::atomic<uint32_t> first_after[kAppenders];
    std::atomic<uint32_t> last[kAppenders];
    std::atomic<uint32_t> failures{0};
  };
  SharedBlock<Board> board;
  for (uint32_t w = 0; w < kAppenders; ++w) {
    board->first_after[w] = kUnset;
    board->last[w] = 0;
  }
  VecFiles f;
  { f.make(kCap); }
  auto appender = [&](uint32_t w) {
    auto v = SharedVec::open(f.path, kCap, 8, 1, 0);
    if (!v) return false;
    // An appender that fails lets the clearers start (and stop waiting on it).
    auto failed = [&] {
      board->appenders_failed.fetch_add(1);
      return false;
    };
    board->started.fetch_add(1);  // the clears begin once every appender is under way
    for (uint32_t i = 1;;) {
      const bool after = board->clearers_done.load() == kClearers;
      if (after && board->first_after[w].load() == kUnset) board->first_after[w] = i;
      auto rec = record(w, i);
      auto r = v->push(rec.data(), 8);
      if (!r) return failed();
      if (!*r) {
        if (after) return failed();  // full though nothing clears any more
        platform::yield_processor();
        continue;
      }
      board->last[w] = i;
      if (after && i >= board->first_after[w].load() + kAfter) return true;
      ++i;
    }
  };
  auto clearer = [&] {
    auto v = SharedVec::open(f.path, kCap, 8, 1, 0);
    if (!v) return false;
    while (board->started.load() + board->appenders_failed.load() < kAppenders) platform::yield_processor();
    bool ok = true;
    for (uint32_t c = 0; c < kClears && ok; ++c) ok = static_cast<bool>(v->clear());
    board->clearers_done.fetch_add(1);
    return ok;
  };
  auto party = [&](int i) {
    return i < static_cast<int>(kAppenders) ? appender(static_cast<uint32_t>(i)) : clearer();
  };
  const int parties = static_cast<int>(kAppenders + kClearers);
  int ok = 0;
  if (GetParam().processes) {
    ok = run_forked(parties, party);
  } else {
    std::vector<std::thread> threads;
    std::atomic<int> fine{0};
    for (int i = 0; i < parties; ++i) threads.emplace_back([&, i] { fine += party(i) ? 1 : 0; });
    for (auto& t : threads) t.join();
    ok = fine.load();
  }
  EXPECT_EQ(ok, parties);

  SharedVec v = f.make(kCap);
  const uint64_t n = must(v.len());
  EXPECT_EQ(v.reserved(), n);
  EXPECT_EQ(field<uint64_t>(v.file().file.base(), 56), 0u);  // no pop or clear inside
  std::vector<std::vector<uint32_t>> kept(kAppenders);
  for (uint64_t e : elements(v)) {
    const auto [w, s] = unrecord(reinterpret_cast<const uint8_t*>(&e));
    ASSERT_LT(w, kAppenders) << "element " << e << " is no append's";
    kept[w].push_back(s);
  }
  for (uint32_t w = 0; w < kAppenders; ++w) {
    SCOPED_TRACE("appender " + std::to_string(w));
    ASSERT_FALSE(kept[w].empty());
    EXPECT_EQ(kept[w].back(), board->last[w].load());
    EXPECT_LE(kept[w].front(), board->first_after[w].load());
    for (size_t k = 1; k < kept[w].size(); ++k) ASSERT_EQ(kept[w][k], kept[w][k - 1] + 1) << "a push lost";
  }
  EXPECT_EQ(push8(v, 7), n);
}

INSTANTIATE_TEST_SUITE_P(Vec, ClearsBesideAppenders,
                         ::testing::Values(ClearRace{"Threads", false}, ClearRace{"Processes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ================================================================ slab

struct SlabFiles {
  ScratchDir dir;
  std::string path = dir.file("slab");
  Slab make(uint64_t capacity = 4, uint64_t element_size = 8, uint64_t alignment = 1, uint64_t tag = 0) {
    auto s = Slab::create_or_attach(path, capacity, element_size, alignment, tag);
    if (!s) ADD_FAILURE() << printed(s.error());
    return std::move(s).value();
  }
};

TEST(Slab, FileHeaderAndFreshSlots) {
  SlabFiles f;
  Slab s = f.make(3, 20, 1, 0x55);
  EXPECT_EQ(file_size(f.path), 64u + 3 * 64);
  uint8_t* base = s.file().file.base();
  EXPECT_EQ(field<uint32_t>(base, 0), 0x4150534Cu);
  EXPECT_EQ(field<uint32_t>(base, 4), 64u);
  EXPECT_EQ(field<uint64_t>(base, 8), 3u);
  EXPECT_EQ(field<uint32_t>(base, 16), 8u);
  EXPECT_EQ(field<uint32_t>(base, 20), 20u);
  EXPECT_EQ(field<uint32_t>(base, 24), 1u);
  EXPECT_EQ(field<uint64_t>(base, 32), 0x55u);
  std::array<uint8_t, 20> out{};
  out.fill(0xEE);
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.get(i, out.data()));
    EXPECT_EQ(out, (std::array<uint8_t, 20>{}));
    EXPECT_EQ(must(s.slot_version(i)), 0u);
  }
}

TEST(Slab, WritesStepTheVersionByTwoAndRangesStopAtTheCapacity) {
  SlabFiles f;
  Slab s = f.make(3);
  uint64_t v = 77;
  ASSERT_TRUE(s.set(1, reinterpret_cast<uint8_t*>(&v), 8));
  ASSERT_TRUE(s.set(1, reinterpret_cast<uint8_t*>(&v), 8));
  EXPECT_EQ(must(s.slot_version(1)), 4u);
  EXPECT_EQ(must(s.slot_version(0)), 0u);
  EXPECT_EQ(printed(s.get(3, reinterpret_cast<uint8_t*>(&v)).error()), "OutOfBounds");
  EXPECT_EQ(printed(s.slot_version(3).error()), "OutOfBounds");
  EXPECT_EQ(printed(s.set(3, reinterpret_cast<uint8_t*>(&v), 8).error()), "OutOfBounds");
  EXPECT_EQ(printed(s.set(0, reinterpret_cast<uint8_t*>(&v), 9).error()), "PayloadTooLarge");
  EXPECT_EQ(printed(s.check_range(2, 2).error()), "OutOfBounds");
  EXPECT_EQ(printed(s.check_range(~0ull, 2).error()), "OutOfBounds");
  EXPECT_TRUE(s.check_range(3, 0));
  const uint64_t two[2] = {5, 6};
  EXPECT_EQ(printed(s.write_range(2, reinterpret_cast<const uint8_t*>(two), 2).error()), "OutOfBounds");
  uint64_t back[3];
  ASSERT_TRUE(s.read_range(0, 3, reinterpret_cast<uint8_t*>(back)));
  EXPECT_EQ(back[1], 77u);
  EXPECT_EQ(back[2], 0u);  // a refused range writes nothing
  EXPECT_TRUE(s.flush());
}

TEST(Slab, ReadOnlyHandleCannotWrite) {
  SlabFiles f;
  { f.make(2); }
  auto ro = Slab::open(f.path, 2, 8, 1, 0, true);
  ASSERT_TRUE(ro) << printed(ro.error());
  EXPECT_FALSE(ro->writable());
  uint64_t v = 1;
  EXPECT_EQ(printed(ro->set(0, reinterpret_cast<uint8_t*>(&v), 8).error()), "ReadOnly");
  EXPECT_EQ(printed(ro->set(2, reinterpret_cast<uint8_t*>(&v), 8).error()), "OutOfBounds");
  EXPECT_EQ(printed(ro->write_range(0, reinterpret_cast<uint8_t*>(&v), 1).error()), "ReadOnly");
  EXPECT_TRUE(ro->write_range(0, nullptr, 0));
  ASSERT_TRUE(ro->get(1, reinterpret_cast<uint8_t*>(&v)));
  EXPECT_TRUE(ro->flush());
}

TEST(Slab, AttachRepeatsTheGeometry) {
  SlabFiles f;
  { f.make(4, 8, 1, 3); }
  const ReopenCase cases[] = {
      {"same", 4, 8, 1, 3, true},           {"alignment 4: same layout", 4, 8, 4, 3, true},
      {"alignment 16", 4, 8, 16, 3, false}, {"element size", 4, 12, 1, 3, false},
      {"capacity", 5, 8, 1, 3, false},      {"tag", 4, 8, 1, 4, false},
  };
  for (const auto& c : cases) {
    for (bool ro : {false, true}) {
      auto s = Slab::open(f.path, c.capacity, c.element_size, c.alignment, c.tag, ro);
      EXPECT_EQ(static_cast<bool>(s), c.attaches) << c.name;
      if (!s) {
        EXPECT_EQ(printed(s.error()), "LayoutMismatch") << c.name;
      }
    }
  }
  ScratchDir dir;
  EXPECT_EQ(printed(Slab::open(dir.file("none"), 4, 8, 1, 3, true).error()), "IoError(NotFound)");
  EXPECT_EQ(printed(Slab::create_or_attach(dir.file("z"), 0, 8, 1, 0).error()), "LayoutMismatch");
  write_file(dir.file("short"), std::string(70, '\x02'));
  EXPECT_EQ(printed(Slab::create_or_attach(dir.file("short"), 4, 8, 1, 0).error()), "IoError(InvalidData)");
  EXPECT_EQ(printed(Slab::open(dir.file("short"), 4, 8, 1, 0, false).error()), "LayoutMismatch");
}

// Readers in forked processes never see a torn slot while the parent writes.
TEST(Slab, ProcessesNeverReadATornSlot) {
  SlabFiles f;
  constexpr uint64_t kSize = 200;
  Slab s = f.make(2, kSize);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::array<uint8_t, kSize> in{};
    for (uint32_t i = 1; !done.load(); ++i) {
      in.fill(static_cast<uint8_t>(i));
      ASSERT_TRUE(s.set(i % 2, in.data(), kSize));
    }
  });
  int ok = run_forked(3, [&](int) {
    auto r = Slab::open(f.path, 2, kSize, 1, 0, true);
    if (!r) return false;
    std::array<uint8_t, kSize> out{};
    uint32_t last = 0;
    for (int i = 0; i < 20000; ++i) {
      if (!r->get(0, out.data())) return false;
      for (uint8_t c : out)
        if (c != out[0]) return false;
      const uint32_t v = must(r->slot_version(0));
      if (v < last) return false;
      last = v;
    }
    return true;
  });
  done = true;
  writer.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(must(s.slot_version(0)) % 2, 0u);
}

// A range read copies every quiet slot with one block copy sized for the
// common payloads (16 and 64 bytes here) or any other (24, 200): a copy torn
// by a writer must be rejected and read again, for each of them.
TEST(Slab, RangeReadsNeverTakeATornSlot) {
  constexpr uint64_t kSlots = 2;
  for (uint64_t size : {16u, 24u, 64u, 200u}) {
    SlabFiles f;
    Slab s = f.make(kSlots, size);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      std::vector<uint8_t> in(size);
      for (uint32_t i = 1; !done.load(); ++i) {
        std::fill(in.begin(), in.end(), static_cast<uint8_t>(i));
        ASSERT_TRUE(s.set(i % kSlots, in.data(), size));
      }
    });
    std::vector<uint8_t> out(kSlots * size);
    std::string fault;
    for (int round = 0; round < 20000 && fault.empty(); ++round) {
      if (!s.read_range(0, kSlots, out.data())) fault = "read failed";
      for (uint64_t k = 0; k < kSlots && fault.empty(); ++k) {
        const uint8_t* e = out.data() + k * size;
        if (!std::all_of(e, e + size, [&](uint8_t c) { return c == e[0]; })) fault = "slot torn";
      }
    }
    done = true;
    writer.join();
    EXPECT_EQ(fault, "") << "element size " << size;
  }
}

// ================================================================ stack

struct StackFiles {
  ScratchDir dir;
  std::string path = dir.file("stack");
  SharedStack make(uint64_t capacity = 3, uint64_t element_size = 8, uint64_t alignment = 1, uint64_t tag = 0) {
    auto s = SharedStack::create_or_attach(path, capacity, element_size, alignment, tag);
    if (!s) ADD_FAILURE() << printed(s.error());
    return std::move(s).value();
  }
};

bool push_str(SharedStack& s, std::string_view v) {
  return must(s.push(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

std::optional<std::string> pop_str(SharedStack& s) {
  std::string out(s.element_size(), '\xEE');
  if (!must(s.pop(reinterpret_cast<uint8_t*>(out.data())))) return std::nullopt;
  return out;
}

TEST(Stack, FileAndHeaderAsBuilt) {
  StackFiles f;
  SharedStack s = f.make(3, 10, 64, 0x77);
  EXPECT_EQ(file_size(f.path), 64u + 3 * 14);
  uint8_t* base = s.file().base();
  EXPECT_EQ(field<uint32_t>(base, 0), 0x41505354u);
  EXPECT_EQ(field<uint32_t>(base, 4), 3u);
  EXPECT_EQ(field<uint32_t>(base, 8), 10u);
  EXPECT_EQ(field<uint64_t>(base, 16), 0xFFFFFFFFull);
  EXPECT_EQ(field<uint64_t>(base, 24), 0xFFFFFFFFull);
  EXPECT_EQ(field<uint32_t>(base, 32), 0u);
  EXPECT_EQ(field<uint64_t>(base, 40), 0x77u);
  EXPECT_EQ(field<uint32_t>(base, 48), 64u);
}

TEST(Stack, LastInFirstOutWithZeroFillAndNodeReuse) {
  StackFiles f;
  SharedStack s = f.make(3, 8);
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(push_str(s, "abc"));
  EXPECT_TRUE(push_str(s, "12345678"));
  EXPECT_TRUE(push_str(s, "x"));
  EXPECT_FALSE(push_str(s, "y"));
  EXPECT_EQ(printed(s.push(reinterpret_cast<const uint8_t*>("123456789"), 9).error()), "LayoutMismatch");
  EXPECT_EQ(s.approx_len(), 3u);
  std::string top(8, '\0');
  EXPECT_TRUE(must(s.peek(reinterpret_cast<uint8_t*>(top.data()))));
  EXPECT_EQ(top, std::string("x\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(pop_str(s), std::string("x\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(pop_str(s), std::string("12345678"));
  EXPECT_EQ(pop_str(s), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(pop_str(s), std::nullopt);
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.approx_len(), 0u);
  // Freed nodes are reused newest first: node 0 went back last.
  EXPECT_TRUE(push_str(s, "again"));
  EXPECT_EQ(CountedList::index_of(field<uint64_t>(s.file().base(), 16)), 0u);
  EXPECT_EQ(field<uint32_t>(s.file().base(), 32), 3u);
  EXPECT_TRUE(s.flush());
}

TEST(Stack, ArgumentRefusalsInOrder) {
  auto refused = [](uint64_t c, uint64_t e, uint64_t a) { return refusal_text(SharedStack::refuse_arguments(c, e, a)); };
  EXPECT_EQ(refused(0, 0, 3), "capacity must be at least one");
  EXPECT_EQ(refused(1, 0, 3), "element_size must be at least one byte");
  EXPECT_EQ(refused(1, 1ull << 32, 3), "element_size must fit in 32 bits");
  EXPECT_EQ(refused(1, 8, 3), "alignment must be a power of two");
  EXPECT_EQ(refused(0xFFFFFFFFull, 8, 1), "capacity must be < u32::MAX");
  EXPECT_EQ(refused(1ull << 40, 8, 1), "capacity must be < u32::MAX");
  EXPECT_EQ(refused(0xFFFFFFFEull, 8, 1), "none");
  ScratchDir dir;
  EXPECT_EQ(printed(SharedStack::create_or_attach(dir.file("s"), 0xFFFFFFFEull, 0xFFFFFFFFull, 1, 0).error()),
            "IoError(InvalidData)");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Stack, AttachRepeatsEveryArgument) {
  StackFiles f;
  { f.make(3, 8, 1, 5); }
  EXPECT_TRUE(SharedStack::open(f.path, 3, 8, 1, 5));
  EXPECT_EQ(printed(SharedStack::open(f.path, 3, 8, 2, 5).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedStack::open(f.path, 3, 8, 1, 6).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedStack::open(f.path, 2, 8, 1, 5).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedStack::open(f.path, 4, 8, 1, 5).error()), "LayoutMismatch");
  EXPECT_EQ(printed(SharedStack::create_or_attach(f.path, 3, 9, 1, 5).error()), "LayoutMismatch");
  ScratchDir dir;
  EXPECT_EQ(printed(SharedStack::open(dir.file("none"), 3, 8, 1, 5).error()), "IoError(NotFound)");
}

struct StackDamage {
  const char* name;
  size_t offset;
  uint64_t value;
  unsigned width;
};

TEST(Stack, DamagedHeadsAndLinksAreMismatchesAndEndWalks) {
  // Nodes 0 and 1 on the stack (1 on top), node 2 on the free list.
  auto prepared = [](StackFiles& f) {
    SharedStack s = f.make(4, 8);
    for (const char* v : {"a", "b", "c"}) push_str(s, v);
    pop_str(s);
    return s;
  };
  auto push_fails = [](SharedStack& s) {
    return printed(s.push(reinterpret_cast<const uint8_t*>("z"), 1).error()) == "LayoutMismatch";
  };
  auto pop_fails = [](SharedStack& s) {
    std::string out(8, '\0');
    return printed(s.pop(reinterpret_cast<uint8_t*>(out.data())).error()) == "LayoutMismatch";
  };
  {
    StackFiles f;
    SharedStack s = prepared(f);
    field<uint64_t>(s.file().base(), 16) = 7;  // top
    EXPECT_TRUE(push_fails(s));
    EXPECT_TRUE(pop_fails(s));
    std::string out(8, '\0');
    EXPECT_EQ(printed(s.peek(reinterpret_cast<uint8_t*>(out.data())).error()), "LayoutMismatch");
    EXPECT_EQ(s.approx_len(), 0u);
  }
  {
    StackFiles f;
    SharedStack s = prepared(f);
    field<uint64_t>(s.file().base(), 24) = 9;  // free_head
    EXPECT_TRUE(push_fails(s));
    EXPECT_TRUE(pop_fails(s));  // the popped node cannot go back
  }
  {
    StackFiles f;
    SharedStack s = prepared(f);
    field<uint32_t>(s.file().base(), 64 + 4 * 2) = 100;  // the free node's link
    EXPECT_TRUE(push_fails(s));
  }
  {
    StackFiles f;
    SharedStack s = prepared(f);
    field<uint32_t>(s.file().base(), 64 + 4 * 1) = 100;  // the top node's link
    EXPECT_EQ(s.approx_len(), 1u);
    EXPECT_TRUE(pop_fails(s));
  }
}

// Walks both lists; answers every node reached (a node twice shows up twice).
std::vector<uint32_t> reachable(const SharedStack& s) {
  std::vector<uint32_t> nodes;
  uint8_t* base = s.file().base();
  const uint32_t cap = static_cast<uint32_t>(s.capacity());
  for (size_t head : {16, 24}) {
    uint32_t at = CountedList::index_of(field<uint64_t>(base, head));
    while (at != CountedList::kEnd && at < cap && nodes.size() <= 2 * cap) {
      nodes.push_back(at);
      at = field<uint32_t>(base, 64 + 4 * at);
    }
  }
  for (uint32_t i = field<uint32_t>(base, 32); i < cap; ++i) nodes.push_back(i);
  return nodes;
}

// Many cycles through few nodes from threads of several processes: every
// pushed value is popped once, and every node ends on exactly one list.
TEST(Stack, ProcessesAndThreadsCycleFewNodesWithoutLossOrDoubling) {
  StackFiles f;
  constexpr uint32_t kProcs = 3, kThreads = 2, kPer = 4000, kCap = 6;
  { f.make(kCap, 8); }
  SharedBlock<std::array<std::atomic<uint8_t>, kProcs * kThreads * kPer>> popped;
  int ok = run_forked(kProcs, [&](int p) {
    auto s = SharedStack::open(f.path, kCap, 8, 1, 0);
    if (!s) return false;
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < kPer; ++i) {
          const uint32_t id = (p * kThreads + t) * kPer + i;
          auto rec = record(id, ~id);
          for (;;) {
            auto r = s->push(rec.data(), 8);
            if (!r) good = false;
            if (!r || *r) break;
            qz::testing::idle_for_peer();
          }
          std::array<uint8_t, 8> out{};
          auto got = s->pop(out.data());
          if (!got) good = false;
          if (got && *got) {
            auto [a, b] = unrecord(out.data());
            if (b != ~a || a >= kProcs * kThreads * kPer) good = false;
            else (*popped)[a].fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return good.load();
  });
  EXPECT_EQ(ok, static_cast<int>(kProcs));
  SharedStack s = f.make(kCap, 8);
  std::array<uint8_t, 8> out{};
  while (must(s.pop(out.data()))) (*popped)[unrecord(out.data()).first].fetch_add(1);
  for (uint32_t id = 0; id < kProcs * kThreads * kPer; ++id) ASSERT_EQ((*popped)[id].load(), 1) << id;
  auto nodes = reachable(s);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes.size(), kCap);
  EXPECT_TRUE(std::adjacent_find(nodes.begin(), nodes.end()) == nodes.end());
}

TEST(Stack, KilledProcessesLoseAtMostTheNodesTheyHeld) {
  StackFiles f;
  constexpr uint32_t kCap = 5;
  { f.make(kCap, 8); }
  std::vector<pid_t> pids;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto s = SharedStack::open(f.path, kCap, 8, 1, 0);
      std::array<uint8_t, 8> out{};
      for (uint32_t i = 0;; ++i) {
        auto rec = record(p, i);
        (void)s->push(rec.data(), 8);
        (void)s->pop(out.data());
      }
    }
    pids.push_back(pid);
  }
  platform::sleep_ns(30'000'000);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  SharedStack s = f.make(kCap, 8);
  auto nodes = reachable(s);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_TRUE(std::adjacent_find(nodes.begin(), nodes.end()) == nodes.end());
  EXPECT_GE(nodes.size(), kCap - 3);
  uint64_t pushed = 0;
  while (push_str(s, "z")) ++pushed;
  EXPECT_GE(pushed + s.approx_len() - pushed, kCap - 3);
}

// ================================================================ arena

TEST(Arena, InternsBackToBackAndResolves) {
  ScratchDir dir;
  const std::string p = dir.file("arena");
  Arena a = must(Arena::create_or_attach(p, 10));
  EXPECT_EQ(file_size(p), 74u);
  EXPECT_EQ(field<uint64_t>(a.file().base(), 0), 0x41505341524E4132u);
  EXPECT_EQ(field<uint64_t>(a.file().base(), 8), 10u);
  auto in = [&](std::string_view v) { return must(a.intern(reinterpret_cast<const uint8_t*>(v.data()), v.size())); };
  EXPECT_EQ(in("abc"), 3u);
  EXPECT_EQ(in("de"), (3ull << 24) + 2);
  EXPECT_EQ(in(""), 5ull << 24);
  EXPECT_EQ(a.used(), 5u);
  EXPECT_EQ(in("fghij"), (5ull << 24) + 5);
  EXPECT_EQ(a.remaining(), 0u);
  EXPECT_EQ(in("k"), std::nullopt);
  EXPECT_EQ(a.used(), 10u);
  std::string out(2, '\0');
  ASSERT_TRUE(a.resolve((3ull << 24) + 2, reinterpret_cast<uint8_t*>(out.data()), true));
  EXPECT_EQ(out, "de");
  EXPECT_EQ(printed(a.resolve((9ull << 24) + 2, reinterpret_cast<uint8_t*>(out.data())).error()), "InvalidRef");
}

TEST(Arena, Utf8CheckOnlyForText) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {{"plain", true},          {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
               {"\xC0\x80", false},      {"\xED\xA0\x80", false}, {"\xE2\x82", false},        {"\xF4\x90\x80\x80", false}};
  for (const auto& c : cases)
    EXPECT_EQ(valid_utf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.valid) << c.bytes;
  ScratchDir dir;
  Arena a = must(Arena::create_or_attach(dir.file("arena"), 100));
  auto ref = must(a.intern(reinterpret_cast<const uint8_t*>("\xFF\xFE"), 2));
  std::string out(2, '\0');
  EXPECT_TRUE(a.resolve(*ref, reinterpret_cast<uint8_t*>(out.data())));
  EXPECT_EQ(printed(a.resolve(*ref, reinterpret_cast<uint8_t*>(out.data()), true).error()), "InvalidUtf8");
}

TEST(Arena, CapacityLimitsEarlierFormatAndReadOnlyAttach) {
  ScratchDir dir;
  EXPECT_EQ(printed(Arena::create_or_attach(dir.file("a"), 0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Arena::create_or_attach(dir.file("a"), 1ull << 40).error()), "LayoutMismatch");
  EXPECT_TRUE(dir.entries().empty());
  {
    // The largest capacity passes the check (creating it would reserve a
    // terabyte of disk, so only the attach road is taken to the file system).
    EXPECT_EQ(printed(Arena::open(dir.file("largest"), (1ull << 40) - 1, false).error()), "IoError(NotFound)");
    EXPECT_EQ(printed(Arena::open(dir.file("largest"), 1ull << 40, false).error()), "LayoutMismatch");
    Arena big = must(Arena::create_or_attach(dir.file("big"), (1ull << 24) + 10));
    std::string value(1 << 24, 'x');
    EXPECT_EQ(must(big.intern(reinterpret_cast<const uint8_t*>(value.data()), value.size())), std::nullopt);
    EXPECT_EQ(big.used(), 0u);
  }
  std::string earlier(80, '\0');
  const uint64_t old_tag = kArenaEarlierTag;
  std::memcpy(earlier.data(), &old_tag, 8);
  write_file(dir.file("old"), earlier);
  EXPECT_EQ(printed(Arena::create_or_attach(dir.file("old"), 16).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Arena::open(dir.file("old"), 16, false).error()), "LayoutMismatch");
  Arena a = must(Arena::create_or_attach(dir.file("arena"), 16));
  EXPECT_EQ(printed(Arena::create_or_attach(dir.file("arena"), 15).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Arena::open(dir.file("arena"), 17, true).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Arena::open(dir.file("none"), 16, true).error()), "IoError(NotFound)");
  auto ref = must(a.intern(reinterpret_cast<const uint8_t*>("hi"), 2));
  Arena ro = must(Arena::open(dir.file("arena"), 16, true));
  EXPECT_FALSE(ro.writable());
  EXPECT_EQ(printed(ro.intern(reinterpret_cast<const uint8_t*>("x"), 1).error()), "ReadOnly");
  std::string out(2, '\0');
  ASSERT_TRUE(ro.resolve(*ref, reinterpret_cast<uint8_t*>(out.data()), true));
  EXPECT_EQ(out, "hi");
}

// Interns from several processes get disjoint ranges holding their bytes.
TEST(Arena, ConcurrentInternsGetDisjointRanges) {
  ScratchDir dir;
  const std::string p = dir.file("arena");
  constexpr int kProcs = 4, kPer = 2000;
  { must(Arena::create_or_attach(p, kProcs * kPer * 12)); }
  SharedBlock<std::array<uint64_t, kProcs * kPer>> refs;
  int ok = run_forked(kProcs, [&](int proc) {
    Arena a = must(Arena::open(p, kProcs * kPer * 12, false));
    for (int i = 0; i < kPer; ++i) {
      char value[12];
      const int n = std::snprintf(value, sizeof value, "%d:%d", proc, i);
      auto r = a.intern(reinterpret_cast<const uint8_t*>(value), static_cast<size_t>(n));
      if (!r || !*r) return false;
      (*refs)[proc * kPer + i] = **r;
    }
    return true;
  });
  ASSERT_EQ(ok, kProcs);
  Arena a = must(Arena::open(p, kProcs * kPer * 12, true));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (int proc = 0; proc < kProcs; ++proc) {
    for (int i = 0; i < kPer; ++i) {
      const uint64_t ref = (*refs)[proc * kPer + i];
      std::string out(Arena::length_of(ref), '\0');
      ASSERT_TRUE(a.resolve(ref, reinterpret_cast<uint8_t*>(out.data()), true));
      EXPECT_EQ(out, std::to_string(proc) + ":" + std::to_string(i));
      ranges.emplace_back(ref >> 24, (ref >> 24) + Arena::length_of(ref));
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) ASSERT_LE(ranges[i - 1].second, ranges[i].first);
}

// ================================================================ bit vector

TEST(BitVec, FileWordsAndSingleBits) {
  ScratchDir dir;
  const std::string p = dir.file("bits");
  BitVec v = must(BitVec::create_or_attach(p, 100));
  EXPECT_EQ(file_size(p), 80u);
  EXPECT_EQ(field<uint64_t>(v.file().base(), 0), 0x4150425645432031u);
  EXPECT_EQ(field<uint64_t>(v.file().base(), 16), 2u);
  EXPECT_FALSE(must(v.set(5)));
  EXPECT_TRUE(must(v.set(5)));
  EXPECT_TRUE(must(v.clear(5)));
  EXPECT_FALSE(must(v.get(5)));
  EXPECT_TRUE(must(v.toggle(7)));
  EXPECT_FALSE(must(v.toggle(7)));
  EXPECT_FALSE(must(v.set(99)));
  EXPECT_EQ(field<uint64_t>(v.file().base(), 64 + 8), 1ull << 35);
  for (uint64_t bad : {100ull, ~0ull}) {
    EXPECT_EQ(printed(v.get(bad).error()), "OutOfBounds");
    EXPECT_EQ(printed(v.set(bad).error()), "OutOfBounds");
    EXPECT_EQ(printed(v.clear(bad).error()), "OutOfBounds");
    EXPECT_EQ(printed(v.toggle(bad).error()), "OutOfBounds");
  }
}

TEST(BitVec, SetRangeTouchesExactlyTheRange) {
  ScratchDir dir;
  BitVec v = must(BitVec::create_or_attach(dir.file("bits"), 200));
  auto words = [&] {
    std::array<uint64_t, 4> w{};
    for (int i = 0; i < 4; ++i) w[i] = field<uint64_t>(v.file().base(), 64 + 8 * i);
    return w;
  };
  ASSERT_TRUE(v.set_range(3, 3));
  EXPECT_EQ(words(), (std::array<uint64_t, 4>{}));
  ASSERT_TRUE(v.set_range(60, 130));
  EXPECT_EQ(words(), (std::array<uint64_t, 4>{0xFull << 60, ~0ull, 3, 0}));
  ASSERT_TRUE(v.set_range(128, 192));
  EXPECT_EQ(words()[2], ~0ull);
  ASSERT_TRUE(v.set_range(0, 200));
  EXPECT_EQ(words(), (std::array<uint64_t, 4>{~0ull, ~0ull, ~0ull, 0xFF}));
  EXPECT_EQ(printed(v.set_range(5, 4).error()), "OutOfBounds");
  EXPECT_EQ(printed(v.set_range(0, 201).error()), "OutOfBounds");
}

// Ranges over many whole words, ending on and off word edges: exactly the
// range's bits read as set, on a fresh file each time.
TEST(BitVec, SetRangeOverManyWordsSetsExactlyItsBits) {
  ScratchDir dir;
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 64 * 40}, {64, 64 * 39}, {1, 64 * 40 - 1}, {63, 65 + 64 * 20},
                                                  {64 * 7, 64 * 7 + 64 * 3}, {5, 64 * 2}};
  int n = 0;
  for (auto [lo, hi] : ranges) {
    BitVec v = must(BitVec::create_or_attach(dir.file("bits" + std::to_string(n++)), 64 * 40));
    ASSERT_TRUE(v.set_range(lo, hi));
    for (uint64_t i = 0; i < 64 * 40; ++i) ASSERT_EQ(must(v.get(i)), lo <= i && i < hi) << lo << ".." << hi << " bit " << i;
  }
}

TEST(BitVec, AttachCheckComparesTagCapacityAndWordCount) {
  ScratchDir dir;
  const std::string p = dir.file("bits");
  { must(BitVec::create_or_attach(p, 100)); }
  EXPECT_TRUE(BitVec::open(p, 100));
  EXPECT_EQ(printed(BitVec::open(p, 101).error()), "LayoutMismatch");  // same word count
  EXPECT_EQ(printed(BitVec::open(p, 0).error()), "LayoutMismatch");
  EXPECT_EQ(printed(BitVec::open(p, 200).error()), "LayoutMismatch");  // longer than the file
  EXPECT_EQ(printed(BitVec::create_or_attach(p, 129).error()), "LayoutMismatch");
  EXPECT_EQ(printed(BitVec::open(dir.file("none"), 8).error()), "IoError(NotFound)");
  std::string bytes = read_file(p);
  bytes[16] = 3;  // word_count
  write_file(p, bytes);
  EXPECT_EQ(printed(BitVec::open(p, 100).error()), "LayoutMismatch");
  // The check as the Bloom filter calls it, on a mapping it made itself.
  auto rf = attach_only_raw(p, 80);
  ASSERT_TRUE(rf);
  EXPECT_EQ(printed(BitVec::attach_check(std::move(rf).value(), 100).error()), "LayoutMismatch");
}

// Processes flip different bits of the same words: no update is lost.
TEST(BitVec, ProcessesFlippingBitsOfOneWordLoseNothing) {
  ScratchDir dir;
  const std::string p = dir.file("bits");
  constexpr int kProcs = 4;
  { must(BitVec::create_or_attach(p, 256)); }
  int ok = run_forked(kProcs, [&](int proc) {
    BitVec v = must(BitVec::open(p, 256));
    for (int round = 0; round < 2001; ++round)
      for (uint64_t bit = proc; bit < 256; bit += kProcs)
        if (!v.toggle(bit)) return false;
    return true;
  });
  ASSERT_EQ(ok, kProcs);
  BitVec v = must(BitVec::open(p, 256));
  for (int w = 0; w < 4; ++w) EXPECT_EQ(field<uint64_t>(v.file().base(), 64 + 8 * w), ~0ull);
}

// ================================================================ damaged files

struct FileDamage {
  const char* name;
  size_t offset;
  unsigned width;
  uint64_t value;
};

// Writes `value` over `width` bytes at `offset` of the file at `path`.
void damage(const std::string& path, const FileDamage& d) {
  std::string bytes = read_file(path);
  std::memcpy(bytes.data() + d.offset, &d.value, d.width);
  write_file(path, bytes);
}

// Each structure's file, built and then damaged one header field at a
// time (or cut short): attaching answers LayoutMismatch and nothing crashes.
TEST(DamagedFiles, EveryHeaderFieldAndShortFilesAreMismatches) {
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<std::string(const std::string&)> open;
    std::vector<FileDamage> damages;
  };
  auto printed_or_ok = [](auto&& r) { return r ? std::string("attached") : printed(r.error()); };
  const std::vector<Kind> kinds = {
      {"slab", [](const std::string& p) { must(Slab::create_or_attach(p, 4, 8, 1, 3)); },
       [&](const std::string& p) { return printed_or_ok(Slab::open(p, 4, 8, 1, 3, true)); },
       {{"magic", 0, 4, 0x4150534D}, {"stride", 4, 4, 128}, {"capacity", 8, 8, 3}, {"data_offset", 16, 4, 16},
        {"element_size", 20, 4, 9}, {"tag", 32, 8, 4}}},
      {"stack", [](const std::string& p) { must(SharedStack::create_or_attach(p, 4, 8, 1, 3)); },
       [&](const std::string& p) { return printed_or_ok(SharedStack::open(p, 4, 8, 1, 3)); },
       {{"magic", 0, 4, 0x41505355}, {"capacity", 4, 4, 5}, {"element_size", 8, 4, 7}, {"tag", 40, 8, 4},
        {"alignment", 48, 4, 2}}},
      {"arena", [](const std::string& p) { must(Arena::create_or_attach(p, 100)); },
       [&](const std::string& p) { return printed_or_ok(Arena::open(p, 100, true)); },
       {{"magic", 0, 8, kArenaEarlierTag}, {"capacity", 8, 8, 99}}},
      {"bit vector", [](const std::string& p) { must(BitVec::create_or_attach(p, 100)); },
       [&](const std::string& p) { return printed_or_ok(BitVec::open(p, 100)); },
       {{"magic", 0, 8, 1}, {"capacity_bits", 8, 8, 101}, {"word_count", 16, 8, 1}}},
  };
  for (const Kind& kind : kinds) {
    for (const FileDamage& d : kind.damages) {
      ScratchDir dir;
      const std::string p = dir.file("f");
      kind.make(p);
      damage(p, d);
      EXPECT_EQ(kind.open(p), "LayoutMismatch") << kind.name << " " << d.name;
    }
    ScratchDir dir;
    const std::string p = dir.file("f");
    kind.make(p);
    write_file(p, read_file(p).substr(0, 40));
    EXPECT_EQ(kind.open(p), "LayoutMismatch") << kind.name << " cut short";
  }
}

}  // namespace
