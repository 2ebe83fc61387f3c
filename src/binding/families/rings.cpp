#include "binding/families/rings.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "binding/contexts.h"
#include "binding/families/batch.h"

namespace qz::py {

// ================================================================ ring operations

namespace spsc_ops {

using Push = SpscRing::Push;

namespace {
constexpr ErrorContext kPushing{"pushing"};
[[noreturn]] void refuse_too_large() { throw to_os_error(kPushing, AdaptiveRingError(AdaptiveRingError::PayloadTooLarge)); }
}  // namespace

bool push(SpscRing& ring, Bytes item) {
  switch (ring.push(item.data, item.size)) {
    case Push::Pushed: return true;
    case Push::Full: return false;
    case Push::TooLarge: break;
  }
  refuse_too_large();
}

// Every item is checked before any is pushed; then they go in with one
// publication.
uint64_t push_many(SpscRing& ring, std::vector<ByteString> items) {
  check_lengths(items, SpscRing::kSlotSize, [](size_t) { refuse_too_large(); });
  SpscRing::BufferPush r = ring.push_each(items.size(), [&](uint64_t i) {
    const std::string& item = items[i].bytes;
    return std::pair<const uint8_t*, size_t>(reinterpret_cast<const uint8_t*>(item.data()), item.size());
  });
  if (r.too_large) refuse_too_large();
  return r.pushed;
}

uint64_t push_buffer(SpscRing& ring, Bytes data, uint64_t item_len) {
  const SpscRing::BufferPush r = value_or_raise(ring.push_buffer(data.data, data.size, item_len));
  if (r.too_large) refuse_too_large();
  return r.pushed;
}

}  // namespace spsc_ops

namespace {

// ================================================================ SpscRing

// The ring's phrases.
constexpr std::string_view kRing = "ring";
constexpr ErrorContext kOpeningTheRing = opening(kRing);
constexpr ErrorContext kAttachingToTheRing = attaching(kRing);

// A capacity the engine refuses raises before anything is opened. The
// region-file road may wait up to about 5 seconds on another process's
// marker, so it runs with the interpreter released; the path's bytes belong
// to the str the caller holds for the whole call.
SpscRing make(Text path, uint64_t capacity) {
  raise_refusal(SpscRing::refuse_capacity(capacity));
  auto ring = without_interpreter([&] { return SpscRing::create_or_attach(path.utf8, capacity); });
  if (!ring) throw to_os_error(kOpeningTheRing, ring.error());
  return std::move(ring).value();
}

// Attaching has no capacity rule: a capacity the file was not made with,
// a power of two or not, fails the header check.
PyObject* open(Text path, uint64_t capacity) {
  auto ring = without_interpreter([&] { return SpscRing::try_attach(path.utf8, capacity); });
  if (!ring) throw to_os_error(kAttachingToTheRing, ring.error());
  return SpscRingClass::new_object(std::move(ring).value());
}

// Learns first how many items there are (at most a ring's worth, so a huge
// `max_items` costs no huge allocation), makes exactly the objects they go
// into, then pops them: an empty ring makes nothing, and a full answer is
// never resized. Only a second consumer (a broken contract) can leave fewer
// than were counted.
PyObject* pop_many(SpscRing& ring, uint64_t max_items) {
  const uint64_t n = ring.poppable(std::min(max_items, ring.capacity()));
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(n))));
  for (uint64_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), made(PyBytes_FromStringAndSize(nullptr, SpscRing::kSlotSize)));
  }
  const uint64_t count = ring.pop_each(n, [&](uint64_t i, const uint8_t* slot) {
    std::memcpy(PyBytes_AS_STRING(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i))), slot, SpscRing::kSlotSize);
  });
  if (count != n && PyList_SetSlice(list.get(), static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(n), nullptr) < 0) {
    fault_from_interpreter_error("could not shorten the list of items");
  }
  return list.release();
}

PyObject* pop_buffer(SpscRing& ring, uint64_t max_items) {
  const uint64_t n = ring.poppable(std::min(max_items, ring.capacity()));
  PyObject* raw = made(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * SpscRing::kSlotSize)));
  const uint64_t count = ring.pop_buffer(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw)), n);
  if (count != n && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(count * SpscRing::kSlotSize)) < 0) {
    fault_from_interpreter_error("could not size the buffer of items");
  }
  Ref buffer = Ref::steal(raw);
  return to_python(std::make_tuple(std::move(buffer), count));
}

uint64_t capacity(SpscRing& ring) { return ring.capacity(); }
uint64_t payload_size(SpscRing&) { return SpscRing::payload_size(); }

std::string describe(SpscRing& ring) {
  return "<quenzal.SpscRing capacity=" + std::to_string(ring.capacity()) + ">";
}

}  // namespace

using C = SpscRingClass;

ClassRecord SpscRingClass::record = SpscRingClass::declare({
    .constructor = constructor<C,
        "SpscRing(path, capacity)\n--\n\n"
        "A bounded ring of 64-byte slots for one producer and one consumer, in a\n"
        "file that every process naming the same path maps.\n\n"
        "Creates the file if no process has, else attaches to it. `capacity` is the\n"
        "slot count, a power of two of at least 2. An item is at most 64 bytes and\n"
        "pops as the whole 64-byte slot, zero-filled after the item. One thread\n"
        "pushes and one pops at a time, in any processes; nothing enforces it.\n"
        "The file outlives every process: items not popped stay for whoever\n"
        "attaches next.",
        &make>(),
    .methods = {
        method<C, "push($self, item)\n--\n\n"
                  "Pushes one item (bytes of at most 64). True when it went in, False when\n"
                  "the ring is full.", &spsc_ops::push>(),
        method<C, "pop($self)\n--\n\n"
                  "The next item as 64 bytes, or None when the ring is empty.", &spsc_ops::pop<SpscRing>>(),
        method<C, "push_many($self, items)\n--\n\n"
                  "Pushes the byte strings of a sequence in order, stopping at the first the\n"
                  "full ring refuses; answers how many went in, so the caller keeps the rest.", &spsc_ops::push_many>(),
        method<C, "push_buffer($self, data, item_len)\n--\n\n"
                  "Pushes `data` cut every `item_len` bytes (the last piece may be shorter),\n"
                  "stopping when the ring is full; answers how many went in. Builds no\n"
                  "Python object per item.", &spsc_ops::push_buffer>(),
        method<C, "pop_many($self, max_items)\n--\n\n"
                  "Up to `max_items` items, each 64 bytes, stopping when the ring runs empty.", &pop_many>(),
        method<C, "pop_buffer($self, max_items)\n--\n\n"
                  "Up to `max_items` items packed end to end, 64 bytes each, and their count:\n"
                  "(bytes, count). At most a ring's worth comes out of one call.", &pop_buffer>(),
        static_method<C, "open(path, capacity)\n--\n\n"
                         "Attaches to the ring file at `path`, which must exist and have been made\n"
                         "with `capacity` slots; never creates it.", &open>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "capacity", &capacity>("The slot count."),
        getter<C, "payload_size", &payload_size>("The bytes one slot carries: 64; a longer item is refused."),
    },
    .slots = {repr<C, &describe>()},
});

}  // namespace qz::py
