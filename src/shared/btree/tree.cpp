#include "shared/btree/tree.h"

#include <memory>

#include "platform/files.h"
#include "shared/btree/tree_mend.h"
#include "shared/btree/tree_nodes.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"

namespace qz::btree {

namespace detail {
StoreHook g_store_hook;
}  // namespace detail

void testing::set_store_hook(void (*hook)()) noexcept { detail::g_store_hook.set(hook); }

using detail::Hit;
using detail::Pool;

namespace {

constexpr uint64_t round_up(uint64_t v, uint64_t to) noexcept { return (v + to - 1) / to * to; }

TreeError io(IoErrorKind kind) { return TreeError::io(kind); }
constexpr TreeError kLayout = TreeError::LayoutMismatch;
constexpr TreeError kFull = TreeError::Full;

std::atomic_ref<uint64_t> version_of(TreeHeader* h) noexcept { return shared_word(h->version); }
std::atomic_ref<uint32_t> root_of(TreeHeader* h) noexcept { return shared_word(h->root); }
std::atomic_ref<uint32_t> free_head_of(TreeHeader* h) noexcept { return shared_word(h->free_head); }
std::atomic_ref<uint32_t> high_water_of(TreeHeader* h) noexcept { return shared_word(h->high_water); }
std::atomic_ref<uint64_t> entries_of(TreeHeader* h) noexcept { return shared_word(h->entries); }

// A private buffer of one key: inline for small widths.
class KeyBuffer {
 public:
  explicit KeyBuffer(uint64_t size) : size_(size) {
    if (size > sizeof(inline_)) heap_ = std::make_unique<uint8_t[]>(size);
  }
  uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_; }

 private:
  uint64_t size_;
  uint8_t inline_[32];
  std::unique_ptr<uint8_t[]> heap_;
};

}  // namespace

// ================================================================ shapes

std::optional<NodeShape> NodeShape::of(uint64_t key_size, uint64_t value_size) noexcept {
  if (key_size == 0 || key_size > 0xFFFFFFFFull || value_size > 0xFFFFFFFFull) return std::nullopt;
  NodeShape s;
  s.key_size = key_size;
  s.value_size = value_size;
  s.child_offset = round_up(kKeyOffset + kMaxKeys * key_size, 4);
  s.value_offset = s.child_offset + 4 * kChildren;
  s.node_size = round_up(s.value_offset + kMaxKeys * value_size, 8);
  return s;
}

std::optional<uint64_t> NodeShape::file_length(uint64_t capacity) const noexcept {
  return checked_length(capacity, node_size, kHeaderSize);
}

std::optional<Refusal> refuse_capacity(uint64_t capacity) {
  if (capacity > kMaxNodes) return Refusal::value("a map holds at most 4294967294 nodes");
  return std::nullopt;
}

// ================================================================ opening

TreeKind TreeKind::bytes_kind(std::string_view path, uint64_t capacity, const NodeShape& shape, uint64_t user_tag,
                              uint64_t bytes, uint64_t bound_ns) {
  return TreeKind{kRawTag, capacity, shape, user_tag, bytes, std::string(path), bound_ns, false};
}

TreeKind TreeKind::u64_kind(std::string_view path, uint64_t capacity, uint64_t bytes, uint64_t bound_ns,
                            uint64_t use) {
  return TreeKind{kMapTag, capacity, *NodeShape::of(kMapKeySize, kMapValueSize), use, bytes, std::string(path),
                  bound_ns, false};
}

RegionTag TreeKind::tag() const noexcept {
  return tag_value == kRawTag ? registered_tag(kRawTag).region_tag() : registered_tag(kMapTag).region_tag();
}

void TreeKind::init(uint8_t* base) const noexcept {
  auto* h = reinterpret_cast<TreeHeader*>(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->key_size).store(static_cast<uint32_t>(shape.key_size), std::memory_order_relaxed);
  shared_word(h->value_size).store(static_cast<uint32_t>(shape.value_size), std::memory_order_relaxed);
  shared_word(h->user_tag).store(user_tag, std::memory_order_relaxed);
  shared_word(h->root).store(kNoNode, std::memory_order_relaxed);
  shared_word(h->free_head).store(kNoNode, std::memory_order_relaxed);
  store_tag(base, tag());
}

Result<BTree, TreeError> TreeKind::check(RegionFile&& rf) const {
  auto* h = reinterpret_cast<TreeHeader*>(rf.base());
  const uint64_t seen_tag = load_tag(rf.base(), tag());
  const uint64_t cap = shared_word(h->capacity).load(std::memory_order_relaxed);
  const uint32_t ks = shared_word(h->key_size).load(std::memory_order_relaxed);
  const uint32_t vs = shared_word(h->value_size).load(std::memory_order_relaxed);
  const uint64_t ut = shared_word(h->user_tag).load(std::memory_order_relaxed);
  bool ok = seen_tag == tag_value && cap == capacity && rf.len() >= bytes;
  if (tag_value == kRawTag) {
    ok = ok && ks == shape.key_size && vs == shape.value_size && ut == user_tag;
  } else {
    // The map format leaves its widths at 0 or names them, and names its
    // use or none.
    ok = ok && (ks == 0 || ks == kMapKeySize) && (vs == 0 || vs == kMapValueSize) && (ut == user_tag || ut == 0);
  }
  if (!ok) {
    rf.release();
    return err(kLayout);
  }
  const KeyOrder order = tag_value == kRawTag ? KeyOrder::Bytes : KeyOrder::U64;
  return BTree(std::move(rf), capacity, shape, order, path, bound_ns);
}

BTree::BTree(RegionFile&& file, uint64_t capacity, NodeShape shape, KeyOrder order, std::string path,
             uint64_t bound_ns)
    : file_(std::move(file)), capacity_(capacity), shape_(shape), order_(order), path_(std::move(path)),
      bound_ns_(bound_ns) {}

namespace {

// A capacity whose file cannot be expressed: no file can match it, so an
// existing file is LayoutMismatch; a missing one is `missing`.
Result<BTree, TreeError> unsized(std::string_view path, IoErrorKind missing) {
  auto found = attach_only_raw(path, kHeaderSize);
  if (found) return err(kLayout);
  if (found.error().kind() == IoErrorKind::NotFound) return err(io(missing));
  if (found.error().is_size_mismatch()) return err(kLayout);  // a short file
  return err(TreeError::from_io_failure(found.error()));
}

}  // namespace

Result<BTree, TreeError> BTree::create_or_attach_bytes(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                      uint64_t value_size, uint64_t user_tag, uint64_t bound_ns) {
  const auto shape = NodeShape::of(key_size, value_size);
  if (!shape || capacity == 0 || capacity > kMaxNodes) return err(io(IoErrorKind::InvalidInput));
  const auto bytes = shape->file_length(capacity);
  if (!bytes) return unsized(path, IoErrorKind::InvalidInput);
  return create_or_attach(path, TreeKind::bytes_kind(path, capacity, *shape, user_tag, *bytes, bound_ns));
}

