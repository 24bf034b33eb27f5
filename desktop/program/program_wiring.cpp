#include "desktop/program/program_wiring.hpp"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/checks/status_feed.hpp"
#include "desktop/catalogue/reminders.hpp"
#include "desktop/catalogue/status_feed_poller.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/site_check_command.hpp"
#include "desktop/engine/cert_capture.hpp"
#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_handoff.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/disconnect_notice.hpp"
#include "desktop/engine/dns_switch.hpp"
#include "desktop/engine/engine_sound.hpp"
#include "desktop/engine/supervisor.hpp"
#include "desktop/engine/tunnel_watchdog.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/program/command_services.hpp"
#include "desktop/program/engine_wiring.hpp"
#include "desktop/program/exit_cleanup.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/program/restart.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/program/startup.hpp"
#include "desktop/program/window_wiring.hpp"
#include "desktop/runtime/sysevents.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/updater/update_check.hpp"
#include "desktop/updater/update_net.hpp"
#include "desktop/window/app_icon.hpp"
#include "desktop/window/deep_link.hpp"
#include "desktop/window/tray_menu.hpp"
#include "desktop/window/ui_files.hpp"
#include "platform/base/clock.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/toolkit.hpp"
#include "platform/ipc/single_instance.hpp"
#include "platform/shell/mci.hpp"
#include "platform/shell/notifier.hpp"
#include "platform/shell/session_end.hpp"
#include "platform/shell/url_scheme.hpp"
#include "platform/system/machine_values.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"

namespace program {
namespace {

constexpr std::string_view kInstanceSocket = "q58vpn.sock";

// A second start's arguments reach the running instance's window on the main thread; before
// set-up has stored the handle there is nothing to show them to.
void on_second_start(platform::SecondStart start) {
  const auto app = lib::app_handle().get();
  if (!app) return;
  (void)app->run_on_main_thread(
      [app, start = std::move(start)] { window::single_instance_callback(*app, start.args, start.cwd); });
}

platform::SecondStart this_start(std::span<const std::string> args) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return {.args = {args.begin(), args.end()}, .cwd = ec ? std::string() : cwd.string()};
}

bool pass_to_running_instance(std::span<const std::string> args) {
  const auto dir = platform::user_runtime_dir();
  if (!dir) return false;
  auto passed = platform::forward_to_running_instance(*dir / kInstanceSocket, this_start(args));
  return passed && *passed;
}

bool hand_over_to_running_instance(Program& program, std::span<const std::string> args) {
  const auto dir = platform::user_runtime_dir();
  if (!dir) return false;
  auto role = platform::acquire_single_instance(*dir / kInstanceSocket, this_start(args), on_second_start);
  // Without the mechanism every start runs on its own.
  if (!role) return false;
  if (std::holds_alternative<platform::Forwarded>(*role)) return true;
  program.instance = std::move(std::get<std::unique_ptr<platform::InstanceServer>>(*role));
  return false;
}

// The running engine's local proxy, read when asked; none before set-up.
std::optional<net::LocalProxy> running_engine_endpoint() {
  const auto handle = lib::app_handle().get();
  const auto app = handle ? state::try_app_state(*handle) : nullptr;
  return app ? state::engine_proxy_endpoint(*app) : std::nullopt;
}

// Looks the state up when called: the tray and the window outlive set-up's start.
boost::asio::awaitable<void> disconnect_from(std::shared_ptr<state::AppState> app,
                                             std::shared_ptr<engine_control::Control> engine) {
  if (!app) co_return;
  auto disconnect = engine::disconnect_with_notice(*app, *engine);
  co_await std::move(disconnect);
}

// The registered application state, looked up when needed; none before set-up.
std::shared_ptr<state::AppState> current_app_state() {
  const auto handle = lib::app_handle().get();
  return handle ? state::try_app_state(*handle) : nullptr;
}

// What every command of the program runs with: its runtime, store, the process's cell, the
// window's engine control, the shell and the site check's world.
CommandServiceParts command_parts(Program& program, platform::Shell& shell) {
  return {.machine = program.machine,
          .started_at = program.start_time.started_at(),
          .runtime = &program.runtime,
          .store = &program.store,
          .handles = &lib::app_handle(),
          .engine = [window = program.window] { return window->engine; },
          .shell = &shell,
          .clock = program.clock,
          .clock_offsets = program.clock_offsets,
          .sleeper = program.sleeper,
          .geodata = program.geodata,
          .site_check = commands::program_site_world(program.files)};
}

// The operating system's registrations and the network-change and resume watchdog; its
// reconnect is a retry of the same location.
class ProgramSystemEvents final : public SetupSystemEvents {
 public:
  ProgramSystemEvents(Program& program, std::shared_ptr<const engine::RunEnv> run_env)
      : cell_(program.system_events),
        checks_(engine::program_watchdog_checks(std::move(run_env), program.runtime.executor(), program.clock_offsets,
                                                program.runtime.blocking_executor())) {}

