/*
 * Holds the bodies of the interface's small commands and the program's implementation of the
 * services they use. A body reaches the state, the window or the registered services through its
 * context, does one thing, and returns JSON text or an error answer. Missing parts are handled per
 * command: the log, exit, sound and notice bodies still answer normally, while those that need the
 * shell, autostart or the routing import answer an error. The pure helpers, such as the sound
 * lookup, the text cut and the link check, take no context and can be tested alone.
 */
#include "desktop/commands/builtin_commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "core/base/json/members.hpp"
#include "core/base/text.hpp"
#include "core/import/deeplink.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/model/dictated_settings.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/sounds.hpp"
#include "desktop/state/window_control.hpp"
#include "desktop/storage/run_markers.hpp"
#include "platform/base/known_folders.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/os_version.hpp"

namespace commands {
namespace {

constexpr std::string_view kProduct = "Q58 VPN";
// Counted in characters, not bytes: a Cyrillic message of this length takes about twice as many
// bytes in UTF-8.
constexpr std::size_t kUiErrorCharacters = 2000;
constexpr std::string_view kWhatsNewFile = "whats-new.json";
// A start at logon comes up hidden in the tray.
constexpr std::string_view kAutostartArgument = "--minimized";

// Removes a file of the data folder; a missing one or a failure is nobody's concern.
void remove_quietly(const std::filesystem::path& file) {
  // The error_code overload reports a failure here instead of throwing, so ui_ready still reaches
  // its later steps when the file cannot be removed.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Without a state the caller gets default settings, so a notice or a preview can still be made.
// The result is the caller's own value; changing it does not touch the state.
settings::Settings settings_copy(const state::Context& ctx) {
  return ctx.state ? state::settings_snapshot(*ctx.state) : settings::Settings{};
}

}  // namespace

namespace {

// Joins the platform facilities and the state's notice, sound and import functions behind one
// interface. It keeps references to the shell and the handle cell, so both must outlive it, while
// the autostart entry is shared.
class ProgramSystemServices final : public SystemServices {
 public:
  ProgramSystemServices(platform::Shell& shell, std::shared_ptr<platform::Autostart> autostart,
                        const lib::AppHandleCell& cell)
      : shell_(shell), autostart_(std::move(autostart)), cell_(cell) {}

  platform::Shell& shell() override { return shell_; }
  platform::Autostart* autostart() override { return autostart_.get(); }
  void show_notification(std::string body) override { state::show_notification(cell_, std::move(body)); }
  void play_sound(int sound) override { state::play_sound_effect(cell_, sound); }
  RoutingImportOutcome apply_routing_import(const routing_import::RoutingProfile& profile,
                                            settings::Settings& settings) override {
    // Rewrites `settings` in place; only the two lists of rules come back through the outcome.
    dictated_settings::RoutingImportResult applied = dictated_settings::apply_routing_import(profile, settings);
    return RoutingImportOutcome{.dropped = std::move(applied.dropped), .invalid = std::move(applied.invalid)};
  }
  support::ReportSlot& last_report() override { return last_report_; }
  std::string system_label() override { return platform::machine_system_label(); }

 private:
  platform::Shell& shell_;
  const std::shared_ptr<platform::Autostart> autostart_;
  const lib::AppHandleCell& cell_;
  // Handed out by reference, so whoever records a saved report and reveal_support_report work on
  // the same slot for as long as this object lives.
  support::ReportSlot last_report_;
};

}  // namespace

std::shared_ptr<SystemServices> program_system_services(platform::Shell& shell,
                                                        const std::optional<std::filesystem::path>& executable,
                                                        const platform::XdgDirs& dirs, const lib::AppHandleCell& cell) {
  // Stays null without an executable path, which set_autostart later answers as
  // "autostart_failed".
  std::shared_ptr<platform::Autostart> autostart;
  if (executable)
    autostart = std::make_shared<platform::XdgAutostart>(dirs, std::string(app_info::kIdentifier), *executable,
                                                         std::vector<std::string>{std::string(kAutostartArgument)});
  return std::make_shared<ProgramSystemServices>(shell, std::move(autostart), cell);
}

// Looks the services up on each call and caches nothing, so a command that ran too early does not
// spoil later ones.
std::shared_ptr<SystemServices> system_services(const state::Context& ctx) { return ctx.managed<SystemServices>(); }

void write_routing_preview(json::Writer& out, const RoutingPreview& preview) {
  out.begin_object();
  json::json_field_str(out, "name", preview.name);
  // Called without a key between two members of the open object, so it has to write the "route"
  // name as well as the value.
  settings::write_route_options(out, preview.route);
  json::json_field_str(out, "dnsRemote", preview.dnsRemote);
  json::json_field_str(out, "dnsDirect", preview.dnsDirect);
  json::json_field_string_list(out, "dropped", preview.dropped);
  json::json_field_string_list(out, "invalid", preview.invalid);
  out.end_object();
}

void write_service_status(json::Writer& out, const service_client::ServiceStatus& status) {
  service_client::serialize_service_status(out, status);
}

std::string service_status_json(const service_client::ServiceStatus& status) {
  json::Writer out;
  write_service_status(out, status);
  return out.take();
}

// Asks for installed first and running second, in two separate calls, so the pair is not a picture
// of a single instant.
service_client::ServiceStatus query_service_status(const service_client::ServiceCalls* calls) {
  if (!calls) return {};
  return {.installed = calls->query_service_installed(), .running = calls->query_service_running()};
}

// Cuts only in front of a character's first byte, so no character is split. For "яb" (bytes D1 8F
// 62) and limit 1, D1 raises the count to 1, 8F is skipped, and at 62 the count equals the limit,
// so the first two bytes are returned. The result points into `text`, which must stay alive while
// it is used.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
  }
  return text;
}

