// Inside the B-tree engine: the node pool of one mapping, its word accesses,
// and the key probes that compare a sought key with the keys of a node.
//
// Every access to node bytes is an atomic one (readers race the writer):
// loads and stores of 8-byte words where the shared side is 8-aligned, of
// single bytes elsewhere, with the seqlock payload orders. Every store of a
// writer then calls the test hook, when a test set one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "shared/broadcast/seqlock.h"
#include "shared/btree/tree.h"
#include "shared/services/store_hook.h"

namespace qz::btree::detail {

extern StoreHook g_store_hook;

// After each store of a writer.
inline void stored() noexcept { g_store_hook.stored(); }

template <class T>
inline std::atomic_ref<T> at_word(const uint8_t* p) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(p)));
}

inline uint64_t load_u64(const uint8_t* p) noexcept { return at_word<uint64_t>(p).load(seqlock::kPayloadLoad); }
inline uint8_t load_u8(const uint8_t* p) noexcept { return at_word<uint8_t>(p).load(seqlock::kPayloadLoad); }
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
  at_word<uint64_t>(p).store(v, seqlock::kPayloadStore);
  stored();
}
inline void store_u8(uint8_t* p, uint8_t v) noexcept {
  at_word<uint8_t>(p).store(v, seqlock::kPayloadStore);
  stored();
}

inline bool aligned8(const uint8_t* p) noexcept { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// Shared bytes out to private memory.
inline void copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept {
  uint64_t i = 0;
  for (; i < n && !aligned8(shared + i); ++i) out[i] = load_u8(shared + i);
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = load_u64(shared + i);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = load_u8(shared + i);
}

// Private bytes into shared memory.
inline void copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  uint64_t i = 0;
  for (; i < n && !aligned8(shared + i); ++i) store_u8(shared + i, in[i]);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    store_u64(shared + i, w);
  }
  for (; i < n; ++i) store_u8(shared + i, in[i]);
}

// The units copy_in stores `in` through (single bytes up to the first 8-byte
// boundary of `shared`, words, trailing bytes): f(offset, width).
template <class F>
inline void each_unit(const uint8_t* shared, uint64_t n, F&& f) {
  uint64_t i = 0;
  for (; i < n && !aligned8(shared + i); ++i) f(i, 1);
  for (; i + 8 <= n; i += 8) f(i, 8);
  for (; i < n; ++i) f(i, 1);
}

inline bool unit_differs(const uint8_t* shared, const uint8_t* in, uint64_t at, uint64_t width) noexcept {
  if (width == 1) return load_u8(shared + at) != in[at];
  uint64_t w;
  std::memcpy(&w, in + at, 8);
  return load_u64(shared + at) != w;
}

// How many of copy_in's stores would change what `shared` holds.
inline uint64_t changed_units(const uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  uint64_t changed = 0;
  each_unit(shared, n, [&](uint64_t at, uint64_t width) { changed += unit_differs(shared, in, at, width) ? 1 : 0; });
  return changed;
}

// copy_in, storing only the units that change.
inline void copy_changes(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  each_unit(shared, n, [&](uint64_t at, uint64_t width) {
    if (!unit_differs(shared, in, at, width)) return;
    if (width == 1) {
      store_u8(shared + at, in[at]);
    } else {
      uint64_t w;
      std::memcpy(&w, in + at, 8);
      store_u64(shared + at, w);
    }
  });
}

// Shared to shared, the two sides not overlapping.
inline void copy_shared(uint8_t* dst, const uint8_t* src, uint64_t n) noexcept {
  uint64_t i = 0;
  if (((reinterpret_cast<uintptr_t>(dst) ^ reinterpret_cast<uintptr_t>(src)) & 7) == 0) {
    for (; i < n && !aligned8(dst + i); ++i) store_u8(dst + i, load_u8(src + i));
    for (; i + 8 <= n; i += 8) store_u64(dst + i, load_u64(src + i));
  }
  for (; i < n; ++i) store_u8(dst + i, load_u8(src + i));
}

