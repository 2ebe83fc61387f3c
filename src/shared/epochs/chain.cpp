#include "shared/epochs/chain.h"

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/pid_lock.h"
#include "shared/services/rewrite_in_place.h"

namespace qz::epochs {

namespace {

using Error = ChainError;
using sidecar::kFlagContended;
using sidecar::kFlagEmpty;

constexpr uint32_t kNone = VersionChain::kNone;

constexpr uint64_t head_of(uint32_t counter, uint32_t index) noexcept {
  return (static_cast<uint64_t>(counter) << 32) | index;
}
constexpr uint32_t index_of(uint64_t head) noexcept { return static_cast<uint32_t>(head); }
constexpr uint32_t counter_of(uint64_t head) noexcept { return static_cast<uint32_t>(head >> 32); }

Error damaged() { return Error(Error::LayoutMismatch); }

VersionChainHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<VersionChainHeader*>(base); }
ChainEntry* entries_at(uint8_t* base) noexcept {
  return reinterpret_cast<ChainEntry*>(base + sizeof(VersionChainHeader));
}

// The empty chain: no front, every entry on the free list in index order.
// Release stores: another process may map the file while it is rewritten.
void empty_chain(uint8_t* base, uint32_t capacity) noexcept {
  VersionChainHeader* h = header_at(base);
  shared_word(h->front).store(kNone, std::memory_order_release);
  shared_word(h->count).store(0, std::memory_order_release);
  ChainEntry* e = entries_at(base);
  for (uint32_t i = 0; i < capacity; ++i) {
    shared_word(e[i].free_next).store(i + 1 == capacity ? kNone : i + 1, std::memory_order_release);
    shared_word(e[i].next).store(kNone, std::memory_order_release);
    shared_word(e[i].version).store(0, std::memory_order_release);
  }
  shared_word(h->free_head).store(head_of(0, 0), std::memory_order_release);
}

void write_header(uint8_t* base, uint32_t capacity) noexcept {
  VersionChainHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->record_bytes).store(VersionChain::kRecordBytes, std::memory_order_relaxed);
  empty_chain(base, capacity);
  shared_word(h->tag).store(VersionChain::kTag, std::memory_order_release);
}

constexpr uint64_t kResetterAt = offsetof(VersionChainHeader, resetter);

// A reset's work on the whole file (`len` bytes at `base`), with the
// resetter word held: the tag first, so no attacher trusts the file while it
// is rewritten, and the capacity it makes (for a caller that finishes the
// reset should this resetter die); then every byte past the resetter word,
// then the empty chain, the tag last.
void empty_anew(uint8_t* base, uint64_t len, uint32_t capacity) noexcept {
  VersionChainHeader* h = header_at(base);
  shared_word(h->tag).store(0, std::memory_order_release);
  shared_word(h->capacity).store(capacity, std::memory_order_release);
  constexpr uint64_t kFrom = offsetof(VersionChainHeader, free_head);
  arrays::relaxed_zero(base + kFrom, len - kFrom);
  write_header(base, capacity);
}

// Finishes a dead resetter's reset (meet_reset's work) at the capacity it
// recorded.
Status<IoFailure> finish_reset(uint8_t* base, uint64_t len) {
  if (len < sizeof(VersionChainHeader)) return err(IoFailure::kind_only(IoErrorKind::InvalidData));
  const uint32_t capacity = shared_word(header_at(base)->capacity).load(std::memory_order_acquire);
  const auto bytes = VersionChain::file_bytes(capacity);
  if (capacity == 0 || capacity > VersionChain::kMaxCapacity || !bytes || *bytes > len)
    return err(IoFailure::kind_only(IoErrorKind::InvalidData));
  empty_anew(base, len, capacity);
  return ok_unit;
}

}  // namespace

// ---------------------------------------------------------------- the road

void ChainKind::init(uint8_t* base) const noexcept { write_header(base, capacity); }

Result<VersionChain, Error> ChainKind::check(RegionFile&& rf) const {
  VersionChainHeader* h = header_at(rf.base());
  if (shared_word(h->tag).load(std::memory_order_acquire) != VersionChain::kTag ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != capacity ||
      shared_word(h->record_bytes).load(std::memory_order_relaxed) != VersionChain::kRecordBytes) {
    rf.release();
    return err(damaged());
  }
  return VersionChain(std::move(rf), capacity);
}

std::optional<Refusal> VersionChain::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("a chain holds at least one version");
  if (capacity > kMaxCapacity) return Refusal::value("a chain holds at most 4294967293 versions");
  return std::nullopt;
}

Result<VersionChain, Error> VersionChain::create_or_attach(std::string_view path, uint64_t capacity) {
  auto bytes = file_bytes(capacity);
  if (!bytes || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::FileTooLarge));
  return attach_meeting_resets(path, ChainKind{static_cast<uint32_t>(capacity), *bytes}, true, kResetterAt,
                               default_wait_bound_ns(), finish_reset);
}

Result<VersionChain, Error> VersionChain::open(std::string_view path, uint64_t capacity) {
  // A capacity no header can hold matches no file.
  auto bytes = file_bytes(capacity);
  if (!bytes || capacity > kMaxCapacity) return err(damaged());
  return attach_meeting_resets(path, ChainKind{static_cast<uint32_t>(capacity), *bytes}, false, kResetterAt,
                               default_wait_bound_ns(), finish_reset);
}

