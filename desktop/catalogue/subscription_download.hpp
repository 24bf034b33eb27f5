#pragma once
// One subscription URL downloaded on one route: the device headers, the "/json", "ua" and
// "compat" attempts, the provider's headers under the https trust rule, the 8 MiB body limit
// and the routing-import link. Blocking: callers run it on the blocking pool and abandon it
// through `cancel`. Nothing here writes a file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/profile.hpp"
#include "core/model/subscription_meta.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/mirror_race.hpp"
#include "desktop/runtime/runtime.hpp"
#include "platform/system/registry.hpp"

namespace catalogue {

inline constexpr std::string_view kCompatUserAgent = "Happ/3.4.2 (Q58VPN/" Q58_VERSION ")";
inline constexpr std::size_t kSubscriptionBodyLimit = 0x800000;  // 8 MiB
inline constexpr std::string_view kPlainHttpNote =
    "внимание: подписка по http без шифрования — настройки и зеркала из её заголовков не применяются";

// The machine facts every request names (x-hwid, x-ver-os), read from the registry. The device
// identifier is kept once MachineGuid was read; an unreadable GUID is tried again next time.
// One holder per process; safe to share between downloads.
class DeviceInfo {
 public:
  explicit DeviceInfo(platform::Registry registry);
  // device_id over MachineGuid, or over "no-machine-guid" when it cannot be read.
  std::string device_identifier();
  // "11 23H2", "10 19045", "10" when CurrentBuild cannot be read.
  std::string windows_version_label() const;

 private:
  platform::Registry registry_;
  std::mutex mutex_;
  std::optional<std::string> identifier_;
};

// What one download of one URL on one route needs.
struct DownloadRequest {
  std::string url;
  std::optional<net::LocalProxy> proxy;  // none: direct, no proxy at all (the environment's ignored)
  std::chrono::milliseconds timeout{30000};  // the whole exchange; connecting takes at most 10 s of it
  net::TlsChoice tls = net::TlsChoice::automatic;
  net::HttpChoice http = net::HttpChoice::automatic;
  // Hosts a redirect may lead to besides the starting URL's site; shared, never changed. None:
  // no listed host, the built-in subscription hosts.
  std::shared_ptr<const net::RedirectHosts> redirect_hosts;
  std::shared_ptr<DeviceInfo> device;  // never null: the program keeps one for every request
  std::stop_token cancel;  // a stop aborts the request in flight with a network failure
  net::ClientEnv env;           // tests: loopback names, their certificate authority
  // Never null: the servers' Date headers go there, and its clock dates the profile.
  std::shared_ptr<net::ClockOffsets> offsets;
};

struct DownloadOutcome {
  std::vector<std::string> notes;                 // how the body was recognised, in order
  std::expected<Profile, net::NetError> profile;    // error: http_404, a network failure, empty, ...
};

// Up to four requests, attempt after attempt, until one ends the download. The profile's
// `fetchedAt` is the wall-clock time the body was accepted; `lastError` stays absent.
DownloadOutcome download_subscription(const DownloadRequest& request);

struct SubscriptionReply {
  SubscriptionMeta meta;
  std::string body;  // invalid UTF-8 replaced
};

// One GET of `url` with the device headers and that user agent, redirects under the policy.
// Error: "network: …", "http_<status>", "hwid_not_supported", "hwid_limit", "too_large".
std::expected<SubscriptionReply, net::NetError> send_subscription_request(const DownloadRequest& request,
                                                                          const std::string& url,
                                                                          std::string_view user_agent);

// A body read as JSON: its first character past byte-order marks and white space is '[' or '{'.
bool body_looks_like_json(std::string_view body);

// The "/json" form of a subscription URL; none when its path already ends in "/json".
std::optional<std::string> json_attempt_url(std::string_view url);

// The request options one refresh takes from its settings; every download of its race uses them.
struct DownloadOptions {
  std::chrono::milliseconds timeout{30000};
  net::TlsChoice tls = net::TlsChoice::automatic;
  net::HttpChoice http = net::HttpChoice::automatic;
};

// What every download of the program shares: the device record, the subscription hosts redirects
// must stay on, the client's names and authority (loopback ones in tests) and the clock offsets.
struct DownloadShared {
  std::shared_ptr<DeviceInfo> device;
  std::vector<std::string> hosts;
  net::ClientEnv env;
  std::shared_ptr<net::ClockOffsets> offsets;
};

// The mirror race's download over download_subscription on the blocking pool: each call gets the
// race's stop and its allowed hosts, and also ends (cancelled) on the runtime's exit stop.
class PoolDownloads final : public net::RaceDownloads {
 public:
  PoolDownloads(runtime::Runtime& rt, DownloadShared shared, DownloadOptions options);
  boost::asio::awaitable<net::FetchResult> download(net::DownloadCall call) const override;

 private:
  runtime::Runtime& rt_;
  DownloadShared shared_;
  DownloadOptions options_;
};

}  // namespace catalogue
