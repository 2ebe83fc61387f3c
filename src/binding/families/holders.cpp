/*
 * Lets Python use four things that processes share through files: a table of slots with payloads,
 * a table of heartbeats, a barrier and a byte value with counted holders. The constructors create
 * the file or attach to it, the open functions only attach, and both do so with the interpreter
 * released and turn a failure into an OSError. The barrier builds on the heartbeats: it is given
 * shared ownership of a heartbeat table, from which its live peers are counted. Short calls go
 * straight to the engine, while those that may wait take an InterpreterGate. The four ClassRecord
 * tables at the end bind the functions to Python names.
 */
#include "binding/families/holders.h"

#include <cmath>
#include <optional>
#include <string>

#include "binding/contexts.h"
#include "binding/families/transport.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"
#include "platform/region_files.h"

namespace qz::py {
namespace {

using holders::EpochBarrier;
using holders::Heartbeat;
using holders::HeartbeatReading;
using holders::HolderTable;
using holders::SharedArc;

// The contexts come in pairs: a constructor fails under "opening" and the matching open function
// under "attaching", so the message shows which of the two was called.
constexpr ErrorContext kOpeningTheHolderTable = opening("holder table");
constexpr ErrorContext kAttachingToTheHolderTable = attaching("holder table");
constexpr ErrorContext kOpeningTheHeartbeatTable = opening("heartbeat table");
constexpr ErrorContext kAttachingToTheHeartbeatTable = attaching("heartbeat table");
constexpr ErrorContext kOpeningTheBarrier = opening("barrier");
constexpr ErrorContext kAttachingToTheBarrier = attaching("barrier");
constexpr ErrorContext kOpeningTheSharedValue = opening("shared value");
constexpr ErrorContext kAttachingToTheSharedValue = attaching("shared value");
constexpr ErrorContext kUnregistering{"unregistering"};
constexpr ErrorContext kWaitingAtTheBarrier{"waiting at the barrier"};

// ================================================================ HolderTable

HolderTable make_table(PyObject* path, uint64_t capacity) {
  // Checked before the path is converted, so a call with both a bad capacity and a bad path
  // reports the capacity.
  raise_refusal(HolderTable::refuse_capacity(capacity));
  const std::string p = transport_path(path);
  return value_or_os_error(without_interpreter([&] { return HolderTable::create_or_attach(p, capacity); }),
                           kOpeningTheHolderTable);
}

// A static method has to build its Python object itself, through new_object, whereas make_table
// returns the bare HolderTable for the constructor to place.
PyObject* open_table(PyObject* path, uint64_t capacity) {
  const std::string p = transport_path(path);
  return HolderTableClass::new_object(
      value_or_os_error(without_interpreter([&] { return HolderTable::open(p, capacity); }), kAttachingToTheHolderTable));
}

// A reserved payload raises before a slot is looked for, so a refused claim takes nothing. An
// empty optional means that no slot could be had, which is not an error.
std::optional<uint64_t> claim(HolderTable& t, uint64_t payload) {
  raise_refusal(HolderTable::refuse_payload(payload));
  return t.claim(payload);
}

// The first half of a claim done in two steps: until publish is called for the slot, payload
// answers None for it although it counts as held.
std::optional<uint64_t> reserve(HolderTable& t) { return t.reserve(); }
// A bad slot or payload is reported by the table itself here, and value_or_raise turns that answer
// into the exception; there is no separate refusal beforehand as in claim.
void publish(HolderTable& t, uint64_t slot, uint64_t payload) { value_or_raise(t.publish(slot, payload)); }
std::optional<uint64_t> payload(HolderTable& t, uint64_t slot) { return value_or_raise(t.payload(slot)); }
void release(HolderTable& t, uint64_t slot) { value_or_raise(t.release(slot)); }
uint64_t live(HolderTable& t) { return t.live(); }
uint64_t table_capacity(HolderTable& t) { return t.capacity(); }
// The two numbers are read one after the other, and the held count may already have changed when
// the text is seen.
std::string describe_table(HolderTable& t) {
  return "<quenzal.HolderTable " + std::to_string(t.live()) + " of " + std::to_string(t.capacity()) + " held>";
}

// ================================================================ Heartbeat

HeartbeatValue heartbeat_value(Heartbeat&& table) { return HeartbeatValue{std::make_shared<Heartbeat>(std::move(table))}; }

// The table is wrapped in a shared_ptr by heartbeat_value because barriers take a share in it:
// make_barrier and open_barrier copy the pointer, so the table can outlive the Python object it
// came from.
HeartbeatValue make_heartbeat(PyObject* path, uint64_t capacity) {
  raise_refusal(Heartbeat::refuse_capacity(capacity));
  const std::string p = transport_path(path);
  return heartbeat_value(value_or_os_error(
      without_interpreter([&] { return Heartbeat::create_or_attach(p, capacity); }), kOpeningTheHeartbeatTable));
}

PyObject* open_heartbeat(PyObject* path, uint64_t capacity) {
  const std::string p = transport_path(path);
  return HeartbeatClass::new_object(heartbeat_value(value_or_os_error(
      without_interpreter([&] { return Heartbeat::open(p, capacity); }), kAttachingToTheHeartbeatTable)));
}

// beat, unregister and snapshot all reach the table through here, so that a slot out of range is
// refused before it is used as an index. The reference is borrowed from h and must not be kept
// beyond the call.
Heartbeat& table_of(HeartbeatValue& h, uint64_t slot) {
  raise_refusal(h.table->refuse_slot(slot));
  return *h.table;
}

uint64_t register_pid(HeartbeatValue& h, std::optional<uint32_t> pid) {
  // Only None stands for this process. An explicit 0 is a value like any other and goes on to
  // refuse_pid, which judges the process's own id as well.
  const uint32_t who = pid.value_or(static_cast<uint32_t>(platform::own_process_id()));
  raise_refusal(Heartbeat::refuse_pid(who));
  return value_or_os_error(h.table->register_pid(who), ctx::kRegistering);
}

void beat(HeartbeatValue& h, uint64_t slot) { table_of(h, slot).beat(slot); }

void unregister(HeartbeatValue& h, uint64_t slot) {
  // The slot is checked before the gate exists, so a refusal is raised with the interpreter held.
  Heartbeat& table = table_of(h, slot);
  InterpreterGate gate;
  value_or_os_error(table.unregister(slot, &gate), kUnregistering);
}

// A dict with the keys in the table's order.
Ref reading_dict(const HeartbeatReading& r) {
  Ref d = Ref::steal(made(PyDict_New()));
  // PyDict_SetItemString takes its own reference to the value, so v must drop the one it holds or
  // each snapshot would leak four integers. If a step throws, the Ref in d releases the
  // half-filled dict.
  auto put = [&](const char* key, uint64_t value) {
    Ref v = Ref::steal(to_python(value));
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) fault_from_interpreter_error("could not fill a snapshot");
  };
  // Python dicts keep insertion order, so the order of these calls is the order in which a caller
  // sees the keys.
  put("pid", r.pid);
  put("last_seen_epoch", r.last_seen_epoch);
  put("in_flight", r.in_flight);
  put("role", r.role);
  return d;
}

PyObject* snapshot(HeartbeatValue& h, uint64_t slot) {
  Heartbeat& table = table_of(h, slot);
  std::optional<HeartbeatReading> r;
  {
    // The gate lives only in this block, so it is gone before None or the dict is made. The
    // reading is copied into r as a whole, and the dict's four numbers therefore belong together.
    InterpreterGate gate;
    r = table.snapshot(slot, &gate);
  }
  if (!r) return Py_NewRef(Py_None);
  return reading_dict(*r).release();
}

uint64_t tick(HeartbeatValue& h) { return h.table->tick_global_epoch(); }
uint64_t heartbeat_capacity(HeartbeatValue& h) { return h.table->capacity(); }
uint64_t global_epoch(HeartbeatValue& h) { return h.table->global_epoch(); }
// Calls the table without a gate, as tick and the two getters do.
std::string describe_heartbeat(HeartbeatValue& h) {
  return "<quenzal.Heartbeat capacity=" + std::to_string(h.table->capacity()) +
         " epoch=" + std::to_string(h.table->global_epoch()) + ">";
}

// ================================================================ EpochBarrier

using HeartbeatArg = InstanceOf<HeartbeatClass>;

// Both ways to get a barrier come through here, so the barrier's own rule for paths is applied in
// addition to the general conversion, and before any file is touched.
std::string barrier_path(PyObject* path) {
  std::string p = transport_path(path);
  raise_refusal(EpochBarrier::refuse_path(p));
  return p;
}

EpochBarrier make_barrier(PyObject* path, HeartbeatArg heartbeat, uint64_t grace_epochs) {
  const std::string p = barrier_path(path);
  // The pointer is copied out of the Python object while the interpreter is held, since the lambda
  // runs without it. The lambda runs once, so it may move the copy into the barrier. The const
  // gives the barrier a view of the table that cannot beat or register.
  std::shared_ptr<const Heartbeat> table = heartbeat.value().table;
  return value_or_os_error(
      without_interpreter([&] { return EpochBarrier::create_or_attach(p, std::move(table), grace_epochs); }),
      kOpeningTheBarrier);
}

PyObject* open_barrier(PyObject* path, HeartbeatArg heartbeat, uint64_t grace_epochs) {
  const std::string p = barrier_path(path);
  std::shared_ptr<const Heartbeat> table = heartbeat.value().table;
  return EpochBarrierClass::new_object(value_or_os_error(
      without_interpreter([&] { return EpochBarrier::open(p, std::move(table), grace_epochs); }),
      kAttachingToTheBarrier));
}

bool wait(EpochBarrier& b, uint32_t epoch, std::optional<double> timeout, std::optional<uint32_t> quorum) {
  // Written as a negated comparison so that NaN is refused along with 0 and negative numbers: NaN
  // > 0 is false, whereas a test for <= 0 would let it through. None skips the check and sets no
  // time limit.
  if (timeout && !(*timeout > 0)) throw value_error("the timeout must be positive");
  const auto deadline = deadline_of(timeout);
  InterpreterGate gate;
  // Called by hand rather than left to the engine, so other Python threads can run from the moment
  // of arrival. One of them may be the thread that brings the arrival which opens the barrier.
  gate.before_sleep();  // the whole wait runs without the interpreter
  // Works through the gate, so it is declared after it and destroyed before it. The wait is given
  // it so that a signal handler that raises can end the wait early.
  SignalCheck signals(gate);
  auto ended = b.wait(epoch, deadline, quorum, &signals);
  // Must come before the two lines that follow, since raising the handler's exception or an
  // OSError needs the interpreter.
  gate.retake();
  // A handler that raised as another process opened the barrier with this
  // wait's arrival: the wait answers Opened, and the exception is raised
  // all the same (the arrival counted in the opening).
  signals.raise_if_interrupted();
  // An engine error raises, Opened answers True, and any other ending answers False. A pending
  // exception from a signal handler has already been raised by now, so False is not how an
  // interrupted wait shows itself.
  return value_or_os_error(std::move(ended), kWaitingAtTheBarrier) == EpochBarrier::Ended::Opened;
}

// Both numbers come from one reading of the barrier, so the count belongs to the epoch beside it.
std::pair<uint64_t, uint64_t> barrier_snapshot(EpochBarrier& b) {
  const auto [epoch, arrived] = b.snapshot();
  return {epoch, arrived};
}
// This getter and arrived each take a snapshot of their own. Read one after the other, they may
// straddle an opening and pair the old epoch with the new count; code that needs both should call
// snapshot.
uint64_t current_epoch(EpochBarrier& b) { return b.snapshot().first; }
uint64_t arrived(EpochBarrier& b) { return b.snapshot().second; }
uint64_t live_peers(EpochBarrier& b) { return b.live_peers(); }
std::string describe_barrier(EpochBarrier& b) {
  // Epoch and arrivals are read together, but the live peers are counted afterwards, so the three
  // numbers need not describe the same moment.
  const auto [epoch, arrived] = b.snapshot();
  return "<quenzal.EpochBarrier epoch=" + std::to_string(epoch) + " arrived=" + std::to_string(arrived) +
         " live=" + std::to_string(b.live_peers()) + ">";
}

// ================================================================ SharedArc

SharedArc make_arc(PyObject* path, Bytes value, uint64_t max_holders, bool keep_on_last) {
  // The holder limit is refused before the path is converted or a file is made. The value's bytes
  // matter only if this call creates the file; when it attaches, only their length counts.
  raise_refusal(SharedArc::refuse_max_holders(max_holders));
  const std::string p = transport_path(path);
  return value_or_os_error(without_interpreter([&] {
                             return SharedArc::create_or_attach(p, value.data, value.size, max_holders, keep_on_last);
                           }),
                           kOpeningTheSharedValue);
}

// Takes a length where make_arc takes a value, because attaching never writes the content and
// needs only the size to expect.
PyObject* open_arc(PyObject* path, uint64_t value_bytes, uint64_t max_holders, bool keep_on_last) {
  raise_refusal(SharedArc::refuse_max_holders(max_holders));
  const std::string p = transport_path(path);
  return SharedArcClass::new_object(value_or_os_error(
      without_interpreter([&] { return SharedArc::open(p, value_bytes, max_holders, keep_on_last); }),
      kAttachingToTheSharedValue));
}

PyObject* read_range(SharedArc& a, uint64_t offset, uint64_t length) {
  // The range is checked before anything is made for it.
  if (!a.in_value(offset, length)) throw to_os_error(ctx::kReading, SharedArcError(SharedArcError::LayoutMismatch));
  // The bytes object is made while the interpreter is held and then filled in place without it.
  // That is allowed because no other code has a reference to it until release hands it out. If the
  // read fails, the Ref frees it.
  Ref out = new_bytes(length);
  InterpreterGate gate;
  value_or_os_error(a.read_at(offset, bytes_data(out), length, &gate), ctx::kReading);
  gate.retake();
  return out.release();
}

// The whole value is just the range from 0 to its size, so it goes through the same check and gate
// as read_at.
PyObject* get(SharedArc& a) { return read_range(a, 0, a.value_size()); }

// Nothing has to be allocated here, so unlike read_range this leaves the range to the engine. With
// a value of 10 bytes, writing 4 at offset 8 would end at 12 and raises without changing anything.
void write_at(SharedArc& a, uint64_t offset, Bytes value) {
  InterpreterGate gate;
  value_or_os_error(a.write_at(offset, value.data, value.size, &gate), ctx::kWriting);
}

uint64_t holders_of(SharedArc& a) { return a.holders(); }
uint64_t value_size(SharedArc& a) { return a.value_size(); }
std::string describe_arc(SharedArc& a) {
  return "<quenzal.SharedArc " + std::to_string(a.value_size()) + " bytes, " + std::to_string(a.holders()) +
         " holders>";
}

}  // namespace

