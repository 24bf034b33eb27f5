#pragma once
// The registry in the application state: the on-demand load under the registry lock, and the
// list of keys as the interface shows it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/storage/key_registry.hpp"

namespace state {

using RegistryLock = state::Guarded<std::vector<storage::Entry>>::Lock;

// The held registry lock. A list still empty is loaded from the file first; when the file is
// there but gave nothing usable the lock is released and "local_unavailable" (empty message)
// answered, so nothing writes over it.
std::expected<state::RegistryLock, command_error::CommandError> lock_registry(
    state::AppState& app, storage::Store& store, const std::optional<std::string>& active_url);

// One key as the interface lists it.
struct SubscriptionSummary {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::string host;  // "" when the url does not parse or has no host
  bool active = false;
  std::optional<std::int64_t> expire;
  std::uint64_t used = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t locations = 0;  // nodes that are not local
  std::int64_t fetchedAt = 0;
  std::optional<std::string> lastError;
};

SubscriptionSummary make_subscription_summary(const std::string& url, const std::optional<std::string>& name,
                                              const Profile* profile, bool active);

// The stored keys in order, the active one with the live profile; an active key the registry
// lacks comes first without a name. Never loads the file.
std::vector<SubscriptionSummary> list_subscriptions(state::AppState& app);

// The compact JSON array.
std::string serialize_subscription_summary(const std::vector<SubscriptionSummary>& list);

// The event "subscriptions"; nothing before set-up stored the handle.
void emit_subscriptions(const std::vector<SubscriptionSummary>& list, const lib::AppHandleCell& cell);

}  // namespace state
