#pragma once
// What the commands, the snapshot, the start-up task and the catalogue's pings call outside the
// command layer: the machine's probes (elevation, a timed DNS query, the process figures) and the
// catalogue's rounds (the pings and the subscription refresh). The program registers one of each
// with the application handle; tests register recording ones.
#include <cstdint>
#include <expected>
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

// What the snapshot and the utility commands measure on this machine.
class MachineProbes {
 public:
  virtual ~MachineProbes() = default;
  // The process runs with administrator rights.
  virtual bool elevated() = 0;
  // The token is a limited administrator token or cannot be read.
  virtual bool token_is_limited() = 0;
  // One timed query against the server, sent from this machine: milliseconds, or the failure
  // (bad_response, ...).
  virtual boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer server) = 0;
  // Blocking: the process and connection figures.
  virtual StatsSample engine_process_stats() = 0;
};

// The catalogue's rounds the commands and the start-up task start.
class CatalogueRounds {
 public:
  virtual ~CatalogueRounds() = default;
  // Pings the locations of the list (none: the whole active list) and answers the whole current
  // table.
  virtual boost::asio::awaitable<LatencyMap> ping_locations(std::shared_ptr<lib::AppHandle> app,
                                                            std::optional<std::vector<std::string>> ids) = 0;
  // The subscription refresh: `link` none refreshes the active subscription's own link; with
  // `ping_after` it pings after a success.
  virtual boost::asio::awaitable<std::expected<void, command_error::CommandError>> run_subscription_refresh(
      std::shared_ptr<lib::AppHandle> app, std::optional<std::string> link, bool ping_after) = 0;
};

// The program's probes: elevation as the platform records it for `machine`, the token check over
// the platform's registry, the timed query under `dns_env`, and the figures of `job`, one sampler
// for the program's run (each call measures against the one before), over the state of the
// handle in `handles` (which lives as long as the program).
class ProgramMachineProbes final : public MachineProbes {
 public:
  ProgramMachineProbes(platform::MachineOptions machine, net::TimedQueryEnv dns_env, std::shared_ptr<StatsJob> job,
                       const lib::AppHandleCell& handles);

  bool elevated() override;
  bool token_is_limited() override;
  boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer server) override;
  StatsSample engine_process_stats() override;

 private:
  platform::MachineOptions machine_;
  net::TimedQueryEnv dns_env_;
  std::shared_ptr<StatsJob> job_;
  const lib::AppHandleCell& handles_;
};

// The probes and the rounds of the context's handle; none before they were registered.
std::shared_ptr<MachineProbes> machine_probes(const state::Context& ctx);
std::shared_ptr<CatalogueRounds> catalogue_rounds(const state::Context& ctx);

}  // namespace measurements
