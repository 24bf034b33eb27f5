/*
 * Checks the timing of a single DNS query, sent directly or through a SOCKS5 inbound, and the
 * choice among several servers asked together. The timing tests talk over loopback to scripted
 * DNS, SOCKS5 and HTTPS servers, and compare either a round trip in milliseconds or the text of a
 * network error. Most use a clock that stands still, so that the expected time is exact; the
 * deadline test moves its clock by hand while the sockets stay real. The last part replaces the
 * queries themselves with scripted waits on a manual clock, so that the order of answers is fixed.
 */
#include "desktop/net/dns_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "desktop/net/socks5_client.hpp"
#include "fakes/net_fakes.hpp"
#include "support/child_process.hpp"
#include "support/dns_server.hpp"
#include "support/fake_engine.hpp"
#include "support/https_server.hpp"
#include "support/manual_sleeper.hpp"
#include "support/net_failures.hpp"
#include "support/real_limit.hpp"
#include "support/run_task.hpp"
#include "support/socks5_server.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::TimedQuery;
using test_support::DnsAnswer;
using test_support::ScriptedDnsServer;

dns::DnsServer server_at(std::string host, std::uint16_t port, dns::DnsKind kind) {
  dns::DnsServer server;
  server.host = std::move(host);
  server.port = port;
  server.kind = kind;
  return server;
}

dns::DnsServer local(std::uint16_t port, dns::DnsKind kind) { return server_at("127.0.0.1", port, kind); }

// The program's: the system clock and a steady timer; no pool for DNS over HTTPS, which a test
// that sends it gives.
net::TimedQueryEnv real_time() { return net::program_timed_query_env(std::make_shared<platform::SystemClock>(), {}); }

// A clock that never moves: every round trip takes 0 ms and is reported as 1.
net::TimedQueryEnv still_clock() {
  // Only the clock is replaced; the sleeper stays the steady timer, so a query that hangs still
  // ends at its limit in real time.
  net::TimedQueryEnv env = real_time();
  env.clock = std::make_shared<platform::ManualClock>();
  return env;
}

using Script = test_support::Socks5Server::Script;
// Each of these helpers changes one field of the proxy's part and leaves the rest at its defaults,
// so a case deviates from the normal dialog at a single point. This one sets the method the server
// picks in its reply to the greeting.
Script method(unsigned char m) {
  Script s;
  s.method = m;
  return s;
}
// The status that ends the user name and password step; in that protocol 0 is success and other
// values are a refusal.
Script auth_status(unsigned char status) {
  Script s;
  s.auth_status = status;
  return s;
}
Script reply_code(unsigned char code) {
  Script s;
  s.reply_code = code;
  return s;
}
// The type of the bound address in the proxy's reply: 1 is IPv4, 3 a name, 4 IPv6. It fixes how
// many bytes the client must read before the DNS answer begins, so a wrong length would corrupt
// the answer.
Script address_type(unsigned char type) {
  Script s;
  s.address_type = type;
  return s;
}

// DNS code 3 (no such name) proves that the server works, so it is timed like an address. Codes 2
// and 5 come from a server that did not do its job and end as bad_response.
TEST(TimeDnsQuery, DirectAnswers) {
  ScriptedDnsServer server;
  struct Case {
    std::string_view name;
    DnsAnswer answer;
    TimedQuery expected;
  };
  const Case cases[] = {
      {"addresses", DnsAnswer::of({"192.0.2.1"}), TimedQuery{1}},
      {"name does not exist counts as an answer", DnsAnswer::code(3), TimedQuery{1}},
      {"server failure", DnsAnswer::code(2), std::unexpected(test_support::net_error_of("bad_response"))},
      {"refused", DnsAnswer::code(5), std::unexpected(test_support::net_error_of("bad_response"))},
  };
  // One scripted server takes both transports on the same port, so the four cases run twice, with
  // the answer set anew before each query.
  for (const auto kind : {dns::DnsKind::udp, dns::DnsKind::tcp})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == dns::DnsKind::udp ? " over UDP" : " over TCP"));
      server.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, c.answer);
      EXPECT_EQ(test_support::run_task(
                    net::time_dns_query(test_support::kRealLimit, local(server.port(), kind), still_clock())),
                c.expected);
    }
  // Every question was the A question for the check name.
  for (const auto& q : server.questions()) {
    EXPECT_EQ(q.name, net::kDnsCheckName);
    EXPECT_EQ(q.type, net::kDnsTypeA);
  }
}

