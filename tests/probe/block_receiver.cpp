// The probe module's reach into the block code's receiving half: the bridge
// over a receiver-role link end, as a sens end builds it, and a bare
// receiver fed datagrams by hand. Calls that may wait release the
// interpreter.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/to_python.h"
#include "platform/platform.h"
#include "probe_link.h"
#include "probe_parts.h"
#include "shared/link/udp_bridge.h"

namespace qz::py {

namespace {

// Builds a Python list with one bytes object per item, in the items' order. The bare receiver's
// methods below return it, so a call that delivers nothing gives an empty list, not None.
Ref item_list(const std::vector<link::Item>& items) {
  Ref out = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  // PyList_New leaves the slots null, and PyList_SET_ITEM writes without a check and takes over
  // the reference it is given. So each index must be filled exactly once, with a new reference,
  // before the list reaches Python.
  for (size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), bytes_object(items[i].data(), items[i].size()));
  return out;
}

// ================================================================ the bridge

struct BridgeEnd {
  std::unique_ptr<link::BlockBridgeEnd> end;

  BridgeEnd() = default;
  // A move leaves the source's pointer null, so the destructor of a moved-from BridgeEnd closes
  // nothing. make_bridge depends on this to hand its result out by value.
  BridgeEnd(BridgeEnd&&) noexcept = default;
  ~BridgeEnd() { close(); }

  void close() {
    if (!end) return;
    // The pointer is taken out before the interpreter is released, so this object already reads as
    // closed while the join goes on. A second close, or the destructor after an explicit close,
    // then stops at the test above.
    std::unique_ptr<link::BlockBridgeEnd> e = std::move(end);
    without_interpreter([&e] { e.reset(); });  // joins the reader
  }
  link::UdpBridge& bridge() {
    if (!end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
    return *end->bridge;
  }
};

struct BlockBridgeEndClass : Class<BlockBridgeEndClass, BridgeEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "BlockBridgeEnd";
  static ClassRecord record;
};

// Checks the address, fills the config, opens the end with the interpreter released and moves the
// result to the heap. A failed open raises before any BridgeEnd exists, so Python never sees a
// half-built one.
BridgeEnd make_bridge(AddressArg local, double challenge_timeout, double nak_spacing, double head_skip,
                      double session_silence, uint64_t first_block, uint64_t held_bytes) {
  if (!local.address) throw value_error("the bridge needs a local address");
  link::BridgeConfig config;
  config.timings.challenge_lifetime_ns = nanoseconds_of(challenge_timeout);
  config.timings.nak_spacing_ns = nanoseconds_of(nak_spacing);
  config.timings.head_skip_ns = nanoseconds_of(head_skip);
  config.timings.session_silence_ns = nanoseconds_of(session_silence);
  config.first_block = first_block;
  config.limits.held_bytes = held_bytes;
  auto opened = without_interpreter(
      [&] { return link::BlockBridgeEnd::open(std::move(config), local.address->host(), local.address->port); });
  // The lambda hands its failure back as a value and the raise happens here, because a Python
  // exception may be set only while the interpreter is held.
  if (!opened) raise_io(opened.error());
  BridgeEnd b;
  b.end = std::make_unique<link::BlockBridgeEnd>(std::move(opened.value()));
  return b;
}

// Runs one serving pass without the interpreter, then builds the list of tuples with it held
// again. The closed check inside bridge() comes first, since it may raise.
Ref bridge_serve(BridgeEnd& b) {
  link::UdpBridge& bridge = b.bridge();
  auto got = without_interpreter([&] { return bridge.serve_sessions(); });
  if (!got) raise_io(got.error());
  const std::vector<link::BridgeItem>& items = got.value();
  Ref out = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  // Runs of items share their sender's tag and address objects.
  const link::BridgeItem* previous = nullptr;
  Ref tag, from;
  for (size_t i = 0; i < items.size(); ++i) {
    const link::BridgeItem& it = items[i];
    // A new tag and address pair is made only where a run starts. For senders A, A, B, A the pair
    // is built at indices 0, 2 and 3, and index 1 reuses the objects of index 0. `previous` points
    // into `items`, which must not change during the loop.
    if (previous == nullptr || previous->tag != it.tag || !(previous->from == it.from)) {
      tag = Ref::steal(to_python(uint64_t{it.tag}));
      from = Ref::steal(to_python(host_port(it.from)));
      previous = &it;
    }
    // PyTuple_Pack takes its own references, so the temporary Ref around the bytes object can drop
    // its own at the end of the statement, and `tag` and `from` stay usable for the next item.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                    made(PyTuple_Pack(3, tag.get(), Ref::steal(bytes_object(it.item.data(), it.item.size())).get(),
                                      from.get())));
  }
  return out;
}

