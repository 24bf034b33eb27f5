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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "desktop/engine/cert_capture.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/service_client/service_pipe.hpp"

namespace state {
struct AppState;
}
namespace storage {
class Store;
}

namespace engine {

// The shared no-content address: plain http, answered with 204 and an empty body.
inline constexpr std::string_view kProbeUrl = options::kDefaultPingUrl;

using DownloadVerdict = net::DownloadVerdict;

// The exit address as seen through the proxy; none when the lookup failed.
using LookupExitIp = std::function<boost::asio::awaitable<std::optional<connection_status::ExitAddress>>(
    std::optional<net::LocalProxy>)>;
// A download through the proxy that tells a link stalling after its first kilobytes.
using ProbeDownload =
    std::function<boost::asio::awaitable<DownloadVerdict>(std::optional<net::LocalProxy>, std::chrono::milliseconds)>;

}  // namespace engine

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

// The checks the supervisor makes through the tunnel and around it.
class SupervisorChecks {
 public:
  virtual ~SupervisorChecks() = default;
  // One probe through the engine's inbound.
  virtual boost::asio::awaitable<net::ProbeOutcome> probe(net::ProbeRequest request) = 0;
  // Whether the network outside the tunnel answers.
  virtual boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) = 0;
  // A download through the proxy that tells a link stalling after its first kilobytes.
  virtual boost::asio::awaitable<engine::DownloadVerdict> probe_download(std::optional<net::LocalProxy> proxy,
                                                                         std::chrono::milliseconds timeout) = 0;
  // The exit address as seen through the proxy; none when the lookup failed.
  virtual boost::asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit_ip(
      std::optional<net::LocalProxy> proxy) = 0;
  virtual void check_leak(std::shared_ptr<state::AppState> state, std::uint64_t generation) = 0;
  // The service's status answer.
  virtual boost::asio::awaitable<service_client::Answer> service_status(state::AppState& state) = 0;
};
// The program's: net::proxied_probe over `probe_env`, connectivity_race, the service's status
// request, and the download, the exit lookup and the leak check over `exit_env`; the leak check
// runs as a task of its own on `executor`, its toast through `handles`. `outside`: where the race
// around the tunnel dials; tests send it to their loopback servers, the program passes none.
std::shared_ptr<SupervisorChecks> program_supervisor_checks(net::ProbeEnv probe_env, net::ExitProbeEnv exit_env,
                                                            boost::asio::any_io_executor executor,
                                                            const lib::AppHandleCell& handles,
                                                            net::DnsEnv outside = {});

// Everything the supervisor reaches outside the state.
struct SupervisorEnv {
  std::shared_ptr<const RunEnv> run;  // the retries, the exit handling and the waits; always set
  std::shared_ptr<SupervisorChecks> checks;  // always set
  std::string probe_url{engine::kProbeUrl};
  // The pin file and the capture of the certificate recheck; both always set.
  storage::Store* store = nullptr;
  engine::CaptureFn capture;
};

// The task body; ends when the generation moves on, after scheduling a retry, or after handing a
// stopped service tunnel on.
boost::asio::awaitable<void> supervise_connection(std::shared_ptr<state::AppState> state,
                                                  std::shared_ptr<const SupervisorEnv> env, SupervisorStart start);

// Records the request's node as failed in the auto-health state and sorts its candidates
// healthy first, other transport families before the failed one's; a transport family failing
// anew is toasted through `cell`.
void record_location_failure(state::AppState& state, engine_types::ConnectRequest& request,
                             const lib::AppHandleCell& cell);

// The certificate recheck after a failed first probe: true when it scheduled a restart.
boost::asio::awaitable<bool> recheck_certificates(std::shared_ptr<state::AppState> state, const SupervisorEnv& env,
                                                  const engine_types::ConnectRequest& request,
                                                  std::uint64_t generation);

}  // namespace engine