Result<VersionChain, Error> VersionChain::reset(std::string_view path, uint64_t capacity) {
  auto bytes = file_bytes(capacity);
  if (!bytes || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::FileTooLarge));
  auto mapped = map_for_rewrite(path, *bytes);
  if (!mapped) return err(Error::from_io_failure(mapped.error()));
  RegionFile file = std::move(mapped).value();
  // One reset at a time: a live resetter is waited for, a dead one's word
  // taken over (this reset then redoes its work at this capacity).
  PidLockWord<uint32_t> resetter(&header_at(file.base())->resetter);
  if (resetter.acquire(nullptr) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  {
    PidLockWord<uint32_t>::Held held(resetter);
    empty_anew(file.base(), file.len(), static_cast<uint32_t>(capacity));
  }
  file.release();
  return attach_meeting_resets(path, ChainKind{static_cast<uint32_t>(capacity), *bytes}, false, kResetterAt,
                               default_wait_bound_ns(), finish_reset);
}

// ---------------------------------------------------------------- pushes

Result<uint32_t, Error> VersionChain::take_free() noexcept {
  std::atomic_ref<uint64_t> head(header().free_head);
  uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t i = index_of(h);
    if (i == kNone) return kNone;
    if (i >= capacity_) return err(damaged());
    const uint32_t next = shared_word(entry(i).free_next).load(std::memory_order_acquire);
    // Acquire-release: the entry taken is seen as its last user left it.
    if (head.compare_exchange_weak(h, head_of(counter_of(h) + 1, next), std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return i;
    platform::spin_pause();
  }
}

void VersionChain::give_back(uint32_t e) noexcept {
  std::atomic_ref<uint64_t> head(header().free_head);
  uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    shared_word(entry(e).free_next).store(index_of(h), std::memory_order_release);
    if (head.compare_exchange_weak(h, head_of(counter_of(h) + 1, e), std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return;
    platform::spin_pause();
  }
}

Status<Error> VersionChain::try_push(uint64_t version, const uint8_t* record) noexcept {
  std::atomic_ref<uint32_t> front(header().front);
  for (;;) {
    uint32_t f = front.load(std::memory_order_acquire);
    if (bad_index(f)) return err(damaged());
    if (f != kNone && version <= shared_word(entry(f).version).load(std::memory_order_acquire))
      return err(Error(Error::NonMonotonicVersion));
    auto taken = take_free();
    if (!taken) return err(taken.error());
    const uint32_t e = taken.value();
    if (e == kNone) return err(Error(Error::Full));
    ChainEntry& n = entry(e);
    shared_word(n.version).store(version, std::memory_order_release);
    shared_word(n.next).store(f, std::memory_order_release);
    arrays::relaxed_copy_in(reinterpret_cast<uint8_t*>(&n.length), record, kRecordBytes);
    // Acquire-release: publishes the filled entry to every reader of the
    // front.
    if (front.compare_exchange_strong(f, e, std::memory_order_acq_rel, std::memory_order_acquire)) {
      shared_word(header().count).fetch_add(1, std::memory_order_acq_rel);
      return ok_unit;
    }
    // Another push moved the front: the entry goes back, and the version is
    // compared with the new front.
    give_back(e);
    platform::spin_pause();
  }
}

Status<Error> VersionChain::push(uint64_t version, const uint8_t* value, size_t len) noexcept {
  if (len > kMaxValueBytes) return err(Error(Error::PayloadTooLarge));
  uint8_t record[kRecordBytes] = {};
  const auto length = static_cast<uint32_t>(len);
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, value, len);
  auto done = try_push(version, record);
  file_.record(kPushEvent, done ? 0 : kFlagContended);
  return done;
}

// ---------------------------------------------------------------- reads

std::string VersionChain::value_of(ChainEntry& e) const {
  uint8_t record[kRecordBytes];
  arrays::relaxed_copy_out(record, reinterpret_cast<uint8_t*>(&e.length), kRecordBytes);
  uint32_t len = 0;
  std::memcpy(&len, record, sizeof len);
  if (len > kMaxValueBytes) len = kMaxValueBytes;
  return std::string(reinterpret_cast<const char*>(record) + sizeof len, len);
}

Result<std::optional<std::string>, Error> VersionChain::read_at(uint64_t version) {
  uint32_t i = shared_word(header().front).load(std::memory_order_acquire);
  // At most one step per entry: a longer walk went round a cycle.
  for (uint64_t steps = 0; i != kNone; ++steps) {
    if (i >= capacity_ || steps >= capacity_) return err(damaged());
    ChainEntry& e = entry(i);
    if (shared_word(e.version).load(std::memory_order_acquire) <= version) {
      file_.record(kReadAtEvent);
      return std::optional<std::string>(value_of(e));
    }
    i = shared_word(e.next).load(std::memory_order_acquire);
  }
  file_.record(kReadAtEvent, kFlagEmpty);
  return std::optional<std::string>();
}

Result<std::optional<std::pair<uint64_t, std::string>>, Error> VersionChain::current() {
  using Answer = std::optional<std::pair<uint64_t, std::string>>;
  const uint32_t f = shared_word(header().front).load(std::memory_order_acquire);
  if (bad_index(f)) return err(damaged());
  if (f == kNone) {
    file_.record(kCurrentEvent, kFlagEmpty);
    return Answer();
  }
  file_.record(kCurrentEvent);
  ChainEntry& e = entry(f);
  return Answer(std::pair(shared_word(e.version).load(std::memory_order_acquire), value_of(e)));
}

void VersionChain::clear() noexcept { empty_chain(file_.base(), capacity_); }

uint64_t VersionChain::count() const noexcept { return shared_word(header().count).load(std::memory_order_acquire); }

}  // namespace qz::epochs