// The reply is well formed apart from its id, so only the comparison with the id of the question
// can reject it.
TEST(TimeDnsQuery, AnAnswerForAnotherIdIsBad) {
  ScriptedDnsServer server;
  DnsAnswer wrong = DnsAnswer::of({"192.0.2.1"});
  wrong.wrong_id = true;
  server.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, wrong);
  EXPECT_EQ(test_support::run_task(
                net::time_dns_query(test_support::kRealLimit, local(server.port(), dns::DnsKind::tcp), still_clock())),
            TimedQuery(std::unexpected(test_support::net_error_of("bad_response"))));
}

// Needs the real clock, since the 30 ms delay passes in real time. Only a lower bound is checked,
// because a busy machine can add to the round trip but not shorten it.
TEST(TimeDnsQuery, MeasuresTheRoundTrip) {
  ScriptedDnsServer server;
  DnsAnswer slow = DnsAnswer::of({"192.0.2.1"});
  slow.delay = 30ms;
  server.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, slow);
  const auto got = test_support::run_task(
      net::time_dns_query(test_support::kRealLimit, local(server.port(), dns::DnsKind::udp), real_time()));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_GE(*got, 30u);
}

// The tunnelled query against the tests' SOCKS5 server in front of a scripted DNS server.
struct Tunnel {
  // Must stay declared before socks: members are built in this order, and the target map of socks
  // reads the port of dns.
  ScriptedDnsServer dns;
  test_support::Socks5Server socks;

  // The map sends the two made-up destinations to the scripted server on loopback, so a test can
  // name an IPv6 address or a host that does not exist and still get an answer.
  explicit Tunnel(std::optional<test_support::Socks5Server::Credentials> credentials = std::nullopt)
      : socks(std::move(credentials), {{"[2001:db8::1]:53", "127.0.0.1:" + std::to_string(dns.port())},
                                       {"dns.example:53", "127.0.0.1:" + std::to_string(dns.port())}}) {
    // "No such name" counts as an answer, so a test that scripts nothing else gets a timed result.
    dns.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, DnsAnswer::code(3));
  }
  // The client's login is given apart from the one the server expects, so that a test can make
  // them differ.
  net::LocalProxy proxy(net::SocksAuth auth = std::nullopt) const { return {std::move(auth), socks.port()}; }
};

