#pragma once
// The udp_check command: the UDP quality check directly and, while connected, through the running
// engine's SOCKS inbound, one check at a time.
#include <cstdint>
#include <memory>

#include "desktop/measurements/udp_check.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// The program's: its clock and timers, getaddrinfo on the runtime's blocking pool, and the STUN
// server dialled as `destinations` sends it.
std::shared_ptr<measurements::UdpChecks> program_udp_checks(runtime::Runtime& rt,
                                                            std::shared_ptr<const platform::Clock> clock,
                                                            std::shared_ptr<const net::Sleeper> sleeper,
                                                            net::Destinations destinations);

// The report for the clamped seconds; "udp_check_busy" while another check runs. Not connected,
// or connected without a running engine, the tunnel line is "not_connected" and the direct line
// still runs.
runtime::Task<invoke::Answer> udp_check(state::Context ctx, std::uint32_t seconds);

}  // namespace commands