Result<BTree, TreeError> BTree::open_bytes(std::string_view path, uint64_t capacity, uint64_t key_size,
                                           uint64_t value_size, uint64_t user_tag, uint64_t bound_ns) {
  const auto shape = NodeShape::of(key_size, value_size);
  if (!shape) return err(io(IoErrorKind::InvalidInput));
  const auto bytes = shape->file_length(capacity);
  if (!bytes || capacity > kMaxNodes) return unsized(path, IoErrorKind::NotFound);
  return attach_only(path, TreeKind::bytes_kind(path, capacity, *shape, user_tag, *bytes, bound_ns));
}

Result<BTree, TreeError> BTree::create_or_attach_u64(std::string_view path, uint64_t capacity, uint64_t bound_ns,
                                                    uint64_t use) {
  const NodeShape shape = *NodeShape::of(kMapKeySize, kMapValueSize);
  const auto bytes = shape.file_length(capacity);
  if (capacity == 0 || capacity > kMaxNodes || !bytes) return err(io(IoErrorKind::InvalidInput));
  TreeKind kind = TreeKind::u64_kind(path, capacity, *bytes, bound_ns, use);
  kind.short_file_is_io = true;
  return create_or_attach(path, kind);
}

Result<BTree, TreeError> BTree::open_u64(std::string_view path, uint64_t capacity, uint64_t bound_ns, uint64_t use,
                                         bool as_constructor) {
  const NodeShape shape = *NodeShape::of(kMapKeySize, kMapValueSize);
  const auto bytes = shape.file_length(capacity);
  if (!bytes || capacity > kMaxNodes) return unsized(path, IoErrorKind::NotFound);
  TreeKind kind = TreeKind::u64_kind(path, capacity, *bytes, bound_ns, use);
  kind.short_file_is_io = as_constructor;
  return attach_only(path, kind);
}

// ================================================================ facts

uint64_t BTree::user_tag() const noexcept { return shared_word(header()->user_tag).load(std::memory_order_relaxed); }
uint64_t BTree::entries() const noexcept { return entries_of(header()).load(std::memory_order_acquire); }
uint64_t BTree::high_water() const noexcept { return high_water_of(header()).load(std::memory_order_acquire); }

Status<TreeError> BTree::flush() const noexcept {
  if (int e = platform::sync_mapping(file_.base(), file_.len(), true); e != 0) {
    return err(TreeError::from_io_failure(IoFailure::os(e)));
  }
  return Unit{};
}

// ================================================================ readers

template <class Walk>
Status<TreeError> BTree::read(Walk&& walk, WaitHost* host) const {
  TreeHeader* h = header();
  Patience patience(host, bound_ns_);
  for (;;) {
    const uint64_t v = version_of(h).load(std::memory_order_acquire);
    if ((v & 1) == 0) {
      const bool damaged = walk();
      // The walk's loads are done before the version is looked at again.
      seqlock::reader_fence();
      if (version_of(h).load(seqlock::kPayloadLoad) == v) {
        if (damaged) return err(kLayout);
        return Unit{};
      }
    } else if (patience.settled()) {
      // Odd for a while: the writer may have stopped inside its write.
      look_at_writer();
    }
    if (!patience.pause()) return err(io(IoErrorKind::TimedOut));
  }
}

namespace {

// One walk of a point lookup; true: damage met.
template <class P>
bool get_walk(const Pool& pool, TreeHeader* h, const P& probe, uint8_t* out, bool& found) {
  found = false;
  uint32_t x = root_of(h).load(std::memory_order_acquire);
  for (uint32_t depth = 0;; ++depth) {
    if (x == kNoNode) return false;
    if (!pool.inside(x) || depth >= kMaxDepth) return true;
    uint8_t* n = pool.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return true;
    const Hit hit = pool.search(n, count, probe);
    if (hit.found) {
      detail::copy_out(out, pool.value(n, hit.pos), pool.s.value_size);
      found = true;
      return false;
    }
    if (Pool::leaf(n)) return false;
    x = pool.child(n, hit.pos);
  }
}

}  // namespace

Result<bool, TreeError> BTree::get(const uint8_t* key, uint8_t* out, WaitHost* host) const {
  const Pool pool{nodes(), capacity_, shape_};
  TreeHeader* h = header();
  return detail::with_probe(order_, shape_.key_size, key, [&](const auto& probe) -> Result<bool, TreeError> {
    bool found = false;
    auto done = read([&] { return get_walk(pool, h, probe, out, found); }, host);
    if (!done) return err(done.error());
    return found;
  });
}

Result<bool, TreeError> Writer::get(const uint8_t* key, uint8_t* out) const {
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  return detail::with_probe(tree_->order_, pool.s.key_size, key, [&](const auto& probe) -> Result<bool, TreeError> {
    bool found = false;
    if (get_walk(pool, tree_->header(), probe, out, found)) return err(kLayout);
    return found;
  });
}

namespace {

// The leftmost (first) or rightmost (last) entry, walked under the read
// protocol; true: damage met.
bool end_walk(const Pool& pool, TreeHeader* h, bool first, uint8_t* key_out, uint8_t* value_out, bool& found) {
  found = false;
  uint32_t x = root_of(h).load(std::memory_order_acquire);
  if (x == kNoNode) return false;
  for (uint32_t depth = 0;; ++depth) {
    if (!pool.inside(x) || depth >= kMaxDepth) return true;
    uint8_t* n = pool.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return true;
    if (Pool::leaf(n)) {
      const uint32_t j = first ? 0 : count - 1;
      detail::copy_out(key_out, pool.key(n, j), pool.s.key_size);
      detail::copy_out(value_out, pool.value(n, j), pool.s.value_size);
      found = true;
      return false;
    }
    x = pool.child(n, first ? 0 : count);
  }
}

}  // namespace

