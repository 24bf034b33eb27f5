#pragma once
// A short-lived system tool whose answer is its standard output (curl.exe, ipconfig.exe,
// netsh.exe, PowerShell): started with its arguments as a list, no shell and no window, its
// output read up to a cap, and a deadline on the injectable clock. A tool still running at the
// deadline is killed and reaped before the answer: no tool outlives its caller's wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/system/spawn.hpp"

namespace platform {

// The waits between looks at the tool: the program sleeps for real, tests move a manual clock.
using ToolSleep = std::function<void(std::chrono::milliseconds)>;
// How often a running tool is looked at unless its command says otherwise.
inline constexpr std::chrono::milliseconds kToolOutputPoll{20};

struct ToolCommand {
  std::string program{};  // a path, never looked up in PATH
  std::vector<std::string> args{};
  std::optional<std::string> working_dir{};
  std::vector<std::pair<std::string, std::string>> env_add{};  // on top of the caller's environment
  // Bytes of standard output and of standard error kept; the rest is read and dropped so the
  // tool never blocks on a full pipe.
  std::size_t output_cap = 65'536;
  std::size_t error_cap = 0;
  std::chrono::milliseconds limit{10'000};
  std::chrono::milliseconds poll{kToolOutputPoll};  // how often a running tool is looked at
};

struct ToolOutput {
  std::optional<std::uint32_t> exit_code{};  // none: killed at the deadline
  std::string output{};                      // standard output, at most its cap
  std::string errors{};                      // standard error, at most its cap
  bool operator==(const ToolOutput&) const = default;
};

// Runs the tool and waits for its end or the deadline (`limit` after the start on `clock`'s
// monotonic time); the tool's output so far is answered in both cases. Error: the failed start,
// or a wait that failed (the tool is then killed too).
std::expected<ToolOutput, SpawnError> run_tool_output(Launcher& launcher, const ToolCommand& command,
                                                      const Clock& clock, const ToolSleep& sleep);

}  // namespace platform
