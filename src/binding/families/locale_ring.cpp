/*
 * Puts a ring whose bytes can move between memory, files and named shared memory within reach of
 * Python code. The constructor and open meet in one build step, which checks the arguments, takes
 * the ring by one of two roads and starts a scanner when the ring is managed. Sends and receives
 * go by ids that registration hands out under the object's holder tag, so registering comes first
 * and dropping the object gives those ids back. A locale move goes straight to the ring or is left
 * to the scanner, and both ways turn a forked child's copy away. The ring reports failures as
 * values, which the functions here throw as Python errors.
 */
#include "binding/families/locale_ring.h"

#include <string>

#include "binding/contexts.h"
#include "binding/families/ring_items.h"

namespace qz::py {
namespace {

// Each context says what was being done when a ring failure is raised as an OS error. The
// constructor uses the first and open the second, so the message tells which road failed.
constexpr ErrorContext kOpeningTheRing = opening(noun::kRing);
constexpr ErrorContext kAttachingToTheRing = attaching(noun::kRing);
constexpr ErrorContext kReadingTheLocale{"reading the locale"};

using Error = AdaptiveRingError;

constexpr const char* kCapacityRefusal = "capacity must be a power of two and at least two";
constexpr const char* kStrictRequest =
    "request_locale asks a managed ring's sidecar; a strict ring moves with migrate_to";
constexpr const char* kCopyRefusal =
    "this object belongs to the process that opened it; a forked child opens the path itself to move the ring";

// The checks of the constructor and of open, in their order; answers the
// scanner's interval on a managed ring.
std::optional<ScanInterval> checked_options(uint64_t capacity, uint64_t max_producers, uint64_t max_consumers,
                                            bool managed, std::optional<uint64_t> scan_interval_us) {
  // Taking one from a power of two flips its single set bit and those below, so the AND is zero: 8
  // & 7 is 0 and passes, 6 & 5 is 4 and is refused. The bit test alone would let 0 and 1 through,
  // hence the separate lower bound.
  if (capacity < 2 || (capacity & (capacity - 1)) != 0) throw value_error(kCapacityRefusal);
  if (auto refusal = AdaptiveRing::refuse_counts(max_producers, max_consumers)) throw value_error(std::string(*refusal));
  // Two layers come back: a failed parse carries the text of the refusal, while a parse that
  // succeeds may still hold no interval, which build reads as a ring without a scanner.
  auto interval = ManagedOptions::parse(managed, scan_interval_us, false, "locale ring");
  if (!interval) throw value_error(interval.error().text);
  return *interval;
}

using Road = Result<std::shared_ptr<LocaleAdaptiveRing>, Error> (*)(std::string_view, uint64_t, uint64_t, uint64_t,
                                                                     bool, uint64_t);

// Both roads have the same signature, so creating and attaching differ here only in the function
// pointer and the error context. Checks, waiting and the scanner's start stay the same for the
// two.
LocaleRingObject build(Road road, const ErrorContext& context, Text path, uint64_t capacity, uint64_t max_producers,
                       uint64_t max_consumers, bool stamped, bool managed,
                       std::optional<uint64_t> scan_interval_us) {
  // Refused arguments throw here, before the road runs, so a bad capacity or count makes and
  // attaches nothing.
  auto interval = checked_options(capacity, max_producers, max_consumers, managed, scan_interval_us);
  // The road may wait on other processes' markers and locks.
  auto ring = without_interpreter(
      [&] { return road(path.utf8, capacity, max_producers, max_consumers, stamped, default_wait_bound_ns()); });
  // The failure leaves the released section as a value and becomes an exception only here, where
  // the interpreter is held again.
  if (!ring) throw to_os_error(context, ring.error());
  std::unique_ptr<LocaleSidecar> scanner;
  // The scanner must be started before the next line, which moves the shared pointer out of the
  // result and leaves it empty.
  if (interval) scanner = LocaleSidecar::spawn(ring.value(), *interval);
  return LocaleRingObject(std::move(ring).value(), std::move(scanner));
}

// Answers the bare value to the constructor wrapper. Its counterpart open is a static method, so
// it has to make the Python object itself with new_object.
LocaleRingObject make(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
                      bool managed, std::optional<uint64_t> scan_interval_us) {
  return build(&LocaleAdaptiveRing::create, kOpeningTheRing, path, capacity, max_producers, max_consumers, stamped,
               managed, scan_interval_us);
}

PyObject* open(Text path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
               bool managed, std::optional<uint64_t> scan_interval_us) {
  return LocaleRingClass::new_object(build(&LocaleAdaptiveRing::attach, kAttachingToTheRing, path, capacity,
                                           max_producers, max_consumers, stamped, managed, scan_interval_us));
}

// An unknown name raises ValueError. Callers parse before they do anything else, so a misspelt
// locale changes neither the ring nor the scanner's request.
RingLocale parsed_locale(Text locale) {
  auto l = parse_ring_locale(locale.utf8);
  if (!l) throw value_error(l.error().text);
  return *l;
}

RingLocale live(LocaleRingObject& o) {
  auto l = o.ring->live_locale();
  if (!l) throw to_os_error(kReadingTheLocale, l.error());
  return *l;
}

// Gives a send's status its Python answer: true when the item went in, false when the ring was
// full, an exception for other failures. Single and batch sends share it, so a full ring is an
// ordinary answer in both.
bool sent(LocaleRingObject& o, uint64_t producer, const Status<Error>& s) {
  return sent_or_full(s, ctx::kSending, *o.ring, producer);
}

bool send(LocaleRingObject& o, uint64_t producer, Bytes item) {
  return sent(o, producer, o.ring->send(producer, item.data, item.size));
}

uint64_t send_many(LocaleRingObject& o, uint64_t producer, std::vector<ByteString> items) {
  // The whole batch is checked before the first send, so an item refused here stops the call with
  // nothing sent.
  check_sends(items, *o.ring, producer);
  // Items go in by separate sends, and the first false ends the run. With five items and room for
  // three, the fourth send answers false and the call answers 3; the caller resumes from that
  // index.
  return send_each(items,
                   [&](const uint8_t* data, size_t size) { return sent(o, producer, o.ring->send(producer, data, size)); });
}

// A migration in another thread takes the anon gate only for a carry; a
// receive never waits longer than that.
PyObject* recv(LocaleRingObject& o, uint64_t consumer) {
  auto take = [&](uint8_t* slot, size_t size) { return o.ring->recv(consumer, slot, size); };
  return recv_one<AdaptiveRing::kSlotSize>(ctx::kReceiving, named_receive(*o.ring, consumer, take));
}

// An error after some items were taken answers those items.
PyObject* recv_many(LocaleRingObject& o, uint64_t consumer, uint64_t max_items) {
  auto take = [&](uint8_t* slot, size_t size) { return o.ring->recv(consumer, slot, size); };
  // A batch is a run of single receives through the same take function, so a locale move can fall
  // between two items of one list.
  return recv_list<AdaptiveRing::kSlotSize>(max_items, ctx::kReceiving, named_receive(*o.ring, consumer, take));
}

// A forked child's copy moves nothing: the anon items a move carries and
// the scanner that holds the ring where asked are its parent's.
void refuse_copy(const LocaleRingObject& o) {
  if (!o.ring->made_here()) throw value_error(kCopyRefusal);
}

// A migration may wait on another process's migration lock.
void migrate_to(LocaleRingObject& o, Text locale) {
  const RingLocale target = parsed_locale(locale);
  // This has to precede the scanner request: fork copies only the calling thread, so a child's
  // copy of the scanner object has no running thread behind it.
  refuse_copy(o);
  // The scanner hears of the new target before the move. Were it still holding an older request,
  // say file, it could move the ring back after a direct move to shmfs. The request is not
  // withdrawn when the move below fails.
  if (o.scanner) o.scanner->request(target);
  auto moved = without_interpreter([&] { return o.ring->migrate_to(target); });
  if (!moved) throw to_os_error(ctx::kMigrating, moved.error());
}

// Only hands the target over and returns, so the locale attribute may still show the old place
// right afterwards. The checks run in order: the name, then whether there is a scanner, then
// whether the object is a forked copy.
void request_locale(LocaleRingObject& o, Text locale) {
  const RingLocale target = parsed_locale(locale);
  if (!o.scanner) throw value_error(kStrictRequest);
  refuse_copy(o);
  o.scanner->request(target);
}

// Registrations may make or attach lane files: the interpreter is released.
uint64_t register_producer(LocaleRingObject& o) {
  // The id is recorded under this object's holder tag. Other objects in the process may share the
  // ring, and the tag lets the destructor give back this object's ids and leave theirs alone.
  auto id = without_interpreter([&] { return o.ring->register_producer(o.holder); });
  if (!id) throw to_os_error(ctx::kRegisteringAProducer, id.error());
  return *id;
}

uint64_t register_consumer(LocaleRingObject& o) {
  auto id = without_interpreter([&] { return o.ring->register_consumer(o.holder); });
  if (!id) throw to_os_error(ctx::kRegisteringAConsumer, id.error());
  return *id;
}

// An unknown mode name raises ValueError before the ring is asked; a refusal by the ring itself
// comes out as an OS error.
void set_ordering_mode(LocaleRingObject& o, Text mode) {
  auto m = parse_ordering_mode(mode.utf8);
  if (!m) throw value_error(m.error().text);
  auto set = o.ring->set_ordering_mode(*m);
  if (!set) throw to_os_error(ctx::kSettingTheOrderingMode, set.error());
}

std::string locale(LocaleRingObject& o) { return std::string(ring_locale_name(live(o))); }
uint64_t locale_generation(LocaleRingObject& o) { return o.ring->generation(); }
bool stamped(LocaleRingObject& o) { return o.ring->stamped(); }
std::optional<std::string> ordering_mode(LocaleRingObject& o) {
  auto mode = o.ring->ordering_mode();
  if (!mode) throw to_os_error(kReadingTheLocale, mode.error());
  // The result wraps an optional: a failed read was thrown above, and an empty optional means the
  // ring has no ordering mode, which Python sees as None. That is why the value below is
  // dereferenced twice.
  if (!*mode) return std::nullopt;
  return std::string(ordering_mode_name(**mode));
}
uint64_t inversions(LocaleRingObject& o) { return o.ring->inversions(); }
// Answers for this object, not for the ring: of two objects sharing one path, one may have a
// scanner and the other none.
bool managed(LocaleRingObject& o) { return o.scanner != nullptr; }
uint64_t sidecar_migrations(LocaleRingObject& o) { return o.scanner ? o.scanner->migrations() : 0; }

// Reads the live locale, so even repr raises when that read fails.
std::string describe(LocaleRingObject& o) { return "<quenzal.LocaleRing locale=" + locale(o) + ">"; }

}  // namespace

// The scanner goes first so that it no longer runs while the ids and the ring are given back. The
// resets are written out because members left to their own destructors would go after this body,
// with the interpreter held during a join or a file removal.
LocaleRingObject::~LocaleRingObject() {
  if (scanner) without_interpreter([&] { scanner.reset(); });
  // A moved-from object has neither scanner nor ring, so it ends here and gives nothing back; the
  // object it was moved into does that.
  if (!ring) return;
  without_interpreter([&] {
    // The ids go back while the ring is still referenced; the reset after it may drop the last
    // reference in this process.
    ring->give_back_ids(holder);
    ring.reset();
  });
}

using C = LocaleRingClass;

// Ties the functions above to their Python names. The text up to the "--" line is the signature in
// the form CPython reads for introspection, so its parameters must stay in the order of the bound
// function's.
ClassRecord LocaleRingClass::record = LocaleRingClass::declare({
    .constructor = constructor<C,
        "LocaleRing(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
        "scan_interval_us=None)\n--\n\n"
        "A ring that can move the bytes it holds between three places: private\n"
        "memory (\"anon\"), a family of files (\"file\") and named shared memory\n"
        "(\"shmfs\"), without its senders and readers reconnecting. It starts at\n"
        "anon; migrate_to moves it. Every process naming `path` reaches the same\n"
        "ring once it is at file or shmfs; at anon each process has its own.\n\n"
        "Creates the ring's files beside `path` or attaches to those there.\n"
        "`capacity` is a power of two of at least 2. Producers and consumers take\n"
        "ids with register_producer and register_consumer, and consumers register\n"
        "before anything is sent: one registered later does not see what went by.\n"
        "A send naming a producer id no process registered raises ValueError\n"
        "\"producer {} is not registered on this ring\" and sends nothing.\n"
        "The objects on one path in a process share the ring; the ids registered\n"
        "through an object are given back when that object is dropped (never by a\n"
        "forked child's copy, whose sends and receives on its parent's ids raise\n"
        "ValueError \"producer {} is not registered to this process\", or \"consumer\n"
        "{} ...\", and change nothing). The last object holding the ring, in any process,\n"
        "removes its files and shared memory when dropped; those of a ring whose\n"
        "holders were all killed are removed by the next open of its path.\n\n"
        "With `managed=True` a locale scanner of its own scans every\n"
        "`scan_interval_us` microseconds (required) and moves the ring to the\n"
        "locale request_locale last asked for, no sooner than 250 ms after its\n"
        "last move. With `stamped=True` items carry ordering stamps in 8 of their\n"
        "64 bytes: they are at most 56 bytes.",
        &make>(),
    .methods = {
        method<C, "send($self, producer, item)\n--\n\n"
                  "Sends one item (bytes) at the live locale. True when it went in, False\n"
                  "when the ring is full.", &send>(),
        method<C, "send_many($self, producer, items)\n--\n\n"
                  "Sends the byte strings of a sequence in order, reading the live locale\n"
                  "for each, and stops at the first the full ring refuses; answers how\n"
                  "many went in.", &send_many>(),
        method<C, "recv($self, consumer)\n--\n\n"
                  "The next item, or None when there is nothing to take. Items left in a\n"
                  "locale the ring moved away from come first.", &recv>(),
        method<C, "recv_many($self, consumer, max_items)\n--\n\n"
                  "Up to `max_items` items, stopping when the ring runs empty. An error\n"
                  "after some items were taken answers those items.", &recv_many>(),
        method<C, "migrate_to($self, locale)\n--\n\n"
                  "Moves the ring to \"anon\", \"file\" or \"shmfs\" now. On a managed ring\n"
                  "the scanner is asked to hold it there too. A forked child's copy raises\n"
                  "ValueError and moves nothing.", &migrate_to>(),
        method<C, "request_locale($self, locale)\n--\n\n"
                  "Asks a managed ring's scanner to move the ring to `locale` at its next\n"
                  "chance. A forked child's copy raises ValueError and asks nothing.", &request_locale>(),
        method<C, "register_producer($self)\n--\n\n"
                  "Takes a producer id, the same on every locale, and answers it.",
               &register_producer>(),
        method<C, "register_consumer($self)\n--\n\n"
                  "Takes a consumer id (0 to 255), the same on every locale, and answers it.",
               &register_consumer>(),
        method<C, "set_ordering_mode($self, mode)\n--\n\n"
                  "Sets how a stamped ring's readers order items: \"unordered\",\n"
                  "\"merge_by_stamp\" or \"merge_strict\", at every locale.", &set_ordering_mode>(),
        static_method<C, "open(path, capacity, max_producers=1, max_consumers=1, stamped=False, managed=False, "
                         "scan_interval_us=None)\n--\n\n"
                         "Attaches to the locale ring at `path`, which must exist (some process\n"
                         "holds it) and have been built with these counts, capacity and\n"
                         "`stamped`; never creates it.",
                      &open>(),
        enter<C>(),
        exit_false<C>(),
    },
    .attributes = {
        getter<C, "locale", &locale>("The live locale: \"anon\", \"file\" or \"shmfs\"."),
        getter<C, "locale_generation", &locale_generation>(
            "The migration generation: it steps on every move, so a holder that\n"
            "captured the locale can tell it has been superseded."),
        getter<C, "stamped", &stamped>("Whether the ring carries ordering stamps."),
        getter<C, "ordering_mode", &ordering_mode>(
            "The live locale's ordering mode on a stamped ring; None on an unstamped one."),
        getter<C, "inversions", &inversions>("Items read out of stamp order, over the three locales."),
        getter<C, "managed", &managed>("Whether this object runs a locale scanner."),
        getter<C, "sidecar_migrations", &sidecar_migrations>(
            "The moves this object's scanner made (0 on a strict ring)."),
    },
    .slots = {repr<C, &describe>()},
});

}  // namespace qz::py
