#pragma once
// The interface's side of the window: messages of the page's bridge become invokes of the command
// dispatcher or framework calls, and their answers and the program's events go back to the page.
//
// Page → program: {"kind":"invoke","id":N,"cmd":C,"args":A}. A command name beginning "plugin:"
// is a framework call the interface makes for itself:
//   plugin:window|minimize, plugin:window|toggle_maximize, plugin:window|close,
//   plugin:window|start_dragging (the page's title bar, pressed)
//   plugin:opener|open_url {"url":U}        only URLs the opener's scope allows, scheme lower-cased,
//                                           blanks, quotes and control characters percent-encoded
//   plugin:dialog|open {"multiple":B,"filters":[{"name":…,"extensions":[…]}]}
//                                           the chosen paths, or null when cancelled
// Program → page: {"kind":"answer","id":N,"ok":true|false,"value":V} for each invoke, and
// {"kind":"event","event":E,"payload":P} for each event delivered to the interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/invoke.hpp"
#include "desktop/state/lib.hpp"
#include "platform/shell/dialogs.hpp"
#include "platform/shell/window.hpp"

namespace platform {
class Shell;
}

namespace window {

// True when the opener may open `url`: the opener's scope (app_config::kOpenerScope), scheme case
// ignored.
bool opener_allows(std::string_view url);
// `url` with its scheme (the text before the first ':') lower-cased, as the opener is handed it.
std::string lower_scheme(std::string_view url);

// An invoke as the page posted it: id, command name, and arguments (an object; {} when absent
// or null).
struct PageInvoke {
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args;
};
// None for anything else: not JSON, not an invoke, no id, no command, arguments of another type.
std::optional<PageInvoke> read_page_message(std::string_view message);
// The options of plugin:dialog|open; none when they are malformed.
std::optional<platform::FileDialog> read_file_dialog(const json::Value& args);
// A URL as the opener hands it to the shell: blanks, control characters and double quotes
// percent-encoded.
std::string escape_for_opener(std::string_view url);

// The program's answer to one page message: invokes go to `dispatch` (false: no such command),
// framework calls are served here; the answer reaches window `label` on the main thread.
// Malformed messages are dropped.
struct BridgeTargets {
  std::function<bool(invoke::Invoke)> dispatch;
  platform::Shell* shell = nullptr;  // the opener
};
void on_page_message(lib::AppHandle& app, const BridgeTargets& targets, platform::Window& window,
                     std::string_view message);

// The event message for the page.
std::string page_event_message(std::string_view event, std::string_view payload_json);
// The answer message for the page.
std::string page_answer_message(std::uint64_t id, const invoke::Answer& answer);

// Delivers an event to window "main"'s page, when it exists (main thread).
void deliver_event_to_page(lib::AppHandle& app, std::string_view event, std::string_view payload_json);

}  // namespace window
