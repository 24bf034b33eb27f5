#pragma once
// Stopping the engine on the program's way out so the machine keeps its network: an orderly
// disconnect with a time limit, and when that hangs a fallback that needs no engine state (gives
// the system proxy back, stops the service's tunnel, lifts the kill switch unless the strict one
// is configured). The run-loop exit, the end of the user's session and the restart command use it.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace state {
struct AppState;
}

namespace engine {

inline constexpr std::chrono::milliseconds kExitDisconnectLimit{6000};
inline constexpr std::chrono::milliseconds kExitCleanupLimit{5000};
inline constexpr std::chrono::milliseconds kSessionEndCleanupLimit{3000};

// The fallback: a forced reclaim of the system proxy from `run_dir`, then, when the service runs,
// a session of its own (no adoption) that stops the tunnel and lifts the kill switch unless
// killSwitch and strictKillSwitch are both on. Takes no engine lock; every failure is logged.
boost::asio::awaitable<void> exit_cleanup(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);

// The orderly disconnect within kExitDisconnectLimit, else the fallback within kExitCleanupLimit
// (dropped silently when that passes too). `log_fallback` writes the line that says the
// disconnect did not make it.
boost::asio::awaitable<void> stop_or_clean_up(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir,
                                              bool log_fallback);

// Nothing may connect any more: the exiting flag, a new connect generation and disconnect count,
// the stop signal.
void mark_exiting(state::AppState& state);

}  // namespace engine
