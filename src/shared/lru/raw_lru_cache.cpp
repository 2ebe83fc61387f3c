#include "shared/lru/raw_lru_cache.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "core/memory_orders.h"
#include "core/thread_sanitizer.h"
#include "platform/platform.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/look_first.h"

namespace qz {

namespace {

const LruError kListMismatch{RegionError(RegionError::LayoutMismatch)};
const LruError kMapMismatch{HashMapError(HashMapError::LayoutMismatch)};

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

// The fences that order the sequence word around the node copies. The
// thread sanitizer does not model fences (and refuses them); under it the
// copies carry the ordering themselves: release stores, acquire loads.
inline void writer_fence() noexcept {
#if !QZ_THREAD_SANITIZER
  std::atomic_thread_fence(kRelease);
#endif
}

inline void reader_fence() noexcept {
#if !QZ_THREAD_SANITIZER
  std::atomic_thread_fence(kAcquire);
#endif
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
    // A reader that sees any store of this change also sees the odd mark.
    writer_fence();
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

std::optional<Refusal> RawLruCache::refuse_arguments(uint64_t capacity, uint64_t key_size, uint64_t value_size) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  if (key_size == 0 || key_size > kMaxKeySize) return Refusal::value("key_size must be 1 to 44");
  if (value_size == 0) return Refusal::value("value_size must be at least one byte");
  if (!map_slots(capacity))
    return Refusal::value("capacity must be at most " + std::to_string(hash_map::kMaxSlots / kMapSlotsPerEntry));
  const uint64_t slot_size = value_size > 0xFFFFFFFFull ? 0 : (key_size + value_size + 7) / 8 * 8 + 8;
  if (slot_size == 0 || !SharedRegion::geometry(capacity + 2, {slot_size, kListAlignment, kListTag}))
    return Refusal::value("key_size + value_size and the links of an entry must fit in 32 bits");
  return std::nullopt;
}

template <bool kCreate>
Result<RawLruCache, LruError> RawLruCache::make(std::string_view given, uint64_t capacity, uint64_t key_size,
                                                uint64_t value_size, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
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
  const std::string list_path = file_name(path, kListSuffix);
  const auto key_width = static_cast<uint32_t>(key_size);
  auto open_map = [&] {
    return RawHashMap::open(map_path, *slots, key_width, kPlaceWidth, wait_bound_ns, hash_map::Use::LruKeys);
  };
  auto open_list = [&] { return SharedList::open(list_path, list_slots, layout, wait_bound_ns); };
  if constexpr (kCreate) {
    // Whatever stands at either name must be the cache's, before a file is made.
    if (auto refused = refusal_at(map_path, open_map)) return err(LruError(*refused));
    if (auto refused = refusal_at(list_path, open_list)) return err(LruError(*refused));
  }

  auto map = kCreate ? looked_at_again(map_path,
                                       RawHashMap::create_or_attach(map_path, *slots, key_width, kPlaceWidth,
                                                                    wait_bound_ns, hash_map::Use::LruKeys),
                                       open_map)
                     : open_map();
  if (!map) return err(LruError(map.error()));

  auto list = kCreate ? looked_at_again(list_path,
                                        SharedList::create_or_attach(list_path, list_slots, layout, wait_bound_ns),
                                        open_list)
                      : open_list();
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

// The look-up of the key's place and the node's copy between two equal even
// readings of the sequence, again while a writer went by.
template <class Copy>
Result<bool, LruError> RawLruCache::stable_read(const uint8_t* key, WaitHost* host, Copy&& copy) {
  std::atomic_ref<uint32_t> seq = shared_word(*sequence_word());
  Patience patience(host, bound_ns_);
  uint32_t waited_on = 0;  // the odd value the wait is on; 0 none
  uint64_t next_rescue = 0;
  for (;;) {
    // Acquire: a writer's whole change is visible once its even value is.
    const uint32_t first = seq.load(kAcquire);
    if ((first & 1) == 0) {
      auto place = place_of(key, host);
      if (!place) return err(place.error());
      const uint32_t c = *place ? **place : 0;
      const bool found = names_node(c) && linked(c) && copy(node(c));
      // The copy's loads are done before the word is read again.
      reader_fence();
      if (seq.load(kRelaxed) == first) return found;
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
// `value_out` is not null).
Result<bool, LruError> RawLruCache::find(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  return stable_read(key, host, [&](const uint8_t* at) {
    uint8_t seen[kMaxKeySize];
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

// A node's payload is written only by a push, while the slot is off the
// forward chain, so a writer killed mid-copy leaves the torn slot to the
// list's repair, never to a reader. The sequence is odd around every push,
// around the unlink of a node whose key stays present (a put of a present
// key pushes the new value first and takes the old node out after the map
// names the new one), and around an unlink and push back done as one
// change, so a reader never copies a payload half written nor finds a
// present key's node given back. A node moved to the front stays linked
// in its slot; map steps run with the sequence even.

bool RawLruCache::holds_key(uint32_t place, const uint8_t* key) const noexcept {
  // The lock holder is the only writer of node payloads: a plain compare.
  return names_node(place) && linked(place) && std::memcmp(node(place), key, key_size_) == 0;
}

// A linked node whose neighbours' links do not name it back is damage met
// while splicing, whatever the list calls it for a caller's index.
Status<LruError> RawLruCache::unlink_node(const Held& held, uint32_t place, uint8_t* scratch) {
  auto removed = list_.remove(held, place, scratch);
  if (removed) return ok_unit;
  if (removed.error() == LinkedListError(LinkedListError::InvalidHandle)) {
    return err(LruError(RegionError(RegionError::InvalidPtr)));
  }
  return err(LruError(removed.error()));
}

Status<LruError> RawLruCache::push_entry(const Held& held, const uint8_t* payload, uint8_t* scratch,
                                         WaitHost* host) {
  uint32_t d = 0;
  {
    Writing writing(sequence_word());
    auto pushed = list_.push_front(held, payload, payload_size());
    if (!pushed) return err(LruError(pushed.error()));
    d = pushed.value();
  }
  auto set = set_place(payload, d, host);
  if (!set) {
    // No slot may stay taken that no entry names.
    Writing writing(sequence_word());
    (void)list_.remove(held, d, scratch);
    return err(set.error());
  }
  return ok_unit;
}

Status<LruError> RawLruCache::to_front(const Held& held, uint32_t place) {
  auto moved = list_.move_to_front(held, place);
  if (moved) return ok_unit;
  // The node is linked (its key was just checked): links that disagree
  // with its neighbours' are damage met while splicing.
  if (moved.error() == LinkedListError(LinkedListError::InvalidHandle)) {
    return err(LruError(RegionError(RegionError::InvalidPtr)));
  }
  return err(LruError(moved.error()));
}

Status<LruError> RawLruCache::to_back(const Held& held, uint32_t place, uint8_t* scratch) {
  Writing writing(sequence_word());
  auto removed = unlink_node(held, place, scratch);
  if (!removed) return err(removed.error());
  auto pushed = list_.push_back(held, scratch, payload_size());
  if (!pushed) return err(LruError(pushed.error()));
  return ok_unit;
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
  if (*place && holds_key(**place, key)) {
    // A new node for the new value, the map pointed at it, then the old
    // node out: a slot spare beyond a full cache's nodes takes the push.
    auto pushed = push_entry(held, payload, old, host);
    if (!pushed) return err(pushed.error());
    Writing writing(sequence_word());
    auto removed = unlink_node(held, **place, old);
    if (!removed) return err(removed.error());
    return true;
  }
  // A new key, or a stale entry: a node of another key that the entry named
  // stays where it is, and so does that key's own entry. Only a new key may
  // evict.
  if (!*place && map_.live_count(host) >= capacity_) {
    auto evicted = evict_held(held, old, host);
    if (!evicted) return err(evicted.error());
  }
  auto pushed = push_entry(held, payload, old, host);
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

Result<bool, LruError> RawLruCache::touch(const uint8_t* key, size_t key_len, WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  auto place = place_of(key, host);
  if (!place) return err(place.error());
  if (!*place) return false;
  const uint32_t c = **place;
  if (holds_key(c, key)) {
    auto moved = to_front(*turn, c);
    if (!moved) return err(moved.error());
    return true;
  }
  // The entry is stale. A linked node of another key that it named goes
  // back, as the least recently used; the entry goes.
  if (names_node(c) && linked(c)) {
    Scratch payload(payload_size());
    auto moved = to_back(*turn, c, payload.data());
    if (!moved) return err(moved.error());
  }
  auto taken = take_place(key, host);
  if (!taken) return err(taken.error());
  return false;
}

Result<bool, LruError> RawLruCache::remove(const uint8_t* key, size_t key_len, uint8_t* value_out,
                                           WaitHost* host) {
  if (key_len != key_size_) return err(LruError::wrong_size(key_size_, key_len));
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  auto place = take_place(key, host);
  if (!place) return err(place.error());
  if (!*place) return false;
  const uint32_t c = **place;
  Scratch payload(payload_size());
  if (holds_key(c, key)) {
    // The entry is gone first: readers answer absent from here on.
    auto removed = unlink_node(*turn, c, payload.data());
    if (!removed) return err(removed.error());
    if (value_out != nullptr) std::memcpy(value_out, payload.data() + key_size_, value_size_);
    return true;
  }
  if (names_node(c) && linked(c)) {
    auto moved = to_back(*turn, c, payload.data());
    if (!moved) return err(moved.error());
  }
  return false;
}

Result<bool, LruError> RawLruCache::evict_lru(uint8_t* key_out, uint8_t* value_out, WaitHost* host) {
  auto turn = writer_turn(host);
  if (!turn) return err(turn.error());
  Scratch payload(payload_size());
  auto evicted = evict_held(*turn, payload.data(), host);
  if (!evicted) return err(evicted.error());
  if (!evicted.value()) return false;
  if (key_out != nullptr) std::memcpy(key_out, payload.data(), key_size_);
  if (value_out != nullptr) std::memcpy(value_out, payload.data() + key_size_, value_size_);
  return true;
}

}  // namespace qz
