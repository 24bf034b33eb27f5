#pragma once
// The kill switch as service state: turned on, changed and off by requests, the tunnel permit
// placed and taken away as the engine starts and stops, and the two watchers that keep the filter
// set in place. Unless said otherwise a function is called with the kill-switch lock held and is
// given the locked state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/validate.hpp"
#include "service/state/service_state.hpp"

namespace svc_control {

inline constexpr std::chrono::milliseconds kAdapterWait{5'000};
inline constexpr std::chrono::milliseconds kAdapterStep{200};

struct TunnelAdapter {
  bool found = false;
  std::uint64_t luid = 0;  // meaningful only when found
};

// Looks the tunnel adapter up by its alias; with `wait`, again every 200 ms for up to 5 s.
// Called without the kill-switch lock.
TunnelAdapter wait_tunnel_adapter(svc_state::ServiceState& state, bool wait);

inline constexpr std::chrono::milliseconds kFiltersWatchPeriod{5'000};
inline constexpr std::chrono::milliseconds kLanVpnWatchPeriod{15'000};

using KillSwitchFailure = validate::Failure;  // code kill_switch_failed

// Turns the kill switch on, or rebuilds it with new options. Ok tells whether a tunnel permit is
// in the set. A failed build keeps the previous options and filters, and the session.
std::expected<bool, KillSwitchFailure> apply_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                                                         const svc_state::SavedKillSwitch& saved,
                                                         std::optional<std::uint64_t> tunnel_luid, bool tunnel);

// Turns the kill switch off; never fails: when the filters cannot be deleted the session is
// closed, which takes them with it.
void clear_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks);

// After an engine start: rebuilds the set with the tunnel permit when the kill switch is on.
// Takes the kill-switch lock itself and looks the adapter up without it.
std::expected<void, KillSwitchFailure> attach_tunnel_permit(svc_state::ServiceState& state,
                                                            const std::optional<std::string>& client_exe, bool wait);

// Rebuilds the set without the tunnel permit (the engine stopped).
void rebuild_kill_switch_without_tunnel(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                                        const std::optional<std::string>& client_exe);

// Takes the kill-switch lock; when the kill switch is on, rebuilds it without the tunnel permit.
void drop_tunnel_permit_if_on(svc_state::ServiceState& state, const std::optional<std::string>& client_exe);

// Virtual machines are blocked exactly when the kill switch is on and no tunnel permit stands.
void request_hyperv_block(svc_state::ServiceState& state, bool on, bool tunnel_permit);

// One cycle of each watcher: wait its period, then look. Called without any lock.
void filters_gone_watch_cycle(svc_state::ServiceState& state);
void lan_vpn_watch_cycle(svc_state::ServiceState& state);

// The watcher threads' bodies: cycles for as long as the process runs.
[[noreturn]] void filters_gone_watch(svc_state::ServiceState& state);
[[noreturn]] void lan_vpn_watch(svc_state::ServiceState& state);

// Waits through the state's sleeping seam; false when the wait was cut short.
bool service_sleep(svc_state::ServiceState& state, std::chrono::milliseconds ms);

}  // namespace svc_control
