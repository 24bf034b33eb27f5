#include "desktop/window/deep_link.hpp"

#include "platform/shell/url_scheme.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/deeplink.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/window/tray_menu.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"

namespace window {
namespace {

struct DialogTexts {
  std::string_view question;
  std::string_view disconnect;
  std::string_view keep;
};

constexpr DialogTexts kEnglishTexts{"A link asks to disconnect the VPN. Disconnect?", "Disconnect", "Keep connected"};
constexpr DialogTexts kRussianTexts{"Ссылка просит отключить VPN. Отключить?", "Отключить", "Оставить включённым"};

// None before set-up registered the state.
std::optional<connection_status::ConnectionStatus> current_status(const lib::AppHandle& app) {
  const auto state = state::try_app_state(app);
  if (!state || !state->runtime) return std::nullopt;
  return state::connection_status_snapshot(*state->runtime);
}

void spawn_connect(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->engine) return;
  services->neighbours->spawn(deep_link_connect_task(services->engine));
}

void import_link(lib::AppHandle& app, const std::string& url) {
  if (!subscription::subscription_host_allowed(url)) {
    if (const auto state = state::try_app_state(app); state && state->runtime)
      state::log_app_line(*state->runtime, kImportRefusedLine);
    return;
  }
  if (const auto services = window_services(app)) {
    // A poisoned slot keeps nothing; the interface still hears of the link through the event.
    auto slot = services->pending_import.lock();
    if (!slot.poisoned()) *slot = url;
  }
  show_main_window_async(app);
  (void)events::emit_text_event(app, events::kDeepLinkImport, url);
}

void connect_link(lib::AppHandle& app) {
  const auto status = current_status(app);
  if (!status) return;
  if (status->status == connection_status::ConnectionState::connecting ||
      status->status == connection_status::ConnectionState::connected)
    return;
  spawn_connect(app);
}

void toggle_link(lib::AppHandle& app) {
  const auto status = current_status(app);
  if (!status) return;
  if (window::connection_active(*status))
    confirm_disconnect_dialog(app);
  else
    spawn_connect(app);
}

// One element of the plug-in's payload: a string that reads as an absolute URL.
json::Result<std::string> read_url(json::Reader in) {
  auto value = in.read_string();
  if (!value) return value;
  // Our parser refuses file URLs after their scheme alone; they are URLs all the same.
  if (const auto parsed = url::parse(*value); !parsed && parsed.error() != url::ParseError::SpecialScheme)
    return std::unexpected(in.custom(std::string(url::describe(parsed.error()))));
  return value;
}

}  // namespace

std::vector<std::string> deep_link_urls_in_args(std::span<const std::string> args) {
  // Arguments here are bytes, and the links go on as JSON text: a byte that is no UTF-8 would
  // make the whole payload unreadable, and the other links with it.
  std::vector<std::string> links = platform::links_in_args(args, kDeepLinkScheme);
  for (std::string& link : links)
    if (!text::is_valid_utf8(link)) link = text::to_valid_utf8(link);
  return links;
}

void deep_link_plugin_receive_args(lib::AppHandle& app, std::span<const std::string> args) {
  const auto urls = deep_link_urls_in_args(args);
  if (urls.empty()) return;
  json::Writer out;
  out.begin_array();
  for (const auto& url : urls) out.string(url);
  out.end_array();
  (void)app.emit(events::kDeepLinkNewUrl, out.text());
}

void single_instance_callback(lib::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  if (std::ranges::find(args, kQuitArg) != args.end()) {
    app.request_exit(0);
    return;
  }
  deep_link_plugin_receive_args(app, args);
  show_main_window_async(app);
}

void on_deep_link_urls(lib::AppHandle& app, std::string_view payload_json) {
  // All or nothing: one bad element drops the links beside it too.
  const auto urls = json::read(payload_json, [](json::Reader in) { return in.read_list(read_url); });
  if (!urls) return;
  for (const auto& url : *urls) handle_deep_link(app, url);
}

void handle_deep_link(lib::AppHandle& app, const std::string& link) {
  const auto action = deeplink::parse_deep_link(link);
  if (!action) return;
  if (const auto* import = std::get_if<deeplink::Import>(&*action))
    import_link(app, import->url);
  else if (std::holds_alternative<deeplink::Connect>(*action))
    connect_link(app);
  else if (std::holds_alternative<deeplink::Disconnect>(*action))
    confirm_disconnect_dialog(app);
  else
    toggle_link(app);
}

void confirm_disconnect_dialog(lib::AppHandle& app) {
  const auto state = state::try_app_state(app);
  if (!state || !state->runtime || !window::connection_active(state::connection_status_snapshot(*state->runtime)))
    return;
  const auto services = window_services(app);
  if (!services || !services->dialogs) return;
  const DialogTexts& texts = state::settings_snapshot(*state).language == "en" ? kEnglishTexts : kRussianTexts;
  platform::MessageDialog dialog{
      .title = std::string(app_info::kProductName),
      .message = std::string(texts.question),
      .ok_label = std::string(texts.disconnect),
      .cancel_label = std::string(texts.keep),
  };
  // The services are looked up again on the answer: the dialogs keep this callback, so holding
  // the services here would keep them alive through themselves.
  services->dialogs->show_message(std::move(dialog), [&app](platform::DialogAnswer answer) {
    if (answer != platform::DialogAnswer::Ok) return;
    const auto services = window_services(app);
    if (!services) return;
    services->neighbours->spawn(services->neighbours->disconnect_with_notice());
  });
}

boost::asio::awaitable<void> deep_link_connect_task(std::shared_ptr<engine_control::Control> engine) {
  if (!engine) co_return;
  // A failed attempt shows in the connection status and its event, not here.
  (void)co_await engine->start_connection(false);
}

std::optional<std::string> take_pending_import(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services) return std::nullopt;
  auto slot = services->pending_import.lock();
  if (slot.poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

}  // namespace window
