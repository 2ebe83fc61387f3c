/*
 * Turns Python calls on a BTreeMap into calls on the shared RawBTree, and the answers back into
 * Python objects. The constructor and open check the capacity and widths first, then make or
 * attach the file with the interpreter released. Calls that read or change entries pass an
 * InterpreterGate down to the map and retake it before they build an object or raise; those that
 * hand back a value have the map copy it into a Scratch buffer first. The map reports failures as
 * values, which are thrown here as OS errors worded by a context.
 */
#include "binding/families/btree.h"

#include <memory>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/errors.h"
#include "binding/interpreter_gate.h"

namespace qz::py {

namespace {

// Two contexts keep the failures apart: the constructor, which may create the file, reports with
// the first; open, which just attaches, with the second.
constexpr ErrorContext kOpeningTheMap = opening(noun::kBTreeMap);
constexpr ErrorContext kAttachingToTheMap = attaching(noun::kBTreeMap);

// A value's bytes for one call: inline when small.
class Scratch {
 public:
  // Picks the storage by size: 64 bytes still fit inline, 65 go to the heap. The allocation can
  // throw; callers build their Scratch before the gate, so that happens before the map is touched.
  explicit Scratch(uint64_t size) : size_(size) {
    if (size > sizeof inline_) heap_ = std::make_unique<uint8_t[]>(size);
  }
  uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_; }
  // Makes a bytes object of the full width. Call it after the map says it filled the buffer:
  // inline_ starts uninitialized.
  PyObject* as_bytes() { return bytes_object(data(), size_); }

 private:
  uint64_t size_;
  uint8_t inline_[64];
  std::unique_ptr<uint8_t[]> heap_;
};

// Callers return an owned reference, so None is handed out with a reference of its own.
PyObject* none() { return Py_NewRef(Py_None); }

// Refused sizes raise before the file is touched. Returns the bare map, which the constructor
// binding puts into the Python object.
RawBTree make_map(FilePath path, uint64_t capacity, uint64_t key_size, uint64_t value_size, uint64_t tag) {
  raise_refusal(RawBTree::refuse_capacity(capacity));
  raise_refusal(RawBTree::refuse_widths(key_size, value_size));
  auto m = without_interpreter([&] { return RawBTree::create_or_attach(path.utf8, capacity, key_size, value_size, tag); });
  if (!m) throw to_os_error(kOpeningTheMap, m.error());
  return std::move(m).value();
}

PyObject* open_map(FilePath path, uint64_t capacity, uint64_t key_size, uint64_t value_size, uint64_t tag) {
  // Capacity 0 matches no file (LayoutMismatch); past the pool bound is
  // refused here as in the constructor.
  raise_refusal(btree::refuse_capacity(capacity));
  raise_refusal(RawBTree::refuse_widths(key_size, value_size));
  auto m = without_interpreter([&] { return RawBTree::open(path.utf8, capacity, key_size, value_size, tag); });
  if (!m) throw to_os_error(kAttachingToTheMap, m.error());
  // open is a static method with no object to fill, so it wraps the map in a new one itself.
  return BTreeMapClass::new_object(std::move(m).value());
}

PyObject* map_get(RawBTree& m, Bytes key) {
  // Sized from the map's own value width, since the map writes a whole value through this pointer.
  Scratch value(m.value_size());
  InterpreterGate gate;
  auto found = m.get(key.data, key.size, value.data(), &gate);
  // The map was given the gate and may have let the interpreter go; both the error and the bytes
  // object below need it back.
  gate.retake();
  if (!found) throw to_os_error(ctx::kReading, found.error());
  // On a miss the buffer is not read, so its unset bytes cannot reach Python.
  return found.value() ? value.as_bytes() : none();
}

// Backs the `in` operator. The value is not wanted, so there is no Scratch to fill.
bool map_contains(RawBTree& m, Bytes key) {
  InterpreterGate gate;
  auto found = m.contains(key.data, key.size, &gate);
  gate.retake();
  if (!found) throw to_os_error(ctx::kLookingUp, found.error());
  return found.value();
}

PyObject* map_insert(RawBTree& m, Bytes key, Bytes value) {
  Scratch old(m.value_size());
  InterpreterGate gate;
  auto put = m.insert(key.data, key.size, value.data, value.size, old.data(), &gate);
  gate.retake();
  if (!put) throw to_os_error(ctx::kInserting, put.error());
  // The old buffer is read just for Replaced. With key b"k" new, the first insert answers None; a
  // second insert of b"k" answers the first value.
  return put.value() == btree::Put::Replaced ? old.as_bytes() : none();
}

// Every pair is checked before any is inserted.
uint64_t map_insert_many(RawBTree& m, BytePairs pairs) {
  // Checks in a pass of its own, so a bad pair at the end leaves the map unchanged. With key_size
  // 8 and value_size 16, a pair of 8 and 15 bytes raises InvalidConfig here.
  check_batch(pairs, [&](const auto& pair) {
    if (item_length(pair.first) != m.key_size() || item_length(pair.second) != m.value_size())
      throw to_os_error(ctx::kInserting, RawBTree::Error(RawBTree::Error::InvalidConfig));
  });
  // The views borrow the bytes held by pairs and copy nothing, so pairs must stay alive and
  // unchanged until insert_many returns.
  std::vector<RawBTree::PairView> views;
  views.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    views.push_back({reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size(),
                     reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()});
  }
  InterpreterGate gate;
  auto landed = m.insert_many(views.data(), views.size(), &gate);
  gate.retake();
  if (!landed) throw to_os_error(ctx::kInserting, landed.error());
  // May be less than the number of pairs: 10 pairs with 7 landed answers 7, and the caller still
  // has the last 3 to place.
  return landed.value();
}

