#pragma once
// The second half of every connection attempt: the engine lock, a new generation, the pins, the
// kill switch around the engine start, the published outcome, and the retry plan when the start
// fails. Also the connection's toasts and desktop notices.
//
// Retries never run inline: they are new tasks, guarded by the generation and the connect ticket
// of the moment they were scheduled, so a user's connect or disconnect in between cancels them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/node.hpp"
#include "core/routing/dns.hpp"
#include "desktop/engine/cert_capture.hpp"
#include "desktop/engine/engine_choice.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/lib.hpp"

namespace state {
struct AppState;
}
namespace storage {
class Store;
}

namespace engine {

struct EngineSession;

// Seconds a retry waits after a failed start, and after an engine that ended by itself.
inline constexpr std::chrono::seconds kRetryDelay{2};
// A session that lived this long counts as healthy: its restart begins the count afresh.
inline constexpr std::int64_t kHealthySessionSeconds = 300;

// What the traffic poller gets: how to read the started engine's counters.
struct PollerStart {
  std::string location;
  std::uint16_t metrics_port = 0;
  std::vector<std::string> proxy_tags;
  std::vector<std::string> dialer_tags;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> controller_secret;
  std::uint64_t generation = 0;
};

// What the connection supervisor gets.
struct SupervisorStart {
  engine_types::ConnectRequest request;
  engine_types::LocalPorts endpoint;
  std::uint64_t generation = 0;
};

// The engine start the run hands its request to: the one seam below the run, where tests script
// the engine's outcome. The program's is start_core over the program's start world.
class EngineStarter {
 public:
  virtual ~EngineStarter() = default;
  virtual boost::asio::awaitable<std::expected<StartedCore, command_error::CommandError>> start(
      std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request, std::uint64_t generation) = 0;
};
// start_core with system_core_start_env over the state's engine ports, its fallback notices toasted
// through `cell`.
std::shared_ptr<EngineStarter> program_engine_starter(const lib::AppHandleCell& cell,
                                                      boost::asio::any_io_executor blocking);

// The certificate pins checked before the start; the server names pinned now.
class PinCheck {
 public:
  virtual ~PinCheck() = default;
  virtual boost::asio::awaitable<std::vector<std::string>> verify(state::AppState& state, Node node,
                                                                  dns::DnsServer direct_dns) = 0;
};
// The program's: certpin::verify_pin over the store with the given capture.
std::shared_ptr<PinCheck> store_pin_check(storage::Store& store, engine::CaptureFn capture);

// The service's kill switch as the run places it; with `still_wanted` false at sending time the
// placing sends nothing (an empty one: always wanted).
class KillSwitchService {
 public:
  virtual ~KillSwitchService() = default;
  virtual boost::asio::awaitable<service_client::Answer> enable(state::AppState& state,
                                                                const settings::Settings& settings,
                                                                const dns::DnsServer& direct_dns, bool tunnel,
                                                                std::function<bool()> still_wanted) = 0;
};
// The program's: service::enable_kill_switch.
std::shared_ptr<KillSwitchService> service_kill_switch();

// The last refresh of a retry's request: its rules and DNS servers settled again.
class RetryRefresh {
 public:
  virtual ~RetryRefresh() = default;
  virtual boost::asio::awaitable<engine_types::ConnectRequest> finish(std::shared_ptr<state::AppState> state,
                                                                      engine_types::ConnectRequest request) = 0;
};

// The waits of the retries and the engine-exit handling.
class RunPause {
 public:
  virtual ~RunPause() = default;
  virtual boost::asio::awaitable<void> sleep(const state::AppState& state, std::chrono::milliseconds delay) = 0;
};
// The program's: lifecycle_sleep of the state.
std::shared_ptr<RunPause> lifecycle_pause();

// The connection's sounds (kind 0 success, 1 error) and desktop notices.
class ConnectionNotices {
 public:
  virtual ~ConnectionNotices() = default;
  virtual void play_sound(state::AppState& state, int kind) = 0;
  virtual void show_notice(std::string text) = 0;
};
// The program's: play_event_sound and lib::show_notification unless notices are held back, both
// through `cell`.
std::shared_ptr<ConnectionNotices> program_connection_notices(const lib::AppHandleCell& cell);

// What an established connection starts: the traffic poller and the connection supervisor.
class ConnectionFollowUp {
 public:
  virtual ~ConnectionFollowUp() = default;
  virtual void start_traffic_poller(PollerStart start) = 0;
  virtual void supervise_connection(SupervisorStart start) = 0;
};

// Everything the run reaches outside the state; every member is always set.
struct RunEnv {
  std::shared_ptr<EngineStarter> engine;
  std::shared_ptr<PinCheck> pins;
  std::shared_ptr<KillSwitchService> kill_switch;
  std::shared_ptr<RetryRefresh> retry;
  std::shared_ptr<RunPause> pause;
  std::shared_ptr<ConnectionNotices> notices;
  std::shared_ptr<ConnectionFollowUp> follow_up;
  const lib::AppHandleCell* handles = nullptr;  // the connection's toasts
};

// The whole run. Nothing when it was cancelled, superseded or scheduled a retry; the error when
// the attempt failed for good.
boost::asio::awaitable<std::expected<void, command_error::CommandError>> connect_run(
    std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env, engine_types::ConnectRequest request);

// True when the stop signal is raised, the generation moved on, the program is exiting, or the
// ticket (when given) is no longer the current connect.
bool connect_superseded(const state::AppState& state, std::uint64_t generation,
                        std::optional<std::uint64_t> ticket = std::nullopt);

// The service's kill switch raced against the stop signal ("cancelled" when the stop wins); the
// placing sends nothing once `still_wanted` (when given) is false.
boost::asio::awaitable<service_client::Answer> enable_kill_switch_cancellable(state::AppState& state, const RunEnv& env,
                                                                              const settings::Settings& settings,
                                                                              const dns::DnsServer& direct_dns,
                                                                              bool tunnel,
                                                                              std::function<bool()> still_wanted = {});

// While a kill switch is in force, places it again without the tunnel permit; a failure is
// only logged.
boost::asio::awaitable<void> kill_switch_without_tunnel(state::AppState& state, const RunEnv& env,
                                                        const settings::Settings& settings,
                                                        const dns::DnsServer& direct_dns);

// Fills the hint from the message and the engine's last lines, unless it has one.
void attach_error_hint(const state::AppState& state, command_error::CommandError& error, std::string_view lines);

// The next attempt after a failure, or none: the same location once more, then the next
// automatic candidate. A session that lived 300 s or more begins afresh on the same location.
std::optional<engine_types::ConnectRequest> plan_next_attempt(const engine_types::ConnectRequest& request,
                                                              std::int64_t lived_seconds);

std::string retry_log_text(const engine_types::ConnectRequest& plan);
// "switch.restart" for the same name, else "switch.fallback".
void toast_switch(std::string_view from, std::string_view to, const lib::AppHandleCell& cell);
// "connecting", recovering, no since, no error.
void publish_retrying_status(state::AppState& state);

// Starts retry_task after `delay`, guarded by `generation` and the connect ticket of now.
void schedule_retry(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const RunEnv> env, engine_types::ConnectRequest plan,
                    std::chrono::milliseconds delay, std::uint64_t generation);

// Sleeps, then runs the plan refreshed from the current profile and settings, unless the
// generation moved on or the program is exiting.
boost::asio::awaitable<void> retry_task(std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env,
                                        engine_types::ConnectRequest plan, std::chrono::milliseconds delay,
                                        std::uint64_t generation, std::uint64_t ticket);

// The retry request with its nodes, settings and fragment rule taken afresh (a location that
// vanished from the subscription keeps its old record), then finished by the env's refresh.
boost::asio::awaitable<engine_types::ConnectRequest> prepare_retry_request(std::shared_ptr<state::AppState> state_ptr,
                                                                           const RunEnv& env,
                                                                           engine_types::ConnectRequest request);

// The text of the connection notice, or none when its switch is off or the window hides it.
std::optional<std::string> connection_notice_text(const settings::Settings& settings, bool window_visible,
                                                  engine_control::ConnectionEvent event, std::string_view location);
void notify_connection_event(state::AppState& state, const RunEnv& env, engine_control::ConnectionEvent event,
                             std::string_view location);

}  // namespace engine
