/*
 * Binds two work-stealing containers, kept in files that processes share, to Python: Deque for
 * elements of a fixed size and WorkQueue for short byte strings of varying length. Arguments are
 * checked first, then the file is opened with the interpreter released, and the result is wrapped
 * in a handle that pairs the container with a mutex. Push, push_many and pop run under that mutex,
 * while steals go without it. The containers report failure as a result value, which is turned
 * into a Python error at this layer. The two class records at the end make the functions callable
 * from Python.
 */
#include "binding/families/deque.h"

#include <algorithm>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/transport.h"

namespace qz::py {
namespace {

// A context says what was being attempted and is passed along with the error, so a failed open and
// a failed attach are worded differently.
constexpr ErrorContext kOpeningTheDeque = opening(noun::kDeque);
constexpr ErrorContext kAttachingToTheDeque = attaching(noun::kDeque);

// Building goes through the region-file road, which may wait on another
// process's marker: the interpreter is released around it.
DequeValue make(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  // Both refusals come before the file is touched, so bad arguments leave nothing on disk.
  raise_refusal(ElementDeque::refuse_capacity(capacity));
  raise_refusal(ElementDeque::refuse_element(element_size, alignment));
  auto d = without_interpreter(
      [&] { return ElementDeque::create(path.utf8, capacity, element_size, alignment, tag); });
  if (!d) throw to_os_error(kOpeningTheDeque, d.error());
  // Only the deque is given; owner_end is filled by its default initializer, so each handle gets a
  // mutex of its own. It sits behind a pointer because a std::mutex cannot be moved and the handle
  // has to be.
  return DequeValue{std::move(d).value()};
}

// A static method, so it builds the Python object itself, where make hands a plain value to the
// constructor wrapper. The handle has the same type as an owner's: nothing in this layer marks it
// as a thief's.
PyObject* open_as_thief(Text path, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  raise_refusal(ElementDeque::refuse_element(element_size, alignment));
  auto d = without_interpreter([&] { return ElementDeque::attach(path.utf8, element_size, alignment, tag); });
  if (!d) throw to_os_error(kAttachingToTheDeque, d.error());
  return DequeClass::new_object(DequeValue{std::move(d).value()});
}

// Shared by push and push_many. It takes no lock, so the caller must hold owner_end; locking here
// as well would lock a non-recursive mutex twice. False means full and is an ordinary answer, and
// only an error throws.
bool push_one(DequeValue& d, const uint8_t* data, uint64_t n) {
  auto pushed = d.deque.push(data, n);
  if (!pushed) throw to_os_error(ctx::kPushing, pushed.error());
  return pushed.value();
}

bool push(DequeValue& d, Bytes item) {
  // The interpreter must not be released while this lock is held: another thread could take the
  // interpreter and then block on the mutex, and neither could go on.
  std::lock_guard hold(*d.owner_end);
  return push_one(d, item.data, item.size);
}

// Every item is checked before any is pushed, and the owner's end is this
// process's.
uint64_t push_many(DequeValue& d, std::vector<ByteString> items) {
  // With an element_size of 8 and items of 4, 9 and 8 bytes, the 9-byte item refuses the whole
  // call and the 4-byte one never goes in.
  check_batch(items, [&](const ByteString& item) {
    if (auto refused = d.deque.refuse_item(item_length(item))) throw to_os_error(ctx::kPushing, *refused);
  });
  // A push would meet this refusal too, but only when there is an item to push. Asking here makes
  // the call fail for an empty sequence as well.
  if (auto refused = d.deque.refuse_owner()) throw to_os_error(ctx::kPushing, *refused);
  // One hold covers the whole loop, so another thread's push or pop on this handle cannot land
  // between two items of the batch.
  std::lock_guard hold(*d.owner_end);
  uint64_t pushed = 0;
  for (const ByteString& item : items) {
    // A full deque ends the loop without an error. With three free slots, five items and no thief
    // at work, 3 is returned and the caller can resume at items[3].
    if (!push_one(d, reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size())) break;
    ++pushed;
  }
  return pushed;
}

// A slot is at most 2^32 bytes; the copy goes through a buffer of the
// handle's slot size, and the element's bytes come out.
PyObject* pop(DequeValue& d) {
  // Allocated before the lock is taken, so running out of memory here leaves the deque untouched.
  std::vector<uint8_t> slot(d.deque.deque().slot_bytes());
  // Declared outside the block so that the result outlives the lock; the starting false is
  // overwritten by pop before it is read.
  Result<bool, DequeError> taken = false;
  {
    std::lock_guard hold(*d.owner_end);
    taken = d.deque.pop(slot.data());
  }
  if (!taken) throw to_os_error(ctx::kPopping, taken.error());
  if (!taken.value()) return Py_NewRef(Py_None);
  return bytes_object(slot.data(), d.deque.element_size());
}

// Needs no owner_end, since thieves compete inside the shared deque and each call has its own
// buffer. An empty deque and a lost race both give None, so None does not prove that the deque is
// empty.
PyObject* steal(DequeValue& d) {
  std::vector<uint8_t> slot(d.deque.deque().slot_bytes());
  if (!d.deque.steal(slot.data())) return Py_NewRef(Py_None);
  return bytes_object(slot.data(), d.deque.element_size());
}

// At most a deque's worth comes out of one call, so the room reserved is
// bounded by the capacity whatever `max_items` asks.
PyObject* steal_many(DequeValue& d, uint64_t max_items) {
  // With a capacity of 8, a max_items of 1000 gives 8 and a max_items of 3 gives 3. Zero skips the
  // loop and returns an empty list.
  const uint64_t room = std::min(max_items, d.deque.deque().capacity());
  const uint64_t slot_bytes = d.deque.deque().slot_bytes();
  std::vector<uint8_t> out;
  uint64_t count = 0;
  std::vector<uint8_t> slot(slot_bytes);
  // The count is tested before the steal, because an item stolen after the room is used up would
  // have nowhere to go and be lost.
  while (count < room && d.deque.steal(slot.data())) {
    // Only element_size bytes of each slot are kept, so items lie packed and item i starts at i *
    // element_size, not at a multiple of slot_bytes.
    out.insert(out.end(), slot.begin(), slot.begin() + d.deque.element_size());
    ++count;
  }
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(count))));
  for (uint64_t i = 0; i < count; ++i) {
    // PyList_SET_ITEM takes over the new reference and checks nothing, so each index is filled
    // exactly once. Until release, the Ref drops the list if an exception leaves the loop.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    bytes_object(out.data() + i * d.deque.element_size(), d.deque.element_size()));
  }
  return list.release();
}

