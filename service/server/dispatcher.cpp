/*
 * Answers the requests that reach the service. dispatch_request passes each one to the handler for
 * its type, which checks the fields, acts on the shared service state and returns an answer or a
 * failure that becomes an error response. Both starts finish their checks first and then meet in
 * change_over, which swaps the engines under the engine lock; stop, status, hello and the kill
 * switch take the same lock when they touch the engine. Among these handlers it is the status
 * request that notices an engine which ended by itself and clears up after it.
 */
#include "service/server/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"
#include "core/pipe/repair_fix.hpp"
#include "core/routing/dns.hpp"
#include "service/base/lanvpn.hpp"
#include "service/base/validate.hpp"
#include "service/control/engine.hpp"
#include "service/control/kill_switch.hpp"
#include "service/control/kill_switch_file.hpp"
#include "service/control/repair.hpp"
#include "service/control/wintun.hpp"
#include "service/state/dns_trace.hpp"
#include "service/state/log_ring.hpp"
#include "service/state/wfp_filters.hpp"

namespace svc_server {
namespace {

using namespace std::chrono_literals;
using Failure = validate::Failure;
using Answer = std::expected<json::Value, Failure>;
using Checked = std::expected<void, Failure>;

inline constexpr std::size_t kMaxLanVpns = 8;
inline constexpr std::size_t kMinClashSecretChars = 32;
// A refused name is echoed in the error cut to this many characters, so a long one cannot swell
// the answer.
inline constexpr std::size_t kLanVpnEchoChars = 40;
inline constexpr std::string_view kRulesFolder = "rules";
inline constexpr std::string_view kEngineLogLevel = "warn";
inline constexpr std::string_view kAnyAddress = "0.0.0.0";
inline constexpr std::string_view kLoopback = "127.0.0.1";
// How long on_status waits for an ended engine's last output before it searches the log.
inline constexpr std::chrono::milliseconds kExitOutputGrace{100};
inline constexpr std::chrono::seconds kTcpTuningLimit{15};
// Lower-case texts of sing-box's output that mean the tunnel adapter could not be made.
inline constexpr std::array<std::string_view, 3> kAdapterRefusals = {
    "failed to setup adapter", "timed out waiting for device query", "start tun interface timeout"};

Failure invalid(std::string message) { return Failure{std::move(message), error_codes::Code::invalid_options}; }

json::Value ok() { return protocol::answer_value(protocol::OkAnswer{}); }

// Puts exactly one backslash between the two unless the folder is empty: "C:\cores" and
// "C:\cores\" both give "C:\cores\rules" for "rules".
std::string windows_child(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\') out += '\\';
  out += name;
  return out;
}

// Copies the session number out while the lock is held, so callers can take the engine lock
// afterwards without nesting the two. An unknown connection gives no value.
std::optional<std::uint32_t> session_of(svc_state::ServiceState& state, std::uint64_t connection) {
  auto sessions = state.sessions.lock();
  const auto it = sessions->find(connection);
  return it == sessions->end() ? std::nullopt : std::optional(it->second);
}

bool ipv6_usable(svc_state::ServiceState& state) { return svc_control::ipv6_disabled_components(*state.registry); }

svc_control::ToolRunner tool_runner(svc_state::ServiceState& state) {
  return svc_control::ToolRunner{state.tools, state.clock, state.sleep, state.paths.machine};
}

// What a start knows once its executable is checked and its client executable looked at.
struct StartGround {
  // The result of the integrity check, which change_over moves on into start_engine.
  svc_control::EngineImage image;
  // Empty when the request named no client executable and also when the named one was refused.
  std::optional<std::string> client_exe;
  std::vector<std::string> core_paths;
};

// The steps both starts begin with: the integrity check, then the client executable, whose
// refusal only costs it its way around the tunnel.
std::expected<StartGround, Failure> start_ground(svc_state::ServiceState& state,
                                                 const std::optional<std::string>& client_exe) {
  auto image = svc_control::check_engine_integrity(state.paths.machine.drive_root,
                                                   svc_control::engine_path(state.paths), state.engine_digest);
  if (!image) return std::unexpected(image.error());
  // Without a digest the start still goes ahead, with a warning in the log at each start.
  if (!state.engine_digest) svc_state::log_line(state, svc_control::kNotPinnedWarning);
  StartGround ground{std::move(*image), std::nullopt, {}};
  if (client_exe) {
    ground.client_exe =
        validate::check_client_exe(state.paths.machine.drive_root, *client_exe, state.paths.install_dir);
    if (!ground.client_exe)
      svc_state::log_line(state, "clientExe is outside the install dir, not excluded from the tunnel");
  }
  // Comes after the client check, so that a refused client executable is not among the paths.
  ground.core_paths = svc_state::core_exe_paths(state.paths.cores_dir, ground.client_exe);
  return ground;
}

// What a start hands to its engine: the configuration and, for a TUN front that follows the
// bypassed programs' lookups, the trace that goes with it.
struct Launch {
  json::Value config;
  std::optional<svc_state::DnsTraceSpec> trace;
};

// The old engine goes with its trace and its tunnel permit, and the new one starts with its own,
// in one step under the engine lock: two starts never overlap, every other request waits for
// the change-over to end, and no trace or permit outlives the engine it was made for.
// `prepare` runs once the old trace is stopped, so its names file is no longer written to.
Answer change_over(svc_state::ServiceState& state, std::uint64_t connection, StartGround ground,
                   const std::function<Launch()>& prepare) {
  auto engine = state.engine.lock();
  svc_state::clear_dns_trace(state);
  Launch launch = prepare();
  // The empty reason keeps this stop out of the log.
  stop_running_engine(state, *engine, "");
  // Owner and exit record belong to the old engine. They are cleared before the new start, so that
  // if it fails, a status request does not report the old engine's exit code as the new one's.
  engine->owner.reset();
  engine->exit_recorded = false;
  // Remembered beyond this start: stop and status later pass it on when they drop the tunnel
  // permit.
  engine->client_exe = ground.client_exe;
  // Has to follow the stop: while the old engine runs, its adapter is present, and the cleanup
  // would wait for it in vain and leave it.
  svc_control::remove_phantom_adapter(state);
  Answer started = svc_control::start_engine(state, *engine, connection, launch.config, std::move(ground.image));
  if (!started) {
    // The old engine is already gone at this point, so the permit made for it must go even though
    // no new engine took its place.
    svc_control::drop_tunnel_permit_if_on(state, ground.client_exe);
    return started;
  }
  // Started only behind a running engine; after a failed start the prepared trace is simply
  // dropped.
  if (launch.trace) svc_state::start_dns_trace(state, std::move(*launch.trace));
  return started;
}

// Covers the fields that are refused when wrong; on_start_tun clamps, replaces or drops others
// itself. The optional ones may be missing: no clashApi passes, but one with port 0 or an unfit
// secret fails.
Checked check_tun_fields(const options::TunOptions& o) {
  for (const auto& [field, port] : {std::pair{"socksPort", o.socksPort}, std::pair{"dnsPort", o.dnsPort}})
    if (auto checked = validate::check_port_nonzero(field, port); !checked) return std::unexpected(checked.error());
  if (auto checked = validate::check_local_auth("socksAuth", o.socksAuth); !checked)
    return std::unexpected(checked.error());
  if (o.clashApi && (o.clashApi->port == 0 || !options::is_controller_secret(o.clashApi->secret)))
    return std::unexpected(invalid("clashApi"));
  if (o.gamesPort)
    if (auto checked = validate::check_port_nonzero("gamesPort", *o.gamesPort); !checked)
      return std::unexpected(checked.error());
  return {};
}

// Works on a copy of the request's options. Core paths, interface name, log level and the IPv6
// flag are set by the service whatever the client sent, and nothing touches the running engine
// until change_over, so a refused request leaves it running.
Answer on_start_tun(svc_state::ServiceState& state, std::uint64_t connection, const protocol::StartTun& request) {
  auto ground = start_ground(state, request.clientExe);
  if (!ground) return std::unexpected(ground.error());

  options::TunOptions o = request.options;
  o.corePaths = ground->core_paths;
  if (auto checked = check_tun_fields(o); !checked) return std::unexpected(checked.error());

  o.interfaceName = std::string(validate::kTunnelAlias);
  // An MTU out of range is moved to the nearer limit and not refused.
  o.mtu = std::clamp(o.mtu, validate::kMinMtu, validate::kMaxMtu);
  // This check and the two for addresses below return the list to use, which replaces the one that
  // was sent.
  auto apps = validate::check_apps(o.apps);
  if (!apps) return std::unexpected(apps.error());
  o.apps = std::move(*apps);
  auto bypass = validate::check_bypass_ips(o.bypassIps);
  if (!bypass) return std::unexpected(bypass.error());
  o.bypassIps = std::move(*bypass);
  o.logLevel = std::string(kEngineLogLevel);
  auto cidrs = validate::check_proxy_cidrs(o.proxyCidrs);
  if (!cidrs) return std::unexpected(cidrs.error());
  o.proxyCidrs = std::move(*cidrs);
  // An unreadable direct DNS server is dropped and the start goes on without it; on_start_full
  // refuses the request in that case.
  if (o.directDns && !dns::parse_direct_dns_server(*o.directDns)) o.directDns.reset();
  o.ipv6 = ipv6_usable(state);

  // Capturing `o` by reference works because change_over calls the lambda before it returns. The
  // configuration is built in there, and not earlier, so that the trace is prepared only after the
  // old one has stopped.
  return change_over(state, connection, std::move(*ground), [&] {
    Launch launch;
    launch.trace = svc_state::prepare_dns_trace(state, o);
    launch.config = singbox::build_singbox_tun_config(o);
    return launch;
  });
}

// Must pass before on_start_full goes on, since that dereferences `o.tun` without another look.
Checked check_full_fields(const options::SingboxOptions& o) {
  if (!o.tun) return std::unexpected(invalid("tun: required"));
  for (const auto& [field, port] : {std::pair{"socksPort", o.socksPort}, std::pair{"httpPort", o.httpPort},
                                    std::pair{"probePort", o.probePort}, std::pair{"clashApiPort", o.clashApiPort}})
    if (auto checked = validate::check_port_nonzero(field, port); !checked) return std::unexpected(checked.error());
  // With the limit at 32, a secret of 31 characters is refused and one of 32 passes.
  if (text::char_count(o.clashSecret) < kMinClashSecretChars)
    return std::unexpected(invalid(fmt::format("clashSecret: shorter than {}", kMinClashSecretChars)));
  if (auto checked = validate::check_local_auth("inboundAuth", o.inboundAuth); !checked)
    return std::unexpected(checked.error());
  if (o.fragment) {
    if (!singbox_proxy::check_fragment_rule(*o.fragment)) return std::unexpected(invalid("fragment"));
    if (auto checked = validate::check_rule_value(o.fragment->domains); !checked)
      return std::unexpected(checked.error());
  }
  if (auto checked = validate::check_local_auth("probeAuth", o.probeAuth); !checked)
    return std::unexpected(checked.error());
  for (const auto* rules : {&o.route.customDirect, &o.route.customProxy})
    if (auto checked = validate::check_rule_value(*rules); !checked) return std::unexpected(checked.error());
  // For both DNS servers the failure carries the server text as sent for its message and the
  // parser's error for its code.
  if (auto remote = dns::parse_dns_server(o.remoteDns); !remote)
    return std::unexpected(Failure{o.remoteDns, remote.error()});
  if (auto direct = dns::parse_direct_dns_server(o.directDns); !direct)
    return std::unexpected(Failure{o.directDns, direct.error()});
  return {};
}

// Like on_start_tun it works on a copy and leaves the running engine alone until change_over. The
// difference is that its configuration can fail to build, so it is built beforehand.
Answer on_start_full(svc_state::ServiceState& state, std::uint64_t connection, const protocol::StartFull& request) {
  const std::string rules_dir = windows_child(state.paths.cores_dir, kRulesFolder);
  auto ground = start_ground(state, request.clientExe);
  if (!ground) return std::unexpected(ground.error());

  options::SingboxOptions o = request.options;
  if (auto checked = check_full_fields(o); !checked) return std::unexpected(checked.error());

  if (o.listen != kAnyAddress) o.listen = std::string(kLoopback);
  auto tun = validate::check_tun_part(std::move(*o.tun), ground->core_paths);
  if (!tun) return std::unexpected(tun.error());
  o.tun = std::move(*tun);
  // The rules folder is taken from the service's own paths and overrides what the request holds.
  o.rulesDir = rules_dir;
  o.logLevel = std::string(kEngineLogLevel);
  // Set after the checked TUN part is back in place; set earlier, it would be lost in the
  // assignment.
  o.tun->ipv6 = ipv6_usable(state);

  // Built before the change-over, so a node that yields no configuration costs the client an error
  // and not its running engine.
  auto config = singbox_proxy::build_singbox_proxy_config(request.node, o);
  if (!config) return std::unexpected(Failure{config.error(), error_codes::Code::build_failed});

  // This start has no DNS trace, so the lambda only hands over the finished configuration.
  return change_over(state, connection, std::move(*ground), [&] { return Launch{std::move(*config), std::nullopt}; });
}

// With `adopt` set, the connection takes over an engine that is already running, for example after
// the client reconnects. With no engine the flag has no effect, and the answer is the same in both
// cases.
Answer on_hello(svc_state::ServiceState& state, std::uint64_t connection, const protocol::Hello& request) {
  const std::optional<std::uint32_t> session = session_of(state, connection);
  {
    auto engine = state.engine.lock();
    if (request.adopt && engine->engine) {
      engine->owner = connection;
      // If the session is unknown, the one recorded earlier stays, although the owner has changed.
      if (session) {
        engine->owner_session = *session;
        engine->owner_session_known = true;
      }
    }
  }
  protocol::HelloAnswer answer{.version = std::string(kServiceVersion)};
  for (const std::string_view feature : kFeatures) answer.features.emplace_back(feature);
  return protocol::answer_value(answer);
}

// Succeeds even when nothing was running, so a client may send it at any time. It also forgets the
// recorded exit, after which status reports no exit code.
Answer on_stop(svc_state::ServiceState& state, std::uint64_t, const protocol::Stop&) {
  auto engine = state.engine.lock();
  const bool stopped = stop_running_engine(state, *engine, "stopping sing-box");
  engine->owner.reset();
  engine->exit_recorded = false;
  // The trace and the tunnel permit go in the same step as their engine: let go in between, a
  // start could slip in and lose its own.
  svc_state::clear_dns_trace(state);
  // Skipped when there was no engine to stop: the permit is then left as it is.
  if (stopped) svc_control::drop_tunnel_permit_if_on(state, engine->client_exe);
  return ok();
}

// Whether the engine's output since its start says that the adapter could not be made.
bool adapter_refused_since(svc_state::ServiceState& state, std::uint64_t position_at_start) {
  // One lock for both: a line logged between them would shift the window by one.
  const auto [held, pushed] = svc_state::counted_snapshot_log_ring(state.lines);
  // Example: the ring had counted 100 lines at the start, counts 350 now and holds the newest 200.
  // Then 250 lines are new, but only min(250, 200) = 200 can be searched. A count below the start
  // position gives 0 and not a huge unsigned number.
  const std::uint64_t since = pushed > position_at_start ? pushed - position_at_start : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(since, held.size()));
  std::string joined;
  for (auto it = held.end() - static_cast<std::ptrdiff_t>(take); it != held.end(); ++it) {
    // The line break between entries keeps a phrase from matching across the end of one line and
    // the start of the next.
    if (!joined.empty()) joined += '\n';
    joined += *it;
  }
  // The phrases are stored in lower case, so the output has to be lowered before the search.
  const std::string lower = text::ascii_lower(joined);
  return std::ranges::any_of(kAdapterRefusals,
                             [&](std::string_view refusal) { return lower.find(refusal) != std::string::npos; });
}

// More than a query: the first status after the engine ended takes it down, records its exit code
// and drops its trace and permit. Later ones find no engine and repeat the recorded code until a
// start or a stop clears it.
Answer on_status(svc_state::ServiceState& state, std::uint64_t, const protocol::Status&) {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  bool adapter_refused = false;
  {
    auto engine = state.engine.lock();
    if (engine->engine) {
      const svc_control::EngineExit exit =
          engine->engine->process ? svc_control::poll_engine_exit(*engine->engine->process) : svc_control::EngineExit{};
      if (!exit.exited) {
        running = true;
        pid = engine->engine->pid;
      } else {
        stop_running_engine(state, *engine, "");
        engine->owner.reset();
        engine->exit_recorded = true;
        engine->exit_code = exit.code;
        // Gives the last output lines time to reach the log ring before it is searched. The engine
        // lock stays held, so other requests that need the engine wait these 100 ms too.
        svc_control::service_sleep(state, kExitOutputGrace);
        engine->adapter_refused = adapter_refused_since(state, engine->log_position_at_start);
        svc_state::log_line(state, fmt::format("sing-box exited: {}", exit.code));
        clear_dns_trace(state);
        // Under the engine lock, as the stop does it.
        svc_control::drop_tunnel_permit_if_on(state, engine->client_exe);
      }
    }
    // Outside the branch above on purpose: this also serves the requests that come after the one
    // that noticed the exit.
    if (engine->exit_recorded) exit_code = engine->exit_code;
    adapter_refused = engine->adapter_refused;
  }
  bool enabled = false;
  bool strict = false;
  {
    auto ks = state.kill_switch.lock();
    enabled = ks->enabled;
    // Strict is reported only together with enabled, so a strict flag left in a switched-off kill
    // switch does not show.
    strict = ks->enabled && ks->strict;
  }
  return protocol::answer_value(protocol::StatusAnswer{.adapterRefused = adapter_refused,
                                                       .exitCode = exit_code,
                                                       .killSwitch = enabled,
                                                       .pid = pid,
                                                       .running = running,
                                                       .strict = strict});
}

// The two rings are copied one after the other, so something logged in between may be in only one
// of them.
Answer on_logs(svc_state::ServiceState& state, std::uint64_t, const protocol::Logs&) {
  return protocol::answer_value(protocol::LogsAnswer{.events = svc_state::snapshot_log_ring(state.events),
                                                     .lines = svc_state::snapshot_log_ring(state.lines)});
}

// The kind names as sent, trimmed, each once in the order of first appearance.
std::expected<std::vector<std::string>, Failure> check_lan_vpns(const std::vector<std::string>& entries) {
  // The limit applies to the entries as sent, before duplicates are merged: nine times the same
  // name is refused.
  if (entries.size() > kMaxLanVpns) return std::unexpected(invalid(fmt::format("lanVpns: more than {}", kMaxLanVpns)));
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = text::trim(entry);
    // The trimmed name is checked, but the error quotes the entry as it was sent.
    if (!svc_base::kind_from_name(trimmed))
      return std::unexpected(invalid(fmt::format("lanVpns: {}", text::take_chars(entry, kLanVpnEchoChars))));
    // For two known kinds a and b, the entries "a ", "a" and "b" give a, b.
    if (std::ranges::find(names, trimmed) == names.end()) names.emplace_back(trimmed);
  }
  return names;
}

