#pragma once
// The start-up task: the work at start that must not hold up the window. It stops a tunnel the
// service still runs from an uncleanly ended run, refreshes the subscription and pings when the
// settings ask for it, connects when that was asked for and is safe, tells the interface when an
// automatic connection was skipped after a crash, and closes the early-crash window 20 s later.
//
// It reaches the rest of the program through the plan's handle: the state, the service calls
// (service::ServiceCalls), the engine control (WindowServices), the notifier for the quiet mode,
// and the refresh and the pings (measurements::CatalogueRounds).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/model/command_error.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/program/setup.hpp"

namespace program {

inline constexpr std::string_view kLeftoverTunnelLine = "Служба держала туннель прошлого запуска — останавливаю";
inline constexpr std::string_view kLeftoverStopFailedLine = "Служба не остановила туннель: ";
// The early-crash window closes this long after the start-up work.
inline constexpr std::chrono::milliseconds kBootPendingDelay{20'000};

// Runs the steps once, in order; every failure inside is absorbed. Without the state in the
// handle it does nothing. The early-crash window waits on `sleeper` (the program's: a steady
// timer); never null.
boost::asio::awaitable<void> startup_task(StartupPlan plan, std::shared_ptr<const net::Sleeper> sleeper);

}  // namespace program
