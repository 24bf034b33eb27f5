#include "tools/test-bridge/bridge_app.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/site_check_command.hpp"
#include "desktop/commands/speed_diagnosis.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/measurements/conflict_scan.hpp"
#include "desktop/model/app_config.hpp"
#include "desktop/model/connection_table.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/engine_stats.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/traffic_ring.hpp"
#include "desktop/net/destinations.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/program/command_services.hpp"
#include "desktop/program/engine_wiring.hpp"
#include "desktop/program/exit_cleanup.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/updater/updater_state.hpp"
#include "desktop/window/ui_files.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/mci.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/detached.hpp"
#include "platform/system/exe_resources.hpp"
#include "platform/system/machine_values.hpp"
#include "platform/system/process.hpp"
#include "platform/system/process_table.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/sealer.hpp"
#include "platform/system/wininet.hpp"
#include "tests/fakes/recording_notifier.hpp"
#include "tests/support/used_port.hpp"
#include "tools/test-bridge/bridge_server.hpp"
#include "tools/test-bridge/provider.hpp"

namespace bridge {
namespace {

std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = text::next_code_point(utf8, pos);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

// The proxy guard is a second start of the program's own executable; the bridge's is no program,
// so it starts none (the refusal is logged as a guard that could not start).
class NoGuardStarter final : public platform::DetachedStarter {
 public:
  std::expected<platform::DetachedProcess, platform::SysError> start(const platform::DetachedStart&) override {
    return std::unexpected(platform::windows_error(platform::kErrorAccessDenied));
  }
};

// The system resolver as the door stands for it: a name the door serves on port 443 is at
// 127.0.0.1; every other name is unknown, so nothing is asked off the machine.
class DoorResolver final : public net::SystemResolver {
 public:
  explicit DoorResolver(const Door& door) {
    for (const auto& [endpoint, port] : door.endpoints)
      if (endpoint.ends_with(":443")) names_.push_back(endpoint.substr(0, endpoint.size() - 4));
  }
  std::expected<std::vector<ip::SocketAddress>, std::string> resolve(const std::string& host,
                                                                     std::uint16_t port) const override {
    if (std::find(names_.begin(), names_.end(), host) == names_.end())
      return std::unexpected(std::string("Name or service not known"));
    return std::vector<ip::SocketAddress>{{*ip::parse_address("127.0.0.1"), port}};
  }
  std::expected<void, int> find_ipv4(const std::string& host) const override {
    if (std::find(names_.begin(), names_.end(), host) == names_.end()) return std::unexpected(kNameNotFound);
    return {};
  }

 private:
  static constexpr int kNameNotFound = 2;  // getaddrinfo's EAI_NONAME as a positive status

  std::vector<std::string> names_;
};

// The system resolver as the speed diagnosis meets it: a name the door serves on the asked port is
// at the door's loopback listener, port included, so the connects it times reach the test's
// server; any name the door serves is found by the IPv4 lookup; every other name is unknown.
class DoorListenerResolver final : public net::SystemResolver {
 public:
  explicit DoorListenerResolver(const Door& door) {
    for (const auto& [endpoint, port] : door.endpoints) {
      const auto colon = endpoint.rfind(':');
      if (colon == std::string::npos || ip::parse_address(endpoint.substr(0, colon))) continue;
      listeners_[endpoint] = port;
      names_.push_back(endpoint.substr(0, colon));
    }
  }
  std::expected<std::vector<ip::SocketAddress>, std::string> resolve(const std::string& host,
                                                                     std::uint16_t port) const override {
    const auto listener = listeners_.find(host + ":" + std::to_string(port));
    if (listener == listeners_.end()) return std::unexpected(std::string("Name or service not known"));
    return std::vector<ip::SocketAddress>{{*ip::parse_address("127.0.0.1"), listener->second}};
  }
  std::expected<void, int> find_ipv4(const std::string& host) const override {
    if (std::find(names_.begin(), names_.end(), host) == names_.end()) return std::unexpected(kNameNotFound);
    return {};
  }

