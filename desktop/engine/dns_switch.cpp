/*
 * Decides, for one report that a DNS side is failing, whether to replace that side's server and
 * reconnect. The handler spawns one switch_dns_server task per request; it checks the settings,
 * the gap, the session and the tunnel, then goes to switch_side when the server stays silent or
 * too many names fail. Tasks share state.dns_fallback, which holds the gap, the tried servers and
 * the overrides, and locks are released before each network wait. What was read before a wait may
 * be stale after it, so switch_side tests the gap again before it writes.
 */
#include "desktop/engine/dns_switch.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/json/json.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/reconnect.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/net/connectivity_race.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"

namespace engine {
namespace {

// switch_dns_server compares the request's side with kDirect alone, so any other value takes the
// remote path.
constexpr std::uint8_t kRemote = 0;
constexpr std::uint8_t kDirect = 1;

std::int64_t unix_ms(const state::AppState& state) { return state.runtime->clock->now_ms(); }

// env is held by reference across the await, so the caller's copy must outlive it;
// switch_dns_server keeps one in its own coroutine frame.
boost::asio::awaitable<bool> probe_tunnel(const DnsSwitchEnv& env, net::LocalProxy proxy) {
  auto probing = env.checks->probe_tunnel(std::move(proxy), env.probe_url);
  co_return co_await std::move(probing);
}

boost::asio::awaitable<bool> outside_network(const DnsSwitchEnv& env, engine_types::ConnectRequest request) {
  auto racing = env.checks->outside_network(std::move(request));
  co_return co_await std::move(racing);
}

// Any reply counts as an answer: the test is whether the query returned a value, not how long it
// took.
boost::asio::awaitable<bool> answers_directly(const DnsSwitchEnv& env, const dns::DnsServer& server) {
  auto asking = env.checks->direct_query(server);
  co_return (co_await std::move(asking)).has_value();
}

boost::asio::awaitable<bool> answers_through_tunnel(const DnsSwitchEnv& env, const dns::DnsServer& server,
                                                    net::LocalProxy proxy) {
  auto asking = env.checks->tunnel_query(server, std::move(proxy));
  co_return (co_await std::move(asking)).has_value();
}

// Each check is a coroutine that reads these members, so the object must live until the check
// ends; the shared pointer in the task's own DnsSwitchEnv sees to that.
class ProgramDnsSwitchChecks final : public DnsSwitchChecks {
 public:
  ProgramDnsSwitchChecks(std::shared_ptr<const RunEnv> run, std::shared_ptr<const platform::Clock> clock,
                         std::shared_ptr<net::ClockOffsets> offsets, boost::asio::any_io_executor blocking)
      : run_(std::move(run)),
        probe_env_(net::program_probe_env(std::move(offsets), blocking)),
        query_env_(net::program_timed_query_env(std::move(clock), blocking)) {}

  boost::asio::awaitable<bool> probe_tunnel(net::LocalProxy proxy, std::string url) override {
    auto probing = net::proxied_probe(net::ProbeRequest{.timeout = kDnsSwitchProbeTimeout,
                                                        .proxy = std::move(proxy),
                                                        .url = std::move(url),
                                                        .mode = net::ProbeMode::warm},
                                      probe_env_);
    co_return (co_await std::move(probing)).ok;
  }
  boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) override {
    auto racing = connectivity_race(std::move(request), net::RaceEnv{.dns = query_env_.dns});
    co_return co_await std::move(racing);
  }
  boost::asio::awaitable<net::TimedQuery> direct_query(dns::DnsServer server) override {
    auto asking = net::time_dns_query(kDnsSwitchDirectTimeout, std::move(server), query_env_);
    co_return co_await std::move(asking);
  }
  boost::asio::awaitable<net::TimedQuery> tunnel_query(dns::DnsServer server, net::LocalProxy proxy) override {
    auto asking = net::time_dns_query_tunnel(kDnsSwitchTunnelTimeout, std::move(server), std::move(proxy), query_env_);
    co_return co_await std::move(asking);
  }
  boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect(
      std::shared_ptr<state::AppState> state) override {
    auto reconnecting = reconnect_current(std::move(state), run_);
    co_return co_await std::move(reconnecting);
  }

