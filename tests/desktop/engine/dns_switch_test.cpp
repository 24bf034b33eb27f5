/*
 * Exercises the automatic replacement of a DNS server that stops answering during a connection:
 * when a request is acted on, which checks come first, what is chosen and recorded, and how the
 * reconnect puts it to use. A case first connects through a scripted run, because a request must
 * carry the generation of the running session, and then sends a request with both servers, the
 * number of failing names and the side. The checks answer from fields of the fixture, and setting
 * one of their functions to null hands that check back to the program's own code. The choice of a
 * replacement is also tested alone, as a plain function over a table.
 */
#include "desktop/engine/dns_switch.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_handoff.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/reconnect.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "support/disconnect_env.hpp"
#include "support/keepalive_server.hpp"
#include "support/net_failures.hpp"
#include "support/run_fakes.hpp"
#include "support/socks5_server.hpp"

namespace {

using command_error::CommandError;
using engine_types::ConnectRequest;

// The parsed result is dereferenced without a look, so the text must be a valid server address.
dns::DnsServer server(std::string_view text) { return *dns::parse_dns_server(text); }

// The switch's checks as the test scripts them; an empty one is the program's own over the
// fixture's run.
struct ScriptedSwitchChecks final : engine::DnsSwitchChecks {
  // Has to be set even when all the checks are scripted, because each override calls it before
  // choosing, and calling an empty std::function throws.
  std::function<std::shared_ptr<engine::DnsSwitchChecks>()> program;
  std::function<boost::asio::awaitable<bool>(net::LocalProxy, std::string)> probe_tunnel_with;
  std::function<boost::asio::awaitable<bool>(ConnectRequest)> outside_network_with;
  std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer)> direct_query_with;
  std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer, net::LocalProxy)> tunnel_query_with;
  // Takes no state, unlike the method it replaces: a scripted reconnect only reports that it was
  // asked for and gives its answer.
  std::function<boost::asio::awaitable<std::expected<bool, CommandError>>()> reconnect_with;

  boost::asio::awaitable<bool> probe_tunnel(net::LocalProxy proxy, std::string url) override {
    const auto own = program();  // held across the wait
    // Only the chosen branch is evaluated, so the arguments are moved once. The awaitable it
    // yields is move-only and is therefore moved into co_await.
    auto probing = probe_tunnel_with ? probe_tunnel_with(std::move(proxy), std::move(url))
                                     : own->probe_tunnel(std::move(proxy), std::move(url));
    co_return co_await std::move(probing);
  }
  boost::asio::awaitable<bool> outside_network(ConnectRequest request) override {
    const auto own = program();
    auto racing =
        outside_network_with ? outside_network_with(std::move(request)) : own->outside_network(std::move(request));
    co_return co_await std::move(racing);
  }
  boost::asio::awaitable<net::TimedQuery> direct_query(dns::DnsServer server) override {
    const auto own = program();
    auto asking = direct_query_with ? direct_query_with(std::move(server)) : own->direct_query(std::move(server));
    co_return co_await std::move(asking);
  }
  boost::asio::awaitable<net::TimedQuery> tunnel_query(dns::DnsServer server, net::LocalProxy proxy) override {
    const auto own = program();
    auto asking = tunnel_query_with ? tunnel_query_with(std::move(server), std::move(proxy))
                                    : own->tunnel_query(std::move(server), std::move(proxy));
    co_return co_await std::move(asking);
  }
  boost::asio::awaitable<std::expected<bool, CommandError>> reconnect(std::shared_ptr<state::AppState> state) override {
    const auto own = program();
    auto reconnecting = reconnect_with ? reconnect_with() : own->reconnect(std::move(state));
    co_return co_await std::move(reconnecting);
  }
};

// A direct server that always answers, and no geodata index.
struct AnsweringChecks final : engine::RequestChecks {
  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path&, settings::EngineKind) override {
    return std::nullopt;
  }
  // Succeeds for whichever server is asked, so settling the servers before a reconnect needs no
  // network and keeps the ones under test.
  runtime::Task<net::TimedQuery> dns_query(dns::DnsServer) override { co_return 7u; }
};

