// Classes: how a Python class is declared, how its type is built once per
// process, how instances are made and released, and the entry points the
// interpreter calls, each running inside the frame of frame.h.
//
// A family file declares a class as a table:
//
//   struct SpscRingClass : Class<SpscRingClass, SpscRing> {
//     static constexpr std::string_view kName = "SpscRing";
//     static ClassRecord record;
//   };
//   ClassRecord SpscRingClass::record = SpscRingClass::declare({
//       .constructor = constructor<SpscRingClass, "SpscRing(path, capacity)\n--\n\n...", &make>(),
//       .methods = {
//           method<SpscRingClass, "push($self, item)\n--\n\n...", &push>(),
//           static_method<SpscRingClass, "open(path, capacity)\n--\n\n...", &open>(),
//           enter<SpscRingClass>(),
//           exit_false<SpscRingClass>(),
//       },
//       .attributes = {getter<SpscRingClass, "capacity", &capacity>("The slot count.")},
//       .slots = {repr<SpscRingClass, &describe>()},
//   });
//
// Each entry points at a small function that takes the native value and
// converted arguments (their C++ types choose the conversions, convert.h) and
// answers a native result (to_python.h); the text signature in the docstring
// names the parameters. Routines take the object shared unless declared
// Exclusive, which only a class declared Kind::Exclusive (or Unsendable) may
// do: the compiler refuses an exclusive entry on any other class, and no
// other class pays for a borrow word.
//
// A routine refuses a bad argument by raising its engine's Refusal with
// raise_refusal or value_or_raise (errors.h): ValueError or OverflowError.
//
// A value that holds strong Python references declares them, once, in the
// same table (`.gc = python_references<C, &visit, &clear>()`, below), which
// puts its instances in the cycle collector.
//
// Every type is immutable, as the interpreter's own are: setting or deleting
// an attribute of a class raises TypeError.
//
// Instance layout: the object header (with the collector's header in front
// of it for a class with `.gc`), the value (inline), the borrow word
// (Exclusive and Unsendable classes only), the owner thread (Unsendable
// classes only).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/py.h"
#include "binding/signature.h"
#include "binding/to_python.h"

namespace qz::py {

// ---------------------------------------------------------------- records

enum class Kind : uint8_t {
  Plain,       // any thread may call; every call shares the object (no borrow word)
  Frozen,      // as Plain: a value that never changes once made
  Exclusive,   // borrow word: some entry holds the object alone; any thread may call
  Unsendable,  // borrow word and owner thread; only the making thread may call
};

enum class Borrow : uint8_t { Shared, Exclusive };

// A class attribute: computed once, when the type is first made ready.
struct ClassAttribute {
  const char* name;
  PyObject* (*compute)() noexcept;
};

struct Constructor {
  const char* doc = nullptr;  // the class docstring, opening with its text signature
  newfunc entry = nullptr;
};

// The cycle collector's entries of a class whose value holds strong Python
// references (python_references below). All null: the class is not collected.
struct GcSupport {
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  destructor finalize = nullptr;  // optional: runs before any object of a cycle is cleared
};

// What a family file writes for a class.
struct ClassSpec {
  Constructor constructor{};
  const char* doc = nullptr;  // for a class without a constructor: the description
  std::vector<PyMethodDef> methods{};
  std::vector<PyGetSetDef> attributes{};
  std::vector<PyType_Slot> slots{};  // special operations (repr, len, in, ...)
  std::vector<ClassAttribute> class_attributes{};
  GcSupport gc{};
};

// The static description a type is built from, and its per-process cell.
//
// Types are process-wide: each is built once, on first need, and kept for
// the life of the process, so a routine reaches its class with one load and
// no module state. The price is that the module refuses subinterpreters
// (Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED in module.cpp): a type object
// must not be shared between interpreters. That is the decision; moving the
// types into module state would cost every call that makes an instance a
// lookup of its module.
class ClassRecord {
 public:
  ClassRecord(std::string_view name, int basicsize, Kind kind, destructor dealloc, ClassSpec decl);
  ClassRecord(const ClassRecord&) = delete;
  ClassRecord& operator=(const ClassRecord&) = delete;

