// The probe module's reach into the link's wire engines: GF(2^8) and the
// block coder, varints and control frames, a link end's demultiplexer
// (DemuxEnd) and the network-events watcher (NetEvents).

#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/to_python.h"
#include "probe_link.h"
#include "probe_parts.h"
#include "shared/link/block_coder.h"
#include "shared/link/control_frame.h"
#include "shared/link/demux.h"
#include "shared/link/gf256.h"
#include "shared/link/net_events.h"

namespace qz::py {

namespace {

using link::BlockCoder;
using link::ControlFrame;

// Copies the bytes into an owned string, so the result stays valid after the caller's vector or
// queue entry is gone.
ByteString bytes_of(const uint8_t* data, size_t n) {
  return ByteString{std::string(reinterpret_cast<const char*>(data), n)};
}

// ================================================================ GF(2^8) and the coder

uint64_t gf_mul(uint8_t a, uint8_t b) { return link::gf256_mul(a, b); }

uint64_t gf_inv(uint8_t a) {
  if (a == 0) throw value_error("0 has no inverse");
  return link::gf256_inv(a);
}

// `dst` arrives as an owned copy, is updated in place and is then returned, so the caller's bytes
// object stays as it was.
ByteString gf_mul_acc(ByteString dst, ByteString src, uint8_t c, uint8_t kernel) {
  auto* d = reinterpret_cast<uint8_t*>(dst.bytes.data());
  // The shorter length bounds the work: with a 5-byte dst and a 3-byte src, the first 3 bytes are
  // updated and the last 2 come back unchanged.
  link::gf256_mul_acc(kernel, d, reinterpret_cast<const uint8_t*>(src.bytes.data()),
                      std::min(dst.bytes.size(), src.bytes.size()), c);
  return dst;
}

// Tests a shape by making a coder for it and throwing the coder away, so the answer agrees with
// what coder_for accepts.
bool rs_valid(uint64_t k, uint64_t r) { return BlockCoder::make(k, r).has_value(); }

[[noreturn]] void raise_fec(link::FecError e) { throw value_error(std::string(link::fec_error_name(e))); }

// Gives the coder or raises a ValueError. As raise_fec never returns, the dereference below is
// reached only when there is a coder.
BlockCoder coder_for(uint64_t k, uint64_t r) {
  auto coder = BlockCoder::make(k, r);
  if (!coder) raise_fec(link::FecError::BadParams);
  return std::move(*coder);
}

// The shards of a sequence argument, each bytes (or None where `missing`
// allows it), borrowed from a tuple that holds them while the interpreter is
// released.
struct ShardArgs {
  // Owns the tuple whose items the views point into. It must live as long as the views are used;
  // moving the struct is fine, because the Python objects themselves stay where they are.
  Ref held;
  std::vector<BlockCoder::ShardView> views;
};

// Turns any sequence or iterable into a tuple first, so that a list changed by another thread
// while the interpreter is released cannot drop a shard still in use.
ShardArgs shard_args(PyObject* seq, bool missing) {
  ShardArgs a;
  a.held = Ref::steal(PySequence_Tuple(seq));
  // PySequence_Tuple has already set the Python error, so this exception only unwinds the C++
  // frames and keeps that error.
  if (!a.held) throw ErrorAlreadySet{};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.held.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(a.held.get(), i);
    // A missing shard still takes its place as an empty optional, because a shard's position is
    // what identifies it to the coder. With `missing` false, None goes to to_item like any other
    // object.
    if (missing && item == Py_None) {
      a.views.emplace_back();
      continue;
    }
    Bytes b = to_item(item);
    a.views.emplace_back(std::span<const uint8_t>(b.data, b.size));
  }
  return a;
}

// Computes r parity shards from the data shards and returns them as a list of bytes. With r = 2
// and data shards of 100 bytes, the list holds two objects of 100 bytes each.
PyObject* rs_encode(uint64_t k, uint64_t r, PyObject* data) {
  BlockCoder coder = coder_for(k, r);
  ShardArgs in = shard_args(data, false);
  std::vector<std::span<const uint8_t>> views;
  // Each optional is set here, since shard_args was called with `missing` false.
  for (auto& v : in.views) views.push_back(*v);
  // The first shard's length sizes all the parity shards; with no shards it is 0, and the vector's
  // first element is not touched.
  const size_t len = views.empty() ? 0 : views[0].size();
  // The parity is computed straight into new bytes objects, not yet shared.
  Ref out = Ref::steal(made(PyList_New(0)));
  std::vector<std::span<uint8_t>> parity;
  for (uint64_t i = 0; i < r; ++i) {
    // A null source makes a bytes object with unset contents, which may be written only until it
    // is shared. encode fills it below, and on failure the whole list is dropped unseen.
    Ref b = Ref::steal(made(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len))));
    parity.emplace_back(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.get())), len);
    // The list takes its own reference, which keeps the buffer behind the parity span alive once
    // `b` goes out of scope at the end of this pass.
    if (PyList_Append(out.get(), b.get()) < 0) throw ErrorAlreadySet{};
  }
  auto done = without_interpreter([&] { return coder.encode(views, parity); });
  if (!done) raise_fec(done.error());
  return out.release();
}

