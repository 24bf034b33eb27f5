// The connect run over the real engine start with the stand-in xray, in system-proxy mode (the
// system proxy points at its HTTP inbound) and in TUN through the service: traffic through both
// inbounds reaches a server on loopback.
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/import/links.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/net/http.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "fakes/fake_service.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"
#include "support/app_handle.hpp"
#include "support/engine_env.hpp"
#include "support/env_var.hpp"
#include "support/loopback_server.hpp"
#include "support/proxy_host.hpp"
#include "support/run_fakes.hpp"
#include "support/start_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;

// Answers every request with "hello".
void answer_hello(int fd) {
  // Reads one byte at a time so that nothing beyond the blank line is taken from the socket. A
  // recv that returns 0 or -1 ends the loop as well, and the reply is sent even then.
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  // The length of 5 has to match "hello", or the client waits for more or cuts the text.
  // MSG_NOSIGNAL turns a peer that has already hung up into a failed send instead of a SIGPIPE
  // that would kill the test process.
  const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A transport error comes back as the unexpected value, so comparing the result with "hello" fails
// on an error as well as on another body. The HTTP status is not looked at.
std::expected<std::string, net::NetError> fetch(const net::Client& client, std::uint16_t port) {
  auto request = net::start_request(client, "GET", fmt::format("http://127.0.0.1:{}/", port));
  auto response = net::send(request);
  if (!response) return std::unexpected(response.error());
  return net::read_body_limited(*response, 1024);
}

// A link that fails to parse marks the test as failed but does not stop it: value_or puts an empty
// node in its place. Both DNS literals are dereferenced unchecked, so they have to stay parseable.
engine_types::ConnectRequest request_for(const settings::Settings& s, const std::filesystem::path& cores,
                                         const std::filesystem::path& run_dir) {
  engine_types::ConnectRequest request;
  auto node = links::parse_link("trojan://secret@203.0.113.4:443?security=tls&sni=vpn.example#Plain");
  EXPECT_TRUE(node);
  request.node = node.value_or(Node{});
  request.node.id = "loc-1";
  request.settings = settings::clone_settings(s);
  request.cores_dir = cores;
  request.run_dir = run_dir;
  request.remote_dns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  request.direct_dns = *dns::parse_dns_server("77.88.8.8");
  return request;
}

// Puts the real engine::start_core behind the scripted run, so the start itself is not faked. What
// stays scripted here are the start options, the elevation answer and the app handle; sounds and
// notices are swallowed. The flag is captured by value because the lambda runs after this function
// has returned.
std::shared_ptr<engine::RunEnv> run_env(bool elevated) {
  auto world = std::make_shared<test_support::ScriptedRun>();
  world->start_core = [elevated](std::shared_ptr<state::AppState> state, engine_types::ConnectRequest r,
                                 std::uint64_t generation) {
    auto options = std::make_shared<test_support::ScriptedStartOptions>();
    options->own_exe = [] { return std::optional<std::string>("/opt/q58/tarvel_vpn"); };
    engine::CoreStartEnv start{.start = {.wait = engine::system_wait_env(), .options = options},
                               .elevation = std::make_shared<test_support::FixedElevation>(elevated),
                               .handles = &tests::shared_app_handle_cell()};
    return engine::start_core(std::move(state), std::move(r), generation, std::move(start));
  };
  world->sounds_to = [](state::AppState&, int) {};
  world->notices_to = [](std::string) {};
  return test_support::run_env_of(world);
}

// A request through the SOCKS inbound and one through the HTTP inbound reach the server.
void expect_traffic(const net::LocalProxy& endpoint, std::uint16_t http_port) {
  // The listener lives as long as this function, so both fetches have to finish inside it. A
  // failed ASSERT here leaves only this helper; the calling test goes on to its disconnect.
  test_support::LoopbackListener server(answer_hello);
  auto through_socks = net::http_client(endpoint, 5s);
  ASSERT_TRUE(through_socks);
  EXPECT_EQ(fetch(*through_socks, server.port()), "hello");

  std::string http_proxy = fmt::format("http://127.0.0.1:{}", http_port);
  // An endpoint with a login has it written into the proxy URL as user:password before the host,
  // so the HTTP inbound is asked with the same pair as the SOCKS one.
  if (endpoint.auth)
    http_proxy = fmt::format("http://{}:{}@127.0.0.1:{}", endpoint.auth->first, endpoint.auth->second, http_port);
  auto through_http = net::url_proxy_client(http_proxy, 5s, 5s);
  ASSERT_TRUE(through_http);
  EXPECT_EQ(fetch(*through_http, server.port()), "hello");
}

class ConnectRunEngine : public ::testing::Test {
 protected:
  connection_status::ConnectionState connection_state() const {
    return state::connection_status_snapshot(*env.state->runtime).status;
  }

  // The order of these three members matters: the variable takes its value from root, and env is
  // built once the variable is set. Destruction runs the other way round, so the directory goes
  // last.
  test_support::TempDir root;
  test_support::EnvVar platform_root{"Q58_PLATFORM_ROOT", root.path().string()};
  test_support::EngineEnv env;
};

TEST_F(ConnectRunEngine, ASystemProxyConnectCarriesTrafficThroughBothInbounds) {
  test_support::ProxyHostEnv proxy;
  env.state->system_proxy = proxy.host;
  env.cores.install("xray");

  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.route.mode = options::RoutingMode::global;
  // Both ports are chosen before the settings are cloned, so the live settings and the request
  // carry the same numbers and the checks below can compare against s.
  s.socksPort = test_support::quiet_port();
  s.httpPort = test_support::quiet_port();
  *env.state->settings.write() = settings::clone_settings(s);

  auto result =
      env.run(engine::connect_run(env.state, run_env(true), request_for(s, env.cores.path(), proxy.run_dir())));
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  EXPECT_EQ(connection_state(), connection_status::ConnectionState::connected);
  ASSERT_TRUE(proxy.settings());
  // The system proxy has to name the HTTP port; the SOCKS port is checked separately through the
  // endpoint.
  EXPECT_EQ(proxy.settings()->server, fmt::format("127.0.0.1:{}", s.httpPort));

  const auto endpoint = state::engine_proxy_endpoint(*env.state);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->socks_port, s.socksPort);
  expect_traffic(*endpoint, s.httpPort);

  env.run(engine::stop_connection(*env.state));
  EXPECT_EQ(connection_state(), connection_status::ConnectionState::disconnected);
  EXPECT_FALSE(state::engine_proxy_endpoint(*env.state));
}

