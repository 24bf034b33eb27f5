#pragma once
// The record of the "connection" event: what the connection is doing, which location it uses,
// how the set-up goes and how healthy the tunnel is. Engine control writes it; the interface
// receives it whole, the tray reads it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"

namespace json {
class Writer;
}

namespace connection_status {

enum class ConnectionState : std::uint8_t { disconnected, connecting, connected, disconnecting, error };
enum class ConnectStage : std::uint8_t { subscription, pinging, verifying, dns, starting, checking };

inline constexpr std::string_view kConnectionStateNames[] = {"disconnected", "connecting", "connected", "disconnecting",
                                                             "error"};
inline constexpr std::string_view kConnectStageNames[] = {"subscription", "pinging",  "verifying",
                                                          "dns",          "starting", "checking"};
constexpr std::span<const std::string_view> names_of(ConnectionState) { return kConnectionStateNames; }
constexpr std::span<const std::string_view> names_of(ConnectStage) { return kConnectStageNames; }

// The address the outside world sees.
struct ExitAddress {
  std::string ip;
  std::optional<std::string> countryCode;
  bool operator==(const ExitAddress&) const = default;
};

// Members in the order of the JSON form. The default record is the one of a fresh start and of
// a poisoned status lock.
struct ConnectionStatus {
  ConnectionState status = ConnectionState::disconnected;
  std::optional<std::string> nodeId;
  settings::ConnectionMode mode = settings::ConnectionMode::system_proxy;
  bool auto_ = false;                   // "auto": the location was chosen automatically
  std::optional<std::uint64_t> since;   // Unix milliseconds when the connection came up
  std::optional<command_error::CommandError> error;
  std::optional<std::uint32_t> delayMs;  // latency of the last good probe through the tunnel
  bool probeFailed = false;
  std::optional<ExitAddress> exit;
  std::optional<std::string> via;  // the member server carrying the traffic of a multi-server location
  bool recovering = false;
  std::optional<command_error::Hint> hint;  // the supervisor's note on the current trouble
  std::optional<ConnectStage> stage;
  std::uint32_t attempt = 0;
  std::uint32_t attempts = 0;
  bool killSwitch = false;
  bool operator==(const ConnectionStatus&) const = default;
};

// The compact JSON object with every key; absent members as null, except `hint` inside `error`,
// which is left out when absent.
void serialize_connection_status(json::Writer& out, const ConnectionStatus& status);
std::string serialize_connection_status(const ConnectionStatus& status);
// "tun" for tun, "system_proxy" for any other value.
void serialize_connection_mode(json::Writer& out, settings::ConnectionMode mode);

}  // namespace connection_status
