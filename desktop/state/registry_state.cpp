/*
 * Keeps the in-memory key list in step with its file and turns it into rows for the interface.
 * lock_registry fills the shared vector behind app.registry on first need and hands back the lock
 * still held, so the caller's own change follows the load without a gap. list_subscriptions takes
 * only what is in memory, joins it with the live profile of the active url, and emit_subscriptions
 * sends the resulting rows as JSON.
 */
#include "desktop/state/registry_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/base/url.hpp"

namespace state {
namespace {

std::string url_host_text(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return {};
  return *parsed->host;
}

// Comparing with max - b avoids the overflow itself: for a = max and b = 1, a exceeds max - 1, so
// the answer is max instead of a wrap to 0.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<state::RegistryLock, command_error::CommandError> lock_registry(
    state::AppState& app, storage::Store& store, const std::optional<std::string>& active_url) {
  state::RegistryLock held = app.registry.lock();
  // Emptiness is the only mark of "not loaded", so a list emptied in memory is read from the file
  // again on the next call.
  if (!held->empty()) return held;
  // Read with the lock held: a second caller waits and then finds the list filled instead of
  // loading it again.
  storage::RegistryRead read = storage::read_registry_file(store, app.data_dir / "subscriptions.json");
  if (read.state == storage::FileRead::missing) return held;
  // A valid file without keys holds nothing to protect: it is taken like a missing one.
  if (read.state == storage::FileRead::unusable)
    return std::unexpected(command_error::error_with_message(command_error::Code::local_unavailable, std::string()));
  *held = settle_registry(store, app.data_dir, std::move(read), active_url, app.catalogue_hosts);
  return held;
}

SubscriptionSummary make_subscription_summary(const std::string& url, const std::optional<std::string>& name,
                                              const Profile* profile, bool active) {
  SubscriptionSummary s;
  s.id = storage::subscription_key_id(url);
  s.name = name;
  s.host = url_host_text(url);
  s.active = active;
  // Without a profile the counters stay 0 and the optional members stay none.
  if (profile) {
    const SubscriptionMeta& meta = profile->meta;
    s.title = meta.title;
    s.expire = meta.expire;
    // An absent counter counts as 0: no upload and a download of 500 give 500.
    s.used = saturating_sum(meta.upload.value_or(0), meta.download.value_or(0));
    s.total = meta.total;
    // Counts the nodes whose local flag is false: three nodes with one local give 2.
    s.locations = static_cast<std::uint64_t>(std::ranges::count(profile->nodes, false, &Node::local));
    s.fetchedAt = profile->fetchedAt;
    s.lastError = profile->lastError;
  }
  return s;
}

std::vector<SubscriptionSummary> list_subscriptions(state::AppState& app) {
  const std::optional<std::string> active_url = state::settings_snapshot(app).subscriptionUrl;
  // Each lock is taken and released in turn, never two at once.
  std::optional<SubscriptionSummary> live;
  if (active_url) {
    auto profile = app.profile.read();
    live = make_subscription_summary(*active_url, std::nullopt, &*profile, true);
  }
  std::vector<SubscriptionSummary> list;
  bool active_listed = false;
  {
    auto entries = app.registry.lock();
    // One extra place for an active key the registry lacks.
    list.reserve(entries->size() + 1);
    for (const storage::Entry& e : *entries) {
      if (live && e.url == *active_url) {
        active_listed = true;
        // Copied, not moved, because live is still tested for later entries and after the loop.
        list.push_back(*live);
        // The live row was built without a name; only the registry entry has it.
        list.back().name = e.name;
      } else {
        list.push_back(make_subscription_summary(e.url, e.name, e.profile ? &*e.profile : nullptr, false));
      }
    }
  }
  if (live && !active_listed) list.insert(list.begin(), std::move(*live));
  return list;
}

std::string serialize_subscription_summary(const std::vector<SubscriptionSummary>& list) {
  json::Writer w;
  w.begin_array();
  for (const SubscriptionSummary& s : list) {
    w.begin_object();
    json::json_field_str(w, "id", s.id);
    json::json_field_opt_string(w, "name", s.name);
    json::json_field_opt_string(w, "title", s.title);
    json::json_field_str(w, "host", s.host);
    json::json_field_bool(w, "active", s.active);
    json::json_field_opt_i64(w, "expire", s.expire);
    json::json_field_u64(w, "used", s.used);
    json::json_field_opt_u64(w, "total", s.total);
    json::json_field_u64(w, "locations", s.locations);
    json::json_field_i64(w, "fetchedAt", s.fetchedAt);
    json::json_field_opt_string(w, "lastError", s.lastError);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void emit_subscriptions(const std::vector<SubscriptionSummary>& list, const lib::AppHandleCell& cell) {
  if (!cell.get()) return;
  (void)cell.emit("subscriptions", serialize_subscription_summary(list));
}

}  // namespace state
