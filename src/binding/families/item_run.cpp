#include "binding/families/item_run.h"

#include <string>

namespace qz::py {

namespace {

// Converts the elements of `seq` in order with `each(element)`, after the
// str and sequence checks every sequence argument makes.
template <class Each>
void for_each_element(PyObject* seq, Each&& each) {
  if (PyUnicode_Check(seq)) throw type_error(std::string(kStrIsNotASequence));
  if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) throw ErrorAlreadySet{};
  while (Ref element = Ref::steal(PyIter_Next(iter.get()))) each(std::move(element));
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

// The common case, a list or tuple of bytes, read by index under the list's
// own lock (no iterator, no other thread resizing the list meanwhile). False,
// with the run left empty, at the first element that is not bytes: the
// general path then converts the sequence from the start.
bool bytes_by_index(PyObject* seq, ItemRun& run) {
  bool all_bytes = true;
  Py_BEGIN_CRITICAL_SECTION(seq);
  const Py_ssize_t n = PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  run.items.reserve(static_cast<size_t>(n));
  run.held.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    if (!PyBytes_Check(o)) {
      all_bytes = false;
      break;
    }
    run.items.push_back({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                         static_cast<size_t>(PyBytes_GET_SIZE(o))});
    run.held.push_back(Ref::borrow(o));
  }
  Py_END_CRITICAL_SECTION();
  if (!all_bytes) {
    run.items.clear();
    run.held.clear();
  }
  return all_bytes;
}

}  // namespace

ItemRun to_item_run(PyObject* seq, bool only_bytes) {
  ItemRun run;
  if ((PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && bytes_by_index(seq, run)) return run;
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
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(answers[i] ? Py_True : Py_False));
  return list;
}

}  // namespace qz::py