 private:
  std::shared_ptr<const RunEnv> run_;
  net::ProbeEnv probe_env_;
  net::TimedQueryEnv query_env_;
};

// Holds only once the switch gap has passed since the last switch.
bool gap_passed(state::AppState& state) {
  // With the last switch at 100000 ms, a call at 159999 sees 59999 and fails, and one at 160000
  // sees 60000 and passes.
  const std::int64_t now = unix_ms(state);
  auto fallback = state.dns_fallback.lock();
  // State left poisoned counts as a gap that has not passed, so the task ends without a switch.
  if (fallback.poisoned()) return false;
  return now - fallback->switched_at_ms >= kDnsSwitchGapMs;
}

// Replaces the failing server of `side`, tells the user and reconnects.
boost::asio::awaitable<void> switch_side(std::shared_ptr<state::AppState> state_ptr, const DnsSwitchEnv& env,
                                         const settings::Settings& settings, std::uint8_t side,
                                         const dns::DnsServer& failing) {
  // The reference holds across the awaits below because state_ptr stays in this coroutine's frame.
  state::AppState& state = *state_ptr;
  const char* mode_word = side == kRemote ? "Удалённый" : "Прямой";
  const std::string failing_text = engine::dns_server_text(failing);
  std::optional<dns::DnsServer> replacement;
  {
    // The gap test, the pick and the override form one step under the lock. Two tasks that both
    // passed gap_passed cannot both switch: the second finds the new switched_at_ms here and
    // leaves. The block closes before the reconnect is awaited, so the lock is not held through
    // it.
    const std::int64_t now = unix_ms(state);
    auto fallback = state.dns_fallback.lock();
    if (fallback.poisoned()) co_return;
    dns_fallback::refresh_dns_check_cache(*fallback, settings, now);
    if (now - fallback->switched_at_ms < kDnsSwitchGapMs) co_return;
    // The gap starts before a replacement is known. A round that finds no preset therefore uses up
    // the gap too, and its log line does not come back with each new report.
    fallback->switched_at_ms = now;
    const std::string& setting = side == kRemote ? settings.dns.remote : settings.dns.direct;
    auto& tried = side == kRemote ? fallback->remote_tried : fallback->direct_tried;
    // The failing server joins the list once, before the pick, so a later round that reads the
    // same list passes over it as well.
    if (!dns::dns_server_list_contains(failing, tried)) tried.push_back(failing);
    replacement = pick_dns_replacement(side, failing, tried);
    if (replacement)
      (side == kRemote ? fallback->remote_override : fallback->direct_override) =
          dns_fallback::DnsOverride{.setting = setting, .server = *replacement};
  }
  // With no preset left the override is untouched and there is no reconnect, since a restart on
  // the same server would gain nothing.
  if (!replacement) {
    state::log_app_line(state, fmt::format("{} DNS {} не отвечает, а запасные уже не ответили — оставляю как есть",
                                           mode_word, failing_text));
    co_return;
  }
  const std::string replacement_text = engine::dns_server_text(*replacement);
  state::log_app_line(
      state, fmt::format("{} DNS {} не отвечает ({}+ ошибок за {} с, туннель при этом работает) — переключаюсь на {} и "
                         "переподключаюсь",
                         mode_word, failing_text, 8, 30, replacement_text));
  json::Value vars = json::Value::object();
  vars["from"] = failing_text;
  vars["to"] = replacement_text;
  events::emit_toast_vars(side == kRemote ? "dns.switchedRemote" : "dns.switchedDirectLive", vars, lib::app_handle());

  auto reconnecting = env.checks->reconnect(state_ptr);
  const std::expected<bool, command_error::CommandError> reconnected = co_await std::move(reconnecting);
  // A failed reconnect is only logged here: the override and the started gap stay as they were set
  // above.
  if (!reconnected)
    state::log_app_line(state, fmt::format("Переподключение после смены DNS не удалось: {} {}",
                                           command_error::code_text(reconnected.error()), reconnected.error().message));
}

// The direct side's own check: a server that answers is kept.
boost::asio::awaitable<void> check_direct(std::shared_ptr<state::AppState> state, const DnsSwitchEnv& env,
                                          const settings::Settings& settings, const dns::DnsServer& server) {
  auto asking = answers_directly(env, server);
  if (co_await std::move(asking)) co_return;
  auto switching = switch_side(std::move(state), env, settings, kDirect, server);
  co_await std::move(switching);
}

}  // namespace

