/*
 * Clears a detached tunnel adapter out of the way before an engine start. It looks the adapter up
 * by its instance id, first as present until it is gone or the wait ends, then as phantom, and
 * uninstalls what the second lookup finds.
 */
#include "service/control/wintun.hpp"

#include <fmt/format.h>

#include "platform/system/devices.hpp"
#include "service/control/kill_switch.hpp"
#include "service/state/log_ring.hpp"

namespace svc_control {

std::string tunnel_instance_id() { return platform::wintun_instance_id(kTunnelAlias); }

void remove_phantom_adapter(svc_state::ServiceState& state) {
  if (!state.devices) return;
  platform::DeviceManager& devices = *state.devices;
  const std::string id = tunnel_instance_id();
  const std::int64_t deadline = state.clock->monotonic_ms() + kPresentWait.count();
  platform::DevInst node;
  for (;;) {
    if (devices.locate(id, platform::LocateMode::normal, node) != platform::kCrSuccess) break;
    // A service_sleep that returns false ends the wait early, with the same outcome as the
    // deadline.
    if (state.clock->monotonic_ms() >= deadline || !service_sleep(state, kPresentStep)) {
      svc_state::log_line(state, "tunnel adapter is still present before start, left as is");
      return;
    }
  }
  // No phantom either: there is nothing to remove and nothing is logged.
  if (devices.locate(id, platform::LocateMode::phantom, node) != platform::kCrSuccess) return;
  if (const std::uint32_t code = devices.uninstall(node); code != platform::kCrSuccess) {
    svc_state::log_line(state,
                        fmt::format("leftover (phantom) Wintun adapter could not be removed: CONFIGRET {}", code));
    return;
  }
  svc_state::log_line(state, "removed a leftover (phantom) Wintun adapter from a previous connection");
}

}  // namespace svc_control