Result<bool, TreeError> BTree::first(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const {
  const Pool pool{nodes(), capacity_, shape_};
  bool found = false;
  auto done = read([&] { return end_walk(pool, header(), true, key_out, value_out, found); }, host);
  if (!done) return err(done.error());
  return found;
}

Result<bool, TreeError> BTree::last(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const {
  const Pool pool{nodes(), capacity_, shape_};
  bool found = false;
  auto done = read([&] { return end_walk(pool, header(), false, key_out, value_out, found); }, host);
  if (!done) return err(done.error());
  return found;
}

namespace {

// One attempt of a range walk.
template <class LowProbe, class HighProbe>
struct RangeWalk {
  const Pool& pool;
  Bound::Kind low_kind;
  const LowProbe& low;
  Bound::Kind high_kind;
  const HighProbe& high;
  uint64_t limit;
  std::vector<uint8_t>& out;
  uint64_t taken = 0;
  uint64_t visits = 0;
  bool torn = false;
  bool done = false;

  // The stored key at `slot` lies below the low bound.
  bool below_low(const uint8_t* slot) const {
    if (low_kind == Bound::Kind::None) return false;
    const int c = low.cmp(slot);
    return low_kind == Bound::Kind::Included ? c < 0 : c <= 0;
  }
  // ... at or below the low bound: its left subtree holds nothing wanted.
  bool at_or_below_low(const uint8_t* slot) const {
    return low_kind != Bound::Kind::None && low.cmp(slot) <= 0;
  }
  bool beyond_high(const uint8_t* slot) const {
    if (high_kind == Bound::Kind::None) return false;
    const int c = high.cmp(slot);
    return high_kind == Bound::Kind::Included ? c > 0 : c >= 0;
  }
  // Tests the entry at j; false once the walk is done.
  bool offer(uint8_t* n, uint32_t j) {
    const uint8_t* k = pool.key(n, j);
    if (beyond_high(k)) {
      done = true;
      return false;
    }
    if (!below_low(k)) {
      const size_t at = out.size();
      out.resize(at + pool.s.key_size + pool.s.value_size);
      detail::copy_out(out.data() + at, k, pool.s.key_size);
      detail::copy_out(out.data() + at + pool.s.key_size, pool.value(n, j), pool.s.value_size);
      if (++taken == limit) {
        done = true;
        return false;
      }
    }
    return true;
  }
  void walk(uint32_t x, uint32_t allowance) {
    // A node met more often than the pool holds nodes: the walk goes round.
    if (allowance == 0 || !pool.inside(x) || ++visits > pool.capacity) {
      torn = true;
      return;
    }
    uint8_t* n = pool.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) {
      torn = true;
      return;
    }
    const bool leaf = Pool::leaf(n);
    for (uint32_t j = 0; j < count; ++j) {
      if (!leaf && !at_or_below_low(pool.key(n, j))) {
        walk(pool.child(n, j), allowance - 1);
        if (torn || done) return;
      }
      if (!offer(n, j)) return;
    }
    if (!leaf) walk(pool.child(n, count), allowance - 1);
  }
};

}  // namespace

namespace {

// A range walk from the root, once: records cleared and filled; true: damage
// (or a torn walk) met.
uint64_t range_once(const Pool& pool, TreeHeader* h, KeyOrder order, Bound low, Bound high, uint64_t limit,
                    std::vector<uint8_t>& records, bool& damaged) {
  // A bound of kind None never reads its probe; the probe then looks at a
  // zero key.
  static constexpr uint8_t kZero[8] = {};
  const uint8_t* low_key = low.kind == Bound::Kind::None ? kZero : low.key;
  const uint8_t* high_key = high.kind == Bound::Kind::None ? kZero : high.key;
  return detail::with_probe(order, pool.s.key_size, low_key, [&](const auto& lp) {
    return detail::with_probe(order, pool.s.key_size, high_key, [&](const auto& hp) {
      records.clear();
      RangeWalk<std::decay_t<decltype(lp)>, std::decay_t<decltype(hp)>> w{pool, low.kind, lp, high.kind, hp, limit,
                                                                          records};
      const uint32_t root = root_of(h).load(std::memory_order_acquire);
      if (root != kNoNode) w.walk(root, kMaxDepth);
      damaged = w.torn;
      return w.taken;
    });
  });
}

}  // namespace

Result<uint64_t, TreeError> BTree::range(Bound low, Bound high, uint64_t limit, std::vector<uint8_t>& records,
                                         WaitHost* host) const {
  records.clear();
  if (limit == 0) return uint64_t{0};
  const Pool pool{nodes(), capacity_, shape_};
  TreeHeader* h = header();
  uint64_t taken = 0;
  auto done = read(
      [&] {
        bool damaged = false;
        taken = range_once(pool, h, order_, low, high, limit, records, damaged);
        return damaged;
      },
      host);
  if (!done) {
    records.clear();
    return err(done.error());
  }
  return taken;
}

Result<uint64_t, TreeError> Writer::range(Bound low, Bound high, uint64_t limit, std::vector<uint8_t>& records) const {
  records.clear();
  if (limit == 0) return uint64_t{0};
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  bool damaged = false;
  const uint64_t taken = range_once(pool, tree_->header(), tree_->order_, low, high, limit, records, damaged);
  if (damaged) {
    records.clear();
    return err(kLayout);
  }
  return taken;
}

// ================================================================ writers

namespace {

using detail::Change;

// Which child travels with a key when pairs shift in a node: the one after
// it (Right: key j with child j + 1) or the one before it (Left: child j
// with key j, the last child trailing).
enum class Side : uint8_t { Right, Left };

constexpr Change drop_of(Side side) { return side == Side::Right ? Change::DropRight : Change::DropLeft; }

// Where an entry comes from: private bytes, or a slot of a node.
struct Entry {
  const uint8_t* key = nullptr;
  const uint8_t* value = nullptr;
  const uint8_t* node = nullptr;
  uint32_t slot = 0;
};

// How many changes a mend settles before it gives up on a tree whose
// journals keep naming more (damage): far more than one write leaves.
constexpr uint32_t kSettleRounds = 256;

// The writer's steps on one tree, with the lock held and the version odd.
//
// Every change that takes more than one store is journaled in the node it
// changes (tree_nodes.h) so that a stop at any store is finished or undone
// by settle(). In-node shifts move one pair at a time and name the pair in
// transit (DropRight, DropLeft); taking that pair out gives back the node as
// it was (a shift in) or as it is to be (a shift out), whatever part of the
// pair was written. Changes over several nodes journal in the parent the
// step they are at.
class Edit {
 public:
  Edit(TreeHeader* h, const Pool& pool, KeyOrder order) : h_(h), pool_(pool), order_(order) {}

  template <class P>
  Result<Put, TreeError> insert(const P& probe, const uint8_t* key, const uint8_t* value, uint8_t* old_out,
                                AcceptOld accept = nullptr, void* context = nullptr);
  template <class P>
  Result<bool, TreeError> remove(P probe, uint8_t* out);
  template <class P>
  Result<bool, TreeError> update(const P& probe, const uint8_t* value, uint8_t* old_out);

  // Finishes or undoes every change the journals of the tree's nodes record,
  // then collapses a root left with no key. False when a journal names what
  // the tree does not hold (damage): the check then judges what is left.
  bool settle();

 private:
  Result<uint32_t, TreeError> take_node(bool leaf);
  void give_back(uint32_t i);
  void put_entry(uint8_t* n, uint32_t j, const Entry& e) const;
  void shift_in(uint8_t* n, uint32_t p, const Entry& e, uint32_t new_child, Side side, bool keep_journal = false);
  void shift_out(uint8_t* n, uint32_t p, Side side);
  Status<TreeError> split_child(uint32_t parent, uint32_t i, bool publish_root);
  Status<TreeError> merge_children(uint32_t parent, uint32_t i);
  void borrow_from_left(uint8_t* x, uint32_t i);
  void borrow_from_right(uint8_t* x, uint32_t i);
  void replace(uint8_t* n, uint32_t j, const uint8_t* value, uint8_t* old_out) const;
  template <class P>
  Status<TreeError> remove_below(uint32_t start, P probe, uint8_t* out, bool& removed);
  // child j of n, when inside the pool
  std::optional<uint32_t> child(uint8_t* n, uint32_t j) const {
    const uint32_t c = pool_.child(n, j);
    if (!pool_.inside(c)) return std::nullopt;
    return c;
  }
  // The leaf entry at the far end of the subtree of `x` (last: rightmost).
  std::optional<std::pair<uint8_t*, uint32_t>> far_entry(uint32_t x, bool last) const;
  void shrink_root();
  // settle(): the journaled node to settle first (kNoNode: none); false on
  // a change no writer records.
  bool next_change(uint32_t& at) const;
  bool settle_one(uint32_t at);

  TreeHeader* h_;
  const Pool& pool_;
  KeyOrder order_;
};

Result<uint32_t, TreeError> Edit::take_node(bool leaf) {
  const uint32_t head = free_head_of(h_).load(std::memory_order_acquire);
  uint32_t taken;
  if (head != kNoNode) {
    if (!pool_.inside(head)) return err(kLayout);
    const uint32_t next = pool_.child(pool_.at(head), 0);
    if (next != kNoNode && !pool_.inside(next)) return err(kLayout);
    free_head_of(h_).store(next, std::memory_order_release);
    detail::stored();
    taken = head;
  } else {
    // One writer at a time: a plain look and store, so the word never
    // passes the capacity even for a moment.
    const uint32_t hw = high_water_of(h_).load(std::memory_order_relaxed);
    if (hw > pool_.capacity) return err(kLayout);
    if (hw == pool_.capacity) return err(kFull);
    high_water_of(h_).store(hw + 1, std::memory_order_release);
    detail::stored();
    taken = hw;
  }
  pool_.init_node(pool_.at(taken), leaf);
  return taken;
}

void Edit::give_back(uint32_t i) {
  pool_.set_child(pool_.at(i), 0, free_head_of(h_).load(std::memory_order_acquire));
  free_head_of(h_).store(i, std::memory_order_release);
  detail::stored();
}

void Edit::put_entry(uint8_t* n, uint32_t j, const Entry& e) const {
  if (e.node != nullptr) {
    pool_.copy_entry(n, j, e.node, e.slot);
  } else {
    pool_.write_entry(n, j, e.key, e.value);
  }
}

// One store changes a value whole; a rewrite of more units is journaled, and
// a stop inside it takes the key out rather than leave its value torn.
void Edit::replace(uint8_t* n, uint32_t j, const uint8_t* value, uint8_t* old_out) const {
  uint8_t* slot = pool_.value(n, j);
  if (old_out != nullptr) detail::copy_out(old_out, slot, pool_.s.value_size);
  const uint64_t changes = detail::changed_units(slot, value, pool_.s.value_size);
  if (changes == 0) return;
  if (changes > 1) Pool::begin_change(n, Change::Rewrite, j);
  detail::copy_changes(slot, value, pool_.s.value_size);
  if (changes > 1) Pool::end_change(n);
}

// Puts entry `e` at slot p of n (which has room), with `new_child` beside
// it in an internal node: at p + 1 (Right) or at p (Left). Pairs p .. count
// − 1 move up one, the last first, out of sight until the count takes the
// top slot in; the journal names the pair in transit, so a stop leaves the
// node as it was once that pair is taken out. `keep_journal`: the caller
// turns the journal into its own next step (a split).
void Edit::shift_in(uint8_t* n, uint32_t p, const Entry& e, uint32_t new_child, Side side, bool keep_journal) {
  const uint32_t c = Pool::count(n);
  const bool internal = !Pool::leaf(n);
  if (p == c && !keep_journal && (!internal || side == Side::Right)) {
    // At the end: written out of sight, taken in by the count.
    put_entry(n, c, e);
    if (internal) pool_.set_child(n, c + 1, new_child);
    Pool::set_count(n, c + 1);
    return;
  }
  Pool::begin_drop(n, drop_of(side), c);
  // The top slot, out of sight: the last pair (or the new one).
  if (p < c) {
    pool_.copy_entry(n, c, n, c - 1);
  } else {
    put_entry(n, c, e);
  }
  if (internal) {
    if (side == Side::Right) {
      pool_.set_child(n, c + 1, p < c ? pool_.child(n, c) : new_child);
    } else {
      pool_.set_child(n, c + 1, pool_.child(n, c));  // the trailing child
    }
  }
  Pool::set_count(n, c + 1);
  if (internal && side == Side::Left) pool_.set_child(n, c, p < c ? pool_.child(n, c - 1) : new_child);
  if (p < c) {
    for (uint32_t t = c - 1; t > p; --t) {
      Pool::move_change(n, t);
      pool_.copy_entry(n, t, n, t - 1);
      if (internal) {
        if (side == Side::Right) {
          pool_.set_child(n, t + 1, pool_.child(n, t));
        } else {
          pool_.set_child(n, t, pool_.child(n, t - 1));
        }
      }
    }
    Pool::move_change(n, p);
    put_entry(n, p, e);
    if (internal) pool_.set_child(n, side == Side::Right ? p + 1 : p, new_child);
  }
  if (!keep_journal) Pool::end_change(n);
}

// Takes pair p out of n: with child p + 1 (Right) or child p (Left) of an
// internal node. Pairs p + 1 .. count − 1 move down one, the first first,
// then the count lets the top slot go; the journal names the pair in
// transit, so a stop leaves the node as it is to be once that pair is taken
// out.
void Edit::shift_out(uint8_t* n, uint32_t p, Side side) {
  const uint32_t c = Pool::count(n);
  const bool internal = !Pool::leaf(n);
  Pool::begin_drop(n, drop_of(side), p);
  for (uint32_t t = p; t + 1 < c; ++t) {
    if (t > p) Pool::move_change(n, t);
    pool_.copy_entry(n, t, n, t + 1);
    if (internal) {
      if (side == Side::Right) {
        pool_.set_child(n, t + 1, pool_.child(n, t + 2));
      } else {
        pool_.set_child(n, t, pool_.child(n, t + 1));
      }
    }
  }
  // The top pair is now a copy of the one below it: the journal names it,
  // so that once the count lets it go, the journal names nothing in sight.
  if (c - 1 > p) Pool::move_change(n, c - 1);
  if (internal && side == Side::Left) pool_.set_child(n, c - 1, pool_.child(n, c));  // the trailing child
  Pool::set_count(n, c - 1);
  Pool::end_change(n);
}

// Splits the full child i of `parent` (which has room) at key 7. The upper
// half goes to a new node out of sight; the lifted key and the new node go
// into the parent (a stop before the last of that undoes the split); then
// the child keeps its lower half (Cut: a stop there finishes the cut).
Status<TreeError> Edit::split_child(uint32_t parent, uint32_t i, bool publish_root) {
  uint8_t* p = pool_.at(parent);
  const uint32_t pc = Pool::count(p);
  if (pc >= kMaxKeys || i > pc) return err(kLayout);
  const auto ci = child(p, i);
  if (!ci) return err(kLayout);
  uint8_t* c = pool_.at(*ci);
  const bool leaf = Pool::leaf(c);
  auto taken = take_node(leaf);
  if (!taken) return err(taken.error());
  uint8_t* s = pool_.at(*taken);
  for (uint32_t j = 0; j < kSplitKey; ++j) pool_.copy_entry(s, j, c, kSplitKey + 1 + j);
  if (!leaf) {
    for (uint32_t j = 0; j <= kSplitKey; ++j) pool_.set_child(s, j, pool_.child(c, kSplitKey + 1 + j));
  }
  Pool::set_count(s, kSplitKey);
  const Entry lifted{nullptr, nullptr, c, kSplitKey};
  if (publish_root) {
    // A new root (child 0 already the full node), out of sight until it is
    // published.
    put_entry(p, 0, lifted);
    pool_.set_child(p, 1, *taken);
    Pool::set_count(p, 1);
    Pool::begin_change(p, Change::Cut, 0, kSplitKey);
    root_of(h_).store(parent, std::memory_order_release);
    detail::stored();
  } else {
    shift_in(p, i, lifted, *taken, Side::Right, true);
    Pool::next_change(p, Change::Cut, kSplitKey);
  }
  Pool::set_count(c, kSplitKey);
  Pool::end_change(p);
  return Unit{};
}

// Merges children i and i + 1 of x (together at most 14 entries) into child
// i, with x's key i between them; gives child i + 1 back. The left child
// takes them in out of sight and then by its count (Merge); then x's pair i
// goes (DropRight).
Status<TreeError> Edit::merge_children(uint32_t parent, uint32_t i) {
  uint8_t* x = pool_.at(parent);
  const uint32_t xc = Pool::count(x);
  const auto li = child(x, i);
  const auto ri = child(x, i + 1);
  if (!li || !ri || *li == *ri || i >= xc) return err(kLayout);
  uint8_t* l = pool_.at(*li);
  uint8_t* r = pool_.at(*ri);
  const uint32_t m = Pool::count(l);
  const uint32_t k = Pool::count(r);
  if (m + k + 1 > kMaxKeys) return err(kLayout);
  Pool::begin_change(x, Change::Merge, i, m + k + 1);
  pool_.copy_entry(l, m, x, i);
  for (uint32_t j = 0; j < k; ++j) pool_.copy_entry(l, m + 1 + j, r, j);
  if (!Pool::leaf(l)) {
    for (uint32_t j = 0; j <= k; ++j) pool_.set_child(l, m + 1 + j, pool_.child(r, j));
  }
  Pool::set_count(l, m + k + 1);
  shift_out(x, i, Side::Right);
  give_back(*ri);
  return Unit{};
}

// Child i of x (7 entries or fewer) takes x's key i − 1 at its front, with
// the left sibling's last child (LeftGive); x's key i − 1 becomes the
// sibling's last (LeftTake); the sibling lets it go (LeftCut).
void Edit::borrow_from_left(uint8_t* x, uint32_t i) {
  uint8_t* c = pool_.at(pool_.child(x, i));
  uint8_t* l = pool_.at(pool_.child(x, i - 1));
  const uint32_t lc = Pool::count(l);
  Pool::begin_change(x, Change::LeftGive, i);
  shift_in(c, 0, Entry{nullptr, nullptr, x, i - 1}, Pool::leaf(c) ? kNoNode : pool_.child(l, lc), Side::Left);
  Pool::next_change(x, Change::LeftTake);
  pool_.copy_entry(x, i - 1, l, lc - 1);
  Pool::next_change(x, Change::LeftCut, lc - 1);
  Pool::set_count(l, lc - 1);
  Pool::end_change(x);
}

// Child i of x takes x's key i at its end, with the right sibling's first
// child (RightGive); x's key i becomes the sibling's first (RightTake); the
// sibling lets its first pair go (RightCut).
void Edit::borrow_from_right(uint8_t* x, uint32_t i) {
  uint8_t* c = pool_.at(pool_.child(x, i));
  uint8_t* r = pool_.at(pool_.child(x, i + 1));
  const uint32_t cc = Pool::count(c);
  const uint32_t rc = Pool::count(r);
  Pool::begin_change(x, Change::RightGive, i);
  pool_.copy_entry(c, cc, x, i);
  if (!Pool::leaf(c)) pool_.set_child(c, cc + 1, pool_.child(r, 0));
  Pool::set_count(c, cc + 1);
  Pool::next_change(x, Change::RightTake);
  pool_.copy_entry(x, i, r, 0);
  Pool::next_change(x, Change::RightCut, rc - 1);
  shift_out(r, 0, Side::Left);
  Pool::end_change(x);
}

std::optional<std::pair<uint8_t*, uint32_t>> Edit::far_entry(uint32_t x, bool last) const {
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (!pool_.inside(x)) return std::nullopt;
    uint8_t* n = pool_.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return std::nullopt;
    if (Pool::leaf(n)) return std::make_pair(n, last ? count - 1 : 0);
    x = pool_.child(n, last ? count : 0);
  }
  return std::nullopt;
}

template <class P>
Result<Put, TreeError> Edit::insert(const P& probe, const uint8_t* key, const uint8_t* value, uint8_t* old_out,
                                    AcceptOld accept, void* context) {
  // A hit: the old value is looked at first when the caller asked to.
  auto hit_at = [&](uint8_t* n, uint32_t j) -> Put {
    if (accept != nullptr) {
      detail::copy_out(old_out, pool_.value(n, j), pool_.s.value_size);
      if (!accept(old_out, context)) return Put::Refused;
    }
    replace(n, j, value, old_out);
    return Put::Replaced;
  };
  const Entry fresh{key, value, nullptr, 0};
  uint32_t root = root_of(h_).load(std::memory_order_relaxed);
  if (root == kNoNode) {
    auto taken = take_node(true);
    if (!taken) return err(taken.error());
    uint8_t* n = pool_.at(*taken);
    put_entry(n, 0, fresh);
    Pool::set_count(n, 1);
    root_of(h_).store(*taken, std::memory_order_release);
    detail::stored();
    entries_of(h_).fetch_add(1, std::memory_order_release);
    return Put::Inserted;
  }
  if (!pool_.inside(root)) return err(kLayout);
  if (Pool::raw_count(pool_.at(root)) >= kMaxKeys) {
    const uint32_t high_water = high_water_of(h_).load(std::memory_order_relaxed);
    auto taken = take_node(false);
    if (!taken) return err(taken.error());
    pool_.set_child(pool_.at(*taken), 0, root);
    if (auto split = split_child(*taken, 0, true); !split) {
      // The new root was never reachable: back where it came from, so the
      // high-water and the free list are as they were.
      if (*taken == high_water) {
        high_water_of(h_).store(high_water, std::memory_order_release);
        detail::stored();
      } else {
        give_back(*taken);
      }
      return err(split.error());
    }
    root = *taken;
  }
  uint32_t x = root;
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxDepth) return err(kLayout);
    uint8_t* n = pool_.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return err(kLayout);
    const Hit hit = pool_.search(n, count, probe);
    if (hit.found) return hit_at(n, hit.pos);
    if (Pool::leaf(n)) {
      if (count >= kMaxKeys) return err(kLayout);
      shift_in(n, hit.pos, fresh, kNoNode, Side::Right);
      entries_of(h_).fetch_add(1, std::memory_order_release);
      return Put::Inserted;
    }
    auto c = child(n, hit.pos);
    if (!c) return err(kLayout);
    if (Pool::raw_count(pool_.at(*c)) >= kMaxKeys) {
      if (auto split = split_child(x, hit.pos, false); !split) return err(split.error());
      const int cmp = probe.cmp(pool_.key(n, hit.pos));
      if (cmp == 0) return hit_at(n, hit.pos);
      if (cmp < 0) {
        c = child(n, hit.pos + 1);
        if (!c) return err(kLayout);
      }
    }
    x = *c;
  }
}

