// The counting sketches: check values, files, saturation, and races between
// threads and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "shared/services/sketch_hash.h"
#include "shared/sketches/count_min.h"
#include "shared/sketches/histogram.h"
#include "shared/sketches/hyperloglog.h"
#include "shared/sketches/reservoir.h"
#include "test_support.h"

namespace qz {
namespace {

using testing::ScratchDir;
using testing::run_forked;

// The pointer borrows the string's bytes and carries no length, so the string must outlive the
// call and the length is passed separately.
const uint8_t* bytes_of(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Errors are compared by their printed text, which covers both the kind and any detail inside it,
// as in IoError(NotFound).
template <class E>
std::string printed(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

// A failed stat answers 0, so a missing file fails a size check instead of stopping the test.
uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ================================================================ count-min

std::vector<uint64_t> columns(const char* item, uint32_t depth, uint32_t width) {
  const sketch::Hashes h = sketch::sketch_hashes(bytes_of(item), std::strlen(item));
  std::vector<uint64_t> out;
  // Row r uses h1 + r * h2 modulo 2^64, reached by adding h2 once per row, so one hash of the item
  // serves every depth.
  uint64_t g = h.h1;
  for (uint32_t r = 0; r < depth; ++r, g += h.h2) out.push_back(CountMinSketch::column(g, width));
  return out;
}

TEST(CountMin, ColumnsAndSuggestions) {
  // These fixed values pin the mapping from item to cell. Counters live in files, so a changed
  // mapping would make an old file answer from the wrong cells. At width 256 each row lies 132
  // columns further on, modulo 256: 189, 65, 197, 73.
  EXPECT_EQ(columns("abc", 4, 272), (std::vector<uint64_t>{55, 12, 241, 198}));
  EXPECT_EQ(columns("abc", 4, 256), (std::vector<uint64_t>{189, 65, 197, 73}));
  EXPECT_EQ(columns("abc", 3, 1), (std::vector<uint64_t>{0, 0, 0}));
  using P = std::pair<uint32_t, uint32_t>;
  // The answer is depth, then width. The width matches e / 0.01 = 271.8 rounded up to 272, and the
  // depth matches ln(1 / 0.01) = 4.6 rounded up to 5. The first argument sets the width and the
  // second the depth, as the next case shows.
  EXPECT_EQ(CountMinSketch::suggest_config(0.01, 0.01), (P{5, 272}));
  EXPECT_EQ(CountMinSketch::suggest_config(0.001, 0.05), (P{3, 2719}));
  EXPECT_EQ(CountMinSketch::suggest_config(0.5, 0.5), (P{1, 6}));
}

TEST(CountMin, FileCountsAndSaturation) {
  ScratchDir dir;
  const std::string path = dir.file("cms");
  auto s = CountMinSketch::create_or_attach(path, 1, 1);
  ASSERT_TRUE(s);
  // 64 bytes of header and a single 8-byte counter.
  EXPECT_EQ(file_size(path), 72u);
  EXPECT_EQ(s->estimate(bytes_of("x"), 1), 0u);
  s->insert_n(bytes_of("x"), 1, 5);
  s->insert_n(bytes_of("y"), 1, 0);  // nothing at all
  s->insert_n(bytes_of("y"), 1, 1);
  EXPECT_EQ(s->total(), 6u);
  // Every item shares the only cell, so one never inserted reads 5 + 1 = 6. Collisions can raise
  // an estimate but not lower it.
  EXPECT_EQ(s->estimate(bytes_of("anything"), 8), 6u);  // one shared cell
  // Counters stop at the top instead of wrapping below the true count.
  s->insert_n(bytes_of("x"), 1, kMax);
  s->insert_n(bytes_of("x"), 1, 1);
  EXPECT_EQ(s->estimate(bytes_of("x"), 1), kMax);
  EXPECT_EQ(s->total(), kMax);
  s->reset();
  EXPECT_EQ(s->total(), 0u);
  EXPECT_EQ(s->estimate(bytes_of("x"), 1), 0u);

  EXPECT_EQ(printed(CountMinSketch::create_or_attach(path, 1, 2).error()), "LayoutMismatch");
  EXPECT_EQ(printed(CountMinSketch::open(path, 2, 1).error()), "LayoutMismatch");
  EXPECT_EQ(printed(CountMinSketch::open(dir.file("none"), 1, 1).error()), "IoError(NotFound)");
  // The cell count is close to 2^64, and its size in bytes overflows 64 bits. It has to be refused
  // before a wrapped size is compared with the file or mapped.
  EXPECT_EQ(printed(CountMinSketch::open(path, 0xFFFFFFFF, 0xFFFFFFFF).error()), "IoError(InvalidData)");
}

TEST(CountMin, ThreadsNearTheTopNeverWrap) {
  ScratchDir dir;
  auto s = CountMinSketch::create_or_attach(dir.file("cms"), 2, 8);
  ASSERT_TRUE(s);
  // The 8 * 500 = 4000 additions cross the top after the first 1000. A plain atomic add would wrap
  // round to 2999; the counter has to stay at the top even when several threads reach it together.
  s->insert_n(bytes_of("k"), 1, kMax - 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) s->insert_n(bytes_of("k"), 1, 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->estimate(bytes_of("k"), 1), kMax);
  EXPECT_EQ(s->total(), kMax);
}

TEST(CountMin, ProcessesAndThreadsCountExactly) {
  ScratchDir dir;
  const std::string path = dir.file("cms");
  constexpr int kProcs = 4, kThreads = 4, kRounds = 2000;
  ASSERT_EQ(run_forked(kProcs,
                       [&](int) {
                         // Each child attaches for itself, so the processes also race to create
                         // the file, and the loser must join the winner's counters without
                         // clearing them.
                         auto s = CountMinSketch::create_or_attach(path, 4, 64);
                         if (!s) return false;
                         std::vector<std::thread> threads;
                         for (int t = 0; t < kThreads; ++t)
                           threads.emplace_back([&, t] {
                             for (int i = 0; i < kRounds; ++i) {
                               std::string k = "key" + std::to_string(i % 50);
                               s->insert_n(bytes_of(k), k.size(), 1 + t);
                             }
                           });
                         for (auto& th : threads) th.join();
                         return true;
                       }),
            kProcs);
  auto s = CountMinSketch::open(path, 4, 64);
  ASSERT_TRUE(s);
  // Thread t adds 1 + t each round, so the total is 4 * 2000 * 10 = 80000 and must be exact.
  EXPECT_EQ(s->total(), static_cast<uint64_t>(kProcs) * kRounds * (1 + 2 + 3 + 4));
  for (int i = 0; i < 50; ++i) {
    std::string k = "key" + std::to_string(i);
    // Each key gets 40 rounds per thread, hence 4 * 40 * 10 = 1600. Only a lower bound holds,
    // because other keys may share its cells.
    EXPECT_GE(s->estimate(bytes_of(k), k.size()), static_cast<uint64_t>(kProcs) * (kRounds / 50) * 10);
  }
}

// ================================================================ HyperLogLog

TEST(HyperLogLog, RegistersRanksAndEstimates) {
  const uint64_t abc = sketch::sketch_hashes(bytes_of("abc"), 3).h1;
  const uint64_t empty = sketch::sketch_hashes(bytes_of(""), 0).h1;
  // The index is the top p bits of the hash, and the rank is the place of the first 1 bit after
  // them. For "abc", 3322 is 00110011111010 in 14 bits. Its top four bits give index 3 at p = 4,
  // and the bits after those, 0011..., give rank 3.
  EXPECT_EQ(HyperLogLog::index_of(abc, 14), 3322u);
  EXPECT_EQ(HyperLogLog::rank_of(abc, 14), 1);
  EXPECT_EQ(HyperLogLog::index_of(empty, 14), 15348u);
  EXPECT_EQ(HyperLogLog::rank_of(empty, 14), 6);
  EXPECT_EQ(HyperLogLog::index_of(abc, 4), 3u);
  EXPECT_EQ(HyperLogLog::rank_of(abc, 4), 3);
  // The sentinel caps the rank at 65 - p.
  EXPECT_EQ(HyperLogLog::rank_of(0, 14), 51);

  ScratchDir dir;
  auto h = HyperLogLog::create_or_attach(dir.file("hll"), 14);
  ASSERT_TRUE(h);
  // One byte per register, 2^14 of them, after a 64-byte header.
  EXPECT_EQ(file_size(dir.file("hll")), 64u + 16384u);
  EXPECT_EQ(h->estimate(), 0u);
  // Repeats reach the same register with the same rank, so they change nothing after the first.
  for (int i = 0; i < 5; ++i) h->insert(bytes_of("same"), 4);
  EXPECT_EQ(h->estimate(), 1u);
  h->reset();
  EXPECT_EQ(h->estimate(), 0u);
  EXPECT_TRUE(h->flush());
}

TEST(HyperLogLog, AttachChecksPrecisionAndRegisterCount) {
  ScratchDir dir;
  const std::string path = dir.file("hll");
  ASSERT_TRUE(HyperLogLog::create_or_attach(path, 4));
  EXPECT_EQ(file_size(path), 80u);
  EXPECT_EQ(printed(HyperLogLog::create_or_attach(path, 5).error()), "LayoutMismatch");
  EXPECT_EQ(printed(HyperLogLog::open(path, 3).error()), "LayoutMismatch");
  // 2^200 registers have no representable size, so this fails as invalid input, whereas a
  // precision of 3 fails as a disagreement with the file.
  EXPECT_EQ(printed(HyperLogLog::open(path, 200).error()), "IoError(InvalidData)");
  // A damaged register count is refused, so nothing walks past the mapping.
  {
    // Opening the file while it is still whole shows that the later refusal comes from the planted
    // bytes. The scope ends this handle before the file is edited.
    auto h = HyperLogLog::open(path, 4);
    ASSERT_TRUE(h);
  }
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint32_t huge = 1u << 30;
  // The register count is the 4-byte field at offset 12. It should be 16 here; believing 2^30
  // would send a reader far beyond the 80-byte file.
  std::fseek(f, 12, SEEK_SET);
  std::fwrite(&huge, 4, 1, f);
  std::fclose(f);
  EXPECT_EQ(printed(HyperLogLog::open(path, 4).error()), "LayoutMismatch");
}

TEST(HyperLogLog, ProcessesInsertingOneSetMatchASerialRun) {
  ScratchDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("item-" + std::to_string(i));
  auto serial = HyperLogLog::create_or_attach(dir.file("serial"), 10);
  ASSERT_TRUE(serial);
  for (auto& k : keys) serial->insert(bytes_of(k), k.size());
  const std::string path = dir.file("shared");
  ASSERT_EQ(run_forked(4,
                       [&](int p) {
                         auto h = HyperLogLog::create_or_attach(path, 10);
                         if (!h) return false;
                         // Each process walks the set from its own starting point.
                         for (size_t i = 0; i < keys.size(); ++i) {
                           // The processes start at items 0, 5000, 10000 and 15000 and wrap round,
                           // so each inserts the whole set in a different order and they overlap
                           // on every item.
                           const std::string& k = keys[(i + p * 5000) % keys.size()];
                           h->insert(bytes_of(k), k.size());
                         }
                         return true;
                       }),
            4);
  auto read = [](const std::string& p) {
    std::vector<char> out(64 + 1024);
    FILE* f = std::fopen(p.c_str(), "rb");
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
  };
  // A register keeps the highest rank it has seen, so neither order nor repeats may show. Whole
  // files are compared, 64 bytes of header and 1024 registers, so a single lost update is enough
  // to fail.
  EXPECT_EQ(read(path), read(dir.file("serial")));
}

// ================================================================ histogram

TEST(Histogram, BucketsAndPercentiles) {
  ScratchDir dir;
  const std::vector<uint64_t> b{10, 20, 30};
  auto h = Histogram::create_or_attach(dir.file("h"), b);
  ASSERT_TRUE(h);
  // Three boundaries and four counts of 8 bytes each make 56, and with the 64-byte header 120.
  EXPECT_EQ(file_size(dir.file("h")), 72u + 16u * 3u);
  EXPECT_EQ(h->percentile(50), 0u);
  EXPECT_EQ(h->record(9), 0u);
  // A value equal to a boundary belongs to the bucket above it: 9 falls in bucket 0, 10 in bucket
  // 1, and 30 in the open last bucket.
  EXPECT_EQ(h->record(10), 1u);
  EXPECT_EQ(h->record(29), 2u);
  EXPECT_EQ(h->record(30), 3u);
  EXPECT_EQ(printed(h->count(4).error()), "OutOfBounds");
  EXPECT_EQ(h->count(3).value(), 1u);

  auto g = Histogram::create_or_attach(dir.file("g"), b);
  ASSERT_TRUE(g);
  const uint64_t values[] = {1, 2, 10, 11, 12, 13, 20, 21, 22, 23};  // counts 2, 4, 4, 0
  g->record_many(values, 10);
  EXPECT_EQ(g->counts(), (std::vector<uint64_t>{2, 4, 4, 0}));
  // Rank 5 of 10 is the third of the four values in the bucket from 10 to 20, so the answer is 10
  // + 10 * 3 / 4 = 17.5, rounded down. Percentiles interpolate inside a bucket and need not be
  // recorded values.
  EXPECT_EQ(g->percentile(50), 17u);
  EXPECT_EQ(g->percentile(100), 30u);
  EXPECT_EQ(g->percentile(0), 0u);

  auto one = Histogram::create_or_attach(dir.file("one"), {10});
  ASSERT_TRUE(one);
  one->record(15);
  one->record(15);
  // The last bucket has no upper boundary; with the single boundary 10 it is read as 10 to 20, and
  // rank 1 of 2 falls halfway.
  EXPECT_EQ(one->percentile(50), 15u);
  EXPECT_EQ(one->percentile(25), 15u);  // rank 1 of 2 (0.5 rounds up): half the bucket

  // Reading the open bucket as 2^63 to 2^64 would overflow, so its upper end has to stop at the
  // largest value.
  auto top = Histogram::create_or_attach(dir.file("top"), {uint64_t{1} << 63});
  ASSERT_TRUE(top);
  top->record(kMax);
  EXPECT_EQ(top->percentile(100), kMax);
}

TEST(Histogram, AttachChecksBoundaries) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  ASSERT_TRUE(Histogram::create_or_attach(path, {1, 3}));
  // The number of boundaries is the same here, so the stored values themselves must be compared;
  // otherwise counts would be read against the wrong ranges.
  EXPECT_EQ(printed(Histogram::create_or_attach(path, {1, 2}).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Histogram::open(path, {1, 3, 5}).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Histogram::open(path, {}).error()), "EmptyBoundaries");
  EXPECT_TRUE(Histogram::open(path, {1, 3}));
  // Rising is strict: two equal boundaries would enclose a bucket no value can fall into.
  EXPECT_FALSE(Histogram::rising({5, 5}));
  EXPECT_FALSE(Histogram::rising({5, 4}));
  EXPECT_TRUE(Histogram::rising({5}));
}

TEST(Histogram, ProcessesAndThreadsLoseNothing) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  const std::vector<uint64_t> b{100, 1000, 10000};
  ASSERT_EQ(run_forked(2,
                       [&](int) {
                         auto h = Histogram::create_or_attach(path, b);
                         if (!h) return false;
                         std::vector<std::thread> threads;
                         for (int t = 0; t < 4; ++t)
                           threads.emplace_back([&, t] {
                             // The factor spreads the values from 0 to 4999 * 4 = 19996, so all
                             // four buckets are contended.
                             for (uint64_t i = 0; i < 5000; ++i) h->record(i * (t + 1));
                           });
                         for (auto& th : threads) th.join();
                         return true;
                       }),
            2);
  auto h = Histogram::open(path, b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total(), 40000u);
  uint64_t sum = 0;
  // 2 processes * 4 threads * 5000 records make 40000. The total and the buckets are checked
  // separately, so a record missing from either one shows.
  for (uint64_t c : h->counts()) sum += c;
  EXPECT_EQ(sum, 40000u);
}

// ================================================================ reservoir

TEST(Reservoir, FirstOffersFillTheSlots) {
  ScratchDir dir;
  auto r = Reservoir::create_or_attach(dir.file("r"), 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(file_size(dir.file("r")), 64u + 3u * 64u);
  // Until the reservoir is full, offers take the slots in order and answer the slot's number. The
  // first one is empty, and an empty payload takes a slot like any other.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(r->record(bytes_of("v"), i == 0 ? 0 : 1).value(), std::optional<uint64_t>(i));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r->record(bytes_of("w"), 1));
  EXPECT_EQ(r->kept_count(), 3u);
  EXPECT_EQ(r->seen(), 103u);
  auto snap = r->snapshot();
  ASSERT_EQ(snap.size(), 3u);
  // 53 bytes is one more than a slot's payload holds. The offer is refused before it is counted,
  // so `seen` stays at 103.
  std::string long_value(53, 'x');
  EXPECT_EQ(printed(r->record(bytes_of(long_value), 53).error()), "PayloadTooLarge");
  EXPECT_EQ(r->seen(), 103u);
  r->reset();
  EXPECT_TRUE(r->snapshot().empty());
  EXPECT_EQ(r->record(bytes_of("a"), 1).value(), std::optional<uint64_t>(0));
  EXPECT_EQ(printed(Reservoir::create_or_attach(dir.file("r"), 4).error()), "LayoutMismatch");
  EXPECT_EQ(printed(Reservoir::open(dir.file("r"), 5).error()), "LayoutMismatch");
}

// Writes `n` bytes into a reservoir file by hand, at `offset`.
void plant(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
  // Mode r+b patches the file in place without truncating it. Closing flushes the bytes, so
  // handles that already map the file see them once this returns. A failed open ends only this
  // helper, not the calling test.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  EXPECT_EQ(std::fwrite(bytes, 1, n, f), n);
  std::fclose(f);
}

// Writes a claim word into slot k of a reservoir file by hand.
void plant_claim(const std::string& path, uint64_t k, uint32_t sequence, uint32_t pid) {
  // Slots are 64 bytes each and follow a 64-byte header, and the claim is a slot's first 8 bytes:
  // the sequence, then the holder's pid. The tests plant an odd sequence with a pid for a slot
  // caught in the middle of a write, and pid 0 for one nobody holds.
  const uint32_t words[2] = {sequence, pid};
  plant(path, 64 + 64 * k, words, sizeof words);
}

// A pid that is certainly dead: a child that has exited and been reaped.
int32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Reaping matters: until it is waited for, an exited child keeps its process entry and can still
  // look alive to a check by pid.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(Reservoir, ASlotHeldByADeadWriterIsSkippedThenTakenOver) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // With a single slot, every offer that is kept must go to slot 0, the one the test plants claims
  // in.
  auto r = Reservoir::create_or_attach(path, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->record(bytes_of("first"), 5));
  plant_claim(path, 0, 3, static_cast<uint32_t>(dead_pid()));
  EXPECT_TRUE(r->snapshot().empty());  // promptly, without the half-written slot
  // The kept count follows the offers taken, not the slots that can be read, so it can exceed the
  // snapshot's size.
  EXPECT_EQ(r->kept_count(), 1u);
  // A live holder: the offer loses rather than waits.
  plant_claim(path, 0, 3, static_cast<uint32_t>(::getpid()));
  auto lost = r->create_or_attach(path, 1);
  ASSERT_TRUE(lost);
  bool kept_any = false;
  // An empty answer covers both an offer whose draw missed the slot and one that picked it but
  // found it held, and neither is an error. Fifty offers make it likely that some do pick it.
  for (int i = 0; i < 50; ++i) kept_any |= r->record(bytes_of("x"), 1).value().has_value();
  EXPECT_FALSE(kept_any);
  // A dead holder is taken over by the next writer that picks the slot.
  plant_claim(path, 0, 3, static_cast<uint32_t>(dead_pid()));
  // After the reset the next offer takes position 0 and so slot 0 without a draw, which keeps the
  // takeover from depending on chance.
  r->reset();
  EXPECT_EQ(r->record(bytes_of("again"), 5).value(), std::optional<uint64_t>(0));
  EXPECT_EQ(r->snapshot(), std::vector<std::string>{"again"});
}

// An offer counts in `seen` before it claims its slot: until it writes, the
// slot holds zeros nobody recorded, which a snapshot leaves out. A value
// recorded empty is still answered, and so is a slot whose sequence has
// gone all the way round.
TEST(Reservoir, ASlotItsOfferHasNotWrittenYetIsLeftOut) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  auto r = Reservoir::create_or_attach(path, 3);
  ASSERT_TRUE(r);
  const uint64_t one_taken = 1;  // position 0 taken; slot 0 not yet claimed
  // Offset 16 in the header is the count of offers seen. Raising it alone imitates an offer that
  // has taken its position but not yet claimed the slot.
  plant(path, 16, &one_taken, sizeof one_taken);
  EXPECT_EQ(r->kept_count(), 1u);
  EXPECT_EQ(r->snapshot(), std::vector<std::string>{});
  EXPECT_EQ(r->record(bytes_of(""), 0).value(), std::optional<uint64_t>(1));
  EXPECT_EQ(r->snapshot(), std::vector<std::string>{""});
  // One step for the claim and one for the release carry this sequence past 0xFFFFFFFF to 0, the
  // number an untouched slot shows. The value written must still appear in the snapshot.
  plant_claim(path, 2, 0xFFFFFFFEu, 0);
  EXPECT_EQ(r->record(bytes_of("w"), 1).value(), std::optional<uint64_t>(2));
  EXPECT_EQ(r->snapshot(), (std::vector<std::string>{"", "w"}));
  EXPECT_EQ(r->kept_count(), 3u);
}

TEST(Reservoir, ConcurrentWritersNeverTearAValue) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  // One slot for all sixteen threads gives the most collisions between writers, and between
  // writers and snapshots.
  ASSERT_TRUE(Reservoir::create_or_attach(path, 1));
  std::atomic<bool> torn{false};
  ASSERT_EQ(run_forked(2,
                       [&](int p) {
                         auto r = Reservoir::create_or_attach(path, 1);
                         if (!r) return false;
                         // The flag is private to the child, since memory is not shared after a
                         // fork; the result reaches the parent through the return value.
                         std::atomic<bool> bad{false};
                         std::vector<std::thread> threads;
                         for (int t = 0; t < 8; ++t)
                           threads.emplace_back([&, t] {
                             // p * 8 + t runs from 0 to 15, so each thread writes a letter of its
                             // own, and a value mixing two writers holds two letters. Filling all
                             // 52 bytes leaves no part of the payload unchecked.
                             std::string value(52, static_cast<char>('a' + (p * 8 + t) % 26));
                             for (int i = 0; i < 3000; ++i) {
                               (void)r->record(bytes_of(value), value.size());
                               if (i % 16 == 0)
                                 for (const std::string& v : r->snapshot())
                                   if (v.size() != 52 || v.find_first_not_of(v[0]) != std::string::npos) bad = true;
                             }
                           });
                         for (auto& th : threads) th.join();
                         return !bad.load();
                       }),
            2);
  EXPECT_FALSE(torn.load());
}

