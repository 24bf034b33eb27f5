#pragma once
// diagnose_speed: one speed diagnosis at a time, over the measurements' world that the program
// registers with the application handle (tests register their own), answered with its
// measurements, verdict and duration, and one log line.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/core_exit.hpp"
#include "desktop/measurements/speedtest.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/net/destinations.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace speed_diagnosis {

// Where a run measures, and how it reaches the running engine.
class SpeedSources {
 public:
  virtual ~SpeedSources() = default;
  virtual measurements::SpeedEnv env() = 0;
  // None when no engine runs.
  virtual boost::asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() = 0;
};

struct ProgramSpeedParts {
  runtime::Runtime* runtime = nullptr;  // lives as long as the program
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<const net::Sleeper> sleeper;
  // Where the probes dial and the names and authority of their HTTP requests; tests keep both on
  // loopback.
  net::Destinations destinations;
  net::ClientEnv http;
  // Where names are looked up: the system's resolver, or the test's.
  std::shared_ptr<const net::SystemResolver> resolver;
};

// The program's: the system's ICMP, resolver and gateway, timed DNS queries, the engine's inbound,
// PowerShell's auto-tuning answer and curl's downloads, over the state of `handles`.
std::shared_ptr<SpeedSources> program_speed_sources(ProgramSpeedParts parts, const lib::AppHandleCell& handles);

}  // namespace speed_diagnosis

namespace commands {

// "speed_diag_busy" while another run goes; else the diagnosis.
runtime::Task<invoke::Answer> diagnose_speed(state::Context ctx);

}  // namespace commands
