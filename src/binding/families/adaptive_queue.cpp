/*
 * Gives Python a class over an inter-process queue of small byte items held in two stores.
 * Routines check their arguments, call the engine, and throw its errors through to_py_err under a
 * context that names the operation. Plain sends and receives try first with the interpreter held
 * and release it only when they must wait, while the timed calls release it from the start. The
 * record at the end ties the routines to their Python names, signatures and docstrings.
 */
#include "binding/families/adaptive_queue.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/transport.h"

namespace qz::py {
namespace {

constexpr ErrorContext kOpeningTheQueue = opening(noun::kAdaptiveQueue);

using Q = AdaptiveQueue;

// The constructor and the `ordering` setter both come through here, so an unknown name gives the
// same ValueError in either place.
QueueOrdering ordering_of(Text text) {
  auto parsed = parse_queue_ordering(text.utf8);
  if (!parsed) throw value_error(parsed.error().text);
  return *parsed;
}

// Building may wait on another process's marker or on a drop removing the
// files: the interpreter is released.
QueueObject make(PyObject* path, uint64_t capacity, uint64_t senders, uint64_t readers, Text ordering,
                 std::optional<double> auto_order) {
  // The path becomes an owned string and the arguments are checked while the interpreter is still
  // held, because the released lambda must not touch Python objects.
  const std::string p = transport_path(path);
  raise_refusal(Q::refuse_counts(senders, readers));
  raise_refusal(Q::refuse_auto_order(auto_order));
  // `senders` is checked above but not passed on, as Options takes no count of senders. An unknown
  // ordering is refused here, after the counts and the rate and before Q::open runs.
  const Q::Options options{capacity, readers, ordering_of(ordering), auto_order};
  auto q = without_interpreter([&] { return Q::open(p, options); });
  if (!q) {
    // Opening can fail in two ways: a refused argument keeps the exception class of its refusal,
    // and anything else is reported as a failure to open the queue.
    if (q.error().refusal) raise_refusal(*q.error().refusal);
    throw to_py_err(kOpeningTheQueue, q.error().error);
  }
  return QueueObject{std::move(q).value()};
}

// A call that met a lock another thread or process holds tries again with
// the interpreter released, waiting for it.
template <class Call>
auto with_lock_waits(Call&& call) {
  // `call` must be fit to run twice, since a Busy answer repeats it with Wait::Block. An error or
  // another answer, such as a full store, is returned from the first try without releasing the
  // interpreter.
  auto r = call(Q::Wait::Try);
  if (r && (*r == Q::Sent::Busy)) r = without_interpreter([&] { return call(Q::Wait::Block); });
  return r;
}

Result<Q::Got, TransportError> take(Q& q, QueueItem& out) {
  auto r = q.try_recv(out, Q::Wait::Try);
  // The same two steps as with_lock_waits, for receiving. The item lands in a plain C++ struct, so
  // nothing of Python is touched while the interpreter is released.
  if (r && *r == Q::Got::Busy) r = without_interpreter([&] { return q.try_recv(out, Q::Wait::Block); });
  return r;
}

PyObject* item_object(const QueueItem& item) { return bytes_object(item.data, item.length); }

bool send(QueueObject& o, Bytes item) {
  raise_refusal(Q::refuse_item(item.size));
  auto r = with_lock_waits([&](Q::Wait w) { return o.queue->try_send(item.data, item.size, w); });
  if (!r) throw to_py_err(ctx::kSending, r.error());
  // Any answer but In becomes False, so a full store is told by the return value and not by an
  // exception.
  return *r == Q::Sent::In;
}

// Every item is checked before any is sent; the frames are built once and
// go in order. A full store is waited out with the interpreter released.
uint64_t send_many(QueueObject& o, const ItemBatch& items) {
  const size_t n = items.size();
  // An empty batch leaves before note_batch, so it does not count in the traffic figures.
  if (n == 0) return 0;
  // This check also bounds the copies below: an item longer than a frame's room would overwrite
  // the next frame.
  check_batch(items, [](const auto& item) { raise_refusal(Q::refuse_item(item_length(item))); });
  // Each frame is a four-byte length in the machine's byte order, then the item, then zeros. For i
  // = 2 and an item of 5 bytes, the length goes at 2 * kFrameSize and the data starts 4 bytes
  // after that.
  std::vector<uint8_t> frames(n * Q::kFrameSize, 0);
  for (size_t i = 0; i < n; ++i) {
    auto [data, size] = items.item(i);
    const auto length = static_cast<uint32_t>(size);
    std::memcpy(&frames[i * Q::kFrameSize], &length, sizeof length);
    // An empty item may have a null pointer, which memcpy must not be given even for zero bytes.
    if (size != 0) std::memcpy(&frames[i * Q::kFrameSize + sizeof length], data, size);
  }
  Q& q = *o.queue;
  auto first = q.send_frames(frames.data(), n, 0, Q::Wait::Try);
  if (!first) throw to_py_err(ctx::kSending, first.error());
  if (first->sent < n) {
    // Continues at the first frame not yet sent: with n = 10 and 6 sent, it starts from frame 6.
    // The frames are copies, so the wait needs no Python object.
    auto rest = without_interpreter([&] { return q.send_frames_waiting(frames.data(), n, first->sent); });
    if (!rest) throw to_py_err(ctx::kSending, rest.error());
  }
  // Reached only when the whole batch is in; a batch that throws is not noted.
  q.note_batch(n);
  return n;
}

bool send_for(QueueObject& o, Bytes item, std::optional<double> timeout) {
  raise_refusal(Q::refuse_item(item.size));
  // The deadline is fixed once, before the interpreter is released, so all the waiting counts
  // against a single limit.
  const auto deadline = deadline_of(timeout);
  auto r = without_interpreter([&] { return o.queue->send_for(item.data, item.size, deadline); });
  if (!r) throw to_py_err(ctx::kSending, r.error());
  return *r;
}

PyObject* recv(QueueObject& o) {
  QueueItem item;
  auto r = take(*o.queue, item);
  if (!r) throw to_py_err(ctx::kReceiving, r.error());
  if (*r != Q::Got::Item) return Py_NewRef(Py_None);
  return item_object(item);
}

// Items come out in runs under one hold of the receive lock. A failure
// after items were taken answers those items: they are out of the queue and
// would be lost otherwise; a damaged frame met then has been consumed
// already, so it is told once on standard error. The room held meanwhile
// is bounded by the two stores' capacity, whatever `max_items`.
PyObject* recv_many(QueueObject& o, uint64_t max_items) {
  constexpr size_t kRun = 64;
  Q& q = *o.queue;
  std::vector<Ref> taken;
  // The cap keeps a huge `max_items` from reserving that much room at once. With a capacity of
  // 1024, a request for 10000 reserves 2048 places, and a request for 100 reserves 100.
  taken.reserve(static_cast<size_t>(std::min(max_items, 2 * q.capacity())));
  QueueItem run[kRun];
  while (taken.size() < max_items) {
    // The last run is cut to what is still wanted: `max_items` of 150 asks for 64, 64 and then 22.
    const auto want = static_cast<size_t>(std::min<uint64_t>(kRun, max_items - taken.size()));
    Q::Taken t = q.try_recv_many(run, want, Q::Wait::Try);
    if (t.last == Q::Got::Busy) t = without_interpreter([&] { return q.try_recv_many(run, want, Q::Wait::Block); });
    // The items are made into objects before the error is looked at, because they have already
    // left the queue and the next round reuses `run`.
    for (size_t i = 0; i < t.taken; ++i) taken.push_back(Ref::steal(item_object(run[i])));
    if (t.error) {
      if (taken.empty()) throw to_py_err(ctx::kReceiving, *t.error);
      if (t.error->code == TransportError::Code::Marshal) {
        std::fprintf(stderr, "quenzal: receiving: %s\n", t.error->display().c_str());
      }
      break;
    }
    // A short run means the queue had no more to give, so the loop ends without asking again.
    if (t.taken < want) break;
  }
  PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(taken.size())));
  // PyList_SET_ITEM takes over the reference, so release() hands it on and `taken` no longer owns
  // it.
  for (size_t i = 0; i < taken.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), taken[i].release());
  return list;
}

