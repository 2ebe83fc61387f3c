// The rule every batch call keeps: each item is checked before the first
// goes in. What is not an item at all is refused while the whole sequence is
// converted, before anything else; then each item meets the check its single
// call makes before it changes anything, and the first refused raises what
// that single call raises for it. A batch with one bad item so raises having
// changed nothing, and a caller that sends it again sends nothing twice. A
// refusal only going in can meet (a full structure) still stops a batch
// where it is met, as the batch call says.
//
// The check is one more pass over items already converted: a look at each
// item's length (or fields), no copy.
#pragma once

#include <cstddef>
#include <utility>

#include "binding/convert.h"
#include "shared/sketches/item_view.h"

namespace qz::py {

// Item i of a converted batch: a vector or a span of items, pairs or triples.
// A batch read in place gives its own overload beside its type.
template <class Items>
auto batch_item(const Items& items, size_t i) -> decltype(items[i]) {
  return items[i];
}

// The length of a byte-string item, however the batch holds it.
inline size_t item_length(const ByteString& item) noexcept { return item.bytes.size(); }
inline size_t item_length(const ItemView& item) noexcept { return item.size; }
inline size_t item_length(const std::pair<const uint8_t*, size_t>& item) noexcept { return item.second; }

// Calls `refuse(item)` on each item in order, before any goes in: `refuse`
// raises for an item the single call would refuse and returns otherwise.
template <class Items, class Refuse>
void check_batch(const Items& items, Refuse&& refuse) {
  for (size_t i = 0, n = items.size(); i < n; ++i) refuse(batch_item(items, i));
}

// The common check: `raise(length)` raises for the first item longer than
// `longest` bytes, as the single call raises for it.
template <class Items, class Raise>
void check_lengths(const Items& items, size_t longest, Raise&& raise) {
  check_batch(items, [&](const auto& item) {
    if (item_length(item) > longest) raise(item_length(item));
  });
}

}  // namespace qz::py
