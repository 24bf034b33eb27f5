/*
 * Bundles a real launcher and a thread-blocking sleep with the caller's machine, clock and
 * executor; since the sleep holds its thread, tools should run on the blocking executor.
 */
#include "desktop/measurements/system_tools.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace system_tools {

SystemTools program_system_tools(platform::MachineOptions machine, std::shared_ptr<const platform::Clock> clock,
                                 boost::asio::any_io_executor blocking) {
  return {.blocking = std::move(blocking),
          .launcher = std::make_shared<platform::Launcher>(),
          .clock = std::move(clock),
          .sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); },
          .machine = std::move(machine)};
}

}  // namespace system_tools
