#pragma once
// Ending a connection: the stop signal, the tear-down of one engine session, the stop of one
// engine process, the kill-switch state the service is left in while nothing is connected, and
// the whole disconnect that the command, the tray and the exit paths go through.
//
// Lock order: engine lock, then the service session slot, then the status lock (never held
// across a wait).
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/core_process.hpp"
#include "desktop/model/engine_control.hpp"

namespace state {
struct AppState;
}

namespace engine {

struct EngineSession;

using StopSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// How long a stopped engine's exit watcher is waited for.
inline constexpr std::chrono::milliseconds kCoreStopWait{5000};

// The sleep the disconnect's waits take: the one the service pipe's openings use, so tests drive
// both with one clock (the program's is a steady timer).
StopSleep lifecycle_sleep(const state::AppState& state);

// Raises the stop signal and wakes every watcher; nothing when its lock is poisoned.
void signal_stop(state::AppState& state);

// Asks the exit watcher to end the engine and waits for it to finish, at most 5 s of `sleep`;
// after that the watcher is left to finish on its own.
boost::asio::awaitable<void> stop_core_process(CoreProcess process, StopSleep sleep);

// Tears one engine session down: forgets the service tunnel and the local endpoint, gives the
// system proxy back while it is still this session's, stops the service's tunnel, then the TUN
// front and the engine. Every failure is logged (source "app"); nothing is returned.
boost::asio::awaitable<void> restore_after_stop(std::shared_ptr<EngineSession> session, state::AppState& state);

// Brings the service's kill switch to what is wanted while nothing is connected: kept (strict,
// no tunnel, only the direct DNS server allowed) when both killSwitch and strictKillSwitch are
// on, else lifted. Failures are logged or ignored.
boost::asio::awaitable<void> apply_strict_kill_switch(state::AppState& state);

// The whole disconnect: cancels a connect run in progress, waits for the engine lock, tears the
// running session down (if any), applies the idle kill-switch rule and publishes "disconnected".
// Never fails; every failure inside is logged.
boost::asio::awaitable<void> stop_connection(state::AppState& state);

}  // namespace engine