void Edit::shrink_root() {
  const uint32_t root = root_of(h_).load(std::memory_order_relaxed);
  if (!pool_.inside(root)) return;
  uint8_t* n = pool_.at(root);
  if (Pool::raw_count(n) != 0) return;
  root_of(h_).store(Pool::leaf(n) ? kNoNode : pool_.child(n, 0), std::memory_order_release);
  detail::stored();
  give_back(root);
}

template <class P>
Result<bool, TreeError> Edit::remove(P probe, uint8_t* out) {
  const uint32_t root = root_of(h_).load(std::memory_order_relaxed);
  if (root == kNoNode) return false;
  if (!pool_.inside(root)) return err(kLayout);
  bool removed = false;
  const Status<TreeError> walked = remove_below(root, probe, out, removed);
  shrink_root();
  if (removed) entries_of(h_).fetch_sub(1, std::memory_order_release);
  if (!walked) return err(walked.error());
  return removed;
}

// The delete walk from `start` down: each child is fixed up to 8 entries
// before it is entered.
template <class P>
Status<TreeError> Edit::remove_below(uint32_t start, P probe, uint8_t* out, bool& removed) {
  // The key whose removal goes on below an internal hit (its predecessor or
  // successor), kept privately: the probe of a byte key points into it.
  KeyBuffer carried(pool_.s.key_size);
  bool copied = false;
  // The node whose key a neighbour took the place of: its journal says the
  // neighbour is still to be taken out below it.
  uint8_t* replaced = nullptr;
  Status<TreeError> fault = Unit{};
  uint32_t x = start;
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxDepth) {
      fault = err(kLayout);
      break;
    }
    uint8_t* n = pool_.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) {
      fault = err(kLayout);
      break;
    }
    const Hit hit = pool_.search(n, count, probe);
    if (hit.found) {
      if (!copied && out != nullptr) detail::copy_out(out, pool_.value(n, hit.pos), pool_.s.value_size);
      copied = true;
      if (Pool::leaf(n)) {
        shift_out(n, hit.pos, Side::Right);
        removed = true;
        break;
      }
      const auto l = child(n, hit.pos);
      const auto r = child(n, hit.pos + 1);
      if (!l || !r) {
        fault = err(kLayout);
        break;
      }
      const bool left_rich = Pool::count(pool_.at(*l)) >= kMinBeforeDescent;
      if (left_rich || Pool::count(pool_.at(*r)) >= kMinBeforeDescent) {
        // The neighbour key takes the hit's place; its own removal goes on
        // in that subtree. (A neighbour is a leaf key: a second internal hit
        // on the way down is damage.)
        const auto far = far_entry(left_rich ? *l : *r, left_rich);
        if (!far || replaced != nullptr) {
          fault = err(kLayout);
          break;
        }
        Pool::begin_change(n, left_rich ? Change::PredCopy : Change::SuccCopy, hit.pos);
        detail::copy_out(carried.data(), pool_.key(far->first, far->second), pool_.s.key_size);
        pool_.copy_entry(n, hit.pos, far->first, far->second);
        Pool::next_change(n, left_rich ? Change::PredRemove : Change::SuccRemove);
        replaced = n;
        probe = P(carried.data(), pool_.s.key_size);
        x = left_rich ? *l : *r;
      } else {
        if (auto merged = merge_children(x, hit.pos); !merged) {
          fault = err(merged.error());
          break;
        }
        x = *l;
      }
      continue;
    }
    if (Pool::leaf(n)) break;  // absent
    const uint32_t lo = hit.pos;
    const auto c = child(n, lo);
    if (!c) {
      fault = err(kLayout);
      break;
    }
    if (Pool::count(pool_.at(*c)) >= kMinBeforeDescent) {
      x = *c;
      continue;
    }
    // Fix the child up to 8 entries before entering it.
    const auto left = lo > 0 ? child(n, lo - 1) : std::nullopt;
    const auto right = lo < count ? child(n, lo + 1) : std::nullopt;
    if ((lo > 0 && !left) || (lo < count && !right)) {
      fault = err(kLayout);
      break;
    }
    if (left && Pool::count(pool_.at(*left)) >= kMinBeforeDescent) {
      borrow_from_left(n, lo);
      x = *c;
    } else if (lo == count) {
      if (auto merged = merge_children(x, lo - 1); !merged) {
        fault = err(merged.error());
        break;
      }
      x = *left;
    } else if (Pool::count(pool_.at(*right)) < kMinBeforeDescent) {
      if (auto merged = merge_children(x, lo); !merged) {
        fault = err(merged.error());
        break;
      }
      x = *c;
    } else {
      borrow_from_right(n, lo);
      x = *c;
    }
  }
  if (replaced != nullptr) Pool::end_change(replaced);
  return fault;
}

