#include "shared/handles/handle_table.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/broadcast/seqlock.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
#include "shared/services/rewrite_in_place.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

using Error = HandleTableError;

constexpr uint64_t kLow = 0xFFFFFFFFull;
constexpr uint64_t kCountStep = uint64_t{1} << 32;
constexpr uint64_t kRecordWords = 6;  // bytes 16..63 of a slot

// The operation kinds and flags recorded while observed.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kRemoveEvent = 2;
constexpr uint16_t kGetEvent = 3;
constexpr uint16_t kFullFlag = 1;
constexpr uint16_t kNamedNothing = 2;

std::atomic<void (*)()> g_remove_hook{nullptr};

// {reuse count, live flag} as the slot's first word holds them.
constexpr uint64_t state(uint32_t count, uint32_t live) noexcept { return uint64_t{count} | (uint64_t{live} << 32); }

std::atomic_ref<uint64_t> state_of(HandleEntry* e) noexcept {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(e));
}
uint64_t* record_of(HandleEntry* e) noexcept { return reinterpret_cast<uint64_t*>(&e->length); }

uint64_t file_length(uint64_t capacity) noexcept {
  return sizeof(HandleTableHeader) + sizeof(HandleEntry) * capacity;  // capacity below 2^32: no wrap
}

// Header and free chain of an empty table, into a mapping that reads as
// zeros; the tag last, with release.
void write_empty(uint8_t* base, uint64_t capacity) noexcept {
  auto* h = reinterpret_cast<HandleTableHeader*>(base);
  auto* entries = reinterpret_cast<HandleEntry*>(base + sizeof(HandleTableHeader));
  for (uint64_t k = 0; k < capacity; ++k) {
    const uint32_t next = k + 1 < capacity ? static_cast<uint32_t>(k + 1) : HandleTable::kEnd;
    shared_word(entries[k].next_free).store(next, std::memory_order_relaxed);
  }
  shared_word(h->capacity).store(static_cast<uint32_t>(capacity), std::memory_order_relaxed);
  shared_word(h->record_width).store(HandleTable::kRecordWidth, std::memory_order_relaxed);
  shared_word(h->free_list).store(0, std::memory_order_relaxed);
  shared_word(h->tag).store(HandleTable::kTag, std::memory_order_release);
}

constexpr uint64_t kResetterAt = offsetof(HandleTableHeader, resetter);
constexpr uint64_t kResetting = resetting_tag(HandleTable::kTag);
constexpr ResetWords kResetWords(HandleTable::kTag, kResetting, kResetterAt, offsetof(HandleTableHeader, resets));
constexpr uint64_t kKeptFrom = offsetof(HandleTableHeader, resetter);
constexpr uint64_t kKeptTo = offsetof(HandleTableHeader, reserved);

// Every whole slot in the `len` bytes at `base` emptied, its reuse count
// kept and stepped to the next even value: {c, 0} free stays, {c, 1} live
// and {c, 0} with c odd (taken by an insert that died) become {c + 1, 0}.
// So no handle made before is ever made again, whatever capacity the table
// is laid out at now or later (slots past it keep their counts too).
void empty_slots(uint8_t* base, uint64_t len) noexcept {
  auto* entries = reinterpret_cast<HandleEntry*>(base + sizeof(HandleTableHeader));
  const uint64_t slots = (len - sizeof(HandleTableHeader)) / sizeof(HandleEntry);
  for (uint64_t i = 0; i < slots; ++i) {
    const auto count = static_cast<uint32_t>(state_of(&entries[i]).load(std::memory_order_relaxed) & kLow);
    state_of(&entries[i]).store(state(count + (count & 1u), 0), std::memory_order_relaxed);
    arrays::relaxed_zero(reinterpret_cast<uint8_t*>(&entries[i].next_free), sizeof(HandleEntry) - 8);
  }
  arrays::relaxed_zero(base + sizeof(HandleTableHeader) + slots * sizeof(HandleEntry),
                       len - sizeof(HandleTableHeader) - slots * sizeof(HandleEntry));
}

