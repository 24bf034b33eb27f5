/*
 * Turns the feed text held in the shared cache into the items the interface shows, and writes such
 * items as JSON. A reader copies the text under the lock, then parses the copy with the language
 * from the settings and the given time. The parsed items are not kept, so each call reflects the
 * text, language and time of that moment.
 */
#include "desktop/state/status_feed_cache.hpp"

#include <memory>
#include <utility>

#include "core/base/json/members.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"

namespace state {

std::shared_ptr<FeedCache> feed_cache(lib::AppHandle& handle) { return handle.managed<FeedCache>(); }

std::vector<status_feed::FeedItem> current_items(FeedCache& cache, const state::AppState* app, std::int64_t now_ms) {
  std::string text;
  {
    auto cached = lock_feed_cache(cache);
    if (cached.poisoned() || !*cached) return {};
    text = **cached;
  }
  // The parse runs without the lock, so a slow reader never holds the poller up.
  const bool english = app && state::settings_snapshot(*app).language == "en";
  auto items = status_feed::parse_status_feed(text, english ? "en" : "ru", now_ms);
  if (!items) return {};
  return std::move(*items);
}

std::vector<status_feed::FeedItem> current_items(lib::AppHandle& handle) {
  const auto cache = feed_cache(handle);
  const auto app = handle.managed<state::AppState>();
  // The clock is reached through the state's runtime, so a state without a runtime gives no items,
  // just like a missing state.
  if (!cache || !app || !app->runtime) return {};
  return current_items(*cache, app.get(), static_cast<std::int64_t>(state::now_ms(*app->runtime->clock)));
}

void write_feed_items_json(json::Writer& out, const std::vector<status_feed::FeedItem>& items) {
  out.begin_array();
  for (const auto& item : items) {
    out.begin_object();
    json::json_field_str(out, "id", item.id);
    json::json_field_str(out, "level", item.level);
    json::json_field_str(out, "text", item.text);
    json::json_field_opt_string(out, "link", item.link);
    out.end_object();
  }
  out.end_array();
}

}  // namespace state
