#pragma once
// The connect flow: everything between a press of "connect" and the connect run. It takes a
// ticket, stops an earlier run, picks the location (the selected one or the automatic choice),
// installs the service when a person asked for a TUN connection, settles the DNS servers and
// drops the custom rules the engine databases cannot serve, then hands one ConnectRequest on.
//
// The automatic choice and the connect run are reached through the env, so the program plugs
// in the real ones and tests script them.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "core/routing/rules.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/lib.hpp"

namespace engine {
class Control;
}

namespace state {

struct AppState;

using FlowResult = std::expected<void, commands::CommandError>;

// The automatic choice; fails with no_nodes, or internal "profile lock".
using ChooseAutomatically =
    std::function<runtime::Task<std::expected<AutoChoice, commands::CommandError>>(std::shared_ptr<AppState>)>;
// The connect run the request is handed to; its answer is the flow's.
using ConnectRun = std::function<runtime::Task<FlowResult>(std::shared_ptr<AppState>, engine::ConnectRequest)>;
using FlowSleep = std::function<runtime::Task<void>(std::chrono::milliseconds)>;

// What the flow asks of the world. Empty members: see each.
struct ConnectFlowEnv {
  // The blocking pool for the installer and the geodata index; none: a thread of their own.
  runtime::Runtime* runtime = nullptr;
  const lib::AppHandleCell* handles = &lib::app_handle();
  // Empty: fails with no_nodes; the program's is choose_location_automatically.
  ChooseAutomatically choose_automatically;
  // Empty: fails with internal.
  ConnectRun connect_run;
  // The service manager's answers; empty: installed and running (nothing to install).
  std::function<bool()> service_installed;
  std::function<bool()> service_running;
  // Empty: platform::running_elevated with the state's machine.
  std::function<bool()> elevated;
  // The Program Files folders (Windows form) the service executable must lie under.
  std::function<std::vector<std::string>()> program_files_roots;
  // The elevated install of the executable (Windows form); blocks until the installer exits.
  std::function<std::expected<void, commands::CommandError>(std::string exe_path)> install_elevated;
  // The pause between the checks that the installed service runs; empty: a timer.
  FlowSleep sleep;
  // Empty: no index, nothing removed.
  commands::GeodataLoader geodata;
  // One check of a direct DNS server; empty: a straight query with 2.5 s.
  DnsQuery dns_query;
};

// The checks that a freshly installed service runs, and the pause after each that finds it not.
inline constexpr int kServiceRunChecks = 20;
inline constexpr std::chrono::milliseconds kServiceRunCheckGap{250};

// The single way to bring a connection up or move it. Success: the connect run succeeded, or the
// flow was superseded or disconnected meanwhile. `interactive` (the connect command, the tray)
// alone allows the service installation and its elevation prompt.
runtime::Task<FlowResult> start_connection(std::shared_ptr<AppState> state, bool interactive, ConnectFlowEnv env);

// "service" with {"installed","running"}; nothing before the handle exists, failures ignored.
void emit_service_status(bool installed, bool running, const lib::AppHandleCell& cell = lib::app_handle());

// The remote and the direct server the engine uses.
struct EngineDns {
  dns::DnsServer remote;
  dns::DnsServer direct;
  bool operator==(const EngineDns&) const = default;
};

// Parsed from the settings; a value that does not parse takes the fixed public fallback.
EngineDns effective_dns_servers(const settings::Settings& settings);

// The servers of the settings; with autoSwitch on, the replacements still in force and, when the
// direct server is silent, the first answering direct preset (logged, "dns-switched").
runtime::Task<EngineDns> prepare_engine_dns(std::shared_ptr<AppState> state, settings::Settings settings,
                                            ConnectFlowEnv env);

struct EngineRules {
  settings::Settings settings;
  std::optional<options::FragmentRule> fragment;
};

// Removes from customProxy, customDirect and the fragment domains the rules naming a geodata
// category `index` lacks; a fragment rule left without domains goes. The removed texts, in order.
std::vector<std::string> drop_rules_missing_geo(EngineRules& rules, const rules::GeodataIndex& index);

// The same against the index of the engines folder for the settings' engine, logged; nothing
// removed when there is no index.
runtime::Task<EngineRules> drop_rules_missing_geodata(std::shared_ptr<AppState> state, EngineRules rules,
                                                      ConnectFlowEnv env);

// The program's env: the service calls and installer registered with the handle (looked up now),
// the straight DNS check, the blocking pool of `runtime`, the automatic choice. The connect run is
// left to the caller.
ConnectFlowEnv program_connect_flow_env(runtime::Runtime* runtime, const lib::AppHandleCell& cell = lib::app_handle());

// An engine control whose start_connection runs the flow over the state `find_state` gives (none
// before set-up: internal) with the env `make_env` makes at each start. The other members do
// nothing: the disconnect control wraps it.
std::shared_ptr<engine::Control> connect_flow_control(std::function<std::shared_ptr<AppState>()> find_state,
                                                      std::function<ConnectFlowEnv()> make_env);

}  // namespace state
