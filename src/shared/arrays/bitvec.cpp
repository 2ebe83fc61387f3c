#include "shared/arrays/bitvec.h"

#include <cstring>

#include "core/thread_sanitizer.h"

namespace qz::arrays {

namespace {
const BitVecError kMismatch(BitVecError::LayoutMismatch);
const BitVecError kOutOfBounds(BitVecError::OutOfBounds);
constexpr uint16_t kRefused = sidecar::kFlagContended;

// `count` bits from bit `from` of a word (count from 1 to 64).
constexpr uint64_t bits(unsigned from, unsigned count) noexcept {
  const uint64_t run = count == 64 ? ~0ull : (1ull << count) - 1;
  return run << from;
}
}  // namespace

// Only the header: the words of a fresh staging file read as zeros.
void BitVec::layout(uint64_t capacity_bits, BitsUse use, uint8_t* base) noexcept {
  auto* h = reinterpret_cast<BitVecHeader*>(base);
  shared_word(h->capacity_bits).store(capacity_bits, std::memory_order_relaxed);
  shared_word(h->word_count).store(word_count(capacity_bits), std::memory_order_relaxed);
  shared_word(h->use).store(static_cast<uint32_t>(use), std::memory_order_relaxed);
  shared_word(h->magic).store(kMagic, std::memory_order_relaxed);
}

Result<BitVec, BitVecError> BitVec::attach_check(RegionFile&& file, uint64_t capacity_bits, BitsUse use) {
  RegionFile rf = std::move(file);  // released on a refusal
  auto* h = reinterpret_cast<BitVecHeader*>(rf.base());
  const uint32_t recorded = shared_word(h->use).load(std::memory_order_relaxed);
  if (shared_word(h->magic).load(std::memory_order_relaxed) != kMagic ||
      (recorded != static_cast<uint32_t>(use) && recorded != static_cast<uint32_t>(BitsUse::Unrecorded)) ||
      shared_word(h->capacity_bits).load(std::memory_order_relaxed) != capacity_bits ||
      shared_word(h->word_count).load(std::memory_order_relaxed) != word_count(capacity_bits))
    return err(kMismatch);
  return BitVec(std::move(rf), capacity_bits);
}

Result<BitVec, BitVecError> BitVec::create_or_attach(std::string_view path, uint64_t capacity_bits, BitsUse use) {
  QZ_ASSERT(!refuse_capacity(capacity_bits));
  return qz::create_or_attach(path, BitVecKind{capacity_bits, use});
}

// capacity_bits 0 needs no test of its own: no file is made with it, so the
// header check refuses it.
Result<BitVec, BitVecError> BitVec::open(std::string_view path, uint64_t capacity_bits, BitsUse use) {
  return qz::attach_only(path, BitVecKind{capacity_bits, use});
}

template <class Op>
Result<bool, BitVecError> BitVec::bit_op(uint64_t index, uint16_t kind, Op&& op) {
  if (index >= capacity_bits_) {
    observable_->record(kind, kRefused);
    return err(kOutOfBounds);
  }
  const uint64_t mask = 1ull << (index % 64);
  const uint64_t before = op(word(index / 64), mask);
  observable_->record(kind);
  return (before & mask) != 0;
}

Result<bool, BitVecError> BitVec::get(uint64_t index) {
  return bit_op(index, kGet, [](std::atomic_ref<uint64_t> w, uint64_t) { return w.load(std::memory_order_acquire); });
}

Result<bool, BitVecError> BitVec::set(uint64_t index) {
  return bit_op(index, kSet,
                [](std::atomic_ref<uint64_t> w, uint64_t m) { return w.fetch_or(m, std::memory_order_acq_rel); });
}

Result<bool, BitVecError> BitVec::clear(uint64_t index) {
  return bit_op(index, kClear,
                [](std::atomic_ref<uint64_t> w, uint64_t m) { return w.fetch_and(~m, std::memory_order_acq_rel); });
}

// Answers the bit after the flip: the complement of the one before.
Result<bool, BitVecError> BitVec::toggle(uint64_t index) {
  auto before = bit_op(index, kToggle,
                       [](std::atomic_ref<uint64_t> w, uint64_t m) { return w.fetch_xor(m, std::memory_order_acq_rel); });
  if (!before) return before;
  return !*before;
}

Status<BitVecError> BitVec::set_range(uint64_t lo, uint64_t hi) {
  if (hi < lo || hi > capacity_bits_) {
    observable_->record(kSetRange, kRefused);
    return err(kOutOfBounds);
  }
  observable_->record(kSetRange);
  if (lo == hi) return ok_unit;
  const uint64_t first = lo / 64, last = (hi - 1) / 64;
  if (first == last) {
    word(first).fetch_or(bits(lo % 64, static_cast<unsigned>(hi - lo)), std::memory_order_acq_rel);
    return ok_unit;
  }
  word(first).fetch_or(bits(lo % 64, static_cast<unsigned>(64 - lo % 64)), std::memory_order_acq_rel);
  // The whole words in the middle become all ones whatever else changes them
  // meanwhile (a set, a clear of another bit): no step of theirs reads them,
  // so they are written by the widest stores the processor has, behind one
  // release fence, the way a seqlock writer's bulk copy is. Under the thread
  // sanitizer, which does not model fences, one release store each.
  uint64_t* const words = reinterpret_cast<uint64_t*>(file_.base() + 64);
#if QZ_THREAD_SANITIZER
  for (uint64_t w = first + 1; w < last; ++w) std::atomic_ref<uint64_t>(words[w]).store(~0ull, std::memory_order_release);
#else
  std::atomic_thread_fence(std::memory_order_release);
  if (last > first + 1) std::memset(words + first + 1, 0xFF, 8 * (last - first - 1));
#endif
  word(last).fetch_or(bits(0, static_cast<unsigned>(hi - 64 * last)), std::memory_order_acq_rel);
  return ok_unit;
}

}  // namespace qz::arrays