// Returns the k data shards in order from slots in which some are None. For k = 3, r = 2 and slots
// [A, None, C, P, None], A and C are put back as the same objects, slot 1 comes from the rebuild,
// and the parity slots 3 and 4 do not appear in the result.
PyObject* rs_reconstruct(uint64_t k, uint64_t r, PyObject* slots) {
  BlockCoder coder = coder_for(k, r);
  ShardArgs in = shard_args(slots, true);
  // The views borrow from the tuple in `in`, which stays on this frame for the whole rebuild, so
  // no Python call is needed while the interpreter is released.
  auto rebuilt = without_interpreter([&] { return coder.rebuild(in.views); });
  if (!rebuilt) raise_fec(rebuilt.error());
  // All k slots start null. The loop over present shards and the loop over rebuilt ones must
  // together fill each of them once: a slot left null would reach Python as a broken list, and one
  // filled twice would leak a reference.
  Ref out = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(k))));
  for (size_t i = 0; i < k; ++i) {
    // PyList_SET_ITEM takes over a reference while the tuple keeps its own, hence the new one.
    if (in.views[i]) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(PyTuple_GET_ITEM(in.held.get(), i)));
  }
  for (auto& b : rebuilt.value())
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(b.slot), bytes_object(b.bytes.data(), b.bytes.size()));
  return out.release();
}

// ================================================================ varints and control frames

ByteString varint(uint64_t v) {
  std::vector<uint8_t> out;
  // Appends the encoding to `out`, so the vector must start empty for the result to be this one
  // value.
  link::put_varint(out, v);
  return bytes_of(out.data(), out.size());
}

// The values of one dictionary entry, read as the field's shape asks.
struct FieldValue {
  // Borrowed from the dictionary or list being read, so a FieldValue must not outlive it.
  PyObject* o;
  // Used to open each error message; entries of a list pass a phrase such as "each probe" instead
  // of a key.
  std::string name;

  [[noreturn]] void refuse(const std::string& want) const { throw value_error(name + " must be " + want); }
  // Without an argument the limit is 2^64 - 1, which no uint64_t exceeds, so only to_u64's own
  // conversion applies. Callers that narrow the result pass the largest value of the narrower
  // type.
  uint64_t integer(uint64_t max = ~uint64_t{0}) const {
    uint64_t v = to_u64(o);
    if (v > max) throw overflow_error(name + " is too large");
    return v;
  }
  std::vector<uint64_t> integers(size_t n) const {
    // Exactly a tuple of n entries is taken; a list of the same length is refused. This check also
    // makes the unchecked PyTuple_GET_ITEM below valid.
    if (!PyTuple_Check(o) || static_cast<size_t>(PyTuple_GET_SIZE(o)) != n)
      refuse("a tuple of " + std::to_string(n) + " integers");
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(to_u64(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i))));
    return out;
  }
  template <size_t N>
  std::array<uint8_t, N> fixed() const {
    Bytes b = to_item(o);
    // Neither padded nor cut: a 3-byte value for a 4-byte field raises. The copy below relies on
    // the lengths being equal.
    if (b.size != N) refuse(std::to_string(N) + " bytes");
    std::array<uint8_t, N> out{};
    std::copy_n(b.data, N, out.begin());
    return out;
  }
  // Returns borrowed pointers in list order. They hold only while the list keeps its entries, so
  // callers use them up at once.
  std::vector<PyObject*> list() const {
    if (!PyList_Check(o)) refuse("a list");
    std::vector<PyObject*> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) out.push_back(PyList_GET_ITEM(o, i));
    return out;
  }
};

