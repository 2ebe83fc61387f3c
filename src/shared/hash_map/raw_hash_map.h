// The hash-map file: an open-addressing map with linear probing whose whole
// state is one region file that any number of processes map at once. Keys
// and values are byte strings of widths fixed when the file is made (key
// width at least 1, key width + value width at most 48, so that an entry and
// its bookkeeping fit one 64-byte slot). There is no lock over the map.
//
// File layout (little-endian), 64 + 64 × n bytes:
//
//   header, 64 bytes
//     0  u32  tag                 0x4150484D "APHM", written last
//     4  u32  slot count n        fixed at creation (2 to 2^32 − 1)
//     8  u64  live count          slots holding an entry
//    16  u32  key width
//    20  u32  value width         0 allowed
//    24  u64  tombstone count     slots in state tombstone
//    32  u64  removal generation  +1 by every removal, read by inserts
//    40  u32  counts unsure       0 while the counts agree with the slots; set
//                                 by a takeover whose holder died between a
//                                 slot change and its count change
//    44  u32  count settler       pid lock of the one process recounting
//    48  u32  use                 what the map is for (hash_map::Use): a
//                                 HashMap's or KvMap's, an LRU cache's keys,
//                                 a universal set's map form; 0 in a file of
//                                 the previous release, which recorded none
//    52       zero
//
//   slot i at 64 + 64 × i, 64 bytes
//     0  u32  word                state in byte 0 (0 empty, 1 live, 2
//                                 tombstone); in bytes 1–3 the pid of the
//                                 process holding the slot, 0 when none
//     4  u32  sequence            even while no writer copies into the slot,
//                                 odd while one does; +2 per write
//     8  u64  hash                the key's FNV-1a hash, never 0 for a
//                                 published entry; 0 while a claimed slot is
//                                 filled, and in every empty slot and tombstone
//    16       key, then value     zero past them
//
// Holding a slot. A writer owns a slot by moving its word from holder 0 to
// its own pid, the state byte unchanged (or changed in the same swap, for a
// claim), and gives it back by storing holder 0. Only a holder changes the
// sequence word, the hash, the payload, or the state (the single exception:
// a claim swaps an unheld empty slot or tombstone straight to live under its
// own pid). No writer waits while it holds one slot, except clear and the
// recount, which hold every slot at once and take them in index order; so no
// wait ever closes a cycle.
//
// Waits are bounded (Patience): on a slot whose sequence is odd, or that is
// live with a hash still 0, or that an insert must pass while it is held. A
// holder that died (platform::process_alive says so) is taken over, with
// every other slot it still holds, in one pass over the map (a clear or a
// recount that died held all it had reached): a half-written entry (odd
// sequence, or no hash yet) becomes a tombstone, a whole one stays, the
// sequence is made even, and the counts are marked unsure and recounted. A
// live holder past the bound, or a condition no holder explains, ends the
// call with IoError(TimedOut).
//
// Clear holds every slot, turns each entry into a tombstone, then empties
// every slot: a clearer that dies half way leaves some keys taken out and
// the rest where their probes find them.
//
// Counts. Every change of a slot's state and the change of the count it
// implies happen while the slot is held, counts falling by compare-and-swap
// and never below 0; a count changes before the state a reader trusts
// (a hash published, a removal's odd sequence made even), so a holder that
// dies between the two leaves a slot that the key's next reader waits on and
// takes over. While no operation is under way the counts agree with the
// slot states; a takeover marks them unsure, and a recount (every slot held,
// states counted, counts stored) settles them.
//
// Removal. A remove whose slot is followed (on the probe order) by an empty
// slot leaves the slot empty, not a tombstone, and empties the tombstones
// just before it, holding the empty successor each time so that no insert
// can claim it meanwhile: tombstones do not pile up under churn. Every
// remove raises the removal generation first; an insert that sees it move
// between its start and its claim gives the claim up as a tombstone and
// starts again, and an insert never passes a held slot (it waits, then
// starts again), so no key lands behind a slot that is being emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/hash_map/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/sketch_hash.h"
#include "shared/services/tag_registry.h"

