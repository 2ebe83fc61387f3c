#include "shared/lru/raw_lru_cache.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "core/memory_orders.h"
#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"

namespace qz {

namespace {

const LruError kListMismatch{RegionError(RegionError::LayoutMismatch)};
const LruError kMapMismatch{HashMapError(HashMapError::LayoutMismatch)};
const LinkedListError kInvalidHandle{LinkedListError::InvalidHandle};

// How often a reader that waits on an odd sequence looks at the writer's
// lock once its wait has settled.
constexpr uint64_t kRescueEveryNs = 1'000'000;

// A private buffer of a node's payload: on the stack for the usual widths,
// on the heap past them.
class Scratch {
 public:
  explicit Scratch(uint64_t n) {
    if (n > sizeof(small_)) {
      big_.resize(n);
      data_ = big_.data();
    }
  }
  uint8_t* data() noexcept { return data_; }

 private:
  uint8_t small_[128];
  std::vector<uint8_t> big_;
  uint8_t* data_ = small_;
};

uint32_t load_le32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

std::string file_name(std::string_view path, std::string_view suffix) {
  std::string out(path);
  out += suffix;
  return out;
}

SharedList::Layout list_layout(uint64_t key_size, uint64_t value_size) noexcept {
  return {key_size + value_size, RawLruCache::kListAlignment, RawLruCache::kListTag, true};
}

}  // namespace

// ---------------------------------------------------------------- the sequence

// A writer's hold on the sequence word: odd from construction to
// destruction. The odd value is taken from whatever the word holds, so a
// dead writer's odd word (or a damaged one) turns even when this one ends.
class RawLruCache::Writing {
 public:
  explicit Writing(uint32_t* word) noexcept : word_(word) {
    odd_ = shared_word(*word_).load(kRelaxed) | 1;
    shared_word(*word_).store(odd_, kRelaxed);
    // A reader that sees any store of this change also sees the odd mark
    // (under the thread sanitizer the payload stores are release stores,
    // which order the mark the same way).
    std::atomic_thread_fence(kRelease);
  }
  ~Writing() {
    // Release: a reader that reads the even value sees the whole change.
    shared_word(*word_).store(odd_ + 1, kRelease);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  uint32_t* word_;
  uint32_t odd_ = 1;
};

uint32_t* RawLruCache::sequence_word() const noexcept {
  return reinterpret_cast<uint32_t*>(list_.region().base() + kSequenceOffset);
}

uint32_t RawLruCache::sequence() const noexcept { return shared_word(*sequence_word()).load(kAcquire); }

// ---------------------------------------------------------------- opening

std::optional<uint64_t> RawLruCache::map_slots(uint64_t capacity) noexcept {
  auto slots = checked_mul(capacity, kMapSlotsPerEntry);
  if (!slots || *slots > hash_map::kMaxSlots) return std::nullopt;
  return *slots < kMinMapSlots ? kMinMapSlots : *slots;
}

RawLruCache::RawLruCache(RawHashMap&& map, SharedList&& list, uint64_t capacity, uint64_t key_size,
                         uint64_t value_size, uint64_t bound_ns) noexcept
    : map_(std::move(map)),
      list_(std::move(list)),
      capacity_(capacity),
      key_size_(key_size),
      value_size_(value_size),
      bound_ns_(bound_ns) {}

template <bool kCreate>
Result<RawLruCache, LruError> RawLruCache::make(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                uint64_t value_size, uint64_t wait_bound_ns) {
  if (capacity == 0) return err(LruError(LruError::ZeroCapacity));
  if (key_size == 0 || value_size == 0) return err(LruError::wrong_size(1, 0));
  if (key_size > kMaxKeySize) return err(LruError(HashMapError(HashMapError::PayloadTooLarge)));
  // Both geometries before either file is touched.
  auto slots = map_slots(capacity);
  if (!slots) return err(kMapMismatch);
  // A slot size past the header's u32 field is refused below; a value that
  // wide cannot make one, and stops here before any sum can wrap.
  if (value_size > 0xFFFFFFFFull) return err(kListMismatch);
  const SharedList::Layout layout = list_layout(key_size, value_size);
  const uint64_t list_slots = capacity + 2;
  const uint64_t slot_size = (layout.element_size + 7) / 8 * 8 + 8;
  if (!SharedRegion::geometry(list_slots, {slot_size, kListAlignment, kListTag})) return err(kListMismatch);

  const std::string map_path = file_name(path, kMapSuffix);
  auto map = kCreate ? RawHashMap::create_or_attach(map_path, *slots, static_cast<uint32_t>(key_size), kPlaceWidth,
                                                    wait_bound_ns)
                     : RawHashMap::open(map_path, *slots, static_cast<uint32_t>(key_size), kPlaceWidth,
                                        wait_bound_ns);
  if (!map) return err(LruError(map.error()));

  const std::string list_path = file_name(path, kListSuffix);
  auto list = kCreate ? SharedList::create_or_attach(list_path, list_slots, layout, wait_bound_ns)
                      : SharedList::open(list_path, list_slots, layout, wait_bound_ns);
  if (!list) return err(LruError(list.error()));
  // The list's own node geometry is the cache's: link at round_up(P, 4),
  // slot round_up(P, 8) + 8.
  QZ_ASSERT(list->region().slot_size() == slot_size);
  return RawLruCache(std::move(map).value(), std::move(list).value(), capacity, key_size, value_size,
                     wait_bound_ns);
}

Result<RawLruCache, LruError> RawLruCache::create_or_attach(std::string_view path, uint64_t capacity,
                                                            uint64_t key_size, uint64_t value_size,
                                                            uint64_t wait_bound_ns) {
  return make<true>(path, capacity, key_size, value_size, wait_bound_ns);
}

Result<RawLruCache, LruError> RawLruCache::open(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                uint64_t value_size, uint64_t wait_bound_ns) {
  return make<false>(path, capacity, key_size, value_size, wait_bound_ns);
}

// ---------------------------------------------------------------- map steps

// The key's place as the map holds it; `take` removes the entry as well.
Result<std::optional<uint32_t>, LruError> RawLruCache::map_place(const uint8_t* key, bool take, WaitHost* host) {
  uint8_t out[kPlaceWidth];
  auto found = take ? map_.remove(key, key_size_, out, kPlaceWidth, host)
                    : map_.get(key, key_size_, out, kPlaceWidth, host);
  if (!found) return err(LruError(found.error()));
  if (!*found) return std::optional<uint32_t>();
  return std::optional<uint32_t>(load_le32(out));
}

Result<std::optional<uint32_t>, LruError> RawLruCache::place_of(const uint8_t* key, WaitHost* host) {
  return map_place(key, false, host);
}

Result<std::optional<uint32_t>, LruError> RawLruCache::take_place(const uint8_t* key, WaitHost* host) {
  return map_place(key, true, host);
}

Status<LruError> RawLruCache::set_place(const uint8_t* key, uint32_t place, WaitHost* host) {
  uint8_t in[kPlaceWidth];
  store_le32(in, place);
  auto put = map_.insert(key, in, nullptr, host);
  if (!put) return err(LruError(put.error()));
  return ok_unit;
}

// ---------------------------------------------------------------- readers

template <class Copy>
auto RawLruCache::stable_read(WaitHost* host, Copy&& copy) -> decltype(copy()) {
  std::atomic_ref<uint32_t> seq = shared_word(*sequence_word());
  Patience patience(host, bound_ns_);
  uint32_t waited_on = 0;  // the odd value the wait is on; 0 none
  uint64_t next_rescue = 0;
  for (;;) {
    // Acquire: a writer's whole change is visible once its even value is.
    const uint32_t first = seq.load(kAcquire);
    if ((first & 1) == 0) {
      auto answer = copy();
      // The copy's loads are done before the word is read again (an acquire
      // fence; under the thread sanitizer the copies are acquire loads).
      std::atomic_thread_fence(kAcquire);
      if (seq.load(kRelaxed) == first) return answer;
      patience.progress();  // a writer went by: retry at once
      platform::spin_pause();
      continue;
    }
    if (first != waited_on) {
      waited_on = first;
      patience.progress();
    }
    if (patience.settled()) {
      const uint64_t now = platform::monotonic_ns();
      if (now >= next_rescue) {
        next_rescue = now + kRescueEveryNs;
        rescue(host);
        continue;
      }
    }
    if (!patience.pause()) {
      rescue(host);
      if (seq.load(kAcquire) == first) return err(LruError(LinkedListError::io(IoErrorKind::TimedOut)));
      patience.progress();
    }
  }
}

void RawLruCache::rescue(WaitHost* host) {
  // A live writer keeps the lock: the brief try fails and the wait goes on.
  // A dead one's is taken over and what it left is mended; either way the
  // sequence this turn leaves is even.
  std::optional<Held> held = list_.try_lock_briefly();
  if (!held) return;
  Writing writing(sequence_word());
  if (held->taken_over()) (void)mend(*held, host);
}

// The key's linked node, its key checked, copied (the value only when
// `value_out` is not null) between two equal even sequence readings.
Result<bool, LruError> RawLruCache::find(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  return stable_read(host, [&]() -> Result<bool, LruError> {
    auto place = place_of(key, host);
    if (!place) return err(place.error());
    if (!*place || !names_node(**place) || !linked(**place)) return false;
    uint8_t seen[kMaxKeySize];
    const uint8_t* at = node(**place);
    arrays::sequenced_copy_out(seen, at, key_size_);
    if (std::memcmp(seen, key, key_size_) != 0) return false;
    if (value_out != nullptr) arrays::sequenced_copy_out(value_out, at + key_size_, value_size_);
    return true;
  });
}

Result<bool, LruError> RawLruCache::get(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host) {
  return find(key, key_len, value_out, host);
}

Result<bool, LruError> RawLruCache::contains(const uint8_t* key, size_t key_len, WaitHost* host) {
  return find(key, key_len, nullptr, host);
}

uint64_t RawLruCache::entries(WaitHost* host) { return map_.live_count(host); }

// ---------------------------------------------------------------- the lock

Result<RawLruCache::Held, LruError> RawLruCache::writer_turn(WaitHost* host) {
  std::optional<Held> held = list_.try_lock_briefly();
  if (!held) {
    if (host != nullptr) host->before_sleep();
    auto waited = list_.lock();
    if (!waited) return err(LruError(waited.error()));
    held.emplace(std::move(waited).value());
  }
  if (held->taken_over()) {
    Writing writing(sequence_word());
    auto mended = mend(*held, host);
    if (!mended) return err(mended.error());
  }
  return std::move(*held);
}

// The list is whole again (its repair ran when the lock was taken over); the
// map may still disagree with it where the dead writer stopped between a
// list step and a map step. Nodes whose key's entry names another place go
// (a push whose map step never ran), then entries whose place holds no
// linked node of their key (a pop or unlink whose map step never ran).
Status<LruError> RawLruCache::mend(const Held& held, WaitHost* host) {
  const uint64_t slots = list_.capacity();
  std::vector<uint8_t> linked_nodes(slots, 0);
  std::vector<uint32_t> order;
  for (uint32_t i = list_.next_of(0); i != 0 && names_node(i) && !linked_nodes[i]; i = list_.next_of(i)) {
    linked_nodes[i] = 1;
    order.push_back(i);
  }
  Scratch payload(payload_size());
  for (uint32_t n : order) {
    auto place = place_of(node(n), host);
    if (!place) return err(place.error());
    if (*place && **place == n) continue;
    auto removed = list_.remove(held, n, payload.data());
    if (!removed) return err(LruError(removed.error()));
    linked_nodes[n] = 0;
  }
  auto keys = map_.collect_keys(host);
  if (!keys) return err(LruError(keys.error()));
  for (size_t k = 0; k + key_size_ <= keys->size(); k += key_size_) {
    const uint8_t* key = keys->data() + k;
    auto place = place_of(key, host);
    if (!place) return err(place.error());
    if (!*place) continue;
    const uint32_t c = **place;
    if (names_node(c) && linked_nodes[c] && std::memcmp(node(c), key, key_size_) == 0) continue;
    auto taken = take_place(key, host);
    if (!taken) return err(taken.error());
  }
  return ok_unit;
}

// ---------------------------------------------------------------- writers

Result<uint32_t, LruError> RawLruCache::push_front_entry(const Held& held, const uint8_t* payload,
                                                         uint32_t old_place, WaitHost* host) {
  auto pushed = list_.push_front(held, payload, payload_size());
  if (!pushed) return err(LruError(pushed.error()));
  const uint32_t d = pushed.value();
  // A node moved to the front comes back in the slot it left (the free
  // list's head): the map already names it.
  if (d == old_place) return d;
  auto set = set_place(payload, d, host);
  if (!set) {
    Scratch out(payload_size());
    (void)list_.remove(held, d, out.data());
    return err(set.error());
  }
  return d;
}

Result<bool, LruError> RawLruCache::evict_held(const Held& held, uint8_t* payload_out, WaitHost* host) {
  auto popped = list_.pop_back(held, payload_out, payload_size());
  if (!popped) return err(LruError(popped.error()));
  if (!popped.value()) return false;
  auto taken = take_place(payload_out, host);
  if (!taken) return err(taken.error());
  return true;
}

Result<bool, LruError> RawLruCache::put_held(const Held& held, const Pair& pair, uint8_t* scratch,
                                             WaitHost* host) {
  if (pair.key_len != key_size_) return err(LruError::wrong_size(key_size_, pair.key_len));
  if (pair.value_len != value_size_) return err(LruError::wrong_size(value_size_, pair.value_len));
  const uint8_t* const key = pair.key;
  uint8_t* const payload = scratch;
  uint8_t* const old = scratch + payload_size();
  std::memcpy(payload, key, key_size_);
  std::memcpy(payload + key_size_, pair.value, value_size_);

  auto place = place_of(key, host);
  if (!place) return err(place.error());
  if (*place) {
    const uint32_t c = **place;
    bool replaced = false;
    // Only a linked node of this key is taken out: a node of another key
    // stays where it is, and so does that key's own entry.
    if (names_node(c) && linked(c) && std::memcmp(node(c), key, key_size_) == 0) {
      auto removed = list_.remove(held, c, old);
      if (!removed) return err(LruError(removed.error()));
      replaced = true;
    }
    auto pushed = push_front_entry(held, payload, replaced ? c : SharedList::kEnd, host);
    if (!pushed) {
      if (replaced) (void)take_place(key, host);  // its node is gone
      return err(pushed.error());
    }
    return replaced;
  }
  if (map_.live_count(host) >= capacity_) {
    auto evicted = evict_held(held, old, host);
    if (!evicted) return err(evicted.error());
  }
  auto pushed = push_front_entry(held, payload, SharedList::kEnd, host);
  if (!pushed) return err(pushed.error());
  return false;
}

Result<bool, LruError> RawLruCache::put_each(std::span<const Pair> pairs, WaitHost* host) {
  if (pairs.empty()) return false;
  // A first pair of the wrong widths changes nothing and takes no turn.
  if (pairs[0].key_len != key_size_) return err(LruError::wrong_size(key_size_, pairs[0].key_len));
  if (pairs[0].value_len != value_size_) return err(LruError::wrong_size(value_size_, pairs[0].value_len));
  Scratch scratch(2 * payload_size());
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  bool replaced = false;
  for (const Pair& pair : pairs) {
    // One change per pair: readers get in between.
    Writing writing(sequence_word());
    auto put = put_held(*turn, pair, scratch.data(), host);
    if (!put) return err(put.error());
    replaced = put.value();
  }
  return replaced;
}

Result<bool, LruError> RawLruCache::put(const uint8_t* key, size_t key_len, const uint8_t* value, size_t value_len,
                                        WaitHost* host) {
  const Pair pair{key, key_len, value, value_len};
  return put_each(std::span<const Pair>(&pair, 1), host);
}

Status<LruError> RawLruCache::put_many(std::span<const Pair> pairs, WaitHost* host) {
  auto done = put_each(pairs, host);
  if (!done) return err(done.error());
  return ok_unit;
}

Result<bool, LruError> RawLruCache::touch_held(const Held& held, const uint8_t* key, WaitHost* host) {
  auto place = place_of(key, host);
  if (!place) return err(place.error());
  if (!*place) return false;
  const uint32_t c = **place;
  Scratch payload(payload_size());
  Status<LinkedListError> removed = err(kInvalidHandle);
  if (names_node(c)) removed = list_.remove(held, c, payload.data());
  if (!removed) {
    if (removed.error() != kInvalidHandle) return err(LruError(removed.error()));
    // The entry names no linked node: it is stale, and goes.
    auto taken = take_place(key, host);
    if (!taken) return err(taken.error());
    return false;
  }
  if (std::memcmp(payload.data(), key, key_size_) == 0) {
    auto pushed = push_front_entry(held, payload.data(), c, host);
    if (!pushed) {
      (void)take_place(key, host);
      return err(pushed.error());
    }
    return true;
  }
  // The entry named another key's node: that node goes back, as the least
  // recently used, and this key's stale entry goes.
  auto pushed = list_.push_back(held, payload.data(), payload_size());
  if (!pushed) return err(LruError(pushed.error()));
  auto taken = take_place(key, host);
  if (!taken) return err(taken.error());
  return false;
}

Result<bool, LruError> RawLruCache::touch(const uint8_t* key, size_t key_len, WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  Writing writing(sequence_word());
  return touch_held(*turn, key, host);
}

Result<bool, LruError> RawLruCache::remove(const uint8_t* key, size_t key_len, uint8_t* value_out,
                                           WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  Writing writing(sequence_word());
  auto place = take_place(key, host);
  if (!place) return err(place.error());
  if (!*place || !names_node(**place)) return false;
  const uint32_t c = **place;
  Scratch payload(payload_size());
  auto removed = list_.remove(*turn, c, payload.data());
  if (!removed) {
    if (removed.error() == kInvalidHandle) return false;  // a stale entry, gone now
    return err(LruError(removed.error()));
  }
  if (std::memcmp(payload.data(), key, key_size_) == 0) {
    if (value_out != nullptr) std::memcpy(value_out, payload.data() + key_size_, value_size_);
    return true;
  }
  auto pushed = list_.push_back(*turn, payload.data(), payload_size());
  if (!pushed) return err(LruError(pushed.error()));
  return false;
}

Result<bool, LruError> RawLruCache::evict_lru(uint8_t* key_out, uint8_t* value_out, WaitHost* host) {
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  Writing writing(sequence_word());
  Scratch payload(payload_size());
  auto evicted = evict_held(*turn, payload.data(), host);
  if (!evicted) return err(evicted.error());
  if (!evicted.value()) return false;
  if (key_out != nullptr) std::memcpy(key_out, payload.data(), key_size_);
  if (value_out != nullptr) std::memcpy(value_out, payload.data() + key_size_, value_size_);
  return true;
}

}  // namespace qz
