/*
 * Binds three file-backed pools to Python: fixed slots, a doubly linked list, and blocks for long
 * payloads. A constructor lets the core refuse a bad geometry, then opens or creates the file with
 * the interpreter released; the static open functions attach with it held. After that, calls turn
 * core results into Python values and core errors into OS errors that name the operation. List
 * changes go through one helper that takes the list's lock, while region slots are copied with no
 * lock and block calls go straight to the pool. A region also lends out its mapped memory and
 * counts the views.
 */
#include "binding/families/regions.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "binding/buffer.h"
#include "binding/contexts.h"
#include "binding/families/batch.h"

namespace qz::py {
namespace {

// ================================================================ Region

constexpr ErrorContext kOpeningTheRegion = opening(noun::kRegion);

// The region-file road may wait up to about 5 seconds on another process's
// marker, so it runs with the interpreter released; the path's bytes belong
// to the str the caller holds for the whole call.
RegionValue make_region(Text path, uint64_t capacity, uint64_t slot_size, uint64_t alignment, uint64_t tag) {
  // The geometry is judged before the path is touched, so a refused one raises without making a
  // file or waiting for another process.
  raise_refusal(SharedRegion::refuse_geometry(capacity, {slot_size, alignment, tag}));
  // Nothing in the lambda may call the Python API, since the interpreter is released while it
  // runs. The Result is carried out, and a failure becomes an exception only after the lambda has
  // ended.
  auto made = without_interpreter([&] {
    return SharedRegion::create_or_attach(path.utf8, capacity,
                                          {slot_size, alignment, tag, SharedRegion::kPoolForm, true});
  });
  if (!made) throw to_os_error(kOpeningTheRegion, made.error());
  SharedRegion region = std::move(made).value();
  // After the attach check both slots exist; the buffer spans from the first
  // slot's start to the last one's end.
  auto first = region.slot(0);
  if (!first) throw to_os_error(ctx::kAddressingTheFirstSlot, first.error());
  // The subtraction is unsigned, so this line needs a capacity of at least 1; from zero it would
  // wrap to the largest index.
  auto last = region.slot(capacity - 1);
  if (!last) throw to_os_error(ctx::kAddressingTheLastSlot, last.error());
  // Measured from the addresses rather than as capacity times slot size, because alignment may
  // leave gaps between slots. With 4 slots of 100 bytes placed 128 apart it is 3 * 128 + 100 =
  // 484: the gaps between slots count, and what follows the last slot does not.
  const uint64_t len = static_cast<uint64_t>(last.value() - first.value()) + region.slot_size();
  // The length has to be worked out before this line, because it reads `region` and the move gives
  // the handle away. The count of views starts at 0.
  return RegionValue{std::move(region), len, 0};
}

// Answers a pointer into the mapped file itself, not a copy, so it must not be kept beyond the
// life of the region. The caller's context makes the error say what was being attempted.
uint8_t* slot_or_raise(const SharedRegion& region, uint32_t index, const ErrorContext& context) {
  auto at = region.slot(index);
  if (!at) throw to_os_error(context, at.error());
  return at.value();
}

// The match must be exact: with 64-byte slots, 63 bytes and 65 are both refused, with the same
// PayloadTooLarge error. A short value therefore cannot leave the end of an older one behind it.
void require_slot_size(const SharedRegion& region, const Bytes& value, const ErrorContext& context) {
  if (value.size != region.slot_size()) throw to_os_error(context, RegionError(RegionError::PayloadTooLarge));
}

// The bytes are copied out with no lock, so a writer busy on the same slot may show in part.
// Keeping the two apart is left to the callers.
PyObject* get(RegionValue& v, uint32_t index) {
  const uint8_t* at = slot_or_raise(v.region, index, ctx::kReadingASlot);
  return bytes_object(at, v.region.slot_size());
}

// The index is checked first, then the size, and the copy comes last, so a refused call leaves the
// slot as it was. A bad index is reported ahead of a bad size.
void set(RegionValue& v, uint32_t index, Bytes value) {
  uint8_t* at = slot_or_raise(v.region, index, ctx::kWritingASlot);
  require_slot_size(v.region, value, ctx::kWritingASlot);
  std::memcpy(at, value.data, value.size);
}

uint64_t allocate(RegionValue& v, Bytes value) {
  // The size has to be checked before a slot is taken. There is no step here that gives a slot
  // back, so a refusal after allocate() would leave one taken whose index nobody knows.
  require_slot_size(v.region, value, ctx::kAllocatingASlot);
  auto taken = v.region.allocate();
  if (!taken) throw to_os_error(ctx::kAllocatingASlot, taken.error());
  // slot_at gives a bare pointer with no error to test, which suits an index the pool has just
  // handed out. An index from a caller goes through slot_or_raise instead.
  std::memcpy(v.region.slot_at(taken.value()), value.data, value.size);
  return taken.value();
}

// This is what len(region) answers, so it moves as slots are taken, while the capacity attribute
// stays at the slot count.
uint64_t live_count(RegionValue& v) { return v.region.live_count(); }
uint64_t capacity(RegionValue& v) { return v.region.slot_count(); }

// `bytes` is the span a memoryview covers, gaps between slots included, so it can be more than
// capacity times slot_size.
std::string describe_region(RegionValue& v) {
  return "<quenzal.Region capacity=" + std::to_string(v.region.slot_count()) +
         " slot_size=" + std::to_string(v.region.slot_size()) + " bytes=" + std::to_string(v.buffer_len) + ">";
}

BufferSpan request_buffer(RegionValue& v) {
  auto first = v.region.slot(0);
  if (!first) throw to_os_error(ctx::kAddressingTheFirstSlot, first.error());
  // Counted after the address is known, so a request that throws leaves the count alone. Each
  // request that succeeds is matched by one release_buffer.
  ++v.exports;
  return {first.value(), v.buffer_len};
}

void release_buffer(RegionValue& v) {
  // The test keeps an unmatched release from wrapping the unsigned count to a huge number, which
  // would look like views still out.
  if (v.exports > 0) --v.exports;
}

// ================================================================ LinkedList

constexpr ErrorContext kOpeningTheList = opening(noun::kLinkedList);
// The constructor fails under the "opening" context and open() under this one, so the message
// shows which of the two roads was taken.
constexpr ErrorContext kAttachingToTheList = attaching(noun::kLinkedList);

SharedList make_list(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  // `capacity` includes the list's anchor, so a capacity of 8 leaves room for 7 elements. As with
  // a region, the check runs before the file is touched.
  raise_refusal(SharedList::refuse_geometry(capacity, {element_size, alignment, tag}));
  auto made = without_interpreter([&] {
    return SharedList::create_or_attach(path.utf8, capacity, {element_size, alignment, tag});
  });
  if (!made) throw to_os_error(kOpeningTheList, made.error());
  return std::move(made).value();
}

// The attaching counterpart of make_list: the same geometry check, but a core call that does not
// create the file, made with the interpreter held. As a static method it has to wrap the list in
// its Python object itself.
PyObject* open_list(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  raise_refusal(SharedList::refuse_geometry(capacity, {element_size, alignment, tag}));
  auto opened = SharedList::open(path.utf8, capacity, {element_size, alignment, tag});
  if (!opened) throw to_os_error(kAttachingToTheList, opened.error());
  return LinkedListClass::new_object(std::move(opened).value());
}

// Runs `change` under the list's lock: first a short spin with the
// interpreter held, then a bounded wait with it released.
template <class F>
decltype(auto) locked(SharedList& list, const ErrorContext& context, F&& change) {
  // The short spin avoids the cost of giving up the interpreter when the lock is free or about to
  // be.
  std::optional<SharedList::Held> held = list.try_lock_briefly();
  if (!held) {
    // The long wait must not keep the interpreter. A thread that got the lock on this road has to
    // take the interpreter back before it can run its change, so a waiter that held on to it would
    // block the very thread it waits for until the wait ran out.
    auto waited = without_interpreter([&] { return list.lock(); });
    if (!waited) throw to_os_error(context, waited.error());
    // Puts the lock won by waiting where the spin would have put it, so both roads go on with the
    // same token.
    held.emplace(std::move(waited).value());
  }
  // `held` stays in scope until `change` has returned and is destroyed as this function ends. The
  // result must therefore not refer to the token or depend on the lock still being held.
  return change(*held);
}

// `Back` picks the end of the list and the matching error context together, so the two cannot
// disagree. The value's width is not tested here but goes along with the push for the core to
// judge.
template <bool Back>
uint64_t push_one(SharedList& list, Bytes value) {
  const ErrorContext& context = Back ? ctx::kAddingAtTheBack : ctx::kAddingAtTheFront;
  auto pushed = locked(list, context, [&](const SharedList::Held& held) {
    return Back ? list.push_back(held, value.data, value.size) : list.push_front(held, value.data, value.size);
  });
  // Thrown once `locked` has returned, so other processes are not kept waiting while an exception
  // is built.
  if (!pushed) throw to_os_error(context, pushed.error());
  return pushed.value();
}

// Every value is checked before the lock is taken: one not of the element's
// width raises as its push would, and nothing is added. Then one lock for
// the whole batch; what went in before a later refusal (a full list) stays.
std::vector<uint64_t> push_back_many(SharedList& list, std::vector<ByteString> values) {
  check_batch(values, [&](const ByteString& value) {
    if (item_length(value) != list.element_size())
      throw to_os_error(ctx::kAddingAtTheBack, LinkedListError(RegionError::PayloadTooLarge));
  });
  std::vector<uint64_t> indices;
  // Room for every index is reserved before the lock is taken, so the push_back on this vector
  // inside the lock does not allocate.
  indices.reserve(values.size());
  // The lambda answers the first refusal, or an empty optional when all went in. Both returns
  // spell out the optional type because a lambda's return statements must deduce the same one.
  // With room for 2 and 3 values given, two are added and the third's refusal comes back.
  auto refused = locked(list, ctx::kAddingAtTheBack, [&](const SharedList::Held& held) {
    for (const ByteString& v : values) {
      auto pushed = list.push_back(held, reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
      if (!pushed) return std::optional<LinkedListError>(pushed.error());
      indices.push_back(pushed.value());
    }
    return std::optional<LinkedListError>();
  });
  // The caller gets the exception in place of the indices, including those of the values that did
  // go in.
  if (refused) throw to_os_error(ctx::kAddingAtTheBack, *refused);
  return indices;
}

// The answer is made before the lock is taken, so nothing is allocated while
// other processes may be waiting.
template <bool Back>
PyObject* pop_one(SharedList& list) {
  const ErrorContext& context = Back ? ctx::kTakingFromTheBack : ctx::kTakingFromTheFront;
  // Makes a bytes object of the final length whose contents are filled in below. Writing into it
  // is allowed because no other code has seen it yet. The Ref owns it, so a throw or an empty list
  // frees it.
  Ref out = Ref::steal(bytes_object(nullptr, list.element_size()));
  auto* at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.get()));
  auto popped = locked(list, context, [&](const SharedList::Held& held) {
    return Back ? list.pop_back(held, at, list.element_size()) : list.pop_front(held, at, list.element_size());
  });
  if (!popped) throw to_os_error(context, popped.error());
  // A pop has three outcomes: an error raised above, false for an empty list, which answers None
  // and drops the prepared object, and true, where the object is handed over.
  if (!popped.value()) return Py_NewRef(Py_None);
  return out.release();
}

// Takes no lock. The caller must know that the node stays linked during the call, since an index
// stops being valid at the pop or remove that takes it, and a later push may reuse its place.
PyObject* get_node(SharedList& list, uint32_t index) {
  auto at = list.get(index);
  if (!at) throw to_os_error(ctx::kReadingANode, at.error());
  return bytes_object(at.value(), list.element_size());
}

PyObject* remove_node(SharedList& list, uint32_t index) {
  // Made before the lock for a second reason too: if the allocation fails, the node is still in
  // the list. Made afterwards, a failure would lose the element.
  Ref out = Ref::steal(bytes_object(nullptr, list.element_size()));
  auto* at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.get()));
  auto removed = locked(list, ctx::kRemovingANode,
                        [&](const SharedList::Held& held) { return list.remove(held, index, at); });
  // Unlike a pop, there is no None answer: an index that is not linked comes back as an error.
  if (!removed) throw to_os_error(ctx::kRemovingANode, removed.error());
  return out.release();
}