// Works on its arguments and the preset table alone and takes no lock itself; switch_side calls it
// while holding the dns_fallback lock, because tried is a reference into that state.
std::optional<dns::DnsServer> pick_dns_replacement(std::uint8_t side, const dns::DnsServer& failing,
                                                   const std::vector<dns::DnsServer>& tried) {
  // Four groups, each in table order: another host first, then the failing server's kind.
  std::vector<dns::DnsServer> groups[2][2];
  for (const dns::DnsPreset& preset : dns::DNS_PRESETS) {
    // Side 1 takes the presets marked direct and side 0 the others; a preset without autoPick is
    // left out for both.
    if (!preset.autoPick || preset.direct != (side == kDirect)) continue;
    // A preset whose address does not parse is skipped and does not end the search.
    auto parsed = dns::parse_dns_server(preset.address);
    if (!parsed || !dns::is_new_dns_server(failing, tried, *parsed)) continue;
    // The two comparisons are the indexes, false as 0 and true as 1. Another host with the same
    // kind lands in [0][0], another host with another kind in [0][1], the same host with another
    // kind in [1][1]. The loop below reads them in that order, so a change of host outweighs a
    // matching kind.
    groups[parsed->host == failing.host][parsed->kind != failing.kind].push_back(std::move(*parsed));
  }
  for (auto& by_host : groups)
    for (auto& group : by_host)
      if (!group.empty()) return group.front();
  return std::nullopt;
}

