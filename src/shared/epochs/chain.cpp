#include "shared/epochs/chain.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/anchored_path.h"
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
constexpr uint64_t kResetting = resetting_tag(VersionChain::kTag);
constexpr ResetWords kResetWords(VersionChain::kTag, kResetting, kResetterAt, offsetof(VersionChainHeader, resets));
constexpr uint64_t kKeptFrom = offsetof(VersionChainHeader, inside);
constexpr uint64_t kKeptTo = offsetof(VersionChainHeader, reserved);

std::atomic<void (*)()> g_push_hook{nullptr};

// A reset's work on the whole file (`len` bytes at `base`, the chain's own
// file), with the resetter word held. While the tag is still the chain's,
// nothing is changed yet: the capacity to make is recorded, and the pushes
// and clears inside are waited out for at most `bound_ns` (false when a
// live one stays past it: the chain is left as it was). Then the tag goes
// to the resetting tag first (a read that copies anything stored after it
// sees it), every byte but the resetter's and the gate's words is zeroed,
// and the empty chain is laid out, the resets made stepped before its tag.
bool lay_out_anew(uint8_t* base, uint64_t len, uint32_t capacity, ResetGate& gate, uint64_t bound_ns) noexcept {
  VersionChainHeader* h = header_at(base);
  shared_word(h->target).store(capacity, std::memory_order_release);
  const bool begun = shared_word(h->tag).load(std::memory_order_acquire) == kResetting;
  if (!gate.calls_left(h->inside, h->resetter, begun, bound_ns)) {
    // A later reset that dies before it records its own finishes at the
    // chain's capacity, not at this one's.
    shared_word(h->target).store(0, std::memory_order_release);
    return false;
  }
  shared_word(h->tag).store(kResetting, std::memory_order_relaxed);
  seqlock::writer_fence();
  arrays::relaxed_zero(base + 8, kResetterAt - 8);
  arrays::relaxed_zero(base + kResetterAt + 4, kKeptFrom - kResetterAt - 4);
  arrays::relaxed_zero(base + kKeptTo, len - kKeptTo);
  shared_word(h->resets).fetch_add(1, std::memory_order_relaxed);
  write_header(base, capacity);
  return true;
}

// The capacity a caller finishing a dead resetter's reset lays out in the
// `len` bytes of the file: the one it recorded, else the file's own, else
// as many entries as the file holds; nothing for a file too short for one.
std::optional<uint32_t> capacity_to_finish(uint8_t* base, uint64_t len) noexcept {
  if (len < sizeof(VersionChainHeader) + sizeof(ChainEntry)) return std::nullopt;
  VersionChainHeader* h = header_at(base);
  const uint64_t room = (len - sizeof(VersionChainHeader)) / sizeof(ChainEntry);
  for (uint64_t c : {uint64_t{shared_word(h->target).load(std::memory_order_acquire)},
                     uint64_t{shared_word(h->capacity).load(std::memory_order_acquire)}}) {
    if (c != 0 && c <= room && c <= VersionChain::kMaxCapacity) return static_cast<uint32_t>(c);
  }
  return static_cast<uint32_t>(room < VersionChain::kMaxCapacity ? room : VersionChain::kMaxCapacity);
}

// Finishes a dead resetter's reset (meet_reset's work), waiting out the
// calls inside through `gate` (made beside `path` when the caller has none).
// One that cannot wait out a live call inside leaves the chain as it was,
// as that resetter would have: the caller goes on with it. A file that is
// not the chain's own is never written: InvalidData.
FinishReset finisher(std::string_view path, ResetGate* gate) {
  return [path, gate](uint8_t* base, uint64_t len, uint64_t bound_ns) -> Status<IoFailure> {
    const auto capacity = capacity_to_finish(base, len);
    if (!capacity || !kResetWords.own(first_word(base))) return err(IoFailure::kind_only(IoErrorKind::InvalidData));
    ResetGate made;
    if (gate == nullptr) made = ResetGate::beside(path, bound_ns);
    (void)lay_out_anew(base, len, *capacity, gate != nullptr ? *gate : made, bound_ns);
    return ok_unit;
  };
}

}  // namespace

