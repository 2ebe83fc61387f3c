/*
 * Gives Python a least-recently-used cache with keys and values of fixed width, shared between
 * processes. The keyed operations follow one pattern: a gate goes into the cache call so that the
 * interpreter can be free meanwhile, it is retaken, and only then is a failure thrown or a Python
 * result handed out. Reading and touching are separate steps, so a plain lookup leaves the
 * eviction order alone. Batches are converted to C++ values as a whole before the cache is
 * reached.
 */
#include "binding/families/lru.h"

#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/transport.h"
#include "binding/interpreter_gate.h"

namespace qz::py {

namespace {

constexpr ErrorContext kOpeningTheCache = opening(noun::kLruCache);
constexpr ErrorContext kAttachingToTheCache = attaching(noun::kLruCache);

// The road may wait on another process's marker: the interpreter is free.
RawLruCache make_cache(PyObject* path, uint32_t capacity, uint64_t key_size, uint64_t value_size) {
  // The path becomes a C++ string while the interpreter is held, since the Python object must not
  // be read in the released section below.
  const std::string p = transport_path(path);
  // Bad numbers raise here, before any file is made or attached.
  raise_refusal(RawLruCache::refuse_arguments(capacity, key_size, value_size));
  auto made = without_interpreter([&] { return RawLruCache::create_or_attach(p, capacity, key_size, value_size); });
  if (!made) throw to_os_error(kOpeningTheCache, made.error());
  return std::move(made).value();
}

// Makes the same checks as the constructor, so wrong numbers are refused alike on both roads. Only
// the attaching call, the error context and the making of the Python object differ.
PyObject* open_cache(PyObject* path, uint32_t capacity, uint64_t key_size, uint64_t value_size) {
  const std::string p = transport_path(path);
  raise_refusal(RawLruCache::refuse_arguments(capacity, key_size, value_size));
  auto opened = without_interpreter([&] { return RawLruCache::open(p, capacity, key_size, value_size); });
  if (!opened) throw to_os_error(kAttachingToTheCache, opened.error());
  return LruCacheClass::new_object(std::move(opened).value());
}

// One key's value into a fresh bytes object, or None. The object is made
// before the interpreter is let go.
PyObject* read_value(RawLruCache& c, const uint8_t* key, size_t key_len) {
  // Nobody else holds a reference to this object yet, so the cache can write straight into its
  // buffer while other Python threads run. That saves a second copy of the value.
  Ref out = new_bytes(c.value_size());
  bool found = false;
  {
    InterpreterGate gate;
    auto got = c.get(key, key_len, bytes_data(out), &gate);
    // The interpreter has to be held before the result is looked at: raising, taking a reference
    // to None and dropping the bytes object all need it.
    gate.retake();
    if (!got) throw to_os_error(ctx::kReading, got.error());
    found = got.value();
  }
  // On a miss the unused bytes object is dropped by its Ref, and the caller gets a new reference
  // to None.
  if (!found) return Py_NewRef(Py_None);
  return out.release();
}

PyObject* cache_get(RawLruCache& c, Bytes key) { return read_value(c, key.data, key.size); }

// The value is answered even when the touch finds the key gone meanwhile.
PyObject* cache_get_and_touch(RawLruCache& c, Bytes key) {
  // The read and the touch are two calls, so another process may replace the value between them;
  // the answer is the value as first read. A miss returns before the touch.
  Ref value = Ref::steal(read_value(c, key.data, key.size));
  if (value.get() == Py_None) return value.release();
  InterpreterGate gate;
  auto touched = c.touch(key.data, key.size, &gate);
  gate.retake();
  // A touch that fails raises, and the value already read is dropped with its Ref.
  if (!touched) throw to_os_error(ctx::kReading, touched.error());
  return value.release();
}

// The whole sequence is converted first; the keys are read in order and the
// first failure is raised.
PyObject* cache_get_many(RawLruCache& c, std::vector<ByteString> keys) {
  // The list starts with empty slots. If a read throws partway, dropping the list frees the values
  // placed so far, and CPython accepts the slots still empty.
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(keys.size()))));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i].bytes;
    // PyList_SET_ITEM takes over the reference read_value returns, so nothing is released here. It
    // suits only a fresh list, as it does not drop a slot's earlier item.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    read_value(c, reinterpret_cast<const uint8_t*>(k.data()), k.size()));
  }
  return list.release();
}

// An absent key is an ordinary false; only a failure of the cache itself raises.
bool cache_touch(RawLruCache& c, Bytes key) {
  InterpreterGate gate;
  auto touched = c.touch(key.data, key.size, &gate);
  gate.retake();
  if (!touched) throw to_os_error(ctx::kTouching, touched.error());
  return touched.value();
}

// The answer is not a success flag: false means the key was new and has been stored, true that an
// older value was replaced. Failure is an exception.
bool cache_put(RawLruCache& c, Bytes key, Bytes value) {
  InterpreterGate gate;
  auto put = c.put(key.data, key.size, value.data, value.size, &gate);
  gate.retake();
  if (!put) throw to_os_error(ctx::kInserting, put.error());
  return put.value();
}

