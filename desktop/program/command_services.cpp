#include "desktop/program/command_services.hpp"

#include <utility>

#include "desktop/catalogue/selection.hpp"
#include "desktop/catalogue/status_feed_poller.hpp"
#include "desktop/catalogue/subscription_download.hpp"
#include "desktop/catalogue/subscription_refresh.hpp"
#include "desktop/commands/builtin_commands.hpp"
#include "desktop/commands/health_run.hpp"
#include "desktop/commands/relaunch.hpp"
#include "desktop/commands/site_check_command.hpp"
#include "desktop/commands/speed_diagnosis.hpp"
#include "desktop/commands/system_repair.hpp"
#include "desktop/commands/udp_check_command.hpp"
#include "desktop/engine/ping_round.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/measurements/conflict_scan.hpp"
#include "desktop/measurements/process_stats.hpp"
#include "desktop/measurements/system_check.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/net/lan_address.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/program/restart.hpp"
#include "desktop/program/startup.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/service_client/service_query.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/sounds.hpp"
#include "desktop/state/status_feed_cache.hpp"
#include "desktop/updater/update_net.hpp"
#include "desktop/window/tray_menu.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/mci.hpp"
#include "platform/shell/notifier.hpp"
#include "platform/system/process.hpp"
#include "platform/system/process_table.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/sealer.hpp"

namespace program {
namespace {

using Parts = std::shared_ptr<const CommandServiceParts>;

// The refresh the start-up task, the switch follow-up and the key removal ask for.
boost::asio::awaitable<std::expected<void, command_error::CommandError>> refresh_for_neighbours(
    Parts parts, std::shared_ptr<lib::AppHandle> app, std::optional<std::string> link, bool ping_after) {
  const auto ctx = command_context(*parts, app.get());
  if (!ctx.state)
    co_return std::unexpected(command_error::error_with_message(command_error::Code::internal, "not ready"));
  auto refresh = catalogue::run_subscription_refresh(ctx, std::move(link), ping_after);
  auto view = co_await std::move(refresh);
  if (!view) co_return std::unexpected(std::move(view).error());
  co_return std::expected<void, command_error::CommandError>();
}

// The pings' names, authority and dials: the parts' own.
net::DnsEnv probe_door(const CommandServiceParts& parts) {
  net::DnsEnv door;
  door.http = parts.client_env;
  door.destinations = parts.probe_destinations;
  return door;
}

// The program's rounds: the ping round and the refresh under the parts.
class ProgramCatalogueRounds final : public measurements::CatalogueRounds {
 public:
  explicit ProgramCatalogueRounds(Parts parts)
      : parts_(std::move(parts)),
        worlds_(engine::program_ping_worlds(*parts_->runtime, parts_->clock_offsets, probe_door(*parts_))) {}

  boost::asio::awaitable<measurements::LatencyMap> ping_locations(
      std::shared_ptr<lib::AppHandle> app, std::optional<std::vector<std::string>> ids) override {
    const auto state = app ? state::try_app_state(*app) : nullptr;
    if (!state) co_return measurements::LatencyMap{};
    auto round = engine::ping_locations(*state, app, std::move(ids), worlds_(*state));
    co_return co_await std::move(round);
  }
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> run_subscription_refresh(
      std::shared_ptr<lib::AppHandle> app, std::optional<std::string> link, bool ping_after) override {
    return refresh_for_neighbours(parts_, std::move(app), std::move(link), ping_after);
  }

