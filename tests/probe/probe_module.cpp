// _quenzal_probe: a test-only module that reaches the binding framework's
// conversions, frame paths and class machinery that no class of _quenzal
// uses yet. Built only with QZ_BUILD_PROBE=ON (the tests' conftest does it);
// never installed.

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/families/transport.h"
#include "binding/frame.h"
#include "shared/services/io_failure.h"
#include "probe_parts.h"

namespace qz::py {

// ================================================================ further parts

namespace {
// A function-local static is built on the first call, so a ProbePart constructed during static
// initialisation of another source file finds the vector ready, whichever file is initialised
// first.
std::vector<ProbePartAdder>& probe_parts() {
  static std::vector<ProbePartAdder> parts;
  return parts;
}
}  // namespace

// Constructing the object is the whole registration. It has to happen before probe_exec walks the
// list, and an adder registered twice runs twice.
ProbePart::ProbePart(ProbePartAdder adder) { probe_parts().push_back(adder); }

// Adders run in registration order. Between source files that order is not fixed by the language,
// so one part must not rely on another having run. An exception from one adder skips those after
// it.
void add_probe_parts(PyObject* module) {
  for (ProbePartAdder add : probe_parts()) add(module);
}

// CPython keeps pointers into `defs`, so the table must outlive the functions made from it and
// must end with an all-null entry. On failure the Python error is already set, and ErrorAlreadySet
// passes it on without replacing it.
void add_probe_functions(PyObject* module, PyMethodDef* defs) {
  if (PyModule_AddFunctions(module, defs) < 0) throw ErrorAlreadySet{};
}

namespace {

// ================================================================ conversions

uint64_t u64(uint64_t v) { return v; }
// The parameter type picks the conversion being exercised. The answer is widened to uint64_t, so
// u32, u16 and u8 differ only on the way in.
uint64_t u32(uint32_t v) { return v; }
uint64_t u16(uint16_t v) { return v; }
uint64_t u8(uint8_t v) { return v; }
double f64(double v) { return v; }
bool flag(bool v) { return v; }
std::string text(Text v) { return std::string(v.utf8); }
// Copies by pointer and size, not up to a terminator, so zero bytes inside the value survive.
ByteString item(Bytes v) { return ByteString{std::string(reinterpret_cast<const char*>(v.data), v.size)}; }
std::vector<ByteString> byte_strings(std::vector<ByteString> items) { return items; }
BytePairs byte_pairs(BytePairs pairs) { return pairs; }
Levels levels(Levels levels) { return levels; }
U64Pairs u64_pairs(U64Pairs entries) { return entries; }
U64List u64_list(U64List values) { return values; }
// The truths as 0 and 1: a list of bools has no answer type of its own.
U64List bool_list(BoolList losses) { return U64List(losses.begin(), losses.end()); }
F64List f64_list(F64List microseconds) { return microseconds; }
std::optional<uint64_t> maybe(std::optional<uint64_t> value) { return value; }

std::pair<uint64_t, uint64_t> latency(double seconds) {
  // Both fields are answered separately, so a test can see how the fraction was split from the
  // whole seconds.
  Duration d = latency_from_seconds(seconds);
  return {d.seconds, d.nanoseconds};
}

// Defaults written in the signature, and every kind of parameter.
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t> shape(uint64_t a, uint64_t b, uint64_t c,
                                                                               uint64_t d, uint64_t e, uint64_t f) {
  // The values come back in declaration order, which shows where each argument landed. With the
  // signature in the table below, shape(1, 2, 3, e=5) gives (1, 2, 3, 4, 5, 6): d and f come from
  // their defaults, and a and b can only be positional.
  return {a, b, c, d, e, f};
}

// The C++ side has no defaults; they stand in the signature text of the function table. A call
// without arguments should answer ("x", True, 0.25, None).
std::tuple<std::string, bool, double, std::optional<uint64_t>> defaults(Text name, bool on, double rate,
                                                                        std::optional<uint64_t> limit) {
  return {std::string(name.utf8), on, rate, limit};
}

// The first argument is required but not counted: gather(1, 2, 3) answers 2.
uint64_t gather(uint64_t, VarArgs rest) { return static_cast<uint64_t>(rest.count); }

// ================================================================ errors and faults

void fault_with(Text message) { fault(std::string(message.utf8)); }
void std_failure() { throw std::length_error("a standard library failure"); }
// An int is not a std::exception, so there is no what() to take a message from, and only a
// catch-all handler can stop it.
void textless_failure() { throw 42; }

void raise_as(Text cls, Text message) {
  // The names are views of string literals, so they stay valid for the life of this static table.
  // A new ExcClass needs a row here before a test can raise it by name.
  static const std::pair<std::string_view, ExcClass> kClasses[] = {
      {"OSError", ExcClass::OSError},           {"ValueError", ExcClass::ValueError},
      {"TypeError", ExcClass::TypeError},       {"RuntimeError", ExcClass::RuntimeError},
      {"KeyError", ExcClass::KeyError},         {"OverflowError", ExcClass::OverflowError},
      {"Lagged", ExcClass::Lagged},             {"Contended", ExcClass::Contended},
      {"WrongLane", ExcClass::WrongLane},
  };
  // The match is exact, including case, and the first hit throws, so the line after the loop is
  // reached only for a name that is not in the table.
  for (auto& [name, c] : kClasses)
    if (name == cls.utf8) throw PendingError(c, std::string(message.utf8));
  fault("no such class");
}

// raise_as passes a message even when it is empty; this reaches the separate factory that takes no
// message.
void overflow_without_text() { throw PendingError::overflow_without_text(); }

// An engine's argument refusal raised by the binding; "none" refuses nothing.
uint64_t refuse(Text kind, Text text) {
  // Any kind other than "value" and "overflow" leaves this empty, so a misspelt kind acts like
  // "none". The 7 at the end shows that raise_refusal returned.
  std::optional<Refusal> refusal;
  if (kind.utf8 == "value") refusal = Refusal::value(std::string(text.utf8));
  if (kind.utf8 == "overflow") refusal = Refusal::overflow(std::string(text.utf8));
  raise_refusal(refusal);
  return 7;
}

// The same through a Result whose error side is the refusal.
uint64_t refuse_result(uint64_t capacity) {
  // Zero takes the error side, any other value the success side: 21 comes back as 42. The doubling
  // is unsigned and wraps, so 2^63 comes back as 0.
  auto checked = [](uint64_t c) -> Result<uint64_t, Refusal> {
    if (c == 0) return err(Refusal::value("capacity must not be zero"));
    return c * 2;
  };
  return value_or_raise(checked(capacity));
}

// The cast to int turns codes above 2147483647 negative: 4294967295 is passed on as -1.
std::string os_failure(uint32_t code) {
  return io_failure_structured_form(IoFailure::os(static_cast<int>(code)));
}
// Builds the same failure as os_failure, but sends it out as an exception under the reading
// context instead of as text.
void raise_os_failure(uint32_t code) { throw io_error_to_os_error(ctx::kReading, IoFailure::os(static_cast<int>(code))); }
std::string message_failure(Text message) {
  return io_failure_structured_form(IoFailure::message(IoErrorKind::InvalidInput, std::string(message.utf8)));
}
// The two sizes have the same type, so swapping them would still compile; the size on disk goes
// first, then the requested one.
std::string size_failure(Text path, uint64_t on_disk, uint64_t requested) {
  return io_failure_structured_form(IoFailure::size_mismatch(SizeMismatch{std::string(path.utf8), on_disk, requested}));
}
std::string context_text(uint64_t position) { return reading_path(position).text(); }

// Calls `callable`; an exception it raises comes back through the path
// native code uses after an interpreter call failed.
PyObject* call_back(PyObject* callable) {
  // The call gives a new reference, which is handed straight to the caller, so no extra count is
  // taken. A null result means a Python exception is set, and it must be rethrown before anything
  // else uses the interpreter.
  PyObject* r = PyObject_CallNoArgs(callable);
  if (r == nullptr) rethrow_interpreter_error();
  return r;
}

// ================================================================ the interpreter released

// The frame depth seen with the interpreter released, and after it is back.
std::pair<uint64_t, uint64_t> depth_across_release() {
  // The first number is read inside the lambda, the second once the interpreter is back. Both are
  // cast from signed to unsigned, so a depth of -1 would show as 18446744073709551615.
  int64_t inside = without_interpreter([] { return frame_depth(); });
  return {static_cast<uint64_t>(inside), static_cast<uint64_t>(frame_depth())};
}

// Gives up a reference while the interpreter is released: it waits on the
// deferred list and is released when the interpreter is taken back.
void drop_released(PyObject* object) {
  // The count is raised while the interpreter is still held, since reference counts may not be
  // touched without it. This gives the lambda a reference of its own to give up, and the caller's
  // stays intact.
  Py_INCREF(object);
  without_interpreter([&] { release_reference(object); });
}

// ================================================================ classes

// A plain class: a counter in native memory with every kind of entry.
struct Counter {
  // Independent of `length`: bump and set_level change this field alone, and len() answers the
  // other.
  uint64_t value = 0;
  uint64_t length = 0;
};

// The record is only declared here. Its table names functions that take a Counter or an
// InstanceOf<CounterClass>, so it is defined after them.
struct CounterClass : Class<CounterClass, Counter, Kind::Exclusive> {
  static constexpr std::string_view kName = "Counter";
  static ClassRecord record;
};

Counter make_counter(uint64_t start) { return Counter{start, 0}; }
uint64_t read(Counter& c) { return c.value; }
// Unsigned, so the largest value wraps to 0 without an error.
void bump(Counter& c) { ++c.value; }
// Runs `callback` while this call holds the object, shared or exclusive.
PyObject* while_shared(Counter&, PyObject* callback) { return call_back(callback); }
// The body is the same as while_shared; the difference is the Borrow::Exclusive on its table
// entry. A callback that uses the same counter does so while that hold is in place.
PyObject* while_exclusive(Counter&, PyObject* callback) { return call_back(callback); }
void set_length(Counter& c, uint64_t n) { c.length = n; }
uint64_t length_of(Counter& c) { return c.length; }
bool holds(Counter& c, uint64_t v) { return v == c.value; }
// There is no range check, so no index is refused: Counter(10)[3] is 13, and a large sum wraps.
uint64_t index(Counter& c, uint64_t i) { return c.value + i; }
uint64_t level(Counter& c) { return c.value; }
void set_level(Counter& c, uint64_t v) { c.value = v; }
// The class name is written out here, not taken from kName, so renaming the class means changing
// both.
std::string describe(Counter& c) { return "<quenzal.Counter value=" + std::to_string(c.value) + ">"; }
uint64_t fifty_two() { return 52; }
// Adds another counter's value: an argument of one of the module's classes.
uint64_t absorb(Counter& c, InstanceOf<CounterClass> other) { return c.value + other.value().value; }
// Throws the same exception as the module function, but through the method path, so the two
// translations can be compared.
void counter_std_failure(Counter&) { std_failure(); }

// A class with no constructor, made by Counter.spawn; not added to the
// module, so its type is built on first need.
struct LeafClass : Class<LeafClass, uint64_t> {
  static constexpr std::string_view kName = "Leaf";
  static ClassRecord record;
};
// The Leaf gets a copy of the number, so a later bump of the counter does not change it.
PyObject* spawn(Counter& c) { return LeafClass::new_object(uint64_t{c.value}); }
uint64_t leaf_value(uint64_t& v) { return v; }

// A frozen class with comparisons and a hash.
struct Point {
  uint64_t x = 0;
  uint64_t y = 0;
};
struct PointClass : Class<PointClass, Point, Kind::Frozen> {
  static constexpr std::string_view kName = "Point";
  static ClassRecord record;
};
Point make_point(uint64_t x, uint64_t y) { return {x, y}; }
// Compares x first and lets y break ties, so (1, 9) is less than (2, 0). Python has six comparison
// codes; five are named, and the default is Py_GE.
bool compare(Point& a, Point& b, int op) {
  auto l = std::make_pair(a.x, a.y);
  auto r = std::make_pair(b.x, b.y);
  switch (op) {
    case Py_LT: return l < r;
    case Py_LE: return l <= r;
    case Py_EQ: return l == r;
    case Py_NE: return l != r;
    case Py_GT: return l > r;
    default: return l >= r;
  }
}
// Uses the same two fields as compare, so equal points hash alike, which dicts and sets need.
// Unequal points may collide: (0, 31) and (1, 0) both give 31.
uint64_t point_hash(Point& p) { return p.x * 31 + p.y; }

// A thread-bound class whose value counts its releases.
std::atomic<uint64_t> bound_releases{0};
// Declaring the move constructor removes the implicit copy, so two live values can never stand for
// one. That keeps the count exact however often a value is moved into place.
struct BoundValue {
  bool live = true;
  BoundValue() = default;
  // Clears `live` in the source, so its destructor adds nothing: one value moved once and then
  // destroyed adds one, not two.
  BoundValue(BoundValue&& o) noexcept : live(std::exchange(o.live, false)) {}
  ~BoundValue() {
    if (live) bound_releases.fetch_add(1, std::memory_order_relaxed);
  }
};
struct BoundClass : Class<BoundClass, BoundValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "Bound";
  static ClassRecord record;
};
BoundValue make_bound() { return BoundValue{}; }
bool touch(BoundValue& v) { return v.live; }
// Despite its Python name, `release`, this frees nothing and leaves the count unchanged. What
// matters is the exclusive hold its table entry asks for.
PyObject* release_while_bound(BoundValue&) { return Py_NewRef(Py_None); }
// The count covers every Bound in the process and is never reset, so compare readings from before
// and after a step. Relaxed order is enough because no other data is published through it.
uint64_t releases() { return bound_releases.load(std::memory_order_relaxed); }

// A frozen class whose value holds one Python object: it takes part in the
// cycle collector, declared in its table.
struct HolderClass : Class<HolderClass, Ref, Kind::Frozen> {
  static constexpr std::string_view kName = "Holder";
  static ClassRecord record;
};
Ref make_holder(PyObject* held) { return Ref::borrow(held); }
// The Ref is empty once the collector has cleared the holder, so None stands in. Either way the
// caller gets a new reference.
PyObject* held(Ref& r) { return r ? Py_NewRef(r.get()) : Py_NewRef(Py_None); }
// Must report each Python reference the value owns. If a field were added and not visited, the
// collector could not find cycles running through it.
void visit_holder(Ref& r, Visitor& visit) { visit(r.get()); }
// Moves the reference out before dropping it. The drop can run Python code that reaches this
// holder again, and by then `held` must already see it empty.
void clear_holder(Ref& r) { Ref dropped = std::move(r); }

// A class whose class attribute fails: its type can never be made ready.
struct BrokenClass : Class<BrokenClass, uint64_t> {
  static constexpr std::string_view kName = "Broken";
  static ClassRecord record;
};
uint64_t refuse_attribute() { throw value_error("the attribute cannot be computed"); }
// Asks for the type itself, while broken_instance reaches it by making an object, so the failure
// can be seen from both directions.
PyObject* broken_type() { return Py_NewRef(reinterpret_cast<PyObject*>(BrokenClass::type_object())); }
PyObject* broken_instance() { return BrokenClass::new_object(uint64_t{1}); }

}  // namespace