// Repeats the closed check of bridge() because it needs the link end beside the bridge, not the
// bridge itself.
HostPort bridge_local(BridgeEnd& b) {
  if (!b.end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
  return host_port(b.end->end->local());
}

Ref bridge_counters(BridgeEnd& b) {
  const link::UdpBridge& bridge = b.bridge();
  const link::BridgeCounters& c = bridge.counters();
  // The first four rows are read from the bridge and its budget, the rest from its counter record.
  // The names become the dictionary's keys, so renaming one changes what Python callers look up.
  const std::pair<const char*, uint64_t> rows[] = {
      {"sessions", bridge.session_count()},
      {"pending_challenges", bridge.pending_challenges()},
      {"bytes_held", bridge.budget().used},
      {"over_budget", bridge.budget().refused},
      {"sessions_validated", c.sessions_validated},
      {"challenges_made", c.challenges_made},
      {"challenges_expired", c.challenges_expired},
      {"challenges_dropped", c.challenges_dropped},
      {"challenge_send_failures", c.challenge_send_failures},
      {"challenge_bytes", c.challenge_bytes},
      {"unvalidated_bytes", c.unvalidated_bytes},
      {"sessions_refused", c.sessions_refused},
      {"sessions_replaced", c.sessions_replaced},
      {"service_failures", c.service_failures},
      {"feedback_failures", c.feedback_failures},
      {"feedback_sent", c.feedback_sent},
      {"naks_sent", c.naks_sent},
      {"heads_skipped", c.heads_skipped},
      {"frames_held", c.frames_held},
      {"held_dropped", c.held_dropped},
      {"control_dropped", c.control_dropped},
  };
  Ref out = Ref::steal(made(PyDict_New()));
  for (const auto& [name, value] : rows) {
    // PyDict_SetItemString adds its own reference instead of taking this one over, so the Ref must
    // still release the value after the insert.
    Ref v = Ref::steal(to_python(value));
    if (PyDict_SetItemString(out.get(), name, v.get()) != 0) rethrow_interpreter_error();
  }
  return out;
}

void bridge_close(BridgeEnd& b) { b.close(); }

// ================================================================ a bare receiver

struct BlockReceiverCoreClass : Class<BlockReceiverCoreClass, std::unique_ptr<link::BlockReceiver>, Kind::Unsendable> {
  static constexpr std::string_view kName = "BlockReceiverCore";
  static ClassRecord record;
};

// The receiver starts on the same monotonic clock that core_on_datagram later passes in. The two
// must stay on one clock for the times to be comparable.
std::unique_ptr<link::BlockReceiver> make_core() {
  return std::make_unique<link::BlockReceiver>(platform::monotonic_ns());
}

// The receiver appends what became deliverable to `out`. The view borrows the caller's bytes for
// the length of the call, and the interpreter stays held throughout.
Ref core_on_datagram(std::unique_ptr<link::BlockReceiver>& r, Bytes data) {
  std::vector<link::Item> out;
  r->on_datagram(link::ByteView(data.data, data.size), platform::monotonic_ns(), out);
  return item_list(out);
}

Ref core_skip_head(std::unique_ptr<link::BlockReceiver>& r) {
  std::vector<link::Item> out;
  r->skip_head(out);
  return item_list(out);
}

void core_reset(std::unique_ptr<link::BlockReceiver>& r, uint64_t tag) {
  // Checked before the narrowing cast: 4294967296 would otherwise become tag 0 without an error.
  if (tag > UINT32_MAX) throw overflow_error("a session tag is 32 bits");
  r->reset(static_cast<uint32_t>(tag));
}

uint64_t core_next_block(std::unique_ptr<link::BlockReceiver>& r) { return r->next_block(); }
uint64_t core_lost(std::unique_ptr<link::BlockReceiver>& r) { return r->decayed_lost(); }
uint64_t core_total(std::unique_ptr<link::BlockReceiver>& r) { return r->decayed_total(); }

bool reorder_guard() { return link::reorder_guard_flag(); }

}  // namespace

