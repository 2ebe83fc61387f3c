// The module's only entry point and the one step that fills its namespace.
//
// PyInit__quenzal answers the module definition for multi-phase loading; the
// interpreter then runs module_exec, which adds everything below in one
// fixed order: that order is the order of the module's __all__.
//
// Nothing else happens at import: no file is opened, no environment variable
// read, no thread started. Types and exception classes are process-wide and
// made once; the module keeps no state of its own, which is also why it does
// not support subinterpreters (a type object must not be shared across them).

#include "binding/class.h"
#include "binding/families/adaptive_queue.h"
#include "binding/families/arrays.h"
#include "binding/families/bloom.h"
#include "binding/families/broadcast.h"
#include "binding/families/btree.h"
#include "binding/families/capacity_ring.h"
#include "binding/families/cells.h"
#include "binding/families/channel.h"
#include "binding/families/clocks.h"
#include "binding/families/deque.h"
#include "binding/families/graph.h"
#include "binding/families/handles.h"
#include "binding/families/epochs.h"
#include "binding/families/hash_map.h"
#include "binding/families/holders.h"
#include "binding/families/laned_map.h"
#include "binding/families/leases.h"
#include "binding/families/lanes.h"
#include "binding/families/locale_ring.h"
#include "binding/families/lru.h"
#include "binding/families/qos.h"
#include "binding/families/regions.h"
#include "binding/families/reorder.h"
#include "binding/families/ring.h"
#include "binding/families/rings.h"
#include "binding/families/sens.h"
#include "binding/families/sensors.h"
#include "binding/families/sketches.h"
#include "binding/families/sidecar.h"
#include "binding/families/universal.h"
#include "binding/families/versioned_map.h"
#include "binding/families/waits.h"
#include "binding/frame.h"
#include "binding/policies.h"
#include "binding/py.h"

namespace qz::py {
namespace {

// ---------------------------------------------------------------- functions

constexpr const char kBoundaryNote[] =
    "a call from Python costs tens to hundreds of nanoseconds; the C ABI boundary underneath costs about 7";

std::string boundary_note() { return kBoundaryNote; }

PyMethodDef boundary_note_def = function<
    "boundary_note()\n--\n\n"
    "What this binding costs, reported by the binding itself so a caller\n"
    "can check the claim on its own machine rather than take the number in\n"
    "the documentation.",
    &boundary_note>();

// A function object bound to the module: its __self__ is the module and its
// __module__ the module's __name__.
Ref function_object(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) throw ErrorAlreadySet{};
  Ref f = Ref::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!f) throw ErrorAlreadySet{};
  return f;
}

// Adds a function under its own __name__.
void add_function(PyObject* module, PyMethodDef* def) {
  Ref f = function_object(module, def);
  Ref name = Ref::steal(PyObject_GetAttrString(f.get(), "__name__"));
  if (!name) throw ErrorAlreadySet{};
  Text text = to_text(name.get());
  add_to_module(module, std::string(text.utf8).c_str(), f.get());
}

// ---------------------------------------------------------------- the order

using Step = void (*)(PyObject* module);

template <class C>
void add(PyObject* module) {
  add_class(module, C::record);
}

template <PyMethodDef* Def>
void add_fn(PyObject* module) {
  add_function(module, Def);
}

void add_wrong_lane(PyObject* module) { add_to_module(module, "WrongLane", wrong_lane_type()); }
void add_lagged(PyObject* module) { add_to_module(module, "Lagged", lagged_type()); }
void add_contended(PyObject* module) { add_to_module(module, "Contended", contended_type()); }

void add_transports(PyObject* module) {
  // A new list at every run, so changing one module's list changes no other.
  Ref list = Ref::steal(made(PyList_New(0)));
  Ref sens = Ref::steal(made(PyUnicode_FromString("sens")));
  if (PyList_Append(list.get(), sens.get()) < 0) fault_from_interpreter_error("could not fill `transports`");
  add_to_module(module, "transports", list.get());
}

// The module's claim, whatever interpreter imports it.
void add_free_threaded(PyObject* module) { add_to_module(module, "free_threaded", Py_True); }

// atexit keeps its own reference to the function; the module holds none.
// The interpreter's own last exit function marks it finalized for the
// threads that drop references later.
void register_stop_python_policies(PyObject* module) {
  watch_interpreter_exit();
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) throw ErrorAlreadySet{};
  Ref f = function_object(module, &stop_python_policies_def);
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", f.get()));
  if (!done) throw ErrorAlreadySet{};
}

void add_doc(PyObject* module) {
  Ref doc = Ref::steal(made(PyUnicode_FromString(
      "Quenzal: shared memory between processes, bound to the native code directly.")));
  add_to_module(module, "__doc__", doc.get());
}

