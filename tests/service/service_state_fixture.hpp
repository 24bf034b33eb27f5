#pragma once
// A service state for tests with the facilities the service program's record starts from (the
// system clock, the in-process filter engine on "/", the real files, jobs and launcher, event
// tracing under the platform root); a test puts its own over those it drives, and its waits.
#include <memory>

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/system/event_trace.hpp"
#include "platform/system/firewall.hpp"
#include "platform/system/job.hpp"
#include "platform/system/sealer.hpp"
#include "platform/system/spawn.hpp"
#include "service/base/sleeper.hpp"
#include "service/state/service_state.hpp"

namespace test_support {

inline void give_program_facilities(svc_state::ServiceState& state) {
  state.clock = std::make_shared<platform::SystemClock>();
  state.firewall = std::make_shared<platform::InProcessFirewall>("/");
  state.files = std::make_shared<platform::PosixFileOps>();
  state.jobs = std::make_shared<platform::JobHost>();
  state.tools = std::make_shared<platform::Launcher>();
  state.tracing = std::make_shared<platform::EventTraceStandIn>(platform::platform_root());
}

}  // namespace test_support