PyObject* recv_for(QueueObject& o, std::optional<double> timeout) {
  const auto deadline = deadline_of(timeout);
  auto r = without_interpreter([&] { return o.queue->recv_for(deadline); });
  if (!r) throw to_py_err(ctx::kReceiving, r.error());
  // The result wraps an optional: a failed result is an error, while a good one without an item
  // means the time ran out.
  if (!*r) return Py_NewRef(Py_None);
  return item_object(**r);
}

std::string shape(QueueObject& o) { return std::string(queue_shape_name(o.queue->shape())); }
uint64_t shape_generation(QueueObject& o) { return o.queue->shape_generation(); }

std::optional<std::string> maybe_change_shape(QueueObject& o) {
  auto moved = o.queue->maybe_change_shape();
  if (!moved) throw to_py_err(ctx::kChangingShape, moved.error());
  // A successful answer without a shape means the queue stayed as it was, which Python sees as
  // None.
  if (!*moved) return std::nullopt;
  return std::string(queue_shape_name(**moved));
}

void change_shape_to(QueueObject& o, Text shape) {
  // The name is parsed before the queue is touched, so an unknown shape raises its refusal and not
  // an error of changing shape.
  const QueueShape target = value_or_raise(Q::parse_shape(shape.utf8));
  auto moved = o.queue->change_shape_to(target);
  if (!moved) throw to_py_err(ctx::kChangingShape, moved.error());
}

