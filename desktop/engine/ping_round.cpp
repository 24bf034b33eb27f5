/*
 * Measures the delays of the profile's locations and keeps the result table, the history, the
 * in-flight counts and the window's events in step. ping_locations drives a round: it registers
 * the ids with a PingingGuard, takes the engine lock and then the measurement lock, picks a method
 * and hands the nodes to through_engine or direct. Single results flow through publish_ping_result
 * while the round runs, and complete writes the final map and closes the guard. A round without an
 * id list is full and replaces the table; a round with one only updates its own entries.
 */
#include "desktop/engine/ping_round.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/json/json.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/state/tray_control.hpp"

namespace engine {

namespace asio = boost::asio;
using pinger::PingMap;
using state::emit_pinging;
using state::emit_pings;
using state::EngineLock;
using state::last_ping_stamp;
using state::lock_engine;
using state::log_app_line;
using state::ping_results_snapshot;
using state::pinging_ids;
using state::PingStamp;
using state::request_tray_refresh;
using state::RuntimeState;
using Delay = std::optional<std::uint32_t>;

namespace {

// Lowers the number of rounds that still wait for this id. The entry is erased at the last one
// instead of staying at zero, so being in the map means being in flight. With two overlapping
// rounds the count goes from 2 to 1 and the id stays.
void count_down(AppState& state, const std::string& id) {
  auto in_flight = state.pings_in_flight.lock();
  if (in_flight.poisoned()) return;
  const auto it = in_flight->find(id);
  if (it == in_flight->end()) return;
  if (it->second <= 1)
    in_flight->erase(it);
  else
    --it->second;
}

void emit(const std::shared_ptr<lib::AppHandle>& app, std::string_view event, const std::string& payload) {
  if (app) (void)app->emit(event, payload);
}

void publish_pinging(AppState& state, const std::shared_ptr<lib::AppHandle>& app) {
  if (app) (void)emit_pinging(*app, pinging_ids(state));
}

void tray_refresh(const std::shared_ptr<lib::AppHandle>& app) {
  if (!app) return;
  lib::AppHandleCell cell;
  cell.set(app);
  request_tray_refresh(cell);
}

// Builds one JSON object with an array per id, oldest delay first. A measurement without a delay
// becomes null, so a ring of 35 and a failure is written as {"a":[35,null]}.
std::string history_payload(const std::map<std::string, std::deque<Delay>>& history) {
  json::Writer out;
  out.begin_object();
  for (const auto& [id, ring] : history) {
    out.key(id);
    out.begin_array();
    for (const Delay& d : ring) {
      if (d)
        out.unsigned_integer(*d);
      else
        out.null();
    }
    out.end_array();
  }
  out.end_object();
  return out.text();
}

// Selects nodes in profile order, not in the order of the ids. Without a list it takes the whole
// profile, ids that are not in the profile drop out, and a poisoned profile gives an empty list,
// which ping_locations treats as nothing to measure.
std::vector<Node> active_list(const AppState& state, const std::optional<std::vector<std::string>>& ids) {
  std::vector<Node> out;
  const auto profile = state.profile.read();
  if (profile.poisoned()) return out;
  for (const Node& node : profile->nodes)
    if (!ids || std::find(ids->begin(), ids->end(), node.id) != ids->end()) out.push_back(node);
  return out;
}

std::vector<std::string> ids_of(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<pinger::EndpointEntry> endpoint_entries(const std::vector<Node>& nodes) {
  std::vector<pinger::EndpointEntry> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) out.push_back({n.id, pinger::node_endpoints(n)});
  return out;
}

// Uses tcp as a test value: effective_ping_method replaces it only while a TUN connection is up or
// coming up, so a changed answer means TUN.
bool tun_active(const AppState& state) {
  const auto status = state.runtime->connection_status.read();
  if (status.poisoned()) return false;
  return effective_ping_method(settings::PingType::tcp, *status) != settings::PingType::tcp;
}

// Table, history, stamp, "pings", the guard's end, the tray; the copy of the table.
PingMap complete(AppState& state, PingingGuard& guard, const std::shared_ptr<lib::AppHandle>& app, bool full,
                 const PingMap& results) {
  {
    auto table = state.ping_results.write();
    if (!table.poisoned()) {
      // Replacing the table also drops locations that left the profile. A partial round must merge
      // instead, or it would wipe the delays of the locations it did not measure.
      if (full) {
        *table = results;
      } else {
        for (const auto& [id, delay] : results) table->insert_or_assign(id, delay);
      }
    }
  }
  std::optional<std::string> history;
  {
    auto rings = state.ping_history.write();
    if (!rings.poisoned()) {
      for (const auto& [id, delay] : results) {
        auto& ring = (*rings)[id];
        // The oldest entry leaves before the new one enters, which keeps the ring at no more than
        // kPingHistoryLength.
        if (ring.size() >= kPingHistoryLength) ring.pop_front();
        ring.push_back(delay);
      }
      // Only a full round may prune, since in a partial one a missing id just means that it was
      // not asked for.
      if (full) std::erase_if(*rings, [&](const auto& entry) { return !results.contains(entry.first); });
      history = history_payload(*rings);
    }
  }
  if (history) emit(app, events::kPingHistory, *history);
  // Waiting full rounds read this stamp to decide whether they can skip their work. A partial
  // round must not set it, or they would skip locations that nobody measured.
  if (full) {
    auto stamp = state.last_ping.lock();
    if (!stamp.poisoned())
      *stamp =
          PingStamp{state.runtime->clock->monotonic_ms(), static_cast<std::uint64_t>(state.runtime->clock->now_ms())};
  }
  // The window gets the final table before the guard's release announces that pinging has ended.
  PingMap table = ping_results_snapshot(state);
  if (app) (void)emit_pings(*app, table);
  guard.release();
  tray_refresh(app);
  return table;
}

// The callbacks hold the guard by reference, so it must outlive the batch; ping_locations keeps it
// in its own frame across the await.
asio::awaitable<std::expected<PingMap, std::string>> through_engine(std::vector<Node> nodes, PingingGuard& guard,
                                                                    const PingWorld& world, settings::PingSettings ping,
                                                                    const dns::DnsServer& direct) {
  RuntimeState& runtime = *guard.state().runtime;
  auto batch = pinger::ping_through_engine(
      std::move(nodes), [&guard](const std::string& id, Delay d) { publish_ping_result(guard, id, d); },
      world.engine_batch(std::move(ping), direct), [&runtime](std::string line) { log_app_line(runtime, line); });
  co_return co_await std::move(batch);
}

asio::awaitable<PingMap> direct(std::vector<pinger::EndpointEntry> entries, std::chrono::milliseconds timeout,
                                bool icmp, const dns::DnsServer& server, PingingGuard& guard, const PingWorld& world) {
  auto batch = pinger::ping_direct(
      std::move(entries), timeout, icmp, server,
      [&guard](const std::string& id, Delay d) { publish_ping_result(guard, id, d); }, world.probe);
  co_return co_await std::move(batch);
}

// The WireGuard locations of a direct round: through the engine, else by ICMP.
asio::awaitable<PingMap> wireguard_job(std::vector<Node> nodes, std::chrono::milliseconds timeout,
                                       settings::PingSettings ping, dns::DnsServer server, PingingGuard& guard,
                                       const PingWorld& world) {
  if (nodes.empty()) co_return PingMap{};
  // Built before the nodes are moved into the engine attempt, because the ICMP fallback needs the
  // endpoints afterwards.
  auto entries = endpoint_entries(nodes);
  auto engine = through_engine(std::move(nodes), guard, world, std::move(ping), server);
  auto got = co_await std::move(engine);
  if (got) co_return std::move(*got);
  log_app_line(*guard.state().runtime,
               fmt::format("Пинг через ядро не удался ({}), для WireGuard использую ICMP", got.error()));
  auto echoes = direct(std::move(entries), timeout, true, server, guard, world);
  co_return co_await std::move(echoes);
}

}  // namespace

std::chrono::milliseconds per_ping_timeout(const settings::PingSettings& ping) {
  // Keeps the configured value within 1 to 20 seconds: 300 becomes 1000 and 60000 becomes 20000.
  return std::chrono::milliseconds(std::clamp<std::uint32_t>(ping.timeoutMs, 1000, 20000));
}

settings::PingType effective_ping_method(settings::PingType kind, const connection_status::ConnectionStatus& status) {
  using connection_status::ConnectionState;
  // A connection that is still coming up counts as TUN too. Only tcp and icmp are replaced below;
  // the methods that go through the proxy stay as chosen.
  const bool tun = (status.status == ConnectionState::connecting || status.status == ConnectionState::connected) &&
                   status.mode == settings::ConnectionMode::tun;
  if (tun && (kind == settings::PingType::tcp || kind == settings::PingType::icmp))
    return settings::PingType::proxy_get;
  return kind;
}

PingingGuard::PingingGuard(AppState& state, std::shared_ptr<lib::AppHandle> app, std::vector<std::string> ids)
    : inner_(std::make_unique<Inner>()) {
  inner_->state = &state;
  inner_->app = std::move(app);
  // The set folds duplicates, so an id passed twice is counted once, matching the single
  // count_down that take or release does for it.
  inner_->ids = std::set<std::string>(ids.begin(), ids.end());
  auto in_flight = state.pings_in_flight.lock();
  if (in_flight.poisoned()) return;
  for (const auto& id : inner_->ids) ++(*in_flight)[id];
}

// A guard that was moved from has no inner state and must not count down again; the new holder
// does that.
PingingGuard::~PingingGuard() {
  if (inner_) release();
}

// Ends the wait for one id early. Erasing it from the guard's own set decides who counts it down,
// so a repeated result, or one that arrives after release, returns false and leaves the shared
// count alone.
bool PingingGuard::take(const std::string& id) {
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->ids.erase(id) == 0) return false;
  }
  count_down(*inner_->state, id);
  return true;
}

