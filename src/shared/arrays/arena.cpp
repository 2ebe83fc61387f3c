/*
 * Hands out byte ranges from one shared mapped file and reads them back through 64-bit references.
 * A 64-byte header holds the magic, the capacity and a running count of used bytes, and the data
 * follows it. Interning advances that count atomically, copies the value in and returns its offset
 * and length packed together; resolving unpacks them, checks the range and copies the bytes out.
 * Both ways of opening a file end in a check that its magic and capacity match.
 */
#include "shared/arrays/arena.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"

#include "shared/arrays/mapped.h"
#include "shared/arrays/seqlock.h"

namespace qz::arrays {

namespace {
const ArenaError kMismatch(ArenaError::LayoutMismatch);
constexpr uint16_t kRefused = sidecar::kFlagContended;
}  // namespace

bool valid_utf8(const uint8_t* p, size_t n) noexcept {
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Only the header: the data area of a fresh staging file reads as zeros
// (zero-filling 2^40 bytes would touch every page).
void Arena::layout(uint64_t capacity, uint8_t* base) noexcept {
  // The used count is not stored here: it starts at 0 because a fresh file reads as zeros.
  auto* h = reinterpret_cast<ArenaHeader*>(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->magic).store(kMagic, std::memory_order_relaxed);
}

Result<Arena, ArenaError> Arena::attach_check(RegionFile&& file, uint64_t capacity, bool read_only) {
  RegionFile rf = std::move(file);  // released on a refusal
  auto* h = reinterpret_cast<ArenaHeader*>(rf.base());
  // The capacity must be equal, not merely large enough: a file laid out for 1024 bytes is refused
  // to a caller asking for 2048.
  if (shared_word(h->magic).load(std::memory_order_relaxed) != kMagic ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity)
    return err(kMismatch);
  return Arena(std::move(rf), capacity, read_only);
}

std::optional<Refusal> Arena::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("capacity_bytes must be at least one");
  if (capacity > kMaxCapacity) return Refusal::value("capacity_bytes must be at most " + std::to_string(kMaxCapacity));
  return std::nullopt;
}

Result<Arena, ArenaError> Arena::create_or_attach(std::string_view path, uint64_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) return err(kMismatch);
  // The earlier format is refused at once, without the road's wait.
  uint8_t first[8];
  auto got = read_file_prefix(path, first, sizeof first);
  if (!got) return err(ArenaError::from_io_failure(got.error()));
  uint64_t tag = 0;
  // A prefix shorter than 8 bytes leaves the tag at 0, so a partial word is never compared.
  if (*got == sizeof first) std::memcpy(&tag, first, 8);
  if (tag == kArenaEarlierTag) return err(kMismatch);
  return qz::create_or_attach(path, ArenaKind{capacity});
}

Result<Arena, ArenaError> Arena::open(std::string_view path, uint64_t capacity, bool read_only) {
  // Checked first, so that adding the 64 header bytes below cannot wrap.
  if (capacity == 0 || capacity > kMaxCapacity) return err(kMismatch);
  auto rf = attach_raw(path, capacity + 64, read_only);
  if (!rf) return err(ArenaError::from_io_failure(rf.error()));
  return attach_check(std::move(rf).value(), capacity, read_only);
}

uint64_t Arena::used() const noexcept { return shared_word(header()->used).load(std::memory_order_acquire); }

uint64_t Arena::remaining() const noexcept {
  const uint64_t u = used();
  // An intern adds its length before it checks the limit, so the count can stand above the
  // capacity; the plain difference would then wrap.
  return u > capacity_ ? 0 : capacity_ - u;
}

// A value that does not fit is an empty optional, not an error; only a read-only handle gives an
// error.
Result<std::optional<uint64_t>, ArenaError> Arena::intern(const uint8_t* data, size_t n) {
  if (read_only_) return err(ArenaError(ArenaError::ReadOnly));
  if (n > kMaxValue || n > capacity_) {
    observable_->record(kIntern, kRefused);
    return std::optional<uint64_t>{};
  }
  // Acquire-release: each interner owns the bytes its reservation covers.
  const uint64_t old = shared_word(header()->used).fetch_add(n, std::memory_order_acq_rel);
  // A sum that wraps becomes the largest value, so the limit check refuses it.
  const uint64_t end = old + n < old ? ~0ull : old + n;
  if (end > capacity_ || end > kMaxCapacity) {
    shared_word(header()->used).fetch_sub(n, std::memory_order_acq_rel);
    observable_->record(kIntern, kRefused);
    return std::optional<uint64_t>{};
  }
  // Relaxed copies: a resolve of a reference never handed out may read
  // these bytes while they are written.
  relaxed_copy_in(file_.base() + 64 + old, data, n);
  observable_->record(kIntern);
  // Offset 100 with length 5 gives (100 << 24) | 5 = 1677721605; shifting right by 24 returns 100.
  return std::optional<uint64_t>{(old << 24) | n};
}

// The caller's buffer must hold the length packed in the reference. On InvalidUtf8 the bytes have
// already been copied into it.
Status<ArenaError> Arena::resolve(uint64_t reference, uint8_t* out, bool text) {
  const uint64_t offset = reference >> 24;
  const uint64_t n = length_of(reference);
  const uint64_t end = offset + n;  // below 2^40 + 2^24: no wrap
  // The count alone is no bound: with capacity 100 and 95 used, an intern of 10 shows 105 until it
  // is undone.
  if (end > used() || end > capacity_) {
    observable_->record(kResolve, kRefused);
    return err(ArenaError(ArenaError::InvalidRef));
  }
  observable_->record(kResolve);
  relaxed_copy_out(out, file_.base() + 64 + offset, n);
  if (text && !valid_utf8(out, n)) return err(ArenaError(ArenaError::InvalidUtf8));
  return ok_unit;
}

}  // namespace qz::arrays
