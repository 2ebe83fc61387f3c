/*
 * Keeps a stack of fixed-size elements in a mapped file that several processes can push to and pop
 * from without a lock. Creating and opening both turn the arguments into a geometry, and a handle
 * exists only once the file's header agrees with it. Nodes then circulate: push takes one from the
 * free list, or a never-used one at the high-water mark, fills it and links it on the stack; pop
 * unlinks it, copies it out and returns it to the free list. Between the two lists a node belongs
 * to one call, which is what lets its bytes be copied without a lock.
 */
#include "shared/arrays/stack.h"

#include "shared/arrays/mapped.h"
#include "shared/arrays/seqlock.h"

namespace qz::arrays {

namespace {

// Also the answer to an oversized push and to a damaged list, not just to a header that differs.
const StackError kMismatch(StackError::LayoutMismatch);

// 64 + capacity × (element_size + 4), or nothing past the signed range.
std::optional<uint64_t> stack_length(uint64_t capacity, uint64_t element_size) {
  // The 4 is each node's link, the 64 the header: 10 elements of 16 bytes need 64 + 10 × 20 = 264
  // bytes.
  return checked_length(capacity, element_size + 4, 64);
}

IoFailure too_long(uint64_t capacity, uint64_t element_size) {
  return IoFailure::message(IoErrorKind::InvalidData, "a stack of " + std::to_string(capacity) + " elements of " +
                                                          std::to_string(element_size) +
                                                          " bytes does not fit a signed 64-bit length");
}

Result<StackGeometry, StackError> geometry(uint64_t capacity, uint64_t element_size, uint64_t alignment,
                                           uint64_t tag) {
  // Has to come first: the capacity limit it enforces keeps the narrowing to 32 bits below
  // lossless.
  if (auto refused = SharedStack::refuse_arguments(capacity, element_size, alignment)) fault(refused->text);
  auto length = stack_length(capacity, element_size);
  if (!length) return err(StackError::io(too_long(capacity, element_size).kind()));
  return StackGeometry{static_cast<uint32_t>(capacity), static_cast<uint32_t>(element_size), alignment, tag,
                       *length};
}

}  // namespace

std::optional<Refusal> SharedStack::refuse_arguments(uint64_t capacity, uint64_t element_size,
                                                     uint64_t alignment) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  if (auto refused = refuse_element_layout(element_size, alignment)) return refused;
  // Node indexes stay below kEnd, the value that marks an empty list.
  if (capacity >= CountedList::kEnd) return Refusal::value("capacity must be < u32::MAX");
  return std::nullopt;
}

// Only the header: the links and elements of a fresh staging file read as
// zeros already. Plain stores into an image nobody else sees.
void SharedStack::layout(const StackGeometry& g, uint8_t* base) noexcept {
  auto* h = reinterpret_cast<StackHeader*>(base);
  shared_word(h->capacity).store(g.capacity, std::memory_order_relaxed);
  shared_word(h->element_size).store(g.element_size, std::memory_order_relaxed);
  shared_word(h->tag).store(g.tag, std::memory_order_relaxed);
  shared_word(h->alignment).store(static_cast<uint32_t>(g.alignment), std::memory_order_relaxed);
  // high_water is not stored: the fresh file's zero already makes node 0 the next to hand out.
  shared_word(h->top).store(CountedList::kEmptyHead, std::memory_order_relaxed);
  shared_word(h->free_head).store(CountedList::kEmptyHead, std::memory_order_relaxed);
  shared_word(h->magic).store(kMagic, std::memory_order_relaxed);
}

Result<SharedStack, StackError> SharedStack::attach_check(RegionFile&& file, const StackGeometry& g) {
  RegionFile rf = std::move(file);  // released on a refusal
  auto* h = reinterpret_cast<StackHeader*>(rf.base());
  // Compares what is fixed at creation. The heads and high_water change with use, so a damaged
  // head is reported later, by push, pop or peek.
  if (shared_word(h->magic).load(std::memory_order_relaxed) != kMagic ||
      shared_word(h->capacity).load(std::memory_order_relaxed) != g.capacity ||
      shared_word(h->element_size).load(std::memory_order_relaxed) != g.element_size ||
      shared_word(h->tag).load(std::memory_order_relaxed) != g.tag ||
      shared_word(h->alignment).load(std::memory_order_relaxed) != g.alignment)
    return err(kMismatch);
  return SharedStack(std::move(rf), g);
}

