// The B-tree engine: an ordered map of fixed-width keys to fixed-width values
// in one mapped file, shared by every process that maps it. Readers take no
// lock; writers take turns through a pid lock word in the header.
//
// One engine serves two file kinds, which differ only in their header tag,
// their key order and their attach check:
//
//   RAWBTREE  byte keys of 1 .. 2^32−1 bytes compared as unsigned bytes (the
//             order of memcmp), values of 0 .. 2^32−1 bytes, a user tag at 56
//             (BTreeMap)
//   BTREEMAP  8-byte keys read as little-endian u64 and compared as integers,
//             24-byte values, at 56 the file's use (the versioned maps: a
//             VersionedMap's tree or a LanedMap's lane; 0 when it records
//             none, as in a file of the previous release)
//
// File (all integers little-endian): a 64-byte header, then `capacity` nodes.
//
//   header  0 u64 tag          8 u32 root        12 u32 high-water
//          16 u64 capacity    24 u64 entries     32 u32 free head
//          36 u32 writer      40 u64 version     48 u32 key size
//          52 u32 value size  56 u64 user tag (RAWBTREE) / use (BTREEMAP)
//
//   node    0 u16 count (0..15)   2 u8 leaf (1) or internal (0)
//           3 u8 change   4 u8 slot   5 u8 arg (the journal, below: zero at
//           rest, as in a new file)   6 zero
//           8 keys: 15 × key size
//           C = round_up(8 + 15 × key size, 4): 16 × u32 child indexes
//           C + 64 values: 15 × value size
//           node size = round_up(C + 64 + 15 × value size, 8)
//
// A node holds at most 15 keys and 16 children; a full node (15 keys) is
// split before a walk enters it, at key 7 (keys 8..14 move to a new node, key
// 7 rises to the parent); a delete walk enters a child only once it holds 8
// keys or more (borrowing from a sibling or merging two children first). The
// index 0xFFFFFFFF means no node (empty tree, end of the free list, unused
// child); a free node links the next free one through child slot 0. A pool
// holds at most 0xFFFFFFFE nodes (kMaxNodes).
//
// Readers (get, first, last, range) follow the sequence-lock protocol on the
// version word: load it (even: no writer inside), walk with atomic loads,
// fence, load it again; a change means the walk raced a write and is retried
// after a pause. Under an unchanged even version a walk that meets an index
// outside the pool, a node of count 0, or a depth past 64 met damage and
// answers LayoutMismatch, never a retry. Retries are a Patience wait: past
// the bound they answer IoError(TimedOut). A version that stays odd past a
// short wait makes the reader look at the writer lock: a writer that died
// inside its write is taken over and its tree checked and mended (below).
//
// Writers take the writer word at header offset 36 (PidLockWord: it holds the
// writer's pid) before they step the version odd, and give it back after
// they step it even. A caller may hold it across several engine calls
// (lock() answers a Writer), and keep the version odd across several of them
// (Writer::step). A live holder past the wait's bound ends the wait with
// IoError(TimedOut); a dead holder's lock is taken over. Each insert and
// remove first walks its key's path without writing, so the version is odd
// only while nodes change, not while their lines are fetched.
//
// The journal. A change that takes more than one store records in the node
// it changes (bytes 3..5, zero at rest; tree_nodes.h) what it is doing:
// an in-node shift names the one pair in transit, a rewrite the key whose
// value is being written, a change over several nodes (split, merge, borrow,
// an internal key replaced by its neighbour) the step it is at, in the
// parent. Every other store is out of sight until one store takes it in.
//
// Mending after a dead writer. Whoever takes the lock and finds the version
// odd first settles the journals (tree.cpp): a pair in transit is taken out
// (a shift in is undone, a shift out finished), a half-rewritten value's key
// is taken out, a split before its last key lands is undone and after it
// finished, a merge or a borrow finished or undone as far as it got, an
// internal key's removal finished. Then it checks the tree: indices inside
// the high-water, counts 1..15, leaf flags 0 or 1, no journal left, keys
// strictly ascending across the whole tree, leaves at one depth, no node
// reached twice, depth at most 64. A tree that passes gets its entry count
// recounted and its free list rebuilt from every node below the high-water
// that the tree does not reach; the version is stepped even and one
// "quenzal: " line names the file. So a writer stopped at any store leaves
// every key but the one it was writing as it was, and that one whole (its
// old value, its new one) or gone, never torn. A tree that fails (damage, or
// a file a writer of an earlier build left mid-write) gets the root index
// 0xFFFFFFFE, which lies outside every pool: every call then answers
// LayoutMismatch until clear() empties the tree.
//
// Memory order: the version steps are an acquire-release add then a release
// fence on entry and a release add on exit; node words are relaxed atomic
// stores and loads between fences (seqlock.h: per-word release/acquire under
// ThreadSanitizer); root and free head are published with release stores and
// read with acquire loads; entries and high-water are read with acquire loads
// at any time, outside the version protocol.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/broadcast/seqlock.h"
#include "shared/btree/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/pid_lock.h"

