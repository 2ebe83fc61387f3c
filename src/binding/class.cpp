#include "binding/class.h"

#include <algorithm>

namespace qz::py {

namespace {

// Raises `cls(text)` with the interpreter's current exception as its cause.
void raise_from_current(PyObject* cls, const std::string& text) {
  PyObject* cause = PyErr_GetRaisedException();
  Ref message = Ref::steal(made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  Ref raised = Ref::steal(PyObject_CallOneArg(cls, message.get()));
  if (!raised) {
    Py_XDECREF(cause);
    return;  // the failure to make it is the error now set
  }
  if (cause != nullptr) {
    PyException_SetContext(raised.get(), Py_NewRef(cause));
    PyException_SetCause(raised.get(), cause);  // steals
  }
  PyErr_SetRaisedException(raised.release());
}

// Sequence item by integer index, through the class's subscript operation.
PyObject* item_through_subscript(PyObject* self, Py_ssize_t index) {
  PyObject* key = PyLong_FromSsize_t(index);
  if (key == nullptr) return nullptr;
  PyObject* out = Py_TYPE(self)->tp_as_mapping->mp_subscript(self, key);
  Py_DECREF(key);
  return out;
}

}  // namespace

ClassRecord::ClassRecord(std::string_view name, int basicsize, Kind kind, destructor dealloc, ClassSpec decl)
    : name_(name),
      qualified_name_("quenzal." + std::string(name)),
      basicsize_(basicsize),
      kind_(kind),
      doc_(decl.constructor.doc != nullptr ? decl.constructor.doc : (decl.doc != nullptr ? decl.doc : "")),
      methods_(std::move(decl.methods)),
      attributes_(std::move(decl.attributes)),
      slots_(std::move(decl.slots)),
      class_attributes_(std::move(decl.class_attributes)),
      collected_(decl.gc.traverse != nullptr) {
  if (collected_ != (decl.gc.clear != nullptr)) fault("a collected class declares both traverse and clear: " + name_);
  methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  attributes_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  bool has_subscript = std::any_of(slots_.begin(), slots_.end(), [](const PyType_Slot& s) { return s.slot == Py_mp_subscript; });
  if (has_subscript) slots_.push_back({Py_sq_item, reinterpret_cast<void*>(&item_through_subscript)});
  if (decl.constructor.entry != nullptr) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(decl.constructor.entry)});
  slots_.push_back({Py_tp_doc, const_cast<char*>(doc_.c_str())});
  slots_.push_back({Py_tp_methods, methods_.data()});
  slots_.push_back({Py_tp_getset, attributes_.data()});
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (collected_) {
    slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(decl.gc.traverse)});
    slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(decl.gc.clear)});
    if (decl.gc.finalize != nullptr) slots_.push_back({Py_tp_finalize, reinterpret_cast<void*>(decl.gc.finalize)});
  }
  slots_.push_back({0, nullptr});
}