  std::string_view name() const noexcept { return name_; }
  Kind kind() const noexcept { return kind_; }

  // The type object, built on first need. On failure the interpreter's
  // RuntimeError "An error occurred while initializing class {}" is set and
  // ErrorAlreadySet thrown. Ready path: two acquire loads.
  PyTypeObject* type_object() {
    if (ready_.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(type_.get());
    return type_object_slow();
  }

  // For callers other than the module's add step: a failed build is written
  // as unraisable and becomes a fault.
  PyTypeObject* type_object_or_fault();

 private:
  PyTypeObject* type_object_slow();
  PyTypeObject* build();
  bool fill_class_attributes(PyTypeObject* type);

  std::string name_;
  std::string qualified_name_;
  int basicsize_;
  Kind kind_;
  std::string doc_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> attributes_;
  std::vector<PyType_Slot> slots_;
  std::vector<ClassAttribute> class_attributes_;
  bool collected_;  // instances take part in the cycle collector

  MadeOnce type_;
  std::atomic<bool> ready_{false};
  std::mutex filling_mutex_;  // guards filling_ only
  std::vector<uint64_t> filling_;
};

// ---------------------------------------------------------------- instances

struct NoField {};

template <class Self, class V, Kind K = Kind::Plain>
struct Class {
  using Value = V;
  static constexpr Kind kKind = K;
  static constexpr bool kHasBorrow = K == Kind::Exclusive || K == Kind::Unsendable;
  static constexpr bool kUnsendable = K == Kind::Unsendable;