 private:
  static constexpr int kNameNotFound = 2;  // getaddrinfo's EAI_NONAME as a positive status

  std::map<std::string, std::uint16_t> listeners_;
  std::vector<std::string> names_;
};

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_door_endpoint(std::string_view text) {
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view endpoint = text.substr(0, equals);
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto dialled = codec::parse_unsigned(endpoint.substr(colon + 1), 65535);
  const auto port = codec::parse_unsigned(text.substr(equals + 1), 65535);
  if (!dialled || *dialled == 0 || !port || *port == 0) return std::nullopt;
  return std::pair(std::string(endpoint), static_cast<std::uint16_t>(*port));
}

net::DnsEnv door_env(const Door& door) {
  net::DnsEnv env;
  env.destinations.loopback_only = true;
  const ip::Address loopback = *ip::parse_address("127.0.0.1");
  for (const auto& [endpoint, port] : door.endpoints) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) continue;
    std::string_view host = std::string_view(endpoint).substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto dialled = codec::parse_unsigned(std::string_view(endpoint).substr(colon + 1), 65535);
    if (!dialled) continue;
    const ip::SocketAddress stand_in{.address = loopback, .port = port};
    if (const auto address = ip::parse_address(host)) {
      const ip::SocketAddress to{.address = *address, .port = static_cast<std::uint16_t>(*dialled)};
      env.destinations.map[net::destination_key(to)] = stand_in;
    } else {
      env.destinations.names[std::string(host) + ":" + std::to_string(*dialled)] = stand_in;
    }
    env.http.connect_to.push_back(endpoint + ":127.0.0.1:" + std::to_string(port));
  }
  if (door.ca_file) env.http.ca_file = door.ca_file->string();
  return env;
}

// Declared in the order they must come up; they go down in reverse, the server and the runtime
// first, so nothing still running reaches a part already gone.
struct Bridge::Parts {
  std::shared_ptr<platform::FileOps> files = std::make_shared<platform::PosixFileOps>();
  std::unique_ptr<platform::UserSealer> sealer;
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<state::AppState> state;
  // The desktop's stand-ins: every call is recorded, none reaches the user's session. The shell
  // starts programs elevated on the bridge's machine.
  std::optional<platform::Shell> shell;
  std::shared_ptr<platform::RecordedClipboard> clipboard = std::make_shared<platform::RecordedClipboard>();
  std::unique_ptr<Provider> provider;
  std::shared_ptr<program::App> app = std::make_shared<program::App>();
  lib::AppHandleCell handles;
  // Set by stop: only then does the main loop accept an exit request.
  std::atomic<bool> stopping = false;
  std::mutex exits_mutex;
  std::vector<lib::ExitRequest> exits;
  std::thread main_loop;
  std::optional<int> exit_code;
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
  // The program's engine control over the runtime above and the bridge's own handle cell.
  program::EngineWiring wiring;
  std::unique_ptr<Server> server;

  std::string recorded() {
    json::Value executed = json::Value::array();
    for (const auto& call : shell->executed())
      executed.push_back({{"verb", call.verb}, {"file", call.file}, {"parameters", call.parameters}});
    json::Value elevated = json::Value::array();
    for (const auto& call : shell->executed_ex())
      elevated.push_back(
          {{"verb", call.verb}, {"file", call.file}, {"parameters", call.parameters}, {"show", call.show}});
    json::Value starts = json::Value::array();
    for (const auto& call : shell->started())
      starts.push_back({{"program", call.program}, {"arguments", call.arguments}});
    json::Value requests = json::Value::array();
    {
      std::lock_guard lock(exits_mutex);
      for (const auto& exit : exits)
        requests.push_back({{"code", exit.code ? json::Value(*exit.code) : json::Value()}, {"restart", exit.restart}});
    }
    json::Value out = json::Value::object();
    out["shellExecute"] = std::move(executed);
    out["shellExecuteEx"] = std::move(elevated);
    out["processStarts"] = std::move(starts);
    out["exits"] = std::move(requests);
    return json::write_compact(out);
  }
};

