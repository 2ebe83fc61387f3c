/*
 * Exposes a file-backed adaptive ring to Python. Arguments are checked first, then the ring's
 * files are created or attached, its stamps are settled, and the shared handle is wrapped together
 * with an optional scanner thread. The constructor and the attaching call share the later steps,
 * and building, attaching and registering run with the interpreter released. Item and frame calls
 * go straight to the ring handle: Full comes back as false or a short count, Empty as None or a
 * short list, and an id the ring refuses is raised by name. The class record at the end ties the
 * functions to their Python names.
 */
#include "binding/families/ring.h"

#include <algorithm>
#include <string>

#include "binding/contexts.h"
#include "binding/families/reorder.h"
#include "binding/families/ring_items.h"
#include "binding/observe.h"
#include "shared/services/anchored_path.h"

namespace qz::py {
namespace {

// ================================================================ Ring

constexpr ErrorContext kOpeningTheRing = opening(noun::kRing);
// Used by open alone, while make reports its file errors under kOpeningTheRing. Trouble with
// stamps has a third context on both roads, ctx::kPuttingStampsOnTheRing.
constexpr ErrorContext kAttachingToTheRing = attaching(noun::kRing);

using Error = AdaptiveRingError;

// The arguments no ring can be built with are refused before any file.
void refuse_arguments(uint64_t capacity, uint64_t max_producers, uint64_t max_consumers) {
  // An empty answer means the arguments passed, so a plain return from here is the go-ahead to
  // touch files.
  if (auto refusal = AdaptiveRing::refuse_arguments(capacity, max_producers, max_consumers)) {
    throw value_error(std::string(*refusal));
  }
}

// The managed pair as the scan interval it asks for; refused with
// ValueError. The count refusal comes first, the capacity one after.
std::optional<ScanInterval> managed_options(uint64_t capacity, uint64_t max_producers, uint64_t max_consumers,
                                            bool managed, std::optional<uint64_t> scan_interval_us) {
  // refuse_counts serves only as the test; refuse_arguments then does the raising and supplies the
  // text. When the counts are fine the capacity is not looked at here, which is what lets open
  // share this function without gaining a capacity rule.
  if (AdaptiveRing::refuse_counts(max_producers, max_consumers)) refuse_arguments(capacity, max_producers, max_consumers);
  // The optional that comes out is passed on unchanged to ShapeSidecar::spawn in with_scanner.
  // Parsing it this early means a bad option is refused with no file made and no thread started.
  auto interval = ManagedOptions::parse(managed, scan_interval_us, true, "ring");
  if (!interval) throw value_error(interval.error().text);
  return *interval;
}

// Stamps are put on once the files exist: an unknown kind is refused after
// the ring's files were made, and a ring found stamped keeps its kind.
// Without `stamps`, a ring whose files carry stamps is attached stamped.
Arc<AdaptiveRing> apply_stamps(Arc<AdaptiveRing>&& ring, const std::optional<Text>& stamps) {
  // Asking for no stamps still goes through the ordering layer, since the files may already carry
  // stamps from whoever made them. The handle is moved in and the one to use comes back in the
  // result; the argument must not be used after this.
  if (!stamps) {
    auto adopted = without_interpreter([&] { return AdaptiveRing::adopt_ordering(std::move(ring)); });
    if (!adopted) throw to_os_error(ctx::kPuttingStampsOnTheRing, adopted.error());
    return std::move(adopted).value();
  }
  // Parsed before the handle is moved, so a refusal here unwinds with the caller's temporary still
  // owning the ring. The handle is dropped and the files stay on disk.
  auto kind = parse_stamp_kind(stamps->utf8);
  if (!kind) throw value_error(kind.error().text);
  // Only the ring work is inside the released section. The error is turned into an exception after
  // without_interpreter has returned, when the interpreter is held again.
  auto stamped = without_interpreter([&] { return AdaptiveRing::add_ordering(std::move(ring), *kind); });
  if (!stamped) throw to_os_error(ctx::kPuttingStampsOnTheRing, stamped.error());
  return std::move(stamped).value();
}

// A Ring object's handle stands for the ids registered through it: they are
// given back when it goes.
RingObject with_scanner(Arc<AdaptiveRing> ring, std::optional<ScanInterval> interval) {
  // Set before the sidecar or the Python object shares the handle, so the rule is in force before
  // any id can be registered through this object.
  ring->give_back_ids_when_dropped();
  // The scanner must be spawned before the handle is moved into the RingObject on the next line;
  // the other way round it would be given a moved-from handle. A null sidecar is what makes the
  // object read as unmanaged later, in managed and sidecar_morphs.
  auto sidecar = ShapeSidecar::spawn(ring, interval);
  return RingObject{std::move(ring), ScannerSlot(std::move(sidecar))};
}

// The region-file road may wait on another process's marker, so building
// and attaching run with the interpreter released; the path's bytes belong
// to the str the caller holds for the whole call.
RingObject make(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers,
                std::optional<Text> stamps, bool managed, std::optional<uint64_t> scan_interval_us) {
  // The order of these two calls decides which error a caller sees when several arguments are bad:
  // counts first, then the managed options, then the capacity. With good counts, a refused scan
  // interval and a capacity of 3, the interval is what gets reported.
  auto interval = managed_options(capacity, max_producers, max_consumers, managed, scan_interval_us);
  refuse_arguments(capacity, max_producers, max_consumers);
  // What stamping (or adopting) would refuse at the layer's name refuses the
  // ring before its files are made; an unknown kind is refused after them.
  // The look and the files in the folder the path names now, however a
  // chdir in another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(path.utf8);
  // An unknown kind leaves an error in `kind` instead of raising, so the name check below is
  // skipped and apply_stamps raises once the files are there. With no stamps asked for, Monotonic
  // only fills the argument; stamps.has_value() tells ordering_name_usable that no kind was
  // requested.
  const auto kind = stamps ? parse_stamp_kind(stamps->utf8) : Result<StampKind, OptionRefusal>(StampKind::Monotonic);
  if (kind) {
    auto usable = without_interpreter([&] {
      return AdaptiveRing::ordering_name_usable(anchored.path(), kind.value(), stamps.has_value());
    });
    if (!usable) throw to_os_error(ctx::kPuttingStampsOnTheRing, usable.error());
  }
  // Uses the same anchored path as the name check above. Reading path.utf8 again here could look
  // in one folder and create in another.
  auto ring = without_interpreter(
      [&] { return AdaptiveRing::create_files(anchored.path(), capacity, max_producers, max_consumers); });
  if (!ring) throw to_os_error(kOpeningTheRing, ring.error());
  // The inner call runs first: stamps are settled before the ids are tied to the handle and before
  // a scanner starts. A stamp refusal therefore never leaves a thread to stop.
  return with_scanner(apply_stamps(std::move(ring).value(), stamps), interval);
}

// Attaching has no capacity rule: a capacity the files were not made with
// fails their header checks.
PyObject* open(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers,
               std::optional<Text> stamps, bool managed, std::optional<uint64_t> scan_interval_us) {
  // The capacity is handed over only because the count refusal needs all three arguments. A bad
  // capacity with good counts passes this line and is left to open_files.
  auto interval = managed_options(capacity, max_producers, max_consumers, managed, scan_interval_us);
  auto ring = without_interpreter(
      [&] { return AdaptiveRing::open_files(path.utf8, capacity, max_producers, max_consumers); });
  if (!ring) throw to_os_error(kAttachingToTheRing, ring.error());
  // A static method has to build its own Python object, whereas make returns a bare RingObject and
  // leaves the wrapping to the constructor.
  return RingClass::new_object(with_scanner(apply_stamps(std::move(ring).value(), stamps), interval));
}

// Registrations may make or attach lane files: the interpreter is released.
uint64_t register_producer(RingObject& o) {
  // The lambda answers a result and does not throw; the error is raised below, with the
  // interpreter held again.
  auto id = without_interpreter([&] { return o.ring->register_producer(); });
  if (!id) throw to_os_error(ctx::kRegisteringAProducer, id.error());
  return *id;
}

// Same pattern as register_producer, with its own error context. The id answered is what recv,
// recv_many, recv_frame and ordered_receiver expect as `consumer`.
uint64_t register_consumer(RingObject& o) {
  auto id = without_interpreter([&] { return o.ring->register_consumer(); });
  if (!id) throw to_os_error(ctx::kRegisteringAConsumer, id.error());
  return *id;
}

// The one place where the status of a plain item send becomes an answer, shared by send, send_many
// and send_buffer so that Full and refused ids mean the same in all three. The producer id is
// needed because the ring reports a refused id with the same code as a payload that is too long.
bool sent(RingObject& o, uint64_t producer, const Status<Error>& s) {
  return sent_or_full(s, ctx::kSending, *o.ring, producer);
}

// Runs with the interpreter held. The item's bytes are passed by pointer and length, with no copy
// made on this side.
bool send(RingObject& o, uint64_t producer, Bytes item) {
  return sent(o, producer, o.ring->send(producer, item.data, item.size));
}

// Lengths are checked for the whole batch first, so a long item cannot surface after earlier ones
// went in: on a stamped ring, items of 10, 57 and 10 bytes raise with nothing sent. After that,
// Full ends the loop and gives the count so far, while another error raises out of it.
uint64_t send_many(RingObject& o, uint64_t producer, std::vector<ByteString> items) {
  check_sends(items, *o.ring, producer);
  return send_each(items,
                   [&](const uint8_t* data, size_t size) { return sent(o, producer, o.ring->send(producer, data, size)); });
}

// A zero length is refused because `at` would never advance and the loop would not end. Empty data
// sends nothing and answers 0, without the producer id being looked at. No length check runs ahead
// as in send_many: the first piece is the longest, so an oversized item_len is met at the first
// send.
uint64_t send_buffer(RingObject& o, uint64_t producer, Bytes data, uint64_t item_len) {
  if (item_len == 0) throw value_error("item_len must not be zero");
  uint64_t count = 0;
  for (size_t at = 0; at < data.size;) {
    // The subtraction cannot wrap because the loop condition keeps `at` below data.size, and the
    // minimum is at most data.size, so the cast loses nothing. With 10 bytes and an item_len of 4
    // the pieces are 4, 4 and 2, and the count is 3.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(item_len, data.size - at));
    // On Full the piece is neither counted nor skipped. A caller can go on from count * item_len:
    // if the third piece of that example is refused, the answer is 2 and the rest starts at byte
    // 8.
    if (!sent(o, producer, o.ring->send(producer, data.data + at, piece))) break;
    ++count;
    at += piece;
  }
  return count;
}

// named_receive keeps a reference to `take`, not a copy, so `take` has to outlive the call; as a
// local here it does. The buffer is sized for a full slot and the bytes object gets the length the
// ring reports, which covers the 56-byte answers as well.
PyObject* recv(RingObject& o, uint64_t consumer) {
  auto take = [&](uint8_t* slot, size_t size) { return o.ring->recv(consumer, slot, size); };
  return recv_one<AdaptiveRing::kSlotSize>(ctx::kReceiving, named_receive(*o.ring, consumer, take));
}

// An error after some items were taken answers those items.
PyObject* recv_many(RingObject& o, uint64_t consumer, uint64_t max_items) {
  // A max_items of 0 gives an empty list without touching the ring. Running empty gives a shorter
  // list, where recv would answer None.
  auto take = [&](uint8_t* slot, size_t size) { return o.ring->recv(consumer, slot, size); };
  return recv_list<AdaptiveRing::kSlotSize>(max_items, ctx::kReceiving, named_receive(*o.ring, consumer, take));
}

// ---------------------------------------------------------------- frames

// The first framed call of a handle makes or opens its frames region, which
// may wait on another process's initialiser: until the slot is filled,
// frames move with the interpreter released.
bool send_frame(RingObject& o, uint64_t producer, Bytes payload) {
  auto call = [&] { return o.ring->send_frame(producer, payload.data, payload.size); };
  // The slot is tested on each call, so once the region is there a frame pays nothing for
  // releasing and retaking the interpreter. Both roads run the same lambda and differ only in
  // that.
  const auto s = o.ring->frames_region() ? call() : without_interpreter(call);
  if (s) return true;
  if (s.error().code == Error::Full) return false;
  // Does not return, which is why no value follows. As with plain items, refused producer ids are
  // told apart here from a payload that is too long.
  raise_send_error(s.error(), ctx::kSendingAFrame, *o.ring, producer);
}

// The payload goes straight into a new bytes object.
struct BytesSink final : FrameSink {
  // Null until room runs, then a new reference that recv_frame passes to made() as its answer.
  PyObject* bytes = nullptr;
  uint8_t spare[frames::kBlockSize];  // written when the bytes object could not be made
  // n is at most the block size: the ring's regions all have blocks of it.
  uint8_t* room(size_t n) override {
    // A null source gives a bytes object with unfilled contents, which may be written because
    // nothing else has seen it yet. This calls into Python, so the sink may be used only while the
    // interpreter is held.
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    // A failed allocation cannot be raised from inside the ring's receive, so the ring gets the
    // spare block to write to and the Python error stays pending until made() looks at the null
    // pointer.
    return bytes ? reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)) : spare;
  }
};

