#pragma once
// The Wintun adapter a previous sing-box left behind. sing-box makes its adapter under the same
// instance id every time; a phantom one (installed but detached, after a crash) can keep the new
// adapter from being made, so it is removed before a start. A present one belongs to something
// still running and is left alone.
#include <chrono>
#include <string>
#include <string_view>

#include "service/state/service_state.hpp"

namespace svc_control {

inline constexpr std::string_view kTunnelAlias = "Q58";
inline constexpr std::chrono::milliseconds kPresentWait{2'000};
inline constexpr std::chrono::milliseconds kPresentStep{100};

// "SWD\Wintun\{...}" for the tunnel alias.
std::string tunnel_instance_id();

// Waits up to 2 s for a present adapter to go, then uninstalls a phantom one; logs what it did.
// Never fails. Called with the engine lock held, after the previous engine stopped.
void remove_phantom_adapter(svc_state::ServiceState& state);

}  // namespace svc_control
