#pragma once
// The connect run's world for tests: one object plays every facility of the run; a test scripts
// the pieces it looks at, and what it leaves empty behaves as the program's own (the service's
// kill switch, the state's lifecycle sleep, sounds and notices through the shared recording
// handle) or does nothing (no pins, no engine, no follow-ups, the retry request as it is).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_run.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "support/app_handle.hpp"

namespace test_support {

struct ScriptedRun final : engine::EngineStarter,
                           engine::PinCheck,
                           engine::KillSwitchService,
                           engine::RetryRefresh,
                           engine::RunPause,
                           engine::ConnectionNotices,
                           engine::ConnectionFollowUp {
  using StartCore =
      std::function<boost::asio::awaitable<std::expected<engine::StartedCore, command_error::CommandError>>(
          std::shared_ptr<state::AppState>, engine_types::ConnectRequest, std::uint64_t)>;
  using Pins = std::function<boost::asio::awaitable<std::vector<std::string>>(state::AppState&, Node, dns::DnsServer)>;
  using KillSwitch = std::function<boost::asio::awaitable<service_client::Answer>(
      state::AppState&, const settings::Settings&, const dns::DnsServer&, bool tunnel)>;
  using Refresh = std::function<boost::asio::awaitable<engine_types::ConnectRequest>(std::shared_ptr<state::AppState>,
                                                                                     engine_types::ConnectRequest)>;
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  StartCore start_core;                  // empty: fails with internal
  Pins verify_pin;                       // empty: nothing pinned
  KillSwitch enable_kill_switch;         // empty: the service's
  std::shared_ptr<engine::RetryRefresh> refresh;  // none: the request as it is
  Sleep pause_with;                                    // empty: the state's lifecycle sleep
  std::function<void(state::AppState&, int)> sounds_to;  // empty: through the shared handle
  std::function<void(std::string)> notices_to;           // empty: through the shared handle
  std::function<void(engine::PollerStart)> start_poller;
  std::function<void(engine::SupervisorStart)> supervise;

  boost::asio::awaitable<std::expected<engine::StartedCore, command_error::CommandError>> start(
      std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request, std::uint64_t generation) override {
    if (!start_core)
      co_return std::unexpected(
          command_error::error_from_texts(command_error::Code::internal, "no engine in this test"));
    auto starting = start_core(std::move(state), std::move(request), generation);
    co_return co_await std::move(starting);
  }
  boost::asio::awaitable<std::vector<std::string>> verify(state::AppState& state, Node node,
                                                          dns::DnsServer direct_dns) override {
    if (!verify_pin) co_return std::vector<std::string>{};
    auto pinning = verify_pin(state, std::move(node), std::move(direct_dns));
    co_return co_await std::move(pinning);
  }
  boost::asio::awaitable<service_client::Answer> enable(state::AppState& state, const settings::Settings& settings,
                                                        const dns::DnsServer& direct_dns, bool tunnel,
                                                        std::function<bool()> still_wanted) override {
    if (!enable_kill_switch) {
      auto placing = service_->enable(state, settings, direct_dns, tunnel, std::move(still_wanted));
      co_return co_await std::move(placing);
    }
    auto placing = enable_kill_switch(state, settings, direct_dns, tunnel);
    co_return co_await std::move(placing);
  }
  boost::asio::awaitable<engine_types::ConnectRequest> finish(std::shared_ptr<state::AppState> state,
                                                              engine_types::ConnectRequest request) override {
    if (!refresh) co_return request;
    auto finishing = refresh->finish(std::move(state), std::move(request));
    co_return co_await std::move(finishing);
  }
  boost::asio::awaitable<void> sleep(const state::AppState& state, std::chrono::milliseconds delay) override {
    if (!pause_with) {
      auto waiting = lifecycle_->sleep(state, delay);
      co_await std::move(waiting);
      co_return;
    }
    auto waiting = pause_with(delay);
    co_await std::move(waiting);
  }
  void play_sound(state::AppState& state, int kind) override {
    if (sounds_to)
      sounds_to(state, kind);
    else
      program_->play_sound(state, kind);
  }
  void show_notice(std::string text) override {
    if (notices_to)
      notices_to(std::move(text));
    else
      program_->show_notice(std::move(text));
  }
  void start_traffic_poller(engine::PollerStart start) override {
    if (start_poller) start_poller(std::move(start));
  }
  void supervise_connection(engine::SupervisorStart start) override {
    if (supervise) supervise(std::move(start));
  }

 private:
  std::shared_ptr<engine::KillSwitchService> service_ = engine::service_kill_switch();
  std::shared_ptr<engine::RunPause> lifecycle_ = engine::lifecycle_pause();
  std::shared_ptr<engine::ConnectionNotices> program_ =
      engine::program_connection_notices(tests::shared_app_handle_cell());
};

// A retry refresh of the test's own.
struct RefreshWith final : engine::RetryRefresh {
  explicit RefreshWith(ScriptedRun::Refresh refresh) : refresh(std::move(refresh)) {}
  boost::asio::awaitable<engine_types::ConnectRequest> finish(std::shared_ptr<state::AppState> state,
                                                              engine_types::ConnectRequest request) override {
    auto finishing = refresh(std::move(state), std::move(request));
    co_return co_await std::move(finishing);
  }
  ScriptedRun::Refresh refresh;
};

// The run's env with every facility played by `world`.
inline std::shared_ptr<engine::RunEnv> run_env_of(const std::shared_ptr<ScriptedRun>& world) {
  auto env = std::make_shared<engine::RunEnv>();
  env->engine = world;
  env->pins = world;
  env->kill_switch = world;
  env->retry = world;
  env->pause = world;
  env->notices = world;
  env->follow_up = world;
  env->handles = &tests::shared_app_handle_cell();
  return env;
}

// The connect flow's world as the program builds it, over the shared test cell and a scripted run;
// its DNS over HTTPS on `blocking` (none: the test sends no such query).
inline engine::ConnectFlowEnv program_flow_env(boost::asio::any_io_executor blocking = {}) {
  // The program's geodata check: the state's cores folder decides which rules the flow drops.
  auto geodata = std::make_shared<state::FileGeodata>(
      std::make_shared<storage::GeodataCheck>(std::make_shared<platform::PosixFileOps>()));
  return engine::ConnectFlowEnv{
      .runtime = nullptr,
      .handles = &tests::shared_app_handle_cell(),
      .choice = engine::program_location_choice(tests::shared_app_handle_cell()),
      .service = engine::program_service_setup(tests::shared_app_handle_cell()),
      .elevation = engine::system_elevation(),
      .checks = engine::program_request_checks(std::make_shared<platform::SystemClock>(), blocking, geodata),
      .run = run_env_of(std::make_shared<ScriptedRun>())};
}

}  // namespace test_support