// ================================================================ tables

ClassRecord HolderTableClass::record = HolderTableClass::declare({
    .constructor = constructor<HolderTableClass,
        "HolderTable(path, capacity)\n--\n\n"
        "A fixed number of slots in a file, each carrying a 64-bit payload, that any\n"
        "process naming the same path can take and give back by index. The table is\n"
        "made if no process has made it. A slot records its taker's process id; when\n"
        "every slot is taken, the slots of processes that have died are freed once\n"
        "and looked at again. Payloads 0 and 2**64 - 1 are reserved.",
        &make_table>(),
    .methods = {
        method<HolderTableClass, "claim($self, payload)\n--\n\n"
                                 "Takes a free slot and publishes `payload` in it; answers the slot index,\n"
                                 "or None when every slot is held.", &claim>(),
        method<HolderTableClass, "reserve($self)\n--\n\n"
                                 "Takes a free slot with nothing published yet; answers its index, or None.",
               &reserve>(),
        method<HolderTableClass, "publish($self, slot, payload)\n--\n\n"
                                 "Puts `payload` in a held slot, replacing what it held.", &publish>(),
        method<HolderTableClass, "payload($self, slot)\n--\n\n"
                                 "The slot's payload; None while it is free or has nothing published.",
               &payload>(),
        method<HolderTableClass, "release($self, slot)\n--\n\n"
                                 "Gives the slot back; any process may give back any slot.", &release>(),
        static_method<HolderTableClass, "open(path, capacity)\n--\n\n"
                                        "Attaches to an existing table made with `capacity` slots.", &open_table>(),
    },
    .attributes = {
        getter<HolderTableClass, "live", &live>("How many slots are held now, a dead holder's included until it is freed."),
        getter<HolderTableClass, "capacity", &table_capacity>("The number of slots."),
    },
    .slots = {repr<HolderTableClass, &describe_table>()},
});