void flush(DequeValue& d) {
  auto done = without_interpreter([&] { return d.deque.deque().flush(); });
  // The message is put together by hand from the context's lead and the error's own text, where
  // the other calls use to_os_error.
  if (!done) throw os_error(std::string(ctx::kFlushing.lead) + ": " + done.error().text);
}

uint64_t capacity(DequeValue& d) { return d.deque.deque().capacity(); }
uint64_t element_size(DequeValue& d) { return d.deque.element_size(); }
// An estimate for the moment of the call: other processes may push or steal meanwhile, so it
// should not decide whether a steal will succeed.
uint64_t approx_len(DequeValue& d) { return d.deque.deque().approx_len(); }

std::string describe(DequeValue& d) {
  return "<quenzal.Deque about " + std::to_string(d.deque.deque().approx_len()) + " of " +
         std::to_string(d.deque.deque().capacity()) + ">";
}

// ================================================================ WorkQueue

constexpr ErrorContext kOpeningTheQueue = opening(noun::kWorkQueue);
constexpr ErrorContext kAttachingToTheQueue = attaching(noun::kWorkQueue);

WorkQueueValue make_queue(Text path, uint64_t capacity, uint64_t thieves) {
  // Only the number of thieves is checked ahead; capacity goes to create as given.
  raise_refusal(WorkQueue::refuse_thieves(thieves));
  auto q = without_interpreter([&] { return WorkQueue::create(path.utf8, capacity, thieves); });
  if (!q) throw to_py_err(kOpeningTheQueue, q.error());
  return WorkQueueValue{std::move(q).value()};
}

PyObject* steal_from(Text path) {
  auto q = without_interpreter([&] { return WorkQueue::steal_from(path.utf8); });
  if (!q) throw to_py_err(kAttachingToTheQueue, q.error());
  return WorkQueueClass::new_object(WorkQueueValue{std::move(q).value()});
}