// A reset's work on the whole file (`len` bytes at `base`, the table's own
// file), with the resetter word held. While the tag is still the table's,
// nothing is changed yet: the capacity to make is recorded, and the inserts
// and removes inside are waited out for at most `bound_ns` (false when a
// live one stays past it: the table is left as it was). Then the tag goes
// to the resetting tag first (a get that copies anything stored after it
// sees it), every byte but the resetter's words and the slots' reuse counts
// is zeroed, and the empty table is laid out, the resets made stepped
// before its tag.
bool lay_out_anew(uint8_t* base, uint64_t len, uint64_t capacity, ResetGate& gate, uint64_t bound_ns) noexcept {
  auto* h = reinterpret_cast<HandleTableHeader*>(base);
  shared_word(h->target).store(static_cast<uint32_t>(capacity), std::memory_order_release);
  const bool begun = shared_word(h->tag).load(std::memory_order_acquire) == kResetting;
  if (!gate.calls_left(h->inside, h->resetter, begun, bound_ns)) {
    // A later reset that dies before it records its own finishes at the
    // table's capacity, not at this one's.
    shared_word(h->target).store(0, std::memory_order_release);
    return false;
  }
  shared_word(h->tag).store(kResetting, std::memory_order_relaxed);
  seqlock::writer_fence();
  arrays::relaxed_zero(base + 8, kKeptFrom - 8);
  arrays::relaxed_zero(base + kKeptTo, sizeof(HandleTableHeader) - kKeptTo);
  empty_slots(base, len);
  shared_word(h->resets).fetch_add(1, std::memory_order_relaxed);
  write_empty(base, capacity);
  return true;
}

// The capacity a caller finishing a dead resetter's reset lays out in the
// `len` bytes of the file: the one it recorded, else the file's own, else
// as many slots as the file holds; nothing for a file too short for one.
std::optional<uint64_t> capacity_to_finish(const uint8_t* base, uint64_t len) noexcept {
  auto* h = reinterpret_cast<HandleTableHeader*>(const_cast<uint8_t*>(base));
  const uint64_t room = len < sizeof(HandleTableHeader) ? 0 : (len - sizeof(HandleTableHeader)) / sizeof(HandleEntry);
  for (uint64_t c : {uint64_t{shared_word(h->target).load(std::memory_order_acquire)},
                     uint64_t{shared_word(h->capacity).load(std::memory_order_acquire)}}) {
    if (c != 0 && c <= room) return c;
  }
  if (room == 0) return std::nullopt;
  return room < HandleTable::kMaxCapacity ? room : HandleTable::kMaxCapacity;
}

// Finishes a dead resetter's reset (meet_reset's work), waiting out the
// calls inside through `gate` (made beside `path` when the caller has none
// yet). One that cannot wait out a live call inside leaves the table as it
// was, as that resetter would have: the caller goes on with it. A file that
// is not the table's own is never written: InvalidData.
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

void handles::testing::set_remove_hook(void (*hook)()) noexcept { g_remove_hook.store(hook, std::memory_order_relaxed); }

// ---------------------------------------------------------------- the road

struct HandleTableKind {
  using Handle = HandleTable;
  using Error = HandleTableError;
  static constexpr bool kWarm = true;

  uint64_t capacity = 0;

  RegionTag tag() const noexcept { return registered_tag(HandleTable::kTag).region_tag(); }
  uint64_t size() const noexcept { return file_length(capacity); }
  void init(uint8_t* base) const noexcept { write_empty(base, capacity); }

  // Tag, capacity (as whole numbers) and record width; the mapping holds
  // every slot of the capacity asked.
  Result<HandleTable, Error> check(RegionFile&& rf) const {
    auto* h = reinterpret_cast<HandleTableHeader*>(rf.base());
    if (shared_word(h->tag).load(std::memory_order_acquire) != HandleTable::kTag ||
        uint64_t{shared_word(h->capacity).load(std::memory_order_relaxed)} != capacity ||
        shared_word(h->record_width).load(std::memory_order_relaxed) != HandleTable::kRecordWidth ||
        rf.len() < file_length(capacity)) {
      rf.release();
      return err(Error(Error::LayoutMismatch));
    }
    return HandleTable(std::move(rf), capacity);
  }
};

HandleTable::HandleTable(RegionFile&& file, uint64_t capacity)
    : file_(std::move(file)), capacity_(capacity), observable_(std::make_unique<sidecar::Observable>()) {}

std::optional<Refusal> HandleTable::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("a table holds at least one value");
  if (capacity > kMaxCapacity) return Refusal::value("a table holds at most 4294967294 values");
  return std::nullopt;
}

std::optional<Refusal> HandleTable::refuse_value(size_t size) {
  if (size > kMaxValue) {
    return Refusal::value("a value here is at most " + std::to_string(kMaxValue) + " bytes, got " + std::to_string(size));
  }
  return std::nullopt;
}

Result<HandleTable, Error> HandleTable::attach_after_resets(std::string_view given, const HandleTableKind& kind,
                                                            bool create, uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  // Nothing is met, made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  auto t = attach_meeting_resets(path, kind, create, kResetWords, bound_ns, finisher(path, nullptr));
  // Made once the file is there: a refused attach leaves no ledger.
  if (t) t->gate_ = ResetGate::beside(path, bound_ns);
  // A ledger that cannot be made or used refuses the maker, not every call.
  if (t) {
    if (auto refused = t->gate_.refusal<Error>()) return err(std::move(*refused));
  }
  return t;
}

