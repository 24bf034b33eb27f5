#pragma once
// The window-visible flag: true exactly while window "main" is shown and not minimised. Every
// change is told to the interface; while hidden after the interface was ready, the browser view
// idles at low memory, and on reappearance the traffic figures and pings that went unsent are
// sent again. Also showing the window on request and the hand-over of a second start.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/lib.hpp"
#include "platform/shell/window.hpp"

namespace json {
class Writer;
}

namespace state {
struct AppState;

// The ids of the locations whose ping is in flight; empty when the lock is poisoned.
std::vector<std::string> pinging_ids(AppState& state);
// A copy of the ping results; empty when the lock is poisoned.
std::map<std::string, std::optional<std::uint32_t>> ping_results_snapshot(const AppState& state);

}  // namespace state

namespace lib {

// The label of the program's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

// Stores the flag; on a change tells the interface and the browser view, and on reappearance
// re-sends traffic (while connected) and pings (while some are in flight). Nothing before set-up.
void set_window_visible(AppHandle& app, platform::Window& window, bool visible);
// Posts to the main thread: the view is visible and at normal memory unless the window is hidden
// after the interface reported ready.
void apply_webview_visibility(AppHandle& app, platform::Window& window);

// Posts show_main_window to the main thread; a posting error is ignored. The handle lives as long
// as the program.
void show_main_window_async(AppHandle& app);
// Main thread: flag true, then unminimise, show and focus window "main" (errors ignored).
void show_main_window(AppHandle& app);

// A second start of the program: its links go to the deep-link plug-in, then the window is shown.
// Its other arguments and its working folder are ignored.
void single_instance_callback(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Emits "pinging" with the ids as a JSON array of strings.
std::expected<void, std::string> emit_pinging(AppHandle& app, std::vector<std::string> ids);
// Emits "pings" with the results as an object of id to delay or null.
// The ping table as one JSON object: location id to milliseconds, null for a failed ping.
void write_ping_table(json::Writer& out, const std::map<std::string, std::optional<std::uint32_t>>& table);

std::expected<void, std::string> emit_pings(AppHandle& app,
                                            const std::map<std::string, std::optional<std::uint32_t>>& results);

}  // namespace lib
