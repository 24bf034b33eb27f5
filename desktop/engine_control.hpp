#pragma once
// What the settings commands need of the engine control. The connection lifecycle implements it;
// tests pass a recording fake.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "desktop/command_error.hpp"

namespace engine {

class Control {
 public:
  virtual ~Control() = default;
  // The connect flow: cancels a run in progress, picks the location, starts the engine and
  // publishes "connection" events. `from_command` is true for the command "connect" and false
  // for the restart after a settings change.
  virtual boost::asio::awaitable<std::expected<void, commands::CommandError>> start_connection(bool from_command) = 0;
  // Turns the service's kill switch on or off from the current settings. The caller holds the
  // engine lock and no engine session runs; failures are logged here, not returned.
  virtual boost::asio::awaitable<void> apply_strict_kill_switch() = 0;
};

// Until the connection lifecycle exists: connecting answers an internal error and the kill switch
// stays as it is.
std::shared_ptr<Control> unavailable_control();

}  // namespace engine