// Builds a ControlFrame from a dictionary with the keys control_decode produces, then encodes it
// in one step. Fields not named stay unset. The dictionary's order does not decide the layout,
// because encode runs only after all the entries have been read.
ByteString control_encode(PyObject* fields) {
  if (!PyDict_Check(fields)) refuse_type(fields, "dict");
  ControlFrame f;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  constexpr uint64_t u32 = 0xffffffffu;
  while (PyDict_Next(fields, &at, &key, &value)) {
    const std::string name(to_text(key).utf8);
    FieldValue v{value, name};
    if (name == "acked_below") {
      // The bound is tested before the cast, so 4294967296 raises an overflow error instead of
      // being stored as 0.
      f.acked_below = static_cast<uint32_t>(v.integer(u32));
    } else if (name == "nak") {
      auto x = v.integers(2);
      f.nak = link::ControlNak{static_cast<uint32_t>(x[0]), static_cast<uint32_t>(x[1])};
    } else if (name == "path_summary") {
      f.path_summary = v.fixed<4>();
    } else if (name == "sender_clock") {
      auto x = v.integers(2);
      f.sender_clock = link::SenderClock{x[0], x[1]};
    } else if (name == "sender_status") {
      f.sender_status = v.fixed<6>();
    } else if (name == "route_marks") {
      auto x = v.integers(5);
      f.route_marks = link::RouteMarks{static_cast<uint8_t>(x[0]), static_cast<uint8_t>(x[1]),
                                       static_cast<uint8_t>(x[2]), x[3], x[4]};
    } else if (name == "rtt_shape") {
      f.rtt_shape = v.fixed<2>();
    } else if (name == "frame_counts") {
      auto x = v.integers(2);
      f.frame_counts = link::FrameCounts{static_cast<uint32_t>(x[0]), static_cast<uint32_t>(x[1])};
    } else if (name == "path_mtu") {
      f.path_mtu = static_cast<uint16_t>(v.integer(0xffff));
    } else if (name == "probe") {
      for (PyObject* p : v.list()) {
        // Wrapping the entry in a FieldValue reuses the tuple check, so a wrong one reports "each
        // probe must be a tuple of 3 integers".
        auto x = FieldValue{p, "each probe"}.integers(3);
        f.probes.push_back(link::ProbeRecord{static_cast<uint8_t>(x[0]), static_cast<uint8_t>(x[1]), x[2]});
      }
    } else if (name == "pair") {
      for (PyObject* p : v.list()) f.pairs.push_back(FieldValue{p, "each pair"}.fixed<2>());
    } else if (name == "bandwidth") {
      auto x = v.integers(2);
      f.bandwidth = link::Bandwidth{x[0], x[1]};
    } else if (name == "receive_rate") {
      f.receive_rate = v.integer();
    } else if (name == "periodicity") {
      auto x = v.integers(3);
      f.periodicity = link::PeriodicityRecord{x[0], x[1], static_cast<uint8_t>(x[2])};
    } else if (name == "challenge" || name == "challenge_answer") {
      // Both names carry the same two values, a session tag and a nonce; the name only picks which
      // field of the frame receives them.
      auto x = v.integers(2);
      (name == "challenge" ? f.challenge : f.challenge_answer) = link::Challenge{static_cast<uint32_t>(x[0]), x[1]};
    } else if (name == "session_tag") {
      f.session_tag = static_cast<uint32_t>(v.integer(u32));
    } else {
      // An unknown key is an error, so a misspelt field cannot silently vanish from the encoded
      // frame.
      throw value_error("no control field " + name);
    }
  }
  std::vector<uint8_t> out = f.encode();
  return bytes_of(out.data(), out.size());
}

