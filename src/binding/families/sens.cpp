// The sens link's Python classes: SensSender and SensReceiver, each a table
// over one link end. Driving calls (send, send_many, poll, poll_from) take
// the object alone and run the link with the interpreter let go: the items
// are bytes objects the call holds, which cannot change, and the answers
// are built once the interpreter is back.

#include "binding/families/sens.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/errors.h"
#include "binding/families/transport.h"
#include "binding/to_python.h"

namespace qz::py {

using link::ReceiverLink;
using link::SenderLink;

// A (host, port) tuple: a str host and an int port that fits 16 bits.
struct LinkAddress {
  // An owned copy of the text, so the address stays good without the tuple it came from and can be
  // moved into a link's configuration or read while the interpreter is released.
  std::string host;
  // Port 0 passes the conversion below like any other number up to 65535 and goes on to the link
  // as it is.
  uint16_t port = 0;
};

// With this specialisation make_sender and make_receiver can take an address as an ordinary
// parameter. It has to stand before the tables that name those functions, since C++ allows no
// explicit specialisation once the template has been instantiated for the type.
template <>
struct Arg<LinkAddress> {
  static LinkAddress convert(PyObject* o) {
    // The tuple macros below read the object's memory without checking its type, so this test
    // comes first. A tuple subclass, such as a named tuple, passes; a list of two is refused.
    if (!PyTuple_Check(o)) refuse_type(o, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    // PyTuple_GET_ITEM does no bounds check, so the length must be settled before items 0 and 1
    // are read. A triple raises with length 3 in the message, an empty tuple with length 0.
    if (n != 2) throw value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    LinkAddress a;
    // The tuple lends its items (borrowed references), so nothing is released here, and the text
    // is copied out rather than kept as a view.
    a.host = std::string(to_text(PyTuple_GET_ITEM(o, 0)).utf8);
    // The bound is applied before the cast: 65535 is kept, while 65536 narrowed unchecked would
    // become port 0.
    a.port = static_cast<uint16_t>(to_unsigned_at_most(PyTuple_GET_ITEM(o, 1), 65535));
    return a;
  }
};

namespace {

using Sender = LinkHolder<SenderLink>;
using Receiver = LinkHolder<ReceiverLink>;

// Keeps None apart from a given name: an absent code reaches parse_code as nullopt, not as an
// empty string. The view returned points at the caller's text and copies nothing, so it must be
// used while that argument is still held.
std::optional<std::string_view> code_text(const std::optional<Text>& code) {
  if (!code) return std::nullopt;
  return code->utf8;
}

// The names match the two strings the constructors document for `code`, so what a getter answers
// can be handed back as an argument.
std::string code_name(bool block_code) { return block_code ? "rs" : "rlc"; }

// The 16-bit port is widened to the 64-bit integer the getters' signatures use; no value is lost.
std::pair<std::string, uint64_t> host_port(const platform::SocketAddress& a) { return {a.host(), a.port}; }

// Puts the step that failed before the failure's own text, as in "sending: ..." or "opening the
// link: ...". The callers reach it after without_interpreter has returned, so the exception is not
// thrown from inside a released section.
[[noreturn]] void raise_io(std::string_view context, const IoFailure& f) {
  throw os_error(std::string(context) + ": " + f.display());
}

// ================================================================ SensSender

Sender make_sender(LinkAddress local, LinkAddress peer, uint64_t max_item_size, std::optional<Text> code) {
  // Looking a host up can block, so it runs with the interpreter released; the lambda touches C++
  // strings and no Python object. As this is the first step, a peer that cannot be resolved is
  // reported ahead of a bad size or code.
  auto resolved = without_interpreter([&] { return link::resolve_peer(peer.host, peer.port); });
  const platform::SocketAddress peer_address = value_or_raise(std::move(resolved));
  // Checked as the full 64-bit number, before it is narrowed to size_t for the configuration
  // below.
  raise_refusal(link::refuse_max_item_size(max_item_size));
  link::SenderLinkConfig config;
  // An unknown code name raises here, while no link has been opened yet, so there is nothing to
  // undo.
  config.code = value_or_raise(link::parse_code(code_text(code)));
  config.host = std::move(local.host);
  config.port = local.port;
  config.peer = peer_address;
  config.max_item_size = static_cast<size_t>(max_item_size);
  // The configuration is moved in because nothing here reads it afterwards. The result is examined
  // once the interpreter is back, since raising needs it.
  auto opened = without_interpreter([&] { return SenderLink::open(std::move(config)); });
  if (!opened) raise_io("opening the link", opened.error());
  // Ownership passes to the holder, whose destructor decides whether the link can be dropped with
  // the interpreter released.
  return Sender(std::move(opened.value()));
}

// The length is judged against the limit the link itself reports, before the link is driven: with
// a limit of 100, an item of 101 bytes raises and send_item is not called.
void sender_send(Sender& s, Bytes item) {
  raise_refusal(link::refuse_item(s->max_item_size(), item.size));
  auto sent = without_interpreter([&] { return s->send_item({item.data, item.size}); });
  if (!sent) raise_io("sending", sent.error());
}

// Works in two passes: the first checks lengths and collects views, the second sends. With a limit
// of 100 and items of 50, 200 and 10 bytes, the second raises in the first pass, so the 50-byte
// item has not gone out either.
uint64_t sender_send_many(Sender& s, const ItemBatch& items) {
  const size_t n = items.size();
  if (n == 0) {
    // Nothing to send: the call serves the link all the same, as a sender
    // with nothing to say keeps its receiver answered.
    auto served = without_interpreter([&] { return s->serve(); });
    if (!served) raise_io("sending", served.error());
    return 0;
  }
  // A view is a pointer and a length into the batch's own items, so no payload is copied, and the
  // batch must outlive the sending loop. Collecting them beforehand leaves that loop with no need
  // to ask the batch for anything while the interpreter is released.
  std::vector<std::span<const uint8_t>> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [data, size] = items.item(i);
    raise_refusal(link::refuse_item(s->max_item_size(), size));
    views.emplace_back(data, size);
  }
  // Carries the first failure out of the released section, so that the exception is raised with
  // the interpreter held. The loop ends there: if the third of five items fails, two were sent and
  // the last two are not tried.
  std::optional<IoFailure> failure;
  without_interpreter([&] {
    // One release of the interpreter covers the whole batch, instead of one for each item. Other
    // Python threads can run meanwhile, but this object stays exclusively borrowed until the call
    // ends.
    for (const auto& v : views) {
      auto sent = s->send_item(v);
      if (!sent) {
        failure = std::move(sent.error());
        return;
      }
    }
  });
  if (failure) raise_io("sending", *failure);
  // Reached when no item failed, so the count equals the length of the sequence; after a partial
  // send the caller gets the exception and no count.
  return n;
}

std::string sender_code(Sender& s) { return code_name(s->block_code()); }
// An empty optional becomes None, which keeps "no report yet" distinct from a measured loss of 0.
std::optional<double> sender_loss(Sender& s) { return s->loss(); }
uint64_t sender_switches(Sender& s) { return s->switches(); }
// The first number is counted at this end, the second is what the peer has reported, so the second
// can lag behind while datagrams or reports are under way.
std::pair<uint64_t, uint64_t> sender_datagrams(Sender& s) { return {s->data_sent(), s->peer_received()}; }
std::pair<std::string, uint64_t> sender_local_addr(Sender& s) { return host_port(s->local()); }
uint64_t sender_max_item_size(Sender& s) { return s->max_item_size(); }

// Gives, for example, "<quenzal.SensSender on rlc after 2 switches>".
std::string describe_sender(Sender& s) {
  return "<quenzal.SensSender on " + sender_code(s) + " after " + std::to_string(s->switches()) + " switches>";
}

// ================================================================ SensReceiver

Receiver make_receiver(LinkAddress local, uint64_t max_item_size, std::optional<Text> code) {
  // With no peer to resolve, the checks come first here: a bad size or code raises before the link
  // is opened.
  raise_refusal(link::refuse_max_item_size(max_item_size));
  link::ReceiverLinkConfig config;
  config.code = value_or_raise(link::parse_code(code_text(code)));
  config.host = std::move(local.host);
  config.port = local.port;
  config.max_item_size = static_cast<size_t>(max_item_size);
  auto opened = without_interpreter([&] { return ReceiverLink::open(std::move(config)); });
  if (!opened) raise_io("opening the link", opened.error());
  return Receiver(std::move(opened.value()));
}

// The common half of both poll forms: it drives the link once and hands over C++ items, leaving
// the callers to build Python objects with the interpreter held. An empty vector is a normal
// answer; a failure raises instead.
std::vector<link::LinkItem> polled(Receiver& r) {
  auto items = without_interpreter([&] { return r->poll_items(); });
  if (!items) raise_io("reading", items.error());
  return std::move(items.value());
}

// The list is made at its final length, so it is not resized while being filled. Its slots start
// as null, which is acceptable because no Python code sees the list before it is returned.
PyObject* receiver_poll(Receiver& r) {
  std::vector<link::LinkItem> items = polled(r);
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the reference it is given, so the new bytes object needs no Ref
    // of its own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bytes_object(items[i].item.data(), items[i].item.size()));
  }
  return list.release();
}

// Differs from receiver_poll in pairing an item with its sender's number, so that a reader can
// separate interleaved streams.
PyObject* receiver_poll_from(Receiver& r) {
  std::vector<link::LinkItem> items = polled(r);
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    // Held in a Ref until the tuple takes it over, so that the reference has an owner at each
    // step.
    Ref item = Ref::steal(bytes_object(items[i].item.data(), items[i].item.size()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::make_pair(items[i].sender, std::move(item))));
  }
  return list.release();
}

