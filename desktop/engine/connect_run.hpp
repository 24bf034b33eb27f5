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

namespace state {
struct AppState;
}
namespace store {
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
  ConnectRequest request;
  LocalPorts endpoint;
  std::uint64_t generation = 0;
};

// Everything the run reaches outside the state; an empty member is the program's own.
struct RunEnv {
  using StartCore = std::function<boost::asio::awaitable<std::expected<StartedCore, commands::CommandError>>(
      std::shared_ptr<state::AppState>, ConnectRequest, std::uint64_t)>;
  using PinCheck =
      std::function<boost::asio::awaitable<std::vector<std::string>>(state::AppState&, Node, dns::DnsServer)>;
  using KillSwitch = std::function<boost::asio::awaitable<service::Answer>(
      state::AppState&, const settings::Settings&, const dns::DnsServer&, bool tunnel)>;
  using RequestStep =
      std::function<boost::asio::awaitable<ConnectRequest>(std::shared_ptr<state::AppState>, ConnectRequest)>;
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  StartCore start_core;            // empty: engine::start_core
  PinCheck verify_pin;             // empty: no pin check (no store to keep pins in)
  KillSwitch enable_kill_switch;   // empty: service::enable_kill_switch
  // The rules and DNS servers of a refreshed retry request; empty: left as they were.
  RequestStep finish_retry_request;
  Sleep sleep;                     // empty: engine::lifecycle_sleep of the state
  // Sound kind 0 success, 1 error; empty: engine::play_event_sound.
  std::function<void(state::AppState&, int)> play_sound;
  // Shows a desktop notice; empty: lib::show_notification unless notices are held back.
  std::function<void(std::string)> show_notice;
  // Seams of the traffic poller and the connection supervisor; empty: nothing starts yet.
  std::function<void(PollerStart)> start_traffic_poller;
  std::function<void(SupervisorStart)> supervise_connection;
};

// The program's pin check: certpin::verify_pin over the store with the given capture.
RunEnv::PinCheck store_pin_check(store::Store& store, certpin::CaptureFn capture);

// The whole run. Nothing when it was cancelled, superseded or scheduled a retry; the error when
// the attempt failed for good.
boost::asio::awaitable<std::expected<void, commands::CommandError>> connect_run(
    std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env, ConnectRequest request);

// True when the stop signal is raised, the generation moved on, the program is exiting, or the
// ticket (when given) is no longer the current connect.
bool connect_superseded(const state::AppState& state, std::uint64_t generation,
                        std::optional<std::uint64_t> ticket = std::nullopt);

// The service's kill switch raced against the stop signal ("cancelled" when the stop wins); the
// placing sends nothing once `still_wanted` (when given) is false.
boost::asio::awaitable<service::Answer> enable_kill_switch_cancellable(state::AppState& state, const RunEnv& env,
                                                                      const settings::Settings& settings,
                                                                      const dns::DnsServer& direct_dns, bool tunnel,
                                                                      std::function<bool()> still_wanted = {});

// While a kill switch is in force, places it again without the tunnel permit; a failure is
// only logged.
boost::asio::awaitable<void> kill_switch_without_tunnel(state::AppState& state, const RunEnv& env,
                                                        const settings::Settings& settings,
                                                        const dns::DnsServer& direct_dns);

// Fills the hint from the message and the engine's last lines, unless it has one.
void attach_error_hint(const state::AppState& state, commands::CommandError& error, std::string_view lines);

// The next attempt after a failure, or none: the same location once more, then the next
// automatic candidate. A session that lived 300 s or more begins afresh on the same location.
std::optional<ConnectRequest> plan_next_attempt(const ConnectRequest& request, std::int64_t lived_seconds);

std::string retry_log_text(const ConnectRequest& plan);
// "switch.restart" for the same name, else "switch.fallback".
void toast_switch(std::string_view from, std::string_view to);
// "connecting", recovering, no since, no error.
void publish_retrying_status(state::AppState& state);

// Starts retry_task after `delay`, guarded by `generation` and the connect ticket of now.
void schedule_retry(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const RunEnv> env, ConnectRequest plan, std::chrono::milliseconds delay,
                    std::uint64_t generation);

// Sleeps, then runs the plan refreshed from the current profile and settings, unless the
// generation moved on or the program is exiting.
boost::asio::awaitable<void> retry_task(std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env,
                                        ConnectRequest plan, std::chrono::milliseconds delay,
                                        std::uint64_t generation, std::uint64_t ticket);

// The retry request with its nodes, settings and fragment rule taken afresh; a location that
// vanished from the subscription keeps its old record.
boost::asio::awaitable<ConnectRequest> prepare_retry_request(std::shared_ptr<state::AppState> state_ptr,
                                                             const RunEnv& env, ConnectRequest request);

// The text of the connection notice, or none when its switch is off or the window hides it.
std::optional<std::string> connection_notice_text(const settings::Settings& settings, bool window_visible,
                                                  ConnectionEvent event, std::string_view location);
void notify_connection_event(state::AppState& state, const RunEnv& env, ConnectionEvent event,
                             std::string_view location);

}  // namespace engine