// play_sound treats a negative result as silence, so an unknown kind is no error there.
int sound_for_kind(std::string_view kind) {
  if (kind == "success" || kind == "connected") return state::kSoundSuccess;
  if (kind == "error" || kind == "lost") return state::kSoundError;
  if (kind == "update") return state::kSoundUpdate;
  return -1;
}

command_error::CommandError open_external_refusal(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "tg://"})
    if (text::starts_with_ascii_ci(url, scheme))
      return command_error::error_from_texts(command_error::Code::unsupported, "");
  return command_error::error_from_texts(command_error::Code::invalid_url, "");
}

// Without a state the answer is an empty array rather than null, so the reader can expect a list
// in both cases.
invoke::Answer get_logs(const state::Context& ctx) {
  json::Writer out;
  out.begin_array();
  if (ctx.state)
    for (const auto& entry : support::copy_log_entries(ctx.state->runtime->log_ring))
      state::serialize_log_entry(out, entry);
  out.end_array();
  return out.take();
}

invoke::Answer clear_logs(const state::Context& ctx) {
  if (!ctx.state) return "null";
  // The ring stays locked from here to the return, so the poison check and the clearing happen
  // under one lock.
  auto ring = ctx.state->runtime->log_ring.lock();
  if (!ring.poisoned()) ring->clear();
  return "null";
}

invoke::Answer ui_ready(const state::Context& ctx) {
  if (!ctx.state) return "null";
  state::AppState& app = *ctx.state;
  // Found at the next start, the marker would mean the interface never rendered.
  remove_quietly(app.data_dir / storage::kRunFolder / storage::kGraphicsPending);
  // Set before the visibility and handle checks, because either may end the command early and the
  // interface must count as ready all the same.
  app.ui_ready.store(true);
  // A visible window is left alone; the step below is only for one that is still hidden.
  if (app.runtime->window_visible.load()) return "null";
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  if (!handle) return "null";
  if (const auto window = state::try_window_control(*handle)) window->apply_webview_visibility(*handle);
  return "null";
}

invoke::Answer ui_error(const state::Context& ctx, std::string message) {
  if (ctx.state) {
    // The 19 characters of the prefix do not count towards the limit, so a logged line holds at
    // most 2019.
    std::string text = "Ошибка интерфейса: ";
    text += first_characters(message, kUiErrorCharacters);
    state::append_log_line(*ctx.state->runtime, "app", std::move(text));
  }
  return "null";
}

// The answer is the same with and without a handle, so "null" does not prove that an exit was
// requested.
invoke::Answer quit_app(const state::Context& ctx) {
  if (const auto handle = ctx.handles ? ctx.handles->get() : nullptr) handle->request_exit(0);
  return "null";
}

invoke::Answer open_external(const state::Context&, std::string url) {
  return error_answer(open_external_refusal(url));
}

invoke::Answer open_time_settings(const state::Context& ctx) {
  const auto services = system_services(ctx);
  // The text has the form a shell result of 0 would produce below, so a missing service reads like
  // any other failed launch.
  if (!services) return error_answer(command_error::Code::internal, "ShellExecute: 0");
  const int result = services->shell().shell_execute({.verb = "open",
                                                      .file = "ms-settings:dateandtime",
                                                      .parameters = "",
                                                      .directory = "",
                                                      .show = platform::kSwShowNormal});
  // ShellExecute signals success by a value above 32; a result of 2, for example, is answered as
  // "ShellExecute: 2".
  if (result > 32) return "null";
  return error_answer(
      command_error::error_with_message(command_error::Code::internal, "ShellExecute: " + std::to_string(result)));
}

