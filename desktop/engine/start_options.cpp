/*
 * Turns a connect request and its local ports into the option records a tunnel start needs.
 * build_tun_options is the waiting path: it resolves the server addresses that bypass the tunnel,
 * then takes a controller port, and stops at the first failure. build_singbox_options does no
 * waiting and gets such results through its inputs. Both use the same MTU and core path helpers;
 * ports, lookups, the registry and the executable path are reached through StartOptionsEnv.
 */
#include "desktop/engine/start_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/engines/common/server_hosts.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/routing/rules.hpp"
#include "desktop/engine/engine_helpers.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/net/port_reservation.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"

namespace engine {

std::string dns_server_text(const dns::DnsServer& server) {
  // Presets are compared by parsed fields, not by spelling, and the first match wins; a preset
  // that does not parse is passed over.
  for (const dns::DnsPreset& preset : dns::DNS_PRESETS) {
    const auto parsed = dns::parse_dns_server(preset.address);
    if (parsed && parsed->port == server.port && parsed->kind == server.kind && parsed->host == server.host &&
        parsed->path == server.path)
      return std::string(preset.address);
  }
  switch (server.kind) {
    case dns::DnsKind::udp: return server.port == 53 ? server.host : dns::format_host_port(server);
    case dns::DnsKind::tcp: return "tcp://" + dns::format_host_port(server);
    case dns::DnsKind::doh: break;
  }
  return dns::doh_url(server);
}

}  // namespace engine

namespace engine {

namespace {

constexpr std::string_view kTcpip6Parameters = R"(SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters)";

class SystemStartOptions final : public StartOptionsEnv {
 public:
  SystemStartOptions(boost::asio::any_io_executor blocking, net::PortReservation ports)
      : blocking_(std::move(blocking)), ports_(std::move(ports)) {}
  // DNS over HTTPS to the direct server: without it the server's names would go unresolved and
  // its traffic would loop into the tunnel.
  net::DnsLookup bypass_lookup() const override {
    net::DnsEnv env;
    env.blocking = blocking_;
    return net::dns_lookup(std::move(env));
  }
  std::expected<std::uint16_t, command_error::CommandError> free_port() const override {
    // Asks for a single port and takes it from the front of the returned list; a failure's text
    // becomes the message of an io error.
    auto port = ports_(1);
    if (!port) return std::unexpected(command_error::error_with_message(command_error::Code::io, port.error()));
    return port->front();
  }
  std::optional<std::string> own_executable() const override { return platform::own_executable_path(); }
  bool ipv6() const override { return ipv6_usable(); }

