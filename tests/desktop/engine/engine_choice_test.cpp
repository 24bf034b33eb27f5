#include "desktop/engine/engine_choice.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/engines/singbox/singbox_proxy.hpp"
#include "core/import/links.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/net/net_sockets.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "fakes/fake_service.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"
#include "support/app_handle.hpp"
#include "support/engine_env.hpp"
#include "support/env_var.hpp"
#include "support/manual_loop.hpp"
#include "support/proxy_host.hpp"
#include "support/start_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

namespace asio = boost::asio;
using engine_types::EngineKind;
using test_support::FakeService;
using namespace std::chrono_literals;

// Both texts are compared for equality in count_logged, so rewording the logged message without
// changing these makes the counts drop to zero.
constexpr std::string_view kWaitLine = "Служба не запущена — жду, пока Windows её поднимет";
constexpr std::string_view kNeverLine = "Служба так и не запустилась";

// A link that does not parse is recorded as a failure, but the helper still returns a node with
// default fields, so the test runs on. The id is set after parsing because notices are counted by
// location, and tests need to control which nodes share one.
Node node_of(std::string_view link, std::string id) {
  auto parsed = links::parse_link(link);
  EXPECT_TRUE(parsed.has_value()) << link;
  Node node = parsed.value_or(Node{});
  node.id = std::move(id);
  return node;
}

// A trojan server every engine accepts; only ever data, never dialled.
Node plain_node(std::string id = "loc-1") {
  return node_of("trojan://secret@203.0.113.4:443?security=tls&sni=vpn.example#Plain", std::move(id));
}
// REALITY: sing-box refuses it.
Node reality_node() {
  return node_of(
      "vless://11111111-2222-3333-4444-555555555555@203.0.113.5:443?security=reality&pbk=key&sni=vpn.example&type=tcp#Reality",
      "loc-reality");
}

// The node and settings are taken by value, so a test may change its own Settings afterwards
// without touching a request already built. The run directory lies under the cores directory
// unless the caller replaces it. Both DNS texts are dereferenced unchecked and must therefore stay
// parseable.
engine_types::ConnectRequest request_for(Node node, settings::Settings settings, std::filesystem::path cores) {
  engine_types::ConnectRequest request;
  request.node = std::move(node);
  request.settings = std::move(settings);
  request.cores_dir = std::move(cores);
  request.run_dir = request.cores_dir / "run";
  request.remote_dns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  request.direct_dns = *dns::parse_dns_server("77.88.8.8");
  return request;
}

// Uppercase digits are rejected along with a wrong length: "00ff" with size 4 passes, "00FF" does
// not.
bool is_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The desktop side on the test's thread with a manual clock; the fake service on its own thread.
class EngineChoice : public test_support::ManualLoopTest {
 protected:
  // The runtime is rebuilt on the manual clock, and the service session is pointed at the
  // directory the fake service uses. Manager, pipe and fake must agree on that path, or the code
  // under test would look for a service that is not there.
  void SetUp() override {
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->service_session->env = {.manager = std::make_shared<platform::FileServiceManager>(dir.path()),
                                 .socket = platform::pipe_socket_path(platform::kServicePipeName, dir.path()),
                                 .sleep = sleeper.sleep(),
                                 .own_executable = "/opt/q58/tarvel_vpn"};
    // The handle is shared between tests, so events left by an earlier one would otherwise be
    // counted by toasts().
    tests::shared_app_handle().clear();
  }

  // Clock and sleeper both belong to the fixture, so time in a wait passes only when a test
  // advances it, and each requested sleep can be looked up later.
  engine::WaitEnvPtr wait_env() { return test_support::scripted_wait(clock, sleeper.sleep()); }

  // The flag fixes the answer to whether the program has administrator rights. With false, a TUN
  // start has to go through the service or end in needs_admin.
  engine::CoreStartEnv start_env(bool elevated) {
    auto options = std::make_shared<test_support::ScriptedStartOptions>();
    options->own_exe = [] { return std::optional<std::string>("/opt/q58/tarvel_vpn"); };
    return {.start = {.wait = wait_env(), .options = options},
            .elevation = std::make_shared<test_support::FixedElevation>(elevated),
            .handles = &tests::shared_app_handle_cell()};
  }

  // Its waits step by half a second unless a test says otherwise.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 500ms) {
    // Time moves in small steps so that repeated polls each get their turn: advance(2500ms) is
    // five steps of 500 ms, not one jump.
    ManualLoopTest::advance(by, step);
  }

  // Only entries from the "app" source with exactly this text count, so output from an engine or a
  // longer line that contains the text is ignored.
  std::size_t count_logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : *app->runtime->log_ring.lock())
      if (e.source == "app" && e.text == text) ++n;
    return n;
  }

  // Payloads come back in the order they were emitted, as compact JSON text holding the message
  // key and its argument. Comparisons are therefore sensitive to spacing and order.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == "toast-key") out.push_back(e.payload);
    return out;
  }

  // The state is written with this process's own pid because the fake service lives in the test
  // process. The ASSERT leaves only this helper, so a failed write is reported while the calling
  // test carries on.
  void set_running() {
    ASSERT_TRUE(platform::set_service_state(dir.path(), "Q58VpnService",
                                            {platform::kServiceRunning, static_cast<std::uint32_t>(::getpid())}));
  }

  // The directory comes first because the service is built from its path. Members are destroyed in
  // reverse, so the fake service goes first and the directory last.
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  FakeService service{dir.path()};
};