// The Python name register is bound to register_pid, since register is a reserved word in C++ and
// cannot name a function.
ClassRecord HeartbeatClass::record = HeartbeatClass::declare({
    .constructor = constructor<HeartbeatClass,
        "Heartbeat(path, capacity)\n--\n\n"
        "A table of heartbeat slots in a file shared by every process that names the\n"
        "same path. A process registers into a slot and beats it; a beat stamps the\n"
        "slot with the table's global epoch, which a watchdog steps with\n"
        "tick_global_epoch(). Readers judge liveness by how far a stamp lags.",
        &make_heartbeat>(),
    .methods = {
        method<HeartbeatClass, "register($self, pid=None)\n--\n\n"
                               "Takes the lowest free slot for `pid` (None: this process) and answers\n"
                               "its index. When every slot is held, the slots of processes that have\n"
                               "died are freed once; a table still full raises OSError.", &register_pid>(),
        method<HeartbeatClass, "beat($self, slot)\n--\n\n"
                               "Stamps the slot with the global epoch.", &beat>(),
        method<HeartbeatClass, "unregister($self, slot)\n--\n\n"
                               "Frees the slot for another process.", &unregister>(),
        method<HeartbeatClass, "snapshot($self, slot)\n--\n\n"
                               "None for a free slot, else a dict of its pid, last_seen_epoch, in_flight\n"
                               "and role, read together.", &snapshot>(),
        method<HeartbeatClass, "tick_global_epoch($self)\n--\n\n"
                               "Steps the global epoch by one and answers the new value.", &tick>(),
        static_method<HeartbeatClass, "open(path, capacity)\n--\n\n"
                                      "Attaches to an existing table made with `capacity` slots.",
                      &open_heartbeat>(),
        observe_method<HeartbeatClass>(),
    },
    .attributes = {
        getter<HeartbeatClass, "capacity", &heartbeat_capacity>("The number of slots."),
        getter<HeartbeatClass, "global_epoch", &global_epoch>("The table's global epoch now."),
    },
    .slots = {repr<HeartbeatClass, &describe_heartbeat>()},
});