  struct Instance {
    PyObject ob_base;
    V value;
    [[no_unique_address]] std::conditional_t<kHasBorrow, std::atomic<int64_t>, NoField> borrow;
    [[no_unique_address]] std::conditional_t<kUnsendable, uint64_t, NoField> owner;
  };
  static_assert(alignof(Instance) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

  static Instance& instance(PyObject* o) noexcept { return *reinterpret_cast<Instance*>(o); }
  static V& value(PyObject* o) noexcept { return instance(o).value; }

  // "_quenzal::Hold": how thread-binding messages name the class.
  static std::string qualified() { return "_quenzal::" + std::string(Self::kName); }

  static PyTypeObject* type_object() { return Self::record.type_object(); }

  // Makes an instance of `type` holding `value`. When the instance cannot be
  // allocated the value is released at once and the error raised.
  static PyObject* create_object(PyTypeObject* type, V&& value) {
    Ref empty = Ref::steal(made(PyTuple_New(0)));
    // object.__new__(type): the base type's construction slot.
    PyObject* o = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
    if (o == nullptr) throw ErrorAlreadySet{};  // `value` is released by its owner's unwinding
    // A collected instance comes back tracked: the collector must not visit
    // the value before it is made.
    const bool collected = PyType_IS_GC(type);
    if (collected) PyObject_GC_UnTrack(o);
    Instance& inst = instance(o);
    new (&inst.value) V(std::move(value));
    if constexpr (kHasBorrow) new (&inst.borrow) std::atomic<int64_t>(0);
    if constexpr (kUnsendable) inst.owner = thread_identity();
    if (collected) PyObject_GC_Track(o);
    return o;
  }

  // The same through the class's own type object, for methods and functions
  // that make instances of this class.
  static PyObject* new_object(V&& value) {
    return create_object(Self::record.type_object_or_fault(), std::move(value));
  }

  // Releases the value and frees the instance. An unsendable object dropped
  // on another thread is reported through the unraisable hook and released
  // all the same: what it holds is shared memory any thread can give back.
  // A value that says it holds nothing (`holds_nothing()`: a hold already
  // given back) is not reported: dropping it anywhere releases nothing.
  static void dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(o);
    FrameScope scope;
    PyObject* pending = PyErr_GetRaisedException();
    try {
      if constexpr (kUnsendable) {
        if (instance(o).owner != thread_identity() && !holds_nothing(instance(o).value)) {
          std::string text = qualified() + " is unsendable, but is being dropped on another thread";
          PyErr_SetString(PyExc_RuntimeError, text.c_str());
          PyErr_WriteUnraisable(nullptr);
        }
      }
      instance(o).value.~V();
    } catch (...) {
      restore_caught_exception(RoutineName{Self::kName, "__del__"});
      PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(pending);
    type->tp_free(o);
    Py_DECREF(type);
  }

  static ClassRecord declare(ClassSpec decl) { return ClassRecord(Self::kName, sizeof(Instance), K, &dealloc, std::move(decl)); }

 private:
  static bool holds_nothing(const V& value) noexcept {
    if constexpr (requires { { value.holds_nothing() } noexcept -> std::same_as<bool>; }) {
      return value.holds_nothing();
    } else {
      return false;
    }
  }
};

// ---------------------------------------------------------------- instance arguments

// An argument that must be an instance of one of the module's classes. A
// class offers it to other classes' routines with one line:
//
//   using HeartbeatArg = InstanceOf<HeartbeatClass>;
//
// Anything else is refused with TypeError "'{}' object is not an instance of
// '{}'" naming the class. The call's arguments keep the object alive for the
// call; strong() takes a reference to keep it longer.
template <class C>
struct InstanceOf {
  PyObject* object = nullptr;
  typename C::Value& value() const { return C::value(object); }
  Ref strong() const { return Ref::borrow(object); }
};

template <class C>
struct Arg<InstanceOf<C>> {
  static InstanceOf<C> convert(PyObject* o) {
    if (!PyObject_TypeCheck(o, C::record.type_object_or_fault())) refuse_type(o, C::kName);
    return InstanceOf<C>{o};
  }
};

// ---------------------------------------------------------------- calling

namespace call_detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t kArity = sizeof...(A);
};

template <class T>
using Bare = std::remove_cvref_t<T>;

// One converted parameter: the argument, or its default when absent.
template <class T, const auto& Sig, size_t I>
T convert_param(PyObject* const* slots, const VarArgs& rest) {
  if constexpr (std::is_same_v<T, VarArgs>) {
    return rest;
  } else {
    constexpr const ParamSpec& param = Sig.params[I];
    PyObject* given = slots[I];
    if (given == nullptr) {
      if constexpr (requires { Arg<T>::from_default(std::string_view{}); }) {
        return Arg<T>::from_default(param.default_text);
      } else {
        fault("no default conversion for parameter '" + std::string(param.name) + "'");
      }
    }
    return with_note(param.name, [&] { return Arg<T>::convert(given); });
  }
}

// Converts the parameters in order (a braced list evaluates left to right)
// and calls fn(leading..., converted...).
template <const auto& Sig, class ParamTuple, class Fn, class... Leading>
decltype(auto) call_converted(Fn fn, PyObject* const* slots, const VarArgs& rest, Leading&&... leading) {
  return [&]<size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    std::tuple<Bare<std::tuple_element_t<I, ParamTuple>>...> converted{
        convert_param<Bare<std::tuple_element_t<I, ParamTuple>>, Sig, I>(slots, rest)...};
    return std::apply([&](auto&... a) -> decltype(auto) { return fn(std::forward<Leading>(leading)..., a...); },
                      converted);
  }(std::make_index_sequence<std::tuple_size_v<ParamTuple>>{});
}

// A method's parameters after its receiver.
template <class Tuple>
struct DropFirst;
template <class H, class... T>
struct DropFirst<std::tuple<H, T...>> {
  using type = std::tuple<T...>;
};

// Calls a function and turns its result into a new reference.
template <class F>
PyObject* answer(F&& f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    f();
    return Py_NewRef(Py_None);
  } else {
    return to_python(f());
  }
}

// Thread check and borrow of an instance, for the length of a call.
struct NoBorrow {
  explicit NoBorrow(PyObject*) noexcept {}
};

template <class C>
PyObject* checked_thread(PyObject* self) {
  // The class's qualified name is built only for the refusal: making it on
  // every call cost a heap allocation per call.
  if constexpr (C::kUnsendable) {
    if (C::instance(self).owner != thread_identity()) check_owner_thread(C::instance(self).owner, C::qualified());
  }
  return self;
}