// Walks the SOCKS5 dialog and breaks one step at a time: method choice, login, connect reply,
// bound address. The client offers only "no login" when it has no credentials, so a server that
// picks method 2 is an error. A refused connect carries the reply code in its error, so code 5
// gives socks_5.
TEST(TimeDnsQueryTunnel, ScriptedProxyAnswers) {
  using Creds = std::pair<std::string, std::string>;
  struct Case {
    std::string_view name;
    std::optional<Creds> server_credentials;
    net::SocksAuth client_credentials;
    // An empty script lets the proxy play its part normally.
    Script script;
    TimedQuery expected;
  };
  const Case cases[] = {
      {"open", std::nullopt, std::nullopt, {}, TimedQuery{1}},
      {"with the inbound's credentials", Creds{"u", "p"}, Creds{"u", "p"}, {}, TimedQuery{1}},
      {"wrong password",
       Creds{"u", "p"},
       Creds{"u", "x"},
       {},
       std::unexpected(test_support::net_error_of("socks_auth"))},
      {"server answers another status", Creds{"u", "p"}, Creds{"u", "p"}, auth_status(3),
       std::unexpected(test_support::net_error_of("socks_auth"))},
      {"server picks a method not offered", std::nullopt, std::nullopt, method(2),
       std::unexpected(test_support::net_error_of("socks_method"))},
      {"connection refused behind the proxy", std::nullopt, std::nullopt, reply_code(5),
       std::unexpected(test_support::net_error_of("socks_5"))},
      {"bound address of type 2", std::nullopt, std::nullopt, address_type(2),
       std::unexpected(test_support::net_error_of("socks_reply"))},
      {"bound address as a name", std::nullopt, std::nullopt, address_type(3), TimedQuery{1}},
      {"bound IPv6 address", std::nullopt, std::nullopt, address_type(4), TimedQuery{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tunnel for each case, because the credentials are fixed when the proxy is built.
    Tunnel tunnel(c.server_credentials);
    tunnel.socks.script(c.script);
    const auto got = test_support::run_task(
        net::time_dns_query_tunnel(test_support::kRealLimit, local(tunnel.dns.port(), dns::DnsKind::tcp),
                                   tunnel.proxy(c.client_credentials), still_clock()));
    EXPECT_EQ(got, c.expected);
  }
}

// The destination must reach the proxy as it was given: a name travels as a name and is not
// resolved on this side.
TEST(TimeDnsQueryTunnel, DestinationsAsTheConnectRequestNamesThem) {
  struct Case {
    std::string_view name;
    dns::DnsServer server;
    std::vector<unsigned char> connect;
  };
  // A connect request: version 5, command 1, a reserved 0, then address type 4 for IPv6 and the
  // first four bytes of the address.
  std::vector<unsigned char> v6 = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
  // Eleven zeros and the 1 below complete the 16 address bytes (4 + 11 + 1); 0 and 53 are the
  // port, high byte first.
  v6.insert(v6.end(), 11, 0);
  v6.insert(v6.end(), {1, 0, 53});
  const Case cases[] = {
      {"IPv6 literal", server_at("2001:db8::1", 53, dns::DnsKind::tcp), v6},
      {"name",
       server_at("dns.example", 53, dns::DnsKind::tcp),
       {5, 1, 0, 3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel;
    EXPECT_EQ(test_support::run_task(
                  net::time_dns_query_tunnel(test_support::kRealLimit, c.server, tunnel.proxy(), still_clock())),
              TimedQuery{1});
    const auto received = tunnel.socks.received();
    // Stops here unless there was exactly one connection, since received[0] is read below.
    ASSERT_EQ(received.size(), 1u);
    // The greeting comes first in the recorded bytes: version 5, one method offered, method 0 for
    // no login.
    std::vector<unsigned char> expected = {5, 1, 0};
    expected.insert(expected.end(), c.connect.begin(), c.connect.end());
    EXPECT_EQ(received[0], expected);
  }
}

// DNS over HTTPS through the inbound: a GET through the SOCKS5 proxy with the session's login;
// the test server knows no such query, so its 404 is the answer.
TEST(TimeDnsQueryTunnel, DnsOverHttpsGoesThroughTheInbound) {
  // Declared first so that the directory outlives the server that was given its path.
  test_support::TempDir dir;
  test_support::HttpsServer https(dir.path());
  test_support::Socks5Server socks(test_support::Socks5Server::Credentials{"u", "p"}, https.socks_targets());
  boost::asio::thread_pool pool{1};
  net::TimedQueryEnv env = still_clock();
  // DNS over HTTPS runs on this executor; the environment from still_clock has none, so it must be
  // set before the query.
  env.dns.blocking = pool.get_executor();
  // Makes the client accept the certificate of the test server.
  env.dns.http.ca_file = https.ca_file();
  const dns::DnsServer server{"h.example", "/dns-query", 443, dns::DnsKind::doh};
  const net::LocalProxy proxy{std::pair<std::string, std::string>{"u", "p"}, socks.port()};
  EXPECT_EQ(test_support::run_task(net::time_dns_query_tunnel(test_support::kRealLimit, server, proxy, env)),
            TimedQuery(std::unexpected(test_support::net_error_of("HTTP 404"))));
  const auto asked = https.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_TRUE(asked[0].target.starts_with("/dns-query?dns=")) << asked[0].target;
  EXPECT_EQ(asked[0].header("accept"), "application/dns-message");
  // The single connection at the proxy shows that the request did not go to the server directly.
  EXPECT_EQ(socks.received().size(), 1u);
}

// Both cases can be judged from the arguments alone. UDP is not supported through the tunnel, and
// the login message gives the length of the user name in one byte, so 255 is the longest and 256
// cannot be sent.
TEST(TimeDnsQueryTunnel, RefusedBeforeAnythingIsSent) {
  Tunnel tunnel;
  struct Case {
    std::string_view name;
    dns::DnsServer server;
    net::SocksAuth auth;
    std::string expected;
  };
  const Case cases[] = {
      {"plain UDP", local(tunnel.dns.port(), dns::DnsKind::udp), std::nullopt, "unsupported"},
      {"user name of 256 bytes", local(tunnel.dns.port(), dns::DnsKind::tcp),
       std::pair<std::string, std::string>{std::string(256, 'u'), "p"}, "socks_auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::run_task(
                  net::time_dns_query_tunnel(test_support::kRealLimit, c.server, tunnel.proxy(c.auth), real_time())),
              TimedQuery(std::unexpected(test_support::net_error_of(c.expected))));
  }
  // Allows a connection to have been opened, as long as no byte was sent over it.
  for (const auto& bytes : tunnel.socks.received()) EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(tunnel.dns.questions().empty());
}

// The connect request also holds the length of a name in one byte, so 256 does not fit. The error
// blames the DNS server entry, not the proxy.
TEST(TimeDnsQueryTunnel, ANameOfMoreThan255BytesIsInvalid) {
  Tunnel tunnel;
  const dns::DnsServer server = server_at(std::string(256, 'n'), 53, dns::DnsKind::tcp);
  EXPECT_EQ(
      test_support::run_task(net::time_dns_query_tunnel(test_support::kRealLimit, server, tunnel.proxy(), real_time())),
      TimedQuery(std::unexpected(test_support::net_error_of("dns_invalid"))));
}

TEST(TimeDnsQueryTunnel, ASilentServerTimesOutAtTheDeadline) {
  Tunnel tunnel;
  tunnel.dns.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, DnsAnswer::never());
  // The query and the sleeper must share this clock, or moving it would not bring the deadline
  // closer.
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);
  net::TimedQueryEnv env{.dns = {}, .clock = clock, .sleeper = fakes::sleeper(sleeper.sleep())};
  // Driven by hand instead of through run_task, because the test has to move the clock while the
  // query is pending.
  asio::io_context io;
  auto future = asio::co_spawn(
      io, net::time_dns_query_tunnel(5s, local(tunnel.dns.port(), dns::DnsKind::tcp), tunnel.proxy(), env),
      asio::use_future);
  // Let the dialog reach the silent server before the clock moves.
  const auto reached = std::chrono::steady_clock::now() + test_support::kRealLimit;
  while (tunnel.dns.questions().empty() && std::chrono::steady_clock::now() < reached) io.run_for(10ms);
  // Without this check a query that never got to the server could also time out below and pass for
  // a silent server.
  ASSERT_EQ(tunnel.dns.questions().size(), 1u);
  // Runs the handlers that are ready. An io_context that has run out of work stays stopped, and
  // later calls would return at once without the restart.
  auto poll = [&] {
    io.poll();
    io.restart();
  };
  // 4.9 s of the 5 s have passed, so the query must still be pending; the next 100 ms reach the
  // deadline exactly.
  sleeper.advance(4900ms, poll);
  EXPECT_NE(future.wait_for(0s), std::future_status::ready);
  sleeper.advance(100ms, poll);
  // The dialog winds down (its socket closes) in real time.
  const auto ended = std::chrono::steady_clock::now() + test_support::kRealLimit;
  while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < ended)
    io.run_for(10ms);
  // Must hold before get(), which would otherwise block forever, as nothing drives the context any
  // more.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), TimedQuery(std::unexpected(test_support::net_error_of("timeout"))));
}

