#pragma once
// The one state every command and task of the desktop program shares. Each member has its own
// lock; a lock that a failing task held stays poisoned, and each reader decides what a
// poisoned member is worth (see the functions below).
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/checks/dns_watch.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "desktop/model/connection_counts.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/connection_table.hpp"
#include "desktop/model/dns_fallback.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/profiles.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/model/traffic_ring.hpp"
#include "desktop/net/port_reservation.hpp"
#include "desktop/net/http.hpp"
#include "desktop/runtime/wake_signal.hpp"
#include "desktop/runtime/watched_flag.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/log_file.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/usage_store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"

namespace runtime {
class AsyncLock;
}
namespace engine {
class KillJob;
struct SystemProxyHost;
struct PortOwnerSources;
}  // namespace engine
namespace measurements {
struct AutoSelectTables;
}  // namespace measurements
namespace service_client {
struct SessionSlot;
}  // namespace service_client

namespace state {

using guarded::Guarded;
using guarded::SharedGuarded;

// A lock that guards no data, only an order of operations.
using Turn = Guarded<std::monostate>;

// The part of the state that exists before the stored files are read, so reading them can log.
struct RuntimeState {
  // Without an engine lock given, a fresh one.
  explicit RuntimeState(std::shared_ptr<const platform::Clock> clock,
                        std::shared_ptr<state::EngineLock> engine = nullptr);

  std::shared_ptr<const platform::Clock> clock;
  // The servers' clock offset: a fresh one on `clock`; the program's set-up puts in the one its
  // downloads and probes note into.
  std::shared_ptr<net::ClockOffsets> clock_offsets;
  std::shared_ptr<state::EngineLock> engine;
  SharedGuarded<connection_status::ConnectionStatus> connection_status;
  Guarded<std::optional<LogFile>> log_file;  // empty until set-up opens the log
  Guarded<LogRing> log_ring{LogRing(kLogRingCapacity)};
  std::atomic<bool> window_visible{false};
};

// Monotonic and wall-clock time of the end of the last complete ping of the list.
struct PingStamp {
  std::int64_t monotonic_ms = 0;
  std::uint64_t wall_ms = 0;
};

std::shared_ptr<runtime::AsyncLock> make_subscription_lock();
std::shared_ptr<runtime::AsyncLock> make_measurement_lock();

// The members of AppState the modules above the state make; the state only holds them. The
// program builds them (state::system_app_parts, desktop/program/app_loader.hpp); none is null.
struct AppParts {
  std::shared_ptr<service_client::SessionSlot> service_session;
  std::shared_ptr<engine::KillJob> kill_job;
  std::shared_ptr<engine::SystemProxyHost> system_proxy;
  std::shared_ptr<const engine::PortOwnerSources> port_owner_sources;
  std::shared_ptr<measurements::AutoSelectTables> auto_select;
  net::PortReservation engine_ports;
};

// The engine output readers' count of xray's DNS failures: the connect generation it counts for
// and the window of that generation.
struct DnsWatchHolder {
  std::uint64_t generation = 0;
  dns_watch::DnsWatchWindow window;
};

// What the live DNS switch is started with when a side's server keeps failing.
struct DnsSwitchRequest {
  dns::DnsServer remote;
  dns::DnsServer direct;
  std::uint64_t generation = 0;
  std::size_t failing_names = 0;  // distinct names the window reported
  std::uint8_t side = 0;          // 0 the remote server, 1 the direct one
  bool operator==(const DnsSwitchRequest&) const = default;
};

struct AppState {
  explicit AppState(AppParts parts);

  std::filesystem::path data_dir;   // fixed after set-up
  std::filesystem::path cores_dir;  // fixed after set-up
  // What the program's command line says of the machine (drive root, elevation); fixed after set-up.
  platform::MachineOptions machine;
  // When the process started (Unix ms), as entry noted it; none when it did not. Fixed after set-up.
  std::optional<std::int64_t> started_at;
  std::shared_ptr<RuntimeState> runtime;

