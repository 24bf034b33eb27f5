#pragma once
// The small commands whose bodies belong to the command layer itself: the log, the interface's
// own condition, the exit, and single requests handed to the shell, the autostart facility, the
// sound player, the notices, the service manager or the import code. All are sync: each runs on
// the thread that delivers invokes and answers before the dispatcher returns.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/routing_import.hpp"
#include "desktop/commands/support.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/state/command_context.hpp"
#include "platform/shell/url_scheme.hpp"

namespace json {
class Writer;
}
namespace platform {
class Autostart;
class Shell;
}  // namespace platform

namespace commands {

// What an applied routing import reports: the block rules it did not keep (advertising rules
// become the ads switch instead) and the rules it set aside as invalid.
struct RoutingImportOutcome {
  std::vector<std::string> dropped;
  std::vector<std::string> invalid;
};

// The facilities and neighbours these bodies reach through the application handle. Set-up
// registers the program's (handle->manage); tests register one over recording facilities.
class SystemServices {
 public:
  virtual ~SystemServices() = default;
  // Opens pages and starts programs.
  virtual platform::Shell& shell() = 0;
  // Start at logon; none when the program's executable is unknown.
  virtual platform::Autostart* autostart() = 0;
  // A desktop notice, and one of the program's sounds.
  virtual void show_notification(std::string body) = 0;
  virtual void play_sound(int sound) = 0;
  // Rewrites the settings' route options and DNS texts as importing the profile would.
  virtual RoutingImportOutcome apply_routing_import(const routing_import::RoutingProfile& profile,
                                                    settings::Settings& settings) = 0;
  // The path of the support report saved last in this run.
  virtual support::ReportSlot& last_report() = 0;
  // The running system as the support report names it ("Debian GNU/Linux 12 (bookworm), Linux
  // 6.1.0-18-amd64").
  virtual std::string system_label() = 0;
};

// The program's services: `shell` (which outlives them), start at logon as the autostart entry of
// `executable` with "--minimized" under `dirs` (none without an executable path), the notices and
// the sound player of the handle in `cell`, and the state's routing import.
std::shared_ptr<SystemServices> program_system_services(platform::Shell& shell,
                                                        const std::optional<std::filesystem::path>& executable,
                                                        const platform::XdgDirs& dirs, const lib::AppHandleCell& cell);

// The services of the context's handle; none before set-up registered them.
std::shared_ptr<SystemServices> system_services(const state::Context& ctx);

// The answer of happ_routing_preview: a dry run of importing another client's routing link.
struct RoutingPreview {
  std::string name;
  settings::RouteOptions route;
  std::string dnsRemote;
  std::string dnsDirect;
  std::vector<std::string> dropped;
  std::vector<std::string> invalid;
};

// {"name":…,"route":{…},"dnsRemote":…,"dnsDirect":…,"dropped":[…],"invalid":[…]}
void write_routing_preview(json::Writer& out, const RoutingPreview& preview);

// {"installed":…,"running":…}, compact; the service_status answer and the snapshot's member.
std::string service_status_json(const service_client::ServiceStatus& status);
void write_service_status(json::Writer& out, const service_client::ServiceStatus& status);
// Both answers of the service manager as the registered calls give them; not installed and not
// running while none are registered.
service_client::ServiceStatus query_service_status(const service_client::ServiceCalls* calls);

// The first `limit` Unicode characters of UTF-8 text (all of a shorter one).
std::string_view first_characters(std::string_view text, std::size_t limit);
// The sound a play_sound kind names, exactly and case-sensitively; -1 for any other kind.
int sound_for_kind(std::string_view kind);
// The error open_external answers for `url`: "unsupported" for an http, https or tg link (ASCII
// case ignored), "invalid_url" for anything else; both with an empty message.
command_error::CommandError open_external_refusal(std::string_view url);

// The bodies; see the command table for arguments and answers.
invoke::Answer get_logs(const state::Context& ctx);
// Empties the ring (the log files stay); a poisoned ring is left as it is.
invoke::Answer clear_logs(const state::Context& ctx);
// Removes run/graphics-pending, sets the interface-ready flag, and lets a hidden window's view
// idle.
invoke::Answer ui_ready(const state::Context& ctx);
// Logs "Ошибка интерфейса: " + the first 2000 characters of the message.
invoke::Answer ui_error(const state::Context& ctx, std::string message);
// Asks the framework to end with exit code 0.
invoke::Answer quit_app(const state::Context& ctx);
// Never opens anything: the interface opens links through the framework's opener.
invoke::Answer open_external(const state::Context& ctx, std::string url);
// ShellExecute "open" of the date and time settings page; "internal" "ShellExecute: N" for a
// result of 32 or below.
invoke::Answer open_time_settings(const state::Context& ctx);
// Enables or disables start at logon; answers whether it is enabled afterwards (the requested
// value when that query fails), or "autostart_failed" with the facility's text.
invoke::Answer set_autostart(const state::Context& ctx, bool enabled);
invoke::Answer play_sound(const state::Context& ctx, std::string kind);
// A notice in the settings' language, shown also while notices are held back.
invoke::Answer test_notification(const state::Context& ctx);
// Removes whats-new.json.
invoke::Answer dismiss_whats_new(const state::Context& ctx);
invoke::Answer service_status(const state::Context& ctx);
// Starts Explorer on the last saved report; "io" "no report" before one was saved in this run.
invoke::Answer reveal_support_report(const state::Context& ctx);
// The parked import link, once; null afterwards.
invoke::Answer take_pending_import(const state::Context& ctx);
invoke::Answer subscription_in_text(const state::Context& ctx, std::string text);
// "happ_invalid" for no routing link, "happ_off" for the off link; nothing is stored.
invoke::Answer happ_routing_preview(const state::Context& ctx, std::string text);

}  // namespace commands