// In each text, the part before "--" is the signature and the part after the blank line is the
// docstring. The signature is more than documentation, since defaults such as start=0 are written
// there and not in make_counter.
ClassRecord CounterClass::record = CounterClass::declare({
    .constructor = constructor<CounterClass, "Counter(start=0)\n--\n\nA counter in native memory.", &make_counter>(),
    .methods = {
        method<CounterClass, "read($self)\n--\n\nThe value.", &read>(),
        method<CounterClass, "bump($self)\n--\n\nAdds one, holding the object alone.", &bump, Borrow::Exclusive>(),
        method<CounterClass, "while_shared($self, callback)\n--\n\nCalls back, shared.", &while_shared>(),
        method<CounterClass, "while_exclusive($self, callback)\n--\n\nCalls back, alone.", &while_exclusive,
               Borrow::Exclusive>(),
        method<CounterClass, "set_length($self, n)\n--\n\nWhat len() answers.", &set_length>(),
        method<CounterClass, "spawn($self)\n--\n\nA Leaf holding the value.", &spawn>(),
        method<CounterClass, "absorb($self, other)\n--\n\nThe sum of two counters.", &absorb>(),
        method<CounterClass, "std_failure($self)\n--\n\nA standard exception thrown in a method.",
               &counter_std_failure>(),
        enter<CounterClass>(),
        exit_false<CounterClass>(),
    },
    .attributes = {property<CounterClass, "level", &level, &set_level>("The value, settable.")},
    .slots = {repr<CounterClass, &describe>(), length<CounterClass, &length_of>(), contains<CounterClass, &holds>(),
              subscript<CounterClass, &index>()},
    .class_attributes = {class_attribute<"limit", &fifty_two>()},
});

