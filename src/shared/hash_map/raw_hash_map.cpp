#include "shared/hash_map/raw_hash_map.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory_orders.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/pid_lock.h"
#include "shared/services/store_hook.h"

namespace qz {

namespace {

using Error = HashMapError;

// The slot states of byte 0 of a slot's word.
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kLive = 1;
constexpr uint32_t kTomb = 2;

// Bytes 1–3 of the word: the holder's pid. Pids on this platform stay below
// 2^22, so 24 bits hold any of them.
constexpr uint32_t kHolderMask = 0xFFFFFF;

constexpr uint32_t state_of(uint32_t word) noexcept { return word & 0xFF; }
constexpr uint32_t holder_of(uint32_t word) noexcept { return word >> 8; }
constexpr uint32_t slot_word(uint32_t state, uint32_t holder) noexcept { return state | (holder << 8); }

// A dead holder's liveness is looked at once the wait is past its spin, then
// at most this often.
constexpr uint64_t kLookEveryNs = 1'000'000;

// The operation kinds recorded while observed.
constexpr uint16_t kGetEvent = 2;
constexpr uint16_t kRemoveEvent = 3;
constexpr uint16_t kContainsEvent = 4;

uint32_t own_holder() noexcept { return static_cast<uint32_t>(platform::own_process_id()) & kHolderMask; }

std::atomic_ref<uint32_t> word_of(HashMapSlot* s) noexcept { return shared_word(s->word); }
std::atomic_ref<uint32_t> sequence_of(HashMapSlot* s) noexcept { return shared_word(s->sequence); }
std::atomic_ref<uint64_t> hash_of(HashMapSlot* s) noexcept { return shared_word(s->hash); }
std::atomic_ref<uint64_t> payload_word(HashMapSlot* s, uint32_t w) noexcept {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s->payload + 8 * w));
}

// Copies the first `words` payload words out with acquire loads: a reader
// that sees any word of a writer's copy then sees the writer's odd sequence
// in its second reading.
void copy_out(HashMapSlot* s, uint8_t* out, uint32_t words) noexcept {
  for (uint32_t w = 0; w < words; ++w) {
    const uint64_t v = payload_word(s, w).load(kAcquire);
    std::memcpy(out + 8 * w, &v, 8);
  }
}

// Writes the first `words` payload words under the sequence word; the
// caller holds the slot. The odd value is taken from whatever the word
// holds, so even a damaged odd word turns odd-then-even around the copy.
void write_payload(HashMapSlot* s, const uint8_t* in, uint32_t words) noexcept {
  const uint32_t odd = sequence_of(s).load(kRelaxed) | 1;
  sequence_of(s).store(odd, kRelaxed);
  for (uint32_t w = 0; w < words; ++w) {
    uint64_t v;
    std::memcpy(&v, in + 8 * w, 8);
    // Release: a reader that acquires this word sees the odd sequence.
    payload_word(s, w).store(v, kRelease);
  }
  // Release: a reader that reads the even value sees the whole copy.
  sequence_of(s).store(odd + 1, kRelease);
}

// Gives a held slot back in `state`.
void give_back(HashMapSlot* s, uint32_t state) noexcept { word_of(s).store(slot_word(state, 0), kRelease); }

std::atomic_ref<uint64_t> count(uint64_t& word) noexcept { return shared_word(word); }

void rise(uint64_t& word) noexcept { count(word).fetch_add(1, kAcqRel); }

// Falls by one, never below 0.
void fall(uint64_t& word) noexcept {
  uint64_t seen = count(word).load(kAcquire);
  while (seen != 0 && !count(word).compare_exchange_weak(seen, seen - 1, kAcqRel, kAcquire)) {
  }
}

Error timed_out() { return Error::io(IoErrorKind::TimedOut); }

// Where a test stops a clearer (hash_map_testing).
StoreHook g_clear_hook;

}  // namespace

namespace hash_map_testing {
void set_clear_hook(void (*hook)()) noexcept { g_clear_hook.set(hook); }
}  // namespace hash_map_testing

// One call's waiting state: its patience, its holder id, and whether it took
// a slot over from a dead holder (then it recounts before it answers).
struct RawHashMap::Op {
  Op(WaitHost* h, uint64_t bound_ns) noexcept : host(h), patience(h, bound_ns), me(own_holder()) {}
  WaitHost* host;
  Patience patience;
  uint32_t me;
  bool took_over = false;
  // False while this call holds every slot for a recount or a clear: what
  // it takes over is counted by that call itself.
  bool mark_unsure = true;
  uint64_t next_look_ns = 0;
};

// ================================================================ road and attach

