#include "desktop/commands/subscription_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/registry_state.hpp"
#include "desktop/storage/store.hpp"

namespace commands {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The registry part of the rename, whole under the registry lock; blocks on the file write.
std::expected<void, command_error::CommandError> rename_in_registry(state::AppState& app, storage::Store& store,
                                                                    const std::optional<std::string>& active_url,
                                                                    const std::string& id, const std::string& name) {
  auto held = state::lock_registry(app, store, active_url);
  if (!held) return std::unexpected(std::move(held).error());
  std::vector<storage::Entry> edited = **held;
  storage::normalize_registry(edited, active_url, app.catalogue_hosts);
  auto it = std::ranges::find_if(edited,
                                 [&id](const storage::Entry& e) { return storage::subscription_key_id(e.url) == id; });
  if (it == edited.end())
    return std::unexpected(
        command_error::error_with_message(command_error::Code::subscription_not_found, std::string()));
  it->name = clean_subscription_name(name);
  if (auto saved = storage::save_subscription_registry(store, app.data_dir, edited); !saved)
    return std::unexpected(command_error::error_with_message(command_error::Code::io, std::move(saved).error().message));
  **held = std::move(edited);
  return {};
}

}  // namespace

std::optional<std::string> clean_subscription_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(name, pos);
    if (!is_control(c)) kept.append(name.substr(start, pos - start));
  }
  const std::string_view cut = text::take_chars(text::trim(kept), 40);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

runtime::Task<invoke::Answer> rename_subscription(state::Context ctx, std::string id, std::string name) {
  // Refreshes and key changes move, park and remove keys under the subscription lock; a rename
  // between their steps would normalise the list with a key that is no longer the active one and
  // clear its parked content or bring a removed key back. Taken before the engine lock, as the
  // key removal does.
  auto waiting = ctx.state->subscription_lock->lock();
  auto keys = co_await std::move(waiting);
  auto locking = state::lock_engine(*ctx.state->runtime);
  auto engine = co_await std::move(locking);
  const std::optional<std::string> active_url = state::settings_snapshot(*ctx.state).subscriptionUrl;
  auto job = [app = ctx.state, store = ctx.store, &active_url, &id, &name] {
    return rename_in_registry(*app, *store, active_url, id, name);
  };
  auto renaming = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto renamed = co_await std::move(renaming);
  {
    // Both locks go before the list is built.
    auto released = std::move(engine);
    auto released_keys = std::move(keys);
  }
  if (!renamed)
    co_return std::unexpected(
        serialize_command_error(command_error::error_with_message(command_error::Code::internal, renamed.error())));
  if (!*renamed) co_return std::unexpected(serialize_command_error(renamed->error()));
  state::emit_subscriptions(state::list_subscriptions(*ctx.state), *ctx.handles);
  co_return "null";
}

}  // namespace commands
