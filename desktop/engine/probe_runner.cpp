/*
 * Runs short-lived xray processes and measures nodes through them. A run reserves loopback ports,
 * builds one configuration that pairs each node with a port, starts the engine and waits until the
 * ports are its own. A collector then sends pings or downloads through those ports, with the
 * node's index linking node, port and task. Each running engine is a TempXray, which keeps its
 * process id in a shared list from construction until it is stopped. Ping results go into a
 * PingAccumulator that the caller owns, downloads come back as a map, and start_temp_proxy instead
 * hands the live engine to its caller.
 */
#include "desktop/engine/probe_runner.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/engines/xray/tester.hpp"
#include "desktop/engine/engine_helpers.hpp"
#include "desktop/net/net_sockets.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"
#include "desktop/state/app_state.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

// Counted from the moment the configuration has been written, so the time spent spawning and
// writing is not included.
constexpr std::int64_t kReadyLimitMs = 10'000;
constexpr auto kTempEnginePoll = std::chrono::milliseconds(100);

// Holds the lock for both the search and the erase. An id that is not in the list is ignored.
void remove_pid(TempEnginePids& pids, std::uint32_t pid) {
  auto list = pids.lock();
  if (const auto it = std::find(list->begin(), list->end(), pid); it != list->end()) list->erase(it);
}

measurements::ProbeFailure failure(measurements::ProbeFailureKind kind, std::string text) {
  return measurements::ProbeFailure{kind, std::move(text)};
}

}  // namespace

// A count of zero gives an empty list. The listeners are released on return, so another program
// can still take a port before the engine binds it; run_temp_xray checks who owns the ports for
// that reason.
std::expected<std::vector<std::uint16_t>, std::string> reserve_local_ports(std::size_t count) {
  // Every listener stays open until the last port is bound, so no port is handed out twice.
  std::vector<net::Socket> held;
  std::vector<std::uint16_t> ports;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = net::bind_local_listener("127.0.0.1", 0);
    if (!socket) return std::unexpected(socket.error().message());
    // The bind asked for port 0, which lets the system choose, so the real number has to be read
    // back from the socket.
    auto port = net::local_port(*socket);
    if (!port) return std::unexpected(port.error().message());
    ports.push_back(*port);
    held.push_back(std::move(*socket));
  }
  return ports;
}

TempEngineEnv program_temp_engine_env(const state::AppState& state) {
  return TempEngineEnv{state.kill_job, state.temp_engine_pids, engine::system_wait_env(), state.engine_ports};
}

// Members are initialised in declaration order, so pid_ is read from child_ after the move, not
// from the emptied parameter. `pids` must not be null, because the body dereferences it.
TempXray::TempXray(platform::Child child, std::shared_ptr<TempEnginePids> pids, std::vector<std::uint16_t> ports,
                   std::uint16_t ready_port)
    : child_(std::move(child)),
      pids_(std::move(pids)),
      pid_(child_->pid()),
      ports_(std::move(ports)),
      ready_port_(ready_port) {
  pids_->lock()->push_back(pid_);
}

TempXray::~TempXray() { stop(); }