// Takes over the caller's reference to `value`, also when the insert fails. The dictionary adds
// its own, so the Ref releases the one passed in; a caller must not use or release it afterwards.
void put(PyObject* dict, const char* name, PyObject* value) {
  Ref v = Ref::steal(value);
  if (PyDict_SetItemString(dict, name, v.get()) < 0) throw ErrorAlreadySet{};
}

// Always makes a tuple, even of one value, which is why single-number fields go through to_python
// directly. Each value is widened to uint64_t first, so a uint8_t becomes a number like the
// others.
template <class... T>
PyObject* ints(T... values) {
  return to_python(std::make_tuple(static_cast<uint64_t>(values)...));
}

template <size_t N>
PyObject* raw(const std::array<uint8_t, N>& a) {
  return bytes_object(a.data(), N);
}

// Turns a frame into a dictionary in the shapes control_encode accepts, so the result can be
// encoded again. Fields the frame lacks are left out instead of being set to None.
PyObject* control_decode(Bytes bytes) {
  auto decoded = ControlFrame::decode(std::span<const uint8_t>(bytes.data, bytes.size));
  // Bytes that do not decode give None, not an exception, so a caller can tell a refused frame
  // from a bad argument.
  if (!decoded) return Py_NewRef(Py_None);
  const ControlFrame& f = *decoded;
  Ref d = Ref::steal(made(PyDict_New()));
  if (f.acked_below) put(d.get(), "acked_below", to_python(uint64_t{*f.acked_below}));
  if (f.nak) put(d.get(), "nak", ints(f.nak->block, f.nak->missing));
  if (f.path_summary) put(d.get(), "path_summary", raw(*f.path_summary));
  if (f.sender_clock) put(d.get(), "sender_clock", ints(f.sender_clock->micros, f.sender_clock->second));
  if (f.sender_status) put(d.get(), "sender_status", raw(*f.sender_status));
  if (f.route_marks) {
    const auto& m = *f.route_marks;
    put(d.get(), "route_marks", ints(m.ttl, m.ecn, m.hops, m.congestion_marked, m.ecn_marked));
  }
  if (f.rtt_shape) put(d.get(), "rtt_shape", raw(*f.rtt_shape));
  if (f.frame_counts) put(d.get(), "frame_counts", ints(f.frame_counts->sent, f.frame_counts->accepted));
  if (f.path_mtu) put(d.get(), "path_mtu", to_python(uint64_t{*f.path_mtu}));
  // An empty list is not reported: encoding {"probe": []} sets nothing that would bring the key
  // back here. The same holds for "pair".
  if (!f.probes.empty()) {
    Ref list = Ref::steal(made(PyList_New(0)));
    for (const auto& p : f.probes) {
      Ref t = Ref::steal(ints(p.train, p.index, p.send_time));
      if (PyList_Append(list.get(), t.get()) < 0) throw ErrorAlreadySet{};
    }
    // release() gives up the list's reference because put takes it over; passing get() would
    // release the list twice.
    put(d.get(), "probe", list.release());
  }
  if (!f.pairs.empty()) {
    Ref list = Ref::steal(made(PyList_New(0)));
    for (const auto& p : f.pairs) {
      Ref b = Ref::steal(raw(p));
      if (PyList_Append(list.get(), b.get()) < 0) throw ErrorAlreadySet{};
    }
    put(d.get(), "pair", list.release());
  }
  if (f.bandwidth) put(d.get(), "bandwidth", ints(f.bandwidth->available_kbps, f.bandwidth->capacity_kbps));
  if (f.receive_rate) put(d.get(), "receive_rate", to_python(uint64_t{*f.receive_rate}));
  if (f.periodicity) {
    const auto& p = *f.periodicity;
    put(d.get(), "periodicity", ints(p.period, p.next_spike, p.strength));
  }
  if (f.challenge) put(d.get(), "challenge", ints(f.challenge->session_tag, f.challenge->nonce));
  if (f.challenge_answer) {
    put(d.get(), "challenge_answer", ints(f.challenge_answer->session_tag, f.challenge_answer->nonce));
  }
  if (f.session_tag) put(d.get(), "session_tag", to_python(uint64_t{*f.session_tag}));
  return d.release();
}