namespace {

// The machine's processes as the bridge's conflict check and program list see them: only those
// whose executable lies in the bridge's own folder, so bridges side by side (their engines are
// all "xray") and whatever else runs on the machine never show in each other's checks.
class FolderProcessTable final : public platform::ProcessTable {
 public:
  explicit FolderProcessTable(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::uint32_t own_pid() const override { return platform::current_process_id(); }
  std::vector<platform::ProcessEntry> list() const override {
    std::vector<platform::ProcessEntry> inside;
    for (auto& entry : platform::list_processes()) {
      const auto path = platform::process_image_path(entry.pid);
      if (path && measurements::inside_folder(*path, folder_.string())) inside.push_back(std::move(entry));
    }
    return inside;
  }
  std::optional<platform::ProcessCounters> counters(std::uint32_t pid) const override {
    return platform::process_counters(pid);
  }
  std::uint32_t processors() const override { return platform::processor_count(); }

 private:
  std::filesystem::path folder_;
};

std::optional<connection_table::RouteClass> route_class(std::string_view name) {
  if (name == "proxy") return connection_table::RouteClass::proxy;
  if (name == "direct") return connection_table::RouteClass::direct;
  if (name == "block") return connection_table::RouteClass::block;
  return std::nullopt;
}

// The rows, samples and pings in the forms the commands answer them; nothing is stored unless all
// read. "controller" and "tunFront" are /connections replies as a controller sends them (texts),
// fed through the reader and the table's update of the engine's controller or the TUN front.
// "windowVisible": the flag the window keeps, as a shown or hidden window would set it.
std::optional<std::string> seed_statistics(state::AppState& state, const json::Value& request) {
  std::vector<connection_table::ConnectionRow> rows;
  std::vector<traffic_ring::TrafficSample> samples;
  std::map<std::string, std::optional<std::uint32_t>> pings;
  std::optional<engine_stats::ClashSnapshot> controller, tun_front;
  std::optional<bool> window_visible;
  try {
    if (request.contains("windowVisible")) window_visible = request.at("windowVisible").get<bool>();
    for (auto [key, target] : {std::pair{"controller", &controller}, std::pair{"tunFront", &tun_front}}) {
      if (!request.contains(key)) continue;
      auto snapshot = engine_stats::parse_clash_snapshot(request.at(key).get<std::string>());
      if (!snapshot) return std::string(key) + ": " + snapshot.error().text();
      *target = std::move(*snapshot);
    }
    for (const auto& r : request.value("connections", json::Value::array())) {
      connection_table::ConnectionRow row;
      row.host = r.at("host").get<std::string>();
      row.port = r.at("port").get<std::uint16_t>();
      if (r.contains("process") && !r["process"].is_null()) row.process = r["process"].get<std::string>();
      const auto route = route_class(r.value("route", std::string("proxy")));
      if (!route) return "unknown route";
      row.route = *route;
      row.count = r.value("count", std::uint32_t{1});
      row.lastSeen = r.at("lastSeen").get<std::int64_t>();
      row.upload = r.value("upload", std::uint64_t{0});
      row.download = r.value("download", std::uint64_t{0});
      rows.push_back(std::move(row));
    }
    for (const auto& t : request.value("traffic", json::Value::array())) {
      samples.push_back({.at = t.at("at").get<std::int64_t>(),
                         .up = t.value("up", std::uint64_t{0}),
                         .down = t.value("down", std::uint64_t{0}),
                         .directUp = t.value("directUp", std::uint64_t{0}),
                         .directDown = t.value("directDown", std::uint64_t{0})});
    }
    const auto seeded_pings = request.value("pings", json::Value::object());
    if (!seeded_pings.is_object()) return "pings: expected an object";
    for (const auto& [id, delay] : seeded_pings.items()) {
      if (delay.is_null()) {
        pings.emplace(id, std::nullopt);
        continue;
      }
      if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > UINT32_MAX)
        return "pings: " + id + ": expected milliseconds or null";
      pings.emplace(id, delay.get<std::uint32_t>());
    }
  } catch (const json::Value::exception& e) {
    return std::string(e.what());
  }
  if (!pings.empty()) {
    // As a finished ping round leaves them: the results and the round's stamp, fresh from now on.
    auto results = state.ping_results.write();
    if (results.poisoned()) return "ping results poisoned";
    for (auto& [id, delay] : pings) results->insert_or_assign(id, delay);
    auto stamp = state.last_ping.lock();
    if (stamp.poisoned()) return "ping stamp poisoned";
    const auto& clock = *state.runtime->clock;
    *stamp = state::PingStamp{.monotonic_ms = clock.monotonic_ms(), .wall_ms = state::now_ms(clock)};
  }
  {
    auto held = state.connection_table.rows.lock();
    if (held.poisoned()) return "connection table poisoned";
    for (auto& row : rows) {
      connection_table::RowKey key{row.host, row.process};
      (*held)[std::move(key)] = std::move(row);
    }
  }
  if (window_visible) state.runtime->window_visible = *window_visible;
  const auto now = static_cast<std::int64_t>(state::now_ms(*state.runtime->clock));
  if (controller)
    connection_table::update_from_snapshot(state.connection_table, state.connection_counts, *controller, now);
  if (tun_front)
    connection_table::update_from_tun_front(state.connection_table, state.connection_counts, *tun_front, now);
  auto ring = state.traffic_history.lock();
  if (ring.poisoned()) return "traffic ring poisoned";
  for (const auto& sample : samples) ring->push(sample);
  return std::nullopt;
}

// The user's own proxy as another program leaves it in the WinINet stand-in: {"server":T} on,
// with "bypass" when given; {"server":null} off, its texts kept.
std::optional<std::string> set_user_proxy(platform::Wininet& lan, const json::Value& request) {
  const auto server = request.find("server");
  const auto bypass = request.find("bypass");
  if (server == request.end() || !(server->is_string() || server->is_null()) ||
      (bypass != request.end() && !bypass->is_string()))
    return "expected {\"server\":…} (a string or null), optional \"bypass\" (a string)";
  std::vector<platform::PerConnOption> options;
  if (server->is_null()) {
    options.push_back({platform::kPerConnFlags, platform::kProxyTypeDirect});
  } else {
    options.push_back({platform::kPerConnFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy});
    options.push_back({platform::kPerConnProxyServer, std::optional(server->get<std::string>())});
    if (bypass != request.end())
      options.push_back({platform::kPerConnProxyBypass, std::optional(bypass->get<std::string>())});
  }
  if (const auto set = lan.set_options(options); !set) return platform::apply_failure_text(set.error());
  return std::nullopt;
}

// {"on":B,"server":T|null,"bypass":T|null} of the stand-in's LAN connection.
std::string user_proxy(const platform::Wininet& lan) {
  std::array<platform::PerConnOption, 3> options = {
      platform::PerConnOption{platform::kPerConnFlags, std::uint32_t{0}},
      platform::PerConnOption{platform::kPerConnProxyServer, std::optional<std::string>()},
      platform::PerConnOption{platform::kPerConnProxyBypass, std::optional<std::string>()}};
  json::Value out = json::Value::object();
  if (const auto read = lan.query_options(options); !read) {
    out["error"] = read.error().message;
    return json::write_compact(out);
  }
  const auto text = [](const platform::PerConnOption& option) {
    const auto& value = std::get<std::optional<std::string>>(option.value);
    return value ? json::Value(*value) : json::Value();
  };
  out["on"] = (std::get<std::uint32_t>(options[0].value) & platform::kProxyTypeProxy) != 0;
  out["server"] = text(options[1]);
  out["bypass"] = text(options[2]);
  return json::write_compact(out);
}

}  // namespace