template <class C, class Guard>
struct BorrowOf {
  explicit BorrowOf(PyObject* self) : guard(C::instance(self).borrow) {}
  Guard guard;
};

template <class C, Borrow B>
using BorrowGuard = std::conditional_t<
    !C::kHasBorrow, NoBorrow,
    BorrowOf<C, std::conditional_t<C::kUnsendable,
                                   std::conditional_t<B == Borrow::Exclusive, OwnerExclusiveBorrow, OwnerSharedBorrow>,
                                   std::conditional_t<B == Borrow::Exclusive, ExclusiveBorrow, SharedBorrow>>>>;

template <class C, Borrow B>
struct Taken {
  static_assert(B == Borrow::Shared || C::kHasBorrow,
                "an entry that holds the object alone needs its class declared Kind::Exclusive "
                "(or Kind::Unsendable): only those classes have a borrow word");
  explicit Taken(PyObject* self) : guard(checked_thread<C>(self)) {}
  BorrowGuard<C, B> guard;
};

// What a method's first parameter receives: the instance's value, or the
// Python object itself when the routine asks for PyObject*.
template <class C, class First>
decltype(auto) receiver(PyObject* self) {
  if constexpr (std::is_same_v<Bare<First>, PyObject*>) return self;
  else return (C::value(self));
}

}  // namespace call_detail

// ---- methods

