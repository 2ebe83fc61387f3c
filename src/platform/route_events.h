// The system's routing events and its network interfaces: a netlink route
// socket that hears links, addresses and routes come and go, the first
// running interface, and an interface's MTU. Linux implementation (the
// routing socket of the system the link was designed for is netlink here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace qz::platform {

// A NETLINK_ROUTE socket bound to the link, IPv4 and IPv6 address and IPv4
// and IPv6 route groups; its descriptor, close-on-exec.
SysAnswer<int> open_route_events() noexcept;

// SO_RCVTIMEO on any socket.
int set_receive_timeout(int fd, uint64_t timeout_ns) noexcept;

// Receives one datagram of routing messages into `buf` and answers how many
// messages it held (0 for an empty read); the error number on failure
// (EAGAIN when the receive time-out passed).
SysAnswer<uint32_t> receive_route_messages(int fd, uint8_t* buf, size_t cap) noexcept;

void close_descriptor(int fd) noexcept;

// The name of the first interface that is up and running and not the
// loopback, whose name `acceptable` takes; nothing when there is none or the
// list cannot be read.
std::optional<std::string> first_running_interface(bool (*acceptable)(const char* name) noexcept);

// The MTU of the named interface (SIOCGIFMTU); nothing when the name is
// empty or 16 bytes or longer, or the question fails.
std::optional<uint32_t> interface_mtu(const std::string& name) noexcept;

}  // namespace qz::platform