uint64_t list_len(SharedList& list) { return list.len(); }
uint64_t list_capacity(SharedList& list) { return list.capacity(); }
uint64_t element_size(SharedList& list) { return list.element_size(); }

std::string describe_list(SharedList& list) {
  return "<quenzal.LinkedList len=" + std::to_string(list.len()) + " capacity=" + std::to_string(list.capacity()) +
         ">";
}

// ================================================================ FrameRegion

constexpr ErrorContext kOpeningTheFrameRegion = opening(noun::kFrameRegion);
constexpr ErrorContext kAttachingToTheFrameRegion = attaching(noun::kFrameRegion);
constexpr ErrorContext kTakingABlock{"taking a block"};

// A constructor that finds another process making the file waits for it, up
// to about 5 seconds (not at all when that process is gone), with the
// interpreter released.
FrameRegion make_frames(Text path, uint64_t block_size, uint64_t block_count) {
  // The geometry check needs no file, so it runs before the interpreter is released and before any
  // wait for another process begins.
  raise_refusal(FrameRegion::refuse_geometry(block_size, block_count));
  auto made = without_interpreter([&] { return FrameRegion::create_file(path.utf8, block_size, block_count); });
  if (!made) throw to_os_error(kOpeningTheFrameRegion, made.error());
  return std::move(made).value();
}