template <class C, FixedString Doc, auto Fn, Borrow B = Borrow::Shared>
PyMethodDef method() {
  using namespace call_detail;
  static constexpr auto& sig = signature_of<Doc>;
  using Traits = FnTraits<decltype(Fn)>;
  using First = std::tuple_element_t<0, typename Traits::Args>;
  using Params = typename DropFirst<typename Traits::Args>::type;
  static_assert(sig.is_method, "an instance method's signature begins with $self");
  static_assert(std::tuple_size_v<Params> == sig.count + (sig.varargs ? 1 : 0),
                "the routine's parameters and its text signature differ");
  if constexpr (sig.count == 0 && !sig.varargs) {
    PyCFunction entry = [](PyObject* self, PyObject*) noexcept -> PyObject* {
      return guarded<PyObject*>(nullptr, RoutineName{C::kName, sig.name}, [&] {
        Taken<C, B> taken(self);
        return answer([&]() -> decltype(auto) { return Fn(receiver<C, First>(self)); });
      });
    };
    return {NameOf<Doc>::value, entry, METH_NOARGS, Doc.c_str()};
  } else {
    PyCFunctionFastWithKeywords entry = [](PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept -> PyObject* {
      return guarded<PyObject*>(nullptr, RoutineName{C::kName, sig.name}, [&] {
        PyObject* slots[sig.count == 0 ? 1 : sig.count];
        VarArgs rest;
        if (sig.count == 0 && sig.varargs && kwnames == nullptr) {
          // Only surplus positionals (an __exit__'s three): nothing to match.
          rest = VarArgs{args, nargs};
        } else {
          parse_arguments(view_of<Doc>(), C::kName, CallArgs{args, nargs, kwnames, nullptr}, slots, &rest);
        }
        Taken<C, B> taken(self);
        return answer([&]() -> decltype(auto) {
          return call_converted<sig, Params>(Fn, slots, rest, receiver<C, First>(self));
        });
      });
    };
    return {NameOf<Doc>::value, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, Doc.c_str()};
  }
}

// Static methods and module functions: no instance. `OwnerName` names the
// class in messages, or is empty for a module function.
namespace call_detail {
template <FixedString Doc, auto Fn, class OwnerName>
PyMethodDef routine(int extra_flags) {
  static constexpr auto& sig = signature_of<Doc>;
  using Traits = FnTraits<decltype(Fn)>;
  using Params = typename Traits::Args;
  static_assert(!sig.is_method, "a static method or function's signature has no $self");
  static_assert(std::tuple_size_v<Params> == sig.count + (sig.varargs ? 1 : 0),
                "the routine's parameters and its text signature differ");
  if constexpr (sig.count == 0 && !sig.varargs) {
    PyCFunction entry = [](PyObject*, PyObject*) noexcept -> PyObject* {
      return guarded<PyObject*>(nullptr, RoutineName{OwnerName::value, sig.name},
                                [&] { return answer([&]() -> decltype(auto) { return Fn(); }); });
    };
    return {NameOf<Doc>::value, entry, METH_NOARGS | extra_flags, Doc.c_str()};
  } else {
    PyCFunctionFastWithKeywords entry = [](PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept -> PyObject* {
      return guarded<PyObject*>(nullptr, RoutineName{OwnerName::value, sig.name}, [&] {
        PyObject* slots[sig.count == 0 ? 1 : sig.count];
        VarArgs rest;
        parse_arguments(view_of<Doc>(), OwnerName::value, CallArgs{args, nargs, kwnames, nullptr}, slots, &rest);
        return answer([&]() -> decltype(auto) { return call_converted<sig, Params>(Fn, slots, rest); });
      });
    };
    return {NameOf<Doc>::value, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS | extra_flags, Doc.c_str()};
  }
}
template <class C>
struct ClassName {
  static constexpr std::string_view value = C::kName;
};
struct NoOwner {
  static constexpr std::string_view value = {};
};
}  // namespace call_detail

template <class C, FixedString Doc, auto Fn>
PyMethodDef static_method() {
  return call_detail::routine<Doc, Fn, call_detail::ClassName<C>>(METH_STATIC);
}

// A module function: "boundary_note()" in its messages.
template <FixedString Doc, auto Fn>
PyMethodDef function() {
  return call_detail::routine<Doc, Fn, call_detail::NoOwner>(0);
}

// ---- constructor

// `Fn` takes the converted arguments and answers the native value, which
// becomes an instance of the type the interpreter called.
template <class C, FixedString Doc, auto Fn>
Constructor constructor() {
  using namespace call_detail;
  static constexpr auto& sig = signature_of<Doc>;
  using Params = typename FnTraits<decltype(Fn)>::Args;
  static_assert(std::tuple_size_v<Params> == sig.count, "the constructor's parameters and its text signature differ");
  newfunc entry = [](PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept -> PyObject* {
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, "__new__"}, [&] {
      PyObject* slots[sig.count == 0 ? 1 : sig.count];
      SignatureView view = view_of<Doc>();
      view.name = "__new__";
      PyObject* const* items = PyTuple_GET_SIZE(args) > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr;
      parse_arguments(view, C::kName, CallArgs{items, PyTuple_GET_SIZE(args), nullptr, kwargs}, slots, nullptr);
      return C::create_object(type, call_converted<sig, Params>(Fn, slots, VarArgs{}));
    });
  };
  return {Doc.c_str(), entry};
}

// ---- attributes

template <class C, FixedString Name, auto Fn>
PyGetSetDef getter(const char* doc = nullptr) {
  ::getter entry = [](PyObject* self, void*) noexcept -> PyObject* {
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, Name.view()}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return call_detail::answer([&]() -> decltype(auto) { return Fn(C::value(self)); });
    });
  };
  return {Name.c_str(), entry, nullptr, doc, nullptr};
}

// A property with a setter. Deleting it raises AttributeError
// "property has no deleter".
template <class C, FixedString Name, auto Get, auto Set, Borrow SetBorrow = Borrow::Shared>
PyGetSetDef property(const char* doc = nullptr) {
  using SetParams = typename call_detail::FnTraits<decltype(Set)>::Args;
  using T = call_detail::Bare<std::tuple_element_t<1, SetParams>>;
  PyGetSetDef def = getter<C, Name, Get>(doc);
  def.set = [](PyObject* self, PyObject* value, void*) noexcept -> int {
    return guarded<int>(-1, RoutineName{C::kName, Name.view()}, [&] {
      if (value == nullptr) throw PendingError(ExcClass::AttributeError, "property has no deleter");
      call_detail::Taken<C, SetBorrow> taken(self);
      Set(C::value(self), Arg<T>::convert(value));
      return 0;
    });
  };
  return def;
}

