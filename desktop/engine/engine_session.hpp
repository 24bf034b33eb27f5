#pragma once
// The running engine's session record: what a start built, what the tear-down needs and what the
// probes, the DNS switch and the supervisor read. The engine slot of the engine lock holds it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/model/options.hpp"
#include "core/model/proxy_marker.hpp"
#include "desktop/engine/core_process.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"

namespace state {
struct AppState;
}

namespace engine {

using model::ProxyMarker;
using model::ProxySnapshot;

struct EngineSession {
  // The request the session was started from, its previous failure code cleared.
  engine_types::ConnectRequest request;
  std::shared_ptr<state::AppState> state;
  // The local endpoint: SOCKS and HTTP ports with the inbound and probe accounts.
  engine_types::LocalPorts ports;
  settings::ConnectionMode mode = settings::ConnectionMode::tun;
  options::RoutingMode routing_mode{};
  // <run folder>/sysproxy.owner
  std::filesystem::path marker_path;
  // The marker this session wrote when it took the system proxy over; none until then.
  std::optional<ProxyMarker> system_proxy;
  // The engine's own process and that of a local sing-box TUN front; filled by the starts.
  std::optional<CoreProcess> core;
  std::optional<CoreProcess> tun_front;
  // The service runs this session's tunnel (its end sends the service a stop).
  bool service_tunnel = false;
  // The controller of the engine or front, when it has one.
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> controller_secret;
  // The engine that runs the proxy; xray unless a start says otherwise.
  engine_types::EngineKind kind = engine_types::EngineKind::xray;
  // The connect generation the session belongs to (engine_generation at its creation).
  std::uint64_t generation = 0;
  // Monotonic milliseconds of the creation; the session's age counts from it.
  std::int64_t started_monotonic_ms = 0;
};

// A fresh session of the request (copied, previous failure cleared) with the ports; the mode and
// routing mode from the request's settings; no processes and no system-proxy record yet.
EngineSession new_engine_session(std::shared_ptr<state::AppState> state, const engine_types::ConnectRequest& request,
                                 const engine_types::LocalPorts& ports);

}  // namespace engine