// The parameters are taken by value because the task is detached and outlives the handler call
// that started it.
boost::asio::awaitable<void> switch_dns_server(std::shared_ptr<state::AppState> state_ptr, DnsSwitchEnv env,
                                               state::DnsSwitchRequest request) {
  state::AppState& state = *state_ptr;
  // 1. and 2.
  const settings::Settings settings = state::settings_snapshot(state);
  if (!settings.dns.autoSwitch) co_return;
  // An early way out before any network work; it reserves nothing, so switch_side has to repeat
  // the test.
  if (!gap_passed(state)) co_return;

  // 3. The session's inbound, and its request for the outside check.
  net::LocalProxy proxy;
  engine_types::ConnectRequest session_request;
  {
    // The engine lock covers just the copying of these fields. The checks that follow take seconds
    // and work on the copies, so a disconnect does not have to wait for them.
    auto locking = state::lock_engine(*state.runtime);
    auto guard = co_await std::move(locking);
    const auto& session = guard->session;
    // A report from a connection that has ended or been replaced is dropped, as its servers may no
    // longer be the ones in use.
    if (!session || session->generation != request.generation) co_return;
    proxy.socks_port = session->ports.socks;
    if (session->ports.inbound_auth)
      proxy.auth = std::make_pair(session->ports.inbound_auth->user, session->ports.inbound_auth->pass);
    // Only the outside check of the direct side uses the request, so it is cloned for that side
    // alone.
    if (request.side == kDirect) session_request = clone_connect_request(session->request);
  }

  // 4. A dead tunnel is not the DNS server's fault.
  auto probing = probe_tunnel(env, proxy);
  if (!co_await std::move(probing)) co_return;

  // 5. and 6.
  if (request.side == kDirect) {
    auto racing = outside_network(env, std::move(session_request));
    // When the network outside the tunnel is silent too, a silent direct server proves nothing
    // about that server, and it is kept.
    if (!co_await std::move(racing)) co_return;
    auto checking = check_direct(state_ptr, env, settings, request.direct);
    co_await std::move(checking);
    co_return;
  }

  // 7.1 A remote server that is also the direct one is first asked straight.
  if (request.remote == request.direct) {
    auto asking = answers_directly(env, request.remote);
    // A server shared by both sides that stays silent is handled as a direct failure. check_direct
    // asks it once more, so a single lost reply does not switch it, and this task leaves the
    // remote side as it is.
    if (!co_await std::move(asking)) {
      auto checking = check_direct(state_ptr, env, settings, request.direct);
      co_await std::move(checking);
      co_return;
    }
  }

  // 7.2 to 7.4
  bool answers = false;
  // Three failing names still give the server a chance to answer through the tunnel; with four,
  // answers stays false and the switch follows.
  if (request.failing_names < kDnsSwitchManyNames) {
    auto accessing = proxy_access(state);
    const std::optional<ProxyAccess> access = co_await std::move(accessing);
    // Without an access or with port 0 there is no way to ask, and the server counts as silent.
    if (access && access->socksPort != 0) {
      auto asking = answers_through_tunnel(env, request.remote,
                                           net::LocalProxy{.auth = access->auth, .socks_port = access->socksPort});
      answers = co_await std::move(asking);
    }
  }
  if (!answers) {
    auto switching = switch_side(state_ptr, env, settings, kRemote, request.remote);
    co_await std::move(switching);
    co_return;
  }

  // 7.5 Failures of single names: the server stays, said once per connection.
  bool first = false;
  {
    auto fallback = state.dns_fallback.lock();
    if (fallback.poisoned()) co_return;
    // The pair of generation and server is the key for saying it once: a new connection or another
    // server logs again. The line itself is written after the lock is released.
    const auto confirmed = std::make_pair(request.generation, request.remote);
    if (fallback->remote_confirmed != confirmed) {
      fallback->remote_confirmed = confirmed;
      first = true;
    }
  }
  if (first)
    state::log_app_line(
        state, fmt::format("Удалённый DNS {} в журнале не отвечает, но через туннель отвечает — оставляю его (сбой по "
                           "отдельным именам)",
                           engine::dns_server_text(request.remote)));
}

std::shared_ptr<DnsSwitchChecks> program_dns_switch_checks(std::shared_ptr<const RunEnv> run,
                                                           std::shared_ptr<const platform::Clock> clock,
                                                           std::shared_ptr<net::ClockOffsets> offsets,
                                                           boost::asio::any_io_executor blocking) {
  return std::make_shared<ProgramDnsSwitchChecks>(std::move(run), std::move(clock), std::move(offsets),
                                                  std::move(blocking));
}

std::function<void(const state::DnsSwitchRequest&)> dns_switch_handler(std::weak_ptr<state::AppState> state,
                                                                       std::shared_ptr<const DnsSwitchEnv> env,
                                                                       boost::asio::any_io_executor executor) {
  // The handler is stored in AppState, so a strong pointer here would form a cycle and keep the
  // state alive for good. A request that comes after the state is gone does nothing.
  return [state = std::move(state), env = std::move(env), executor](const state::DnsSwitchRequest& request) {
    auto app = state.lock();
    if (!app) return;
    // The locked pointer moves into the task and keeps the state alive until it ends; the
    // environment and the request are copied for it.
    boost::asio::co_spawn(executor, switch_dns_server(std::move(app), *env, request), boost::asio::detached);
  };
}

}  // namespace engine
