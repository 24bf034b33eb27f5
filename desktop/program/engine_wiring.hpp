#pragma once
// The program's engine control and the connect run's world behind it, put together in one place:
// the program builds them at start, and the test bridge builds the same for its own runtime and
// handle cell, so both connect through the same code.
#include <memory>

#include "desktop/engine/cert_capture.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/http.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/lib.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"

namespace storage {
class Store;
}

namespace program {

struct EngineWiringParts {
  runtime::Runtime* runtime = nullptr;
  storage::Store* store = nullptr;
  // The cell the state, the toasts and the service calls are looked up in.
  const lib::AppHandleCell* handles = nullptr;
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<net::ClockOffsets> clock_offsets;
  // Where the program's own connections dial (the DNS checks, the certificate capture, the probe's
  // client, the race around the tunnel): as they are, unless a test steers them to loopback.
  net::DnsEnv net;
  // Where the leak check finds the system directory's curl.exe.
  platform::MachineOptions machine;
  // What the connect flow knows of the engines' geodata: the commands' own source.
  std::shared_ptr<const state::GeodataSource> geodata;
};

struct EngineWiring {
  // The connect run's world: the engine start, pins, kill switch, retries, notices and each
  // established connection's supervisor.
  std::shared_ptr<const engine::RunEnv> run;
  // The one engine control the commands, the tray and the window go through.
  std::shared_ptr<engine_control::Control> control;
  engine::CaptureFn capture;
};

EngineWiring wire_engine(const EngineWiringParts& parts);

}  // namespace program
