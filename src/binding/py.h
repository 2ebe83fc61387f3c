// The one include of the interpreter's C interface, and the small owned
// reference every binding routine uses. Everything under src/binding/ that
// touches a Python object includes this file first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

}  // namespace qz::py