// Formats a list for the log: [a, b], or ["a", "b"] when quoted, and [] when empty. The size test
// works because `out` holds only the opening bracket before the first item.
std::string bracketed(const std::vector<std::string>& items, bool quoted) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += quoted ? fmt::format("\"{}\"", item) : item;
  }
  return out + "]";
}

// Both lists are checked before anything changes, so a refused one leaves the epoch, the engine
// state and the kill switch as they were. The engine lock and the kill-switch lock are then taken
// one after the other here, not nested.
Answer on_kill_switch(svc_state::ServiceState& state, std::uint64_t connection, const protocol::KillSwitch& request) {
  auto allow_dns = validate::check_allow_dns(request.allowDns);
  if (!allow_dns) return std::unexpected(allow_dns.error());
  auto lan_vpns = check_lan_vpns(request.lanVpns);
  if (!lan_vpns) return std::unexpected(lan_vpns.error());
  // Tells a pending restore of the saved kill switch that a request has taken over.
  state.kill_switch_epoch.fetch_add(1);

  const std::optional<std::uint32_t> session = session_of(state, connection);
  std::optional<std::string> client_exe;
  {
    auto engine = state.engine.lock();
    // No clientExe in the request keeps the remembered one; one that fails the check replaces it
    // with nothing.
    if (request.clientExe)
      engine->client_exe =
          validate::check_client_exe(state.paths.machine.drive_root, *request.clientExe, state.paths.install_dir);
    // Switching off does not change the owner session, and neither does a connection whose session
    // is unknown.
    if (request.enabled && session) {
      engine->owner_session = *session;
      engine->owner_session_known = true;
    }
    // Copied out so that the engine lock can be released before the kill-switch lock is taken.
    client_exe = engine->client_exe;
  }

  if (!request.enabled) {
    {
      auto ks = state.kill_switch.lock();
      svc_control::clear_kill_switch(state, *ks);
    }
    svc_state::log_line(state, "kill switch off");
    return protocol::answer_value(protocol::KillSwitchAnswer{.killSwitch = false});
  }

  svc_state::SavedKillSwitch saved;
  saved.allow_lan = request.allowLan;
  saved.allow_dns = std::move(*allow_dns);
  saved.strict = request.strict;
  saved.client_exe = client_exe;
  // A negative time is raised to 0 first, because cast to unsigned it would turn into a huge tick.
  saved.tick = static_cast<std::uint64_t>(std::max<std::int64_t>(state.clock->since_boot_ms(), 0));
  saved.lan_vpns = std::move(*lan_vpns);
  // A look without waiting; it takes no kill-switch lock, so it comes before ours.
  const svc_control::TunnelAdapter adapter = svc_control::wait_tunnel_adapter(state, false);
  auto ks = state.kill_switch.lock();
  auto applied = svc_control::apply_kill_switch(
      state, *ks, saved, adapter.found ? std::optional(adapter.luid) : std::nullopt, request.tunnel);
  // Returns before the save, so settings that could not be applied are not written down as the
  // ones to restore.
  if (!applied) return std::unexpected(applied.error());
  std::vector<std::string> dns_texts;
  for (const ip::Address& address : saved.allow_dns) dns_texts.push_back(ip::to_string(address));
  svc_state::log_line(
      state,
      fmt::format("kill switch on (lan: {}, dns: {}, strict: {}, lan vpns: {}, tunnel adapter: {})", saved.allow_lan,
                  bracketed(dns_texts, false), saved.strict, bracketed(saved.lan_vpns, true), *applied));
  // Still under the kill-switch lock, so no other request handled here can switch it off between
  // applying and saving.
  svc_control::save_kill_switch(state, saved);
  return protocol::answer_value(protocol::KillSwitchAnswer{.killSwitch = true});
}

