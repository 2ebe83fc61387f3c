// The one include of the interpreter's C interface, the small owned
// reference every binding routine uses, the one idiom for an object made
// once per process, and the one way to read a str back as UTF-8. Everything
// under src/binding/ that touches a Python object includes this file first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace qz::py {

// An owned (strong) reference. Moves transfer ownership; the destructor
// drops it. Null is a valid, empty reference.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes ownership of a new reference (which may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes a new strong reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- made once

// A process-wide object made on first need, without holding any lock (so no
// thread ever waits for another's making): two threads may each make one;
// the first store wins, the loser drops its own, and every caller gets the
// one stored object. The cell keeps its reference for the life of the
// process. The module's types, its exception classes and the interned names
// of keyword parameters are all kept this way.
class MadeOnce {
 public:
  // The stored object, or null before the first store. Acquire: an object
  // read here is complete.
  PyObject* get() const noexcept { return cell_.load(std::memory_order_acquire); }

  // The stored object, made by `make` when there is none yet. `make` answers
  // a new reference, or null with the interpreter's error set (answered as
  // null, nothing stored); an exception it throws passes through.
  template <class Make>
  PyObject* get_or_make(Make&& make) {
    if (PyObject* stored = get()) return stored;
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    PyObject* stored = nullptr;
    // acq_rel: the made object is complete before another thread reads it;
    // acquire on failure: so is the winner's.
    if (cell_.compare_exchange_strong(stored, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    Py_DECREF(made);
    return stored;
  }

 private:
  std::atomic<PyObject*> cell_{nullptr};
};

// ---------------------------------------------------------------- text

// A str's text as UTF-8, or nothing when `s` is null, not a str, or cannot
// be encoded (a lone surrogate); the interpreter's error is then cleared.
inline std::optional<std::string> utf8_or_nothing(PyObject* s) {
  if (s == nullptr || !PyUnicode_Check(s)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (c == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(c, static_cast<size_t>(n));
}

// str(o) as UTF-8, or nothing when `o` is null or str() or its encoding
// fails (the interpreter's error is then cleared).
inline std::optional<std::string> str_or_nothing(PyObject* o) {
  if (o == nullptr) return std::nullopt;
  Ref shown = Ref::steal(PyObject_Str(o));
  if (!shown) {
    PyErr_Clear();
    return std::nullopt;
  }
  return utf8_or_nothing(shown.get());
}

}  // namespace qz::py
