#pragma once
// What the window, its visibility and the deep links reach through the application handle: the
// window and dialog facilities, the neighbours they call (connect flow, disconnect, the engine's
// stop signal and exit clean-up), and the few process-wide records they keep (failure limiters,
// re-creation flags, the parked import link). Set-up registers one with the handle; tests build
// their own around recording facilities.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/guarded.hpp"
#include "desktop/engine/proxy_reclaim.hpp"
#include "platform/base/clock.hpp"
#include "platform/shell/dialogs.hpp"
#include "platform/shell/window.hpp"

namespace engine {
class Control;
}
namespace platform {
class Registry;
}

namespace lib {

class AppHandle;

// The monotonic instants (ms) of the events a sliding-window limiter let through.
struct ProcessFailedLimiter {
  guarded::Guarded<std::vector<std::int64_t>> instants;
};

struct WindowServices {
  std::shared_ptr<platform::WindowHost> windows;
  std::shared_ptr<platform::Dialogs> dialogs;
  // Where AppsUseLightTheme is read; none reads as dark.
  std::shared_ptr<const platform::Registry> registry;
  std::shared_ptr<const platform::Clock> clock;
  // Starts a task on the asynchronous runtime without waiting for it.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  // The running program's file, whose icon the window takes; none keeps the toolkit's icon.
  std::optional<std::filesystem::path> icon_file;

  // Neighbours: the connect flow; the user-side disconnect with its notice; the engine's stop
  // signal; the system-proxy reclaim; the session-end clean-up (blocks, at most about 3 s).
  std::shared_ptr<engine::Control> engine;
  std::function<boost::asio::awaitable<void>()> disconnect_with_notice;
  std::function<void()> signal_stop;
  engine::ReclaimSystemProxy reclaim;
  std::function<void()> run_session_end_cleanup;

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
std::shared_ptr<WindowServices> window_services(const AppHandle& app);

}  // namespace lib
