/*
 * Carries traffic between the page and the program. A posted message is parsed into an invoke,
 * then goes by its name's prefix either to the framework calls served here or to the dispatcher.
 * Both get the same reply function, which may be called later and posts the answer to the main
 * thread under the invoke's id. Answers and event payloads travel as finished JSON text and are
 * placed into the outgoing message unquoted, so whatever produces them must supply valid JSON.
 */
#include "desktop/window/window_bridge.hpp"

#include <algorithm>

#include "core/base/json/access.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/model/app_config.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"
#include "platform/shell/shell.hpp"

namespace window {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An answer's value is JSON text, so a plain message has to become a quoted, escaped literal
// before it can serve as an error.
std::string string_value(std::string_view text) {
  json::Writer out;
  out.string(text);
  return out.take();
}

// Sends the answer to the page of window `label` on the main thread; the window may be gone by
// then (closed, or re-created: the new page has no such invoke).
void answer_page(lib::AppHandle& app, std::string label, std::uint64_t id, invoke::Answer answer) {
  (void)app.run_on_main_thread([&app, label = std::move(label), id, answer = std::move(answer)] {
    // The window is looked up again by label when the task runs; holding a reference from the time
    // of the call could outlive the window.
    const auto services = window_services(app);
    if (!services || !services->windows) return;
    if (const auto window = services->windows->find(label)) (void)window->post_to_page(page_answer_message(id, answer));
  });
}

// A cancelled choice gives null, which the page can tell from an empty array. The paths must
// already be valid UTF-8; the dialog callback checks that before calling.
invoke::Answer paths_answer(const std::optional<std::vector<std::string>>& paths) {
  json::Writer out;
  if (!paths) {
    out.null();
    return out.take();
  }
  out.begin_array();
  for (const auto& p : *paths) out.string(p);
  out.end_array();
  return out.take();
}

// The framework calls; the answer is given through `reply`, now or later.
void framework_call(lib::AppHandle& app, const BridgeTargets& targets, platform::Window& window, std::string_view cmd,
                    const json::Value& args, std::function<void(invoke::Answer)> reply) {
  // This helper and the next capture `reply` by reference, so they serve only answers given before
  // the function returns. The dialog callback copies `reply` instead.
  const auto refused = [&](std::string_view text) { reply(std::unexpected(string_value(text))); };
  const auto done = [&](const std::expected<void, platform::ShellError>& r) {
    if (r)
      reply(std::string("null"));
    else
      refused(r.error().message);
  };
  if (cmd == "plugin:window|minimize") return done(window.minimize());
  if (cmd == "plugin:window|toggle_maximize") return done(window.toggle_maximize());
  if (cmd == "plugin:window|start_dragging") return done(window.start_dragging());
  if (cmd == "plugin:window|close") return done(window.close());
  if (cmd == "plugin:opener|open_url") {
    const auto* url = json::string_member(args, "url");
    if (!url) return refused("missing url");
    // The scope is checked on the URL as the page sent it, before escaping; opener_allows
    // lower-cases the scheme for itself. A missing shell gives the page the same refusal text.
    if (!opener_allows(*url) || !targets.shell) return refused("url not allowed by the opener's scope");
    targets.shell->shell_execute({.verb = "open",
                                  .file = escape_for_opener(lower_scheme(*url)),
                                  .parameters = "",
                                  .directory = "",
                                  .show = platform::kSwShowNormal});
    return reply(std::string("null"));
  }
  if (cmd == "plugin:dialog|open") {
    const auto services = window_services(app);
    auto dialog = read_file_dialog(args);
    if (!dialog) return refused("invalid file dialog options");
    if (!services || !services->dialogs) return refused("no dialogs");
    services->dialogs->pick_files(std::move(*dialog), [reply](std::optional<std::vector<std::string>> paths) {
      // A file name is bytes here: one that is not UTF-8 cannot cross to the page, whose
      // invoke would then never settle.
      if (paths && !std::ranges::all_of(*paths, [](const std::string& p) { return text::is_valid_utf8(p); }))
        return reply(std::unexpected(string_value("path contains invalid UTF-8 characters")));
      reply(paths_answer(paths));
    });
    return;
  }
  // An unknown plugin name is answered too, so the page's invoke settles with an error.
  refused("Command " + std::string(cmd) + " not found");
}

}  // namespace

