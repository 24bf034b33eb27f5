#include "desktop/program.hpp"

#include <unistd.h>

#include <iostream>

#include "core/checks/status_feed.hpp"
#include "desktop/builtin_commands.hpp"
#include "desktop/command_context.hpp"
#include "desktop/command_line.hpp"
#include "desktop/commands.hpp"
#include "desktop/disconnect_notice.hpp"
#include "desktop/engine_control.hpp"
#include "desktop/engine_sound.hpp"
#include "desktop/reminders.hpp"
#include "desktop/selection.hpp"
#include "desktop/setup.hpp"
#include "desktop/sounds.hpp"
#include "desktop/startup.hpp"
#include "desktop/status_feed_cache.hpp"
#include "desktop/status_feed_poller.hpp"
#include "desktop/subscription_download.hpp"
#include "desktop/subscription_refresh.hpp"
#include "desktop/sysevents.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_check.hpp"
#include "desktop/update_net.hpp"
#include "desktop/utility_commands.hpp"
#include "desktop/visibility.hpp"
#include "desktop/window_wiring.hpp"
#include "platform/clock.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/libnotify_notifier.hpp"
#include "platform/machine_values.hpp"
#include "platform/mci.hpp"
#include "platform/notifier.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/session_end.hpp"
#include "platform/single_instance.hpp"