PyObject* open_frames(Text path, uint64_t block_size, uint64_t block_count) {
  raise_refusal(FrameRegion::refuse_geometry(block_size, block_count));
  // Attaching does not wait for a file still being made, so the interpreter is kept for the call.
  // A file that is not ready is an error here, where the constructor would have waited.
  auto opened = FrameRegion::open_file(path.utf8, block_size, block_count);
  if (!opened) throw to_os_error(kAttachingToTheFrameRegion, opened.error());
  return FrameRegionClass::new_object(std::move(opened).value());
}

// Sorts the three outcomes of taking a block: an error raises, an empty optional passes through as
// None for a pool in full use, and an index is widened from 32 to 64 bits for the return type.
std::optional<uint64_t> taken_or_raise(Result<std::optional<uint32_t>, FrameRegionError>&& taken) {
  if (!taken) throw to_os_error(kTakingABlock, taken.error());
  return taken.value();
}

std::optional<uint64_t> allocate_block(FrameRegion& r) { return taken_or_raise(r.allocate()); }

// An index that is ignored is not reported, so the caller cannot tell it from a block really given
// back.
void free_block(FrameRegion& r, uint32_t index) { r.free(index); }

std::optional<uint64_t> write_new(FrameRegion& r, Bytes payload) {
  // The payload is judged before a block is taken, so a refused one costs the pool nothing. The
  // answer is the index alone: the reader has to learn the length some other way, such as beside
  // the index in the ring, to pass it to read_block or take_block.
  raise_refusal(r.refuse_payload(payload.size));
  return taken_or_raise(r.write_new(payload.data, payload.size));
}

