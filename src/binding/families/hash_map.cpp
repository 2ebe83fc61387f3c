/*
 * Puts two kinds of shared-file map at Python's disposal: one over byte strings of fixed widths,
 * one over pairs of 64-bit integers. Operations that may wait hand the engine an InterpreterGate,
 * so that other Python threads can run meanwhile, and the gate is retaken before an exception is
 * built. Python objects for the answer are made only once the engine is done. The free functions
 * hold this logic, and the two ClassRecord tables at the end bind them to Python names. A full
 * byte map is an ordinary answer (None or a short count), while a full integer map raises.
 */
#include "binding/families/hash_map.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/item_run.h"
#include "binding/families/transport.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

// ================================================================ HashMap

constexpr ErrorContext kOpeningTheMap = opening(noun::kHashMap);
// open_map fails under this context and make_map under the one above, so the message tells whether
// the caller asked for a map to be made if needed or only to attach.
constexpr ErrorContext kAttachingToTheMap = attaching(noun::kHashMap);

// The operation kinds the class records while observed (the engine records
// its own look-ups and removals).
constexpr uint16_t kInsertEvent = 1;
// Recorded by map_clear only after the engine has cleared the map, so a failed clear leaves no
// event.
constexpr uint16_t kClearEvent = 5;

// Shared by map_get_many, put_pair and map_insert_many for widths they check themselves, before
// the engine is called.
const HashMapError kWrongWidths(HashMapError::PayloadTooLarge);

// The road may wait on another process's marker: the interpreter is free.
RawHashMap make_map(PyObject* path, uint64_t capacity, uint64_t key_size, uint64_t value_size) {
  // The path is a Python object, so it is turned into a std::string while the interpreter is held;
  // the lambda below then touches C++ values only.
  const std::string p = transport_path(path);
  // Must come before the casts to uint32_t: a width of 2^32 + 8 would otherwise be cut to 8 and
  // ask for a map of another shape.
  raise_refusal(hash_map::refuse_widths(key_size, value_size));
  raise_refusal(hash_map::refuse_slot_count(capacity));
  auto m = without_interpreter([&] {
    return RawHashMap::create_or_attach(p, capacity, static_cast<uint32_t>(key_size),
                                        static_cast<uint32_t>(value_size));
  });
  // The lambda hands the engine's error out as a value, so the exception is built here, with the
  // interpreter held again.
  if (!m) throw to_os_error(kOpeningTheMap, m.error());
  return std::move(m).value();
}

// No lower bound on the capacity: a file never has fewer than 2 slots, so
// the attach check refuses it.
PyObject* open_map(PyObject* path, uint64_t capacity, uint64_t key_size, uint64_t value_size) {
  const std::string p = transport_path(path);
  raise_refusal(hash_map::refuse_widths(key_size, value_size));
  // The dereference relies on refuse_slot_count refusing every capacity above kMaxSlots, so the
  // limit and that function must change together.
  if (capacity > hash_map::kMaxSlots) raise_refusal(*hash_map::refuse_slot_count(capacity));
  auto m = without_interpreter([&] {
    return RawHashMap::open(p, capacity, static_cast<uint32_t>(key_size), static_cast<uint32_t>(value_size));
  });
  if (!m) throw to_os_error(kAttachingToTheMap, m.error());
  return HashMapClass::new_object(std::move(m).value());
}

// The value bytes are not looked at for an absent key. Both branches answer a new reference, None
// included, so the caller owns the result and may give it away to a list.
PyObject* value_or_none(bool found, const uint8_t* value, size_t size) {
  if (!found) return Py_NewRef(Py_None);
  return bytes_object(value, size);
}

PyObject* map_get(RawHashMap& m, Bytes key) {
  // Sized for the largest payload, so one stack array serves a map of any widths; the value width
  // passed along says how much of it is used.
  uint8_t out[hash_map::kPayloadBytes];
  InterpreterGate gate;
  auto found = m.get(key.data, key.size, out, m.value_width(), &gate);
  // Comes before the result is looked at, because both ways on from here, the exception and the
  // bytes object, need the interpreter.
  gate.retake();
  if (!found) throw to_os_error(ctx::kReading, found.error());
  return value_or_none(*found, out, m.value_width());
}

