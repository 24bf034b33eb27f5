#pragma once
// The live DNS switch: when the engine's log shows one DNS side failing, checks that the tunnel
// works and that the server really is silent, then puts the best untried preset of that side in
// its place and reconnects. A server that still answers is kept.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/http.hpp"

namespace state {
struct AppState;
struct DnsSwitchRequest;
}  // namespace state

namespace engine {

inline constexpr std::int64_t kDnsSwitchGapMs = 60'000;
inline constexpr std::chrono::milliseconds kDnsSwitchProbeTimeout{8000};
inline constexpr std::chrono::milliseconds kDnsSwitchDirectTimeout{2500};
inline constexpr std::chrono::milliseconds kDnsSwitchTunnelTimeout{5000};
// From this many failing names the remote server is switched without asking it through the tunnel.
inline constexpr std::size_t kDnsSwitchManyNames = 4;

// Everything the switch reaches outside the state; an empty member is the program's own.
struct DnsSwitchEnv {
  std::shared_ptr<const RunEnv> run;  // the connect run of the reconnect
  std::string probe_url{options::kDefaultPingUrl};
  // The tunnel probe through the engine's local SOCKS inbound; empty: net::proxied_probe, warm, 8 s.
  std::function<boost::asio::awaitable<bool>(net::LocalProxy, std::string url)> probe_tunnel;
  // Whether the network outside the tunnel answers; empty: engine::connectivity_race.
  std::function<boost::asio::awaitable<bool>(ConnectRequest)> outside_network;
  // A straight query, 2.5 s; empty: net::time_dns_query.
  std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer)> direct_query;
  // A query through the engine, 5 s; empty: net::time_dns_query_tunnel.
  std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer, net::LocalProxy)> tunnel_query;
  // Empty: engine::reconnect_current with `run`.
  std::function<boost::asio::awaitable<std::expected<bool, commands::CommandError>>()> reconnect;
};

// The replacement for `failing` of one side (0 remote, 1 direct): the side's fallback presets in
// table order, without the failing server and the tried ones, those on another host first, then
// those of the same kind. None when every row is used up.
std::optional<dns::DnsServer> pick_dns_replacement(std::uint8_t side, const dns::DnsServer& failing,
                                                   const std::vector<dns::DnsServer>& tried);

// The task body; it ends after its one decision.
boost::asio::awaitable<void> switch_dns_server(std::shared_ptr<state::AppState> state, DnsSwitchEnv env,
                                               state::DnsSwitchRequest request);

// What AppState::dns_switch_handler holds: each request a task of its own on `executor`.
std::function<void(const state::DnsSwitchRequest&)> dns_switch_handler(std::weak_ptr<state::AppState> state,
                                                                        std::shared_ptr<const DnsSwitchEnv> env,
                                                                        boost::asio::any_io_executor executor);

}  // namespace engine
