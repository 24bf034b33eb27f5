/*
 * Each method hands back the field that holds its answer, whatever arguments it gets, so a test
 * sets fields before the run and reads the notes after it. The coroutine methods read their field
 * and write their note when awaited, and finish without waiting on anything.
 */
#pragma once
// Health-check sources that answer what the test set and note what the run asked of them.
#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/health_run.hpp"

namespace fakes {

// What each source answers, and what the run asked of them.
struct ScriptedHealthSources final : commands::HealthSources {
  std::optional<tcp_tuning::TcpAutotuning> tuning = tcp_tuning::TcpAutotuning::normal;
  // Unset by default, so the run gets no proxy access unless a test supplies one.
  std::optional<engine::ProxyAccess> access;
  std::vector<std::string> missing;
  net::TimedQuery dns = 12u;
  std::optional<std::int64_t> offset = 3000;
  diagnostics::SubscriptionFacts facts{.locations = 3};
  std::optional<Location> found = Location{.name = "Berlin"};
  std::uint64_t now = 1'700'000'000'000;
  bool is_elevated = true;
  bool running = false;
  std::vector<std::string> clients;
  std::optional<std::string> proxy_server;
  std::optional<std::uint32_t> traffic = 182;
  // The default is a present but empty list, which differs from std::nullopt, where there is no
  // list at all.
  std::optional<std::vector<std::string>> leaking = std::vector<std::string>{};

  // Only the DNS, traffic and leak probes add themselves here, in the order they run: awaiting all
  // three in turn gives "dns", "traffic", "leak".
  std::vector<std::string> asked;
  // Holds the latest clock call's choice; false also means that no call was made.
  bool clock_through_tunnel = false;
  // Replaced, not extended, by each conflicting_clients call.
  std::vector<std::uint32_t> ignored;

  boost::asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>> tcp_autotuning() override { co_return tuning; }
  boost::asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() override { co_return access; }
  std::vector<std::string> missing_core_files(settings::EngineKind) override { return missing; }
  boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer) override {
    asked.push_back("dns");
    co_return dns;
  }
  boost::asio::awaitable<std::optional<std::int64_t>> clock_offset(
      const std::optional<engine::ProxyAccess>& through) override {
    // `through` is a reference read once the coroutine runs, so the caller's optional must live
    // until the await.
    clock_through_tunnel = through.has_value();
    co_return offset;
  }
  diagnostics::SubscriptionFacts subscription() override { return facts; }
  std::optional<Location> location(const std::string&) override { return found; }
  std::uint64_t now_ms() override { return now; }
  bool elevated() override { return is_elevated; }
  bool service_running() override { return running; }
  boost::asio::awaitable<std::vector<std::string>> conflicting_clients(std::vector<std::uint32_t> ids) override {
    ignored = std::move(ids);
    co_return clients;
  }
  std::optional<std::string> system_proxy_server() override { return proxy_server; }
  boost::asio::awaitable<std::optional<std::uint32_t>> traffic_probe(const engine::ProxyAccess&) override {
    asked.push_back("traffic");
    co_return traffic;
  }
  boost::asio::awaitable<std::optional<std::vector<std::string>>> tunnel_leak() override {
    asked.push_back("leak");
    co_return leaking;
  }
};

}  // namespace fakes