// Gives back the ids that take has not claimed and may be called repeatedly: complete calls it,
// and the destructor finds it done. The ids are moved out under the mutex and counted down after
// it is let go, so the guard's mutex and the in-flight lock are never held together here.
void PingingGuard::release() {
  std::set<std::string> left;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->released) return;
    inner_->released = true;
    left = std::exchange(inner_->ids, {});
  }
  for (const auto& id : left) count_down(*inner_->state, id);
  publish_pinging(*inner_->state, inner_->app);
}

PingingGuard begin_pinging(AppState& state, std::shared_ptr<lib::AppHandle> app, std::vector<std::string> ids) {
  PingingGuard guard(state, app, std::move(ids));
  // Follows the guard's construction, so that the published list already contains the new ids.
  publish_pinging(state, app);
  return guard;
}

void publish_ping_result(PingingGuard& guard, const std::string& id, Delay delay) {
  AppState& state = guard.state();
  {
    auto table = state.ping_results.write();
    if (!table.poisoned()) table->insert_or_assign(id, delay);
  }
  (void)guard.take(id);
  // A hidden window gets no single events. The table and the count are already updated, and
  // complete sends the whole table at the end of the round.
  if (!state.runtime->window_visible.load()) return;
  bool still = false;
  {
    // Another round may still be measuring the same id, in which case it remains in the map after
    // take and the window is told that it is still pinging.
    auto in_flight = state.pings_in_flight.lock();
    still = !in_flight.poisoned() && in_flight->contains(id);
  }
  json::Writer out;
  out.begin_array();
  out.string(id);
  if (delay)
    out.unsigned_integer(*delay);
  else
    out.null();
  out.boolean(still);
  out.end_array();
  emit(guard.app(), events::kPingResult, out.text());
}

