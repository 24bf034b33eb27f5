#pragma once
// A free local TCP port for an engine's listener.
#include <cstdint>
#include <expected>

#include "desktop/model/command_error.hpp"

namespace net {

// A port the system reports free on 127.0.0.1 at the moment of the call; never 0. Two calls may
// answer the same port, and another program may take it before the caller binds it. Fails with
// "io" and the system's text when no socket can be bound.
std::expected<std::uint16_t, command_error::CommandError> free_local_port();

}  // namespace net