 private:
  Parts parts_;
  engine::PingWorldSource worlds_;
};

boost::asio::awaitable<std::expected<void, command_error::CommandError>> select_from(Parts parts,
                                                                                     std::optional<std::string> id) {
  const auto handle = parts->handles->get();
  const auto ctx = command_context(*parts, handle.get());
  if (!ctx.state)
    co_return std::unexpected(command_error::error_with_message(command_error::Code::internal, "not ready"));
  auto select =
      catalogue::select_location(*ctx.state, *parts->store, *ctx.engine, *handle, *parts->handles, std::move(id));
  co_return co_await std::move(select);
}

// The tray's location choice, as the select command makes it.
class ProgramTrayServices final : public window::TrayServices {
 public:
  explicit ProgramTrayServices(Parts parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> select_location(
      std::optional<std::string> id) override {
    return select_from(parts_, std::move(id));
  }

 private:
  Parts parts_;
};

// One request on the state's shared service session; none before set-up.
boost::asio::awaitable<service_client::Answer> call_service_from(Parts parts, json::Value request) {
  const auto handle = parts->handles->get();
  const auto app = handle ? state::try_app_state(*handle) : nullptr;
  if (!app) co_return std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, ""));
  auto calling = service_client::call_service(*app, std::move(request));
  co_return co_await std::move(calling);
}

// The service manager's answers and requests on the state's service session.
class ProgramServiceCalls final : public service_client::ServiceCalls {
 public:
  explicit ProgramServiceCalls(Parts parts) : parts_(std::move(parts)) {}
  bool query_service_installed() const override { return service_client::query_service_installed(); }
  bool query_service_running() const override { return service_client::query_service_running().running; }
  boost::asio::awaitable<service_client::Answer> call_service(json::Value request) const override {
    return call_service_from(parts_, std::move(request));
  }

 private:
  Parts parts_;
};

// The running engine's local proxy, read when asked; none before set-up.
std::optional<net::LocalProxy> running_engine_endpoint(const lib::AppHandleCell& handles) {
  const auto handle = handles.get();
  const auto app = handle ? state::try_app_state(*handle) : nullptr;
  return app ? state::engine_proxy_endpoint(*app) : std::nullopt;
}

}  // namespace

state::Context command_context(const CommandServiceParts& parts, const lib::AppHandle* app) {
  return {.state = app ? state::try_app_state(*app) : nullptr,
          .runtime = parts.runtime,
          .store = parts.store,
          .handles = parts.handles,
          .engine = parts.engine ? parts.engine() : engine_control::unavailable_control(),
          .geodata = parts.geodata};
}