// The grace sets how stale a stamp may be: at global epoch 10 with a grace of 3, a slot stamped 8
// can count as a live peer and one stamped 4 cannot. Without a quorum, a barrier thus depends on
// its participants beating while a watchdog ticks the epoch.
ClassRecord EpochBarrierClass::record = EpochBarrierClass::declare({
    .constructor = constructor<EpochBarrierClass,
        "EpochBarrier(path, heartbeat, grace_epochs=3)\n--\n\n"
        "A barrier between processes, reusable through numbered epochs: participants\n"
        "arrive at an epoch and wait until enough have arrived, then the barrier\n"
        "opens and moves to the next epoch (2**32 - 1 is followed by 0). Enough is a\n"
        "quorum, or the live peers of `heartbeat`: registered slots stamped within\n"
        "`grace_epochs` of its global epoch whose processes still run. The state\n"
        "lives in the file at `path` + '.state.bin'.",
        &make_barrier>(),
    .methods = {
        method<EpochBarrierClass, "wait($self, epoch, timeout=None, quorum=None)\n--\n\n"
                                  "Arrives at `epoch` and waits for it to open: True when it opened, False\n"
                                  "when `timeout` seconds passed first. A wait that ends unopened takes\n"
                                  "its arrival back. Other threads run meanwhile; Ctrl-C (a signal handler\n"
                                  "that raises) ends the wait with its exception, the arrival taken back\n"
                                  "unless the barrier opened with it just then.",
               &wait>(),
        method<EpochBarrierClass, "snapshot($self)\n--\n\n"
                                  "(epoch, arrived), read together.", &barrier_snapshot>(),
        static_method<EpochBarrierClass, "open(path, heartbeat, grace_epochs=3)\n--\n\n"
                                         "Attaches to an existing barrier.", &open_barrier>(),
        observe_method<EpochBarrierClass>(),
    },
    .attributes = {
        getter<EpochBarrierClass, "current_epoch", &current_epoch>("The epoch the barrier is at."),
        getter<EpochBarrierClass, "arrived", &arrived>("How many have arrived at the current epoch."),
        getter<EpochBarrierClass, "live_peers", &live_peers>("The live peers of the heartbeat table now."),
    },
    .slots = {repr<EpochBarrierClass, &describe_barrier>()},
});

