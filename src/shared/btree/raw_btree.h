// BTreeMap's engine: the B-tree engine (tree.h) on a RAWBTREE file of byte
// keys in unsigned byte order, with the map's checks of key, value and
// output lengths and its own error family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/btree/errors.h"
#include "shared/btree/tree.h"

namespace qz {

class RawBTree {
 public:
  using Error = BTreeMapError;

  // One pair of insert_many.
  struct PairView {
    const uint8_t* key;
    size_t key_size;
    const uint8_t* value;
    size_t value_size;
  };

  // Capacity 0: "a map needs a capacity of at least one"; above 4294967294:
  // "a map holds at most 4294967294 nodes".
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);
  // key_size 0: "a map needs keys of at least one byte"; a key or value
  // width past 32 bits: "a map holds keys and values of at most 4294967295
  // bytes".
  static std::optional<Refusal> refuse_widths(uint64_t key_size, uint64_t value_size);

  // Key size 1 .. 2^32−1 and value size 0 .. 2^32−1, else InvalidConfig.
  static Result<RawBTree, Error> create_or_attach(std::string_view path, uint64_t capacity, uint64_t key_size,
                                                  uint64_t value_size, uint64_t tag,
                                                  uint64_t bound_ns = default_wait_bound_ns());
  static Result<RawBTree, Error> open(std::string_view path, uint64_t capacity, uint64_t key_size,
                                      uint64_t value_size, uint64_t tag, uint64_t bound_ns = default_wait_bound_ns());

  // `out` has room for the value size.
  Result<bool, Error> get(const uint8_t* key, size_t key_len, uint8_t* out, WaitHost* host) const;
  Result<bool, Error> contains(const uint8_t* key, size_t key_len, WaitHost* host) const;
  // `old_out`, when given, has room for the value size.
  Result<btree::Put, Error> insert(const uint8_t* key, size_t key_len, const uint8_t* value, size_t value_len,
                                   uint8_t* old_out, WaitHost* host);
  // Inserts in order until the first Full, which ends the run; answers how
  // many landed. Any other refusal is the answer; the pairs before it stay.
  Result<uint64_t, Error> insert_many(const PairView* pairs, size_t n, WaitHost* host);
  Result<bool, Error> remove(const uint8_t* key, size_t key_len, uint8_t* out, WaitHost* host);
  Result<bool, Error> first(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const;
  Result<bool, Error> last(uint8_t* key_out, uint8_t* value_out, WaitHost* host) const;
  Status<Error> clear(WaitHost* host);
  Status<Error> flush() const noexcept;

  uint64_t len() const noexcept { return tree_.entries(); }
  uint64_t nodes() const noexcept { return tree_.high_water(); }
  uint64_t capacity() const noexcept { return tree_.capacity(); }
  uint64_t key_size() const noexcept { return tree_.key_size(); }
  uint64_t value_size() const noexcept { return tree_.value_size(); }
  btree::BTree& tree() noexcept { return tree_; }

 private:
  explicit RawBTree(btree::BTree&& tree) : tree_(std::move(tree)) {}
  btree::BTree tree_;
};

}  // namespace qz