// A walk that only looks: no split, no merge, so no node is needed.
template <class P>
Result<bool, TreeError> Edit::update(const P& probe, const uint8_t* value, uint8_t* old_out) {
  uint32_t x = root_of(h_).load(std::memory_order_relaxed);
  for (uint32_t depth = 0;; ++depth) {
    if (x == kNoNode) return false;
    if (!pool_.inside(x) || depth >= kMaxDepth) return err(kLayout);
    uint8_t* n = pool_.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return err(kLayout);
    const Hit hit = pool_.search(n, count, probe);
    if (hit.found) {
      replace(n, hit.pos, value, old_out);
      return true;
    }
    if (Pool::leaf(n)) return false;
    x = pool_.child(n, hit.pos);
  }
}

// ---------------------------------------------------------------- settling
//
// One writer stopped inside at most one change, but a change that takes a
// key out of an internal node (PredRemove, SuccRemove) goes on below while
// the fix-ups of its walk journal their own; and settling a change may
// start another (a rewrite's key is taken out by a shift or a walk). So
// changes settle in rounds, the innermost first: a shift within a node, then
// a step over several nodes, then a walk still to finish, then a rewrite.

int settle_rank(Change c) {
  switch (c) {
    case Change::DropRight:
    case Change::DropLeft: return 0;
    case Change::Cut:
    case Change::Merge:
    case Change::LeftGive:
    case Change::LeftTake:
    case Change::LeftCut:
    case Change::RightGive:
    case Change::RightTake:
    case Change::RightCut: return 1;
    case Change::PredCopy:
    case Change::PredRemove:
    case Change::SuccCopy:
    case Change::SuccRemove: return 2;
    case Change::Rewrite: return 3;
    case Change::None: break;
  }
  return 4;
}