  void register_notifications() override { sysevents::register_system_notifications(cell_); }
  runtime::Task<void> recheck_tunnel(std::shared_ptr<lib::AppHandle> app, sysevents::Receiver receiver) override {
    return engine::recheck_tunnel(state::try_app_state(*app), std::move(receiver),
                                  engine::WatchdogEnv{.checks = checks_});
  }

 private:
  std::shared_ptr<sysevents::SenderCell> cell_;
  std::shared_ptr<engine::WatchdogChecks> checks_;
};

// The background loops and the start-up task on the program's runtime.
class ProgramSetupTasks final : public SetupTasks {
 public:
  ProgramSetupTasks(Program& program, platform::Shell& shell, std::shared_ptr<const engine::RunEnv> run_env,
                    std::vector<std::string> feed_urls)
      : program_(program),
        shell_(shell),
        run_env_(std::move(run_env)),
        feed_urls_(std::move(feed_urls)),
        dns_switch_checks_(engine::program_dns_switch_checks(run_env_, program.clock, program.clock_offsets,
                                                             program.runtime.blocking_executor())) {}

  void spawn(runtime::Task<void> task) override { program_.runtime.spawn(std::move(task)); }
  runtime::Task<void> reminders_loop(std::shared_ptr<lib::AppHandle> app) override {
    const auto ctx = command_context(command_parts(program_, shell_), app.get());
    return catalogue::reminders_loop(ctx, catalogue::program_reminders_deps(ctx, program_.sleeper));
  }
  // The feed goes through the running engine's inbound when there is one.
  runtime::Task<void> status_feed_loop(std::shared_ptr<lib::AppHandle> app) override {
    return catalogue::status_feed_loop(
        std::move(app),
        catalogue::program_feed_poller(program_.runtime, feed_urls_, running_engine_endpoint, program_.sleeper));
  }
  runtime::Task<void> periodic_update_check(std::shared_ptr<lib::AppHandle> app) override {
    updater::UpdaterEnv env{.app = app,
                            .state = state::try_app_state(*app),
                            .runtime = &program_.runtime,
                            .updater = app->managed<updater::UpdaterState>(),
                            .services = app->managed<updater::UpdaterServices>(),
                            .engine = program_.window->engine};
    return updater::periodic_update_check(std::move(env));
  }
  // Engines that end by themselves are handled from the first set-up on, before any can start.
  runtime::Task<void> startup_task(StartupPlan plan) override {
    if (const auto state = plan.app ? state::try_app_state(*plan.app) : nullptr; state && !state->core_exit_handler)
      engine::install_core_exit_handler(state, run_env_, program_.runtime.executor());
    // The live DNS switch the engine output readers start, reconnecting through the same run.
    if (const auto state = plan.app ? state::try_app_state(*plan.app) : nullptr; state && !state->dns_switch_handler) {
      auto switch_env = std::make_shared<engine::DnsSwitchEnv>();
      switch_env->checks = dns_switch_checks_;
      state->dns_switch_handler = engine::dns_switch_handler(state, switch_env, program_.runtime.executor());
    }
    return program::startup_task(std::move(plan), program_.sleeper);
  }

 private:
  Program& program_;
  platform::Shell& shell_;
  std::shared_ptr<const engine::RunEnv> run_env_;
  std::vector<std::string> feed_urls_;
  std::shared_ptr<engine::DnsSwitchChecks> dns_switch_checks_;
};

class ProgramEventSounds final : public EventSounds {
 public:
  void play_event_sound(state::AppState& state, int kind) override {
    if (const auto app = lib::app_handle().get()) engine::play_event_sound(*app, state, kind);
  }
};

// The framework, kept in the Program; the run loop's exit handling on its runtime.
class ProgramFramework final : public FrameworkHost {
 public:
  explicit ProgramFramework(Program& program) : program_(program) {}

