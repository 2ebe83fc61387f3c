/*
 * Gives Python a shared table of small values reached by handles, and a tower whose values are
 * reached by a path of numbers, one per level. A handle that names nothing answers None, whereas a
 * path the tower refuses raises. Table errors go straight to to_os_error, while tower errors pass
 * through tower_error, which turns a wrong size into a ValueError. Table inserts and removes carry
 * an InterpreterGate because they may have to wait for a reset; the tower's reads and stores take
 * none. The two class records bind the functions to their Python names.
 */
#include "binding/families/handles.h"

#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/errors.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

// ================================================================ HandleTable

constexpr ErrorContext kOpeningTheTable = opening(noun::kHandleTable);
constexpr ErrorContext kAttachingToTheTable = attaching(noun::kHandleTable);
constexpr ErrorContext kResettingTheTable = resetting(noun::kHandleTable);

// Both branches give a new reference, so the caller can return the result or put it in a list
// without asking which it got. The choice rests on found and not on the size, so a stored empty
// value comes back as empty bytes and not as None.
PyObject* value_or_none(bool found, const HandleTable::Value& v) {
  return found ? bytes_object(v.bytes, v.size) : Py_NewRef(Py_None);
}

// The capacity is refused before the interpreter is let go and before the file is touched. The
// lambda must use C++ data only, as it runs without the interpreter.
HandleTable make_table(Text path, uint64_t capacity) {
  raise_refusal(HandleTable::refuse_capacity(capacity));
  auto t = without_interpreter([&] { return HandleTable::create_or_attach(path.utf8, capacity); });
  if (!t) throw to_os_error(kOpeningTheTable, t.error());
  return std::move(t).value();
}

// The capacity is not put through refuse_capacity here; HandleTable::open gets it as given, and
// its error carries the attaching context. As a static method this builds its Python object
// itself, which make_table leaves to the constructor entry.
PyObject* open_table(Text path, uint64_t capacity) {
  auto t = without_interpreter([&] { return HandleTable::open(path.utf8, capacity); });
  if (!t) throw to_os_error(kAttachingToTheTable, t.error());
  return HandleTableClass::new_object(std::move(t).value());
}

// Checks the capacity as make_table does, because a reset can make the file too. It may wait for
// inserts and removes under way, so it runs with the interpreter let go.
PyObject* reset_table(Text path, uint64_t capacity) {
  raise_refusal(HandleTable::refuse_capacity(capacity));
  auto t = without_interpreter([&] { return HandleTable::reset(path.utf8, capacity); });
  if (!t) throw to_os_error(kResettingTheTable, t.error());
  return HandleTableClass::new_object(std::move(t).value());
}

// An insert or remove that meets a reset under way waits for it with the
// interpreter let go (through the gate).
uint64_t table_insert(HandleTable& t, Bytes value) {
  // A value that is too long is refused before the gate exists and before the table is touched. A
  // full table, by contrast, is found out by the insert itself and raises, where table_insert_many
  // would stop quietly.
  raise_refusal(HandleTable::refuse_value(value.size));
  InterpreterGate gate;
  auto h = t.insert(value.data, value.size, &gate);
  gate.retake();
  if (!h) throw to_os_error(ctx::kInserting, h.error());
  return h.value();
}

// Every value converted and checked first (one past 44 bytes raises with
// nothing inserted); then in order until the first that finds no slot.
std::vector<uint64_t> table_insert_many(HandleTable& t, std::vector<ByteString> values) {
  // With values of 10, 45 and 3 bytes, the second raises and the first is not inserted either.
  check_batch(values, [](const ByteString& v) { raise_refusal(HandleTable::refuse_value(item_length(v))); });
  std::vector<uint64_t> handles;
  handles.reserve(values.size());
  InterpreterGate gate;
  for (const ByteString& v : values) {
    auto h = t.insert(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size(), &gate);
    if (!h) {
      // A full table ends the batch without an error: with three free slots and five values, three
      // handles come back, and the caller learns from the length that values 4 and 5 were not
      // stored. Any other error raises, and the handles gathered so far are not answered.
      if (h.error() == HandleTableError(HandleTableError::Full)) break;
      gate.retake();
      throw to_os_error(ctx::kInserting, h.error());
    }
    handles.push_back(h.value());
  }
  return handles;
}

// v is read only when found is true, so what it holds after a miss does not matter.
PyObject* table_get(HandleTable& t, uint64_t handle) {
  HandleTable::Value v;
  const bool found = t.get(handle, v);
  return value_or_none(found, v);
}

