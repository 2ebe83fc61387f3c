// The LRU cache: a least-recently-used cache of fixed-width byte keys and
// values in two files every process maps at once.
//
//   path + ".lrumap.bin"   a hash-map file (key width key_size, value width 4)
//                          from each key to the place of its node: the slot
//                          index in the list file, a little-endian u32;
//                          max(32, 8 × capacity) slots; its use the cache's
//                          keys (hash_map::Use::LruKeys)
//   path + ".lrulist.bin"  a shared list of capacity + 2 slots (the anchor,
//                          a full cache's nodes and one spare), element size
//                          P = key_size + value_size, alignment 8, user tag
//                          "LRUCACHE"; slot size round_up(P, 8) + 8
//
// Node (one list slot): the key, then the value, then (at round_up(P, 4))
// the next and previous links. Slot 0 is the anchor: its next link names the
// front (most recently used), its previous link the back (least recently
// used), 0 when the list is empty; its payload holds the list's lock word.
//
// Invariant, kept by one writer at a time: every entry has exactly one node
// in the list and one map entry whose value is that node's place.
//
// Writers (put, its eviction, touch, remove) take turns under the list's
// lock and run whole under it, map steps included. A node's payload is
// written only while its slot is off the list (a put of a present key
// pushes a new node, points the map at it, then unlinks the old one; a
// touch moves the node to the front in its slot). A writer holds the
// cache's sequence word (the list file's header bytes 48–51, which the pool
// leaves zero) odd around each push and around each unlink of a node whose
// key stays present. Readers (get, membership) take no lock: they look the
// key up in the map and copy its node between two equal even readings of
// the sequence word, so they never answer a value half written nor miss a
// present key, and retry (a bounded wait) while a writer is inside.
//
// A writer that died holding the lock is taken over by the next one: the
// list repairs its links and gives back slots no node names, then the cache
// drops nodes whose key's map entry names another place and map entries
// whose place does not hold their key's linked node. A reader that waits on
// an odd sequence whose writer died takes the lock over itself, so the same
// mend runs, and the sequence goes even again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/hash_map/raw_hash_map.h"
#include "core/refusal.h"
#include "shared/lru/errors.h"
#include "shared/regions/shared_list.h"
#include "shared/services/patience.h"

namespace qz {

class RawLruCache {
 public:
  static constexpr uint64_t kMaxKeySize = 44;  // a 4-byte place beside it fills a map slot's 48 bytes
  static constexpr uint64_t kMinMapSlots = 32;
  static constexpr uint64_t kMapSlotsPerEntry = 8;
  static constexpr uint32_t kPlaceWidth = 4;
  static constexpr uint64_t kListTag = 0x4C52554341434845;  // "LRUCACHE"
  static constexpr uint64_t kListAlignment = 8;
  // The list file's header bytes that hold the cache's sequence word.
  static constexpr uint64_t kSequenceOffset = 48;
  static constexpr std::string_view kMapSuffix = ".lrumap.bin";
  static constexpr std::string_view kListSuffix = ".lrulist.bin";

  // One pair of put_many.
  struct Pair {
    const uint8_t* key = nullptr;
    size_t key_len = 0;
    const uint8_t* value = nullptr;
    size_t value_len = 0;
  };