// Each object is a holder of its own, so two objects on one path in the same process take two of
// the max_holders slots.
ClassRecord SharedArcClass::record = SharedArcClass::declare({
    .constructor = constructor<SharedArcClass,
        "SharedArc(path, value, max_holders=16, keep_on_last=False)\n--\n\n"
        "A fixed-size byte value in a file, held by every object on the path. The\n"
        "file is made with `value` if no process has made it; otherwise `value`\n"
        "serves only for its length. When the last holder is deallocated the file\n"
        "is removed, unless that holder asked to keep it. A holder that dies never\n"
        "keeps the file, and its slot is freed when the slots run out.",
        &make_arc>(),
    .methods = {
        method<SharedArcClass, "get($self)\n--\n\n"
                               "The whole value.", &get>(),
        method<SharedArcClass, "read_at($self, offset, length)\n--\n\n"
                               "`length` bytes of the value from `offset`.", &read_range>(),
        method<SharedArcClass, "write_at($self, offset, value)\n--\n\n"
                               "Overwrites len(value) bytes of the value from `offset`; a range past the\n"
                               "end is refused whole. Writers take turns, and readers see whole writes.",
               &write_at>(),
        static_method<SharedArcClass, "open(path, value_bytes, max_holders=16, keep_on_last=False)\n--\n\n"
                                      "Attaches to an existing value as one more holder.", &open_arc>(),
        enter<SharedArcClass>(),
        exit_false<SharedArcClass>(),
    },
    .attributes = {
        getter<SharedArcClass, "holders", &holders_of>("How many holder slots are held, a dead holder's included until it is freed."),
        getter<SharedArcClass, "value_size", &value_size>("The value's length in bytes."),
    },
    .slots = {repr<SharedArcClass, &describe_arc>()},
});

}  // namespace qz::py
