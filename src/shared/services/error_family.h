// The machinery of error enumerations.
//
// A simple family has only variants without data, plus at most one variant
// named IoError or Io that carries an IoErrorKind. QZ_ERROR_FAMILY declares one:
//
//   QZ_ERROR_FAMILY(StackError, Full, LayoutMismatch, IoError);
//
//   StackError e = StackError::Full;            // a variant without data
//   StackError e = StackError::io(kind);        // the I/O variant
//   e.code == StackError::Code::Full
//   printed_form(e)                              // "Full", "IoError(NotFound)"
//   StackError::from_io_failure(failure)        // LayoutMismatch or IoError(kind)
//
// Families with nested values, texts or named fields are written out by hand
// in errors.h with the same members (code, print, from_io_failure).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/services/io_failure.h"
#include "shared/services/printed_form.h"

namespace qz::detail {

// Splits the stringized variant list "A, B, C" into names at compile time.
template <size_t N>
constexpr std::array<std::string_view, N> split_names(std::string_view spelled) {
  std::array<std::string_view, N> out{};
  size_t k = 0;
  size_t i = 0;
  while (k < N) {
    while (i < spelled.size() && (spelled[i] == ' ' || spelled[i] == ',')) ++i;
    size_t j = i;
    while (j < spelled.size() && spelled[j] != ',' && spelled[j] != ' ') ++j;
    out[k++] = spelled.substr(i, j - i);
    i = j;
  }
  return out;
}

constexpr size_t count_names(std::string_view spelled) {
  size_t n = spelled.empty() ? 0 : 1;
  for (char c : spelled) n += c == ',';
  return n;
}

template <size_t N>
constexpr int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace qz::detail

#define QZ_PP_EXPAND(x) x
#define QZ_PP_FE_1(M, x) M(x)
#define QZ_PP_FE_2(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_1(M, __VA_ARGS__))
#define QZ_PP_FE_3(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_2(M, __VA_ARGS__))
#define QZ_PP_FE_4(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_3(M, __VA_ARGS__))
#define QZ_PP_FE_5(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_4(M, __VA_ARGS__))
#define QZ_PP_FE_6(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_5(M, __VA_ARGS__))
#define QZ_PP_FE_7(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_6(M, __VA_ARGS__))
#define QZ_PP_FE_8(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_7(M, __VA_ARGS__))
#define QZ_PP_FE_9(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_8(M, __VA_ARGS__))
#define QZ_PP_FE_10(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_9(M, __VA_ARGS__))
#define QZ_PP_FE_11(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_10(M, __VA_ARGS__))
#define QZ_PP_FE_12(M, x, ...) M(x) QZ_PP_EXPAND(QZ_PP_FE_11(M, __VA_ARGS__))
#define QZ_PP_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, NAME, ...) NAME
#define QZ_FOR_EACH(M, ...)                                                                  \
  QZ_PP_EXPAND(QZ_PP_PICK(__VA_ARGS__, QZ_PP_FE_12, QZ_PP_FE_11, QZ_PP_FE_10, QZ_PP_FE_9, \
                          QZ_PP_FE_8, QZ_PP_FE_7, QZ_PP_FE_6, QZ_PP_FE_5, QZ_PP_FE_4,     \
                          QZ_PP_FE_3, QZ_PP_FE_2, QZ_PP_FE_1)(M, __VA_ARGS__))

#define QZ_ERROR_CONSTANT(v) static constexpr Code v = Code::v;

#define QZ_ERROR_FAMILY(Name, ...)                                                          \
  struct Name {                                                                             \
    enum class Code : uint8_t { __VA_ARGS__ };                                              \
    QZ_FOR_EACH(QZ_ERROR_CONSTANT, __VA_ARGS__)                                             \
    static constexpr size_t kVariantCount = ::qz::detail::count_names(#__VA_ARGS__);        \
    static constexpr auto kNames = ::qz::detail::split_names<kVariantCount>(#__VA_ARGS__);  \
    static constexpr int kIoIndex = ::qz::detail::index_of(kNames, "IoError") >= 0          \
                                        ? ::qz::detail::index_of(kNames, "IoError")          \
                                        : ::qz::detail::index_of(kNames, "Io");              \
    static constexpr int kLayoutIndex = ::qz::detail::index_of(kNames, "LayoutMismatch");   \
    Code code{};                                                                            \
    ::qz::IoErrorKind kind = ::qz::IoErrorKind::Other;                                      \
    constexpr Name() = default;                                                             \
    constexpr Name(Code c) : code(c) {} /* NOLINT: a variant converts to its family */      \
    template <int I = kIoIndex>                                                             \
      requires(I >= 0)                                                                      \
    static Name io(::qz::IoErrorKind k) {                                                   \
      Name e(static_cast<Code>(kIoIndex));                                                  \
      e.kind = k;                                                                           \
      return e;                                                                             \
    }                                                                                       \
    /* LayoutMismatch for a size mismatch, else the I/O variant with the kind. */          \
    template <int I = kIoIndex, int L = kLayoutIndex>                                       \
      requires(I >= 0 && L >= 0)                                                            \
    static Name from_io_failure(const ::qz::IoFailure& f) {                                 \
      if (f.is_size_mismatch()) return Name(static_cast<Code>(kLayoutIndex));               \
      return io<I>(f.kind());                                                               \
    }                                                                                       \
    std::string_view name() const { return kNames[static_cast<size_t>(code)]; }             \
    void print(std::string& out) const {                                                    \
      if (static_cast<int>(code) == kIoIndex)                                               \
        ::qz::pf::tuple(out, name(), kind);                                                 \
      else                                                                                  \
        ::qz::pf::unit(out, name());                                                        \
    }                                                                                       \
    bool operator==(const Name& o) const {                                                  \
      return code == o.code && (static_cast<int>(code) != kIoIndex || kind == o.kind);      \
    }                                                                                       \
  }