void chain_testing::set_push_hook(void (*hook)()) noexcept { g_push_hook.store(hook, std::memory_order_relaxed); }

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

Result<VersionChain, Error> VersionChain::attach_after_resets(std::string_view given, uint64_t capacity, bool create,
                                                              uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  // Nothing is met, made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  const ChainKind kind{static_cast<uint32_t>(capacity), *file_bytes(capacity)};
  auto c = attach_meeting_resets(path, kind, create, kResetWords, bound_ns, finisher(path, nullptr));
  // Made once the file is there: a refused attach leaves no ledger.
  if (c) c->gate_ = ResetGate::beside(path, bound_ns);
  // A ledger that cannot be made or used refuses the maker, not every call.
  if (c) {
    if (auto refused = c->gate_.refusal<Error>()) return err(std::move(*refused));
  }
  return c;
}

Result<VersionChain, Error> VersionChain::create_or_attach(std::string_view path, uint64_t capacity,
                                                           uint64_t wait_bound_ns) {
  if (!file_bytes(capacity) || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::FileTooLarge));
  return attach_after_resets(path, capacity, true, wait_bound_ns);
}

Result<VersionChain, Error> VersionChain::open(std::string_view path, uint64_t capacity, uint64_t wait_bound_ns) {
  // A capacity no header can hold matches no file.
  if (!file_bytes(capacity) || capacity > kMaxCapacity) return err(damaged());
  return attach_after_resets(path, capacity, false, wait_bound_ns);
}

Result<VersionChain, Error> VersionChain::reset(std::string_view given, uint64_t capacity, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  auto bytes = file_bytes(capacity);
  if (!bytes || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::FileTooLarge));
  const ChainKind kind{static_cast<uint32_t>(capacity), *bytes};
  // Nothing is made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  // The gate is made once the file is known to be the chain's own: a
  // refused reset leaves no ledger.
  std::optional<ResetGate> gate;
  auto c = reset_in_place(path, kind, kResetWords, wait_bound_ns, [&](uint8_t* base, uint64_t len, uint64_t left) {
    gate.emplace(ResetGate::beside(path, wait_bound_ns));
    return lay_out_anew(base, len, kind.capacity, *gate, left);
  });
  if (c) c->gate_ = std::move(*gate);
  return c;
}

// ---------------------------------------------------------------- resets met

Result<ResetGate::Inside, Error> VersionChain::enter(WaitHost* host) noexcept {
  VersionChainHeader& h = header();
  auto in = gate_.enter(h.inside, h.resetter, file_.fd(), host, [&] { return finisher({}, &gate_); });
  if (!in) return err(Error::from_io_failure(in.error()));
  // Inside, no reset changes the capacity: a chain past this mapping is
  // refused (one within it is followed).
  if (shared_word(h.capacity).load(std::memory_order_relaxed) > capacity_) return err(damaged());
  return std::move(in).value();
}

Result<VersionChain::Bracket, Error> VersionChain::bracket_open() const noexcept {
  const VersionChainHeader& h = header();
  Bracket b;
  b.resets = shared_word(h.resets).load(std::memory_order_acquire);
  if (shared_word(h.tag).load(std::memory_order_acquire) != kTag) {
    // A reset's layout under way has emptied the chain; with no resetter
    // the tag is damage, unless the layout ended (its tag stored, its word
    // given back) between the two loads: the tag then reads the chain's.
    if (shared_word(h.resetter).load(std::memory_order_acquire) == 0 &&
        shared_word(h.tag).load(std::memory_order_acquire) != kTag)
      return err(damaged());
    b.laying_out = true;
    return b;
  }
  if (shared_word(h.capacity).load(std::memory_order_relaxed) > capacity_) return err(damaged());
  return b;
}