PingWorld program_ping_world(AppState& state, net::LatencyEnv direct, net::ProbeEnv requests) {
  PingWorld world;
  world.probe = pinger::program_probe(std::move(direct));
  // The factory refers to the state, which must therefore outlive the returned world. The requests
  // are copied into each batch function, since the factory can be called more than once.
  world.engine_batch = [&state, requests = std::move(requests)](settings::PingSettings ping,
                                                                dns::DnsServer direct_dns) -> pinger::EngineBatchFn {
    options::PinMap pins;
    // Copied, so the read lock is not held while the engine runs. With a poisoned lock the batch
    // goes on with no pins.
    if (auto held = state.cert_pins.read(); !held.poisoned()) pins = *held;
    engine::ProbeRunWorld run{engine::program_temp_engine_env(state), state.cores_dir, std::move(direct_dns),
                              std::move(pins)};
    // This lambda is itself a coroutine and reads its captures from the closure, so the batch
    // function must stay alive until the batches it started have finished.
    return [run = std::move(run), ping = std::move(ping), requests](
               std::vector<Node> slice,
               engine::PingAccumulator& into) -> asio::awaitable<std::expected<void, measurements::ProbeFailure>> {
      auto batch = engine::ping_via_tester(run, std::move(slice), ping, requests, into);
      co_return co_await std::move(batch);
    };
  };
  return world;
}

PingWorldSource program_ping_worlds(runtime::Runtime& rt, std::shared_ptr<net::ClockOffsets> offsets,
                                    net::DnsEnv door) {
  net::LatencyEnv direct = net::program_latency_env(rt);
  // Copied here and moved only further down, because both environments need the same http entry.
  direct.dns.http = door.http;
  direct.dns.destinations = std::move(door.destinations);
  net::ProbeEnv requests = net::program_probe_env(std::move(offsets), rt.blocking_executor());
  requests.http = std::move(door.http);
  return [direct = std::move(direct), requests = std::move(requests)](AppState& state) {
    return program_ping_world(state, direct, requests);
  };
}

