// The items of the sketches' bulk calls, converted whole before anything is
// inserted or looked up: `bytes` elements are read in place (the run holds a
// reference to each, so another thread's change to the sequence cannot free
// one), and bytearray and int-sequence elements are copied into one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/convert.h"
#include "binding/py.h"
#include "binding/to_python.h"
#include "shared/sketches/item_view.h"

namespace qz::py {

struct ItemRun {
  std::vector<ItemView> items;
  std::vector<Ref> held;
  // A vector, not a string: moving the run keeps its buffer (and so the
  // items' pointers into it) where it is.
  std::vector<uint8_t> copied;
};

// `only_bytes`: bytes and bytearray elements and nothing else (the
// in-memory filters); otherwise sequences of ints from 0 to 255 too.
ItemRun to_item_run(PyObject* seq, bool only_bytes);

// The elements of a key sequence: bytes and bytearray only.
struct KeyRun {
  ItemRun run;
};

template <>
struct Arg<ItemRun> {
  static ItemRun convert(PyObject* o) { return to_item_run(o, false); }
};

template <>
struct Arg<KeyRun> {
  static KeyRun convert(PyObject* o) { return KeyRun{to_item_run(o, true)}; }
};

template <>
struct Arg<std::optional<KeyRun>> {
  static std::optional<KeyRun> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return KeyRun{to_item_run(o, true)};
  }
  static std::optional<KeyRun> from_default(std::string_view) { return std::nullopt; }
};

// A sequence argument of items, visited in place where it can be: a list or
// tuple of bytes is read by index under the sequence's own lock for the
// length of the visit (no reference taken per item, no other thread resizing
// the list meanwhile); anything else is converted into an ItemRun first.
struct Items {
  PyObject* seq;  // borrowed: the call's arguments keep it alive
};

// The checks every sequence argument makes at once: not a str, a sequence.
void check_item_sequence(PyObject* seq);

template <>
struct Arg<Items> {
  static Items convert(PyObject* o) {
    check_item_sequence(o);
    return Items{o};
  }
};

// The interpreter's per-object lock, held for the life of the guard.
class SequenceLock {
 public:
  explicit SequenceLock(PyObject* o) noexcept { PyCriticalSection_Begin(&section_, o); }
  ~SequenceLock() { PyCriticalSection_End(&section_); }
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;

 private:
  PyCriticalSection section_;
};

// The views of a list or tuple whose every element is bytes, read under the
// caller's lock; false (and `out` empty) at the first other element.
bool bytes_views(PyObject* seq, std::vector<ItemView>& out);

// A list's or tuple's elements in place (read under the caller's lock).
PyObject* const* sequence_items(PyObject* seq) noexcept;

// Whether `o` is bytes: the exact type first, one comparison without reading
// the type's flags.
inline bool is_bytes(PyObject* o) noexcept { return Py_TYPE(o) == &PyBytes_Type || PyBytes_Check(o); }

// Element i of a sequence whose elements are bytes, for a bulk call that
// reads an element only when it needs its bytes; `items` is sequence_items()
// of it.
ItemView bytes_element(const void* items, size_t i) noexcept;

// Runs fn(views, count) over the items; `name` is the parameter a refused
// element is reported under. `fn` must not call into the interpreter.
template <class Fn>
decltype(auto) visit_items(const Items& items, bool only_bytes, std::string_view name, Fn&& fn) {
  if (PyList_CheckExact(items.seq) || PyTuple_CheckExact(items.seq)) {
    std::vector<ItemView> views;
    SequenceLock lock(items.seq);
    if (bytes_views(items.seq, views)) return fn(static_cast<const ItemView*>(views.data()), views.size());
  }
  ItemRun run = with_note(name, [&] { return to_item_run(items.seq, only_bytes); });
  return fn(static_cast<const ItemView*>(run.items.data()), run.items.size());
}

// A list of True and False, one per answer.
PyObject* bool_list(const bool* answers, size_t n);

}  // namespace qz::py
