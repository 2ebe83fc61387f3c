#include "binding/policies.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "binding/class.h"
#include "binding/families/sidecar.h"
#include "binding/frame.h"
#include "platform/platform.h"
#include "shared/services/patience.h"
#include "sidecar/sidecar.h"

namespace qz::py {
namespace {

using sidecar::InstanceStats;
using sidecar::PolicyAnswer;
using sidecar::PolicyFailure;

constexpr unsigned long kLargestTag = 4294967295UL;

// ================================================================ the interpreter's exit
//
// The protocol with stop_python_policies(), which atexit runs before the
// interpreter starts finalizing:
//   - a decision raises `g_policies_in_flight` before it reads
//     `g_policies_stopped`, and lowers it only after it let the interpreter
//     go;
//   - stop sets `g_policies_stopped`, then waits for `g_policies_in_flight`
//     to read 0 with the interpreter released.
// Both sides are sequentially consistent: of a decision that raises the count
// and a stop that sets the flag, at least one sees the other's write. So once
// stop has seen 0, no decision is inside Python and none will enter: no node
// thread tries to attach to an interpreter that is finalizing, and none reads
// the interpreter's own state to find out. A stop that gives up before 0
// (a policy that does not return) leaves the calls under way to the
// interpreter, which hangs a thread that comes back into it while it
// finalizes or after.

std::atomic<bool> g_policies_stopped{false};
std::atomic<uint64_t> g_policies_in_flight{0};

// Set by the interpreter's last exit function, after finalization: from then
// on no reference may be released. Release/acquire with the drop paths.
std::atomic<bool> g_interpreter_finalized{false};

void note_interpreter_finalized() { g_interpreter_finalized.store(true, std::memory_order_release); }

// Forks this process has been made by, counted in each child: a policy
// call that finds the count moved across it came back in a child forked
// inside it. The child's only thread, so relaxed.
std::atomic<uint64_t> g_forks_made_by{0};

// A child of fork() has no node thread: a decision the parent's node thread
// was inside when the child was made never ends there, so its count must not
// hold up the child's exit.
void policies_forked_child() {
  g_policies_in_flight.store(0, std::memory_order_relaxed);
  g_forks_made_by.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_policies_fork_handler = platform::on_fork_child(&policies_forked_child);

class InFlight {
 public:
  InFlight() noexcept { g_policies_in_flight.fetch_add(1, std::memory_order_seq_cst); }
  ~InFlight() { g_policies_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// ================================================================ foreign threads

// Whether this thread keeps an interpreter state between policy calls.
thread_local bool t_keeps_thread_state = false;

// Takes the interpreter on a thread it did not start. The thread keeps its
// interpreter state from one call to the next: the first attach makes it and
// keeps one extra hold on it, so later calls only attach and detach instead
// of making and destroying a thread state every time. The interpreter frees
// the state when it finalizes; no policy call comes after that.
class ForeignAttach {
 public:
  ForeignAttach() noexcept {
    if (!t_keeps_thread_state) {
      (void)PyGILState_Ensure();  // makes the state, attached
      (void)PyEval_SaveThread();  // detached again; the hold keeps the state
      t_keeps_thread_state = true;
    }
    state_ = PyGILState_Ensure();
  }
  ~ForeignAttach() {
    // Nothing may stay pending on a state that the next call attaches again.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyGILState_Release(state_);
  }
  ForeignAttach(const ForeignAttach&) = delete;
  ForeignAttach& operator=(const ForeignAttach&) = delete;

 private:
  PyGILState_STATE state_;
};

// ================================================================ one call of a policy

// Inside a catch block: the caught failure as an exception object, taken out
// of the interpreter. A fault becomes the panic exception, as the frame
// would make it.
Ref caught_exception() noexcept {
  restore_caught_exception(RoutineName{{}, "policy"});
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  if (!raised) {
    PyErr_SetString(PyExc_RuntimeError, "the policy call failed without an exception");
    raised = Ref::steal(PyErr_GetRaisedException());
  }
  return raised;
}

// "KeyError: 'x'": how a failure reads for native readers.
std::string describe_exception(PyObject* exception) {
  std::string text = "the policy failed";
  if (exception == nullptr) return text;
  Ref shown = Ref::steal(PyUnicode_FromFormat("%s: %S", Py_TYPE(exception)->tp_name, exception));
  if (auto described = utf8_or_nothing(shown.get())) text = std::move(*described);
  PyErr_Clear();  // a failure to describe it leaves the plain text
  return text;
}

// A recorded failure carrying the exception itself, which every read of
// `last_policy_error` gives back.
PolicyAnswer failed(Ref exception) {
  std::string text = describe_exception(exception.get());
  std::shared_ptr<void> detail(exception.release(),
                               [](void* p) { release_from_any_thread(static_cast<PyObject*>(p)); });
  return PolicyAnswer::fail(make_arc<PolicyFailure>(PolicyFailure{std::move(text), std::move(detail)}));
}

// The TypeError recorded for an answer that is neither None nor a tag,
// caused by the conversion's own error.
Ref bad_answer(PyObject* answer, Ref cause) {
  Ref shown = Ref::steal(PyObject_Repr(answer));
  if (!shown) {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    shown = raised ? Ref::steal(PyUnicode_FromFormat("an object whose repr raised %S", raised.get()))
                   : Ref::steal(PyUnicode_FromString("an object whose repr raised"));
    if (!shown) return Ref::steal(PyErr_GetRaisedException());
  }
  Ref text = Ref::steal(PyUnicode_FromFormat(
      "a policy answers a tag, an int from 0 to %lu, or None; it answered %U", kLargestTag, shown.get()));
  if (!text) return Ref::steal(PyErr_GetRaisedException());
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!error) return Ref::steal(PyErr_GetRaisedException());
  if (cause) {
    PyException_SetContext(error.get(), Py_NewRef(cause.get()));
    PyException_SetCause(error.get(), cause.release());  // steals
  }
  return error;
}

// What one call of the policy gave: its answer, or else what it raised.
struct Called {
  Ref answer;
  Ref raised;
};

// One call of the policy, with the interpreter held.
Called call_policy(PyObject* callable, const InstanceStats& snapshot, uint32_t tag) {
  try {
    Ref stats = Ref::steal(InstanceStatsClass::new_object(InstanceStats(snapshot)));
    Ref current = Ref::steal(made(PyLong_FromUnsignedLong(tag)));
    PyObject* args[] = {stats.get(), current.get()};
    Ref answer = Ref::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
    if (answer) return Called{std::move(answer), Ref()};
  } catch (...) {
    return Called{Ref(), caught_exception()};
  }
  return Called{Ref(), Ref::steal(PyErr_GetRaisedException())};
}

PolicyAnswer answer_of(Called called) {
  // Whatever the policy raised is recorded like any other failure, the
  // panic exception of native code it called included: the node thread goes
  // on with the other registrations.
  if (!called.answer) return failed(std::move(called.raised));
  PyObject* answer = called.answer.get();
  if (answer == Py_None) return PolicyAnswer::keep();
  Ref cause;
  try {
    return PolicyAnswer::move_to(Arg<uint32_t>::convert(answer));
  } catch (...) {
    cause = caught_exception();
  }
  return failed(bad_answer(answer, std::move(cause)));
}

// ================================================================ a policy that forked

// The status a SystemExit ends a program with, as the interpreter reckons
// it: a code of None is 0, an int is itself (-1 past a C long long), and
// anything else is printed on standard error and is 1.
int system_exit_status(PyObject* exit) {
  Ref code = Ref::steal(PyObject_GetAttrString(exit, "code"));
  if (!code) {
    PyErr_Clear();
    return 1;
  }
  if (code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) {
    const long long status = PyLong_AsLongLong(code.get());
    if (status == -1 && PyErr_Occurred()) PyErr_Clear();
    return static_cast<int>(status);
  }
  Ref err = Ref::borrow(PySys_GetObject("stderr"));
  if (!err || err.get() == Py_None || PyFile_WriteObject(code.get(), err.get(), Py_PRINT_RAW) != 0 ||
      PyFile_WriteString("\n", err.get()) != 0) {
    PyErr_Clear();
  }
  return 1;
}

void flush_stream(const char* name) {
  Ref stream = Ref::borrow(PySys_GetObject(name));
  if (!stream || stream.get() == Py_None) return;
  Ref done = Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
  if (!done) PyErr_Clear();
}

// The policy forked and this is the child, whose only thread is its copy of
// the node thread, now back from the call. It has no program of its own to
// go back to, and the interpreter cannot finalize a child made on one of its
// non-main threads; so it ends here, as the policy's code said: a SystemExit
// with its status, another exception printed as an uncaught one is and
// status 1, an answer status 0. Python's standard streams are flushed
// first; nothing else of the interpreter's exit runs.
[[noreturn]] void end_forked_child(Called called) noexcept {
  int status = 0;
  if (PyObject* raised = called.raised.get()) {
    if (PyErr_GivenExceptionMatches(raised, PyExc_SystemExit)) {
      status = system_exit_status(raised);
    } else {
      PyErr_DisplayException(raised);
      status = 1;
    }
  }
  flush_stream("stdout");
  flush_stream("stderr");
  platform::end_process_now(status);
}

class PythonPolicy final : public sidecar::SidecarPolicy {
 public:
  explicit PythonPolicy(PyObject* callable) noexcept : callable_(callable) {}

  PolicyAnswer decide(const InstanceStats& stats, uint32_t tag) override {
    InFlight in_flight;  // lowered last, after the interpreter is let go
    if (g_policies_stopped.load(std::memory_order_seq_cst)) return PolicyAnswer::keep();
    ForeignAttach attached;
    FrameScope frame;  // releases what other threads deferred while we hold the interpreter
    // The registration's handle owns the callable and closes this policy
    // before letting it go; a call that closes its own registration from
    // inside runs on, so it holds the callable itself.
    Ref held = Ref::borrow(callable_);
    const uint64_t forks = g_forks_made_by.load(std::memory_order_relaxed);
    Called called = call_policy(held.get(), stats, tag);
    if (g_forks_made_by.load(std::memory_order_relaxed) != forks) end_forked_child(std::move(called));
    return answer_of(std::move(called));
  }

 private:
  PyObject* callable_;  // borrowed from the registration's handle
};

}  // namespace

std::unique_ptr<sidecar::SidecarPolicy> python_policy(PyObject* callable) {
  return std::make_unique<PythonPolicy>(callable);
}

void stop_python_policies() {
  g_policies_stopped.store(true, std::memory_order_seq_cst);
  Unlocked unlocked;  // the calls under way need the interpreter to finish
  // A policy that never returns must not hold the exit: the calls under way
  // are waited for within the bound of a wait on another thread's work, and
  // then the interpreter exits without them (the node thread never touches
  // their registrations again, and hangs if it comes back into Python).
  Patience patience(nullptr);
  for (uint64_t in_flight = g_policies_in_flight.load(std::memory_order_seq_cst); in_flight != 0;) {
    if (!patience.pause()) {
      sidecar::Sidecar::abandon_running_policies();
      std::fprintf(stderr,
                   "quenzal: a sidecar policy call was still running %llu ms into the interpreter's exit; "
                   "the exit goes on without it\n",
                   static_cast<unsigned long long>(patience.bound_ns() / 1'000'000));
      return;
    }
    const uint64_t now = g_policies_in_flight.load(std::memory_order_seq_cst);
    if (now < in_flight) patience.progress();  // one came back: the next gets the whole bound
    in_flight = now;
  }
}

bool python_policies_stopped() noexcept { return g_policies_stopped.load(std::memory_order_seq_cst); }

void watch_interpreter_exit() {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true, std::memory_order_acq_rel)) return;
  // The interpreter keeps at most 32 such functions; without one the flag
  // stays clear, as it was before the module was imported.
  if (Py_AtExit(&note_interpreter_finalized) != 0) watching.store(false, std::memory_order_release);
}

void release_from_any_thread(PyObject* object) noexcept {
  if (object == nullptr || g_interpreter_finalized.load(std::memory_order_acquire)) return;
  release_reference(object);
}

}  // namespace qz::py
