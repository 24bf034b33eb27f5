/*
 * Answers questions about the machine for commands: elevation, DNS query times and the engine
 * process's figures. The probes work from the options, query environment and job given at
 * construction, while the two free functions fetch shared objects that the context manages.
 */
#include "desktop/measurements/command_neighbours.hpp"

#include <utility>

#include "desktop/state/app_state.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/token.hpp"

namespace measurements {

ProgramMachineProbes::ProgramMachineProbes(platform::MachineOptions machine, net::TimedQueryEnv dns_env,
                                           std::shared_ptr<StatsJob> job, const lib::AppHandleCell& handles)
    : machine_(std::move(machine)), dns_env_(std::move(dns_env)), job_(std::move(job)), handles_(handles) {}

bool ProgramMachineProbes::elevated() { return platform::running_elevated(machine_.elevated_start); }

bool ProgramMachineProbes::token_is_limited() {
  // The elevation query is handed over as a callable, so it runs only if token_is_limited calls
  // it.
  return platform::token_is_limited(platform::Registry::for_platform_root(),
                                    [this] { return platform::process_token_elevation(machine_); });
}

// The picker's check of a direct server waits as long as the program's own direct checks.
boost::asio::awaitable<net::TimedQuery> ProgramMachineProbes::time_dns_query(dns::DnsServer server) {
  return net::time_dns_query(net::kDirectCheckTimeout, std::move(server), dns_env_);
}

StatsSample ProgramMachineProbes::engine_process_stats() {
  // Without a handle the state is null and is still passed on, so the sampling also runs before an
  // application exists. job_ must not be null.
  const auto handle = handles_.get();
  const auto app = handle ? state::try_app_state(*handle) : nullptr;
  return measurements::engine_process_stats(app.get(), *job_);
}

std::shared_ptr<MachineProbes> machine_probes(const state::Context& ctx) { return ctx.managed<MachineProbes>(); }

std::shared_ptr<CatalogueRounds> catalogue_rounds(const state::Context& ctx) { return ctx.managed<CatalogueRounds>(); }

}  // namespace measurements
