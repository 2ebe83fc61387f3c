/*
 * Turns Python calls into calls on the shared Channel, and its results into Python objects or
 * exceptions. Item sizes and the constructor's counts are checked first, so a bad one raises
 * before the channel is touched. Building, attaching, send_for and recv_for may wait, so they run
 * with the interpreter released, and Python objects are made only once it is held again. A full or
 * empty channel is an ordinary answer, False or None; other errors are raised with a context
 * naming the operation.
 */
#include "binding/families/channel.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/transport.h"
#include "shared/waits/waker.h"

namespace qz::py {

namespace {

constexpr ErrorContext kOpeningTheChannel = opening(noun::kChannel);
constexpr ErrorContext kAttachingToTheChannel = attaching(noun::kChannel);

// The pointer returned is the item's own storage, not a copy, so it is good only while the
// caller's argument lives. The size check comes first, so callers need none of their own.
const uint8_t* item_bytes(Bytes item) {
  raise_refusal(Channel::refuse_item(item.size));
  return item.data;
}

PyObject* item_object(const ChannelItem& item) { return bytes_object(item.data, item.length); }

// The road may wait on another process's marker: the interpreter is free.
Channel make(PyObject* path, uint64_t capacity, uint64_t senders, uint64_t readers) {
  // The path is copied into a C++ string while the interpreter is still held, because the lambda
  // below runs without it and must not touch `path`.
  const std::string p = transport_path(path);
  raise_refusal(Channel::refuse_counts(senders, readers));
  raise_refusal(Channel::refuse_capacity(capacity));
  auto ch = without_interpreter([&] { return Channel::create(p, capacity); });
  if (!ch) throw to_py_err(kOpeningTheChannel, ch.error());
  return std::move(ch).value();
}

PyObject* open(PyObject* path, uint64_t capacity) {
  const std::string p = transport_path(path);
  auto ch = without_interpreter([&] { return Channel::open(p, capacity); });
  if (!ch) throw to_py_err(kAttachingToTheChannel, ch.error());
  return ChannelClass::new_object(std::move(ch).value());
}

// Splits the outcomes of a try_send: an error raises, In answers true, and any other Sent value
// answers false.
bool sent(Result<Channel::Sent, TransportError> r) {
  if (!r) throw to_py_err(ctx::kSending, r.error());
  return *r == Channel::Sent::In;
}

bool send(Channel& ch, Bytes item) { return sent(ch.try_send(item_bytes(item), item.size)); }

// Every item is checked before any is sent.
uint64_t send_many(Channel& ch, const ItemBatch& items) {
  // Checking inside the sending loop instead would let an oversized last item raise after the
  // earlier ones had gone in, leaving the caller unable to tell how many.
  check_batch(items, [](const auto& item) { raise_refusal(Channel::refuse_item(item_length(item))); });
  uint64_t count = 0;
  for (size_t i = 0, n = items.size(); i < n; ++i) {
    auto [data, size] = items.item(i);
    // With room for 3 of 5 items and nobody receiving, the fourth try answers false, `count` stays
    // 3, and the caller can go on from the item at index 3.
    if (!sent(ch.try_send(data, size))) break;
    ++count;
  }
  return count;
}

bool send_for(Channel& ch, Bytes item, std::optional<double> timeout) {
  const uint8_t* data = item_bytes(item);
  // The timeout becomes a deadline before the wait starts, so one limit covers the whole call. The
  // item was checked above, so an oversized one raises without waiting.
  const auto deadline = deadline_of(timeout);
  auto r = without_interpreter([&] { return ch.send_for(data, item.size, deadline); });
  if (!r) throw to_py_err(ctx::kSending, r.error());
  return *r;
}

PyObject* recv(Channel& ch) {
  auto item = ch.try_recv();
  if (item) return item_object(*item);
  // Emptiness arrives as an error value, so it has to be told apart before the throw below.
  if (item.error().is_empty()) return Py_NewRef(Py_None);
  throw to_py_err(ctx::kReceiving, item.error());
}

// A failure after items were taken answers those items: they are out of
// the channel and would be lost otherwise. A damaged cell met then has been
// consumed already, so it is told once on standard error.
// The list is made at its final length once the items are out; the room
// held for them meanwhile is bounded by the capacity, whatever `max_items`.
PyObject* recv_many(Channel& ch, uint64_t max_items) {
  std::vector<Ref> taken;
  // With a capacity of 1024, a `max_items` of 10 reserves 10 and one of a billion reserves 1024.
  // The vector can still grow past that if senders refill the channel during the loop.
  taken.reserve(static_cast<size_t>(std::min(max_items, ch.capacity())));
  for (uint64_t i = 0; i < max_items; ++i) {
    auto item = ch.try_recv();
    if (!item) {
      if (item.error().is_empty()) break;
      if (i == 0) throw to_py_err(ctx::kReceiving, item.error());
      if (item.error().code == TransportError::Code::Marshal) {
        std::fprintf(stderr, "quenzal: receiving: %s\n", item.error().display().c_str());
      }
      break;
    }
    taken.push_back(Ref::steal(item_object(*item)));
  }
  PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(taken.size())));
  // PyList_SET_ITEM takes over the reference, so release() must give it up; otherwise `taken`
  // would drop it a second time.
  for (size_t i = 0; i < taken.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), taken[i].release());
  return list;
}