// ================================================================ a link end's demultiplexer

struct ProbeEnd {
  // Declared before the sockets made from it, so it is destroyed after them. It is null only in a
  // default-built or moved-from object, not after close.
  std::unique_ptr<link::DemuxEnd> end;
  std::optional<link::DemuxSocket> block;
  std::optional<link::DemuxSocket> sliding;
  link::SocketAddress local;

  ProbeEnd() = default;
  ProbeEnd(ProbeEnd&&) noexcept = default;
  ~ProbeEnd() { close(); }

  // The reader's join waits up to one pass: the interpreter is released.
  void close() {
    if (!end) return;
    // The end is stopped but kept, so drain, take_switches and counters still work after close.
    // The destructor calls stop again after an explicit close.
    link::DemuxEnd* e = end.get();
    without_interpreter([e] { e->stop(); });
  }
  // Dereferences the optionals without a test, which holds because make_end fills both before a
  // ProbeEnd reaches Python. Any other name raises a ValueError.
  link::DemuxSocket& socket(Text queue) {
    if (queue.utf8 == "block") return *block;
    if (queue.utf8 == "sliding") return *sliding;
    throw value_error("a queue is \"block\" or \"sliding\"");
  }
};

struct DemuxEndClass : Class<DemuxEndClass, ProbeEnd, Kind::Exclusive> {
  static constexpr std::string_view kName = "DemuxEnd";
  static ClassRecord record;
};

// Binds the socket, notes its address, starts the demultiplexer on it and takes one socket for
// each queue. Each failure raises before the ProbeEnd is returned.
ProbeEnd make_end(Text role, AddressArg local, AddressArg peer) {
  link::DemuxConfig config;
  if (role.utf8 == "sender") {
    // For "receiver" nothing is assigned, so that role rests on DemuxConfig's default. Changing
    // the default would change what "receiver" means here.
    config.role = link::DemuxRole::Sender;
  } else if (role.utf8 != "receiver") {
    throw value_error("a role is \"sender\" or \"receiver\"");
  }
  if (!local.address) throw value_error("the end needs a local address");
  // May be empty: the peer is optional, and without one the two sockets below are left
  // unconnected.
  config.peer = peer.address;
  auto bound = link::bind_link_socket(local.address->host(), local.address->port);
  if (!bound) raise_io(bound.error());
  // Read after the bind, because a request for port 0 lets the system choose the port, and before
  // the socket is moved into the demultiplexer below.
  auto at = bound.value().local_address();
  if (!at.ok()) raise_io(IoFailure::os(at.error));
  auto started = link::DemuxEnd::start(std::make_shared<platform::UdpSocket>(std::move(bound.value())), config);
  if (!started) raise_io(started.error());
  ProbeEnd p;
  p.local = at.value;
  p.end = std::move(started.value());
  p.block = p.end->socket(link::DemuxQueue::Block, true);
  p.sliding = p.end->socket(link::DemuxQueue::Sliding, true);
  if (peer.address) {
    (void)p.block->connect(*peer.address);
    (void)p.sliding->connect(*peer.address);
  }
  return p;
}

HostPort local_addr(ProbeEnd& p) { return host_port(p.local); }