void manage_command_services(lib::AppHandle& app, CommandServiceParts given) {
  const auto parts = std::make_shared<const CommandServiceParts>(std::move(given));
  // Notices, and the sounds from clips in the user's own temporary folder.
  if (parts->notifier) (void)app.manage<platform::Notifier>(parts->notifier);
  (void)app.manage(std::make_shared<state::SoundPlayer>(parts->mci, parts->sound_dir));
  if (parts->clipboard) (void)app.manage<platform::Clipboard>(parts->clipboard);
  // The snapshot's and the utility commands' probes, with one sampler for the program's run; the
  // refresh and the pings of the commands and the start-up task.
  net::DnsEnv checks_net = parts->checks_net;
  checks_net.blocking = parts->runtime ? parts->runtime->blocking_executor() : boost::asio::any_io_executor{};
  (void)app.manage<measurements::MachineProbes>(std::make_shared<measurements::ProgramMachineProbes>(
      parts->machine, net::TimedQueryEnv{.dns = checks_net, .clock = parts->clock, .sleeper = parts->sleeper},
      std::make_shared<measurements::StatsJob>(std::make_shared<platform::SystemProcessTable>(), parts->clock,
                                               parts->started_at),
      *parts->handles));
  // run_diagnostics and the support report: the health checks over the commands' own context.
  (void)app.manage<commands::HealthSources>(commands::program_health_sources(
      [parts] {
        const auto handle = parts->handles->get();
        return command_context(*parts, handle.get());
      },
      std::move(checks_net)));
  (void)app.manage<measurements::CatalogueRounds>(std::make_shared<ProgramCatalogueRounds>(parts));
  // Subscription downloads: one device record for every request.
  (void)app.manage(catalogue::program_refresh_services(
      *parts->runtime,
      catalogue::DownloadShared{.device = std::make_shared<catalogue::DeviceInfo>(*parts->registry),
                                .hosts = parts->subscription_hosts,
                                .env = parts->client_env,
                                .offsets = parts->clock_offsets},
      parts->sleeper, [cell = parts->handles]() -> std::shared_ptr<state::AppState> {
        const auto handle = cell->get();
        return handle ? state::try_app_state(*handle) : nullptr;
      }));
  // The conflict check and the program list: the machine's processes and executables.
  (void)app.manage(std::make_shared<measurements::MachineProcesses>(
      measurements::system_machine_processes(parts->machine.elevated_start)));
  // The feed cache the poller fills.
  (void)app.manage(std::make_shared<state::FeedCache>());
  // udp_check: the STUN server as the probes dial it, one check at a time.
  if (parts->runtime && parts->clock && parts->sleeper)
    (void)app.manage(
        commands::program_udp_checks(*parts->runtime, parts->clock, parts->sleeper, parts->probe_destinations));
  // check_site: the resolver, the probes' names and the one geodata cache of the process.
  if (parts->site_check) (void)app.manage(parts->site_check);
  // lan_address: the machine's route table and sockets.
  (void)app.manage<net::LanSeams>(std::make_shared<net::SystemLanSeams>());
  // diagnose_speed: the machine's echoes, resolver and gateway, dialled where the program's own
  // checks dial.
  (void)app.manage<speed_diagnosis::SpeedSources>(
      speed_diagnosis::program_speed_sources({.runtime = parts->runtime,
                                              .clock = parts->clock,
                                              .sleeper = parts->sleeper,
                                              .destinations = parts->checks_net.destinations,
                                              .http = parts->checks_net.http,
                                              .resolver = net::getaddrinfo_resolver()},
                                             *parts->handles));
  (void)app.manage<window::TrayServices>(std::make_shared<ProgramTrayServices>(parts));
  // The updater's network, key and shell; the relaunch needs them even without a key.
  auto updater_net = updater::program_updater_net(parts->machine, parts->client_env, parts->clock_offsets, [parts] {
    return catalogue::engine_proxy_url(running_engine_endpoint(*parts->handles));
  });
  (void)app.manage(
      updater::program_updater_services(std::move(updater_net), *parts->shell, parts->sleeper, *parts->handles));
  // The service manager's answers and the pipe client.
  (void)app.manage<service_client::ServiceCalls>(std::make_shared<ProgramServiceCalls>(parts));
  // What the built-in commands reach: the shell, start at logon, notices and sounds.
  (void)app.manage(
      commands::program_system_services(*parts->shell, parts->executable, parts->autostart_dirs, *parts->handles));
  // relaunch_as_admin: the token test, the executable and the elevation prompt.
  (void)app.manage(relaunch::program_relaunch_services(*parts->shell, parts->machine));
  // restart_app: the framework's restart.
  (void)app.manage(program_restart());
  // service_check and install_service: the installer behind the elevation prompt.
  (void)app.manage(
      service_client::program_service_command_services(*parts->shell, parts->executable, parts->machine.drive_root));
  // repair_system and fix_tcp_tuning: the system tools, the elevation prompt and the service
  // executable beside the program.
  auto repairs = system_repair::program_repair_env(
      system_tools::program_system_tools(
          parts->machine, parts->clock,
          parts->runtime ? parts->runtime->blocking_executor() : boost::asio::any_io_executor{}),
      *parts->shell, parts->executable);
  if (parts->elevated) repairs->elevated = *parts->elevated;
  (void)app.manage(std::move(repairs));
  // system_check: the platform root's service table and settings, the process's environment.
  (void)app.manage(std::make_shared<system_check::SystemCheckEnv>(system_check::program_system_check_env(
      parts->machine, parts->platform_root.value_or(platform::platform_root()))));
}

}  // namespace program
