/*
 * Downloads a subscription profile and makes it the program's current one, under a lock that lets
 * one refresh run at a time. A refresh settles its target URL, gathers mirrors, a fallback and up
 * to two routes, and hands them to the race; for a key that was already active it then follows an
 * announced new address. One synchronous step afterwards switches the key if needed, applies
 * dictated settings, reselects the location, stores the profile and sends the events. The services
 * object gives the race its downloads and, when it can find the state, a temporary engine for the
 * location route.
 */
#include "desktop/catalogue/subscription_refresh.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "desktop/catalogue/activation_plan.hpp"
#include "desktop/catalogue/key_activation.hpp"
#include "desktop/catalogue/reselection.hpp"
#include "desktop/catalogue/subscription_download.hpp"
#include "desktop/catalogue/subscription_link.hpp"
#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/engine_sound.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/model/dictated_settings.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/fragment_rule.hpp"
#include "desktop/model/settings_change.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/registry_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"
#include "desktop/storage/key_registry.hpp"

namespace catalogue {
namespace {

using Answer = std::expected<ProfileView, command_error::CommandError>;

// Applies to keys not yet in the registry: with 20 entries a 21st URL is refused, while a listed
// one still refreshes.
constexpr std::size_t kKeyLimit = 20;
// The proxied routes carry these delays, the plain route none, so the location route, which needs
// an engine of its own, comes later than the tunnel.
constexpr std::chrono::milliseconds kTunnelDelay{3000};
constexpr std::chrono::milliseconds kLocationDelay{6000};

void log_line(state::AppState& state, std::string_view text) { log_app_line(*state.runtime, text); }

// The program's end stops the downloads: what they answer then says nothing about the provider.
bool cut_by_exit(const state::Context& ctx) { return ctx.runtime && ctx.runtime->exit_token().stop_requested(); }

command_error::CommandError cancelled() { return command_error::error_from_texts(command_error::Code::cancelled, ""); }

// A download failure keeps its code (a late network failure reads "timeout"), the network's detail
// as the message. One without a code (a proxy the download could not set up, an exception's text)
// is an internal error with the whole text as its message, and so is a SOCKS reply, which an answer
// cannot name.
command_error::CommandError error_from_fetch(const net::NetError& error) {
  if (!error.code || *error.code == command_error::Code::socks_status)
    return command_error::error_from_texts(command_error::Code::internal, error.text());
  // A host that answered but ran out of time is told apart from one that could not be reached.
  const command_error::Code code =
      error.code == command_error::Code::network && error.late ? command_error::Code::timeout : *error.code;
  command_error::CommandError out = command_error::error_from_texts(code, error.detail);
  // For example, a 404 answer becomes the code http_status with http_status set to 404; other
  // codes leave that field alone.
  if (*error.code == command_error::Code::http_status) out.http_status = error.status;
  return out;
}

bool host_allowed(std::string_view url, const storage::HostList& hosts) {
  return storage::catalogue_url_allowed(url, hosts);
}

bool bare_host_allowed(std::string_view host, const storage::HostList& hosts) {
  if (host.find_first_of("/\\@?#") != std::string_view::npos) return false;
  return host_allowed("https://" + std::string(host) + "/", hosts);
}

RefreshRequestOptions request_options(const settings::Settings& s) {
  RefreshRequestOptions options;
  // A stored 0 becomes 3 seconds and 300 becomes 60, so no stored value can disable the timeout or
  // hold the refresh lock for minutes on one request.
  options.timeout = std::chrono::seconds(std::clamp<std::uint32_t>(s.subscription.timeoutSecs, 3, 60));
  switch (s.subscription.tlsVersion) {
    case settings::TlsVersion::auto_: options.tls = net::TlsChoice::automatic; break;
    case settings::TlsVersion::tls12: options.tls = net::TlsChoice::tls12; break;
    case settings::TlsVersion::tls13: options.tls = net::TlsChoice::tls13; break;
  }
  switch (s.subscription.httpVersion) {
    case settings::HttpVersion::auto_: options.http = net::HttpChoice::automatic; break;
    case settings::HttpVersion::http1: options.http = net::HttpChoice::http1; break;
    case settings::HttpVersion::http2: options.http = net::HttpChoice::http2; break;
  }
  return options;
}

// The build's one group of subscription hosts when it holds the URL's host, then the provider's
// mirrors; the URL's own host and adjacent repeats out, and only hosts a key may name.
std::vector<std::string> mirror_hosts(std::string_view url, const TarvelHeaders* headers,
                                      const storage::HostList& hosts) {
  std::vector<std::string> out;
  const auto own = subscription::url_host(url);
  if (!own) return out;
  // The comparison is on the exact host string: a subdomain of a listed host does not bring in the
  // group, and only the provider's mirrors are tried for it.
  if (std::ranges::find(hosts, *own) != hosts.end()) out = hosts;
  if (headers) out.insert(out.end(), headers->mirrors.begin(), headers->mirrors.end());
  // The own host goes out before the repeats do, because removing it can make two equal names
  // adjacent. With hosts a, b, c, own host b and mirrors c, d, the list runs a, b, c, c, d, then
  // a, c, c, d, then a, c, d. A repeat that is not adjacent stays, and the order of preference is
  // kept.
  std::erase(out, *own);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [&hosts](const std::string& h) { return !bare_host_allowed(h, hosts); });
  return out;
}

// The location the route goes through: the selected one when it balances nothing, else the
// fastest of the last ping among those that balance nothing (the earlier on a tie).
std::optional<Node> route_location(const state::AppState& state, const std::optional<std::string>& selected) {
  // The read guard lives until the return, so the pointer into the nodes stays valid during the
  // search; the caller gets a copy that no longer depends on the live profile.
  const auto live = state.profile.read();
  if (live.poisoned()) return std::nullopt;
  const auto pings = ping_results_snapshot(state);
  if (selected) {
    const auto it = std::ranges::find(live->nodes, *selected, &Node::id);
    if (it != live->nodes.end() && !it->balancer) return *it;
  }
  const Node* best = nullptr;
  std::uint32_t best_delay = 0;
  for (const Node& n : live->nodes) {
    if (n.balancer) continue;
    const auto ping = pings.find(n.id);
    // A location without an entry, or with an entry that holds no delay, cannot win. With delays
    // of 80, none and 80 the first location is chosen, since a later one must be strictly faster.
    if (ping == pings.end() || !ping->second) continue;
    if (!best || *ping->second < best_delay) {
      best = &n;
      best_delay = *ping->second;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Keeps the temporary engine of the location route until the fetch is over: a guard that arrives
// after that is dropped at once.
struct LocationHold {
  // Guards both fields below, because an engine may finish starting while the refresh is already
  // letting go. Once over is set it stays set, so a hold serves a single fetch.
  std::mutex mutex;
  std::shared_ptr<void> guard;
  bool over = false;

  // When the fetch is over, the guard stays in the parameter and is destroyed on return, which
  // stops the late engine.
  void keep(std::shared_ptr<void> g) {
    std::lock_guard lock(mutex);
    if (!over) guard = std::move(g);
  }
  void release() {
    // Declared outside the locked block so that the guard is destroyed after the mutex is
    // released: its destruction stops an engine, and that work should not run under the lock.
    std::shared_ptr<void> dropped;
    {
      std::lock_guard lock(mutex);
      over = true;
      dropped = std::move(guard);
    }
  }
};

// Starts the temporary engine when the race asks for the route's endpoint. The parameters are
// taken by value because the coroutine may outlive the callable that created it.
runtime::Task<std::expected<net::LocalProxy, net::NetError>> prepare_location(
    std::shared_ptr<const RefreshServices> services, Node node, std::shared_ptr<LocationHold> hold) {
  auto starting = services->start_location_proxy(std::move(node));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started).error());
  // The guard must move into the hold before the endpoint is handed out. Left in the local result,
  // it would be destroyed when this coroutine ends, and the engine would stop before the download
  // could use its port.
  hold->keep(std::move(started->guard));
  co_return started->endpoint;
}

// Without services every route fails as unreachable, and so does the race.
runtime::Task<net::FetchResult> fetch_with(std::shared_ptr<const RefreshServices> services, net::FetchInput input,
                                           RefreshRequestOptions options) {
  if (!services) co_return std::unexpected(net::unreachable_error());
  auto fetching = net::fetch_subscription(std::move(input), services->race_deps(options));
  co_return co_await std::move(fetching);
}

// Spawned on its own after a refresh, so it owns the engine control for as long as the connection
// attempt runs. The outcome is dropped here; the refresh has already answered by then.
runtime::Task<void> reconnect(std::shared_ptr<engine_control::Control> engine) {
  auto start = engine->start_connection(false);
  (void)co_await std::move(start);
}

// Also spawned without a waiter: the shared pointers keep the rounds and the handle alive until
// the ping ends.
runtime::Task<void> ping_after_refresh(std::shared_ptr<measurements::CatalogueRounds> rounds,
                                       std::shared_ptr<lib::AppHandle> handle) {
  auto pinging = rounds->ping_locations(std::move(handle), std::nullopt);
  (void)co_await std::move(pinging);
}

void emit_keys(state::AppState& state, const lib::AppHandleCell& cell) {
  state::emit_subscriptions(state::list_subscriptions(state), cell);
}

// The failed download: logged, the memo forgotten, and for the active key the error kept in its
// profile and shown.
command_error::CommandError record_failure(state::AppState& state, storage::Store& store,
                                           const lib::AppHandleCell& cell, const std::string& url,
                                           const net::NetError& error) {
  const std::string text = error.text();
  log_line(state, fmt::format("Не удалось обновить подписку: {}", text));
  // With the memo empty, the next successful download counts its notes as changed and logs them,
  // even if they equal those from before the failure.
  if (auto memo = state.subscription_notes.lock(); !memo.poisoned()) *memo = std::nullopt;
  // A failure of a key that is not active must not touch the profile, which belongs to another
  // key; its error goes only to the log and the caller.
  if (settings_snapshot(state).subscriptionUrl == url) {
    Profile kept;
    // The whole profile is copied so that saving the error keeps the current locations. The read
    // guard ends with this statement, before the save needs the profile.
    if (const auto live = state.profile.read(); !live.poisoned()) kept = *live;
    kept.lastError = text;
    (void)save_profile_json(state, store, std::move(kept));
    if (const auto view = profile_view_snapshot(state)) emit_refreshed_profile(*view, cell);
    emit_keys(state, cell);
  }
  return error_from_fetch(error);
}

// Moves the key in the registry from `from` to `to`; false when the registry could not be locked
// or saved (the list in memory then stays as it was).
bool move_registry_key(state::AppState& state, storage::Store& store, const std::string& from, const std::string& to) {
  auto registry = state::lock_registry(state, store, settings_snapshot(state).subscriptionUrl);
  if (!registry) return false;
  // Edits go to a copy, and the list in memory is replaced only after the save succeeded, so
  // memory and disk do not part on a failed write.
  std::vector<storage::Entry> entries = **registry;
  // Renaming onto a URL that is already listed would leave two entries for one key, so the old
  // entry is removed instead. With entries A and B, moving A to B leaves B; moving A to C leaves C
  // and B. If neither URL is listed, the list is saved unchanged and the move counts as done.
  if (storage::registry_contains_url(entries, to)) {
    std::erase_if(entries, [&from](const storage::Entry& e) { return e.url == from; });
  } else if (const auto it = std::ranges::find(entries, from, &storage::Entry::url); it != entries.end()) {
    it->url = to;
  }
  if (!storage::save_subscription_registry(store, state.data_dir, entries)) return false;
  **registry = std::move(entries);
  return true;
}

// Follows a provider that announces a new address. Answers the new URL with its download when
// the key moved; none leaves the refresh on the first download.
runtime::Task<std::optional<std::pair<std::string, net::Fetched>>> follow_move(
    state::Context ctx, std::string url, TarvelHeaders headers, std::shared_ptr<const RefreshServices> services,
    RefreshRequestOptions options) {
  state::AppState& state = *ctx.state;
  // A full new URL wins over a new domain; the domain only replaces the host in the current URL,
  // keeping the rest. Both then pass the same link check as a URL given by the user.
  std::optional<std::string> candidate = headers.newUrl;
  if (!candidate && headers.newDomain) candidate = subscription::replace_url_host(url, *headers.newDomain);
  if (!candidate || *candidate == url) co_return std::nullopt;
  auto valid = validate_subscription_url(*candidate, state.catalogue_hosts);
  if (!valid) {
    log_line(state, "Подписка: сервис сообщил о новом адресе вне разрешённых хостов — остаюсь на прежнем");
    co_return std::nullopt;
  }
  const std::string moved = std::move(*valid);
  // The key's own address written another way (a default port, capitals): moving the key onto
  // itself would drop its own entry from the registry.
  if (moved == url) co_return std::nullopt;
  if (!subscription::has_https_prefix(moved)) co_return std::nullopt;

  // The new address has to answer by itself: it gets one plain route and no mirrors or fallback,
  // since an answer from elsewhere would not show that the announced URL works.
  net::FetchInput input{.url = moved, .mirrors = {}, .fallback_url = std::nullopt, .routes = {net::FetchRoute{}}};
  auto fetching = fetch_with(std::move(services), std::move(input), options);
  auto second = co_await std::move(fetching);
  // Checked before the log line below, so a download stopped by the exit is not reported as an
  // address that failed to answer.
  if (!second && cut_by_exit(ctx)) co_return std::nullopt;
  if (!second || second->profile.nodes.empty()) {
    log_line(state, "Подписка: новый адрес от сервиса не ответил — остаюсь на прежнем");
    co_return std::nullopt;
  }
  // Nothing is moved until the second download brought at least one location. The registry comes
  // first and the active URL after it; when either step fails, the caller goes on with the first
  // download and the old URL.
  if (!move_registry_key(state, *ctx.store, url, moved)) co_return std::nullopt;
  if (!store_subscription_url(state, *ctx.store, moved)) co_return std::nullopt;
  const std::string host = subscription::url_host(moved).value_or("");
  log_line(state, fmt::format("Подписка переехала на {}: ссылка обновлена", host));
  json::Value vars = json::Value::object();
  vars["host"] = host;
  events::emit_toast_vars("subscription.moved", vars, *ctx.handles);
  co_return std::pair{moved, std::move(*second)};
}

// Compares id, name and section in order, with local configurations left out on both sides because
// a provider never sends them. A reordered list counts as changed, while a change in a node's
// other fields does not; the result only decides whether the success is logged.
bool same_locations(const std::vector<Node>& before, const std::vector<Node>& after) {
  std::vector<const Node*> a;
  std::vector<const Node*> b;
  for (const Node& n : before)
    if (!n.local) a.push_back(&n);
  for (const Node& n : after)
    if (!n.local) b.push_back(&n);
  return std::ranges::equal(a, b, [](const Node* x, const Node* y) {
    return x->id == y->id && x->name == y->name && x->section == y->section;
  });
}

// An absent id is in no list, so a missing selection is treated as not local.
bool contains(std::span<const std::string> ids, const std::optional<std::string>& id) {
  return id && std::ranges::find(ids, *id) != ids.end();
}

// Everything after a successful download of `url`: the key, what the provider dictates, the
// selection, the stored profile, the reconnect and the events.
Answer apply_download(const state::Context& ctx, const std::string& url, net::Fetched fetched, bool ping_after) {
  state::AppState& state = *ctx.state;
  storage::Store& store = *ctx.store;
  const lib::AppHandleCell& cell = *ctx.handles;

  bool notes_unchanged = false;
  if (auto memo = state.subscription_notes.lock(); !memo.poisoned()) {
    // Compared before the memo is overwritten: repeated refreshes with the same notes log them
    // once. An empty memo counts as changed.
    notes_unchanged = memo->has_value() && **memo == fetched.notes;
    *memo = fetched.notes;
  }
  bool nodes_unchanged = false;
  if (const auto live = state.profile.read(); !live.poisoned())
    nodes_unchanged = same_locations(live->nodes, fetched.profile.nodes);

  // Taken before the settings are written below and not refreshed: in the rest of this function it
  // means the key was active when the download arrived.
  const bool is_active = settings_snapshot(state).subscriptionUrl == url;
  if (!notes_unchanged)
    for (const std::string& note : fetched.notes) log_line(state, fmt::format("Подписка: {}", note));

  const std::vector<std::string> local_ids = local_config_ids(state);
  std::optional<ActivationPlan> plan;
  if (!is_active) {
    // Planning comes before the first settings write, so a key that cannot be activated leaves the
    // current one in force.
    auto planned = plan_key_activation(state, store, url, true);
    if (!planned) return std::unexpected(std::move(planned).error());
    plan = std::move(*planned);
    // The URL and the selection change in one write, so no other reader finds the new key with the
    // old key's location. A selected local configuration belongs to no key and is kept; any other
    // selection gives way to the plan's, which may be none.
    auto switched = write_settings(state, store, [&](settings::Settings& s) {
      s.subscriptionUrl = url;
      if (!contains(local_ids, s.selected)) s.selected = plan->target_selected;
    });
    if (!switched) return std::unexpected(std::move(switched).error());
    update_registry_entry(state, store, *plan, cell);
    if (const auto handle = cell.get()) engine::play_event_sound(*handle, state, 0);
  }

  // The previous content stays in memory until the new profile is stored below.
  Profile previous;
  if (const auto live = state.profile.read(); !live.poisoned()) {
    previous.meta = live->meta;
  }
  std::optional<SubscriptionMeta> previous_meta;
  // For a key just switched to, the metadata in memory belongs to the other key, so the dictated
  // settings are applied as if nothing had been dictated before.
  if (is_active) previous_meta = previous.meta;
  // Taken after the key switch, so comparing it with the next settings shows only later changes;
  // the switch itself has its own condition for a restart.
  const settings::Settings old = settings_snapshot(state);
  // Applied to the stored record inside the write, so a change saved meanwhile is not lost.
  auto dictated = write_settings_if(state, store, [&](settings::Settings& s) {
    return dictated_settings::apply_dictated_settings(previous_meta, fetched.profile.meta, s);
  });
  // Three results are told apart: an error ends the refresh, an empty value means the provider's
  // settings changed nothing, and a value holds the new settings.
  if (!dictated) return std::unexpected(std::move(dictated).error());
  if (*dictated) log_line(state, "Подписка: применены настройки, заданные сервисом");
  const settings::Settings next = *dictated ? std::move(**dictated) : old;

  const bool fragments_differ =
      fragment_rule::build_fragment_rule(old, previous) != fragment_rule::build_fragment_rule(next, fetched.profile);
  bool restart = false;
  using enum connection_status::ConnectionState;
  // Only a connection that is up or coming up is restarted; a refresh never connects a program
  // that was disconnected. Switching keys with a provider location selected restarts it, but with
  // a local configuration selected the switch alone does not, and only the fragment rule or the
  // settings can.
  const connection_status::ConnectionState status = connection_status_snapshot(*state.runtime).status;
  if (status == connecting || status == connected)
    restart = (!is_active && !contains(local_ids, next.selected)) || fragments_differ ||
              settings_change::settings_need_restart(old, next);

  // The plan is set whenever the key was not active, so it is read only on that side of the
  // condition. A new key without a planned selection has no location to look for.
  if (is_active || plan->target_selected) {
    // For a switched key the selection came from that key's stored profile, not from the one in
    // memory, so its nodes are passed along for finding the old location. Reselection must come
    // before the save, which moves the downloaded profile away.
    const std::vector<Node>* old_source =
        plan && plan->target_selected && plan->target_profile ? &plan->target_profile->nodes : nullptr;
    if (auto reselected = reselect_vanished_location(state, store, fetched.profile.nodes, old_source); !reselected)
      return std::unexpected(std::move(reselected).error());
  }

  if (auto saved = save_profile_json(state, store, std::move(fetched.profile)); !saved)
    return std::unexpected(std::move(saved).error());
  // Spawned only after the settings and the profile are stored, so a failed save returns earlier
  // and leaves the running connection alone.
  if (restart && ctx.engine && ctx.runtime) ctx.runtime->spawn(reconnect(ctx.engine));
  // A repeated refresh of the active key that brought the same notes and locations stays out of
  // the log.
  if (!(notes_unchanged && nodes_unchanged && is_active)) log_line(state, "Подписка обновлена");
  state::request_tray_refresh(cell);

  ProfileView view = profile_view_snapshot(state).value_or(state::build_profile_view(Profile{}));
  emit_refreshed_profile(view, cell);
  // Read again instead of sending the settings computed above, so a selection stored by the
  // reselection is included.
  state::publish_settings(settings_snapshot(state), cell);
  emit_keys(state, cell);

  // Besides the caller's wish this needs notifications that are not held back, a runtime, and the
  // rounds registered with a live handle; if one is missing the ping is skipped and the refresh
  // still succeeds.
  if (ping_after && !state::notifications_held_back(cell) && ctx.runtime) {
    const auto handle = cell.get();
    const auto rounds = handle ? handle->managed<measurements::CatalogueRounds>() : nullptr;
    if (rounds) ctx.runtime->spawn(ping_after_refresh(rounds, handle));
  }
  return view;
}

}  // namespace

runtime::Task<std::expected<ProfileView, command_error::CommandError>> run_subscription_refresh(
    state::Context ctx, std::optional<std::string> url, bool ping_after) {
  state::AppState& state = *ctx.state;
  auto locking = state.subscription_lock->lock();
  // Held until the coroutine ends, downloads included. A second refresh waits here and reads the
  // settings, the registry and the profile only after the first has stored its result.
  const runtime::AsyncLock::Guard held = co_await std::move(locking);

  std::string target;
  if (!url) {
    // With no URL given the stored active key is refreshed as it is written, and only its host is
    // checked again, against the current list. A given URL goes through the full link check, and
    // its serialized form is what later comparisons use.
    auto active = settings_snapshot(state).subscriptionUrl;
    if (!active) co_return std::unexpected(command_error::error_from_texts(command_error::Code::no_subscription, ""));
    if (!host_allowed(*active, state.catalogue_hosts))
      co_return std::unexpected(
          command_error::error_from_texts(command_error::Code::subscription_host_not_allowed, ""));
    target = std::move(*active);
  } else {
    auto valid = validate_subscription_url(*url, state.catalogue_hosts);
    if (!valid) co_return std::unexpected(std::move(valid).error());
    target = std::move(*valid);
    // A poisoned registry skips the limit rather than blocking every new key.
    if (const auto registry = state.registry.lock(); !registry.poisoned()) {
      // With 20 entries a new URL is refused, but one that is listed, or is the active key though
      // missing from the registry, goes on.
      if (!storage::registry_contains_url(*registry, target) && registry->size() >= kKeyLimit &&
          settings_snapshot(state).subscriptionUrl != target)
        co_return std::unexpected(
            command_error::error_from_texts(command_error::Code::subscription_limit, std::to_string(kKeyLimit)));
    }
  }

  const settings::Settings current = settings_snapshot(state);
  const RefreshRequestOptions options = request_options(current);
  // Decides whether the profile in memory belongs to the target. Another key's headers would
  // supply foreign mirrors and a foreign fallback, so they are read only when this holds.
  const bool was_active = current.subscriptionUrl == target;

  std::optional<TarvelHeaders> headers;
  // Headers kept from a plain http key are not used, in line with the rule that its mirrors and
  // settings do not apply.
  if (was_active && subscription::has_https_prefix(target)) {
    if (const auto live = state.profile.read(); !live.poisoned()) headers = live->meta.tarvel;
  }

  const auto services = ctx.handles->managed<RefreshServices>();

  net::FetchInput input;
  input.url = target;
  input.mirrors = mirror_hosts(target, headers ? &*headers : nullptr, state.catalogue_hosts);
  // The fallback comes from a provider's header, so it must pass the same check as a typed link;
  // one equal to the target would only repeat the same request.
  if (headers && headers->fallbackUrl && *headers->fallbackUrl != target &&
      validate_subscription_url(*headers->fallbackUrl, state.catalogue_hosts))
    input.fallback_url = headers->fallbackUrl;
  input.routes.push_back(net::FetchRoute{});
  auto hold = std::make_shared<LocationHold>();
  // At most one proxied route is added: a running tunnel is used as it is, and a temporary engine
  // is considered only without one.
  if (auto tunnel = engine_proxy_endpoint(state)) {
    input.routes.push_back(
        net::FetchRoute{.label = "загружено через туннель", .proxy = *tunnel, .delay = kTunnelDelay});
  } else if (services && services->starts_location_proxies()) {
    if (auto location = route_location(state, current.selected)) {
      // The label is built first, because the next statement moves the location away.
      std::string label = fmt::format("загружено через локацию {}", location->name);
      // Nothing starts yet: the engine is launched only if the race calls this. It owns copies of
      // the services and the hold, so a call that ends late still finds both.
      net::PendingEndpoint pending = [services, node = std::move(*location), hold] {
        return prepare_location(services, node, hold);
      };
      input.routes.push_back(
          net::FetchRoute{.label = std::move(label), .proxy = std::move(pending), .delay = kLocationDelay});
    }
  }

  auto fetching = fetch_with(services, std::move(input), options);
  auto first = co_await std::move(fetching);
  // Released on success and failure alike, before anything is stored. It stops an engine already
  // started and makes the hold drop one that is still starting.
  hold->release();
  // Cut short by the exit: the stored profile keeps its last error as it was.
  if (!first && cut_by_exit(ctx)) co_return std::unexpected(cancelled());
  if (!first) co_return std::unexpected(record_failure(state, *ctx.store, *ctx.handles, target, first.error()));

  net::Fetched fetched = std::move(*first);
  // Only a key that was already active is moved; a newly added one is stored under the URL that
  // was given.
  if (was_active) {
    const TarvelHeaders announced = fetched.profile.meta.tarvel;
    auto following = follow_move(ctx, target, announced, services, options);
    auto moved = co_await std::move(following);
    if (moved) {
      // The active URL in the settings was changed along with the move, so the step below still
      // finds this key active and does not plan an activation.
      target = std::move(moved->first);
      fetched = std::move(moved->second);
    } else if (cut_by_exit(ctx)) {
      // The key did not move; nothing of this refresh is stored on the way out.
      co_return std::unexpected(cancelled());
    }
  }
  co_return apply_download(ctx, target, std::move(fetched), ping_after);
}

std::expected<settings::Settings, command_error::CommandError> store_subscription_url(state::AppState& state,
                                                                                      storage::Store& store,
                                                                                      const std::string& url) {
  return write_settings(state, store, [&url](settings::Settings& s) { s.subscriptionUrl = url; });
}

void emit_refreshed_profile(const ProfileView& view, const lib::AppHandleCell& cell) {
  state::emit_profile(view, cell);
}

namespace {

// Builds what a refresh needs from objects that live as long as the program. The state is looked
// up at each engine start through the finder, so this object does not own it.
class ProgramRefreshServices final : public RefreshServices {
 public:
  ProgramRefreshServices(runtime::Runtime& rt, catalogue::DownloadShared shared,
                         std::shared_ptr<const net::Sleeper> sleeper, StateFinder find_state)
      : rt_(rt), shared_(std::move(shared)), sleeper_(std::move(sleeper)), find_state_(std::move(find_state)) {}