Result<HandleTable, Error> HandleTable::create_or_attach(std::string_view path, uint64_t capacity,
                                                         uint64_t wait_bound_ns) {
  if (capacity == 0 || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::InvalidInput));
  return attach_after_resets(path, HandleTableKind{capacity}, true, wait_bound_ns);
}

Result<HandleTable, Error> HandleTable::open(std::string_view path, uint64_t capacity, uint64_t wait_bound_ns) {
  if (capacity > kMaxCapacity) {
    // No file holds such a table: a missing one is still NotFound.
    auto found = attach_only_raw(path, sizeof(HandleTableHeader));
    if (!found && found.error().kind() == IoErrorKind::NotFound) return err(Error::io(IoErrorKind::NotFound));
    return err(Error(Error::LayoutMismatch));
  }
  return attach_after_resets(path, HandleTableKind{capacity}, false, wait_bound_ns);
}

Result<HandleTable, Error> HandleTable::reset(std::string_view given, uint64_t capacity, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  if (capacity == 0 || capacity > kMaxCapacity) return err(Error::io(IoErrorKind::InvalidInput));
  // Nothing is made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  // The gate is made once the file is known to be the table's own: a
  // refused reset leaves no ledger.
  std::optional<ResetGate> gate;
  auto t = reset_in_place(path, HandleTableKind{capacity}, kResetWords, wait_bound_ns,
                          [&](uint8_t* base, uint64_t len, uint64_t left) {
                            gate.emplace(ResetGate::beside(path, wait_bound_ns));
                            return lay_out_anew(base, len, capacity, *gate, left);
                          });
  if (t) t->gate_ = std::move(*gate);
  return t;
}

// ---------------------------------------------------------------- resets met

Result<std::optional<ResetGate::Inside>, Error> HandleTable::enter(WaitHost* host, bool unless_laying_out) noexcept {
  HandleTableHeader* h = header();
  auto in = gate_.enter_unless_emptied(
      h->inside, h->resetter, file_.fd(), host, [&] { return finisher({}, &gate_); },
      [&] { return unless_laying_out && laying_out(); });
  if (!in) return err(Error::from_io_failure(in.error()));
  return std::move(in).value();
}

bool HandleTable::laying_out() const noexcept {
  return shared_word(header()->tag).load(std::memory_order_acquire) != kTag;
}

// ---------------------------------------------------------------- operations

Result<uint64_t, Error> HandleTable::insert(const uint8_t* value, size_t size, WaitHost* host) noexcept {
  auto inside = enter(host, false);
  if (!inside) return err(inside.error());
  return insert_inside(value, size);
}