invoke::Answer set_autostart(const state::Context& ctx, bool enabled) {
  const auto services = system_services(ctx);
  // One null check below covers both cases: no services registered, and services without an
  // autostart entry.
  platform::Autostart* const facility = services ? services->autostart() : nullptr;
  if (!facility) return error_answer(command_error::Code::autostart_failed, "the autostart facility is not available");
  platform::Autostart& autostart = *facility;
  if (auto changed = enabled ? autostart.enable() : autostart.disable(); !changed)
    return error_answer(
        command_error::error_with_message(command_error::Code::autostart_failed, std::move(changed).error().message));
  // Reads the entry back instead of echoing the request. After a successful enable(), a query that
  // finds it off answers "false", and a query that fails answers "true".
  const auto now = autostart.is_enabled();
  return now.value_or(enabled) ? "true" : "false";
}

invoke::Answer play_sound(const state::Context& ctx, std::string kind) {
  const int sound = sound_for_kind(kind);
  if (sound < 0) return "null";
  // Set-up registers the services before the window can ask for anything.
  if (const auto services = system_services(ctx)) services->play_sound(sound);
  return "null";
}

invoke::Answer test_notification(const state::Context& ctx) {
  std::string body;
  // Only the exact value "en" selects English; any other language value gets the Russian text.
  if (settings_copy(ctx).language == "en") {
    body = "This is how " + std::string(kProduct) + " notifications look.";
  } else {
    body = "Так выглядят уведомления " + std::string(kProduct) + ".";
  }
  if (const auto services = system_services(ctx)) services->show_notification(std::move(body));
  return "null";
}

invoke::Answer dismiss_whats_new(const state::Context& ctx) {
  // A file that is already gone changes nothing, so the command can be repeated.
  if (ctx.state) remove_quietly(ctx.state->data_dir / kWhatsNewFile);
  return "null";
}

invoke::Answer service_status(const state::Context& ctx) {
  // Held in a local so the calls object stays alive through the query; an empty pointer gives the
  // default status.
  const auto calls = ctx.managed<service_client::ServiceCalls>();
  return service_status_json(query_service_status(calls.get()));
}

invoke::Answer reveal_support_report(const state::Context& ctx) {
  const auto services = system_services(ctx);
  if (!services) return error_answer(command_error::Code::io, "no report");
  std::string path;
  {
    // The inner block releases the slot before Explorer is started, so a slow start does not keep
    // others waiting for it.
    auto slot = support::lock_last_report_path(services->last_report());
    // The poison check comes first, so the value of a poisoned slot is never read.
    if (slot.poisoned() || !*slot) return error_answer(command_error::Code::io, "no report");
    path = **slot;
  }
  // Explorer reads its own command line, so the quotes go in as they are.
  auto started = services->shell().start_process(
      {.program = platform::windows_folder() + "\\explorer.exe", .arguments = "/select,\"" + path + "\""});
  if (!started)
    return error_answer(command_error::error_with_message(command_error::Code::io, std::move(started).error().message));
  return "null";
}

invoke::Answer take_pending_import(const state::Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  // The window can only be found through the handle; a missing handle, a missing window and no
  // parked link all answer null.
  const auto window = handle ? state::try_window_control(*handle) : nullptr;
  return optional_string_answer(window ? window->take_pending_import(*handle) : std::nullopt);
}

invoke::Answer subscription_in_text(const state::Context&, std::string text) {
  // Works on the text alone and stores nothing; text without an import link answers null.
  return optional_string_answer(deeplink::extract_import_link(text));
}

invoke::Answer happ_routing_preview(const state::Context& ctx, std::string text) {
  const auto parsed = routing_import::parse_routing_import_link(text);
  if (!parsed) return error_answer(command_error::Code::happ_invalid, "");
  // Null when the link parsed but is not an add, which is the off link. The pointer refers into
  // `parsed`, so that must live until the preview is written.
  const auto* add = std::get_if<routing_import::RoutingAdd>(&*parsed);
  if (!add) return error_answer(command_error::Code::happ_off, "");
  const auto services = system_services(ctx);
  if (!services) return error_answer(command_error::Code::internal, "not available");
  // A copy: nothing is stored and nobody is told.
  settings::Settings copy = settings_copy(ctx);
  // Must run before the preview is built, since it writes the new route and DNS texts into `copy`,
  // which are then moved out.
  RoutingImportOutcome outcome = services->apply_routing_import(add->profile, copy);
  json::Writer out;
  write_routing_preview(out, {.name = add->profile.name,
                              .route = std::move(copy.route),
                              .dnsRemote = std::move(copy.dns.remote),
                              .dnsDirect = std::move(copy.dns.direct),
                              .dropped = std::move(outcome.dropped),
                              .invalid = std::move(outcome.invalid)});
  return out.take();
}

}  // namespace commands
