/*
 * Picks the location to connect to and its fallbacks. choose_location_automatically takes fresh or
 * new ping results, folds them into smoothed latencies and ranks a copy of the server pool. verify
 * may then reorder that list by download probes, keep_previous may bring the last automatic
 * location back to the front, and the front becomes the choice while the rest goes to
 * pick_fallback_candidates. Stamps, verdicts and smoothed values are shared through AppState, and
 * slow work goes through AutoSelectNeeds. A probe round that yields nothing leaves the ping order
 * standing and does not fail the choice.
 */
#include "desktop/measurements/auto_select.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/checks/auto_health.hpp"
#include "core/checks/quality.hpp"
#include "core/import/subscription/subscription.hpp"
#include "desktop/measurements/ping_table.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/status_events.hpp"

namespace measurements {

std::string probe_error_text(const ProbeFailure& failure) {
  if (failure.kind == ProbeFailureKind::timed_out) return "xray: timeout";
  return failure.text;
}

}  // namespace measurements

namespace measurements {
namespace {

using Results = std::map<std::string, std::optional<std::uint32_t>>;

constexpr std::int64_t kPingFreshMs = 300'000;
// Applied before verification, so a previous automatic location ranked thirteenth or lower can be
// neither probed nor kept.
constexpr std::size_t kRankedKept = 12;
constexpr int kMaxProbeRuns = 6;
constexpr std::size_t kMaxFallbacks = 2;

void publish(const AutoSelectNeeds& needs, connection_status::ConnectStage stage) { needs.publish_stage(stage); }

// A wall clock set back reads as old: the unsigned age is then huge.
bool ping_fresh(const state::AppState& state, const std::optional<state::PingStamp>& stamp) {
  if (!stamp) return false;
  const auto& clock = *state.runtime->clock;
  // A stamp ahead of the monotonic clock counts as age 0. Both ages must pass: exactly 300,000 ms
  // is still fresh, 300,001 ms is not.
  const std::int64_t monotonic_age = std::max<std::int64_t>(clock.monotonic_ms() - stamp->monotonic_ms, 0);
  const std::uint64_t wall_age = state::now_ms(clock) - stamp->wall_ms;
  return monotonic_age <= kPingFreshMs && wall_age <= static_cast<std::uint64_t>(kPingFreshMs);
}

void put_ranking(PingMap& ranking, const Results& smoothed) {
  // Ids missing from the smoothed set keep their entry, which the partial fold below relies on.
  for (const auto& [id, delay] : smoothed) ranking.insert_or_assign(id, delay);
}

// Folds the round into the smoothed latencies once: a new round is folded whole, and within the
// same round only what a single ping changed since, so repeated connects do not smooth one round
// over and over.
PingMap fold_latencies(state::AppState& state, const Results& results) {
  // Held until the return, so comparing the stamp, smoothing and storing happen as one step for
  // concurrent choices.
  auto ranking = state.auto_select->latency_ranking.lock();
  const auto stamp = last_ping_stamp(state);
  const auto monotonic = stamp ? std::optional(stamp->monotonic_ms) : std::nullopt;
  const auto wall = stamp ? std::optional(stamp->wall_ms) : std::nullopt;
  const bool same_stamp = ranking->folded_monotonic_ms == monotonic && ranking->folded_wall_ms == wall;
  // Two absent stamps count as the same round, so an empty ranking is tested too and gets a full
  // fold.
  if (!same_stamp || ranking->ranking.empty()) {
    ranking->ranking.clear();
    put_ranking(ranking->ranking, quality::smooth_server_latencies(ranking->smoothed, results));
  } else {
    Results changed;
    // With A 40 and B 60 folded before and A 40 and B 90 now, only B is smoothed again. An id gone
    // from the results keeps its ranking until the next full fold.
    for (const auto& [id, delay] : results) {
      const auto old = ranking->folded_results.find(id);
      if (old == ranking->folded_results.end() || old->second != delay) changed.emplace(id, delay);
    }
    if (!changed.empty()) put_ranking(ranking->ranking, quality::smooth_server_latencies(ranking->smoothed, changed));
  }
  ranking->folded_results = results;
  ranking->folded_monotonic_ms = monotonic;
  ranking->folded_wall_ms = wall;
  return ranking->ranking;
}

// A location missing from the ranking and one that did not answer both come out as none.
std::optional<std::uint32_t> ranked_delay(const PingMap& ranking, const Node& node) {
  const auto found = ranking.find(node.id);
  return found == ranking.end() ? std::nullopt : found->second;
}

// Without any recorded failure every location counts as healthy. Callers pass the locked ping
// table, so they must hold its lock during the call.
bool healthy(const auto_health::AutoHealthState& health, const Node& node, std::int64_t now) {
  return health.failures.empty() ||
         auto_health::server_health_verdict(health, node, now) == auto_health::HealthVerdict::usable;
}

runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> run_probe(
    const AutoSelectNeeds& needs, std::vector<Node> group, measurements::ProbeParams params) {
  co_return co_await needs.probe_locations(std::move(group), std::move(params));
}

struct ProbeRound {
  measurements::ProbeResults results;
  std::optional<std::string> error_text;
};

// Groups whose temporary engine broke after it started get one more run, then are halved; at
// most six runs in all. Only the whole list failing to start (or timing out) ends the round.
runtime::Task<ProbeRound> probe_candidates(state::AppState& state, const AutoSelectNeeds& needs,
                                           std::vector<Node> unprobed) {
  ProbeRound round;
  // The direct server of a fresh settings copy, as the engine would be built with it.
  const measurements::ProbeParams params{state.cores_dir,
                                         dns_fallback::effective_dns_servers(settings_snapshot(state)).direct,
                                         std::chrono::milliseconds(10'000)};
  const std::size_t whole = unprobed.size();
  bool first = true;
  int runs = 0;
  std::vector<std::vector<Node>> stack;
  stack.push_back(std::move(unprobed));
  const auto merge = [&round](const measurements::ProbeResults& results) {
    // A pass is never undone: a new id starts as false and later results are or-ed in.
    for (const auto& [id, ok] : results) round.results[id] = round.results[id] || ok;
  };
  while (!stack.empty()) {
    std::vector<Node> group = std::move(stack.back());
    stack.pop_back();
    // True for the first group only. A half that later times out or cannot start is dropped, and
    // the groups left on the stack still get their turn.
    const bool whole_list = std::exchange(first, false) && group.size() == whole;
    // Once the runs are used up, the remaining groups are emptied from the stack without being
    // probed and get no verdict.
    if (group.empty() || runs >= kMaxProbeRuns) continue;
    ++runs;
    auto outcome = co_await run_probe(needs, group, params);
    if (outcome) {
      merge(*outcome);
      continue;
    }
    if (outcome.error().kind == measurements::ProbeFailureKind::engine_error && runs < kMaxProbeRuns) {
      // The retry counts towards the same limit and replaces the outcome, so the checks below
      // judge the second failure.
      ++runs;
      outcome = co_await run_probe(needs, group, params);
      if (outcome) {
        merge(*outcome);
        continue;
      }
    }
    if (outcome.error().kind == measurements::ProbeFailureKind::engine_error) {
      // A single location that still breaks the engine is given up here and stays without a
      // verdict.
      if (group.size() >= 2) {
        const auto half = static_cast<std::ptrdiff_t>(group.size() / 2);
        std::vector<Node> second(std::make_move_iterator(group.begin() + half), std::make_move_iterator(group.end()));
        group.resize(static_cast<std::size_t>(half));
        // The earlier half is pushed last and so probed first, which matters when the runs are
        // short. If every run broke, twelve locations would use all six in groups of 12, 12, 6, 6,
        // 3 and 3.
        stack.push_back(std::move(second));
        stack.push_back(std::move(group));
      }
      continue;
    }
    if (whole_list) {
      round.error_text = measurements::probe_error_text(outcome.error());
      break;
    }
  }
  co_return round;
}

void evaluate(state::AppState& state, std::span<const Node> candidates, std::vector<Node>& ranked,
              const PingMap& ranking) {
  const bool any_ok = std::ranges::any_of(candidates, [&](const Node& node) {
    return measurements::probe_verdict(state, node.id) == measurements::ProbeVerdict::ok;
  });
  // Without a single pass the verdicts do not touch the order, so a failure shared by all
  // candidates cannot reshuffle them.
  if (!any_ok) {
    state::log_app_line(state, "Автовыбор: ни одна локация не довезла проверочную загрузку — выбираю по пингу");
    return;
  }
  const auto failed = measurements::failed_location_names(state, candidates);
  if (!failed.empty())
    state::log_app_line(state,
                        fmt::format("Автовыбор: пропускаю локации, где трафик замирает после первых килобайт: {}",
                                    fmt::join(failed, ", ")));
  // Sorts the whole list, including locations that did not answer a ping and so were not
  // candidates.
  if (ranked.size() >= 2) measurements::sort_nodes(ranked, ranking, measurements::verdict_lookup(state));
}

runtime::Task<void> verify(state::AppState& state, const AutoSelectNeeds& needs, std::vector<Node>& ranked,
                           const PingMap& ranking) {
  std::vector<Node> candidates;
  for (const Node& node : ranked)
    if (ranked_delay(ranking, node)) candidates.push_back(node);
  // One candidate leaves nothing to compare, and a verdict under the empty id means a recent round
  // yielded nothing. Either way the ping order stands.
  if (candidates.size() < 2 || measurements::probe_verdict(state, "")) co_return;
  auto unprobed = measurements::unprobed_nodes(state, candidates);
  // When every candidate has a cached verdict, no download runs and the cached ones are evaluated
  // directly.
  if (!unprobed.empty()) {
    publish(needs, connection_status::ConnectStage::verifying);
    ProbeRound round;
    {
      // The scope releases the lock as soon as the probes end, so other measurements wait only for
      // the downloads and not for the evaluation.
      auto measuring = co_await state.measurement_lock->lock();
      round = co_await probe_candidates(state, needs, std::move(unprobed));
    }
    // Also reached when every group broke after starting. No error text is set then, so the log
    // line falls back to fixed words.
    if (round.results.empty()) {
      // The marker under the empty id holds verification off for the next five minutes.
      measurements::record_probe_verdict(state, "", false);
      state::log_app_line(state, fmt::format("Автовыбор: проверка загрузкой не запустилась ({}) — выбираю по пингу",
                                             round.error_text.value_or("no candidate could be checked")));
      co_return;
    }
    measurements::record_probe_verdicts(state, std::move(round.results));
  }
  evaluate(state, candidates, ranked, ranking);
}

// A newcomer replaces the previous automatic location only when at least 20 ms and 25 % faster.
void keep_previous(state::AppState& state, std::vector<Node>& ranked, const PingMap& ranking, std::int64_t now) {
  const auto previous = last_auto_location(state);
  if (!previous || ranking.empty() || ranked.empty()) return;
  const auto at = std::ranges::find(ranked, *previous, &Node::id);
  // A previous location that was cut from the list or already leads it needs no move.
  if (at == ranked.end() || at == ranked.begin()) return;
  const auto own = ranked_delay(ranking, *at);
  const auto best = ranked_delay(ranking, ranked.front());
  if (!own || !best) return;
  {
    auto table = measurements::lock_ping_table(state);
    if (!healthy(*table, *at, now)) return;
  }
  if (measurements::probe_verdict(state, at->id) == measurements::ProbeVerdict::failed) return;
  // With the previous at 100 ms, a best of 85 is too close and 78 is above the 75 limit, so both
  // lose; 75 wins. The signed difference turns negative when the previous is faster than the
  // front, which also counts as close.
  const bool close = static_cast<std::int64_t>(*own) - static_cast<std::int64_t>(*best) < 20;
  const bool not_much_faster = static_cast<double>(*best) > 0.75 * static_cast<double>(*own);
  // Only the previous location moves to the front; those before it shift back by one in unchanged
  // order.
  if (close || not_much_faster) std::rotate(ranked.begin(), at, at + 1);
}

}  // namespace

runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> StandingAutoSelectNeeds::ping_locations() const {
  co_return ping_results_snapshot(state_);
}

runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>>
StandingAutoSelectNeeds::probe_locations(std::vector<Node>, measurements::ProbeParams) const {
  // start_failed on the whole list ends the round at once without a retry, so verify sets its
  // marker and the ping order decides.
  co_return std::unexpected(
      measurements::ProbeFailure{measurements::ProbeFailureKind::start_failed, "xray: not available"});
}

void StandingAutoSelectNeeds::publish_stage(connection_status::ConnectStage stage) const {
  publish_connect_stage(state_, stage, cell_);
}

runtime::Task<std::expected<AutoChoice, command_error::CommandError>> choose_location_automatically(
    state::AppState& state, const AutoSelectNeeds& needs) {
  Results results;
  if (ping_fresh(state, last_ping_stamp(state))) {
    results = ping_results_snapshot(state);
  } else {
    publish(needs, connection_status::ConnectStage::pinging);
    // The round must store its stamp before it returns, because fold_latencies reads the stamp
    // from the state to tell a new round from an old one.
    results = co_await needs.ping_locations();
  }
  const PingMap ranking = fold_latencies(state, results);
  // Taken after the ping round and used for every health check of this choice, so they all judge
  // the same moment.
  const auto now = static_cast<std::int64_t>(state::now_ms(*state.runtime->clock));

  std::vector<Node> ranked;
  {
    // The pool holds pointers into the profile, so the nodes are copied while the read lock is
    // held. The scope ends both locks before the next co_await.
    const auto profile = state.profile.read();
    if (profile.poisoned())
      co_return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "profile lock"));
    auto pool = subscription::pick_server_pool(profile->nodes);
    {
      const auto table = measurements::lock_ping_table(state);
      measurements::sort_by_ping(pool, ranking, *table, now);
    }
    if (pool.size() > kRankedKept) pool.resize(kRankedKept);
    ranked.reserve(pool.size());
    for (const Node* node : pool) ranked.push_back(*node);
  }

