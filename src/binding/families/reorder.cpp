/*
 * Lets Python put stamped items back in order, either through a window it fills itself or through
 * a receiver that reads a ring. A batch of pairs is first converted into staged entries and then
 * pushed, so a bad pair stops it before the window changes. Released items become (payload, stamp)
 * tuples, and None means nothing was released. The receiver's reading calls first check that this
 * process is its consumer, then run steps with the interpreter released. Items still held when the
 * ring runs dry need a flush, which drain performs after its last step.
 */
#include "binding/families/reorder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/ring_items.h"
#include "binding/convert.h"
#include "binding/to_python.h"

namespace qz::py {

// The (stamp, payload) pairs of push_many, converted whole before any goes
// in: a refused element (a payload longer than an entry holds among them)
// leaves the window as it was. The staging costs one entry per pair.
struct StampedItems {
  // In the order the pairs came, which matters because items of equal stamp leave in the order
  // they went in. The payload bytes are copied into the entries, so nothing here points into a
  // Python object.
  std::vector<reorder::Entry> staged;
};

namespace {

// The payload bytes of one pair: bytes are read in place, any other byte
// sequence is converted (bytearray under its own lock, a sequence of ints
// element by element).
void stage_payload(PyObject* payload, reorder::Entry& e) {
  auto stage = [&](const void* bytes, size_t length) {
    // The length must pass before the copy, because e.payload is a fixed array: 56 bytes fill it
    // and 57 raise ValueError before a byte is written.
    raise_refusal(reorder::refuse_payload(length));
    e.length = length;
    std::memcpy(e.payload, bytes, length);
  };
  if (PyBytes_Check(payload)) {
    stage(PyBytes_AS_STRING(payload), static_cast<size_t>(PyBytes_GET_SIZE(payload)));
    return;
  }
  // `copy` owns the converted bytes and has to live until stage has copied them into the entry.
  ByteString copy = to_byte_string(payload);
  stage(copy.bytes.data(), copy.bytes.size());
}

void stage_pair(PyObject* item, std::vector<reorder::Entry>& out) {
  // A pair must be a tuple: a list of two is refused as a type error, and a tuple of another
  // length as a value error that states its length.
  if (!PyTuple_Check(item)) refuse_type(item, "tuple");
  Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n != 2) throw value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  reorder::Entry e;
  // PyTuple_GET_ITEM lends its reference, so the tuple must outlive this use. The caller's Ref on
  // the item sees to that.
  e.stamp = to_u64(PyTuple_GET_ITEM(item, 0));
  // A placeholder: window_push_many passes on the stamp, payload and length but not this field.
  e.arrival = 0;
  stage_payload(PyTuple_GET_ITEM(item, 1), e);
  out.push_back(e);
}

StampedItems to_stamped_items(PyObject* seq) {
  // A str is refused before the sequence check, so a text is never split
  // into characters.
  if (PyUnicode_Check(seq)) throw type_error(std::string(kStrIsNotASequence));
  // Being iterable is not enough: a generator or a set fails this test, although the loop below
  // could have walked it.
  if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");
  StampedItems items;
  // The length is only a hint: a __len__ that lies must not size an
  // allocation, so the room reserved up front is bounded and grows as items
  // come.
  constexpr Py_ssize_t kFirstGuess = 4096;
  // PySequence_Size answers -1 with an exception set when __len__ fails. That exception is cleared
  // and the items are read all the same. For a million pairs, room for 4096 is reserved and the
  // vector grows from there.
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) PyErr_Clear();
  else items.staged.reserve(static_cast<size_t>(std::min(n, kFirstGuess)));
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) throw ErrorAlreadySet{};
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) stage_pair(item.get(), items.staged);
  // PyIter_Next answers null both at the end and on an error, so only this test tells them apart.
  // Without it, an iterator that raised half way would look like a short batch.
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  return items;
}

}  // namespace

