/*
 * Binds a broadcast ring, a publish/subscribe ring and the latter's subscriber to Python. A
 * broadcast reader registers for an id and passes it to recv, and a push that finds the ring full
 * answers False. A publisher on the other ring claims a position and then fills it, and a reader
 * that was overtaken gets Lagged. A Subscriber holds a reference to its PubSub and its next
 * position, which next_item alone moves. Full, empty and caught up come back as values; other
 * failures are thrown.
 */
#include "binding/families/broadcast.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/observe.h"

namespace qz::py {
namespace {

// ================================================================ BroadcastRing

using BE = BroadcastRingError;

// Two contexts keep a failed constructor, which may create the ring, apart from a failed open,
// which only attaches.
constexpr ErrorContext kOpeningTheBroadcastRing = opening(noun::kBroadcastRing);
constexpr ErrorContext kAttachingToTheBroadcastRing = attaching(noun::kBroadcastRing);

// The region-file road may wait up to about 5 seconds on another process's
// marker, so it runs with the interpreter released.
BroadcastRing make_broadcast(Text path, uint64_t capacity) {
  // An unusable capacity raises here, before the interpreter is released and before any file can
  // be made.
  raise_refusal(BroadcastRing::refuse_capacity(capacity));
  auto ring = without_interpreter([&] { return BroadcastRing::create_or_attach(path.utf8, capacity); });
  if (!ring) throw to_os_error(kOpeningTheBroadcastRing, ring.error());
  return std::move(ring).value();
}

// Does not ask refuse_capacity: the capacity is there to be matched against an existing ring, and
// a refusal comes out in the attaching context.
PyObject* open_broadcast(Text path, uint64_t capacity) {
  auto ring = without_interpreter([&] { return BroadcastRing::open(path.utf8, capacity); });
  if (!ring) throw to_os_error(kAttachingToTheBroadcastRing, ring.error());
  return BroadcastRingClass::new_object(std::move(ring).value());
}

uint64_t register_consumer(BroadcastRing& ring) {
  // The id is the caller's handle from here on: recv, recv_many, lag and unregister_consumer all
  // take it as an argument.
  auto id = ring.register_consumer();
  if (!id) throw to_os_error(ctx::kRegisteringAConsumer, id.error());
  return id.value();
}

constexpr ErrorContext kUnregisteringAConsumer{"unregistering a consumer"};

void unregister_consumer(BroadcastRing& ring, uint64_t consumer) {
  auto given = ring.unregister_consumer(consumer);
  // A quiet return means that the ring raised no objection, not that the id was held: as the
  // docstring says, a position nobody holds is ignored.
  if (!given) throw to_os_error(kUnregisteringAConsumer, given.error());
}

// True when it went in, false when a registered consumer is a lap behind.
bool push(BroadcastRing& ring, Bytes item) {
  auto r = ring.push(item.data, item.size);
  if (r) return true;
  // Full is an everyday outcome, so it becomes a value the caller can retry on. The kind is
  // wrapped in BE because whole error objects are compared. Anything else falls through to the
  // throw.
  if (r.error() == BE(BE::Full)) return false;
  throw to_os_error(ctx::kPublishing, r.error());
}

// Every item is checked before any is published; then one run.
uint64_t push_many(BroadcastRing& ring, std::vector<ByteString> items) {
  // With a limit of 52 bytes, items of 10, 60 and 5 bytes raise at the second one with nothing
  // published, and the error is the one a single push would raise.
  check_lengths(items, BroadcastRing::kPayloadSize,
                [](size_t) { throw to_os_error(ctx::kPublishing, BE(BE::PayloadTooLarge)); });
  std::vector<BroadcastRing::Piece> pieces;
  // The pieces point into the converted items and copy no bytes. The vector `items` is held by
  // value in this call, so those bytes outlive push_run.
  pieces.reserve(items.size());
  for (const ByteString& item : items)
    pieces.push_back({reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size()});
  BroadcastRing::Run run = ring.push_run(pieces.data(), pieces.size());
  // Other stops are not raised; the count tells the story. If five items are given and the ring
  // fills after three, the answer is 3 and the caller goes on from items[3].
  if (run.stop && *run.stop == BE(BE::PayloadTooLarge)) throw to_os_error(ctx::kPublishing, *run.stop);
  return run.count;
}

PyObject* recv(BroadcastRing& ring, uint64_t consumer) {
  // Sized for the whole payload, and the whole payload is handed back: the length the publisher
  // gave is not reported, so a caller with shorter items has to mark their end itself.
  uint8_t item[BroadcastRing::kPayloadSize];
  auto r = ring.recv(consumer, item);
  if (r) return bytes_object(item, sizeof item);
  // Caught up is answered with None, as a new reference because the caller will release it.
  if (r.error() == BE(BE::Empty)) return Py_NewRef(Py_None);
  throw to_os_error(ctx::kReceiving, r.error());
}

// Read in runs of at most kChunk items; the list grows as they come, so
// `max_items` reserves nothing.
PyObject* recv_many(BroadcastRing& ring, uint64_t consumer, uint64_t max_items) {
  // Bounds the stack buffer below: at 52 bytes an item, 256 items take 13312 bytes. Raising it
  // makes that buffer grow in step.
  constexpr uint64_t kChunk = 256;
  // Ref owns the list until release at the end, so an exception on the way frees it.
  Ref list = Ref::steal(made(PyList_New(0)));
  uint8_t items[kChunk * BroadcastRing::kPayloadSize];
  for (uint64_t left = max_items; left > 0;) {
    // Asks for what is left or one chunk, whichever is smaller. A call for 600 items with plenty
    // waiting reads 256, 256 and then 88.
    BroadcastRing::Run run = ring.recv_run(consumer, items, std::min(left, kChunk));
    // An id this process may not read is an error and not an empty answer, so it raises before the
    // run's items are looked at.
    if (run.stop && *run.stop == BE(BE::InvalidConsumer)) throw to_os_error(ctx::kReceiving, *run.stop);
    for (uint64_t i = 0; i < run.count; ++i) {
      // PyList_Append takes a reference of its own, so `one` has to drop ours at the end of each
      // turn or every item would leak.
      Ref one = Ref::steal(bytes_object(items + i * BroadcastRing::kPayloadSize, BroadcastRing::kPayloadSize));
      if (PyList_Append(list.get(), one.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
    }
    // Tested after the run's items are in the list, because a run that stops may still have
    // brought some. With 300 waiting and 600 asked for, the second run brings 44 and stops, and
    // all 300 are answered.
    if (run.stop) break;
    left -= run.count;
  }
  return list.release();
}

// An empty optional reaches Python as None, which keeps an unregistered id apart from a consumer
// that has caught up and has a lag of 0.
std::optional<uint64_t> lag(BroadcastRing& ring, uint64_t consumer) { return ring.lag(consumer); }

// A timeout whose deadline does not fit the clock (infinity among them)
// waits with no deadline.
uint64_t wait_for_consumers(BroadcastRing& ring, uint64_t want, double timeout) {
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  if (!(timeout > 0)) throw value_error("the timeout must be positive");
  const double ns = timeout * 1e9;
  std::optional<uint64_t> limit;
  // The bound lies just under 2^63, about 9.22e18, and keeps the cast within range: converting a
  // double too large for the integer type is undefined. A timeout of 5.0 gives 5000000000
  // nanoseconds; infinity fails the test and leaves limit empty.
  if (ns < 9.2e18) limit = static_cast<uint64_t>(ns);
  return without_interpreter([&] { return ring.wait_for_consumers(want, limit); });
}

uint64_t producer_position(BroadcastRing& ring) { return ring.producer_position(); }
uint64_t active_consumers(BroadcastRing& ring) { return ring.active_consumers(); }
uint64_t broadcast_capacity(BroadcastRing& ring) { return ring.capacity(); }
uint64_t broadcast_payload_size(BroadcastRing&) { return BroadcastRing::payload_size(); }

// Reads the consumer count at the moment of the call, so two reprs of one ring can differ as
// readers come and go.
std::string describe_broadcast(BroadcastRing& ring) {
  return "<quenzal.BroadcastRing capacity=" + std::to_string(ring.capacity()) +
         " consumers=" + std::to_string(ring.active_consumers()) + ">";
}

// ================================================================ PubSub

using Read = PubSubRing::Read;

constexpr ErrorContext kOpeningThePubSub = opening(noun::kPubSub);
constexpr ErrorContext kAttachingToThePubSub = attaching(noun::kPubSub);

PubSubRing make_pubsub(Text path, uint64_t capacity) {
  // Refused before any file is made, as for the broadcast ring.
  raise_refusal(PubSubRing::refuse_capacity(capacity));
  auto ring = without_interpreter([&] { return PubSubRing::create_or_attach(path.utf8, capacity); });
  // This ring's open and create errors go through io_error_to_os_error, where the broadcast ring's
  // go through to_os_error: the two are not interchangeable when code is copied between them.
  if (!ring) throw io_error_to_os_error(kOpeningThePubSub, ring.error());
  return std::move(ring).value();
}

PyObject* open_pubsub(Text path, uint64_t capacity) {
  auto ring = without_interpreter([&] { return PubSubRing::open(path.utf8, capacity); });
  if (!ring) throw io_error_to_os_error(kAttachingToThePubSub, ring.error());
  return PubSubClass::new_object(std::move(ring).value());
}

// Claims a position and publishes into it. A slot whose previous occupant
// is still being written is waited for with the interpreter released (and
// nothing claimed yet); the call's arguments keep the object alive meanwhile.
uint64_t publish_one(PubSubRing& ring, const uint8_t* data, size_t n) {
  // The first try does not wait, so the common case avoids the cost of releasing and retaking the
  // interpreter.
  std::optional<uint64_t> p = ring.claim(false);
  if (!p) p = without_interpreter([&] { return ring.claim(true); });
  // A waiting claim has to produce a position. An empty one would mean the ring broke its own
  // promise, so it is reported as a fault and not as an ordinary error.
  if (!p) fault("a blocking claim of the pubsub ring came back empty");
  // A claimed position has to be filled, since readers meet it in order. Nothing that can refuse
  // the item may stand between claim and fill, which is why the callers check the size beforehand.
  ring.fill(*p, data, n);
  return *p;
}

uint64_t publish(PubSubRing& ring, Bytes item) {
  // publish_one does not look at the size, so this check must come first, while no position has
  // been claimed.
  raise_refusal(PubSubRing::refuse_item(item.size));
  return publish_one(ring, item.data, item.size);
}

// Every item is checked before any is published.
std::optional<uint64_t> publish_many(PubSubRing& ring, std::vector<ByteString> items) {
  check_batch(items, [](const ByteString& item) { raise_refusal(PubSubRing::refuse_item(item_length(item))); });
  std::optional<uint64_t> last;
  for (const ByteString& item : items) {
    // Each item claims its own position, so another publisher may get in between. A batch of three
    // that answers 12 need not have gone to 10, 11 and 12.
    last = publish_one(ring, reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size());
  }
  return last;
}

PyObject* read_at(PubSubRing& ring, uint64_t position) {
  uint8_t item[PubSubRing::kPayloadSize];
  // Looks at one position and moves no cursor, so it can be asked again. Not yet published and
  // never to be filled both answer None; the caller cannot tell them apart.
  switch (ring.read(position, item)) {
    case Read::Item: return bytes_object(item, sizeof item);
    case Read::NotYet:
    case Read::Hole: return Py_NewRef(Py_None);
    case Read::Overwritten: break;
  }
  // The head is read again for the message, after the failed read, so it may already be further on
  // than when the item was lost.
  throw lagged("position " + std::to_string(position) + " has been overwritten; the publisher is at " +
               std::to_string(ring.head()));
}

// Takes the Python object and not the ring, because the subscriber keeps a reference to it and
// reaches the ring through it on later calls. The position is stored unchecked, so it may lie
// behind the ring's oldest item or beyond its head.
PyObject* subscriber_at(PyObject* pubsub, uint64_t position) {
  return SubscriberClass::new_object(SubscriberState{Ref::borrow(pubsub), position});
}
// Starts at the next position to be published, so nothing already in the ring is delivered.
PyObject* subscribe(PyObject* self) { return subscriber_at(self, PubSubClass::value(self).head()); }
PyObject* subscribe_from(PyObject* self, uint64_t position) { return subscriber_at(self, position); }

uint64_t head(PubSubRing& ring) { return ring.head(); }
uint64_t pubsub_capacity(PubSubRing& ring) { return ring.capacity(); }
uint64_t pubsub_payload_size(PubSubRing&) { return PubSubRing::payload_size(); }

std::string describe_pubsub(PubSubRing& ring) {
  return "<quenzal.PubSub head=" + std::to_string(ring.head()) + " capacity=" + std::to_string(ring.capacity()) + ">";
}

// ================================================================ Subscriber

PubSubRing& ring_of(SubscriberState& s) { return PubSubClass::value(s.pubsub.get()); }

// One step of next: the item, or nothing when caught up. Positions whose
// publisher died before filling them are passed over. An overwritten item
// moves the position to the head and raises Lagged.
bool next_item(SubscriberState& s, uint8_t* out) {
  PubSubRing& ring = ring_of(s);
  for (;;) {
    const Read r = ring.read(s.position, out);
    if (r == Read::Item) {
      // Moves on only after a successful read, so the same item is not delivered twice by this
      // subscriber.
      ++s.position;
      return true;
    }
    // The position stays where it is, and the next call tries the same one again.
    if (r == Read::NotYet) return false;
    if (r == Read::Overwritten) break;
    ++s.position;  // a hole: no item will ever be there
  }
  // The old position is kept for the message before it is overwritten, and the head is read once
  // so that the message and the new position agree.
  const uint64_t q = s.position;
  const uint64_t h = ring.head();
  // Set before the throw: otherwise the next call would meet the same overwritten position and
  // raise again. The jump goes to the head, so items still in the ring are passed over too.
  s.position = h;
  // From position 10 with the head at 100 this says 90 items, skipped to 100. The comparison keeps
  // the unsigned subtraction from wrapping round to a huge number.
  throw lagged("fell behind by " + std::to_string(h > q ? h - q : 0) + " items; skipped to " + std::to_string(h));
}

PyObject* next(SubscriberState& s) {
  uint8_t item[PubSubRing::kPayloadSize];
  if (!next_item(s, item)) return Py_NewRef(Py_None);
  return bytes_object(item, sizeof item);
}

PyObject* next_many(SubscriberState& s, uint64_t max_items) {
  Ref list = Ref::steal(made(PyList_New(0)));
  uint8_t item[PubSubRing::kPayloadSize];
  // The count is tested before next_item is called. The other way round, the call after the last
  // wanted item would take one more from the ring and lose it.
  for (uint64_t i = 0; i < max_items && next_item(s, item); ++i) {
    Ref one = Ref::steal(bytes_object(item, sizeof item));
    if (PyList_Append(list.get(), one.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
  }
  return list.release();
}

uint64_t subscriber_lag(SubscriberState& s) {
  const uint64_t h = ring_of(s).head();
  // Counts positions, not items, so holes are included. With the head at 12 and the position at 9
  // it answers 3; a position of 15, beyond the head, answers 0 instead of wrapping round.
  return h > s.position ? h - s.position : 0;
}
uint64_t position(SubscriberState& s) { return s.position; }
std::string describe_subscriber(SubscriberState& s) { return "<quenzal.Subscriber at " + std::to_string(s.position) + ">"; }

}  // namespace

// ================================================================ tables

using B = BroadcastRingClass;

// The docstrings state the payload as 52 bytes and the ids as 0 to 15 in plain text, while the
// code takes the payload size from BroadcastRing::kPayloadSize, so a change to the ring has to be
// carried into the text by hand.
ClassRecord BroadcastRingClass::record = BroadcastRingClass::declare({
    .constructor = constructor<B,
        "BroadcastRing(path, capacity)\n--\n\n"
        "One producer's items for up to 16 registered consumers, in a file every\n"
        "process naming the same path maps. Creates the file if no process has,\n"
        "else attaches to it. `capacity` is the slot count, 2 to 4294967295. Each\n"
        "consumer reads every item published after it registered, at its own pace;\n"
        "the producer waits for the slowest (push answers False a lap ahead). An\n"
        "item is at most 52 bytes and is received as the whole 52-byte payload.\n"
        "A position held by a process that has died is freed when it would hold\n"
        "the producer back. A position is read only by the process that registered\n"
        "it, and given back by the object that registered it: by\n"
        "unregister_consumer, or when that object is dropped (never by a forked\n"
        "child's copy).",
        &make_broadcast>(),
    .methods = {
        method<B, "register_consumer($self)\n--\n\n"
                  "Takes a free consumer position, started at the head, and answers its id.\n"
                  "The position is this object's, in this process.",
               &register_consumer>(),
        method<B, "unregister_consumer($self, consumer)\n--\n\n"
                  "Gives up a position this object registered. An id above 15 is ignored,\n"
                  "and so is a position nobody holds; a position another object or another\n"
                  "live process holds raises OSError \"unregistering a consumer:\n"
                  "InvalidConsumer\" and stays held.", &unregister_consumer>(),
        method<B, "push($self, item)\n--\n\n"
                  "Publishes one item (bytes of at most 52) for every registered consumer.\n"
                  "True when it went in, False while the slowest is a full lap behind.", &push>(),
        method<B, "push_many($self, items)\n--\n\n"
                  "Publishes the byte strings of a sequence in order, stopping at the first\n"
                  "that will not fit; answers how many went in.", &push_many>(),
        method<B, "recv($self, consumer)\n--\n\n"
                  "The consumer's next item as 52 bytes, or None when it has caught up. An\n"
                  "id this process does not hold (a forked child's copy of its parent's\n"
                  "among them) raises OSError \"receiving: InvalidConsumer\".", &recv>(),
        method<B, "recv_many($self, consumer, max_items)\n--\n\n"
                  "Up to `max_items` of the consumer's items, stopping when it has caught up.",
               &recv_many>(),
        method<B, "lag($self, consumer)\n--\n\n"
                  "The items waiting for the consumer; None for an id that is not registered.", &lag>(),
        method<B, "wait_for_consumers($self, want, timeout=5.0)\n--\n\n"
                  "Waits, with the interpreter released, until at least `want` consumers\n"
                  "are registered or `timeout` seconds pass; answers how many are registered.",
               &wait_for_consumers>(),
        static_method<B, "open(path, capacity)\n--\n\n"
                         "Attaches to the broadcast ring file at `path`, which must exist and have\n"
                         "been made with `capacity` slots; never creates it.", &open_broadcast>(),
        observe_method<B>(),
        enter<B>(),
        exit_false<B>(),
    },
    .attributes = {
        getter<B, "producer_position", &producer_position>("How many items have ever been published."),
        getter<B, "active_consumers", &active_consumers>("How many consumer positions are held."),
        getter<B, "capacity", &broadcast_capacity>("The slot count."),
        getter<B, "payload_size", &broadcast_payload_size>("The bytes one slot carries: 52."),
    },
    .slots = {repr<B, &describe_broadcast>()},
});

// subscribe and subscribe_from are bound to functions that take the Python object itself, where
// the other methods take the ring: the new Subscriber needs that object to hold on to.
ClassRecord PubSubClass::record = PubSubClass::declare({
    .constructor = constructor<PubSubClass,
        "PubSub(path, capacity)\n--\n\n"
        "A publish/subscribe ring in a file every process naming the same path\n"
        "maps: publishers never wait for readers, and the ring keeps the last\n"
        "`capacity` items (a power of two of at least 2). A reader that falls\n"
        "behind loses what it missed and is told so with Lagged. An item is at most\n"
        "56 bytes and is read as the whole 56-byte payload.",
        &make_pubsub>(),
    .methods = {
        method<PubSubClass, "publish($self, item)\n--\n\n"
                            "Publishes one item (bytes of at most 56) and answers its position.", &publish>(),
        method<PubSubClass, "publish_many($self, items)\n--\n\n"
                            "Publishes the byte strings of a sequence in order and answers the last\n"
                            "one's position, or None for an empty sequence.", &publish_many>(),
        method<PubSubClass, "read_at($self, position)\n--\n\n"
                            "The item at `position` as 56 bytes, None when nothing is published there\n"
                            "yet; Lagged when it has been overwritten.", &read_at>(),
        method<PubSubClass, "subscribe($self)\n--\n\n"
                            "A Subscriber starting at the head: it sees what follows.", &subscribe>(),
        method<PubSubClass, "subscribe_from($self, position)\n--\n\n"
                            "A Subscriber starting at `position`.", &subscribe_from>(),
        static_method<PubSubClass, "open(path, capacity)\n--\n\n"
                                   "Attaches to the pubsub ring file at `path`, which must exist and have\n"
                                   "been made with `capacity` slots; never creates it.", &open_pubsub>(),
    },
    .attributes = {
        getter<PubSubClass, "head", &head>("The next position to be published."),
        getter<PubSubClass, "capacity", &pubsub_capacity>("The slot count."),
        getter<PubSubClass, "payload_size", &pubsub_payload_size>("The bytes one slot carries: 56."),
    },
    .slots = {repr<PubSubClass, &describe_pubsub>()},
});

using S = SubscriberClass;

// Has no constructor entry; its objects come from subscriber_at. next and next_many move the
// position and so ask for Borrow::Exclusive, while lag, position and repr only read it.
ClassRecord SubscriberClass::record = SubscriberClass::declare({
    .doc = "A reader of a PubSub, made by subscribe or subscribe_from: the position\n"
           "of the next item it reads, kept in this process only.",
    .methods = {
        method<S, "next($self)\n--\n\n"
                  "The next item as 56 bytes, or None when caught up; Lagged, with the\n"
                  "position moved to the head, when it was overwritten first.",
               &next, Borrow::Exclusive>(),
        method<S, "next_many($self, max_items)\n--\n\n"
                  "Up to `max_items` items, stopping when caught up; Lagged as next.",
               &next_many, Borrow::Exclusive>(),
        method<S, "lag($self)\n--\n\n"
                  "How many items are published past this subscriber's position.", &subscriber_lag>(),
    },
    .attributes = {getter<S, "position", &position>("The position of the next item to read.")},
    .slots = {repr<S, &describe_subscriber>()},
});

}  // namespace qz::py