// A run of offers past the capacity draws once per value from the thread's
// generator and leaves it where the draws ended: the next call goes on from
// there instead of drawing the same numbers again.
TEST(Reservoir, OffersInARunDrawOnceEachAndMoveTheThreadsGenerator) {
  ScratchDir dir;
  auto r = Reservoir::create_or_attach(dir.file("r"), 2);
  ASSERT_TRUE(r);
  const std::string v = "value";
  const ItemView view{reinterpret_cast<const uint8_t*>(v.data()), v.size()};
  std::vector<ItemView> fill(2, view), run(50, view);
  ASSERT_EQ(r->record_many(fill.data(), fill.size()).kept, 2u);  // the slots fill without a draw
  // The number returned is also the generator's new state, so the expected sequence can be worked
  // out from it.
  uint64_t x = Reservoir::next_random();
  r->record_many(run.data(), run.size());
  // Fifty steps for the run and one for the next_random call below. A draw too many, or a state
  // not written back, would give a different number.
  for (int i = 0; i < 51; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  EXPECT_EQ(Reservoir::next_random(), x);
  EXPECT_EQ(r->seen(), 52u);
}

// Draws made before their offers (the binding draws while it checks each
// value) use the positions `seen` showed when they began; another offer that
// takes positions meanwhile makes the commit draw again for the positions
// taken, from the same generator state, so each value still gets its own
// position and one draw.
TEST(Reservoir, DrawsAheadOfTheirOffersFollowThePositionsTaken) {
  ScratchDir dir;
  auto r = Reservoir::create_or_attach(dir.file("r"), 2);
  ASSERT_TRUE(r);
  std::vector<std::string> values;
  for (int i = 0; i < 60; ++i) values.push_back("v" + std::to_string(i));
  // The lambda captures nothing and finds the values through the context pointer. The views borrow
  // from the vector, which therefore has to stay unchanged until the commit is done.
  const Reservoir::ValueOf value_of = [](const void* c, size_t i) noexcept {
    const auto& v = (*static_cast<const std::vector<std::string>*>(c))[i];
    return ItemView{reinterpret_cast<const uint8_t*>(v.data()), v.size()};
  };
  for (bool interleaved : {false, true}) {
    r->reset();
    for (uint64_t k = 0; k < 2; ++k) ASSERT_EQ(r->record(bytes_of("f"), 1).value(), std::optional<uint64_t>(k));
    const uint64_t x0 = Reservoir::next_random();
    // The draws start from the positions seen at this moment, 2 in both rounds, before any other
    // offer can come between.
    Reservoir::Draws draws(*r);
    std::vector<Reservoir::Pick> picks;
    for (size_t i = 0; i < 50; ++i)
      if (const uint64_t k = draws.next(); k != Reservoir::kNotKept) picks.push_back({i, k});
    // Another thread's offer takes position 2 first: every draw moves on by one.
    if (interleaved) std::thread([&] { ASSERT_TRUE(r->record(reinterpret_cast<const uint8_t*>("x"), 1)); }).join();
    // The position the first of the 50 values ends up with: 2 when undisturbed, 3 when the other
    // thread's offer came first.
    const uint64_t first = interleaved ? 3 : 2;
    uint64_t x = x0;
    // Taken after the other thread's offer, because that offer may itself have replaced a slot.
    std::vector<std::string> want = r->snapshot();
    uint64_t want_kept = 0;
    for (uint64_t i = 0; i < 50; ++i) {
      x = Reservoir::xorshift_step(x);
      // The value at position n draws among n + 1 places and is kept only if it lands on a real
      // slot. The first value uses x % 3 undisturbed but x % 4 after the other offer, so the early
      // picks can be wrong and must be redone.
      const uint64_t k = x % (first + i + 1);
      if (k < 2) {
        want[k] = values[i];
        // A value that a later one overwrites still counts as kept, so this may exceed the two
        // slots.
        ++want_kept;
      }
    }
    EXPECT_EQ(r->commit(draws, 50, picks, value_of, &values), want_kept) << interleaved;
    EXPECT_EQ(r->seen(), first + 50);
    EXPECT_EQ(r->snapshot(), want) << interleaved;
    // The generator has moved by exactly 50 draws even when the commit had to redo them. The other
    // thread's offer used its own generator and does not disturb this one.
    EXPECT_EQ(Reservoir::next_random(), Reservoir::xorshift_step(x)) << interleaved;
  }
}

TEST(Reservoir, GeneratorIsPerThreadXorshift) {
  uint64_t a = Reservoir::next_random();
  uint64_t b = Reservoir::next_random();
  // The starting state is unknown, so the check begins from the first number drawn: the second
  // must be that number after one round of the 13, 7, 17 shifts.
  uint64_t x = a;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  EXPECT_EQ(b, x);
}

}  // namespace
}  // namespace qz