// Connects through a fake engine start and answers the switch's checks from the fields below. The
// lambdas read those fields through `this` when they run, so a test may change tunnel_works or
// direct_answers between two triggers and the next check sees it.
class DnsSwitch : public test_support::DisconnectEnv {
 protected:
  void SetUp() override {
    // Comes first because the application state and the sleeper used in the lines below belong to
    // the base fixture.
    DisconnectEnv::SetUp();
    app->settings.write()->mode = settings::ConnectionMode::system_proxy;
    auto run = std::make_shared<test_support::ScriptedRun>();
    run->pause_with = sleeper.sleep();
    run->start_core =
        [this](std::shared_ptr<state::AppState> state, ConnectRequest request,
               std::uint64_t generation) -> boost::asio::awaitable<std::expected<engine::StartedCore, CommandError>> {
      // Noted before start_error is looked at, so `starts` counts attempts and would include a
      // refused one.
      starts.push_back(request);
      if (start_error) co_return std::unexpected(*start_error);
      // The port is read when the engine starts, so a test that brings its own proxy has to set
      // socks_port before connecting.
      co_return test_support::started_core(state, request, generation, socks_port);
    };
    run->enable_kill_switch = [](state::AppState&, const settings::Settings&, const dns::DnsServer&,
                                 bool) -> boost::asio::awaitable<service_client::Answer> {
      co_return json::Value::object();
    };
    run->sounds_to = [](state::AppState&, int) {};
    run->notices_to = [](std::string) {};
    // The reconnect settles its DNS servers as the connect flow does; the direct server answers.
    run->refresh =
        engine::flow_retry_refresh(nullptr, tests::shared_app_handle_cell(), std::make_shared<AnsweringChecks>());
    run_env = test_support::run_env_of(run);

    checks = std::make_shared<ScriptedSwitchChecks>();
    checks->program = [this] {
      // Built anew on each call from the run_env of that moment, so a test that replaces run_env
      // affects the program's checks too.
      return engine::program_dns_switch_checks(
          run_env, std::make_shared<platform::SystemClock>(),
          std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>()), pool.get_executor());
    };
    env.checks = checks;
    checks->probe_tunnel_with = [this](net::LocalProxy proxy, std::string url) -> boost::asio::awaitable<bool> {
      probes.push_back({proxy.socks_port, url});
      co_return tunnel_works;
    };
    checks->outside_network_with = [this](ConnectRequest) -> boost::asio::awaitable<bool> {
      ++races;
      co_return outside_works;
    };
    checks->direct_query_with = [this](dns::DnsServer s) -> boost::asio::awaitable<net::TimedQuery> {
      direct_queries.push_back(s);
      // One entry is used up per question, and an empty queue counts as silence. With {true} the
      // first question is answered and a second one would time out.
      const bool ok = !direct_answers.empty() && direct_answers.front();
      if (!direct_answers.empty()) direct_answers.pop_front();
      if (ok) co_return 12u;
      co_return std::unexpected(test_support::net_error_of("timeout"));
    };
    checks->tunnel_query_with = [this](dns::DnsServer s, net::LocalProxy) -> boost::asio::awaitable<net::TimedQuery> {
      tunnel_queries.push_back(s);
      if (tunnel_answers) co_return 20u;
      co_return std::unexpected(test_support::net_error_of("timeout"));
    };
    checks->reconnect_with = [this]() -> boost::asio::awaitable<std::expected<bool, CommandError>> {
      ++reconnects;
      co_return reconnect_answer;
    };
  }

  // A connected case leaves its session in the engine slot. It is taken out here, while the
  // members of the fixture still exist.
  void TearDown() override { clear_engine_slot(); }

  // A running connection whose engine uses these servers; its generation.
  std::uint64_t connect(std::string_view remote, std::string_view direct) {
    {
      // Write access ends with this block, before settings_snapshot reads the same settings. The
      // request then carries the servers both in its settings and in its own two fields.
      auto s = app->settings.write();
      s->dns.remote = std::string(remote);
      s->dns.direct = std::string(direct);
    }
    ConnectRequest r;
    r.node.id = "a";
    r.node.name = "Loc-a";
    r.settings = state::settings_snapshot(*app);
    r.remote_dns = server(remote);
    r.direct_dns = server(direct);
    auto running = engine::connect_run(app, run_env, std::move(r));
    // The result is dropped, so a case that depends on the connection sees a failure only in its
    // own checks. The captures of this temporary lambda are valid because run completes the
    // coroutine within the same expression.
    run([&]() -> boost::asio::awaitable<void> { (void)co_await std::move(running); }());
    return app->engine_generation.load();
  }

  // `names` is how many different names failed and `side` says whose server is in doubt: 0 for the
  // remote one, 1 for the direct one. The servers are passed separately from the settings, as a
  // request describes what the engine was using.
  void trigger(std::string_view remote, std::string_view direct, std::uint64_t generation, std::size_t names,
               std::uint8_t side) {
    run(engine::switch_dns_server(app, env,
                                  state::DnsSwitchRequest{server(remote), server(direct), generation, names, side}));
  }

  // Hands out a copy taken under the lock, so a test can compare it at leisure without blocking
  // the next trigger.
  dns_fallback::DnsFallbackState fallback() { return *app->dns_fallback.lock(); }
  std::int64_t now() const { return clock->now_ms(); }

  // Keeps the payloads of "toast-vars" events only; status and other events reach the same handle.
  static std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == "toast-vars") out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<const engine::RunEnv> run_env;
  boost::asio::thread_pool pool{1};  // the program's checks' blocking jobs
  std::shared_ptr<ScriptedSwitchChecks> checks;
  engine::DnsSwitchEnv env;
  std::optional<CommandError> start_error;
  std::uint16_t socks_port = 10808;
  std::vector<ConnectRequest> starts;
  std::vector<std::pair<std::uint16_t, std::string>> probes;
  // Counts the questions whether the outside network is up, which the tests expect ahead of a
  // question to the direct server.
  int races = 0;
  std::vector<dns::DnsServer> direct_queries;
  std::deque<bool> direct_answers;
  std::vector<dns::DnsServer> tunnel_queries;
  int reconnects = 0;
  std::expected<bool, CommandError> reconnect_answer = true;
  bool tunnel_works = true;
  bool outside_works = true;
  // False by default, so a remote server that is asked through the tunnel counts as silent unless
  // a test says otherwise.
  bool tunnel_answers = false;
};