asio::awaitable<PingMap> ping_locations(AppState& state, std::shared_ptr<lib::AppHandle> app,
                                        std::optional<std::vector<std::string>> ids, PingWorld world) {
  using namespace asio::experimental::awaitable_operators;
  // Read before any wait, because the stamp is compared with it later. For a call begun at 1000, a
  // stamp of 4000 means that a full round ended meanwhile and its table is returned, while a stamp
  // of 900 is older and a new round runs.
  const std::int64_t start = state.runtime->clock->monotonic_ms();
  // A missing list and an empty one differ: the empty one is a partial round that selects nothing
  // and returns the present table at once.
  const bool full = !ids.has_value();
  std::vector<Node> nodes;
  std::optional<PingingGuard> guard;
  if (!full) {
    // Registered before the wait, so a call waiting for the lock already shows as pinging.
    nodes = active_list(state, ids);
    if (nodes.empty()) co_return ping_results_snapshot(state);
    guard.emplace(begin_pinging(state, app, ids_of(nodes)));
  }
  // Held until the coroutine ends, so rounds run one after another.
  auto locking = lock_engine(*state.runtime);
  const EngineLock::Guard engine_held = co_await std::move(locking);
  if (full) {
    const auto stamp = last_ping_stamp(state);
    // A full round finished while this one waited.
    if (stamp && stamp->monotonic_ms >= start) co_return ping_results_snapshot(state);
    // Read only now, so that profile changes made during the wait are included.
    nodes = active_list(state, std::nullopt);
    if (nodes.empty()) co_return ping_results_snapshot(state);
    guard.emplace(begin_pinging(state, app, ids_of(nodes)));
  }
  // Taken after the engine lock: the verification round of the automatic choice holds it
  // across its probe runs and never waits for the engine lock.
  auto measuring = state.measurement_lock->lock();
  const runtime::AsyncLock::Guard measurement = co_await std::move(measuring);

  // Read after both waits, so the round follows the settings in force when it starts. Default
  // settings serve if the lock is poisoned.
  settings::Settings settings;
  if (auto held = state.settings.read(); !held.poisoned()) settings = *held;
  const auto timeout = per_ping_timeout(settings.ping);
  const bool tun = tun_active(state);
  settings::PingType method = settings.ping.kind;
  if (tun && (method == settings::PingType::tcp || method == settings::PingType::icmp))
    method = settings::PingType::proxy_get;
  const dns::DnsServer direct_dns = dns_fallback::effective_dns_servers(settings).direct;
  settings::PingSettings ping = settings.ping;

  PingMap results;
  if (method == settings::PingType::proxy_get || method == settings::PingType::proxy_head) {
    ping.kind = method;
    auto engine_round = through_engine(nodes, *guard, world, ping, direct_dns);
    auto got = co_await std::move(engine_round);
    if (got) {
      results = std::move(*got);
    } else if (tun) {
      log_app_line(*state.runtime,
                   fmt::format("Пинг через прокси не удался ({}); в TUN TCP-пинг неточен — оставляю прежние результаты",
                               got.error()));
      // Returns without complete, so this round adds nothing to the history and sets no full-round
      // stamp.
      guard->release();
      co_return ping_results_snapshot(state);
    } else {
      log_app_line(*state.runtime, fmt::format("Пинг через прокси не удался ({}), использую TCP", got.error()));
      auto tcp = direct(endpoint_entries(nodes), timeout, false, direct_dns, *guard, world);
      results = co_await std::move(tcp);
    }
  } else {
    std::vector<Node> wireguard;
    std::vector<Node> others;
    // WireGuard runs over UDP and has no TCP port to connect to, so those nodes get a job of their
    // own. The nodes are moved out here; the guard already holds their ids.
    for (Node& n : nodes) (pinger::is_wireguard(n) ? wireguard : others).push_back(std::move(n));
    auto plain =
        direct(endpoint_entries(others), timeout, method == settings::PingType::icmp, direct_dns, *guard, world);
    auto wg = wireguard_job(std::move(wireguard), timeout, ping, direct_dns, *guard, world);
    // Runs both jobs at the same time and goes on when both are done. Each node went into just one
    // list, so the two maps complement each other in the merge.
    auto both = co_await (std::move(plain) && std::move(wg));
    results = std::move(std::get<0>(both));
    pinger::merge_ping_maps(results, std::move(std::get<1>(both)));
  }
  co_return complete(state, *guard, app, full, results);
}

}  // namespace engine
