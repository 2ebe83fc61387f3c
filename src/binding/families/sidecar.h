// The Python face of the process sidecar: `InstanceStats`, `Registration`,
// `Adaptive`, the sidecar module functions, and `stop_python_policies`,
// which the module's start-up registers with `atexit`.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "binding/py.h"
#include "sidecar/adaptive.h"
#include "sidecar/stats.h"

// Declared only: this header is included beside the structure families' own
// headers, and the registration's brings the swap cell's along with it.
namespace qz::sidecar {
class Registration;
}

namespace qz::py {

struct InstanceStatsClass : Class<InstanceStatsClass, sidecar::InstanceStats, Kind::Frozen> {
  static constexpr std::string_view kName = "InstanceStats";
  static ClassRecord record;
};

// What a Python `Registration` holds: the native registration, and strong
// references to the observed object and to the policy callable (null for
// none), which must outlive the registration: the native policy only
// borrows the callable. Dropping it closes the registration first, then lets
// the policy and the object go.
class RegistrationHandle {
 public:
  RegistrationHandle(Ref object, Ref policy, std::unique_ptr<sidecar::Registration> native) noexcept;
  RegistrationHandle(RegistrationHandle&&) noexcept;
  RegistrationHandle& operator=(RegistrationHandle&&) = delete;
  ~RegistrationHandle();

  sidecar::Registration& native() const noexcept { return *native_; }

  // Unregisters; returns once no scan is inside the registration. Waits with
  // the interpreter released (a node thread may be inside the object's
  // policy and need it), except once the interpreter is exiting, when no
  // policy runs any more. Needs the interpreter attached.
  void close() noexcept;

  // The cycle collector's view: the object and the callable. Clearing closes
  // the registration, then drops both; the handle stays usable (closed).
  void visit(Visitor& visit) const noexcept;
  void clear() noexcept;

 private:
  Ref object_;  // declared first: released after the registration has closed
  Ref policy_;
  std::unique_ptr<sidecar::Registration> native_;
};

struct RegistrationClass : Class<RegistrationClass, RegistrationHandle, Kind::Frozen> {
  static constexpr std::string_view kName = "Registration";
  static ClassRecord record;
};

struct AdaptiveClass : Class<AdaptiveClass, std::unique_ptr<sidecar::Adaptive>, Kind::Frozen> {
  static constexpr std::string_view kName = "Adaptive";
  static ClassRecord record;
};

// The module functions, added by the module's start-up in this order.
extern PyMethodDef sidecar_scan_now_def;
extern PyMethodDef sidecar_instance_count_def;
extern PyMethodDef sidecar_max_instances_def;
extern PyMethodDef sidecar_set_max_instances_def;
extern PyMethodDef sidecar_node_count_def;

// Registered with `atexit`, never added to the module.
extern PyMethodDef stop_python_policies_def;

}  // namespace qz::py
