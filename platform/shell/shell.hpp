#pragma once
// The Windows shell calls the program makes outside its window: a modal message box, opening a
// page with the "open" verb, starting a program of the system (Explorer) with a verbatim
// command line, and the process's AppUserModelID. There is no desktop shell behind them yet:
// each call is recorded, a message box, a ShellExecute and a start answer what was scripted for
// them, and the program's own instance echoes boxes, opened pages and starts to standard error
// so a user still sees them.
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "platform/base/machine_options.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/system/spawn.hpp"

namespace platform {

// The flag and answer values of MessageBoxW and ShellExecuteW, as the callers pass them.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kSwShowNormal = 1;

struct MessageBoxCall {
  std::string text;
  std::string caption;
  unsigned flags = 0;
  bool operator==(const MessageBoxCall&) const = default;
};

// ShellExecuteW answers a value above 32 on success, an error code up to 32 otherwise.
inline constexpr int kShellExecuteOk = 42;

struct ShellExecuteCall {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 0;
  bool operator==(const ShellExecuteCall&) const = default;
};

// A program started with its command-line tail passed verbatim (no quoting by the process layer).
struct ProcessStartCall {
  std::string program;
  std::string arguments;
  bool operator==(const ProcessStartCall&) const = default;
};

inline constexpr int kSwHide = 0;
// What ShellExecuteExW reports when the user declines the elevation prompt.
inline constexpr std::uint32_t kErrorCancelled = 1223;

// How the elevation prompt answers a ShellExecuteEx "runas": the user consents and the program
// starts, the user declines, or the call succeeds without giving a process handle back.
enum class ElevationAnswer : std::uint8_t { consent, decline, no_handle };

// ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS: the failure (ERROR_CANCELLED when declined, the
// start's own error when the file cannot run), or success with the started process when a handle
// came back.
using ShellExecuteExResult = std::expected<std::optional<Child>, SysError>;

class Shell {
 public:
  // `echo`: where boxes and opened pages are also written, one line each; null writes nothing.
  // `machine`: this program's machine, which the programs it starts elevated share.
  explicit Shell(std::FILE* echo = nullptr, MachineOptions machine = {}) : echo_(echo), machine_(std::move(machine)) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Answers the next scripted answer, kIdNo when none is left: nobody is there to say yes.
  int message_box(std::string text, std::string caption, unsigned flags);
  // Answers the next scripted result, kShellExecuteOk when none is left.
  int shell_execute(ShellExecuteCall call);
  // Does not wait for the program. Answers the next scripted result, success when none is left;
  // an error is the system's.
  std::expected<void, SysError> start_process(ProcessStartCall call);
  void set_app_user_model_id(std::string id);
  // Asks the next scripted elevation answer, consent when none is left: there is no prompt here,
  // the program runs as a normal process. Windows would answer the started program from its
  // token; here the stand-in puts kElevatedStartOption first on its command line (after this
  // program's machine options, so that it sees the same drive), never into its environment,
  // which does not decide elevation. The file is a Windows path (mapped through the drive root)
  // or a native one; the parameters are split as a Windows command line (blanks separate, double
  // quotes group).
  ShellExecuteExResult shell_execute_ex(ShellExecuteCall call);

  // Answers for the next message boxes, in order.
  void script_answers(std::vector<int> answers);
  // Results for the next ShellExecute calls and the next starts, in order.
  void script_shell_results(std::vector<int> results);
  void script_start_results(std::vector<std::expected<void, SysError>> results);
  void script_elevation(std::vector<ElevationAnswer> answers);
  std::vector<MessageBoxCall> message_boxes() const;
  std::vector<ShellExecuteCall> executed() const;
  std::vector<ProcessStartCall> started() const;
  // The ShellExecuteEx calls, declined ones included.
  std::vector<ShellExecuteCall> executed_ex() const;
  std::optional<std::string> app_user_model_id() const;

 private:
  std::FILE* echo_;
  const MachineOptions machine_;
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<MessageBoxCall> boxes_;
  std::vector<ShellExecuteCall> executed_;
  std::deque<int> shell_results_;
  std::vector<ProcessStartCall> started_;
  std::deque<std::expected<void, SysError>> start_results_;
  std::optional<std::string> app_id_;
  std::vector<ShellExecuteCall> executed_ex_;
  std::deque<ElevationAnswer> elevation_answers_;
  std::unique_ptr<Launcher> launcher_;  // made at the first consented start
};

// A Windows command-line tail split into arguments: blanks and tabs separate, a double quote
// starts or ends a group, a backslash before a double quote inside a group makes a quote.
std::vector<std::string> split_command_line(std::string_view parameters);

}  // namespace platform
