// Argument conversion: what each kind of parameter accepts and how it
// refuses. A routine names its parameter kinds by the C++ types of its
// parameters; the frame converts each argument with Arg<T>:
//
//   Text          a str, as UTF-8 (a view valid for the call)
//   uint64_t      an int or an object with __index__
//   uint32_t, uint16_t, uint8_t
//                 the same, read as a signed 64-bit value, then range-checked
//   double        a float, or anything the interpreter converts to one
//   bool          True or False only, or a numpy boolean
//   Bytes         one item: a bytes object, read in place
//   ByteString    a byte string inside a sequence: bytes, bytearray or a
//                 sequence of ints, copied
//   std::optional<T>   None, taken as absent, or a T
//   FilePath      a str, or a path-like object (os.fspath) that gives one
//   std::vector<ByteString>, BytePairs, Levels, U64Pairs, U64List, U32List, U32Lists,
//   U32Pairs, EdgeTriples, BoolList, F64List
//                 the sequence conversions
//   InstanceOf<C> an instance of one of the module's classes
//
// A refusal throws (PendingError, or ErrorAlreadySet when the interpreter
// made the error); the frame adds the note "while processing '{}'".
// A default from the signature is read by Arg<T>::from_default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/py.h"

namespace qz::py {

// ---- value types of the conversions

struct Text {
  std::string_view utf8;
};

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

using BytePairs = std::vector<std::pair<ByteString, ByteString>>;
using Levels = std::vector<std::pair<std::string, uint64_t>>;
using U64Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
using U64List = std::vector<uint64_t>;
using U32List = std::vector<uint32_t>;
using U32Lists = std::vector<U32List>;
using U32Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
// A graph edge as (source, target, value).
struct EdgeTriple {
  uint32_t source = 0;
  uint32_t target = 0;
  uint64_t value = 0;
};
using EdgeTriples = std::vector<EdgeTriple>;
// A file path: a str, or an object os.fspath turns into one.
struct FilePath {
  std::string utf8;
};
// One byte per element, 1 for true: bits cost a shift and a mask per item.
struct BoolList {
  std::vector<uint8_t> truths;
  size_t size() const noexcept { return truths.size(); }
  auto begin() const noexcept { return truths.begin(); }
  auto end() const noexcept { return truths.end(); }
};
using F64List = std::vector<double>;

struct Duration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Duration&) const = default;
};

// ---- refusals shared by the conversions

// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an
// instance of '{}'" for None), naming the argument's type by its qualname.
[[noreturn]] void refuse_type(PyObject* argument, std::string_view expected);

// The fixed text that refuses a str where a sequence is expected.
inline constexpr std::string_view kStrIsNotASequence = "Can't extract `str` to `Vec`";

// ---- single values

uint64_t to_u64(PyObject* o);
// Narrower unsigned integers: `max` is the type's largest value.
uint64_t to_unsigned_at_most(PyObject* o, uint64_t max);
double to_f64(PyObject* o);
bool to_bool(PyObject* o);
Text to_text(PyObject* o);
Bytes to_item(PyObject* o);
ByteString to_byte_string(PyObject* o);

// ---- the module's own conversions

BytePairs extract_byte_pairs(PyObject* pairs);
Levels extract_levels(PyObject* levels);
U64Pairs extract_u64_pairs(PyObject* entries);
// `boundaries`, `values`, `keys`, `handles`, `references`: the frame's note
// names whichever parameter it converts.
U64List extract_u64_list(PyObject* values);
// A tower path (each number an unsigned 32-bit integer), and a sequence of
// them (`paths`).
U32List extract_u32_list(PyObject* values);
U32Lists extract_u32_lists(PyObject* lists);
// 2-tuples of unsigned 32-bit numbers (`sends`), and 3-tuples of two of them
// and an unsigned 64-bit value (`edges`).
U32Pairs extract_u32_pairs(PyObject* pairs);
EdgeTriples extract_edge_triples(PyObject* triples);
FilePath to_file_path(PyObject* o);
// Each element as a bool (True, False or a numpy bool) or as a float, the
// whole sequence converted before the caller feeds anything.
BoolList extract_bool_list(PyObject* values);
F64List extract_f64_list(PyObject* values);

// ValueError "a latency is a number of seconds that is not negative" for
// NaN, infinities and negatives (not -0.0); exact rounding to nanoseconds,
// ties to even; OverflowError for 2^64 seconds and more.
Duration latency_from_seconds(double seconds);

