/*
 * Watches for IPv4 and IPv6 address changes on a netlink socket. watch_address_changes creates and
 * binds the socket on the caller's thread, so a failure there can be returned, then hands the
 * socket and the callback to a detached thread, where read_messages loops until a receive fails
 * for good or returns nothing.
 */
#include "platform/system/address_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void read_messages(int fd, const AddressChanged& changed) {
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      // An overrun only means lost messages; one notice for them is enough.
      if (errno == ENOBUFS) {
        // No interface has index 0, so it tells the callback that the changed interface is not
        // known.
        changed(0);
        continue;
      }
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) return;
    auto remaining = static_cast<unsigned>(got);
    // One receive can hold several messages; NLMSG_NEXT also lowers remaining, which ends the
    // loop.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type != RTM_NEWADDR && header->nlmsg_type != RTM_DELADDR) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      changed(message->ifa_index);
    }
  }
}

}  // namespace

std::expected<void, std::error_code> watch_address_changes(AddressChanged changed) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Read before close, which may overwrite errno.
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  // Lives as long as the process, like the registration it stands for.
  std::thread([fd, changed = std::move(changed)] {
    read_messages(fd, changed);
    ::close(fd);
  }).detach();
  return {};
}

}  // namespace platform
