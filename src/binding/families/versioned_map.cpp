/*
 * Exposes an epoch-stamped ordered map and its read pins to Python. Map operations check their
 * arguments, pass an InterpreterGate to the VersionedTree and turn its result into a value or an
 * exception; opening and flushing run wholly without the interpreter. map_pin wraps the slot and
 * epoch the tree hands out in a pin object, whose reads go back to that tree at the pinned epoch
 * once the pin is known to be still held. The two class tables at the end bind these functions to
 * their Python names.
 */
#include "binding/families/versioned_map.h"

#include <string>

#include "binding/contexts.h"
#include "binding/interpreter_gate.h"

namespace qz::py {

// The optional goes through to_python, so an empty one becomes None. Entries (3, 30) and (5, 50)
// with next 7 answer ([(3, 30), (5, 50)], 7).
PyObject* scan_page_to_python(const std::vector<std::pair<uint64_t, uint64_t>>& entries,
                              std::optional<uint64_t> next) {
  // The list is made at full size with null slots that the loop then fills. If a conversion throws
  // midway, the Ref drops the partly filled list, and Python's list type copes with the slots
  // still null.
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
  // PyList_SET_ITEM takes over the reference to the new tuple, so nothing here releases it. It
  // checks no bounds either: the loop must not run past the size given to PyList_New.
  for (size_t i = 0; i < entries.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::pair(entries[i].first, entries[i].second)));
  Ref carry = Ref::steal(to_python(next));
  // PyTuple_Pack takes references of its own, so list and carry still drop theirs on return.
  return made(PyTuple_Pack(2, list.get(), carry.get()));
}

