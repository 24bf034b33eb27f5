#pragma once
// The desktop program put together: the services it keeps for its whole run, and entry's hooks
// with set-up, the window and the single-instance plug-in wired to them. main only builds these
// and calls lib::app_run.
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/program/entry.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/start_time.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/window/window_services.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/sealer.hpp"

namespace platform {
class Clipboard;
class Dialogs;
class InstanceServer;
class Notifier;
class Registry;
class Tray;
namespace gtk {
class GtkWindowHost;
}
}  // namespace platform

namespace program {

// Lives until the process ends: set-up's tasks and the framework use it to the last.
struct Program {
  // The framework's application, made by entry's build and gone last: set-up keeps it in the
  // process's cell by address only, and the runtime's tasks, the second-start listener and the
  // window's answers reach it until the members below have ended their threads.
  std::shared_ptr<App> app;
  // What the command line says of the machine: where C:\ lies, whether the elevated start marked
  // this process, its token. Never taken from the environment.
  platform::MachineOptions machine;
  std::shared_ptr<platform::FileOps> files = std::make_shared<platform::PosixFileOps>();
  // The program's clock, the servers' offset from it that every response's date teaches, and the
  // network's waits: one of each for the whole run.
  std::shared_ptr<const platform::Clock> clock = std::make_shared<platform::SystemClock>();
  std::shared_ptr<net::ClockOffsets> clock_offsets = std::make_shared<net::ClockOffsets>(clock);
  std::shared_ptr<const net::Sleeper> sleeper = std::make_shared<net::TimerSleeper>();
  // What the rules checks and the connect flow know of the engines' geodata: one cache for the run.
  std::shared_ptr<const state::GeodataSource> geodata =
      std::make_shared<state::FileGeodata>(std::make_shared<storage::GeodataCheck>(files));
  platform::UserSealer sealer = platform::UserSealer::for_current_user();
  storage::Store store;
  runtime::Runtime runtime;
  // The system events' sending end, set by set-up. Closed when the program ends, while the
  // runtime the watchdog's wait resumes on still runs; the system's watchers share it.
  std::shared_ptr<sysevents::SenderCell> system_events = std::make_shared<sysevents::SenderCell>();
  std::shared_ptr<platform::Registry> registry;
  // The toolkit, loaded by load_toolkit once this start is known to open a window; without a
  // display the program runs without a window, main loop, tray, dialogs or desktop clipboard.
  std::shared_ptr<platform::MainLoop> main_loop;
  std::shared_ptr<platform::gtk::GtkWindowHost> windows;
  std::shared_ptr<platform::Tray> tray;
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Desktop notices; the log-only stand-in when the toolkit cannot be loaded.
  std::shared_ptr<platform::Notifier> notifier;
  // Built by program_hooks around the program's neighbours.
  std::shared_ptr<window::WindowServices> window;
  // The running instance's listener for second starts.
  std::unique_ptr<platform::InstanceServer> instance;
  // Noted by entry, kept by set-up's state.
  runtime::StartTime start_time;
  // The state set-up builds once.
  StateCell state_cell;

  explicit Program(platform::MachineOptions machine);
  ~Program();

  // Opens the toolkit module beside the program and keeps what it makes; answers the main loop
  // (none without a display). Only a start that goes on to its window calls it. A module that
  // does not load is an error (its path and the loader's text) when the session names a display,
  // and one line on standard error before a start without a window otherwise.
  std::expected<std::shared_ptr<platform::MainLoop>, std::string> load_toolkit();
};

// default_entry_hooks with the set-up hook running lib::app_setup over the program's services.
EntryHooks program_hooks(Program& program, platform::Shell& shell, std::span<const std::string> args);

}  // namespace program
