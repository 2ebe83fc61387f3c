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

// A child of fork() has no node thread: a decision the parent's node thread
// was inside when the child was made never ends there, so its count must not
// hold up the child's exit.
void policies_forked_child() { g_policies_in_flight.store(0, std::memory_order_relaxed); }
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

// One call of the policy, with the interpreter held.
PolicyAnswer ask(PyObject* callable, const InstanceStats& snapshot, uint32_t tag) {
  Ref answer;
  try {
    Ref stats = Ref::steal(InstanceStatsClass::new_object(InstanceStats(snapshot)));
    Ref current = Ref::steal(made(PyLong_FromUnsignedLong(tag)));
    PyObject* args[] = {stats.get(), current.get()};
    answer = Ref::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
  } catch (...) {
    return failed(caught_exception());
  }
  // Whatever the policy raised is recorded like any other failure, the
  // panic exception of native code it called included: the node thread goes
  // on with the other registrations.
  if (!answer) return failed(Ref::steal(PyErr_GetRaisedException()));
  if (answer.get() == Py_None) return PolicyAnswer::keep();
  Ref cause;
  try {
    return PolicyAnswer::move_to(Arg<uint32_t>::convert(answer.get()));
  } catch (...) {
    cause = caught_exception();
  }
  return failed(bad_answer(answer.get(), std::move(cause)));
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
    return ask(held.get(), stats, tag);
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