// The keys are copied out of the sequence first (each at most 48 bytes), so
// that the look-ups may let the interpreter go while they wait.
PyObject* map_get_many(RawHashMap& m, Items keys) {
  const uint32_t kw = m.key_width();
  const uint32_t vw = m.value_width();
  std::vector<uint8_t> flat;
  size_t count = 0;
  bool wrong_width = false;
  visit_items(keys, false, "keys", [&](const ItemView* views, size_t n) {
    count = n;
    // The keys lie end to end: with a key width of 8, key 3 starts at byte 24. A key of another
    // length has no place in this layout, so it sets wrong_width and ends the copying.
    flat.resize(n * kw);
    for (size_t i = 0; i < n && !wrong_width; ++i) {
      if (views[i].size != kw) wrong_width = true;
      else std::memcpy(flat.data() + i * kw, views[i].data, kw);
    }
  });
  // One key of the wrong width fails the whole call before any look-up is made.
  if (wrong_width) throw to_os_error(ctx::kReading, kWrongWidths);
  std::vector<uint8_t> values(count * vw);
  std::vector<uint8_t> found(count);
  {
    InterpreterGate gate;
    auto done = m.get_many(flat.data(), count, values.data(), found.data(), &gate);
    gate.retake();
    if (!done) throw to_os_error(ctx::kReading, done.error());
  }
  // PyList_SET_ITEM takes over each reference, so none is dropped here. If making a value throws
  // half-way, the Ref releases the list, and CPython copes with the places still unfilled.
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(count))));
  // Value i starts at byte i * vw: with a value width of 8, value 2 is bytes 16 to 23.
  for (size_t i = 0; i < count; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_or_none(found[i], values.data() + i * vw, vw));
  return list.release();
}

bool pair_fits(const RawHashMap& m, size_t key_size, size_t value_size) noexcept {
  return key_size == m.key_width() && value_size == m.value_width();
}

// Inserts one pair of the map's widths; nothing when the map is full.
std::optional<RawHashMap::Put> put_pair(RawHashMap& m, const uint8_t* key, size_t key_size, const uint8_t* value,
                                        size_t value_size, InterpreterGate& gate) {
  // insert is given bare pointers without lengths, so this check is what stops a short key or
  // value from being read past its end.
  if (!pair_fits(m, key_size, value_size)) {
    gate.retake();
    throw to_os_error(ctx::kInserting, kWrongWidths);
  }
  auto put = m.insert(key, value, nullptr, &gate);
  // Full is set apart from the other errors: it is still recorded as an insert, with the contended
  // flag, and goes back as an empty optional instead of an exception.
  const bool full = !put && put.error() == HashMapError(HashMapError::Full);
  if (!put && !full) {
    gate.retake();
    throw to_os_error(ctx::kInserting, put.error());
  }
  m.observable().record(kInsertEvent, full ? sidecar::kFlagContended : 0);
  if (full) return std::nullopt;
  return *put;
}

std::optional<std::string> map_insert(RawHashMap& m, Bytes key, Bytes value) {
  std::optional<RawHashMap::Put> put;
  {
    InterpreterGate gate;
    put = put_pair(m, key.data, key.size, value.data, value.size, gate);
  }
  if (!put) return std::nullopt;
  return std::string(*put == RawHashMap::Put::Inserted ? "inserted" : "updated");
}

// Every pair is checked before any is inserted.
uint64_t map_insert_many(RawHashMap& m, BytePairs pairs) {
  check_batch(pairs, [&](const auto& pair) {
    if (!pair_fits(m, item_length(pair.first), item_length(pair.second))) throw to_os_error(ctx::kInserting, kWrongWidths);
  });
  InterpreterGate gate;
  uint64_t stored = 0;
  // Stops at the first pair that finds the map full: if that is the third of five, the answer is 2
  // and the last two are not tried. A replaced value counts like a new key, so a key given twice
  // counts twice. Any other error raises, and the pairs before it stay stored.
  for (const auto& [key, value] : pairs) {
    auto put = put_pair(m, reinterpret_cast<const uint8_t*>(key.bytes.data()), key.bytes.size(),
                        reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size(), gate);
    if (!put) break;
    ++stored;
  }
  return stored;
}

