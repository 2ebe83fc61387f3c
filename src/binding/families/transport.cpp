/*
 * Converts the transports' Python arguments into native ones: a path into a UTF-8 string, seconds
 * into a deadline, and a sequence into a batch that borrows or copies its items.
 */
#include "binding/families/transport.h"

#include "shared/waits/waker.h"

namespace qz::py {

std::string transport_path(PyObject* path) {
  Ref fs = Ref::steal(PyOS_FSPath(path));
  if (!fs) throw ErrorAlreadySet{};
  // PyOS_FSPath may also answer bytes, which are refused here.
  if (!PyUnicode_Check(fs.get())) throw type_error("path: expected str or os.PathLike object");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(fs.get(), &n);
  if (s == nullptr) throw ErrorAlreadySet{};
  return std::string(s, static_cast<size_t>(n));
}

std::optional<platform::MonoTime> deadline_of(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  Duration d = latency_from_seconds(*timeout);
  return value_or_raise(deadline_or_refusal(WaitTime{d.seconds, d.nanoseconds}));
}

ItemBatch to_item_batch(PyObject* o) {
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // The tuple owns a reference to each item, so later changes to the caller's list cannot free
    // them.
    Ref snap = Ref::steal(PySequence_Tuple(o));
    if (!snap) throw ErrorAlreadySet{};
    bool all_bytes = true;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(snap.get()); i < n && all_bytes; ++i) {
      all_bytes = PyBytes_Check(PyTuple_GET_ITEM(snap.get(), i));
    }
    if (all_bytes) return ItemBatch{std::move(snap), {}};
  }
  return ItemBatch{Ref(), to_byte_strings(o)};
}

}  // namespace qz::py
