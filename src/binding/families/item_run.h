// The items of the sketches' bulk calls, converted whole before anything is
// inserted or looked up: `bytes` elements are read in place (the run holds a
// reference to each, so another thread's change to the sequence cannot free
// one), and bytearray and int-sequence elements are copied into one buffer.
#pragma once

#include <cstdint>
#include <optional>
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

// A list of True and False, one per answer.
PyObject* bool_list(const bool* answers, size_t n);

}  // namespace qz::py