// The value comes from the removal itself, not from a look-up beforehand, which another process
// could have made out of date.
PyObject* map_remove(RawHashMap& m, Bytes key) {
  uint8_t out[hash_map::kPayloadBytes];
  InterpreterGate gate;
  auto removed = m.remove(key.data, key.size, out, m.value_width(), &gate);
  gate.retake();
  if (!removed) throw to_os_error(ctx::kRemoving, removed.error());
  return value_or_none(*removed, out, m.value_width());
}

// The value found is answered whether or not the swap happened, so a caller can retry with it.
// With b"5" stored, expecting b"5" gives (True, b"5") and expecting b"4" gives (False, b"5").
PyObject* map_compare_exchange(RawHashMap& m, Bytes key, Bytes expected, Bytes desired) {
  uint8_t out[hash_map::kPayloadBytes];
  InterpreterGate gate;
  auto done = m.compare_exchange(key.data, key.size, expected.data, expected.size, desired.data, desired.size, out,
                                 m.value_width(), &gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kComparingAndExchanging, done.error());
  Ref found = Ref::steal(bytes_object(out, m.value_width()));
  // PyTuple_Pack takes references of its own, so found still drops its reference on return, and
  // Py_True and Py_False can be passed borrowed.
  return made(PyTuple_Pack(2, done->swapped ? Py_True : Py_False, found.get()));
}

void map_clear(RawHashMap& m) {
  InterpreterGate gate;
  auto done = m.clear(&gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kClearing, done.error());
  m.observable().record(kClearEvent);
}

// Other processes may change the map at any moment, so the count can be out of date on return and
// does not promise room for a later insert.
uint64_t map_len(RawHashMap& m) {
  InterpreterGate gate;
  return m.live_count(&gate);
}

bool map_contains(RawHashMap& m, Bytes key) {
  InterpreterGate gate;
  auto found = m.contains(key.data, key.size, &gate);
  gate.retake();
  if (!found) throw to_os_error(ctx::kLookingUp, found.error());
  // The outer result says whether the look-up worked, the bool inside whether the key is there.
  // Returning the outer one's truth would answer True for an absent key.
  return *found;
}

uint64_t map_capacity(RawHashMap& m) { return m.slot_count(); }
uint64_t map_key_size(RawHashMap& m) { return m.key_width(); }
uint64_t map_value_size(RawHashMap& m) { return m.value_width(); }
uint64_t map_tombstones(RawHashMap& m) {
  InterpreterGate gate;
  return m.tombstone_count(&gate);
}

std::string describe_map(RawHashMap& m) {
  uint64_t len = 0;
  {
    InterpreterGate gate;
    len = m.live_count(&gate);
  }
  return "<quenzal.HashMap len=" + std::to_string(len) + " capacity=" + std::to_string(m.slot_count()) + ">";
}

// ================================================================ KvMap

constexpr ErrorContext kOpeningTheKvMap = opening(noun::kKvMap);

// The smallest power of two at least max(capacity, 2), up to 2^31 (the
// header's slot count is a u32).
uint64_t kv_slots(uint64_t capacity) {
  // 2^31 is the largest power of two a u32 holds, and refusing more than that also bounds the
  // loop. Capacities 0 and 1 give 2, 5 gives 8, and 1024 stays 1024.
  constexpr uint64_t kLargest = uint64_t{1} << 31;
  if (capacity > kLargest) raise_refusal(Refusal::overflow("number too large to fit in target type"));
  uint64_t n = 2;
  while (n < capacity) n <<= 1;
  return n;
}

