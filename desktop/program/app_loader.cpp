/*
 * Turns the data folder's files into one populated application state. `init_app_state` prepares
 * the folder and the log, passes the runtime to `load_app_files`, and then runs the reclaim step.
 * The loader reads everything into locals first, settings before the registry because the registry
 * load needs the subscription URL, and then moves the results into a state built from
 * `system_app_parts`. The path helpers at the end touch no state.
 */
#include "desktop/program/app_loader.hpp"

#include <utility>

#include "core/base/ascii.hpp"
#include "desktop/engine/engine_output.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/measurements/ping_table.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/cert_pins.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/settings_file.hpp"

namespace program {

state::AppParts system_app_parts() {
  // `engine_ports` receives the function itself, not its result, so building the parts reserves no
  // ports.
  return state::AppParts{
      .service_session = std::make_shared<service_client::SessionSlot>(service_client::system_pipe_env()),
      .kill_job = std::make_shared<engine::KillJob>(),
      .system_proxy = engine::system_proxy_host(),
      .port_owner_sources = engine::system_port_owner_sources(),
      .auto_select = std::make_shared<measurements::AutoSelectTables>(),
      .engine_ports = engine::reserve_local_ports};
}

std::shared_ptr<state::AppState> load_app_files(storage::Store& store, const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cores_dir,
                                                std::shared_ptr<state::RuntimeState> runtime, storage::HostList hosts) {
  const auto settings_path = data_dir / "settings.json";
  storage::SettingsLoad loaded = storage::load_settings_file(store, settings_path);
  // The rewrite carries the pending sealed link: without it an exit before the next save would
  // lose the only stored copy of the link.
  if (loaded.rewrite)
    (void)storage::save_settings_file(store, settings_path, loaded.settings, loaded.pending_sealed_url);

  // Rewritten sealed (when plain) before the local nodes are swapped in, so the file keeps what
  // it held.
  Profile profile = storage::read_profile_at_start(store, data_dir / "profile.json");
  // This list serves twice: clones of it go into the profile just below, and the originals move
  // into `local_configs` at the end, so it must stay intact until then.
  std::vector<Node> local = storage::load_local_file(store, data_dir).nodes;
  storage::remove_local_nodes(profile.nodes);
  storage::extend_with_cloned_nodes(profile.nodes, local);

  // Reads the URL out of `loaded.settings`, so it must run before the settings are moved into the
  // state.
  auto registry = storage::load_subscription_registry(store, data_dir, loaded.settings.subscriptionUrl, hosts);

  certpin::PinMap pins = storage::clone_pin_map(storage::load_pins(store, data_dir));

  // From here on the parameters and locals are moved from; a new step that reads `hosts`,
  // `profile` or `loaded` belongs above.
  auto app = std::make_shared<state::AppState>(system_app_parts());
  app->data_dir = data_dir;
  app->cores_dir = cores_dir;
  app->catalogue_hosts = std::move(hosts);
  app->runtime = std::move(runtime);
  *app->settings.write() = std::move(loaded.settings);
  *app->profile.write() = std::move(profile);
  *app->local_configs.lock() = std::move(local);
  *app->pending_sealed_url.lock() = std::move(loaded.pending_sealed_url);
  *app->registry.lock() = std::move(registry);
  *app->cert_pins.write() = std::move(pins);
  return app;
}

}  // namespace program

namespace program {

std::shared_ptr<state::AppState> init_app_state(storage::Store& store, std::shared_ptr<platform::FileOps> files,
                                                std::shared_ptr<const platform::Clock> clock,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cores_dir, bool* first_setup,
                                                const engine::ReclaimSystemProxy& reclaim, storage::HostList hosts) {
  if (first_setup) *first_setup = true;
  // Uses `files` before the log takes it over by move.
  if (auto made = files->create_directories(data_dir); !made)
    store.print_line(data_dir.string() + ": " + made.error().message());
  auto runtime = std::make_shared<state::RuntimeState>(std::move(clock));
  state::open_log(*runtime, data_dir, std::move(files));
  state::log_app_line(*runtime, app_info::start_line());
  // Written at once: a start that fails early still shows in the file.
  state::flush_log(*runtime);
  // This call moves `runtime` away, leaving the local pointer null, so anything more to log
  // through it must come before.
  auto app = program::load_app_files(store, data_dir, cores_dir, std::move(runtime), std::move(hosts));
  // After the files: the reclaim may log, and its lines belong after the start line.
  if (reclaim) reclaim(data_dir / "run", false);
  return app;
}

std::string strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view verbatim = "\\\\?\\";
  if (!text.starts_with(verbatim)) return std::string(text);
  // For `\\?\UNC\server\share` the rest is `UNC\server\share`; dropping four characters and
  // putting two backslashes in front gives `\\server\share`.
  const std::string_view rest = text.substr(verbatim.size());
  // The separator is part of the match: `\\?\UNC` alone is no share prefix and comes out as `UNC`.
  if (rest.size() >= 4 && ascii::equals_lowered(rest.substr(0, 4), "unc\\"))
    return "\\\\" + std::string(rest.substr(4));
  // A drive path simply loses the four characters: `\\?\C:\app` becomes `C:\app`.
  return std::string(rest);
}

std::string cores_folder_text(const std::optional<std::filesystem::path>& resource_dir,
                              const std::optional<std::filesystem::path>& exe_dir) {
  // Stays relative when neither folder is known, so it then depends on the working directory; when
  // both are given, `exe_dir` is ignored.
  std::filesystem::path cores = "cores";
  if (resource_dir)
    cores = *resource_dir / "cores";
  else if (exe_dir)
    cores = *exe_dir / "cores";
  return strip_verbatim_prefix(cores.string());
}

}  // namespace program