namespace hash_map {

std::optional<Refusal> refuse_slot_count(uint64_t slots) {
  if (slots < 2) return Refusal::value("assertion failed: capacity >= 2");
  if (slots > kMaxSlots) return Refusal::overflow("number too large to fit in target type");
  return std::nullopt;
}

std::optional<Refusal> refuse_widths(uint64_t key_width, uint64_t value_width) {
  if (widths_fit(key_width, value_width)) return std::nullopt;
  return Refusal::value("assertion failed: key_size >= 1 && key_size + value_size <= 48");
}

}  // namespace hash_map

// Before any file is touched: widths the format cannot hold, a count past
// the header's u32. A count below 2 is the attach check's to refuse, so that
// attaching to a missing file still answers NotFound.
std::optional<HashMapError> HashMapFileKind::refuse() const noexcept {
  if (!hash_map::widths_fit(key_width, value_width)) return Error(Error::PayloadTooLarge);
  if (slots > hash_map::kMaxSlots) return Error(Error::LayoutMismatch);
  return std::nullopt;
}

void HashMapFileKind::init(uint8_t* base) const noexcept {
  auto* h = reinterpret_cast<SharedHashMapHeader*>(base);
  shared_word(h->slot_count).store(static_cast<uint32_t>(slots), kRelaxed);
  shared_word(h->key_width).store(key_width, kRelaxed);
  shared_word(h->value_width).store(value_width, kRelaxed);
  shared_word(h->use).store(static_cast<uint32_t>(use), kRelaxed);
  store_tag(base, tag());
}