namespace qz {

struct SharedHashMapHeader {
  uint32_t tag;
  uint32_t slot_count;
  uint64_t live;
  uint32_t key_width;
  uint32_t value_width;
  uint64_t tombstones;
  uint64_t removal_generation;
  uint32_t counts_unsure;
  uint32_t count_settler;
  uint32_t use;
  uint8_t zero[12];
};
static_assert(sizeof(SharedHashMapHeader) == 64);
static_assert(offsetof(SharedHashMapHeader, slot_count) == 4);
static_assert(offsetof(SharedHashMapHeader, live) == 8);
static_assert(offsetof(SharedHashMapHeader, key_width) == 16);
static_assert(offsetof(SharedHashMapHeader, value_width) == 20);
static_assert(offsetof(SharedHashMapHeader, tombstones) == 24);
static_assert(offsetof(SharedHashMapHeader, removal_generation) == 32);
static_assert(offsetof(SharedHashMapHeader, counts_unsure) == 40);
static_assert(offsetof(SharedHashMapHeader, count_settler) == 44);
static_assert(offsetof(SharedHashMapHeader, use) == 48);

struct HashMapSlot {
  uint32_t word;
  uint32_t sequence;
  uint64_t hash;
  uint8_t payload[48];
};
static_assert(sizeof(HashMapSlot) == 64);
static_assert(offsetof(HashMapSlot, sequence) == 4);
static_assert(offsetof(HashMapSlot, hash) == 8);
static_assert(offsetof(HashMapSlot, payload) == 16);

namespace hash_map_testing {
// Called in the clearing thread after each slot clear holds and after each
// store it makes to a slot: a test stops or kills a clearer there. Null:
// none.
void set_clear_hook(void (*hook)()) noexcept;
}  // namespace hash_map_testing

namespace hash_map {

inline constexpr uint32_t kTag = 0x4150484D;  // "APHM"
inline constexpr uint64_t kPayloadBytes = 48;
inline constexpr uint64_t kMaxSlots = 0xFFFFFFFFull;

// What a map file is for, recorded in its header when it is built, so that
// one structure's map is never taken for another's file of the same widths
// and slot count: a map is attached only for its own use, or for any use
// when it records none (a file of the previous release, which each kind
// that could have made it still opens).
enum class Use : uint32_t {
  Unrecorded = 0,
  Plain = 0x484D4150,    // "HMAP": a HashMap's, or a KvMap's (the same file as a HashMap of widths 8 and 8)
  LruKeys = 0x4C52554B,  // "LRUK": an LruCache's key map
  SetForm = 0x554E4956,  // "UNIV": a universal set's map form
};

// FNV-1a over the key's bytes; 0 (the mark of a slot being filled) becomes 1.
constexpr uint64_t key_hash(const uint8_t* key, size_t n) noexcept {
  uint64_t h = sketch::kFnvOffset;
  for (size_t i = 0; i < n; ++i) h = (h ^ key[i]) * sketch::kFnvPrime;
  return h == 0 ? 1 : h;
}

// 64 + 64 × slots.
constexpr uint64_t file_length(uint64_t slots) noexcept { return 64 + 64 * slots; }

// Key width at least 1, key width + value width at most 48.
constexpr bool widths_fit(uint64_t key_width, uint64_t value_width) noexcept {
  return key_width >= 1 && key_width <= kPayloadBytes && value_width <= kPayloadBytes &&
         key_width + value_width <= kPayloadBytes;
}

// ValueError "assertion failed: capacity >= 2" below 2 slots, OverflowError
// "number too large to fit in target type" past the u32 slot count.
std::optional<Refusal> refuse_slot_count(uint64_t slots);
// ValueError "assertion failed: key_size >= 1 && key_size + value_size <= 48"
// for widths the format cannot hold.
std::optional<Refusal> refuse_widths(uint64_t key_width, uint64_t value_width);

}  // namespace hash_map

class RawHashMap {
 public:
  // Sealed: the map is sealed (below) and took nothing.
  enum class Put : uint8_t { Inserted, Updated, Sealed };

  // The top bit of the removal generation seals the map: every insert that
  // starts afterward answers Sealed, and one that started before either
  // fills its claim before the seal or gives the claim up (the generation
  // moved) and then finds the seal. The universal set seals the backing it
  // moves away from.
  static constexpr uint64_t kSealBit = uint64_t{1} << 63;
  // Sequentially consistent with the inserts' readings of the generation.
  void seal() noexcept;
  // Opens it again (a move that gave up, or whose mover died first).
  void unseal() noexcept;
  bool sealed() const noexcept;
  // sealed(), by a read-modify-write of the generation: after the stores
  // this thread made before it (a clear's), against a seal and the reads its
  // sealer makes afterward. Either this answers true, or that sealer's reads
  // see those stores.
  bool sealed_after_stores() noexcept;

