#pragma once
// Address-change notifications from the kernel: the stand-in for the unicast address-change
// callback. A route netlink socket subscribed to the IPv4 and IPv6 address groups reports every
// address added to or removed from an interface.
#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>

namespace platform {

// Called on the watcher's thread with the index of the interface whose address changed.
using AddressChanged = std::function<void(std::uint32_t interface_index)>;

// Starts a thread that calls `changed` for each address message until the process ends. The
// error is the socket's when the subscription cannot be made; nothing is started then.
std::expected<void, std::error_code> watch_address_changes(AddressChanged changed);

}  // namespace platform
