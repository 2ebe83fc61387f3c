/*
 * Hands Python the producer and consumer ends of queues built from single-producer,
 * single-consumer ring files: a pair on one ring, a pool of rings drained by one consumer, and a
 * grid whose rings are shared out among several. A module function checks the counts, opens the
 * rings with the interpreter released, splits them into ends and wraps those as objects in a
 * tuple. Pushes and pops then pass through own(), which refuses an end carried into a forked
 * child, before they reach a ring; plain readings skip that check.
 */
#include "binding/families/lanes.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/rings.h"
#include "platform/machine.h"
#include "platform/region_files.h"

namespace qz::py {
namespace {

using lanes::Lane;
using lanes::LaneReader;
using lanes::Road;

// ================================================================ the ends

// An end bound to a thread of another process: a forked child's copy, whose
// thread passes the thread check (it is a copy of the forking one) but is
// not the thread the end is bound to. Refused as a call from another thread
// is, nothing pushed or popped.
template <class C>
[[noreturn]] void refuse_copy(const TakenHere& made) {
  fault(C::qualified() + " is unsendable, but sent to another process (made in process " +
        std::to_string(made.pid()) + ", called in process " + std::to_string(platform::own_process_id()) + ")");
}

// The way from an end to its ring for calls that push or pop. A ring takes one producer and one
// consumer, and a forked copy acting beside its parent's end would be a second one, so the check
// comes before the ring is handed out. `C` serves the error text alone: several classes share
// LaneEnd, and the message has to name the right one.
template <class C>
SpscRing& own(LaneEnd& end) {
  if (!end.made.here()) refuse_copy<C>(end.made);
  return *end.lane;
}

// The same check for an end that reads several lanes. A reader's pops go through here or through
// the callers below that name their class, so a new popping call must do so too.
template <class C>
LaneReader& own(ReaderEnd& end) {
  if (!end.made.here()) refuse_copy<C>(end.made);
  return end.reader;
}

// Producer ends: the SPSC ring's own calls on the end's lane.
template <class C>
bool push(LaneEnd& end, Bytes item) {
  return spsc_ops::push(own<C>(end), item);
}
template <class C>
uint64_t push_many(LaneEnd& end, std::vector<ByteString> items) {
  // The elements are converted before this body runs, so one that cannot be converted raises with
  // nothing pushed. A count below the number of items means the lane filled up, and the caller can
  // carry on from that index.
  return spsc_ops::push_many(own<C>(end), std::move(items));
}
template <class C>
uint64_t push_buffer(LaneEnd& end, Bytes data, uint64_t item_len) {
  // With an item_len of 64, 150 bytes make pieces of 64, 64 and 22. If the lane has room for two,
  // the answer is 2 and the caller resumes at byte 128.
  return spsc_ops::push_buffer(own<C>(end), data, item_len);
}

// The pair's consumer pops its one lane; the pool's and grid's consumers
// pop their lanes in turn.
template <class C>
PyObject* pop_lane(LaneEnd& end) {
  return spsc_ops::pop(own<C>(end));
}
template <class C>
PyObject* pop_many_lane(LaneEnd& end, uint64_t max_items) {
  return spsc_ops::pop_many(own<C>(end), max_items);
}
template <class C>
PyObject* pop_reader(ReaderEnd& end) {
  return spsc_ops::pop(own<C>(end));
}
// Taken in runs of at most kRun items; the list grows as they come, so
// `max_items` reserves nothing.
template <class C>
PyObject* pop_many_reader(ReaderEnd& end, uint64_t max_items) {
  // Asked for before the list is made, so a forked copy is refused without an item leaving a lane.
  LaneReader& reader = own<C>(end);
  // Fixes the stack buffer at 256 slots of 64 bytes, 16384 bytes in all, whatever `max_items` the
  // caller gives.
  constexpr uint64_t kRun = 256;
  uint8_t items[kRun * SpscRing::kSlotSize];
  Ref list = Ref::steal(made(PyList_New(0)));
  // For a max_items of 600 with 600 or more waiting, the runs ask for 256, 256 and 88. With 300
  // waiting, the first gets 256 and the second 44 of 256, which ends the loop. A max_items of 0
  // answers an empty list without a pop.
  for (uint64_t left = max_items; left > 0;) {
    const uint64_t asked = std::min(left, kRun);
    const uint64_t got = reader.pop_many(items, asked);
    for (uint64_t i = 0; i < got; ++i) {
      // The item needs bytes of its own, since the next run overwrites the buffer. PyList_Append
      // takes a reference of its own as well, so the one held here is dropped at the end of each
      // turn.
      Ref item = Ref::steal(bytes_object(items + i * SpscRing::kSlotSize, SpscRing::kSlotSize));
      if (PyList_Append(list.get(), item.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
    }
    // A short run means the lanes ran empty. Going on would keep `left` above zero and spin on
    // empty lanes until producers filled the rest.
    if (got < asked) break;
    left -= got;
  }
  return list.release();
}

// Readings act as nobody: a copy answers them as its parent's end does.
uint64_t capacity(LaneEnd& end) { return end.lane->capacity(); }
// The payload size is the same for every ring, so the end is taken as an argument only to fit the
// getter's shape.
uint64_t payload_size(LaneEnd&) { return SpscRing::payload_size(); }
uint64_t lane_count(ReaderEnd& end) { return end.reader.lane_count(); }
uint64_t approx_len(ReaderEnd& end) { return end.reader.approx_len(); }

template <class C>
std::string describe_lane(LaneEnd& end) {
  // Reads the lane directly and not through own(), so the repr of an end in a forked child still
  // answers where a push or pop would be refused.
  return "<quenzal." + std::string(C::kName) + " capacity=" + std::to_string(end.lane->capacity()) + ">";
}
std::string describe_pool_consumer(ReaderEnd& end) {
  return "<quenzal.MpscConsumer producers=" + std::to_string(end.reader.lane_count()) + ">";
}
std::string describe_grid_consumer(ReaderEnd& end) {
  return "<quenzal.MpmcConsumer rings=" + std::to_string(end.reader.lane_count()) + ">";
}

// ================================================================ results

// Each object is made around its end; until the function answers, every
// object made so far is held by a reference that unwinding drops, and every
// end not yet wrapped is dropped with the vector or local that holds it. So
// a failure at any object (MemoryError) or any list or tuple (a fault)
// releases every end, and no partial result is ever handed out.

// Makes the objects of one result in order. For tests only, the environment
// variable QUENZAL_TEST_FAIL_OBJECT=k makes the k-th object (from 1) fail as
// a failed allocation does, so a test can reach every failure path; it is
// read at every call, which costs nothing beside the files a call opens.
class ObjectMaker {
 public:
  // Without the variable fail_at_ stays 0, and text that does not start with a number reads as 0
  // too. The count is raised before it is compared, so the first object is number 1 and 0 switches
  // the failure off.
  ObjectMaker() {
    if (const auto k = platform::environment("QUENZAL_TEST_FAIL_OBJECT"))
      fail_at_ = std::strtoull(k->c_str(), nullptr, 10);
  }

  // Answers a new reference that the caller must take over at once. A failure set for this object
  // is thrown before `value` is moved from, so the end is still in the caller's local or vector
  // and is released there as the stack unwinds.
  template <class C, class T>
  PyObject* make(T&& value) {
    if (++made_ == fail_at_) {
      PyErr_NoMemory();
      throw ErrorAlreadySet{};
    }
    return C::new_object(typename C::Value(std::forward<T>(value)));
  }

  template <class C, class T>
  Ref list(std::vector<T>& values) {
    // Made at its final length; an unfilled place is null, which dropping
    // the list skips.
    Ref out = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    // Moves the ends out one at a time. If the third of four fails, the first two belong to
    // objects in the list and the other two are still in `values`, so each end has exactly one
    // owner to release it.
    for (size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), make<C>(std::move(values[i])));
    }
    return out;
  }

 private:
  uint64_t fail_at_ = 0;
  uint64_t made_ = 0;
};

// Takes both references by value, so they are dropped here if the tuple cannot be made. They are
// let go only once the tuple exists, because its places take over the references they are given.
PyObject* pair_of(Ref first, Ref second) {
  PyObject* tuple = made(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple, 0, first.release());
  PyTuple_SET_ITEM(tuple, 1, second.release());
  return tuple;
}

// `p` owns the producer object while the consumer is made; if that fails, dropping `p` releases
// the producer's end, and `consumer` still releases its own.
PyObject* pair_to_python(Lane producer, Lane consumer) {
  ObjectMaker maker;
  Ref p = Ref::steal(maker.make<LamportProducerClass>(std::move(producer)));
  Ref c = Ref::steal(maker.make<LamportConsumerClass>(std::move(consumer)));
  return pair_of(std::move(p), std::move(c));
}

// Producers are made before the consumer, which fixes the numbers the test variable counts by:
// with three producers, 4 is the consumer.
PyObject* pool_to_python(std::vector<Lane> producers, LaneReader consumer) {
  ObjectMaker maker;
  Ref list = maker.list<MpscProducerClass>(producers);
  Ref c = Ref::steal(maker.make<MpscConsumerClass>(std::move(consumer)));
  return pair_of(std::move(list), std::move(c));
}

// The count runs on from one list into the next, since both use the same maker: with two producers
// and three consumers, 3 is the first consumer and 5 the last. The finished producer list is held
// in `p` while the consumers are made.
PyObject* grid_to_python(std::vector<Lane> producers, std::vector<LaneReader> consumers) {
  ObjectMaker maker;
  Ref p = maker.list<MpmcProducerClass>(producers);
  Ref c = maker.list<MpmcConsumerClass>(consumers);
  return pair_of(std::move(p), std::move(c));
}

// ================================================================ functions

// The road may wait up to about 5 seconds on another process's marker for
// each lane, so the lanes are opened with the interpreter released; the
// path's bytes belong to the str the caller holds for the whole call.
std::vector<Lane> open_lanes(Text path, uint64_t count, uint64_t capacity, Road road, uint32_t form,
                             const ErrorContext& context) {
  // The lambda runs without the interpreter, so it touches no Python object and hands its error
  // back as a value. The exception is built on the next line, with the interpreter held again.
  auto lanes = without_interpreter([&] { return lanes::open_lanes(path.utf8, count, capacity, road, form); });
  if (!lanes) throw to_os_error(context, lanes.error());
  return std::move(lanes).value();
}

// Capacity is checked before the file is touched, so a refused call neither makes nor opens a
// ring. `road` goes into the check as well as the opening, because it decides whether a missing
// file is made.
PyObject* pair(Text path, uint64_t capacity, Road road, const ErrorContext& context) {
  raise_refusal(lanes::check_pair(capacity, road));
  auto lane = without_interpreter([&] { return lanes::open_ring(path.utf8, capacity, road); });
  if (!lane) throw to_os_error(context, lane.error());
  Lane producer = std::move(lane).value();
  // A second handle on the same ring, not a second ring: what the producer end pushes, the
  // consumer end pops. It has to be copied before the next line moves `producer` away.
  Lane consumer = producer;
  return pair_to_python(std::move(producer), std::move(consumer));
}

PyObject* pool(Text path, uint64_t producers, uint64_t capacity, Road road, const ErrorContext& context) {
  raise_refusal(lanes::check_pool(producers, capacity, road));
  // The form separates files that are otherwise rings of the same kind, so that a pool and a grid
  // given the same path do not take over each other's lanes.
  std::vector<Lane> lanes = open_lanes(path, producers, capacity, road, SpscRing::kFormPool, context);
  // The reader is built from the lanes while the vector still holds them; the next line moves them
  // into the producers. Swapping the two would give the consumer an empty pool. Producer i and the
  // consumer then share lane i.
  LaneReader consumer(lanes);
  return pool_to_python(std::move(lanes), std::move(consumer));
}

PyObject* grid(Text path, uint64_t producers, uint64_t consumers, uint64_t capacity, Road road,
               const ErrorContext& context) {
  raise_refusal(lanes::check_grid(producers, consumers, capacity, road));
  std::vector<Lane> lanes = open_lanes(path, producers, capacity, road, SpscRing::kFormGrid, context);
  // Deals the lanes out in turn: of five lanes, consumer 0 of two gets 0, 2 and 4, and consumer 1
  // gets 1 and 3. No lane has two consumers, which is what lets a single-consumer ring serve here.
  // Like the pool's reader, this must come before `lanes` is moved from. The variable does not
  // hide the namespace of the same name, because a name before :: is never looked up as a
  // variable.
  std::vector<LaneReader> readers = lanes::share_lanes(lanes, consumers);
  return grid_to_python(std::move(lanes), std::move(readers));
}

// The six functions from here on fix two things for the shared bodies above: the road, which
// either makes missing files or insists on existing ones, and the context that tells the user
// which step failed.
PyObject* lamport_pair(Text path, uint64_t capacity) { return pair(path, capacity, Road::Build, ctx::kBuildingThePair); }
PyObject* lamport_pair_open(Text path, uint64_t capacity) {
  return pair(path, capacity, Road::Attach, ctx::kAttachingToThePair);
}
PyObject* mpsc_pool(Text path, uint64_t producers, uint64_t capacity) {
  return pool(path, producers, capacity, Road::Build, ctx::kBuildingThePool);
}
PyObject* mpsc_pool_open(Text path, uint64_t producers, uint64_t capacity) {
  return pool(path, producers, capacity, Road::Attach, ctx::kAttachingToThePool);
}
PyObject* mpmc_grid(Text path, uint64_t producers, uint64_t consumers, uint64_t capacity) {
  return grid(path, producers, consumers, capacity, Road::Build, ctx::kBuildingTheGrid);
}
PyObject* mpmc_grid_open(Text path, uint64_t producers, uint64_t consumers, uint64_t capacity) {
  return grid(path, producers, consumers, capacity, Road::Attach, ctx::kAttachingToTheGrid);
}

}  // namespace

// ================================================================ tables

#define QZ_PUSH_DOC(self_doc)                                                                 \
  "push($self, item)\n--\n\n"                                                                 \
  "Pushes one item (bytes of at most 64) into " self_doc ". True when it went in,\n"         \
  "False when that lane is full."

// The definitions stand at namespace scope because the interpreter keeps a pointer to a method
// definition for as long as the function made from it lives; a local one would leave that pointer
// dangling.
PyMethodDef lamport_pair_def = function<
    "lamport_pair(path, capacity)\n--\n\n"
    "The two ends of the SPSC ring file at `path`, made if no process has made\n"
    "it: (LamportProducer, LamportConsumer), both bound to the calling thread.\n"
    "`capacity` is the slot count, a power of two of at least 2. The file is an\n"
    "SpscRing's; one producer and one consumer across every process is the\n"
    "callers' undertaking.",
    &lamport_pair>();

PyMethodDef lamport_pair_open_def = function<
    "lamport_pair_open(path, capacity)\n--\n\n"
    "The two ends of the existing SPSC ring file at `path`, which must have been\n"
    "made with `capacity` slots; never creates it.",
    &lamport_pair_open>();

PyMethodDef mpsc_pool_def = function<
    "mpsc_pool(path, producers, capacity)\n--\n\n"
    "A pool of one SPSC ring per producer, in the files \"{path}.{i}.bin\", made\n"
    "where missing: ([MpscProducer, ...], MpscConsumer), every end bound to the\n"
    "calling thread. The consumer drains the lanes in turn. Every process that\n"
    "gives the same counts reaches the same lanes; nothing records them. A lane\n"
    "file of another structure's (a grid's, a ring's) is refused.",
    &mpsc_pool>();

// The counts cannot be looked up from the files, so they have to be the ones the pool was built
// with. Producer counts decide which files are opened, and the capacity must match the rings found
// there.
PyMethodDef mpsc_pool_open_def = function<
    "mpsc_pool_open(path, producers, capacity)\n--\n\n"
    "The ends of an existing pool, given the counts it was built with; never\n"
    "creates a lane.",
    &mpsc_pool_open>();

PyMethodDef mpmc_grid_def = function<
    "mpmc_grid(path, producers, consumers, capacity)\n--\n\n"
    "A grid of one SPSC ring per producer, in the files \"{path}.{i}.bin\", made\n"
    "where missing, shared out among the consumers (lane i to consumer i mod\n"
    "consumers): ([MpmcProducer, ...], [MpmcConsumer, ...]), every end bound to\n"
    "the calling thread. Consumers never take from each other's lanes. A lane\n"
    "file of another structure's (a pool's, a ring's) is refused.",
    &mpmc_grid>();

// The consumer count matters as much as the others: it decides which lanes each consumer drains.
// Processes that give different counts would share out the same lanes differently and could put
// two consumers on one lane.
PyMethodDef mpmc_grid_open_def = function<
    "mpmc_grid_open(path, producers, consumers, capacity)\n--\n\n"
    "The ends of an existing grid, given the counts it was built with; never\n"
    "creates a lane.",
    &mpmc_grid_open>();

// Declares no constructor, so ends come from the module functions and always have a ring behind
// them. The call templates are instantiated with this class so that a refused forked copy is named
// by it.
ClassRecord LamportProducerClass::record = LamportProducerClass::declare({
    .doc = "The producer end of a Lamport pair, made by lamport_pair or\n"
           "lamport_pair_open and bound to the thread that made it.",
    .methods = {
        method<LamportProducerClass, QZ_PUSH_DOC("the ring"), &push<LamportProducerClass>>(),
        method<LamportProducerClass, "push_many($self, items)\n--\n\n"
               "Pushes the byte strings of a sequence in order, stopping at the first the\n"
               "full ring refuses; answers how many went in.", &push_many<LamportProducerClass>>(),
        method<LamportProducerClass, "push_buffer($self, data, item_len)\n--\n\n"
               "Pushes `data` cut every `item_len` bytes (the last piece may be shorter),\n"
               "stopping when the ring is full; answers how many went in.", &push_buffer<LamportProducerClass>>(),
    },
    .attributes = {
        getter<LamportProducerClass, "capacity", &capacity>("The ring's slot count."),
        getter<LamportProducerClass, "payload_size", &payload_size>("The bytes one slot carries: 64."),
    },
    .slots = {repr<LamportProducerClass, &describe_lane<LamportProducerClass>>()},
});

// Holds the same kind of end as the producer; the methods listed here are what make it a consumer.
// Adding a push to this table would put a second producer on the ring.
ClassRecord LamportConsumerClass::record = LamportConsumerClass::declare({
    .doc = "The consumer end of a Lamport pair, made by lamport_pair or\n"
           "lamport_pair_open and bound to the thread that made it.",
    .methods = {
        method<LamportConsumerClass, "pop($self)\n--\n\n"
               "The next item as 64 bytes, or None when the ring is empty.", &pop_lane<LamportConsumerClass>>(),
        method<LamportConsumerClass, "pop_many($self, max_items)\n--\n\n"
               "Up to `max_items` items, each 64 bytes, stopping when the ring runs empty.", &pop_many_lane<LamportConsumerClass>>(),
    },
    .attributes = {getter<LamportConsumerClass, "capacity", &capacity>("The ring's slot count.")},
    .slots = {repr<LamportConsumerClass, &describe_lane<LamportConsumerClass>>()},
});

// Two producers of one pool write to different rings, so a full lane stops its own producer and
// leaves the others free to push.
ClassRecord MpscProducerClass::record = MpscProducerClass::declare({
    .doc = "One producer of an MPSC pool with a lane of its own, made by mpsc_pool or\n"
           "mpsc_pool_open and bound to the thread that made it.",
    .methods = {
        method<MpscProducerClass, QZ_PUSH_DOC("this producer's lane"), &push<MpscProducerClass>>(),
        method<MpscProducerClass, "push_many($self, items)\n--\n\n"
               "Pushes the byte strings of a sequence into this producer's lane in order,\n"
               "stopping at the first that will not fit; answers how many went in.", &push_many<MpscProducerClass>>(),
        method<MpscProducerClass, "push_buffer($self, data, item_len)\n--\n\n"
               "Pushes `data` cut every `item_len` bytes (the last piece may be shorter)\n"
               "into this producer's lane, stopping when it is full; answers how many\n"
               "went in.", &push_buffer<MpscProducerClass>>(),
    },
    .attributes = {
        getter<MpscProducerClass, "capacity", &capacity>("The lane's slot count."),
        getter<MpscProducerClass, "payload_size", &payload_size>("The bytes one slot carries: 64."),
    },
    .slots = {repr<MpscProducerClass, &describe_lane<MpscProducerClass>>()},
});

// Wraps a LaneReader where the pair's consumer wraps a single lane, so its pops go through
// pop_reader and pop_many_reader. Its `producers` is the number of lanes it reads, since each
// producer has one.
ClassRecord MpscConsumerClass::record = MpscConsumerClass::declare({
    .doc = "The one consumer of an MPSC pool, made by mpsc_pool or mpsc_pool_open and\n"
           "bound to the thread that made it. It takes one item from each lane in\n"
           "turn; within a lane items keep their order, across lanes there is none.",
    .methods = {
        method<MpscConsumerClass, "pop($self)\n--\n\n"
               "The next item as 64 bytes from the next lane that holds one, or None when\n"
               "every lane is empty.", &pop_reader<MpscConsumerClass>>(),
        method<MpscConsumerClass, "pop_many($self, max_items)\n--\n\n"
               "Up to `max_items` items, each found as pop finds it, stopping once every\n"
               "lane is empty.", &pop_many_reader<MpscConsumerClass>>(),
    },
    .attributes = {
        getter<MpscConsumerClass, "producers", &lane_count>("The pool's lane (producer) count."),
        getter<MpscConsumerClass, "approx_len", &approx_len>(
            "The items waiting across the lanes, read without stopping the producers:\n"
            "a sighting, not a promise."),
    },
    .slots = {repr<MpscConsumerClass, &describe_pool_consumer>()},
});

// Pushes exactly as a pool's producer does; which consumer receives the items was settled when the
// lanes were shared out, and nothing in a push chooses it.
ClassRecord MpmcProducerClass::record = MpmcProducerClass::declare({
    .doc = "One producer of an MPMC grid with a lane of its own, made by mpmc_grid or\n"
           "mpmc_grid_open and bound to the thread that made it.",
    .methods = {
        method<MpmcProducerClass, QZ_PUSH_DOC("this producer's lane"), &push<MpmcProducerClass>>(),
        method<MpmcProducerClass, "push_many($self, items)\n--\n\n"
               "Pushes the byte strings of a sequence into this producer's lane in order,\n"
               "stopping at the first that will not fit; answers how many went in.", &push_many<MpmcProducerClass>>(),
    },
    .attributes = {getter<MpmcProducerClass, "capacity", &capacity>("The lane's slot count.")},
    .slots = {repr<MpmcProducerClass, &describe_lane<MpmcProducerClass>>()},
});

// `rings` and `approx_len` cover this consumer's share alone, so a figure for the whole grid is
// the sum over its consumers. An empty pop likewise says nothing about the lanes of the others,
// which may still hold items.
ClassRecord MpmcConsumerClass::record = MpmcConsumerClass::declare({
    .doc = "One consumer of an MPMC grid, made by mpmc_grid or mpmc_grid_open and\n"
           "bound to the thread that made it. It drains only its own share of the\n"
           "lanes, one item from each in turn.",
    .methods = {
        method<MpmcConsumerClass, "pop($self)\n--\n\n"
               "The next item as 64 bytes from the next of this consumer's lanes that\n"
               "holds one, or None when they are all empty.", &pop_reader<MpmcConsumerClass>>(),
        method<MpmcConsumerClass, "pop_many($self, max_items)\n--\n\n"
               "Up to `max_items` items, each found as pop finds it, stopping once every\n"
               "lane of this consumer is empty.", &pop_many_reader<MpmcConsumerClass>>(),
    },
    .attributes = {
        getter<MpmcConsumerClass, "rings", &lane_count>("The lanes given to this consumer."),
        getter<MpmcConsumerClass, "approx_len", &approx_len>(
            "The items waiting across this consumer's lanes, read without stopping the\n"
            "producers: a sighting, not a promise."),
    },
    .slots = {repr<MpmcConsumerClass, &describe_grid_consumer>()},
});

#undef QZ_PUSH_DOC

}  // namespace qz::py