// Shared bytes against private ones as unsigned bytes: <0, 0, >0.
inline int compare_bytes(const uint8_t* shared, const uint8_t* key, uint64_t n) noexcept {
  uint64_t i = 0;
  for (; i < n && !aligned8(shared + i); ++i) {
    const uint8_t a = load_u8(shared + i);
    if (a != key[i]) return a < key[i] ? -1 : 1;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t b;
    std::memcpy(&b, key + i, 8);
    const uint64_t a = __builtin_bswap64(load_u64(shared + i));
    b = __builtin_bswap64(b);
    if (a != b) return a < b ? -1 : 1;
  }
  for (; i < n; ++i) {
    const uint8_t a = load_u8(shared + i);
    if (a != key[i]) return a < key[i] ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------- probes
//
// A probe holds one sought key; cmp(slot) answers how the key stored at the
// (shared) slot compares with it: <0 below, 0 equal, >0 above.

// BTREEMAP: a little-endian u64, compared as an integer.
struct U64Probe {
  uint64_t key;
  U64Probe(const uint8_t* k, uint64_t) noexcept { std::memcpy(&key, k, 8); }
  int cmp(const uint8_t* slot) const noexcept {
    const uint64_t s = load_u64(slot);
    return (s > key) - (s < key);
  }
};

// 8-byte byte keys: one word, byte-swapped so integer order is byte order.
// Key slots of 8-byte keys are always 8-aligned (offset 8, stride 8).
struct Word8Probe {
  uint64_t key;
  Word8Probe(const uint8_t* k, uint64_t) noexcept {
    std::memcpy(&key, k, 8);
    key = __builtin_bswap64(key);
  }
  int cmp(const uint8_t* slot) const noexcept {
    const uint64_t s = __builtin_bswap64(load_u64(slot));
    return (s > key) - (s < key);
  }
};

// Byte keys of any width.
struct BytesProbe {
  const uint8_t* key;
  uint64_t size;
  BytesProbe(const uint8_t* k, uint64_t n) noexcept : key(k), size(n) {}
  int cmp(const uint8_t* slot) const noexcept { return compare_bytes(slot, key, size); }
};

// Calls f(probe) with the probe type of this tree's order and key width.
template <class F>
decltype(auto) with_probe(KeyOrder order, uint64_t key_size, const uint8_t* key, F&& f) {
  if (order == KeyOrder::U64) return f(U64Probe(key, key_size));
  if (key_size == 8) return f(Word8Probe(key, key_size));
  return f(BytesProbe(key, key_size));
}

// Two private keys in the tree's order.
inline int compare_private(KeyOrder order, const uint8_t* a, const uint8_t* b, uint64_t n) noexcept {
  if (order == KeyOrder::U64) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return (x > y) - (x < y);
  }
  const int c = std::memcmp(a, b, n);
  return (c > 0) - (c < 0);
}

// ---------------------------------------------------------------- the journal
//
// Bytes 3..5 of a node, zero in a new file and whenever no change of the
// node is under way, record the change a writer is making there, so that
// whoever mends after a writer that stopped inside knows what was half done
// and finishes or undoes it (tree.cpp, "mending"):
//
//   3 u8 change   4 u8 slot   5 u8 arg
//
// A writer stores the slot and the arg before the change, so a change that
// reads as set has its slot and arg; it moves the slot, or turns the change
// into the next one, with a single store each.
enum class Change : uint8_t {
  None = 0,
  // Pair `slot` is not whole (an entry shifted in or out is half copied):
  // its key and value go, with child slot + 1 (DropRight) or child slot
  // (DropLeft) of an internal node.
  DropRight = 1,
  DropLeft = 2,
  // The value of key `slot` is half rewritten: the key goes.
  Rewrite = 3,
  // A split's last step: child `slot`, whose upper half already lives in
  // its new sibling, keeps its first `arg` keys.
  Cut = 4,
  // Child `slot` takes in key `slot` and child slot + 1: once its count is
  // `arg`, pair `slot` goes (DropRight).
  Merge = 5,
  // Child `slot` borrows from its left sibling: it gains key slot − 1 at its
  // front (Give), key slot − 1 becomes the sibling's last (Take), the sibling
  // keeps `arg` keys (Cut).
  LeftGive = 6,
  LeftTake = 7,
  LeftCut = 8,
  // Child `slot` borrows from its right sibling: it gains key `slot` at its
  // end, key `slot` becomes the sibling's first, the sibling drops its first
  // pair until it holds `arg` keys.
  RightGive = 9,
  RightTake = 10,
  RightCut = 11,
  // An internal key being removed: its predecessor (or successor) is copied
  // over it (Copy), then taken out of child `slot` (or slot + 1) (Remove).
  PredCopy = 12,
  PredRemove = 13,
  SuccCopy = 14,
  SuccRemove = 15,
};
inline constexpr uint8_t kLastChange = 15;

// ---------------------------------------------------------------- the pool

struct Hit {
  bool found;
  uint32_t pos;  // the hit, or the child slot to descend into
};

// The nodes of one mapping. Indexes given to at() are below the capacity.
struct Pool {
  uint8_t* base;
  uint64_t capacity;
  NodeShape s;

  uint8_t* at(uint32_t i) const noexcept { return base + uint64_t{i} * s.node_size; }
  uint8_t* key(uint8_t* n, uint32_t j) const noexcept { return n + NodeShape::kKeyOffset + j * s.key_size; }
  uint8_t* value(uint8_t* n, uint32_t j) const noexcept { return n + s.value_offset + j * s.value_size; }
  uint8_t* child_at(uint8_t* n, uint32_t j) const noexcept { return n + s.child_offset + 4 * uint64_t{j}; }

  static uint16_t raw_count(const uint8_t* n) noexcept {
    return at_word<uint16_t>(n).load(seqlock::kPayloadLoad);
  }
  // Every reader of a count clamps it: a damaged count never sends a walk
  // outside its node.
  static uint32_t count(const uint8_t* n) noexcept { return std::min<uint32_t>(raw_count(n), kMaxKeys); }
  static uint8_t leaf_flag(const uint8_t* n) noexcept { return load_u8(n + 2); }
  static bool leaf(const uint8_t* n) noexcept { return leaf_flag(n) != 0; }
  uint32_t child(uint8_t* n, uint32_t j) const noexcept {
    return at_word<uint32_t>(child_at(n, j)).load(seqlock::kPayloadLoad);
  }
  bool inside(uint32_t i) const noexcept { return i < capacity; }

  template <class P>
  Hit search(uint8_t* n, uint32_t count, const P& probe) const noexcept {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const int c = probe.cmp(key(n, mid));
      if (c > 0) {
        hi = mid;
      } else if (c < 0) {
        lo = mid + 1;
      } else {
        return {true, mid};
      }
    }
    return {false, lo};
  }

  // ---- writer stores
  static void set_count(uint8_t* n, uint32_t c) noexcept {
    at_word<uint16_t>(n).store(static_cast<uint16_t>(c), seqlock::kPayloadStore);
    stored();
  }
  static void set_leaf(uint8_t* n, bool leaf) noexcept { store_u8(n + 2, leaf ? 1 : 0); }
  void set_child(uint8_t* n, uint32_t j, uint32_t idx) const noexcept {
    at_word<uint32_t>(child_at(n, j)).store(idx, seqlock::kPayloadStore);
    stored();
  }
  // A taken node: no entries, the leaf flag, every child slot empty, no
  // change recorded (a node given back may carry a stale one).
  void init_node(uint8_t* n, bool leaf) const noexcept {
    set_count(n, 0);
    set_leaf(n, leaf);
    end_change(n);
    for (uint32_t j = 0; j < kChildren; ++j) set_child(n, j, kNoNode);
  }

  // ---- the journal (above)
  static uint8_t change_byte(const uint8_t* n) noexcept { return load_u8(n + 3); }
  static Change change(const uint8_t* n) noexcept { return static_cast<Change>(change_byte(n)); }
  static uint32_t change_slot(const uint8_t* n) noexcept { return load_u8(n + 4); }
  static uint32_t change_arg(const uint8_t* n) noexcept { return load_u8(n + 5); }
  static void begin_change(uint8_t* n, Change c, uint32_t slot, uint32_t arg = 0) noexcept {
    store_u8(n + 4, static_cast<uint8_t>(slot));
    store_u8(n + 5, static_cast<uint8_t>(arg));
    store_u8(n + 3, static_cast<uint8_t>(c));
  }
  // A drop (which has no arg) begun where another change of the same slot
  // stands (a merge's, a rewrite's, an earlier drop's): the slot, then the
  // change, each store leaving a journal that reads whole.
  static void begin_drop(uint8_t* n, Change c, uint32_t slot) noexcept {
    store_u8(n + 4, static_cast<uint8_t>(slot));
    store_u8(n + 3, static_cast<uint8_t>(c));
  }
  static void move_change(uint8_t* n, uint32_t slot) noexcept { store_u8(n + 4, static_cast<uint8_t>(slot)); }
  static void next_change(uint8_t* n, Change c, uint32_t arg = 0) noexcept {
    store_u8(n + 5, static_cast<uint8_t>(arg));
    store_u8(n + 3, static_cast<uint8_t>(c));
  }
  static void end_change(uint8_t* n) noexcept { store_u8(n + 3, 0); }
  // An entry copied over another (a journal names the slot while it is half
  // copied).
  void copy_entry(uint8_t* dst, uint32_t dj, const uint8_t* src, uint32_t sj) const noexcept {
    copy_shared(key(dst, dj), key(const_cast<uint8_t*>(src), sj), s.key_size);
    copy_shared(value(dst, dj), value(const_cast<uint8_t*>(src), sj), s.value_size);
  }
  // A new entry from private bytes.
  void write_entry(uint8_t* n, uint32_t j, const uint8_t* k, const uint8_t* v) const noexcept {
    copy_in(value(n, j), v, s.value_size);
    copy_in(key(n, j), k, s.key_size);
  }
  // Whether two stored keys are the same bytes.
  bool same_key(uint8_t* a, uint32_t ai, uint8_t* b, uint32_t bi) const noexcept {
    const uint8_t* x = key(a, ai);
    const uint8_t* y = key(b, bi);
    for (uint64_t i = 0; i < s.key_size; ++i)
      if (load_u8(x + i) != load_u8(y + i)) return false;
    return true;
  }
};

}  // namespace qz::btree::detail