TEST_F(ConnectRunEngine, ATunConnectThroughTheServiceCarriesTrafficThroughBothInbounds) {
  test_support::TempDir service_root;
  test_support::FakeService service(service_root.path());
  service.register_running();
  // The service manager and the socket path come from the same service_root as the fake service.
  // With different roots the client would look for the service where none is registered.
  env.state->service_session->env = {
      .manager = std::make_shared<platform::FileServiceManager>(service_root.path()),
      .socket = platform::pipe_socket_path(platform::kServicePipeName, service_root.path()),
      .sleep = service_client::system_pipe_env().sleep,
      .own_executable = "/opt/q58/tarvel_vpn"};
  env.cores.install("xray");

  // The mode is left at its default here, and the test relies on that being the tunnel; the
  // service_tunnel check below would catch a changed default.
  settings::Settings s;
  s.route.mode = options::RoutingMode::global;
  *env.state->settings.write() = settings::clone_settings(s);

  auto result = env.run(
      engine::connect_run(env.state, run_env(false), request_for(s, env.cores.path(), root.path() / "run")));
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  EXPECT_EQ(connection_state(), connection_status::ConnectionState::connected);

  std::shared_ptr<engine::EngineSession> session;
  // The session pointer is copied under the engine lock and used after it is released. The closure
  // is a named variable because the coroutine reaches its captures through it and must not outlive
  // it.
  auto peek = [&]() -> boost::asio::awaitable<void> {
    auto locking = state::lock_engine(*env.state->runtime);
    auto guard = co_await std::move(locking);
    session = guard->session;
  };
  env.run(peek());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->service_tunnel);
  const auto endpoint = state::engine_proxy_endpoint(*env.state);
  ASSERT_TRUE(endpoint);
  expect_traffic(*endpoint, session->ports.http);
  // Gives up the test's own reference before the disconnect, so that the session is not kept alive
  // from here while it is being stopped.
  session.reset();

  env.run(engine::stop_connection(*env.state));
  EXPECT_EQ(connection_state(), connection_status::ConnectionState::disconnected);
  std::vector<std::string> cmds;
  // Looks only for the presence of both commands; their order and any other requests in between
  // are not checked.
  for (const auto& r : service.all_requests()) cmds.push_back(r.at("cmd").get<std::string>());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "start_tun"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stop"), cmds.end());
  // The pipe belongs to the runtime, which goes before the state.
  env.state->service_session->session.reset();
}

}  // namespace