// std::exchange is needed because moving from a std::optional leaves it engaged. With a plain move
// the source would still appear to hold a child, and its destructor would go on to kill and
// unlist.
TempXray::TempXray(TempXray&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      pids_(std::move(other.pids_)),
      pid_(std::exchange(other.pid_, 0)),
      ports_(std::move(other.ports_)),
      ready_port_(other.ready_port_) {}

TempXray& TempXray::operator=(TempXray&& other) noexcept {
  if (this != &other) {
    // The engine held so far is killed and unlisted before its handle and id are overwritten. The
    // self-assignment test above keeps an object from killing its own engine.
    stop();
    child_ = std::exchange(other.child_, std::nullopt);
    pids_ = std::move(other.pids_);
    pid_ = std::exchange(other.pid_, 0);
    ports_ = std::move(other.ports_);
    ready_port_ = other.ready_port_;
  }
  return *this;
}

// Can be called repeatedly: the first call empties child_, and later calls, the destructor's
// included, return at once. The id leaves the list last, so the process stays listed while it is
// being ended.
void TempXray::stop() {
  if (!child_) return;
  child_->kill();
  child_.reset();
  if (pids_) remove_pid(*pids_, pid_);
}

// The copy is made under the lock, so the caller can walk it while engines come and go. A null
// list also gives an empty result.
std::vector<std::uint32_t> temp_engine_pids(const std::shared_ptr<TempEnginePids>& pids) {
  if (!pids) return {};
  auto list = pids->lock();
  if (list.poisoned()) return {};
  return *list;
}

std::vector<std::uint32_t> temp_engine_pids(const state::AppState& state) {
  return temp_engine_pids(state.temp_engine_pids);
}

// Takes the engine by value, so the caller has to move it in and is left with an empty handle.
void stop_temp_engine(TempXray engine) { engine.stop(); }

// The parameters are taken by value so that they live in the coroutine frame across suspensions.
// The failure kind matters to callers: start_failed means the process never started, engine_error
// covers a failed write, an early exit or a port held by another program, and timed_out means the
// limit passed. start_temp_proxy decides on a second attempt by this kind.
asio::awaitable<std::expected<TempXray, measurements::ProbeFailure>> run_temp_xray(TempEngineEnv env,
                                                                                   json::Value config,
                                                                                   std::filesystem::path cores,
                                                                                   std::vector<std::uint16_t> ports) {
  platform::SpawnCommand command;
  command.program = engine::xray_exe_path(cores).string();
  command.args = {"run", "-c", "stdin:"};
  engine::core_env_removals(command);
  command.env_add.emplace_back("XRAY_LOCATION_ASSET", cores.string());
  command.working_dir = cores.string();
  // The configuration is sent through this pipe, so the credentials in it appear neither in the
  // arguments nor in a file written here.
  command.stdin_pipe = true;
  command.null_output = true;
  auto started = env.kill_job->launcher().spawn(command);
  if (!started)
    co_return std::unexpected(
        failure(measurements::ProbeFailureKind::start_failed, fmt::format("xray: {}", started.error().message)));
  (void)env.kill_job->assign(started->pid());  // the launcher's death signal covers it anyway

  // Readiness is asked of the last port; the ownership check starts with it.
  const std::uint16_t ready = ports.empty() ? 0 : ports.back();
  // The ready port goes first and the rest follow in order: ports 5001, 5002, 5003 give 5003,
  // 5001, 5002. Built now because `ports` is moved into the engine object below.
  std::vector<std::uint16_t> checked{ready};
  for (const std::uint16_t p : ports)
    if (p != ready) checked.push_back(p);

  // Must be taken before the child is moved into the TempXray on the next statement.
  const int input = started->take_stdin();
  // From here every way out, a cancellation included, drops the handle: killed and unlisted.
  TempXray engine(std::move(*started), env.pids, std::move(ports), ready);
  auto written = engine::write_config(input, engine::config_text(config));
  if (auto done = co_await std::move(written); !done)
    co_return std::unexpected(failure(measurements::ProbeFailureKind::engine_error, done.error().message));

  const std::int64_t deadline = env.wait->monotonic_ms() + kReadyLimitMs;
  // Capturing env by reference is sound because env lives in this coroutine's frame, as the lambda
  // does.
  const engine::ListenerTable tables = [&env](std::uint32_t pid, bool v6) { return env.wait->listener_table(pid, v6); };
  for (;;) {
    // Asked first in each round, so an engine that quits early is reported with its exit status
    // instead of running into the time-out.
    if (auto code = engine.child_->poll())
      co_return std::unexpected(failure(measurements::ProbeFailureKind::engine_error,
                                        fmt::format("xray: {}", engine::exit_status_text(*code))));
    // An accepted connection shows only that something listens on the port; the listener tables
    // then tell whose it is. An answer other than busy or ours falls through to the pause and is
    // asked again.
    if (net::loopback_accepts(ready)) {
      const auto owner = engine::port_held_by_other(checked, engine.pid(), tables);
      if (owner.owner == engine::PortOwner::busy)
        co_return std::unexpected(failure(measurements::ProbeFailureKind::engine_error,
                                          fmt::format("port {} is held by another program", owner.port)));
      // The move empties the local handle, so its destructor does not kill the engine being
      // returned.
      if (owner.owner == engine::PortOwner::ours) co_return std::move(engine);
    }
    // Tested after the readiness check, so there is at least one check, and the wait can overrun
    // by about a pause: a check at 9,950 ms is followed by another near 10,050 ms before giving
    // up.
    if (env.wait->monotonic_ms() >= deadline)
      co_return std::unexpected(failure(measurements::ProbeFailureKind::timed_out, "xray: timeout"));
    auto pause = env.wait->sleep(kTempEnginePoll);
    co_await std::move(pause);
  }
}

PingAccumulator::PingAccumulator(const std::vector<Node>& test_nodes, OnResult on_result)
    : on_result_(std::move(on_result)) {
  // Nodes that share an id add up: ids a, a, b leave two probes outstanding for a and one for b.
  for (const Node& node : test_nodes) ++pending_[node.id].outstanding;
}

PingAccumulator::PingAccumulator(const std::vector<std::pair<std::string, std::size_t>>& outstanding,
                                 OnResult on_result)
    : on_result_(std::move(on_result)) {
  for (const auto& [id, count] : outstanding)
    if (count > 0) pending_[id].outstanding += count;
}

// Call once per finished probe, failed ones included, or the location stays pending. With two
// outstanding, add(120) and then add(none) publishes 120. Ids that are unknown or already complete
// are ignored.
void PingAccumulator::add(const std::string& id, std::optional<std::uint32_t> delay) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& entry = it->second;
  if (delay && (!entry.best || *delay < *entry.best)) entry.best = delay;
  if (--entry.outstanding > 0) return;
  // Copied out because `entry` refers into the map and dies with the erase. During the callback
  // the location is no longer pending, but it is not yet in results().
  const std::optional<std::uint32_t> best = entry.best;
  pending_.erase(it);
  if (on_result_) on_result_(id, best);
  results_[id] = best;
}

