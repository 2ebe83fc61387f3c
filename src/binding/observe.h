// observe(policy=None): the method every observable class shares.
//
// A class whose handle can be observed adds the method to its table with one
// line:
//
//   .methods = {
//       ...
//       observe_method<HashMapClass>(),
//   },
//
// The handle is reached through the class's value, whichever of these it is:
//   - a structure handle with `sidecar::Observable& observable()` (the member
//     holding its strategy tag and observation block);
//   - a `sidecar::AdaptiveInstance` itself;
//   - a pointer-like holder of one (`std::unique_ptr<sidecar::Adaptive>`).
// A class whose docstring must name the object differently (the ring of a
// `Ring`) passes its own docstring as the second template argument.
//
// The call registers the handle with the process's sidecar (making the
// sidecar, and starting its node thread, on first use) and answers a new
// `Registration` holding a strong reference to the Python object, so that the
// handle outlives its registration.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "binding/class.h"
#include "binding/py.h"
#include "sidecar/adaptive.h"

namespace qz::py {

// The `policy` argument: any object, None (or leaving it out) read as no
// policy. Whether it is callable is checked by observe itself, so that its
// TypeError carries no conversion note.
struct PolicyArg {
  PyObject* object = nullptr;  // borrowed for the call; null for None
};

template <>
struct Arg<PolicyArg> {
  static PolicyArg convert(PyObject* o) { return PolicyArg{o == Py_None ? nullptr : o}; }
  static PolicyArg from_default(std::string_view) { return PolicyArg{}; }
};

// Registers `object`, the handle inside the Python object `owner`, with the
// process's sidecar and answers a new Registration. Refusals: TypeError for a
// policy that is not callable, ValueError while another call registers the
// object or a registration holds it, RuntimeError past the instance cap.
PyObject* observe_object(PyObject* owner, sidecar::AdaptiveInstance& object, PolicyArg policy);

template <class V>
sidecar::AdaptiveInstance& adaptive_instance_of(V& value) {
  if constexpr (requires {
                  { value.observable() } -> std::convertible_to<sidecar::AdaptiveInstance&>;
                }) {
    return value.observable();
  } else if constexpr (std::is_base_of_v<sidecar::AdaptiveInstance, V>) {
    return value;
  } else {
    return *value;
  }
}

namespace observe_detail {
template <class C>
PyObject* observe_routine(PyObject* self, PolicyArg policy) {
  return observe_object(self, adaptive_instance_of(C::value(self)), policy);
}
}  // namespace observe_detail

template <class C,
          FixedString Doc =
              "observe($self, policy=None)\n--\n\n"
              "Registers the object with the process's sidecar and answers a Registration:\n"
              "its id, the object's strategy tag, the statistics drained so far, the\n"
              "policy's failures, and close(). `policy` is None (the tag stays where it\n"
              "is) or a callable taking (stats, tag): after each scan that drained\n"
              "something new, the sidecar's thread calls it with an InstanceStats and the\n"
              "current tag, and it answers a new tag (an int from 0 to 4294967295) or None.\n"
              "An object has one registration at a time.">
PyMethodDef observe_method() {
  return method<C, Doc, &observe_detail::observe_routine<C>>();
}

}  // namespace qz::py
