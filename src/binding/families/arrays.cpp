/*
 * Gives Python the classes Vec, Slab, Stack, Arena and BitVec over containers that live in files
 * mapped by several processes. A call goes from a converted argument through a small free function
 * to the container, and value_or_os_error turns a failed result into an exception worded by its
 * context. Arguments are refused or measured first, result buffers are allocated next, and the
 * container then fills them in place. File work runs inside without_interpreter, while vec and
 * slab element operations hand down an InterpreterGate. The class records at the end of each
 * section tie these functions to their Python names, signatures and help texts.
 */
#include "binding/families/arrays.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"

namespace qz::py {

// ================================================================ arguments

// A sequence (not a str) of str, copied as UTF-8 before the call's logic.
struct TextList {
  // Owned copies, so the strings stay valid whatever happens to the Python sequence or its items
  // afterwards.
  std::vector<std::string> items;
};

// This specialization and TextList stand outside the unnamed namespace because a specialization
// has to be declared in a namespace that encloses the primary template. It must also come before
// the class record whose intern_many takes a TextList.
template <>
struct Arg<TextList> {
  // Walks the sequence through the iterator protocol and converts item by item. An empty sequence
  // gives an empty list, and an item that to_text rejects ends the whole call before any value has
  // been used.
  static TextList convert(PyObject* seq) {
    // A str is itself a sequence of one-character strs, so without this test "abc" would pass as
    // the three items "a", "b" and "c". It has to come before the sequence test, which a str
    // passes.
    if (PyUnicode_Check(seq)) throw type_error(std::string(kStrIsNotASequence));
    // Sets and generators can be iterated but are not sequences, so they stop here and never reach
    // PyObject_GetIter.
    if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");
    TextList out;
    Ref iter = Ref::steal(PyObject_GetIter(seq));
    // Python has already recorded the reason, for instance an __iter__ that raised, so the C++
    // exception only unwinds and leaves that error in place.
    if (!iter) throw ErrorAlreadySet{};
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) out.items.emplace_back(to_text(item.get()).utf8);
    // PyIter_Next answers null both at the end and when the iterator raised. Only the pending
    // error tells them apart; without this check a sequence that failed halfway would pass as a
    // shorter one.
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    return out;
  }
};

namespace {

using arrays::SharedVec;
using arrays::Arena;
using arrays::BitVec;
using arrays::SharedStack;
using arrays::Slab;

// ================================================================ shared

// Cuts a bytes object down to its first `n` bytes.
Ref shrink_bytes(Ref b, uint64_t n) {
  // Ownership is given up before the resize because _PyBytes_Resize may move the object, and on
  // failure it frees the object and sets the pointer to null. A Ref still holding the old address
  // would then release it a second time. The object must have no other owner, and the interpreter
  // must be held.
  PyObject* raw = b.release();
  if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(n)) < 0) fault_from_interpreter_error("could not size the bytes");
  return Ref::steal(raw);
}

// Turns a byte count into an element count. The refusal comes first so that the division leaves no
// remainder: 24 bytes of 8-byte elements are 3 elements, while 20 bytes are refused rather than
// rounded down to 2.
uint64_t whole_elements(Bytes data, uint64_t element_size) {
  raise_refusal(arrays::refuse_part_elements(data.size, element_size));
  return data.size / element_size;
}

// The getters the vec and the slab share.
template <class H>
uint64_t capacity_of(H& h) {
  // Also registered for the stack, and used as the slab's len(), so a change here shows in three
  // classes.
  return h.capacity();
}
template <class H>
uint64_t element_size_of(H& h) {
  return h.element_size();
}
template <class H>
bool writable_of(H& h) {
  // Used by the arena too, where it tells a handle from open_read_only apart from one that can
  // intern.
  return h.writable();
}

// ================================================================ Vec

constexpr ErrorContext kOpeningTheVec = opening(noun::kVec);
// Creating and attaching have separate contexts, so the error from Vec(...) and the one from
// Vec.open(...) can be told apart although both carry the same noun.
constexpr ErrorContext kAttachingToTheVec = attaching(noun::kVec);


// Backs the constructor, so it returns the container itself, while the open functions build the
// Python object on their own through new_object.
SharedVec vec_make(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  // Refused before the path is touched, so a layout that cannot work neither creates nor opens a
  // file.
  raise_refusal(arrays::refuse_slots(capacity, element_size, alignment));
  // The lambda runs without the interpreter and must therefore make no Python call. It only hands
  // back a result; value_or_os_error looks at that result outside the lambda, once the interpreter
  // is held again.
  return value_or_os_error(without_interpreter([&] {
                     return SharedVec::create_or_attach(path.utf8, capacity, element_size, alignment, tag);
                   }),
                   kOpeningTheVec);
}