  // The answer of compare_exchange: whether `new` went in; the value found
  // is in the caller's buffer.
  struct Exchanged {
    bool swapped = false;
  };

  // Create or attach at `path` (the caller has checked the slot count and
  // the widths; this answers LayoutMismatch or PayloadTooLarge for ones it
  // cannot hold). `wait_bound_ns` bounds every wait behind another holder.
  // `use` is what a build records and an attach asks for (hash_map::Use);
  // a file made for another use is LayoutMismatch.
  static Result<RawHashMap, HashMapError> create_or_attach(std::string_view path, uint64_t slots,
                                                           uint32_t key_width, uint32_t value_width,
                                                           uint64_t wait_bound_ns = kDefaultWaitBoundNs,
                                                           hash_map::Use use = hash_map::Use::Plain);
  // Attach only: a missing file is IoError(NotFound), a shorter one
  // LayoutMismatch; a longer one is mapped over its first 64 + 64 × slots
  // bytes.
  static Result<RawHashMap, HashMapError> open(std::string_view path, uint64_t slots, uint32_t key_width,
                                               uint32_t value_width, uint64_t wait_bound_ns = kDefaultWaitBoundNs,
                                               hash_map::Use use = hash_map::Use::Plain);
  // Checks the header of a mapped file against the request, its use
  // included (`or_unrecorded`: a file that records none too); on a mismatch
  // gives the mapping back and answers LayoutMismatch.
  static Result<RawHashMap, HashMapError> attach_check(RegionFile&& file, uint64_t slots, uint32_t key_width,
                                                       uint32_t value_width, uint64_t wait_bound_ns,
                                                       hash_map::Use use = hash_map::Use::Plain,
                                                       bool or_unrecorded = true);

  RawHashMap(RawHashMap&&) noexcept = default;
  RawHashMap& operator=(RawHashMap&&) noexcept = default;

  // Found: the value copied into out[0, value width). PayloadTooLarge for a
  // key of another width or a shorter `out`.
  Result<bool, HashMapError> get(const uint8_t* key, size_t key_len, uint8_t* out, size_t out_len,
                                 WaitHost* host) noexcept;
  // `count` keys of the key width, one after another: found[i] is 1 when
  // key i was found, its value then at values + i × value width. The home
  // slots of the keys ahead are prefetched while one is looked up. Stops at
  // the first error.
  Status<HashMapError> get_many(const uint8_t* keys, size_t count, uint8_t* values, uint8_t* found,
                                WaitHost* host) noexcept;
  Result<bool, HashMapError> contains(const uint8_t* key, size_t key_len, WaitHost* host) noexcept;
  // The caller gives a key and a value of the map's widths. Updated copies
  // the value replaced into `old` (value width bytes) when it is not null.
  // Full when neither an empty slot nor a tombstone lies on the key's probe.
  Result<Put, HashMapError> insert(const uint8_t* key, const uint8_t* value, uint8_t* old,
                                   WaitHost* host) noexcept;
  // Removed: the value copied into out.
  Result<bool, HashMapError> remove(const uint8_t* key, size_t key_len, uint8_t* out, size_t out_len,
                                    WaitHost* host) noexcept;
  // The value found goes into out; KeyAbsent for a key without an entry.
  Result<Exchanged, HashMapError> compare_exchange(const uint8_t* key, size_t key_len, const uint8_t* expected,
                                                   size_t expected_len, const uint8_t* desired,
                                                   size_t desired_len, uint8_t* out, size_t out_len,
                                                   WaitHost* host) noexcept;
  // Empties every slot and zeroes both counts, holding every slot at once:
  // no entry from before the clear survives it. The removal generation
  // keeps its value. A clear that times out takes no key out; one whose
  // process dies part way has taken some keys out, and every key left is
  // found as before.
  Status<HashMapError> clear(WaitHost* host) noexcept;

  // Every live key in slot order, key width bytes each, one after another;
  // each copied as a reader. A slot claimed and not yet filled is passed
  // over, or, with `wait_for_claims`, waited for (its holder may be an
  // insert that went in before a seal).
  Result<std::vector<uint8_t>, HashMapError> collect_keys(WaitHost* host, bool wait_for_claims = false) noexcept;

