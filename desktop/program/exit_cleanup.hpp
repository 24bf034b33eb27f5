#pragma once
// What the program does on its way out so the machine keeps its network: an orderly disconnect
// with a time limit, and when that hangs a fallback that needs no engine state (gives the system
// proxy back, stops the service's tunnel, lifts the kill switch unless the strict one is
// configured). The run-loop exit, the end of the user's session and the restart command run them.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/state/lib.hpp"

namespace runtime {
class Runtime;
}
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

// The orderly disconnect within `disconnect_limit`, else the fallback within `cleanup_limit`
// (dropped silently when that passes too). `log_fallback` writes the line that says the
// disconnect did not make it.
boost::asio::awaitable<void> stop_or_clean_up(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir,
                                              bool log_fallback);

// Nothing may connect any more: the exiting flag, a new connect generation and disconnect count,
// the stop signal.
void mark_exiting(state::AppState& state);

}  // namespace engine

namespace lib {

// The orderly disconnect within 6 s, else (logged) the fallback within 5 s.
boost::asio::awaitable<void> exit_with_fallback(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);

// Runs exit_with_fallback on the runtime and blocks the calling thread (never one of the
// runtime's) until it is done.
void run_exit_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);

// The run loop has ended: with the application state registered, deletes the boot-pending
// marker, marks the program as exiting, blocks on the exit clean-up and writes the log's buffered
// lines; without it, nothing.
// (The exit requests themselves are decided by the window's exit filter, lib::exit_allowed.)
void on_run_loop_exit(AppHandle& app, runtime::Runtime& rt);

}  // namespace lib

namespace sysevents {

// The fallback within 3 s; nothing else.
boost::asio::awaitable<void> session_end_cleanup(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);
// The same, blocking the calling thread (never one of the runtime's) until it is done; then writes
// the log's buffered lines.
void run_session_end_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state,
                             std::filesystem::path run_dir);

}  // namespace sysevents
