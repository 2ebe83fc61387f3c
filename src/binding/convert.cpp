#include "binding/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/result.h"

namespace qz::py {

// ---------------------------------------------------------------- refusals

namespace {

std::string qualname_of_type(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (!name) PyErr_Clear();
  return utf8_or_nothing(name.get()).value_or("?");
}

bool str_equals(PyObject* s, std::string_view text) {
  return s != nullptr && PyUnicode_Check(s) &&
         PyUnicode_EqualToUTF8AndSize(s, text.data(), static_cast<Py_ssize_t>(text.size())) == 1;
}

[[noreturn]] void interpreter_refused() { throw ErrorAlreadySet{}; }

}  // namespace

void refuse_type(PyObject* argument, std::string_view expected) {
  std::string text;
  if (argument == Py_None) {
    text = "'None' is not an instance of '";
  } else {
    text = "'" + qualname_of_type(Py_TYPE(argument)) + "' object is not an instance of '";
  }
  text += expected;
  text += "'";
  throw type_error(std::move(text));
}

void add_processing_note(std::string_view name) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  std::string note = "while processing '" + std::string(name) + "'";
  PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  PyObject* done = text != nullptr ? PyObject_CallMethod(raised, "add_note", "O", text) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(done);
  // A note that could not be added leaves the exception as it was.
  if (done == nullptr) PyErr_Clear();
  PyErr_SetRaisedException(raised);
}

// ---------------------------------------------------------------- single values

uint64_t to_u64(PyObject* o) {
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) interpreter_refused();
    return v;
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) interpreter_refused();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) interpreter_refused();
  return v;
}

uint64_t to_unsigned_at_most(PyObject* o, uint64_t max) {
  long long v = PyLong_AsLongLong(o);  // uses __index__ for non-ints
  if (v == -1 && PyErr_Occurred()) interpreter_refused();
  if (v < 0) throw overflow_error("number too small to fit in target type");
  if (static_cast<uint64_t>(v) > max) throw overflow_error("number too large to fit in target type");
  return static_cast<uint64_t>(v);
}

double to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) interpreter_refused();
  return v;
}

bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  PyTypeObject* type = Py_TYPE(o);
  Ref module = Ref::steal(PyType_GetModuleName(type));
  if (!module) PyErr_Clear();
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) PyErr_Clear();
  if (str_equals(module.get(), "numpy") && (str_equals(name.get(), "bool_") || str_equals(name.get(), "bool"))) {
    auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    if (truth == nullptr) {
      throw type_error("object of type '" + qualname_of_type(type) + "' does not define a '__bool__' conversion");
    }
    int r = truth(o);
    if (r < 0) interpreter_refused();
    return r != 0;
  }
  refuse_type(o, "bool");
}

Text to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) refuse_type(o, "str");
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(o, &n);
  if (c == nullptr) interpreter_refused();
  return Text{std::string_view(c, static_cast<size_t>(n))};
}

Bytes to_item(PyObject* o) {
  if (!PyBytes_Check(o)) refuse_type(o, "bytes");
  return Bytes{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

// ---------------------------------------------------------------- sequences

namespace {

// The interpreter's per-object lock, held for the life of the guard.
class ObjectLock {
 public:
  explicit ObjectLock(PyObject* o) noexcept { PyCriticalSection_Begin(&section_, o); }
  ~ObjectLock() { PyCriticalSection_End(&section_); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  PyCriticalSection section_;
};

// The most items a sequence's reported length reserves room for up front.
constexpr size_t kReserveCap = size_t{1} << 20;

// The most items one call of a quick path is offered.
constexpr size_t kQuickRun = 4096;

// Converts a run of items without running Python code while it can (exact
// floats, True and False): answers how many of the first `n` it converted.
// The default converts none.
struct NoQuickPath {
  size_t operator()(PyObject* const*, size_t) const noexcept { return 0; }
};

// Calls each(item) for the items of a sequence argument, in order, after the
// str and sequence checks; `reserve(n)` gets the length when it is known.
// On a list or a tuple, `quick` takes whole runs of items first, read in
// place without references: it must run no Python code.
template <class Reserve, class Each, class Quick = NoQuickPath>
void for_each_item(PyObject* seq, Reserve&& reserve, Each&& each, Quick&& quick = Quick{}) {
  // A str is refused before the sequence check, so that a text is never
  // split into characters.
  if (PyUnicode_Check(seq)) throw type_error(std::string(kStrIsNotASequence));
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    // A list is read in place under its own lock, as the interpreter's list
    // iterator reads it but without a call per item; a tuple cannot change.
    // The size and items are read afresh after every item converted the
    // slow way, which holds its item: a conversion that runs Python code (an
    // __index__, a __float__) may change the list, or block and let another
    // thread change it.
    ObjectLock lock(seq);
    reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
    for (size_t i = 0;;) {
      const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(seq));
      if (i >= n) break;
      PyObject* const* items = PySequence_Fast_ITEMS(seq);
      // In runs of at most kQuickRun, so a quick path that stops early costs
      // at most a run's worth of room each time.
      const size_t run = std::min(n - i, kQuickRun);
      const size_t took = quick(items + i, run);
      i += took;
      if (took == run) continue;
      Ref item = Ref::borrow(items[i]);
      ++i;
      each(item.get());
    }
    return;
  }
  if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  // The length is a hint: a __len__ that lies must not size an allocation.
  // Past the cap the result grows as items come.
  reserve(std::min(static_cast<size_t>(n), kReserveCap));
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) interpreter_refused();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) each(item.get());
  if (PyErr_Occurred()) interpreter_refused();
}

