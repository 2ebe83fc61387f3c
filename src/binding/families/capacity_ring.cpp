/*
 * Binds the resizable ring to Python: an object holds a shared CapacityRing and, when managed, a
 * scanner sidecar. The constructor and open check the options, build or attach with the
 * interpreter released, then start the scanner. Sends and receives first let a handle that is
 * behind a resize catch up with the interpreter released, then run with it held; registering,
 * resizing and prewarming release it for the whole call. Bad arguments become ValueErrors and ring
 * failures OS errors, while a full or empty ring is an ordinary answer.
 */
#include "binding/families/capacity_ring.h"

#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/ring_items.h"

namespace qz::py {
namespace {

// ================================================================ CapacityRing

constexpr ErrorContext kOpeningTheRing = opening(noun::kCapacityRing);
// Used by open, which must find an existing ring; the constructor reports with the context above.
constexpr ErrorContext kAttachingToTheRing = attaching(noun::kCapacityRing);
constexpr ErrorContext kReadingTheOrderingMode{"reading the ordering mode"};
constexpr std::string_view kClassWords = "capacity ring";

using Error = AdaptiveRingError;

// The argument checks of the constructor and of open, in their order: the
// capacity, the counts, the managed pair.
std::optional<ScanInterval> checked_options(uint64_t capacity, uint64_t max_producers, uint64_t max_consumers,
                                            bool managed, std::optional<uint64_t> scan_interval_us) {
  // The first refusal wins: CapacityRing(path, 3, 0) complains about the capacity, whatever the
  // counts are.
  if (!CapacityRing::valid_capacity(capacity)) throw value_error(std::string(CapacityRing::kCapacityRefusal));
  if (auto refusal = AdaptiveRing::refuse_counts(max_producers, max_consumers)) throw value_error(std::string(*refusal));
  // Two layers come back: the outer one says whether the options were refused, the inner optional
  // whether there is an interval. The inner one may be empty without being an error.
  auto interval = ManagedOptions::parse(managed, scan_interval_us, false, kClassWords);
  if (!interval) throw value_error(interval.error().text);
  return *interval;
}

// Shared by morph_to and prewarm, which take a capacity alone, so a bad one raises the same
// ValueError as in the constructor.
void refuse_capacity(uint64_t capacity) {
  if (!CapacityRing::valid_capacity(capacity)) throw value_error(std::string(CapacityRing::kCapacityRefusal));
}

// The last step of both make and open. The sidecar may be null, which is how an object without a
// scanner is told apart later.
CapacityRingObject with_scanner(Arc<CapacityRing> ring, std::optional<ScanInterval> interval) {
  // The ring is passed on here before it is moved into the object on the next line; in the other
  // order spawn would be given a moved-from Arc.
  auto sidecar = CapacitySidecar::spawn(ring, interval);
  return CapacityRingObject{std::move(ring), CapacityScannerSlot(std::move(sidecar))};
}

// Building and attaching may wait on another process's marker: the
// interpreter is released; the path's bytes belong to the caller's str.
CapacityRingObject make(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
                        bool managed, std::optional<uint64_t> scan_interval_us) {
  // Runs with the interpreter held and before any file is touched, so a refused argument leaves
  // nothing on disk.
  auto interval = checked_options(capacity, max_producers, max_consumers, managed, scan_interval_us);
  auto ring = without_interpreter(
      [&] { return CapacityRing::create(path.utf8, capacity, max_producers, max_consumers, stamped); });
  if (!ring) throw to_os_error(kOpeningTheRing, ring.error());
  return with_scanner(std::move(ring).value(), interval);
}

PyObject* open(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
               bool managed, std::optional<uint64_t> scan_interval_us) {
  // The same checks as the constructor, so both refuse the same arguments with the same text
  // before looking at the path.
  auto interval = checked_options(capacity, max_producers, max_consumers, managed, scan_interval_us);
  auto ring = without_interpreter(
      [&] { return CapacityRing::open(path.utf8, capacity, max_producers, max_consumers, stamped); });
  if (!ring) throw to_os_error(kAttachingToTheRing, ring.error());
  // As a static method, open returns a finished Python object, where make returns the bare value
  // for the constructor binding.
  return CapacityRingClass::new_object(with_scanner(std::move(ring).value(), interval));
}

// A call that has to follow a morph attaches files first: the handle
// catches up with the interpreter released (a send or a reading to the
// record's current backing, a receive one bounded step), then the call runs
// as it is.
template <class F>
auto following(CapacityRingObject& o, F&& call) {
  // A handle that is up to date skips the release, which keeps the common send cheap. generation()
  // is called for its catching up, and its answer is dropped.
  if (o.ring->behind()) without_interpreter([&] { (void)o.ring->generation(); });
  return call();
}

// The receiving side of following. It calls catch_up rather than generation because superseded
// backings may still hold items, and a receiver has to drain them oldest first instead of jumping
// to the current one.
template <class F>
auto receiving(CapacityRingObject& o, F&& call) {
  if (o.ring->behind()) without_interpreter([&] { (void)o.ring->catch_up(); });
  return call();
}

// A registration error prints as itself; a record that could not be
// followed as the ring's error.
[[noreturn]] void raise_registration(const ErrorContext& context, const CapacityRingError& e) {
  // The Adaptive code means the real error is the one nested in e.adaptive, so that is unwrapped
  // and reported. Both paths throw, so callers may dereference their result after this.
  if (e.code == CapacityRingError::Code::Adaptive) throw to_os_error(context, e.adaptive);
  throw to_os_error(context, e);
}

// Needs no following(): the whole call already runs with the interpreter released, so catching up
// and growing lanes do not hold up other Python threads.
uint64_t register_producer(CapacityRingObject& o) {
  auto id = without_interpreter([&] { return o.ring->register_producer(); });
  if (!id) raise_registration(ctx::kRegisteringAProducer, id.error());
  return *id;
}

uint64_t register_consumer(CapacityRingObject& o) {
  auto id = without_interpreter([&] { return o.ring->register_consumer(); });
  if (!id) raise_registration(ctx::kRegisteringAConsumer, id.error());
  return *id;
}

// sent_or_full turns the ring's result into the bool; it also gets the ring and the producer id so
// that a refusal can name them.
bool send(CapacityRingObject& o, uint64_t producer, Bytes item) {
  return sent_or_full(following(o, [&] { return o.ring->send(producer, item.data, item.size); }), ctx::kSending,
                      *o.ring, producer);
}

uint64_t send_many(CapacityRingObject& o, uint64_t producer, std::vector<ByteString> items) {
  // Looks at the items before the first is sent, so a batch refused here has put nothing in the
  // ring.
  check_sends(items, *o.ring, producer);
  // Tells the ring where item i lies. It captures nothing and gets the vector through an untyped
  // pointer, so the `all` argument must be the address of this same vector type.
  auto at = [](const void* all, size_t i) {
    const ByteString& item = (*static_cast<const std::vector<ByteString>*>(all))[i];
    return std::pair(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size());
  };
  auto batch = following(o, [&] { return o.ring->send_many(producer, &items, items.size(), at); });
  // Full is no error here, just the reason the count is short. With 5 items and room for 3, Full
  // is dropped, 3 is returned, and the caller still has items[3:] to send.
  if (batch.error && batch.error->code != Error::Full) raise_send_error(*batch.error, ctx::kSending, *o.ring, producer);
  return batch.count;
}

// The slot must have room for kSlotSize bytes: that is the length passed on, whatever buffer the
// caller brought.
Result<size_t, Error> receive(CapacityRingObject& o, uint64_t consumer, uint8_t* slot) {
  return receiving(o, [&] { return o.ring->recv(consumer, slot, AdaptiveRing::kSlotSize); });
}

PyObject* recv(CapacityRingObject& o, uint64_t consumer) {
  // The size argument is ignored because receive passes kSlotSize itself, the same constant
  // recv_one is instantiated with below.
  auto take = [&](uint8_t* slot, size_t) { return receive(o, consumer, slot); };
  return recv_one<AdaptiveRing::kSlotSize>(ctx::kReceiving, named_receive(*o.ring, consumer, take));
}

// An error after some items were taken answers those items: they are out of
// the ring and would be lost to the caller otherwise. The next call meets
// the error again.
PyObject* recv_many(CapacityRingObject& o, uint64_t consumer, uint64_t max_items) {
  // Held in a Ref so that a throw while items are being taken frees the list.
  Ref list = Ref::steal(made(PyList_New(0)));
  // Called by the ring for an item it has taken. It makes Python objects, so recv_many has to run
  // with the interpreter held. PyList_Append takes its own reference, and item gives up its own at
  // the end.
  auto take = [](void* sink, const uint8_t* bytes, size_t n) {
    Ref item = Ref::steal(bytes_object(bytes, n));
    if (PyList_Append(static_cast<PyObject*>(sink), item.get()) < 0) {
      fault_from_interpreter_error("could not grow the list of items");
    }
  };
  auto batch = receiving(o, [&] { return o.ring->recv_many(consumer, max_items, list.get(), take); });
  // Raises when nothing was taken and the reason is not Empty. Three items and then an error
  // answer a list of 3; none with Empty answers an empty list; none with another error raises.
  if (batch.error && batch.error->code != Error::Empty && batch.count == 0) {
    // Comes before the general throw, so a refusal that concerns the consumer id can be reported
    // by name rather than as an OS error.
    name_receive_refusal(*batch.error, *o.ring, consumer);
    throw to_os_error(ctx::kReceiving, *batch.error);
  }
  // Hands the list's reference to the caller; without release the Ref would drop it on return.
  return list.release();
}

// Resizing and prewarming build files and may wait for the record's lock.
void morph_to(CapacityRingObject& o, uint64_t capacity) {
  // Checked while the interpreter is held, so a bad capacity raises without waiting for the
  // record's lock.
  refuse_capacity(capacity);
  auto s = without_interpreter([&] { return o.ring->morph_to(capacity); });
  if (!s) throw to_os_error(ctx::kResizing, s.error());
}

void prewarm(CapacityRingObject& o, uint64_t capacity) {
  // The same rule as for morph_to: a backing that could not be resized to is not built either.
  refuse_capacity(capacity);
  auto s = without_interpreter([&] { return o.ring->prewarm(capacity); });
  if (!s) throw to_os_error(ctx::kPrewarming, s.error());
}

// The dropped backing's files are removed.
void clear_warm(CapacityRingObject& o) {
  // Deleting files can block, so the interpreter is released. The call gives no result, so Python
  // sees None whether or not there was a warm backing.
  without_interpreter([&] { o.ring->clear_warm(); });
}

void set_ordering_mode(CapacityRingObject& o, Text mode) {
  // The name is parsed first, so an unknown mode raises ValueError and leaves the ring as it was.
  auto m = parse_ordering_mode(mode.utf8);
  if (!m) throw value_error(m.error().text);
  // Follows a resize first, so the mode goes to the current backing and not to one this handle has
  // yet to leave.
  auto s = following(o, [&] { return o.ring->set_ordering_mode(*m); });
  if (!s) throw to_os_error(ctx::kSettingTheOrderingMode, s.error());
}

// Has two kinds of "no mode": a failed read raises, while a successful read with an empty optional
// becomes None in Python, as on an unstamped ring.
std::optional<std::string> ordering_mode(CapacityRingObject& o) {
  auto m = following(o, [&] { return o.ring->ordering_mode(); });
  if (!m) throw to_os_error(kReadingTheOrderingMode, CapacityRingError(m.error()));
  if (!*m) return std::nullopt;
  return std::string(ordering_mode_name(**m));
}

// Catches up first, so a resize made by another process shows here. Reading this attribute can
// therefore attach files.
uint64_t capacity(CapacityRingObject& o) {
  return following(o, [&] { return o.ring->capacity(); });
}
// Answers from the scanner the object holds, not from the argument it was made with.
bool managed(CapacityRingObject& o) { return o.scanner.sidecar != nullptr; }
bool stamped(CapacityRingObject& o) { return o.ring->stamped(); }
uint64_t inversions(CapacityRingObject& o) {
  return following(o, [&] { return o.ring->inversions(); });
}
// From here to sidecar_prewarms the values are read as the handle has them, without catching up
// with a resize first.
std::optional<uint64_t> warm_capacity(CapacityRingObject& o) { return o.ring->warm_capacity(); }
uint64_t warm_hits(CapacityRingObject& o) { return o.ring->warm_hits(); }
uint64_t stale_pops(CapacityRingObject& o) { return o.ring->stale_pops(); }
uint64_t pin_generation(CapacityRingObject& o) { return o.ring->pin_generation(); }
// An object without a scanner has no sidecar to ask and answers 0.
uint64_t sidecar_morphs(CapacityRingObject& o) { return o.scanner.sidecar ? o.scanner.sidecar->morphs() : 0; }
uint64_t sidecar_prewarms(CapacityRingObject& o) { return o.scanner.sidecar ? o.scanner.sidecar->prewarms() : 0; }

// Goes through capacity(), so printing a ring may also make the handle catch up with a resize.
std::string describe(CapacityRingObject& o) {
  return "<quenzal.CapacityRing capacity=" + std::to_string(capacity(o)) + ">";
}

}  // namespace

// Drops the sidecar in the destructor's body, where the interpreter can be released while the
// scanner stops. Left to the member's own destructor, that would run with the interpreter held and
// hold up other Python threads. A slot with no sidecar skips the release.
CapacityScannerSlot::~CapacityScannerSlot() {
  if (sidecar) without_interpreter([&] { sidecar.reset(); });
}

using C = CapacityRingClass;

// make and open declare no C++ defaults: max_producers=1, managed=False and the rest stand in the
// signature text, so the parameters there must keep the order of the C++ ones. The two signatures
// repeat the same options, and a change to one belongs in the other and in checked_options.
ClassRecord CapacityRingClass::record = CapacityRingClass::declare({
    .constructor = constructor<C,
        "CapacityRing(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "A ring that can be resized while it is in use.\n\n"
        "Items are up to 64 bytes (56 when stamped), sent by registered producers\n"
        "and received by registered consumers in any process that names the same\n"
        "path. A resize (morph_to) builds a backing of the new capacity, carries\n"
        "every producer and consumer id onto it and makes it the one sends go to,\n"
        "for every handle in every process; the old backing stays until it has\n"
        "been drained, and receivers read the superseded backings oldest first, so\n"
        "nothing in flight is lost and each producer's items arrive in the order\n"
        "sent. Drained backings nobody uses any more are removed at later resizes;\n"
        "the first backing's files stay while the ring is held, since open finds the\n"
        "ring by them. The last object holding the ring, in any process, removes\n"
        "every file of it when dropped.\n\n"
        "`capacity` is a power of two of at least 2. With `stamped=True` the items\n"
        "carry monotonic ordering stamps; a ring built so is stamped for every\n"
        "handle, one made without `stamped=True` included. With `managed=True` this\n"
        "handle runs a capacity scanner every `scan_interval_us` microseconds\n"
        "(required; there is no default): it doubles a ring 85 percent full and\n"
        "halves one 10 percent full, within 64 to 65536 slots, no sooner than\n"
        "100 ms after its last resize, and builds a resize it sees coming ahead of\n"
        "time. Dropping the object stops it.\n\n"
        "Register before anything is sent: a consumer starts where the ring is\n"
        "when it registers. Ids registered through this object are given back when\n"
        "it is dropped (never by a forked child's copy of it). A send naming a\n"
        "producer id no process registered raises ValueError \"producer {} is not\n"
        "registered on this ring\" and sends nothing. A forked child's copy acts as\n"
        "none of its parent's ids: a send or a receive on one raises ValueError\n"
        "\"producer {} is not registered to this process\" (\"consumer {} ...\" for a\n"
        "receive) and changes nothing.",
        &make>(),
    .methods = {
        method<C, "register_producer($self)\n--\n\n"
                  "Takes the lowest free producer id for this process and answers it; an id\n"
                  "at or past max_producers grows the lanes of the current backing.",
               &register_producer>(),
        method<C, "register_consumer($self)\n--\n\n"
                  "Takes the lowest free consumer id (0 to 255) for this process and answers\n"
                  "it.", &register_consumer>(),
        method<C, "send($self, producer, item)\n--\n\n"
                  "Sends one item (bytes of at most 64, 56 when stamped) to the current\n"
                  "backing. True when it went in, False when the ring is full.", &send>(),
        method<C, "send_many($self, producer, items)\n--\n\n"
                  "Sends the byte strings of a sequence in order, stopping at the first the\n"
                  "full ring refuses; answers how many went in. The rest are still the\n"
                  "caller's.", &send_many>(),
        method<C, "recv($self, consumer)\n--\n\n"
                  "The next item (the whole slot: the item followed by zero bytes), taken\n"
                  "from the oldest backing that still holds one for this consumer; None\n"
                  "when there is nothing to take.", &recv>(),
        method<C, "recv_many($self, consumer, max_items)\n--\n\n"
                  "Up to `max_items` items, stopping when the ring runs empty. An error after\n"
                  "some items were taken answers those items; the next call meets it again.",
               &recv_many>(),
        method<C, "morph_to($self, capacity)\n--\n\n"
                  "Resizes the ring to `capacity` slots (a power of two of at least 2) for\n"
                  "every handle; the current capacity changes nothing. Takes the prewarmed\n"
                  "backing when it has that capacity.", &morph_to>(),
        method<C, "prewarm($self, capacity)\n--\n\n"
                  "Builds a backing of `capacity` slots ahead of a resize to it, so that the\n"
                  "resize does not pay for the build. Replaces an earlier one of another\n"
                  "capacity.", &prewarm>(),
        method<C, "clear_warm($self)\n--\n\n"
                  "Drops the prewarmed backing, if any, and removes its files, and those of\n"
                  "drained backings earlier resizes retired (a resize leaves that work to\n"
                  "the next prewarm, resize or clear_warm).", &clear_warm>(),
        method<C, "set_ordering_mode($self, mode)\n--\n\n"
                  "Sets \"unordered\", \"merge_by_stamp\" or \"merge_strict\" on the current\n"
                  "backing and every superseded one still draining (stamped rings only).",
               &set_ordering_mode>(),
        static_method<C, "open(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
                         "scan_interval_us=None)\n--\n\n"
                         "Attaches to the ring at `path`, which must exist and have been created\n"
                         "with `capacity` as its first capacity; never creates the ring. The handle\n"
                         "then follows the ring's current capacity.", &open>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "capacity", &capacity>("The current capacity, which a resize through any handle changes."),
        getter<C, "managed", &managed>("Whether this handle runs a capacity scanner."),
        getter<C, "stamped", &stamped>("Whether the ring's items carry ordering stamps."),
        getter<C, "ordering_mode", &ordering_mode>("\"unordered\", \"merge_by_stamp\" or \"merge_strict\" from the current\n"
                                                   "backing; None on an unstamped ring."),
        getter<C, "inversions", &inversions>("Cross-producer inversions of the current backing, carried across resizes;\n"
                                             "0 on an unstamped ring."),
        getter<C, "warm_capacity", &warm_capacity>("The prewarmed backing's capacity, or None."),
        getter<C, "warm_hits", &warm_hits>("Resizes through this handle that took the prewarmed backing."),
        getter<C, "stale_pops", &stale_pops>("Items this handle took from a backing a resize had superseded."),
        getter<C, "pin_generation", &pin_generation>("Steps at every resize through this handle that installed a backing."),
        getter<C, "sidecar_morphs", &sidecar_morphs>("Resizes this handle's scanner made; 0 on a strict ring."),
        getter<C, "sidecar_prewarms", &sidecar_prewarms>("Backings this handle's scanner built ahead of a resize; 0 on a strict\n"
                                                         "ring."),
    },
    .slots = {repr<C, &describe>()},
});

}  // namespace qz::py