PyObject* map_remove(RawBTree& m, Bytes key) {
  Scratch value(m.value_size());
  InterpreterGate gate;
  auto removed = m.remove(key.data, key.size, value.data(), &gate);
  gate.retake();
  if (!removed) throw to_os_error(ctx::kRemoving, removed.error());
  // The map copies the value out as part of the removal, so the answer does not depend on a second
  // look-up that another writer could get ahead of.
  return removed.value() ? value.as_bytes() : none();
}

// One body serves both ends of the key order; First picks the map call when the template is
// instantiated.
template <bool First>
PyObject* map_end(RawBTree& m) {
  Scratch key(m.key_size());
  Scratch value(m.value_size());
  InterpreterGate gate;
  auto found = First ? m.first(key.data(), value.data(), &gate) : m.last(key.data(), value.data(), &gate);
  gate.retake();
  if (!found) throw to_os_error(ctx::kReading, found.error());
  if (!found.value()) return none();
  // Each Ref owns its bytes object, so a throw further down frees it. PyTuple_Pack takes
  // references of its own, and these two are dropped on return.
  Ref k = Ref::steal(key.as_bytes());
  Ref v = Ref::steal(value.as_bytes());
  return made(PyTuple_Pack(2, k.get(), v.get()));
}

void map_clear(RawBTree& m) {
  InterpreterGate gate;
  auto done = m.clear(&gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kClearing, done.error());
}

void map_flush(RawBTree& m) {
  // flush takes no gate, so the interpreter is released around the whole call while it waits for
  // the file.
  auto done = without_interpreter([&] { return m.flush(); });
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}

// These five read straight from the map with the interpreter held and take no gate.
uint64_t map_len(RawBTree& m) { return m.len(); }
uint64_t map_nodes(RawBTree& m) { return m.nodes(); }
uint64_t map_capacity(RawBTree& m) { return m.capacity(); }
uint64_t map_key_size(RawBTree& m) { return m.key_size(); }
uint64_t map_value_size(RawBTree& m) { return m.value_size(); }

// Gives, for example, "<quenzal.BTreeMap len=3 capacity=128>". The length is a snapshot, since
// another process may change the map at any moment.
std::string describe_map(RawBTree& m) {
  return "<quenzal.BTreeMap len=" + std::to_string(m.len()) + " capacity=" + std::to_string(m.capacity()) + ">";
}

}  // namespace

