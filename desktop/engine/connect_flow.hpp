#pragma once
// The connect flow: everything between a press of "connect" and the connect run. It takes a
// ticket, stops an earlier run, picks the location (the selected one or the automatic choice),
// installs the service when a person asked for a TUN connection, settles the DNS servers and
// drops the custom rules the engine databases cannot serve, then hands one ConnectRequest on.
//
// The flow hands the request to the connect run by a plain call; the automatic choice, the
// service installation and the DNS and geodata checks are reached through the env's facilities.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "core/routing/rules.hpp"
#include "desktop/engine/engine_choice.hpp"
#include "desktop/engine/ping_round.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/lib.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control

namespace engine {
struct RunEnv;
}  // namespace engine

namespace state {
struct AppState;
}  // namespace state

namespace engine {

using FlowResult = std::expected<void, command_error::CommandError>;

// The automatic choice; fails with no_nodes, or internal "profile lock".
class LocationChoice {
 public:
  virtual ~LocationChoice() = default;
  virtual runtime::Task<std::expected<measurements::AutoChoice, command_error::CommandError>> choose(
      std::shared_ptr<state::AppState> state) = 0;
};

// The service manager's answers, the elevated installer and the pause between the checks that
// a freshly installed service runs. The queries and the installer block: the flow runs them on
// the blocking pool.
class ServiceSetup {
 public:
  virtual ~ServiceSetup() = default;
  virtual bool installed() = 0;
  virtual bool running() = 0;
  // Where the service executable may be started elevated from.
  virtual service_client::InstallPlaces install_places() = 0;
  // The elevated install of the executable (Windows form); returns once the installer exits.
  virtual std::expected<void, command_error::CommandError> install_elevated(std::string exe_path) = 0;
  virtual runtime::Task<void> pause(std::chrono::milliseconds delay) = 0;
};

// What settling a request's rules and DNS servers asks of the world.
class RequestChecks {
 public:
  virtual ~RequestChecks() = default;
  // The index of the geodata codes the engine can use from the cores folder; blocking; none when
  // there is none.
  virtual std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                           settings::EngineKind kind) = 0;
  // One check of a direct DNS server.
  virtual runtime::Task<net::TimedQuery> dns_query(dns::DnsServer server) = 0;
};
// The program's: the index `geodata` builds, a straight query with 2.5 s (DNS over HTTPS on
// `blocking`, the runtime's pool). `door`: tests send the query to their loopback servers; the
// program passes none.
std::shared_ptr<RequestChecks> program_request_checks(std::shared_ptr<const platform::Clock> clock,
                                                      boost::asio::any_io_executor blocking,
                                                      std::shared_ptr<const state::GeodataSource> geodata,
                                                      net::DnsEnv door = {});

// What the flow asks of the world. Every member is always set but the runtime.
struct ConnectFlowEnv {
  // The blocking pool for the installer and the geodata index; none: a thread of their own.
  runtime::Runtime* runtime = nullptr;
  const lib::AppHandleCell* handles = nullptr;
  std::shared_ptr<LocationChoice> choice;
  std::shared_ptr<ServiceSetup> service;
  std::shared_ptr<const engine::Elevation> elevation;
  std::shared_ptr<RequestChecks> checks;
  // The world of the connect run the request is handed to.
  std::shared_ptr<const engine::RunEnv> run;
};

// The checks that a freshly installed service runs, and the pause after each that finds it not.
inline constexpr int kServiceRunChecks = 20;
inline constexpr std::chrono::milliseconds kServiceRunCheckGap{250};

// The single way to bring a connection up or move it. Success: the connect run succeeded, or the
// flow was superseded or disconnected meanwhile. `interactive` (the connect command, the tray)
// alone allows the service installation and its elevation prompt.
// Only one flow at a time installs the service, under `install_lock`.
runtime::Task<FlowResult> start_connection(std::shared_ptr<state::AppState> state, bool interactive,
                                           const ConnectFlowEnv& env, runtime::AsyncLock& install_lock);

// "service" with {"installed","running"}; nothing before the handle exists, failures ignored.
void emit_service_status(bool installed, bool running, const lib::AppHandleCell& cell);

// The remote and the direct server the engine uses.
using EngineDns = dns_fallback::EngineDns;
using dns_fallback::effective_dns_servers;

// The servers of the settings; with autoSwitch on, the replacements still in force and, when the
// direct server is silent, the first answering direct preset (logged, "dns-switched").
runtime::Task<EngineDns> prepare_engine_dns(std::shared_ptr<state::AppState> state, settings::Settings settings,
                                            std::shared_ptr<RequestChecks> checks, const lib::AppHandleCell& cell);

struct EngineRules {
  settings::Settings settings;
  std::optional<options::FragmentRule> fragment;
};

// Removes from customProxy, customDirect and the fragment domains the rules naming a geodata
// category `index` lacks; a fragment rule left without domains goes. The removed texts, in order.
std::vector<std::string> drop_rules_missing_geo(EngineRules& rules, const rules::GeodataIndex& index);

// The same against the index of the engines folder for the settings' engine, logged; nothing
// removed when there is no index.
runtime::Task<EngineRules> drop_rules_missing_geodata(std::shared_ptr<state::AppState> state, EngineRules rules,
                                                      std::shared_ptr<RequestChecks> checks, runtime::Runtime* runtime);

// The program's automatic choice: choose_location_automatically over a ping round in `pings`
// (without one, over the current table), its candidates verified by downloads (`downloads`)
// through a temporary engine; without a download world no probe runs.
std::shared_ptr<LocationChoice> program_location_choice(const lib::AppHandleCell& cell,
                                                        std::optional<net::ExitProbeEnv> downloads = std::nullopt,
                                                        engine::PingWorldSource pings = {});
// The program's service setup: the service calls and the installer registered with the handle
// in `cell`, looked up at each call; without them the service counts as installed and running
// (nothing to install) and an installation fails.
std::shared_ptr<ServiceSetup> program_service_setup(const lib::AppHandleCell& cell);

// The program's engine control, the one the commands, the tray and the window go through:
// connecting runs the flow with `env`, disconnecting and the idle kill switch are engine's
// stop_connection and apply_strict_kill_switch, all over the state `find_state` gives (none before
// set-up: connecting fails with internal, the others do nothing). It holds the service-install lock.
std::shared_ptr<engine_control::Control> engine_control(std::function<std::shared_ptr<state::AppState>()> find_state,
                                                        ConnectFlowEnv env);

}  // namespace engine
