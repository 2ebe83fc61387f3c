// Routine signatures, read at compile time from the text signature that
// opens every docstring:
//
//   "push($self, item)\n--\n\nPushes one item ..."
//   "open(path, capacity)\n--\n\n..."                    a static method
//   "Atomic(path, init=0)\n--\n\n..."                    a constructor
//   "__exit__($self, *_args)\n--\n\n..."                 remaining positionals
//   "f(a, /, b, *, c=None)"                              positional-only, keyword-only
//
// The docstring is the one place a routine's parameters are spelt: the
// argument parser takes names, order, defaults and kinds from it, and the
// interpreter shows the same text as __text_signature__.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/py.h"

namespace qz::py {

// A string literal usable as a template argument.
template <size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) {  // NOLINT: implicit from a literal
    for (size_t i = 0; i < N; ++i) data[i] = s[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
  constexpr const char* c_str() const { return data; }
};

struct ParamSpec {
  std::string_view name;
  std::string_view default_text;  // the literal after '=', empty when none
  bool has_default = false;
  bool keyword_only = false;
  bool positional_only = false;
};

// What the parser needs, independent of the parameter count.
struct SignatureView {
  std::string_view name;           // the routine's Python name
  const ParamSpec* params = nullptr;
  size_t count = 0;                // named parameters, without $self or *args
  size_t positional = 0;           // parameters that may be given by position
  size_t required_positional = 0;  // of those, the ones without a default
  bool varargs = false;            // takes the remaining positionals (*_args)
  // The parameters' names as interned str objects, made on first need (one
  // cell per parameter), so a keyword argument is matched by pointer before
  // it is compared as text. Null: match by text only.
  MadeOnce* interned = nullptr;
};

namespace sig_detail {

// Index loops rather than string_view::find, which some compilers refuse in
// constant expressions under the undefined-behaviour sanitizer.
constexpr size_t index_of(std::string_view s, char c) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}

constexpr size_t last_index_of(std::string_view s, char c) {
  for (size_t i = s.size(); i > 0; --i)
    if (s[i - 1] == c) return i - 1;
  return std::string_view::npos;
}

constexpr std::string_view first_line(std::string_view doc) {
  size_t end = index_of(doc, '\n');
  return end == std::string_view::npos ? doc : doc.substr(0, end);
}

constexpr std::string_view inner(std::string_view doc) {
  std::string_view line = first_line(doc);
  size_t open = index_of(line, '(');
  size_t close = last_index_of(line, ')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return line.substr(open + 1, close - open - 1);
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at commas outside quotes, brackets and parentheses; calls f(piece).
template <class F>
constexpr void for_each_piece(std::string_view list, F&& f) {
  size_t start = 0;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    char c = i < list.size() ? list[i] : ',';
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      std::string_view piece = trim(list.substr(start, i - start));
      if (!piece.empty()) f(piece);
      start = i + 1;
    }
  }
}

// Named parameters of the signature (not $self, /, * or *args).
constexpr size_t count_named(std::string_view doc) {
  size_t n = 0;
  for_each_piece(inner(doc), [&](std::string_view p) {
    if (p != "/" && p.front() != '*' && p.front() != '$') ++n;
  });
  return n;
}

}  // namespace sig_detail

template <size_t N>
struct Signature {
  std::string_view name;
  std::array<ParamSpec, (N == 0 ? 1 : N)> params{};
  size_t count = N;
  size_t positional = 0;
  size_t required_positional = 0;
  bool varargs = false;
  bool is_method = false;

  constexpr SignatureView view() const {
    return {name, params.data(), count, positional, required_positional, varargs};
  }
};

template <size_t N>
constexpr Signature<N> parse_signature(std::string_view doc) {
  using namespace sig_detail;
  Signature<N> s;
  std::string_view line = first_line(doc);
  s.name = line.substr(0, sig_detail::index_of(line, '('));
  size_t i = 0;
  bool keyword_only = false;
  for_each_piece(inner(doc), [&](std::string_view p) {
    if (p.front() == '$') {
      s.is_method = true;
    } else if (p == "/") {
      for (size_t k = 0; k < i; ++k) s.params[k].positional_only = true;
    } else if (p.front() == '*') {
      if (p.size() > 1) s.varargs = true;
      keyword_only = true;
    } else {
      ParamSpec& ps = s.params[i++];
      size_t eq = index_of(p, '=');
      ps.name = trim(p.substr(0, eq));
      if (eq != std::string_view::npos) {
        ps.has_default = true;
        ps.default_text = trim(p.substr(eq + 1));
      }
      ps.keyword_only = keyword_only;
      if (!keyword_only) {
        ++s.positional;
        if (!ps.has_default) s.required_positional = s.positional;
      }
    }
  });
  return s;
}

// The routine's signature, parsed once at compile time.
template <FixedString Doc>
inline constexpr auto signature_of = parse_signature<sig_detail::count_named(Doc.view())>(Doc.view());

// The routine's signature with its cells of interned parameter names: what
// the entries hand the argument parser.
template <FixedString Doc>
struct InternedNames {
  static inline std::array<MadeOnce, (signature_of<Doc>.count == 0 ? 1 : signature_of<Doc>.count)> cells{};
};
template <FixedString Doc>
SignatureView view_of() {
  SignatureView view = signature_of<Doc>.view();
  view.interned = InternedNames<Doc>::cells.data();
  return view;
}

// The routine's Python name as a NUL-terminated static string.
template <FixedString Doc>
struct NameOf {
  static constexpr auto make() {
    std::array<char, sizeof(Doc.data)> out{};
    std::string_view n = signature_of<Doc>.name;
    for (size_t i = 0; i < n.size(); ++i) out[i] = n[i];
    return out;
  }
  static constexpr auto storage = make();
  static constexpr const char* value = storage.data();
};

// ---- runtime parsing

// The call as the interpreter handed it over: a vector of positionals and
// either the names of trailing keyword values (vectorcall) or a dict.
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;  // tuple of str, the values follow args[nargs]
  PyObject* kwargs = nullptr;   // dict, for constructors
};

// The positionals left over for a *args parameter.
struct VarArgs {
  PyObject* const* items = nullptr;
  Py_ssize_t count = 0;
};

// Fills `out[0..count)` with borrowed references (null where a parameter
// was not given) and `rest` with the surplus positionals of a *args routine.
// Wrong numbers, names or kinds of arguments throw the TypeError texts of
// Python functions; `owner` is the class name, or empty for a module function.
void parse_arguments(const SignatureView& sig, std::string_view owner, const CallArgs& call,
                     PyObject** out, VarArgs* rest);

// "SpscRing.push()" for a method, "boundary_note()" for a module function.
std::string routine_display_name(std::string_view owner, std::string_view name);

}  // namespace qz::py