  co_await verify(state, needs, ranked, ranking);
  // Has to follow verify, since it compares the previous location with whichever one the probes
  // left in front.
  keep_previous(state, ranked, ranking, now);

  // verify and keep_previous both accept an empty list, so this one check covers an empty pool.
  if (ranked.empty()) co_return std::unexpected(command_error::error_from_texts(command_error::Code::no_nodes, ""));
  AutoChoice choice;
  choice.chosen = std::move(ranked.front());
  std::vector<Node> rest(std::make_move_iterator(ranked.begin() + 1), std::make_move_iterator(ranked.end()));
  choice.fallbacks = pick_fallback_candidates(state, choice.chosen, std::move(rest), ranking, now);
  co_return choice;
}

std::vector<Node> pick_fallback_candidates(state::AppState& state, const Node& chosen, std::vector<Node> rest,
                                           const PingMap& ranking, std::int64_t now_ms) {
  // With an empty ranking nothing is filtered or moved, and the first two of the rest become the
  // fallbacks.
  if (!ranking.empty()) {
    const auto family = auto_health::transport_family(chosen);
    const auto table = measurements::lock_ping_table(state);
    const auto other = std::ranges::find_if(rest, [&](const Node& node) {
      return auto_health::transport_family(node) != family && ranked_delay(ranking, node) &&
             measurements::probe_verdict(state, node.id) != measurements::ProbeVerdict::failed &&
             healthy(*table, node, now_ms);
    });
    // If the chosen location is of family X and the rest is a (X), b (X), c (Y), the order becomes
    // c, a, b and the cut leaves c and a.
    if (other != rest.end()) std::rotate(rest.begin(), other, other + 1);
    // A location that never answered a ping is no fallback: a retry would be spent on it.
    std::erase_if(rest, [&](const Node& node) { return !ranked_delay(ranking, node); });
  }
  if (rest.size() > kMaxFallbacks) rest.resize(kMaxFallbacks);
  return rest;
}

std::optional<std::string> last_auto_location(state::AppState& state) {
  auto held = state.auto_select->last_auto_location.lock();
  // A poisoned lock reads as no previous location, so keep_previous leaves the ranking alone.
  if (held.poisoned()) return std::nullopt;
  return *held;
}

void set_last_auto_location(state::AppState& state, std::optional<std::string> id) {
  *state.auto_select->last_auto_location.lock() = std::move(id);
}

}  // namespace measurements