HashMapError HashMapFileKind::from_io_failure(const IoFailure& failure) const {
  if (failure.is_size_mismatch()) return Error(Error::LayoutMismatch);
  if (!report_path.empty()) {
    const auto number = failure.raw_os_error();
    const std::string line = "quenzal-cxc: the region at " + std::string(report_path) + " (" +
                             std::to_string(size()) + " bytes) could not be obtained: " + failure.display() +
                             " (kind " + std::string(kind_name(failure.kind())) + ", os error " +
                             (number ? std::to_string(*number) : std::string("none")) + ")\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return Error::io(failure.kind());
}

Result<RawHashMap, HashMapError> HashMapFileKind::check(RegionFile&& rf) const {
  return RawHashMap::attach_check(std::move(rf), slots, key_width, value_width, wait_bound_ns, use, or_unrecorded);
}

RawHashMap::RawHashMap(RegionFile&& file, uint32_t slots, uint32_t key_width, uint32_t value_width,
                       uint64_t bound_ns)
    : file_(std::move(file)),
      slots_(reinterpret_cast<HashMapSlot*>(file_.base() + sizeof(SharedHashMapHeader))),
      n_(slots),
      mask_(slots - 1),
      pow2_((slots & (slots - 1)) == 0),
      key_width_(key_width),
      value_width_(value_width),
      words_((key_width + value_width + 7) / 8),
      bound_ns_(bound_ns),
      observable_(std::make_unique<sidecar::Observable>()) {}

Result<RawHashMap, HashMapError> RawHashMap::attach_check(RegionFile&& file, uint64_t slots, uint32_t key_width,
                                                          uint32_t value_width, uint64_t wait_bound_ns,
                                                          hash_map::Use use, bool or_unrecorded) {
  if (slots < 2 || slots > hash_map::kMaxSlots || !hash_map::widths_fit(key_width, value_width) ||
      file.len() < hash_map::file_length(slots)) {
    file.release();
    return err(Error(Error::LayoutMismatch));
  }
  auto* h = reinterpret_cast<SharedHashMapHeader*>(file.base());
  const uint32_t recorded = shared_word(h->use).load(kRelaxed);
  const bool for_this_use = recorded == static_cast<uint32_t>(use) ||
                            (or_unrecorded && recorded == static_cast<uint32_t>(hash_map::Use::Unrecorded));
  if (shared_word(h->tag).load(kAcquire) != hash_map::kTag || !for_this_use ||
      shared_word(h->slot_count).load(kRelaxed) != static_cast<uint32_t>(slots) ||
      shared_word(h->key_width).load(kRelaxed) != key_width ||
      shared_word(h->value_width).load(kRelaxed) != value_width) {
    file.release();
    return err(Error(Error::LayoutMismatch));
  }
  return RawHashMap(std::move(file), static_cast<uint32_t>(slots), key_width, value_width, wait_bound_ns);
}

Result<RawHashMap, HashMapError> RawHashMap::create_or_attach(std::string_view path, uint64_t slots,
                                                              uint32_t key_width, uint32_t value_width,
                                                              uint64_t wait_bound_ns, hash_map::Use use) {
  // Never build a file no handle could attach.
  if (slots < 2) return err(Error(Error::LayoutMismatch));
  return qz::create_or_attach(path, HashMapFileKind{slots, key_width, value_width, wait_bound_ns, {}, use});
}

Result<RawHashMap, HashMapError> RawHashMap::open(std::string_view path, uint64_t slots, uint32_t key_width,
                                                  uint32_t value_width, uint64_t wait_bound_ns, hash_map::Use use) {
  return qz::attach_only(path, HashMapFileKind{slots, key_width, value_width, wait_bound_ns, {}, use});
}

// ================================================================ holding and waiting

// Waits while `blocked()` holds for the slot, taking the slot over when its
// holder is dead. Any change of the slot's word or sequence is progress: the
// bound starts again. Changed: the caller looks at the slot again, with the
// bound started again (the change was progress; a caller that pauses before
// it looks must not find the bound spent by the wait that just ended).
template <class Blocked>
RawHashMap::Seen RawHashMap::await(HashMapSlot* s, Op& op, Blocked&& blocked) noexcept {
  uint32_t last_word = word_of(s).load(kRelaxed);
  uint32_t last_sequence = sequence_of(s).load(kRelaxed);
  // Takes a dead holder's slots over, this one first; true when the holder
  // was dead.
  auto dead_holder_gone = [&](uint32_t w) {
    const uint32_t holder = holder_of(w);
    if (holder == 0 || holder == op.me || platform::process_alive(static_cast<int32_t>(holder))) return false;
    if (take_over(s, w, op.mark_unsure)) op.took_over = true;
    take_back_all(holder, op);
    return true;
  };
  for (;;) {
    if (!blocked()) {
      op.patience.progress();
      return Seen::Changed;
    }
    const uint32_t w = word_of(s).load(kAcquire);
    const uint32_t q = sequence_of(s).load(kRelaxed);
    if (w != last_word || q != last_sequence) {
      last_word = w;
      last_sequence = q;
      op.patience.progress();
    }
    if (op.patience.spun()) {
      const uint64_t now = platform::monotonic_ns();
      if (now >= op.next_look_ns) {
        op.next_look_ns = now + kLookEveryNs;
        if (dead_holder_gone(w)) continue;
      }
    }
    if (!op.patience.pause()) {
      // A last look: the holder may have finished, or died, in the last sleep.
      if (!blocked() || dead_holder_gone(word_of(s).load(kAcquire))) {
        op.patience.progress();
        return Seen::Changed;
      }
      return Seen::TimedOut;
    }
  }
}

// The slot's holder `seen` names is dead: move the word to this process and
// repair what the holder left. A half-written entry (odd sequence, or no
// hash yet) becomes a tombstone and is never served; a whole one stays; an
// odd sequence becomes even. The holder may have died between a slot change
// and the count change it implies, so the counts are marked unsure for a
// recount. False when another waiter moved the word first.
bool RawHashMap::take_over(HashMapSlot* s, uint32_t seen, bool mark_unsure) noexcept {
  const uint32_t me = own_holder();
  uint32_t expected = seen;
  // Acquire: what the dead holder wrote is visible before it is repaired.
  if (!word_of(s).compare_exchange_strong(expected, slot_word(state_of(seen), me), kAcquire, kRelaxed))
    return false;
  if (mark_unsure) shared_word(header()->counts_unsure).store(1, kRelease);
  uint32_t state = state_of(seen);
  const uint32_t q = sequence_of(s).load(kRelaxed);
  const bool half_written = (q & 1) != 0;
  if (state > kTomb || (state == kLive && (half_written || hash_of(s).load(kRelaxed) == 0))) state = kTomb;
  if (half_written) sequence_of(s).store(q + 1, kRelease);
  // The state before the hash: a reader that sees the hash 0 looks at the
  // state again and finds it no longer live.
  word_of(s).store(slot_word(state, me), kRelease);
  if (state != kLive) hash_of(s).store(0, kRelease);
  give_back(s, state);
  return true;
}

// Takes over every slot that `holder`, found dead, still holds, in one pass
// over the map: a clear or a recount that died held every slot it had
// reached, and a waiter that took them back one wait at a time would look
// at the holder once per slot. The holder is looked at again at most every
// kLookEveryNs during the pass, so that a pid the system gives to a new
// process meanwhile stops the pass.
void RawHashMap::take_back_all(uint32_t holder, Op& op) noexcept {
  constexpr uint64_t kSlotsBetweenClockReadings = 1024;
  uint64_t next_look_ns = platform::monotonic_ns() + kLookEveryNs;
  for (uint64_t i = 0; i < n_; ++i) {
    if (i % kSlotsBetweenClockReadings == 0 && platform::monotonic_ns() >= next_look_ns) {
      if (platform::process_alive(static_cast<int32_t>(holder))) return;
      next_look_ns = platform::monotonic_ns() + kLookEveryNs;
    }
    HashMapSlot* s = slot(i);
    // Relaxed: the takeover's compare-and-swap acquires what the holder wrote.
    const uint32_t w = word_of(s).load(kRelaxed);
    if (holder_of(w) == holder && take_over(s, w, op.mark_unsure)) op.took_over = true;
  }
}

// Takes every slot in index order. A slot held by another waits for its
// holder (who waits for nothing while it holds one); on a time-out the slots
// taken so far are given back.
Status<HashMapError> RawHashMap::hold_all(Op& op) noexcept {
  for (uint64_t i = 0; i < n_; ++i) {
    HashMapSlot* s = slot(i);
    for (;;) {
      uint32_t w = word_of(s).load(kAcquire);
      if (holder_of(w) != 0) {
        const Seen seen = await(s, op, [&] { return holder_of(word_of(s).load(kAcquire)) != 0; });
        if (seen == Seen::TimedOut) {
          give_back_all(i);
          return err(timed_out());
        }
        continue;
      }
      if (word_of(s).compare_exchange_weak(w, slot_word(state_of(w), op.me), kAcquire, kRelaxed)) break;
    }
    g_clear_hook.stored();
  }
  return Unit{};
}

void RawHashMap::give_back_all(uint64_t upto) noexcept {
  for (uint64_t i = 0; i < upto; ++i) give_back(slot(i), state_of(word_of(slot(i)).load(kRelaxed)));
}

// Recounts the slot states into the counts when a takeover left them unsure
// and no other process is recounting; holds every slot meanwhile so that no
// state changes without its count change. Best effort: a time-out leaves the
// counts marked unsure for the next try.
void RawHashMap::settle_counts(Op& op) noexcept {
  std::atomic_ref<uint32_t> unsure = shared_word(header()->counts_unsure);
  if (unsure.load(kAcquire) == 0) return;
  PidLockWord<uint32_t> settler(&header()->count_settler);
  if (!settler.try_take(true)) return;
  PidLockWord<uint32_t>::Held settling(settler);
  unsure.store(0, kRelease);
  op.mark_unsure = false;
  if (!hold_all(op)) {
    unsure.store(1, kRelease);
    return;
  }
  uint64_t live = 0;
  uint64_t tombstones = 0;
  for (uint64_t i = 0; i < n_; ++i) {
    const uint32_t state = state_of(word_of(slot(i)).load(kRelaxed));
    live += state == kLive;
    tombstones += state == kTomb;
  }
  count(header()->live).store(live, kRelease);
  count(header()->tombstones).store(tombstones, kRelease);
  give_back_all(n_);
}

void RawHashMap::finish(Op& op) noexcept {
  if (!op.took_over) return;
  Op settle(op.host, bound_ns_);
  settle_counts(settle);
}

// ================================================================ reading

// Copies the first `words` payload words as a reader: between two equal even
// readings of the sequence. Again: the slot changed while waiting; the
// caller looks at it again.
enum class Copy : uint8_t { Done, Again, TimedOut };

Result<bool, HashMapError> RawHashMap::lookup(const uint8_t* key, uint64_t h, uint8_t* out, bool want_value,
                                              Op& op) noexcept {
  const uint32_t words = want_value ? words_ : (key_width_ + 7) / 8;
  uint8_t seen[hash_map::kPayloadBytes];
  uint64_t i = home(h);
  for (uint64_t j = 0; j < n_;) {
    HashMapSlot* s = slot(i);
    const uint32_t state = state_of(word_of(s).load(kAcquire));
    if (state == kEmpty) return false;
    if (state == kLive) {
      const uint64_t hv = hash_of(s).load(kAcquire);
      if (hv == 0) {
        // Being filled: wait for its hash (or for it to stop being live).
        const Seen waited = await(s, op, [&] {
          return state_of(word_of(s).load(kAcquire)) == kLive && hash_of(s).load(kAcquire) == 0;
        });
        if (waited == Seen::TimedOut) return err(timed_out());
        continue;
      }
      if (hv == h) {
        const uint32_t first = sequence_of(s).load(kAcquire);
        if (first & 1) {
          if (await(s, op, [&] { return sequence_of(s).load(kAcquire) == first; }) == Seen::TimedOut)
            return err(timed_out());
          continue;
        }
        copy_out(s, seen, words);
        // The copy's loads are acquire, so this reading cannot move above them.
        if (sequence_of(s).load(kAcquire) != first) continue;
        if (std::memcmp(seen, key, key_width_) == 0) {
          if (want_value && value_width_ != 0) std::memcpy(out, seen + key_width_, value_width_);
          return true;
        }
      }
    } else if (state != kTomb) {
      return err(Error(Error::LayoutMismatch));
    }
    i = after(i);
    ++j;
  }
  return false;
}

Result<bool, HashMapError> RawHashMap::get(const uint8_t* key, size_t key_len, uint8_t* out, size_t out_len,
                                           WaitHost* host) noexcept {
  if (key_len != key_width_ || out_len < value_width_) return err(Error(Error::PayloadTooLarge));
  Op op(host, bound_ns_);
  auto found = lookup(key, hash_map::key_hash(key, key_width_), out, true, op);
  if (found) observable_->record(kGetEvent, *found ? 0 : sidecar::kFlagEmpty);
  finish(op);
  return found;
}

Status<HashMapError> RawHashMap::get_many(const uint8_t* keys, size_t count, uint8_t* values, uint8_t* found,
                                          WaitHost* host) noexcept {
  // Keys hashed ahead of the one looked up, their home slots prefetched, so
  // that the cache misses of a large map overlap.
  constexpr size_t kAhead = 8;
  uint64_t hashes[kAhead];
  auto prepare = [&](size_t i) {
    const uint64_t h = hash_map::key_hash(keys + i * key_width_, key_width_);
    __builtin_prefetch(slot(home(h)), 0, 3);
    return h;
  };
  for (size_t i = 0; i < count && i < kAhead; ++i) hashes[i] = prepare(i);
  Op op(host, bound_ns_);
  std::optional<HashMapError> failed;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t h = hashes[i % kAhead];
    if (i + kAhead < count) hashes[i % kAhead] = prepare(i + kAhead);
    auto got = lookup(keys + i * key_width_, h, values + i * value_width_, true, op);
    if (!got) {
      failed = got.error();
      break;
    }
    found[i] = *got;
    observable_->record(kGetEvent, *got ? 0 : sidecar::kFlagEmpty);
  }
  finish(op);
  if (failed) return err(*failed);
  return Unit{};
}

