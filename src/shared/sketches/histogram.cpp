/*
 * Counts values into buckets held in a shared mapping and estimates percentiles from those counts.
 * Creating or opening passes a HistogramKind to the shared attach code; its check demands the same
 * boundaries as the caller's, and the handle then keeps direct pointers to the boundaries and the
 * cells behind them. record finds a bucket through bucket_of, raises its cell and then the total.
 * percentile reads in the opposite order, total before cells, and that pairing keeps its rank
 * within the counts it walks, apart from rounding.
 */
#include "shared/sketches/histogram.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "shared/services/layout.h"

namespace qz {

namespace {

using Error = HistogramError;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The operation kinds recorded while observed.
constexpr uint16_t kRecordEvent = 1;
constexpr uint16_t kCountEvent = 2;
constexpr uint16_t kPercentileEvent = 3;

HistogramHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<HistogramHeader*>(base); }

}  // namespace

std::optional<uint64_t> Histogram::file_bytes(uint64_t boundaries) noexcept {
  // The header stores the boundary count in 32 bits, so a larger one could not be written back
  // faithfully by init.
  if (boundaries > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // The extra 8 bytes hold the one count more than there are boundaries.
  return checked_length(boundaries, 16, kHeaderSize + 8);
}

bool Histogram::rising(const std::vector<uint64_t>& b) noexcept {
  for (size_t i = 1; i < b.size(); ++i)
    if (b[i] <= b[i - 1]) return false;
  return true;
}

// Needs at least one boundary, as b[lo] is read even when the loop does not run. For {10, 20, 30}
// and value 20, b[1] = 20 moves lo to 1, b[2] = 30 leaves it, and the last test returns 2: a value
// equal to a boundary belongs to the bucket above it.
uint64_t Histogram::bucket_of(const uint64_t* b, uint64_t count, uint64_t value) noexcept {
  uint64_t lo = 0;
  uint64_t n = count;
  while (n > 1) {
    const uint64_t half = n / 2;
    if (b[lo + half] <= value) lo += half;
    n -= half;
  }
  return b[lo] <= value ? lo + 1 : lo;
}

// ---------------------------------------------------------------- the road

void HistogramKind::init(uint8_t* base) const noexcept {
  HistogramHeader* h = header_at(base);
  shared_word(h->boundaries).store(static_cast<uint32_t>(boundaries->size()), std::memory_order_relaxed);
  auto* b = reinterpret_cast<uint64_t*>(base + Histogram::kHeaderSize);
  for (size_t i = 0; i < boundaries->size(); ++i) shared_word(b[i]).store((*boundaries)[i], std::memory_order_relaxed);
  shared_word(h->tag).store(Histogram::kTag, std::memory_order_release);
}

Result<Histogram, Error> HistogramKind::check(RegionFile&& rf) const {
  HistogramHeader* h = header_at(rf.base());
  // The order matters: the acquired tag makes the boundaries visible to the plain memcmp, which
  // runs only once the counts agree.
  const bool same = shared_word(h->tag).load(std::memory_order_acquire) == Histogram::kTag &&
                    shared_word(h->boundaries).load(std::memory_order_relaxed) == boundaries->size() &&
                    std::memcmp(rf.base() + Histogram::kHeaderSize, boundaries->data(), 8 * boundaries->size()) == 0;
  if (!same) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return Histogram(std::move(rf), boundaries->size());
}

// file_ is declared first and so initialised first, which the two pointers depend on. With 3
// boundaries, they start at byte 64 and the 4 cells at byte 88, ending at 120.
Histogram::Histogram(RegionFile&& file, uint64_t count)
    : file_(std::move(file)),
      count_(count),
      bounds_(&file_.word_at(kHeaderSize)),
      cells_(&file_.word_at(kHeaderSize + 8 * count)) {}

Result<Histogram, Error> Histogram::create_or_attach(std::string_view path, const std::vector<uint64_t>& boundaries) {
  auto bytes = file_bytes(boundaries.size());
  if (!bytes) return err(Error::io(IoErrorKind::FileTooLarge));
  return qz::create_or_attach(path, HistogramKind{&boundaries, *bytes});
}

Result<Histogram, Error> Histogram::open(std::string_view path, const std::vector<uint64_t>& boundaries) {
  // Refused here because bucket_of and percentile read a boundary without checking that one
  // exists.
  if (boundaries.empty()) return err(Error(Error::EmptyBoundaries));
  auto bytes = file_bytes(boundaries.size());
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  return qz::attach_only(path, HistogramKind{&boundaries, *bytes});
}

// ---------------------------------------------------------------- operations

uint64_t Histogram::total() const noexcept {
  return shared_word(header_at(file_.base())->total).load(std::memory_order_acquire);
}

uint64_t Histogram::record(uint64_t value) noexcept {
  const uint64_t bucket = bucket_of(bounds_, count_, value);
  // The bucket before the total, acquire-release both.
  shared_word(cell(bucket)).fetch_add(1, std::memory_order_acq_rel);
  shared_word(header_at(file_.base())->total).fetch_add(1, std::memory_order_acq_rel);
  file_.record(kRecordEvent);
  return bucket;
}

void Histogram::record_many(const uint64_t* values, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) record(values[i]);
}