// The answer has one entry per handle in the same order, with None for a miss, so positions in the
// two lists match. Handles are looked up one by one, so a change made by another process meanwhile
// may show in later entries and not in earlier ones.
PyObject* table_get_many(HandleTable& t, U64List handles) {
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(handles.size()))));
  for (size_t i = 0; i < handles.size(); ++i) {
    HandleTable::Value v;
    const bool found = t.get(handles[i], v);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_or_none(found, v));
  }
  return list.release();
}

bool table_contains(HandleTable& t, uint64_t handle) { return t.contains(handle); }

// The Result holds a bool, which gives three outcomes: an error raises, true answers the bytes
// taken out, and false answers None. retake has to come before value_or_none, because that makes a
// Python object and needs the interpreter held.
PyObject* table_remove(HandleTable& t, uint64_t handle) {
  HandleTable::Value v;
  InterpreterGate gate;
  auto taken = t.remove(handle, v, &gate);
  gate.retake();
  if (!taken) throw to_os_error(ctx::kRemoving, taken.error());
  return value_or_none(*taken, v);
}

// Wait is chosen by the record: true for flush, false for flush_async. Both forms let the
// interpreter go while the mapping is written back.
template <bool Wait>
void table_flush(HandleTable& t) {
  auto done = without_interpreter([&] { return t.flush(Wait); });
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}

// Serves len() in Python. The count can stay one off after a process was killed in the middle of
// an insert or remove, so it should not be used as an exact tally.
uint64_t table_len(HandleTable& t) { return t.len(); }
uint64_t table_capacity(HandleTable& t) { return t.capacity(); }
// Takes no table, since the limit belongs to the class and can be read without opening a file. It
// may not throw; a failed allocation shows as null with the Python error set.
PyObject* max_value_bytes() noexcept { return PyLong_FromUnsignedLongLong(HandleTable::kMaxValue); }

std::string describe_table(HandleTable& t) {
  return "<quenzal.HandleTable " + std::to_string(t.len()) + " of " + std::to_string(t.capacity()) + ">";
}

// ================================================================ Tower

constexpr ErrorContext kOpeningTheTower = opening(noun::kTower);
constexpr ErrorContext kAttachingToTheTower = attaching(noun::kTower);

// The tower's two shape refusals are ValueError with texts of their own;
// everything else is OSError "{context}: {printed error}".
PendingError tower_error(const ErrorContext& context, const TowerError& e) {
  // Storing 12 bytes in a tower of 16-byte values gives a text ending in "this tower wants 16
  // where 12 was given". The numbers come from the error itself, so the callers add nothing but
  // the context.
  if (e.code == TowerError::WrongSize) {
    return value_error(context.text() + ": this tower wants " + std::to_string(e.expected) + " where " +
                       std::to_string(e.found) + " was given");
  }
  return to_os_error(context, e);
}

// Keeps the order of the levels, which matters because they are given top first and a path's
// numbers follow the same order.
std::vector<Tower::Level> tower_levels(const Levels& levels) {
  std::vector<Tower::Level> out;
  out.reserve(levels.size());
  for (const auto& [path, capacity] : levels) out.push_back({path, capacity});
  return out;
}

// tower_levels is called inside the lambda, with the interpreter let go, so it must stay free of
// Python calls. No refusal is made beforehand: a bad shape shows up in the error of
// create_or_attach and goes through tower_error.
Tower make_tower(Text path, uint64_t capacity, uint64_t value_size, Levels levels) {
  auto t = without_interpreter(
      [&] { return Tower::create_or_attach(path.utf8, capacity, value_size, tower_levels(levels)); });
  if (!t) throw tower_error(kOpeningTheTower, t.error());
  return std::move(t).value();
}

// Takes the same arguments as make_tower but calls Tower::open, and its failures carry the
// attaching context.
PyObject* open_tower(Text path, uint64_t capacity, uint64_t value_size, Levels levels) {
  auto t = without_interpreter([&] { return Tower::open(path.utf8, capacity, value_size, tower_levels(levels)); });
  if (!t) throw tower_error(kAttachingToTheTower, t.error());
  return TowerClass::new_object(std::move(t).value());
}

// Shared by the single and the batch read, which differ in the context they pass. The value is
// read into a buffer of value_size bytes first, and the bytes object is made from it once the
// tower has accepted the path, so a refused path hands nothing to Python.
PyObject* read_value(const Tower& t, const U32List& path, const ErrorContext& context) {
  std::string out(t.value_size(), '\0');
  auto done = t.get(path.data(), path.size(), reinterpret_cast<uint8_t*>(out.data()));
  if (!done) throw tower_error(context, done.error());
  return bytes_object(out.data(), out.size());
}

PyObject* tower_get(Tower& t, U32List path) { return read_value(t, path, ctx::kReadingAValue); }