 private:
  boost::asio::any_io_executor blocking_;
  net::PortReservation ports_;
};

}  // namespace

std::shared_ptr<const StartOptionsEnv> system_start_options_env(boost::asio::any_io_executor blocking,
                                                                net::PortReservation ports) {
  return std::make_shared<SystemStartOptions>(std::move(blocking), std::move(ports));
}

std::optional<std::string> own_exe_pipe_text(const std::filesystem::path& drive_root, const StartOptionsEnv& env) {
  const auto path = env.own_executable();
  if (!path) return std::nullopt;
  return service_client::pipe_path_text(drive_root, *path);
}

bool ipv6_usable(const platform::Registry& registry) {
  const auto key =
      platform::open_registry_key(registry, platform::RootKey::LocalMachine, kTcpip6Parameters, platform::kKeyRead);
  // A key that cannot be opened counts as IPv6 being usable, and so does a missing value below.
  if (!key) return true;
  const auto value = platform::read_registry_dword(*key, "DisabledComponents");
  // Bit 0 alone decides: 0x01 and 0xFF give false, 0x20 gives true.
  return !(value && (*value & 0x01u) != 0);
}

bool ipv6_usable() { return ipv6_usable(platform::Registry::for_platform_root()); }

std::uint32_t tun_mtu(std::optional<std::uint16_t> configured) {
  if (!configured) return kTunMtuDefault;
  // The explicit type argument widens the 16-bit setting to match the bounds. 576 becomes 1280,
  // 1500 stays, 65535 becomes 9000.
  return std::clamp<std::uint32_t>(*configured, kTunMtuMin, kTunMtuMax);
}

std::vector<std::string> core_paths(const std::filesystem::path& drive_root, const std::filesystem::path& cores,
                                    const std::optional<std::string>& own_exe) {
  std::vector<std::string> out;
  for (std::string_view name : {"xray", "sing-box", "mihomo"})
    out.push_back(service_client::pipe_path_text(drive_root, core_exe_path(cores, name)));
  if (own_exe) out.push_back(*own_exe);
  return out;
}

std::vector<std::string> proxy_cidrs(const std::vector<std::string>& custom_proxy) {
  std::vector<std::string> out;
  for (const std::string& rule : rules::split_user_rules(custom_proxy).ips) {
    // Counts accepted entries, so skipped or repeated rules do not use up the 64 places; once
    // those are filled the rest of the list is not looked at.
    if (out.size() == kMaxProxyCidrs) break;
    if (rule.starts_with("geoip:")) continue;
    auto cidr = singbox::normalize_cidr(rule);
    // Compared after normalizing, so two spellings that normalize to one CIDR are kept once, at
    // the earlier place. The search is linear, which the 64-entry cap keeps small.
    if (!cidr || std::ranges::find(out, *cidr) != out.end()) continue;
    out.push_back(std::move(*cidr));
  }
  return out;
}

std::string direct_dns_url(const dns::DnsServer& server) {
  switch (server.kind) {
    case dns::DnsKind::udp: return "udp://" + dns::format_host_port(server);
    case dns::DnsKind::tcp: return "tcp://" + dns::format_host_port(server);
    case dns::DnsKind::doh: break;
  }
  return fmt::format("https://{}{}", dns::format_host_port(server), server.path);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, command_error::CommandError>> resolve_bypass_ips(
    state::AppState& state, const engine_types::ConnectRequest& request, const StartOptionsEnv& env) {
  auto resolving =
      resolve_bypass_cancellable(state, server_hosts::list_direct_server_hosts(request.node), request.direct_dns,
                                 request.settings.ipMode != options::IpMode::ipv4, env.bypass_lookup());
  co_return co_await std::move(resolving);
}

// The reference parameters are used again after the wait on the resolution, so the caller must
// keep them alive until this coroutine has finished.
boost::asio::awaitable<std::expected<options::TunOptions, command_error::CommandError>> build_tun_options(
    state::AppState& state, const engine_types::ConnectRequest& request, const engine_types::LocalPorts& ports,
    const options::RouteOptions& route, std::uint16_t dns_port, const StartOptionsEnv& env) {
  using Result = std::expected<options::TunOptions, command_error::CommandError>;
  const settings::Settings& settings = request.settings;
  options::TunOptions out;
  out.interfaceName = std::string(kTunInterfaceName);
  out.mtu = tun_mtu(settings.tunMtu);
  out.split = settings.split;
  out.apps = settings.splitApps;
  out.corePaths =
      core_paths(state.machine.drive_root, request.cores_dir, own_exe_pipe_text(state.machine.drive_root, env));

  // Awaited before a port is taken, so a cancelled or failed resolution ends the build without
  // asking for a controller port.
  auto resolving = resolve_bypass_ips(state, request, env);
  auto bypass = co_await std::move(resolving);
  if (!bypass) co_return Result(std::unexpected(std::move(bypass.error())));
  out.bypassIps = std::move(*bypass);

  out.ipMode = settings.ipMode;
  out.logLevel = "warn";
  out.socksAuth = ports.inbound_auth;
  out.proxyCidrs = proxy_cidrs(route.customProxy);

  const auto controller = env.free_port();
  if (!controller) co_return Result(std::unexpected(controller.error()));
  // The secret is generated anew on each call, so whoever talks to the controller must take port
  // and secret from this record.
  out.clashApi = options::ClashApi{*controller, random_hex(32)};

  out.gamesPort = ports.games;
  out.ipv6 = env.ipv6();
  out.socksPort = ports.socks;
  out.dnsPort = dns_port;
  out.directDns = direct_dns_url(request.direct_dns);
  co_return Result(std::move(out));
}

options::SingboxOptions build_singbox_options(const engine_types::ConnectRequest& request,
                                              const engine_types::LocalPorts& ports, const SingboxInputs& inputs) {
  const settings::Settings& settings = request.settings;
  options::SingboxOptions out;
  out.listen = inputs.listen;
  out.socksPort = ports.socks;
  out.httpPort = ports.http;
  out.probePort = ports.probe;
  out.route = inputs.route;
  out.ipMode = settings.ipMode;
  // Here the DNS servers go in the short dns_server_text form, not the URL form build_tun_options
  // uses.
  out.remoteDns = engine::dns_server_text(request.remote_dns);
  out.directDns = engine::dns_server_text(request.direct_dns);
  out.clashApiPort = inputs.controller.port;
  out.clashSecret = inputs.controller.secret;
  out.rulesDir = (request.cores_dir / "rules").string();
  out.logLevel = "warn";
  out.inboundAuth = ports.inbound_auth;
  out.probeAuth = ports.probe_auth;
  out.fragment = request.fragment;
  // Presence selects TUN mode, not content: an empty address list still adds the TUN part, while
  // nullopt leaves out.tun unset.
  if (inputs.tun_bypass) {
    options::TunPart tun;
    tun.interfaceName = std::string(kTunInterfaceName);
    tun.mtu = tun_mtu(settings.tunMtu);
    tun.split = settings.split;
    tun.apps = settings.splitApps;
    tun.corePaths = core_paths(inputs.drive_root, request.cores_dir, inputs.own_exe);
    tun.bypassIps = *inputs.tun_bypass;
    // Reduced to a flag here; build_tun_options passes the port itself.
    tun.games = ports.games.has_value();
    tun.ipv6 = inputs.ipv6;
    out.tun = std::move(tun);
  }
  return out;
}

}  // namespace engine
