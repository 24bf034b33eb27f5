#pragma once
// Process entry: everything the program does between main and the framework's event loop. It
// prepares the process (browser-view variables, panic hook, start time), serves the one-shot
// command-line modes (version, system-proxy clean-up, proxy watchdog), the take-over from an
// earlier instance and the pass to a running one, and only then loads the toolkit, takes the
// single-instance socket, builds the framework with its configuration, plug-ins, dispatcher and
// set-up hook and runs its loop. A toolkit that does not load ends the start before the socket is
// taken; a failed build writes the crash line and offers the WebView2 download.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/program/app.hpp"
#include "desktop/program/crash_log.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/runtime/start_time.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/process.hpp"

namespace program {

// Prints the product and version and ends.
inline constexpr std::string_view kVersionArg = "--version";
// The page the build-failure box offers.
inline constexpr std::string_view kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";
// The variables an elevated process drops so that nobody can steer its browser view from outside.
inline constexpr std::string_view kWebView2Variables[] = {
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"};
// Exit code of a start whose window's toolkit did not load.
inline constexpr int kToolkitFailedExit = 1;
// The stack of the thread that builds the configuration.
inline constexpr std::size_t kConfigStackSize = 8u * 1024 * 1024;

// Waits up to `seconds` for the process to end; returns at once when it cannot be watched.
void wait_for_process(std::uint32_t pid, std::uint32_t seconds);

// The framework's generated configuration.
struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  // Per plug-in configuration by plug-in name.
  json::Value plugins = json::Value::object();
};

// The configuration the program is built with.
std::expected<AppConfig, std::string> default_app_config();

// One plug-in registration, by name, with its launch arguments where it takes any.
struct Plugin {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Plugin&) const = default;
};

using SetupHook = std::function<std::expected<void, std::string>(lib::AppHandle&)>;
using InvokeHandler = std::function<bool(const state::Context&, invoke::Invoke)>;
// A window's event by name; there is no window yet, so nothing calls it.
using WindowEventHandler = std::function<void(lib::AppHandle&, std::string_view event)>;

// Readies the application before set-up runs: the window facility, the event sink, the exit
// filter.
using PrepareApp = std::function<void(App&)>;

// What the framework is built from.
struct Framework {
  AppConfig config;
  std::vector<Plugin> plugins;
  InvokeHandler invoke_handler;
  PrepareApp prepare;
  program::SetupHook setup;
  program::WindowEventHandler on_window_event;
};

// Builds the application and runs the set-up hook on it; the hook's error fails the build.
std::expected<std::shared_ptr<App>, std::string> build_framework(const Framework& framework);
// The same on an application the caller made and keeps.
std::expected<void, std::string> set_up_framework(App& app, const Framework& framework);

// The framework entry builds and runs.
class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  // The configuration (the program's: default_app_config); a failure is a panic.
  virtual std::expected<AppConfig, std::string> build_config() = 0;
  // The application with set-up run on it (the program's keeps it in its Program).
  virtual std::expected<std::shared_ptr<App>, std::string> build(const Framework& framework) = 0;
  // Runs when the event loop has ended, before entry answers the exit code.
  virtual void on_run_loop_exit(App& app, const lib::ExitRequest& exit) = 0;
};

// The program's other instances.
class Instances {
 public:
  virtual ~Instances() = default;
  // True when an instance already runs and took this start (this process then ends); takes
  // nothing when none runs, so that this start may still end before it becomes that instance.
  virtual bool pass_to_running(std::span<const std::string> args) = 0;
  // The single-instance plug-in: true when this start was handed to the instance already running
  // (one that started since pass_to_running asked; this process then ends), else this process
  // becomes the running instance.
  virtual bool hand_over(std::span<const std::string> args) = 0;
  // After a loop that ended for a restart (lib::is_restart) and its exit handling: starts the
  // program again with the same arguments; entry then answers 0.
  virtual void relaunch(std::span<const std::string> args) = 0;
};

// The updater's plug-in configuration for a key, {"pubkey","requireSignedVersion","windows"};
// none for a blank key.
std::optional<json::Value> updater_plugin_config(std::string_view pubkey);
// The plug-ins in registration order; the updater only with a non-blank key.
std::vector<Plugin> plugins_for(std::string_view pubkey);

// Everything entry calls outside itself; every pointer is required. The program fills it in
// program_hooks; tests record and fault single members.
struct EntryHooks {
  std::shared_ptr<const platform::ProcessFacilities> processes;
  platform::Shell* shell = nullptr;
  engine::ReclaimSystemProxy reclaim;
  // None: no data folder, so nothing to reclaim and no crash line.
  DataDirLookup app_data_dir;
  std::size_t config_stack_size = kConfigStackSize;
  // Trimmed at entry; blank: no updater.
  std::string updater_pubkey;
  // What the framework is built with.
  InvokeHandler invoke_handler;
  PrepareApp prepare_app;
  program::SetupHook setup;
  program::WindowEventHandler on_window_event;
  std::shared_ptr<FrameworkHost> framework;
  std::shared_ptr<Instances> instances;
  // The toolkit's main loop the event loop runs on; none: the headless loop.
  std::shared_ptr<platform::MainLoop> main_loop;
  // Loads the toolkit once this start goes on to its window (after the one-shot modes and the
  // pass to a running instance, which never need it, and before this start becomes the running
  // instance) and answers its main loop, which then replaces main_loop. Its error ends the start
  // with the text on standard error and kToolkitFailedExit. None: main_loop as given.
  std::function<std::expected<std::shared_ptr<platform::MainLoop>, std::string>()> load_toolkit;
  // The slot the panic hook goes into; the program's is the process's.
  panic::Slot* panics = nullptr;
  // Where entry notes the process's start time; the program's lives in its Program.
  runtime::StartTime* start_time = nullptr;
  // Take-over: how long the earlier instance may take to end by itself, and how long to wait
  // for it after it was ended.
  std::chrono::milliseconds takeover_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds terminate_wait{std::chrono::seconds(5)};
};

// The program's hooks without its framework, instances and start time: the real process
// facilities (`elevated_start` as for platform::running_elevated), the process's panic slot, the command dispatcher, the
// system-proxy reclaim, lib::app_data_dir, the embedded updater key and the given shell (which
// must outlive entry).
EntryHooks default_entry_hooks(platform::Shell& shell, bool elevated_start);

// Runs entry with the process's arguments (the program path first) and answers the process's
// exit code: 0 after a one-shot mode or a build failure, the exit request's code (0 without one)
// after the event loop, 101 after a panic at entry, kToolkitFailedExit when the toolkit did not
// load.
int app_run(std::span<const std::string> args, const EntryHooks& hooks);

}  // namespace program
