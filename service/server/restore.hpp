#pragma once
// The restore verb: gives the user the internet back after a crash. In the user's context it puts
// back the user's own proxy settings when the desktop program's system proxy is still in force,
// then removes the service's kill switch (elevated, through one prompt) and says what happened in
// one message box, in Russian or English.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/wininet.hpp"
#include "service/base/service_error.hpp"
#include "service/server/verbs.hpp"
#include "service/state/folders.hpp"

namespace svc_server {

// The desktop program's data folder under the roaming application data.
inline constexpr std::string_view kDesktopIdentifier = "com.q58game.vpn";
inline constexpr std::string_view kElevatedFlag = "--elevated";

// What the verb reads of sysproxy.owner; the marker's other members are not looked at.
struct Snapshot {
  std::uint32_t flags = 0;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> autoconfigUrl;
  bool operator==(const Snapshot&) const = default;
};

struct Marker {
  std::string server;
  std::optional<Snapshot> previous;
  bool operator==(const Marker&) const = default;
};

// None unless the text is one object with a text `server` (and `previous` null, missing or a
// snapshot with a number `flags`), none of its read members given twice, nothing but white space
// after it.
std::optional<Marker> read_marker(std::string_view text);

// The per-connection options that put a marker's previous settings back: direct alone when there
// were none, else the flags (direct added) and the three texts.
std::vector<platform::PerConnOption> restore_options(const Marker& marker);

enum class ProxyOutcome : std::uint8_t { restored, not_on };
// The error is the failed InternetSetOption's text.
using ProxyResult = std::expected<ProxyOutcome, svc_base::ServiceError>;

enum class KillSwitchOutcome : std::uint8_t { done, declined };
using KillSwitchResult = std::expected<KillSwitchOutcome, svc_base::ServiceError>;

// What the verb asks of the user it runs for and of the machine's folders.
class RestoreSession {
 public:
  virtual ~RestoreSession() = default;
  // %APPDATA%; none when it is not set.
  virtual std::optional<std::filesystem::path> app_data() = 0;
  // IsUserAnAdmin.
  virtual bool is_user_an_admin() = 0;
  // GetUserDefaultUILanguage.
  virtual std::uint16_t ui_language() = 0;
  // The service's folders for the running executable.
  virtual std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() = 0;
};

// What the verb reaches the system through. The program's is program_restore_env().
struct RestoreEnv {
  // The verbs' facilities: the service table, the registry (HKLM and this user's HKCU), the
  // executable's path, the clock and waits of the stop loop, the trace sessions, Hyper-V rules.
  VerbEnv verbs;
  std::shared_ptr<RestoreSession> session;
  std::shared_ptr<platform::FileOps> files;
  std::shared_ptr<platform::Wininet> wininet;
  std::shared_ptr<platform::Shell> shell;
};

// The marker's place: <app data>\com.q58game.vpn\run\sysproxy.owner.
std::filesystem::path marker_path(const std::filesystem::path& app_data);

// Restored (and the marker deleted) when the proxy in force is the one the marker names; not on
// for any problem with the marker or the Internet Settings values; the error only when setting
// the options fails (the marker then stays).
ProxyResult restore_system_proxy(const RestoreEnv& env);

// remove_service_leftovers here when the process is an administrator, else in this executable
// started elevated with "restore --elevated": declined when that start gives no process, failed
// with "elevated restore exited with <code>" when it does not end with 0.
KillSwitchResult remove_kill_switch(const RestoreEnv& env);

// Needs administrator rights: deletes killswitch.json, stops a leftover DNS trace, restarts a
// running service (whose stop drops its filters) and removes the Hyper-V rules. The first
// failure's text; what was done before it stays done.
std::expected<void, svc_base::ServiceError> remove_service_leftovers(const RestoreEnv& env);

// The variant for the language, with every "{app}" replaced by the product name.
std::string localized_text(bool russian, std::string_view ru, std::string_view en);

// Russian when the primary language of the LANGID is Russian.
bool is_russian(std::uint16_t language_id);

struct RestoreMessage {
  std::string text;
  std::string caption;
  unsigned flags = 0;
  // What the verb ends with once the box is closed.
  std::expected<void, svc_base::ServiceError> result;
};

RestoreMessage restore_message(bool russian, const ProxyResult& proxy, const KillSwitchResult& kill_switch);

// The verb: with "--elevated" only remove_service_leftovers, with no message; otherwise both
// steps, then the box.
std::expected<void, svc_base::ServiceError> restore(const RestoreEnv& env, bool elevated);

}  // namespace svc_server
