// The Bloom filters: hashing check values, the blocked filter's file and its
// races between processes, the small in-memory filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/sketches/blocked_bloom.h"
#include "shared/sketches/small_bloom.h"
#include "shared/services/printed_form.h"
#include "shared/services/sketch_hash.h"
#include "shared/sketches/bloom_filter.h"
#include "test_support.h"

namespace qz {
namespace {
using testing::ScratchDir;
using testing::run_forked;

// The length always travels beside this pointer, so the terminating zero is not hashed unless a
// caller counts it.
const uint8_t* bytes_of(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(SketchHashes, CheckValues) {
  EXPECT_EQ(sketch::sketch_hashes(bytes_of(""), 0),
            (sketch::Hashes{0xefd01f60ba992926ULL, 0xb94678ea86d5cb1aULL}));
  const sketch::Hashes abc = sketch::sketch_hashes(bytes_of("abc"), 3);
  EXPECT_EQ(abc, (sketch::Hashes{0x33ebaf9927cbc5bdULL, 0xd784216f09aa5c84ULL}));
  // The plain filter's probes of "abc" over 1000 bits, three hashes.
  std::vector<uint64_t> bits;
  // Unsigned addition wraps at 2^64, and the sequence needs that. For "abc" h1 is about 0.2028 of
  // 2^64, which scales to 202 of 1000; adding h2 wraps round to about 0.0447, giving 44; adding it
  // again reaches about 0.8865, giving 886.
  uint64_t g = abc.h1;
  for (int i = 0; i < 3; ++i, g += abc.h2) bits.push_back(sketch::reduce_range(g, 1000));
  EXPECT_EQ(bits, (std::vector<uint64_t>{202, 44, 886}));
}

// Rebuilds an item's probes from the filter's static helpers, without a file, as pairs of word
// within the block and bit within the word. The chosen block comes back through the pointer, which
// must not be null.
std::vector<std::pair<unsigned, unsigned>> blocked_probes(const char* item, uint64_t blocks, uint32_t n,
                                                          uint64_t* block) {
  const sketch::Hashes h = sketch::sketch_hashes(bytes_of(item), std::strlen(item));
  *block = BlockedBloomFilter::block_of(h, blocks);
  std::vector<std::pair<unsigned, unsigned>> out;
  for (uint32_t j = 0; j < n; ++j) {
    unsigned v = BlockedBloomFilter::probe_position(h.h2, j);
    // A block is 512 bits in eight 64-bit words, so the upper bits of the position pick the word
    // and the low six the bit: position 132 is word 2, bit 4.
    out.emplace_back(v >> 6, v & 63);
  }
  return out;
}

TEST(BlockedBloom, ProbeCheckValues) {
  uint64_t block = 0;
  auto abc = blocked_probes("abc", 22, 9, &block);
  EXPECT_EQ(block, 4u);
  // The order is that of j from 0 to 8. Probes may share a word, as words 7 and 0 show by coming
  // up twice each, so these are positions in the whole block and not one per word.
  EXPECT_EQ(abc, (std::vector<std::pair<unsigned, unsigned>>{
                     {2, 4}, {4, 46}, {1, 42}, {7, 33}, {0, 22}, {0, 33}, {5, 30}, {7, 29}, {6, 24}}));
  auto empty = blocked_probes("", 1, 3, &block);
  // With one block there is nothing to choose, so the index has to be 0 whatever the hash.
  EXPECT_EQ(block, 0u);
  EXPECT_EQ(empty, (std::vector<std::pair<unsigned, unsigned>>{{4, 26}, {3, 37}, {6, 53}}));
}

TEST(BlockedBloom, SuggestExamples) {
  struct Case {
    uint64_t items;
    double p;
    uint64_t bits;
    uint32_t hashes;
  };
  // 1000 items at 1% need about 9585.06 bits by the usual formula for a plain filter; 1.15 times
  // that, rounded up, is 11023. The hash count follows the unpadded size: 9.585 bits an item times
  // ln 2 is 6.64, so 7. Zero items still get one whole block and one hash.
  for (Case c : {Case{1000, 0.01, 11023, 7}, Case{100, 0.01, 1103, 7}, Case{0, 0.5, 512, 1},
                 Case{1000000, 0.001, 16534226, 10}}) {
    auto s = BlockedBloomFilter::suggest(c.items, c.p);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->first, c.bits) << c.items;
    EXPECT_EQ(s->second, c.hashes) << c.items;
  }
  EXPECT_EQ(BlockedBloomFilter::block_count(11023), 22u);
  // The rate must lie strictly between 0 and 1. NaN has its own case because every ordered
  // comparison with it is false, so a test for values out of range would let it through.
  for (double bad : {0.0, 1.0, -0.5, 2.0, std::nan("")}) EXPECT_FALSE(BlockedBloomFilter::suggest(10, bad));
}

TEST(BlockedBloom, BlockCountAndFileSize) {
  ScratchDir dir;
  struct Case {
    uint64_t bits;
    uint64_t blocks;
  };
  // The sizes sit on both sides of each 512-bit edge: 512 bits fill one block, and one bit more
  // costs a second.
  for (Case c : {Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{1024, 2}, Case{1025, 3}}) {
    std::string path = dir.file("f" + std::to_string(c.bits));
    auto f = BlockedBloomFilter::create_or_attach(path, c.bits, 3);
    ASSERT_TRUE(f) << c.bits;
    EXPECT_EQ(f->blocks(), c.blocks);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A 64-byte header comes before the blocks, each 64 bytes: 513 bits take two blocks and so 192
    // bytes.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 + 64 * c.blocks);
  }
}

// Gives the error as text, so one string comparison checks both the outer kind and the I/O kind
// nested in it.
std::string printed(const BlockedBloomFilterError& e) {
  std::string out;
  e.print(out);
  return out;
}

TEST(BlockedBloom, RefusalsAndMismatches) {
  ScratchDir dir;
  std::string path = dir.file("f");
  EXPECT_EQ(printed(BlockedBloomFilter::create_or_attach(path, 0, 3).error()), "InvalidConfig");
  EXPECT_EQ(printed(BlockedBloomFilter::create_or_attach(path, 10, 0).error()), "InvalidConfig");
  EXPECT_EQ(printed(BlockedBloomFilter::reset(path, 0, 3).error()), "InvalidConfig");
  // Checked before anything valid is made at the path: a bad configuration has to be refused
  // before a file is created, or an empty one would be left here.
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(printed(BlockedBloomFilter::open(path, 10, 3).error()), "IoError(NotFound)");
  ASSERT_TRUE(BlockedBloomFilter::create_or_attach(path, 600, 3));
  // The hash count is part of the match: probing with four hashes what was inserted with three
  // would report present items as absent.
  EXPECT_EQ(printed(BlockedBloomFilter::create_or_attach(path, 600, 4).error()), "LayoutMismatch");
  EXPECT_EQ(printed(BlockedBloomFilter::open(path, 2000, 3).error()), "LayoutMismatch");
  EXPECT_TRUE(BlockedBloomFilter::open(path, 1000, 3));  // the same two blocks
  // A zero size attaches to a one-block filter made with that hash count.
  std::string one = dir.file("one");
  ASSERT_TRUE(BlockedBloomFilter::create_or_attach(one, 5, 2));
  EXPECT_TRUE(BlockedBloomFilter::open(one, 0, 2));
  // A file cut short is a layout mismatch, never an access past its end.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // The 100 bytes left hold the whole header and only 36 bytes of the first block. The stored
  // geometry still agrees with the request, so the file's length has to be checked too.
  EXPECT_EQ(printed(BlockedBloomFilter::open(path, 600, 3).error()), "LayoutMismatch");
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end at "bad" and be a valid name.
  std::string nul("bad\0name", 8);
  EXPECT_EQ(printed(BlockedBloomFilter::reset(nul, 10, 3).error()), "IoError(InvalidInput)");
}

TEST(BlockedBloom, InsertContainsClear) {
  ScratchDir dir;
  auto f = BlockedBloomFilter::create_or_attach(dir.file("f"), 11023, 7);
  ASSERT_TRUE(f);
  for (int i = 0; i < 1000; ++i) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(f->insert(bytes_of(k.c_str()), k.size()));
  }
  for (int i = 0; i < 1000; ++i) {
    std::string k = "key" + std::to_string(i);
    EXPECT_TRUE(f->contains(bytes_of(k.c_str()), k.size()).value());
  }
  int wrong = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string k = "other" + std::to_string(i);
    // A true answer adds one. None of these keys was inserted, so each one counted is a false
    // positive.
    wrong += f->contains(bytes_of(k.c_str()), k.size()).value();
  }
  // About 100 of the 10000 are expected at 1%, and the limit is twice that. The keys are fixed, so
  // the count does not vary from run to run.
  EXPECT_LT(wrong, 200);  // sized for 1%
  auto g = BlockedBloomFilter::open(dir.file("f"), 11023, 7);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->clear());
  // "key1" was found through this handle before the other one cleared the file, so a false answer
  // here shows that both work on the same bits.
  EXPECT_FALSE(f->contains(bytes_of("key1"), 4).value());
  EXPECT_TRUE(f->flush());
}

