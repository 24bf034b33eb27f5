#include "desktop/net/free_port.hpp"

#include "desktop/net/net_sockets.hpp"

namespace net {

std::expected<std::uint16_t, command_error::CommandError> free_local_port() {
  auto listener = net::bind_local_listener("127.0.0.1", 0);
  if (!listener)
    return std::unexpected(command_error::error_with_message(command_error::Code::io, listener.error().message()));
  // The listener closes when it goes out of scope, before the caller binds the port.
  auto port = net::local_port(*listener);
  if (!port) return std::unexpected(command_error::error_with_message(command_error::Code::io, port.error().message()));
  return *port;
}

}  // namespace net
