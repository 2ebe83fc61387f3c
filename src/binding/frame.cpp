#include "binding/frame.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace qz::py {

// ---------------------------------------------------------------- threads

uint64_t thread_identity() noexcept {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = 0;
  // relaxed: only uniqueness matters, and fetch_add gives it.
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void check_owner_thread(uint64_t owner, std::string_view qualified) {
  uint64_t caller = thread_identity();
  if (caller == owner) return;
  std::string text(qualified);
  text += " is unsendable, but sent to another thread (made on thread ";
  text += std::to_string(owner);
  text += ", called on thread ";
  text += std::to_string(caller);
  text += ")";
  fault(text);
}

// ---------------------------------------------------------------- panic

namespace {

constexpr const char* kPanicName = "quenzal.PanicException";
constexpr const char* kPanicDoc =
    "Raised when native code called from Python faults: a broken internal "
    "assertion, an arithmetic overflow the design rules out, a failed "
    "allocation, or a thread-bound object used from another thread.\n\n"
    "It derives from BaseException, not Exception, so that `except Exception` "
    "does not swallow a fault: like SystemExit it travels to the top and ends "
    "the program unless it is caught on purpose.";

std::atomic<PyObject*> panic_cell{nullptr};

[[noreturn]] void abort_with(const char* what) noexcept {
  std::fprintf(stderr, "quenzal: %s; aborting\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PyObject* panic_exception_type() noexcept {
  // acquire: the type object is fully made before it is published.
  if (PyObject* t = panic_cell.load(std::memory_order_acquire)) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  // Two threads may make it at once; the first store wins and the other
  // drops its own, so there is one class per process.
  if (!panic_cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

void set_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) abort_with("could not make the panic exception class while handling a fault");
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) abort_with("could not make the text of a fault while handling it");
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void panic_from_current_exception() noexcept {
  std::string message;
  try {
    std::string where;  // the source position, when the fault carries one
    try {
      throw;
    } catch (const Fault& e) {
      message = e.what();
      where = std::string(e.where().file_name()) + ":" + std::to_string(e.where().line());
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "native code faulted with an exception that carries no text";
    }
    std::string thread = platform::current_thread_name();
    if (where.empty()) {
      std::fprintf(stderr, "quenzal: thread '%s' faulted: %s\n", thread.c_str(), message.c_str());
    } else {
      std::fprintf(stderr, "quenzal: thread '%s' faulted at %s: %s\n", thread.c_str(), where.c_str(),
                   message.c_str());
    }
  } catch (...) {
    abort_with("a fault while a fault was being handled");
  }
  set_panic(message);
}

void fault_from_interpreter_error(std::string_view what) {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  fault(std::string(what));
}

void rethrow_interpreter_error() {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) fault("an interpreter call failed without setting an exception");
  PyObject* panic = panic_exception_type();
  if (panic != nullptr && PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(panic))) {
    std::string message = "native code faulted";
    PyObject* args = PyException_GetArgs(raised);
    if (args != nullptr && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
      if (const char* s = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0))) message = s;
    }
    Py_XDECREF(args);
    PyErr_Clear();
    std::fprintf(stderr, "quenzal: a fault raised in Python code called from native code goes on: %s\n",
                 message.c_str());
    PyErr_DisplayException(raised);
    Py_DECREF(raised);
    fault(message);
  }
  PyErr_SetRaisedException(raised);
  throw ErrorAlreadySet{};
}

// ---------------------------------------------------------------- frame

namespace detail {

thread_local int64_t frame_count = 0;
std::atomic<bool> deferred_pending{false};

namespace {
std::mutex deferred_mutex;
std::vector<PyObject*>& deferred_list() {
  static auto* list = new std::vector<PyObject*>();  // lives as long as the process
  return *list;
}
}  // namespace

void drain_deferred() noexcept {
  std::vector<PyObject*> taken;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    taken.swap(deferred_list());
    deferred_pending.store(false, std::memory_order_relaxed);
  }
  // The mutex is never held while a reference is released.
  for (PyObject* o : taken) Py_DECREF(o);
}

}  // namespace detail

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(detail::deferred_mutex);
    detail::deferred_list().push_back(object);
    // release: the entry is in the list before a thread that sees the flag
    // takes the mutex.
    detail::deferred_pending.store(true, std::memory_order_release);
  } catch (...) {
    abort_with("could not defer the release of a Python reference");
  }
}

Unlocked::Unlocked() noexcept : saved_count_(detail::frame_count) {
  detail::frame_count = 0;
  state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  PyEval_RestoreThread(state_);
  detail::frame_count = saved_count_;
  if (detail::deferred_pending.load(std::memory_order_acquire)) detail::drain_deferred();
}

}  // namespace qz::py
