// The connect run over the real engine start with the stand-in xray: the system proxy points at
// its HTTP inbound, and traffic through both inbounds reaches a server on loopback.
#include <sys/socket.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/import/links.hpp"
#include "desktop/connect_run.hpp"
#include "desktop/disconnect.hpp"
#include "desktop/http.hpp"
#include "desktop/net_sockets.hpp"
#include "desktop/state.hpp"
#include "support/engine_env.hpp"
#include "support/env_var.hpp"
#include "support/loopback_server.hpp"
#include "support/proxy_host.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Answers every request with "hello".
void answer_hello(int fd) {
  // The request is read one byte at a time so that the loop stops right at the blank line ending
  // the headers. A closed or failing socket makes recv return something other than 1, which also
  // ends the loop, and the reply is then sent all the same.
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  // Content-Length has to match the five bytes of "hello", and the client is told that no second
  // request will follow on this connection.
  const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A failed send comes back as the error side, and the body is read up to 1024 bytes, so comparing
// the result with "hello" fails on a transport error as well as on a wrong body.
std::expected<std::string, std::string> fetch(const net::Client& client, std::uint16_t port) {
  auto request = net::start_request(client, "GET", fmt::format("http://127.0.0.1:{}/", port));
  auto response = net::send(request);
  if (!response) return std::unexpected(response.error());
  return net::read_body_limited(*response, 1024);
}

TEST(ConnectRunEngine, ASystemProxyConnectCarriesTrafficThroughBothInbounds) {
  test_support::TempDir root;
  test_support::EnvVar platform_root{"Q58_PLATFORM_ROOT", root.path().string()};
  test_support::EngineEnv env;
  test_support::ProxyHostEnv proxy;
  env.state->system_proxy = proxy.host;
  env.cores.install("xray");

  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.route.mode = options::RoutingMode::global;
  {
    // Both listeners are open together, so the system has to hand out two different ports. The
    // inner scope releases them before the run starts, because the engine must bind the same ports
    // itself.
    auto a = net::bind_local_listener("127.0.0.1", 0);
    auto b = net::bind_local_listener("127.0.0.1", 0);
    s.socksPort = *net::local_port(*a);
    s.httpPort = *net::local_port(*b);
  }
  *env.state->settings.write() = settings::clone_settings(s);

  engine::ConnectRequest request;
  auto node = links::parse_link("trojan://secret@203.0.113.4:443?security=tls&sni=vpn.example#Plain");
  ASSERT_TRUE(node);
  request.node = *node;
  request.node.id = "loc-1";
  request.settings = settings::clone_settings(s);
  request.cores_dir = env.cores.path();
  request.run_dir = proxy.run_dir();
  request.remote_dns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  request.direct_dns = *dns::parse_dns_server("77.88.8.8");

  auto run_env = std::make_shared<engine::RunEnv>();
  run_env->start_core = [](std::shared_ptr<state::AppState> state, engine::ConnectRequest r, std::uint64_t generation) {
    engine::CoreStartEnv start;
    // Every lookup answers at once with an empty list, so neither DNS server named in the request
    // is asked by this hook.
    start.start.options.lookup = [](dns::DnsServer, std::string, bool,
                                    std::chrono::milliseconds) -> boost::asio::awaitable<std::vector<ip::Address>> {
      co_return std::vector<ip::Address>{};
    };
    start.start.options.ipv6 = [] { return true; };
    start.elevated = [] { return true; };
    return engine::start_core(std::move(state), std::move(r), generation, std::move(start));
  };
  run_env->play_sound = [](state::AppState&, int) {};
  run_env->show_notice = [](std::string) {};

  auto result = env.run(engine::connect_run(env.state, run_env, request), 30s);
  ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
  EXPECT_EQ(state::connection_status_snapshot(*env.state->runtime).status, state::ConnectionState::connected);
  ASSERT_TRUE(proxy.settings());
  EXPECT_EQ(proxy.settings()->server, fmt::format("127.0.0.1:{}", s.httpPort));

  // Taken while connected: the endpoint supplies the SOCKS port and, when there are any, the
  // credentials used for both requests below.
  const auto endpoint = state::engine_proxy_endpoint(*env.state);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->socks_port, s.socksPort);

  test_support::LoopbackListener server(answer_hello);
  auto through_socks = net::http_client(*endpoint, 5s);
  ASSERT_TRUE(through_socks);
  EXPECT_EQ(fetch(*through_socks, server.port()), "hello");

  std::string http_proxy = fmt::format("http://127.0.0.1:{}", s.httpPort);
  // Credentials are optional. When present they go into the proxy URL as user:password before the
  // host; the HTTP inbound is given the same pair as the SOCKS one.
  if (endpoint->auth)
    http_proxy = fmt::format("http://{}:{}@127.0.0.1:{}", endpoint->auth->first, endpoint->auth->second, s.httpPort);
  auto through_http = net::url_proxy_client(http_proxy, 5s, 5s);
  ASSERT_TRUE(through_http);
  EXPECT_EQ(fetch(*through_http, server.port()), "hello");

  env.run(engine::stop_connection(*env.state), 30s);
  EXPECT_EQ(state::connection_status_snapshot(*env.state->runtime).status, state::ConnectionState::disconnected);
  // Stopping must withdraw the endpoint too, not just change the status, or later requests would
  // still be sent to a port where no engine listens.
  EXPECT_FALSE(state::engine_proxy_endpoint(*env.state));
}

}  // namespace
