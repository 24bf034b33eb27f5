#include "desktop/program/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/model/updater_key.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/program/proxy_modes.hpp"
#include "desktop/program/restart.hpp"
#include "desktop/window/deep_link.hpp"
#include "platform/base/clock.hpp"

namespace program {
namespace {

// Exit code of a process that ended through a panic at entry.
constexpr int kPanicExit = 101;

struct ConfigRun {
  const EntryHooks* hooks = nullptr;
  std::expected<AppConfig, std::string> result = std::unexpected(std::string());
  bool panicked = false;
};

void* build_config_thread(void* arg) {
  auto* run = static_cast<ConfigRun*>(arg);
  panic::name_this_thread("config");
  // A failure here has no caller to answer: the thread's boundary makes it a panic.
  try {
    run->result = run->hooks->framework->build_config();
    if (!run->result) {
      run->panicked = true;
      panic::raise(*run->hooks->panics, "configuration: " + run->result.error());
    }
  } catch (...) {
    run->panicked = true;
    panic::raise(*run->hooks->panics, panic::failure_text(std::current_exception()));
  }
  return nullptr;
}

// The configuration built on a thread with a stack of its own size (the generated configuration
// is large); none after a panic, which has been reported.
std::optional<AppConfig> build_config_on_thread(const EntryHooks& hooks) {
  ConfigRun run{.hooks = &hooks};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    panic::raise(*hooks.panics, "unable to create thread with 8MiB stack");
    return std::nullopt;
  }
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attr, hooks.config_stack_size) == 0 &&
                       ::pthread_create(&thread, &attr, build_config_thread, &run) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) {
    panic::raise(*hooks.panics, "unable to create thread with 8MiB stack");
    return std::nullopt;
  }
  ::pthread_join(thread, nullptr);
  if (run.panicked) return std::nullopt;
  return std::move(*run.result);
}

std::optional<std::uint32_t> process_id_switch(std::span<const std::string> args, std::string_view prefix) {
  auto value = arg_value(args, prefix);
  if (!value) return std::nullopt;
  return parse_process_id(*value);
}

std::optional<std::string> lowered(std::optional<std::string> path) {
  if (!path) return std::nullopt;
  return text::to_lower(*path);
}

// The earlier instance is ended only when it provably runs our executable: after the wait its
// id may already belong to an unrelated process, and the new instance usually runs elevated.
void take_over(const EntryHooks& hooks, std::uint32_t pid) {
  const auto& p = *hooks.processes;
  p.wait(pid, hooks.takeover_wait);
  const auto own = lowered(p.own_executable_path());
  const auto theirs = lowered(p.image_path(pid));
  if (!own || !theirs || *own != *theirs) return;
  if (!p.alive(pid)) return;
  if (p.terminate(pid)) p.wait(pid, hooks.terminate_wait);
}

void build_failure(const EntryHooks& hooks, const std::string& error) {
  const std::string_view product = app_info::kProductName;
  if (auto dir = hooks.app_data_dir()) crash_log_write(*dir / "logs", "окно не создано: " + error);
  std::string message;
  message += "Не удалось открыть окно ";
  message += product;
  message += ": компонент Microsoft Edge WebView2 не установлен или повреждён.\n";
  message += "Открыть страницу загрузки WebView2 Runtime?\n\n";
  message += product;
  message += " could not open its window: Microsoft Edge WebView2 Runtime is missing or broken.\n";
  message += "Open the WebView2 Runtime download page?\n\n";
  message += error;
  const int answer =
      hooks.shell->message_box(std::move(message), std::string(product), platform::kMbIconError | platform::kMbYesNo);
  if (answer == platform::kIdYes)
    hooks.shell->shell_execute({.verb = "open",
                                .file = std::string(kWebView2DownloadPage),
                                .parameters = "",
                                .directory = "",
                                .show = platform::kSwShowNormal});
}

}  // namespace

void wait_for_process(std::uint32_t pid, std::uint32_t seconds) {
  platform::wait_for_process(pid, std::chrono::milliseconds(std::int64_t{seconds} * 1000));
}

std::expected<AppConfig, std::string> default_app_config() {
  return AppConfig{
      .identifier = std::string(app_info::kIdentifier),
      .product_name = std::string(app_info::kProductName),
      .version = std::string(app_info::kVersion),
  };
}

std::expected<std::shared_ptr<App>, std::string> build_framework(const Framework& framework) {
  auto app = std::make_shared<App>();
  if (auto done = set_up_framework(*app, framework); !done) return std::unexpected(done.error());
  return app;
}

std::expected<void, std::string> set_up_framework(App& app, const Framework& framework) {
  if (framework.prepare) framework.prepare(app);
  if (framework.setup) return framework.setup(app);
  return {};
}

