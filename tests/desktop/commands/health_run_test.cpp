/*
 * Tests the diagnostics run at three levels: the check functions with scripted sources, the
 * run_diagnostics command through the dispatcher, and the program's own clock source against a
 * loopback HTTPS server. Scripted sources hold the measurements to return and record what they
 * were asked, so a case can verify both the resulting checks and the probes that were left out.
 * Settings, connection state and engine access together decide which checks are measured, skipped
 * or dropped. Sources must be registered before the command is called, or it answers an empty
 * list.
 */
#include "desktop/commands/health_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "fakes/scripted_health_sources.hpp"
#include "support/command_env.hpp"
#include "support/https_server.hpp"
#include "support/net_failures.hpp"
#include "support/paths.hpp"
#include "support/stop_unless.hpp"

namespace {

using connection_status::ConnectionState;
using diagnostics::CheckStatus;
using diagnostics::DiagnosticCheck;

using FakeSources = fakes::ScriptedHealthSources;

// A healthy engine in TUN mode, which the cases then alter field by field. Its two process ids
// must come back as the ones the conflict scan ignores.
engine::ProxyAccess tun_engine() {
  engine::ProxyAccess access;
  access.pids = {4100, 4101};
  access.socksPort = 10808;
  access.systemProxyPort = 10809;
  access.tun = true;
  access.tunnelUp = true;
  return access;
}

// The direct server is an address, so the DNS check really asks it; a host name would fail before
// any query. The mode keeps its default, which the first case shows to be TUN.
settings::Settings base_settings() {
  settings::Settings s = settings::default_settings();
  s.dns.direct = "77.88.8.8";
  s.subscriptionUrl = "https://sub.example.com/s/abc";
  return s;
}

// Runs the checks to their end on a private io_context.
std::vector<DiagnosticCheck> run(FakeSources& sources, settings::Settings settings, ConnectionState state) {
  connection_status::ConnectionStatus status;
  status.status = state;
  status.nodeId = "de-1";
  boost::asio::io_context io;
  std::vector<DiagnosticCheck> got;
  // The captures by reference hold because io.run() returns only after the coroutine is done. An
  // exception is dropped by detached and leaves the list empty, which then fails the comparison of
  // ids.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await commands::run_health_checks(sources, std::move(settings), std::move(status));
      },
      boost::asio::detached);
  io.run();
  return got;
}

// Keep the checks alive while the result is in use, since the ids are handed out as views.
std::vector<std::string_view> ids(const std::vector<DiagnosticCheck>& checks) {
  std::vector<std::string_view> out;
  for (const auto& c : checks) out.push_back(c.id);
  return out;
}

// Returns null when the id is absent, so callers must test it before use. The pointer leads into
// the given vector.
const DiagnosticCheck* find(const std::vector<DiagnosticCheck>& checks, std::string_view id) {
  for (const auto& c : checks)
    if (c.id == id) return &c;
  return nullptr;
}

// An unknown state gives no entry at all, not a skipped one. Both disabled states warn, but the
// one set by policy offers no fix action and says "policy" instead.
TEST(HealthRun, TcpTuningEntry) {
  struct Case {
    std::optional<tcp_tuning::TcpAutotuning> state;
    std::optional<DiagnosticCheck> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {tcp_tuning::TcpAutotuning::normal, DiagnosticCheck{.id = "tcp_tuning", .status = CheckStatus::ok}},
      {tcp_tuning::TcpAutotuning::disabled,
       DiagnosticCheck{.id = "tcp_tuning", .status = CheckStatus::warning, .action = "fix_tcp_tuning"}},
      {tcp_tuning::TcpAutotuning::disabled_by_policy,
       DiagnosticCheck{.id = "tcp_tuning", .status = CheckStatus::warning, .detail = "policy"}},
  };
  for (const auto& c : cases) {
    // The trace prints -1 for the unknown state, which has no enum value to show.
    SCOPED_TRACE(c.state ? static_cast<int>(*c.state) : -1);
    EXPECT_EQ(commands::tcp_tuning_check(c.state), c.expected);
  }
}

