#pragma once
// What the settings commands need of the engine control. The connection lifecycle implements it;
// tests pass a recording fake.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "desktop/model/command_error.hpp"

namespace engine_control {

// The desktop notices about the connection; each has its own switch in the settings.
enum class ConnectionEvent : std::uint8_t {
  connected,
  restored,
  disconnected,
  no_tunnel_traffic,
  downloads_stall,
  engine_stopped,
};

class Control {
 public:
  virtual ~Control() = default;
  // The connect flow: cancels a run in progress, picks the location, starts the engine and
  // publishes "connection" events. `from_command` is true for the command "connect" and false
  // for the restart after a settings change.
  virtual boost::asio::awaitable<std::expected<void, command_error::CommandError>> start_connection(
      bool from_command) = 0;
  // Turns the service's kill switch on or off from the current settings. The caller holds the
  // engine lock and no engine session runs; failures are logged here, not returned.
  virtual boost::asio::awaitable<void> apply_strict_kill_switch() = 0;
  // The disconnect sequence; also callable when nothing is connected. Failures are logged there.
  virtual boost::asio::awaitable<void> stop_connection() = 0;
  // The desktop notice of `event` for the location named `location` (empty when it names none),
  // unless its switch is off or notices are held back.
  virtual void notify_connection_event(ConnectionEvent event, std::string location) = 0;
  // Reconnects the current location by a fresh connect run under the engine lock: true when it
  // was restarted, false when no engine runs, or the run's error.
  virtual boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect_current() = 0;
};

// Until the connection lifecycle exists: connecting and reconnecting answer an internal error, the
// kill switch stays as it is, stopping finds nothing to stop and no notice is shown.
std::shared_ptr<Control> unavailable_control();

}  // namespace engine_control