bool Edit::next_change(uint32_t& at) const {
  at = kNoNode;
  const uint32_t root = root_of(h_).load(std::memory_order_relaxed);
  const uint64_t bound = std::min<uint64_t>(high_water_of(h_).load(std::memory_order_relaxed), pool_.capacity);
  if (root >= bound) return true;
  std::vector<uint64_t> seen((bound + 63) / 64, 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack{{root, 0}};  // node, depth
  seen[root / 64] |= uint64_t{1} << (root % 64);
  int best = 4;
  while (!stack.empty()) {
    const auto [x, depth] = stack.back();
    stack.pop_back();
    uint8_t* n = pool_.at(x);
    const uint8_t byte = Pool::change_byte(n);
    if (byte > detail::kLastChange) return false;
    const int rank = settle_rank(static_cast<Change>(byte));
    if (rank < best) {
      best = rank;
      at = x;
    }
    if (Pool::leaf(n) || depth + 1 >= kMaxDepth) continue;
    for (uint32_t j = 0, count = Pool::count(n); j <= count; ++j) {
      const uint32_t c = pool_.child(n, j);
      if (c >= bound || ((seen[c / 64] >> (c % 64)) & 1)) continue;
      seen[c / 64] |= uint64_t{1} << (c % 64);
      stack.emplace_back(c, depth + 1);
    }
  }
  return true;
}

bool Edit::settle_one(uint32_t at) {
  uint8_t* n = pool_.at(at);
  const Change change = Pool::change(n);
  const uint32_t slot = Pool::change_slot(n);
  const uint32_t arg = Pool::change_arg(n);
  const uint32_t count = Pool::count(n);
  const bool leaf = Pool::leaf(n);
  // The children a step names, inside the pool, or false.
  auto kid = [&](uint32_t j, uint8_t*& out) {
    if (leaf || j > count) return false;
    const auto c = child(n, j);
    if (!c) return false;
    out = pool_.at(*c);
    return true;
  };
  uint8_t* a = nullptr;
  switch (change) {
    case Change::DropRight:
    case Change::DropLeft:
      if (slot < count) {
        shift_out(n, slot, change == Change::DropRight ? Side::Right : Side::Left);
      } else {
        Pool::end_change(n);
      }
      return true;
    case Change::Rewrite: {
      if (slot >= count) break;
      if (!leaf) {
        // An internal key: its predecessor takes its place (PredCopy).
        Pool::next_change(n, Change::PredCopy);
        return true;
      }
      const bool root = at == root_of(h_).load(std::memory_order_relaxed);
      if (count > 1 || root) {
        shift_out(n, slot, Side::Right);
        return true;
      }
      // The only entry of a leaf below the root (which only mends leave):
      // a walk from the root takes it out.
      KeyBuffer key(pool_.s.key_size);
      detail::copy_out(key.data(), pool_.key(n, slot), pool_.s.key_size);
      Pool::end_change(n);
      return detail::with_probe(order_, pool_.s.key_size, key.data(),
                                [&](const auto& probe) { return static_cast<bool>(remove(probe, nullptr)); });
    }
    case Change::Cut:
      if (!kid(slot, a)) return false;
      if (Pool::raw_count(a) != arg) Pool::set_count(a, arg);
      Pool::end_change(n);
      return true;
    case Change::Merge:
      if (slot >= count || !kid(slot, a)) return false;
      if (Pool::raw_count(a) == arg) {
        shift_out(n, slot, Side::Right);
      } else {
        Pool::end_change(n);
      }
      return true;
    case Change::LeftGive:
      if (slot == 0 || !kid(slot, a)) return false;
      if (Pool::count(a) > 0 && pool_.same_key(a, 0, n, slot - 1)) {
        Pool::next_change(n, Change::LeftTake);
      } else {
        Pool::end_change(n);
      }
      return true;
    case Change::LeftTake: {
      if (slot == 0 || !kid(slot - 1, a)) return false;
      const uint32_t lc = Pool::count(a);
      if (lc == 0) return false;
      pool_.copy_entry(n, slot - 1, a, lc - 1);
      Pool::next_change(n, Change::LeftCut, lc - 1);
      return true;
    }
    case Change::LeftCut:
      if (slot == 0 || !kid(slot - 1, a)) return false;
      if (Pool::raw_count(a) != arg) Pool::set_count(a, arg);
      Pool::end_change(n);
      return true;
    case Change::RightGive: {
      if (slot >= count || !kid(slot, a)) return false;
      const uint32_t cc = Pool::count(a);
      if (cc > 0 && pool_.same_key(a, cc - 1, n, slot)) {
        Pool::next_change(n, Change::RightTake);
      } else {
        Pool::end_change(n);
      }
      return true;
    }
    case Change::RightTake: {
      if (slot >= count || !kid(slot + 1, a)) return false;
      const uint32_t rc = Pool::count(a);
      if (rc == 0) return false;
      pool_.copy_entry(n, slot, a, 0);
      Pool::next_change(n, Change::RightCut, rc - 1);
      return true;
    }
    case Change::RightCut:
      if (slot >= count || !kid(slot + 1, a)) return false;
      if (Pool::count(a) > arg) shift_out(a, 0, Side::Left);
      Pool::end_change(n);
      return true;
    case Change::PredCopy:
    case Change::SuccCopy: {
      const bool pred = change == Change::PredCopy;
      if (slot >= count || !kid(pred ? slot : slot + 1, a)) return false;
      const auto far = far_entry(pool_.child(n, pred ? slot : slot + 1), pred);
      if (!far) return false;
      pool_.copy_entry(n, slot, far->first, far->second);
      Pool::next_change(n, pred ? Change::PredRemove : Change::SuccRemove);
      return true;
    }
    case Change::PredRemove:
    case Change::SuccRemove: {
      const bool pred = change == Change::PredRemove;
      if (slot >= count || !kid(pred ? slot : slot + 1, a)) return false;
      KeyBuffer key(pool_.s.key_size);
      detail::copy_out(key.data(), pool_.key(n, slot), pool_.s.key_size);
      const uint32_t start = pool_.child(n, pred ? slot : slot + 1);
      const bool walked = detail::with_probe(order_, pool_.s.key_size, key.data(), [&](const auto& probe) {
        bool removed = false;
        return static_cast<bool>(remove_below(start, probe, nullptr, removed));
      });
      if (!walked) return false;
      Pool::end_change(n);
      return true;
    }
    case Change::None: return true;
  }
  return false;
}

bool Edit::settle() {
  for (uint32_t round = 0; round < kSettleRounds; ++round) {
    uint32_t at = kNoNode;
    if (!next_change(at)) return false;
    if (at == kNoNode) {
      // A root left with no key (a merge into it, or its last key taken out):
      // its only child, or nothing.
      for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
        const uint32_t root = root_of(h_).load(std::memory_order_relaxed);
        if (!pool_.inside(root) || Pool::raw_count(pool_.at(root)) != 0) break;
        uint8_t* n = pool_.at(root);
        const uint32_t next = Pool::leaf(n) ? kNoNode : pool_.child(n, 0);
        if (next != kNoNode && !pool_.inside(next)) break;
        root_of(h_).store(next, std::memory_order_release);
        detail::stored();
      }
      return true;
    }
    if (!settle_one(at)) return false;
  }
  return false;
}

}  // namespace