namespace {

// ports[i] is the entrance of the i-th node passed to prepare_run; the collectors rely on that
// order.
struct Prepared {
  TempXray engine;
  options::LocalAuth auth;
  std::vector<std::uint16_t> ports;
};

// Ports, fresh credentials, the document and its engine for one run.
asio::awaitable<std::expected<Prepared, measurements::ProbeFailure>> prepare_run(const ProbeRunWorld& world,
                                                                                 const std::vector<Node>& nodes) {
  auto ports = world.engine.reserve(nodes.size());
  if (!ports) co_return std::unexpected(failure(measurements::ProbeFailureKind::start_failed, ports.error()));
  options::LocalAuth auth = *engine::local_credentials(true);
  std::vector<tester::TestServer> pairs;
  pairs.reserve(nodes.size());
  // Stores pointers into `nodes`, so the caller's vector must stay in place while the
  // configuration is built.
  for (std::size_t i = 0; i < nodes.size(); ++i) pairs.emplace_back(&nodes[i], (*ports)[i]);
  json::Value config = tester::build_test_config(pairs, world.direct_dns, auth, world.pins);
  // The ports are passed as a copy because Prepared takes the original below.
  auto run = run_temp_xray(world.engine, std::move(config), world.cores, *ports);
  auto engine = co_await std::move(run);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return Prepared{std::move(*engine), std::move(auth), std::move(*ports)};
}

net::LocalProxy entrance(const options::LocalAuth& auth, std::uint16_t port) {
  return net::LocalProxy{std::pair(auth.user, auth.pass), port};
}

constexpr std::size_t kPingPermits = 12;

// `ms` counts only when `ok` is set; the collector turns a failed probe into an empty delay.
struct PingHit {
  std::string id;
  bool ok = false;
  std::uint32_t ms = 0;
};

asio::awaitable<PingHit> ping_task(std::string id, net::ProbeRequest request, net::ProbeEnv env) {
  auto probe = net::proxied_probe(std::move(request), std::move(env));
  const net::ProbeOutcome outcome = co_await std::move(probe);
  co_return PingHit{std::move(id), outcome.ok, outcome.ms};
}

asio::awaitable<bool> download_task(std::chrono::milliseconds budget, net::LocalProxy proxy, net::ExitProbeEnv env) {
  auto download = net::probe_download(budget, std::move(proxy), std::move(env));
  // A verdict other than ok counts as a plain failure.
  co_return co_await std::move(download) == net::DownloadVerdict::ok;
}

net::ProbeMode probe_mode(settings::PingMode mode) {
  switch (mode) {
    case settings::PingMode::double_: return net::ProbeMode::double_;
    case settings::PingMode::keepalive: return net::ProbeMode::warm;
    case settings::PingMode::default_: break;
  }
  return net::ProbeMode::single;
}

// The group and its owner on one strand: the tasks' ends reach the owner through a channel that
// is not safe across threads.
asio::awaitable<bool> collect_pings_on_strand(const Prepared* prepared, const std::vector<Node>* nodes,
                                              settings::PingSettings ping, net::ProbeEnv probes,
                                              PingAccumulator* into) {
  // The pointers are borrowed from ping_via_tester's frame, which stays alive because it awaits
  // this collection.
  const auto& test_nodes = *nodes;
  // Settings outside the range are pulled in: 300 becomes 1000 ms and 60000 becomes 20000 ms.
  const auto timeout = std::chrono::milliseconds(std::clamp<std::uint32_t>(ping.timeoutMs, 1000, 20000));
  const bool head = ping.kind == settings::PingType::proxy_head;
  const net::ProbeMode mode = probe_mode(ping.proxyMode);
  // At most twelve probes in flight: the next starts as one ends, in list order.
  runtime::TaskGroup<PingHit> group(co_await asio::this_coro::executor);
  std::size_t next = 0, running = 0;
  const auto start_next = [&] {
    const std::size_t i = next++;
    net::ProbeRequest request{timeout, entrance(prepared->auth, prepared->ports[i]), ping.url, head, mode};
    group.spawn(static_cast<int>(i), ping_task(test_nodes[i].id, std::move(request), probes));
    ++running;
  };
  while (next < test_nodes.size() && running < kPingPermits) start_next();
  while (running > 0) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    --running;
    // An abnormal end stops the collection; the group's end cancels the rest.
    if (!event.value) break;
    // A failed probe is still handed over, as an empty delay, so that the location's outstanding
    // count goes down.
    into->add(event.value->id, event.value->ok ? std::optional(event.value->ms) : std::nullopt);
    // One start per end keeps the limit: with 30 nodes, indexes 0 to 11 start at once and index 12
    // follows the first result. After an early break, unfinished locations stay pending in the
    // accumulator.
    if (next < test_nodes.size()) start_next();
  }
  co_return true;
}