// With no constructor entry, Python code cannot make a Leaf by calling its type. The docstring,
// which other classes give in the constructor text, therefore goes in `.doc`.
ClassRecord LeafClass::record = LeafClass::declare({
    .doc = "A value made only by Counter.spawn.",
    .attributes = {getter<LeafClass, "value", &leaf_value>()},
});

// The two slots belong together: Python makes a type unhashable if it defines comparison without a
// hash.
ClassRecord PointClass::record = PointClass::declare({
    .constructor = constructor<PointClass, "Point(x, y)\n--\n\nA frozen pair.", &make_point>(),
    .slots = {rich_compare<PointClass, &compare>(), hash<PointClass, &point_hash>()},
});

// `releases` is static so that the count can still be read after the last Bound is gone.
ClassRecord BoundClass::record = BoundClass::declare({
    .constructor = constructor<BoundClass, "Bound()\n--\n\nBound to the thread that made it.", &make_bound>(),
    .methods = {
        method<BoundClass, "touch($self)\n--\n\nTrue while live.", &touch>(),
        method<BoundClass, "release($self)\n--\n\nHolds the object alone.", &release_while_bound, Borrow::Exclusive>(),
        static_method<BoundClass, "releases()\n--\n\nValues released so far.", &releases>(),
        enter<BoundClass>(),
    },
});

