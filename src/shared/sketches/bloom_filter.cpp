#include "shared/sketches/bloom_filter.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "shared/services/anchored_path.h"
#include "shared/services/look_first.h"
#include "shared/sketches/sizing.h"

namespace qz {

namespace {

using Error = BloomFilterError;

// The operation kinds recorded while observed.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kLookupEvent = 2;
constexpr uint16_t kClearEvent = 3;

// Items hashed ahead of the one being probed, whose words are prefetched.
constexpr size_t kAhead = 4;
// Probes prefetched per item ahead: enough for the usual hash counts.
constexpr uint32_t kPrefetchedProbes = 12;

BloomFilterHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<BloomFilterHeader*>(base); }

Result<std::pair<std::string, std::string>, Error> companion_names(std::string_view path) {
  auto header = RegionFile::sibling_path(path, BloomFilter::kHeaderSuffix);
  if (!header) return err(Error::io(header.error().kind()));
  auto bits = RegionFile::sibling_path(path, BloomFilter::kBitsSuffix);
  if (!bits) return err(Error::io(bits.error().kind()));
  return std::make_pair(std::move(header).value(), std::move(bits).value());
}

// The filter's bits: a bit-vector file of the filter's use (or of none, the
// previous release's), never a BitVec's.
Result<arrays::BitVec, BitVecError> open_bits(const std::string& name, uint64_t n_bits) {
  return arrays::BitVec::open(name, n_bits, arrays::BitsUse::BloomBits);
}

}  // namespace

std::pair<uint64_t, uint32_t> BloomFilter::suggest_config(uint64_t n_items, double p) noexcept {
  const double n = static_cast<double>(n_items);
  const uint64_t m = bloom::saturate<uint64_t>(std::ceil((std::log(p) * n) / -bloom::kLn2Squared));
  const uint32_t k = bloom::saturate<uint32_t>(std::round((static_cast<double>(m) / n) * bloom::kLn2));
  return {m > 64 ? m : 64, k > 1 ? k : 1u};
}

// ---------------------------------------------------------------- the header's road

void BloomHeaderKind::init(uint8_t* base) const noexcept {
  BloomFilterHeader* h = header_at(base);
  shared_word(h->n_bits).store(n_bits, std::memory_order_relaxed);
  shared_word(h->n_hashes).store(n_hashes, std::memory_order_relaxed);
  shared_word(h->tag).store(BloomFilter::kTag, std::memory_order_release);
}

Result<RegionFile, Error> BloomHeaderKind::check(RegionFile&& rf) const {
  BloomFilterHeader* h = header_at(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != BloomFilter::kTag ||
      shared_word(h->n_bits).load(std::memory_order_relaxed) != n_bits ||
      shared_word(h->n_hashes).load(std::memory_order_relaxed) != n_hashes) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return std::move(rf);
}

// ---------------------------------------------------------------- construction

BloomFilter::BloomFilter(RegionFile&& header, arrays::BitVec&& bits, uint64_t n_bits, uint32_t n_hashes)
    : header_(std::move(header)),
      bits_(std::move(bits)),
      n_bits_(n_bits),
      n_hashes_(n_hashes),
      observable_(std::make_unique<sidecar::Observable>()) {}

// The header first, then the bits, each through its own run of the road: a
// process that stopped between the two left a header whose bits the next
// constructor builds. Whatever stands at either name is looked at before
// either is made (services/look_first.h).
Result<BloomFilter, Error> BloomFilter::create_or_attach(std::string_view given, uint64_t n_bits, uint32_t n_hashes) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  auto names = companion_names(path);
  if (!names) return err(names.error());
  const BloomHeaderKind header_kind{n_bits, n_hashes};
  if (auto refused = refusal_at(names->first, [&] { return qz::attach_only(names->first, header_kind); }))
    return err(*refused);
  if (auto refused = refusal_at(names->second, [&] { return open_bits(names->second, n_bits); }))
    return err(Error(*refused));
  auto header = looked_at_again(names->first, qz::create_or_attach(names->first, header_kind),
                                [&] { return qz::attach_only(names->first, header_kind); });
  if (!header) return err(header.error());
  auto bits = looked_at_again(names->second,
                              arrays::BitVec::create_or_attach(names->second, n_bits, arrays::BitsUse::BloomBits),
                              [&] { return open_bits(names->second, n_bits); });
  if (!bits) return err(Error(bits.error()));
  return BloomFilter(std::move(header).value(), std::move(bits).value(), n_bits, n_hashes);
}

Result<BloomFilter, Error> BloomFilter::open(std::string_view given, uint64_t n_bits, uint32_t n_hashes) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  auto names = companion_names(path);
  if (!names) return err(names.error());
  auto header = qz::attach_only(names->first, BloomHeaderKind{n_bits, n_hashes});
  if (!header) return err(header.error());
  auto bits = open_bits(names->second, n_bits);
  if (!bits) return err(Error(bits.error()));
  return BloomFilter(std::move(header).value(), std::move(bits).value(), n_bits, n_hashes);
}

// ---------------------------------------------------------------- operations