SharedHashMap make_kv(PyObject* path, uint64_t capacity, uint64_t readers, uint64_t writers) {
  const std::string p = transport_path(path);
  // The two counts are only checked; the size of the map follows from the capacity alone.
  if (readers == 0 || writers == 0) throw value_error("a map needs at least one reader and one writer");
  const uint64_t n = kv_slots(capacity);
  // A refusal is raised: nothing of it goes to standard error.
  auto m = without_interpreter([&] {
    return SharedHashMap::create_or_attach(p, n, SharedHashMap::Form::KeysAndValues, kDefaultWaitBoundNs,
                                           SharedHashMap::Tell::InTheAnswerOnly);
  });
  if (!m) throw to_py_err(kOpeningTheKvMap, TransportError::of_map(m.error()));
  return std::move(m).value();
}

// An error raises under the caller's context, while an absent key is an empty optional. The gate
// belongs to the caller, so that kv_get_many can run its whole batch under one.
std::optional<uint64_t> kv_lookup(SharedHashMap& m, uint64_t key, InterpreterGate& gate, const ErrorContext& context) {
  auto found = m.get(key, &gate);
  if (!found) {
    gate.retake();
    throw to_py_err(context, TransportError::of_map(found.error()));
  }
  return *found;
}

std::optional<uint64_t> kv_get(SharedHashMap& m, uint64_t key) {
  InterpreterGate gate;
  return kv_lookup(m, key, gate, ctx::kReading);
}

std::vector<std::optional<uint64_t>> kv_get_many(SharedHashMap& m, U64List keys) {
  std::vector<std::optional<uint64_t>> out;
  out.reserve(keys.size());
  InterpreterGate gate;
  // The look-ups are separate, so another process may write between them and the answers need not
  // show the map at a single moment.
  for (uint64_t key : keys) out.push_back(kv_lookup(m, key, gate, ctx::kReading));
  return out;
}

// Unlike put_pair, this does not single out a full map: every error raises.
bool kv_put(SharedHashMap& m, uint64_t key, uint64_t value, InterpreterGate& gate) {
  auto put = m.insert_value(key, value, &gate);
  if (!put) {
    gate.retake();
    throw to_py_err(ctx::kInserting, TransportError::of_map(put.error()));
  }
  return *put == SharedHashMap::Put::Inserted;
}

bool kv_insert(SharedHashMap& m, uint64_t key, uint64_t value) {
  InterpreterGate gate;
  return kv_put(m, key, value, gate);
}

PyObject* kv_insert_many(SharedHashMap& m, U64Pairs entries) {
  // A plain array, because std::vector<bool> packs its bits and has no bool pointer to give to
  // bool_list.
  std::unique_ptr<bool[]> fresh(new bool[entries.size()]);
  {
    InterpreterGate gate;
    // Pairs go in one by one: (7, 1) then (7, 2) answers True, False if key 7 was absent and no
    // other process touches it. An error part-way raises without the flags gathered so far.
    for (size_t i = 0; i < entries.size(); ++i) fresh[i] = kv_put(m, entries[i].first, entries[i].second, gate);
  }
  return bool_list(fresh.get(), entries.size());
}

uint64_t kv_len(SharedHashMap& m) {
  InterpreterGate gate;
  return m.len(&gate);
}

bool kv_contains(SharedHashMap& m, uint64_t key) {
  InterpreterGate gate;
  // Asks whether a value was found, not what it is, so a key stored with value 0 is still
  // contained.
  return kv_lookup(m, key, gate, ctx::kLookingUp).has_value();
}