// The queue's counterpart of push_one, under the same rule: the caller holds owner_end.
bool queue_push_one(WorkQueueValue& q, const uint8_t* data, uint64_t n) {
  auto pushed = q.queue.push(data, n);
  if (!pushed) throw to_py_err(ctx::kPushing, pushed.error());
  return pushed.value();
}

bool queue_push(WorkQueueValue& q, Bytes item) {
  raise_refusal(WorkQueue::refuse_item(item.size));
  std::lock_guard hold(*q.owner_end);
  return queue_push_one(q, item.data, item.size);
}

// Every item is checked before any is pushed, and the owner's end is this
// process's.
uint64_t queue_push_many(WorkQueueValue& q, std::vector<ByteString> items) {
  check_batch(items, [](const ByteString& item) { raise_refusal(WorkQueue::refuse_item(item_length(item))); });
  // Asked apart from the pushes for the same reason as in push_many: an empty sequence must be
  // refused too.
  if (auto refused = q.queue.refuse_owner()) throw to_py_err(ctx::kPushing, *refused);
  std::lock_guard hold(*q.owner_end);
  uint64_t pushed = 0;
  for (const ByteString& item : items) {
    if (!queue_push_one(q, reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size())) break;
    ++pushed;
  }
  return pushed;
}

PyObject* queue_pop(WorkQueueValue& q) {
  uint8_t frame[WorkQueue::kSlotBytes];
  // Three outcomes stay apart: an error throws, a missing length gives None, and a length says how
  // much of the frame to return. A length of zero would therefore be empty bytes, not None.
  Result<std::optional<uint32_t>, TransportError> n = std::optional<uint32_t>{};
  {
    std::lock_guard hold(*q.owner_end);
    n = q.queue.pop(frame);
  }
  if (!n) throw to_py_err(ctx::kPopping, n.error());
  if (!n.value()) return Py_NewRef(Py_None);
  return bytes_object(frame, *n.value());
}

PyObject* queue_steal(WorkQueueValue& q) {
  uint8_t frame[WorkQueue::kSlotBytes];
  // Steal has no error to report, only a length or nothing, so this path never throws a transport
  // error.
  const std::optional<uint32_t> n = q.queue.steal(frame);
  if (!n) return Py_NewRef(Py_None);
  return bytes_object(frame, *n);
}

// Stops at the first None, as steal answers it (a damaged frame included);
// reserves at most a queue's worth whatever `max_items` asks.
PyObject* queue_steal_many(WorkQueueValue& q, uint64_t max_items) {
  const uint64_t room = std::min(max_items, q.queue.deque().capacity());
  // Each frame keeps a full slot's room, because steal writes straight into it and the item's
  // length is known only afterwards.
  std::vector<uint8_t> frames(room * WorkQueue::kSlotBytes);
  std::vector<uint32_t> lengths;
  lengths.reserve(room);
  while (lengths.size() < room) {
    // The number of lengths is also the index of the next free frame: after two steals the third
    // is written at 2 * kSlotBytes. A failed steal adds no length, so its frame is reused or
    // ignored.
    const std::optional<uint32_t> n = q.queue.steal(frames.data() + lengths.size() * WorkQueue::kSlotBytes);
    if (!n) break;
    lengths.push_back(*n);
  }
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(lengths.size()))));
  for (size_t i = 0; i < lengths.size(); ++i) {
    // Frames are spaced by kSlotBytes but cut to their own lengths, so the unused tail of a slot
    // does not reach Python.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    bytes_object(frames.data() + i * WorkQueue::kSlotBytes, lengths[i]));
  }
  return list.release();
}

PyObject* max_item_size() noexcept { return PyLong_FromUnsignedLong(WorkQueue::kMaxItem); }

std::string describe_queue(WorkQueueValue&) { return "<quenzal.WorkQueue>"; }

}  // namespace

using C = DequeClass;