void write_block(FrameRegion& r, uint32_t index, Bytes payload) {
  // A payload too long raises, whereas an index past the pool is passed over in silence; the
  // length is checked first, whatever the index.
  raise_refusal(r.refuse_payload(payload.size));
  r.write_block(index, payload.data, payload.size);
}

// The bytes object is made at its final length and filled in place; an index
// past the pool answers empty bytes.
template <bool Take>
PyObject* copy_block(FrameRegion& r, uint32_t index, uint64_t length) {
  // The length is checked before the index, so one that is too long raises even for an index past
  // the pool. It also bounds the bytes object made below.
  raise_refusal(r.refuse_length(length));
  // Answering here avoids making an object of `length` bytes that nothing would fill.
  if (r.block(index) == nullptr) return bytes_object(nullptr, 0);
  Ref out = Ref::steal(bytes_object(nullptr, length));
  auto* at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.get()));
  // Taking the block comes after the bytes object exists, so a failed allocation leaves the block
  // with its holder. Reading leaves the block out of the pool, and the caller still has to free
  // it.
  if constexpr (Take) r.take_block(index, at, length);
  else r.read_block(index, at, length);
  return out.release();
}

uint64_t block_size(FrameRegion& r) { return r.block_size(); }
uint64_t block_count(FrameRegion& r) { return r.block_count(); }

