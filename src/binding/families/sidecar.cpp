/*
 * Gives Python the process-wide sidecar: observing an object, reading what was drained from it,
 * and scanning, counting and capping. observe_object turns a callable into a native policy,
 * registers the object and puts the result in a RegistrationHandle, which also holds the Python
 * references the registration depends on. The Registration methods go through that handle, and
 * stats() moves a snapshot into an InstanceStats object whose getters read it without going back
 * to the sidecar. Waiting on a scan normally happens with the interpreter released, because the
 * scan may need it to call a policy. The tables at the end bind the functions to their Python
 * names.
 */
#include "binding/families/sidecar.h"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "binding/observe.h"
#include "binding/policies.h"
#include "sidecar/policy.h"
#include "sidecar/registration.h"
#include "sidecar/sidecar.h"

namespace qz::py {
namespace {

using sidecar::InstanceStats;
using sidecar::PolicyFailure;

// The `total_kinds` of InstanceStats.ratio_of: a sequence of kinds, each an
// int from 0 to 65535 like every other kind argument.
struct KindList {
  // Kept at 64 bits so that an entry too large for a kind is still visible to the check in
  // Arg<KindList>, and so that ratio_of can pass the list on as a span without copying it.
  U64List kinds;
};

}  // namespace

// The range check hangs on the argument's type: a function that takes a KindList gets it before
// its body runs, while a plain U64List parameter would let larger numbers through.
template <>
struct Arg<KindList> {
  static KindList convert(PyObject* o) {
    KindList list{extract_u64_list(o)};
    for (uint64_t kind : list.kinds) {
      // 65535 passes and 65536 raises OverflowError. One bad entry refuses the whole list, and an
      // empty list is accepted.
      if (kind > UINT16_MAX) throw overflow_error("number too large to fit in target type");
    }
    return list;
  }
};

// ================================================================ observe

PyObject* observe_object(PyObject* owner, sidecar::AdaptiveInstance& object, PolicyArg policy) {
  // Stays null when no policy is given, and the object is then registered without one.
  std::unique_ptr<sidecar::SidecarPolicy> box;
  if (policy.object != nullptr) {
    // Checked before anything is registered, so a policy of the wrong type leaves nothing to undo.
    if (!PyCallable_Check(policy.object)) {
      Ref name = Ref::steal(PyType_GetName(Py_TYPE(policy.object)));
      if (name) PyErr_Format(PyExc_TypeError, "a policy is a callable taking (stats, tag); got %U", name.get());
      throw ErrorAlreadySet{};  // the refusal, or the failure to read the type's name
    }
    box = python_policy(policy.object);
  }
  // The native registration exists from here on, before there is a Python object to own it. The
  // callable's wrapper moves into it, while the handle made below takes references of its own to
  // the object and the callable.
  auto registered = sidecar::Registration::observe(object, std::move(box));
  if (!registered) {
    const sidecar::ObserveRefusal& refusal = registered.error();
    // Reaching the cap depends on how many objects are registered at the moment, so the same call
    // may succeed later: that is a RuntimeError. Any other kind of refusal becomes a ValueError.
    if (refusal.kind == sidecar::ObserveRefusal::Kind::CapExceeded) throw runtime_error(refusal.message());
    throw value_error(refusal.message());
  }
  // Should the Registration object not be made, the handle's unwinding
  // closes the registration again.
  return RegistrationClass::new_object(
      RegistrationHandle(Ref::borrow(owner), Ref::borrow(policy.object), std::move(registered).value()));
}

// ================================================================ Registration

RegistrationHandle::RegistrationHandle(Ref object, Ref policy, std::unique_ptr<sidecar::Registration> native) noexcept
    : object_(std::move(object)), policy_(std::move(policy)), native_(std::move(native)) {}
// Has to be spelled out because declaring a destructor suppresses the implicit move. The source is
// left with a null native_, so its own destructor closes nothing and the registration keeps a
// single owner.
RegistrationHandle::RegistrationHandle(RegistrationHandle&&) noexcept = default;
// The body runs before the members are destroyed, so the registration is closed while object_ and
// policy_ still hold their references. A scan can therefore not be left using a callable that has
// just been freed.
RegistrationHandle::~RegistrationHandle() { close(); }

// Tells the cycle collector which Python objects this handle keeps alive. A reference left out
// here would look like one from outside the cycle, and the cycle would never be collected, so a
// new Python member has to be added both here and in clear().
void RegistrationHandle::visit(Visitor& visit) const noexcept {
  visit(object_.get());
  visit(policy_.get());
  // The last failure's exception, whose traceback may reach the policy's
  // closure. The node thread may replace the failure meanwhile, leaving this
  // copy the last holder: its release is deferred, never made here.
  DeferredReleases deferred;
  // Holding a copy keeps the failure alive while it is visited. It is declared after `deferred`
  // and so is destroyed before it, while the deferral is still in force. A moved-from handle has
  // no native_ and yields an empty Arc.
  Arc<PolicyFailure> failure = native_ ? native_->last_policy_error() : Arc<PolicyFailure>();
  // A failure without detail came from the native side and carries only text, so there is nothing
  // for the collector to see.
  if (failure && failure->detail) visit(static_cast<PyObject*>(failure->detail.get()));
}

// Breaks a cycle by emptying the handle. The references move into locals first and are dropped
// when the function returns, so whatever Python code their release sets off finds the members
// already empty. native_ itself stays, which lets a Registration still reachable at that point
// answer as a closed one.
void RegistrationHandle::clear() noexcept {
  close();  // no policy call uses the callable any more
  // Taken out and not merely read: the exception's traceback can be a link in the cycle, and would
  // keep it alive if the native registration went on holding it.
  Arc<PolicyFailure> failure = native_ ? native_->take_last_policy_error() : Arc<PolicyFailure>();
  Ref policy = std::move(policy_);
  Ref object = std::move(object_);
}

// Can be called repeatedly and from several places: close(), the end of a `with` block, the
// collector and the destructor all come here, and the calls after the first return at once.
void RegistrationHandle::close() noexcept {
  if (!native_ || native_->closed()) return;
  // Once policies are stopped (the interpreter is exiting) no scan needs the
  // interpreter, so the short wait keeps it.
  if (PyThreadState_GetUnchecked() == nullptr || python_policies_stopped()) {
    // This path also serves a thread with no thread state attached: it does not hold the
    // interpreter, so there is nothing to release.
    native_->close();
    return;
  }
  // The native close waits until no scan is inside the registration, and that scan may itself be
  // waiting for the interpreter to call its policy. Keeping the interpreter here would leave both
  // waiting on each other. Other Python threads can run during the wait.
  Unlocked unlocked;
  native_->close();
}

namespace {

// Turns a native error into a Python exception: ValueError for a closed registration, RuntimeError
// for anything else. Since it never returns, callers can use the result's value right after the
// check.
[[noreturn]] void refuse(const sidecar::RegistrationError& error) {
  if (error.kind == sidecar::RegistrationError::Kind::Closed) throw value_error(error.message());
  throw runtime_error(error.message());
}

// Neither the id nor the closed flag goes through refuse(), so both can still be read, and shown
// by repr, after the registration is closed.
uint32_t registration_id(RegistrationHandle& r) { return r.native().id(); }
bool registration_closed(RegistrationHandle& r) { return r.native().closed(); }

// The answer is the tag at the moment of the call. A scan's policy or the caller's own set_tag may
// move it straight afterwards, so code that branches on it more than once should keep the value it
// read.
uint32_t registration_tag(RegistrationHandle& r) {
  auto tag = r.native().tag();
  if (!tag) refuse(tag.error());
  return tag.value();
}

// Every successful call builds a separate object. To measure what happened between two scans, keep
// both snapshots and subtract their counters.
PyObject* registration_stats(RegistrationHandle& r) {
  auto stats = r.native().stats();
  if (!stats) refuse(stats.error());
  return InstanceStatsClass::new_object(std::move(stats).value());
}

uint64_t registration_policy_errors(RegistrationHandle& r) { return r.native().policy_errors(); }

// Each branch hands the caller a new reference. The local Arc keeps the failure alive until that
// reference is taken, even if a scan replaces the stored failure in the meantime.
PyObject* registration_last_policy_error(RegistrationHandle& r) {
  Arc<PolicyFailure> failure = r.native().last_policy_error();
  // Reached before the first failure, and also once clear() has taken the stored one away.
  if (!failure) return Py_NewRef(Py_None);
  // This is the stored exception object itself, so two reads with no new failure between them give
  // the same object.
  if (failure->detail) return Py_NewRef(static_cast<PyObject*>(failure->detail.get()));
  // A failure of the native side, which carries text only.
  Ref text = Ref::steal(made(PyUnicode_FromStringAndSize(failure->text.data(),
                                                         static_cast<Py_ssize_t>(failure->text.size()))));
  // Made afresh on each read, so unlike the branch above, two reads give two distinct RuntimeError
  // objects with the same text.
  return made(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
}

void registration_close(RegistrationHandle& r) { r.close(); }

// The exception details Python passes in are accepted and ignored: the registration closes the
// same way however the block ended.
bool registration_exit(RegistrationHandle& r, VarArgs) {
  r.close();
  return false;
}

// The policy callable and the observed object are the handle's own
// references: a policy whose closure reaches its own Registration makes a
// cycle, which the collector breaks by closing the registration first.
void visit_registration(RegistrationHandle& r, Visitor& visit) { r.visit(visit); }
void clear_registration(RegistrationHandle& r) { r.clear(); }
void close_registration(RegistrationHandle& r) { r.close(); }

// An open registration with id 3 prints as `<quenzal.Registration id=3>`, a closed one as
// `<quenzal.Registration id=3 closed>`.
std::string describe_registration(RegistrationHandle& r) {
  return "<quenzal.Registration id=" + std::to_string(r.native().id()) + (r.native().closed() ? " closed>" : ">");
}

// ================================================================ InstanceStats

uint64_t ops_observed(InstanceStats& s) { return s.ops_observed; }
uint64_t total_latency_ticks(InstanceStats& s) { return s.total_latency_ticks; }
uint64_t contention_ops(InstanceStats& s) { return s.contention_ops; }
uint64_t last_drain_us(InstanceStats& s) { return s.last_drain_us; }
uint64_t migrations_triggered(InstanceStats& s) { return s.migrations_triggered; }

// Copies the native array into a vector for the conversion to a Python list, so changing that list
// does not touch the snapshot.
std::vector<uint64_t> op_kind_counts(InstanceStats& s) {
  return std::vector<uint64_t>(std::begin(s.op_kind_counts), std::end(s.op_kind_counts));
}

// Copies every row at its full width, unfilled places included. A row reached by threads 12 and
// then 7 comes out as [12, 7, 0, 0], so callers must skip the zeros or go by the distinct count.
std::vector<std::vector<uint32_t>> distinct_threads(InstanceStats& s) {
  std::vector<std::vector<uint32_t>> rows;
  rows.reserve(sidecar::kKindRows);
  for (const auto& row : s.thread_ids) rows.emplace_back(std::begin(row), std::end(row));
  return rows;
}

// The length is given explicitly because a count of 0 is a zero byte, which would end a C string
// early. With two threads seen in row 1 and none elsewhere, the result is 8 bytes long and reads
// 0, 2, 0, 0, 0, 0, 0, 0. `sizeof` gives the full size only while the member is an array, not a
// pointer.
ByteString distinct_counts(InstanceStats& s) {
  return ByteString{std::string(reinterpret_cast<const char*>(s.distinct_counts), sizeof s.distinct_counts)};
}

uint64_t op_kind_total(InstanceStats& s) { return s.op_kind_total(); }

// With 30 observations in row 1 and 10 in row 2, ratio_of(1, [1, 2]) is 30 / 40 = 0.75. Repeating
// an entry weighs its row again: [1, 1, 2] gives 30 / 70, about 0.43. Kinds 7 and 9 share a row,
// so listing both counts that row twice. The span only borrows the list, which lives until the
// call returns.
double ratio_of(InstanceStats& s, uint16_t kind, KindList total_kinds) {
  return s.ratio_of(kind, std::span<const uint64_t>(total_kinds.kinds));
}

double contention_rate(InstanceStats& s) { return s.contention_rate(); }
uint64_t average_latency_ticks(InstanceStats& s) { return s.average_latency_ticks(); }
bool is_multi_thread_for(InstanceStats& s, uint16_t kind) { return s.is_multi_thread_for(kind); }
uint8_t distinct_threads_for(InstanceStats& s, uint16_t kind) { return s.distinct_threads_for(kind); }

std::string describe_stats(InstanceStats& s) {
  char rate[64];
  // One contended operation in three prints as 0.333, and a rate under 0.0005 prints as 0.000 even
  // though contention_ops is not zero. snprintf cuts off at the buffer's size and cannot write
  // past it.
  std::snprintf(rate, sizeof rate, "%.3f", s.contention_rate());
  return "<quenzal.InstanceStats ops_observed=" + std::to_string(s.ops_observed) + " contention_rate=" + rate +
         " migrations_triggered=" + std::to_string(s.migrations_triggered) + ">";
}

// Taken from the native constants, so the class attributes follow the row count if it changes. The
// docstrings below spell the numbers out and would have to be edited by hand.
uint64_t n_op_kinds() { return sidecar::kKindRows; }
uint64_t max_tracked_threads() { return sidecar::kTrackedThreadsPerKind; }

// ================================================================ Adaptive

using AdaptivePtr = std::unique_ptr<sidecar::Adaptive>;

// The Python object owns the native one through this pointer, which is why the functions below
// receive a reference to the pointer and go through it.
AdaptivePtr make_adaptive() { return sidecar::Adaptive::make(); }

// False is an answer and not an exception. The operation is not kept for another try, so the stats
// can show fewer operations than the caller performed. All four values are required here; the
// defaults Python callers see stand in the method's signature text.
bool adaptive_record(AdaptivePtr& a, uint16_t op_kind, uint64_t latency_ticks, bool contended, bool empty) {
  return a->record(op_kind, latency_ticks, contended, empty);
}

uint32_t adaptive_tag(AdaptivePtr& a) { return a->tag(); }
void adaptive_set_tag(AdaptivePtr& a, uint32_t tag) { a->set_tag(tag); }
std::string describe_adaptive(AdaptivePtr& a) { return "<quenzal.Adaptive tag=" + std::to_string(a->tag()) + ">"; }

// ================================================================ module functions

// The scan may be running a Python policy, which needs the interpreter.
void scan_now() {
  // Looked up while the interpreter is still held. The lambda below touches no Python object, and
  // must stay that way, since it runs without the interpreter.
  sidecar::Sidecar& sidecar = sidecar::Sidecar::global();
  without_interpreter([&] { sidecar.scan_now(); });
}

uint64_t instance_count() { return sidecar::Sidecar::global().instance_count(); }
uint64_t max_instances() { return sidecar::Sidecar::global().max_instances(); }
// With 10 objects registered, a cap of 4 removes none of them, but observe() raises RuntimeError
// until fewer than 4 are left.
void set_max_instances(uint64_t cap) { sidecar::Sidecar::global().set_max_instances(cap); }
uint64_t node_count() { return sidecar::Sidecar::global().node_count(); }

}  // namespace

// ================================================================ tables

PyMethodDef sidecar_scan_now_def = function<
    "sidecar_scan_now()\n--\n\n"
    "Has every node of the process's sidecar scan now, and waits for it, with\n"
    "the interpreter released since the scan may be running a Python policy.\n"
    "What was recorded before the call has been drained, and its policy asked,\n"
    "when it returns.",
    &scan_now>();

// CPython reads the part before the `--` line as the function's text signature, which help() and
// inspect.signature show. It has to keep to that layout and agree with the parameters the bound
// function takes.
PyMethodDef sidecar_instance_count_def = function<
    "sidecar_instance_count()\n--\n\n"
    "How many objects are registered with the process's sidecar now.",
    &instance_count>();

PyMethodDef sidecar_max_instances_def = function<
    "sidecar_max_instances()\n--\n\n"
    "The most objects the sidecar holds at once; observe() past it raises.",
    &max_instances>();

PyMethodDef sidecar_set_max_instances_def = function<
    "sidecar_set_max_instances(cap)\n--\n\n"
    "Raises or lowers that cap. Registrations already made stay.",
    &set_max_instances>();

PyMethodDef sidecar_node_count_def = function<
    "sidecar_node_count()\n--\n\n"
    "The sidecar's scan threads, one per NUMA node.",
    &node_count>();

// Once policies are stopped, RegistrationHandle::close takes its other path and waits without
// releasing the interpreter, so this has to run before the registrations are torn down at exit.
PyMethodDef stop_python_policies_def = function<
    "stop_python_policies()\n--\n\n"
    "Stops policy calls into Python as the interpreter begins to exit, and waits\n"
    "out the calls under way with the interpreter released so they can finish,\n"
    "for at most the bound of a wait on another thread's work (5 seconds unless\n"
    "QUENZAL_WAIT_BOUND_MS says otherwise); past it the exit goes on without\n"
    "them and says so on standard error. atexit runs it before the interpreter\n"
    "is finalizing, which is when a sidecar thread could no longer attach safely.",
    &stop_python_policies>();

// No constructor is listed, unlike for Adaptive: registration_stats makes these objects from
// native data. There is no gc entry either, since the getters expose only numbers and copies of
// arrays, with no Python reference that could form a cycle. The designated initializers here and
// in the records below must keep the order in which the fields are declared.
ClassRecord InstanceStatsClass::record = InstanceStatsClass::declare({
    .doc = "What the process's sidecar has drained from one registered object, as its\n"
           "last scan left it. Registration.stats() takes one, and a policy is handed\n"
           "one after every scan that drained something new. It never changes.\n\n"
           "Kinds 0 to 6 have rows of their own; every kind of 7 and above shares\n"
           "row 7.",
    .methods = {
        method<InstanceStatsClass, "op_kind_total($self)\n--\n\n"
                                   "The eight per-kind counts summed.", &op_kind_total>(),
        method<InstanceStatsClass, "ratio_of($self, kind, total_kinds)\n--\n\n"
                                   "The count of `kind`'s row over the sum of the rows of the kinds in\n"
                                   "`total_kinds` (a sequence of kinds; each entry adds its row once), as a\n"
                                   "float; 0.0 while that sum is 0. `kind` need not be in `total_kinds`.",
               &ratio_of>(),
        method<InstanceStatsClass, "contention_rate($self)\n--\n\n"
                                   "contention_ops / ops_observed as a float; 0.0 before any observation.",
               &contention_rate>(),
        method<InstanceStatsClass, "average_latency_ticks($self)\n--\n\n"
                                   "total_latency_ticks / ops_observed, rounded down; 0 before any\n"
                                   "observation.", &average_latency_ticks>(),
        method<InstanceStatsClass, "is_multi_thread_for($self, kind)\n--\n\n"
                                   "True when two or more distinct threads recorded `kind`'s row.",
               &is_multi_thread_for>(),
        method<InstanceStatsClass, "distinct_threads_for($self, kind)\n--\n\n"
                                   "How many distinct threads recorded `kind`'s row: 0 to 4, or 5 for more\n"
                                   "than four.", &distinct_threads_for>(),
    },
    .attributes = {
        getter<InstanceStatsClass, "ops_observed", &ops_observed>("Observations drained from the object's ring."),
        getter<InstanceStatsClass, "total_latency_ticks", &total_latency_ticks>(
            "The latencies those observations carried, summed."),
        getter<InstanceStatsClass, "contention_ops", &contention_ops>("Observations that reported contention."),
        getter<InstanceStatsClass, "op_kind_counts", &op_kind_counts>(
            "A list of 8 ints: observations per kind row."),
        getter<InstanceStatsClass, "last_drain_us", &last_drain_us>(
            "Microseconds from registration to the last scan that drained an observation."),
        getter<InstanceStatsClass, "migrations_triggered", &migrations_triggered>(
            "Scans whose policy answered a tag other than the current one."),
        getter<InstanceStatsClass, "per_op_kind_distinct_threads", &distinct_threads>(
            "A list of 8 lists of 4 ints: per kind row, the first producer thread\n"
            "numbers seen, in arrival order; 0 marks a place no thread has filled."),
        getter<InstanceStatsClass, "per_op_kind_distinct_count", &distinct_counts>(
            "8 bytes: per kind row, how many distinct producer threads were seen, up to\n"
            "MAX_TRACKED_THREADS_PER_KIND plus one."),
    },
    .slots = {repr<InstanceStatsClass, &describe_stats>()},
    .class_attributes = {
        class_attribute<"N_OP_KINDS", &n_op_kinds>(),
        class_attribute<"MAX_TRACKED_THREADS_PER_KIND", &max_tracked_threads>(),
    },
});

// The only record here with a gc entry, because the handle holds the observed object, the policy
// and possibly an exception. It lists no constructor: observe_object is where these objects are
// made, after the native registration has succeeded.
ClassRecord RegistrationClass::record = RegistrationClass::declare({
    .doc = "One object's registration with the process's sidecar, answered by\n"
           "observe(). It keeps the object alive; closing it, leaving its `with`\n"
           "block or dropping it unregisters the object, which can then be observed\n"
           "again.",
    .methods = {
        method<RegistrationClass, "stats($self)\n--\n\n"
                                  "A new InstanceStats holding what the sidecar has drained so far, as its\n"
                                  "last scan left it (quenzal.sidecar.scan_now() scans first). ValueError\n"
                                  "once the registration is closed.", &registration_stats>(),
        method<RegistrationClass, "close($self)\n--\n\n"
                                  "Unregisters the object, returning once no scan is inside the\n"
                                  "registration; a second call does nothing.", &registration_close>(),
        enter<RegistrationClass>(),
        method<RegistrationClass, "__exit__($self, *_args)\n--\n\n"
                                  "Closes the registration and answers False, so an exception raised in the\n"
                                  "block goes on.", &registration_exit>(),
    },
    .attributes = {
        getter<RegistrationClass, "id", &registration_id>("The sidecar's id for this registration."),
        getter<RegistrationClass, "closed", &registration_closed>(
            "Whether close() has run; True also for a forked child's copy, which\n"
            "answers as a closed registration does."),
        getter<RegistrationClass, "tag", &registration_tag>(
            "The object's strategy tag now, an int; ValueError once the registration\nis closed."),
        getter<RegistrationClass, "policy_errors", &registration_policy_errors>(
            "How many times the policy raised or answered something that is not a tag."),
        getter<RegistrationClass, "last_policy_error", &registration_last_policy_error>(
            "The policy's last failure as the exception itself, traceback included, or\n"
            "None before the first."),
    },
    .slots = {repr<RegistrationClass, &describe_registration>()},
    .gc = python_references<RegistrationClass, &visit_registration, &clear_registration, &close_registration>(),
});

// Needs no gc entry, as the object holds only a native pointer. The references that observing
// creates live in the Registration, which in turn keeps this object alive, so dropping the
// caller's last name for it does not free it while the Registration exists.
ClassRecord AdaptiveClass::record = AdaptiveClass::declare({
    .constructor = constructor<AdaptiveClass,
        "Adaptive()\n--\n\n"
        "An adaptive object of the caller's own: a strategy tag, and a ring the\n"
        "caller records its operations into. Observed with a policy, the process's\n"
        "sidecar drains the ring into stats after each scan and moves the tag to\n"
        "whatever the policy answers; the caller's code reads `tag` to choose how\n"
        "it works. It lives in this process, like the sidecar.",
        &make_adaptive>(),
    .methods = {
        method<AdaptiveClass, "record($self, op_kind, latency_ticks=0, contended=False, empty=False)\n--\n\n"
                              "Records one operation: `op_kind` from 0 to 65535 (kinds 1 to 6 are counted\n"
                              "apart, 7 and above share one count, 0 is unspecified), a latency in\n"
                              "whatever unit the policy reads, and whether it was contended or found\n"
                              "nothing. True when the ring took it; False before the object is\n"
                              "observed or while the ring is full.", &adaptive_record>(),
        method<AdaptiveClass, "set_tag($self, tag)\n--\n\n"
                              "Moves the tag from the caller's own code (an int from 0 to 4294967295).\n"
                              "A policy's next answer may move it again.", &adaptive_set_tag>(),
        observe_method<AdaptiveClass>(),
    },
    .attributes = {getter<AdaptiveClass, "tag", &adaptive_tag>("The strategy tag now, an int.")},
    .slots = {repr<AdaptiveClass, &describe_adaptive>()},
});

}  // namespace qz::py