template <FixedString Name, auto Fn>
ClassAttribute class_attribute() {
  return {Name.c_str(), []() noexcept -> PyObject* {
            return guarded<PyObject*>(nullptr, RoutineName{{}, Name.view()},
                                      [] { return call_detail::answer([] { return Fn(); }); });
          }};
}

// ---- special operations

// repr(): `Fn` answers the text.
template <class C, auto Fn>
PyType_Slot repr() {
  reprfunc entry = [](PyObject* self) noexcept -> PyObject* {
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, "__repr__"}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return to_python(std::string(Fn(C::value(self))));
    });
  };
  return {Py_tp_repr, reinterpret_cast<void*>(entry)};
}

// len(): `Fn` answers an unsigned count; one past the signed size raises
// OverflowError with no message.
template <class C, auto Fn, Borrow B = Borrow::Shared>
PyType_Slot length() {
  lenfunc entry = [](PyObject* self) noexcept -> Py_ssize_t {
    return guarded<Py_ssize_t>(-1, RoutineName{C::kName, "__len__"}, [&] {
      call_detail::Taken<C, B> taken(self);
      uint64_t n = Fn(C::value(self));
      if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw PendingError::overflow_without_text();
      return static_cast<Py_ssize_t>(n);
    });
  };
  return {Py_mp_length, reinterpret_cast<void*>(entry)};
}

// `in`: `Fn(value, converted item)` answers whether the item is there.
template <class C, auto Fn>
PyType_Slot contains() {
  using Params = typename call_detail::FnTraits<decltype(Fn)>::Args;
  using T = call_detail::Bare<std::tuple_element_t<1, Params>>;
  objobjproc entry = [](PyObject* self, PyObject* item) noexcept -> int {
    return guarded<int>(-1, RoutineName{C::kName, "__contains__"}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return Fn(C::value(self), Arg<T>::convert(item)) ? 1 : 0;
    });
  };
  return {Py_sq_contains, reinterpret_cast<void*>(entry)};
}

// Indexing: `Fn(value, converted key)`. The type also gets a sequence item
// operation that indexes by an integer through this one.
template <class C, auto Fn>
PyType_Slot subscript() {
  using Params = typename call_detail::FnTraits<decltype(Fn)>::Args;
  using T = call_detail::Bare<std::tuple_element_t<1, Params>>;
  binaryfunc entry = [](PyObject* self, PyObject* key) noexcept -> PyObject* {
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, "__getitem__"}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return call_detail::answer([&]() -> decltype(auto) { return Fn(C::value(self), Arg<T>::convert(key)); });
    });
  };
  return {Py_mp_subscript, reinterpret_cast<void*>(entry)};
}

// Rich comparison between two instances of C: `Fn(a, b, op)` answers a bool.
// Another type answers NotImplemented, so the interpreter tries the
// reflected operation.
template <class C, auto Fn>
PyType_Slot rich_compare() {
  richcmpfunc entry = [](PyObject* self, PyObject* other, int op) noexcept -> PyObject* {
    static constexpr std::string_view kOperators[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    std::string_view name = op >= Py_LT && op <= Py_GE ? kOperators[op] : "__richcmp__";
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, name}, [&]() -> PyObject* {
      PyTypeObject* type = C::record.type_object_or_fault();
      if (!PyObject_TypeCheck(other, type)) return Py_NewRef(Py_NotImplemented);
      if (op < Py_LT || op > Py_GE) fault("a comparison operator outside the six");
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return to_python(static_cast<bool>(Fn(C::value(self), C::value(other), op)));
    });
  };
  return {Py_tp_richcompare, reinterpret_cast<void*>(entry)};
}

// hash(): `Fn` answers 64 bits; -1 is reserved for errors and becomes -2.
template <class C, auto Fn>
PyType_Slot hash() {
  hashfunc entry = [](PyObject* self) noexcept -> Py_hash_t {
    return guarded<Py_hash_t>(-1, RoutineName{C::kName, "__hash__"}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      auto h = static_cast<Py_hash_t>(Fn(C::value(self)));
      return h == -1 ? -2 : h;
    });
  };
  return {Py_tp_hash, reinterpret_cast<void*>(entry)};
}

