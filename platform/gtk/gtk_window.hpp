#pragma once
// The window facility on GTK 3 with WebKitGTK: one GtkWindow holding one WebKitWebView per window,
// all of it on GTK's main thread.
//
// The page is served from the program's own scheme (platform::kAppScheme, origin
// platform::kAppOrigin) through Handlers::serve, every answer carrying the content-security
// policy. The view never leaves that origin: main-frame navigations elsewhere, new windows, and
// subframes other than our own origin, about:blank and about:srcdoc are refused. The page's
// clipboard reads, which WebKitGTK asks the program for, are granted while the view shows a page of
// that origin, and refused otherwise.
//
// Bridge. A script of ours runs at document start in the top frame only and defines
// `window.q58` (neither writable nor configurable):
//   q58.invoke(cmd, args = {}) -> Promise      q58.listen(event, handler) -> function that unlistens
// Page to host: the bridge posts to the script-message handler "q58" the text of
//   {"token":T,"kind":"invoke","id":N,"cmd":C,"args":A}
// where T is the window's random 128-bit token (32 hex digits), held only in the bridge's closure,
// and N a random integer below 2^53, so an answer that arrives after a reload (or for an earlier
// window of the same label) settles nothing on the new page.
// The host drops, silently, anything that is not a JSON object carrying T (compared in constant
// time) or that arrives while the view's page is not of our origin; otherwise it removes "token"
// and hands the rest, as JSON text, to Handlers::on_page_message. Subframes never see T, so their
// messages are dropped.
// Host to page: Window::post_to_page(json) evaluates `__q58_deliver(json)` in the top frame:
//   {"kind":"answer","id":N,"ok":true|false,"value":V}  resolves (ok) or rejects (with V) invoke N;
//   {"kind":"event","event":E,"payload":P}             calls every listener of E with P (one
//                                                       listener throwing does not stop the rest).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/window.hpp"

namespace platform::gtk {

// What the GTK window adds to a window: the values WebKitGTK has no use for, kept for tests and
// logs, and test hooks.
class GtkHostedWindow : public platform::Window {
 public:
  virtual const std::string& browser_args() const = 0;
  // The last values set; a new window starts visible at the normal level.
  virtual bool webview_visible() const = 0;
  virtual MemoryLevel memory_level() const = 0;

  // Test hooks.
  // Runs the process-failure handler with `kind`, as the view's own failures do.
  virtual void raise_process_failure(ProcessFailureKind kind) = 0;
  // Ends the view's web process, as a crash would (the view reports RenderExited).
  virtual void terminate_web_process() = 0;
  // As if the user closed the window from its title bar.
  virtual void send_delete_event() = 0;
  // As if the user clicked the page with the first button at (x, y), in the view's pixels: the
  // page takes it as the user's own gesture, which a click made by script is not.
  virtual void send_click(double x, double y) = 0;
  // Saves the visible part of the page as a PNG; `done` runs on the main thread.
  virtual void save_snapshot(std::filesystem::path png, std::function<void(std::expected<void, ShellError>)> done) = 0;
};

class GtkWindowHost : public platform::WindowHost {
 public:
  // Hands a window message (the session end) to every window's message hook. Main thread.
  virtual void deliver_message(std::uint32_t message, std::uintptr_t flag) = 0;
  // The GTK window of that label, as build() made it; none when there is none.
  virtual std::shared_ptr<GtkHostedWindow> find_gtk(std::string_view label) const = 0;
};

// Needs gtk_available() and runs on GTK's main thread; none without a display. `data_dir` holds
// the views' storage (local storage, caches); empty keeps it in memory only.
std::shared_ptr<GtkWindowHost> make_gtk_window_host(const std::filesystem::path& data_dir = {});

}  // namespace platform::gtk