// The sink for a receive with the interpreter released: room touches no Python object, at the
// price of one more copy into the bytes object afterwards.
struct VectorSink final : FrameSink {
  std::vector<uint8_t> data;
  uint8_t* room(size_t n) override {
    data.resize(n);
    return data.data();
  }
};

// A null answer means success, with the payload waiting in the caller's sink; it is not Python's
// sign of an error. Empty gives a new reference to None, and everything else throws. The refusal
// by name has to come before the general error, because a consumer id held elsewhere arrives under
// a payload code.
PyObject* received(const Result<size_t, Error>& got, AdaptiveRing& ring, uint64_t consumer) {
  if (got) return nullptr;
  if (got.error().code == Error::Empty) return Py_NewRef(Py_None);
  name_receive_refusal(got.error(), ring, consumer);
  throw to_os_error(ctx::kReceivingAFrame, got.error());
}

// Picks the sink to match the interpreter's state: no region yet means a released call into a
// VectorSink, a region means a held call straight into a BytesSink. Swapping the sinks would
// create Python objects without the interpreter.
PyObject* recv_frame(RingObject& o, uint64_t consumer) {
  if (o.ring->frames_region() == nullptr) {
    VectorSink sink;
    auto got = without_interpreter([&] { return o.ring->recv_frame(consumer, sink); });
    if (PyObject* answer = received(got, *o.ring, consumer)) return answer;
    return bytes_object(sink.data.data(), sink.data.size());
  }
  BytesSink sink;
  auto got = o.ring->recv_frame(consumer, sink);
  // Must come before made(): on an empty ring the sink's pointer may still be null, with no Python
  // error set to raise.
  if (PyObject* answer = received(got, *o.ring, consumer)) return answer;
  return made(sink.bytes);  // raises the allocation's failure, if any
}