// Takes the same arguments and makes the same layout check as vec_make, but goes through
// SharedVec::open, which needs an existing file.
PyObject* vec_open(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  raise_refusal(arrays::refuse_slots(capacity, element_size, alignment));
  return VecClass::new_object(value_or_os_error(
      without_interpreter([&] { return SharedVec::open(path.utf8, capacity, element_size, alignment, tag); }),
      kAttachingToTheVec));
}

// The optional carries three outcomes apart from each other: an index when appended, an empty
// optional (None in Python) when full, and an exception for a failure. Index 0 is a valid answer,
// so callers must compare with None and not test for truth.
std::optional<uint64_t> vec_push(SharedVec& v, Bytes value) {
  InterpreterGate gate;
  return value_or_os_error(v.push(value.data, value.size, &gate), ctx::kAppending);
}

// Every value is checked before any is appended: one not of the element's
// width raises as its push would (ReadOnly first on a read-only handle).
uint64_t vec_push_many(SharedVec& v, std::vector<ByteString> values) {
  // This pass runs over the whole batch before the gate exists and before the first push, so a
  // wrong width in the last value leaves the vec as it was.
  check_batch(values, [&](const ByteString& value) {
    if (item_length(value) == v.element_size()) return;
    using E = SharedVecError;
    // The error is built here and not by a push, so the order of the two causes has to be kept by
    // hand: a handle that cannot write reports ReadOnly even when the width is wrong as well.
    throw to_os_error(ctx::kAppending, E(v.writable() ? E::PayloadTooLarge : E::ReadOnly));
  });
  // One gate serves the whole loop. The values were converted to C++ strings beforehand, so no
  // step of the loop needs a Python object.
  InterpreterGate gate;
  uint64_t pushed = 0;
  for (const ByteString& value : values) {
    auto r = v.push(reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size(), &gate);
    // A full vec answers an empty optional, which ends the loop without an error; the index in a
    // filled one is not needed. With room for 2 of 5 values, and no other process changing the
    // vec, the call answers 2 and the caller can go on from values[2]. An exception leaves the
    // loop without a count, and nothing here takes back the values already appended.
    if (!value_or_os_error(std::move(r), ctx::kAppending)) break;
    ++pushed;
  }
  return pushed;
}

PyObject* vec_pop(SharedVec& v) {
  // Allocated before the pop, so running out of memory cannot cost an element that has already
  // been taken off. The vec then copies straight into the bytes object, which no other code can
  // see yet.
  Ref out = new_bytes(v.element_size());
  InterpreterGate gate;
  const bool popped = value_or_os_error(v.pop(bytes_data(out), &gate), ctx::kPopping);
  // The pop may have let the interpreter go through the gate. Counting a reference to None, or
  // dropping the unused buffer, needs it back, so this must come before both ways out.
  gate.retake();
  if (!popped) return Py_NewRef(Py_None);
  return out.release();
}

// Has the same shape as vec_pop: buffer first, then the gated copy, then retake before any
// reference is counted. An index at or past the length is an ordinary None here, whereas slab_get
// has no such answer.
PyObject* vec_get(SharedVec& v, uint64_t index) {
  Ref out = new_bytes(v.element_size());
  InterpreterGate gate;
  const bool got = value_or_os_error(v.get(index, bytes_data(out), &gate), ctx::kReading);
  gate.retake();
  if (!got) return Py_NewRef(Py_None);
  return out.release();
}

// The width of the value is left for SharedVec::set to judge, since it gets the size along with
// the pointer.
void vec_set(SharedVec& v, uint64_t index, Bytes value) {
  InterpreterGate gate;
  value_or_os_error(v.set(index, value.data, value.size, &gate), ctx::kWriting);
}

// The answer never holds more than the live part, so the allocation is
// bounded by the length read first rather than by `count`.
PyObject* vec_read_range(SharedVec& v, uint64_t start, uint64_t count) {
  // This length is only a first look. Another process may pop or clear before the copy below,
  // which is why the copy reports its own count.
  const uint64_t len = value_or_os_error(v.len(), ctx::kReading);
  // Testing start against len first keeps the unsigned subtraction from wrapping. With len 10,
  // start 7 and count 100, room is min(100, 3) = 3; with start 12 it is 0 and the answer is empty
  // bytes.
  const uint64_t room = start >= len ? 0 : std::min(count, len - start);
  Ref out = new_bytes(room * v.element_size());
  uint64_t got = 0;
  {
    // The block ends the gate before shrink_bytes and the return, which work on Python objects.
    InterpreterGate gate;
    got = value_or_os_error(v.read_range(start, room, bytes_data(out), &gate), ctx::kReading);
  }
  // Fewer elements than planned means the vec became shorter in between. With room 3 and 8-byte
  // elements the buffer is 24 bytes; if got is 1 it is cut to 8, so the caller never receives the
  // tail that was not filled.
  if (got != room) out = shrink_bytes(std::move(out), got * v.element_size());
  return out.release();
}