Result<bool, HashMapError> RawHashMap::contains(const uint8_t* key, size_t key_len, WaitHost* host) noexcept {
  if (key_len != key_width_) return err(Error(Error::PayloadTooLarge));
  Op op(host, bound_ns_);
  auto found = lookup(key, hash_map::key_hash(key, key_width_), nullptr, false, op);
  if (found) observable_->record(kContainsEvent, *found ? 0 : sidecar::kFlagEmpty);
  finish(op);
  return found;
}

Result<std::vector<uint8_t>, HashMapError> RawHashMap::collect_keys(WaitHost* host, bool wait_for_claims) noexcept {
  Op op(host, bound_ns_);
  const uint32_t words = (key_width_ + 7) / 8;
  uint8_t seen[hash_map::kPayloadBytes];
  std::vector<uint8_t> keys;
  std::optional<HashMapError> failed;
  // After a seal, sequentially consistent: an insert's claim that went in
  // before the seal is seen (the claim and the seal are both in the one
  // total order).
  const std::memory_order look = wait_for_claims ? kSeqCst : kAcquire;
  uint64_t i = 0;
  while (i < n_) {
    HashMapSlot* s = slot(i);
    const uint32_t state = state_of(word_of(s).load(look));
    if (state > kTomb) {
      failed = Error(Error::LayoutMismatch);
      break;
    }
    if (wait_for_claims && state == kLive && hash_of(s).load(kAcquire) == 0) {
      const Seen waited = await(s, op, [&] {
        return state_of(word_of(s).load(kAcquire)) == kLive && hash_of(s).load(kAcquire) == 0;
      });
      if (waited == Seen::TimedOut) {
        failed = timed_out();
        break;
      }
      continue;
    }
    if (state == kLive && hash_of(s).load(kAcquire) != 0) {
      const uint32_t first = sequence_of(s).load(kAcquire);
      if (first & 1) {
        if (await(s, op, [&] { return sequence_of(s).load(kAcquire) == first; }) == Seen::TimedOut) {
          failed = timed_out();
          break;
        }
        continue;
      }
      copy_out(s, seen, words);
      if (sequence_of(s).load(kAcquire) != first) continue;
      keys.insert(keys.end(), seen, seen + key_width_);
    }
    ++i;
  }
  finish(op);
  if (failed) return err(*failed);
  return keys;
}