// A specialisation has to stand in a namespace that encloses the template it specialises, so the
// unnamed namespace is closed before it and opened again after. It must also come before the
// method table that needs it for window_push_many.
template <>
struct Arg<StampedItems> {
  static StampedItems convert(PyObject* o) { return to_stamped_items(o); }
};

namespace {

using reorder::ReorderWindow;

ReorderWindow make_window(uint64_t floor, uint64_t cap) { return ReorderWindow(floor, cap); }

void window_push(ReorderWindow& w, uint64_t stamp, Bytes payload) {
  // push answers no error, so the length has to be refused here, before the window is touched.
  raise_refusal(reorder::refuse_payload(payload.size));
  w.push(stamp, payload.data, payload.size);
}

uint64_t window_push_many(ReorderWindow& w, StampedItems items) {
  // Each length was checked while staging, so no refusal can stop this loop half way. Nothing is
  // released during it, however many items go in; they come out through take or a flush.
  for (const reorder::Entry& e : items.staged) w.push(e.stamp, e.payload, e.length);
  return items.staged.size();
}

// (payload, stamp) of one release, or None.
template <class Release>
PyObject* answer_release(Release&& release) {
  // Sized for the longest payload an entry can hold, so a released item of whatever length fits.
  // The release reports the real length, and just that many bytes are copied into the answer.
  uint8_t buf[reorder::kPayloadBytes];
  auto r = release(buf);
  if (!r) return Py_NewRef(Py_None);
  Ref payload = Ref::steal(bytes_object(buf, r->length));
  return to_python(std::make_pair(std::move(payload), r->stamp));
}

PyObject* window_take(ReorderWindow& w) {
  // Held back by the window: with a window of 8, take answers None while 8 items are held and
  // gives the smallest once there are 9.
  return answer_release([&](uint8_t* buf) { return w.take(buf, reorder::kPayloadBytes); });
}

PyObject* window_flush(ReorderWindow& w) {
  // pop_min pays no heed to the window, so even a single held item comes out.
  return answer_release([&](uint8_t* buf) { return w.pop_min(buf, reorder::kPayloadBytes); });
}

PyObject* window_flush_all(ReorderWindow& w) {
  // The list is made at its final length, and each flush lowers held() by one, so the loop fills
  // every place exactly once. PyList_SET_ITEM takes over the new reference and checks no bounds;
  // the exclusive borrow in the table keeps a push from changing the count meanwhile.
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(w.held()))));
  for (Py_ssize_t i = 0; w.held() != 0; ++i) PyList_SET_ITEM(list.get(), i, window_flush(w));
  return list.release();
}

void window_widen_to(ReorderWindow& w, uint64_t window) { w.widen_to(window); }
uint64_t window_held(ReorderWindow& w) { return w.held(); }
uint64_t window_window(ReorderWindow& w) { return w.window(); }
uint64_t window_corrections(ReorderWindow& w) { return w.corrections(); }

std::string describe_window(ReorderWindow& w) {
  return "<quenzal.ReorderWindow holding " + std::to_string(w.held()) + " window=" + std::to_string(w.window()) +
         ">";
}

// ================================================================ OrderedReceiver

PyObject* item_tuple(const OrderedReceiver::Item& item) {
  // Copies the whole payload array, since an item carries no length. A sender's shorter message
  // comes back with the rest of its slot behind it.
  Ref payload = Ref::steal(bytes_object(item.payload, sizeof item.payload));
  return to_python(std::make_pair(std::move(payload), item.stamp));
}

// A forked child's copy of a receiver, or one a child made for its
// parent's consumer, reads nothing: its consumer is another process's.
OrderedReceiver& acting(OrderedReceiverObject& o) {
  // Tested on each receiving call and not once when the receiver is made, because a fork can
  // happen in between and leave the child with a copy.
  if (!o.receiver.acts_here()) raise_foreign_consumer(o.receiver.consumer());
  return o.receiver;
}