std::optional<platform::FileDialog> read_file_dialog(const json::Value& args) {
  platform::FileDialog dialog;
  dialog.multiple = json::bool_member(args, "multiple").value_or(false);
  if (const auto* filters = json::member(args, "filters")) {
    if (!filters->is_array()) return std::nullopt;
    // One malformed filter or extension refuses the whole dialog rather than being skipped.
    for (const auto& f : *filters) {
      const auto* name = json::string_member(f, "name");
      const auto* extensions = json::member(f, "extensions");
      if (!name || !extensions || !extensions->is_array()) return std::nullopt;
      platform::FileFilter filter{.name = *name, .extensions = {}};
      for (const auto& e : *extensions) {
        if (!e.is_string()) return std::nullopt;
        filter.extensions.push_back(e.get<std::string>());
      }
      dialog.filters.push_back(std::move(filter));
    }
  }
  return dialog;
}

// The opener hands the link to the handler of its scheme, whose command line quotes it as one
// argument: a space, a double quote or a control character from a provider's link would end that
// argument and add others. None of them may stand in a URL as written, so they go percent-encoded.
std::string escape_for_opener(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    // Where char is signed, UTF-8 bytes above 0x7F would compare as negative, pass the `<= 0x20`
    // test and index kHex out of range. As unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"') {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      // The high four bits give the first digit and the low four the second: a double quote, 0x22,
      // becomes "%22". A percent sign already in the URL is left alone, so existing escapes are
      // not encoded twice.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<PageInvoke> read_page_message(std::string_view message) {
  auto parsed = json::parse_value(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& m = *parsed;
  const auto* kind = json::string_member(m, "kind");
  const auto id = json::non_negative_integer_member(m, "id");
  const auto* cmd = json::string_member(m, "cmd");
  if (!kind || *kind != "invoke" || !id || !cmd) return std::nullopt;
  PageInvoke out{.id = *id, .cmd = *cmd, .args = json::Value::object()};
  if (const auto* a = json::member(m, "args")) {
    // Absent or null arguments leave the empty object set above; an array, string or number
    // rejects the whole message.
    if (!a->is_object() && !a->is_null()) return std::nullopt;
    if (a->is_object()) out.args = *a;
  }
  return out;
}

bool opener_allows(std::string_view url) {
  const std::string lower = lower_scheme(url);
  return std::ranges::any_of(app_config::app_config::kOpenerScope, [&](std::string_view pattern) {
    // Every entry is a prefix followed by "*".
    return lower.starts_with(pattern.substr(0, pattern.size() - 1));
  });
}

std::string lower_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return text::ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon));
}

std::string page_event_message(std::string_view event, std::string_view payload_json) {
  json::Writer out;
  out.begin_object();
  out.key("kind");
  out.string("event");
  out.key("event");
  out.string(event);
  out.key("payload");
  out.raw(payload_json);
  out.end_object();
  return out.take();
}

std::string page_answer_message(std::uint64_t id, const invoke::Answer& answer) {
  json::Writer out;
  out.begin_object();
  out.key("kind");
  out.string("answer");
  out.key("id");
  out.unsigned_integer(id);
  out.key("ok");
  out.boolean(answer.has_value());
  out.key("value");
  // Success and error both hold JSON text, so either goes in raw; "ok" is what tells the page
  // which one it received.
  out.raw(answer ? *answer : answer.error());
  out.end_object();
  return out.take();
}

void on_page_message(lib::AppHandle& app, const BridgeTargets& targets, platform::Window& window,
                     std::string_view message) {
  auto page = read_page_message(message);
  if (!page) return;
  // Label and id are copied because the answer may come after this call has returned and the
  // window has gone. `app` is held by reference, which relies on the handle living as long as the
  // program.
  auto reply = [&app, label = window.label(), id = page->id](invoke::Answer answer) {
    answer_page(app, label, id, std::move(answer));
  };
  if (std::string_view(page->cmd).starts_with(kPluginPrefix)) {
    framework_call(app, targets, window, page->cmd, page->args, reply);
    return;
  }
  // The name is copied, not moved, because the not-found text below still needs it. The responder
  // likewise gets its own copy of `reply`, leaving this one usable.
  invoke::Invoke invoke{.name = page->cmd, .args = std::move(page->args), .responder = invoke::Responder(reply)};
  // An unset dispatcher counts as an unknown command. A dispatcher that returns false must not
  // have answered, or the page would be sent two answers for one id.
  if (!targets.dispatch || !targets.dispatch(std::move(invoke)))
    reply(std::unexpected(string_value(commands::not_found_text(page->cmd))));
}

// Events go only to the main window, while answers go to whichever window asked. This posts
// directly instead of hopping threads as answer_page does, so the caller must already be on the
// main thread.
void deliver_event_to_page(lib::AppHandle& app, std::string_view event, std::string_view payload_json) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  if (const auto window = services->windows->find(kMainWindowLabel))
    (void)window->post_to_page(page_event_message(event, payload_json));
}

}  // namespace window