bool VersionChain::bracket_held(const Bracket& b) const noexcept {
  // The walk's loads are done before the tag and the resets made are
  // looked at again: a reset that stored anything the walk read has stored
  // its resetting tag before, and steps the resets made before its tag
  // comes back.
  seqlock::reader_fence();
  const VersionChainHeader& h = header();
  return shared_word(h.tag).load(std::memory_order_acquire) == kTag &&
         shared_word(h.resets).load(std::memory_order_acquire) == b.resets;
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
    if (auto hook = g_push_hook.load(std::memory_order_relaxed)) hook();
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

Status<Error> VersionChain::push(uint64_t version, const uint8_t* value, size_t len, WaitHost* host) noexcept {
  if (len > kMaxValueBytes) return err(Error(Error::PayloadTooLarge));
  uint8_t record[kRecordBytes] = {};
  const auto length = static_cast<uint32_t>(len);
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, value, len);
  Status<Error> done = ok_unit;
  if (auto inside = enter(host)) done = try_push(version, record);
  else done = err(inside.error());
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
  using Answer = std::optional<std::string>;
  auto bracket = bracket_open();
  if (!bracket) return err(bracket.error());
  Answer found;
  uint32_t i = bracket->laying_out ? kNone : shared_word(header().front).load(std::memory_order_acquire);
  // At most one step per entry: a longer walk went round a cycle.
  for (uint64_t steps = 0; i != kNone; ++steps) {
    if (i >= capacity_ || steps >= capacity_) {
      if (bracket_held(*bracket)) return err(damaged());
      break;  // a reset's layout under the walk: the chain it leaves is empty
    }
    ChainEntry& e = entry(i);
    if (shared_word(e.version).load(std::memory_order_acquire) <= version) {
      found = value_of(e);
      if (!bracket_held(*bracket)) found.reset();
      break;
    }
    i = shared_word(e.next).load(std::memory_order_acquire);
  }
  file_.record(kReadAtEvent, found ? 0 : kFlagEmpty);
  return found;
}

Result<std::optional<std::pair<uint64_t, std::string>>, Error> VersionChain::current() {
  using Answer = std::optional<std::pair<uint64_t, std::string>>;
  auto bracket = bracket_open();
  if (!bracket) return err(bracket.error());
  Answer front;
  const uint32_t f = bracket->laying_out ? kNone : shared_word(header().front).load(std::memory_order_acquire);
  if (bad_index(f)) {
    if (bracket_held(*bracket)) return err(damaged());
  } else if (f != kNone) {
    ChainEntry& e = entry(f);
    front.emplace(shared_word(e.version).load(std::memory_order_acquire), value_of(e));
    if (!bracket_held(*bracket)) front.reset();
  }
  file_.record(kCurrentEvent, front ? 0 : kFlagEmpty);
  return front;
}

// A clear is a reset at the chain's own capacity, made on this mapping: it
// takes the resetter word (a reset or clear under way is waited for, a dead
// resetter's work redone here), waits out the pushes inside and lays the
// empty chain out anew, stepping the resets made. Pushes therefore run
// whole before it or after it, and a read it overlaps answers the emptied
// chain, never entries of two chains.
Status<Error> VersionChain::clear(WaitHost* host) noexcept {
  // One bound for the whole clear: the word, then the pushes inside.
  const Deadline deadline(gate_.bound_ns());
  PidLockWord<uint32_t> resetter(&header().resetter);
  const PidLockAnswer answer = resetter.acquire(host, deadline.left());
  if (answer == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  PidLockWord<uint32_t>::Held held(resetter);
  uint8_t* base = file_.base();
  std::optional<uint32_t> capacity;
  if (answer == PidLockAnswer::TakenOver) {
    // A resetter died inside: its reset is finished at the capacity it
    // recorded, as far as this mapping reaches; the chain is emptied
    // either way.
    capacity = capacity_to_finish(base, file_.len());
  } else {
    const VersionChainHeader& h = header();
    const uint32_t now = shared_word(h.capacity).load(std::memory_order_relaxed);
    // No reset under way (the word was free): the chain as it stands,
    // refused as a push refuses it when this mapping does not hold it.
    if (shared_word(h.tag).load(std::memory_order_acquire) == kTag && now != 0 && now <= capacity_) capacity = now;
  }
  if (!capacity) return err(damaged());
  if (!lay_out_anew(base, file_.len(), *capacity, gate_, deadline.left())) {
    return err(Error::io(IoErrorKind::TimedOut));
  }
  return ok_unit;
}

uint64_t VersionChain::count() const noexcept { return shared_word(header().count).load(std::memory_order_acquire); }

}  // namespace qz::epochs