asio::awaitable<measurements::ProbeResults> collect_downloads_on_strand(const Prepared* prepared,
                                                                        const std::vector<Node>* nodes,
                                                                        std::chrono::milliseconds budget,
                                                                        net::ExitProbeEnv downloads) {
  const auto& test_nodes = *nodes;
  measurements::ProbeResults results;
  runtime::TaskGroup<bool> group(co_await asio::this_coro::executor);
  // Unlike the pings, the downloads all start together, each with the full budget.
  for (std::size_t i = 0; i < test_nodes.size(); ++i)
    group.spawn(static_cast<int>(i), download_task(budget, entrance(prepared->auth, prepared->ports[i]), downloads));
  for (std::size_t left = test_nodes.size(); left > 0; --left) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    if (!event.value) continue;  // ended abnormally: skipped, the others still count
    // The tag is the node index given to spawn. The lookup creates the entry as false, so a
    // location whose downloads all fail is reported as false, while one whose tasks all ended
    // abnormally has no entry.
    bool& ok = results[test_nodes[static_cast<std::size_t>(event.tag)].id];
    ok = ok || *event.value;
  }
  co_return results;
}

}  // namespace

// `into` is held by reference and must outlive the coroutine. The collector's return value is
// dropped, so a collection that broke off early still returns success; the accumulator's pending()
// shows what is left.
asio::awaitable<std::expected<void, measurements::ProbeFailure>> ping_via_tester(ProbeRunWorld world,
                                                                                 std::vector<Node> test_nodes,
                                                                                 settings::PingSettings ping,
                                                                                 net::ProbeEnv probes,
                                                                                 PingAccumulator& into) {
  auto preparing = prepare_run(world, test_nodes);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto collecting =
      runtime::on_strand(collect_pings_on_strand(&*prepared, &test_nodes, ping, std::move(probes), &into));
  co_await std::move(collecting);
  // Ends the engine as soon as the results are in; on an exception or cancellation the destructor
  // does the same.
  prepared->engine.stop();
  co_return std::expected<void, measurements::ProbeFailure>{};
}

asio::awaitable<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
    ProbeRunWorld world, std::vector<Node> test_nodes, std::chrono::milliseconds budget, net::ExitProbeEnv downloads) {
  auto preparing = prepare_run(world, test_nodes);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto collecting =
      runtime::on_strand(collect_downloads_on_strand(&*prepared, &test_nodes, budget, std::move(downloads)));
  measurements::ProbeResults results = co_await std::move(collecting);
  prepared->engine.stop();
  co_return results;
}

asio::awaitable<std::expected<TempProxy, std::string>> start_temp_proxy(TempEngineEnv env, std::filesystem::path cores,
                                                                        Node node, dns::DnsServer direct_dns,
                                                                        options::PinMap pins) {
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt gets a new port and new credentials, so a port lost to another program does not
    // spoil the second one.
    auto port = env.reserve(1);
    if (!port) co_return std::unexpected(port.error());
    options::LocalAuth auth = *engine::local_credentials(true);
    const std::vector<tester::TestServer> pair{{&node, port->front()}};
    json::Value config = tester::build_test_config(pair, direct_dns, auth, pins);
    auto run = run_temp_xray(env, std::move(config), cores, *port);
    auto engine = co_await std::move(run);
    // The engine now belongs to the caller and runs until the TempProxy is dropped or its engine
    // is stopped.
    if (engine) co_return TempProxy{std::move(*engine), port->front(), std::move(auth.user), std::move(auth.pass)};
    last = measurements::probe_error_text(engine.error());
    if (engine.error().kind == measurements::ProbeFailureKind::start_failed) break;
  }
  co_return std::unexpected(last);
}

}  // namespace engine