// ================================================================ writing

// Finds the key's entry and holds its slot, with the slot's key and value
// copied into `seen`. Nothing: the key has no entry.
Result<std::optional<uint64_t>, HashMapError> RawHashMap::hold_entry(const uint8_t* key, uint64_t h, uint8_t* seen,
                                                                     Op& op) noexcept {
  uint64_t i = home(h);
  for (uint64_t j = 0; j < n_;) {
    HashMapSlot* s = slot(i);
    uint32_t w = word_of(s).load(kAcquire);
    const uint32_t state = state_of(w);
    if (state == kEmpty) return std::optional<uint64_t>{};
    if (state > kTomb) return err(Error(Error::LayoutMismatch));
    if (state == kLive) {
      const uint64_t hv = hash_of(s).load(kAcquire);
      if (hv == 0) {
        const Seen waited = await(s, op, [&] {
          return state_of(word_of(s).load(kAcquire)) == kLive && hash_of(s).load(kAcquire) == 0;
        });
        if (waited == Seen::TimedOut) return err(timed_out());
        continue;
      }
      if (hv == h) {
        if (holder_of(w) != 0) {
          if (await(s, op, [&] { return holder_of(word_of(s).load(kAcquire)) != 0; }) == Seen::TimedOut)
            return err(timed_out());
          continue;
        }
        // Acquire: the last holder's writes are visible.
        if (!word_of(s).compare_exchange_strong(w, slot_word(kLive, op.me), kAcquire, kRelaxed)) continue;
        if (hash_of(s).load(kRelaxed) != h) {
          give_back(s, kLive);
          continue;
        }
        copy_out(s, seen, words_);
        if (std::memcmp(seen, key, key_width_) == 0) return std::optional<uint64_t>{i};
        give_back(s, kLive);
      }
    }
    i = after(i);
    ++j;
  }
  return std::optional<uint64_t>{};
}

