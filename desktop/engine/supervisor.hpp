#pragma once
// The task that keeps one established connection honest: it probes the tunnel, tells a dead
// tunnel from a dead network outside it and a stalled download from a working link, restarts or
// switches the location, rechecks pinned certificates and hands a tunnel the service stopped to
// the engine-exit handling. It never stops the engine itself and ends with its generation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "desktop/engine/cert_capture.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/service_client/service_pipe.hpp"

namespace state {
struct AppState;
}
namespace store {
class Store;
}

namespace net {

// The shared no-content address: plain http, answered with 204 and an empty body.
inline constexpr std::string_view kProbeUrl = options::kDefaultPingUrl;

enum class DownloadVerdict : std::uint8_t { stalled, ok, other };

// The exit address as seen through the proxy; none when the lookup failed.
using LookupExitIp =
    std::function<boost::asio::awaitable<std::optional<state::ExitAddress>>(std::optional<LocalProxy>)>;
// A download through the proxy that tells a link stalling after its first kilobytes.
using ProbeDownload = std::function<boost::asio::awaitable<DownloadVerdict>(std::optional<LocalProxy>,
                                                                            std::chrono::milliseconds)>;

}  // namespace net

namespace engine {

inline constexpr std::chrono::milliseconds kFirstCheckWait{300};
inline constexpr std::chrono::milliseconds kSupervisorProbeTimeout{8000};
inline constexpr std::chrono::seconds kNormalPeriod{15};
inline constexpr std::chrono::seconds kFailurePeriod{3};
inline constexpr std::chrono::seconds kWakeBackoffStart{5};
inline constexpr std::chrono::seconds kWakeBackoffMax{15};
inline constexpr std::chrono::seconds kWakeBackoffReset{600};
inline constexpr std::int64_t kOutageSeconds = 15;
inline constexpr std::uint32_t kOutageFailures = 3;
inline constexpr std::chrono::seconds kDownloadCheckPeriod{300};
inline constexpr std::chrono::seconds kDownloadRecheck{15};
inline constexpr std::uint64_t kBusyLinkBytes = 32'768;
inline constexpr std::chrono::milliseconds kDownloadTimeout{12'000};
inline constexpr std::chrono::seconds kExitLookupPeriod{60};
// A failure this long after the previous one starts a new series.
inline constexpr std::int64_t kFailureSeriesMs = 7'200'000;

using CheckLeak = std::function<void(std::shared_ptr<state::AppState>, std::uint64_t generation)>;

// Everything the supervisor reaches outside the state; an empty member is the program's own, or
// nothing where the facility does not exist yet (download check, exit lookup, leak check).
struct SupervisorEnv {
  std::shared_ptr<const RunEnv> run;  // the retries and the exit handling; never null in use
  std::string probe_url{net::kProbeUrl};
  net::ProbeEnv probe_env;
  std::function<boost::asio::awaitable<net::ProbeOutcome>(net::ProbeRequest)> probe;  // empty: proxied_probe
  std::function<boost::asio::awaitable<bool>(ConnectRequest)> race;  // empty: connectivity_race
  net::ProbeDownload probe_download;  // empty: no download check
  net::LookupExitIp lookup_exit_ip;   // empty: no exit address
  CheckLeak check_leak;               // empty: no leak check
  // The service's status; empty: service::call_service with service::status_request.
  std::function<boost::asio::awaitable<service::Answer>(state::AppState&)> service_status;
  store::Store* store = nullptr;      // the pin file; none: no certificate recheck
  certpin::CaptureFn capture;         // empty: no certificate recheck
  RunEnv::Sleep sleep;                // empty: the run's sleep
};

// The task body; ends when the generation moves on, after scheduling a retry, or after handing a
// stopped service tunnel on.
boost::asio::awaitable<void> supervise_connection(std::shared_ptr<state::AppState> state,
                                                  std::shared_ptr<const SupervisorEnv> env, SupervisorStart start);

// Records the request's node as failed in the auto-health state and sorts its candidates
// healthy first, other transport families before the failed one's.
void record_location_failure(state::AppState& state, ConnectRequest& request);

// The certificate recheck after a failed first probe: true when it scheduled a restart.
boost::asio::awaitable<bool> recheck_certificates(std::shared_ptr<state::AppState> state, const SupervisorEnv& env,
                                                  const ConnectRequest& request, std::uint64_t generation);

}  // namespace engine