// --- The service wait ---

TEST_F(EngineChoice, AServiceWindowsStartsLateIsWaitedForAndUsed) {
  // The service is installed but stopped, which is the state that makes the session wait instead
  // of returning null at once.
  service.register_stopped();
  // The result holder stays empty while the coroutine is suspended. Once it is filled, the first
  // star reaches the optional and the second the session pointer itself.
  auto result = start(engine::open_session_waiting(*app, wait_env(), app->engine_generation.load()));
  advance(2500ms);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(count_logged(kWaitLine), 1u);
  // The service turns up at 2500 ms, well inside the limit, and the next half-second poll has to
  // notice it.
  set_running();
  advance(500ms);
  spin_until([&] { return result->has_value(); });
  ASSERT_TRUE(**result);
  // Several polls have gone by, yet the waiting line is still there once: it is logged per wait
  // and not per poll.
  EXPECT_EQ(count_logged(kWaitLine), 1u);
  EXPECT_EQ(count_logged(kNeverLine), 0u);
  // A hello in the record shows that the session really spoke to the service over the pipe and was
  // not merely handed out.
  ASSERT_FALSE(service.requests(0).empty());
  EXPECT_EQ(service.requests(0)[0].at("cmd"), "hello");
}

// Checks the limit from both sides. At 11500 ms the start is still pending and the giving-up line
// is absent; 500 ms more makes exactly 12000 ms and ends it. TUN then has neither a service nor
// administrator rights, which gives needs_admin.
TEST_F(EngineChoice, AServiceThatNeverStartsEndsTheWaitAfterTwelveSecondsAndTunNeedsTheAdmin) {
  service.register_stopped();
  settings::Settings settings;  // tun with the service
  auto request = request_for(plain_node(), settings, dir.path() / "cores");
  auto result = start(engine::start_core(app, request, app->engine_generation.load(), start_env(false)));
  advance(11500ms);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(count_logged(kNeverLine), 0u);
  advance(500ms);
  spin_until([&] { return result->has_value(); });
  EXPECT_EQ(count_logged(kWaitLine), 1u);
  EXPECT_EQ(count_logged(kNeverLine), 1u);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error(), (command_error::CommandError{command_error::Code::needs_admin, "", std::nullopt}));
  // A service that never reports itself running is not contacted at all, so the wait watches its
  // state and does not try the pipe.
  EXPECT_EQ(service.connections(), 0u);
}

// The wait remembers the generation it was started with. It is raised at 1000 ms, and the poll at
// 1500 ms sees the difference and returns a null session.
TEST_F(EngineChoice, TheServiceWaitGivesWayToANewerRun) {
  service.register_stopped();
  const std::uint64_t generation = app->engine_generation.load();
  auto result = start(engine::open_session_waiting(*app, wait_env(), generation));
  advance(1000ms);
  app->engine_generation.store(generation + 1);
  advance(500ms);
  spin_until([&] { return result->has_value(); });
  EXPECT_EQ(**result, nullptr);
  // Giving way logs the same line as running out of time, so the line alone does not tell the two
  // apart; the clock check below does.
  EXPECT_EQ(count_logged(kNeverLine), 1u);
  EXPECT_LT(clock->monotonic_ms(), 12000);
}

// A disconnect cannot move the generation while the run holds the engine lock: its stop signal
// must end the wait, or the disconnect hangs behind it for up to 12 s.
TEST_F(EngineChoice, TheServiceWaitGivesWayToAStop) {
  service.register_stopped();
  auto result = start(engine::open_session_waiting(*app, wait_env(), app->engine_generation.load()));
  advance(1000ms);
  // The generation is left as it was, so the stop signal alone has to end the wait at the next
  // poll.
  engine::signal_stop(*app);
  advance(500ms);
  spin_until([&] { return result->has_value(); });
  EXPECT_EQ(**result, nullptr);
  EXPECT_LT(clock->monotonic_ms(), 12000);
}

// Both calls finish without the clock being advanced. An absent service gives null and a running
// one gives a session, and neither writes the waiting line.
TEST_F(EngineChoice, NoWaitWithoutAnInstalledServiceOrWithARunningOne) {
  auto none = run(engine::open_session_waiting(*app, wait_env(), 0));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(count_logged(kWaitLine), 0u);
  service.register_running();
  auto open = run(engine::open_session_waiting(*app, wait_env(), 0));
  EXPECT_NE(open, nullptr);
  EXPECT_EQ(count_logged(kWaitLine), 0u);
  // No poll: the only sleep is the hello's answer deadline.
  const auto asked = sleeper.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), engine::kServiceStartPoll), 0);
}

// --- Features, listen address and ports ---