namespace {

// Walks the key's path once before a write steps the version odd, touching
// every node the write will read first: the write then runs on warm cache
// lines, and the time readers must wait out (the odd version) is the time of
// the changes, not of the cache misses of the walk down. Reads only; stops at
// anything out of place (the write itself answers for it).
template <class P>
void warm_path(const Pool& pool, TreeHeader* h, const P& probe) {
  uint32_t x = root_of(h).load(std::memory_order_relaxed);
  for (uint32_t depth = 0; depth < kMaxDepth && pool.inside(x); ++depth) {
    uint8_t* n = pool.at(x);
    const uint32_t count = Pool::count(n);
    if (count == 0) return;
    const Hit hit = pool.search(n, count, probe);
    if (hit.found || Pool::leaf(n)) return;
    x = pool.child(n, hit.pos);
  }
}

}  // namespace

Result<Put, TreeError> Writer::insert(const uint8_t* key, const uint8_t* value, uint8_t* old_out) {
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  TreeHeader* h = tree_->header();
  return detail::with_probe(tree_->order_, pool.s.key_size, key, [&](const auto& probe) {
    warm_path(pool, h, probe);
    Step held = step();
    Edit edit(h, pool, tree_->order_);
    return edit.insert(probe, key, value, old_out);
  });
}

