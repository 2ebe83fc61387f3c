/*
 * Turns a Python sequence of byte items into pointer-and-length views that bulk calls can run
 * over. For an exact list or tuple, bytes_views reads the element array in place and gives up at
 * the first element that is not bytes; visit_items then falls back to to_item_run, which walks the
 * sequence by its iterator and keeps references or copies. The in-place views own nothing and hold
 * only under the caller's lock, while an ItemRun carries what its views point into.
 */
#include "binding/families/item_run.h"

#include <string>

namespace qz::py {

namespace {

// Converts the elements of `seq` in order with `each(element)`, after the
// str and sequence checks every sequence argument makes.
template <class Each>
void for_each_element(PyObject* seq, Each&& each) {
  check_item_sequence(seq);
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) throw ErrorAlreadySet{};
  while (Ref element = Ref::steal(PyIter_Next(iter.get()))) each(std::move(element));
  // PyIter_Next answers null both at the end and on an error, so the pending exception is what
  // tells a finished walk from one cut short.
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

}  // namespace

void check_item_sequence(PyObject* seq) {
  if (PyUnicode_Check(seq)) throw type_error(std::string(kStrIsNotASequence));
  if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");
}

PyObject* const* sequence_items(PyObject* seq) noexcept {
  return PyList_CheckExact(seq) ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
}

namespace {

Py_ssize_t sequence_length(PyObject* seq) noexcept {
  return PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
}

}  // namespace

ItemView bytes_element(const void* items, size_t i) noexcept {
  PyObject* o = static_cast<PyObject* const*>(items)[i];
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

bool bytes_views(PyObject* seq, std::vector<ItemView>& out) {
  const Py_ssize_t n = sequence_length(seq);
  out.reserve(static_cast<size_t>(n));  // the caller's own sequence: its length bounds it
  PyObject* const* elements = sequence_items(seq);
  constexpr Py_ssize_t kAhead = 8;  // objects scattered in memory: fetch their headers early
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(elements[i + kAhead], 0, 3);
    PyObject* o = elements[i];
    if (!is_bytes(o)) {
      // With [b"a", b"b", 3], two views are already in `out` by now; they go, so a caller never
      // runs over part of the items.
      out.clear();
      return false;
    }
    out.push_back({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))});
  }
  return true;
}

ItemRun to_item_run(PyObject* seq, bool only_bytes) {
  ItemRun run;
  std::vector<std::pair<size_t, size_t>> copies;  // (index in items, offset in copied)
  for_each_element(seq, [&](Ref element) {
    PyObject* o = element.get();
    if (PyBytes_Check(o)) {
      run.items.push_back({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                           static_cast<size_t>(PyBytes_GET_SIZE(o))});
      run.held.push_back(std::move(element));
      return;
    }
    if (only_bytes && !PyByteArray_Check(o)) refuse_type(o, "bytes");
    ByteString copy = to_byte_string(o);
    // `copied` may still move as it grows, so the item gets a null pointer for now and its place
    // is noted. For b"ab", then bytearrays of 3 and 2 bytes, copies holds (1, 0) and (2, 3).
    copies.emplace_back(run.items.size(), run.copied.size());
    run.items.push_back({nullptr, copy.bytes.size()});
    run.copied.insert(run.copied.end(), copy.bytes.begin(), copy.bytes.end());
  });
  // The buffer no longer grows: the copied items can point into it.
  for (auto [index, offset] : copies) run.items[index].data = run.copied.data() + offset;
  return run;
}

PyObject* bool_list(const bool* answers, size_t n) {
  PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(n)));
  // Each place takes over the new reference it is given, so nothing is dropped here afterwards.
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(answers[i] ? Py_True : Py_False));
  return list;
}

}  // namespace qz::py
