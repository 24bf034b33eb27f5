/*
 * Splits a key switch into a reading phase and a writing phase around the caller's own save.
 * plan_key_activation copies the outgoing and incoming content into a plan, and
 * update_registry_entry later applies that plan to the registry. The plan owns its data, so it
 * stays valid while the settings and profile are replaced in between.
 */
#include "desktop/catalogue/activation_plan.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <utility>
#include <vector>

#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/registry_state.hpp"

namespace catalogue {
namespace {

std::optional<OutgoingKey> capture_outgoing(const state::AppState& state, const settings::Settings& settings) {
  if (!settings.subscriptionUrl) return std::nullopt;
  auto profile = state.profile.read();
  if (profile.poisoned()) return std::nullopt;
  OutgoingKey key{.url = *settings.subscriptionUrl, .profile = *profile, .selected = settings.selected};
  // Removes local nodes from the copy only; the profile in the state keeps them.
  std::erase_if(key.profile.nodes, [](const Node& n) { return n.local; });
  return key;
}

// The reference points into the vector, and a later call may append and invalidate it, so finish
// with one entry before asking for the next.
storage::Entry& entry_for(std::vector<storage::Entry>& entries, const std::string& url) {
  auto found = std::ranges::find(entries, url, &storage::Entry::url);
  if (found != entries.end()) return *found;
  return entries.emplace_back(storage::new_entry(url));
}

}  // namespace

std::expected<ActivationPlan, command_error::CommandError> plan_key_activation(state::AppState& state,
                                                                               storage::Store& store,
                                                                               const std::string& target_url,
                                                                               bool stash) {
  const settings::Settings settings = settings_snapshot(state);
  ActivationPlan plan;
  plan.target_url = target_url;
  if (stash) plan.outgoing = capture_outgoing(state, settings);
  auto held = state::lock_registry(state, store, settings.subscriptionUrl);
  if (!held) return std::unexpected(std::move(held).error());
  const auto& entries = **held;
  if (auto found = std::ranges::find(entries, target_url, &storage::Entry::url); found != entries.end()) {
    plan.target_profile = found->profile;
    plan.target_selected = found->selected;
  }
  return plan;
}

void update_registry_entry(state::AppState& state, storage::Store& store, const ActivationPlan& plan,
                           const lib::AppHandleCell& cell) {
  // Read after the caller's save, so this is normally the new key, not the outgoing one.
  const std::optional<std::string> active_url = settings_snapshot(state).subscriptionUrl;
  auto saved = [&]() -> std::expected<void, command_error::Code> {
    auto held = state::lock_registry(state, store, active_url);
    if (!held) return std::unexpected(held.error().code);
    std::vector<storage::Entry> edited = **held;
    // When a key is activated again, parking its content would be pointless, as the resets below
    // would clear it at once.
    if (plan.outgoing && plan.outgoing->url != plan.target_url) {
      storage::Entry& out = entry_for(edited, plan.outgoing->url);
      out.profile = plan.outgoing->profile;
      out.selected = plan.outgoing->selected;
    }
    storage::Entry& target = entry_for(edited, plan.target_url);
    // The incoming content is now the live profile, so the parked copy is dropped.
    target.profile.reset();
    target.selected.reset();
    // The shared list is replaced only after the save succeeds, so memory and disk do not diverge
    // on a failed write.
    if (auto written = storage::save_subscription_registry(store, state.data_dir, edited); !written)
      return std::unexpected(command_error::Code::io);
    **held = std::move(edited);
    return {};
  }();
  if (!saved)
    append_log_line(*state.runtime, "app",
                    fmt::format("Подписка: список ключей не сохранён ({})", error_codes::code_name(saved.error())));
  state::emit_subscriptions(state::list_subscriptions(state), cell);
}

}  // namespace catalogue
