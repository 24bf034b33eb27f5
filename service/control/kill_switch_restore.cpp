/*
 * Brings a saved kill switch back at service start. restore_saved_kill_switch reads, checks and
 * cleans the record, drops it when it is unreadable or a non-strict one from an earlier boot, and
 * otherwise applies it. A failed apply hands the cleaned record to restore_give_up, which stops as
 * soon as the epoch has moved.
 */
#include "service/control/kill_switch_restore.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "service/control/kill_switch.hpp"
#include "service/control/kill_switch_file.hpp"

namespace svc_control {

bool apply_saved_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                             const svc_state::SavedKillSwitch& saved) {
  // No tunnel permit is asked for here; attach_tunnel_permit adds it after an engine start.
  auto applied = apply_kill_switch(state, ks, saved, std::nullopt, false);
  if (!applied) {
    svc_state::log_line(state, "kill switch restore failed: " + applied.error().message);
    return false;
  }
  svc_state::log_line(state, std::string("kill switch restored after service start (strict: ") +
                                 (saved.strict ? "true" : "false") + ")");
  return true;
}

std::optional<PendingRestore> restore_saved_kill_switch(svc_state::ServiceState& state) {
  if (!kill_switch_dir_trusted(state)) return std::nullopt;
  auto text = read_kill_switch_file(state);
  if (!text) {
    request_hyperv_block(state, false, false);
    return std::nullopt;
  }
  auto saved = read_saved_kill_switch(*text);
  if (!saved) {
    svc_state::log_line(state, "kill switch state is unreadable, ignored.");
    delete_kill_switch_file(state);
    request_hyperv_block(state, false, false);
    return std::nullopt;
  }
  // Uptime smaller than the saved tick: the machine has restarted since the file was written.
  const auto uptime = static_cast<std::uint64_t>(std::max<std::int64_t>(state.clock->since_boot_ms(), 0));
  // With tick 900,000 and uptime 40,000 the record is dropped unless strict; a tick of 0 is never
  // dropped here.
  if (!saved->strict && uptime < saved->tick) {
    svc_state::log_line(state, "kill switch from a previous boot dropped (strict mode is off)");
    delete_kill_switch_file(state);
    request_hyperv_block(state, false, false);
    return std::nullopt;
  }
  svc_state::SavedKillSwitch clean = clean_saved_kill_switch(*saved, state.paths);
  state.engine.lock()->client_exe = clean.client_exe;
  auto ks = state.kill_switch.lock();
  if (apply_saved_kill_switch(state, *ks, clean)) return std::nullopt;
  return PendingRestore{std::move(clean), state.kill_switch_epoch.load()};
}

void restore_give_up(svc_state::ServiceState& state, const PendingRestore& pending) {
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
    if (!service_sleep(state, kRestoreRetryDelay)) return;
    if (state.kill_switch_epoch.load() != pending.epoch) return;
    auto ks = state.kill_switch.lock();
    // Looked at again under the lock: a request may have moved the epoch while this thread waited
    // for it.
    if (state.kill_switch_epoch.load() != pending.epoch) return;
    if (apply_saved_kill_switch(state, *ks, pending.saved)) return;
  }
  svc_state::log_line(state, "kill switch restore gave up, waiting for the client");
}

}  // namespace svc_control
