#pragma once
// Engine processes: the kill job that ties them to the program, where their files live, what is
// taken out of their environment, the spawner and the exit watcher.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/core_process.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/runtime/watched_flag.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/system/spawn.hpp"

namespace state {
struct AppState;
}

namespace engine {

// Windows keeps engines in a kill-on-close job; here the job is the launcher whose forking
// thread the children's death signal follows. Made once on first use; a failed creation is kept
// as its text and every later assignment answers it.
class KillJob {
 public:
  // Failures a test switches on.
  struct Faults {
    std::optional<std::string> create;    // the creation fails with this system text
    std::optional<std::string> priority;  // raising the priority fails with this system text
  };
  explicit KillJob(Faults faults = {});

  platform::Launcher& launcher();
  // Records the child in the job: success, or the failure with the message "CreateJobObject:
  // <text>" when the creation failed, or "no process handle" without a process id.
  std::expected<void, platform::SysError> assign(std::optional<std::uint32_t> pid);
  // A small negative nice for the child when the user may set one; the failure's message is
  // "setpriority: <text>", its code the errno (0 for a test's fault).
  std::expected<void, platform::SysError> raise_priority(std::uint32_t pid);
  std::vector<std::uint32_t> assigned() const;

 private:
  void create();

  Faults faults_;
  std::once_flag once_;
  std::optional<platform::SysError> failure_;
  std::unique_ptr<platform::Launcher> launcher_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> assigned_;
};

// The engines' executables are "<name>" with the system's program suffix ("xray.exe" on Windows,
// "xray" on Linux) in the cores folder, beside geoip.dat and geosite.dat.
std::filesystem::path core_exe_path(const std::filesystem::path& cores, std::string_view name);
std::filesystem::path xray_exe_path(const std::filesystem::path& cores);
// True when the file's metadata cannot be read.
bool core_file_missing(const std::filesystem::path& cores, std::string_view file);
bool path_exists(const std::filesystem::path& path);
// "core_blocked" when geoip.dat lies beside the missing executable (something removed only the
// executable), else "cores_missing"; the message is the path.
command_error::CommandError missing_core_error(const std::filesystem::path& path);
// The names whose file in the cores folder is missing, in order.
std::vector<std::string> missing_data_files(const std::filesystem::path& cores, std::span<const std::string> names);
// The rule-set files missing from "<cores>/rules", in order.
std::vector<std::string> missing_rule_sets(std::span<const std::string> names, const std::filesystem::path& cores);

// Marks for removal every variable of `environment` (names; the current environment when none)
// whose name begins with "XRAY_" or "V2RAY_" in any letter case, spelled as found.
void core_env_removals(platform::SpawnCommand& command,
                       std::optional<std::vector<std::string>> environment = std::nullopt);
// What the mihomo start removes, in this order.
inline constexpr std::array<std::string_view, 20> kMihomoEnvRemovals = {
    "CLASH_HOME_DIR",
    "CLASH_CONFIG_FILE",
    "CLASH_CONFIG_STRING",
    "CLASH_AGE_SECRET_KEY",
    "CLASH_OVERRIDE_EXTERNAL_UI_DIR",
    "CLASH_OVERRIDE_EXTERNAL_CONTROLLER",
    "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_TLS",
    "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX",
    "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_PIPE",
    "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_ROUTING_MARK",
    "CLASH_OVERRIDE_SECRET",
    "CLASH_POST_UP",
    "CLASH_POST_DOWN",
    "SAFE_PATHS",
    "SKIP_SAFE_PATH_CHECK",
    "DISABLE_SYSTEM_CA",
    "DISABLE_EMBED_CA",
    "DISABLE_SYSTEM_HOSTS",
    "DISABLE_LOOPBACK_DETECTOR",
    "LISTEN_NAMEDPIPE_SDDL",
};

// Writes the whole text to the engine's standard input and closes it; the system's error when
// the engine stopped reading.
boost::asio::awaitable<std::expected<void, platform::SysError>> write_config(int fd, std::string text);

// Starts the prepared command as the engine `name`: input from `config` (written whole, then
// closed) or the null device, output and error read line by line (desktop/engine/engine_output.hpp), the
// exit watched.
// `generation` goes unchanged to the exit watcher's hand-off. Fails with "core_blocked" (not
// found, or refused: "<name>: <system text>"), "spawn_failed" (other start failures, or the
// configuration not written; the child is killed) or "cancelled" (the stop signal rose while
// the configuration was being written).
boost::asio::awaitable<std::expected<CoreProcess, command_error::CommandError>> spawn_core_process(
    platform::SpawnCommand command, std::optional<std::string> config, std::shared_ptr<state::AppState> state,
    std::string name, std::uint64_t generation);

// Owns the child until it ends or is stopped: on a stop it kills and reaps it silently; on its
// own end it logs "<name> завершился: exit code: <code>" and hands it to the state's exit
// handler. Either way the exited flag is set.
boost::asio::awaitable<void> watch_core_exit(platform::Child child, std::string name,
                                             std::shared_ptr<state::AppState> state, std::shared_ptr<StopRequest> stop,
                                             std::shared_ptr<runtime::WatchedFlag> exited, std::uint64_t seq,
                                             std::uint64_t generation);

// "exit code: 3", or for a code with the top bit set "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t code);

// At most the 5 newest log lines of the current run that are not the program's own, oldest
// first, joined by line feeds; empty when the log is poisoned.
std::string recent_engine_lines(const state::AppState& state);

}  // namespace engine
