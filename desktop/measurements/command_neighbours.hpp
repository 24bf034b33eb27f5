#pragma once
// What the commands, the snapshot and the catalogue's pings call outside the command layer:
// elevation, a timed DNS query, the ping round, the process figures and the subscription refresh.
// The program registers one with the application handle; tests register recording ones.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/routing/dns.hpp"
#include "desktop/measurements/process_stats.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/state/command_context.hpp"
#include "platform/base/machine_options.hpp"

namespace measurements {

// Location id to its latest delay in milliseconds; none when its last ping failed.
using LatencyMap = std::map<std::string, std::optional<std::uint32_t>>;

// Each empty member says what happens without it.
struct CommandNeighbours {
  // The process runs with administrator rights. Empty: false.
  std::function<bool()> elevated;
  // The token is a limited administrator token or cannot be read. Empty: false.
  std::function<bool()> token_is_limited;
  // One timed query against the server, sent from this machine: milliseconds, or the failure's
  // text ("bad_response", ...). Empty: the failure "not available".
  std::function<boost::asio::awaitable<std::expected<std::uint32_t, std::string>>(dns::DnsServer)> time_dns_query;
  // Pings the locations of the list (none: the whole active list) and answers the whole current
  // table. Empty: the current table, nothing pinged.
  std::function<boost::asio::awaitable<LatencyMap>(std::shared_ptr<lib::AppHandle>,
                                                   std::optional<std::vector<std::string>> ids)>
      ping_locations;
  // Blocking: the process and connection figures; the program's runs engine_process_stats.
  // Empty: figures_without_sampler.
  std::function<StatsSample()> engine_process_stats;
  // The subscription refresh: `link` none refreshes the active subscription's own link; with
  // `ping_after` it pings after a success. Empty: nothing is refreshed.
  std::function<boost::asio::awaitable<std::expected<void, command_error::CommandError>>(
      std::shared_ptr<lib::AppHandle>, std::optional<std::string> link, bool ping_after)>
      run_subscription_refresh;
};

// The program's: elevation as the platform records it for `machine`, the token check over the
// platform's registry and the timed query under `dns_env`; the other members wait for their
// subsystems.
std::shared_ptr<CommandNeighbours> program_command_neighbours(const platform::MachineOptions& machine,
                                                              net::TimedQueryEnv dns_env);

// The neighbours of the context's handle; none before they were registered.
std::shared_ptr<CommandNeighbours> command_neighbours(const state::Context& ctx);

}  // namespace measurements
