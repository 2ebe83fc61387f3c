/*
 * Estimates how many distinct items were inserted, from small registers in a shared mapping. Each
 * insert hashes the item and passes one word to raise, which uses its top bits to choose a
 * register and the remaining bits to compute a rank. estimate reads the registers through the
 * static estimate_of. Repeating an item offers the same rank to the same register, so duplicates
 * change nothing. Handles loop over the register count derived from their own precision, which
 * check has matched against the header.
 */
#include "shared/sketches/hyperloglog.h"

#include <atomic>
#include <cmath>

#include "shared/services/layout.h"
#include "shared/services/sketch_hash.h"
#include "shared/sketches/sizing.h"

namespace qz {

namespace {

using Error = HyperLogLogError;

// The operation kinds recorded while observed.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kEstimateEvent = 2;
constexpr uint16_t kResetEvent = 3;

HyperLogLogHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<HyperLogLogHeader*>(base); }

}  // namespace

void HyperLogLogKind::init(uint8_t* base) const noexcept {
  HyperLogLogHeader* h = header_at(base);
  shared_word(h->precision).store(precision, std::memory_order_relaxed);
  shared_word(h->registers).store(uint32_t{1} << precision, std::memory_order_relaxed);
  // Stored last with release, so that the acquire load in check also makes the precision and
  // register count visible.
  shared_word(h->tag).store(HyperLogLog::kTag, std::memory_order_release);
}

// The register count must be 2^p as well as the precision p: a damaged count
// would otherwise send estimate and reset past the mapping.
Result<HyperLogLog, Error> HyperLogLogKind::check(RegionFile&& rf) const {
  HyperLogLogHeader* h = header_at(rf.base());
  // The test for a precision above 31 stands before the 32-bit shift, which would be undefined
  // from 32 up; open lets values up to 62 come this far.
  if (shared_word(h->tag).load(std::memory_order_acquire) != HyperLogLog::kTag ||
      shared_word(h->precision).load(std::memory_order_relaxed) != precision || precision > 31 ||
      shared_word(h->registers).load(std::memory_order_relaxed) != (uint32_t{1} << precision)) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return HyperLogLog(std::move(rf), precision);
}

Result<HyperLogLog, Error> HyperLogLog::create_or_attach(std::string_view path, uint8_t precision) {
  return qz::create_or_attach(path, HyperLogLogKind{precision, kHeaderSize + (uint64_t{1} << precision)});
}

Result<HyperLogLog, Error> HyperLogLog::open(std::string_view path, uint8_t precision) {
  // No range here: a precision the constructor never makes matches no file.
  if (precision >= 63) return err(Error::io(IoErrorKind::InvalidData));
  return qz::attach_only(path, HyperLogLogKind{precision, kHeaderSize + (uint64_t{1} << precision)});
}

void HyperLogLog::raise(uint64_t x) noexcept {
  std::atomic_ref<uint8_t> reg(register_bytes()[index_of(x, precision_)]);
  // With p = 4 and x = 0xA1 followed by zeros, the register is 10 and the remaining bits start
  // 0001, giving rank 4. If all the remaining bits are zero, the bit rank_of sets at p - 1 stops
  // the count at rank 61.
  const uint8_t rank = rank_of(x, precision_);
  uint8_t seen = reg.load(std::memory_order_relaxed);
  // An atomic maximum: only ever up; a lost race reloads and compares again.
  while (seen < rank && !reg.compare_exchange_weak(seen, rank, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  file_.record(kInsertEvent);
}

void HyperLogLog::insert(const uint8_t* item, size_t len) noexcept { raise(sketch::sketch_hashes(item, len).h1); }

void HyperLogLog::insert_many(const ItemView* items, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) raise(sketch::sketch_hashes(items[i].data, items[i].size).h1);
}

uint64_t HyperLogLog::estimate_of(const uint8_t* registers, uint32_t count) noexcept {
  const double m = static_cast<double>(count);
  double alpha = 0.7213 / (1.0 + 1.079 / m);
  if (count == 16) alpha = 0.673;
  if (count == 32) alpha = 0.697;
  if (count == 64) alpha = 0.709;
  double z = 0.0;
  uint64_t zeros = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const uint8_t v = std::atomic_ref<uint8_t>(const_cast<uint8_t&>(registers[j])).load(std::memory_order_acquire);
    // Each term is above zero, so z can be divided by whenever there is at least one register.
    z += std::ldexp(1.0, -static_cast<int>(v));  // 2^-v, exact
    zeros += v == 0;
  }
  double e = ((alpha * m) * m) / z;
  // For small counts the share of untouched registers is used instead. With 16 registers, 12 of
  // them zero and 4 at rank 1, the first formula gives 12.3, below 40, so the result is ln(16 /
  // 12) * 16 = 4.6, rounded to 5. Without a zero register the division would fail, hence the
  // second condition.
  if (e <= 2.5 * m && zeros > 0) e = std::log(m / static_cast<double>(zeros)) * m;
  return bloom::saturate<uint64_t>(std::round(e));
}

uint64_t HyperLogLog::estimate() noexcept {
  const uint64_t e = estimate_of(register_bytes(), registers_);
  file_.record(kEstimateEvent);
  return e;
}

void HyperLogLog::reset() noexcept {
  uint8_t* regs = register_bytes();
  // Only the registers are cleared; the header stays, so the file can still be attached. An insert
  // running meanwhile survives if it lands after its register's store.
  for (uint32_t j = 0; j < registers_; ++j) std::atomic_ref<uint8_t>(regs[j]).store(0, std::memory_order_release);
  file_.record(kResetEvent);
}

Status<Error> HyperLogLog::flush() const noexcept {
  // Waits for the write-back to finish, and turns a non-zero errno into the IoError variant.
  if (int e = file_.sync(true); e != 0) return err(Error::from_io_failure(IoFailure::os(e)));
  return Unit{};
}

}  // namespace qz
