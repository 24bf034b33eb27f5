#pragma once
// Where the engines the program starts get their local TCP ports.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace net {

// `count` distinct ports for engine listeners on 127.0.0.1, or the system's text. The program's
// (engine::reserve_local_ports) answers ports the system reports free at the moment of the
// call, which another program may take before the engine binds them; tests hand out ports they
// hold for their engines.
using PortReservation = std::function<std::expected<std::vector<std::uint16_t>, std::string>(std::size_t count)>;

}  // namespace net
