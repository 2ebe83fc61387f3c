/*
 * Turns the errors that binding routines throw into exceptions the interpreter holds, and makes
 * the module's own exception classes. A PendingError carries only a class tag and perhaps a text
 * until restore looks the tag up through exception_class. The module's own classes sit in
 * process-wide cells filled at the first lookup, so a lookup can itself call the interpreter and
 * fail. Refusals and I/O failures become a PendingError first and so leave by the same path.
 */
#include "binding/errors.h"

#include <atomic>

#include "binding/frame.h"
#include "platform/platform.h"

namespace qz::py {

// ---------------------------------------------------------------- module exceptions

namespace {

// The name and docstring are string literals, so they live as long as the process, as
// make_exception_class requires. The type stays empty until exception_type first needs it.
struct ExceptionCell {
  const char* qualified_name;
  const char* doc;
  MadeOnce type{};
};

ExceptionCell lagged_cell{
    "quenzal.Lagged",
    "A subscriber fell so far behind that what it asked for had already been overwritten. "
    "Raised rather than answered with `None`, because losing items is not the same as having "
    "none yet."};
ExceptionCell contended_cell{
    "quenzal.Contended",
    "Another live process holds the lease and its grace period has not run out, so this process "
    "cannot take it."};
ExceptionCell wrong_lane_cell{
    "quenzal.WrongLane",
    "The key belongs to a different lane of the laned map, and must be written through that lane "
    "rather than this one."};

}  // namespace

PyObject* make_exception_class(const char* qualified_name, const char* doc, PyObject* base) noexcept {
  // The slots and the recipe can live on the stack because the interpreter reads them during the
  // call. The zero basic size makes the class inherit its instance size from `base`.
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)}, {0, nullptr}};
  PyType_Spec recipe{qualified_name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromSpecWithBases(&recipe, base);
}

namespace {

// A class the interpreter refuses to make is a fault: the module cannot
// raise what its routines promise.
PyObject* exception_type(ExceptionCell& cell) {
  PyObject* type = cell.type.get_or_make(
      [&] { return make_exception_class(cell.qualified_name, cell.doc, PyExc_Exception); });
  if (type != nullptr) return type;
  std::string text = "Failed to initialize new exception type.";
  // Taking the exception also clears it, so its text is built with no error pending. PyErr_Clear
  // then drops any error left by that step.
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  if (auto shown = str_or_nothing(raised.get())) text += " " + *shown;
  PyErr_Clear();
  fault(text);
}

}  // namespace

PyObject* lagged_type() { return exception_type(lagged_cell); }
PyObject* contended_type() { return exception_type(contended_cell); }
PyObject* wrong_lane_type() { return exception_type(wrong_lane_cell); }

PyObject* exception_class(ExcClass cls) {
  switch (cls) {
    case ExcClass::OSError: return PyExc_OSError;
    case ExcClass::ValueError: return PyExc_ValueError;
    case ExcClass::TypeError: return PyExc_TypeError;
    case ExcClass::RuntimeError: return PyExc_RuntimeError;
    case ExcClass::KeyError: return PyExc_KeyError;
    case ExcClass::OverflowError: return PyExc_OverflowError;
    case ExcClass::AttributeError: return PyExc_AttributeError;
    case ExcClass::IndexError: return PyExc_IndexError;
    case ExcClass::Lagged: return lagged_type();
    case ExcClass::Contended: return contended_type();
    case ExcClass::WrongLane: return wrong_lane_type();
  }
  // Reached only by a value that is no enumerator, since each case above returns.
  fault("an exception class outside the module's list");
}

// ---------------------------------------------------------------- raising

void PendingError::restore() const noexcept {
  // The class lookup and the faults can throw, and an exception leaving a noexcept function would
  // end the process.
  try {
    PyObject* cls = exception_class(cls_);
    if (!has_text_) {
      // No text means an exception with empty args, which differs from one holding an empty
      // string.
      PyErr_SetNone(cls);
      return;
    }
    PyObject* text = PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
    if (text == nullptr) fault_from_interpreter_error("could not make the text of an exception");
    // Raises the class with the text as its one argument, as calling
    // cls(text) would: an OSError made so carries no errno.
    PyErr_SetObject(cls, text);
    // PyErr_SetObject takes a reference of its own, so this one is given back.
    Py_DECREF(text);
  } catch (...) {
    panic_from_current_exception();
  }
}

// ---------------------------------------------------------------- refusals

PendingError refusal_error(const Refusal& refusal) {
  switch (refusal.kind) {
    case Refusal::Kind::Value: return value_error(refusal.text);
    case Refusal::Kind::Overflow: return overflow_error(refusal.text);
    case Refusal::Kind::Index: return index_error(refusal.text);
  }
  fault("a refusal of a kind outside Refusal::Kind");
}

void raise_refusal(const Refusal& refusal) { throw refusal_error(refusal); }

// ---------------------------------------------------------------- I/O failures

std::string io_failure_structured_form(const IoFailure& failure) { return failure.structured(); }

PendingError io_error_to_os_error(const ErrorContext& context, const IoFailure& failure) {
  std::string text;
  context.append_to(text);
  text += ": ";
  // The layout is that of to_os_error, but with the structured form in place of printed_form.
  text += io_failure_structured_form(failure);
  return os_error(std::move(text));
}

}  // namespace qz::py
