/*
 * Keeps approximate item counts in shared memory, where several handles may add and read at once
 * without a lock. create_or_attach and open work out the file length, then pass a CountMinKind,
 * with its init and check, to the shared attach code. Each operation hashes an item to two words,
 * derives one cell per row from them, and ends in add or minimum. The bulk calls run through
 * pipelined, which changes when memory is fetched but not the results. The tag is stored last and
 * loaded first, because it guards the other header fields.
 */
#include "shared/sketches/count_min.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "shared/services/layout.h"
#include "shared/sketches/sizing.h"

namespace qz {

namespace {

using Error = CountMinSketchError;

CountMinHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<CountMinHeader*>(base); }

// The operation kinds recorded while observed.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kEstimateEvent = 2;
constexpr uint16_t kResetEvent = 3;

// Items hashed ahead of the one being counted, whose cells are prefetched.
constexpr size_t kAhead = 4;

}  // namespace

// Returns the value from before the addition. The test subtracts from the maximum, so it cannot
// wrap itself: with the word at 2^64 - 3 and n = 5, seen exceeds 2^64 - 6 and next becomes 2^64 -
// 1. An n of zero returns without writing.
uint64_t saturating_add(uint64_t& word, uint64_t n) noexcept {
  std::atomic_ref<uint64_t> w(word);
  uint64_t seen = w.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = seen > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                                          : seen + n;
    if (next == seen) return seen;  // already at the top: nothing to write
    // Acquire-release, as the plain fetch-and-add would be; a failed exchange
    // reloads `seen` and tries again.
    if (w.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return seen;
  }
}

std::optional<uint64_t> CountMinSketch::file_bytes(uint32_t depth, uint32_t width) noexcept {
  // The cast widens before the multiplication; in 32 bits, 65536 rows of 65536 columns would come
  // out as 0 cells.
  return checked_length(static_cast<uint64_t>(depth) * width, 8, kHeaderSize);
}

// Delta sets the rows and epsilon the columns. With both at 0.01, ln 100 = 4.6 gives depth 5, and
// e / 0.01 = 271.8 gives width 272.
std::pair<uint32_t, uint32_t> CountMinSketch::suggest_config(double epsilon, double delta) noexcept {
  const uint32_t depth = bloom::saturate<uint32_t>(std::ceil(std::log(1.0 / delta)));
  const uint32_t width = bloom::saturate<uint32_t>(std::ceil(2.718281828459045 / epsilon));
  // For a delta just below 1, 1 / delta can round to exactly 1, whose logarithm is 0; the floor of
  // one still leaves a row.
  return {depth > 1 ? depth : 1u, width > 1 ? width : 1u};
}

// ---------------------------------------------------------------- the road

void CountMinKind::init(uint8_t* base) const noexcept {
  CountMinHeader* h = header_at(base);
  shared_word(h->depth).store(depth, std::memory_order_relaxed);
  shared_word(h->width).store(width, std::memory_order_relaxed);
  // The release store comes last, so whoever acquires this tag also sees the depth and width. The
  // total and counters are not written here, so the mapping must arrive with them zero.
  shared_word(h->tag).store(CountMinSketch::kTag, std::memory_order_release);
}

Result<CountMinSketch, Error> CountMinKind::check(RegionFile&& rf) const {
  CountMinHeader* h = header_at(rf.base());
  // The acquire load has to be evaluated first, since the relaxed loads after it rely on its
  // ordering.
  if (shared_word(h->tag).load(std::memory_order_acquire) != CountMinSketch::kTag ||
      shared_word(h->depth).load(std::memory_order_relaxed) != depth ||
      shared_word(h->width).load(std::memory_order_relaxed) != width) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return CountMinSketch(std::move(rf), depth, width);
}

Result<CountMinSketch, Error> CountMinSketch::create_or_attach(std::string_view path, uint32_t depth,
                                                               uint32_t width) {
  auto bytes = file_bytes(depth, width);
  // A size no file can have: the operating system's refusal, as sizing it
  // would have answered.
  if (!bytes) return err(Error::io(IoErrorKind::FileTooLarge));
  return qz::create_or_attach(path, CountMinKind{depth, width, *bytes});
}

Result<CountMinSketch, Error> CountMinSketch::open(std::string_view path, uint32_t depth, uint32_t width) {
  auto bytes = file_bytes(depth, width);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  return qz::attach_only(path, CountMinKind{depth, width, *bytes});
}

// ---------------------------------------------------------------- operations

