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
// A composite family has variants that carry data: a nested family's error,
// an I/O kind, a text, named numbers. It declares its fields and converting
// constructors as a plain struct, lists its variants once in `variants()`,
// and takes print, ==, io and from_io_failure from CompositeError:
//
//   struct LinkedListError : CompositeError<LinkedListError> {
//     enum class Code : uint8_t { Region, InvalidHandle, LayoutMismatch, IoError };
//     Code code{};
//     RegionError region{};
//     IoErrorKind kind = IoErrorKind::Other;
//     ...constructors...
//     static constexpr auto variants() {
//       using E = LinkedListError;
//       return std::tuple(value_variant(Code::Region, "Region", &E::region),  // Region(Full)
//                         unit_variant(Code::InvalidHandle, "InvalidHandle"),  // InvalidHandle
//                         unit_variant(Code::LayoutMismatch, "LayoutMismatch"),
//                         io_variant(Code::IoError, "IoError", &E::kind));     // IoError(NotFound)
//     }
//   };
//
// A variant prints as its name alone (unit_variant), its name and its values
// between parentheses (value_variant, io_variant), or its name and named
// values between braces (fields_variant of named_field); a text value prints
// quoted. Two values are equal when
// their codes are and the active variant's values are. The io_variant is the
// one an I/O failure becomes: `io(values...)` fills its members in order, and
// `from_io_failure` gives a size mismatch to the unit variant LayoutMismatch
// when the family has one, and everything else to the io_variant, an
// IoErrorKind member taking the failure's kind and a text member its display.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

namespace qz {

namespace composite {

enum class Shape : uint8_t { Unit, Values, Fields };

// One value a variant carries: a member of the family's struct, and its name
// when the variant prints named fields.
template <class S, class M>
struct Part {
  std::string_view name;
  M S::*member;
};

template <class Code, Shape S, bool Io, class... P>
struct Variant {
  static constexpr Shape kShape = S;
  static constexpr bool kIo = Io;  // the variant an I/O failure becomes
  Code code;
  std::string_view name;
  std::tuple<P...> parts;
};

// A text prints quoted; every other value as printed_form.h prints it.
template <class M>
decltype(auto) shown(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return pf::Quoted{value};
  } else {
    return (value);
  }
}

}  // namespace composite

template <class Code>
constexpr auto unit_variant(Code code, std::string_view name) {
  return composite::Variant<Code, composite::Shape::Unit, false>{code, name, {}};
}

template <class Code, class S, class... M>
constexpr auto value_variant(Code code, std::string_view name, M S::*... members) {
  return composite::Variant<Code, composite::Shape::Values, false, composite::Part<S, M>...>{
      code, name, {composite::Part<S, M>{{}, members}...}};
}

template <class Code, class S, class... M>
constexpr auto io_variant(Code code, std::string_view name, M S::*... members) {
  return composite::Variant<Code, composite::Shape::Values, true, composite::Part<S, M>...>{
      code, name, {composite::Part<S, M>{{}, members}...}};
}

template <class S, class M>
constexpr composite::Part<S, M> named_field(std::string_view name, M S::*member) {
  return {name, member};
}

template <class Code, class... P>
constexpr auto fields_variant(Code code, std::string_view name, P... fields) {
  return composite::Variant<Code, composite::Shape::Fields, false, P...>{code, name, {fields...}};
}

template <class Self>
class CompositeError {
 public:
  void print(std::string& out) const {
    const Self& self = static_cast<const Self&>(*this);
    each_variant([&](const auto& v) {
      if (v.code != self.code) return false;
      print_variant(out, self, v);
      return true;
    });
  }

  friend bool operator==(const Self& a, const Self& b) {
    if (a.code != b.code) return false;
    bool same = true;
    each_variant([&](const auto& v) {
      if (v.code != a.code) return false;
      std::apply([&](const auto&... p) { same = ((a.*p.member == b.*p.member) && ...); }, v.parts);
      return true;
    });
    return same;
  }

  // The I/O variant with `values` in its members, in order.
  template <class... A>
  static Self io(A&&... values) {
    Self e;
    each_variant([&](const auto& v) {
      if constexpr (kIsIo<decltype(v)> && std::tuple_size_v<decltype(v.parts)> == sizeof...(A)) {
        e.code = v.code;
        std::apply([&](const auto&... p) { ((e.*p.member = std::forward<A>(values)), ...); }, v.parts);
        return true;
      } else {
        return false;
      }
    });
    return e;
  }

  // The variant `C` with `values` in its members, in order: the body of a
  // family's named maker for a variant that carries values.
  template <auto C, class... A>
  static Self of(A... values) {
    constexpr auto all = Self::variants();
    constexpr size_t at = index_of<C>(all, std::make_index_sequence<std::tuple_size_v<decltype(all)>>{});
    static_assert(at < std::tuple_size_v<decltype(all)>, "no variant has that code");
    constexpr auto parts = std::get<at>(all).parts;
    static_assert(std::tuple_size_v<decltype(parts)> == sizeof...(A), "one value for each member of the variant");
    Self e;
    e.code = C;
    std::apply([&](const auto&... p) { ((e.*p.member = values), ...); }, parts);
    return e;
  }

  static Self from_io_failure(const IoFailure& f) {
    Self e;
    bool done = false;
    if (f.is_size_mismatch()) {
      each_variant([&](const auto& v) {
        if (!kIsUnit<decltype(v)> || v.name != "LayoutMismatch") return false;
        e.code = v.code;
        return done = true;
      });
    }
    if (!done) {
      each_variant([&](const auto& v) {
        if constexpr (kIsIo<decltype(v)>) {
          e.code = v.code;
          std::apply([&](const auto&... p) { (fill_from(e.*p.member, f), ...); }, v.parts);
          return true;
        } else {
          return false;
        }
      });
    }
    return e;
  }

 private:
  // Calls `visit` on each variant in order until one answers true.
  template <class F>
  static void each_variant(F&& visit) {
    std::apply([&](const auto&... v) { (visit(v) || ...); }, Self::variants());
  }

  template <auto C, class All, size_t... I>
  static constexpr size_t index_of(const All& all, std::index_sequence<I...>) {
    size_t found = sizeof...(I);
    ((std::get<I>(all).code == C && found == sizeof...(I) ? (found = I, true) : false), ...);
    return found;
  }

  template <class V>
  static constexpr bool kIsIo = std::remove_cvref_t<V>::kIo;
  template <class V>
  static constexpr bool kIsUnit = std::remove_cvref_t<V>::kShape == composite::Shape::Unit;

  template <class V>
  static void print_variant(std::string& out, const Self& self, const V& v) {
    if constexpr (V::kShape == composite::Shape::Unit) {
      pf::unit(out, v.name);
    } else if constexpr (V::kShape == composite::Shape::Values) {
      std::apply([&](const auto&... p) { pf::tuple(out, v.name, composite::shown(self.*p.member)...); }, v.parts);
    } else {
      std::apply(
          [&](const auto&... p) { pf::named(out, v.name, pf::field(p.name, composite::shown(self.*p.member))...); },
          v.parts);
    }
  }

  static void fill_from(IoErrorKind& kind, const IoFailure& f) { kind = f.kind(); }
  static void fill_from(std::string& text, const IoFailure& f) { text = f.display(); }
};

}  // namespace qz