  // Each race gets its own downloads object, because the timeout, TLS and HTTP choices are those
  // of one refresh; the sleeper is shared.
  net::RaceDeps race_deps(const RefreshRequestOptions& options) const override {
    return {.downloads = std::make_shared<catalogue::PoolDownloads>(
                rt_, shared_,
                catalogue::DownloadOptions{.timeout = options.timeout, .tls = options.tls, .http = options.http}),
            .sleeper = sleeper_};
  }
  // Without a finder the refresh leaves the location route out instead of adding one that must
  // fail.
  bool starts_location_proxies() const override { return static_cast<bool>(find_state_); }
  // A temporary engine for the one location; the guard stops it when the refresh lets go.
  runtime::Task<std::expected<LocationProxy, net::NetError>> start_location_proxy(Node node) const override {
    // The shared pointer stays in the coroutine, so the state outlives the wait for the engine. A
    // finder that returns none makes this route fail as unreachable.
    const auto state = find_state_ ? find_state_() : nullptr;
    if (!state) co_return std::unexpected(net::unreachable_error());
    const dns::DnsServer direct = engine::effective_dns_servers(settings_snapshot(*state)).direct;
    // Copied in one statement so that the read lock ends here and is not held while the engine
    // starts.
    options::PinMap pins = *state->cert_pins.read();
    auto starting = engine::start_temp_proxy(engine::program_temp_engine_env(*state), state->cores_dir, std::move(node),
                                             direct, std::move(pins));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(net::net_message(std::move(started.error())));
    const net::LocalProxy endpoint{std::pair(started->user, started->pass), started->port};
    auto held = std::make_shared<engine::TempXray>(std::move(started->engine));
    // The guard's pointer is only a token; its deleter owns the engine. When the last copy of the
    // guard goes, the deleter moves the engine out and stops it, whether the download won, lost or
    // was cut short.
    std::shared_ptr<void> guard(held.get(), [held](void*) mutable { engine::stop_temp_engine(std::move(*held)); });
    co_return LocationProxy{endpoint, std::move(guard)};
  }

 private:
  // Kept by reference: the runtime must outlive this object and the downloads it creates.
  runtime::Runtime& rt_;
  catalogue::DownloadShared shared_;
  std::shared_ptr<const net::Sleeper> sleeper_;
  StateFinder find_state_;
};

}  // namespace

std::shared_ptr<RefreshServices> program_refresh_services(runtime::Runtime& rt, catalogue::DownloadShared shared,
                                                          std::shared_ptr<const net::Sleeper> sleeper,
                                                          StateFinder find_state) {
  return std::make_shared<ProgramRefreshServices>(rt, std::move(shared), std::move(sleeper), std::move(find_state));
}

}  // namespace catalogue