TEST_F(EngineChoice, AnOldServiceOffersNeitherLocalAccountsNorGames) {
  // The answer to hello is set before the session opens, because the features on offer are those
  // the service named in that exchange.
  service.register_running();
  service.set_hello("1.0", {"strict_kill_switch"});
  auto session = run(service_client::open_service_session(*app));
  ASSERT_NE(session, nullptr);
  const auto offer = engine::service_offer(*app, session);
  // The service named only strict_kill_switch, so both features are off. A feature counts as
  // present only when it is listed.
  EXPECT_FALSE(offer.local_auth);
  EXPECT_FALSE(offer.games);
  EXPECT_EQ(count_logged("Служба старой версии: локальные входы без пароля — переустановите клиент"), 1u);
  // Without a session everything is there and nothing is logged.
  const auto alone = engine::service_offer(*app, nullptr);
  EXPECT_TRUE(alone.local_auth && alone.games);
}

TEST(EngineChoiceListen, TheLanPasswordAnOldServiceCannotApplyKeepsTheInboundsOnLoopback) {
  struct Case {
    std::string_view name;
    bool allow_lan;
    std::optional<std::string> password;
    settings::ConnectionMode mode;
    bool service_open;
    bool local_auth;
    std::string_view listen;
  };
  using settings::ConnectionMode;
  const Case cases[] = {
      {"lan off", false, "pw", ConnectionMode::tun, true, false, "127.0.0.1"},
      {"lan on", true, std::nullopt, ConnectionMode::system_proxy, false, true, "0.0.0.0"},
      {"lan on, no password, old service", true, std::nullopt, ConnectionMode::tun, true, false, "0.0.0.0"},
      {"lan password, service with local_auth", true, "pw", ConnectionMode::tun, true, true, "0.0.0.0"},
      {"lan password, old service", true, "pw", ConnectionMode::tun, true, false, "127.0.0.1"},
      {"lan password, tun without service", true, "pw", ConnectionMode::tun, false, true, "0.0.0.0"},
      {"lan password, system proxy", true, "pw", ConnectionMode::system_proxy, false, true, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(c.name);
    settings::Settings s;
    s.allowLan = c.allow_lan;
    s.lanPassword = c.password;
    s.mode = c.mode;
    EXPECT_EQ(engine::listen_address(s, c.service_open, c.local_auth), c.listen);
  }
}

TEST(EngineChoicePorts, FreePortsModeTakesThreeFreePortsAndRandomAccounts) {
  settings::Settings s;  // tun, allowLan off
  // With TUN and LAN access off, the ports are picked at start and the configured ones are not
  // used. The third argument says whether local accounts are supported, and the games port is
  // passed through unchanged.
  auto ports =
      engine::settle_local_ports(s, "127.0.0.1", true, std::uint16_t{4242}, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(ports) << command_error::code_text(ports.error());
  EXPECT_NE(ports->socks, 0);
  EXPECT_NE(ports->http, 0);
  EXPECT_NE(ports->probe, 0);
  EXPECT_NE(ports->socks, s.socksPort);
  EXPECT_EQ(ports->games, std::uint16_t{4242});
  ASSERT_TRUE(ports->inbound_auth && ports->probe_auth);
  EXPECT_TRUE(is_hex(ports->inbound_auth->user, 16));
  EXPECT_TRUE(is_hex(ports->inbound_auth->pass, 32));
  EXPECT_TRUE(is_hex(ports->probe_auth->user, 16));
  // The inbounds and the probe get separate random accounts, so knowing one does not open the
  // other.
  EXPECT_NE(ports->inbound_auth->pass, ports->probe_auth->pass);

  // Without support for local accounts the call still succeeds; both accounts are simply left
  // empty.
  auto bare = engine::settle_local_ports(s, "127.0.0.1", false, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->inbound_auth);
  EXPECT_FALSE(bare->probe_auth);
}

TEST(EngineChoicePorts, AConfiguredPortHeldByAnotherProgramIsBusy) {
  // Port 0 lets the system choose, and local_port reads back what it chose. The listener has to
  // stay in scope through both calls below, since it is what keeps the port busy.
  auto held = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const std::uint16_t taken = *net::local_port(*held);
  const std::uint16_t spare = test_support::quiet_port();

  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.socksPort = spare;
  s.httpPort = taken;
  auto http_busy = engine::settle_local_ports(s, "127.0.0.1", true, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_FALSE(http_busy);
  EXPECT_EQ(http_busy.error(),
            (command_error::CommandError{command_error::Code::port_busy, std::to_string(taken), std::nullopt}));

  // The two ports change places to show that each is checked on its own. The error carries the
  // number of the busy port, so the message can name it.
  s.socksPort = taken;
  s.httpPort = spare;
  auto socks_busy =
      engine::settle_local_ports(s, "127.0.0.1", true, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_FALSE(socks_busy);
  EXPECT_EQ(socks_busy.error().message, std::to_string(taken));
}

// Connect, traffic, disconnect, connect: the last engine's connections still wait out TIME_WAIT
// on its fixed ports, which the next engine binds all the same.
TEST(EngineChoicePorts, PortsTheLastEngineServedAndClosedAreFree) {
  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.socksPort = test_support::port_after_traffic();
  s.httpPort = test_support::port_after_traffic();
  ASSERT_NE(s.socksPort, 0);
  ASSERT_NE(s.httpPort, 0);
  auto ports = engine::settle_local_ports(s, "127.0.0.1", true, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(ports) << command_error::code_text(ports.error()) << " " << ports.error().message;
  // The configured numbers must come back as they were: a start that quietly picked other ports
  // would also succeed, but other programs set to the old ones would lose their proxy.
  EXPECT_EQ(ports->socks, s.socksPort);
  EXPECT_EQ(ports->http, s.httpPort);
}

TEST(EngineChoicePorts, ConfiguredPortsGetAccountsOnlyForALanPasswordTheServiceCanTake) {
  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.socksPort = test_support::quiet_port();
  s.httpPort = test_support::quiet_port();

  // With no LAN password the configured inbounds stay open to local programs without an account,
  // while the probe inbound gets one anyway.
  auto plain = engine::settle_local_ports(s, "127.0.0.1", true, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->socks, s.socksPort);
  EXPECT_EQ(plain->http, s.httpPort);
  EXPECT_FALSE(plain->inbound_auth);
  EXPECT_TRUE(plain->probe_auth);

  s.allowLan = true;
  s.lanPassword = "lan-secret";
  auto lan = engine::settle_local_ports(s, "127.0.0.1", true, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(lan);
  ASSERT_TRUE(lan->inbound_auth);
  // Random, not the LAN account: that one the engine adds for the network side.
  EXPECT_TRUE(is_hex(lan->inbound_auth->user, 16));
  // The same LAN settings with local account support off: neither inbound gets an account, not
  // even the probe, which had one in both calls above.
  auto old_service =
      engine::settle_local_ports(s, "127.0.0.1", false, std::nullopt, test_support::ScriptedStartOptions{});
  ASSERT_TRUE(old_service);
  EXPECT_FALSE(old_service->inbound_auth);
  EXPECT_FALSE(old_service->probe_auth);
}

// Rights are granted here, so they cannot be the reason for the failure. The ports are settled
// before an engine is started or the service is contacted, which is why core_seq and the
// connection count both stay at zero.
TEST_F(EngineChoice, ABusyHttpPortInSystemProxyModeStartsNothing) {
  auto held = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(held);
  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.httpPort = *net::local_port(*held);
  s.socksPort = test_support::quiet_port();
  auto result = run(engine::start_core(app, request_for(plain_node(), s, dir.path()), 1, start_env(true)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (command_error::CommandError{command_error::Code::port_busy, std::to_string(s.httpPort), std::nullopt}));
  EXPECT_EQ(app->core_seq.load(), 0u);
  EXPECT_EQ(service.connections(), 0u);
}

// --- The engine choice ---

TEST_F(EngineChoice, LanAccessFallsBackToXrayWithOneNoticePerLocation) {
  settings::Settings s;
  s.core = settings::EngineKind::sing_box;
  s.allowLan = true;
  // The request is used twice so that both calls concern the same location id, which decides
  // whether the toast is shown again.
  const auto request = request_for(plain_node("loc-a"), s, dir.path());
  EXPECT_EQ(run(engine::choose_engine(*app, request, nullptr, false, tests::shared_app_handle_cell())),
            EngineKind::xray);
  EXPECT_EQ(run(engine::choose_engine(*app, request, nullptr, false, tests::shared_app_handle_cell())),
            EngineKind::xray);
  // Both fallbacks are logged but only the first raises a toast: the log records every attempt,
  // while the user is told once per location.
  EXPECT_EQ(count_logged("Доступ из локальной сети работает только на Xray — подключаюсь через Xray"), 2u);
  EXPECT_EQ(toasts(), (std::vector<std::string>{R"(["core.fallback.lan",""])"}));
  // Mihomo falls back under LAN access as sing-box does. The new id loc-b has had no notice yet,
  // so a second toast appears.
  s.core = settings::EngineKind::mihomo;
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node("loc-b"), s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::xray);
  EXPECT_EQ(toasts().size(), 2u);
}

TEST_F(EngineChoice, SingboxFallsBackToXrayForALocationItRefusesOrAGamesModeTheServiceLacks) {
  settings::Settings s;
  s.core = settings::EngineKind::sing_box;
  const Node refused = reality_node();
  // The refusal text is taken from the check itself and reused in the expected log line and toast,
  // so rewording the reason does not break this test.
  const auto refusal = singbox_proxy::check_node_for_singbox(refused);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(refused, s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::xray);
  EXPECT_EQ(count_logged("sing-box не поддерживает эту локацию (" + *refusal + ") — используется Xray"), 1u);

  // The last flag is now true, meaning a games mode is wanted that the service lacks. The node is
  // one sing-box accepts, so this alone sends the choice to xray.
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node(), s, dir.path()), nullptr, true,
                                      tests::shared_app_handle_cell())),
            EngineKind::xray);
  constexpr std::string_view kGames = "служба старой версии не знает игровые режимы — переустановите клиент";
  EXPECT_EQ(count_logged(fmt::format("sing-box не подходит для этого подключения ({}) — используется Xray", kGames)),
            1u);

  // The same location with the flag back to false gets sing-box: an earlier fallback leaves no
  // mark on later choices, and no third toast is raised.
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node(), s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::sing_box);
  const auto shown = toasts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], json::write_compact(json::Value::array({"core.fallback", *refusal})));
  EXPECT_EQ(shown[1], json::write_compact(json::Value::array({"core.fallback.games_service", std::string(kGames)})));
}