namespace qz::btree {

static_assert(std::endian::native == std::endian::little, "the tree files are little-endian");

using TreeError = SharedBTreeMapError;

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
// The root of a tree that failed its check after a dead writer: outside every
// pool, so every walk answers LayoutMismatch until clear.
inline constexpr uint32_t kFailedRoot = 0xFFFFFFFEu;
inline constexpr uint64_t kMaxNodes = 0xFFFFFFFEull;
inline constexpr uint32_t kMaxKeys = 15;
inline constexpr uint32_t kChildren = 16;
inline constexpr uint32_t kSplitKey = 7;
inline constexpr uint32_t kMinBeforeDescent = 8;
inline constexpr uint32_t kMaxDepth = 64;
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kRawTag = 0x5241574254524545ull;  // RAWBTREE
inline constexpr uint64_t kMapTag = 0x42545245454D4150ull;  // BTREEMAP
inline constexpr uint64_t kMapKeySize = 8;
inline constexpr uint64_t kMapValueSize = 24;

struct TreeHeader {
  uint64_t tag;
  uint32_t root;
  uint32_t high_water;
  uint64_t capacity;
  uint64_t entries;
  uint32_t free_head;
  uint32_t writer;
  uint64_t version;
  uint32_t key_size;
  uint32_t value_size;
  uint64_t user_tag;
};
static_assert(sizeof(TreeHeader) == kHeaderSize);
static_assert(offsetof(TreeHeader, root) == 8);
static_assert(offsetof(TreeHeader, high_water) == 12);
static_assert(offsetof(TreeHeader, capacity) == 16);
static_assert(offsetof(TreeHeader, entries) == 24);
static_assert(offsetof(TreeHeader, free_head) == 32);
static_assert(offsetof(TreeHeader, writer) == 36);
static_assert(offsetof(TreeHeader, version) == 40);
static_assert(offsetof(TreeHeader, key_size) == 48);
static_assert(offsetof(TreeHeader, value_size) == 52);
static_assert(offsetof(TreeHeader, user_tag) == 56);
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

// How keys compare.
enum class KeyOrder : uint8_t {
  Bytes,  // unsigned bytes over the whole width (memcmp)
  U64,    // 8 bytes read as a little-endian unsigned integer
};

// Where a node's fields lie, from the key and value widths.
struct NodeShape {
  static constexpr uint64_t kKeyOffset = 8;
  uint64_t key_size = 0;
  uint64_t value_size = 0;
  uint64_t child_offset = 0;
  uint64_t value_offset = 0;
  uint64_t node_size = 0;

