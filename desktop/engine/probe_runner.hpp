#pragma once
// Measurements through a short-lived engine of their own, so the user's connection is never
// touched: every test node gets its own SOCKS entrance on a reserved loopback port, the probes go
// through those entrances, and the engine is killed at the end of the run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/guarded.hpp"
#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/port_wait.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/model/settings_records.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/net/port_reservation.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "platform/system/spawn.hpp"

namespace state {
struct AppState;
}

namespace engine {

using TempEnginePids = guarded::Guarded<std::vector<std::uint32_t>>;

// Ports for one run: one per entrance. The program's reservation: the system's free ports, all held
// open until the last is bound, then all closed before the engine starts. The error is the
// system's text.
using PortReservation = net::PortReservation;
std::expected<std::vector<std::uint16_t>, std::string> reserve_local_ports(std::size_t count);

// What a run needs of the world. The wait world gives the clock, the 100 ms pause and the
// listener tables; tests drive all three.
struct TempEngineEnv {
  std::shared_ptr<engine::KillJob> kill_job;
  std::shared_ptr<TempEnginePids> pids;
  engine::WaitEnvPtr wait;
  PortReservation reserve = reserve_local_ports;
};
// The program's: the state's kill job, list and port reservation, the real clock and tables.
TempEngineEnv program_temp_engine_env(const state::AppState& state);

// A running temporary engine. Dropping it kills the engine and takes its id out of the list.
class TempXray {
 public:
  TempXray(platform::Child child, std::shared_ptr<TempEnginePids> pids, std::vector<std::uint16_t> ports,
           std::uint16_t ready_port);
  ~TempXray();
  TempXray(TempXray&& other) noexcept;
  TempXray& operator=(TempXray&& other) noexcept;
  TempXray(const TempXray&) = delete;
  TempXray& operator=(const TempXray&) = delete;

  std::uint32_t pid() const { return pid_; }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::uint16_t ready_port() const { return ready_port_; }
  // Kills the engine, waits for its end and takes its id out; its outcome is not looked at.
  void stop();

 private:
  friend boost::asio::awaitable<std::expected<TempXray, measurements::ProbeFailure>> run_temp_xray(
      TempEngineEnv, json::Value, std::filesystem::path, std::vector<std::uint16_t>);
  std::optional<platform::Child> child_;
  std::shared_ptr<TempEnginePids> pids_;
  std::uint32_t pid_ = 0;
  std::vector<std::uint16_t> ports_;
  std::uint16_t ready_port_ = 0;
};

// A copy of the list of the temporary engines' ids; empty when the list is poisoned.
std::vector<std::uint32_t> temp_engine_pids(const std::shared_ptr<TempEnginePids>& pids);
std::vector<std::uint32_t> temp_engine_pids(const state::AppState& state);

// Starts xray from `cores` with `config` on its standard input and waits up to 10 s for it to
// listen on every port of `ports` (the last one decides readiness).
boost::asio::awaitable<std::expected<TempXray, measurements::ProbeFailure>> run_temp_xray(
    TempEngineEnv env, json::Value config, std::filesystem::path cores, std::vector<std::uint16_t> ports);

// The release of a location proxy's engine.
void stop_temp_engine(TempXray engine);

// Folds the ping results of test nodes into one delay per location: the smallest delay of its
// probes, none only when every probe failed. A location is published once its last probe is in.
class PingAccumulator {
 public:
  using OnResult = std::function<void(const std::string& id, std::optional<std::uint32_t> delay)>;
  // One outstanding probe per test node.
  PingAccumulator(const std::vector<Node>& test_nodes, OnResult on_result);
  // `outstanding` probes of each id (ids may repeat; their counts add up).
  PingAccumulator(const std::vector<std::pair<std::string, std::size_t>>& outstanding, OnResult on_result);
  void add(const std::string& id, std::optional<std::uint32_t> delay);
  const std::map<std::string, std::optional<std::uint32_t>>& results() const { return results_; }
  // Locations still waiting for a probe.
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::optional<std::uint32_t> best;
    std::size_t outstanding = 0;
  };
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::optional<std::uint32_t>> results_;
  OnResult on_result_;
};

// What a probe run sends its requests through besides the engine.
struct ProbeRunWorld {
  TempEngineEnv engine;
  std::filesystem::path cores;
  dns::DnsServer direct_dns;
  options::PinMap pins;
};

// Pings every test node through its own entrance, at most 12 at a time, into `into`. A probe that
// fails is a result; a probe task that ends abnormally ends the collection.
boost::asio::awaitable<std::expected<void, measurements::ProbeFailure>> ping_via_tester(ProbeRunWorld world,
                                                                                        std::vector<Node> test_nodes,
                                                                                        settings::PingSettings ping,
                                                                                        net::ProbeEnv probes,
                                                                                        PingAccumulator& into);

// Downloads the probe file through every test node's entrance at once; a location is ok when any
// of its test nodes' downloads is.
boost::asio::awaitable<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
    ProbeRunWorld world, std::vector<Node> test_nodes, std::chrono::milliseconds budget, net::ExitProbeEnv downloads);

// A one-location proxy on a temporary engine: the engine, its entrance and its account.
struct TempProxy {
  TempXray engine;
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
};

// At most two attempts; a failed reservation or start ends at once, an engine error or a time-out
// tries once more. The error is the text of the last failure.
boost::asio::awaitable<std::expected<TempProxy, std::string>> start_temp_proxy(TempEngineEnv env,
                                                                               std::filesystem::path cores, Node node,
                                                                               dns::DnsServer direct_dns,
                                                                               options::PinMap pins);

}  // namespace engine
