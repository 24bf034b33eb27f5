#pragma once
// What the diagnostics need to run a system tool of their own (PowerShell, netsh.exe,
// ipconfig.exe, the service executable): the machine it lives on, the launcher, the clock its
// deadlines run on and the waits between looks at it, and the blocking pool the run occupies.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/spawn.hpp"
#include "platform/system/tool_output.hpp"

namespace system_tools {

struct SystemTools {
  boost::asio::any_io_executor blocking;         // where a run blocks; never empty
  std::shared_ptr<platform::Launcher> launcher;  // never null
  std::shared_ptr<const platform::Clock> clock;  // the deadlines; never null
  platform::ToolSleep sleep;                     // the waits between looks at a running tool
  platform::MachineOptions machine;              // where the system directory lies
};

// The program's: real sleeps and a launcher of its own.
SystemTools program_system_tools(platform::MachineOptions machine, std::shared_ptr<const platform::Clock> clock,
                                 boost::asio::any_io_executor blocking);

}  // namespace system_tools
