#pragma once
// What the disconnect and exit tests share: the application state on the test's thread with a
// manual clock, the scripted service on its own thread, the system proxy over a registry of the
// test's own, and the recording handle of the process's cell for the "connection" events.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/engine/engine_choice.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "fakes/fake_service.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"
#include "support/app_handle.hpp"
#include "support/manual_loop.hpp"
#include "support/proxy_host.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline constexpr std::string_view kDisconnectExe = R"(C:\Program Files\Q58\tarvel_vpn.exe)";

// A location with nothing but what the connect code reads.
inline Node test_location(std::string id, std::string protocol = "vless") {
  Node n;
  n.id = id;
  n.name = "Loc-" + id;
  n.protocol = std::move(protocol);
  n.transport = "tcp";
  return n;
}

// What a scripted engine start answers: a session of that request and generation whose inbounds
// are on `socks` and 10809 with the credentials u1/p1.
inline engine::StartedCore started_core(std::shared_ptr<state::AppState> state,
                                        const engine_types::ConnectRequest& request, std::uint64_t generation,
                                        std::uint16_t socks = 10808) {
  engine_types::LocalPorts ports;
  ports.inbound_auth = options::LocalAuth{"u1", "p1"};
  ports.socks = socks;
  ports.http = 10809;
  auto session = std::make_shared<engine::EngineSession>(engine::new_engine_session(std::move(state), request, ports));
  session->generation = generation;
  engine::StartedCore started;
  started.session = std::move(session);
  return started;
}

class DisconnectEnv : public ManualLoopTest {
 protected:
  void SetUp() override {
    tests::shared_app_handle().clear();
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->data_dir = proxy.dir / "data";
    std::filesystem::create_directories(run_dir());
    app->service_session->env = {.manager = std::make_shared<platform::FileServiceManager>(dir.path()),
                                 .socket = platform::pipe_socket_path(platform::kServicePipeName, dir.path()),
                                 .sleep = sleeper.sleep(),
                                 .own_executable = std::string(kDisconnectExe)};
    app->system_proxy = proxy.host;
  }

  std::filesystem::path run_dir() const { return app->data_dir / "run"; }
  engine::SystemProxyHost& host() { return *app->system_proxy; }

  // A system-proxy request for location `id` with these candidates.
  static engine_types::ConnectRequest request(std::string id = "a", std::vector<std::string> candidates = {}) {
    engine_types::ConnectRequest r;
    r.node = test_location(std::move(id));
    for (auto& c : candidates) r.candidates.push_back(test_location(c));
    r.settings.mode = settings::ConnectionMode::system_proxy;
    return r;
  }

  // A session left in the engine slot holds the state that holds it.
  void clear_engine_slot() {
    auto empty = [&]() -> boost::asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      guard->session.reset();
    };
    run(empty());
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }

  // The payloads of the "connection" events so far.
  static std::vector<std::string> connection_events() {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == "connection") out.push_back(e.payload);
    return out;
  }

  connection_status::ConnectionStatus status() const { return state::connection_status_snapshot(*app->runtime); }
  void set_status(const connection_status::ConnectionStatus& s) { *app->runtime->connection_status.write() = s; }

  // The system proxy pointed at `server` as a takeover leaves it.
  void proxy_on(const std::string& server) {
    const std::vector<platform::PerConnOption> options = {
        {platform::kPerConnFlags, std::uint32_t{3}},
        {platform::kPerConnProxyServer, std::optional<std::string>(server)},
    };
    ASSERT_TRUE(platform::apply_wininet_proxy_options(*host().wininet, options));
  }
  std::optional<std::string> proxy_in_force() const {
    return platform::read_system_proxy_server(*app->system_proxy->registry);
  }

  // A marker file and the RunOnce value as the takeover leaves them.
  engine::ProxyMarker leave_marker(const std::string& server, std::optional<engine::ProxySnapshot> previous) {
    engine::ProxyMarker marker{
        .server = server, .pid = ProxyHostEnv::kOwnPid + 1, .started = std::nullopt, .previous = std::move(previous)};
    std::ofstream(run_dir() / "sysproxy.owner") << model::write_proxy_marker(marker);
    engine::set_proxy_cleanup_runonce(host(), true);
    return marker;
  }
  bool marker_exists() const { return std::filesystem::exists(run_dir() / "sysproxy.owner"); }
  bool runonce_exists() const { return proxy.runonce().has_value(); }

  // The commands `fake` was sent, in order; an adopting hello as "hello adopt", the kill switch as
  // "kill_switch on" or "kill_switch off".
  static std::vector<std::string> commands_sent(const FakeService& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.all_requests()) {
      std::string cmd = r.value("cmd", "");
      if (cmd == "hello" && r.contains("adopt")) cmd += " adopt";
      if (cmd == "kill_switch") cmd += r.value("enabled", true) ? " on" : " off";
      out.push_back(cmd);
    }
    return out;
  }

  // The service answering on its pipe with this process's id.
  FakeService& running_service() {
    if (!service) {
      service.emplace(dir.path());
      service->register_running();
    }
    return *service;
  }

  TempDir dir;
  // The system proxy over a registry and marker folder of the test's own; no owner runs.
  ProxyHostEnv proxy;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::optional<FakeService> service;
};

}  // namespace test_support