TEST_F(EngineChoice, MihomoWithTheKillSwitchNeedsAServiceThatKnowsIt) {
  // The service runs and offers local_auth and games but not mihomo. The choice is given no
  // session and has to open one itself to learn that.
  service.register_running();
  service.set_hello("1.0", {"local_auth", "games"});
  settings::Settings s;
  s.core = settings::EngineKind::mihomo;
  s.mode = settings::ConnectionMode::system_proxy;
  s.killSwitch = true;
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node(), s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::xray);
  constexpr std::string_view kText = "служба старой версии не знает Mihomo — переустановите клиент";
  EXPECT_EQ(count_logged(fmt::format("Mihomo не подходит для этого подключения ({}) — используется Xray", kText)), 1u);
  EXPECT_EQ(toasts(), (std::vector<std::string>{json::write_compact(
                          json::Value::array({"core.fallback.mihomo_service", std::string(kText)}))}));

  // A service that knows mihomo keeps it; without the kill switch or a session nothing is asked.
  service.set_hello("1.1", {"local_auth", "games", "mihomo"});
  // An open session keeps the features from its own hello. Dropping it forces a new exchange,
  // without which the changed answer would not be seen.
  app->service_session->session.reset();
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node(), s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::mihomo);
  // The count is taken before the kill switch goes off and the session is dropped again. If it has
  // not grown afterwards, mihomo was chosen without asking the service.
  const std::size_t connections = service.connections();
  s.killSwitch = false;
  app->service_session->session.reset();
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(plain_node(), s, dir.path()), nullptr, false,
                                      tests::shared_app_handle_cell())),
            EngineKind::mihomo);
  EXPECT_EQ(service.connections(), connections);
}