Bridge::Bridge(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const Options& options) {
  auto parts = std::make_unique<Parts>();
  parts->shell.emplace(nullptr, options.machine);
  const auto root = options.platform_root.empty() ? platform::platform_root() : options.platform_root;
  parts->sealer = std::make_unique<platform::UserSealer>(root, ::getuid());
  parts->store = std::make_unique<storage::Store>(*parts->files, *parts->sealer, std::cerr);
  const auto cores = options.cores_dir.empty() ? options.data_dir.parent_path() / "cores" : options.cores_dir;
  program::CommandServiceParts services{.machine = options.machine,
                                        .runtime = parts->runtime.get(),
                                        .store = parts->store.get(),
                                        .handles = &parts->handles,
                                        .engine = {},
                                        .shell = &*parts->shell};
  // The bridge stands for a user's program: elevated only when its command line says it was
  // started elevated (the tests' own user may well be root).
  services.elevated = options.machine.elevated_start;
  services.platform_root = root;
  storage::HostList hosts = storage::builtin_catalogue_hosts();
  if (options.provider) {
    auto provider = Provider::start();
    if (!provider) return std::unexpected(provider.error());
    parts->provider = std::move(*provider);
    // The catalogue knows the provider's name alone, from the registry's load on.
    hosts = {std::string(kProviderHost)};
    services.subscription_hosts = hosts;
    services.client_env = parts->provider->client_env();
  }
  // Pings dial loopback only: the provider's locations stand on documentation addresses.
  services.probe_destinations = door_env(options.door).destinations;
  // The health checks and the direct DNS pick reach the test's servers for the public ones.
  services.checks_net = door_env(options.door);
  // One clock, one offset cell and one sleeper, as the program has.
  services.clock = std::make_shared<platform::SystemClock>();
  services.clock_offsets = std::make_shared<net::ClockOffsets>(services.clock);
  services.sleeper = std::make_shared<net::TimerSleeper>();
  // The program's geodata check over the bridge's cores folder.
  services.geodata = std::make_shared<state::FileGeodata>(std::make_shared<storage::GeodataCheck>(parts->files));
  parts->state =
      program::init_app_state(*parts->store, parts->files, services.clock, options.data_dir, cores, nullptr, {}, hosts);
  if (parts->state) {
    parts->state->machine = options.machine;
    parts->state->runtime->clock_offsets = services.clock_offsets;
    // The system proxy is the platform root's WinINet stand-in, whatever root the process has.
    const auto registry = std::make_shared<const platform::Registry>(root / "registry");
    parts->state->system_proxy->registry = registry;
    parts->state->system_proxy->wininet = std::make_shared<platform::Wininet>(registry);
    parts->state->system_proxy->starter = std::make_shared<NoGuardStarter>();
    // The engines' ports are held for them across the test processes of the machine: a port the
    // system reports free may go to a parallel test's listener or connection before the engine
    // binds it.
    parts->state->engine_ports = test_support::reserve_quiet_ports;
  }
  parts->wiring = program::wire_engine({.runtime = parts->runtime.get(),
                                        .store = parts->store.get(),
                                        .handles = &parts->handles,
                                        .clock = services.clock,
                                        .clock_offsets = services.clock_offsets,
                                        .net = door_env(options.door),
                                        .machine = options.machine,
                                        .geodata = services.geodata});
  services.engine = [engine = parts->wiring.control] { return engine; };
  // Engines that end by themselves are handled as the program's start-up task arranges.
  if (parts->state) engine::install_core_exit_handler(parts->state, parts->wiring.run, parts->runtime->executor());
  parts->app->manage(parts->state);
  // Set-up registers it in the program; the bridge runs no set-up.
  parts->app->manage(std::make_shared<updater::UpdaterState>());
  parts->handles.set(parts->app);
  // The program's own emitters reach the process's cell; the first bridge of a process fills it.
  (void)lib::app_handle().set(parts->app);
  parts->app->set_exit_filter([p = parts.get()](const lib::ExitRequest& request) {
    if (p->stopping) return true;
    std::lock_guard lock(p->exits_mutex);
    p->exits.push_back(request);
    return false;
  });

  services.notifier = std::make_shared<fakes::RecordingNotifier>();
  services.clipboard = parts->clipboard;
  // The stand-in plays nothing; without a folder for the clips not even they are written.
  services.mci = std::make_shared<platform::StandInMci>();
  services.registry = std::make_shared<platform::Registry>(root / "registry");
  // The device identifier sent to providers comes from it, as in the program.
  platform::seed_machine_guid(*services.registry);
  // Start at logon writes its entry under the platform folder, never the user's own.
  if (const auto exe = platform::own_executable_path()) services.executable = *exe;
  if (options.program) services.executable = platform::native_path(options.machine.drive_root, *options.program);
  services.autostart_dirs = {.data_home = root / "xdg-data", .config_home = root / "xdg-config"};
  // Registered first, so the program's scan of the whole machine does not take its place.
  parts->app->manage(std::make_shared<measurements::MachineProcesses>(measurements::MachineProcesses{
      .table = std::make_shared<FolderProcessTable>(options.data_dir.parent_path()),
      .processes = std::make_shared<platform::SystemProcesses>(options.machine.elevated_start),
      .resources = std::make_shared<platform::SystemExeResources>()}));
  // check_site: the door's names resolve to loopback and no other name resolves; its probes take
  // the door's names and authority.
  auto site_check = commands::program_site_world(parts->files);
  site_check->resolver = std::make_shared<DoorResolver>(options.door);
  site_check->probe.client = door_env(options.door).http;
  services.site_check = std::move(site_check);
  // diagnose_speed: registered before the program's, its names looked up at the door, so its
  // connects, lookups, queries and downloads stay on the machine (echoes to addresses the door does
  // not map count as lost).
  const net::DnsEnv speed_net = door_env(options.door);
  (void)parts->app->manage<speed_diagnosis::SpeedSources>(
      speed_diagnosis::program_speed_sources({.runtime = parts->runtime.get(),
                                              .clock = services.clock,
                                              .sleeper = services.sleeper,
                                              .destinations = speed_net.destinations,
                                              .http = speed_net.http,
                                              .resolver = std::make_shared<DoorListenerResolver>(options.door)},
                                             parts->handles));
  program::manage_command_services(*parts->app, services);

  Handlers handlers;
  handlers.invoke = [services](std::string cmd, json::Value args, std::function<void(Answer)> reply) {
    invoke::Invoke invoke{.name = std::move(cmd), .args = std::move(args), .responder = invoke::Responder(reply)};
    const std::string name = invoke.name;
    const auto app = services.handles->get();
    if (!commands::invoke_handler(program::command_context(services, app.get()), std::move(invoke))) {
      json::Writer w;
      w.string(commands::not_found_text(name));
      reply(std::unexpected(w.take()));
    }
  };
  handlers.emit = [app = parts->app](std::string event, std::string payload) { (void)app->emit(event, payload); };
  // The shipped bytes: the program's own table, unless a test names a folder.
  if (options.ui_root)
    handlers.ui_root = options.ui_root;
  else
    handlers.serve = [](std::string_view target) { return window::serve_ui_file(target); };
  handlers.content_security_policy = std::string(app_config::app_config::kContentSecurityPolicy);
  if (parts->provider) {
    handlers.provider_url = parts->provider->url();
    handlers.hold_provider = [provider = parts->provider.get()](bool held) { provider->hold(held); };
    handlers.provider_links = [provider = parts->provider.get()](std::vector<std::string> links) {
      provider->serve_links(links);
    };
  }
  handlers.set_clipboard = [clipboard = parts->clipboard](std::optional<std::string> text) {
    if (text)
      clipboard->set_text(utf16(*text));
    else
      clipboard->clear();
  };
  handlers.recorded = [p = parts.get()] { return p->recorded(); };
  handlers.seed = [state = parts->state](const json::Value& request) { return seed_statistics(*state, request); };
  handlers.set_service = [root](const json::Value& request) -> std::optional<std::string> {
    const auto name = request.find("name");
    const auto state = request.find("state");
    if (name == request.end() || !name->is_string() || state == request.end() ||
        (*state != "running" && *state != "stopped"))
      return "expected {\"name\":…,\"state\":\"running\"|\"stopped\"}";
    const std::string service = name->get<std::string>();
    const bool running = *state == "running";
    if (!platform::register_service_entry(root, service, {.binary_path_name = service + ".exe"}) ||
        !platform::set_service_state(
            root, service,
            {.state = running ? platform::kServiceRunning : platform::kServiceStopped, .pid = running ? 4242u : 0u}))
      return "the service table refused it";
    return std::nullopt;
  };
  // A handle of its own on the stand-in, so the program's record of announcements stays its own.
  const auto lan = std::make_shared<platform::Wininet>(std::make_shared<const platform::Registry>(root / "registry"));
  handlers.set_system_proxy = [lan](const json::Value& request) { return set_user_proxy(*lan, request); };
  handlers.system_proxy = [lan] { return user_proxy(*lan); };
  handlers.script_elevation = [p = parts.get()](const json::Value& request) -> std::optional<std::string> {
    const auto answers = request.find("answers");
    if (answers == request.end() || !answers->is_array()) return "expected {\"answers\":[…]}";
    std::vector<platform::ElevationAnswer> scripted;
    for (const json::Value& answer : *answers) {
      if (answer == "consent")
        scripted.push_back(platform::ElevationAnswer::consent);
      else if (answer == "decline")
        scripted.push_back(platform::ElevationAnswer::decline);
      else if (answer == "no_handle")
        scripted.push_back(platform::ElevationAnswer::no_handle);
      else
        return "answers: consent, decline or no_handle";
    }
    p->shell->script_elevation(std::move(scripted));
    return std::nullopt;
  };
  auto server = Server::start(std::move(handlers), options.port);
  if (!server) return std::unexpected(server.error());
  parts->server = std::move(*server);
  parts->app->set_event_sink([server = parts->server.get()](std::string_view event, std::string_view payload) {
    server->publish(event, payload);
  });
  parts->main_loop = std::thread([p = parts.get()] {
    p->exit_code = p->app->run().code;
    // As the program on its way out: the engine stopped and the system proxy given back.
    program::on_run_loop_exit(*p->app, *p->runtime);
  });
  return std::unique_ptr<Bridge>(new Bridge(std::move(parts)));
}

Bridge::~Bridge() {
  if (parts_->main_loop.joinable()) {
    stop();
    parts_->main_loop.join();
  }
  // A supervisor parked until its next check would outlive the runtime holding the state; told
  // its wait is over, it finds its connection gone and ends.
  if (parts_->state) parts_->state->tunnel_wakeup.release_waiters();
  // Tasks still running may emit; the server goes before the sink's target does.
  parts_->runtime.reset();
  parts_->app->set_event_sink({});
  parts_->server.reset();
}

std::uint16_t Bridge::port() const { return parts_->server->port(); }
program::App& Bridge::app() { return *parts_->app; }
state::AppState& Bridge::state() { return *parts_->state; }

std::optional<std::string> Bridge::provider_url() const {
  if (!parts_->provider) return std::nullopt;
  return parts_->provider->url();
}

void Bridge::stop() {
  parts_->stopping = true;
  parts_->app->request_exit(0);
}

int Bridge::wait() {
  if (parts_->main_loop.joinable()) parts_->main_loop.join();
  return parts_->exit_code.value_or(0);
}

}  // namespace bridge