// The text up to the "--" line is the signature that Python's introspection shows. It lists
// make_bridge's parameters in their C++ order, and the defaults are written nowhere else in this
// file, so both must change together. The default held_bytes is 64 MiB (64 * 1024 * 1024).
ClassRecord BlockBridgeEndClass::record = BlockBridgeEndClass::declare({
    .constructor = constructor<BlockBridgeEndClass,
        "BlockBridgeEnd(local=(\"127.0.0.1\", 0), challenge_timeout=0.5, nak_spacing=0.012, head_skip=60.0, "
        "session_silence=60.0, first_block=0, held_bytes=67108864)\n--\n\n"
        "The block-code sessions of a receiving end over a receiver-role link end.",
        &make_bridge>(),
    .methods = {
        method<BlockBridgeEndClass, "serve($self)\n--\n\nOne pass: the items delivered, as (tag, item, (host, port)).",
               &bridge_serve, Borrow::Exclusive>(),
        method<BlockBridgeEndClass, "counters($self)\n--\n\nThe bridge's counters, by name.", &bridge_counters,
               Borrow::Exclusive>(),
        method<BlockBridgeEndClass, "close($self)\n--\n\nDrops the bridge and stops the end's reader.",
               &bridge_close, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<BlockBridgeEndClass, "local_addr", &bridge_local>("(host, port) of the bound socket."),
    },
});

ClassRecord BlockReceiverCoreClass::record = BlockReceiverCoreClass::declare({
    .constructor = constructor<BlockReceiverCoreClass,
        "BlockReceiverCore()\n--\n\nThe receiver of one block-code session, fed datagrams by hand.", &make_core>(),
    .methods = {
        method<BlockReceiverCoreClass, "on_datagram($self, data)\n--\n\nOne datagram: the items it made deliverable.",
               &core_on_datagram, Borrow::Exclusive>(),
        method<BlockReceiverCoreClass, "skip_head($self)\n--\n\nGives up the head block: the items after it.",
               &core_skip_head, Borrow::Exclusive>(),
        method<BlockReceiverCoreClass, "reset($self, tag)\n--\n\nForgets every block; starts at 0 under `tag`.",
               &core_reset, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<BlockReceiverCoreClass, "next_block", &core_next_block>("The next block to deliver."),
        getter<BlockReceiverCoreClass, "lost", &core_lost>("The decayed count of lost shards."),
        getter<BlockReceiverCoreClass, "total", &core_total>("The decayed count of data shards."),
    },
});

namespace {

// Kept in static storage because Python function objects go on pointing at their PyMethodDef
// entries. The null entry ends the table and must stay last.
PyMethodDef functions[] = {
    function<"reorder_guard()\n--\n\nWhether a resend ahead of its first send is not counted as a loss.",
             &reorder_guard>(),
    {nullptr, nullptr, 0, nullptr},
};

void add_block_receiver(PyObject* module) {
  add_probe_functions(module, functions);
  add_class(module, BlockBridgeEndClass::record);
  add_class(module, BlockReceiverCoreClass::record);
}

// Nothing in this file calls add_block_receiver directly; its address is handed over through this
// object.
const ProbePart block_receiver_part{&add_block_receiver};

}  // namespace

}  // namespace qz::py