// Every pair is checked before any is put, the key's width first, as put
// checks them.
uint64_t cache_put_many(RawLruCache& c, BytePairs pairs) {
  check_batch(pairs, [&](const auto& pair) {
    const size_t key = item_length(pair.first), value = item_length(pair.second);
    // With a key size of 8, a second pair whose key has 5 bytes raises wrong_size(8, 5) here, and
    // the first pair is not put either.
    if (key != c.key_size()) throw to_os_error(ctx::kInserting, LruError::wrong_size(c.key_size(), key));
    if (value != c.value_size()) throw to_os_error(ctx::kInserting, LruError::wrong_size(c.value_size(), value));
  });
  // These entries only borrow pointers into the strings of pairs, which must stay alive and
  // unchanged until put_many returns. As a by-value parameter, pairs lasts to the end of the
  // function.
  std::vector<RawLruCache::Pair> flat;
  flat.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    flat.push_back({reinterpret_cast<const uint8_t*>(key.bytes.data()), key.bytes.size(),
                    reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size()});
  }
  InterpreterGate gate;
  auto done = c.put_many(flat, &gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kInserting, done.error());
  // Counts the pairs put, not the entries left: five pairs with distinct keys put into a cache of
  // capacity 2 answer 5, though only the last two remain.
  return pairs.size();
}

PyObject* cache_remove(RawLruCache& c, Bytes key) {
  // Allocated first, so that no allocation is left to fail once the key has been taken out.
  Ref out = new_bytes(c.value_size());
  bool found = false;
  {
    InterpreterGate gate;
    // One call both copies the value out and removes the key. A get followed by a remove would
    // leave a gap in which another process could store a different value.
    auto removed = c.remove(key.data, key.size, bytes_data(out), &gate);
    gate.retake();
    if (!removed) throw to_os_error(ctx::kRemoving, removed.error());
    found = removed.value();
  }
  if (!found) return Py_NewRef(Py_None);
  return out.release();
}

bool cache_contains(RawLruCache& c, Bytes key) {
  InterpreterGate gate;
  auto found = c.contains(key.data, key.size, &gate);
  gate.retake();
  if (!found) throw to_os_error(ctx::kLookingUp, found.error());
  return found.value();
}

// Needs no explicit retake, as the count is a plain integer and no Python call follows it here.
// Other processes may change the number as soon as it is read.
uint64_t cache_len(RawLruCache& c) {
  InterpreterGate gate;
  return c.entries(&gate);
}

uint64_t cache_capacity(RawLruCache& c) { return c.capacity(); }
uint64_t cache_key_size(RawLruCache& c) { return c.key_size(); }
uint64_t cache_value_size(RawLruCache& c) { return c.value_size(); }

// Shows the entries against the capacity, as in "<quenzal.LruCache 3 of 100>". The count is read
// afresh for each repr.
std::string describe_cache(RawLruCache& c) {
  return "<quenzal.LruCache " + std::to_string(cache_len(c)) + " of " + std::to_string(c.capacity()) + ">";
}

}  // namespace

// The slots serve Python's own syntax: len() answers the present entries, while the capacity
// attribute gives the limit, and the in operator runs cache_contains, which does not touch the
// key.
ClassRecord LruCacheClass::record = LruCacheClass::declare({
    .constructor = constructor<LruCacheClass,
        "LruCache(path, capacity, key_size, value_size)\n--\n\n"
        "A least-recently-used cache in two files (path + \".lrumap.bin\" and\n"
        "path + \".lrulist.bin\") that every process naming `path` shares: keys are\n"
        "bytes of exactly `key_size` (1 to 44) and values bytes of exactly\n"
        "`value_size`. It holds at most `capacity` entries; putting a new key into\n"
        "a full cache evicts the least recently used one.\n\n"
        "Reading through `get` does not count as use, `get_and_touch` does: a\n"
        "monitor can look into a cache without changing which entry goes next.\n"
        "Writers of every process take turns; readers take no lock and never see\n"
        "a value half written. The entries stay in the files for whoever attaches\n"
        "next.",
        &make_cache>(),
    .methods = {
        static_method<LruCacheClass, "open(path, capacity, key_size, value_size)\n--\n\n"
            "Attaches to a cache another process made, with the numbers it was made\n"
            "with; never creates its files.", &open_cache>(),
        method<LruCacheClass, "get($self, key)\n--\n\n"
            "The value stored for `key` (bytes), or None. Does not count as use.", &cache_get>(),
        method<LruCacheClass, "get_and_touch($self, key)\n--\n\n"
            "The value stored for `key`, or None; a key found moves to the front, as the\n"
            "most recently used.", &cache_get_and_touch>(),
        method<LruCacheClass, "get_many($self, keys)\n--\n\n"
            "One value or None per key of a sequence, in order; nothing is reordered.",
            &cache_get_many>(),
        method<LruCacheClass, "touch($self, key)\n--\n\n"
            "Moves `key` to the front; True when it was there.", &cache_touch>(),
        method<LruCacheClass, "put($self, key, value)\n--\n\n"
            "Stores `value` for `key` at the front: True when the key was there and its\n"
            "value replaced, False for a new key (which evicts the least recently used\n"
            "entry of a full cache).", &cache_put>(),
        method<LruCacheClass, "put_many($self, pairs)\n--\n\n"
            "Puts (key, value) pairs in order; answers how many. With more pairs than\n"
            "the capacity, the earliest are the ones evicted.", &cache_put_many>(),
        method<LruCacheClass, "remove($self, key)\n--\n\n"
            "Takes `key` out; answers the value it held, or None.", &cache_remove>(),
        enter<LruCacheClass>(),
        exit_false<LruCacheClass>(),
    },
    .attributes = {
        getter<LruCacheClass, "capacity", &cache_capacity>("The most entries the cache holds."),
        getter<LruCacheClass, "key_size", &cache_key_size>("The width of every key, in bytes."),
        getter<LruCacheClass, "value_size", &cache_value_size>("The width of every value, in bytes."),
    },
    .slots = {
        repr<LruCacheClass, &describe_cache>(),
        length<LruCacheClass, &cache_len>(),
        contains<LruCacheClass, &cache_contains>(),
    },
});

}  // namespace qz::py
