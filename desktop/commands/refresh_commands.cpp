// The two key commands that are one subscription refresh each.
#include <utility>

#include "core/base/json/json.hpp"
#include "desktop/catalogue/subscription_refresh.hpp"
#include "desktop/commands/key_commands.hpp"
#include "desktop/state/profile_view.hpp"

namespace commands {
namespace {

// Shared path of both commands: no url refreshes the active key, a given one is checked and
// activated. A failure is serialised into the error side of the answer.
runtime::Task<invoke::Answer> answer_refresh(state::Context ctx, std::optional<std::string> url) {
  auto refreshing = catalogue::run_subscription_refresh(std::move(ctx), std::move(url), true);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(serialize_command_error(refreshed.error()));
  json::Writer out;
  state::serialize_profile_view(out, *refreshed);
  co_return out.take();
}

}  // namespace

runtime::Task<invoke::Answer> refresh_subscription(state::Context ctx) {
  // The task gets a named local before it is awaited, which keeps temporaries with destructors out
  // of the co_await expression.
  auto refreshing = answer_refresh(std::move(ctx), std::nullopt);
  co_return co_await std::move(refreshing);
}

// Differs from refreshing only in handing over a url.
runtime::Task<invoke::Answer> set_subscription(state::Context ctx, std::string url) {
  auto refreshing = answer_refresh(std::move(ctx), std::move(url));
  co_return co_await std::move(refreshing);
}

}  // namespace commands