Result<RawHashMap::Put, HashMapError> RawHashMap::insert(const uint8_t* key, const uint8_t* value, uint8_t* old,
                                                         WaitHost* host) noexcept {
  Op op(host, bound_ns_);
  const uint64_t h = hash_map::key_hash(key, key_width_);
  // What the slot will hold: the key, the value, zeros.
  uint8_t entry[hash_map::kPayloadBytes] = {};
  std::memcpy(entry, key, key_width_);
  if (value_width_ != 0) std::memcpy(entry + key_width_, value, value_width_);
  uint8_t seen[hash_map::kPayloadBytes];
  auto& gen = header()->removal_generation;

  // Fills a slot this call claimed (held, live, hash 0). A removal since the
  // probe began may have emptied a slot the probe passed: then the claim is
  // given up as a tombstone and the probe starts again.
  auto fill_claim = [&](HashMapSlot* s, uint64_t started) {
    // Sequentially consistent with the removals' raise of the generation and
    // their hold on an empty successor: one of the two sees the other.
    if (count(gen).load(kSeqCst) != started) {
      // The count first: a holder that dies in between leaves a claim with
      // no hash, which the next reader of this key takes over and recounts.
      rise(header()->tombstones);
      word_of(s).store(slot_word(kTomb, op.me), kRelease);
      give_back(s, kTomb);
      return false;
    }
    if (hash_of(s).load(kRelaxed) != 0) hash_of(s).store(0, kRelease);  // only a damaged file
    write_payload(s, entry, words_);
    // Counted before it can be found, for the same reason.
    rise(header()->live);
    // Release: a reader that sees the hash sees the key and value.
    hash_of(s).store(h, kRelease);
    give_back(s, kLive);
    return true;
  };

  // What the call answers: a Put, else an error (Full when neither is set).
  std::optional<Put> put;
  std::optional<HashMapError> failed;
  for (;;) {
    const uint64_t started = count(gen).load(kSeqCst);
    if ((started & kSealBit) != 0) {
      put = Put::Sealed;
      break;
    }
    std::optional<uint64_t> reuse;
    bool again = false;
    bool decided = false;
    uint64_t i = home(h);
    for (uint64_t j = 0; j < n_ && !again && !decided;) {
      HashMapSlot* s = slot(i);
      uint32_t w = word_of(s).load(kAcquire);
      const uint32_t state = state_of(w);
      if (state > kTomb) {
        failed = Error(Error::LayoutMismatch);
        decided = true;
      } else if (holder_of(w) != 0) {
        // Never pass a held slot: it may be turning empty behind this probe.
        if (await(s, op, [&] { return holder_of(word_of(s).load(kAcquire)) != 0; }) == Seen::TimedOut) {
          failed = timed_out();
          decided = true;
        }
        again = true;
      } else if (state == kTomb) {
        if (!reuse) reuse = i;
        i = after(i);
        ++j;
      } else if (state == kEmpty) {
        if (reuse) break;
        if (word_of(s).compare_exchange_strong(w, slot_word(kLive, op.me), kSeqCst, kAcquire)) {
          if (fill_claim(s, started)) {
            put = Put::Inserted;
            decided = true;
          } else {
            again = true;
          }
        }
      } else {
        const uint64_t hv = hash_of(s).load(kAcquire);
        if (hv == 0) {
          // Unheld, live, no hash: a holder took and emptied it just now, or
          // a damaged slot; look again after a pause.
          if (!op.patience.pause()) {
            failed = timed_out();
            decided = true;
          }
        } else if (hv != h) {
          i = after(i);
          ++j;
        } else if (word_of(s).compare_exchange_strong(w, slot_word(kLive, op.me), kAcquire, kRelaxed)) {
          if (hash_of(s).load(kRelaxed) != h) {
            give_back(s, kLive);
            continue;
          }
          copy_out(s, seen, words_);
          if (std::memcmp(seen, key, key_width_) != 0) {
            give_back(s, kLive);
            i = after(i);
            ++j;
            continue;
          }
          if (old != nullptr && value_width_ != 0) std::memcpy(old, seen + key_width_, value_width_);
          write_payload(s, entry, words_);
          give_back(s, kLive);
          put = Put::Updated;
          decided = true;
        }
      }
    }
    if (decided) break;
    if (!again) {
      if (!reuse) break;  // Full
      HashMapSlot* t = slot(*reuse);
      uint32_t tombstone = slot_word(kTomb, 0);
      if (word_of(t).compare_exchange_strong(tombstone, slot_word(kLive, op.me), kSeqCst, kRelaxed)) {
        fall(header()->tombstones);
        if (fill_claim(t, started)) {
          put = Put::Inserted;
          break;
        }
      }
    }
    // Lost to a removal, a claim or a holder: start again, within the bound.
    if (!op.patience.pause()) {
      failed = timed_out();
      break;
    }
  }
  finish(op);
  if (failed) return err(*failed);
  if (put) return *put;
  return err(Error(Error::Full));
}