  // The checks below that need no file, as bad arguments (ValueError), for
  // the constructor and open to raise first.
  static std::optional<Refusal> refuse_arguments(uint64_t capacity, uint64_t key_size, uint64_t value_size);
  // Creates both files or attaches to them, in this order: key_size or
  // value_size 0 (WrongSize { expected: 1, found: 0 }); key_size above 44
  // (Map(PayloadTooLarge)); a map slot count past the format's u32
  // (Map(LayoutMismatch)) and a list geometry no file can hold
  // (List(Region(LayoutMismatch))), both before any file is touched; the map
  // file (Map(LayoutMismatch) for another key width or slot count, a map of
  // another use, or a short file); the list file (List(Region(LayoutMismatch))
  // for another geometry or a short file). Whatever stands at either name is
  // looked at first (services/look_first.h), so a refusal there makes
  // nothing. The list's builder takes the anchor before the file is
  // published. `capacity` 0 is ZeroCapacity (the binding refuses it first).
  // `wait_bound_ns` bounds every wait behind another writer or a map slot's
  // holder.
  static Result<RawLruCache, LruError> create_or_attach(std::string_view path, uint64_t capacity,
                                                        uint64_t key_size, uint64_t value_size,
                                                        uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches only, with the same checks: a missing file is
  // Map(IoError(NotFound)) or List(Region(IoError(NotFound))), a list with no
  // slot in use List(Region(LayoutMismatch)).
  static Result<RawLruCache, LruError> open(std::string_view path, uint64_t capacity, uint64_t key_size,
                                            uint64_t value_size, uint64_t wait_bound_ns = default_wait_bound_ns());

  RawLruCache(RawLruCache&&) noexcept = default;
  RawLruCache& operator=(RawLruCache&&) noexcept = default;

  // ---- readers: no lock; `host` is told before a wait sleeps

  // Found: the value copied into `value_out` (value_size bytes). Never
  // reorders.
  Result<bool, LruError> get(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host);
  Result<bool, LruError> contains(const uint8_t* key, size_t key_len, WaitHost* host);
  // The number of entries: the map's live count (equal to the list's nodes
  // while the invariant holds), read without walking anything.
  uint64_t entries(WaitHost* host);

  // ---- writers: under the list's lock

  // True: the key was present and its value replaced. A new key on a full
  // cache evicts the least recently used entry first; a present key never
  // evicts. Either way the key's node ends at the front.
  Result<bool, LruError> put(const uint8_t* key, size_t key_len, const uint8_t* value, size_t value_len,
                             WaitHost* host);
  // Every pair in order under one turn of the lock; the pairs before a
  // failing one stay put.
  Status<LruError> put_many(std::span<const Pair> pairs, WaitHost* host);
  // True: the key was present and its node moved to the front.
  Result<bool, LruError> touch(const uint8_t* key, size_t key_len, WaitHost* host);
  // Found: the value it held copied into `value_out`.
  Result<bool, LruError> remove(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host);
  // Takes the least recently used entry out: found, with its key and value
  // copied out (either buffer may be null); false on an empty cache.
  Result<bool, LruError> evict_lru(uint8_t* key_out, uint8_t* value_out, WaitHost* host);

  // ---- shape

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t key_size() const noexcept { return key_size_; }
  uint64_t value_size() const noexcept { return value_size_; }
  uint64_t payload_size() const noexcept { return key_size_ + value_size_; }
  uint64_t wait_bound_ns() const noexcept { return bound_ns_; }

  // The two files, for checks that look under the cache.
  RawHashMap& map() noexcept { return map_; }
  SharedList& list() noexcept { return list_; }
  const SharedList& list() const noexcept { return list_; }
  // The sequence word as it is (acquire).
  uint32_t sequence() const noexcept;

  // Map slots for a capacity: max(32, 8 × capacity); nothing past the
  // format's u32 count.
  static std::optional<uint64_t> map_slots(uint64_t capacity) noexcept;

 private:
  class Writing;
  using Held = SharedList::Held;

  RawLruCache(RawHashMap&& map, SharedList&& list, uint64_t capacity, uint64_t key_size, uint64_t value_size,
              uint64_t bound_ns) noexcept;

  template <bool kCreate>
  static Result<RawLruCache, LruError> make(std::string_view path, uint64_t capacity, uint64_t key_size,
                                            uint64_t value_size, uint64_t wait_bound_ns);

  uint32_t* sequence_word() const noexcept;
  bool names_node(uint64_t place) const noexcept { return place >= 1 && place < list_.capacity(); }
  bool linked(uint32_t place) const noexcept { return list_.next_of(place) != SharedList::kEnd; }
  const uint8_t* node(uint32_t place) const noexcept { return list_.region().slot_at(place); }

  // A turn of the writers' lock: a short spin, then (the host told) a
  // bounded wait. A lock taken from a dead holder is mended before it is
  // answered.
  Result<Held, LruError> writer_turn(WaitHost* host);
  // Looks `key`'s place up and runs a reader's `copy` of its node between
  // two equal even readings of the sequence word, waiting (bounded) while a
  // writer is inside.
  template <class Copy>
  Result<bool, LruError> stable_read(const uint8_t* key, WaitHost* host, Copy&& copy);
  // A reader that waited long on an odd sequence: takes the lock if it is
  // free or its holder died, and steps a sequence no writer holds to even.
  void rescue(WaitHost* host);
  Status<LruError> mend(const Held& held, WaitHost* host);

  Result<bool, LruError> find(const uint8_t* key, size_t key_len, uint8_t* value_out, WaitHost* host);

  // The map steps on a key's place.
  Result<std::optional<uint32_t>, LruError> map_place(const uint8_t* key, bool take, WaitHost* host);
  Result<std::optional<uint32_t>, LruError> place_of(const uint8_t* key, WaitHost* host);
  Status<LruError> set_place(const uint8_t* key, uint32_t place, WaitHost* host);
  Result<std::optional<uint32_t>, LruError> take_place(const uint8_t* key, WaitHost* host);

  // The writer steps, under `held`. `scratch`: a payload's room (two for
  // put_held).
  bool holds_key(uint32_t place, const uint8_t* key) const noexcept;
  Result<bool, LruError> put_held(const Held& held, const Pair& pair, uint8_t* scratch, WaitHost* host);
  // The pairs in order under one turn; answers whether the last replaced.
  Result<bool, LruError> put_each(std::span<const Pair> pairs, WaitHost* host);
  Result<bool, LruError> evict_held(const Held& held, uint8_t* payload_out, WaitHost* host);
  // Pushes `payload` at the front and points its key's map entry at the
  // node; a map step that fails takes the node out again.
  Status<LruError> push_entry(const Held& held, const uint8_t* payload, uint8_t* scratch, WaitHost* host);
  // Moves the linked node `place` to the front, in its slot.
  Status<LruError> to_front(const Held& held, uint32_t place);
  Status<LruError> unlink_node(const Held& held, uint32_t place, uint8_t* scratch);
  // Moves node `place` to the back, as one change.
  Status<LruError> to_back(const Held& held, uint32_t place, uint8_t* scratch);

  RawHashMap map_;
  SharedList list_;
  uint64_t capacity_ = 0;
  uint64_t key_size_ = 0;
  uint64_t value_size_ = 0;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
};

}  // namespace qz