// The arguments come from a fixed table and nothing from the request reaches the command line. The
// handler may wait up to 15 s for netsh, but it holds neither the engine lock nor the kill-switch
// lock meanwhile.
Answer on_tcp_tuning(svc_state::ServiceState& state, std::uint64_t, const protocol::TcpTuning&) {
  const std::vector<std::string> args(repair_fix::kTcpTuningArgs.begin(), repair_fix::kTcpTuningArgs.end());
  auto ran = svc_control::run_system_tool(tool_runner(state), "netsh.exe", args, kTcpTuningLimit);
  if (!ran) {
    svc_state::log_line(state, fmt::format("tcp auto-tuning reset failed: netsh {}", ran.error().message));
    return std::unexpected(Failure{fmt::format("netsh {}", ran.error().message), error_codes::Code::tcp_tuning_failed});
  }
  svc_state::log_line(state, "tcp auto-tuning reset to normal");
  return ok();
}

// An unknown code is refused before a tool starts. Otherwise the request waits for the whole
// repair, within the budget of run_steps, and the message of the failed step goes both to the log
// and to the client.
Answer on_repair(svc_state::ServiceState& state, std::uint64_t, const protocol::Repair& request) {
  auto code = validate::parse_repair_code(request.fix);
  if (!code) return std::unexpected(code.error());
  auto ran = svc_control::run_repair(tool_runner(state), *code);
  if (!ran) {
    svc_state::log_line(state, fmt::format("repair {} failed: {}", repair_fix::name(*code), ran.error().message));
    return std::unexpected(Failure{ran.error().message, error_codes::Code::repair_failed});
  }
  svc_state::log_line(state, fmt::format("repair {}: done", repair_fix::name(*code)));
  return ok();
}

