// Python policies: the interpreter machinery behind observe(policy=...).
//
// A policy given to observe() is called on the sidecar's node thread, which
// the interpreter did not start. This file attaches that thread, calls the
// policy, records what it answered or raised, and stops every such call as
// the interpreter exits. The sidecar family's binding file only declares
// tables; it reaches this machinery through the functions below.
#pragma once

#include <memory>

#include "binding/py.h"
#include "sidecar/policy.h"

namespace qz::py {

// A sidecar policy that calls `callable(stats, tag)` on the node thread. It
// borrows the callable: the caller keeps a strong reference until the
// registration holding the policy is closed (RegistrationHandle does), so
// the reference is the handle's own and the cycle collector sees it there.
// Each call holds a reference of its own for as long as it runs.
std::unique_ptr<sidecar::SidecarPolicy> python_policy(PyObject* callable);

// Stops policy calls into Python as the interpreter begins to exit, and
// waits out the calls under way with the interpreter released so they can
// finish, within the bound of a wait on another thread's work: past it the
// exit goes on without them (the sidecar abandons them) and a line on
// standard error says so. The module registers it with atexit, which runs
// it before the interpreter is finalizing. From then on the node thread
// learns that the interpreter is going from this module's own flag, never by
// reading the interpreter's state (which finalization writes without
// synchronisation).
void stop_python_policies();

// Whether stop_python_policies has run: no policy call is inside Python and
// none will enter.
bool python_policies_stopped() noexcept;

// Makes the module's flag that the interpreter has finalized (set by a
// low-level exit function of the interpreter, after which no reference may
// be released any more). Called by module start-up; once per process.
void watch_interpreter_exit();

// Gives back a reference this code owns, from whatever thread drops it: at
// once with the interpreter attached, else deferred until a thread next
// takes it. Once the interpreter has finalized it is left.
void release_from_any_thread(PyObject* object) noexcept;

}  // namespace qz::py