Result<uint64_t, Error> HandleTable::insert_inside(const uint8_t* value, size_t size) noexcept {
  HandleTableHeader* h = header();
  std::atomic_ref<uint64_t> list = shared_word(h->free_list);
  uint64_t w = list.load(std::memory_order_acquire);
  uint32_t slot;
  for (;;) {
    slot = static_cast<uint32_t>(w & kLow);
    if (slot == kEnd) {
      observable_->record(kInsertEvent, kFullFlag);
      return err(Error(Error::Full));
    }
    if (slot >= capacity_) return err(Error(Error::LayoutMismatch));
    const uint32_t next = shared_word(entry(slot)->next_free).load(std::memory_order_acquire);
    if (next != kEnd && next >= capacity_) {
      // Unless the head moved meanwhile (the link was a racer's), the link
      // past the capacity is the file's: never installed as the head.
      const uint64_t again = list.load(std::memory_order_acquire);
      if (again == w) return err(Error(Error::LayoutMismatch));
      w = again;
      continue;
    }
    const uint64_t popped = ((w & ~kLow) + kCountStep) | next;
    if (list.compare_exchange_weak(w, popped, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    platform::spin_pause();
  }
  HandleEntry* e = entry(slot);
  const uint32_t count = static_cast<uint32_t>(state_of(e).load(std::memory_order_relaxed) & kLow) + 1;
  state_of(e).store(state(count, 0), std::memory_order_relaxed);
  // A reader that sees a record word stored below sees the state above.
  seqlock::writer_fence();
  uint64_t record[kRecordWords] = {};
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(record, &length, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(record) + 4, value, size);
  uint64_t* shared = record_of(e);
  for (uint64_t i = 0; i < kRecordWords; ++i) shared_word(shared[i]).store(record[i], seqlock::kPayloadStore);
  state_of(e).store(state(count, 1), std::memory_order_release);
  shared_word(h->live).fetch_add(1, std::memory_order_acq_rel);
  observable_->record(kInsertEvent);
  return (uint64_t{count} << 32) | slot;
}

namespace {

// The record of `e` into `out`.
void copy_record(HandleEntry* e, HandleTable::Value& out) noexcept {
  uint64_t record[kRecordWords];
  uint64_t* shared = record_of(e);
  for (uint64_t i = 0; i < kRecordWords; ++i) record[i] = shared_word(shared[i]).load(seqlock::kPayloadLoad);
  uint32_t length;
  std::memcpy(&length, record, 4);
  out.size = length < HandleTable::kMaxValue ? length : static_cast<uint32_t>(HandleTable::kMaxValue);
  std::memcpy(out.bytes, reinterpret_cast<uint8_t*>(record) + 4, HandleTable::kMaxValue);
}

}  // namespace

bool HandleTable::get(uint64_t handle, Value& out) noexcept {
  const uint32_t slot = static_cast<uint32_t>(handle & kLow);
  const uint64_t live = state(static_cast<uint32_t>(handle >> 32), 1);
  bool found = false;
  if (handle != 0 && slot < capacity_) {
    HandleTableHeader* h = header();
    HandleEntry* e = entry(slot);
    const uint32_t resets = shared_word(h->resets).load(std::memory_order_acquire);
    if (!laying_out() && state_of(e).load(std::memory_order_acquire) == live) {
      copy_record(e, out);
      // The copy is done before the state is looked at again, and before
      // the tag and the resets made: a reset that stored anything the copy
      // read has stored its resetting tag before (and steps the resets made
      // before its tag comes back), so the copy is whole from one table.
      seqlock::reader_fence();
      found = state_of(e).load(seqlock::kPayloadLoad) == live && !laying_out() &&
              shared_word(h->resets).load(std::memory_order_relaxed) == resets;
    }
  }
  observable_->record(kGetEvent, found ? 0 : kNamedNothing);
  return found;
}

bool HandleTable::contains(uint64_t handle) const noexcept {
  const uint32_t slot = static_cast<uint32_t>(handle & kLow);
  if (handle == 0 || slot >= capacity_) return false;
  return state_of(entry(slot)).load(std::memory_order_acquire) == state(static_cast<uint32_t>(handle >> 32), 1) &&
         !laying_out();
}

Result<bool, Error> HandleTable::remove(uint64_t handle, Value& out, WaitHost* host) noexcept {
  const uint32_t slot = static_cast<uint32_t>(handle & kLow);
  bool taken = false;
  if (handle != 0 && slot < capacity_) {
    // Laid out anew under way: the value is gone with the old table.
    auto inside = enter(host, true);
    if (!inside) return err(inside.error());
    if (*inside) taken = remove_inside(handle, out);
  }
  observable_->record(kRemoveEvent, taken ? 0 : kNamedNothing);
  return taken;
}

bool HandleTable::remove_inside(uint64_t handle, Value& out) noexcept {
  const uint32_t slot = static_cast<uint32_t>(handle & kLow);
  const uint32_t count = static_cast<uint32_t>(handle >> 32);
  uint64_t live = state(count, 1);
  HandleEntry* e = entry(slot);
  if (state_of(e).load(std::memory_order_acquire) != live) return false;
  copy_record(e, out);
  if (auto hook = g_remove_hook.load(std::memory_order_relaxed)) hook();
  // Release: the copy above is done before the slot is given up; only the
  // one remove whose word was still {count, 1} gets here.
  if (!state_of(e).compare_exchange_strong(live, state(count + 1, 0), std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
    return false;
  }
  shared_word(header()->live).fetch_sub(1, std::memory_order_acq_rel);
  push_free(slot);
  return true;
}

void HandleTable::push_free(uint32_t slot) noexcept {
  std::atomic_ref<uint64_t> list = shared_word(header()->free_list);
  uint64_t g = list.load(std::memory_order_acquire);
  for (;;) {
    shared_word(entry(slot)->next_free).store(static_cast<uint32_t>(g & kLow), std::memory_order_release);
    if (list.compare_exchange_weak(g, ((g & ~kLow) + kCountStep) | slot, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return;
    }
    platform::spin_pause();
  }
}

uint64_t HandleTable::len() const noexcept { return shared_word(header()->live).load(std::memory_order_acquire); }

Status<Error> HandleTable::flush(bool wait) const noexcept {
  if (int e = platform::sync_mapping(file_.base(), file_.len(), wait); e != 0) {
    return err(Error::from_io_failure(IoFailure::os(e)));
  }
  return Unit{};
}

}  // namespace qz