// LAN access, a REALITY location and a missing games feature are all present at once. Each moves
// sing-box to xray, but here xray is already the choice, so there is nothing to fall back from and
// no notice.
TEST_F(EngineChoice, XrayIsKeptAsChosen) {
  settings::Settings s;
  s.allowLan = true;
  EXPECT_EQ(run(engine::choose_engine(*app, request_for(reality_node(), s, dir.path()), nullptr, true,
                                      tests::shared_app_handle_cell())),
            EngineKind::xray);
  EXPECT_TRUE(toasts().empty());
}

TEST_F(EngineChoice, AnOldServiceWithoutGamesTakesNoGamesPortAndSendsSingboxBackToXray) {
  service.register_running();
  service.set_hello("0.9", {});
  settings::Settings s;
  s.core = settings::EngineKind::sing_box;
  s.route.mode = options::RoutingMode::games;
  const auto cores = dir.path() / "cores";
  // The folder exists but stays empty. The resulting error names the xray program, which shows
  // that the fallback took effect before the engine file was looked for.
  std::filesystem::create_directories(cores);
  auto result = run(engine::start_core(app, request_for(plain_node(), s, cores), 0, start_env(false)));
  // Two separate lines are expected because an empty feature list lacks both local accounts and
  // games, and each loss is reported by itself.
  EXPECT_EQ(count_logged("Служба старой версии: локальные входы без пароля — переустановите клиент"), 1u);
  EXPECT_EQ(count_logged("Служба старой версии: игры по процессу в TUN недоступны — переустановите клиент"), 1u);
  EXPECT_EQ(
      toasts(),
      (std::vector<std::string>{json::write_compact(json::Value::array(
          {"core.fallback.games_service", "служба старой версии не знает игровые режимы — переустановите клиент"}))}));
  // xray is the engine now, and this cores folder has none.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), engine::missing_core_error(engine::xray_exe_path(cores)));
}

// --- Through the service ---

// The rule sets sing-box's document needs for this route, so the start gets past that check.
void put_rule_sets(const std::filesystem::path& cores, const options::RouteOptions& route) {
  // Creates the cores folder too when it is missing. The file names depend on the route, so the
  // caller must finish its route settings before calling this.
  std::filesystem::create_directories(cores / "rules");
  options::SingboxOptions o;
  o.route = route;
  for (const auto& name : singbox_proxy::required_rule_set_files(o)) std::ofstream(cores / "rules" / name) << "x";
}