constexpr std::string_view kCfDoh = "https://1.1.1.1/dns-query";
constexpr std::string_view kYandex = "77.88.8.8";

TEST_F(DnsSwitch, AutomaticSwitchingOffChecksNothing) {
  const auto generation = connect(kCfDoh, kYandex);
  // Turned off after the connection was made, so the switch has to look at the current settings
  // and not at the copy the session was started with.
  app->settings.write()->dns.autoSwitch = false;
  // Connecting may have logged something already, so the test compares the number of lines before
  // and after.
  const auto lines = log_lines().size();
  trigger(kCfDoh, kYandex, generation, 8, 0);
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(log_lines().size(), lines);
  EXPECT_EQ(fallback(), dns_fallback::DnsFallbackState{});
}

TEST_F(DnsSwitch, TheGapSinceTheLastSwitchHolds) {
  const auto generation = connect(kCfDoh, kYandex);
  struct Case {
    std::int64_t ago_ms;
    bool proceeds;
  };
  // A switch 59'999 ms ago still blocks the next one and 61'000 ms ago no longer does, so the
  // limit lies at about a minute; the exact 60'000 ms is not pinned down.
  for (const Case c : {Case{30'000, false}, Case{59'999, false}, Case{61'000, true}}) {
    SCOPED_TRACE(c.ago_ms);
    probes.clear();
    reconnects = 0;
    // Only the time is filled in, with no override and no tried servers, so the gap alone can
    // explain the different outcomes.
    dns_fallback::DnsFallbackState earlier;
    earlier.switched_at_ms = now() - c.ago_ms;
    *app->dns_fallback.lock() = earlier;
    trigger(kCfDoh, kYandex, generation, 8, 0);
    EXPECT_EQ(probes.size(), c.proceeds ? 1u : 0u);
    EXPECT_EQ(reconnects, c.proceeds ? 1 : 0);
  }
}

TEST_F(DnsSwitch, ChecksThatCannotBeMadeEndSilently) {
  const auto generation = connect(kCfDoh, kYandex);
  const auto lines = log_lines().size();
  // A replaced session.
  trigger(kCfDoh, kYandex, generation + 1, 8, 0);
  // A request from another generation is dropped before even the probe is sent, since its errors
  // belong to a session that is not the running one.
  EXPECT_TRUE(probes.empty());
  // A dead tunnel.
  tunnel_works = false;
  trigger(kCfDoh, kYandex, generation, 8, 0);
  // One probe is made and fails. With the tunnel itself dead, missing DNS answers say nothing
  // about the server, so the request ends there.
  EXPECT_EQ(probes.size(), 1u);
  // The direct side with the outside network down.
  tunnel_works = true;
  outside_works = false;
  trigger(kCfDoh, kYandex, generation, 1, 1);
  // The outside network is tried before the direct server is asked, so a lost uplink is not taken
  // for a silent server.
  EXPECT_EQ(races, 1);
  EXPECT_TRUE(direct_queries.empty());
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(log_lines().size(), lines);
  // The untouched state also means that none of these endings starts the gap, and a later request
  // can be acted on at once.
  EXPECT_EQ(fallback(), dns_fallback::DnsFallbackState{});
}

TEST_F(DnsSwitch, TheProbeGoesThroughTheSessionsInbound) {
  const auto generation = connect(kCfDoh, kYandex);
  env.probe_url = "http://127.0.0.1:1/generate_204";
  trigger(kCfDoh, kYandex, generation, 8, 0);
  ASSERT_EQ(probes.size(), 1u);
  // The port is the one the fake engine start reported for this session, and the address is the
  // one from the environment, passed on unchanged.
  EXPECT_EQ(probes[0], (std::pair<std::uint16_t, std::string>{10808, "http://127.0.0.1:1/generate_204"}));
}

TEST_F(DnsSwitch, TheRealProbeDecidesThroughTheLocalInbound) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    test_support::KeepAliveServer target;
    // The proxy leads the made-up name probe.test to the local target, so the probe can succeed
    // only by going through the proxy and needs no name lookup outside.
    test_support::Socks5Server socks{test_support::Socks5Server::Credentials{"u1", "p1"},
                                     {{"probe.test:80", "127.0.0.1:" + std::to_string(target.port())}}};
    // Reply code 5 is "connection refused" in SOCKS5: the proxy accepts the client but does not
    // open the way to the target, which is how a tunnel that does not work looks to the probe.
    if (refused)
      socks.script(
          {.method = std::nullopt, .auth_status = std::nullopt, .reply_code = 5, .address_type = std::nullopt});
    socks_port = socks.port();
    // The first round ends in a switch. Without a fresh fallback state as well, the gap after it
    // would hold back the second round and hide what the probe decided.
    reconnects = 0;
    *app->dns_fallback.lock() = dns_fallback::DnsFallbackState{};
    const auto generation = connect(kCfDoh, kYandex);
    checks->probe_tunnel_with = nullptr;
    env.probe_url = "http://probe.test/generate_204";
    trigger(kCfDoh, kYandex, generation, 8, 0);
    // The proxy must have been asked in both rounds, so the missing reconnect in the refused one
    // comes from the probe's result and not from a skipped probe.
    EXPECT_FALSE(socks.targets_asked().empty());
    EXPECT_EQ(reconnects, refused ? 0 : 1);
  }
}

