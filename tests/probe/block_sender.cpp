// The probe module's reach into the block code's sending half: the half over
// a sender-role link end, as a sens end builds it, and its level function
// and policy. Calls that may wait release the interpreter.

#include <memory>
#include <string>
#include <tuple>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/to_python.h"
#include "probe_link.h"
#include "probe_parts.h"
#include "shared/link/block_sender.h"

namespace qz::py {

namespace {

using Levels3 = std::tuple<uint64_t, uint64_t, uint64_t>;

// Widens the three levels to the integer type of the Python tuple. The order (mode, parity, depth)
// is part of what callers unpack.
Levels3 levels_tuple(link::BlockLevels l) { return {l.mode, l.parity, l.depth}; }

// ================================================================ observations

// A LevelObservation from keyword arguments named as its fields; missing
// ones are 0.
link::LevelObservation observation_of(PyObject* kwargs) {
  // Starts from a default observation and overwrites just the fields that were named. With
  // loss=0.02 and headroom_steps=3, two fields are set and the others keep their defaults.
  link::LevelObservation o;
  // Python passes a null pointer, not an empty dict, when a call has no keywords.
  if (kwargs == nullptr) return o;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  // PyDict_Next lends the key and value without new references and keeps its place in `at`, which
  // must start at 0 and be left alone. The dict must not be changed inside the loop.
  while (PyDict_Next(kwargs, &at, &key, &value)) {
    const std::string name(to_text(key).utf8);
    // Handled apart from the rest because it is the one integer field here. The bound of 255 is
    // applied before the cast to uint8_t, so 256 is refused instead of becoming 0.
    if (name == "headroom_steps") {
      o.headroom_steps = static_cast<uint8_t>(to_unsigned_at_most(value, 255));
      continue;
    }
    // Maps the keyword to the address of its float field, so one conversion below serves all of
    // them. A new float field needs one more row here.
    float* field = name == "loss"               ? &o.loss
                   : name == "burstiness"       ? &o.burstiness
                   : name == "delay_trend"      ? &o.delay_trend
                   : name == "radio_share"      ? &o.radio_share
                   : name == "path_change"      ? &o.path_change
                   : name == "marks"            ? &o.marks
                   : name == "congestion_share" ? &o.congestion_share
                   : name == "feedback_loss"    ? &o.feedback_loss
                   : name == "queueing_delay"   ? &o.queueing_delay
                                                : nullptr;
    // A misspelt keyword raises a TypeError, as it would for a Python function, instead of leaving
    // the intended field at 0 unnoticed.
    if (field == nullptr) throw type_error("no observation field " + name);
    *field = static_cast<float>(to_f64(value));
  }
  return o;
}

// The entry of a routine that takes keyword arguments only.
template <class F>
PyObject* keywords_only(PyObject* args, PyObject* kwargs, F&& body) noexcept {
  // This function is noexcept, so an exception that got past guarded would end the process. The
  // checks, the conversion of the keywords and the body all run inside it, and the null result is
  // how the C API signals a raised error.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (args != nullptr && PyTuple_GET_SIZE(args) != 0) throw type_error("the observation is given by keywords");
    return to_python(body(observation_of(kwargs)));
  });
}

// Computes the levels from the observation alone and keeps nothing between calls, unlike
// policy_decide. The link:: prefix in the body is needed: the plain name would find this function
// itself.
PyObject* block_levels_for(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return keywords_only(args, kwargs, [](const link::LevelObservation& o) {
    return levels_tuple(link::block_levels_for(o));
  });
}

// ================================================================ the level policy

struct LevelPolicyClass : Class<LevelPolicyClass, link::ImmediateUpConservativeDown, Kind::Unsendable> {
  // The Python object holds the policy by value, so the state built up by earlier decide calls
  // lives exactly as long as that object.
  static constexpr std::string_view kName = "LevelPolicy";
  static ClassRecord record;
};

link::ImmediateUpConservativeDown make_policy() { return {}; }

PyObject* policy_decide(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return keywords_only(args, kwargs, [self](const link::LevelObservation& o) {
    // Taken by reference, so that decide advances the policy stored in the Python object and not a
    // copy of it. decide returns the levels in packed form, which unpacked() splits before the
    // tuple is made.
    link::ImmediateUpConservativeDown& p = LevelPolicyClass::value(self);
    return levels_tuple(link::BlockLevels::unpacked(p.decide(o)));
  });
}

