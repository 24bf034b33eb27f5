#pragma once
// What the window, its visibility and the deep links reach through the application handle: the
// window and dialog facilities, the neighbours they call (connect flow, disconnect, the engine's
// stop signal and exit clean-up), and the records that outlive a window (failure limiters,
// re-creation flags, the parked import link). The program's wiring registers one with the handle;
// tests build their own around recording facilities.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/guarded.hpp"
#include "platform/base/clock.hpp"
#include "platform/shell/dialogs.hpp"
#include "platform/shell/window.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control
namespace platform {
class Registry;
}

namespace lib {
class AppHandle;
}  // namespace lib

namespace window {

// The monotonic instants (ms) of the events a sliding-window limiter let through.
struct ProcessFailedLimiter {
  guarded::Guarded<std::vector<std::int64_t>> instants;
};

// What the window asks of the program around it: the runtime its tasks run on, the user-side
// disconnect, and the steps of an ending session.
class WindowNeighbours {
 public:
  virtual ~WindowNeighbours() = default;
  // Starts a task on the asynchronous runtime without waiting for it.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
  // The user-side disconnect with its notice.
  virtual boost::asio::awaitable<void> disconnect_with_notice() = 0;
  // The engine's stop signal.
  virtual void signal_stop() = 0;
  // The system-proxy reclaim (engine::reclaim_system_proxy).
  virtual void reclaim_system_proxy(const std::filesystem::path& run_dir, bool force) = 0;
  // The session-end clean-up; blocks, at most about 3 s.
  virtual void run_session_end_cleanup() = 0;
};

struct WindowServices {
  explicit WindowServices(std::shared_ptr<WindowNeighbours> neighbours) : neighbours(std::move(neighbours)) {}

  std::shared_ptr<platform::WindowHost> windows;
  std::shared_ptr<platform::Dialogs> dialogs;
  // Where AppsUseLightTheme is read; none reads as dark.
  std::shared_ptr<const platform::Registry> registry;
  std::shared_ptr<const platform::Clock> clock;
  // The running program's file, whose icon the window takes; none keeps the toolkit's icon.
  std::optional<std::filesystem::path> icon_file;
  // The program's own icon in several sizes; when there are any, the window takes these instead
  // of the file's.
  std::vector<platform::TrayPicture> icon_pictures;

  // The connect flow; none before the wiring put it in place.
  std::shared_ptr<engine_control::Control> engine;
  const std::shared_ptr<WindowNeighbours> neighbours;  // never null

  // Process-wide, surviving window re-creation.
  ProcessFailedLimiter render_failure_limiter;
  ProcessFailedLimiter browser_failure_limiter;
  std::atomic<bool> recreate_requested{false};
  std::atomic<bool> recreate_in_progress{false};
  std::atomic<bool> recreate_keep_hidden{false};
  // The import link waiting for the interface; a newer one replaces it.
  guarded::Guarded<std::optional<std::string>> pending_import;
};

// The services registered with the handle; none before set-up.
std::shared_ptr<WindowServices> window_services(const lib::AppHandle& app);

}  // namespace window