// The defaults for alignment and tag appear only in the signature text, as make declares none; the
// text and the order of make's parameters have to stay in step.
ClassRecord DequeClass::record = DequeClass::declare({
    .constructor = constructor<C,
        "Deque(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A work-stealing deque of `capacity` elements of `element_size` bytes in a\n"
        "file that every process naming the same path maps. This handle is the\n"
        "owner's: it pushes and pops the newest end while thieves in other processes\n"
        "(Deque.open_as_thief) steal the oldest.\n\n"
        "Creates the file if no process has; a deque already at the path is attached\n"
        "with its items when its capacity, element size, alignment and tag match.\n"
        "`capacity` is a power of two; `alignment` a power of two recorded in the\n"
        "file. One owner thread pushes and pops at a time. The owner's end is the\n"
        "process's that made this object: a forked child's copy raises OSError on\n"
        "push, push_many and pop, and steals as any thief does.",
        &make>(),
    .methods = {
        method<C, "push($self, item)\n--\n\n"
                  "Pushes `item` (bytes of at most element_size) at the owner's end. True when\n"
                  "it went in, False when the deque is full.", &push>(),
        method<C, "push_many($self, items)\n--\n\n"
                  "Pushes the byte strings of a sequence in order, stopping when the deque is\n"
                  "full; answers how many went in. An item longer than element_size is\n"
                  "refused before any is pushed.", &push_many>(),
        method<C, "pop($self)\n--\n\n"
                  "The newest item (element_size bytes, zero-filled after a shorter item), or\n"
                  "None when the deque is empty or a thief won its last item.", &pop>(),
        method<C, "steal($self)\n--\n\n"
                  "The oldest item, or None when there was nothing to take or another thief\n"
                  "(or the owner) won it.", &steal>(),
        method<C, "steal_many($self, max_items)\n--\n\n"
                  "Steals up to `max_items` items (at most the capacity), stopping at the first\n"
                  "empty answer or lost race.", &steal_many>(),
        method<C, "flush($self)\n--\n\n"
                  "Writes the deque back to its file and waits. Other processes see the\n"
                  "writes without it.", &flush>(),
        static_method<C, "open_as_thief(path, element_size, alignment=1, tag=0)\n--\n\n"
                         "Attaches to the deque another process owns, to steal from it; the file\n"
                         "states the capacity. Never creates the file.", &open_as_thief>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "capacity", &capacity>("The number of elements the deque holds at most."),
        getter<C, "element_size", &element_size>("The bytes of one element."),
        getter<C, "approx_len", &approx_len>("About how many items the deque holds now."),
    },
    .slots = {repr<C, &describe>()},
});

using Q = WorkQueueClass;

// The item limit is written as 52 in these texts and reported from WorkQueue::kMaxItem by
// max_item_size, so the two must be changed together.
ClassRecord WorkQueueClass::record = WorkQueueClass::declare({
    .constructor = constructor<Q,
        "WorkQueue(path, capacity=1024, thieves=1)\n--\n\n"
        "Work one process owns and others take when idle, in a file every process\n"
        "naming the same path maps. This handle is the owner's: it pushes and pops\n"
        "its newest work cheaply while thieves (WorkQueue.steal_from) take the oldest.\n\n"
        "`capacity` is rounded up to a power of two of at least 2. An item is bytes of\n"
        "at most 52. A queue already at the path is attached with its work when its\n"
        "capacity matches. One owner thread pushes and pops at a time. The owner's\n"
        "end is the process's that made this object: a forked child's copy raises\n"
        "OSError on push, push_many and pop, and steals as any thief does.",
        &make_queue>(),
    .methods = {
        method<Q, "push($self, item)\n--\n\n"
                  "Pushes `item` (bytes of at most 52) at the owner's end. True when it went\n"
                  "in, False when the queue is full.", &queue_push>(),
        method<Q, "push_many($self, items)\n--\n\n"
                  "Pushes the byte strings of a sequence in order, stopping when the queue is\n"
                  "full; answers how many went in.", &queue_push_many>(),
        method<Q, "pop($self)\n--\n\n"
                  "The owner's most recent item, or None when there is none.", &queue_pop>(),
        method<Q, "steal($self)\n--\n\n"
                  "The oldest item, or None when there is none to take or another thief won\n"
                  "it.", &queue_steal>(),
        method<Q, "steal_many($self, max_items=64)\n--\n\n"
                  "Up to `max_items` steals (at most the capacity), stopping at the first None.",
               &queue_steal_many>(),
        static_method<Q, "steal_from(path)\n--\n\n"
                         "Attaches to the queue another process owns, to steal from it. Never\n"
                         "creates the file.", &steal_from>(),
        enter<Q>(),
        exit_false<Q>(),
    },
    .slots = {repr<Q, &describe_queue>()},
    .class_attributes = {class_attribute<"max_item_size", &max_item_size>()},
});

}  // namespace qz::py