// Every name the module adds, in the order of adding, one to a line. A class
// or function that is not built yet has its place marked with a comment:
// when it lands, its line replaces the comment, here and nowhere else.
constexpr Step kSteps[] = {
    // 1. The first classes.
    add<AtomicClass>,
    add<RegionClass>,
    add<SpscRingClass>,
    add<BroadcastRingClass>,
    add<MpscProducerClass>,
    add<MpscConsumerClass>,

    // 2. Classes 7 to 63.
    add<MpmcProducerClass>,
    add<MpmcConsumerClass>,
    add<CellClass>,
    add<VecClass>,
    add<HashMapClass>,
    add<SlabClass>,
    add<BTreeMapClass>,
    add<ArenaClass>,
    add<LinkedListClass>,
    add<RWLockClass>,
    add<HoldClass>,
    add<SemaphoreClass>,
    add<PermitHoldClass>,
    add<FrameRegionClass>,
    add<LamportProducerClass>,
    add<LamportConsumerClass>,
    add<PubSubClass>,
    add<SubscriberClass>,
    add<StackClass>,
    add<DequeClass>,
    add<RingClass>,
    add<BloomFilterClass>,
    add<HistogramClass>,
    add<RateLimiterClass>,
    add<HyperLogLogClass>,
    add<CountMinSketchClass>,
    add<BitVecClass>,
    add<LazyValueClass>,
    add<FenceClockClass>,
    add<CondvarClass>,
    add<HeartbeatClass>,
    add<EpochBarrierClass>,
    add<LeaderElectionClass>,
    add<HolderTableClass>,
    add<SharedArcClass>,
    add<NotifierSetClass>,
    add<NotifierClass>,
    add<LruCacheClass>,
    add<EpochsClass>,
    add<CapacityRingClass>,
    add<LocaleRingClass>,
    add<OrderedReceiverClass>,
    add<ReorderWindowClass>,
    add<OwnerLeaseClass>,
    add<LeaseHoldClass>,
    add<ReservoirClass>,
    add<BlockedBloomFilterClass>,
    add<HandleTableClass>,
    add<TimePointTileClass>,
    add<VersionChainClass>,
    add<VersionedSlabClass>,
    add<SlabPinClass>,
    add<VersionedMapClass>,
    add<MapPinClass>,
    add<LanedMapClass>,
    add<LaneClaimClass>,
    add<LanedPinClass>,

    // 3. The laned map's exception.
    add_wrong_lane,

    // 4. Classes 64 to 90.
    add<TopologyMapClass>,
    add<GraphClass>,
    add<UniversalClass>,
    add<TowerClass>,
    add<QosPolicyClass>,
    add<QosSnapshotClass>,
    add<ChannelClass>,
    add<KvMapClass>,
    add<WorkQueueClass>,
    add<AdaptiveQueueClass>,
    add<TinyBloomClass>,
    add<FineBloomClass>,
    add<ClockClass>,
    add<CausalClockClass>,
    add<LossKindClass>,
    add<LossBurstsClass>,
    add<TimingClass>,
    add<RoundTripShapeClass>,
    add<PeriodicityClass>,
    add<CapacityClass>,
    add<ForecastClass>,
    add<PathChangesClass>,
    add<SensSenderClass>,
    add<SensReceiverClass>,
    add<InstanceStatsClass>,
    add<RegistrationClass>,
    add<AdaptiveClass>,

    // 5. The sidecar functions.
    add_fn<&sidecar_scan_now_def>,
    add_fn<&sidecar_instance_count_def>,
    add_fn<&sidecar_max_instances_def>,
    add_fn<&sidecar_set_max_instances_def>,
    add_fn<&sidecar_node_count_def>,

    // 6. stop_python_policies, registered with atexit and not added to the
    //    module.
    register_stop_python_policies,

    // 7, 8. The attributes.
    add_transports,
    add_free_threaded,

    // 9. The exceptions of the publish/subscribe ring and the leases.
    add_lagged,
    add_contended,

    // 10. The pair, pool and grid functions, then boundary_note.
    add_fn<&lamport_pair_def>,
    add_fn<&lamport_pair_open_def>,
    add_fn<&mpsc_pool_def>,
    add_fn<&mpsc_pool_open_def>,
    add_fn<&mpmc_grid_def>,
    add_fn<&mpmc_grid_open_def>,
    add_fn<&boundary_note_def>,

    // 11. The one-line docstring, replacing the definition's, last.
    add_doc,
};

int module_exec(PyObject* module) noexcept {
  return guarded<int>(-1, [&] {
    if (!PyModule_Check(module)) refuse_type(module, "module");
    for (Step step : kSteps) step(module);
    return 0;
  });
}

// ---------------------------------------------------------------- definition

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // Types are process-wide: a second interpreter must not share them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quenzal",
    "The native half of quenzal.\n\n"
    "This module does not need the interpreter's global lock: every call into it is safe with "
    "several threads inside it at once. That covers every call that releases the interpreter, "
    "both kinds of lock hold, the semaphore's permits, a shared ring, a pinned scan running "
    "beside writers, and a buffer view held across other threads' work.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qz::py

PyMODINIT_FUNC PyInit__quenzal(void) { return PyModuleDef_Init(&qz::py::module_def); }
