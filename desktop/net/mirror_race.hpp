#pragma once
// The network side of a subscription refresh: one subscription URL fetched over several routes
// (direct, through the running tunnel, through a location started for the purpose) and, on
// each route, from several candidate URLs (the provider's own host, then its mirror hosts, then
// a fallback URL). Later routes and candidates start after a delay or once the earlier ones have
// failed; the first success wins and every other download is cancelled.
//
// The single download is a seam (RaceDownloads): the program passes the subscription download
// with its request options; tests pass fakes. Delays wait through the race's Sleeper, so tests
// drive them with a manual clock.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model/profile.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"

namespace net {

// A download that worked: its notes, in order, and the profile it produced.
struct Fetched {
  std::vector<std::string> notes;
  Profile profile;
};

// A failure: a code, a network failure with its detail, or a message ("http_404", "network: …").
using FetchResult = std::expected<Fetched, NetError>;

// A route's proxy prepared only when the route starts (a location's temporary engine); error:
// why it could not be prepared.
using PendingEndpoint = std::function<boost::asio::awaitable<std::expected<LocalProxy, NetError>>()>;

struct FetchRoute {
  std::optional<std::string> label;  // a note added when this route wins
  std::variant<std::monostate, LocalProxy, PendingEndpoint> proxy;  // monostate: direct
  std::chrono::milliseconds delay{0};
};

struct MirrorCandidate {
  std::string url;
  std::optional<std::string> host;  // none for the subscription URL itself
  bool operator==(const MirrorCandidate&) const = default;
};

// What one candidate download is given. `cancel` turns true once the race no longer wants the
// answer: a blocking download polls it and aborts its transfer.
struct DownloadCall {
  std::string url;
  std::optional<LocalProxy> proxy;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;  // for the redirect policy
  std::stop_token cancel;  // stopped once the race is left, however it is left
};

// One candidate's download.
class RaceDownloads {
 public:
  virtual ~RaceDownloads() = default;
  virtual boost::asio::awaitable<FetchResult> download(DownloadCall call) const = 0;
};

// What a race runs with; neither is null.
struct RaceDeps {
  std::shared_ptr<const RaceDownloads> downloads;
  std::shared_ptr<const Sleeper> sleeper;  // the stagger's and the routes' waits
};

struct FetchInput {
  std::string url;
  std::vector<std::string> mirrors;           // hosts, already restricted to allowed ones
  std::optional<std::string> fallback_url;
  std::vector<FetchRoute> routes;
};

inline constexpr std::chrono::milliseconds kMirrorStagger{1500};
inline constexpr std::string_view kMirrorNote = "основной домен недоступен, использован резервный ";

// "network: unreachable": no route or candidate could be tried.
NetError unreachable_error();

// True for a network failure and an HTTP status of 500 or more; false for everything else.
bool is_mirror_worthy_error(const NetError& error);

// The subscription URL, then the URL on each mirror host (hosts the URL cannot be rebuilt for are
// skipped), then the fallback URL when its host can be read.
std::vector<MirrorCandidate> mirror_candidates(std::string_view url, const std::vector<std::string>& mirrors,
                                               const std::optional<std::string>& fallback_url);

// The hosts redirects may lead to: every mirror, the subscription URL's host and the fallback's.
std::vector<std::string> redirect_allowed_hosts(std::string_view url, const std::vector<std::string>& mirrors,
                                                const std::optional<std::string>& fallback_url);

// One route's race over the candidates through `proxy` (none: direct). An empty list fails with
// unreachable_error().
boost::asio::awaitable<FetchResult> race_mirrors(std::shared_ptr<const std::vector<MirrorCandidate>> candidates,
                                                 bool direct, std::optional<LocalProxy> proxy,
                                                 std::optional<std::string> label,
                                                 std::shared_ptr<const std::vector<std::string>> allowed_hosts,
                                                 RaceDeps deps);

// Every route at once, each after its delay or once as many routes have failed as come before
// it; the first success. Failure: the first non-mirror-worthy error of a proxied route, else the
// direct route's last error, else the first network error of a proxied route, else
// unreachable_error().
boost::asio::awaitable<FetchResult> fetch_subscription(FetchInput input, RaceDeps deps);

}  // namespace net