uint64_t BloomFilter::word_count() const noexcept {
  const uint64_t wanted = n_bits_ / 64 + (n_bits_ % 64 != 0);
  const uint64_t inside = (bits_.file().len() - 64) / 8;
  return wanted < inside ? wanted : inside;
}

// Sets the item's bits; false at a probe past the bit vector's bit count
// (bits set by earlier probes stay set).
bool BloomFilter::set_bits(const sketch::Hashes& h) noexcept {
  uint64_t* w = words();
  const uint64_t limit = bits_.capacity_bits();
  uint64_t g = h.h1;
  for (uint32_t i = 0; i < n_hashes_; ++i, g += h.h2) {
    const uint64_t bit = sketch::reduce_range(g, n_bits_);
    if (bit >= limit) return false;
    std::atomic_ref<uint64_t> word(w[bit / 64]);
    const uint64_t mask = uint64_t{1} << (bit % 64);
    // A bit already set needs no write, which keeps the line shared between
    // processes; acquire-release on the OR pairs with look-ups' acquires.
    if ((word.load(std::memory_order_relaxed) & mask) == 0) word.fetch_or(mask, std::memory_order_acq_rel);
  }
  observable_->record(kInsertEvent);
  return true;
}

std::optional<bool> BloomFilter::test_bits(const sketch::Hashes& h) noexcept {
  uint64_t* w = words();
  const uint64_t limit = bits_.capacity_bits();
  uint64_t g = h.h1;
  for (uint32_t i = 0; i < n_hashes_; ++i, g += h.h2) {
    const uint64_t bit = sketch::reduce_range(g, n_bits_);
    if (bit >= limit) return std::nullopt;
    if ((shared_word(w[bit / 64]).load(std::memory_order_acquire) & (uint64_t{1} << (bit % 64))) == 0) {
      observable_->record(kLookupEvent, sidecar::kFlagEmpty);
      return false;
    }
  }
  observable_->record(kLookupEvent);
  return true;
}

Status<Error> BloomFilter::insert(const uint8_t* item, size_t len) noexcept {
  if (!set_bits(sketch::sketch_hashes(item, len))) return err(Error(BitVecError(BitVecError::OutOfBounds)));
  return Unit{};
}

Result<bool, Error> BloomFilter::contains(const uint8_t* item, size_t len) noexcept {
  auto found = test_bits(sketch::sketch_hashes(item, len));
  if (!found) return err(Error(BitVecError(BitVecError::OutOfBounds)));
  return *found;
}

// Runs each(i, hashes) over the items in order, hashing kAhead items ahead
// and prefetching their first probes' words so the misses of a large filter
// overlap. `each` answers false to stop the run with OutOfBounds.
template <class Each>
Status<Error> BloomFilter::pipelined(const ItemView* items, size_t n, Each&& each) noexcept {
  sketch::Hashes window[kAhead];
  const uint64_t* w = words();
  const uint64_t limit = bits_.capacity_bits();
  auto prepare = [&](size_t i) {
    const sketch::Hashes h = sketch::sketch_hashes(items[i].data, items[i].size);
    uint64_t g = h.h1;
    const uint32_t probes = n_hashes_ < kPrefetchedProbes ? n_hashes_ : kPrefetchedProbes;
    for (uint32_t j = 0; j < probes; ++j, g += h.h2) {
      const uint64_t bit = sketch::reduce_range(g, n_bits_);
      if (bit < limit) __builtin_prefetch(w + bit / 64, 1, 3);
    }
    return h;
  };
  for (size_t i = 0; i < n && i < kAhead; ++i) window[i] = prepare(i);
  for (size_t i = 0; i < n; ++i) {
    const sketch::Hashes h = window[i % kAhead];
    if (i + kAhead < n) window[i % kAhead] = prepare(i + kAhead);
    if (!each(i, h)) return err(Error(BitVecError(BitVecError::OutOfBounds)));
  }
  return Unit{};
}

Status<Error> BloomFilter::insert_many(const ItemView* items, size_t n) noexcept {
  return pipelined(items, n, [&](size_t, const sketch::Hashes& h) { return set_bits(h); });
}

Status<Error> BloomFilter::contains_many(const ItemView* items, size_t n, bool* answers) noexcept {
  return pipelined(items, n, [&](size_t i, const sketch::Hashes& h) {
    auto found = test_bits(h);
    if (!found) return false;
    answers[i] = *found;
    return true;
  });
}

void BloomFilter::clear() noexcept {
  uint64_t* w = words();
  const uint64_t n = word_count();
  for (uint64_t i = 0; i < n; ++i) shared_word(w[i]).store(0, std::memory_order_release);
  observable_->record(kClearEvent);
}

double BloomFilter::false_positive_rate() const noexcept {
  uint64_t* w = words();
  const uint64_t n = word_count();
  uint64_t ones = 0;
  for (uint64_t i = 0; i < n; ++i) ones += static_cast<uint64_t>(std::popcount(shared_word(w[i]).load(std::memory_order_acquire)));
  if (ones == 0) return 0.0;
  return std::pow(static_cast<double>(ones) / static_cast<double>(n_bits_), static_cast<double>(n_hashes_));
}

}  // namespace qz