// Pops until the queue is empty, so a datagram is returned by one drain and is gone for the next.
// The data is copied out before each entry is dropped.
std::vector<std::tuple<ByteString, HostPort>> drain(ProbeEnd& p, Text queue) {
  link::DatagramQueue& q = p.end->queue(queue.utf8 == "block" ? link::DemuxQueue::Block : link::DemuxQueue::Sliding);
  (void)p.socket(queue);  // refuses a name that is neither
  std::vector<std::tuple<ByteString, HostPort>> out;
  while (auto d = q.pop()) out.emplace_back(bytes_of(d->bytes.data(), d->bytes.size()), host_port(d->from));
  return out;
}

std::vector<std::tuple<uint64_t, uint64_t, HostPort>> take_switches(ProbeEnd& p) {
  std::vector<std::tuple<uint64_t, uint64_t, HostPort>> out;
  for (const link::CodeSwitchAnnouncement& a : p.end->take_switches())
    out.emplace_back(a.point, uint64_t{a.code}, host_port(a.from));
  return out;
}

// Returns the count the socket reports, or raises its error. The queue name selects which of the
// two sockets sends, and a wrong name raises before anything is sent.
uint64_t send(ProbeEnd& p, Text queue, Bytes data) {
  auto sent = p.socket(queue).send(std::span<const uint8_t>(data.data, data.size));
  if (!sent) raise_io(sent.error());
  return sent.value();
}

// Reads each counter on its own with relaxed ordering while the reader may be running. The values
// are therefore not one consistent snapshot, and two of them may be a moment apart.
PyObject* counters(ProbeEnd& p) {
  const link::DemuxShared& s = p.end->shared();
  Ref d = Ref::steal(made(PyDict_New()));
  auto put_u64 = [&](const char* name, uint64_t v) { put(d.get(), name, to_python(v)); };
  put_u64("send_failures", s.send_failures.load(std::memory_order_relaxed));
  put_u64("beacon_source", s.beacon_source.load(std::memory_order_relaxed));
  put_u64("beacon_sink", s.beacon_sink.load(std::memory_order_relaxed));
  // One figure for both queues: 3 dropped from the block queue and 2 from the sliding one read as
  // 5.
  put_u64("dropped", s.block->dropped() + s.sliding->dropped());
  put_u64("beacons_sent", s.beacons_sent.load(std::memory_order_relaxed));
  put_u64("sources", s.sources.load(std::memory_order_relaxed));
  put_u64("data_sent", p.end->data_sent());
  return d.release();
}

bool end_alive(ProbeEnd& p) { return p.end->alive(); }

void close_end(ProbeEnd& p) { p.close(); }

// ================================================================ the network-events watcher

struct ProbeWatcher {
  // Optional so that an empty ProbeWatcher can be built before the watcher is started into it.
  // close leaves it set, which keeps the getters below usable on a closed object, as they
  // dereference it without a test.
  std::optional<link::NetEventsWatcher> watcher;
  ProbeWatcher() = default;
  ProbeWatcher(ProbeWatcher&&) noexcept = default;
  ~ProbeWatcher() { close(); }
  // The join waits up to one receive time-out: the interpreter is released.
  void close() {
    if (!watcher) return;
    link::NetEventsWatcher* w = &*watcher;
    without_interpreter([w] { w->stop(); });
  }
};

struct NetEventsClass : Class<NetEventsClass, ProbeWatcher, Kind::Exclusive> {
  static constexpr std::string_view kName = "NetEvents";
  static ClassRecord record;
};

ProbeWatcher make_watcher() {
  ProbeWatcher w;
  w.watcher.emplace(link::NetEventsWatcher::start(std::nullopt));
  return w;
}

// This getter and the next three read what the watcher's thread publishes, one relaxed load each,
// so values read one after the other may belong to different events.
uint64_t watcher_events(ProbeWatcher& w) { return w.watcher->events()->events.load(std::memory_order_relaxed); }
bool watcher_seen(ProbeWatcher& w) { return w.watcher->events()->seen.load(std::memory_order_relaxed) != 0; }
uint64_t watcher_mtu(ProbeWatcher& w) { return w.watcher->events()->mtu.load(std::memory_order_relaxed); }
uint64_t watcher_last_event(ProbeWatcher& w) {
  return w.watcher->events()->last_event_ns.load(std::memory_order_relaxed);
}
bool watcher_running(ProbeWatcher& w) { return w.watcher->running(); }
void close_watcher(ProbeWatcher& w) { w.close(); }

}  // namespace