// The container's own count is returned, not the count passed in, because the write stops at the
// length. With len 10, start 8 and 32 bytes of 8-byte elements, count is 4 but only elements 8 and
// 9 are written, so the answer is 2.
uint64_t vec_write_range(SharedVec& v, uint64_t start, Bytes data) {
  const uint64_t count = whole_elements(data, v.element_size());
  InterpreterGate gate;
  return value_or_os_error(v.write_range(start, data.data, count, &gate), ctx::kWritingARange);
}

// Takes a gate because the call may have to wait for appends and a pop, and other Python threads
// may be the ones it waits for.
void vec_clear(SharedVec& v) {
  InterpreterGate gate;
  value_or_os_error(v.clear(&gate), ctx::kClearing);
}
void vec_flush(SharedVec& v) {
  // Writing back can take as long as the disk needs, so the whole call runs without the
  // interpreter and other Python threads carry on.
  value_or_os_error(without_interpreter([&] { return v.flush(); }), ctx::kFlushing);
}
// Serves both len() and the repr. Reading the length can fail, unlike reading the capacity, so
// either of them may raise.
uint64_t vec_len(SharedVec& v) { return value_or_os_error(v.len(), ctx::kReading); }

std::string vec_describe(SharedVec& v) {
  return "<quenzal.Vec len=" + std::to_string(vec_len(v)) + " capacity=" + std::to_string(v.capacity()) +
         " element_size=" + std::to_string(v.element_size()) + ">";
}

}  // namespace

// The Python name and signature of each method stand in its text, where the part before the "--"
// line is the form CPython reads as a signature. The defaults alignment=1 and tag=0 are written
// only there, as vec_make and vec_open have no C++ defaults. When a parameter is added or moved,
// the text and the function must change together. The designated initializers have to keep the
// order in which the fields are declared.
ClassRecord VecClass::record = VecClass::declare({
    .constructor = constructor<VecClass,
        "Vec(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A growable sequence of equal-sized elements, up to `capacity`, in a file\n"
        "that every process naming the same path maps. Elements are appended at the\n"
        "end and taken from the end; any live element can be read or overwritten by\n"
        "index. Each slot has its own sequence word, so a read racing a write is\n"
        "retried rather than torn. Creates the file if no process has, else attaches;\n"
        "`element_size`, `alignment` and `tag` must be the ones it was made with.",
        &vec_make>(),
    .methods = {
        method<VecClass, "push($self, value)\n--\n\n"
                         "Appends `value` (bytes of exactly element_size); answers its index, or\n"
                         "None when the vec is full: every slot claimed, once the claims of killed\n"
                         "appenders are published (so len is the capacity unless live appends are\n"
                         "under way). A push that raises (a wait that timed out) appends none of\n"
                         "`value`; its place holds zero bytes when later pushes claimed behind it.",
               &vec_push>(),
        method<VecClass, "push_many($self, values)\n--\n\n"
                         "Appends the byte strings in order, stopping at the first the full vec\n"
                         "refuses; answers how many landed.", &vec_push_many>(),
        method<VecClass, "pop($self)\n--\n\n"
                         "Takes the last element, or None when the vec is empty.", &vec_pop>(),
        method<VecClass, "get($self, index)\n--\n\n"
                         "Element `index`, or None when it is not below len.", &vec_get>(),
        method<VecClass, "set($self, index, value)\n--\n\n"
                         "Overwrites the live element `index`; it cannot append.", &vec_set>(),
        method<VecClass, "read_range($self, start, count)\n--\n\n"
                         "Up to `count` elements from `start`, packed end to end, stopping at len.",
               &vec_read_range>(),
        method<VecClass, "write_range($self, start, data)\n--\n\n"
                         "Overwrites elements from `start` with `data` (a whole number of elements),\n"
                         "stopping at len; answers how many were written.", &vec_write_range>(),
        method<VecClass, "clear($self)\n--\n\n"
                         "Length to zero; the slots keep their bytes. Waits for the appends under way\n"
                         "and for a pop inside; every append lands whole before the clear or after it.",
               &vec_clear>(),
        method<VecClass, "flush($self)\n--\n\n"
                         "Writes the whole mapping back to its file and waits.", &vec_flush>(),
        static_method<VecClass, "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
                                "Attaches to the vec file at `path`, which must exist and have been\n"
                                "made with the same layout; never creates it.", &vec_open>(),
        enter<VecClass>(),
        exit_false<VecClass>(),
    },
    .attributes = {
        getter<VecClass, "capacity", &capacity_of<SharedVec>>("The slot count."),
        getter<VecClass, "element_size", &element_size_of<SharedVec>>("Bytes per element."),
        getter<VecClass, "writable", &writable_of<SharedVec>>("Whether the handle may write (a vec always may)."),
    },
    .slots = {repr<VecClass, &vec_describe>(), length<VecClass, &vec_len>()},
});

// ================================================================ Slab