  std::expected<AppConfig, std::string> build_config() override { return default_app_config(); }
  std::expected<std::shared_ptr<App>, std::string> build(const Framework& framework) override {
    program_.app = std::make_shared<App>();
    if (auto done = set_up_framework(*program_.app, framework); !done) return std::unexpected(done.error());
    return program_.app;
  }
  void on_run_loop_exit(App& app, const lib::ExitRequest&) override {
    program::on_run_loop_exit(app, program_.runtime);
  }

 private:
  Program& program_;
};

class ProgramInstances final : public Instances {
 public:
  explicit ProgramInstances(Program& program) : program_(program) {}

  bool pass_to_running(std::span<const std::string> args) override { return pass_to_running_instance(args); }
  bool hand_over(std::span<const std::string> args) override { return hand_over_to_running_instance(program_, args); }
  void relaunch(std::span<const std::string> start) override {
    // The new instance must find no listener here, or it would hand its start to this one.
    program_.instance.reset();
    // It runs on the same machine with the same token: the options this one was given lead its
    // arguments again (the program's name stays first).
    std::vector<std::string> args(start.begin(), start.end());
    if (args.empty()) args.emplace_back();
    const std::vector<std::string> machine = platform::inherited_machine_arguments(program_.machine);
    args.insert(args.begin() + 1, machine.begin(), machine.end());
    (void)relaunch_executable(args);
  }

 private:
  Program& program_;
};

// The window's neighbours: the program's runtime, the user-side disconnect through the window's
// engine control, and the session end's steps on the registered state.
class ProgramWindowNeighbours final : public window::WindowNeighbours {
 public:
  ProgramWindowNeighbours(Program& program, engine::ReclaimSystemProxy reclaim)
      : program_(program), reclaim_(std::move(reclaim)) {}

  void spawn(runtime::Task<void> task) override { program_.runtime.spawn(std::move(task)); }
  runtime::Task<void> disconnect_with_notice() override {
    return disconnect_from(current_app_state(), program_.window->engine);
  }
  void signal_stop() override {
    if (const auto state = current_app_state()) engine::signal_stop(*state);
  }
  void reclaim_system_proxy(const std::filesystem::path& run_dir, bool force) override { reclaim_(run_dir, force); }
  void run_session_end_cleanup() override {
    if (const auto state = current_app_state())
      program::run_session_end_cleanup(program_.runtime, state, state->data_dir / storage::kRunFolder);
  }

 private:
  Program& program_;
  engine::ReclaimSystemProxy reclaim_;
};

}  // namespace

Program::Program(platform::MachineOptions machine)
    : machine(std::move(machine)),
      store(*files, sealer, std::cerr),
      registry(std::make_shared<platform::Registry>(platform::Registry::for_platform_root())) {
  // The device identifier sent to providers comes from it.
  platform::seed_machine_guid(*registry);
}

Program::~Program() { system_events->close(); }

std::expected<std::shared_ptr<platform::MainLoop>, std::string> Program::load_toolkit() {
  const auto exe = platform::own_executable_path();
  const std::filesystem::path module =
      exe ? std::filesystem::path(*exe).parent_path() / platform::gtk::kToolkitModule
          : std::filesystem::path(platform::gtk::kToolkitModule);
  platform::gtk::ToolkitPaths paths;
  if (const auto data = app_data_dir()) paths.webview_data = *data / "webview";
  // The tray's pictures go to files the indicator can read; a private folder of the user's.
  if (const auto dir = platform::user_runtime_dir()) paths.tray_pictures = *dir / "q58vpn-tray";
  std::expected<platform::gtk::Toolkit, std::string> toolkit =
      std::unexpected(module.string() + ": the program's own path cannot be read");
  if (exe) toolkit = platform::gtk::load_toolkit(module, paths);
  if (!toolkit) {
    // With a display the user expects a window: a start without one would run unseen.
    if (platform::gtk::session_names_display()) return std::unexpected(toolkit.error());
    std::cerr << "toolkit: " << toolkit.error() << '\n';
    return nullptr;
  }
  main_loop = std::move(toolkit->main_loop);
  windows = std::move(toolkit->windows);
  tray = std::move(toolkit->tray);
  dialogs = std::move(toolkit->dialogs);
  clipboard = std::move(toolkit->clipboard);
  notifier = std::move(toolkit->notifier);
  if (window) {
    window->windows = windows;
    window->dialogs = dialogs;
  }
  return main_loop;
}

