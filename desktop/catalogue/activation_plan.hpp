#pragma once
// A switch of the active subscription key: what the switch needs is read before anything
// changes (the plan), and the registry is written after the caller has stored the new settings
// and profile. The outgoing key's content is parked in its entry, the incoming key's taken out.
#include <expected>
#include <optional>
#include <string>

#include "core/model/profile.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/lib.hpp"

namespace storage {
class Store;
}

namespace state {
struct AppState;
}  // namespace state

namespace catalogue {

// The key being left: its url, its profile without local nodes, and its location choice.
struct OutgoingKey {
  std::string url;
  Profile profile;
  std::optional<std::string> selected;
};

struct ActivationPlan {
  std::string target_url;
  std::optional<OutgoingKey> outgoing;
  // What the target key's entry had parked; none without an entry.
  std::optional<Profile> target_profile;
  std::optional<std::string> target_selected;
};

// With `stash`, captures the active key (none when no key is active or the profile lock is
// poisoned). Fails only with the registry lock's error, before anything has changed.
std::expected<ActivationPlan, command_error::CommandError> plan_key_activation(state::AppState& state,
                                                                               storage::Store& store,
                                                                               const std::string& target_url,
                                                                               bool stash);

// Parks the outgoing key's content in its entry (appending one when missing), clears the
// target's entry (appending one when missing) and saves the registry. Never fails its caller: a
// registry that cannot be locked or saved stays as it was and one line is logged. The keys are
// emitted in every case.
void update_registry_entry(state::AppState& state, storage::Store& store, const ActivationPlan& plan,
                           const lib::AppHandleCell& cell);

}  // namespace catalogue
