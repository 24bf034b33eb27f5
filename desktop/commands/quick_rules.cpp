#include "desktop/commands/quick_rules.hpp"

#include <algorithm>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/text.hpp"
#include "core/checks/site_input.hpp"
#include "core/routing/rules.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/settings_change.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"

namespace commands {
namespace {

constexpr std::string_view kProxy = "proxy";
constexpr std::string_view kDirect = "direct";

// An entry names the rule when, trimmed and without its leading "domain:" prefixes, it is the
// rule's text.
bool same_rule(std::string_view entry, std::string_view rule) {
  constexpr std::string_view kDomain = "domain:";
  entry = text::trim(entry);
  while (entry.starts_with(kDomain)) entry.remove_prefix(kDomain.size());
  return entry == rule;
}

void move_rule(settings::Settings& s, const std::string& rule, bool to_proxy) {
  std::vector<std::string>& chosen = to_proxy ? s.route.customProxy : s.route.customDirect;
  std::vector<std::string>& other = to_proxy ? s.route.customDirect : s.route.customProxy;
  std::erase_if(other, [&rule](const std::string& entry) { return same_rule(entry, rule); });
  if (std::ranges::none_of(chosen, [&rule](const std::string& entry) { return same_rule(entry, rule); }))
    chosen.push_back(rule);
}

bool connection_up(const state::AppState& app) {
  const auto status = state::connection_status_snapshot(*app.runtime).status;
  return status == connection_status::ConnectionState::connecting ||
         status == connection_status::ConnectionState::connected;
}

}  // namespace

runtime::Task<invoke::Answer> add_route_rule(state::Context ctx, std::string host, std::string target) {
  std::string rule = sitecheck::reduce_rule_host(host);
  if (std::holds_alternative<rules::Invalid>(rules::parse_rule(rule)))
    co_return error_answer(command_error::Code::invalid_rule, rule);
  // Only the two targets the interface offers: a misspelt one must not send a site around the
  // tunnel.
  if (target != kProxy && target != kDirect) co_return error_answer(command_error::Code::invalid_target, target);
  const bool to_proxy = target == kProxy;

  // Taken before the save lock: a change another writer makes meanwhile counts as changed too.
  const settings::Settings old = state::settings_snapshot(*ctx.state);
  auto job = [app = ctx.state, store = ctx.store, rule = std::move(rule), to_proxy] {
    return state::write_settings(*app, *store, [&](settings::Settings& s) { move_rule(s, rule, to_proxy); });
  };
  // Each awaited call is made in a statement of its own: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.
  auto writing = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto written = co_await std::move(writing);
  if (!written) co_return error_answer(command_error::Code::internal, written.error());
  if (!*written) co_return error_answer(written->error());
  settings::Settings stored = std::move(**written);

  if (const auto handle = ctx.handles->get()) (void)state::emit_settings(*handle, stored);
  if (connection_up(*ctx.state) && settings_change::settings_need_restart(old, stored))
    ctx.runtime->spawn(reconnect_after_save(ctx));
  co_return state::settings_to_json(std::move(stored));
}

}  // namespace commands