namespace {

constexpr ErrorContext kOpeningTheSlab = opening(noun::kSlab);
constexpr ErrorContext kAttachingToTheSlab = attaching(noun::kSlab);


// Uses the same slot check as the vec, so both classes refuse the same combinations of capacity,
// element size and alignment.
Slab slab_make(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  raise_refusal(arrays::refuse_slots(capacity, element_size, alignment));
  return value_or_os_error(without_interpreter([&] {
                      return Slab::create_or_attach(path.utf8, capacity, element_size, alignment, tag);
                    }),
                    kOpeningTheSlab);
}

// Shared by the two static methods below. Each of those fixes read_only, so a Python caller picks
// the mode by the method's name and not by a flag.
PyObject* slab_attach(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag,
                      bool read_only) {
  raise_refusal(arrays::refuse_slots(capacity, element_size, alignment));
  return SlabClass::new_object(value_or_os_error(without_interpreter([&] {
                                            return Slab::open(path.utf8, capacity, element_size, alignment,
                                                              tag, read_only);
                                          }),
                                          kAttachingToTheSlab));
}
PyObject* slab_open(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  return slab_attach(path, capacity, element_size, alignment, tag, false);
}
PyObject* slab_open_read_only(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment,
                              uint64_t tag) {
  return slab_attach(path, capacity, element_size, alignment, tag, true);
}

// A slot always holds something, so there is no None answer: a failed read raises and the Ref
// frees the buffer. The inner block ends the gate before the bytes object is handed out.
PyObject* slab_get(Slab& s, uint64_t index) {
  Ref out = new_bytes(s.element_size());
  {
    InterpreterGate gate;
    value_or_os_error(s.get(index, bytes_data(out), &gate), ctx::kReadingASlot);
  }
  return out.release();
}

void slab_set(Slab& s, uint64_t index, Bytes value) {
  InterpreterGate gate;
  value_or_os_error(s.set(index, value.data, value.size, &gate), ctx::kWritingASlot);
}

// Meant for comparing two readings. If a slot reads 4 and later 6, one write landed in between;
// two readings of 4 around a get mean the bytes did not change meanwhile.
uint64_t slab_version(Slab& s, uint64_t index) { return value_or_os_error(s.slot_version(index), ctx::kReadingASlotVersion); }

// The range is checked against the capacity before the answer is allocated.
PyObject* slab_read_range(Slab& s, uint64_t start, uint64_t count) {
  // This has to precede the multiplication below, since a huge count could wrap the product or ask
  // for far too much memory. The capacity is fixed, so a range that passes stays valid and the
  // answer needs no trimming as the vec's does. Four slots of 16 bytes give exactly 64 bytes.
  value_or_os_error(s.check_range(start, count), ctx::kReadingARange);
  Ref out = new_bytes(count * s.element_size());
  {
    InterpreterGate gate;
    value_or_os_error(s.read_range(start, count, bytes_data(out), &gate), ctx::kReadingARange);
  }
  return out.release();
}

uint64_t slab_write_range(Slab& s, uint64_t start, Bytes data) {
  const uint64_t count = whole_elements(data, s.element_size());
  InterpreterGate gate;
  value_or_os_error(s.write_range(start, data.data, count, &gate), ctx::kWritingARange);
  // The container reports no partial count, so a call that did not raise answers the full number
  // of elements, such as 3 for 24 bytes of 8-byte elements.
  return count;
}

void slab_flush(Slab& s) {
  value_or_os_error(without_interpreter([&] { return s.flush(); }), ctx::kFlushing);
}

std::string slab_describe(Slab& s) {
  return "<quenzal.Slab capacity=" + std::to_string(s.capacity()) +
         " element_size=" + std::to_string(s.element_size()) + ">";
}

}  // namespace

// The length slot is the capacity, so len() of a slab is the same before and after any write. The
// vec's len() counts live elements instead.
ClassRecord SlabClass::record = SlabClass::declare({
    .constructor = constructor<SlabClass,
        "Slab(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A fixed array of `capacity` equal-sized slots addressed by index, in a file\n"
        "that every process naming the same path maps. A slot nobody wrote reads as\n"
        "zeros; each slot has its own sequence word, so a read racing a write is\n"
        "retried rather than torn, and slot_version tells a change from a repeat.\n"
        "Creates the file if no process has, else attaches. Keep writers of one slot\n"
        "apart, or put a lock over shared ones.",
        &slab_make>(),
    .methods = {
        method<SlabClass, "get($self, index)\n--\n\n"
                          "Slot `index`: always element_size bytes.", &slab_get>(),
        method<SlabClass, "set($self, index, value)\n--\n\n"
                          "Writes slot `index` (bytes of exactly element_size).", &slab_set>(),
        method<SlabClass, "slot_version($self, index)\n--\n\n"
                          "The slot's sequence word: even when no writer is inside, two more after\n"
                          "every write; the same value twice means no write landed between.",
               &slab_version>(),
        method<SlabClass, "read_range($self, start, count)\n--\n\n"
                          "`count` slots from `start`, packed end to end.", &slab_read_range>(),
        method<SlabClass, "write_range($self, start, data)\n--\n\n"
                          "Writes `data` (a whole number of elements) slot after slot from `start`;\n"
                          "answers the number of elements.", &slab_write_range>(),
        method<SlabClass, "flush($self)\n--\n\n"
                          "Writes the whole mapping back to its file and waits.", &slab_flush>(),
        static_method<SlabClass, "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
                                 "Attaches to the slab file at `path`, able to write; never creates it.",
                      &slab_open>(),
        static_method<SlabClass, "open_read_only(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
                                 "Attaches through a read-only descriptor and mapping: no write through\n"
                                 "this handle can reach the slab.", &slab_open_read_only>(),
        enter<SlabClass>(),
        exit_false<SlabClass>(),
    },
    .attributes = {
        getter<SlabClass, "capacity", &capacity_of<Slab>>("The slot count."),
        getter<SlabClass, "element_size", &element_size_of<Slab>>("Bytes per slot."),
        getter<SlabClass, "writable", &writable_of<Slab>>("False for a handle from open_read_only."),
    },
    .slots = {repr<SlabClass, &slab_describe>(), length<SlabClass, &capacity_of<Slab>>()},
});