// The held live slot `i` loses its entry. The sequence stays odd from the
// first count change to the last state change, so a holder that dies in
// between leaves a slot its key's next reader waits on, takes over and
// recounts. When the successor is empty (held for the moment, so no insert
// can claim it meanwhile) the slot becomes empty and so do the tombstones
// just before it, each emptied while the empty slot after it is held;
// otherwise it becomes a tombstone.
void RawHashMap::empty_after_removal(uint64_t i) noexcept {
  const uint32_t me = own_holder();
  HashMapSlot* s = slot(i);
  HashMapSlot* next = slot(after(i));
  const uint32_t odd = sequence_of(s).load(kRelaxed) | 1;
  sequence_of(s).store(odd, kRelaxed);
  uint32_t empty = slot_word(kEmpty, 0);
  const bool next_held = word_of(next).compare_exchange_strong(empty, slot_word(kEmpty, me), kSeqCst, kRelaxed);
  const uint32_t state = next_held ? kEmpty : kTomb;
  fall(header()->live);
  if (!next_held) rise(header()->tombstones);
  // The state before the hash: a reader that sees the hash 0 looks at the
  // state again and finds it no longer live.
  word_of(s).store(slot_word(state, me), kRelease);
  hash_of(s).store(0, kRelease);
  sequence_of(s).store(odd + 1, kRelease);
  if (!next_held) {
    give_back(s, kTomb);
    return;
  }
  give_back(next, kEmpty);
  uint64_t held = i;
  for (uint64_t steps = 2; steps < n_; ++steps) {
    const uint64_t b = before(held);
    uint32_t tombstone = slot_word(kTomb, 0);
    if (!word_of(slot(b)).compare_exchange_strong(tombstone, slot_word(kEmpty, me), kSeqCst, kRelaxed)) break;
    fall(header()->tombstones);
    give_back(slot(held), kEmpty);
    held = b;
  }
  give_back(slot(held), kEmpty);
}

Result<bool, HashMapError> RawHashMap::remove(const uint8_t* key, size_t key_len, uint8_t* out, size_t out_len,
                                              WaitHost* host) noexcept {
  if (key_len != key_width_ || out_len < value_width_) return err(Error(Error::PayloadTooLarge));
  Op op(host, bound_ns_);
  uint8_t seen[hash_map::kPayloadBytes];
  auto at = hold_entry(key, hash_map::key_hash(key, key_width_), seen, op);
  const bool removed = at && *at;
  if (removed) {
    // Before any slot turns: an insert whose probe overlaps this removal
    // sees the generation move and starts again.
    count(header()->removal_generation).fetch_add(1, kSeqCst);
    if (value_width_ != 0) std::memcpy(out, seen + key_width_, value_width_);
    empty_after_removal(**at);
  }
  if (at) observable_->record(kRemoveEvent, removed ? 0 : sidecar::kFlagEmpty);
  finish(op);
  if (!at) return err(at.error());
  return removed;
}

