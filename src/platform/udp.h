// UDP sockets and their addresses: the system calls of the link's sockets,
// one small function each. Every call is repeated while a signal interrupts
// it (except the receives, whose callers poll), every descriptor is opened
// close-on-exec, and every failure comes back as the error number. Linux
// implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace qz::platform {

// An IPv4 or IPv6 address with its port. Two addresses are equal when their
// family, address and port are, and for IPv6 also their flow information
// and scope.
struct SocketAddress {
  static constexpr uint8_t kNone = 0, kIpv4 = 4, kIpv6 = 6;
  uint8_t family = kNone;
  uint16_t port = 0;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;

  bool operator==(const SocketAddress&) const = default;
  bool is_ip() const noexcept { return family == kIpv4 || family == kIpv6; }
  // The address alone: "127.0.0.1", "::1".
  std::string host() const;
  // With the port: "127.0.0.1:5000", "[::1]:5000".
  std::string display() const;
};

struct SocketAddressHash {
  size_t operator()(const SocketAddress& a) const noexcept;
};

// What the resolver gave for a host and port, in its order; `error` is set
// (and `text` holds its description) when it failed.
struct Resolved {
  std::vector<SocketAddress> addresses;
  int error = 0;
  std::string text;
};
Resolved resolve_udp(const std::string& host, uint16_t port);

inline constexpr size_t kMaxDatagramSend = size_t{1} << 31;

// An open UDP socket; closes its descriptor when dropped.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  // A new socket of the address's family.
  static SysAnswer<UdpSocket> open(uint8_t family) noexcept;

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void close() noexcept;

  int bind(const SocketAddress& a) noexcept;
  // Repeated while interrupted.
  int connect(const SocketAddress& a) noexcept;
  int set_nonblocking(bool on) noexcept;
  // SO_RCVBUF; the system may grant less.
  int set_receive_buffer(int bytes) noexcept;
  SysAnswer<SocketAddress> local_address() const noexcept;
  // A new descriptor for the same socket (F_DUPFD_CLOEXEC, 3 or above).
  SysAnswer<UdpSocket> duplicate() const noexcept;

  struct Received {
    size_t length = 0;  // at most the buffer's size: a longer datagram is cut
    SocketAddress from;
  };
  SysAnswer<Received> receive_from(uint8_t* buf, size_t cap) noexcept;
  SysAnswer<size_t> send_to(const uint8_t* data, size_t n, const SocketAddress& to) noexcept;
  // On a connected socket.
  SysAnswer<size_t> send(const uint8_t* data, size_t n) noexcept;
  // Several datagrams in one call (sendmmsg), to `to` or, when it is null,
  // to the connected peer: how many left (at least one), or the error of
  // the first that could not.
  SysAnswer<size_t> send_many(const std::span<const uint8_t>* datagrams, size_t count,
                              const SocketAddress* to) noexcept;
  // One buffer that the system cuts into datagrams of `segment` bytes (the
  // last may be shorter), in one call (UDP generic segmentation offload),
  // to `to` or the connected peer. EINVAL or EIO where the system cannot.
  SysAnswer<size_t> send_segmented(const uint8_t* data, size_t n, uint16_t segment,
                                   const SocketAddress* to) noexcept;
  // Waits up to `timeout_ns` for a datagram to read: 1 readable, 0 the time
  // passed (or a signal came), else the error number negated.
  int wait_readable(uint64_t timeout_ns) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace qz::platform
