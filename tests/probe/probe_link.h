// What the probe files of the link share: (host, port) addresses both ways,
// and an IoFailure raised as OSError with its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "binding/convert.h"
#include "binding/errors.h"
#include "platform/udp.h"
#include "shared/services/io_failure.h"

namespace qz::py {

// A (host, port) tuple naming an address, or None.
struct AddressArg {
  std::optional<platform::SocketAddress> address;
};

template <>
struct Arg<AddressArg> {
  static AddressArg convert(PyObject* o) {
    if (o == Py_None) return {};
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) throw type_error("an address is a (host, port) tuple");
    const std::string host(to_text(PyTuple_GET_ITEM(o, 0)).utf8);
    const auto port = static_cast<uint16_t>(to_unsigned_at_most(PyTuple_GET_ITEM(o, 1), 65535));
    platform::Resolved r = platform::resolve_udp(host, port);
    if (r.addresses.empty()) throw value_error(host + ":" + std::to_string(port) + " named no address");
    return AddressArg{r.addresses.front()};
  }
  // A default written as a tuple, such as ("127.0.0.1", 0), or None.
  static AddressArg from_default(std::string_view text) {
    const size_t open = text.find('"');
    const size_t close = text.find('"', open + 1);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    const std::string host(text.substr(open + 1, close - open - 1));
    const size_t comma = text.find(',', close);
    const uint16_t port = comma == std::string_view::npos ? 0 : static_cast<uint16_t>(std::stoul(std::string(text.substr(comma + 1))));
    platform::Resolved r = platform::resolve_udp(host, port);
    if (r.addresses.empty()) return {};
    return AddressArg{r.addresses.front()};
  }
};

using HostPort = std::tuple<std::string, uint64_t>;

inline HostPort host_port(const platform::SocketAddress& a) { return {a.host(), a.port}; }

[[noreturn]] inline void raise_io(const IoFailure& f) { throw os_error(f.display()); }

// Seconds from Python as nanoseconds, saturating.
inline uint64_t nanoseconds_of(double seconds) {
  const Duration d = latency_from_seconds(seconds);
  constexpr uint64_t kNs = 1'000'000'000;
  return d.seconds > UINT64_MAX / kNs ? UINT64_MAX : d.seconds * kNs + d.nanoseconds;
}

}  // namespace qz::py
