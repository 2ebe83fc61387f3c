/*
 * Matches the arguments of one call to the parameters of a parsed signature, and words the
 * TypeError when they do not fit. Positionals are placed first, then keywords, and only then is
 * anything still absent reported, since a keyword may fill what no position did. The results are
 * borrowed: the slots and the surplus positionals point at what the call holds, so they are good
 * only as long as it is. The interned parameter names alone outlive a call.
 */
#include "binding/signature.h"

#include <string>
#include <vector>

#include "binding/errors.h"

namespace qz::py {

std::string routine_display_name(std::string_view owner, std::string_view name) {
  std::string out;
  if (!owner.empty()) {
    out += owner;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
void append_name_list(std::string& out, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += i == names.size() - 1 ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
}

[[noreturn]] void missing(std::string_view owner, const SignatureView& sig, std::string_view which,
                          const std::vector<std::string_view>& names) {
  std::string text = routine_display_name(owner, sig.name);
  text += " missing ";
  text += std::to_string(names.size());
  text += " required ";
  text += which;
  text += names.size() == 1 ? " argument: " : " arguments: ";
  append_name_list(text, names);
  throw type_error(std::move(text));
}

[[noreturn]] void too_many_positional(std::string_view owner, const SignatureView& sig, size_t given) {
  std::string text = routine_display_name(owner, sig.name);
  text += " takes ";
  // With 1 required of 3 and 4 given this reads "takes from 1 to 3 positional arguments but 4 were
  // given".
  if (sig.required_positional != sig.positional) {
    text += "from ";
    text += std::to_string(sig.required_positional);
    text += " to ";
  }
  text += std::to_string(sig.positional);
  text += " positional arguments but ";
  text += std::to_string(given);
  text += given == 1 ? " was given" : " were given";
  throw type_error(std::move(text));
}

// A key that cannot be encoded, such as one with a lone surrogate, is shown by its repr, which
// escapes it. If repr fails too the text is empty, and its error is cleared so that only the
// TypeError being built is reported.
std::string key_text(PyObject* key) {
  if (auto text = utf8_or_nothing(key)) return *text;
  Ref shown = Ref::steal(PyObject_Repr(key));
  std::string out = utf8_or_nothing(shown.get()).value_or("");
  PyErr_Clear();
  return out;
}

bool name_is(PyObject* key, std::string_view name) {
  return PyUnicode_Check(key) &&
         PyUnicode_EqualToUTF8AndSize(key, name.data(), static_cast<Py_ssize_t>(name.size())) == 1;
}

// The interned str of parameter `k`, made on first need; null when it
// could not be made (matching then falls back to the text).
PyObject* interned_name(const SignatureView& sig, size_t k) {
  return sig.interned[k].get_or_make([&]() -> PyObject* {
    const std::string_view name = sig.params[k].name;
    PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (s == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    // May replace `s` with an equal str interned earlier, so the pointer to keep is the one held
    // after this call.
    PyUnicode_InternInPlace(&s);
    return s;
  });
}

constexpr size_t kNoParameter = static_cast<size_t>(-1);

// The parameter a keyword names: first by pointer, as the interpreter hands
// over the interned names written at the call site, then by text.
size_t parameter_named(const SignatureView& sig, PyObject* key) {
  if (sig.interned != nullptr) {
    for (size_t k = 0; k < sig.count; ++k)
      if (interned_name(sig, k) == key) return k;
  }
  // A key built at run time, as in f(**d), can equal a name without being the same object.
  for (size_t k = 0; k < sig.count; ++k)
    if (name_is(key, sig.params[k].name)) return k;
  return kNoParameter;
}

}  // namespace

void parse_arguments(const SignatureView& sig, std::string_view owner, const CallArgs& call,
                     PyObject** out, VarArgs* rest) {
  // Null means "not given" to the duplicate and missing checks below.
  for (size_t i = 0; i < sig.count; ++i) out[i] = nullptr;

  size_t given = static_cast<size_t>(call.nargs);
  if (given > sig.positional) {
    if (!sig.varargs) too_many_positional(owner, sig, given);
    // With 1 positional parameter and 3 values, `rest` gets the 2 values from args + 1. Without a
    // surplus it is left untouched.
    if (rest != nullptr) *rest = VarArgs{call.args + sig.positional, static_cast<Py_ssize_t>(given - sig.positional)};
    given = sig.positional;
  }
  for (size_t i = 0; i < given; ++i) out[i] = call.args[i];

  std::vector<std::string_view> positional_only_as_keyword;
  auto take_keyword = [&](PyObject* key, PyObject* value) {
    size_t k = parameter_named(sig, key);
    if (k == kNoParameter) {
      throw type_error(routine_display_name(owner, sig.name) + " got an unexpected keyword argument '" +
                       key_text(key) + "'");
    }
    const ParamSpec& p = sig.params[k];
    if (p.positional_only) {
      // Collected rather than thrown at once, so one message can name them all; the slot stays
      // null.
      positional_only_as_keyword.push_back(p.name);
      return;
    }
    if (out[k] != nullptr) {
      throw type_error(routine_display_name(owner, sig.name) + " got multiple values for argument '" +
                       std::string(p.name) + "'");
    }
    out[k] = value;
  };
  if (call.kwnames != nullptr) {
    Py_ssize_t n = PyTuple_GET_SIZE(call.kwnames);
    // Offsets count from call.nargs, not `given`, which may have been cut down above.
    for (Py_ssize_t j = 0; j < n; ++j) take_keyword(PyTuple_GET_ITEM(call.kwnames, j), call.args[call.nargs + j]);
  }
  if (call.kwargs != nullptr) {
    // The dict is the call's own: no other thread holds it.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(call.kwargs, &pos, &key, &value)) take_keyword(key, value);
  }
  // Must precede the missing check, which would otherwise report these null slots as absent.
  if (!positional_only_as_keyword.empty()) {
    std::string text = routine_display_name(owner, sig.name);
    text += " got some positional-only arguments passed as keyword arguments: ";
    append_name_list(text, positional_only_as_keyword);
    throw type_error(std::move(text));
  }

  std::vector<std::string_view> absent;
  for (size_t i = given; i < sig.required_positional; ++i)
    if (out[i] == nullptr) absent.push_back(sig.params[i].name);
  if (!absent.empty()) missing(owner, sig, "positional", absent);
  // `absent` is empty again here, because missing() throws. An omitted parameter with a default
  // stays null for the caller to handle.
  for (size_t i = 0; i < sig.count; ++i) {
    const ParamSpec& p = sig.params[i];
    if (p.keyword_only && !p.has_default && out[i] == nullptr) absent.push_back(p.name);
  }
  if (!absent.empty()) missing(owner, sig, "keyword", absent);
}

}  // namespace qz::py