std::string describe_kv(SharedHashMap& m) { return "<quenzal.KvMap holding " + std::to_string(kv_len(m)) + ">"; }

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord HashMapClass::record = HashMapClass::declare({
    .constructor = constructor<HashMapClass,
        "HashMap(path, capacity, key_size, value_size)\n--\n\n"
        "A hash map in one file that every process naming `path` shares, without a\n"
        "lock: keys are bytes of exactly `key_size` and values bytes of exactly\n"
        "`value_size` (key_size at least 1, the two together at most 48). It holds\n"
        "at most `capacity` keys (at least 2); the file is 64 + 64 * capacity bytes,\n"
        "made if no process has, else attached to with the same four numbers.",
        &make_map>(),
    .methods = {
        static_method<HashMapClass, "open(path, capacity, key_size, value_size)\n--\n\n"
            "Attaches to a map another process made, with the numbers it was made with;\n"
            "never creates it.", &open_map>(),
        method<HashMapClass, "get($self, key)\n--\n\n"
            "The value stored for `key` (bytes), or None.", &map_get>(),
        method<HashMapClass, "get_many($self, keys)\n--\n\n"
            "One value or None per key of a sequence, in order, in one call.", &map_get_many>(),
        method<HashMapClass, "insert($self, key, value)\n--\n\n"
            "Stores `value` for `key`: \"inserted\" when the key was not there, \"updated\"\n"
            "when its value was replaced, None when the map is full.", &map_insert>(),
        method<HashMapClass, "insert_many($self, pairs)\n--\n\n"
            "Inserts (key, value) pairs in order until the map is full; answers how many\n"
            "were stored.", &map_insert_many>(),
        method<HashMapClass, "remove($self, key)\n--\n\n"
            "Takes `key` out; answers the value it held, or None.", &map_remove>(),
        method<HashMapClass, "compare_exchange($self, key, expected, new)\n--\n\n"
            "Stores `new` for `key` only if its value is `expected`; answers (swapped,\n"
            "the value found). A key that is not there raises OSError.",
            &map_compare_exchange>(),
        method<HashMapClass, "clear($self)\n--\n\n"
            "Takes every key out, for every process mapping the file.", &map_clear>(),
        enter<HashMapClass>(),
        exit_false<HashMapClass>(),
        observe_method<HashMapClass>(),
    },
    .attributes = {
        getter<HashMapClass, "capacity", &map_capacity>("The slot count: the most keys the map holds."),
        getter<HashMapClass, "key_size", &map_key_size>("The width of every key, in bytes."),
        getter<HashMapClass, "value_size", &map_value_size>("The width of every value, in bytes."),
        getter<HashMapClass, "tombstones", &map_tombstones>(
            "How many slots hold a removed key's place (reused by later inserts)."),
    },
    .slots = {
        repr<HashMapClass, &describe_map>(),
        length<HashMapClass, &map_len>(),
        contains<HashMapClass, &map_contains>(),
    },
});

// In these doc strings CPython reads the text before the "--" line as the call's signature, so the
// first line and the separator must keep their exact form.
ClassRecord KvMapClass::record = KvMapClass::declare({
    .constructor = constructor<KvMapClass,
        "KvMap(path, capacity=1024, readers=1, writers=1)\n--\n\n"
        "A map from 64-bit unsigned integers to 64-bit unsigned integers in one file\n"
        "that every process naming `path` shares, without a lock. It holds the\n"
        "smallest power of two at least `capacity` (and 2) keys. `readers` and\n"
        "`writers` must each be at least 1. Its file is a HashMap of widths 8 and 8:\n"
        "each reads the other's entries.",
        &make_kv>(),
    .methods = {
        method<KvMapClass, "get($self, key)\n--\n\nThe value stored for `key`, or None.", &kv_get>(),
        method<KvMapClass, "get_many($self, keys)\n--\n\n"
            "One value or None per key of a sequence, in order.", &kv_get_many>(),
        method<KvMapClass, "insert($self, key, value)\n--\n\n"
            "Stores `value` for `key`: True when the key is new, False when its value was\n"
            "replaced. A full map raises OSError.", &kv_insert>(),
        method<KvMapClass, "insert_many($self, entries)\n--\n\n"
            "Inserts (key, value) pairs in order; answers one bool per pair as insert\n"
            "does. A full map raises OSError, keeping the pairs stored before.",
            &kv_insert_many>(),
        enter<KvMapClass>(),
        exit_false<KvMapClass>(),
    },
    .slots = {
        repr<KvMapClass, &describe_kv>(),
        length<KvMapClass, &kv_len>(),
        contains<KvMapClass, &kv_contains>(),
    },
});

}  // namespace qz::py