Result<uint64_t, Error> Histogram::count(uint64_t bucket) noexcept {
  // An index equal to count_ is valid: it is the last bucket, for values at or above the last
  // boundary.
  if (bucket > count_) {
    file_.record(kCountEvent, sidecar::kFlagContended);
    return err(Error(Error::OutOfBounds));
  }
  file_.record(kCountEvent);
  return shared_word(cell(bucket)).load(std::memory_order_acquire);
}

std::vector<uint64_t> Histogram::counts() const {
  std::vector<uint64_t> out(count_ + 1);
  // Each cell is loaded separately, so records made meanwhile may show in some cells and not in
  // others.
  for (uint64_t i = 0; i <= count_; ++i) out[i] = shared_word(cell(i)).load(std::memory_order_acquire);
  return out;
}

// Finds the bucket holding the target rank and interpolates inside it. With boundaries {10, 20,
// 30}, counts {1, 4, 3, 2} and p = 30, the rank is 3; bucket 1 reaches 5, so the answer is 10 + (3
// - 1) / 4 * 10 = 15.
uint64_t Histogram::percentile(double p) noexcept {
  const uint64_t total = this->total();
  if (total == 0) {
    file_.record(kPercentileEvent, sidecar::kFlagEmpty);
    return 0;
  }
  const std::vector<uint64_t> counts = this->counts();
  file_.record(kPercentileEvent);
  const double target = std::round(p / 100.0 * static_cast<double>(total));
  // The literal rounds to 2^64 as a double, and converting a double that large to uint64_t would
  // be undefined.
  const uint64_t t = target >= 18446744073709551615.0 ? kMax : static_cast<uint64_t>(target);
  uint64_t below = 0;
  for (uint64_t i = 0; i <= count_; ++i) {
    const uint64_t c = counts[i];
    const uint64_t reach = below > kMax - c ? kMax : below + c;  // saturating
    if (reach >= t) {
      uint64_t lower = 0;
      uint64_t upper = 0;
      if (i == 0) {
        upper = bounds_[0];
      } else if (i < count_) {
        lower = bounds_[i - 1];
        upper = bounds_[i];
      } else {
        lower = bounds_[count_ - 1];
        // The last bucket has no upper edge, so twice its lower edge stands in, 30 giving 60; from
        // 2^63 up the doubling would wrap.
        upper = lower >= (uint64_t{1} << 63) ? kMax : 2 * lower;
      }
      // Reached only in bucket 0 with rank 0, since a later empty bucket cannot raise the sum to
      // t; it keeps c from dividing by zero.
      if (c == 0) return lower;
      const uint64_t span = upper - lower;
      const double step = static_cast<double>(t - below) / static_cast<double>(c) * static_cast<double>(span);
      // The double may round past the span (a span near 2^64 has no exact
      // double): the answer never leaves the bucket, nor wraps.
      return lower + (step >= static_cast<double>(span) ? span : static_cast<uint64_t>(step));
    }
    below = reach;
  }
  // Reached when t exceeds the sum of the counts, as when a total above 2^53 rounds up on becoming
  // a double.
  return bounds_[count_ - 1];
}

}  // namespace qz