// The fake service accepts start_full, but nothing ever listens on the SOCKS port. The start has
// to give up after 8000 ms with core_timeout and tell the service to stop, or the tunnel would
// stay up with no session to own it.
TEST_F(EngineChoice, SingboxRunByTheServiceWithoutItsSocksPortIsEndedAfterEightSeconds) {
  service.register_running();
  service.set_hello("1.1", {"local_auth", "games", "mihomo"});
  settings::Settings s;
  s.core = settings::EngineKind::sing_box;
  s.route.mode = options::RoutingMode::smart;
  const auto cores = dir.path() / "cores";
  put_rule_sets(cores, s.route);
  auto result = start(engine::start_core(app, request_for(plain_node(), s, cores), 0, start_env(false)));
  // Past the exchange (its deadline asks 20 s): the port wait polls every 100 ms.
  spin_until([&] {
    // The service answers on its own thread in real time, so the clock must stand still until the
    // exchange is over. The first 100 ms sleep marks the start of the port wait; advancing earlier
    // would spend the time on the exchange's deadline.
    const auto asked = sleeper.asked();
    return std::find(asked.begin(), asked.end(), 100ms) != asked.end();
  });
  // The step matches the poll interval, so 8000 ms becomes 80 steps and each poll is served in
  // turn.
  advance(8000ms, 100ms);
  spin_until([&] { return result->has_value(); });
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().code, command_error::Code::core_timeout);
  const auto sent = service.all_requests();
  std::vector<std::string> cmds;
  for (const auto& r : sent) cmds.push_back(r.at("cmd").get<std::string>());
  EXPECT_EQ(cmds, (std::vector<std::string>{"hello", "start_full", "stop"}));
  // The service takes only Windows paths (the drive root is "/" here).
  EXPECT_EQ(sent[1].at("clientExe"), R"(C:\opt\q58\tarvel_vpn)");
  EXPECT_EQ(sent[1].at("options").at("rulesDir"),
            platform::windows_path(app->machine.drive_root, cores / "rules").value());
  // Ownership is given up together with the stop, so a later disconnect does not try to end a
  // tunnel that is already gone.
  EXPECT_FALSE(app->service_tunnel_owned.load());
}

TEST_F(EngineChoice, MissingRuleSetsAreNamed) {
  service.register_running();
  settings::Settings s;
  s.core = settings::EngineKind::sing_box;
  s.route.mode = options::RoutingMode::smart;
  s.route.blockAds = true;
  const auto cores = dir.path() / "cores";
  // Every needed file is written first and two are then removed, so the error can only name those
  // two.
  put_rule_sets(cores, s.route);
  options::SingboxOptions o;
  o.route = s.route;
  const auto needed = singbox_proxy::required_rule_set_files(o);
  // Guards the two indexes below, as the list depends on the route options chosen above.
  ASSERT_GE(needed.size(), 2u);
  std::filesystem::remove(cores / "rules" / needed[0]);
  std::filesystem::remove(cores / "rules" / needed[1]);
  auto result = run(engine::start_core(app, request_for(plain_node(), s, cores), 0, start_env(false)));
  ASSERT_FALSE(result);
  // Missing files are joined with a comma in the order the requirement lists them, so all of them
  // are reported in one error.
  EXPECT_EQ(result.error(), (command_error::CommandError{command_error::Code::cores_missing,
                                                         needed[0] + ", " + needed[1], std::nullopt}));
  // A hello may still have been sent, since the session can open before the check. What must not
  // happen is a start_full with rule sets missing.
  for (const auto& r : service.all_requests()) EXPECT_NE(r.at("cmd"), "start_full");
}

// --- With engines running for real ---

class CoreStart : public ::testing::Test {
 protected:
  // Real waits are used here because the engines are real processes, so these tests take real
  // time. Rights are granted by default, which lets TUN work without the service.
  engine::CoreStartEnv start_env(bool elevated = true) {
    return {
        .start = {.wait = engine::system_wait_env(), .options = std::make_shared<test_support::ScriptedStartOptions>()},
        .elevation = std::make_shared<test_support::FixedElevation>(elevated),
        .handles = &tests::shared_app_handle_cell()};
  }

  // TUN without the service (administrator rights given), free ports, routing from the
  // subscription on a location that brings its own.
  engine_types::ConnectRequest panel_request() {
    // An empty panel config is enough for the node to count as bringing its own routing. That and
    // the panel mode put the provider's rules into the first start.
    settings::Settings s;
    s.useService = false;
    s.route.mode = options::RoutingMode::panel;
    Node node = plain_node();
    node.panel = std::make_shared<const PanelConfig>();
    return request_for(std::move(node), s, env.cores.path());
  }

  void xray_fails_with(std::string_view line) {
    env.cores.install("xray");
    env.cores.install("sing-box");
    env.cores.knobs("xray", {{"never_open", true},
                             {"lines", {{{"after_ms", 0}, {"stream", "err"}, {"text", std::string(line)}}}},
                             {"exit_after_ms", 200},
                             {"exit_code", 23}});
  }

  // Free configured ports for system-proxy mode.
  static void free_configured_ports(settings::Settings& s) {
    s.socksPort = test_support::quiet_port();
    s.httpPort = test_support::quiet_port();
  }

  void put_geodata() {
    // The files need only exist. The geodata test further down writes just one of the two and gets
    // the name of the other in the error.
    for (std::string_view name : {"geoip.dat", "geosite.dat"}) std::ofstream(env.cores / std::string(name)) << "x";
  }

  // The order matters: the directory supplies the variable's value, and the variable has to be set
  // before the engine environment is built and to outlast it.
  test_support::TempDir root;
  // The stand-in sing-box puts its adapter there, and no machine table is read.
  test_support::EnvVar platform_root{"Q58_PLATFORM_ROOT", root.path().string()};
  test_support::EngineEnv env;
};