Result<RawHashMap::Exchanged, HashMapError> RawHashMap::compare_exchange(
    const uint8_t* key, size_t key_len, const uint8_t* expected, size_t expected_len, const uint8_t* desired,
    size_t desired_len, uint8_t* out, size_t out_len, WaitHost* host) noexcept {
  if (key_len != key_width_ || desired_len != value_width_ || expected_len != desired_len ||
      out_len < value_width_)
    return err(Error(Error::PayloadTooLarge));
  Op op(host, bound_ns_);
  uint8_t seen[hash_map::kPayloadBytes];
  auto at = hold_entry(key, hash_map::key_hash(key, key_width_), seen, op);
  Exchanged done;
  if (at && *at) {
    HashMapSlot* s = slot(**at);
    if (value_width_ != 0) std::memcpy(out, seen + key_width_, value_width_);
    done.swapped = value_width_ == 0 || std::memcmp(seen + key_width_, expected, value_width_) == 0;
    if (done.swapped) {
      if (value_width_ != 0) std::memcpy(seen + key_width_, desired, value_width_);
      write_payload(s, seen, words_);
    }
    give_back(s, kLive);
  }
  finish(op);
  if (!at) return err(at.error());
  if (!*at) return err(Error(Error::KeyAbsent));
  return done;
}

Status<HashMapError> RawHashMap::clear(WaitHost* host) noexcept {
  Op op(host, bound_ns_);
  op.mark_unsure = false;
  auto all = hold_all(op);
  if (!all) {
    // What it took over on the way is left to a recount.
    if (op.took_over) shared_word(header()->counts_unsure).store(1, kRelease);
    return all;
  }
  // Every entry becomes a tombstone before any slot turns empty: a clearer
  // that dies half way leaves a map whose remaining keys all lie on their
  // probes (a probe passes tombstones), never a key behind a slot emptied
  // before it, which a lookup would miss and an insert would store twice.
  for (uint64_t i = 0; i < n_; ++i) {
    HashMapSlot* s = slot(i);
    if (state_of(word_of(s).load(kRelaxed)) == kEmpty) continue;
    // The state before the hash, as a removal orders them.
    word_of(s).store(slot_word(kTomb, op.me), kRelease);
    hash_of(s).store(0, kRelease);
    g_clear_hook.stored();
  }
  for (uint64_t i = 0; i < n_; ++i) {
    HashMapSlot* s = slot(i);
    word_of(s).store(slot_word(kEmpty, op.me), kRelease);
    g_clear_hook.stored();
  }
  // Every slot is held: no count change is under way.
  count(header()->live).store(0, kRelease);
  count(header()->tombstones).store(0, kRelease);
  shared_word(header()->counts_unsure).store(0, kRelease);
  give_back_all(n_);
  return Unit{};
}

// ================================================================ counts

void RawHashMap::seal() noexcept { count(header()->removal_generation).fetch_or(kSealBit, kSeqCst); }

void RawHashMap::unseal() noexcept { count(header()->removal_generation).fetch_and(~kSealBit, kSeqCst); }

bool RawHashMap::sealed() const noexcept {
  return (count(header()->removal_generation).load(kSeqCst) & kSealBit) != 0;
}

bool RawHashMap::sealed_after_stores() noexcept {
  return (count(header()->removal_generation).fetch_or(0, kSeqCst) & kSealBit) != 0;
}

uint64_t RawHashMap::live_word() const noexcept { return count(header()->live).load(kAcquire); }
uint64_t RawHashMap::tombstone_word() const noexcept { return count(header()->tombstones).load(kAcquire); }
uint64_t RawHashMap::removal_generation() const noexcept {
  return count(header()->removal_generation).load(kAcquire);
}

uint64_t RawHashMap::live_count(WaitHost* host) noexcept {
  if (shared_word(header()->counts_unsure).load(kAcquire) != 0) {
    Op op(host, bound_ns_);
    settle_counts(op);
  }
  return live_word();
}

uint64_t RawHashMap::tombstone_count(WaitHost* host) noexcept {
  if (shared_word(header()->counts_unsure).load(kAcquire) != 0) {
    Op op(host, bound_ns_);
    settle_counts(op);
  }
  return tombstone_word();
}

}  // namespace qz