Result<SharedStack, StackError> SharedStack::create_or_attach(std::string_view path, uint64_t capacity,
                                                              uint64_t element_size, uint64_t alignment,
                                                              uint64_t tag) {
  auto g = geometry(capacity, element_size, alignment, tag);
  if (!g) return err(g.error());
  return qz::create_or_attach(path, SharedStackKind{*g});
}

Result<SharedStack, StackError> SharedStack::open(std::string_view path, uint64_t capacity, uint64_t element_size,
                                                  uint64_t alignment, uint64_t tag) {
  auto g = geometry(capacity, element_size, alignment, tag);
  if (!g) return err(g.error());
  return qz::attach_only(path, SharedStackKind{*g});
}

Result<bool, StackError> SharedStack::push(const uint8_t* data, size_t size) {
  // Checked before a node is taken, so a refusal leaves both lists as they were.
  if (size > g_.element_size) return err(kMismatch);
  const CountedList::Popped taken = free_list().pop();
  if (taken.what == CountedList::Pop::Damaged) return err(kMismatch);
  uint32_t node = taken.node;
  if (taken.what == CountedList::Pop::Empty) {
    // Acquire-release: nodes past the mark belong to no list; one taker each.
    const uint32_t fresh = shared_word(header()->high_water).fetch_add(1, std::memory_order_acq_rel);
    if (fresh >= g_.capacity) {
      // Undoes this call's own step. With capacity 4 and the mark at 4, the add returns 4 and
      // leaves 5, and this restores 4. Without it, repeated pushes on a full stack could wrap the
      // mark to 0 and hand out nodes in use.
      shared_word(header()->high_water).fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    node = fresh;
  }
  // The node is this call's alone; relaxed copies keep a racing peek clean.
  relaxed_copy_in(element(node), data, size);
  // A reused node still holds its last element, and pop copies the full element_size. With 10
  // bytes pushed into 16, the last 6 are cleared here.
  relaxed_zero(element(node) + size, g_.element_size - size);
  // If the node cannot be linked, it goes back to the free list rather than being lost; the call
  // fails whether or not that succeeds.
  if (!stack().push(node)) {
    (void)free_list().push(node);
    return err(kMismatch);
  }
  return true;
}

Result<bool, StackError> SharedStack::pop(uint8_t* out) {
  const CountedList::Popped taken = stack().pop();
  if (taken.what == CountedList::Pop::Damaged) return err(kMismatch);
  if (taken.what == CountedList::Pop::Empty) return false;
  // Copied out before the node is given back.
  relaxed_copy_out(out, element(taken.node), g_.element_size);
  // From here another push may overwrite the node. If this fails, the element has already left the
  // stack and is in `out`.
  if (!free_list().push(taken.node)) return err(kMismatch);
  return true;
}

Result<bool, StackError> SharedStack::peek(uint8_t* out) const {
  const uint32_t first = stack().first();
  if (first == CountedList::kEnd) return false;
  // The index comes from shared memory, so it is checked before it becomes an address.
  if (first >= g_.capacity) return err(kMismatch);
  relaxed_copy_out(out, element(first), g_.element_size);
  return true;
}

uint64_t SharedStack::approx_len() const noexcept { return stack().walk(g_.capacity); }

// True only for the moment of the load; a caller that needs an element should rely on pop's
// answer.
bool SharedStack::is_empty() const noexcept { return stack().first() == CountedList::kEnd; }

Status<StackError> SharedStack::flush() const {
  auto done = flush_mapping(file_);
  if (!done) return err(StackError::io(done.error().kind()));
  return ok_unit;
}

}  // namespace qz::arrays
