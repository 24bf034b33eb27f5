#pragma once
// The health-check run behind run_diagnostics and the support report: each check measured in
// turn and turned into its entry. What the run measures comes through HealthSources, so the
// order and the skipping can be followed without a network or an engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/routing/dns.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/measurements/diagnostics.hpp"
#include "desktop/measurements/tcp_tuning.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings_records.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

class HealthSources {
 public:
  virtual ~HealthSources() = default;
  // None when the state of TCP auto-tuning is not known.
  virtual boost::asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>> tcp_autotuning() = 0;
  // None when no engine runs.
  virtual boost::asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() = 0;
  virtual std::vector<std::string> missing_core_files(settings::EngineKind engine) = 0;
  virtual boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer server) = 0;
  // Local minus server time in milliseconds; `access` lets the last source go through the tunnel.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> clock_offset(
      const std::optional<engine::ProxyAccess>& access) = 0;
  // The active subscription's figures; `has_url` is the run's to fill.
  virtual diagnostics::SubscriptionFacts subscription() = 0;
  // The active subscription's location of that id: its name and whether it carries a panel.
  struct Location {
    std::string name;
    bool panel = false;
  };
  virtual std::optional<Location> location(const std::string& id) = 0;
  virtual std::uint64_t now_ms() = 0;
  virtual bool elevated() = 0;
  virtual bool service_running() = 0;
  // The process names of the conflicting clients running, the listed processes left out.
  virtual boost::asio::awaitable<std::vector<std::string>> conflicting_clients(std::vector<std::uint32_t> ignored) = 0;
  virtual std::optional<std::string> system_proxy_server() = 0;
  // Through the engine's inbound: milliseconds to the answer head, none when the probe failed.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> traffic_probe(const engine::ProxyAccess& access) = 0;
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> tunnel_leak() = 0;
};

// In run order: cores, direct_dns, clock, subscription, admin, conflicts, [tcp_tuning],
// connection, mode, adapter, traffic, leak. No step ends the run; each failure is its entry.
boost::asio::awaitable<std::vector<diagnostics::DiagnosticCheck>> run_health_checks(
    HealthSources& sources, settings::Settings settings, connection_status::ConnectionStatus status);

// The entry of TCP auto-tuning; none when its state is not known (the entry is left out).
std::optional<diagnostics::DiagnosticCheck> tcp_tuning_check(std::optional<tcp_tuning::TcpAutotuning> state);

// The program's sources over the state and services of `context`, asked at every measurement (the
// program registers them before its state exists). Their own connections (the clock's requests,
// the traffic probe, the leak lookups) dial through `net`: as they are in the program, to a
// test's loopback servers in the bridge. The direct DNS query is the machine probes'.
std::shared_ptr<HealthSources> program_health_sources(std::function<state::Context()> context, net::DnsEnv net);

// The sources registered with the context's handle (the program registers its own); none before.
std::shared_ptr<HealthSources> health_sources(const state::Context& ctx);

// The checks as a compact JSON array, an empty one before the sources are registered; never an
// error of its own.
runtime::Task<invoke::Answer> run_diagnostics(state::Context ctx);

}  // namespace commands
