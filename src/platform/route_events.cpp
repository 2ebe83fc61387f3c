/*
 * Opens and reads a netlink socket that reports changes to links, addresses and routes, and
 * answers two one-off questions about network interfaces. A caller opens the socket, may bound its
 * waits with a receive time-out, then reads datagram by datagram, learning how many messages came
 * but not what they said. The functions share no state; the caller holds the descriptor and closes
 * it.
 */
#include "platform/route_events.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz::platform {

SysAnswer<int> open_route_events() noexcept {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SysAnswer<int>::failed(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return SysAnswer<int>::failed(e);
  }
  return SysAnswer<int>{fd, 0};
}

int set_receive_timeout(int fd, uint64_t timeout_ns) noexcept {
  // Division drops what is below a microsecond: 1,500 ns becomes 1 us, and 999 ns becomes 0, which
  // the next step lifts to 1.
  timeval tv{static_cast<time_t>(timeout_ns / 1'000'000'000),
             static_cast<suseconds_t>(timeout_ns % 1'000'000'000 / 1000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "never"
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : errno;
}

SysAnswer<uint32_t> receive_route_messages(int fd, uint8_t* buf, size_t cap) noexcept {
  const ssize_t n = ::recv(fd, buf, cap, 0);
  if (n < 0) return SysAnswer<uint32_t>::failed(errno);
  uint32_t count = 0;
  // Signed, because NLMSG_NEXT subtracts the padded length and can go below zero after an unpadded
  // last message.
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) ++count;
  // A datagram that does not parse as messages still brought news.
  if (count == 0 && n > 0) count = 1;
  return SysAnswer<uint32_t>{count, 0};
}

void close_descriptor(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> first_running_interface(bool (*acceptable)(const char* name) noexcept) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* p = list; p != nullptr && !found; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    const unsigned flags = p->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (!acceptable(p->ifa_name)) continue;
    // Copied, since the name belongs to the list freed below.
    found = std::string(p->ifa_name);
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<uint32_t> interface_mtu(const std::string& name) noexcept {
  // A name shorter than IFNAMSIZ leaves a zero byte after it in the zeroed request, which
  // terminates it.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFMTU, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return static_cast<uint32_t>(req.ifr_mtu);
}

}  // namespace qz::platform
