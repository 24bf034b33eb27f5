#pragma once
// The kill switch brought back at service start from killswitch.json, and the retries when the
// filter engine is not ready yet.
#include <chrono>
#include <cstdint>
#include <optional>

#include "service/state/service_state.hpp"

namespace svc_control {

inline constexpr int kRestoreAttempts = 10;
inline constexpr std::chrono::milliseconds kRestoreRetryDelay{3'000};

// Applies a saved record without tunnel and logs the outcome. Kill-switch lock held.
bool apply_saved_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                             const svc_state::SavedKillSwitch& saved);

// What a failed restore leaves for the retry thread.
struct PendingRestore {
  svc_state::SavedKillSwitch saved;  // cleaned
  std::uint64_t epoch = 0;     // kill_switch_epoch when the restore failed
};

// At service start, before the watchers: reads, checks and applies the saved kill switch. Takes
// the engine lock, then the kill-switch lock, never both. A failed apply answers what the retry
// thread (`restore_give_up`) needs; the caller starts that thread.
std::optional<PendingRestore> restore_saved_kill_switch(svc_state::ServiceState& state);

// The retry thread's body: up to ten attempts 3 s apart, ended by the first success or by a move
// of kill_switch_epoch (a request always wins over a pending restore).
void restore_give_up(svc_state::ServiceState& state, const PendingRestore& pending);

}  // namespace svc_control