// Without the gc entry, a list that contains a Holder of that same list would never be freed.
// Visiting finds such a cycle and clearing breaks it.
ClassRecord HolderClass::record = HolderClass::declare({
    .constructor = constructor<HolderClass, "Holder(held)\n--\n\nHolds one object.", &make_holder>(),
    .attributes = {getter<HolderClass, "held", &held>("The object, or None once cleared.")},
    .gc = python_references<HolderClass, &visit_holder, &clear_holder>(),
});

ClassRecord BrokenClass::record = BrokenClass::declare({
    .doc = "Its class attribute fails.",
    .class_attributes = {class_attribute<"bad", &refuse_attribute>()},
});

namespace {

// The message transports' exception for one error of each kind, under a
// context phrase.
void transport_error(Text which, Text context) {
  // Timeout is the starting value, so "timeout" and any unrecognised word both give it. The tests
  // below exclude one another, so at most one replaces it.
  TransportError e = TransportError::timeout();
  if (which.utf8 == "other") e = TransportError::transport(TransportErrorKind::Other);
  if (which.utf8 == "too large") e = TransportError::payload_too_large();
  if (which.utf8 == "short") e = TransportError::of_marshal(MarshalError::short_buffer(56, 16));
  if (which.utf8 == "family") {
    e = TransportError::wrong_family(TransportError::kWantedRingOrDeque, TransportFamily::shared_hash_map());
  }
  if (which.utf8 == "io") e = TransportError::io(IoFailure::kind_only(IoErrorKind::NotFound));
  throw to_py_err(ErrorContext{context.utf8}, e);
}

// The signature strings set the Python names, defaults and the `/` and `*` markers; keep their
// parameter order in step with the C++ functions. The all-null last row ends the table for
// CPython.
PyMethodDef functions[] = {
    function<"transport_error(which, context)", &transport_error>(),
    function<"u64(value)", &u64>(),
    function<"u32(value)", &u32>(),
    function<"u16(value)", &u16>(),
    function<"u8(value)", &u8>(),
    function<"f64(value)", &f64>(),
    function<"flag(value)", &flag>(),
    function<"text(value)", &text>(),
    function<"item(value)", &item>(),
    function<"byte_strings(items)", &byte_strings>(),
    function<"byte_pairs(pairs)", &byte_pairs>(),
    function<"levels(levels)", &levels>(),
    function<"u64_pairs(entries)", &u64_pairs>(),
    function<"u64_list(values)", &u64_list>(),
    function<"bool_list(losses)", &bool_list>(),
    function<"f64_list(microseconds)", &f64_list>(),
    function<"maybe(value=None)", &maybe>(),
    function<"latency(seconds)", &latency>(),
    function<"shape(a, b, /, c, d=4, *, e, f=6)", &shape>(),
    function<"defaults(name=\"x\", on=True, rate=0.25, limit=None)", &defaults>(),
    function<"gather(first, *_args)", &gather>(),
    function<"fault_with(message)", &fault_with>(),
    function<"std_failure()", &std_failure>(),
    function<"textless_failure()", &textless_failure>(),
    function<"raise_as(cls, message)", &raise_as>(),
    function<"overflow_without_text()", &overflow_without_text>(),
    function<"refuse(kind, text)", &refuse>(),
    function<"refuse_result(capacity)", &refuse_result>(),
    function<"os_failure(code)", &os_failure>(),
    function<"raise_os_failure(code)", &raise_os_failure>(),
    function<"message_failure(message)", &message_failure>(),
    function<"size_failure(path, on_disk, requested)", &size_failure>(),
    function<"context_text(position)", &context_text>(),
    function<"call_back(callable)", &call_back>(),
    function<"depth_across_release()", &depth_across_release>(),
    function<"drop_released(object)", &drop_released>(),
    function<"broken_type()", &broken_type>(),
    function<"broken_instance()", &broken_instance>(),
    {nullptr, nullptr, 0, nullptr},
};

// CPython calls this through a C pointer, so no exception may leave it; `guarded` answers -1
// instead. LeafClass and BrokenClass are left out on purpose: Leaf is built on first need, and
// adding Broken would make the import fail.
int probe_exec(PyObject* module) noexcept {
  return guarded<int>(-1, [&] {
    add_class(module, CounterClass::record);
    add_class(module, PointClass::record);
    add_class(module, BoundClass::record);
    add_class(module, HolderClass::record);
    PyObject* panic = panic_exception_type();
    if (panic == nullptr) throw ErrorAlreadySet{};
    add_to_module(module, "PanicException", panic);
    // Runs last, so parts find the classes and PanicException already in the module.
    add_probe_parts(module);
    return 0;
  });
}

// The first slot makes CPython run probe_exec once the module object exists. The others state that
// the module does not need the GIL and does not support subinterpreters; its class records and
// release count are statics shared by the whole process.
PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The 0 is the size of per-module state: there is none, so the traverse, clear and free hooks at
// the end are null.
PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "_quenzal_probe", "Test-only reach into the binding framework.", 0, functions,
    probe_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qz::py

// Returns the definition, not a finished module; CPython creates the module and then runs
// probe_exec. The suffix after PyInit_ must match the import name.
PyMODINIT_FUNC PyInit__quenzal_probe(void) { return PyModuleDef_Init(&qz::py::probe_def); }
