// The printed form of error values: one line, no line breaks.
//
//   Full                                       a variant without data
//   IoError(NotFound)                          unnamed fields, ", " between
//   CannotShrinkInFlight { in_flight: 12, new_capacity: 8 }   named fields
//
// Field values: unsigned integers in decimal, an IoErrorKind by name, a
// nested error by its own printed form, a text between double quotes with
// the escapes of `append_quoted`.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/services/io_failure.h"

namespace qz::pf {

// A text field, printed quoted.
struct Quoted {
  std::string_view text;
};

// Appends `text` between double quotes: '"' and '\' get a backslash; tab,
// carriage return, line feed and NUL print as \t \r \n \0; any other
// character that is not printable, and any grapheme-extending mark, prints as
// \u{hex}; bytes that are not valid UTF-8 print as \x{hex}; everything else,
// the single quote included, prints as itself.
void append_quoted(std::string& out, std::string_view text);

// Unicode character classes used by the escapes (exposed for tests).
bool is_printable(char32_t cp) noexcept;
bool is_grapheme_extend(char32_t cp) noexcept;

inline void append_value(std::string& out, uint64_t v) { out += std::to_string(v); }
inline void append_value(std::string& out, uint32_t v) { out += std::to_string(v); }
inline void append_value(std::string& out, IoErrorKind k) { out += kind_name(k); }
inline void append_value(std::string& out, Quoted q) { append_quoted(out, q.text); }

template <class E>
  requires requires(const E& e, std::string& s) { e.print(s); }
void append_value(std::string& out, const E& e) {
  e.print(out);
}

inline void unit(std::string& out, std::string_view name) { out += name; }

template <class... F>
void tuple(std::string& out, std::string_view name, const F&... fields) {
  out += name;
  out += '(';
  bool first = true;
  ((out += first ? "" : ", ", first = false, append_value(out, fields)), ...);
  out += ')';
}

template <class V>
struct Field {
  std::string_view name;
  const V& value;
};

template <class V>
Field<V> field(std::string_view name, const V& value) {
  return Field<V>{name, value};
}

template <class... V>
void named(std::string& out, std::string_view name, const Field<V>&... fields) {
  out += name;
  out += " { ";
  bool first = true;
  ((out += first ? "" : ", ", first = false, out += fields.name, out += ": ",
    append_value(out, fields.value)),
   ...);
  out += " }";
}

}  // namespace qz::pf

namespace qz {

// The one-line text of an error value.
template <class E>
  requires requires(const E& e, std::string& s) { e.print(s); }
std::string printed_form(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

inline std::string printed_form(IoErrorKind kind) { return std::string(kind_name(kind)); }

}  // namespace qz