TEST_F(DnsSwitch, FailingCloudflareDohIsReplacedByGoogleDohAndTheEngineUsesIt) {
  const auto generation = connect(kCfDoh, kYandex);
  checks->reconnect_with = nullptr;  // the real reconnect through the fake engine start
  trigger(kCfDoh, kYandex, generation, 8, 0);

  EXPECT_TRUE(tunnel_queries.empty());  // eight names: no question through the tunnel
  const auto lines = log_lines();
  EXPECT_NE(std::ranges::find(lines,
                              "Удалённый DNS https://1.1.1.1/dns-query не отвечает (8+ ошибок за 30 с, туннель "
                              "при этом работает) — переключаюсь на https://8.8.8.8/dns-query и переподключаюсь"),
            lines.end());
  EXPECT_EQ(toasts(),
            std::vector<std::string>{
                R"(["dns.switchedRemote",{"from":"https://1.1.1.1/dns-query","to":"https://8.8.8.8/dns-query"}])"});
  // The failed server goes into the tried list, and the override pairs the address being replaced
  // with its replacement. The direct side has no part in it.
  const auto state = fallback();
  EXPECT_EQ(state.switched_at_ms, now());
  EXPECT_EQ(state.remote_tried, std::vector<dns::DnsServer>{server(kCfDoh)});
  EXPECT_EQ(state.remote_override,
            (dns_fallback::DnsOverride{std::string(kCfDoh), server("https://8.8.8.8/dns-query")}));
  EXPECT_FALSE(state.direct_override);
  // The first start is the fixture's own connect and the second is the reconnect, which must use
  // the new remote server, keep the direct one and raise the generation by one.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].remote_dns, server("https://8.8.8.8/dns-query"));
  EXPECT_EQ(starts[1].direct_dns, server(kYandex));
  EXPECT_EQ(app->engine_generation.load(), generation + 1);
}

TEST_F(DnsSwitch, APlainUdpRemoteIsSwitchedWithFewFailingNames) {
  const auto generation = connect("1.1.1.1", kYandex);
  checks->tunnel_query_with = nullptr;  // the real query: a UDP server cannot be asked through the inbound
  // One failing name is enough here: a plain UDP server cannot be asked through the inbound, so no
  // answer comes to speak for it and the switch goes ahead.
  trigger("1.1.1.1", kYandex, generation, 1, 0);
  EXPECT_EQ(fallback().remote_override, (dns_fallback::DnsOverride{"1.1.1.1", server("8.8.8.8")}));
  EXPECT_EQ(reconnects, 1);
}

TEST_F(DnsSwitch, ARemoteAnsweringThroughTheTunnelIsKeptAndSaidOncePerConnection) {
  const auto generation = connect(kCfDoh, kYandex);
  tunnel_answers = true;
  // Three names are too few to condemn the server outright, so it is asked through the tunnel; the
  // case with eight names above skips that question. Both triggers ask, but the log line appears
  // once.
  trigger(kCfDoh, kYandex, generation, 3, 0);
  trigger(kCfDoh, kYandex, generation, 3, 0);
  EXPECT_EQ(tunnel_queries.size(), 2u);
  const std::string line =
      "Удалённый DNS https://1.1.1.1/dns-query в журнале не отвечает, но через туннель отвечает — оставляю его (сбой по "
      "отдельным именам)";
  EXPECT_EQ(std::ranges::count(log_lines(), line), 1);
  const auto state = fallback();
  // The confirmation is stored with the generation, so it counts for this connection only and a
  // later one can log the line again.
  EXPECT_EQ(state.remote_confirmed, (std::pair{generation, server(kCfDoh)}));
  EXPECT_FALSE(state.remote_override);
  EXPECT_EQ(reconnects, 0);
}

TEST_F(DnsSwitch, TheDirectSideIsSwitchedOnlyWhenItsServerIsSilent) {
  const auto generation = connect(kCfDoh, kYandex);
  direct_answers = {true};
  trigger(kCfDoh, kYandex, generation, 1, 1);
  EXPECT_EQ(direct_queries.size(), 1u);
  EXPECT_FALSE(fallback().direct_override);

  // The answered question before this switched nothing and started no gap, so the second request
  // is acted on immediately. Now the server is silent and gets replaced.
  direct_answers = {false};
  trigger(kCfDoh, kYandex, generation, 1, 1);
  EXPECT_EQ(fallback().direct_override, (dns_fallback::DnsOverride{std::string(kYandex), server("1.1.1.1")}));
  EXPECT_EQ(toasts(), std::vector<std::string>{R"(["dns.switchedDirectLive",{"from":"77.88.8.8","to":"1.1.1.1"}])"});
  EXPECT_EQ(reconnects, 1);
}

TEST_F(DnsSwitch, ARemoteEqualToTheDirectServerIsAskedTwiceAndSwitchesTheDirectSide) {
  const auto generation = connect(kYandex, kYandex);
  // One silent answer for each of the two questions expected. Both go straight to the server,
  // because it serves the remote and the direct side alike and needs no tunnel to be reached.
  direct_answers = {false, false};
  trigger(kYandex, kYandex, generation, 8, 0);
  EXPECT_EQ(direct_queries, (std::vector<dns::DnsServer>{server(kYandex), server(kYandex)}));
  EXPECT_TRUE(tunnel_queries.empty());
  const auto state = fallback();
  // The request named side 0, yet the direct side is the one switched, and nothing is noted as
  // tried for the remote one.
  EXPECT_TRUE(state.direct_override);
  EXPECT_FALSE(state.remote_override);
  EXPECT_TRUE(state.remote_tried.empty());
}

TEST_F(DnsSwitch, ASideWithEveryPresetTriedStaysAsItIs) {
  struct Case {
    std::uint8_t side;
    std::string_view failing;
    std::string_view line;
  };
  const Case cases[] = {
      {0, kCfDoh,
       "Удалённый DNS https://1.1.1.1/dns-query не отвечает, а запасные уже не ответили — оставляю как есть"},
      {1, kYandex, "Прямой DNS 77.88.8.8 не отвечает, а запасные уже не ответили — оставляю как есть"},
  };
  const auto generation = connect(kCfDoh, kYandex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    std::vector<dns::DnsServer> all;
    // Collects the rows that may be picked for this side, the same address list a switch has to
    // choose from.
    for (const auto& preset : dns::DNS_PRESETS)
      if (preset.autoPick && preset.direct == (c.side == 1)) all.push_back(server(preset.address));
    // Guards the premise of the test: a changed preset table fails here, with a clear count, and
    // not later in the log check.
    ASSERT_EQ(all.size(), 9u);
    dns_fallback::DnsFallbackState full;
    // Two minutes back, well past the gap of about one minute, so the request gets as far as
    // looking for a replacement.
    full.switched_at_ms = now() - 120'000;
    (c.side == 0 ? full.remote_tried : full.direct_tried) = all;
    // The override of the last switch keeps the tried list alive.
    (c.side == 0 ? full.remote_override : full.direct_override) =
        dns_fallback::DnsOverride{std::string(c.side == 0 ? kCfDoh : kYandex), all.back()};
    *app->dns_fallback.lock() = full;
    reconnects = 0;
    trigger(kCfDoh, kYandex, generation, 8, c.side);
    EXPECT_EQ(std::ranges::count(log_lines(), std::string(c.line)), 1);
    EXPECT_EQ(reconnects, 0);
    // The time is renewed although nothing was switched, so the same complaint is held back for
    // the next minute instead of being logged with each new error.
    EXPECT_EQ(fallback().switched_at_ms, now());
  }
}

TEST_F(DnsSwitch, AFailedReconnectIsLogged) {
  const auto generation = connect(kCfDoh, kYandex);
  // Both the code and the message must reach the log line, which says that reconnecting after the
  // DNS change failed.
  reconnect_answer = std::unexpected(CommandError{command_error::Code::core_failed, "boom", std::nullopt});
  trigger(kCfDoh, kYandex, generation, 8, 0);
  EXPECT_EQ(
      std::ranges::count(log_lines(), std::string("Переподключение после смены DNS не удалось: core_failed boom")), 1);
  EXPECT_TRUE(fallback().remote_override);  // in force for the next connect
}

TEST(DnsReplacement, AnotherHostFirstThenTheSameKindThenTableOrder) {
  struct Case {
    std::uint8_t side;
    std::string_view failing;
    std::vector<std::string_view> tried;
    // None means that no replacement is left to pick.
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {0, "https://1.1.1.1/dns-query", {}, "https://8.8.8.8/dns-query"},
      {0, "1.1.1.1", {}, "8.8.8.8"},
      {0, "tcp://9.9.9.9", {}, "tcp://1.1.1.1"},
      {0, "https://1.1.1.1/dns-query", {"https://8.8.8.8/dns-query"}, "https://208.67.222.222/dns-query"},
      // Only rows on the failing host are left.
      {0,
       "https://1.1.1.1/dns-query",
       {"https://8.8.8.8/dns-query", "8.8.8.8", "tcp://8.8.8.8", "https://208.67.222.222/dns-query", "208.67.222.222",
        "tcp://208.67.222.222"},
       "1.1.1.1"},
      {1, "77.88.8.8", {}, "1.1.1.1"},
      {1, "https://77.88.8.8/dns-query", {}, "https://1.1.1.1/dns-query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<dns::DnsServer> tried;
    for (auto t : c.tried) tried.push_back(server(t));
    const auto picked = engine::pick_dns_replacement(c.side, server(c.failing), tried);
    if (c.expected)
      EXPECT_EQ(picked, server(*c.expected));
    else
      EXPECT_FALSE(picked);
  }
}

TEST_F(DnsSwitch, ReconnectWithoutASessionAnswersFalse) {
  // Nothing to reconnect is not an error: the call succeeds with false, and no engine start is
  // attempted.
  const auto answer = run(engine::reconnect_current(app, run_env));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(starts.empty());
}

TEST_F(DnsSwitch, ARecoveringReconnectRestartsTheSameLocationAfresh) {
  const auto generation = connect(kCfDoh, kYandex);
  const auto answer = run(engine::reconnect_current(app, run_env, engine::ReconnectMarks{.recovering = true}));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  // The fixture's connect is the first start and the reconnect the second. It keeps the location
  // "a" but counts attempts from 1 again and carries the recovering mark.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].node.id, "a");
  EXPECT_EQ(starts[1].attempt, 1u);
  EXPECT_TRUE(starts[1].recovering);
  // The guard holds the generation of the session being replaced, by which a later step can tell
  // whether another connect got in between.
  EXPECT_EQ(starts[1].generation_guard, generation);
}

TEST_F(DnsSwitch, AReconnectOvertakenByAnotherConnectDoesNothing) {
  connect(kCfDoh, kYandex);
  // A connect in between moves the generation on after the copy was taken.
  run_env = [base = run_env, this] {
    auto changed = std::make_shared<engine::RunEnv>(*base);
    changed->retry = std::make_shared<test_support::RefreshWith>(
        [this](std::shared_ptr<state::AppState>, ConnectRequest r) -> boost::asio::awaitable<ConnectRequest> {
          // The refresh runs after the running session's request was copied and before the engine
          // starts, just where another connect could slip in.
          app->engine_generation.fetch_add(1);
          co_return r;
        });
    return changed;
  }();
  const auto answer = run(engine::reconnect_current(app, run_env));
  ASSERT_TRUE(answer);
  // True although nothing was restarted: there was a session to reconnect, and the newer connect
  // has taken over. The single start counted below is the fixture's own.
  EXPECT_TRUE(*answer);
  EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