// The signature text must match make_end's parameters in order. close alone asks for an exclusive
// borrow here; the other methods keep method<>'s default.
ClassRecord DemuxEndClass::record = DemuxEndClass::declare({
    .constructor = constructor<DemuxEndClass,
                               "DemuxEnd(role, local, peer=None)\n--\n\n"
                               "A link end's socket and reader thread: \"sender\" takes beacons from\n"
                               "`peer`; \"receiver\" counts and beacons data datagrams and takes\n"
                               "code-switch frames.",
                               &make_end>(),
    .methods = {
        method<DemuxEndClass, "drain($self, queue)\n--\n\nEvery datagram queued: [(bytes, (host, port))].", &drain>(),
        method<DemuxEndClass, "take_switches($self)\n--\n\n[(point, code, (host, port))], the latest of each source.",
               &take_switches>(),
        method<DemuxEndClass, "send($self, queue, data)\n--\n\nOne datagram to the peer.", &send>(),
        method<DemuxEndClass, "counters($self)\n--\n\nThe end's counters.", &counters>(),
        method<DemuxEndClass, "close($self)\n--\n\nStops and joins the reader.", &close_end, Borrow::Exclusive>(),
    },
    .attributes = {getter<DemuxEndClass, "local_addr", &local_addr>("(host, port) of the bound socket."),
                   getter<DemuxEndClass, "alive", &end_alive>("True while the reader runs.")},
});

// The attributes are live reads, taken anew at each access. close is the one method, and it asks
// for an exclusive borrow.
ClassRecord NetEventsClass::record = NetEventsClass::declare({
    .constructor = constructor<NetEventsClass, "NetEvents()\n--\n\nA network-events watcher.", &make_watcher>(),
    .methods = {
        method<NetEventsClass, "close($self)\n--\n\nStops and joins the thread.", &close_watcher, Borrow::Exclusive>(),
    },
    .attributes = {getter<NetEventsClass, "events", &watcher_events>("Routing messages received."),
                   getter<NetEventsClass, "seen", &watcher_seen>("True once any arrived."),
                   getter<NetEventsClass, "mtu", &watcher_mtu>("The interface's MTU, 0 when unknown."),
                   getter<NetEventsClass, "last_event", &watcher_last_event>("Nanoseconds from start to the last."),
                   getter<NetEventsClass, "running", &watcher_running>("True while the thread runs.")},
});

namespace {

// These entries give just a signature, without the "--" separator and help text used for the
// classes. The default kernel=7 stands only in this text, as gf_mul_acc itself declares none. The
// null entry must stay last.
PyMethodDef functions[] = {
    function<"gf_mul(a, b)", &gf_mul>(),
    function<"gf_inv(a)", &gf_inv>(),
    function<"gf_mul_acc(dst, src, c, kernel=7)", &gf_mul_acc>(),
    function<"rs_valid(k, r)", &rs_valid>(),
    function<"rs_encode(k, r, data)", &rs_encode>(),
    function<"rs_reconstruct(k, r, slots)", &rs_reconstruct>(),
    function<"varint(v)", &varint>(),
    function<"control_encode(d)", &control_encode>(),
    function<"control_decode(b)", &control_decode>(),
    {nullptr, nullptr, 0, nullptr},
};

// Adds the free functions and then the two classes; a new class needs its record added here to be
// visible from Python.
void add_link_wire(PyObject* module) {
  add_probe_functions(module, functions);
  add_class(module, DemuxEndClass::record);
  add_class(module, NetEventsClass::record);
}

// Hands add_link_wire over by address; nothing else in this file refers to it.
const ProbePart link_wire_part{&add_link_wire};

}  // namespace
}  // namespace qz::py
