/*
 * Samples the running engine's byte counters once a second and turns them into rates, usage
 * records and events for the window and tray. Each tick reads either Xray's metrics or a
 * Clash-style controller, optionally adds what a TUN front routed around the tunnel, and publishes
 * the difference from the previous sample. HTTP requests and usage accounting run on the blocking
 * pool, while the rest stays in the poller's coroutine. The poller belongs to one engine
 * generation: once that number changes it stops sampling, flushes the usage and ends.
 */
#include "desktop/measurements/traffic_poller.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "desktop/model/connection_table.hpp"
#include "desktop/model/engine_stats.hpp"
#include "desktop/model/traffic_ring.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/storage/usage_store.hpp"
#include "platform/base/files.hpp"

namespace measurements {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kTickMs = 1000;
// A gap longer than one and a half periods is normalised to bytes per second.
constexpr std::int64_t kNormaliseFromMs = 1501;
// A controller's reply with thousands of connections stays well below this.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// Tests against kMax - b, which can't wrap, instead of adding first. With b = 10, any a above kMax
// - 10 gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The balancer member carrying the traffic: per member its last counter total and a score that
// decays by a fifth a sample.
struct ViaTracker {
  // The member last noted, without its "b-" prefix; the two maps below are keyed by the full tag.
  std::optional<std::string> current;
  std::map<std::string, std::uint64_t> lastTotals;
  std::map<std::string, double> scores;
};

// The body of a 200 answer; none for anything else, quietly. The secret travels only in the
// request's header and is never written anywhere.
std::optional<std::string> fetch(const net::Client& client, const std::string& url,
                                 const std::optional<std::string>& secret) {
  net::Request request = net::start_request(client, "GET", url);
  if (secret) net::set_header(request, "Authorization", "Bearer " + *secret);
  auto response = net::send(request);
  if (!response || response->head().status != 200) return std::nullopt;
  // The cap bounds the memory one reply can take; a body that can't be read within it counts as a
  // failed sample.
  auto body = net::read_body_limited(*response, kMaxReplyBytes);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Judges a connection by the last entry of its chain. A connection without a chain is classified
// as if its tag were "proxy".
bool engine_proxy_rule(const engine_stats::ClashConn& c) {
  const std::string_view tag = c.chains.empty() ? std::string_view("proxy") : std::string_view(c.chains.back());
  return connection_table::classify_outbound_tag(tag) == connection_table::RouteClass::proxy;
}

// The TUN front routes around the tunnel only through its outbound named exactly "direct".
bool tun_front_proxy_rule(const engine_stats::ClashConn& c) { return c.chains.empty() || c.chains.back() != "direct"; }

// Holds what must survive from one tick to the next for one connection: the previous totals, the
// last values sent and the splits' running state. Ticks never overlap, since run awaits each one
// before starting another, so these members need no lock; shared AppState data is locked at each
// use.
class TrafficPoller {
 public:
  // clock_ is taken through the member state_, as the parameter has already been moved from. This
  // relies on state_ being declared before clock_, because members are initialised in declaration
  // order.
  TrafficPoller(std::shared_ptr<state::AppState> state, std::shared_ptr<const TrafficPollerEnv> env,
                TrafficPollerStart start)
      : state_(std::move(state)), env_(std::move(env)), start_(std::move(start)), clock_(*state_->runtime->clock) {}

  boost::asio::awaitable<void> run() {
    auto pool = net::make_connection_pool();
    if (!pool) co_return;
    client_.proxy = std::nullopt;
    client_.http1_only = true;
    client_.request_timeout = env_->request_timeout;
    client_.connect_timeout = env_->request_timeout;
    client_.connections = std::move(pool);

    // Clears the reading left by an earlier connection, so that it isn't taken for this one's
    // before the first sample arrives.
    if (auto last = state_->last_traffic.lock(); !last.poisoned()) *last = std::nullopt;
    last_rate_at_ = clock_.monotonic_ms();
    std::int64_t next_tick = clock_.monotonic_ms();  // the first tick comes at once
    for (;;) {
      if (moved_on()) break;
      if (const std::int64_t now = clock_.monotonic_ms(); now < next_tick) {
        try {
          co_await env_->sleeper->sleep(std::chrono::milliseconds(next_tick - now));
        } catch (const boost::system::system_error&) {
          // Leaves the loop rather than the coroutine, so the flush below is still reached.
          break;  // the runtime is ending
        }
      }
      // Ticks missed by a slow sample are skipped; the grid stays.
      const std::int64_t now = clock_.monotonic_ms();
      // With next_tick at 5000 and now at 8200, three whole periods are skipped: next_tick becomes
      // 8000, the tick runs at once and the following one is due at 9000. A delay below one period
      // skips nothing.
      if (now - next_tick >= kTickMs) next_tick += (now - next_tick) / kTickMs * kTickMs;
      next_tick += kTickMs;
      // The generation may have changed during the sleep, so it is checked again before any
      // request is sent.
      if (moved_on()) break;
      co_await tick();
    }
    co_await flush_usage();
  }

 private:
  // The generation number is the stop signal: a new value means that the ports, tags and location
  // in start_ describe a connection that is no longer current.
  bool moved_on() const { return state_->engine_generation.load() != start_.generation; }

  // Runs fetch on the blocking pool. The lambda owns its strings but only points to client_, so
  // the poller must stay alive until the call has finished.
  boost::asio::awaitable<std::optional<std::string>> get(std::string url, std::optional<std::string> secret) {
    // Named before the co_await: g++ 12 destroys a capturing temporary of a co_await expression
    // twice (a double free of the captured strings in release builds).
    std::function<std::optional<std::string>()> call =
        [client = &client_, url = std::move(url), secret = std::move(secret)] { return fetch(*client, url, secret); };
    co_return co_await runtime::off_thread<std::optional<std::string>>(env_->blocking, std::move(call));
  }

  // One sample from request to publication. Totals stay empty when the primary source fails; the
  // front is still asked then, so the connection table can be refreshed, but no rates are
  // published.
  boost::asio::awaitable<void> tick() {
    std::optional<TrafficTotals> totals;
    if (const auto* xray = std::get_if<XrayMetrics>(&start_.source)) {
      totals = co_await xray_sample(*xray);
    } else {
      totals = co_await controller_sample(std::get<ClashApi>(start_.source));
    }
    // Uses the scores kept from earlier samples, so it also works after a failed one. Only Xray
    // samples fill them; with a controller it returns at once.
    note_balancer_member();
    if (start_.tunFront) {
      // The front's table and its bytes around the tunnel; a failed front leaves the primary's.
      std::optional<engine_stats::UpDown> around;
      const auto reply =
          co_await get(fmt::format("http://127.0.0.1:{}/connections", start_.tunFront->port), start_.tunFront->secret);
      if (reply) {
        if (const auto snapshot = engine_stats::parse_clash_snapshot(*reply)) {
          connection_table::update_from_tun_front(state_->connection_table, state_->connection_counts, *snapshot,
                                                  now_ms());
          if (engine_stats::split_clash_totals(front_split_, *snapshot, tun_front_proxy_rule))
            around = front_split_.direct();
        }
      }
      // Both sides must be present: the front's bytes are added to the primary's direct totals,
      // never published alone. Direct 500 and 2000 around the tunnel give 2500.
      if (totals && around) {
        totals->directUp = add_saturating(totals->directUp, around->up);
        totals->directDown = add_saturating(totals->directDown, around->down);
      }
    }
    if (!totals) co_return;
    co_await publish(*totals);
  }

  // Sums the counters of the configured tags into proxy and direct totals. A tag without a counter
  // adds nothing and doesn't fail the sample; only an unanswered request or an unparsable reply
  // does.
  boost::asio::awaitable<std::optional<TrafficTotals>> xray_sample(const XrayMetrics& xray) {
    const auto reply = co_await get(fmt::format("http://127.0.0.1:{}/debug/vars", xray.port), std::nullopt);
    if (!reply) co_return std::nullopt;
    const auto vars = engine_stats::parse_xray_vars(*reply);
    if (!vars) co_return std::nullopt;
    const auto& counters = vars->stats.outbound;
    TrafficTotals totals;
    for (const std::string& tag : xray.proxyTags) {
      if (const auto it = counters.find(tag); it != counters.end()) {
        totals.up = add_saturating(totals.up, it->second.uplink);
        totals.down = add_saturating(totals.down, it->second.downlink);
      }
    }
    for (const std::string& tag : xray.directTags) {
      if (const auto it = counters.find(tag); it != counters.end()) {
        totals.directUp = add_saturating(totals.directUp, it->second.uplink);
        totals.directDown = add_saturating(totals.directDown, it->second.downlink);
      }
    }
    score_balancer_members(xray.proxyTags, counters);
    co_return totals;
  }

  void score_balancer_members(const std::vector<std::string>& tags,
                              const std::map<std::string, engine_stats::XrayCounter>& counters) {
    const auto members = std::ranges::count_if(tags, [](const std::string& t) { return t.starts_with("b-"); });
    // With fewer than two members there is nothing to choose between, so no scores are kept and no
    // member is ever noted.
    if (members < 2) return;
    for (const std::string& tag : tags) {
      if (!tag.starts_with("b-")) continue;
      const auto it = counters.find(tag);
      if (it == counters.end()) continue;
      const std::uint64_t total = add_saturating(it->second.uplink, it->second.downlink);
      std::uint64_t delta = 0;
      // The first sight of a member only stores its total, so bytes from before the poller started
      // don't count as fresh traffic. A total lower than the last one, as after a counter reset,
      // also gives 0 instead of wrapping.
      if (const auto last = via_.lastTotals.find(tag); last != via_.lastTotals.end() && total >= last->second)
        delta = total - last->second;
      via_.lastTotals[tag] = total;
      double& score = via_.scores[tag];  // a new member starts from 0
      // A member that moves 1000 bytes and then falls silent scores 1000, 800, 640 and so on,
      // while one moving 1000 bytes in each sample climbs towards 5000. Recent traffic thus
      // outweighs a large old total, and one quiet sample doesn't switch the choice.
      score = score * 0.8 + static_cast<double>(delta);
    }
  }

  // Picks the highest score and passes it to the status only when the name differs from the last
  // one noted. Below kViaScore the earlier name stays, so an idle connection keeps showing its
  // last member.
  void note_balancer_member() {
    if (via_.scores.empty()) return;
    const auto best =
        std::ranges::max_element(via_.scores, [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best->second < kViaScore) return;
    // Removing two characters is valid because only tags starting with "b-" are ever scored: "b-7"
    // becomes "7".
    std::string name = best->first.substr(2);
    if (via_.current == name) return;
    via_.current = name;
    if (!env_->handles) return;
    state::update_status(
        *state_, [&](connection_status::ConnectionStatus& status) { status.via = name; }, *env_->handles);
  }

  boost::asio::awaitable<std::optional<TrafficTotals>> controller_sample(const ClashApi& api) {
    const auto reply = co_await get(fmt::format("http://127.0.0.1:{}/connections", api.port), api.secret);
    if (!reply) co_return std::nullopt;
    const auto snapshot = engine_stats::parse_clash_snapshot(*reply);
    if (!snapshot) co_return std::nullopt;
    // Done before the split, so the connection table is refreshed even when the split yields no
    // totals and the sample counts as failed.
    connection_table::update_from_snapshot(state_->connection_table, state_->connection_counts, *snapshot, now_ms());
    if (!engine_stats::split_clash_totals(engine_split_, *snapshot, engine_proxy_rule)) co_return std::nullopt;
    const engine_stats::UpDown direct = engine_split_.direct();
    co_return TrafficTotals{.up = engine_split_.proxyTotal.up,
                            .down = engine_split_.proxyTotal.down,
                            .directUp = direct.up,
                            .directDown = direct.down};
  }

  // Turns totals into rates and passes them on: usage first, then the stall check, the shared
  // readings, the window and the tray. Called only for successful samples, so last_rate_at_ and
  // previous_ always describe the same earlier sample.
  boost::asio::awaitable<void> publish(const TrafficTotals& current) {
    // Rates over the time since the last rate, measured across failed ticks.
    const std::int64_t now = clock_.monotonic_ms();
    const std::int64_t elapsed = std::max<std::int64_t>(1, now - last_rate_at_);
    last_rate_at_ = now;
    TrafficTotals deltas;
    if (previous_) {
      // A counter that fell, say from 1000 to 300, counts as no growth; plain unsigned subtraction
      // would give an enormous delta.
      auto grown = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; };
      deltas = {.up = grown(current.up, previous_->up),
                .down = grown(current.down, previous_->down),
                .directUp = grown(current.directUp, previous_->directUp),
                .directDown = grown(current.directDown, previous_->directDown)};
    }
    // Without a previous sample the deltas stay zero, so the first one only sets the baseline and
    // existing totals aren't charged as new usage.
    previous_ = current;
    // Up to 1500 ms the delta itself serves as the rate, so small timer jitter doesn't disturb the
    // figures. After two failed ticks, 6000 bytes over 3000 ms give 2000 a second. The
    // multiplication is capped at kMax so that it can't overflow.
    auto rate = [elapsed](std::uint64_t delta) -> std::uint64_t {
      if (elapsed < kNormaliseFromMs) return delta;
      const std::uint64_t bytes = delta > kMax / 1000 ? kMax : delta * 1000;
      return bytes / static_cast<std::uint64_t>(elapsed);
    };
    const events::TrafficRate traffic{.up = rate(deltas.up),
                                      .down = rate(deltas.down),
                                      .totalUp = current.up,
                                      .totalDown = current.down,
                                      .directUp = rate(deltas.directUp),
                                      .directDown = rate(deltas.directDown)};
    if (moved_on()) co_return;  // nothing of a sample that outlived its connection

    // An idle second skips the trip to the blocking pool and the usage lock.
    if (deltas != TrafficTotals{}) co_await account_usage(deltas);

    // Sending without receiving suggests a stalled tunnel. Any download resets the count, and a
    // silent sample with little upload leaves it as it is.
    if (traffic.down != 0) {
      frozen_ = 0;
    } else if (traffic.up >= kFrozenUpload) {
      // Compared with == so that the waiters are woken once per streak; further frozen samples
      // only raise the count until a download resets it.
      if (++frozen_ == kFrozenSamples) state_->tunnel_wakeup.notify_waiters();
    }

    // The window's figures and the supervisor's sample, from the same sample.
    const traffic_ring::TrafficSample sample{.at = static_cast<std::int64_t>(now_ms()),
                                             .up = traffic.up,
                                             .down = traffic.down,
                                             .directUp = traffic.directUp,
                                             .directDown = traffic.directDown};
    if (auto last = state_->last_traffic.lock(); !last.poisoned()) *last = traffic;
    if (auto last = state_->last_traffic_sample.lock(); !last.poisoned()) *last = sample;
    if (auto history = state_->traffic_history.lock(); !history.poisoned()) history->push(sample);

    if (state_->runtime->window_visible.load()) {
      // The comparison includes the running totals, so an unchanged event isn't sent twice, but a
      // changed total at equal rates still is.
      if (sent_ != traffic) {
        sent_ = traffic;
        if (env_->handles) events::emit_traffic(traffic, *env_->handles);
      }
    } else {
      sent_.reset();  // the first tick after the window reappears sends again
    }

    // The tray shows only the two proxy rates, so it has its own memory and isn't called when just
    // the totals or direct rates change. It is updated whether or not the window is visible.
    const std::pair tray{traffic.up, traffic.down};
    if (tray_ != tray) {
      tray_ = tray;
      if (env_->tray_rates) env_->tray_rates(traffic.up, traffic.down);
    }
  }

  // Built anew for each call. Without a store the path is empty and no_files_ merely fills the
  // required reference.
  storage::UsageIo usage_io() {
    if (env_->store) return storage::store_usage_io(*env_->store, state_->data_dir, clock_);
    return storage::UsageIo{.files = no_files_, .path = std::nullopt, .clock = clock_};
  }

  boost::asio::awaitable<void> account_usage(const TrafficTotals& deltas) {
    // Named before the co_await: g++ 12 destroys a capturing lambda built inside one twice.
    std::function<bool()> account = [this, deltas] {
      // The lock is taken on the pool thread and held through the accounting, so waiting for it
      // doesn't hold up the coroutine's executor.
      auto usage = state_->usage.lock();  // a poisoned lock is used all the same
      storage::account_usage(
          *usage, usage_io(),
          {.up = deltas.up, .down = deltas.down, .directUp = deltas.directUp, .directDown = deltas.directDown},
          start_.location);
      return true;
    };
    co_await runtime::off_thread<bool>(env_->blocking, std::move(account));
  }

  // Runs once after the loop, also when the generation has moved on, so that usage accounted since
  // the last write isn't dropped.
  boost::asio::awaitable<void> flush_usage() {
    co_await runtime::off_thread<bool>(env_->blocking, [this] {
      auto usage = state_->usage.lock();
      storage::flush_usage(*usage, usage_io());
      return true;
    });
  }

  std::uint64_t now_ms() const { return state::now_ms(clock_); }

  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<const TrafficPollerEnv> env_;
  TrafficPollerStart start_;
  const platform::Clock& clock_;
  net::Client client_;
  platform::PosixFileOps no_files_;  // never used: without a store there is no path
  // The last published totals, empty until the first successful sample.
  std::optional<TrafficTotals> previous_;
  std::int64_t last_rate_at_ = 0;
  // What the window last received; empty means that the next visible tick sends in any case.
  std::optional<events::TrafficRate> sent_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tray_;
  std::uint32_t frozen_ = 0;
  // One running split per controller. The engine and the front report separate connections and
  // totals, so sharing a split would mix their bytes.
  engine_stats::ClashSplit engine_split_;
  engine_stats::ClashSplit front_split_;
  ViaTracker via_;
};

}  // namespace

boost::asio::awaitable<void> run_traffic_poller(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<const TrafficPollerEnv> env, TrafficPollerStart start) {
  // Without these three nothing can be sampled or timed, so the poller ends quietly. The handles,
  // the store and the tray callback are optional and tested where they are used.
  if (!state || !env || !env->sleeper) co_return;
  // Lives in this coroutine's frame until run has finished, which keeps the `this` pointers
  // captured by the pool's lambdas valid.
  TrafficPoller poller(std::move(state), std::move(env), std::move(start));
  co_await poller.run();
}

}  // namespace measurements
