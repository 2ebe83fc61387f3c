// QosPolicy and QosSnapshot. The policy is Plain: every field is an atomic
// word, so getters and setters run from any thread side by side. A setter
// converts and parses its value first and stores only when both pass.

#include "binding/families/qos.h"

#include <optional>
#include <string>

#include "binding/errors.h"

namespace qz::py {

namespace {

// Takes the Result of a core parser and either moves on with the enum or throws ValueError
// carrying the parser's own refusal text. Because it throws, a call nested around it, such as a
// setter's store, is not reached for a refused word.
template <class E>
E parsed(Result<E, OptionRefusal>&& r) {
  if (!r) throw value_error(r.error().text);
  return *r;
}

// The constructor and set_max_latency both come through here, so a number of seconds is read by
// the same rules on either road. The core's converter does the splitting; this only repacks its
// two parts as the policy's own type.
QosLatency latency_of(double seconds) {
  const Duration d = latency_from_seconds(seconds);
  return QosLatency{d.seconds, d.nanoseconds};
}

// The way back from latency_of. Both parts become doubles before the division, so the fraction
// survives: 5 s and 250000000 ns give 5.25. What a caller reads back therefore has no finer grain
// than a nanosecond.
double seconds_of(QosLatency l) {
  return static_cast<double>(l.seconds) + static_cast<double>(l.nanoseconds) / 1e9;
}

// One overloaded name for the three enums lets describe and the getters spell them alike. The
// string is an owned copy of the core's name.
std::string name_of(Durability d) { return std::string(durability_name(d)); }
std::string name_of(Reliability r) { return std::string(reliability_name(r)); }
std::string name_of(QueueOrdering o) { return std::string(queue_ordering_name(o)); }

// ---------------------------------------------------------------- QosPolicy

QosPolicy make(Text durability, Text reliability, std::optional<uint32_t> keep_last, double max_latency) {
  // Durability is parsed before reliability, so when both words are wrong the caller hears about
  // durability. The policy is built after both have passed.
  const Durability d = parsed(parse_durability(durability.utf8));
  const Reliability r = parsed(parse_reliability(reliability.utf8));
  // There is no ordering argument: a new policy starts with the one QosPolicy gives itself, and
  // set_ordering is the way to change it from Python.
  return QosPolicy(d, r, keep_last, latency_of(max_latency));
}
// Each preset call wraps a policy in a new Python object, so a setter on one caller's streaming()
// does not show in another's.
PyObject* make_streaming() { return QosPolicyClass::new_object(QosPolicy::streaming()); }
PyObject* make_persistent_log() { return QosPolicyClass::new_object(QosPolicy::persistent_log()); }
PyObject* make_reliable_pubsub() { return QosPolicyClass::new_object(QosPolicy::reliable_pubsub()); }

std::string durability(QosPolicy& p) { return name_of(p.durability()); }
std::string reliability(QosPolicy& p) { return name_of(p.reliability()); }
// An empty optional stands for no limit on the count and is None in Python; set_keep_last takes
// the same form back.
std::optional<uint32_t> keep_last(QosPolicy& p) { return p.keep_last(); }
double max_latency(QosPolicy& p) { return seconds_of(p.max_latency()); }
std::string ordering(QosPolicy& p) { return name_of(p.ordering()); }

// The setters take the object as given and convert it under the name a
// refusal's note gives it.
template <class T>
T converted(std::string_view name, PyObject* value) {
  // Only the conversion runs under the note. A value of the wrong type is refused with the name
  // attached, while a word the parser refuses afterwards is raised by parsed, outside this call.
  return with_note(name, [&] { return Arg<T>::convert(value); });
}

void set_durability(QosPolicy& p, PyObject* value) {
  // Evaluated from the inside out: convert, parse, store. A value of the wrong type stops in
  // converted and an unknown word stops in parsed, and either way the policy keeps its old
  // durability. The converted Text is a temporary that lasts to the end of the whole expression,
  // so its utf8 can still be read while parsing.
  p.set_durability(parsed(parse_durability(converted<Text>("durability", value).utf8)));
}
void set_reliability(QosPolicy& p, PyObject* value) {
  p.set_reliability(parsed(parse_reliability(converted<Text>("reliability", value).utf8)));
}
void set_keep_last(QosPolicy& p, PyObject* value) {
  // None converts to an empty optional and takes the limit away. There is no parsing step, because
  // a count that converts needs no further reading.
  p.set_keep_last(converted<std::optional<uint32_t>>("keep_last", value));
}
void set_max_latency(QosPolicy& p, PyObject* value) {
  // The note calls the value "seconds", its unit, and not by the attribute's name.
  p.set_max_latency(latency_of(converted<double>("seconds", value)));
}
void set_ordering(QosPolicy& p, PyObject* value) {
  // Uses the parser that ordering_change uses for `current`, so both accept the same words.
  p.set_ordering(parsed(parse_queue_ordering(converted<Text>("ordering", value).utf8)));
}

// The snapshot is a separate object holding copied values, so a setter called on the policy later
// does not reach it.
PyObject* snapshot(QosPolicy& p) { return QosSnapshotClass::new_object(p.snapshot()); }

std::string describe(const std::string& kind, Durability d, Reliability r, QueueOrdering o) {
  return "<quenzal." + kind + " " + name_of(d) + " " + name_of(r) + " ordering=" + name_of(o) + ">";
}
std::string describe_policy(QosPolicy& p) {
  // Reads the policy once through snapshot() and formats from that copy. The same limit holds as
  // for snapshot() in Python: a setter running meanwhile may show in one word and not in another.
  const QosSnapshot s = p.snapshot();
  return describe("QosPolicy", s.durability, s.reliability, s.ordering);
}

// ---------------------------------------------------------------- QosSnapshot

std::string snap_durability(QosSnapshot& s) { return name_of(s.durability); }
// The snapshot getters read plain members where the policy's go through accessor calls. That needs
// no atomics as long as nothing writes a snapshot after it is made, so do not add a setter here.
std::string snap_reliability(QosSnapshot& s) { return name_of(s.reliability); }
std::optional<uint32_t> snap_keep_last(QosSnapshot& s) { return s.keep_last; }
double snap_max_latency(QosSnapshot& s) { return seconds_of(s.max_latency); }
std::string snap_ordering(QosSnapshot& s) { return name_of(s.ordering); }

std::optional<std::string> locale_change(QosSnapshot& s, Text current) {
  // `current` is parsed before the comparison, so an unknown locale name raises ValueError even if
  // no change would have been advised. For a persistent snapshot, "anon" answers "file" and "file"
  // answers None.
  const std::optional<RingLocale> wanted = s.recommends_locale_change(parsed(parse_ring_locale(current.utf8)));
  if (!wanted) return std::nullopt;
  return std::string(ring_locale_name(*wanted));
}
std::optional<std::string> ordering_change(QosSnapshot& s, Text current) {
  // The same shape as locale_change, but the wanted value is the snapshot's own ordering: a
  // global_fifo snapshot answers "global_fifo" to "per_producer" and None to "global_fifo".
  const std::optional<QueueOrdering> wanted =
      s.recommends_ordering_change(parsed(parse_queue_ordering(current.utf8)));
  if (!wanted) return std::nullopt;
  return name_of(*wanted);
}
std::string describe_snapshot(QosSnapshot& s) {
  return describe("QosSnapshot", s.durability, s.reliability, s.ordering);
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord QosPolicyClass::record = QosPolicyClass::declare({
    .constructor = constructor<QosPolicyClass,
        "QosPolicy(durability=\"volatile\", reliability=\"best_effort\", keep_last=1024, max_latency=0.1)\n--\n\n"
        "What a stream of items needs, written down so the structure under it can\n"
        "be chosen to match: how long the bytes must outlive their writer\n"
        "(`durability`: \"volatile\", \"transient\" or \"persistent\"), whether a\n"
        "full ring may drop or must make the sender wait (`reliability`:\n"
        "\"best_effort\" or \"reliable\"), how many items to hold (`keep_last`,\n"
        "None for as many as there is room for), how long an item may take\n"
        "(`max_latency`, seconds) and whose order a reader needs (`ordering`,\n"
        "\"per_producer\" to start). In process memory only; any thread may read\n"
        "and set it. snapshot() freezes it and recommends a locale and an\n"
        "ordering.",
        &make>(),
    .methods = {
        static_method<QosPolicyClass, "streaming()\n--\n\n"
            "volatile, best_effort, keep_last 1024, max_latency 0.1 s.", &make_streaming>(),
        static_method<QosPolicyClass, "persistent_log()\n--\n\n"
            "persistent, reliable, keep everything, max_latency 5 s.", &make_persistent_log>(),
        static_method<QosPolicyClass, "reliable_pubsub()\n--\n\n"
            "transient, reliable, keep everything, max_latency 1 s.", &make_reliable_pubsub>(),
        method<QosPolicyClass, "snapshot($self)\n--\n\n"
               "Every setting read now, frozen in a QosSnapshot. A setter running at the\n"
               "same moment may be seen in some fields and not in others.", &snapshot>(),
    },
    .attributes = {
        property<QosPolicyClass, "durability", &durability, &set_durability>(
            "\"volatile\", \"transient\" or \"persistent\"."),
        property<QosPolicyClass, "reliability", &reliability, &set_reliability>("\"best_effort\" or \"reliable\"."),
        property<QosPolicyClass, "keep_last", &keep_last, &set_keep_last>(
            "How many items to hold, or None for as many as there is room for."),
        property<QosPolicyClass, "max_latency", &max_latency, &set_max_latency>(
            "How long an item may take, in seconds."),
        property<QosPolicyClass, "ordering", &ordering, &set_ordering>(
            "\"per_producer\" or \"global_fifo\"; only ever set by the application."),
    },
    .slots = {repr<QosPolicyClass, &describe_policy>()},
});

// There is no constructor entry, since snapshots are made through snapshot(), and the attributes
// are getters without setters, which keeps a snapshot as it was taken.
ClassRecord QosSnapshotClass::record = QosSnapshotClass::declare({
    .doc = "A QosPolicy's settings read at one moment, made by QosPolicy.snapshot;\n"
           "it never changes.",
    .methods = {
        method<QosSnapshotClass, "recommends_locale_change($self, current)\n--\n\n"
               "The locale the durability asks for (\"anon\" for volatile, \"shmfs\" for\n"
               "transient, \"file\" for persistent), the name LocaleRing.migrate_to\n"
               "takes, or None when `current` is it already.", &locale_change>(),
        method<QosSnapshotClass, "recommends_ordering_change($self, current)\n--\n\n"
               "The snapshot's ordering, or None when `current` is it already.", &ordering_change>(),
    },
    .attributes = {
        getter<QosSnapshotClass, "durability", &snap_durability>("As QosPolicy.durability."),
        getter<QosSnapshotClass, "reliability", &snap_reliability>("As QosPolicy.reliability."),
        getter<QosSnapshotClass, "keep_last", &snap_keep_last>("As QosPolicy.keep_last."),
        getter<QosSnapshotClass, "max_latency", &snap_max_latency>("As QosPolicy.max_latency."),
        getter<QosSnapshotClass, "ordering", &snap_ordering>("As QosPolicy.ordering."),
    },
    .slots = {repr<QosSnapshotClass, &describe_snapshot>()},
});

}  // namespace qz::py