  // The counts (acquire loads), recounted first when a takeover left them
  // unsure and no other process is recounting.
  uint64_t live_count(WaitHost* host) noexcept;
  uint64_t tombstone_count(WaitHost* host) noexcept;
  // The words as they are, no recount.
  uint64_t live_word() const noexcept;
  uint64_t tombstone_word() const noexcept;
  uint64_t removal_generation() const noexcept;

  uint64_t slot_count() const noexcept { return n_; }
  uint32_t key_width() const noexcept { return key_width_; }
  uint32_t value_width() const noexcept { return value_width_; }
  uint64_t wait_bound_ns() const noexcept { return bound_ns_; }
  uint8_t* base() const noexcept { return file_.base(); }
  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  struct Op;
  enum class Seen : uint8_t { Changed, TimedOut };
  enum class Found : uint8_t { Absent, Locked, Error };

  RawHashMap(RegionFile&& file, uint32_t slots, uint32_t key_width, uint32_t value_width, uint64_t bound_ns);

  SharedHashMapHeader* header() const noexcept { return reinterpret_cast<SharedHashMapHeader*>(file_.base()); }
  HashMapSlot* slot(uint64_t i) const noexcept { return slots_ + i; }
  uint64_t home(uint64_t h) const noexcept { return pow2_ ? (h & mask_) : (h % n_); }
  uint64_t after(uint64_t i) const noexcept { return i + 1 == n_ ? 0 : i + 1; }
  uint64_t before(uint64_t i) const noexcept { return i == 0 ? n_ - 1 : i - 1; }

  template <class Blocked>
  Seen await(HashMapSlot* s, Op& op, Blocked&& blocked) noexcept;
  bool take_over(HashMapSlot* s, uint32_t seen, bool mark_unsure) noexcept;
  void take_back_all(uint32_t holder, Op& op) noexcept;
  void settle_counts(Op& op) noexcept;
  Status<HashMapError> hold_all(Op& op) noexcept;
  void give_back_all(uint64_t upto) noexcept;
  void finish(Op& op) noexcept;

  Result<bool, HashMapError> lookup(const uint8_t* key, uint64_t h, uint8_t* out, bool want_value, Op& op) noexcept;
  Result<std::optional<uint64_t>, HashMapError> hold_entry(const uint8_t* key, uint64_t h, uint8_t* scratch,
                                                           Op& op) noexcept;
  void fill(HashMapSlot* s, const uint8_t* key, const uint8_t* value) noexcept;
  void empty_after_removal(uint64_t i) noexcept;

  RegionFile file_;
  HashMapSlot* slots_ = nullptr;
  uint64_t n_ = 0;
  uint64_t mask_ = 0;
  bool pow2_ = false;
  uint32_t key_width_ = 0;
  uint32_t value_width_ = 0;
  uint32_t words_ = 0;  // payload words a key and its value cover
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
  std::unique_ptr<sidecar::Observable> observable_;
};

// The hash-map file's header kind on the create-or-attach road.
struct HashMapFileKind {
  using Handle = RawHashMap;
  using Error = HashMapError;
  static constexpr bool kWarm = true;

  uint64_t slots = 2;
  uint32_t key_width = 1;
  uint32_t value_width = 0;
  uint64_t wait_bound_ns = kDefaultWaitBoundNs;
  // When not empty: a failure of the road other than a short file writes
  // the "quenzal-cxc: the region at ..." line naming this path.
  std::string_view report_path = {};
  // What the map is for: written at build, asked for at attach; a file that
  // records no use is taken too, unless `or_unrecorded` is false.
  hash_map::Use use = hash_map::Use::Plain;
  bool or_unrecorded = true;

  RegionTag tag() const noexcept { return registered_tag(hash_map::kTag).region_tag(); }
  uint64_t size() const noexcept { return hash_map::file_length(slots); }
  std::optional<HashMapError> refuse() const noexcept;
  // A short file is LayoutMismatch, every other failure IoError(kind).
  HashMapError from_io_failure(const IoFailure& failure) const;
  void init(uint8_t* base) const noexcept;
  Result<RawHashMap, HashMapError> check(RegionFile&& rf) const;
};

}  // namespace qz