// Appends the values `read` finds at the head of a run of items, stopping at
// the first it does not take (read answers false): answers how many it took.
template <class T, class Read>
size_t append_run(std::vector<T>& out, PyObject* const* items, size_t n, Read&& read) {
  const size_t start = out.size();
  out.resize(start + n);
  T* dst = out.data() + start;
  size_t taken = 0;
  while (taken < n && read(items[taken], dst[taken])) ++taken;
  out.resize(start + taken);
  return taken;
}

// The two elements of a 2-tuple, as borrowed references (a tuple cannot change).
std::pair<PyObject*, PyObject*> pair_of(PyObject* item) {
  if (!PyTuple_Check(item)) refuse_type(item, "tuple");
  Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n != 2) {
    throw value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  }
  return {PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)};
}

// The converted items of a sequence argument, in order.
template <class Convert>
auto collect(PyObject* seq, Convert&& convert) {
  std::vector<decltype(convert(seq))> out;
  for_each_item(seq, [&](size_t n) { out.reserve(n); }, [&](PyObject* item) { out.push_back(convert(item)); });
  return out;
}

}  // namespace

ByteString to_byte_string(PyObject* o) {
  if (PyBytes_Check(o)) return ByteString{std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
  ByteString out;
  if (PyByteArray_Check(o)) {
    // Copied under the bytearray's own lock, so no other thread resizes or
    // rewrites it during the copy. The guard lets the lock go on every way
    // out, a failed allocation of the copy included.
    ObjectLock lock(o);
    out.bytes.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    return out;
  }
  for (uint64_t b : collect(o, [](PyObject* item) { return to_unsigned_at_most(item, 255); }))
    out.bytes.push_back(static_cast<char>(b));
  return out;
}

std::vector<ByteString> to_byte_strings(PyObject* o) { return collect(o, to_byte_string); }

BytePairs extract_byte_pairs(PyObject* pairs) {
  return collect(pairs, [](PyObject* item) {
    auto [key, value] = pair_of(item);
    ByteString k = to_byte_string(key);  // element 0 before element 1
    return std::make_pair(std::move(k), to_byte_string(value));
  });
}

Levels extract_levels(PyObject* levels) {
  return collect(levels, [](PyObject* item) {
    auto [name, count] = pair_of(item);
    std::string text(to_text(name).utf8);
    return std::make_pair(std::move(text), to_u64(count));
  });
}

U64Pairs extract_u64_pairs(PyObject* entries) {
  return collect(entries, [](PyObject* item) {
    auto [key, value] = pair_of(item);
    uint64_t k = to_u64(key);
    return std::make_pair(k, to_u64(value));
  });
}

U64List extract_u64_list(PyObject* values) { return collect(values, to_u64); }

U32List extract_u32_list(PyObject* values) {
  return collect(values, [](PyObject* item) { return static_cast<uint32_t>(to_unsigned_at_most(item, 0xFFFFFFFF)); });
}

U32Lists extract_u32_lists(PyObject* lists) { return collect(lists, extract_u32_list); }

BoolList extract_bool_list(PyObject* values) {
  BoolList out;
  std::vector<uint8_t>& t = out.truths;
  for_each_item(
      values, [&](size_t n) { t.reserve(n); }, [&](PyObject* item) { t.push_back(to_bool(item) ? 1 : 0); },
      [&](PyObject* const* items, size_t n) {
        PyObject* const yes = Py_True;
        PyObject* const no = Py_False;
        const size_t start = t.size();
        t.resize(start + n);
        uint8_t* dst = t.data() + start;
        size_t i = 0;
        // Eight at a time without a branch per item; the block that holds a
        // foreign item is gone over again one by one.
        for (; i + 8 <= n; i += 8) {
          bool all = true;
          for (size_t k = 0; k < 8; ++k) {
            PyObject* o = items[i + k];
            dst[i + k] = o == yes;
            all &= (o == yes) | (o == no);
          }
          if (!all) break;
        }
        for (; i < n && (items[i] == yes || items[i] == no); ++i) dst[i] = items[i] == yes;
        t.resize(start + i);
        return i;
      });
  return out;
}

F64List extract_f64_list(PyObject* values) {
  F64List out;
  for_each_item(
      values, [&](size_t n) { out.reserve(n); }, [&](PyObject* item) { out.push_back(to_f64(item)); },
      [&](PyObject* const* items, size_t n) {
        return append_run(out, items, n, [](PyObject* o, double& v) {
          if (!PyFloat_CheckExact(o)) return false;
          v = PyFloat_AS_DOUBLE(o);
          return true;
        });
      });
  return out;
}

// ---------------------------------------------------------------- latency

namespace {

// q = round(p / 2^shift), ties to even; shift in 1..127.
unsigned __int128 shift_round_even(unsigned __int128 p, unsigned shift) {
  unsigned __int128 q = p >> shift;
  unsigned __int128 r = p & ((static_cast<unsigned __int128>(1) << shift) - 1);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

Duration latency_from_seconds(double x) {
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  if (std::isnan(x) || std::isinf(x) || (x < 0.0)) {
    throw value_error("a latency is a number of seconds that is not negative");
  }
  uint64_t bits = std::bit_cast<uint64_t>(x);  // -0.0 passes above and is 0 below
  auto exponent = static_cast<unsigned>((bits >> 52) & 0x7FF);
  if (exponent < 992) return Duration{};  // below 2^-31 seconds, zero included
  uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  // x = mantissa * 2^(exponent - 1075)
  if (exponent < 1023) {  // x < 1
    unsigned shift = 1075 - exponent;
    auto ns = static_cast<uint64_t>(shift_round_even(static_cast<unsigned __int128>(mantissa) * kNanosPerSecond, shift));
    if (ns == kNanosPerSecond) return Duration{1, 0};
    return Duration{0, static_cast<uint32_t>(ns)};
  }
  if (exponent < 1075) {  // 1 <= x < 2^52
    unsigned shift = 1075 - exponent;
    uint64_t seconds = mantissa >> shift;
    uint64_t fraction = mantissa & ((uint64_t{1} << shift) - 1);
    auto ns = static_cast<uint64_t>(shift_round_even(static_cast<unsigned __int128>(fraction) * kNanosPerSecond, shift));
    if (ns == kNanosPerSecond) return Duration{seconds + 1, 0};
    return Duration{seconds, static_cast<uint32_t>(ns)};
  }
  if (exponent < 1087) {  // 2^52 <= x < 2^64: a whole number of seconds
    return Duration{mantissa << (exponent - 1075), 0};
  }
  // A caller's number out of range is refused, not a fault.
  throw overflow_error("a latency of 2**64 seconds or more is too big for a duration");
}

// ---------------------------------------------------------------- defaults

uint64_t u64_literal(std::string_view text) {
  if (text.empty()) fault("a signature default that is not a number");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fault("a signature default that is not a number: " + std::string(text));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

double f64_literal(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) fault("a signature default that is not a float: " + copy);
  return v;
}

bool bool_literal(std::string_view text) {
  if (text == "True") return true;
  if (text == "False") return false;
  fault("a signature default that is not True or False: " + std::string(text));
}

std::string_view str_literal(std::string_view text) {
  if (text.size() < 2 || (text.front() != '"' && text.front() != '\'') || text.back() != text.front())
    fault("a signature default that is not a quoted text: " + std::string(text));
  return text.substr(1, text.size() - 2);
}

}  // namespace qz::py
