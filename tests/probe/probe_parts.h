// Further files of the test-only probe module. A file under tests/probe/
// that reaches an engine with no Python class yet registers what it adds:
//
//   void add_my_engine(PyObject* module) { ...add functions and classes... }
//   const ProbePart my_engine_part{&add_my_engine};
//
// and the module's start-up calls every registered part after its own
// classes. Every .cpp file under tests/probe/ is built into the module.
#pragma once

#include "binding/py.h"

namespace qz::py {

using ProbePartAdder = void (*)(PyObject* module);

struct ProbePart {
  explicit ProbePart(ProbePartAdder adder);
};

// Runs every registered part's adder; throws as the adders do.
void add_probe_parts(PyObject* module);

// Adds each function of `defs` (ending with a zeroed entry) to the module.
void add_probe_functions(PyObject* module, PyMethodDef* defs);

}  // namespace qz::py
