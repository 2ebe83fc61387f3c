/*
 * Wraps UDP sockets and name lookup around one address type, so callers never handle native socket
 * structures. Addresses pass through to_native on the way to the kernel and through from_native on
 * the way back. A UdpSocket owns one descriptor: open and duplicate create it, a move hands it
 * over, and close gives it up. Data leaves as single datagrams, as a batch, or as one buffer the
 * kernel cuts up; a send without a target relies on an earlier connect.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace qz::platform {

namespace {

// Any family but kIpv4 is written as IPv6. The answer is the length of the structure filled in,
// which the socket calls take instead of the size of the whole storage.
socklen_t to_native(const SocketAddress& a, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof(out));
  if (a.family == SocketAddress::kIpv4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.ip.data(), 16);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  return sizeof(sockaddr_in6);
}

// A family that is neither IPv4 nor IPv6 gives a SocketAddress left as constructed.
SocketAddress from_native(const sockaddr_storage& in) noexcept {
  SocketAddress a;
  if (in.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    a.family = SocketAddress::kIpv4;
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
  } else if (in.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    a.family = SocketAddress::kIpv6;
    a.port = ntohs(s->sin6_port);
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.flowinfo = ntohl(s->sin6_flowinfo);
    a.scope_id = s->sin6_scope_id;
  }
  return a;
}

// Repeats the call while a signal interrupts it. The call must answer 0 on success and otherwise
// leave its reason in errno.
template <class F>
int retry(F&& call) noexcept {
  for (;;) {
    if (call() == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string SocketAddress::host() const {
  // Zeroed, so an address of neither family gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (family == kIpv4) {
    ::inet_ntop(AF_INET, ip.data(), text, sizeof(text));
  } else if (family == kIpv6) {
    ::inet_ntop(AF_INET6, ip.data(), text, sizeof(text));
  }
  return text;
}

// Appended in order: GCC 12 at -O3 warns falsely (-Wrestrict) about the
// insert at the front that `"[" + host()` makes.
std::string SocketAddress::display() const {
  const bool v6 = family == kIpv6;
  std::string out = v6 ? "[" : "";
  out += host();
  out += v6 ? "]:" : ":";
  out += std::to_string(port);
  return out;
}

// Xors in one value and multiplies, in the manner of FNV-1a, so the order of the fields counts.
// The whole ip array is mixed in, even for IPv4, so two addresses hash alike only if the bytes
// past the first four agree as well.
size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(a.family);
  mix(a.port);
  for (uint8_t b : a.ip) mix(b);
  mix(a.flowinfo);
  mix(a.scope_id);
  return static_cast<size_t>(h);
}

Resolved resolve_udp(const std::string& host, uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves the cause in errno. The resolver's other codes are not errno values,
    // so they all become EINVAL and the text tells them apart.
    out.error = rc == EAI_SYSTEM ? errno : EINVAL;
    out.text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    sockaddr_storage s{};
    std::memcpy(&s, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof(s)));
    out.addresses.push_back(from_native(s));
  }
  ::freeaddrinfo(found);
  return out;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // The held descriptor is closed before the new one is taken, and the source is set to -1 so that
  // only one object closes it. Without the self check, a self-move would close the socket it is
  // meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close does nothing and cannot hit a reused number.
  fd_ = -1;
}

SysAnswer<UdpSocket> UdpSocket::open(uint8_t family) noexcept {
  const int domain = family == SocketAddress::kIpv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysAnswer<UdpSocket>::failed(errno);
  return SysAnswer<UdpSocket>{UdpSocket(fd), 0};
}

int UdpSocket::bind(const SocketAddress& a) noexcept {
  sockaddr_storage s;
  const socklen_t len = to_native(a, s);
  return ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0 ? 0 : errno;
}

int UdpSocket::connect(const SocketAddress& a) noexcept {
  sockaddr_storage s;
  const socklen_t len = to_native(a, s);
  return retry([&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&s), len); });
}

int UdpSocket::set_nonblocking(bool on) noexcept {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return errno;
  // Changes one bit and keeps the other status flags as read.
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd_, F_SETFL, want) == 0 ? 0 : errno;
}

int UdpSocket::set_receive_buffer(int bytes) noexcept {
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : errno;
}

SysAnswer<SocketAddress> UdpSocket::local_address() const noexcept {
  sockaddr_storage s{};
  socklen_t len = sizeof(s);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) return SysAnswer<SocketAddress>::failed(errno);
  return SysAnswer<SocketAddress>{from_native(s), 0};
}

SysAnswer<UdpSocket> UdpSocket::duplicate() const noexcept {
  // The copy gets a number of 3 or above, clear of the standard streams. Both descriptors share
  // one open socket, so set_nonblocking on either changes both.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return SysAnswer<UdpSocket>::failed(errno);
  return SysAnswer<UdpSocket>{UdpSocket(fd), 0};
}

// A datagram longer than cap is cut to cap bytes and the rest is lost, with no sign of it in the
// answer. A length of 0 is an empty datagram, not an end of input.
SysAnswer<UdpSocket::Received> UdpSocket::receive_from(uint8_t* buf, size_t cap) noexcept {
  sockaddr_storage s{};
  socklen_t len = sizeof(s);
  const ssize_t n = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&s), &len);
  if (n < 0) return SysAnswer<Received>::failed(errno);
  return SysAnswer<Received>{Received{static_cast<size_t>(n), from_native(s)}, 0};
}

SysAnswer<size_t> UdpSocket::send_to(const uint8_t* data, size_t n, const SocketAddress& to) noexcept {
  if (n >= kMaxDatagramSend) return SysAnswer<size_t>::failed(EMSGSIZE);
  sockaddr_storage s;
  const socklen_t len = to_native(to, s);
  const ssize_t sent = ::sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&s), len);
  if (sent < 0) return SysAnswer<size_t>::failed(errno);
  return SysAnswer<size_t>{static_cast<size_t>(sent), 0};
}

SysAnswer<size_t> UdpSocket::send(const uint8_t* data, size_t n) noexcept {
  if (n >= kMaxDatagramSend) return SysAnswer<size_t>::failed(EMSGSIZE);
  const ssize_t sent = ::send(fd_, data, n, 0);
  if (sent < 0) return SysAnswer<size_t>::failed(errno);
  return SysAnswer<size_t>{static_cast<size_t>(sent), 0};
}

// Sends at most 64 datagrams per call and answers how many went out, so the caller goes on from
// that index. An oversized datagram ends the batch before it: with one at index 10, the first 10
// are offered, and a next call starting there fails with EMSGSIZE.
SysAnswer<size_t> UdpSocket::send_many(const std::span<const uint8_t>* datagrams, size_t count,
                                       const SocketAddress* to) noexcept {
  constexpr size_t kBatch = 64;
  count = std::min(count, kBatch);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage dest{};
  socklen_t dest_len = 0;
  if (to != nullptr) dest_len = to_native(*to, dest);
  for (size_t i = 0; i < count; ++i) {
    if (datagrams[i].size() >= kMaxDatagramSend) {
      if (i == 0) return SysAnswer<size_t>::failed(EMSGSIZE);
      count = i;
      break;
    }
    // iovec has no const form; sending only reads the bytes.
    iov[i] = iovec{const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (to != nullptr) {
      msgs[i].msg_hdr.msg_name = &dest;
      msgs[i].msg_hdr.msg_namelen = dest_len;
    }
  }
  const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
  if (sent < 0) return SysAnswer<size_t>::failed(errno);
  return SysAnswer<size_t>{static_cast<size_t>(sent), 0};
}

// The kernel splits the buffer into datagrams of segment bytes, the last one possibly shorter:
// 3000 bytes with a segment of 1200 leave as 1200, 1200 and 600. The answer counts bytes, not
// datagrams.
SysAnswer<size_t> UdpSocket::send_segmented(const uint8_t* data, size_t n, uint16_t segment,
                                            const SocketAddress* to) noexcept {
  iovec iov{const_cast<uint8_t*>(data), n};
  msghdr msg{};
  sockaddr_storage dest{};
  if (to != nullptr) {
    msg.msg_name = &dest;
    msg.msg_namelen = to_native(*to, dest);
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Aligned because CMSG_FIRSTHDR reads the buffer as a cmsghdr. CMSG_SPACE counts the trailing
  // padding, while CMSG_LEN below does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  const ssize_t sent = ::sendmsg(fd_, &msg, 0);
  if (sent < 0) return SysAnswer<size_t>::failed(errno);
  return SysAnswer<size_t>{static_cast<size_t>(sent), 0};
}

int UdpSocket::wait_readable(uint64_t timeout_ns) noexcept {
  pollfd p{fd_, POLLIN, 0};
  timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
  const int rc = ::ppoll(&p, 1, &ts, nullptr);
  // Also reached when poll reports an error on the socket; the next receive then tells which.
  if (rc > 0) return 1;
  // A signal can end the wait early, so 0 does not prove that the whole time-out has passed.
  if (rc == 0 || errno == EINTR) return 0;
  return -errno;
}

}  // namespace qz::platform
