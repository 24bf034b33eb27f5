#pragma once
// The ping round of the active list: filters the locations asked for, waits for the engine lock
// and the measurement lock, pings by the method the settings and the connection choose (falling
// back when a method fails), keeps the table, the history and the last-ping stamp, and streams
// every result to the interface as it arrives. Never fails: every caller gets the table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/routing/dns.hpp"
#include "desktop/engine/pinger.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/settings_records.hpp"
#include "desktop/net/latency_probe.hpp"
#include "desktop/net/tunnel_probe.hpp"

namespace lib {
class AppHandle;
}
namespace runtime {
class Runtime;
}

namespace state {
struct AppState;
}

namespace engine {

using state::AppState;

// Each location keeps this many results, oldest first.
inline constexpr std::size_t kPingHistoryLength = 20;

// `timeoutMs` within 1000..20000.
std::chrono::milliseconds per_ping_timeout(const settings::PingSettings& ping);
// The setting's kind, except that a direct ping through a TUN tunnel (connecting or connected)
// would measure the tunnel: it goes through the engine instead.
settings::PingType effective_ping_method(settings::PingType kind, const connection_status::ConnectionStatus& status);

// A call's registration in the in-flight map: each id counts once until its result is published
// or the guard is released; a guard that goes unreleased releases at its end.
class PingingGuard {
 public:
  PingingGuard(AppState& state, std::shared_ptr<lib::AppHandle> app, std::vector<std::string> ids);
  ~PingingGuard();
  PingingGuard(PingingGuard&&) noexcept = default;
  PingingGuard& operator=(PingingGuard&&) noexcept = default;

  // Takes the id out of the set and its count down; false when it was not (any more) in the set.
  bool take(const std::string& id);
  // Counts down every id still held, then publishes "pinging".
  void release();

  AppState& state() const { return *inner_->state; }
  const std::shared_ptr<lib::AppHandle>& app() const { return inner_->app; }

 private:
  struct Inner {
    AppState* state = nullptr;
    std::shared_ptr<lib::AppHandle> app;
    std::mutex mutex;
    std::set<std::string> ids;
    bool released = false;
  };
  std::unique_ptr<Inner> inner_;
};

// Adds 1 to each id's in-flight count and publishes "pinging".
PingingGuard begin_pinging(AppState& state, std::shared_ptr<lib::AppHandle> app, std::vector<std::string> ids);

// A location's result as soon as all its probes are in: into the table, out of the guard, and
// "ping-result" [id, delay or null, still pinging by another call] while the window is visible.
void publish_ping_result(PingingGuard& guard, const std::string& id, std::optional<std::uint32_t> delay);

// What a round reaches outside the state; tests script both.
struct PingWorld {
  pinger::ProbeFn probe;  // one direct probe
  // The temporary-engine run over a slice, for the call's ping settings and direct server.
  std::function<pinger::EngineBatchFn(settings::PingSettings ping, dns::DnsServer direct_dns)> engine_batch;
};

// The program's: net::latency_probe in `direct`; engine::ping_via_tester from the state's
// engines folder, temporary-engine list and pins, its requests in `requests`.
PingWorld program_ping_world(AppState& state, net::LatencyEnv direct, net::ProbeEnv requests);

// A round's world for the state it pings.
using PingWorldSource = std::function<PingWorld(AppState& state)>;
// The program's over `rt`'s pool: the system's echoes and resolver, the requests noting the
// servers' dates in `offsets`; `door`: the tests' names, authority and loopback dials (empty in
// the program).
PingWorldSource program_ping_worlds(runtime::Runtime& rt, std::shared_ptr<net::ClockOffsets> offsets,
                                    net::DnsEnv door = {});

// Pings the active list, or those of its locations whose id is in `ids`, and answers a copy of
// the table taken at the end. Events go to `app` (none: no events).
boost::asio::awaitable<pinger::PingMap> ping_locations(AppState& state, std::shared_ptr<lib::AppHandle> app,
                                                       std::optional<std::vector<std::string>> ids, PingWorld world);

}  // namespace engine
