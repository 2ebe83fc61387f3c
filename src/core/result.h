// Result<T, E>: a value or an expected failure, and Fault: the one C++
// exception type for faults (broken internal assertions, overflows the design
// rules out). Expected failures never throw; faults always do, and the call
// frame of the binding turns them into the panic exception.
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qz {

// A fault: something that must not happen. Its text is what the panic
// exception carries; where it was raised goes into the fault report on
// standard error.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what, std::source_location where = std::source_location::current())
      : std::runtime_error(what), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fault(const std::string& what,
                               std::source_location where = std::source_location::current()) {
  throw Fault(what, where);
}

// Asserts an internal invariant; a broken one is a fault whose text names it.
#define QZ_ASSERT(cond)                                               \
  do {                                                                \
    if (!(cond)) ::qz::fault("assertion failed: " #cond);             \
  } while (0)

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {};

// A value of T or a failure of E. Movable; T need not be default-constructible.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that answers nothing on success.
template <class E>
using Status = Result<Unit, E>;

inline constexpr Unit ok_unit{};

}  // namespace qz
