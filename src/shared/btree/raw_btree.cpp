/*
 * Guards a fixed-width B-tree that takes bare pointers: each key or value length passed in is
 * compared with the width the tree was opened with, because the tree below reads and writes
 * exactly that many bytes. A mismatch answers InvalidConfig. Results come back with the value
 * moved through and the engine's error translated into the map's. Single operations leave locking
 * to the tree, while the bulk insert takes the writer lock itself for one group of pairs after
 * another.
 */
#include "shared/btree/raw_btree.h"

#include <algorithm>
#include <memory>

namespace qz {

namespace {

using Error = BTreeMapError;

// Only IoError has a kind to carry over, so it leaves the switch for the return at the end.
Error from_tree(const SharedBTreeMapError& e) {
  switch (e.code) {
    case SharedBTreeMapError::Full:
      return Error::Full;
    case SharedBTreeMapError::LayoutMismatch:
      return Error::LayoutMismatch;
    case SharedBTreeMapError::Code::IoError:
      break;
  }
  return Error::io(e.kind);
}

template <class T>
Result<T, Error> mapped(Result<T, SharedBTreeMapError>&& r) {
  if (!r) return err(from_tree(r.error()));
  return std::move(r).value();
}

bool valid_widths(uint64_t key_size, uint64_t value_size) { return btree::NodeShape::of(key_size, value_size).has_value(); }

// Writers take the lock for this many pairs of a run at most, so a long run
// lets other writers in between.
constexpr size_t kPairsPerHold = 64;

}  // namespace

std::optional<Refusal> RawBTree::refuse_capacity(uint64_t capacity) {
  // Zero is refused here because the tree's own check looks only at the upper limit.
  if (capacity == 0) return Refusal::value("a map needs a capacity of at least one");
  return btree::refuse_capacity(capacity);
}

std::optional<Refusal> RawBTree::refuse_widths(uint64_t key_size, uint64_t value_size) {
  // Tested first: valid_widths also fails for a zero key size, and the message would then name the
  // upper limit instead.
  if (key_size == 0) return Refusal::value("a map needs keys of at least one byte");
  if (!valid_widths(key_size, value_size)) return Refusal::value("a map holds keys and values of at most 4294967295 bytes");
  return std::nullopt;
}

Result<RawBTree, Error> RawBTree::create_or_attach(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                   uint64_t value_size, uint64_t tag, uint64_t bound_ns) {
  // Checked before the tree sees them, so bad widths answer InvalidConfig; the tree would answer
  // an InvalidInput I/O error.
  if (!valid_widths(key_size, value_size)) return err(Error(Error::InvalidConfig));
  auto t = mapped(btree::BTree::create_or_attach_bytes(path, capacity, key_size, value_size, tag, bound_ns));
  if (!t) return err(t.error());
  return RawBTree(std::move(t).value());
}

Result<RawBTree, Error> RawBTree::open(std::string_view path, uint64_t capacity, uint64_t key_size,
                                       uint64_t value_size, uint64_t tag, uint64_t bound_ns) {
  if (!valid_widths(key_size, value_size)) return err(Error(Error::InvalidConfig));
  auto t = mapped(btree::BTree::open_bytes(path, capacity, key_size, value_size, tag, bound_ns));
  if (!t) return err(t.error());
  return RawBTree(std::move(t).value());
}

// On false or an error `out` may still have been written: the walk copies the value before the
// tree confirms that no writer changed it meanwhile, and a failed confirmation discards that walk.
Result<bool, Error> RawBTree::get(const uint8_t* key, size_t key_len, uint8_t* out, WaitHost* host) const {
  if (key_len != tree_.key_size()) return err(Error(Error::InvalidConfig));
  return mapped(tree_.get(key, out, host));
}

Result<bool, Error> RawBTree::contains(const uint8_t* key, size_t key_len, WaitHost* host) const {
  if (key_len != tree_.key_size()) return err(Error(Error::InvalidConfig));
  // A scratch value for the walk; small values stay on the stack.
  uint8_t small[64];
  std::unique_ptr<uint8_t[]> big;
  uint8_t* out = small;
  // The tree's get copies the value out on a hit, so even a yes-or-no lookup needs room for it: 64
  // bytes still fit the stack, 65 go to the heap.
  if (tree_.value_size() > sizeof small) {
    big = std::make_unique<uint8_t[]>(tree_.value_size());
    out = big.get();
  }
  return mapped(tree_.get(key, out, host));
}

Result<btree::Put, Error> RawBTree::insert(const uint8_t* key, size_t key_len, const uint8_t* value,
                                           size_t value_len, uint8_t* old_out, WaitHost* host) {
  if (key_len != tree_.key_size() || value_len != tree_.value_size()) return err(Error(Error::InvalidConfig));
  return mapped(tree_.insert(key, value, old_out, host));
}

// A run of 150 pairs takes the lock three times, for 64, 64 and 22 pairs, so it is not atomic:
// others may see or change the map between groups.
Result<uint64_t, Error> RawBTree::insert_many(const PairView* pairs, size_t n, WaitHost* host) {
  uint64_t landed = 0;
  size_t i = 0;
  while (i < n) {
    auto w = tree_.lock(host);
    if (!w) return err(from_tree(w.error()));
    const size_t end = std::min(n, i + kPairsPerHold);
    for (; i < end; ++i) {
      const PairView& p = pairs[i];
      if (p.key_size != tree_.key_size() || p.value_size != tree_.value_size()) return err(Error(Error::InvalidConfig));
      auto put = w.value().insert(p.key, p.value, nullptr);
      if (!put) {
        if (put.error().code == SharedBTreeMapError::Full) return landed;
        return err(from_tree(put.error()));
      }
      // A replaced value counts as well, so the answer can exceed the growth of len().
      ++landed;
    }
  }
  return landed;
}

Result<bool, Error> RawBTree::remove(const uint8_t* key, size_t key_len, uint8_t* out, WaitHost* host) {
  if (key_len != tree_.key_size()) return err(Error(Error::InvalidConfig));
  return mapped(tree_.remove(key, out, host));
}

Result<bool, Error> RawBTree::first(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const {
  return mapped(tree_.first(key_out, value_out, host));
}

Result<bool, Error> RawBTree::last(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const {
  return mapped(tree_.last(key_out, value_out, host));
}

Status<Error> RawBTree::clear(WaitHost* host) { return mapped(tree_.clear(host)); }

Status<Error> RawBTree::flush() const noexcept {
  auto done = tree_.flush();
  if (!done) return err(from_tree(done.error()));
  return Unit{};
}

}  // namespace qz