TEST_F(CoreStart, XrayRefusingTheProvidersRoutingIsStartedOnceMoreInSmartMode) {
  xray_fails_with(
      "Failed to start: main: failed to load config files: [stdin:] > infra/conf: failed to build routing configuration");
  const settings::Settings saved = state::settings_snapshot(*env.state);
  auto result = env.run(engine::start_core(env.state, panel_request(), 0, start_env()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, command_error::Code::core_failed);
  EXPECT_EQ(env.state->core_seq.load(), 2u);
  const auto app_lines = env.lines_of("app");
  EXPECT_EQ(std::count(app_lines.begin(), app_lines.end(),
                       "Маршрутизация из подписки не принята ядром — подключаюсь в режиме «Умный»"),
            1);
  // Smart mode applies to this run only. If the retry were saved, the user's chosen routing mode
  // would be gone after one refusal.
  EXPECT_EQ(state::settings_snapshot(*env.state), saved);
}

TEST_F(CoreStart, XrayEndingOnABusyPortIsNotRestarted) {
  xray_fails_with(
      "Failed to start: app/proxyman/inbound: failed to listen TCP on 10808 > listen tcp 127.0.0.1:10808: bind: address already in use");
  // The request and the exit code are the same as in the previous test, so the text on stderr is
  // what decides whether smart mode is tried. Other routing would not free a busy port.
  auto result = env.run(engine::start_core(env.state, panel_request(), 0, start_env()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, command_error::Code::core_failed);
  EXPECT_EQ(env.state->core_seq.load(), 1u);
  for (const auto& line : env.lines_of("app")) EXPECT_EQ(line.find("«Умный»"), std::string::npos) << line;
}

TEST_F(CoreStart, ALanPasswordAnOldTunServiceCannotApplyKeepsXrayOnLoopback) {
  // A directory of its own, which hides the fixture's member of the same name, keeps the service's
  // files apart. It is declared before the service so that it outlives it.
  test_support::TempDir root;
  FakeService service(root.path());
  service.register_running();
  service.set_hello("0.9", {"games"});
  env.state->service_session->env = {.manager = std::make_shared<platform::FileServiceManager>(root.path()),
                                     .socket = platform::pipe_socket_path(platform::kServicePipeName, root.path()),
                                     .sleep = service_client::system_pipe_env().sleep,
                                     .own_executable = "/opt/q58/tarvel_vpn"};
  env.cores.install("xray");
  const auto record = env.cores / "xray.record.json";
  env.cores.knobs("xray", {{"record", record.string()}});

  settings::Settings s;
  s.allowLan = true;
  s.lanPassword = "lan-secret";
  s.route.mode = options::RoutingMode::global;
  s.socksPort = test_support::quiet_port();
  s.httpPort = test_support::quiet_port();
  // Without administrator rights the tunnel can come only from the service, so a successful start
  // means the service carried it.
  auto engine_env = start_env(false);
  auto result =
      env.run(engine::start_core(env.state, request_for(plain_node(), s, env.cores.path()), 0, engine_env));
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  EXPECT_TRUE(result->session->service_tunnel);
  EXPECT_FALSE(result->session->ports.inbound_auth);

  std::ifstream in(record);
  const auto recorded = nlohmann::json::parse(in);
  const auto config = nlohmann::json::parse(recorded.at("config").get<std::string>());
  // Inbounds that name no listen address are skipped. The count makes sure at least one was
  // examined; otherwise the loop could pass without checking anything.
  std::size_t inbounds = 0;
  for (const auto& inbound : config.at("inbounds")) {
    if (!inbound.contains("listen")) continue;
    ++inbounds;
    EXPECT_NE(inbound.at("listen"), "0.0.0.0") << inbound.dump();
  }
  EXPECT_GT(inbounds, 0u);
  std::vector<std::string> cmds;
  for (const auto& r : service.all_requests()) cmds.push_back(r.at("cmd").get<std::string>());
  // xray runs as a local process and the service carries only the tunnel, hence start_tun and not
  // the start_full seen when it runs the whole engine.
  EXPECT_EQ(cmds, (std::vector<std::string>{"hello", "start_tun"}));
  // The engine is still running at this point, so the session is wound down explicitly before the
  // environment is torn down.
  auto ending = engine::restore_after_stop(result->session, *env.state);
  env.run(std::move(ending));
  // The pipe belongs to the runtime, which goes before the state.
  env.state->service_session->session.reset();
}

TEST_F(CoreStart, ALocalSingboxCarriesTheTunnelWithItsOwnController) {
  env.cores.install("sing-box");
  settings::Settings s;
  s.useService = false;
  s.core = settings::EngineKind::sing_box;
  s.route.mode = options::RoutingMode::smart;
  // The files go into the cores folder before the start, which would otherwise stop with
  // cores_missing.
  put_rule_sets(env.cores.path(), s.route);
  const auto record = env.cores.path() / "sing-box.record.json";
  env.cores.knobs("sing-box", {{"record", record.string()}});
  auto result =
      env.run(engine::start_core(env.state, request_for(plain_node(), s, env.cores.path()), 0, start_env()));
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  const auto& session = *result->session;
  // Its rule sets are files it can open here.
  std::ifstream in(record);
  const auto recorded = nlohmann::json::parse(in);
  const auto config = nlohmann::json::parse(recorded.at("config").get<std::string>());
  // An empty list would let the loop below pass without checking a single file.
  ASSERT_FALSE(config.at("route").at("rule_set").empty());
  for (const auto& set : config.at("route").at("rule_set"))
    EXPECT_TRUE(std::filesystem::is_regular_file(set.at("path").get<std::string>())) << set.dump();
  EXPECT_EQ(result->engine, EngineKind::sing_box);
  EXPECT_EQ(session.kind, EngineKind::sing_box);
  // sing-box is both engine and tunnel here: a local process is held, with no separate tunnel
  // front and no tunnel owned by the service.
  EXPECT_TRUE(session.core);
  EXPECT_FALSE(session.tun_front);
  EXPECT_FALSE(session.service_tunnel);
  ASSERT_TRUE(session.controller_port && session.controller_secret);
  // The secret is 64 lowercase hex digits and is made for this session, as the request carries
  // none.
  EXPECT_TRUE(is_hex(*session.controller_secret, 64));
  auto ending = engine::restore_after_stop(result->session, *env.state);
  env.run(std::move(ending));
}

TEST_F(CoreStart, MihomoInSystemProxyModeTakesTheProxyOver) {
  test_support::ProxyHostEnv proxy;
  // The fake host has to be in place before the start, since taking over the system proxy is part
  // of it.
  env.state->system_proxy = proxy.host;
  env.cores.install("mihomo");
  put_geodata();
  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.core = settings::EngineKind::mihomo;
  s.route.mode = options::RoutingMode::global;
  free_configured_ports(s);
  auto request = request_for(plain_node(), s, env.cores.path());
  // The default run directory lies under the cores folder, so it is replaced with the one the
  // proxy fixture works in.
  request.run_dir = proxy.run_dir();
  auto result = env.run(engine::start_core(env.state, request, 0, start_env()));
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  EXPECT_EQ(result->session->kind, EngineKind::mihomo);
  EXPECT_TRUE(result->session->controller_port);
  EXPECT_EQ(result->session->ports.http, s.httpPort);
  ASSERT_TRUE(proxy.settings());
  EXPECT_EQ(proxy.settings()->server, "127.0.0.1:" + std::to_string(s.httpPort));
  EXPECT_TRUE(result->session->system_proxy);
  auto ending = engine::restore_after_stop(result->session, *env.state);
  env.run(std::move(ending));
}

// The probe port the program picked is taken by another program before the engine binds it: the
// engine starts once more on a fresh one. The user's own ports stay as they are.
TEST_F(CoreStart, APickedPortTakenMeanwhileIsPickedAgainOnce) {
  test_support::ProxyHostEnv proxy;
  env.state->system_proxy = proxy.host;
  env.cores.install("xray");
  // This socket listens for the whole start, so the port stays taken through the first attempt and
  // is closed only once the result is in.
  const int squatter = test_support::engine_listener();
  ASSERT_GE(squatter, 0);
  const std::uint16_t taken = test_support::bound_port(squatter);
  auto options = std::make_shared<test_support::ScriptedStartOptions>();
  int picks = 0;
  // The first pick returns the occupied port as if it had been free a moment ago, and later picks
  // return free ones. The lambda refers to local variables, so it must not be used after this test
  // returns.
  options->port = [&]() -> std::expected<std::uint16_t, command_error::CommandError> {
    if (picks++ == 0) return taken;
    return test_support::quiet_free_port();
  };
  engine::CoreStartEnv start = start_env();
  start.start.options = options;
  settings::Settings s;
  s.mode = settings::ConnectionMode::system_proxy;
  s.core = settings::EngineKind::xray;
  s.route.mode = options::RoutingMode::global;
  free_configured_ports(s);
  auto request = request_for(plain_node(), s, env.cores.path());
  request.run_dir = proxy.run_dir();
  auto result = env.run(engine::start_core(env.state, request, 0, start));
  ::close(squatter);
  ASSERT_TRUE(result) << command_error::code_text(result.error()) << " " << result.error().message;
  EXPECT_NE(result->session->ports.probe, taken);
  // SOCKS and HTTP come from the user's settings and must survive the retry unchanged. Only the
  // probe port was picked by the program and may be replaced.
  EXPECT_EQ(result->session->ports.socks, s.socksPort);
  EXPECT_EQ(result->session->ports.http, s.httpPort);
  // Two starts: one that met the occupied port and one on the new pick.
  EXPECT_EQ(env.state->core_seq.load(), 2u);
  auto ending = engine::restore_after_stop(result->session, *env.state);
  env.run(std::move(ending));
}

TEST_F(CoreStart, MihomoWithoutItsGeodataIsNotStarted) {
  env.cores.install("mihomo");
  env.cores.install("sing-box");
  // Both engine programs are installed and one data file is present, so geoip.dat is the only
  // thing left to report.
  std::ofstream(env.cores / "geosite.dat") << "x";
  settings::Settings s;
  s.useService = false;
  s.core = settings::EngineKind::mihomo;
  auto result = env.run(engine::start_core(env.state, request_for(plain_node(), s, env.cores.path()), 0, start_env()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (command_error::CommandError{command_error::Code::cores_missing, "geoip.dat", std::nullopt}));
  // The data files are checked before any process is started, so the engine never gets to fail on
  // them by itself.
  EXPECT_EQ(env.state->core_seq.load(), 0u);
}

}  // namespace
