// The program's refresh for the reminders loop, apart from the loop itself so that the loop and
// its tests link without the subscription refresh.
#include <optional>
#include <utility>

#include "desktop/catalogue/reminders.hpp"
#include "desktop/catalogue/subscription_refresh.hpp"

namespace catalogue {
namespace {

// A free coroutine with the context by value: its frame owns what it uses, whatever becomes of
// the function object that started it.
runtime::Task<std::expected<std::size_t, command_error::CommandError>> refresh_active_key(state::Context ctx) {
  auto refreshing = run_subscription_refresh(std::move(ctx), std::nullopt, true);
  auto view = co_await std::move(refreshing);
  if (!view) co_return std::unexpected(std::move(view).error());
  co_return view->nodes.size();
}

class ActiveKeyRefresh final : public AutoRefresh {
 public:
  explicit ActiveKeyRefresh(state::Context ctx) : ctx_(std::move(ctx)) {}
  runtime::Task<std::expected<std::size_t, command_error::CommandError>> refresh() const override {
    return refresh_active_key(ctx_);
  }

 private:
  state::Context ctx_;
};

}  // namespace

RemindersDeps program_reminders_deps(state::Context ctx, std::shared_ptr<const net::Sleeper> sleeper) {
  return {.sleeper = std::move(sleeper), .refresh = std::make_shared<ActiveKeyRefresh>(std::move(ctx))};
}

}  // namespace catalogue