PyTypeObject* ClassRecord::build() {
  bool has_constructor =
      std::any_of(slots_.begin(), slots_.end(), [](const PyType_Slot& s) { return s.slot == Py_tp_new; });
  // Immutable, as the interpreter's own types: no attribute of the class can
  // be set or deleted. No BASETYPE (cannot be subclassed), no dict, no weak
  // references; collected only when the table declares references; a class
  // without a constructor cannot be called.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                   (collected_ ? Py_TPFLAGS_HAVE_GC : 0u) |
                   (has_constructor ? 0u : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  PyType_Spec type_spec{qualified_name_.c_str(), basicsize_, 0, flags, slots_.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) {
    raise_from_current(PyExc_RuntimeError, "An error occurred while initializing class " + name_);
    throw ErrorAlreadySet{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

bool ClassRecord::fill_class_attributes(PyTypeObject* type) {
  std::vector<Ref> values;
  values.reserve(class_attributes_.size());
  for (const ClassAttribute& a : class_attributes_) {
    Ref v = Ref::steal(a.compute());
    if (!v) {
      raise_from_current(PyExc_RuntimeError, "An error occurred while initializing `" + name_ + "." + a.name + "`");
      raise_from_current(PyExc_RuntimeError, "An error occurred while initializing class " + name_);
      return false;
    }
    values.push_back(std::move(v));
  }
  // An immutable type refuses setattr, so the values go into its dictionary
  // directly, and the type's attribute caches are told.
  Ref dict = Ref::steal(PyType_GetDict(type));
  for (size_t i = 0; i < values.size(); ++i) {
    if (!dict || PyDict_SetItemString(dict.get(), class_attributes_[i].name, values[i].get()) < 0) {
      raise_from_current(PyExc_RuntimeError, "An error occurred while initializing `" + name_ + ".__dict__`");
      raise_from_current(PyExc_RuntimeError, "An error occurred while initializing class " + name_);
      return false;
    }
  }
  if (!values.empty()) PyType_Modified(type);
  return true;
}

PyTypeObject* ClassRecord::type_object_slow() {
  // Built without any lock held (the idiom of MadeOnce).
  auto* type = reinterpret_cast<PyTypeObject*>(type_.get_or_make([&] { return reinterpret_cast<PyObject*>(build()); }));
  uint64_t me = thread_identity();
  {
    std::lock_guard<std::mutex> lock(filling_mutex_);
    // A class-attribute routine that asks for its own class gets the type
    // at once, its dictionary perhaps not yet filled.
    if (std::find(filling_.begin(), filling_.end(), me) != filling_.end()) return type;
    filling_.push_back(me);
  }
  bool filled = false;
  {
    // Off the list again on every way out, a fault while the failure is
    // being reported included.
    struct OffTheList {
      ClassRecord& record;
      uint64_t thread;
      ~OffTheList() {
        std::lock_guard<std::mutex> lock(record.filling_mutex_);
        record.filling_.erase(std::find(record.filling_.begin(), record.filling_.end(), thread));
      }
    } off{*this, me};
    filled = fill_class_attributes(type);
  }
  if (!filled) throw ErrorAlreadySet{};
  // release: the type and its attributes are complete before any thread
  // takes the ready path.
  ready_.store(true, std::memory_order_release);
  return type;
}

PyTypeObject* ClassRecord::type_object_or_fault() {
  try {
    return type_object();
  } catch (const ErrorAlreadySet&) {
    PyErr_WriteUnraisable(nullptr);
    fault("An error occurred while initializing class " + name_);
  }
}

// ---------------------------------------------------------------- module

void add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed; lives with the module
  if (dict == nullptr) throw ErrorAlreadySet{};
  PyObject* found = nullptr;
  int r = PyDict_GetItemStringRef(dict, "__all__", &found);
  if (r < 0) throw ErrorAlreadySet{};
  Ref all = Ref::steal(found);
  if (r == 0) {
    all = Ref::steal(made(PyList_New(0)));
    if (PyDict_SetItemString(dict, "__all__", all.get()) < 0) throw ErrorAlreadySet{};
  } else if (!PyList_Check(all.get())) {
    refuse_type(all.get(), "list");
  }
  Ref text = Ref::steal(made(PyUnicode_FromString(name)));
  if (PyList_Append(all.get(), text.get()) < 0) {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    std::string shown = str_or_nothing(raised.get()).value_or("");
    PyErr_Clear();
    fault("could not append __name__ to __all__: " + shown);
  }
  if (PyObject_SetAttrString(module, name, value) < 0) throw ErrorAlreadySet{};
}

void add_class(PyObject* module, ClassRecord& record) {
  PyTypeObject* type = record.type_object();
  std::string name(record.name());
  add_to_module(module, name.c_str(), reinterpret_cast<PyObject*>(type));
}

}  // namespace qz::py
