/*
 * Runs a PowerShell query and reduces its text to one of three auto-tuning states. The awaitable
 * entry point moves the blocking query to the tools' pool; the query builds the command, waits for
 * it and passes the output to read_autotuning, which needs no machine and can be used alone.
 */
#include "desktop/measurements/tcp_tuning.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/text.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"

namespace tcp_tuning {
namespace {

constexpr std::string_view kPolicyPrefix = "policy:";
// Levels that leave auto-tuning on.
constexpr std::string_view kOnLevels[] = {"normal", "restricted", "highlyrestricted", "experimental"};

// `off` is what "disabled" means for the caller, which keeps policy and local settings apart; the
// levels that leave tuning on give the same answer for both.
std::optional<TcpAutotuning> level_of(std::string_view level, TcpAutotuning off) {
  if (level == "disabled") return off;
  if (std::ranges::find(kOnLevels, level) != std::end(kOnLevels)) return TcpAutotuning::normal;
  return std::nullopt;
}

}  // namespace

std::optional<TcpAutotuning> read_autotuning(std::string_view output) {
  const std::string s = text::to_lower(text::trim(text::to_valid_utf8(output)));
  // "Policy:Disabled" with a trailing newline becomes "policy:disabled" and gives
  // disabled_by_policy, while a bare "policy:" leaves an empty level and gives none.
  if (s.size() > kPolicyPrefix.size() - 1 && s.starts_with(kPolicyPrefix))
    return level_of(std::string_view(s).substr(kPolicyPrefix.size()), TcpAutotuning::disabled_by_policy);
  return level_of(s, TcpAutotuning::disabled);
}

std::optional<TcpAutotuning> query_autotuning_now(const system_tools::SystemTools& tools) {
  const auto dir = platform::system_directory(tools.machine);
  if (!dir) return std::nullopt;
  const std::string home = platform::in_system_directory(*dir, R"(WindowsPowerShell\v1.0)");
  const auto program =
      platform::native_path(tools.machine.drive_root, platform::in_system_directory(home, "powershell.exe"));
  if (!program) return std::nullopt;
  const platform::ToolCommand command{
      .program = program->string(),
      .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(kQueryScript)},
      // The user's own module path could shadow the system's cmdlet.
      .env_add = {{"PSModulePath", platform::in_system_directory(home, "Modules")}},
      .output_cap = 4096,
      .limit = kQueryLimit};
  const auto ran = platform::run_tool_output(*tools.launcher, command, *tools.clock, tools.sleep);
  // The exit code only has to exist, as a sign that the tool ended by itself; a non-zero one still
  // has its output parsed.
  if (!ran || !ran->exit_code) return std::nullopt;
  return read_autotuning(ran->output);
}

boost::asio::awaitable<std::optional<TcpAutotuning>> query_autotuning(system_tools::SystemTools tools) {
  // Copied out first, because `tools` is moved into the lambda below.
  boost::asio::any_io_executor pool = tools.blocking;
  auto querying = runtime::off_thread<std::optional<TcpAutotuning>>(
      std::move(pool), [tools = std::move(tools)] { return query_autotuning_now(tools); });
  co_return co_await std::move(querying);
}

}  // namespace tcp_tuning