EntryHooks program_hooks(Program& program, platform::Shell& shell, std::span<const std::string> args) {
  EntryHooks hooks = default_entry_hooks(shell, program.machine.elevated_start);
  program.window =
      std::make_shared<window::WindowServices>(std::make_shared<ProgramWindowNeighbours>(program, hooks.reclaim));
  SetupHooks setup;
  setup.machine = program.machine;
  setup.store = &program.store;
  setup.files = program.files;
  setup.clock = program.clock;
  setup.clock_offsets = program.clock_offsets;
  setup.data_dir = app_data_dir();
  setup.args.assign(args.begin(), args.end());
  setup.reclaim = hooks.reclaim;
  setup.updater_key = hooks.updater_pubkey;
  setup.status_feed_urls = status_feed::status_feed_urls();
  setup.start_time = &program.start_time;
  if (auto exe = platform::own_executable_path()) setup.resource_dir = std::filesystem::path(*exe).parent_path();
  setup.handle_cell = &lib::app_handle();
  setup.state_cell = &program.state_cell;
  setup.sender_cell = program.system_events.get();
  setup.reminders_flag = &reminders_started();
  setup.surfaces = program_setup_surfaces([&program] { return program.tray; });
  setup.deep_links = program_setup_deep_links(setup.args);
  // The connect run's world and the one engine control, as the test bridge builds them too.
  const EngineWiring wiring = wire_engine({.runtime = &program.runtime,
                                           .store = &program.store,
                                           .handles = &lib::app_handle(),
                                           .clock = program.clock,
                                           .clock_offsets = program.clock_offsets,
                                           .net = {},
                                           .machine = program.machine,
                                           .geodata = program.geodata});
  const auto& run_env = wiring.run;
  setup.system_events = std::make_shared<ProgramSystemEvents>(program, run_env);
  setup.tasks = std::make_shared<ProgramSetupTasks>(program, shell, run_env, setup.status_feed_urls);
  setup.sounds = std::make_shared<ProgramEventSounds>();

  // The window's services.
  window::WindowServices& services = *program.window;
  // The window and dialog facilities come with the toolkit (Program::load_toolkit).
  services.registry = program.registry;
  services.clock = setup.clock;
  // Program files carry no icon here: the window takes the program's own set.
  services.icon_pictures = window::app_icon_set();
  services.engine = wiring.control;
  hooks.framework = std::make_shared<ProgramFramework>(program);
  hooks.instances = std::make_shared<ProgramInstances>(program);
  hooks.start_time = &program.start_time;
  hooks.load_toolkit = [&program] { return program.load_toolkit(); };
  hooks.prepare_app = [&program, &shell](App& app) {
    WindowWiring wiring;
    wiring.shell = &shell;
    wiring.serve = window::serve_ui_file;
    wiring.dispatch = [&app, &program, &shell](invoke::Invoke invoke) {
      return commands::invoke_handler(command_context(command_parts(program, shell), &app), std::move(invoke));
    };
    attach_window(app, program.window, std::move(wiring));
    CommandServiceParts parts = command_parts(program, shell);
    parts.notifier = program.notifier;
    // clipboard_subscription and clipboard_text read the desktop's clipboard; without a display
    // nothing offers text.
    parts.clipboard = std::make_shared<platform::RecordedClipboard>();
    if (program.clipboard) parts.clipboard = program.clipboard;
    parts.mci = std::make_shared<platform::StandInMci>();
    if (const auto temp = platform::user_runtime_dir()) parts.sound_dir = *temp;
    parts.registry = program.registry;
    if (const auto exe = platform::own_executable_path()) parts.executable = *exe;
    parts.autostart_dirs = platform::xdg_dirs_from_environment();
    manage_command_services(app, std::move(parts));
    // The end of the user's session reaches the window's hook on the main thread.
    if (const auto windows = program.windows) {
      (void)platform::watch_session_end([&app, windows](std::uint32_t message, std::uintptr_t flag) {
        (void)app.run_on_main_thread([windows, message, flag] { windows->deliver_message(message, flag); });
      });
    }
  };
  hooks.setup = [setup = std::move(setup)](lib::AppHandle& app) { return app_setup(app, setup); };
  return hooks;
}

}  // namespace program
