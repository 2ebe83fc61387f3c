// The probe module's reach into the sliding code: a sending half and a
// receiving half, each over its own link end (socket, demultiplexer), as a
// sens end builds them. The engines touch no Python object, so every call
// that may wait releases the interpreter.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/to_python.h"
#include "probe_link.h"
#include "probe_parts.h"
#include "shared/link/rlc_ends.h"

namespace qz::py {

namespace {

// Copies by pointer and length, so zero bytes inside an item are kept and the result does not
// depend on the vector.
ByteString bytes_of(const std::vector<uint8_t>& b) {
  return ByteString{std::string(reinterpret_cast<const char*>(b.data()), b.size())};
}

constexpr uint64_t kNs = 1'000'000'000;

// ================================================================ sending half

struct SenderEnd {
  // Null means closed: so it is after close(), in a moved-from object and after default
  // construction.
  std::unique_ptr<link::RlcSenderEnd> end;

  SenderEnd() = default;
  // Moving leaves the source's pointer null, so the source's destructor finds nothing to close.
  SenderEnd(SenderEnd&&) noexcept = default;
  ~SenderEnd() { close(); }

  // The pointer is moved out before the interpreter is released, so a thread that gets to run
  // meanwhile finds the end closed, not half destroyed. A second call returns at once.
  void close() {
    if (!end) return;
    std::unique_ptr<link::RlcSenderEnd> e = std::move(end);
    without_interpreter([&e] { e.reset(); });  // joins the reader
  }
  // Raises NotConnected once the end is closed. The reference must not be kept past close(), which
  // destroys the end.
  link::RlcSender& half() {
    if (!end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
    return *end->half;
  }
};

// The record is defined after both halves, because it takes the addresses of make_sender and the
// sender_ functions.
struct RlcSenderEndClass : Class<RlcSenderEndClass, SenderEnd, Kind::Exclusive> {
  static constexpr std::string_view kName = "RlcSenderEnd";
  static ClassRecord record;
};

// Bad arguments are turned down before a socket is opened. A max_item_size equal to
// link::kMaxItemSize is still accepted.
SenderEnd make_sender(AddressArg peer, uint64_t max_item_size, AddressArg local) {
  if (!peer.address) throw value_error("the sending half needs a peer address");
  if (!local.address) throw value_error("the sending half needs a local address");
  if (max_item_size > link::kMaxItemSize)
    throw value_error("max_item_size is at most " + std::to_string(link::kMaxItemSize));
  link::RlcSenderConfig config;
  config.max_item_size = max_item_size;
  config.peer = *peer.address;
  // The lambda may capture by reference, since it has finished when without_interpreter returns.
  // The error is raised outside it, with the interpreter held again.
  auto opened = without_interpreter(
      [&] { return link::RlcSenderEnd::open(std::move(config), local.address->host(), local.address->port); });
  if (!opened) raise_io(opened.error());
  SenderEnd s;
  // On the heap the opened end keeps its address while SenderEnd itself is moved; just the pointer
  // changes hands.
  s.end = std::make_unique<link::RlcSenderEnd>(std::move(opened.value()));
  return s;
}

// Waits for room as long as the link's limit; the interpreter is released.
void sender_send(SenderEnd& s, Bytes item) {
  // Fetched before the interpreter is released, so that a closed end raises while it is still
  // held.
  link::RlcSender& half = s.half();
  // send_blocking gets a vector of its own, so nothing belonging to a Python object is read while
  // other Python threads run.
  std::vector<uint8_t> copy(item.data, item.data + item.size);
  auto sent = without_interpreter([&] { return half.send_blocking(copy); });
  if (!sent) raise_io(sent.error());
}

// The target is next_sequence() as it stands when the wait begins, which covers everything sent
// before this call. Running out of time gives false; a failure of the link raises instead.
bool sender_wait_acked(SenderEnd& s, double seconds) {
  link::RlcSender& half = s.half();
  const Duration d = latency_from_seconds(seconds);
  // Turns the duration into nanoseconds: 2 s and 500,000,000 ns give 2,500,000,000. Above
  // 18,446,744,073 whole seconds the product would not fit 64 bits, so the limit becomes
  // UINT64_MAX.
  const uint64_t limit = d.seconds > UINT64_MAX / kNs ? UINT64_MAX : d.seconds * kNs + d.nanoseconds;
  auto done = without_interpreter([&] { return half.wait_acked(half.next_sequence(), limit); });
  if (!done) raise_io(done.error());
  return done.value();
}

// The address is kept in the end, not in the half, hence the separate check. After close() this
// raises rather than giving the old address.
HostPort sender_local(SenderEnd& s) {
  if (!s.end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
  return host_port(s.end->local);
}

uint64_t sender_session(SenderEnd& s) { return s.half().session_id(); }

void sender_close(SenderEnd& s) { s.close(); }

// ================================================================ receiving half

struct ReceiverEnd {
  std::unique_ptr<link::RlcReceiverEnd> end;

  ReceiverEnd() = default;
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  ~ReceiverEnd() { close(); }

  // The same order as in SenderEnd::close: first the pointer is taken, then the end is destroyed
  // with the interpreter released.
  void close() {
    if (!end) return;
    std::unique_ptr<link::RlcReceiverEnd> e = std::move(end);
    without_interpreter([&e] { e.reset(); });
  }
  link::RlcReceiver& half() {
    if (!end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
    return *end->half;
  }
};

struct RlcReceiverEndClass : Class<RlcReceiverEndClass, ReceiverEnd, Kind::Exclusive> {
  static constexpr std::string_view kName = "RlcReceiverEnd";
  static ClassRecord record;
};

// Takes no peer, unlike make_sender: poll_from tells the senders apart by the session id on each
// item.
ReceiverEnd make_receiver(AddressArg local, uint64_t max_item_size) {
  if (!local.address) throw value_error("the receiving half needs a local address");
  if (max_item_size > link::kMaxItemSize)
    throw value_error("max_item_size is at most " + std::to_string(link::kMaxItemSize));
  link::RlcReceiverConfig config;
  config.max_item_size = max_item_size;
  auto opened = without_interpreter(
      [&] { return link::RlcReceiverEnd::open(std::move(config), local.address->host(), local.address->port); });
  if (!opened) raise_io(opened.error());
  ReceiverEnd r;
  r.end = std::make_unique<link::RlcReceiverEnd>(std::move(opened.value()));
  return r;
}

// The shared step of both polls. The items are moved out of the result, and their conversion to
// Python types is left to the callers, which run with the interpreter held.
std::vector<link::DeliveredItem> drive(ReceiverEnd& r) {
  link::RlcReceiver& half = r.half();
  auto got = without_interpreter([&] { return half.drive_link(); });
  if (!got) raise_io(got.error());
  return std::move(got.value());
}

// Drops the session ids, so items of several senders come in one list. The list is empty when the
// drive delivered nothing.
std::vector<ByteString> receiver_poll(ReceiverEnd& r) {
  std::vector<ByteString> out;
  for (auto& d : drive(r)) out.push_back(bytes_of(d.item));
  return out;
}

std::vector<std::tuple<uint64_t, ByteString>> receiver_poll_from(ReceiverEnd& r) {
  std::vector<std::tuple<uint64_t, ByteString>> out;
  for (auto& d : drive(r)) out.emplace_back(d.session, bytes_of(d.item));
  return out;
}

HostPort receiver_local(ReceiverEnd& r) {
  if (!r.end) raise_io(IoFailure::fixed(IoErrorKind::NotConnected, "the end is closed"));
  return host_port(r.end->local);
}

uint64_t receiver_sessions(ReceiverEnd& r) { return r.half().session_count(); }

void receiver_close(ReceiverEnd& r) { r.close(); }

}  // namespace

// CPython reads the text before the "--" line as the call signature, so that layout must stay.
// send and wait_acked keep a reference into the end while the interpreter is released, and a
// close() in that time would destroy what they use; hence the exclusive borrow.
ClassRecord RlcSenderEndClass::record = RlcSenderEndClass::declare({
    .constructor = constructor<RlcSenderEndClass,
        "RlcSenderEnd(peer, max_item_size, local=(\"127.0.0.1\", 0))\n--\n\n"
        "The sliding-code sending half over a sender-role link end, towards `peer`.",
        &make_sender>(),
    .methods = {
        method<RlcSenderEndClass, "send($self, item)\n--\n\n"
               "Sends one item (bytes), waiting for room in the window.", &sender_send, Borrow::Exclusive>(),
        method<RlcSenderEndClass, "wait_acked($self, seconds)\n--\n\n"
               "True once everything sent is acknowledged; False when `seconds` pass first.",
               &sender_wait_acked, Borrow::Exclusive>(),
        method<RlcSenderEndClass, "close($self)\n--\n\nStops the end's reader and drops the half.",
               &sender_close, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<RlcSenderEndClass, "local_addr", &sender_local>("(host, port) of the bound socket."),
        getter<RlcSenderEndClass, "session_id", &sender_session>("The session id the half tags its datagrams with."),
    },
});

ClassRecord RlcReceiverEndClass::record = RlcReceiverEndClass::declare({
    .constructor = constructor<RlcReceiverEndClass,
        "RlcReceiverEnd(local, max_item_size)\n--\n\n"
        "The sliding-code receiving half over a receiver-role link end bound to `local`.",
        &make_receiver>(),
    .methods = {
        method<RlcReceiverEndClass, "poll($self)\n--\n\nOne drive of the link: the items delivered, in order.",
               &receiver_poll, Borrow::Exclusive>(),
        method<RlcReceiverEndClass, "poll_from($self)\n--\n\nThe same as (session id, item) pairs.",
               &receiver_poll_from, Borrow::Exclusive>(),
        method<RlcReceiverEndClass, "close($self)\n--\n\nStops the end's reader and drops the half.",
               &receiver_close, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<RlcReceiverEndClass, "local_addr", &receiver_local>("(host, port) of the bound socket."),
        getter<RlcReceiverEndClass, "sessions", &receiver_sessions>("How many sending links are admitted."),
    },
});

namespace {

// Must keep the ProbePartAdder signature, as its address is handed to the ProbePart below.
void add_sliding_code(PyObject* module) {
  add_class(module, RlcSenderEndClass::record);
  add_class(module, RlcReceiverEndClass::record);
}

// Constructing this object during static initialisation is what registers the adder; nothing
// refers to it by name.
const ProbePart sliding_code_part{&add_sliding_code};

}  // namespace

}  // namespace qz::py