std::string receiver_code(Receiver& r) { return code_name(r->block_code()); }
uint64_t receiver_switches(Receiver& r) { return r->switches(); }
bool receiver_alive(Receiver& r) { return r->alive(); }
uint64_t receiver_send_failures(Receiver& r) { return r->send_failures(); }
std::pair<std::string, uint64_t> receiver_local_addr(Receiver& r) { return host_port(r->local()); }
uint64_t receiver_max_item_size(Receiver& r) { return r->max_item_size(); }

// Reads the code through receiver_code, so the text and the `code` getter agree:
// "<quenzal.SensReceiver on rs after 1 switches>".
std::string describe_receiver(Receiver& r) {
  return "<quenzal.SensReceiver on " + receiver_code(r) + " after " + std::to_string(r->switches()) + " switches>";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord SensSenderClass::record = SensSenderClass::declare({
    .constructor = constructor<SensSenderClass,
        "SensSender(local, peer, max_item_size, code=None)\n--\n\n"
        "The sending end of a sens link: items across a lossy UDP path to a\n"
        "SensReceiver at `peer`, with redundancy the far end rebuilds lost items\n"
        "from. `local` and `peer` are (host, port) tuples; `local` is bound,\n"
        "`peer` resolved once. `max_item_size` (1 to 2026 bytes) must equal the\n"
        "receiver's. `code` None lets the link choose from the loss the receiver\n"
        "reports, moving between the sliding code \"rlc\" (each item leaves at\n"
        "once) and the block code \"rs\" (items in blocks of eight with parity)\n"
        "and announcing each change in band; \"rlc\" or \"rs\" fixes one. Bound\n"
        "to the thread that made it.\n\n"
        "The sender acts only inside its calls: between them it neither resends\n"
        "nor answers the receiver. Dropped, it sends the block not yet full (on\n"
        "\"rs\") and serves the receiver until every item is acknowledged, for at\n"
        "most about a second (a receiver that never answers costs the drop that\n"
        "second, and a line on standard error).",
        &make_sender>(),
    .methods = {
        method<SensSenderClass, "send($self, item)\n--\n\n"
            "Sends one item (bytes, at most `max_item_size` long). May wait for the\n"
            "receiver's acknowledgements when the link's window is full: on \"rs\"\n"
            "it raises OSError when none has come for 30 seconds; on \"rlc\" it\n"
            "sends the item regardless after about a minute, and returns.",
            &sender_send, Borrow::Exclusive>(),
        method<SensSenderClass, "send_many($self, items)\n--\n\n"
            "Sends a sequence of byte strings in order after checking every length;\n"
            "answers how many. A failure stops at the item that failed, the ones\n"
            "before it sent. An empty sequence sends nothing but serves the link as\n"
            "a send does (the receiver's admission, repairs, resends): a sender with\n"
            "nothing to send keeps its receiver answered by calling it now and then.",
            &sender_send_many, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<SensSenderClass, "code", &sender_code>("\"rlc\" or \"rs\": the code in force."),
        getter<SensSenderClass, "loss", &sender_loss>(
            "The loss estimate in [0, 1] from the receiver's beacons; None before the first."),
        getter<SensSenderClass, "switches", &sender_switches>("Code changes decided so far."),
        getter<SensSenderClass, "datagrams", &sender_datagrams>(
            "(data datagrams sent, data datagrams the receiver reports received)."),
        getter<SensSenderClass, "local_addr", &sender_local_addr>("(host, port) of the bound socket."),
        getter<SensSenderClass, "max_item_size", &sender_max_item_size>("The largest item, in bytes."),
    },
    .slots = {repr<SensSenderClass, &describe_sender>()},
});

// Both polls ask for the exclusive borrow because they drive the link; the getters do not ask for
// it. The signature text must keep the parameter order of make_receiver, from which the arguments'
// types come.
ClassRecord SensReceiverClass::record = SensReceiverClass::declare({
    .constructor = constructor<SensReceiverClass,
        "SensReceiver(local, max_item_size, code=None)\n--\n\n"
        "The receiving end of a sens link, bound at `local` (a (host, port)\n"
        "tuple). Items do not arrive one at a time: `poll` drives the link and\n"
        "answers everything it could rebuild this time round, which may be none,\n"
        "one, or a run held back while a lost piece was recovered. A reader calls\n"
        "it in a loop; an empty answer is ordinary. The end follows each sender's\n"
        "code changes at the exact item each names, and keeps the streams of\n"
        "several senders apart. `alive` exists because a reader whose thread\n"
        "has stopped looks like a healthy process that nobody is sending to.\n"
        "`code` \"rs\" starts on the block code; None and\n"
        "\"rlc\" on the sliding code, and None takes the block code up when it\n"
        "finds its link running it (a receiver restarted at its address). Bound\n"
        "to the thread that made it.",
        &make_receiver>(),
    .methods = {
        method<SensReceiverClass, "poll($self)\n--\n\n"
            "Drives the link once; the items it delivered, in order, as a list of bytes.",
            &receiver_poll, Borrow::Exclusive>(),
        method<SensReceiverClass, "poll_from($self)\n--\n\n"
            "As poll, each item as (sender, item): the sending link's session id under\n"
            "the sliding code, its block session tag under the block code.",
            &receiver_poll_from, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<SensReceiverClass, "code", &receiver_code>(
            "\"rlc\" or \"rs\": the code of the sender heard from last."),
        getter<SensReceiverClass, "switches", &receiver_switches>("Code changes applied so far, every sender's."),
        getter<SensReceiverClass, "alive", &receiver_alive>("Whether the reader thread still runs."),
        getter<SensReceiverClass, "send_failures", &receiver_send_failures>(
            "Echoes and beacons the reader could not send."),
        getter<SensReceiverClass, "local_addr", &receiver_local_addr>("(host, port) of the bound socket."),
        getter<SensReceiverClass, "max_item_size", &receiver_max_item_size>("The largest item, in bytes."),
    },
    .slots = {repr<SensReceiverClass, &describe_receiver>()},
});

}  // namespace qz::py