// Runs the query against a separate process that reads its SOCKS5 inbound and login from a
// configuration file. The right password gives a time, the wrong one socks_auth, which shows that
// the process really checks the login.
TEST(TimeDnsQueryTunnel, ThroughTheEngineInboundWithItsCredentials) {
  ScriptedDnsServer dns;
  dns.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, DnsAnswer::of({"192.0.2.1"}));
  test_support::FakeCores cores;
  cores.install("xray");
  cores.knobs("xray", nlohmann::json::object());
  const std::uint16_t port = test_support::quiet_port();
  const nlohmann::json document = {
      {"inbounds",
       {{{"tag", "socks-in"},
         {"listen", "127.0.0.1"},
         {"port", port},
         {"protocol", "socks"},
         {"settings", {{"auth", "password"}, {"accounts", {{{"user", "a1b2"}, {"pass", "c3d4"}}}}}}}}}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // process starts and reads it.
  std::ofstream(cores / "config.json") << document.dump();
  test_support::ChildProcess engine(cores.exe("xray").string(),
                                    {"run", "-c", (cores / "config.json").string(), "-D", cores.path().string()});
  const dns::DnsServer server = local(dns.port(), dns::DnsKind::tcp);
  // A placeholder that the first pass of the loop overwrites.
  TimedQuery got = std::unexpected(test_support::net_error_of("not tried"));
  // The inbound opens a moment after the start, which a busy machine may make a long moment.
  const auto opened = std::chrono::steady_clock::now() + test_support::kRealLimit;
  for (;;) {
    got = test_support::run_task(net::time_dns_query_tunnel(
        test_support::kRealLimit, server, net::LocalProxy{std::pair<std::string, std::string>{"a1b2", "c3d4"}, port},
        real_time()));
    // Only a refused connection is tried again, as it means the port is not open yet. A success or
    // another error ends the loop at once, so that a real failure is reported as it is and not
    // hidden by retries.
    if (got || got.error().text() != "Connection refused" || std::chrono::steady_clock::now() >= opened) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The lower bound is 1 even on a fast loopback, since a round trip under a millisecond is
  // reported as 1.
  EXPECT_GE(*got, 1u);
  EXPECT_EQ(test_support::run_task(net::time_dns_query_tunnel(
                test_support::kRealLimit, server,
                net::LocalProxy{std::pair<std::string, std::string>{"a1b2", "no"}, port}, real_time())),
            TimedQuery(std::unexpected(test_support::net_error_of("socks_auth"))));
}

// check_dns_servers over scripted queries on the test clock.
struct Scripted {
  // How long the query waits on the test clock before it ends. It is independent of the time
  // inside the result, which is passed on as scripted and not measured.
  std::chrono::milliseconds after;
  TimedQuery result;
};

class CheckDnsServers : public ::testing::Test {
 protected:
  using Answer = std::optional<std::pair<dns::DnsServer, std::uint32_t>>;

  // Runs the check with each candidate (by position) answering as scripted; the rest fail
  // after 2.5 s. `decided` is when the result was there, on the test clock.
  Answer check(const dns::DnsServer& primary, std::map<std::size_t, Scripted> script,
               std::chrono::milliseconds* decided = nullptr) {
    // The same list that the check builds for itself, so a position in the script means the same
    // server on both sides.
    const auto candidates = net::direct_check_candidates(primary);
    auto query = [&, candidates](dns::DnsServer server) -> asio::awaitable<TimedQuery> {
      const auto at = std::find(candidates.begin(), candidates.end(), server) - candidates.begin();
      // The key holds the path and the kind as well, so plain DNS and DNS over HTTPS on one
      // address are counted apart.
      ++asked[server.host + ":" + std::to_string(server.port) + server.path + "/" +
              std::to_string(static_cast<int>(server.kind))];
      const auto it = script.find(static_cast<std::size_t>(at));
      const Scripted s =
          it != script.end() ? it->second : Scripted{2500ms, std::unexpected(test_support::net_error_of("timeout"))};
      auto waiting = sleeper.sleep()(s.after);
      co_await std::move(waiting);
      // The error text "throw" is a marker: such a query raises an exception after its wait
      // instead of returning an error.
      if (!s.result && s.result.error().text() == "throw") throw std::runtime_error("query failed");
      co_return s.result;
    };
    asio::io_context io;
    auto future = asio::co_spawn(io, net::check_dns_servers(primary, query), asio::use_future);
    auto poll = [&] {
      io.poll();
      io.restart();
    };
    const std::int64_t start = clock->monotonic_ms();
    // At most 400 steps of 10 ms, which is 4 s on the test clock and longer than the latest
    // scripted answer at 2.6 s. The loop stops at the first step where the result is there, so the
    // decision time is known to one step.
    for (int i = 0; i < 400 && future.wait_for(0s) != std::future_status::ready; ++i) sleeper.advance(10ms, poll, 10ms);
    if (decided) *decided = std::chrono::milliseconds(clock->monotonic_ms() - start);
    // Finishes the work left over after the decision while the script and the query it refers to
    // still exist.
    io.run();
    return future.get();
  }

  // Must come before the sleeper, which is built from it.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper{clock};
  // Counts add up over the whole test, so a second check in the same test would raise them.
  std::map<std::string, int> asked;
};

// Not one of the built-in fallbacks, so it adds an entry of its own to the list: 1 + 9 = 10.
const dns::DnsServer kOwn = server_at("192.0.2.53", 53, dns::DnsKind::udp);

TEST_F(CheckDnsServers, CandidatesArePrimaryThenDirectFallbacksOnce) {
  const auto list = net::direct_check_candidates(kOwn);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], kOwn);
  EXPECT_EQ(list[1], *dns::parse_direct_dns_server("77.88.8.8"));
  EXPECT_EQ(list[2], *dns::parse_direct_dns_server("https://77.88.8.8/dns-query"));
  // A primary equal to a preset of the pool is asked once.
  const auto yandex = *dns::parse_direct_dns_server("77.88.8.8");
  EXPECT_EQ(net::direct_check_candidates(yandex).size(), 9u);
  // With an empty script every candidate fails, so none can win early and all nine are asked.
  EXPECT_FALSE(check(yandex, {}).has_value());
  for (const auto& [server, times] : asked) EXPECT_EQ(times, 1) << server;
  EXPECT_EQ(asked.size(), 9u);
}

