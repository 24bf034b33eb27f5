/*
 * Runs one UDP quality check at a time and answers with its report as JSON. The checks object,
 * built once with its clock, timers and resolver, also carries the busy flag that concurrent calls
 * share. A call claims the flag, looks up the engine's proxy if the connection is up, runs the
 * check and gives the flag back when its coroutine ends.
 */
#include "desktop/commands/udp_check_command.hpp"

#include <optional>
#include <utility>

#include "desktop/commands/command_answer.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/status_events.hpp"

namespace commands {

std::shared_ptr<measurements::UdpChecks> program_udp_checks(runtime::Runtime& rt,
                                                            std::shared_ptr<const platform::Clock> clock,
                                                            std::shared_ptr<const net::Sleeper> sleeper,
                                                            net::Destinations destinations) {
  // The closure shares ownership of the sleeper, and its copies serve both the check and the
  // resolver. The runtime is kept as a plain pointer, so it must outlive the checks.
  runtime::Sleep sleep = [sleeper = std::move(sleeper)](std::chrono::milliseconds delay) {
    return sleeper->sleep(delay);
  };
  auto checks = std::make_shared<measurements::UdpChecks>();
  checks->env = measurements::UdpCheckEnv{
      .clock = std::move(clock),
      .sleep = sleep,
      .resolve = measurements::destination_resolver(
          {.rt = &rt, .resolver = net::getaddrinfo_resolver(), .sleep = sleep}, std::move(destinations)),
  };
  return checks;
}

namespace {

// Clears the flag however the check ends, a dropped task included.
struct BusyRelease {
  // Shared ownership keeps the flag in existence until the destructor has cleared it.
  std::shared_ptr<measurements::UdpChecks> checks;
  ~BusyRelease() { checks->busy.store(false); }
};

}  // namespace

runtime::Task<invoke::Answer> udp_check(state::Context ctx, std::uint32_t seconds) {
  auto checks = ctx.managed<measurements::UdpChecks>();
  if (!checks || !ctx.state) co_return error_answer(command_error::Code::internal, "not available");
  // The exchange tests and sets in one step: of two calls arriving together, one reads false and
  // goes on, the other reads true and is refused.
  if (checks->busy.exchange(true)) co_return error_answer(command_error::Code::udp_check_busy, "");
  // Made only after the flag was won; placed earlier, a refused call would clear the flag of the
  // check still running.
  const BusyRelease release{checks};
  std::optional<net::LocalProxy> proxy;
  if (state::status_snapshot(*ctx.state).status == connection_status::ConnectionState::connected) {
    auto accessing = engine::proxy_access(*ctx.state);
    if (const auto access = co_await std::move(accessing))
      proxy = net::LocalProxy{.auth = access->auth, .socks_port = access->socksPort};
  }
  auto checking = measurements::run_udp_check(seconds, std::move(proxy), checks->env);
  const udpcheck::UdpCheckReport report = co_await std::move(checking);
  co_return udpcheck::udp_report_json(report);
}

}  // namespace commands