// ---- context manager

// __enter__: checks the thread and that the object can be borrowed shared,
// then answers the object itself.
template <class C>
PyMethodDef enter() {
  PyCFunction entry = [](PyObject* self, PyObject*) noexcept -> PyObject* {
    return guarded<PyObject*>(nullptr, RoutineName{C::kName, "__enter__"}, [&] {
      call_detail::Taken<C, Borrow::Shared> taken(self);
      return Py_NewRef(self);
    });
  };
  return {"__enter__", entry, METH_NOARGS, "__enter__($self)\n--\n\nAnswers the object itself."};
}

namespace call_detail {
inline bool exit_answers_false(PyObject*, VarArgs) { return false; }
}  // namespace call_detail

// __exit__(*_args) of a structure: closes nothing, answers False so an
// exception raised in the block goes on.
template <class C>
PyMethodDef exit_false() {
  return method<C,
                "__exit__($self, *_args)\n--\n\nCloses nothing and answers False, so an exception raised in "
                "the block goes on; the object stays usable.",
                &call_detail::exit_answers_false>();
}

// ---------------------------------------------------------------- the cycle collector

// What a value's `visit` function is handed: call it once for every strong
// reference the value owns (null is skipped), and for no other.
class Visitor {
 public:
  Visitor(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}
  void operator()(PyObject* object) noexcept {
    if (object != nullptr && result_ == 0) result_ = visit_(object, arg_);
  }
  int result() const noexcept { return result_; }

 private:
  visitproc visit_;
  void* arg_;
  int result_ = 0;
};

// A class whose value holds strong Python references declares them in its
// table, so that a cycle through an instance is collected:
//
//   .gc = python_references<RegistrationClass, &visit_registration, &clear_registration>(),
//
//   void visit(V& value, Visitor& visit)  calls visit(o) for each reference
//       the value owns. It runs while every other attached thread is stopped,
//       but a call that let the interpreter go may be inside the value: read
//       only what such calls leave alone (or atomics). It must not throw,
//       allocate Python objects or touch reference counts.
//   void clear(V& value)  drops those references, breaking the cycles
//       through the value. The value stays usable: its entries may still be
//       called afterwards (a finalizer elsewhere in the cycle may call them).
//   void detach(V& value)  optional: runs as the finalizer, before the
//       collector clears any object of the cycle. For a value whose
//       references a thread of its own may still be using (a policy the
//       sidecar calls), detach stops that use first.
template <class C, auto Visit, auto Clear, auto Detach = nullptr>
GcSupport python_references() {
  GcSupport gc;
  gc.traverse = [](PyObject* self, visitproc visit, void* arg) noexcept -> int {
    Py_VISIT(Py_TYPE(self));  // an instance of a heap type owns a reference to it
    Visitor visitor(visit, arg);
    Visit(C::value(self), visitor);
    return visitor.result();
  };
  // The collector reports what a clear leaves set as unraisable.
  gc.clear = [](PyObject* self) noexcept -> int {
    return guarded<int>(-1, RoutineName{C::kName, "__clear__"}, [&] {
      Clear(C::value(self));
      return 0;
    });
  };
  if constexpr (!std::is_null_pointer_v<decltype(Detach)>) {
    gc.finalize = [](PyObject* self) noexcept {
      PyObject* pending = PyErr_GetRaisedException();
      guarded<int>(0, RoutineName{C::kName, "__del__"}, [&] {
        Detach(C::value(self));
        return 0;
      });
      if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
      PyErr_SetRaisedException(pending);
    };
  }
  return gc;
}

// ---------------------------------------------------------------- module

// The add step every module attribute goes through: appends `name` to the
// module's __all__ (made when absent; TypeError when it is not a list), then
// sets the attribute. Throws on failure.
void add_to_module(PyObject* module, const char* name, PyObject* value);

// Adds the class's type under its name.
void add_class(PyObject* module, ClassRecord& record);

}  // namespace qz::py
