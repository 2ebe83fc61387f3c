/*
 * Carries failures across the border between C++ and Python, and keeps the per-thread and
 * process-wide state that border needs. A caught C++ exception is first tried as an ordinary
 * Python error; what remains is reported on standard error and set as the panic exception, and a
 * panic coming back out of Python code is thrown again as a fault. References dropped where no
 * count may be touched wait in one process-wide list behind a mutex and a flag, which a later
 * frame entry or the end of an Unlocked scope empties. Where a fault itself can't be reported, the
 * process aborts.
 */
#include "binding/frame.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "shared/services/fork_safe_mutex.h"

namespace qz::py {

// ---------------------------------------------------------------- threads

namespace detail {

constinit thread_local ThreadWords thread_words{};

uint64_t next_thread_identity() noexcept {
  // Starts at 1 because 0 in ThreadWords::identity means the thread has not asked yet.
  static std::atomic<uint64_t> next{1};
  // relaxed: only uniqueness matters, and fetch_add gives it.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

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

MadeOnce panic_cell;

[[noreturn]] void abort_with(const char* what) noexcept {
  std::fprintf(stderr, "quenzal: %s; aborting\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PyObject* panic_exception_type() noexcept {
  return panic_cell.get_or_make(
      [] { return make_exception_class(kPanicName, kPanicDoc, PyExc_BaseException); });
}

// Needs the interpreter attached. The text is decoded with "replace", so malformed UTF-8 turns
// into replacement characters instead of raising a second error. PyErr_SetObject takes its own
// references: the new string is dropped here, while the borrowed class is not.
void set_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) abort_with("could not make the panic exception class while handling a fault");
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) abort_with("could not make the text of a fault while handling it");
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

std::string RoutineName::text() const {
  std::string out;
  if (!owner.empty()) {
    out += owner;
    out += '.';
  }
  out += name;
  return out;
}

// The bare `throw;` raises the exception in flight again so that the handlers can sort it by type;
// with none in flight it would terminate the process. ErrorAlreadySet carries nothing to restore,
// as the interpreter already holds the error.
bool restore_ordinary_error() noexcept {
  try {
    throw;
  } catch (const PendingError& e) {
    e.restore();
    return true;
  } catch (const ErrorAlreadySet&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The inner try sorts the exception; the outer one catches a failure while the report is being
// built, such as a string that can't allocate. The position or routine goes only to standard
// error, so the Python exception carries the bare message.
void panic_from_current_exception(RoutineName routine) noexcept {
  std::string message;
  try {
    std::string where;  // the source position, or the routine, when known
    try {
      throw;
    } catch (const Fault& e) {
      message = e.what();
      where = " at " + std::string(e.where().file_name()) + ":" + std::to_string(e.where().line());
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "native code faulted with an exception that carries no text";
    }
    if (where.empty() && !routine.empty()) where = " in " + routine.text();
    std::string thread = platform::current_thread_name();
    std::fprintf(stderr, "quenzal: thread '%s' faulted%s: %s\n", thread.c_str(), where.c_str(), message.c_str());
  } catch (...) {
    abort_with("a fault while a fault was being handled");
  }
  set_panic(message);
}

void fault_from_interpreter_error(std::string_view what) {
  // Writing the error as unraisable also clears it, so no stale exception is left set while the
  // fault travels up.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  fault(std::string(what));
}

void rethrow_interpreter_error() {
  // Takes ownership and clears the interpreter's error. Each way out settles that reference: the
  // panic branch drops it before throwing, and PyErr_SetRaisedException steals it.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) fault("an interpreter call failed without setting an exception");
  PyObject* panic = panic_exception_type();
  if (panic != nullptr && PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(panic))) {
    std::string message = "native code faulted";
    Ref args = Ref::steal(PyException_GetArgs(raised));
    // Only a sole argument can supply the text; a panic raised with two keeps the default message.
    if (args && PyTuple_GET_SIZE(args.get()) == 1) {
      if (auto text = utf8_or_nothing(PyTuple_GET_ITEM(args.get(), 0))) message = std::move(*text);
    }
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

// ---------------------------------------------------------------- forks inside a call

namespace {

PendingError forked_inside(int32_t entered) {
  return runtime_error("process " + std::to_string(platform::own_process_id()) +
                       " was forked inside a call of process " + std::to_string(entered) +
                       ", and cannot go on with that call");
}

}  // namespace

bool EnteringProcess::refused() const noexcept {
  if (entered_.here()) return false;
  try {
    forked_inside(entered_.pid()).restore();
  } catch (...) {
    // Building the message may itself run out of memory; the caller still gets true with an
    // exception set, then a MemoryError.
    PyErr_NoMemory();
  }
  return true;
}

void EnteringProcess::check() const {
  if (!entered_.here()) throw forked_inside(entered_.pid());
}

// ---------------------------------------------------------------- frame

namespace detail {

// Lets a frame entry skip the mutex when nothing waits. It is written only under deferred_mutex,
// together with the list.
std::atomic<bool> deferred_pending{false};

namespace {
// Held only to swap or extend the list; a fork from another thread never
// copies it held.
ForkSafeMutex deferred_mutex;
std::vector<PyObject*>& deferred_list() {
  static auto* list = new std::vector<PyObject*>();  // lives as long as the process
  return *list;
}
}  // namespace

// Needs the interpreter attached. Dropping a reference may run Python code that enters a frame or
// defers another release, and so comes back to this mutex; hence the list is swapped out first. If
// another thread emptied it earlier, the loop has nothing to do.
void drain_deferred() noexcept {
  std::vector<PyObject*> taken;
  {
    std::lock_guard<ForkSafeMutex> lock(deferred_mutex);
    taken.swap(deferred_list());
    // Cleared in the same locked section as the swap: an entry added before is in `taken`, and one
    // added after sets the flag again, so none is left behind unflagged.
    deferred_pending.store(false, std::memory_order_relaxed);
  }
  // The mutex is never held while a reference is released.
  for (PyObject* o : taken) Py_DECREF(o);
}

}  // namespace detail

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  // PyThreadState_GetUnchecked answers null on a thread without the interpreter, where changing a
  // reference count would race with other threads.
  if (detail::thread_words.releases_deferred == 0 && PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<ForkSafeMutex> lock(detail::deferred_mutex);
    detail::deferred_list().push_back(object);
    // release: the entry is in the list before a thread that sees the flag
    // takes the mutex.
    detail::deferred_pending.store(true, std::memory_order_release);
  } catch (...) {
    abort_with("could not defer the release of a Python reference");
  }
}

Unlocked::Unlocked() noexcept : saved_count_(detail::thread_words.frame_count) {
  // The count covers only frames with the interpreter attached, so a thread at depth 2 reads 0
  // during the wait and 2 again afterwards.
  detail::thread_words.frame_count = 0;
  state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  // Must come first: draining releases Python references, which needs the interpreter back.
  PyEval_RestoreThread(state_);
  detail::thread_words.frame_count = saved_count_;
  if (detail::deferred_pending.load(std::memory_order_acquire)) detail::drain_deferred();
}

}  // namespace qz::py