// One step; Empty and a lease held elsewhere are steps that answer nothing.
OrderedReceiver::Step step_of(OrderedReceiver& r) {
  // The step runs without the interpreter, so it must not touch Python objects, and other threads
  // may run meanwhile. The exclusive borrow taken by the calling method keeps them off this
  // receiver.
  auto step = without_interpreter([&] { return r.step(); });
  if (!step) throw to_os_error(ctx::kReceiving, step.error());
  return std::move(step).value();
}

PyObject* receiver_recv(OrderedReceiverObject& o) {
  // The check in acting comes before the step, so a process that is not the consumer raises
  // without taking an item from the ring. A None answer does not say whether the ring was empty or
  // the window is still filling.
  auto step = step_of(acting(o));
  if (!step.released) return Py_NewRef(Py_None);
  return item_tuple(*step.released);
}

void append_item(PyObject* list, const OrderedReceiver::Item& item) {
  Ref t = Ref::steal(item_tuple(item));
  // PyList_Append adds its own reference, so `t` lets go of its one at the end. This differs from
  // PyList_SET_ITEM in window_flush_all, which takes the reference over.
  if (PyList_Append(list, t.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
}

PyObject* receiver_flush_all(OrderedReceiverObject& o) {
  OrderedReceiver& r = acting(o);
  // Starts empty and grows, as the number of items still held is not asked for here. No step is
  // run, so the ring is not read.
  Ref list = Ref::steal(made(PyList_New(0)));
  while (auto item = r.flush()) append_item(list.get(), *item);
  return list.release();
}

// At most `max_items` steps, ending at the first that reads nothing from the
// ring (a sender that keeps writing cannot hold the call open), then the
// window's tail.
PyObject* receiver_drain(OrderedReceiverObject& o, uint64_t max_items) {
  // Called for its check alone, ahead of making the list. It matters even with max_items at 0,
  // when no step runs but the tail is still flushed.
  acting(o);
  Ref list = Ref::steal(made(PyList_New(0)));
  // Reaching max_items ends the steps, not the call: the window is still emptied below, even if
  // more items wait in the ring.
  for (uint64_t i = 0; i < max_items; ++i) {
    auto step = step_of(o.receiver);
    if (step.released) append_item(list.get(), *step.released);
    // The test is whether the step read an item, not whether it released one, since a filling
    // window reads without releasing. With a window of 8 and 3 items waiting, three steps read and
    // release nothing, the fourth reads nothing and ends the loop, and the flush then gives all
    // three.
    if (!step.read_item) break;
  }
  while (auto item = o.receiver.flush()) append_item(list.get(), *item);
  return list.release();
}

PyObject* receiver_flush(OrderedReceiverObject& o) {
  // Needs the same consumer check as a receive, because it takes an item out of the receiver even
  // though the ring is left alone.
  auto item = acting(o).flush();
  if (!item) return Py_NewRef(Py_None);
  return item_tuple(*item);
}

std::string receiver_strategy(OrderedReceiverObject& o) {
  // Strategy and corrections skip the check in acting, as they take nothing, so they and the repr
  // also work on a forked copy.
  return std::string(receive_strategy_name(o.receiver.strategy()));
}
uint64_t receiver_corrections(OrderedReceiverObject& o) { return o.receiver.corrections(); }

std::string describe_receiver(OrderedReceiverObject& o) {
  return "<quenzal.OrderedReceiver " + receiver_strategy(o) + " corrections=" +
         std::to_string(o.receiver.corrections()) + ">";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord ReorderWindowClass::record = ReorderWindowClass::declare({
    .constructor = constructor<ReorderWindowClass,
        "ReorderWindow(floor=8, cap=1024)\n--\n\n"
        "Holds items that arrive out of order, each with the stamp its sender gave\n"
        "it, and gives them back smallest stamp first once more than `window` are\n"
        "held. An item that comes out with a stamp below one already given back\n"
        "arrived later than the window covered: the window then doubles, up to\n"
        "`cap`, and `corrections` counts it. Items of equal stamp come out in the\n"
        "order they went in. A payload is at most 56 bytes (a longer one raises\n"
        "ValueError and nothing goes in). Process memory, for one caller at a time.",
        &make_window>(),
    .methods = {
        method<ReorderWindowClass, "push($self, stamp, payload)\n--\n\n"
            "Puts one item in (`stamp` an unsigned 64-bit int, `payload` bytes);\n"
            "never gives anything back.", &window_push, Borrow::Exclusive>(),
        method<ReorderWindowClass, "push_many($self, items)\n--\n\n"
            "Puts in each (stamp, payload) pair of a sequence, in order, as `push`\n"
            "does; answers how many.", &window_push_many, Borrow::Exclusive>(),
        method<ReorderWindowClass, "take($self)\n--\n\n"
            "When more than `window` items are held, gives back the smallest as\n"
            "(payload, stamp); otherwise None.", &window_take, Borrow::Exclusive>(),
        method<ReorderWindowClass, "flush($self)\n--\n\n"
            "Gives back the smallest item as (payload, stamp) whatever the window;\n"
            "None when nothing is held.", &window_flush, Borrow::Exclusive>(),
        method<ReorderWindowClass, "flush_all($self)\n--\n\n"
            "Gives back every item held, smallest first, as a list of\n"
            "(payload, stamp).", &window_flush_all, Borrow::Exclusive>(),
        method<ReorderWindowClass, "widen_to($self, window)\n--\n\n"
            "Raises the window (and the cap with it) to `window`; a smaller or equal\n"
            "value changes nothing.", &window_widen_to, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<ReorderWindowClass, "window", &window_window>("Items held back before one is given back."),
        getter<ReorderWindowClass, "corrections", &window_corrections>(
            "How many times an item came out with a stamp below the one before it."),
    },
    .slots = {
        repr<ReorderWindowClass, &describe_window>(),
        length<ReorderWindowClass, &window_held>(),
    },
});

// No constructor is listed, so receivers are handed to Python by other code. The methods borrow
// exclusively because they change the receiver, and because a step gives up the interpreter part
// way, when another thread could otherwise enter the same object.
ClassRecord OrderedReceiverClass::record = OrderedReceiverClass::declare({
    .methods = {
        method<OrderedReceiverClass, "recv($self)\n--\n\n"
            "One receive step: (payload, stamp) of the item it releases, the payload the\n"
            "56 bytes of the slot; None while the window is filling and when nothing is\n"
            "waiting. Items still held at the end of a stream come out through flush,\n"
            "flush_all or drain.", &receiver_recv, Borrow::Exclusive>(),
        method<OrderedReceiverClass, "drain($self, max_items=4096)\n--\n\n"
            "Up to `max_items` receive steps, stopping at the first that finds nothing\n"
            "in the ring, then everything the window still holds: a list of\n"
            "(payload, stamp) in release order.", &receiver_drain, Borrow::Exclusive>(),
        method<OrderedReceiverClass, "flush($self)\n--\n\n"
            "The smallest item the window still holds as (payload, stamp); None when it\n"
            "holds none, and always None under \"strict\" and \"direct\".",
            &receiver_flush, Borrow::Exclusive>(),
        method<OrderedReceiverClass, "flush_all($self)\n--\n\n"
            "Everything the window still holds, smallest stamp first.",
            &receiver_flush_all, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<OrderedReceiverClass, "strategy", &receiver_strategy>(
            "\"reorder\" (a reorder window), \"strict\" or \"direct\"."),
        getter<OrderedReceiverClass, "corrections", &receiver_corrections>(
            "Times the window let an item out below the one before it; 0 without one."),
    },
    .slots = {repr<OrderedReceiverClass, &describe_receiver>()},
});

}  // namespace qz::py
