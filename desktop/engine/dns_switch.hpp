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

// What the switch asks of the network, and its reconnect.
class DnsSwitchChecks {
 public:
  virtual ~DnsSwitchChecks() = default;
  // The tunnel probe through the engine's local SOCKS inbound.
  virtual boost::asio::awaitable<bool> probe_tunnel(net::LocalProxy proxy, std::string url) = 0;
  // Whether the network outside the tunnel answers.
  virtual boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) = 0;
  // A straight query, 2.5 s.
  virtual boost::asio::awaitable<net::TimedQuery> direct_query(dns::DnsServer server) = 0;
  // A query through the engine, 5 s.
  virtual boost::asio::awaitable<net::TimedQuery> tunnel_query(dns::DnsServer server, net::LocalProxy proxy) = 0;
  virtual boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect(
      std::shared_ptr<state::AppState> state) = 0;
};
// The program's: net::proxied_probe (warm, 8 s), engine::connectivity_race, net::time_dns_query,
// net::time_dns_query_tunnel, and engine::reconnect_current through `run`; the blocking requests
// on `blocking`, the runtime's pool.
std::shared_ptr<DnsSwitchChecks> program_dns_switch_checks(std::shared_ptr<const RunEnv> run,
                                                           std::shared_ptr<const platform::Clock> clock,
                                                           std::shared_ptr<net::ClockOffsets> offsets,
                                                           boost::asio::any_io_executor blocking);

// Everything the switch reaches outside the state.
struct DnsSwitchEnv {
  std::shared_ptr<DnsSwitchChecks> checks;  // always set
  std::string probe_url{options::kDefaultPingUrl};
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
