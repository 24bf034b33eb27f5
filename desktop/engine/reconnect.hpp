#pragma once
// Restarts the running connection with fresh settings: the live DNS switch, the network
// watchdog and the TCP repair all come here.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/connect_run.hpp"
#include "desktop/model/command_error.hpp"

namespace state {
struct AppState;
}

namespace engine {

// How the restart is marked: a recovering restart begins the count afresh (attempt 1) and shows
// as a connection being restored.
struct ReconnectMarks {
  bool recovering = false;
};

// True when the connection was restarted, false when no engine session runs, or the connect
// run's error. The copied request is guarded by the generation it was copied at, so a connect or
// disconnect in between wins.
boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect_current(
    std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env, ReconnectMarks marks = {});

}  // namespace engine