// Takes the Python object and not the RingObject, because the receiver keeps a counted reference
// to it. A managed ring's scanner thus goes on running while a receiver lives, even after the
// caller has dropped the ring. A ring that for_ring cannot serve is refused with ValueError.
PyObject* ordered_receiver(PyObject* self, uint64_t consumer) {
  auto receiver = OrderedReceiver::for_ring(RingClass::value(self).ring, consumer);
  if (!receiver) throw value_error(std::string(OrderedReceiver::kNeedsStamps));
  return OrderedReceiverClass::new_object(OrderedReceiverObject{std::move(*receiver), Ref::borrow(self)});
}

bool is_empty(RingObject& o) { return o.ring->is_empty(); }
std::string shape(RingObject& o) { return std::string(ring_shape_name(o.ring->shape())); }
// The ordering layer is null on a ring without stamps, and the empty optional stands for None.
std::optional<std::string> stamps(RingObject& o) {
  if (const OrderingLayer* layer = o.ring->ordering()) return std::string(stamp_kind_name(layer->stamp_kind()));
  return std::nullopt;
}
bool stamped(RingObject& o) { return o.ring->stamped(); }
bool managed(RingObject& o) { return o.scanner.sidecar != nullptr; }
// Asks the sidecar, which exists only on a managed handle, so the null test is needed before the
// call.
uint64_t sidecar_morphs(RingObject& o) { return o.scanner.sidecar ? o.scanner.sidecar->morphs() : 0; }
uint64_t capacity(RingObject& o) { return o.ring->capacity(); }
uint64_t total_capacity(RingObject& o) { return o.ring->total_capacity(); }
uint64_t approx_len(RingObject& o) { return o.ring->approx_len(); }
uint64_t max_producers(RingObject& o) { return o.ring->max_producers(); }
uint64_t max_consumers(RingObject& o) { return o.ring->max_consumers(); }
uint64_t morph_refusals(RingObject& o) { return o.ring->morph_refusals(); }