uint64_t CountMinSketch::total() const noexcept {
  return shared_word(header_at(file_.base())->total).load(std::memory_order_acquire);
}

void CountMinSketch::add(const sketch::Hashes& h, uint64_t count) noexcept {
  uint64_t* row = counters();
  uint64_t g = h.h1;
  // Row r probes with h1 + r * h2, wrapping at 2^64. With width 8, h1 = 13 and h2 = 6, the words
  // 13, 19, 25 pick columns 5, 3, 1. The same walk appears in minimum and pipelined, and must stay
  // identical in add and minimum or estimates would read cells that were never raised.
  for (uint32_t r = 0; r < depth_; ++r, row += width_, g += h.h2) saturating_add(row[column(g, width_)], count);
  // The total after the cells: it may lag an insert still running.
  saturating_add(header_at(file_.base())->total, count);
  file_.record(kInsertEvent);
}

uint64_t CountMinSketch::minimum(const sketch::Hashes& h) const noexcept {
  const uint64_t* row = counters();
  uint64_t g = h.h1;
  uint64_t least = std::numeric_limits<uint64_t>::max();
  for (uint32_t r = 0; r < depth_; ++r, row += width_, g += h.h2) {
    // Acquire: pairs with the additions of the inserts counted here.
    const uint64_t v = shared_word(const_cast<uint64_t&>(row[column(g, width_)])).load(std::memory_order_acquire);
    if (v < least) least = v;
  }
  return least;
}

void CountMinSketch::insert_n(const uint8_t* item, size_t len, uint64_t count) noexcept {
  // A zero count leaves before hashing, so it records no event either.
  if (count == 0) return;
  add(sketch::sketch_hashes(item, len), count);
}

uint64_t CountMinSketch::estimate(const uint8_t* item, size_t len) noexcept {
  const uint64_t v = minimum(sketch::sketch_hashes(item, len));
  file_.record(kEstimateEvent, v == 0 ? sidecar::kFlagEmpty : 0);
  return v;
}

namespace {

// Runs `each(i, hashes)` over the items in order, hashing kAhead items
// ahead and prefetching their cells so the rows' cache misses overlap.
template <class Each>
void pipelined(const ItemView* items, size_t n, uint64_t* counters, uint32_t depth, uint32_t width, Each&& each) {
  // A ring of hashes: item i lives in slot i % kAhead until its turn comes.
  sketch::Hashes window[kAhead];
  auto prepare = [&](size_t i) {
    const sketch::Hashes h = sketch::sketch_hashes(items[i].data, items[i].size);
    uint64_t g = h.h1;
    const uint64_t* row = counters;
    for (uint32_t r = 0; r < depth; ++r, row += width, g += h.h2)
      __builtin_prefetch(row + CountMinSketch::column(g, width), 1, 3);
    return h;
  };
  for (size_t i = 0; i < n && i < kAhead; ++i) window[i] = prepare(i);
  for (size_t i = 0; i < n; ++i) {
    // Copied out, not referenced, because the next line may overwrite this slot before the hashes
    // are used. With six items, step 0 takes item 0 and puts item 4 in slot 0, step 1 does the
    // same with item 5, and later steps only drain.
    const sketch::Hashes h = window[i % kAhead];
    if (i + kAhead < n) window[i % kAhead] = prepare(i + kAhead);
    each(i, h);
  }
}

}  // namespace

void CountMinSketch::insert_many(const ItemView* items, size_t n) noexcept {
  pipelined(items, n, counters(), depth_, width_, [&](size_t, const sketch::Hashes& h) { add(h, 1); });
}

void CountMinSketch::estimate_many(const ItemView* items, size_t n, uint64_t* out) noexcept {
  pipelined(items, n, counters(), depth_, width_, [&](size_t i, const sketch::Hashes& h) {
    out[i] = minimum(h);
    file_.record(kEstimateEvent, out[i] == 0 ? sidecar::kFlagEmpty : 0);
  });
}

void CountMinSketch::reset() noexcept {
  uint64_t* cells = counters();
  const uint64_t n = static_cast<uint64_t>(depth_) * width_;
  // Cells are cleared one by one, not as a single step, so a concurrent estimate can see some rows
  // cleared and others not yet.
  for (uint64_t i = 0; i < n; ++i) shared_word(cells[i]).store(0, std::memory_order_release);
  shared_word(header_at(file_.base())->total).store(0, std::memory_order_release);
  file_.record(kResetEvent);
}

}  // namespace qz