TEST(BlockedBloom, ResetNeverShrinksAndEmptiesForEveryHandle) {
  ScratchDir dir;
  std::string path = dir.file("f");
  auto big = BlockedBloomFilter::create_or_attach(path, 512 * 1000, 3);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->insert(bytes_of("x"), 1));
  auto small = BlockedBloomFilter::reset(path, 10, 3);
  ASSERT_TRUE(small) << printed(small.error());
  EXPECT_EQ(small->blocks(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file keeps the length of its 1000 blocks, 64064 bytes, though the filter now uses one. A
  // larger handle is still alive, and cutting a mapped file makes an access past its new end
  // fault.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64u + 64u * 1000u);
  EXPECT_FALSE(small->contains(bytes_of("x"), 1).value());
  // A reset at the same size empties it for the other handle at once.
  ASSERT_TRUE(small->insert(bytes_of("z"), 1));
  auto again = BlockedBloomFilter::reset(path, 10, 3);
  ASSERT_TRUE(again);
  // The geometry is unchanged, so the older handle stays usable and answers false rather than
  // LayoutMismatch.
  EXPECT_FALSE(small->contains(bytes_of("z"), 1).value());
  // A reset where nothing exists makes a fresh filter.
  auto fresh = BlockedBloomFilter::reset(dir.file("new"), 600, 2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->blocks(), 2u);
}

// A holder made before a reset to another size or hash count: each of its
// calls answers LayoutMismatch and touches nothing, until a reset brings the
// file back to its geometry, which it then follows.
TEST(BlockedBloom, AHolderOfAnotherGeometryIsRefusedAfterAReset) {
  struct Case {
    uint64_t bits;
    uint32_t hashes;
    uint64_t new_bits;
    uint32_t new_hashes;
  };
  // The cases change the size alone (128 blocks to 32), the hash count alone, then both while
  // growing from 2 blocks to 2048. The second needs more than a comparison of block counts to be
  // caught.
  for (Case c : {Case{1 << 16, 4, 1 << 14, 4}, Case{1 << 16, 2, 1 << 16, 8}, Case{600, 3, 1 << 20, 5}}) {
    ScratchDir dir;
    const std::string path = dir.file("f");
    auto old = BlockedBloomFilter::create_or_attach(path, c.bits, c.hashes);
    ASSERT_TRUE(old);
    auto made = BlockedBloomFilter::reset(path, c.new_bits, c.new_hashes);
    ASSERT_TRUE(made);
    const ItemView item{bytes_of("k"), 1};
    bool answer = false;
    EXPECT_EQ(printed(old->insert(bytes_of("k"), 1).error()), "LayoutMismatch");
    EXPECT_EQ(printed(old->contains(bytes_of("k"), 1).error()), "LayoutMismatch");
    EXPECT_EQ(printed(old->insert_many(&item, 1).error()), "LayoutMismatch");
    EXPECT_EQ(printed(old->contains_many(&item, 1, &answer).error()), "LayoutMismatch");
    // Inserted before the old handle's clear is tried, so that there is something a wrongly
    // accepted clear would wipe.
    ASSERT_TRUE(made->insert(bytes_of("new"), 3));
    EXPECT_EQ(printed(old->clear().error()), "LayoutMismatch");
    EXPECT_TRUE(made->contains(bytes_of("new"), 3).value()) << "a refused clear zeroes nothing";
    EXPECT_FALSE(made->contains(bytes_of("k"), 1).value()) << "a refused insert sets nothing";
    ASSERT_TRUE(BlockedBloomFilter::reset(path, c.bits, c.hashes));
    ASSERT_TRUE(old->insert(bytes_of("back"), 4));
    // Read through a newly opened handle, to show that the old one writes to the file now at the
    // path and not to a detached copy.
    EXPECT_TRUE(BlockedBloomFilter::open(path, c.bits, c.hashes)->contains(bytes_of("back"), 4).value());
  }
}

// Threads of another process insert key after key while this one resets the
// filter to another geometry: every insert they acknowledged that began
// after the reset returned is found in the new filter, or was refused.
struct Inserters {
  // Index t belongs to thread t. A value of n means that inserts 0 to n - 1 returned success.
  std::atomic<uint64_t> acked[2];
  std::atomic<uint64_t> refused[2];
  std::atomic<bool> stop;
};

TEST(BlockedBloom, InsertsAfterAResetUnderLiveInsertersAreFoundOrRefused) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(BlockedBloomFilter::create_or_attach(path, 1 << 16, 4));
  // Made before the fork, so that parent and child work on the same counters.
  testing::SharedBlock<Inserters> board;
  const pid_t child = ::fork();
  if (child == 0) {
    auto f = BlockedBloomFilter::open(path, 1 << 16, 4);
    // _exit skips destructors and exit handlers, so the child neither tears down objects it copied
    // from its parent nor returns into the test runner.
    if (!f) ::_exit(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t i = 0; !board->stop.load(); ++i) {
          const std::string k = std::to_string(t) + "/" + std::to_string(i);
          if (!f->insert(bytes_of(k.c_str()), k.size())) {
            board->refused[t].store(1);
            return;
          }
          // Stored only once the insert has returned, so the parent never counts a key that is
          // still under way.
          board->acked[t].store(i + 1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  testing::KilledAtEnd guard(child);
  ASSERT_TRUE(testing::wait_till([&] { return board->acked[0].load() >= 1000 && board->acked[1].load() >= 1000; }));
  ASSERT_TRUE(BlockedBloomFilter::reset(path, 1 << 14, 4));
  // If the count reads 1500 here, keys 0 to 1499 are done and key 1500 may have begun before the
  // reset returned. Key 1501 is the first that surely began after it, hence the added one.
  const uint64_t after[2] = {board->acked[0].load() + 1, board->acked[1].load() + 1};
  // Each thread is refused, or goes on past the reset.
  ASSERT_TRUE(testing::wait_till([&] {
    for (int t = 0; t < 2; ++t)
      if (board->refused[t].load() == 0 && board->acked[t].load() < after[t] + 1000) return false;
    return true;
  }));
  board->stop.store(true);
  int status = 0;
  // The guard gives up the pid before the child is reaped; otherwise its destructor could act on a
  // number the system has since given to another process.
  ASSERT_EQ(::waitpid(std::exchange(guard.pid, 0), &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto fresh = BlockedBloomFilter::open(path, 1 << 14, 4);
  ASSERT_TRUE(fresh);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(board->refused[t].load(), 1u) << "thread " << t << " went on at the old geometry";
    uint64_t missed = 0;
    // A thread refused at its very next insert has a count below the start of this range, so the
    // loop is empty and no key is owed.
    for (uint64_t i = after[t]; i < board->acked[t].load(); ++i) {
      const std::string k = std::to_string(t) + "/" + std::to_string(i);
      missed += !fresh->contains(bytes_of(k.c_str()), k.size()).value();
    }
    EXPECT_EQ(missed, 0u) << "thread " << t;
  }
}

TEST(BlockedBloom, ResetRefusesALinkAtThePath) {
  ScratchDir dir;
  std::string target = dir.file("target");
  {
    FILE* t = std::fopen(target.c_str(), "w");
    std::fputs("precious", t);
    std::fclose(t);
  }
  std::string path = dir.file("f");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto r = BlockedBloomFilter::reset(path, 10, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed(r.error()), "IoError(FilesystemLoop)");
  struct stat st {};
  // stat follows links, but this is the target's own path. Its 8 bytes, the length of "precious",
  // show that the refused reset neither cut nor extended it.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
}

TEST(BlockedBloom, ProcessesAndThreadsInsertDisjointKeys) {
  ScratchDir dir;
  std::string path = dir.file("f");
  constexpr int kProcs = 4, kThreads = 4, kKeys = 2000;
  int ok = run_forked(kProcs, [&](int p) {
    // All the processes race to create the same file; one makes it and the others must attach to
    // it with the same geometry.
    auto f = BlockedBloomFilter::create_or_attach(path, 200000, 5);
    if (!f) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kKeys; ++i) {
          std::string k = std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(i);
          // An abort ends the whole child, so the parent sees it as a process that did not
          // succeed.
          if (!f->insert(bytes_of(k.c_str()), k.size())) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  ASSERT_EQ(ok, kProcs);
  auto f = BlockedBloomFilter::open(path, 200000, 5);
  ASSERT_TRUE(f);
  for (int p = 0; p < kProcs; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kKeys; ++i) {
        std::string k = std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(i);
        // The 32000 keys share about 391 blocks, so writers often meet in one word. A set bit lost
        // to a plain read, change and write back would show here as a missing key.
        ASSERT_TRUE(f->contains(bytes_of(k.c_str()), k.size()).value()) << k;
      }
}

TEST(SmallBloom, WorkedValues) {
  bloom::TinyBloomBits tiny;
  tiny.insert(bytes_of("abc"), 3);
  // Bits 5, 6, 30 and 54 are set: four distinct positions in one 64-bit word, which is why the
  // count below is 4.
  EXPECT_EQ(tiny.word(), 0x0040000040000060ULL);
  EXPECT_EQ(tiny.set_bits(), 4u);
  EXPECT_EQ(bloom::TinyBloomBits::positions(bytes_of(""), 0), (std::array<unsigned, 4>{63, 40, 23, 28}));
  bloom::FineBloomBits fine;
  fine.insert(bytes_of("abc"), 3);
  // The eight positions spread over 256 bits, 64 to a word: the top bit of the last word is bit
  // 59, so position 3 * 64 + 59 = 251.
  EXPECT_EQ(fine.words(), (std::array<uint64_t, 4>{0x0040000000000040ULL, 0x0020000000000000ULL,
                                                   0x0000000240000020ULL, 0x0800000000000020ULL}));
  EXPECT_EQ(bloom::FineBloomBits::positions(bytes_of(""), 0),
            (std::array<unsigned, 8>{255, 104, 23, 220, 58, 66, 54, 61}));
  EXPECT_EQ(bloom::TinyBloomBits::false_positive_rate(0), 0.0);
  // With four probes in 64 bits, 8 items give (1 - e^(-4 * 8 / 64))^4, about 0.0240; 32 items make
  // the exponent -2 and the rate about 0.559.
  EXPECT_NEAR(bloom::TinyBloomBits::false_positive_rate(8), 0.0240, 0.0001);
  EXPECT_NEAR(bloom::TinyBloomBits::false_positive_rate(32), 0.559, 0.001);
}

// Another kind's file that a racing constructor links in at one of the
// filter's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(BloomFilterNames, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places the header's marker first, then the bits'.
  EXPECT_EQ(testing::answers_with_another_kind_at(
                {{"f.bloom.bin", 1}, {"f.bits.bin", 2}},
                [](const ScratchDir& dir) { return BloomFilter::create_or_attach(dir.file("f"), 1024, 3); }),
            (std::vector<std::string>{"LayoutMismatch", "BitVec(LayoutMismatch)"}));
}

}  // namespace
}  // namespace qz
