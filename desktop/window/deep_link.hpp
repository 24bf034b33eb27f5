#pragma once
// What each q58vpn link does: connect, disconnect after the user agrees, toggle, and the import
// of a subscription link, parked for the interface and announced to it. Links arrive as
// arguments of the first start, from a second start through the single-instance hand-over, or
// from the system while the program runs; the deep-link plug-in turns the last two into its
// new-URL event.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/state/lib.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control

namespace window {

// The scheme the program registers.
inline constexpr std::string_view kDeepLinkScheme = "q58vpn";
inline constexpr std::string_view kImportRefusedLine =
    "Ссылка импорта отклонена: хост подписки не разрешён этой сборкой";

// The deep-link plug-in: the arguments that are links of the program's scheme, in order, with
// invalid UTF-8 replaced.
std::vector<std::string> deep_link_urls_in_args(std::span<const std::string> args);
// The plug-in's side of a second start: when the arguments hold links, raises the new-URL event
// with them as a JSON array of strings.
void deep_link_plugin_receive_args(lib::AppHandle& app, std::span<const std::string> args);
// The argument of a second start that asks the running instance to quit, as the tray's Quit does.
inline constexpr std::string_view kQuitArg = "--quit";
// A second start of the program: its links go to the deep-link plug-in, then the window is shown;
// one with kQuitArg asks for the exit instead. Its other arguments and its working folder are
// ignored.
void single_instance_callback(lib::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The new-URL event's listener: a JSON array of URL strings, handled in order; a payload that
// does not read whole (one element not a URL among them) is dropped.
void on_deep_link_urls(lib::AppHandle& app, std::string_view payload_json);
// Performs one link; never fails towards the caller. The handle lives as long as the program
// (closures and tasks started here keep its address).
void handle_deep_link(lib::AppHandle& app, const std::string& link);
// While the connection is active, asks the user and disconnects on consent.
void confirm_disconnect_dialog(lib::AppHandle& app);
// The connect flow with its flag clear; its result is dropped.
boost::asio::awaitable<void> deep_link_connect_task(std::shared_ptr<engine_control::Control> engine);

// The parked import link, emptied; none when there is none (or its lock is poisoned).
std::optional<std::string> take_pending_import(lib::AppHandle& app);

}  // namespace window