// The order of the list decides, not the speed. In the first case the third candidate answers at
// 20 ms, yet the result waits for the first at 900 ms. When all fail the decision falls at 2.5 s,
// the length of a single failure, so the queries run side by side. An exception ends the check
// without a winner, even though candidate 1 had answered at 20 ms.
TEST_F(CheckDnsServers, AnEarlierCandidateAlwaysWins) {
  struct Case {
    std::string_view name;
    std::map<std::size_t, Scripted> script;
    // A position in the candidate list, or nullopt when no server may win.
    std::optional<std::size_t> winner;
    std::uint32_t ms;
    std::chrono::milliseconds decided_by;
  };
  const Case cases[] = {
      {"first answers later than the third",
       {{0, {900ms, TimedQuery{900}}}, {2, {20ms, TimedQuery{20}}}},
       0,
       900,
       900ms},
      // Candidate 1 fails at 2.5 s; candidate 2 is still awaited before candidate 3 is taken.
      {"second awaited after the first fails",
       {{0, {2500ms, std::unexpected(test_support::net_error_of("timeout"))}},
        {1, {2600ms, TimedQuery{2600}}},
        {2, {20ms, TimedQuery{20}}}},
       1,
       2600,
       2600ms},
      {"third once both before it failed",
       {{0, {2500ms, std::unexpected(test_support::net_error_of("timeout"))}},
        {1, {2600ms, std::unexpected(test_support::net_error_of("timeout"))}},
        {2, {20ms, TimedQuery{20}}}},
       2,
       20,
       2600ms},
      {"all fail", {}, std::nullopt, 0, 2500ms},
      {"a query that ends abnormally",
       {{0, {100ms, std::unexpected(test_support::net_error_of("throw"))}}, {1, {20ms, TimedQuery{20}}}},
       std::nullopt,
       0,
       100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds decided{};
    const auto got = check(kOwn, c.script, &decided);
    if (c.winner) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, net::direct_check_candidates(kOwn)[*c.winner]);
      EXPECT_EQ(got->second, c.ms);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    // The clock moves in steps of 10 ms, so the decision may be seen up to one step late, but not
    // before the query it depends on has ended.
    EXPECT_LE(decided, c.decided_by + 10ms);
    EXPECT_GE(decided, c.decided_by);
  }
}

}  // namespace