std::string policy_name(link::ImmediateUpConservativeDown& p) { return std::string(p.name()); }

// ================================================================ the sending half

struct SenderEnd {
  std::unique_ptr<link::BlockSenderEnd> end;

  SenderEnd() = default;
  // The source's pointer is null after a move, so its destructor returns early. The pending frames
  // are thus not sent and the reader not joined when make_sender's local object goes away.
  SenderEnd(SenderEnd&&) noexcept = default;
  ~SenderEnd() { close(); }

  // Sends what is pending once, stops the watcher and joins the reader.
  void close() {
    if (!end) return;
    // Emptying the member first makes half() refuse further use while the interpreter is released,
    // and makes a repeated close return at the test above.
    std::unique_ptr<link::BlockSenderEnd> e = std::move(end);
    without_interpreter([&e] { e.reset(); });
  }
  // The common gate for the calls below: after close it raises NotConnected. It must be called
  // with the interpreter held, since it may raise.
  link::BlockSender& half() {
    if (!end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
    return *end->half;
  }
};

struct BlockSenderEndClass : Class<BlockSenderEndClass, SenderEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "BlockSenderEnd";
  static ClassRecord record;
};

// Refuses bad arguments before any socket is opened, then opens the end with the interpreter
// released and moves it to the heap.
SenderEnd make_sender(AddressArg peer, uint64_t k, uint64_t r, uint64_t shard_size, AddressArg local,
                      double window_timeout, double stall_floor) {
  if (!peer.address) throw value_error("the sending half needs a peer address");
  if (!local.address) throw value_error("the sending half needs a local address");
  if (shard_size < 3 || shard_size > link::symbol_size(link::kMaxItemSize))
    throw value_error("shard_size is 3 to " + std::to_string(link::symbol_size(link::kMaxItemSize)));
  // Must come before the casts to uint32_t below: k = 4294967304 (2^32 + 8) would otherwise be
  // narrowed to 8. A k of 0 passes this test and goes on to open.
  if (k > 255 || r > 255) throw value_error("k and r are at most 255");
  link::BlockSenderConfig config;
  config.peer = *peer.address;
  config.k = static_cast<uint32_t>(k);
  config.r = static_cast<uint32_t>(r);
  config.shard_size = shard_size;
  config.timings.window_timeout_ns = nanoseconds_of(window_timeout);
  config.timings.stall_floor_ns = nanoseconds_of(stall_floor);
  auto opened = without_interpreter(
      [&] { return link::BlockSenderEnd::open(std::move(config), local.address->host(), local.address->port); });
  if (!opened) raise_io(opened.error());
  SenderEnd s;
  s.end = std::make_unique<link::BlockSenderEnd>(std::move(opened.value()));
  return s;
}

// Runs an argument-free BlockSender method, named at compile time, with the interpreter released.
// The half is looked up before the release and a failure raised after it, because both may set a
// Python exception. sender_flush and sender_pump are instances of it.
template <auto Call>
void run(SenderEnd& s) {
  link::BlockSender& half = s.half();
  auto done = without_interpreter([&] { return (half.*Call)(); });
  if (!done) raise_io(done.error());
}

void sender_send(SenderEnd& s, Bytes item) {
  link::BlockSender& half = s.half();
  // The span borrows the item's bytes without copying them while other Python threads may run, so
  // the argument must stay alive until this call returns. The wait for window room happens in
  // here, which is why the interpreter is released.
  auto sent = without_interpreter([&] { return half.send_when_window(std::span<const uint8_t>(item.data, item.size)); });
  if (!sent) raise_io(sent.error());
}

void sender_flush(SenderEnd& s) { run<&link::BlockSender::flush>(s); }
void sender_pump(SenderEnd& s) { run<&link::BlockSender::pump>(s); }
void sender_close(SenderEnd& s) { s.close(); }

