// Errors to exceptions.
//
// A routine that fails throws a PendingError: an exception class and one
// argument (an owned text, or none). Nothing is made in the interpreter until
// the call frame hands it over (PendingError::restore), so a routine that
// catches an error and turns it into an answer costs a text at most.
//
// When the interpreter already holds the error (one of its own conversions
// failed), a routine throws ErrorAlreadySet instead.
//
// Structure errors follow one convention: OSError "{context}: {printed form}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/contexts.h"
#include "binding/py.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/printed_form.h"

namespace qz::py {

// Every exception class the module raises with a text of its own making.
enum class ExcClass : uint8_t {
  OSError,
  ValueError,
  TypeError,
  RuntimeError,
  KeyError,
  OverflowError,
  AttributeError,
  IndexError,
  Lagged,
  Contended,
  WrongLane,
};

class PendingError {
 public:
  PendingError(ExcClass cls, std::string text) : cls_(cls), text_(std::move(text)), has_text_(true) {}

  // OverflowError with no argument: a length past the platform's signed size.
  static PendingError overflow_without_text() { return PendingError(ExcClass::OverflowError); }

  ExcClass cls() const noexcept { return cls_; }
  const std::string& text() const noexcept { return text_; }
  bool has_text() const noexcept { return has_text_; }

  // Makes the exception the interpreter's current one. A failure to make the
  // text object is a fault: written as unraisable, then the panic exception.
  void restore() const noexcept;

 private:
  explicit PendingError(ExcClass cls) : cls_(cls), has_text_(false) {}
  ExcClass cls_;
  std::string text_;
  bool has_text_;
};

// The interpreter's current exception is set; the frame just answers the
// error sentinel.
struct ErrorAlreadySet {};

// The class object of `cls`, as a borrowed reference. The module's own
// exception classes are made on first need.
PyObject* exception_class(ExcClass cls);

// ---- argument makers

inline PendingError os_error(std::string text) { return {ExcClass::OSError, std::move(text)}; }
inline PendingError value_error(std::string text) { return {ExcClass::ValueError, std::move(text)}; }
inline PendingError type_error(std::string text) { return {ExcClass::TypeError, std::move(text)}; }
inline PendingError runtime_error(std::string text) { return {ExcClass::RuntimeError, std::move(text)}; }
inline PendingError key_error(std::string text) { return {ExcClass::KeyError, std::move(text)}; }
inline PendingError overflow_error(std::string text) { return {ExcClass::OverflowError, std::move(text)}; }
inline PendingError index_error(std::string text) { return {ExcClass::IndexError, std::move(text)}; }
inline PendingError lagged(std::string text) { return {ExcClass::Lagged, std::move(text)}; }
inline PendingError contended(std::string text) { return {ExcClass::Contended, std::move(text)}; }
inline PendingError wrong_lane(std::string text) { return {ExcClass::WrongLane, std::move(text)}; }

// ---- argument refusals answered by an engine (core/refusal.h)

// ValueError, OverflowError or IndexError, by the refusal's kind, with its text.
PendingError refusal_error(const Refusal& refusal);

// Raises the refusal: the binding function's call fails with
// ValueError(text) or OverflowError(text).
[[noreturn]] void raise_refusal(const Refusal& refusal);

// Raises the refusal when there is one; nothing otherwise. For an engine's
// precondition check that answers std::optional<Refusal>.
inline void raise_refusal(const std::optional<Refusal>& refusal) {
  if (refusal) raise_refusal(*refusal);
}

// The value of `result`, or its refusal raised.
template <class T>
T value_or_raise(Result<T, Refusal>&& result) {
  if (!result) raise_refusal(result.error());
  return std::move(result).value();
}

// ---- structure errors

// OSError "{}: {}": the context, then the printed form of the error value.
template <class E>
PendingError to_os_error(const ErrorContext& context, const E& error) {
  std::string text;
  context.append_to(text);
  text += ": ";
  text += printed_form(error);
  return os_error(std::move(text));
}

// The value of an engine answer, or its error raised as OSError under
// `context`.
template <class T, class E>
T value_or_os_error(Result<T, E>&& r, const ErrorContext& context) {
  if (!r) throw to_os_error(context, r.error());
  return std::move(r).value();
}

// The structured form of an I/O failure (IoFailure::structured), by source:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Kind(NotFound)
//   Error { kind: InvalidInput, message: "a fixed message" }
//   Custom { kind: InvalidInput, error: "an owned message" }
//   Custom { kind: InvalidData, error: SizeMismatch { path: "...", on_disk: 0, requested: 256 } }
std::string io_failure_structured_form(const IoFailure& failure);

// OSError "{}: {}" with the failure's structured form.
PendingError io_error_to_os_error(const ErrorContext& context, const IoFailure& failure);

// ---- the module's own exception classes

// A new exception class deriving from `base`, immutable like every class of
// the module (and like the interpreter's own exceptions) but open to
// subclassing. `qualified_name` ("quenzal.Lagged") and `doc` must live as long
// as the process. Answers a new reference, or null with the error set.
PyObject* make_exception_class(const char* qualified_name, const char* doc, PyObject* base) noexcept;

// Each is made once per process, from its qualified name and docstring,
// deriving from Exception. Answers a borrowed reference; a class the
// interpreter refuses to make is a fault.
PyObject* lagged_type();
PyObject* contended_type();
PyObject* wrong_lane_type();

}  // namespace qz::py