namespace {

using epochs::Epochs;
using epochs::VersionedTree;

constexpr std::string_view kTheMap = "map";
constexpr ErrorContext kOpeningTheMap = opening(kTheMap);
constexpr ErrorContext kAttachingToTheMap = attaching(kTheMap);
constexpr ErrorContext kVoidingAnEpoch{"voiding an epoch"};

// Answers the first objection found, or nothing when the arguments are acceptable. The order
// decides the message: a capacity of 0 with max_pins of 0 is reported as a capacity fault.
std::optional<Refusal> refuse(uint64_t capacity, uint64_t max_pins) {
  if (capacity == 0) return Refusal::value("a map holds at least one entry");
  // An empty optional tests false, so a capacity the tree accepts falls through to the check on
  // pins.
  if (auto too_many = btree::refuse_capacity(capacity)) return too_many;
  if (max_pins == 0) return Refusal::value("at least one reader must be able to pin");
  return std::nullopt;
}

// ================================================================ VersionedMap

VersionedTree map_make(Text path, uint64_t capacity, Text epochs_path, uint64_t max_pins) {
  // Raised while the interpreter is held and before the file work, so refused arguments create
  // nothing.
  raise_refusal(refuse(capacity, max_pins));
  // The tree call only returns a result inside the lambda; value_or_os_error looks at it after
  // without_interpreter has returned, when the interpreter is held again.
  return value_or_os_error(without_interpreter([&] {
                             return VersionedTree::create_or_attach(path.utf8, capacity, epochs_path.utf8, max_pins);
                           }),
                           kOpeningTheMap);
}

// A static method answers a finished Python object, so the tree is wrapped here; map_make leaves
// that to the constructor entry.
PyObject* map_open(Text path, uint64_t capacity, Text epochs_path, uint64_t max_pins) {
  return VersionedMapClass::new_object(value_or_os_error(
      without_interpreter([&] { return VersionedTree::open(path.utf8, capacity, epochs_path.utf8, max_pins); }),
      kAttachingToTheMap));
}

// Writes at the epoch the caller names, where map_insert leaves the choice to insert_next. The
// epoch is checked before the gate is made, so a refused one writes nothing. The previous value
// comes back as an optional, empty when the key had no current value.
std::optional<uint64_t> map_insert_at(VersionedTree& m, uint64_t key, uint64_t value, uint64_t born) {
  raise_refusal(Epochs::refuse_epoch(born));
  InterpreterGate gate;
  return value_or_os_error(m.insert(key, value, born, &gate), ctx::kInserting);
}

std::optional<uint64_t> map_insert(VersionedTree& m, uint64_t key, uint64_t value) {
  InterpreterGate gate;
  return value_or_os_error(m.insert_next(key, value, &gate), ctx::kInserting);
}

// Runs one insert_next per pair under a single gate. A key given twice sees its own earlier write:
// (1, 10) then (1, 20) on an empty map answers [None, 10]. When a pair fails, the throw discards
// the previous values gathered so far, though the inserts behind them stay.
std::vector<std::optional<uint64_t>> map_insert_many(VersionedTree& m, U64Pairs entries) {
  std::vector<std::optional<uint64_t>> out;
  out.reserve(entries.size());
  InterpreterGate gate;
  for (const auto& [key, value] : entries)
    out.push_back(value_or_os_error(m.insert_next(key, value, &gate), ctx::kInserting));
  return out;
}

std::optional<uint64_t> map_get(VersionedTree& m, uint64_t key) {
  InterpreterGate gate;
  return value_or_os_error(m.get(key, &gate), ctx::kReading);
}

// Each key is a separate read of the current value, so a writer working meanwhile can show in
// later answers and not in earlier ones. For one unchanging view of several keys, read through a
// pin with pin_get_many.
std::vector<std::optional<uint64_t>> map_get_many(VersionedTree& m, U64List keys) {
  std::vector<std::optional<uint64_t>> out;
  out.reserve(keys.size());
  InterpreterGate gate;
  for (uint64_t key : keys) out.push_back(value_or_os_error(m.get(key, &gate), ctx::kReading));
  return out;
}

std::optional<uint64_t> map_remove(VersionedTree& m, uint64_t key) {
  InterpreterGate gate;
  return value_or_os_error(m.remove(key, &gate), ctx::kRemoving);
}

// Takes the epoch of death from the caller and checks it as map_insert_at checks a birth, before
// the gate and the tree are involved.
std::optional<uint64_t> map_remove_at(VersionedTree& m, uint64_t key, uint64_t died) {
  raise_refusal(Epochs::refuse_epoch(died));
  InterpreterGate gate;
  return value_or_os_error(m.remove_at(key, died, &gate), ctx::kRemoving);
}

// Takes the Python object, not just the tree inside it, because the pin carries a Ref to the map
// that its later reads go through.
PyObject* map_pin(PyObject* self) {
  VersionedTree& m = VersionedMapClass::value(self);
  // Declared outside the block so that the slot and epoch outlive the gate, which must end before
  // new_object makes a Python object.
  epochs::EpochSlot p;
  {
    InterpreterGate gate;
    p = value_or_os_error(m.pin(&gate), ctx::kTakingAPin);
  }
  // A pin object that cannot be made gives its slot back as it goes.
  return MapPinClass::new_object(MapPinValue(Ref::borrow(self), p.slot, p.epoch));
}

uint64_t map_sweep(VersionedTree& m) {
  // Only a starting value, so that the result can be assigned inside the gate's block and read
  // after it; the sweep always overwrites it or throws.
  Result<uint64_t, VersionedMapError> swept = uint64_t{0};
  {
    InterpreterGate gate;
    swept = m.sweep(&gate);
  }
  // Nothing reclaimable is an ordinary answer.
  if (!swept && swept.error().code == VersionedMapError::Code::Full) return 0;
  return value_or_os_error(std::move(swept), ctx::kSweeping);
}

// The epoch passes the same check as in map_insert_at and map_remove_at, before any entry is
// touched.
uint64_t map_void_epoch(VersionedTree& m, uint64_t epoch) {
  raise_refusal(Epochs::refuse_epoch(epoch));
  InterpreterGate gate;
  return value_or_os_error(m.void_epoch(epoch, &gate), kVoidingAnEpoch);
}

// Capacity is counted in nodes but the length in entries, so the two numbers do not compare
// directly.
uint64_t map_capacity(VersionedTree& m) { return m.capacity(); }
uint64_t map_len(VersionedTree& m) { return m.entries(); }

// No gate is used: the whole flush runs with the interpreter released, so other Python threads go
// on while the file is written. There is no value to answer, only a failure to raise.
void map_flush(VersionedTree& m) {
  value_or_os_error(without_interpreter([&] { return m.flush(); }), ctx::kFlushing);
}

std::string map_describe(VersionedTree& m) {
  return "<quenzal.VersionedMap " + std::to_string(m.entries()) + " of " + std::to_string(m.capacity()) + ">";
}

// ================================================================ MapPin

std::optional<uint64_t> pin_get(MapPinValue& p, uint64_t key) {
  // Must come before the read: once a pin is given back, a sweep may reclaim entries its epoch
  // could see, and a read there would no longer give the pinned view.
  pins::held_or_raise(p);
  InterpreterGate gate;
  return value_or_os_error(p.source().get_at(key, p.epoch, &gate), ctx::kReading);
}

// One check covers the batch, and it runs even for an empty list, so a released pin raises there
// too. The keys are all read at p.epoch, so the answers belong to one view even while writers go
// on.
std::vector<std::optional<uint64_t>> pin_get_many(MapPinValue& p, U64List keys) {
  pins::held_or_raise(p);
  std::vector<std::optional<uint64_t>> out;
  out.reserve(keys.size());
  InterpreterGate gate;
  for (uint64_t key : keys) out.push_back(value_or_os_error(p.source().get_at(key, p.epoch, &gate), ctx::kReading));
  return out;
}

// The one scan behind pin_scan and pin_scan_from. The bounds go to the tree as optionals, an empty
// one leaving that end of the range open.
epochs::ScanPage pin_page(MapPinValue& p, std::optional<uint64_t> low, std::optional<uint64_t> high, uint64_t limit) {
  pins::held_or_raise(p);
  InterpreterGate gate;
  return value_or_os_error(p.source().scan_at(low, high, limit, p.epoch, &gate), ctx::kReading);
}

// Drops the page's last key, so a short answer does not tell whether the range is finished;
// pin_scan_from keeps the key for that.
std::vector<std::pair<uint64_t, uint64_t>> pin_scan(MapPinValue& p, std::optional<uint64_t> low,
                                                    std::optional<uint64_t> high, uint64_t limit) {
  return pin_page(p, low, high, limit).entries;
}

PyObject* pin_scan_from(MapPinValue& p, std::optional<uint64_t> low, std::optional<uint64_t> high, uint64_t limit) {
  // page.last is the last key walked, which may lie beyond the last entry answered. With keys 1 to
  // 4, key 3 invisible at this epoch and a limit of 3, the page holds 1 and 2 and last is 3, so
  // the next call starts at 4. A last key of 2**64 - 1 has no successor, and the walk ends there.
  const epochs::ScanPage page = pin_page(p, low, high, limit);
  return scan_page_to_python(page.entries, page.last);
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord VersionedMapClass::record = VersionedMapClass::declare({
    .constructor = constructor<VersionedMapClass,
        "VersionedMap(path, capacity, epochs_path, max_pins=16)\n--\n\n"
        "An ordered map of u64 keys to u64 values in a file every process naming\n"
        "`path` shares, `capacity` nodes of 15 entries, with an epoch table at\n"
        "`epochs_path` (`max_pins` readers may pin at once). Keys and values are plain\n"
        "machine words: a versioned map at this level is an index from one identifier\n"
        "to another or to an offset. A reader holding a pin reads one unchanging view\n"
        "while writers go on; writers take turns. An epoch table whose counter has no\n"
        "step left (only a damaged file gets there) makes a write at the next epoch\n"
        "raise OSError, writing nothing; one whose counter is past any epoch a pin can\n"
        "hold is refused when attached or pinned.",
        &map_make>(),
    .methods = {
        static_method<VersionedMapClass, "open(path, capacity, epochs_path, max_pins=16)\n--\n\n"
            "Attaches to a map that already exists, with the arguments it was made with.",
            &map_open>(),
        method<VersionedMapClass, "insert($self, key, value)\n--\n\n"
            "Makes `value` the key's current value from the next epoch; answers what the\n"
            "key held before (None when nothing current).", &map_insert>(),
        method<VersionedMapClass, "insert_at($self, key, value, born)\n--\n\n"
            "The same at an epoch the caller steps itself (a ticket's epoch, so every\n"
            "write of one change becomes visible together), at most 2**63 - 2.", &map_insert_at>(),
        method<VersionedMapClass, "insert_many($self, entries)\n--\n\n"
            "Inserts each (key, value) pair in order, each at its own epoch; answers the\n"
            "previous values. The first failure raises; the pairs before it stay.",
            &map_insert_many>(),
        method<VersionedMapClass, "get($self, key)\n--\n\n"
            "The key's current value, or None (a removed key answers None).", &map_get>(),
        method<VersionedMapClass, "get_many($self, keys)\n--\n\n"
            "get for each key of a sequence, in order.", &map_get_many>(),
        method<VersionedMapClass, "remove($self, key)\n--\n\n"
            "Marks the key's entry as no longer current at the next epoch and answers\n"
            "its value; readers pinned earlier still see it. None when nothing current.",
            &map_remove>(),
        method<VersionedMapClass, "remove_at($self, key, died)\n--\n\n"
            "The same at an epoch the caller steps itself, at most 2**63 - 2.", &map_remove_at>(),
        method<VersionedMapClass, "pin($self)\n--\n\n"
            "A MapPin reading at the published epoch. A pin taken inside the map's with\n"
            "block is not given back when the block ends, and until it is, sweep can\n"
            "reclaim nothing it could see.", &map_pin>(),
        method<VersionedMapClass, "sweep($self)\n--\n\n"
            "Takes away the removed entries no pin can see any more; answers how many.",
            &map_sweep>(),
        method<VersionedMapClass, "void_epoch($self, epoch)\n--\n\n"
            "Undoes every write stamped at exactly `epoch`, for an epoch whose writer\n"
            "died partway; answers how many entries it touched. Not reclaiming.",
            &map_void_epoch>(),
        method<VersionedMapClass, "flush($self)\n--\n\n"
            "Writes the tree back to its file and waits: only surviving a machine that\n"
            "stops needs it; other processes see the entries without it.", &map_flush>(),
        enter<VersionedMapClass>(),
        exit_false<VersionedMapClass>(),
    },
    .attributes = {getter<VersionedMapClass, "capacity", &map_capacity>("The node capacity given at creation.")},
    .slots = {
        repr<VersionedMapClass, &map_describe>(),
        length<VersionedMapClass, &map_len>(),
    },
});

// There is no constructor entry: pins are made by map_pin. The release and exit entries ask for an
// exclusive borrow because they change the pin, while the reads do not.
ClassRecord MapPinClass::record = MapPinClass::declare({
    .doc = "A reader's pin on a VersionedMap: every read sees the map as it stood at the\n"
           "pin's epoch. Bound to the thread that took it; give it back with release()\n"
           "or a with block.",
    .methods = {
        method<MapPinClass, "get($self, key)\n--\n\n"
            "The key's value when its entry is visible at the pin's epoch, else None.", &pin_get>(),
        method<MapPinClass, "get_many($self, keys)\n--\n\n"
            "get for each key of a sequence, in order.", &pin_get_many>(),
        method<MapPinClass, "scan($self, low=None, high=None, limit=1024)\n--\n\n"
            "(key, value) of the entries visible at the pin's epoch with low <= key <=\n"
            "high, in key order. `limit` counts entries walked, visible or not, so a\n"
            "stretch thick with removed entries answers fewer while more remain.",
            &pin_scan>(),
        method<MapPinClass, "scan_from($self, low=None, high=None, limit=1024)\n--\n\n"
            "(entries as scan answers them, key of the last entry walked or None when\n"
            "none was). Walk a whole range by calling again from that key plus one.",
            &pin_scan_from>(),
        method<MapPinClass, "release($self)\n--\n\n"
            "Gives the pin back now; again does nothing.", &pins::release<MapPinValue>, Borrow::Exclusive>(),
        enter<MapPinClass>(),
        method<MapPinClass, "__exit__($self, *_args)\n--\n\n"
            "Gives the pin back and answers False, so an exception goes on.", &pins::exit<MapPinValue>,
            Borrow::Exclusive>(),
    },
    .attributes = {
        getter<MapPinClass, "held", &pins::held<MapPinValue>>("True until the pin is given back."),
        getter<MapPinClass, "epoch", &pins::epoch<MapPinValue>>("The pinned epoch."),
    },
    .slots = {repr<MapPinClass, &pins::describe<MapPinClass>>()},
});

}  // namespace qz::py