std::string describe_frames(FrameRegion& r) {
  return "<quenzal.FrameRegion " + std::to_string(r.block_count()) + " blocks of " + std::to_string(r.block_size()) +
         " bytes>";
}

}  // namespace

using R = RegionClass;

// The two buffer entries belong together: one raises the export count and the other lowers it, so
// removing either would leave the count wrong. len() is tied to the live count and `capacity` to
// the slot count.
ClassRecord RegionClass::record = RegionClass::declare({
    .constructor = constructor<R,
        "Region(path, capacity, slot_size, alignment=1, tag=0)\n--\n\n"
        "A fixed pool of `capacity` slots of `slot_size` bytes in a file that every\n"
        "process naming the same path maps; creates the file if no process has,\n"
        "else attaches to it (the geometry and `tag` must be the file's).\n\n"
        "memoryview(region) is a view over the mapped slots themselves: readers such\n"
        "as numpy see them in place, with no copy and no call per element. Slots have\n"
        "no protocol of their own: keeping writers of one slot apart is the caller's\n"
        "affair.",
        &make_region>(),
    .methods = {
        method<R, "get($self, index)\n--\n\n"
                  "A copy of the whole of slot `index`, allocated or not.", &get>(),
        method<R, "set($self, index, value)\n--\n\n"
                  "Copies `value` (bytes of exactly the slot size) over slot `index`.", &set>(),
        method<R, "allocate($self, value)\n--\n\n"
                  "Takes a slot from the pool, copies `value` (bytes of exactly the slot size)\n"
                  "into it and answers its index.", &allocate>(),
        enter<R>(),
        exit_false<R>(),
    },
    .attributes = {getter<R, "capacity", &capacity>("The slot count.")},
    .slots = {
        repr<R, &describe_region>(),
        length<R, &live_count>(),
        buffer_request<R, &request_buffer>(),
        buffer_release<R, &release_buffer>(),
    },
});

using L = LinkedListClass;

