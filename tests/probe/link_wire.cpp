// The probe module's reach into the link's wire engines: GF(2^8) and the
// block coder, varints and control frames.

#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/to_python.h"
#include "probe_parts.h"
#include "shared/link/block_coder.h"
#include "shared/link/control_frame.h"
#include "shared/link/gf256.h"

namespace qz::py {
namespace {

using link::BlockCoder;
using link::ControlFrame;

ByteString bytes_of(const uint8_t* data, size_t n) {
  return ByteString{std::string(reinterpret_cast<const char*>(data), n)};
}

std::span<const uint8_t> view(const ByteString& b) {
  return {reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size()};
}

// ================================================================ GF(2^8) and the coder

uint64_t gf_mul(uint8_t a, uint8_t b) { return link::gf256_mul(a, b); }

uint64_t gf_inv(uint8_t a) {
  if (a == 0) throw value_error("0 has no inverse");
  return link::gf256_inv(a);
}

ByteString gf_mul_acc(ByteString dst, ByteString src, uint8_t c, uint8_t kernel) {
  auto* d = reinterpret_cast<uint8_t*>(dst.bytes.data());
  link::gf256_mul_acc(kernel, d, reinterpret_cast<const uint8_t*>(src.bytes.data()),
                      std::min(dst.bytes.size(), src.bytes.size()), c);
  return dst;
}

bool rs_valid(uint64_t k, uint64_t r) { return BlockCoder::make(k, r).has_value(); }

[[noreturn]] void raise_fec(link::FecError e) { throw value_error(std::string(link::fec_error_name(e))); }

BlockCoder coder_for(uint64_t k, uint64_t r) {
  auto coder = BlockCoder::make(k, r);
  if (!coder) raise_fec(link::FecError::BadParams);
  return std::move(*coder);
}

std::vector<ByteString> rs_encode(uint64_t k, uint64_t r, std::vector<ByteString> data) {
  BlockCoder coder = coder_for(k, r);
  std::vector<std::span<const uint8_t>> in;
  for (const ByteString& d : data) in.push_back(view(d));
  const size_t len = data.empty() ? 0 : data[0].bytes.size();
  std::vector<std::vector<uint8_t>> parity(r, std::vector<uint8_t>(len));
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  auto done = without_interpreter([&] { return coder.encode(in, out); });
  if (!done) raise_fec(done.error());
  std::vector<ByteString> answer;
  for (auto& p : parity) answer.push_back(bytes_of(p.data(), p.size()));
  return answer;
}

std::vector<ByteString> rs_reconstruct(uint64_t k, uint64_t r, PyObject* slots_arg) {
  BlockCoder coder = coder_for(k, r);
  Ref seq = Ref::steal(PySequence_Fast(slots_arg, "slots must be a sequence of bytes or None"));
  if (!seq) throw ErrorAlreadySet{};
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::optional<std::vector<uint8_t>>> slots;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (item == Py_None) {
      slots.emplace_back();
    } else {
      Bytes b = to_item(item);
      slots.emplace_back(std::vector<uint8_t>(b.data, b.data + b.size));
    }
  }
  auto done = without_interpreter([&] { return coder.reconstruct(slots); });
  if (!done) raise_fec(done.error());
  std::vector<ByteString> answer;
  for (size_t i = 0; i < k; ++i) answer.push_back(bytes_of(slots[i]->data(), slots[i]->size()));
  return answer;
}

// ================================================================ varints and control frames

ByteString varint(uint64_t v) {
  std::vector<uint8_t> out;
  link::put_varint(out, v);
  return bytes_of(out.data(), out.size());
}

// The values of one dictionary entry, read as the field's shape asks.
struct FieldValue {
  PyObject* o;
  std::string name;

  [[noreturn]] void refuse(const std::string& want) const { throw value_error(name + " must be " + want); }
  uint64_t integer(uint64_t max = ~uint64_t{0}) const {
    uint64_t v = to_u64(o);
    if (v > max) throw overflow_error(name + " is too large");
    return v;
  }
  std::vector<uint64_t> integers(size_t n) const {
    if (!PyTuple_Check(o) || static_cast<size_t>(PyTuple_GET_SIZE(o)) != n)
      refuse("a tuple of " + std::to_string(n) + " integers");
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(to_u64(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i))));
    return out;
  }
  template <size_t N>
  std::array<uint8_t, N> fixed() const {
    Bytes b = to_item(o);
    if (b.size != N) refuse(std::to_string(N) + " bytes");
    std::array<uint8_t, N> out{};
    std::copy_n(b.data, N, out.begin());
    return out;
  }
  std::vector<PyObject*> list() const {
    if (!PyList_Check(o)) refuse("a list");
    std::vector<PyObject*> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) out.push_back(PyList_GET_ITEM(o, i));
    return out;
  }
};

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
      auto x = v.integers(2);
      (name == "challenge" ? f.challenge : f.challenge_answer) = link::Challenge{static_cast<uint32_t>(x[0]), x[1]};
    } else if (name == "session_tag") {
      f.session_tag = static_cast<uint32_t>(v.integer(u32));
    } else {
      throw value_error("no control field " + name);
    }
  }
  std::vector<uint8_t> out = f.encode();
  return bytes_of(out.data(), out.size());
}

void put(PyObject* dict, const char* name, PyObject* value) {
  Ref v = Ref::steal(value);
  if (PyDict_SetItemString(dict, name, v.get()) < 0) throw ErrorAlreadySet{};
}

template <class... T>
PyObject* ints(T... values) {
  return to_python(std::make_tuple(static_cast<uint64_t>(values)...));
}

template <size_t N>
PyObject* raw(const std::array<uint8_t, N>& a) {
  return bytes_object(a.data(), N);
}

PyObject* control_decode(Bytes bytes) {
  auto decoded = ControlFrame::decode(std::span<const uint8_t>(bytes.data, bytes.size));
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
  if (!f.probes.empty()) {
    Ref list = Ref::steal(made(PyList_New(0)));
    for (const auto& p : f.probes) {
      Ref t = Ref::steal(ints(p.train, p.index, p.send_time));
      if (PyList_Append(list.get(), t.get()) < 0) throw ErrorAlreadySet{};
    }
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

void add_link_wire(PyObject* module) { add_probe_functions(module, functions); }

const ProbePart link_wire_part{&add_link_wire};

}  // namespace
}  // namespace qz::py