std::optional<json::Value> updater_plugin_config(std::string_view pubkey) {
  const auto key = text::trim(pubkey);
  if (key.empty()) return std::nullopt;
  return json::Value{{"pubkey", std::string(key)},
                     {"requireSignedVersion", true},
                     {"windows", json::Value{{"installMode", "passive"}}}};
}

std::vector<Plugin> plugins_for(std::string_view pubkey) {
  std::vector<Plugin> plugins{
      {.name = "single-instance", .args = {}}, {.name = "deep-link", .args = {}},
      {.name = "opener", .args = {}},          {.name = "notification", .args = {}},
      {.name = "dialog", .args = {}},          {.name = "autostart", .args = {"--minimized"}},
  };
  if (!text::trim(pubkey).empty()) plugins.push_back({.name = "updater", .args = {}});
  return plugins;
}

EntryHooks default_entry_hooks(platform::Shell& shell, bool elevated_start) {
  EntryHooks hooks;
  hooks.processes = std::make_shared<platform::SystemProcesses>(elevated_start);
  hooks.shell = &shell;
  hooks.app_data_dir = app_data_dir;
  hooks.invoke_handler = commands::invoke_handler;
  hooks.panics = &panic::process_slot();
  hooks.reclaim = engine::system_proxy_reclaim(engine::system_proxy_host());
  hooks.updater_pubkey = std::string(updater_key::embedded_public_key());
  return hooks;
}

int app_run(std::span<const std::string> args, const EntryHooks& hooks) {
  // The product and its version on standard output, nothing else.
  if (has_arg(args, kVersionArg)) {
    std::fputs(fmt::format("{} {}\n", app_info::kProductName, app_info::kVersion).c_str(), stdout);
    return 0;
  }
  // Elevated, nothing from the environment may steer the browser view.
  if (hooks.processes->elevated()) {
    for (std::string_view name : kWebView2Variables) {
      if (::unsetenv(std::string(name).c_str()) != 0) {
        panic::raise(*hooks.panics, "unable to remove " + std::string(name));
        return kPanicExit;
      }
    }
  }
  // The panic hook, holding the one it replaces.
  hooks.panics->set(panic_hook(hooks.app_data_dir, hooks.reclaim, hooks.panics->current()));
  if (hooks.panics == &panic::process_slot()) panic::install_terminate_handler();
  (void)hooks.start_time->set_started_at(platform::SystemClock().now_ms());
  // Clean-up and watchdog modes.
  if (run_proxy_mode(
          args, {.processes = hooks.processes.get(), .app_data_dir = hooks.app_data_dir, .reclaim = hooks.reclaim}))
    return 0;
  // Take-over from an earlier instance.
  if (auto pid = process_id_switch(args, "--relaunch-from=")) take_over(hooks, *pid);
  // A second start hands its arguments to the running instance and ends.
  if (hooks.instances->pass_to_running(args)) return 0;
  // Asked to quit with no instance running: there is nothing to end.
  if (has_arg(args, window::kQuitArg)) return 0;
  try {
    // The toolkit before this start becomes the running instance: one that cannot show its window
    // ends here, seen, before anything is taken, reclaimed or started.
    std::shared_ptr<platform::MainLoop> main_loop = hooks.main_loop;
    if (hooks.load_toolkit) {
      auto loaded = hooks.load_toolkit();
      if (!loaded) {
        std::fputs(fmt::format("{}: the window cannot open, its toolkit did not load: {}\n", app_info::kProductName,
                               loaded.error())
                       .c_str(),
                   stderr);
        return kToolkitFailedExit;
      }
      main_loop = std::move(*loaded);
    }
    // Another start may have become the running instance meanwhile.
    if (hooks.instances->hand_over(args)) return 0;
    hooks.shell->set_app_user_model_id(std::string(app_info::kIdentifier));
    // On a thread of its own with a large stack.
    auto config = build_config_on_thread(hooks);
    if (!config) return kPanicExit;
    if (auto updater = updater_plugin_config(hooks.updater_pubkey)) config->plugins["updater"] = std::move(*updater);
    Framework framework{
        .config = std::move(*config),
        .plugins = plugins_for(hooks.updater_pubkey),
        .invoke_handler = hooks.invoke_handler,
        .prepare = hooks.prepare_app,
        .setup = hooks.setup,
        .on_window_event = hooks.on_window_event,
    };
    // Building runs the set-up hook; its error takes the build-failure path.
    auto built = hooks.framework->build(framework);
    if (!built) {
      build_failure(hooks, built.error());
      return 0;
    }
    App& app = **built;
    const lib::ExitRequest exit = main_loop ? app.run(*main_loop) : app.run();
    hooks.framework->on_run_loop_exit(app, exit);
    if (is_restart(exit)) {
      hooks.instances->relaunch(args);
      return 0;
    }
    return exit.code.value_or(0);
  } catch (...) {
    panic::raise(*hooks.panics, panic::failure_text(std::current_exception()));
    return kPanicExit;
  }
}

}  // namespace program