  SharedGuarded<settings::Settings> settings;  // "settings lock"
  SharedGuarded<Profile> profile;              // "profile lock"
  // Location id to the delay of its last ping in milliseconds; none when it failed.
  SharedGuarded<std::map<std::string, std::optional<std::uint32_t>>> ping_results;
  SharedGuarded<std::map<std::string, std::deque<std::optional<std::uint32_t>>>> ping_history;
  // The traffic figures last sent to the interface, re-sent when the window reappears; none
  // before the first.
  Guarded<std::optional<events::TrafficRate>> last_traffic;
  Guarded<std::optional<PingStamp>> last_ping;
  Guarded<std::map<std::string, unsigned>> pings_in_flight;
  // A sealed subscription link that could not be unsealed at load, written back until replaced.
  Guarded<std::optional<std::string>> pending_sealed_url;
  Guarded<std::vector<Node>> local_configs;
  // The process ids of the temporary engines of probe runs and location proxies while they live;
  // shared so that a handle outliving a caller can still take its id out.
  std::shared_ptr<Guarded<std::vector<std::uint32_t>>> temp_engine_pids =
      std::make_shared<Guarded<std::vector<std::uint32_t>>>();
  Guarded<std::vector<storage::Entry>> registry;  // "registry lock"
  // The hosts a catalogue key may name: the built-in ones; tests set their own before use.
  storage::HostList catalogue_hosts = storage::builtin_catalogue_hosts();
  // Pin key to certificate digest; engine control copies it into the options of each build and
  // replaces it whole when the pins change.
  SharedGuarded<options::PinMap> cert_pins;
  // Held for every read-modify-write of cert-pins.json, from the load to the new cert_pins.
  Turn pin_file;
  // Pin key to the monotonic millisecond before which the certificate is not captured again.
  Guarded<std::map<std::string, std::int64_t>> pin_backoff;
  // Filled by the statistics tasks; the connections screen lists and empties them.
  connection_table::ConnectionTable connection_table;
  Guarded<traffic_ring::TrafficRing> traffic_history;
  // The running engine's open connections as the traffic poller last counted them; none before.
  Guarded<std::optional<connection_counts::ConnectionCounts>> connection_counts;
  // The hourly usage history, loaded by its first user; a poisoned lock is used all the same.
  Guarded<storage::UsageState> usage;
  // Held for the whole of every settings write.
  Turn settings_save;
  // Held by a subscription refresh for its whole run, downloads included, and by every change of
  // the stored keys: one at a time. An asynchronous lock, since its holder awaits.
  std::shared_ptr<runtime::AsyncLock> subscription_lock = make_subscription_lock();
  // The notes of the last download whose notes were logged; none after a failure or a key switch,
  // so the next success logs them again.
  Guarded<std::optional<std::vector<std::string>>> subscription_notes;

  // Set by ui_ready once the interface has started.
  std::atomic<bool> ui_ready{false};
  // Set when the program is ending (run-loop exit, session end): nothing may connect any more.
  std::atomic<bool> exiting{false};
  // Held by the one speed diagnosis under way; a second one is refused while it is set.
  std::atomic<bool> speed_diag_running{false};
  // Each connect flow takes the next connect_seq, each engine run the next engine_generation; a
  // disconnect advances both, so every attempt and supervisor still running gives up.
  std::atomic<std::uint64_t> connect_seq{0};
  std::atomic<std::uint64_t> engine_generation{0};
  // The running engine's local SOCKS inbound; engine control fills it. Its own lock, so no
  // download waits for a connect run.
  Guarded<std::optional<net::LocalProxy>> proxy_endpoint;
  // Failed DNS servers and their replacements; only short updates run under its lock.
  Guarded<dns_fallback::DnsFallbackState> dns_fallback;

