#include "desktop/measurements/command_neighbours.hpp"

#include <utility>

#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/token.hpp"

namespace measurements {

std::shared_ptr<CommandNeighbours> program_command_neighbours(const platform::MachineOptions& machine,
                                                              net::TimedQueryEnv dns_env) {
  auto neighbours = std::make_shared<CommandNeighbours>();
  neighbours->elevated = [elevated_start = machine.elevated_start] {
    return platform::running_elevated(elevated_start);
  };
  neighbours->token_is_limited = [machine] {
    return platform::token_is_limited(platform::Registry::for_platform_root(),
                                      [&machine] { return platform::process_token_elevation(machine); });
  };
  // The picker's check of a direct server waits as long as the program's own direct checks.
  neighbours->time_dns_query = [dns_env = std::move(dns_env)](dns::DnsServer server) {
    return net::time_dns_query(net::kDirectCheckTimeout, std::move(server), dns_env);
  };
  return neighbours;
}

std::shared_ptr<CommandNeighbours> command_neighbours(const state::Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  return handle ? handle->managed<CommandNeighbours>() : nullptr;
}

}  // namespace measurements
