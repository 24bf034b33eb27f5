#pragma once
// What a start hands to the service's sing-box or to a local TUN front: the TUN options of a
// front for xray or mihomo, the sing-box options of a full start (with their TUN part), the text
// form of a DNS server those records carry, and whether the adapter may get an IPv6 address.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "desktop/engine/cancellable_calls.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/net/port_reservation.hpp"

namespace platform {
class Registry;
}
namespace state {
struct AppState;
}

namespace engine {

// A preset's own text when the server is one (same kind, host, port and path); else the bare host
// (UDP on 53), "host:port" (UDP elsewhere), "tcp://host:port" or the DoH URL.
std::string dns_server_text(const dns::DnsServer& server);

}  // namespace engine

namespace engine {

inline constexpr std::string_view kTunInterfaceName = "Q58";
inline constexpr std::uint32_t kTunMtuDefault = 9000;
inline constexpr std::uint32_t kTunMtuMin = 1280;
inline constexpr std::uint32_t kTunMtuMax = 9000;
inline constexpr std::size_t kMaxProxyCidrs = 64;

// False only when HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters holds a
// DisabledComponents DWORD with bit 0 set; true when it cannot be read.
bool ipv6_usable(const platform::Registry& registry);
// The same on the platform's registry.
bool ipv6_usable();

// The settings' tunMtu clamped to 1280..9000; 9000 when unset.
std::uint32_t tun_mtu(std::optional<std::uint16_t> configured);
// xray, sing-box and mihomo in the cores folder (core_exe_path: with ".exe" on Windows), then the
// program's own path when known; all as text.
std::vector<std::string> core_paths(const std::filesystem::path& drive_root, const std::filesystem::path& cores,
                                    const std::optional<std::string>& own_exe);
// The IP rules of the custom proxy list as CIDRs, "geoip:" rules skipped, unusable and repeated
// ones dropped, at most 64, in list order.
std::vector<std::string> proxy_cidrs(const std::vector<std::string>& custom_proxy);
// "udp://host:port", "tcp://host:port" or "https://host:port/path".
std::string direct_dns_url(const dns::DnsServer& server);

// What building the start options needs of the world; tests give their own.
class StartOptionsEnv {
 public:
  virtual ~StartOptionsEnv() = default;
  // The lookup the bypass resolution asks the direct server through.
  virtual net::DnsLookup bypass_lookup() const = 0;
  virtual std::expected<std::uint16_t, command_error::CommandError> free_port() const = 0;
  virtual std::optional<std::string> own_executable() const = 0;
  // Whether the adapter may get an IPv6 address.
  virtual bool ipv6() const = 0;
};
// The program's: DNS over HTTPS to the direct server on `blocking` (the runtime's pool), a port of
// `ports` (failing with "io" and its text), the process's own path and ipv6_usable().
std::shared_ptr<const StartOptionsEnv> system_start_options_env(boost::asio::any_io_executor blocking,
                                                                net::PortReservation ports);

// The program's own path as the service reads it (service::pipe_path_text); none when unknown.
std::optional<std::string> own_exe_pipe_text(const std::filesystem::path& drive_root, const StartOptionsEnv& env);

// The node's fixed-address server hosts resolved through the direct server, raced against the
// stop signal; fails with the resolution's error ("cancelled" included).
boost::asio::awaitable<std::expected<std::vector<std::string>, command_error::CommandError>> resolve_bypass_ips(
    state::AppState& state, const engine_types::ConnectRequest& request, const StartOptionsEnv& env);

// The TUN front's options for xray or mihomo. Fails with the bypass resolution's error or the
// free-port lookup's ("io"); a new controller port and secret every call.
boost::asio::awaitable<std::expected<options::TunOptions, command_error::CommandError>> build_tun_options(
    state::AppState& state, const engine_types::ConnectRequest& request, const engine_types::LocalPorts& ports,
    const options::RouteOptions& route, std::uint16_t dns_port, const StartOptionsEnv& env);

// The options of a sing-box start: the ports record, the route, the DNS texts, the controller, the
// rules folder (native: a local sing-box reads it; a start through the service sends it in Windows
// form) and credentials; with `tun` (TUN mode) its TUN part. Pure: the controller and the bypass
// addresses come in.
struct SingboxInputs {
  std::string listen;
  options::RouteOptions route;
  options::ClashApi controller;
  std::optional<std::vector<std::string>> tun_bypass;  // TUN mode: the resolved server addresses
  std::optional<std::string> own_exe;                   // for the TUN part's core paths, pipe form
  bool ipv6 = true;                                     // for the TUN part
  std::filesystem::path drive_root = "/";               // the core paths' Windows form comes from it
};
options::SingboxOptions build_singbox_options(const engine_types::ConnectRequest& request,
                                              const engine_types::LocalPorts& ports, const SingboxInputs& inputs);

}  // namespace engine
