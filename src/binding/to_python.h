// Native results back to Python objects. A routine answers a plain C++ value
// and the frame turns it into the object the interpreter gets:
//
//   void                 None
//   bool                 True / False
//   unsigned integers    int
//   double               float
//   std::string          str
//   ByteString           bytes
//   std::optional<T>     None, or T
//   std::vector<T>       list
//   std::pair, tuple     tuple
//   Ref, PyObject*       the object itself (a new reference; null means the
//                        interpreter's error is set)
//
// The interpreter failing to make one of these small objects is a fault: its
// error is written as unraisable and the call raises the panic exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/py.h"

namespace qz::py {

// Checks an object the interpreter made for an answer.
inline PyObject* made(PyObject* o) {
  if (o == nullptr) fault_from_interpreter_error("the interpreter could not make the object a call answers");
  return o;
}

// An owned bytes object of `n` bytes copied from `data`.
inline PyObject* bytes_object(const void* data, size_t n) {
  return made(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n)));
}

// A new bytes object of `n` bytes, to be filled in place before it is
// answered.
inline Ref new_bytes(uint64_t n) {
  return Ref::steal(made(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
}
inline uint8_t* bytes_data(const Ref& b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.get())); }

template <class T>
PyObject* to_python(T&& value);

namespace to_python_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class Tup>
PyObject* tuple_of(Tup&& t) {
  constexpr size_t n = std::tuple_size_v<std::decay_t<Tup>>;
  Ref out = Ref::steal(made(PyTuple_New(n)));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (PyTuple_SET_ITEM(out.get(), I, to_python(std::get<I>(std::forward<Tup>(t)))), ...);
  }(std::make_index_sequence<n>{});
  return out.release();
}

}  // namespace to_python_detail

template <class T>
PyObject* to_python(T&& value) {
  using D = std::decay_t<T>;
  using namespace to_python_detail;
  if constexpr (std::is_same_v<D, bool>) {
    return Py_NewRef(value ? Py_True : Py_False);
  } else if constexpr (std::is_same_v<D, PyObject*>) {
    if (value == nullptr) rethrow_interpreter_error();
    return value;
  } else if constexpr (std::is_same_v<D, Ref>) {
    if (!value) rethrow_interpreter_error();
    return value.release();
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    return made(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  } else if constexpr (std::is_same_v<D, double>) {
    return made(PyFloat_FromDouble(value));
  } else if constexpr (std::is_same_v<D, std::string>) {
    return made(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  } else if constexpr (std::is_same_v<D, ByteString>) {
    return bytes_object(value.bytes.data(), value.bytes.size());
  } else if constexpr (IsOptional<D>::value) {
    if (!value) return Py_NewRef(Py_None);
    return to_python(*std::forward<T>(value));
  } else if constexpr (IsVector<D>::value) {
    Ref out = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(value.size()))));
    for (size_t i = 0; i < value.size(); ++i)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), to_python(std::move(value[i])));
    return out.release();
  } else if constexpr (IsTuple<D>::value) {
    return tuple_of(std::forward<T>(value));
  } else {
    static_assert(sizeof(D) == 0, "no conversion of this result type to Python");
  }
}

}  // namespace qz::py
