#pragma once
// Three checks of a running connection: which public address and country the tunnel leaves from,
// whether a real download through the engine's inbound gets going and keeps flowing, and whether
// ordinary programs bypass the tunnel (the program's own direct lookups against curl.exe's). A
// check never reports an error: a lookup answers nothing, a download a verdict.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/net/http.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/spawn.hpp"
#include "platform/system/tool_output.hpp"

namespace net {

// The public endpoints these checks ask, in the order they are asked. Tests reach them on
// loopback through the client's connect-to entries, or through the engine's targets.
//
// Address-echo services answering a JSON object with the address under "ip" or "query" and the
// country under "countryCode" or "country_code".
inline constexpr std::array<std::string_view, 3> kExitServices = {
    "https://ipwho.is/",
    "https://api.ip.sb/geoip",
    "http://ip-api.com/json/?fields=query,countryCode",
};
// A static file larger than the download's success threshold.
inline constexpr std::string_view kProbeFileUrl = "https://cdnjs.cloudflare.com/ajax/libs/jquery/3.7.1/jquery.min.js";
// The plain-text address-echo services of one family, over HTTPS, from public_ip::PROBE_HOSTS.
std::array<std::string, 2> leak_services(bool v6);

inline constexpr std::chrono::milliseconds kExitLookupTimeout{6'000};
inline constexpr std::size_t kExitBodyLimit = 65'536;
// A download that reached this many bytes works.
inline constexpr std::uint64_t kDownloadEnough = 49'152;
// A download without a chunk for this long is stalled.
inline constexpr std::chrono::milliseconds kDownloadStall{4'000};
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDirectLookupTimeout{6'000};
// curl.exe's own limit ("-m 8") and the wait after which its run is abandoned.
inline constexpr std::string_view kCurlMaxTime = "8";
inline constexpr std::chrono::milliseconds kCurlRunLimit{10'000};

// failure, success, or no verdict (the server answered outside 2xx).
enum class DownloadVerdict : std::uint8_t { stalled, ok, other };

// Everything these checks reach outside themselves.
struct ExitProbeEnv {
  boost::asio::any_io_executor blocking;  // where curl and the tools block; never empty
  ClientEnv http;                         // tests: their servers' names and authority
  std::shared_ptr<ClockOffsets> offsets;  // the exit services' dates are noted here; never null
  // The download's deadlines and curl.exe's limit run on this clock; never null.
  std::shared_ptr<const platform::Clock> clock;
  // The waits between looks at a download in flight or a running tool (blocking threads).
  platform::ToolSleep sleep;
  std::shared_ptr<platform::Launcher> launcher;  // curl.exe's runs; never null
  platform::MachineOptions machine;              // where the system directory lies
};

// The program's: the runtime's blocking pool, the system clock and real sleeps, no test names.
ExitProbeEnv program_exit_probe_env(std::shared_ptr<ClockOffsets> offsets, std::shared_ptr<const platform::Clock> clock,
                                    platform::MachineOptions machine, boost::asio::any_io_executor blocking);

// The address and country in one exit service's body: the address exactly as written once it
// reads as an IPv4 or IPv6 address, the country lower-cased (ASCII letters only); none when
// the body is not a JSON object or carries no usable address.
std::optional<connection_status::ExitAddress> read_exit_address(std::string_view body);

// Asks the exit services in turn through the proxy (none: directly), 6 s each; the first usable
// answer, or none when all fail. Every response's date is noted, whatever its status.
boost::asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit_ip(std::optional<LocalProxy> proxy,
                                                                                     ExitProbeEnv env);

// Downloads the probe file through the proxy within `budget`: ok at 48 KiB, or when the budget
// ends while bytes flow; stalled when the answer head does not come in time, the body ends
// short, breaks, or brings nothing for 4 s; other when the status is outside 2xx.
boost::asio::awaitable<DownloadVerdict> probe_download(std::chrono::milliseconds budget,
                                                       std::optional<LocalProxy> proxy, ExitProbeEnv env);

// The public address of one family as the program's own direct requests see it: no proxy at
// all, no user agent; the family's services in turn; none when both fail.
boost::asio::awaitable<std::optional<ip::Address>> direct_public_ip(bool v6, ExitProbeEnv env);

struct CurlLookup {
  bool unavailable = false;  // no system directory, or no curl.exe in it
  std::optional<ip::Address> address{};
  bool operator==(const CurlLookup&) const = default;
};
// The same address as an ordinary program sees it: the system's curl.exe, without any proxy.
boost::asio::awaitable<CurlLookup> curl_public_ip(bool v6, ExitProbeEnv env);

// The four lookups at once. None (skipped) when curl is unavailable or both of the program's
// own lookups failed; else the families ("ipv4", "ipv6", in that order) where curl saw the same
// address as the program: its traffic left outside the tunnel. An empty list: no leak.
using LeakResult = std::optional<std::vector<std::string>>;
boost::asio::awaitable<LeakResult> detect_tunnel_leak(ExitProbeEnv env);

}  // namespace net