// Reads the link end rather than the half, hence its own closed check. The getters below go
// through half() and raise the same error after close.
HostPort sender_local(SenderEnd& s) {
  if (!s.end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
  return host_port(s.end->end->local());
}
uint64_t sender_tag(SenderEnd& s) { return s.half().session().tag; }
uint64_t sender_r(SenderEnd& s) { return s.half().session().r; }
uint64_t sender_window(SenderEnd& s) { return s.half().session().window; }
// The block number is cut to 32 bits and then widened for Python; sender_acked_below does the
// same, so the two can be compared with each other.
uint64_t sender_next_block(SenderEnd& s) { return static_cast<uint32_t>(s.half().session().next_block); }
uint64_t sender_acked_below(SenderEnd& s) { return static_cast<uint32_t>(s.half().session().acked_below); }
// Counts blocks, not frames or bytes.
uint64_t sender_held(SenderEnd& s) { return s.half().session().held.size(); }
Levels3 sender_levels(SenderEnd& s) { return levels_tuple(s.half().levels()); }

}  // namespace

// decide is entered by hand because method<> is not used for its free-form keywords. With
// METH_VARARGS | METH_KEYWORDS Python calls it with three arguments, so the flags and
// policy_decide's signature must change together. The cast through void (*)() is the usual way to
// store such a function in a PyCFunction field.
ClassRecord LevelPolicyClass::record = LevelPolicyClass::declare({
    .constructor = constructor<LevelPolicyClass,
        "LevelPolicy()\n--\n\nThe block code's level policy: up at once, down after a run.", &make_policy>(),
    .methods = {
        PyMethodDef{"decide", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&policy_decide)),
                    METH_VARARGS | METH_KEYWORDS,
                    "decide($self, /, **obs)\n--\n\nThe levels in force after an observation: (mode, parity, depth)."},
    },
    .attributes = {getter<LevelPolicyClass, "name", &policy_name>("The policy's name.")},
});

// The signature text lists make_sender's parameters in their C++ order, and the defaults stand
// only here, so a change to one needs the other. The methods ask for an exclusive borrow because
// each of them changes the sender or closes it.
ClassRecord BlockSenderEndClass::record = BlockSenderEndClass::declare({
    .constructor = constructor<BlockSenderEndClass,
        "BlockSenderEnd(peer, k=8, r=2, shard_size=1202, local=(\"127.0.0.1\", 0), window_timeout=30.0, "
        "stall_floor=0.25)\n--\n\n"
        "The block-code sending half over a sender-role link end, towards `peer`.",
        &make_sender>(),
    .methods = {
        method<BlockSenderEndClass, "send($self, item)\n--\n\nOne item, once the block window has room.",
               &sender_send, Borrow::Exclusive>(),
        method<BlockSenderEndClass, "flush($self)\n--\n\nSends the partial block and the held frames.",
               &sender_flush, Borrow::Exclusive>(),
        method<BlockSenderEndClass, "pump($self)\n--\n\nReads the feedback waiting and does the timed work.",
               &sender_pump, Borrow::Exclusive>(),
        method<BlockSenderEndClass, "close($self)\n--\n\nDrops the half and stops the end's reader.",
               &sender_close, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<BlockSenderEndClass, "local_addr", &sender_local>("(host, port) of the bound socket."),
        getter<BlockSenderEndClass, "tag", &sender_tag>("The session tag (odd)."),
        getter<BlockSenderEndClass, "r", &sender_r>("Parity shards per block now."),
        getter<BlockSenderEndClass, "window", &sender_window>("Blocks allowed unacknowledged."),
        getter<BlockSenderEndClass, "next_block", &sender_next_block>("The next block number."),
        getter<BlockSenderEndClass, "acked_below", &sender_acked_below>("Every block below is acknowledged."),
        getter<BlockSenderEndClass, "held", &sender_held>("Blocks held for resends."),
        getter<BlockSenderEndClass, "levels", &sender_levels>("(mode, parity, depth) in force."),
    },
});

namespace {

// Static storage, as Python keeps pointers into the table; the null entry marks its end.
// block_levels_for needs the same flags and cast as decide, for its third argument.
PyMethodDef functions[] = {
    {"block_levels_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&block_levels_for)),
     METH_VARARGS | METH_KEYWORDS, "block_levels_for(**obs)\n--\n\nThe block code's fresh (mode, parity, depth)."},
    {nullptr, nullptr, 0, nullptr},
};

void add_block_sender(PyObject* module) {
  add_probe_functions(module, functions);
  add_class(module, LevelPolicyClass::record);
  add_class(module, BlockSenderEndClass::record);
}

// Carries the address of add_block_sender out of this file, where nothing else refers to it.
const ProbePart block_sender_part{&add_block_sender};

}  // namespace

}  // namespace qz::py
