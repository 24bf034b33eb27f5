#pragma once
// The window put into the framework: the services registered with the application, the window
// facility's events, page messages and file requests routed to their handlers, the application's
// events sent to the page, the run loop's exit filter, and set-up's window and deep-link hooks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/invoke.hpp"
#include "desktop/program/app.hpp"
#include "desktop/window/window_services.hpp"

namespace platform {
class Shell;
class Tray;
}  // namespace platform

namespace program {

class SetupDeepLinks;
class SetupSurfaces;

struct WindowWiring {
  // The command dispatcher; false when it has no such command.
  std::function<bool(invoke::Invoke)> dispatch;
  platform::Shell* shell = nullptr;  // the opener
  // The files of the program's scheme; the program's are the embedded interface.
  std::function<std::optional<platform::PageResource>(std::string_view path)> serve;
};

// Registers `services` with `app`, and the window as the code below it reaches it, and connects
// the window facility (when there is one). When the last window is gone the framework asks to
// exit without a code, unless a re-creation runs.
void attach_window(App& app, std::shared_ptr<window::WindowServices> services, WindowWiring wiring);

// Set-up's window and tray, the program's: the tray `tray` answers when set-up builds it (the toolkit
// is loaded after the wiring), none without one.
std::shared_ptr<SetupSurfaces> program_setup_surfaces(std::function<std::shared_ptr<platform::Tray>()> tray);
// Set-up's deep links, the program's; the start links come from `args`.
std::shared_ptr<SetupDeepLinks> program_setup_deep_links(std::vector<std::string> args);

}  // namespace program