// The shape, the length and the capacity are separate reads, and the ring may morph between them,
// so the text is good for display only. The length spans all shapes while the capacity is that of
// one backing: 12 items over two lanes of 8 read as "about 12 of 8".
std::string describe(RingObject& o) {
  return "<quenzal.Ring " + shape(o) + " about " + std::to_string(o.ring->approx_len()) + " of " +
         std::to_string(o.ring->capacity()) + ">";
}

}  // namespace

// The reset is done in the body because the member's own destruction would come after it, with the
// interpreter held again. The test spares unmanaged rings and moved-from slots, whose pointer is
// null, a needless release.
ScannerSlot::~ScannerSlot() {
  if (sidecar) without_interpreter([&] { sidecar.reset(); });
}

using C = RingClass;

// Each text opens with a signature line followed by "--" and a blank line, the form from which
// CPython takes a callable's text signature; without that line the signature would show up as
// ordinary help text. The parameter names must stay in the order of the C++ function bound beside
// them.
ClassRecord RingClass::record = RingClass::declare({
    .constructor = constructor<C,
        "Ring(path, capacity, max_producers=1, max_consumers=1, stamps=None, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "One bounded ring of 64-byte slots that processes share by path, and that\n"
        "changes its shape underneath its producers and consumers without the\n"
        "caller doing anything: one producer and one consumer make it an SPSC ring,\n"
        "more producers give each its own lane (Mpsc), more consumers share the lanes\n"
        "out (Mpmc). It morphs on its own as peers register and as it is read, and\n"
        "no item is lost by a morph: receivers drain the shapes the ring left first.\n\n"
        "Creates the family of files named after `path` if no process has, else\n"
        "attaches to it. `capacity` is the slot count of each backing, a power of two\n"
        "of at least 2; `max_producers` lanes are made at once (more are added as\n"
        "producers register). Producers and consumers take ids and name them in every\n"
        "call; one thread at a time per id. A send naming a producer id no process\n"
        "registered raises ValueError \"producer {} is not registered on this ring\"\n"
        "and sends nothing. The ring is held by a shared handle, so\n"
        "that other holders in the process name the same ring and not a copy. Files\n"
        "outlive every process. The ids registered through this object are given\n"
        "back when it (and every ordered receiver made from it) is dropped, never by\n"
        "a forked child's copy; a killed process's are freed once a peer finds it\n"
        "gone. A forked child's copy acts as none of its parent's ids: a send or a\n"
        "receive on one raises ValueError \"producer {} is not registered to this\n"
        "process\" (\"consumer {} ...\" for a receive) and changes nothing; ids the\n"
        "child registers through the copy are its own.\n\n"
        "With `managed=True` the handle also runs a shape sidecar of its own: a\n"
        "thread that scans every `scan_interval_us` microseconds (250 by default),\n"
        "follows the other handles' registrations while nobody calls this one, and\n"
        "morphs the ring to the cheapest shape its registered producers and consumers\n"
        "fit, no sooner than 100 ms after its last morph. Dropping the object stops it.\n\n"
        "With `stamps` (\"tsc\", \"counter\" or \"monotonic\") every item carries the\n"
        "order its producer sent it in, in 8 of its 64 bytes: items are at most 56\n"
        "bytes, and recv answers 56. A ring found stamped must be asked for with its\n"
        "own kind.",
        &make>(),
    .methods = {
        method<C, "register_producer($self)\n--\n\n"
                  "Takes the lowest free producer id (0 to 4095) for this process and\n"
                  "answers it; lanes are added when the id has none yet.", &register_producer>(),
        method<C, "register_consumer($self)\n--\n\n"
                  "Takes the lowest free consumer id (0 to 255) for this process and answers\n"
                  "it; the lanes are shared out again over the consumers.", &register_consumer>(),
        method<C, "send($self, producer, item)\n--\n\n"
                  "Sends one item (bytes of at most 64; 56 while the ring is in the Vyukov\n"
                  "shape). True when it went in, False when the ring is full.", &send>(),
        method<C, "send_many($self, producer, items)\n--\n\n"
                  "Sends the byte strings of a sequence in order, stopping at the first the\n"
                  "full ring refuses; answers how many went in.", &send_many>(),
        method<C, "send_buffer($self, producer, data, item_len)\n--\n\n"
                  "Sends `data` cut every `item_len` bytes (the last piece may be shorter),\n"
                  "stopping when the ring is full; answers how many went in. Builds no\n"
                  "Python object per item.", &send_buffer>(),
        method<C, "recv($self, consumer)\n--\n\n"
                  "The next item as the whole slot (64 bytes, 56 from the Vyukov shape), the\n"
                  "item followed by zero bytes; None when there is nothing to take.", &recv>(),
        method<C, "recv_many($self, consumer, max_items)\n--\n\n"
                  "Up to `max_items` items, stopping when the ring runs empty. An error after\n"
                  "some items were taken answers those items; the next call meets it again.",
               &recv_many>(),
        method<C, "send_frame($self, producer, payload)\n--\n\n"
                  "Sends a payload of up to 8192 bytes: up to 51 inline in one item, a longer\n"
                  "one through a block of the ring's frames region (made on the first such\n"
                  "call). True when it went in, False when the ring or every block is full.",
               &send_frame>(),
        method<C, "recv_frame($self, consumer)\n--\n\n"
                  "The next payload sent with send_frame, exactly as sent; None when there is\n"
                  "nothing to take.", &recv_frame>(),
        method<C, "is_empty($self)\n--\n\n"
                  "Whether every shape the ring has been in looks empty: a sighting, not a\n"
                  "promise. Treat None from recv as the real answer; use this for reporting.",
               &is_empty>(),
        method<C, "ordered_receiver($self, consumer)\n--\n\n"
                  "A reader of this stamped ring for consumer id `consumer` that hands items\n"
                  "back in the order their senders made them, with their stamps. Counter\n"
                  "stamps get a reorder window (the ring merges by stamp; past 256 producers\n"
                  "it merges strictly); clock stamps are read directly, the ring merging by\n"
                  "stamp. Bound to this thread.",
               &ordered_receiver>(),
        observe_method<C>(),
        static_method<C, "open(path, capacity, max_producers=1, max_consumers=1, stamps=None, managed=False, "
                         "scan_interval_us=None)\n--\n\n"
                         "Attaches to the ring files at `path`, which must exist and have been made\n"
                         "with `capacity` slots; never creates them.", &open>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "shape", &shape>("The current shape: \"Spsc\", \"Mpsc\", \"Mpmc\" or \"Vyukov\"; it can change\n"
                                   "under the caller."),
        getter<C, "stamps", &stamps>("The stamp kind of a stamped ring (\"tsc\", \"counter\" or \"monotonic\");\n"
                                     "None on a ring without stamps."),
        getter<C, "stamped", &stamped>("Whether the ring stamps its items."),
        getter<C, "managed", &managed>("Whether this handle runs a shape scanner."),
        getter<C, "capacity", &capacity>("The slots of one backing of the current shape."),
        getter<C, "total_capacity", &total_capacity>("The slots the current shape holds in all."),
        getter<C, "approx_len", &approx_len>("Items pending over every shape the ring has been in, read without\n"
                                             "stopping anyone."),
        getter<C, "max_producers", &max_producers>("The producer count the handle was built with."),
        getter<C, "max_consumers", &max_consumers>("The consumer count the handle was built with."),
        getter<C, "morph_refusals", &morph_refusals>("Automatic morphs the ring could not make."),
        getter<C, "sidecar_morphs", &sidecar_morphs>("Morphs this handle's shape scanner made (0 on an unmanaged ring); morphs\n"
                                                     "the ring makes on its own are not counted."),
    },
    .slots = {repr<C, &describe>()},
});

}  // namespace qz::py