// Each case compares the complete list of ids in order, then the entries it cares about, then the
// probes that were made.
TEST(HealthRun, OrderAndTheChecksOfARunningConnection) {
  using Ids = std::vector<std::string_view>;
  const Ids all = {"cores",      "direct_dns", "clock", "subscription", "admin",   "conflicts",
                   "tcp_tuning", "connection", "mode",  "adapter",      "traffic", "leak"};
  // Only tcp_tuning can vanish from the list. Other checks that do not apply stay in place as
  // skipped, so the order holds.
  const Ids without_tuning = {"cores",      "direct_dns", "clock",   "subscription", "admin", "conflicts",
                              "connection", "mode",       "adapter", "traffic",      "leak"};
  struct Case {
    std::string_view name;
    std::function<void(FakeSources&, settings::Settings&)> setup;
    ConnectionState state;
    Ids expected_ids;
    // Listed entries are compared whole: a detail or action omitted here must be empty in the
    // result too. Entries not listed are not looked at beyond their id.
    std::vector<DiagnosticCheck> expected;  // entries looked up by id
    // The probes in the order they were made. A skipped check must leave no trace here, so "leak"
    // is missing when the mode or split tunnelling rules it out.
    std::vector<std::string> asked;
    // Follows the engine, not the connection state: with an engine that is still connecting it is
    // true, although the mode, traffic and leak probes are held back.
    bool clock_through_tunnel;
  } cases[] = {
      {"all good in TUN",
       [](FakeSources& f, settings::Settings&) { f.access = tun_engine(); },
       ConnectionState::connected,
       all,
       {{.id = "connection", .status = CheckStatus::ok, .detail = "Berlin"},
        {.id = "mode", .status = CheckStatus::ok, .detail = "tun"},
        {.id = "traffic", .status = CheckStatus::ok, .detail = "182 ms"},
        {.id = "leak", .status = CheckStatus::ok}},
       {"dns", "traffic", "leak"},
       true},
      {"no engine: the connection's checks skipped, no proxied clock",
       [](FakeSources&, settings::Settings&) {},
       ConnectionState::disconnected,
       all,
       {{.id = "connection", .status = CheckStatus::warning, .action = "connect"},
        {.id = "mode", .status = CheckStatus::skipped},
        {.id = "adapter", .status = CheckStatus::skipped},
        {.id = "traffic", .status = CheckStatus::skipped},
        {.id = "leak", .status = CheckStatus::skipped}},
       {"dns"},
       false},
      {"auto-tuning unknown: left out",
       [](FakeSources& f, settings::Settings&) {
         // The engine is healthy here, so the missing entry can come only from the unknown tuning.
         f.tuning = std::nullopt;
         f.access = tun_engine();
       },
       ConnectionState::connected,
       without_tuning,
       {},
       {"dns", "traffic", "leak"},
       true},
      {"system proxy on another port",
       [](FakeSources& f, settings::Settings& s) {
         // Reusing the TUN engine keeps its system proxy port at 10809. The proxy found on 9999
         // does not match it, so the mode check reports that address and suggests reconnecting.
         f.access = tun_engine();
         f.access->tun = false;
         f.proxy_server = "127.0.0.1:9999";
         s.mode = settings::ConnectionMode::system_proxy;
       },
       ConnectionState::connected,
       all,
       {{.id = "mode", .status = CheckStatus::problem, .detail = "127.0.0.1:9999", .action = "reconnect"},
        {.id = "adapter", .status = CheckStatus::skipped, .detail = "system_proxy"},
        {.id = "leak", .status = CheckStatus::skipped, .detail = "system_proxy"}},
       {"dns", "traffic"},
       true},
      {"split tunnel: the address probe would go around",
       [](FakeSources& f, settings::Settings& s) {
         f.access = tun_engine();
         // With only listed programs in the tunnel, the program's own address probe would leave
         // outside it and look like a leak. The traffic check is still made.
         s.split = settings::SplitMode::only;
         s.splitApps = {"firefox.exe"};
       },
       ConnectionState::connected,
       all,
       {{.id = "leak", .status = CheckStatus::skipped, .detail = "split"}},
       {"dns", "traffic"},
       true},
      {"leaking families, dead tunnel",
       [](FakeSources& f, settings::Settings&) {
         f.access = tun_engine();
         // Three separate faults at once, to show that each gets its own action: a dead adapter
         // and a leak ask for a reconnect, failed traffic for another node.
         f.access->tunnelUp = false;
         f.traffic = std::nullopt;
         // Several families are joined into one detail, "ipv4, ipv6".
         f.leaking = std::vector<std::string>{"ipv4", "ipv6"};
       },
       ConnectionState::connected,
       all,
       {{.id = "adapter", .status = CheckStatus::problem, .action = "reconnect"},
        {.id = "traffic", .status = CheckStatus::problem, .action = "other_node"},
        {.id = "leak", .status = CheckStatus::problem, .detail = "ipv4, ipv6", .action = "reconnect"}},
       {"dns", "traffic", "leak"},
       true},
      {"an engine that is not connected yet",
       [](FakeSources& f, settings::Settings&) { f.access = tun_engine(); },
       ConnectionState::connecting,
       all,
       {{.id = "mode", .status = CheckStatus::skipped}},
       {"dns"},
       true},
      {"a direct server that does not parse is not asked",
       [](FakeSources&, settings::Settings& s) { s.dns.direct = "dns.example"; },
       ConnectionState::error,
       all,
       {{.id = "direct_dns",
         .status = CheckStatus::problem,
         .detail = "dns.example: dns_udp_needs_ip",
         .action = "pick_dns"},
        {.id = "connection", .status = CheckStatus::problem, .action = "connect"}},
       {},
       false},
      {"a silent direct server, an expiry beyond milliseconds",
       [](FakeSources& f, settings::Settings&) {
         f.dns = std::unexpected(test_support::net_error_of("timeout"));
         // Multiplied by 1000 this is 9.3e18, above the signed 64-bit limit of about 9.22e18. The
         // subscription must still come out as ok and not as expired through an overflow.
         f.facts.expire = 9'300'000'000'000'000;
       },
       ConnectionState::disconnected,
       all,
       {{.id = "direct_dns", .status = CheckStatus::problem, .detail = "77.88.8.8 — timeout", .action = "pick_dns"},
        {.id = "subscription", .status = CheckStatus::ok, .detail = "3"}},
       {"dns"},
       false},
      {"TUN, not elevated, the service running",
       [](FakeSources& f, settings::Settings&) {
         // Lacking elevation is no problem while the service runs; the detail "service" tells the
         // two ways of passing apart.
         f.is_elevated = false;
         f.running = true;
       },
       ConnectionState::disconnected,
       all,
       {{.id = "admin", .status = CheckStatus::ok, .detail = "service"}},
       {"dns"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sources for each case, because the record of what was asked would otherwise carry over.
    FakeSources sources;
    settings::Settings settings = base_settings();
    c.setup(sources, settings);
    const auto got = run(sources, settings, c.state);
    EXPECT_EQ(ids(got), c.expected_ids);
    for (const auto& want : c.expected) {
      SCOPED_TRACE(want.id);
      const DiagnosticCheck* entry = find(got, want.id);
      // Stops before the dereference below if the entry is missing.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(*entry, want);
    }
    EXPECT_EQ(sources.asked, c.asked);
    EXPECT_EQ(sources.clock_through_tunnel, c.clock_through_tunnel);
    // The engine's own processes are never conflicts.
    EXPECT_EQ(sources.ignored, sources.access ? sources.access->pids : std::vector<std::uint32_t>{});
  }
}

// Through the dispatcher, the answers are exactly the interface's scripted ones for the same
// measurements.
TEST(HealthRun, TheCommandAnswersWhatTheInterfaceExpects) {
  // The expected answers are files from the interface's own tests, so a change of format on one
  // side breaks this test until both agree.
  struct Case {
    std::string_view fixture;
    std::function<void(FakeSources&, settings::Settings&, connection_status::ConnectionStatus&)> setup;
  } cases[] = {
      {"run_diagnostics-all-good.json",
       [](FakeSources& f, settings::Settings& s, connection_status::ConnectionStatus& status) {
         // Everything that the answer shows has to be set to what the file holds, since the whole
         // answer is compared and not chosen entries.
         f.access = tun_engine();
         f.dns = 14u;
         f.is_elevated = false;
         f.running = true;
         f.found = FakeSources::Location{.name = "\U0001F1E9\U0001F1EA Germany"};
         s.mode = settings::ConnectionMode::tun;
         s.useService = true;
         status.status = ConnectionState::connected;
       }},
      {"run_diagnostics-problems.json",
       [](FakeSources& f, settings::Settings& s, connection_status::ConnectionStatus&) {
         // No engine access is given and the status stays at its default, so the file also covers
         // the checks that are skipped without a connection.
         f.dns = std::unexpected(test_support::net_error_of("i/o timeout"));
         f.offset = -120'000;
         f.is_elevated = false;
         f.tuning = tcp_tuning::TcpAutotuning::disabled;
         s.mode = settings::ConnectionMode::system_proxy;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    tests::CommandEnv env;
    auto sources = std::make_shared<FakeSources>();
    settings::Settings settings = base_settings();
    // Overrides the address from base_settings, because the server's text can appear in the
    // compared details.
    settings.dns.direct = "198.51.100.53";
    connection_status::ConnectionStatus status;
    status.nodeId = "de-1";
    c.setup(*sources, settings, status);
    *env.app->settings.write() = settings;
    *env.app->runtime->connection_status.write() = status;
    (void)env.handle->manage<commands::HealthSources>(sources);
    const invoke::Answer got = env.call("run_diagnostics", json::Value::object());
    // The error is read only when the assertion fails, so a successful answer never touches it.
    ASSERT_TRUE(got.has_value()) << got.error();
    // A file that cannot be opened reads as empty text, which is not valid JSON and so cannot pass
    // for a match.
    std::ifstream file(test_support::fixtures_dir() + "/../../ui/tests/fixtures/" + std::string(c.fixture));
    std::stringstream text;
    text << file.rdbuf();
    // Both sides are parsed first, so whitespace in the file does not matter.
    EXPECT_EQ(json::Value::parse(*got), json::Value::parse(text.str()));
  }
}

// Before the program registers its sources the command answers no checks: it never measures with
// sources of its own.
TEST(HealthRun, WithoutRegisteredSourcesTheCommandAnswersNoChecks) {
  // An empty list is a successful answer here, not an error.
  tests::CommandEnv env;
  EXPECT_EQ(env.call("run_diagnostics", json::Value::object()), invoke::Answer("[]"));
}

// The program's sources ask the update hosts for the clock through the net they were built with:
// a test's names reach its loopback server with its authority, the hosts in order until one
// answers with a date, and that date gives the offset.
TEST(HealthRun, ProgramSourcesAskTheClockThroughTheirNet) {
  tests::CommandEnv env;
  // Local time 08:49:37.500 on the day the server's date names: no offset at all.
  const auto clock = std::make_shared<platform::ManualClock>(784'111'777'500);
  // The runtime and its clock offsets share one manual clock, so the local time is known exactly
  // and the offset does not depend on when the test runs.
  env.app->runtime = std::make_shared<state::RuntimeState>(clock);
  env.app->runtime->clock_offsets = std::make_shared<net::ClockOffsets>(clock);
  // One server stands in for both hosts; it is given both names so that the TLS check can succeed
  // for either.
  test_support::HttpsServer server(env.dir.path(), {"cdn1.q58vpn.com", "cdn2.q58vpn.net"});
  // The first host answers without a date; the second with one.
  server.route_for_host("cdn1.q58vpn.com", "/app/resource/q58/update/cdn1/latest.json", test_support::Route("{}"));
  // A Date header has whole seconds only. Local time is 500 ms past the second it names, and that
  // half second must count as no offset.
  server.route_for_host("cdn2.q58vpn.net", "/app/resource/q58/update/cdn2/latest.json",
                        test_support::Route("{}").header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  net::DnsEnv net;
  // Each entry redirects only the connection, to the loopback port. The request keeps the original
  // name, which is what the server routes by and what the Host header shows below.
  for (const char* host : {"cdn1.q58vpn.com", "cdn2.q58vpn.net"})
    net.http.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port()));
  net.http.ca_file = server.ca_file();
  const auto sources = commands::program_health_sources([&env] { return env.context(); }, net);

  // Carries the result from the runtime's executor to the test's thread.
  std::promise<std::optional<std::int64_t>> offset;
  boost::asio::co_spawn(
      env.rt.executor(),
      [&]() -> boost::asio::awaitable<void> { offset.set_value(co_await sources->clock_offset(std::nullopt)); },
      boost::asio::detached);
  // The scripted sources are not involved here: the zero comes from the second host's date, after
  // the first host replied without one.
  EXPECT_EQ(test_support::get_within(offset.get_future()), std::optional<std::int64_t>(0));
  std::vector<std::pair<std::string, std::string>> asked;
  // The log shows two requests in list order and none after the host that gave a date. They are
  // HEAD requests, since the header is all that is needed.
  for (const auto& request : server.requests()) asked.emplace_back(request.method, request.header("host").value_or(""));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"HEAD", "cdn1.q58vpn.com"},
                                                                     {"HEAD", "cdn2.q58vpn.net"}}));
}

}  // namespace