// Adds the note "while processing '{}'" to the interpreter's current
// exception, as its add_note would.
void add_processing_note(std::string_view name) noexcept;

// Runs `convert` and, when it refuses, sets its exception in the interpreter
// with the note naming `name`. A fault goes on untouched to the frame.
template <class F>
auto with_note(std::string_view name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (...) {
    if (!restore_ordinary_error()) throw;
  }
  add_processing_note(name);
  throw ErrorAlreadySet{};
}

// ---- defaults written in signatures

uint64_t u64_literal(std::string_view text);
double f64_literal(std::string_view text);
bool bool_literal(std::string_view text);
std::string_view str_literal(std::string_view text);

// ---- Arg<T>: the conversion of one parameter kind

template <class T>
struct Arg;

template <>
struct Arg<uint64_t> {
  static uint64_t convert(PyObject* o) { return to_u64(o); }
  static uint64_t from_default(std::string_view t) { return u64_literal(t); }
};

template <class U>
struct NarrowUnsigned {
  static U convert(PyObject* o) { return static_cast<U>(to_unsigned_at_most(o, static_cast<U>(~U{0}))); }
  static U from_default(std::string_view t) { return static_cast<U>(u64_literal(t)); }
};
template <>
struct Arg<uint32_t> : NarrowUnsigned<uint32_t> {};
template <>
struct Arg<uint16_t> : NarrowUnsigned<uint16_t> {};
template <>
struct Arg<uint8_t> : NarrowUnsigned<uint8_t> {};

template <>
struct Arg<double> {
  static double convert(PyObject* o) { return to_f64(o); }
  static double from_default(std::string_view t) { return f64_literal(t); }
};

template <>
struct Arg<bool> {
  static bool convert(PyObject* o) { return to_bool(o); }
  static bool from_default(std::string_view t) { return bool_literal(t); }
};

template <>
struct Arg<Text> {
  static Text convert(PyObject* o) { return to_text(o); }
  static Text from_default(std::string_view t) { return Text{str_literal(t)}; }
};

template <>
struct Arg<Bytes> {
  static Bytes convert(PyObject* o) { return to_item(o); }
};

template <>
struct Arg<ByteString> {
  static ByteString convert(PyObject* o) { return to_byte_string(o); }
};

template <class T>
struct Arg<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Arg<T>::convert(o);
  }
  static std::optional<T> from_default(std::string_view t) {
    if (t == "None") return std::nullopt;
    if constexpr (requires { Arg<T>::from_default(t); }) {
      return Arg<T>::from_default(t);
    } else {
      // A type with no default of its own (bytes) takes None only.
      fault("a default other than None for a parameter that has none: " + std::string(t));
    }
  }
};

// A sequence whose items convert one by one (items of the *_many methods).
std::vector<ByteString> to_byte_strings(PyObject* o);
template <>
struct Arg<std::vector<ByteString>> {
  static std::vector<ByteString> convert(PyObject* o) { return to_byte_strings(o); }
};
template <>
struct Arg<BytePairs> {
  static BytePairs convert(PyObject* o) { return extract_byte_pairs(o); }
};
template <>
struct Arg<Levels> {
  static Levels convert(PyObject* o) { return extract_levels(o); }
};
template <>
struct Arg<U64Pairs> {
  static U64Pairs convert(PyObject* o) { return extract_u64_pairs(o); }
};
template <>
struct Arg<U64List> {
  static U64List convert(PyObject* o) { return extract_u64_list(o); }
};
template <>
struct Arg<U32List> {
  static U32List convert(PyObject* o) { return extract_u32_list(o); }
};
template <>
struct Arg<U32Lists> {
  static U32Lists convert(PyObject* o) { return extract_u32_lists(o); }
};
template <>
struct Arg<U32Pairs> {
  static U32Pairs convert(PyObject* o) { return extract_u32_pairs(o); }
};
template <>
struct Arg<EdgeTriples> {
  static EdgeTriples convert(PyObject* o) { return extract_edge_triples(o); }
};
template <>
struct Arg<FilePath> {
  static FilePath convert(PyObject* o) { return to_file_path(o); }
};

template <>
struct Arg<BoolList> {
  static BoolList convert(PyObject* o) { return extract_bool_list(o); }
};
template <>
struct Arg<F64List> {
  static F64List convert(PyObject* o) { return extract_f64_list(o); }
};

// Any object, passed through as a borrowed reference.
template <>
struct Arg<PyObject*> {
  static PyObject* convert(PyObject* o) { return o; }
};

}  // namespace qz::py