  // Key size 1 .. 2^32−1, value size 0 .. 2^32−1; nothing otherwise.
  static std::optional<NodeShape> of(uint64_t key_size, uint64_t value_size) noexcept;
  // 64 + capacity × node size, or nothing when it does not fit a signed
  // 64-bit length.
  std::optional<uint64_t> file_length(uint64_t capacity) const noexcept;
};

// A capacity above kMaxNodes: ValueError "a map holds at most 4294967294
// nodes". (Zero is each class's own refusal.)
std::optional<Refusal> refuse_capacity(uint64_t capacity);

// Refused: insert_if found the key and its old value was not accepted.
enum class Put : uint8_t { Inserted, Replaced, Refused };

// Whether an insert may replace the value it found (`old`, value-size
// bytes); `context` is the caller's.
using AcceptOld = bool (*)(const uint8_t* old, void* context);

// One end of a range: none, or a key (key-size bytes, valid for the call)
// included or excluded.
struct Bound {
  enum class Kind : uint8_t { None, Included, Excluded };
  Kind kind = Kind::None;
  const uint8_t* key = nullptr;
};

// What the tree check found.
struct CheckReport {
  bool passed = false;
  uint64_t entries = 0;   // keys reachable (when passed)
  uint64_t reachable = 0; // nodes reachable (when passed)
  std::string fault;      // why it failed
};

class BTree;

namespace testing {
// Called after every store a writer makes to the file, in the writing thread:
// a test stops a writer there to see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace testing

// The writer lock, held: the only way to change the tree. Movable; gives the
// lock back when it ends (or at release()). The tree must outlive it.
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() = default;

  // Puts `value` (value-size bytes) under `key` (key-size bytes). Replaced:
  // the old value is copied to `old_out` first when one is given. Full: no
  // node is left; the tree is as it was, but for full nodes split on the way.
  Result<Put, TreeError> insert(const uint8_t* key, const uint8_t* value, uint8_t* old_out);
  // The same in one walk, but a key already present is replaced only when
  // accept(old value, context) answers true; otherwise nothing is written
  // and Refused is answered (the old value copied to `old_out`, which must
  // be given). A refused or failed insert may still have split full nodes on
  // its way down.
  Result<Put, TreeError> insert_if(const uint8_t* key, const uint8_t* value, uint8_t* old_out, AcceptOld accept,
                                   void* context);
  // Takes `key` out; its value is copied to `out` (value-size bytes, may be
  // null). False: absent (the walk may still have merged or borrowed).
  Result<bool, TreeError> remove(const uint8_t* key, uint8_t* out);
  // Overwrites the value of a key already in the tree, in place: the walk
  // splits and merges nothing, so it needs no node. The old value is copied
  // to `old_out` first when one is given. False: absent, nothing written.
  Result<bool, TreeError> update(const uint8_t* key, const uint8_t* value, uint8_t* old_out);
  // Empties the tree: every node free again, high-water 0. Mends a tree that
  // failed its check.
  void clear() noexcept;
  // Gives the lock back now.
  void release() noexcept { held_.release(); }

  // The version held odd from now until the Step ends, whatever writes are
  // made meanwhile: readers wait for all of them and see none before the
  // last has landed. A caller that takes something readers judge the tree
  // by (an epoch) between its look and its write takes it under a step, so
  // no reader sees what that something promises before the write lands.
  // Meanwhile the holder reads its tree through get and range below.
  class Step {
   public:
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { w_.close_step(); }

   private:
    friend class Writer;
    explicit Step(Writer& w) noexcept : w_(w) { w_.open_step(); }
    Writer& w_;
  };
  Step step() noexcept { return Step(*this); }

  // Reads by the lock's holder: one walk, without the read protocol (no one
  // else writes the tree); damage met is LayoutMismatch.
  Result<bool, TreeError> get(const uint8_t* key, uint8_t* out) const;
  Result<uint64_t, TreeError> range(Bound low, Bound high, uint64_t limit, std::vector<uint8_t>& records) const;