Result<bool, TreeError> Writer::remove(const uint8_t* key, uint8_t* out) {
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  TreeHeader* h = tree_->header();
  return detail::with_probe(tree_->order_, pool.s.key_size, key, [&](const auto& probe) {
    warm_path(pool, h, probe);
    Step held = step();
    Edit edit(h, pool, tree_->order_);
    return edit.remove(probe, out);
  });
}

Result<Put, TreeError> Writer::insert_if(const uint8_t* key, const uint8_t* value, uint8_t* old_out, AcceptOld accept,
                                         void* context) {
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  TreeHeader* h = tree_->header();
  Step held = step();
  Edit edit(h, pool, tree_->order_);
  return detail::with_probe(tree_->order_, pool.s.key_size, key, [&](const auto& probe) {
    return edit.insert(probe, key, value, old_out, accept, context);
  });
}

Result<bool, TreeError> Writer::update(const uint8_t* key, const uint8_t* value, uint8_t* old_out) {
  const Pool pool{tree_->nodes(), tree_->capacity_, tree_->shape_};
  TreeHeader* h = tree_->header();
  Step held = step();
  Edit edit(h, pool, tree_->order_);
  return detail::with_probe(tree_->order_, pool.s.key_size, key,
                            [&](const auto& probe) { return edit.update(probe, value, old_out); });
}

void Writer::clear() noexcept {
  TreeHeader* h = tree_->header();
  Step held = step();
  root_of(h).store(kNoNode, std::memory_order_release);
  detail::stored();
  free_head_of(h).store(kNoNode, std::memory_order_release);
  detail::stored();
  high_water_of(h).store(0, std::memory_order_release);
  detail::stored();
  entries_of(h).store(0, std::memory_order_release);
  detail::stored();
}

Result<Writer, TreeError> BTree::lock(WaitHost* host) {
  PidLockWord<uint32_t> word = writer_word();
  Patience patience(host, bound_ns_);
  const uint32_t holder = word.holder();
  const PidLockAnswer answer = word.acquire(patience);
  if (answer == PidLockAnswer::TimedOut) return err(io(IoErrorKind::TimedOut));
  Writer w(this, PidLockWord<uint32_t>::Held(word));
  mend_if_left_mid_write(answer == PidLockAnswer::TakenOver ? holder : 0);
  return w;
}

Result<Put, TreeError> BTree::insert(const uint8_t* key, const uint8_t* value, uint8_t* old_out, WaitHost* host) {
  auto w = lock(host);
  if (!w) return err(w.error());
  return w.value().insert(key, value, old_out);
}

Result<bool, TreeError> BTree::remove(const uint8_t* key, uint8_t* out, WaitHost* host) {
  auto w = lock(host);
  if (!w) return err(w.error());
  return w.value().remove(key, out);
}

Status<TreeError> BTree::clear(WaitHost* host) {
  auto w = lock(host);
  if (!w) return err(w.error());
  w.value().clear();
  return Unit{};
}

// ================================================================ mending

void BTree::look_at_writer() const {
  PidLockWord<uint32_t> word = writer_word();
  const uint32_t holder = word.holder();
  if (!word.try_take(true)) return;  // a live writer: go on waiting
  PidLockWord<uint32_t>::Held held(word);
  mend_if_left_mid_write(holder);
}

void BTree::mend_if_left_mid_write(uint32_t holder) const {
  TreeHeader* h = header();
  if ((version_of(h).load(std::memory_order_acquire) & 1) == 0) return;
  const Pool pool{nodes(), capacity_, shape_};
  // What the stopped writer was changing is finished or undone first; the
  // check then judges the whole tree.
  (void)Edit(h, pool, order_).settle();
  mend_tree(h, pool, order_, path_, holder);
}

Result<CheckReport, TreeError> BTree::check(WaitHost* host) {
  auto w = lock(host);
  if (!w) return err(w.error());
  const Pool pool{nodes(), capacity_, shape_};
  return check_tree(header(), pool, order_);
}

}  // namespace qz::btree