// Every path converted first; the first refused one raises, naming its
// position, and nothing is answered.
PyObject* tower_get_many(Tower& t, U32Lists paths) {
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(paths.size()))));
  // The context carries the index, so a refusal of the third path is reported for position 2 as
  // counted by i. One refused path loses the whole answer, unlike table_get_many, which puts None
  // in its place.
  for (size_t i = 0; i < paths.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), read_value(t, paths[i], reading_path(i)));
  }
  return list.release();
}

// The size is not tested here: a value of the wrong length is left to Tower::append, and its error
// goes through tower_error. The path answered has one number per level, top first, and is what
// tower_get takes.
std::vector<uint32_t> tower_append(Tower& t, Bytes value) {
  auto path = t.append(value.data, value.size);
  if (!path) throw tower_error(ctx::kStoringAValue, path.error());
  return std::move(path).value();
}

// Every value is checked before any is stored.
std::vector<std::vector<uint32_t>> tower_append_many(Tower& t, std::vector<ByteString> values) {
  // The width must match exactly, shorter values being refused as well as longer ones: in a tower
  // of 8-byte values, a batch of 8, 8 and 7 bytes raises on the third and stores none. Building
  // the error with wrong_size makes it a ValueError.
  check_batch(values, [&](const ByteString& v) {
    if (item_length(v) != t.value_size())
      throw tower_error(ctx::kStoringAValue, TowerError::wrong_size(t.value_size(), item_length(v)));
  });
  std::vector<std::vector<uint32_t>> paths;
  paths.reserve(values.size());
  // A failure in this loop is no longer about size, and the values appended before it are not
  // taken out again. Their paths are not answered, so a caller who must keep them should append
  // one at a time.
  for (const ByteString& v : values) {
    auto path = t.append(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
    if (!path) throw tower_error(ctx::kStoringAValue, path.error());
    paths.push_back(std::move(path).value());
  }
  return paths;
}

// The depth is tested before the top number or the value, so on a tower of one level this message
// comes first whatever else is wrong with the call.
std::vector<uint32_t> tower_insert_at_top(Tower& t, uint32_t top, Bytes value) {
  // With no link level the top is the leaf: rewriting a leaf place would let
  // an old path read the new value, so this is refused before anything.
  if (t.depth() == 1) throw value_error(ctx::kStoringAValue.text() + ": a tower has at least one level");
  auto path = t.insert_at_top(top, value.data, value.size);
  if (!path) throw tower_error(ctx::kStoringAValue, path.error());
  return std::move(path).value();
}

// Has no form that answers at once, and runs with the interpreter held, unlike table_flush.
void tower_flush(Tower& t) {
  auto done = t.flush();
  if (!done) throw tower_error(ctx::kFlushing, done.error());
}

// The depth is also the length of a path, so a tower of depth 3 is read with a list of three
// numbers.
uint64_t tower_depth(Tower& t) { return t.depth(); }
uint64_t tower_value_size(Tower& t) { return t.value_size(); }
uint64_t tower_len(Tower& t) { return t.len(); }

// A tower of three levels holding ten 16-byte values shows as 3 deep, 10 values of 16 bytes.
std::string describe_tower(Tower& t) {
  return "<quenzal.Tower " + std::to_string(t.depth()) + " deep, " + std::to_string(t.len()) + " values of " +
         std::to_string(t.value_size()) + " bytes>";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord HandleTableClass::record = HandleTableClass::declare({
    .constructor = constructor<HandleTableClass,
        "HandleTable(path, capacity)\n--\n\n"
        "Small values (up to 44 bytes) in one file that every process naming `path`\n"
        "shares, each reached by a 64-bit handle: an int that names the value's slot\n"
        "and how many times the slot has been used. A handle whose slot was since\n"
        "given to another value answers None, never the new value. Inserts, look-ups\n"
        "and removes take no lock, from any thread or process.\n\n"
        "Makes the file if no process has, else attaches to it. A process killed in\n"
        "the middle of an insert or remove may leave one slot out of use and the\n"
        "count one off.",
        &make_table>(),
    .methods = {
        static_method<HandleTableClass, "open(path, capacity)\n--\n\n"
            "Attaches to a table another holder made, with the capacity it was made\n"
            "with; never creates it.", &open_table>(),
        static_method<HandleTableClass, "reset(path, capacity)\n--\n\n"
            "Empties the table at `path` and remakes it at `capacity` (making the file\n"
            "if needed), and answers a table on it. Every value is gone, and every\n"
            "handle made before names nothing ever after, whatever is inserted since.\n"
            "Processes that still have the table open keep the capacity they opened it\n"
            "with; the file never gets shorter. Inserts and removes under way finish\n"
            "first, and those that come meanwhile wait for the reset; one that stays\n"
            "past the wait bound raises IoError(TimedOut), the table left as it was. A\n"
            "reset killed part way is finished by the next caller that meets it. A file\n"
            "at `path` that is not a table (another structure's, or none's) is refused\n"
            "(LayoutMismatch) and left as it is.",
            &reset_table>(),
        method<HandleTableClass, "insert($self, value)\n--\n\n"
            "Stores `value` (bytes, at most 44) and answers its handle. Waits for a\n"
            "reset under way (IoError(TimedOut) past the wait bound).", &table_insert>(),
        method<HandleTableClass, "insert_many($self, values)\n--\n\n"
            "Stores each value in order; answers their handles. Stops, answering the\n"
            "handles so far, at the first value that finds no free slot.",
            &table_insert_many>(),
        method<HandleTableClass, "get($self, handle)\n--\n\n"
            "The value `handle` names, or None when it names nothing (never made here,\n"
            "removed, or made before a reset).", &table_get>(),
        method<HandleTableClass, "get_many($self, handles)\n--\n\n"
            "get for each handle, in order, as a list.", &table_get_many>(),
        method<HandleTableClass, "contains($self, handle)\n--\n\n"
            "Whether `handle` names a value: what `in` answers.", &table_contains>(),
        method<HandleTableClass, "remove($self, handle)\n--\n\n"
            "Takes the value `handle` names out and answers it, or None when it names\n"
            "nothing. Of two removes of one handle, one gets the value. Waits for a\n"
            "reset under way, as insert does.", &table_remove>(),
        method<HandleTableClass, "flush($self)\n--\n\n"
            "Writes the mapping back to the file and waits; other processes see every\n"
            "value without it.", &table_flush<true>>(),
        method<HandleTableClass, "flush_async($self)\n--\n\n"
            "Starts writing the mapping back and answers at once.", &table_flush<false>>(),
        observe_method<HandleTableClass>(),
        enter<HandleTableClass>(),
        exit_false<HandleTableClass>(),
    },
    .attributes = {
        getter<HandleTableClass, "capacity", &table_capacity>("The number of slots this object was opened with."),
    },
    .slots = {
        repr<HandleTableClass, &describe_table>(),
        length<HandleTableClass, &table_len>(),
        contains<HandleTableClass, &table_contains>(),
    },
    .class_attributes = {class_attribute<"max_value_bytes", &max_value_bytes>()},
});

// Offers get and get_many but no test for membership and no remove; a value is replaced by
// pointing a top place at a new one through insert_at_top, which breaks the old paths through that
// place. len() is served by a slot, while depth and value_size are attributes.
ClassRecord TowerClass::record = TowerClass::declare({
    .constructor = constructor<TowerClass,
        "Tower(path, capacity, value_size, levels)\n--\n\n"
        "Values of `value_size` bytes reached by a path down through levels, where\n"
        "the path checks itself: reading a path confirms at every level that the\n"
        "place it names still links to the path's next number, and refuses with\n"
        "BrokenAtLevel(k) at the first level that does not, instead of answering\n"
        "whatever now sits at its end.\n\n"
        "`path` is the values' file, with `capacity` places; `levels` is a sequence\n"
        "of (file, capacity) link levels, top first. A path is a list with one number\n"
        "per level, top first. Makes the files if no process has, else attaches.",
        &make_tower>(),
    .methods = {
        static_method<TowerClass, "open(path, capacity, value_size, levels)\n--\n\n"
            "Attaches to a tower another holder made, with the shape it was made with.",
            &open_tower>(),
        method<TowerClass, "get($self, path)\n--\n\n"
            "The value at the end of `path`, once every level agrees with it.",
            &tower_get>(),
        method<TowerClass, "get_many($self, paths)\n--\n\n"
            "The values of several paths, in order; the first path refused raises,\n"
            "naming its position.", &tower_get_many>(),
        method<TowerClass, "append($self, value)\n--\n\n"
            "Stores `value` at fresh places and answers the path that reaches it.",
            &tower_append>(),
        method<TowerClass, "append_many($self, values)\n--\n\n"
            "append for each value, in order; answers the paths.", &tower_append_many>(),
        method<TowerClass, "insert_at_top($self, top, value)\n--\n\n"
            "Stores `value` and points top place `top` at it, last: the paths that went\n"
            "through `top` before now fail with BrokenAtLevel(1). Answers the new path.",
            &tower_insert_at_top>(),
        method<TowerClass, "flush($self)\n--\n\n"
            "Writes every level back to its file and waits.", &tower_flush>(),
        enter<TowerClass>(),
        exit_false<TowerClass>(),
    },
    .attributes = {
        getter<TowerClass, "depth", &tower_depth>("The number of levels: how many numbers a path has."),
        getter<TowerClass, "value_size", &tower_value_size>("The width of every value in bytes."),
    },
    .slots = {
        repr<TowerClass, &describe_tower>(),
        length<TowerClass, &tower_len>(),
    },
});

}  // namespace qz::py