 private:
  friend class BTree;
  Writer(BTree* tree, PidLockWord<uint32_t>::Held held) noexcept : tree_(tree), held_(std::move(held)) {}
  void open_step() noexcept;
  void close_step() noexcept;
  BTree* tree_;
  PidLockWord<uint32_t>::Held held_;
  uint32_t steps_ = 0;  // Steps open: the version is odd while above 0
};

class BTree {
 public:
  BTree(BTree&&) noexcept = default;
  BTree& operator=(BTree&&) noexcept = default;
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // ---- facts
  uint64_t capacity() const noexcept { return capacity_; }
  const NodeShape& shape() const noexcept { return shape_; }
  KeyOrder order() const noexcept { return order_; }
  uint64_t key_size() const noexcept { return shape_.key_size; }
  uint64_t value_size() const noexcept { return shape_.value_size; }
  const std::string& path() const noexcept { return path_; }
  uint64_t wait_bound_ns() const noexcept { return bound_ns_; }
  // The user tag the attach check proved (RAWBTREE), 0 for BTREEMAP.
  uint64_t user_tag() const noexcept;
  // The entry count and the node high-water (acquire loads, outside the
  // version protocol).
  uint64_t entries() const noexcept;
  uint64_t high_water() const noexcept;

  // ---- readers: no lock, nothing written (unless a dead writer is mended)

  // Copies the value of `key` into `out`: true, or false when absent. `out`
  // may have been written by an abandoned attempt even when absent.
  Result<bool, TreeError> get(const uint8_t* key, uint8_t* out, WaitHost* host = nullptr) const;
  // The smallest (first) or largest (last) key and its value: true, or false
  // when the tree is empty.
  Result<bool, TreeError> first(uint8_t* key_out, uint8_t* value_out, WaitHost* host = nullptr) const;
  Result<bool, TreeError> last(uint8_t* key_out, uint8_t* value_out, WaitHost* host = nullptr) const;
  // Appends to `records` the entries between `low` and `high` in key order,
  // at most `limit` of them, each as key bytes then value bytes; answers how
  // many. `limit` 0 answers 0 without reading. `records` is cleared first.
  Result<uint64_t, TreeError> range(Bound low, Bound high, uint64_t limit, std::vector<uint8_t>& records,
                                    WaitHost* host = nullptr) const;

  // ---- writers

  // Takes the writer lock (a Patience wait with this tree's bound; a dead
  // holder's lock is taken over), then mends the tree if the last writer
  // stopped inside a write. A live holder past the bound: IoError(TimedOut).
  Result<Writer, TreeError> lock(WaitHost* host = nullptr);
  // One write under the lock, taken and given back around it.
  Result<Put, TreeError> insert(const uint8_t* key, const uint8_t* value, uint8_t* old_out, WaitHost* host = nullptr);
  Result<bool, TreeError> remove(const uint8_t* key, uint8_t* out, WaitHost* host = nullptr);
  Status<TreeError> clear(WaitHost* host = nullptr);

  // ---- the u64 keys of BTREEMAP, as integers
  Result<bool, TreeError> get_u64(uint64_t key, uint8_t* out, WaitHost* host = nullptr) const {
    return get(reinterpret_cast<const uint8_t*>(&key), out, host);
  }

  // ---- the tree check (under the lock; changes nothing but what lock()
  // mends). For tests and tools: the mending check, and the free list (nodes
  // below the high-water, none in the tree, none twice).
  Result<CheckReport, TreeError> check(WaitHost* host = nullptr);

  // Writes the whole mapping back to the file and waits.
  Status<TreeError> flush() const noexcept;