// One row per request type, matched by type: a request without its row, or with two, does not
// compile, and the order of the rows means nothing.
template <class... Rows>
struct Handlers : Rows... {
  using Rows::operator()...;
};

// Every handler gets the same arguments so that the rows look alike; those that do not need the
// connection leave it unnamed.
Answer handle(svc_state::ServiceState& state, std::uint64_t connection, const protocol::Request& request) {
  return std::visit(
      Handlers{
          [&](const protocol::Hello& r) { return on_hello(state, connection, r); },
          [&](const protocol::StartTun& r) { return on_start_tun(state, connection, r); },
          [&](const protocol::StartFull& r) { return on_start_full(state, connection, r); },
          [&](const protocol::Stop& r) { return on_stop(state, connection, r); },
          [&](const protocol::Status& r) { return on_status(state, connection, r); },
          [&](const protocol::Logs& r) { return on_logs(state, connection, r); },
          [&](const protocol::KillSwitch& r) { return on_kill_switch(state, connection, r); },
          [&](const protocol::TcpTuning& r) { return on_tcp_tuning(state, connection, r); },
          [&](const protocol::Repair& r) { return on_repair(state, connection, r); },
      },
      request);
}

}  // namespace

// The caller must hold the engine lock, since `engine` is the state it guards. Returns whether
// there was an engine to stop, which on_stop uses to decide about the permit.
bool stop_running_engine(svc_state::ServiceState& state, svc_state::EngineState& engine, std::string_view reason) {
  if (!engine.engine) return false;
  svc_state::RunningEngine running = std::move(*engine.engine);
  // Needed after the move: a moved-from optional still counts as holding a value, and the next
  // request would take the emptied engine for a running one.
  engine.engine.reset();
  if (!reason.empty()) svc_state::log_line(state, reason);
  svc_control::stop_engine(std::move(running));
  return true;
}

// The one place where a failure turns into a response, so handlers only return their code and
// message.
json::Value dispatch_request(svc_state::ServiceState& state, std::uint64_t connection_id,
                             const protocol::Request& request) {
  Answer answer = handle(state, connection_id, request);
  if (!answer) return protocol::error_response(answer.error().code, answer.error().message);
  return std::move(*answer);
}

}  // namespace svc_server
