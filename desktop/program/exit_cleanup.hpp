#pragma once
// What the program does on its way out so the machine keeps its network: at the run loop's end
// and at the end of the user's session it runs the engine's exit fallback
// (desktop/engine/exit_fallback.hpp) within its limits.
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

namespace program {

// The orderly disconnect within 6 s, else (logged) the fallback within 5 s.
boost::asio::awaitable<void> exit_with_fallback(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);

// Runs exit_with_fallback on the runtime and blocks the calling thread (never one of the
// runtime's) until it is done.
void run_exit_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);

// The run loop has ended: with the application state registered, deletes the boot-pending
// marker, marks the program as exiting, blocks on the exit clean-up and writes the log's buffered
// lines; without it, nothing.
// (The exit requests themselves are decided by the window's exit filter, lib::exit_allowed.)
void on_run_loop_exit(lib::AppHandle& app, runtime::Runtime& rt);

}  // namespace program

namespace program {

// The fallback within 3 s; nothing else.
boost::asio::awaitable<void> session_end_cleanup(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir);
// The same, blocking the calling thread (never one of the runtime's) until it is done; then writes
// the log's buffered lines.
void run_session_end_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state,
                             std::filesystem::path run_dir);

}  // namespace program