namespace lib {
namespace {

constexpr std::string_view kInstanceSocket = "q58vpn.sock";

// A second start's arguments reach the running instance's window on the main thread; before
// set-up has stored the handle there is nothing to show them to.
void on_second_start(platform::SecondStart start) {
  const auto app = app_handle().get();
  if (!app) return;
  (void)app->run_on_main_thread(
      [app, start = std::move(start)] { single_instance_callback(*app, start.args, start.cwd); });
}

bool hand_over_to_running_instance(Program& program, std::span<const std::string> args) {
  const auto dir = platform::user_runtime_dir();
  if (!dir) return false;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  platform::SecondStart mine{.args = {args.begin(), args.end()}, .cwd = ec ? std::string() : cwd.string()};
  auto role = platform::acquire_single_instance(*dir / kInstanceSocket, mine, on_second_start);
  // Without the mechanism every start runs on its own.
  if (!role) return false;
  if (std::holds_alternative<platform::Forwarded>(*role)) return true;
  program.instance = std::move(std::get<std::unique_ptr<platform::InstanceServer>>(*role));
  return false;
}

// The running engine's local proxy, read when asked; none before set-up.
std::optional<net::LocalProxy> running_engine_endpoint() {
  const auto handle = app_handle().get();
  const auto app = handle ? try_app_state(*handle) : nullptr;
  return app ? state::engine_proxy_endpoint(*app) : std::nullopt;
}

// Both look the state up when called: the tray and the window outlive set-up's start.
boost::asio::awaitable<void> disconnect_from(std::shared_ptr<state::AppState> app,
                                             std::shared_ptr<engine::Control> engine) {
  if (!app) co_return;
  auto disconnect = state::disconnect_with_notice(*app, *engine);
  co_await std::move(disconnect);
}

boost::asio::awaitable<std::expected<void, commands::CommandError>> select_from(std::shared_ptr<AppHandle> handle,
                                                                                store::Store* store,
                                                                                std::shared_ptr<engine::Control> engine,
                                                                                std::optional<std::string> id) {
  const auto app = handle ? try_app_state(*handle) : nullptr;
  if (!app) co_return std::unexpected(commands::error_with_message("internal", "not ready"));
  auto select = state::select_location(*app, *store, *engine, *handle, std::move(id));
  co_return co_await std::move(select);
}

commands::Context program_context(Program& program, const std::shared_ptr<AppHandle>& app) {
  return {.state = app ? try_app_state(*app) : nullptr,
          .runtime = &program.runtime,
          .store = &program.store,
          .handles = &app_handle(),
          .engine = program.window->engine,
          .geodata = {}};
}

// The refresh the start-up task, the switch follow-up and the key removal ask for.
boost::asio::awaitable<std::expected<void, commands::CommandError>> refresh_for_neighbours(
    Program* program, std::shared_ptr<AppHandle> app, std::optional<std::string> link, bool ping_after) {
  const auto ctx = program_context(*program, app);
  if (!ctx.state) co_return std::unexpected(commands::error_with_message("internal", "not ready"));
  auto refresh = state::run_subscription_refresh(ctx, std::move(link), ping_after);
  auto view = co_await std::move(refresh);
  if (!view) co_return std::unexpected(std::move(view).error());
  co_return std::expected<void, commands::CommandError>();
}

}  // namespace

Program::Program()
    : store(*files, sealer, std::cerr),
      registry(std::make_shared<platform::Registry>(platform::Registry::for_platform_root())) {
  // The device identifier sent to providers comes from it.
  platform::seed_machine_guid(*registry);
  if (platform::gtk::gtk_available()) {
    main_loop = std::make_shared<platform::gtk::GtkMainLoop>();
    const auto data = app_data_dir();
    windows = platform::gtk::make_gtk_window_host(data ? *data / "webview" : std::filesystem::path());
    // The tray's pictures go to files the indicator can read; a private folder of the user's.
    if (auto dir = platform::user_runtime_dir(); dir && platform::gtk::tray_host_available())
      tray = std::make_shared<platform::gtk::GtkTray>(*dir / "q58vpn-tray");
  }
}

Program::~Program() = default;

EntryHooks program_hooks(Program& program, platform::Shell& shell, std::span<const std::string> args) {
  EntryHooks hooks = default_entry_hooks(shell);
  SetupHooks setup;
  setup.store = &program.store;
  setup.files = program.files;
  setup.clock = std::make_shared<platform::SystemClock>();
  setup.args.assign(args.begin(), args.end());
  setup.spawn = [&runtime = program.runtime](runtime::Task<void> task) { runtime.spawn(std::move(task)); };
  setup.reclaim = hooks.reclaim;
  setup.updater_key = hooks.updater_pubkey;
  setup.status_feed_urls = status_feed::status_feed_urls();
  // The feed's route through the tunnel waits for the engine's endpoint to be wired in.
  setup.status_feed_loop = [&runtime = program.runtime, urls = setup.status_feed_urls](std::shared_ptr<AppHandle> app) {
    return state::status_feed_loop(std::move(app), state::program_feed_poller(runtime, urls, running_engine_endpoint));
  };
  if (auto exe = platform::own_executable_path()) setup.resource_dir = std::filesystem::path(*exe).parent_path();
  setup.register_system_notifications = sysevents::register_system_notifications;
  fill_window_setup_hooks(setup);
  setup.startup_task = startup_task;
  setup.periodic_update_check = [&program](std::shared_ptr<AppHandle> app) -> runtime::Task<void> {
    updater::UpdaterEnv env{.app = app,
                            .state = try_app_state(*app),
                            .runtime = &program.runtime,
                            .updater = app->managed<updater::UpdaterState>(),
                            .services = app->managed<updater::UpdaterServices>(),
                            .engine = program.window->engine};
    return updater::periodic_update_check(std::move(env));
  };
  setup.reminders_loop = [&program](std::shared_ptr<AppHandle> app) {
    const auto ctx = program_context(program, app);
    return state::reminders_loop(ctx, state::program_reminders_deps(ctx));
  };
  setup.play_event_sound = [](state::AppState& state, int kind) { engine::play_event_sound(state, kind); };
  if (program.tray)
    setup.build_tray = [tray = program.tray](AppHandle& app, const std::string& language) {
      return tray::build_tray(app, language, tray);
    };

  // The window's services; the engine's neighbours wait for the connection lifecycle.
  WindowServices& services = *program.window;
  services.windows = program.windows;
  if (program.windows) services.dialogs = std::make_shared<platform::gtk::GtkDialogs>();
  services.registry = program.registry;
  services.clock = setup.clock;
  services.spawn = setup.spawn;
  if (auto exe = platform::own_executable_path()) services.icon_file = *exe;
  services.engine = engine::unavailable_control();
  services.disconnect_with_notice = [engine = services.engine] {
    const auto handle = app_handle().get();
    return disconnect_from(handle ? try_app_state(*handle) : nullptr, engine);
  };
  services.reclaim = hooks.reclaim;

  hooks.main_loop = program.main_loop;
  hooks.single_instance = [&program](std::span<const std::string> start) {
    return hand_over_to_running_instance(program, start);
  };
  hooks.prepare_app = [&program, &shell](App& app) {
    WindowWiring wiring;
    wiring.shell = &shell;
    wiring.dispatch = [&app, &program](commands::Invoke invoke) {
      const commands::Context ctx{.state = try_app_state(app),
                                  .runtime = &program.runtime,
                                  .store = &program.store,
                                  .handles = &app_handle(),
                                  .engine = program.window->engine,
                                  .geodata = {}};
      return commands::invoke_handler(ctx, std::move(invoke));
    };
    attach_window(app, program.window, std::move(wiring));
    // Notices, and the sounds from clips in the user's own temporary folder.
    (void)app.manage<platform::Notifier>(std::make_shared<platform::gtk::LibnotifyNotifier>());
    const auto temp = platform::user_runtime_dir();
    (void)app.manage(std::make_shared<SoundPlayer>(std::make_shared<platform::StandInMci>(),
                                                   temp ? std::optional(*temp) : std::nullopt));
    // clipboard_subscription reads the desktop's clipboard; without a display nothing offers text.
    std::shared_ptr<platform::Clipboard> clipboard = std::make_shared<platform::RecordedClipboard>();
    if (program.windows) clipboard = std::make_shared<platform::gtk::GtkClipboard>();
    (void)app.manage(std::move(clipboard));
    // The start-up task's refresh and pings wait for the catalogue and the pinger.
    (void)app.manage(std::make_shared<StartupNeighbours>());
    // The snapshot's probe and the utility commands' neighbours; the feed cache the poller fills.
    auto neighbours = commands::program_command_neighbours();
    neighbours->run_subscription_refresh = [&program](std::shared_ptr<AppHandle> handle,
                                                      std::optional<std::string> link, bool ping_after) {
      return refresh_for_neighbours(&program, std::move(handle), std::move(link), ping_after);
    };
    (void)app.manage(std::move(neighbours));
    // Subscription downloads: one device record for every request.
    (void)app.manage(
        state::program_refresh_services(program.runtime, std::make_shared<net::DeviceInfo>(*program.registry)));
    (void)app.manage(std::make_shared<status_feed::FeedCache>());
    auto tray_services = std::make_shared<tray::TrayServices>();
    tray_services->select_location = [&program](std::optional<std::string> id) {
      return select_from(app_handle().get(), &program.store, program.window->engine, std::move(id));
    };
    (void)app.manage(std::move(tray_services));
    // The updater's network, key and shell; the relaunch needs them even without a key.
    auto updater_net = updater::program_updater_net();
    updater_net.engine_proxy_url = [] { return net::engine_proxy_url(running_engine_endpoint()); };
    (void)app.manage(updater::program_updater_services(std::move(updater_net), shell));
    // What the built-in commands reach: the shell, start at logon, notices and sounds.
    const auto exe = platform::own_executable_path();
    (void)app.manage(
        commands::program_system_services(shell, exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt));
    // The end of the user's session reaches the window's hook on the main thread.
    if (const auto windows = program.windows) {
      (void)platform::watch_session_end([&app, windows](std::uint32_t message, std::uintptr_t flag) {
        (void)app.run_on_main_thread([windows, message, flag] { windows->deliver_message(message, flag); });
      });
    }
  };
  hooks.setup = [setup = std::move(setup)](AppHandle& app) { return app_setup(app, setup); };
  return hooks;
}

}  // namespace lib