  // Raised by a disconnect: every wait of a connection start gives way to it at once.
  runtime::WatchedFlag stop_signal;
  // The kill switch holds through the service; every status publication copies it.
  std::atomic<bool> kill_switch_active{false};
  std::atomic<bool> service_tunnel_owned{false};
  std::atomic<bool> kill_switch_wanted{false};
  std::atomic<bool> service_link_lost{false};
  // The one session on the service pipe all tasks share (desktop/service_client/service_pipe.hpp).
  std::shared_ptr<service_client::SessionSlot> service_session;
  // The running connection captures traffic as the system proxy (not through TUN).
  std::atomic<bool> proxy_mode_run{false};
  // Wall-clock Unix milliseconds of the start of the current connect run.
  std::atomic<std::uint64_t> last_connect_at{0};
  // Raised to make the supervisor probe the tunnel soon; lost when the supervisor is not waiting.
  runtime::WakeSignal tunnel_wakeup;
  std::atomic<std::uint64_t> adapter_refused_generation{0};
  // Raised once for every engine process spawned; the value after the raise is its number.
  std::atomic<std::uint64_t> core_seq{0};
  // "<toast key>|<detail>" of the engine-fallback notices already shown in this run.
  Guarded<std::set<std::string>> shown_fallback_notices;
  // The job every engine joins, made on first use.
  std::shared_ptr<engine::KillJob> kill_job;
  // The WinINet proxy, registry, guard starter and guard slot of the system-proxy code; tests
  // put their own in.
  std::shared_ptr<engine::SystemProxyHost> system_proxy;
  // Where an engine that ended by itself is handed; the engine-exit handling fills it, and until
  // then nothing acts on it.
  std::function<void(const engine_types::CoreExit&)> core_exit_handler;
  // The engine output readers' DNS failure count; only one update at a time runs under its lock.
  Guarded<DnsWatchHolder> dns_watch;
  // Where the readers look up which local program owns a port; tests put their own in.
  std::shared_ptr<const engine::PortOwnerSources> port_owner_sources;
  // Starts the live DNS switch as a task of its own; the readers only call it. The program fills it
  // in at start-up; empty, a failing side is only counted.
  std::function<void(const DnsSwitchRequest&)> dns_switch_handler;
  // Where the engines the program starts, the connection's and the temporary ones, get their
  // loopback ports; fixed after set-up. Tests hand out ports held for them across test processes.
  net::PortReservation engine_ports;
  // Held by a ping round and by the probe round of the automatic choice, across their awaits.
  std::shared_ptr<runtime::AsyncLock> measurement_lock = make_measurement_lock();
  // The ping-table lock, probe verdicts, smoothed latencies and last automatic location.
  std::shared_ptr<measurements::AutoSelectTables> auto_select;
  // The traffic poller's latest one-second sample of the tunnel's bytes; none before the first.
  Guarded<std::optional<traffic_ring::TrafficSample>> last_traffic_sample;
};

// A copy of the engine's local SOCKS endpoint; none without an engine or when poisoned.
std::optional<net::LocalProxy> engine_proxy_endpoint(AppState& state);

// A copy of the live settings; the defaults when the settings lock is poisoned.
settings::Settings settings_snapshot(const AppState& state);

// For each id in order, a copy of the first profile node with exactly that id, or none; all
// none when the profile lock is poisoned.
std::vector<std::optional<Node>> nodes_by_ids(const AppState& state, std::span<const std::string> ids);

// A copy of the connection status; a fresh "disconnected" record when its lock is poisoned.
connection_status::ConnectionStatus connection_status_snapshot(const RuntimeState& runtime);

// Wall-clock Unix milliseconds; 0 for any time before 1970.
std::uint64_t now_ms(const platform::Clock& clock);

}  // namespace state

namespace state {

// The managed state, or none before set-up registered it.
std::shared_ptr<state::AppState> try_app_state(const lib::AppHandle& handle);

}  // namespace state