std::pair<uint64_t, double> traffic(QueueObject& o) { return o.queue->traffic(); }

std::string ordering(QueueObject& o) { return std::string(queue_ordering_name(o.queue->ordering())); }
void set_ordering(QueueObject& o, Text text) { o.queue->set_ordering(ordering_of(text)); }

uint64_t inversions(QueueObject& o) { return o.queue->inversions(); }
// The docstrings below write this limit out as 52, so they must be kept in step with kMaxItemSize.
uint64_t max_item_size() { return Q::kMaxItemSize; }

std::string describe(QueueObject& o) { return "<quenzal.AdaptiveQueue shaped as a " + shape(o) + ">"; }

}  // namespace

using C = AdaptiveQueueClass;

// The line before `--` in each docstring is the signature, and its defaults are live:
// Arg<T>::from_default reads them as text, so `capacity=1024` becomes the integer 1024 and
// `timeout=None` an absent optional. A changed default there changes behaviour, and it must suit
// the C++ type of the matching parameter.
ClassRecord AdaptiveQueueClass::record = AdaptiveQueueClass::declare({
    .constructor = constructor<C,
        "AdaptiveQueue(path, capacity=1024, senders=1, readers=1, ordering=\"per_producer\", auto_order=None)\n--\n\n"
        "A queue of items of at most 52 bytes between processes that runs on one of\n"
        "two stores and moves between them while in use: a stamped ring (shape\n"
        "\"ring\") or a work-stealing deque (shape \"work_stealing\"). Receivers drain\n"
        "the store that is not current first, so a move loses nothing queued.\n\n"
        "Builds the queue's files beside `path` if no process has, else attaches to\n"
        "them with their items and their shape. `capacity` is a power of two of at\n"
        "least 2; `senders` and `readers` are at least 1, and `readers` sizes the\n"
        "ring. `ordering` is \"per_producer\" (each sender's own order) or\n"
        "\"global_fifo\" (one order by stamp); `auto_order`, inversions a second,\n"
        "turns the ordering to global_fifo when maybe_change_shape sees more.\n"
        "The last object of any process to be dropped removes the files.",
        &make>(),
    .methods = {
        method<C, "send($self, item)\n--\n\n"
                  "Sends one item (bytes of at most 52). True when it went in, False when\n"
                  "the current store is full.", &send>(),
        method<C, "send_many($self, items)\n--\n\n"
                  "Sends the byte strings of a sequence as one batch, in order, waiting for\n"
                  "room with the interpreter free while the store is full; answers the count.\n"
                  "An item over 52 bytes is refused before any is sent.", &send_many>(),
        method<C, "send_for($self, item, timeout=None)\n--\n\n"
                  "Sends one item, waiting for room at most `timeout` seconds (None: as long\n"
                  "as it takes). False when the time ran out first.", &send_for>(),
        method<C, "recv($self)\n--\n\n"
                  "The next item, or None when both stores are empty.", &recv>(),
        method<C, "recv_many($self, max_items=256)\n--\n\n"
                  "Up to `max_items` items, stopping when the queue runs empty.", &recv_many>(),
        method<C, "recv_for($self, timeout=None)\n--\n\n"
                  "The next item, waiting at most `timeout` seconds (None: as long as it\n"
                  "takes); None when the time ran out first.", &recv_for>(),
        method<C, "maybe_change_shape($self)\n--\n\n"
                  "Weighs this object's sends (single items against batches) and moves the\n"
                  "queue to the shape they call for; answers the shape moved to, or None\n"
                  "(also when that shape's store still holds older items).\n"
                  "With auto_order, first turns the ordering to global_fifo when inversions\n"
                  "came faster than that rate since the last call.", &maybe_change_shape>(),
        method<C, "change_shape_to($self, shape)\n--\n\n"
                  "Moves sends to \"ring\" or \"work_stealing\"; queued items stay where they\n"
                  "are and are received first, each sender's in the order sent. A store that\n"
                  "still holds items is entered once they are received: until then OSError\n"
                  "\"changing shape: transport: StaleBacklog\".", &change_shape_to>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "shape", &shape>("\"ring\" or \"work_stealing\": the store sends go to."),
        getter<C, "shape_generation", &shape_generation>("How many times the shape has moved."),
        getter<C, "traffic", &traffic>(
            "(items per batch, share of sends that were batches) of this object's sends."),
        property<C, "ordering", &ordering, &set_ordering>(
            "\"per_producer\" or \"global_fifo\": whose order receivers get."),
        getter<C, "inversions", &inversions>("Items received older than the one before them."),
    },
    .slots = {repr<C, &describe>()},
    .class_attributes = {class_attribute<"max_item_size", &max_item_size>()},
});

}  // namespace qz::py
