/*
 * Lets Python write to and read from a laned map through three classes. A writer takes a claim
 * from the map and inserts or removes through it; a reader asks the map for current entries, or
 * takes a pin and reads at the epoch the pin recorded. Claims and pins hold a reference to the
 * map's Python object, so the map outlives them. Calls that touch entries check the claim, pin or
 * named epoch first, then make a gate and pass it into the map, and or_raise turns an error result
 * into a Python exception.
 */
#include "binding/families/laned_map.h"

#include <optional>
#include <string>
#include <vector>

#include "binding/families/versioned_map.h"
#include "binding/interpreter_gate.h"

namespace qz::py {

namespace {

using epochs::Epochs;
using epochs::LanedMap;

// Each case of the laned map's errors is one exception with its text alone.
PendingError lane_exception(const LaneError& e) {
  // Finding no free lane and finding the key's lane held come out as the same exception, since the
  // caller's answer to both is to try again later. Codes not named here become an OSError with the
  // map's own text.
  switch (e.code) {
    case LaneError::Code::NoFreeLane:
    case LaneError::Code::LaneHeld: return contended(e.message());
    case LaneError::Code::KeyAbsent: return key_error(e.message());
    case LaneError::Code::WrongLane: return wrong_lane(e.message());
    default: return os_error(e.message());
  }
}

// Takes the result as an rvalue so that its value is moved out, not copied. Callers nest it inside
// the call that makes a Python object, so an error leaves before there is an object to undo.
template <class T>
T or_raise(Result<T, LaneError>&& r) {
  if (!r) throw lane_exception(r.error());
  return std::move(r).value();
}

// ================================================================ LanedMap

LanedMap laned_make(Text directory, uint64_t lanes, uint64_t nodes_per_lane, uint64_t max_pins) {
  // The numbers are checked while the interpreter is still held and before a file is opened or
  // made, so a refused call leaves the directory as it was.
  raise_refusal(LanedMap::refuse(lanes, nodes_per_lane, max_pins));
  return or_raise(without_interpreter(
      [&] { return LanedMap::create_or_attach(directory.utf8, lanes, nodes_per_lane, max_pins); }));
}

// Builds the Python object itself, being a static method; laned_make returns the bare map and
// leaves the wrapping to the constructor. The files are opened with the interpreter released, and
// the object is made once it is held again.
PyObject* laned_open(Text directory, uint64_t lanes, uint64_t nodes_per_lane, uint64_t max_pins) {
  return LanedMapClass::new_object(
      or_raise(without_interpreter([&] { return LanedMap::open(directory.utf8, lanes, nodes_per_lane, max_pins); })));
}

// `lane` must already be claimed when this is called, and the claim value becomes its owner here.
// The reference to `self` is what lets the claim's destructor still reach the map to release the
// lane, even when Python code has dropped its own name for the map.
PyObject* new_claim(PyObject* self, uint64_t lane) {
  // A claim object that cannot be made gives its lane back as it goes.
  return LaneClaimClass::new_object(LaneClaimValue(Ref::borrow(self), lane));
}

PyObject* laned_claim_lane(PyObject* self) {
  // The claim is made first and the object second: when no lane is free, the throw happens before
  // there is a claim value that could release one.
  return new_claim(self, or_raise(LanedMapClass::value(self).claim_lane()));
}

PyObject* laned_claim_lane_for(PyObject* self, uint64_t key) {
  // Declared outside the block so that it outlives the gate, whose scope ends before new_claim
  // makes a Python object. The answer is a plain integer with no empty state, so a key that is not
  // in the map has to come back as an error, where lane_of can answer None.
  uint64_t lane = 0;
  {
    InterpreterGate gate;
    lane = or_raise(LanedMapClass::value(self).claim_lane_for(key, &gate));
  }
  return new_claim(self, lane);
}

std::optional<uint64_t> laned_lane_of(LanedMap& m, uint64_t key) {
  InterpreterGate gate;
  return or_raise(m.lane_of(key, &gate));
}

std::optional<uint64_t> laned_get(LanedMap& m, uint64_t key) {
  InterpreterGate gate;
  return or_raise(m.get(key, &gate));
}

// Reads each key's current entry separately, so writes landing between two reads can show in the
// later answers and not in the earlier ones. A LanedPin's get_many is the one to use when the
// answers must belong together. An error at one key throws away the answers gathered before it.
std::vector<std::optional<uint64_t>> laned_get_many(LanedMap& m, U64List keys) {
  std::vector<std::optional<uint64_t>> out;
  out.reserve(keys.size());
  InterpreterGate gate;
  for (uint64_t key : keys) out.push_back(or_raise(m.get(key, &gate)));
  return out;
}

PyObject* laned_pin(PyObject* self) {
  // Filled inside the gate's block and read after it. The epoch copied into the pin value is the
  // one that every later read through the pin passes down, so the pin keeps its view while writers
  // move on.
  epochs::EpochSlot p;
  {
    InterpreterGate gate;
    p = or_raise(LanedMapClass::value(self).pin(&gate));
  }
  return LanedPinClass::new_object(LanedPinValue(Ref::borrow(self), p.slot, p.epoch));
}

uint64_t laned_held_lanes(LanedMap& m) { return m.held_lanes(); }
uint64_t laned_reap_dead_claims(LanedMap& m) { return m.reap_dead_claims(); }

uint64_t laned_sweep(LanedMap& m) {
  InterpreterGate gate;
  return or_raise(m.sweep(&gate));
}

uint64_t laned_void_epoch(LanedMap& m, uint64_t epoch) {
  // Refuses an epoch out of range before a lane is touched, so a bad number undoes nothing.
  raise_refusal(Epochs::refuse_epoch(epoch));
  InterpreterGate gate;
  return or_raise(m.void_epoch(epoch, &gate));
}

uint64_t laned_lanes(LanedMap& m) { return m.lanes(); }
uint64_t laned_len(LanedMap& m) { return m.entries(); }

void laned_flush(LanedMap& m) {
  // Waiting for the disk can be long, so other Python threads run meanwhile. The outcome carries
  // nothing to hand back, so its error is thrown directly once the interpreter is held again.
  auto done = without_interpreter([&] { return m.flush(); });
  if (!done) throw lane_exception(done.error());
}

std::string laned_describe(LanedMap& m) {
  return "<quenzal.LanedMap " + std::to_string(m.entries()) + " entries across " + std::to_string(m.lanes()) +
         " lanes>";
}

// ================================================================ LaneClaim

LanedMap& claimed(const LaneClaimValue& c) {
  // Calls that use the claim's lane come through here first. Once given back, the lane may be
  // claimed by another writer, and a write by the old index would then go into a lane that this
  // claim no longer holds.
  if (!c.held()) throw value_error("this lane claim has been given back");
  return LanedMapClass::value(c.map.get());
}

// The claim is checked before the epoch, so a claim that has been given back is reported as such
// even when `born` is out of range too.
std::optional<uint64_t> claim_insert_at(LaneClaimValue& c, uint64_t key, uint64_t value, uint64_t born) {
  LanedMap& m = claimed(c);
  raise_refusal(Epochs::refuse_epoch(born));
  InterpreterGate gate;
  return or_raise(m.insert(c.lane, key, value, born, &gate));
}

std::optional<uint64_t> claim_insert(LaneClaimValue& c, uint64_t key, uint64_t value) {
  LanedMap& m = claimed(c);
  InterpreterGate gate;
  // No epoch is named, which leaves the map to stamp the write with its next one; insert_at passes
  // `born` in the same place.
  return or_raise(m.insert(c.lane, key, value, std::nullopt, &gate));
}

std::vector<std::optional<uint64_t>> claim_insert_many(LaneClaimValue& c, U64Pairs entries) {
  LanedMap& m = claimed(c);
  std::vector<std::optional<uint64_t>> out;
  out.reserve(entries.size());
  InterpreterGate gate;
  // Entries go in one by one, and nothing here takes back earlier ones: if the third of five
  // throws, the first two stay written and their previous values are lost with `out`. A repeated
  // key sees its own earlier write, so [(7, 1), (7, 2)] on a lane without key 7 answers [None, 1].
  for (const auto& [key, value] : entries)
    out.push_back(or_raise(m.insert(c.lane, key, value, std::nullopt, &gate)));
  return out;
}

// Works on the claim's own lane. A key that lives in another lane is an error and not a None, so a
// caller cannot mistake it for a removal that was done.
std::optional<uint64_t> claim_remove(LaneClaimValue& c, uint64_t key) {
  LanedMap& m = claimed(c);
  InterpreterGate gate;
  return or_raise(m.remove(c.lane, key, std::nullopt, &gate));
}

std::optional<uint64_t> claim_remove_at(LaneClaimValue& c, uint64_t key, uint64_t died) {
  LanedMap& m = claimed(c);
  raise_refusal(Epochs::refuse_epoch(died));
  InterpreterGate gate;
  return or_raise(m.remove(c.lane, key, died, &gate));
}

// A with block whose body has already called release() still ends quietly, because __exit__ runs
// the same release and a second one does nothing.
void claim_release(LaneClaimValue& c) { c.release(); }
bool claim_exit(LaneClaimValue& c, VarArgs) {
  c.release();
  return false;
}
bool claim_held(LaneClaimValue& c) { return c.held(); }
// The bare call to claimed() is there for its check: after the claim is given back, the index
// raises ValueError, so stale code cannot go on naming a lane it has lost.
uint64_t claim_index(LaneClaimValue& c) {
  claimed(c);
  return c.lane;
}

std::string claim_describe(LaneClaimValue& c) {
  // Asks held() directly and does not go through claimed(), so printing a claim that was given
  // back answers text where the index would raise.
  if (!c.held()) return "<quenzal.LaneClaim given back>";
  return "<quenzal.LaneClaim on lane " + std::to_string(c.lane) + ">";
}

// ================================================================ LanedPin

std::optional<uint64_t> pin_get(LanedPinValue& p, uint64_t key) {
  // The check has to come before the read. A pin that was given back no longer stops sweep from
  // taking away the entries its epoch could see, so a read at that epoch could miss values that
  // were there.
  pins::held_or_raise(p);
  InterpreterGate gate;
  return or_raise(p.source().get_at(key, p.epoch, &gate));
}

// Passes the same epoch for each key, so a key rewritten by another writer halfway through still
// answers with the value it had at the pin.
std::vector<std::optional<uint64_t>> pin_get_many(LanedPinValue& p, U64List keys) {
  pins::held_or_raise(p);
  std::vector<std::optional<uint64_t>> out;
  out.reserve(keys.size());
  InterpreterGate gate;
  for (uint64_t key : keys) out.push_back(or_raise(p.source().get_at(key, p.epoch, &gate)));
  return out;
}

// The one scan behind both scan and scan_from. With a limit of 2, a lane holding 1, 5, 9 stops at
// 5 and a lane holding 2, 3, 4 stops at 3; the page is cut at 3 and holds 1, 2, 3, so the next
// call starts from 4. Without that cut, 5 would be handed out ahead of 4.
epochs::ScanPage pin_page(LanedPinValue& p, std::optional<uint64_t> low, std::optional<uint64_t> high,
                          uint64_t limit) {
  pins::held_or_raise(p);
  InterpreterGate gate;
  return or_raise(p.source().scan_at(low, high, limit, p.epoch, &gate));
}

std::vector<std::pair<uint64_t, uint64_t>> pin_scan(LanedPinValue& p, std::optional<uint64_t> low,
                                                    std::optional<uint64_t> high, uint64_t limit) {
  // Drops the page's last key, so this answer alone does not tell a finished range from one the
  // limit cut short; pin_scan_from returns that key too.
  return pin_page(p, low, high, limit).entries;
}

PyObject* pin_scan_from(LanedPinValue& p, std::optional<uint64_t> low, std::optional<uint64_t> high, uint64_t limit) {
  const epochs::ScanPage page = pin_page(p, low, high, limit);
  return scan_page_to_python(page.entries, page.last);
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord LanedMapClass::record = LanedMapClass::declare({
    .constructor = constructor<LanedMapClass,
        "LanedMap(directory, lanes=4, nodes_per_lane=256, max_pins=16)\n--\n\n"
        "A versioned map of u64 keys to u64 values split across `lanes` B-tree files in\n"
        "`directory`, so that several writers write at once, one to each lane they\n"
        "claim. One epoch table stamps every lane; a LanedPin reads them all at one\n"
        "epoch. A key lives in the lane it was written through. Makes the directory\n"
        "and whatever files are missing, attaches to the rest. An epoch table whose\n"
        "counter has no step left (only a damaged file gets there) makes a write at\n"
        "the next epoch raise OSError, writing nothing; one whose counter is past any\n"
        "epoch a pin can hold is refused when attached or pinned.",
        &laned_make>(),
    .methods = {
        static_method<LanedMapClass, "open(directory, lanes=4, nodes_per_lane=256, max_pins=16)\n--\n\n"
            "Attaches to a laned map that already exists, with the numbers it was made\n"
            "with; creates nothing.", &laned_open>(),
        method<LanedMapClass, "claim_lane($self)\n--\n\n"
            "A LaneClaim on the lowest free lane, for writing keys not in the map yet;\n"
            "Contended when every lane is held.", &laned_claim_lane>(),
        method<LanedMapClass, "claim_lane_for($self, key)\n--\n\n"
            "A LaneClaim on the key's lane, for rewriting or removing a key that is in\n"
            "the map. A caller refused with Contended retries rather than writing\n"
            "through another lane, which is a different tree.", &laned_claim_lane_for>(),
        method<LanedMapClass, "lane_of($self, key)\n--\n\nThe key's lane, or None.", &laned_lane_of>(),
        method<LanedMapClass, "get($self, key)\n--\n\n"
            "The value of the key's current entry, from its lane, or None.", &laned_get>(),
        method<LanedMapClass, "get_many($self, keys)\n--\n\n"
            "get for each key of a sequence, in order.", &laned_get_many>(),
        method<LanedMapClass, "pin($self)\n--\n\n"
            "A LanedPin reading every lane at the published epoch.", &laned_pin>(),
        method<LanedMapClass, "reap_dead_claims($self)\n--\n\n"
            "Frees the lanes whose holders died; answers how many. The only way back\n"
            "for such a lane.", &laned_reap_dead_claims>(),
        method<LanedMapClass, "sweep($self)\n--\n\n"
            "Takes away, in every lane, the removed entries no pin can see any more;\n"
            "answers how many.", &laned_sweep>(),
        method<LanedMapClass, "void_epoch($self, epoch)\n--\n\n"
            "Undoes every write stamped at `epoch` in every lane, for a writer that died\n"
            "partway through a change spanning several lanes; answers how many entries\n"
            "it touched.", &laned_void_epoch>(),
        method<LanedMapClass, "flush($self)\n--\n\n"
            "Writes every lane file back and waits: only surviving a machine that stops\n"
            "needs it; other processes see the entries without it.", &laned_flush>(),
        enter<LanedMapClass>(),
        exit_false<LanedMapClass>(),
    },
    .attributes = {
        getter<LanedMapClass, "held_lanes", &laned_held_lanes>(
            "Claim slots not free: held, being claimed, or held by a process that died."),
        getter<LanedMapClass, "lanes", &laned_lanes>("The lane count."),
    },
    .slots = {
        repr<LanedMapClass, &laned_describe>(),
        length<LanedMapClass, &laned_len>(),
    },
});

// Declares no constructor: claims come from claim_lane and claim_lane_for. release and __exit__
// borrow the claim exclusively because they change the claim itself, while inserts and removals
// read its lane index and change the map.
ClassRecord LaneClaimClass::record = LaneClaimClass::declare({
    .doc = "A held lane of a LanedMap: every insert and removal goes through one. Bound to\n"
           "the thread that took it; give it back with release() or a with block, so\n"
           "another process can claim the lane at once.",
    .methods = {
        method<LaneClaimClass, "insert($self, key, value)\n--\n\n"
            "Writes at the next epoch; answers the value the key held current in this\n"
            "lane, or None.", &claim_insert>(),
        method<LaneClaimClass, "insert_at($self, key, value, born)\n--\n\n"
            "The same at a named epoch (a ticket's, so every write of one change becomes\n"
            "visible together), at most 2**63 - 2.", &claim_insert_at>(),
        method<LaneClaimClass, "insert_many($self, entries)\n--\n\n"
            "Inserts each (key, value) pair in order, each at its own epoch; answers the\n"
            "previous values.", &claim_insert_many>(),
        method<LaneClaimClass, "remove($self, key)\n--\n\n"
            "Marks the key's entry in this lane removed at the next epoch and answers its\n"
            "value; WrongLane when another lane holds the key.", &claim_remove>(),
        method<LaneClaimClass, "remove_at($self, key, died)\n--\n\n"
            "The same at a named epoch, at most 2**63 - 2.", &claim_remove_at>(),
        method<LaneClaimClass, "release($self)\n--\n\n"
            "Gives the lane back now; again does nothing.", &claim_release, Borrow::Exclusive>(),
        enter<LaneClaimClass>(),
        method<LaneClaimClass, "__exit__($self, *_args)\n--\n\n"
            "Gives the lane back and answers False, so an exception goes on.", &claim_exit, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<LaneClaimClass, "held", &claim_held>("True until the lane is given back."),
        getter<LaneClaimClass, "index", &claim_index>("The lane index."),
    },
    .slots = {repr<LaneClaimClass, &claim_describe>()},
});

// Pins come from LanedMap.pin, so no constructor is declared here either. The two ways of giving a
// pin back borrow it exclusively, which keeps the held state from changing under a read that is
// using the pin.
ClassRecord LanedPinClass::record = LanedPinClass::declare({
    .doc = "A reader's pin on a LanedMap: every lane read at one epoch, scans merged in\n"
           "key order. Bound to the thread that took it; give it back with release() or\n"
           "a with block, so sweeping can reclaim what no reader can still see.",
    .methods = {
        method<LanedPinClass, "get($self, key)\n--\n\n"
            "The value visible at the pin's epoch, from whichever lane holds it, or None.", &pin_get>(),
        method<LanedPinClass, "get_many($self, keys)\n--\n\n"
            "get for each key of a sequence, in order.", &pin_get_many>(),
        method<LanedPinClass, "scan($self, low=None, high=None, limit=1024)\n--\n\n"
            "(key, value) of the entries visible at the pin's epoch with low <= key <=\n"
            "high, merged across the lanes in key order. `limit` counts entries walked in\n"
            "each lane; every lane is cut at the smallest key where one stopped.", &pin_scan>(),
        method<LanedPinClass, "scan_from($self, low=None, high=None, limit=1024)\n--\n\n"
            "(entries as scan answers them, the key to carry on after or None). Walk a\n"
            "whole range by calling again from that key plus one.", &pin_scan_from>(),
        method<LanedPinClass, "release($self)\n--\n\n"
            "Gives the pin back now; again does nothing.", &pins::release<LanedPinValue>, Borrow::Exclusive>(),
        enter<LanedPinClass>(),
        method<LanedPinClass, "__exit__($self, *_args)\n--\n\n"
            "Gives the pin back and answers False, so an exception goes on.", &pins::exit<LanedPinValue>,
            Borrow::Exclusive>(),
    },
    .attributes = {
        getter<LanedPinClass, "held", &pins::held<LanedPinValue>>("True until the pin is given back."),
        getter<LanedPinClass, "epoch", &pins::epoch<LanedPinValue>>("The pinned epoch."),
    },
    .slots = {repr<LanedPinClass, &pins::describe<LanedPinClass>>()},
});

}  // namespace qz::py