// The template argument on push_one and pop_one names the end, true for the back. A mismatch with
// the method's name would compile without complaint, so check the two against each other when
// editing.
ClassRecord LinkedListClass::record = LinkedListClass::declare({
    .constructor = constructor<L,
        "LinkedList(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A doubly linked list of `element_size`-byte elements in a file every\n"
        "process naming the same path maps; creates it or attaches to the list\n"
        "there. `capacity` counts the list's anchor, so it holds capacity - 1\n"
        "elements. A node is named by its index, valid from the push that answers\n"
        "it until the pop or remove that takes it. Pushes, pops and removes are\n"
        "serialised across threads and processes; a process killed in the middle\n"
        "of one leaves a list the next one, or len(), repairs: len() counts the\n"
        "nodes linked.",
        &make_list>(),
    .methods = {
        method<L, "push_back($self, value)\n--\n\n"
                  "Adds `value` (bytes of exactly element_size) at the back; answers its index.",
               &push_one<true>>(),
        method<L, "push_front($self, value)\n--\n\n"
                  "Adds `value` (bytes of exactly element_size) at the front; answers its index.",
               &push_one<false>>(),
        method<L, "push_back_many($self, values)\n--\n\n"
                  "Adds each value at the back in order and answers their indices. A value\n"
                  "not of element_size raises before any is added; a later refusal (a full\n"
                  "list) raises, and the values added before it stay.", &push_back_many>(),
        method<L, "pop_front($self)\n--\n\n"
                  "Takes the front element, or None when the list is empty.", &pop_one<false>>(),
        method<L, "pop_back($self)\n--\n\n"
                  "Takes the back element, or None when the list is empty.", &pop_one<true>>(),
        method<L, "get($self, index)\n--\n\n"
                  "The element of node `index`.", &get_node>(),
        method<L, "remove($self, index)\n--\n\n"
                  "Unlinks node `index` and answers its element; a node not in the list is\n"
                  "refused and nothing changes.", &remove_node>(),
        static_method<L, "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
                         "Attaches to the list at `path`, which must exist with this layout; never\n"
                         "creates it.", &open_list>(),
        enter<L>(),
        exit_false<L>(),
    },
    .attributes = {
        getter<L, "capacity", &list_capacity>("The slot count, the list's anchor included."),
        getter<L, "element_size", &element_size>("Bytes per element."),
    },
    .slots = {
        repr<L, &describe_list>(),
        length<L, &list_len>(),
    },
});

using F = FrameRegionClass;

// read_block and take_block share copy_block, where true means the block is given back after the
// copy. The pool has no len(), as no count of blocks in use is offered here.
ClassRecord FrameRegionClass::record = FrameRegionClass::declare({
    .constructor = constructor<F,
        "FrameRegion(path, block_size, block_count)\n--\n\n"
        "A pool of `block_count` blocks of `block_size` bytes (a multiple of 8) in a\n"
        "file every process naming the same path maps, for payloads too long for a\n"
        "ring slot: take a block, write it, pass its index through a ring; the\n"
        "reader reads it and gives it back. Makes the file, whole, where nothing is\n"
        "at `path`, or attaches to the frame region there; any other file there is\n"
        "refused and left as it was. Taking and giving back are lock-free across\n"
        "threads and processes; the pool keeps no record of who holds a block, so\n"
        "give back only a block you took and have finished with.",
        &make_frames>(),
    .methods = {
        method<F, "allocate($self)\n--\n\n"
                  "Takes a block and answers its index, or None when every block is in use.", &allocate_block>(),
        method<F, "free($self, index)\n--\n\n"
                  "Gives block `index` back. An index past the pool, one never handed out, or\n"
                  "the block just given back is ignored.", &free_block>(),
        method<F, "write_new($self, payload)\n--\n\n"
                  "Takes a block, copies `payload` to its start and answers its index; None\n"
                  "when every block is in use.", &write_new>(),
        method<F, "write_block($self, index, payload)\n--\n\n"
                  "Copies `payload` to the start of block `index`; the rest of the block keeps\n"
                  "what it held. An index past the pool writes nothing.", &write_block>(),
        method<F, "read_block($self, index, length)\n--\n\n"
                  "The first `length` bytes of block `index`; empty past the pool.", &copy_block<false>>(),
        method<F, "take_block($self, index, length)\n--\n\n"
                  "The first `length` bytes of block `index`, then gives the block back.",
               &copy_block<true>>(),
        static_method<F, "open(path, block_size, block_count)\n--\n\n"
                         "Attaches to the frame region at `path`, which must exist, be ready and\n"
                         "have this geometry; never creates it and never waits.", &open_frames>(),
        enter<F>(),
        exit_false<F>(),
    },
    .attributes = {
        getter<F, "block_size", &block_size>("Bytes per block."),
        getter<F, "block_count", &block_count>("The number of blocks."),
    },
    .slots = {repr<F, &describe_frames>()},
});

}  // namespace qz::py