PyObject* recv_for(Channel& ch, std::optional<double> timeout) {
  const auto deadline = deadline_of(timeout);
  auto r = without_interpreter([&] { return ch.recv_for(deadline); });
  if (!r) throw to_py_err(ctx::kReceiving, r.error());
  // The result is an optional inside a Result: an error has raised by now, an empty optional means
  // the time ran out, and `**r` is the item.
  if (!*r) return Py_NewRef(Py_None);
  return item_object(**r);
}

uint64_t max_item_size() { return Channel::kMaxItemSize; }
std::string describe(Channel&) { return "<quenzal.Channel>"; }

}  // namespace

using C = ChannelClass;

// The text before each `--` is the signature Python's help shows, so keep it in step with the
// function bound beside it. The 52 in the texts is written by hand, while max_item_size reads
// Channel::kMaxItemSize.
ClassRecord ChannelClass::record = ChannelClass::declare({
    .constructor = constructor<C,
        "Channel(path, capacity=1024, senders=1, readers=1)\n--\n\n"
        "A bounded queue of items of at most 52 bytes that any number of threads in\n"
        "any number of processes reach by one path. Sends and receives never block;\n"
        "send_for and recv_for wait with the interpreter free.\n\n"
        "Builds the channel's files (the ring at `path`, and `path`.cw and `path`.pw\n"
        "where waiting readers and senders park) if no process has, else attaches to\n"
        "them with their items. `capacity` is a power of two of at least 2; a channel\n"
        "already at `path` must have the same capacity. `senders` and `readers` are\n"
        "checked (at least one each) and not kept: every channel serves any number\n"
        "of both. The files outlive every process; remove them to start afresh.",
        &make>(),
    .methods = {
        method<C, "send($self, item)\n--\n\n"
                  "Sends one item (bytes of at most 52). True when it went in, False when\n"
                  "the channel is full.", &send>(),
        method<C, "send_many($self, items)\n--\n\n"
                  "Sends the byte strings of a sequence in order, stopping at the first the\n"
                  "full channel refuses; answers how many went in.", &send_many>(),
        method<C, "send_for($self, item, timeout=None)\n--\n\n"
                  "Sends one item, waiting for room at most `timeout` seconds (None: as long\n"
                  "as it takes). False when the time ran out first.", &send_for>(),
        method<C, "recv($self)\n--\n\n"
                  "The next item, or None when the channel is empty.", &recv>(),
        method<C, "recv_many($self, max_items=256)\n--\n\n"
                  "Up to `max_items` items, stopping when the channel runs empty.", &recv_many>(),
        method<C, "recv_for($self, timeout=None)\n--\n\n"
                  "The next item, waiting at most `timeout` seconds (None: as long as it\n"
                  "takes); None when the time ran out first.", &recv_for>(),
        static_method<C, "open(path, capacity=1024)\n--\n\n"
                         "Attaches to the channel at `path`, which must have been built with\n"
                         "`capacity`; never creates a file.", &open>(),
        enter<C>(),
        exit_false<C>(),
    },
    .slots = {repr<C, &describe>()},
    .class_attributes = {class_attribute<"max_item_size", &max_item_size>()},
});

}  // namespace qz::py