  // ---- opening. The first two make the file if no one has, else attach;
  // the open_* ones only attach. Capacity: 1 .. kMaxNodes (callers refuse
  // others first). A file whose header or size does not match:
  // LayoutMismatch.
  static Result<BTree, TreeError> create_or_attach_bytes(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                        uint64_t value_size, uint64_t user_tag,
                                                        uint64_t bound_ns = default_wait_bound_ns());
  static Result<BTree, TreeError> open_bytes(std::string_view path, uint64_t capacity, uint64_t key_size,
                                             uint64_t value_size, uint64_t user_tag,
                                             uint64_t bound_ns = default_wait_bound_ns());
  // A BTREEMAP file records at 56 what it is for (`use`, its owner's word;
  // 0: nothing), and is attached only for that use or when it records none
  // (the previous release's). `as_constructor`: a short file answers as on
  // create_or_attach_u64's road (IoError(InvalidData)), for a constructor's
  // look at its names before it makes one.
  static Result<BTree, TreeError> create_or_attach_u64(std::string_view path, uint64_t capacity,
                                                      uint64_t bound_ns = default_wait_bound_ns(), uint64_t use = 0);
  static Result<BTree, TreeError> open_u64(std::string_view path, uint64_t capacity,
                                           uint64_t bound_ns = default_wait_bound_ns(), uint64_t use = 0,
                                           bool as_constructor = false);

 private:
  friend class Writer;
  friend struct TreeKind;
  BTree(RegionFile&& file, uint64_t capacity, NodeShape shape, KeyOrder order, std::string path, uint64_t bound_ns);

  TreeHeader* header() const noexcept { return reinterpret_cast<TreeHeader*>(file_.base()); }
  uint8_t* nodes() const noexcept { return file_.base() + kHeaderSize; }
  PidLockWord<uint32_t> writer_word() const noexcept { return PidLockWord<uint32_t>(&header()->writer); }

  // Runs `walk` (true: it met damage) under the read protocol.
  template <class Walk>
  Status<TreeError> read(Walk&& walk, WaitHost* host) const;
  // A reader that waited past a short wait on an odd version: takes a dead
  // (or absent) writer's lock and mends what it left.
  void look_at_writer() const;
  // With the lock held: mends the tree if the version is odd.
  void mend_if_left_mid_write(uint32_t holder) const;

  RegionFile file_;
  uint64_t capacity_ = 0;
  NodeShape shape_{};
  KeyOrder order_ = KeyOrder::Bytes;
  std::string path_;
  uint64_t bound_ns_ = 0;
};

// Inline: every write steps through them.
inline void Writer::open_step() noexcept {
  if (steps_++ != 0) return;
  std::atomic_ref<uint64_t>(tree_->header()->version).fetch_add(1, std::memory_order_acq_rel);
  // A reader that sees any node word stored after this sees the odd step.
  seqlock::writer_fence();
}

inline void Writer::close_step() noexcept {
  if (--steps_ == 0) std::atomic_ref<uint64_t>(tree_->header()->version).fetch_add(1, std::memory_order_release);
}

// The road's kind for both file kinds.
struct TreeKind {
  using Handle = BTree;
  using Error = TreeError;
  static constexpr bool kWarm = true;

  uint64_t tag_value = kRawTag;
  uint64_t capacity = 0;
  NodeShape shape{};
  uint64_t user_tag = 0;
  uint64_t bytes = 0;
  std::string path;
  uint64_t bound_ns = default_wait_bound_ns();
  // A file shorter than the size asked, met on the create road: the I/O
  // kind it carries (InvalidData) rather than LayoutMismatch (the versioned
  // maps' constructors say so).
  bool short_file_is_io = false;

  static TreeKind bytes_kind(std::string_view path, uint64_t capacity, const NodeShape& shape, uint64_t user_tag,
                             uint64_t bytes, uint64_t bound_ns);
  static TreeKind u64_kind(std::string_view path, uint64_t capacity, uint64_t bytes, uint64_t bound_ns,
                           uint64_t use);

  RegionTag tag() const noexcept;
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  // RAWBTREE: capacity, key size, value size and user tag equal the asked
  // ones. BTREEMAP: capacity equal; key size 8 or 0, value size 24 or 0,
  // 0 at 56.
  Result<BTree, TreeError> check(RegionFile&& rf) const;
  TreeError from_io_failure(const IoFailure& f) const {
    if (short_file_is_io && f.is_size_mismatch()) return TreeError::io(f.kind());
    return TreeError::from_io_failure(f);
  }
};

}  // namespace qz::btree