// ================================================================ Stack

namespace {

constexpr ErrorContext kOpeningTheStack = opening(noun::kStack);
constexpr ErrorContext kAttachingToTheStack = attaching(noun::kStack);

// The stack has its own rule for its arguments instead of the slot check of the vec and slab. Both
// ways of opening go through here, so they refuse alike.
void stack_check_arguments(uint64_t capacity, uint64_t element_size, uint64_t alignment) {
  raise_refusal(SharedStack::refuse_arguments(capacity, element_size, alignment));
}

SharedStack stack_make(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  stack_check_arguments(capacity, element_size, alignment);
  return value_or_os_error(without_interpreter([&] {
                          return SharedStack::create_or_attach(path.utf8, capacity, element_size, alignment, tag);
                        }),
                        kOpeningTheStack);
}

PyObject* stack_open(Text path, uint64_t capacity, uint64_t element_size, uint64_t alignment, uint64_t tag) {
  stack_check_arguments(capacity, element_size, alignment);
  return StackClass::new_object(value_or_os_error(
      without_interpreter([&] { return SharedStack::open(path.utf8, capacity, element_size, alignment, tag); }),
      kAttachingToTheStack));
}

// No gate is passed: a push is lock-free and has nobody to wait for, so the interpreter stays held
// throughout. False means that no node was free, and it is not an error.
bool stack_push(SharedStack& s, Bytes item) { return value_or_os_error(s.push(item.data, item.size), ctx::kPushing); }

// Every item is checked before any is pushed.
uint64_t stack_push_many(SharedStack& s, std::vector<ByteString> items) {
  // The callback throws, so a batch with a length that check_lengths reports ends here with the
  // stack untouched.
  check_lengths(items, s.element_size(), [](size_t) {
    throw to_os_error(ctx::kPushing, StackError(StackError::LayoutMismatch));
  });
  uint64_t pushed = 0;
  for (const ByteString& item : items) {
    auto r = s.push(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size());
    // Stops at the first item that finds no free node, so the items pushed are always the first
    // ones given. Another process may push in between, so they need not lie next to each other on
    // the stack.
    if (!value_or_os_error(std::move(r), ctx::kPushing)) break;
    ++pushed;
  }
  return pushed;
}

// One element into a new bytes object, or None when `take` found nothing.
template <class Take>
PyObject* element_or_none(uint64_t size, Take&& take) {
  // The buffer exists before `take` runs, so a failed allocation cannot lose an element already
  // popped. If `take` answers false or throws, the Ref frees the unused buffer. No gate is open
  // here, so None can be counted at once.
  Ref out = new_bytes(size);
  if (!take(bytes_data(out))) return Py_NewRef(Py_None);
  return out.release();
}

PyObject* stack_pop(SharedStack& s) {
  return element_or_none(s.element_size(), [&](uint8_t* out) { return value_or_os_error(s.pop(out), ctx::kPopping); });
}

PyObject* stack_peek(SharedStack& s) {
  return element_or_none(s.element_size(), [&](uint8_t* out) { return value_or_os_error(s.peek(out), ctx::kReading); });
}

PyObject* stack_pop_many(SharedStack& s, uint64_t max_items) {
  // Begins empty instead of being sized by max_items, so a very large limit costs nothing when the
  // stack is short. A limit of 0 gives an empty list without a pop.
  Ref list = Ref::steal(made(PyList_New(0)));
  for (uint64_t i = 0; i < max_items; ++i) {
    // Each round is a pop of its own, so other threads and processes can push or pop between two
    // rounds. The list is not one atomic cut of the stack.
    Ref item = Ref::steal(stack_pop(s));
    // Comparing with None is unambiguous, because an element is always a bytes object, even one
    // that holds only zeros.
    if (item.get() == Py_None) break;
    // PyList_Append takes its own reference, so the Ref still drops the one it holds at the end of
    // the round.
    if (PyList_Append(list.get(), item.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
  }
  return list.release();
}

// Walks the nodes on every call, so its cost grows with the depth of the stack. The repr pays the
// same price.
uint64_t stack_approx_len(SharedStack& s) { return s.approx_len(); }
bool stack_is_empty(SharedStack& s) { return s.is_empty(); }
void stack_flush(SharedStack& s) {
  value_or_os_error(without_interpreter([&] { return s.flush(); }), ctx::kFlushing);
}

std::string stack_describe(SharedStack& s) {
  return "<quenzal.Stack about " + std::to_string(s.approx_len()) + " of " + std::to_string(s.capacity()) + ">";
}

}  // namespace

// There is no length slot, because the count is only approximate; it is offered as approx_len
// instead. The two batch methods run in opposite orders: after push_many([a, b, c]), pop_many(2)
// answers [c, b] if no other process steps in.
ClassRecord StackClass::record = StackClass::declare({
    .constructor = constructor<StackClass,
        "Stack(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
        "A last-in first-out stack of elements of element_size bytes in a file that\n"
        "every process naming the same path maps. Pushes and pops are lock-free for\n"
        "any number of threads in any processes; nodes come from a pool of\n"
        "`capacity` in the same file, and a push answers False when it is used up.\n"
        "Creates the file if no process has, else attaches; every argument must be\n"
        "the one it was made with.",
        &stack_make>(),
    .methods = {
        method<StackClass, "push($self, item)\n--\n\n"
                           "Pushes `item` (bytes of at most element_size, zero-filled to it); True\n"
                           "when pushed, False when every node is in use.", &stack_push>(),
        method<StackClass, "push_many($self, items)\n--\n\n"
                           "Pushes in the order given (the last one handed in pops first), stopping\n"
                           "when no node is free; answers how many were pushed.", &stack_push_many>(),
        method<StackClass, "pop($self)\n--\n\n"
                           "Takes the top element (element_size bytes), or None when empty.", &stack_pop>(),
        method<StackClass, "pop_many($self, max_items)\n--\n\n"
                           "Pops up to `max_items`, newest first, stopping when the stack runs dry.",
               &stack_pop_many>(),
        method<StackClass, "peek($self)\n--\n\n"
                           "Copies the top element without taking it, or None when empty; a snapshot\n"
                           "that a concurrent pop and push may change while it is copied.", &stack_peek>(),
        method<StackClass, "is_empty($self)\n--\n\n"
                           "Whether the top showed no element when read.", &stack_is_empty>(),
        method<StackClass, "flush($self)\n--\n\n"
                           "Writes the whole mapping back to its file and waits; other processes see\n"
                           "the writes without it.", &stack_flush>(),
        static_method<StackClass, "open(path, capacity, element_size, alignment=1, tag=0)\n--\n\n"
                                  "Attaches to the stack file at `path`; every argument must match the\n"
                                  "file. Never creates it.", &stack_open>(),
        enter<StackClass>(),
        exit_false<StackClass>(),
    },
    .attributes = {
        getter<StackClass, "capacity", &capacity_of<SharedStack>>("The node count."),
        getter<StackClass, "element_size", &element_size_of<SharedStack>>("Bytes per element."),
        getter<StackClass, "approx_len", &stack_approx_len>(
            "The nodes reached by walking from the top, at most the capacity: a\n"
            "sighting, not a promise."),
    },
    .slots = {repr<StackClass, &stack_describe>()},
});

// ================================================================ Arena

namespace {

constexpr ErrorContext kOpeningTheArena = opening(noun::kArena);
constexpr ErrorContext kAttachingToTheArena = attaching(noun::kArena);

// An arena is described by its byte capacity alone. It stores values of varying length, so there
// is no element size, alignment or tag to match.
Arena arena_make(Text path, uint64_t capacity_bytes) {
  raise_refusal(Arena::refuse_capacity(capacity_bytes));
  return value_or_os_error(without_interpreter([&] { return Arena::create_or_attach(path.utf8, capacity_bytes); }),
                        kOpeningTheArena);
}

// Both open methods come through here and differ only in read_only, as with the slab.
PyObject* arena_attach(Text path, uint64_t capacity_bytes, bool read_only) {
  raise_refusal(Arena::refuse_capacity(capacity_bytes));
  return ArenaClass::new_object(value_or_os_error(
      without_interpreter([&] { return Arena::open(path.utf8, capacity_bytes, read_only); }), kAttachingToTheArena));
}
PyObject* arena_open(Text path, uint64_t capacity_bytes) { return arena_attach(path, capacity_bytes, false); }
PyObject* arena_open_read_only(Text path, uint64_t capacity_bytes) {
  return arena_attach(path, capacity_bytes, true);
}

// The common path for str and bytes. It takes a void pointer because the two callers hold
// different character types. An empty optional means that the value did not fit and becomes None.
std::optional<uint64_t> arena_intern_raw(Arena& a, const void* data, size_t n) {
  return value_or_os_error(a.intern(static_cast<const uint8_t*>(data), n), ctx::kInterning);
}
// The size counts UTF-8 bytes, not characters: "é" takes up two bytes of the arena.
std::optional<uint64_t> arena_intern(Arena& a, Text value) {
  return arena_intern_raw(a, value.utf8.data(), value.utf8.size());
}
std::optional<uint64_t> arena_intern_bytes(Arena& a, Bytes value) { return arena_intern_raw(a, value.data, value.size); }

std::vector<uint64_t> arena_intern_many(Arena& a, TextList values) {
  std::vector<uint64_t> refs;
  for (const std::string& v : values.items) {
    auto ref = arena_intern_raw(a, v.data(), v.size());
    // Stops even if a later, shorter value would still fit, so refs[i] always belongs to
    // values[i]. If the second of three values does not fit, the list holds one reference and the
    // caller can resume from values[1].
    if (!ref) break;
    refs.push_back(*ref);
  }
  return refs;
}

// The referenced bytes, copied out (at most 2^24 − 1 of them).
std::string arena_resolve(Arena& a, uint64_t reference, bool text) {
  // The length is part of the reference itself, so the buffer can be sized without reading the
  // arena. A length of 0 is fine, as data() of an empty string is still a valid pointer.
  std::string out(Arena::length_of(reference), '\0');
  // The reference comes from Python and could be any integer, so the result is checked before
  // `out` is returned. `text` is true on the paths whose result becomes a str and false for bytes.
  value_or_os_error(a.resolve(reference, reinterpret_cast<uint8_t*>(out.data()), text), ctx::kResolving);
  return out;
}
std::string arena_get(Arena& a, uint64_t reference) { return arena_resolve(a, reference, true); }
ByteString arena_get_bytes(Arena& a, uint64_t reference) { return ByteString{arena_resolve(a, reference, false)}; }

// Builds the whole list or none of it: a reference that fails to resolve throws, and the strings
// gathered before it are dropped.
std::vector<std::string> arena_get_many(Arena& a, U64List references) {
  std::vector<std::string> out;
  out.reserve(references.size());
  for (uint64_t r : references) out.push_back(arena_resolve(a, r, true));
  return out;
}

uint64_t arena_capacity(Arena& a) { return a.capacity(); }
uint64_t arena_used(Arena& a) { return a.used(); }
// Asked of the arena and not worked out as capacity minus used, because used can read larger than
// the capacity. With 100 and 104 the unsigned difference would wrap to a number near 2^64 and not
// stop at 0.
uint64_t arena_remaining(Arena& a) { return a.remaining(); }

std::string arena_describe(Arena& a) {
  return "<quenzal.Arena used=" + std::to_string(a.used()) + " of " + std::to_string(a.capacity()) + " bytes>";
}

}  // namespace

// intern and intern_bytes share one store, and a reference does not say which of them made it. The
// caller has to know whether to use get or get_bytes.
ClassRecord ArenaClass::record = ArenaClass::declare({
    .constructor = constructor<ArenaClass,
        "Arena(path, capacity_bytes)\n--\n\n"
        "An append-only store of strings in a file that every process naming the\n"
        "same path maps. Interning copies a value into the next free bytes and\n"
        "answers an 8-byte reference any process resolves the same way, so a\n"
        "string crosses between processes as one int. Nothing is moved or freed,\n"
        "and the same value interned twice is stored twice. Creates the file if no\n"
        "process has, else attaches.",
        &arena_make>(),
    .methods = {
        method<ArenaClass, "intern($self, value)\n--\n\n"
                           "Stores the str's UTF-8 bytes and answers the reference, or None when\n"
                           "the arena cannot take them.", &arena_intern>(),
        method<ArenaClass, "intern_bytes($self, value)\n--\n\n"
                           "As intern, for bytes.", &arena_intern_bytes>(),
        method<ArenaClass, "intern_many($self, values)\n--\n\n"
                           "Interns the strs in order, stopping at the first that does not fit;\n"
                           "answers the references obtained.", &arena_intern_many>(),
        method<ArenaClass, "get($self, reference)\n--\n\n"
                           "The str a reference names.", &arena_get>(),
        method<ArenaClass, "get_bytes($self, reference)\n--\n\n"
                           "The bytes a reference names, not decoded.", &arena_get_bytes>(),
        method<ArenaClass, "get_many($self, references)\n--\n\n"
                           "The strs the references name, in order.", &arena_get_many>(),
        static_method<ArenaClass, "open(path, capacity_bytes)\n--\n\n"
                                  "Attaches to an existing arena, able to intern.", &arena_open>(),
        static_method<ArenaClass, "open_read_only(path, capacity_bytes)\n--\n\n"
                                  "Attaches through a read-only descriptor and mapping: it resolves but\n"
                                  "cannot intern.", &arena_open_read_only>(),
        observe_method<ArenaClass>(),
        enter<ArenaClass>(),
        exit_false<ArenaClass>(),
    },
    .attributes = {
        getter<ArenaClass, "capacity_bytes", &arena_capacity>("Bytes in the data area."),
        getter<ArenaClass, "used_bytes", &arena_used>("Bytes handed out so far."),
        getter<ArenaClass, "remaining_bytes", &arena_remaining>("Bytes still free (0 when used reads larger)."),
        getter<ArenaClass, "writable", &writable_of<Arena>>("False for a handle from open_read_only."),
    },
    .slots = {repr<ArenaClass, &arena_describe>()},
});

// ================================================================ BitVec

namespace {

constexpr ErrorContext kOpeningTheBitVec = opening(noun::kBitVec);
constexpr ErrorContext kAttachingToTheBitVec = attaching(noun::kBitVec);

// The capacity is counted in bits, here and in the length slot, never in bytes.
BitVec bitvec_make(Text path, uint64_t capacity_bits) {
  raise_refusal(BitVec::refuse_capacity(capacity_bits));
  return value_or_os_error(without_interpreter([&] { return BitVec::create_or_attach(path.utf8, capacity_bits); }),
                        kOpeningTheBitVec);
}

PyObject* bitvec_open(Text path, uint64_t capacity_bits) {
  return BitVecClass::new_object(value_or_os_error(
      without_interpreter([&] { return BitVec::open(path.utf8, capacity_bits); }), kAttachingToTheBitVec));
}

// Also serves v[index] through the subscript slot, so both forms raise the same error for a bad
// index.
bool bitvec_get(BitVec& v, uint64_t index) { return value_or_os_error(v.get(index), ctx::kReadingABit); }
// Since the change is atomic and answers the old value, it can be used to claim a bit: if two
// processes set a clear bit 5 and nobody clears it, exactly one of them gets False.
bool bitvec_set(BitVec& v, uint64_t index) { return value_or_os_error(v.set(index), ctx::kSettingABit); }
bool bitvec_clear(BitVec& v, uint64_t index) { return value_or_os_error(v.clear(index), ctx::kClearingABit); }
// Answers the new state, whereas set and clear answer the old one. Toggling a clear bit gives
// True, while setting a clear bit gives False.
bool bitvec_toggle(BitVec& v, uint64_t index) { return value_or_os_error(v.toggle(index), ctx::kTogglingABit); }
// The range is half open: lo 3 and hi 6 set bits 3, 4 and 5.
void bitvec_set_range(BitVec& v, uint64_t lo, uint64_t hi) { value_or_os_error(v.set_range(lo, hi), ctx::kSettingARange); }
uint64_t bitvec_capacity(BitVec& v) { return v.capacity_bits(); }

std::string bitvec_describe(BitVec& v) { return "<quenzal.BitVec " + std::to_string(v.capacity_bits()) + " bits>"; }

}  // namespace

// The table has no enter or exit entries, unlike those of the other four classes, and no flush.
ClassRecord BitVecClass::record = BitVecClass::declare({
    .constructor = constructor<BitVecClass,
        "BitVec(path, capacity_bits)\n--\n\n"
        "A fixed-length vector of bits in a file that every process naming the same\n"
        "path maps. Each single-bit change is one atomic operation on the word that\n"
        "holds the bit, so any number of threads and processes change bits at once\n"
        "without locks. Creates the file if no process has, else attaches.",
        &bitvec_make>(),
    .methods = {
        method<BitVecClass, "get($self, index)\n--\n\nWhether bit `index` is set.", &bitvec_get>(),
        method<BitVecClass, "set($self, index)\n--\n\nSets the bit; answers what it was.", &bitvec_set>(),
        method<BitVecClass, "clear($self, index)\n--\n\nClears the bit; answers what it was.", &bitvec_clear>(),
        method<BitVecClass, "toggle($self, index)\n--\n\nFlips the bit; answers what it is now.", &bitvec_toggle>(),
        method<BitVecClass, "set_range($self, lo, hi)\n--\n\n"
                            "Sets bits lo up to but not including hi, whole words with one store each.\n"
                            "Not one atomic step: a reader may see part of the range set.", &bitvec_set_range>(),
        static_method<BitVecClass, "open(path, capacity_bits)\n--\n\n"
                                   "Attaches to an existing bit vector made with `capacity_bits`.", &bitvec_open>(),
        observe_method<BitVecClass>(),
    },
    .attributes = {
        getter<BitVecClass, "capacity_bits", &bitvec_capacity>("The number of addressable bits."),
    },
    .slots = {repr<BitVecClass, &bitvec_describe>(), length<BitVecClass, &bitvec_capacity>(),
              subscript<BitVecClass, &bitvec_get>()},
});

}  // namespace qz::py