// The text before "--" in each docstring is the signature line CPython splits off for
// introspection, with $self standing for the bound object. The C++ functions declare no defaults:
// tag=0 appears just in that text, so keep its parameters in step with the function's.
ClassRecord BTreeMapClass::record = BTreeMapClass::declare({
    .constructor = constructor<BTreeMapClass,
        "BTreeMap(path, capacity, key_size, value_size, tag=0)\n--\n\n"
        "An ordered map of fixed-width byte keys to fixed-width byte values in one\n"
        "file that every process naming `path` shares. Keys sort as unsigned bytes\n"
        "(the order of memcmp), so every process and language agrees on the order;\n"
        "a big-endian integer key sorts as the integer.\n\n"
        "Makes the file if no process has, else attaches to it; `capacity`,\n"
        "`key_size`, `value_size` and `tag` must be those it was made with.\n"
        "`capacity` counts nodes: a node holds at most 15 entries and every node but\n"
        "the root at least 7. Look-ups take no lock; writers, from any thread or\n"
        "process, take turns. A writer that dies inside a write is found by the next\n"
        "caller, which finishes or undoes the change it was making and checks the\n"
        "tree: every other key stays as it was, and the key it was writing keeps its\n"
        "old value or has its new one, or is gone if its value was half rewritten;\n"
        "no value is read torn. A file that fails the check (damage) makes every call\n"
        "but clear raise LayoutMismatch.",
        &make_map>(),
    .methods = {
        static_method<BTreeMapClass, "open(path, capacity, key_size, value_size, tag=0)\n--\n\n"
            "Attaches to a map another holder made, with the capacity, widths and tag it\n"
            "was made with; never creates it.", &open_map>(),
        method<BTreeMapClass, "get($self, key)\n--\n\n"
            "The value under `key` (bytes of key_size), value_size bytes, or None.",
            &map_get>(),
        method<BTreeMapClass, "insert($self, key, value)\n--\n\n"
            "Puts `value` under `key`; answers the value the key held before, or None\n"
            "when it was new. OSError Full when no node is left (a full node on the\n"
            "key's path is split first, so even a replace can find none).", &map_insert>(),
        method<BTreeMapClass, "insert_many($self, pairs)\n--\n\n"
            "Inserts (key, value) pairs in order and answers how many landed: it stops\n"
            "at the first pair that finds no node. A pair of the wrong widths raises\n"
            "before any is inserted; any other refusal raises, and the pairs before it\n"
            "stay.", &map_insert_many>(),
        method<BTreeMapClass, "remove($self, key)\n--\n\n"
            "Takes `key` out and answers its value, or None when it was absent; its\n"
            "room goes back to the map.", &map_remove>(),
        method<BTreeMapClass, "first($self)\n--\n\n"
            "(key, value) of the smallest key, or None when the map is empty.",
            &map_end<true>>(),
        method<BTreeMapClass, "last($self)\n--\n\n"
            "(key, value) of the largest key, or None when the map is empty.",
            &map_end<false>>(),
        method<BTreeMapClass, "clear($self)\n--\n\n"
            "Empties the map for every process, keeping its capacity, widths and tag;\n"
            "the whole pool is free again.", &map_clear>(),
        method<BTreeMapClass, "flush($self)\n--\n\n"
            "Writes the mapping back to the file and waits. Only surviving a machine\n"
            "that stops needs it: other processes see every write without it.",
            &map_flush>(),
        enter<BTreeMapClass>(),
        exit_false<BTreeMapClass>(),
    },
    .attributes = {
        getter<BTreeMapClass, "capacity", &map_capacity>("The node capacity."),
        getter<BTreeMapClass, "key_size", &map_key_size>("The key width in bytes."),
        getter<BTreeMapClass, "value_size", &map_value_size>("The value width in bytes."),
        getter<BTreeMapClass, "nodes", &map_nodes>(
            "Nodes carved from the pool since the map was made or last cleared; nodes\n"
            "given back by removals still count (they are reused first)."),
    },
    .slots = {
        repr<BTreeMapClass, &describe_map>(),
        length<BTreeMapClass, &map_len>(),
        contains<BTreeMapClass, &map_contains>(),
    },
});

}  // namespace qz::py
