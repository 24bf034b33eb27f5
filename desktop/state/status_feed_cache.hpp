#pragma once
// The notices the interface shows: the feed text the poller fetched last, kept in one cache that
// the application handle holds for the whole process, and the items chosen from it on demand.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/checks/status_feed.hpp"

namespace json {
class Writer;
}
namespace lib {
class AppHandle;
}
namespace state {
struct AppState;
}

namespace state {

// The feed text last fetched; none before the first fetch. The program registers one with the
// application handle (handle->manage); the poller fills it, readers copy it.
struct FeedCache {
  guarded::Guarded<std::optional<std::string>> text;
};

// The cache under its lock; the guard tells whether an earlier holder failed.
inline auto lock_feed_cache(FeedCache& cache) { return cache.text.lock(); }

// The cache the handle holds; none before it was registered.
std::shared_ptr<FeedCache> feed_cache(lib::AppHandle& handle);

// The items of the cached feed for the settings' language ("en" exactly when the state says so,
// else "ru") at `now_ms`. Empty when nothing is cached, the lock is poisoned or the text is not a
// feed document.
std::vector<status_feed::FeedItem> current_items(FeedCache& cache, const state::AppState* app, std::int64_t now_ms);
// The same through the handle: its cache, its state and the state's clock; empty without a cache
// or a state.
std::vector<status_feed::FeedItem> current_items(lib::AppHandle& handle);

// [{"id":…,"level":…,"text":…,"link":…|null},…]
void write_feed_items_json(json::Writer& out, const std::vector<status_feed::FeedItem>& items);

}  // namespace state
