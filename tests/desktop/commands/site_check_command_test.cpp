/*
 * Tests the check_site command end to end, then the log line and the choice of location on their
 * own. The fixture gathers a scripted resolver, a local HTTPS server, a local SOCKS5 server and a
 * scripted explanation in one world and registers it with the command environment; a test adjusts
 * these pieces, calls the command by name and compares the JSON answer and the log ring. Table
 * tests run their cases on the same fixture, so a case has to set its own answers and the loop has
 * to disconnect again at its end. The last two tests call site_log_line and explained_location
 * directly and need none of this.
 */
#include "desktop/commands/site_check_command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/commands/command_contract.hpp"
#include "desktop/model/contract.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/command_env.hpp"
#include "support/endless_sleep.hpp"
#include "support/https_server.hpp"
#include "support/real_limit.hpp"
#include "support/socks5_server.hpp"

namespace {

using namespace std::chrono_literals;
using connection_status::ConnectionState;
using measurements::RouteExplanation;
using sitecheck::RouteTarget;
using test_support::HttpsServer;
using test_support::Route;

// The text must be a bare address literal such as "::1", without a port, because the parse result
// is dereferenced at once. The port is fixed at 443, the one the probes ask for.
ip::SocketAddress at(std::string_view text) { return {*ip::parse_address(text), 443}; }

// The name is derived from the id, "n2" giving "Location n2"; the tests tell locations apart by
// the id.
Node location(std::string id) {
  Node n;
  n.id = id;
  n.name = "Location " + id;
  n.protocol = "vless";
  return n;
}

// No index means the default rule, and no entry means the rule matched without a particular value.
// The by_resolved_ip and matched_ip members keep their defaults; the log line test sets them
// itself.
RouteExplanation explanation(RouteTarget target, std::optional<std::size_t> index, routecheck::RouteField field,
                             std::optional<std::string> entry, std::string tag) {
  RouteExplanation e;
  e.walk.rule_index = index;
  e.walk.field = field;
  e.walk.entry = std::move(entry);
  e.walk.outbound_tag = std::move(tag);
  e.walk.target = target;
  return e;
}

// The explanations asked for, and the answer each gets.
struct ScriptedExplain {
  // Held by the callback while it records a request and copies the answer. The tests touch both
  // members only between calls of the command.
  std::mutex mutex;
  // Grows with each request until a test clears it, so a count is only meaningful after a clear or
  // in a new fixture.
  std::vector<measurements::ExplainRequest> asked;
  // Either an explanation or the builder's refusal. The same answer is given to every request
  // until a test replaces it.
  commands::Explained answer;
};

// The members are public because the case tables hold functions taking a SiteCheck&: a test class
// derived from the fixture could not reach protected members through a reference to the base.
class SiteCheck : public ::testing::Test {
 public:
  // Runs after the members below are initialised, so the server already has its port and CA file.
  // The world is shared by pointer, which lets a test change it after it has been registered and
  // still affect the command.
  SiteCheck() {
    world->resolver = resolver;
    // The lookups and the probes answer at once, if slowly on a busy machine: no limit runs out.
    world->sleep = test_support::endless_sleep;
    world->probe.client.connect_to = {"h.example:443::" + std::to_string(site.port())};
    // The server's certificate is checked against this file, so a TLS failure in a test comes from
    // the name and not from an unknown issuer.
    world->probe.client.ca_file = site.ca_file();
    // Has to agree with the redirect above, which moves connections to the server's port. The test
    // that redirects to a full address sets this back to 443.
    world->probe.pin_port = site.port();
    world->probe.timeout = test_support::kRealLimit;
    // Captures its own copy of the shared pointer, so the script lives as long as the callback
    // does, whatever happens to the fixture member.
    world->explain = [s = explain](const measurements::ExplainRequest& request) {
      std::lock_guard lock(s->mutex);
      s->asked.push_back(request);
      return s->answer;
    };
    // Reads the member at the time of the call, so connect() and access.reset() take effect
    // without registering the world again. The lambda is stored in the world, which keeps its
    // captured pointer available while the coroutine runs.
    world->proxy_access = [this](state::AppState&) -> boost::asio::awaitable<std::optional<engine::ProxyAccess>> {
      co_return access;
    };
    env.handle->manage(world);
    site.route("/", Route("hello"));
  }

  // Sets the two things that make up a connection: the status, with n2 as the connected location,
  // and the proxy access, which points to the local SOCKS5 server. The user and password must
  // equal the pair that server was built with. Nothing undoes this by itself, so a loop has to
  // reset both the status and the access.
  void connect(bool tun) {
    auto status = env.app->runtime->connection_status.write();
    status->status = ConnectionState::connected;
    status->nodeId = "n2";
    engine::ProxyAccess a;
    a.auth = std::pair<std::string, std::string>{"u1", "p1"};
    a.socksPort = tunnel.port();
    a.tun = tun;
    a.engine = engine_types::EngineKind::xray;
    a.routingMode = options::RoutingMode::smart;
    access = a;
  }

  // Replaces the whole list; an empty one leaves the command without a location to explain for.
  void locations(std::vector<Node> nodes) { env.app->profile.write()->nodes = std::move(nodes); }

  // A refused call is recorded as a failure and gives a null value, so the test goes on to its
  // comparisons instead of reading an absent answer. The error is only evaluated when the
  // expectation fails, as GoogleTest streams the message in that case alone.
  json::Value check(std::string_view input) {
    auto answer = env.call("check_site", {{"input", std::string(input)}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    if (!answer) return json::Value();
    // Kept beside the parsed value because the order of members is compared on the text.
    last_text = *answer;
    return json::Value::parse(*answer);
  }

  // Filters by source, so lines that other parts put into the ring do not disturb the exact
  // comparison of the result.
  std::vector<std::string> app_log() {
    std::vector<std::string> lines;
    for (const auto& entry : *env.app->runtime->log_ring.lock())
      if (entry.source == "app") lines.push_back(entry.text);
    return lines;
  }

  tests::CommandEnv env;
  // The order of the next members matters, as they are initialised from top to bottom: the server
  // needs its folder, the targets need the server's port, and the tunnel needs the targets.
  test_support::TempDir site_dir;
  HttpsServer site{site_dir.path(), {"h.example"}};
  std::map<std::string, std::string> tunnel_targets = [this] {
    auto t = site.socks_targets();
    t["h.example:" + std::to_string(site.port())] = "127.0.0.1:" + std::to_string(site.port());
    return t;
  }();
  test_support::Socks5Server tunnel{std::pair<std::string, std::string>{"u1", "p1"}, tunnel_targets};
  // Shared with the world, so answers scripted later in a test reach the command, and the
  // questions it asked can be read back.
  std::shared_ptr<fakes::ScriptedResolver> resolver = std::make_shared<fakes::ScriptedResolver>();
  std::shared_ptr<ScriptedExplain> explain = std::make_shared<ScriptedExplain>();
  // Empty while not connected; filled by connect().
  std::optional<engine::ProxyAccess> access;
  std::string last_text; // the last answer as written
  std::shared_ptr<commands::SiteCheckWorld> world = std::make_shared<commands::SiteCheckWorld>();
};

// Each case checks the whole record and the single log line written for it. The verdict is spelled
// in two ways: direct_ok_not_connected in the record is DirectOkNotConnected in the log.
TEST_F(SiteCheck, TheReportAndItsLogLine) {
  struct Case {
    const char* name;
    std::function<void(SiteCheck&)> setup;
    // The time is written as 1 here because the loop replaces each measured time by 1 before
    // comparing.
    const char* direct; // the probe's object, compact
    const char* vpn;
    const char* rule_error; // none: a rule is answered
    const char* verdict;
    const char* action; // none: null
    const char* log;
  };
  // Each setup begins with this, since the resolver and the explanation keep what the previous
  // case gave them. Lines after the call then override single parts.
  const auto defaults = [](SiteCheck& t) {
    t.locations({location("n1"), location("n2")});
    t.resolver->answer("h.example", std::vector<ip::SocketAddress>{at("127.0.0.1")});
    t.explain->answer =
        explanation(RouteTarget::proxy, std::nullopt, routecheck::RouteField::default_, std::nullopt, "proxy");
  };
  const std::vector<Case> cases = {
      {"not connected, the site answers directly", defaults, R"({"outcome":"ok","status":200,"ms":1,"error":null})",
       R"({"outcome":"not_connected","status":null,"ms":null,"error":null})", nullptr, "direct_ok_not_connected",
       nullptr,
       "Проверка сайта: DirectOkNotConnected; напрямую HTTP 200, через VPN не "
       "подключено; правило №- (правило по "
       "умолчанию) → proxy [Proxy]"},
      {"not connected, the lookup fails and the route is direct",
       [&](SiteCheck& t) {
         defaults(t);
         // The resolver's own message is not passed on: both the record and the log show the short
         // code dns. With a rule that routes directly, the suggested action is the proxy even
         // though nothing is connected.
         t.resolver->answer("h.example", std::unexpected(std::string("Name or service not known")));
         t.explain->answer =
             explanation(RouteTarget::direct, 2, routecheck::RouteField::domain, "domain:example.com", "direct");
       },
       R"({"outcome":"failed","status":null,"ms":null,"error":"dns"})",
       R"({"outcome":"not_connected","status":null,"ms":null,"error":null})", nullptr, "direct_failed_not_connected",
       "proxy",
       "Проверка сайта: DirectFailedNotConnected; напрямую dns, через VPN не "
       "подключено; правило №2 "
       "(domain:example.com) → direct [Direct]"},
      {"connected, blocked directly while the route is direct",
       [&](SiteCheck& t) {
         defaults(t);
         t.connect(false);
         // Nothing listens there: the direct probe is refused, the tunnel
         // reaches the site.
         t.resolver->answer("h.example", std::vector<ip::SocketAddress>{at("::1")});
         // The rule sends the site directly, where it is refused, while the tunnel gets a 200;
         // this combination yields its own verdict and the proxy action.
         t.explain->answer =
             explanation(RouteTarget::direct, 2, routecheck::RouteField::domain, "domain:example.com", "direct");
       },
       R"({"outcome":"failed","status":null,"ms":null,"error":"refused"})",
       R"({"outcome":"ok","status":200,"ms":1,"error":null})", nullptr, "blocked_direct_rule_direct", "proxy",
       "Проверка сайта: BlockedDirectRuleDirect; напрямую refused, через VPN "
       "HTTP 200; правило №2 "
       "(domain:example.com) → direct [Direct]"},
      {"a block route whatever the probes say",
       [&](SiteCheck& t) {
         defaults(t);
         t.connect(false);
         // Both probes succeed, yet the verdict is blocked_by_rule: a block route outweighs two
         // answers of 200. Index 0 is a real rule and is logged as such, unlike a missing index,
         // which is logged as a dash.
         t.explain->answer = explanation(RouteTarget::block, 0, routecheck::RouteField::domain, "geosite:ads", "block");
       },
       R"({"outcome":"ok","status":200,"ms":1,"error":null})", R"({"outcome":"ok","status":200,"ms":1,"error":null})",
       nullptr, "blocked_by_rule", "proxy",
       "Проверка сайта: BlockedByRule; напрямую HTTP 200, через VPN HTTP 200; "
       "правило №0 (geosite:ads) → block "
       "[Block]"},
      {"no location to explain for",
       [&](SiteCheck& t) {
         defaults(t);
         t.connect(false);
         // The explanation scripted by the defaults is still in place but does not appear in the
         // record. The verdict then rests on the probes alone.
         t.locations({});
       },
       R"({"outcome":"ok","status":200,"ms":1,"error":null})", R"({"outcome":"ok","status":200,"ms":1,"error":null})",
       "no_nodes", "ok_both", nullptr,
       "Проверка сайта: OkBoth; напрямую HTTP 200, через VPN HTTP 200; правило "
       "не вычислено"},
      {"a location the builder refuses",
       [&](SiteCheck& t) {
         defaults(t);
         t.connect(false);
         t.resolver->answer("h.example", std::vector<ip::SocketAddress>{at("::1")});
         // The refusal's text "damaged" reaches neither the record nor the log; the record only
         // says build_failed. The probes end as in the blocked case above, but without a rule the
         // verdict is vpn_only_ok and no action is suggested.
         t.explain->answer = std::unexpected(xray::BuildRefusal{"damaged"});
       },
       R"({"outcome":"failed","status":null,"ms":null,"error":"refused"})",
       R"({"outcome":"ok","status":200,"ms":1,"error":null})", "build_failed", "vpn_only_ok", nullptr,
       "Проверка сайта: VpnOnlyOk; напрямую refused, через VPN HTTP 200; "
       "правило не вычислено"},
      {"a stub answer is never dialled",
       [&](SiteCheck& t) {
         defaults(t);
         t.resolver->answer("h.example", std::vector<ip::SocketAddress>{at("0.0.0.0")});
       },
       R"({"outcome":"failed","status":null,"ms":null,"error":"other"})",
       R"({"outcome":"not_connected","status":null,"ms":null,"error":null})", nullptr, "direct_failed_not_connected",
       nullptr,
       "Проверка сайта: DirectFailedNotConnected; напрямую other, через VPN не "
       "подключено; правило №- (правило по "
       "умолчанию) → proxy [Proxy]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteCheck& t = *this;
    c.setup(t);
    // Leaves just this case's line for the comparison at the end, because the ring is shared by
    // the cases.
    env.app->runtime->log_ring.lock()->clear();
    // The capital letters and the path test the normalising: the record has to name the host as
    // h.example.
    json::Value answer = check("H.Example/path");
    // The interface's record, no member more or less typed.
    const auto fits = contract::check(answer, "SiteReport", commands::program_contract(), "answer");
    EXPECT_TRUE(fits) << fits.error();
    // Times vary: every measured one is at least 1 and is compared as 1.
    for (const char* probe : {"direct", "vpn"})
      if (answer[probe]["ms"].is_number()) {
        EXPECT_GE(answer[probe]["ms"].get<std::uint64_t>(), 1u);
        answer[probe]["ms"] = 1;
      }
    EXPECT_EQ(answer["host"], "h.example");
    EXPECT_EQ(answer["isIp"], false);
    EXPECT_EQ(answer["direct"], json::Value::parse(c.direct));
    EXPECT_EQ(answer["vpn"], json::Value::parse(c.vpn));
    // Exactly one of rule and ruleError is filled: an error comes with a null rule, a rule with a
    // null error.
    if (c.rule_error) {
      EXPECT_EQ(answer["ruleError"], c.rule_error);
      EXPECT_TRUE(answer["rule"].is_null());
    } else {
      EXPECT_TRUE(answer["ruleError"].is_null());
      EXPECT_TRUE(answer["rule"].is_object());
    }
    EXPECT_EQ(answer["verdict"], c.verdict);
    if (c.action)
      EXPECT_EQ(answer["action"], c.action);
    else
      EXPECT_TRUE(answer["action"].is_null());
    // Comparing the whole list also proves that one check writes one line and no more.
    EXPECT_EQ(app_log(), std::vector<std::string>{c.log});
    // Undoes connect() for the next case. Cases that expect not_connected do not disconnect
    // themselves and depend on this.
    env.app->runtime->connection_status.write()->status = ConnectionState::disconnected;
    access.reset();
  }
}

// Looks at what the command hands to the explanation: the location, the host, the addresses and
// the mode, next to the DNS part of the record that comes from the same lookup.
TEST_F(SiteCheck, TheExplanationIsAskedWithTheCheckedFacts) {
  locations({location("n1"), location("n2"), location("n3")});
  explain->answer =
      explanation(RouteTarget::proxy, std::nullopt, routecheck::RouteField::default_, std::nullopt, "proxy");
  struct Case {
    const char* name;
    std::vector<ip::SocketAddress> answer;
    bool connected;
    bool tun;
    std::vector<std::string> addresses; // what the explanation routes by
    bool ips_ignored;
    const char* node;
    const char* dns;
  };
  const std::vector<Case> cases = {
      {"a public answer, selected location",
       {at("93.184.216.34")},
       false,
       false,
       {"93.184.216.34"},
       false,
       "n3",
       R"({"ips":["93.184.216.34"],"error":null,"suspicion":null,"viaTunnel":false})"},
      {"a private answer is ignored too",
       {at("10.1.2.3")},
       false,
       false,
       {},
       true,
       "n3",
       R"({"ips":["10.1.2.3"],"error":null,"suspicion":"private","viaTunnel":false})"},
      {"a stub answer is ignored",
       {at("127.0.0.2")},
       false,
       false,
       {},
       true,
       "n3",
       R"({"ips":["127.0.0.2"],"error":null,"suspicion":"stub","viaTunnel":false})"},
      {"connected in TUN mode: the connected location",
       {at("93.184.216.34")},
       true,
       true,
       {"93.184.216.34"},
       false,
       "n2",
       R"({"ips":["93.184.216.34"],"error":null,"suspicion":null,"viaTunnel":true})"},
  };
  // These answers stand for public and private addresses: the direct probe goes
  // to the server whatever they are, never to them.
  world->probe.client.connect_to = {"h.example:443:127.0.0.1:" + std::to_string(site.port())};
  // The redirect above names both the address and the port to connect to, so the scripted answer
  // is pinned at the site's own port instead of the server's.
  world->probe.pin_port = 443;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Selected in every case, so that n2 in the connected case shows the connected location taking
    // precedence.
    env.app->settings.write()->selected = "n3";
    if (c.connected) connect(c.tun);
    resolver->answer("h.example", c.answer);
    // Has to come before the check: the count of one below is meant for this case alone.
    explain->asked.clear();
    const json::Value answer = check("h.example");
    EXPECT_EQ(answer["dns"], json::Value::parse(c.dns));
    EXPECT_EQ(answer["rule"]["ipsIgnored"], c.ips_ignored);
    // Stops the test when nothing was asked, because the next line takes the first request.
    ASSERT_EQ(explain->asked.size(), 1u);
    const measurements::ExplainRequest& asked = explain->asked[0];
    EXPECT_EQ(asked.node.id, c.node);
    EXPECT_EQ(asked.host, "h.example");
    EXPECT_EQ(asked.addresses, c.addresses);
    // While not connected the mode comes from the settings; the case's own tun value counts only
    // when it is connected.
    EXPECT_EQ(asked.tun, c.connected ? c.tun : env.app->settings.read()->mode == settings::ConnectionMode::tun);
    EXPECT_EQ(asked.running.has_value(), c.connected);
    EXPECT_EQ(asked.cores, env.app->cores_dir);
    env.app->runtime->connection_status.write()->status = ConnectionState::disconnected;
    access.reset();
  }
}

TEST_F(SiteCheck, InputNamingNoSiteIsRefusedBeforeAnythingIsAsked) {
  for (const char* input : {"ftp://example.com", "127.1", "localhost", "exa mple.com", ""}) {
    SCOPED_TRACE(input);
    const auto answer = env.call("check_site", {{"input", input}});
    ASSERT_FALSE(answer.has_value());
    // The error is itself JSON text and is compared as written; its message stays empty and the
    // code carries the meaning.
    EXPECT_EQ(answer.error(), R"({"code":"site_invalid","message":""})");
  }
  // Checked after all inputs, so none of them caused a lookup, a request, an explanation or a log
  // line.
  EXPECT_TRUE(resolver->questions().empty());
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(explain->asked.empty());
  EXPECT_TRUE(app_log().empty());
}

TEST_F(SiteCheck, AnAddressIsProbedAsItIs) {
  // One location is enough to have the rule explained; with none, ruleError would be no_nodes
  // instead of null.
  locations({location("n1")});
  explain->answer = explanation(RouteTarget::direct, 1, routecheck::RouteField::ip, "10.0.0.0/8", "direct");
  // The address's port 443 is the server's; its certificate does not name that
  // address.
  world->probe.client.connect_to = {"10.0.0.1:443:127.0.0.1:" + std::to_string(site.port())};
  // The scheme, the user data and the port are dropped from the host. The tls error below also
  // shows that the probe used port 443 rather than the given 80, as only 443 is redirected to the
  // server.
  const json::Value answer = check("http://u:p@10.0.0.1:80");
  EXPECT_EQ(answer["host"], "10.0.0.1");
  EXPECT_EQ(answer["isIp"], true);
  EXPECT_EQ(answer["direct"]["error"], "tls");
  EXPECT_TRUE(resolver->questions().empty());
  // Members in the interface's order.
  EXPECT_TRUE(last_text.starts_with(
      R"({"host":"10.0.0.1","isIp":true,"dns":{"ips":["10.0.0.1"],"error":null,"suspicion":null,"viaTunnel":false},)"
      R"("direct":{"outcome":)"))
      << last_text;
  // Only the start of the rule is matched here, to fix its place after vpn; its contents are left
  // to other tests.
  EXPECT_NE(last_text.find(R"(,"vpn":{"outcome":"not_connected","status":null,"ms":null,"error":null},"rule":{)"),
            std::string::npos)
      << last_text;
  EXPECT_TRUE(last_text.ends_with(R"(,"ruleError":null,"verdict":"direct_failed_not_connected","action":"proxy"})"))
      << last_text;
}

// Builds reports by hand and varies only the rule, so a difference in the line comes from the
// rule's text.
TEST(SiteLogLine, TheRulesText) {
  struct Case {
    const char* name;
    std::optional<RouteExplanation> rule;
    const char* text;
  };
  auto by_ip = explanation(RouteTarget::direct, 3, routecheck::RouteField::ip, "geoip:ru", "direct");
  by_ip.walk.by_resolved_ip = true;
  by_ip.walk.matched_ip = "192.0.2.1";
  // Copied after the flag is set, so it differs from by_ip only in lacking the address, which is
  // then written as a question mark.
  auto by_unknown_ip = by_ip;
  by_unknown_ip.walk.matched_ip.reset();
  // Where there is no entry, the text depends on the field: the default rule, an inbound rule and
  // a port rule each have their own words.
  const std::vector<Case> cases = {
      {"no explanation", std::nullopt, "правило не вычислено"},
      {"the default",
       explanation(RouteTarget::proxy, std::nullopt, routecheck::RouteField::default_, std::nullopt, "proxy"),
       "правило №- (правило по умолчанию) → proxy [Proxy]"},
      {"by a resolved address", by_ip, "правило №3 (geoip:ru (по IP 192.0.2.1)) → direct [Direct]"},
      {"by an address not kept", by_unknown_ip, "правило №3 (geoip:ru (по IP ?)) → direct [Direct]"},
      {"an inbound rule without entry",
       explanation(RouteTarget::direct_fragment, 0, routecheck::RouteField::inbound, std::nullopt, "fragment"),
       "правило №0 (все соединения входа) → fragment [DirectFragment]"},
      {"a port rule without entry",
       explanation(RouteTarget::block, 1, routecheck::RouteField::port, std::nullopt, "block"),
       "правило №1 (все соединения) → block [Block]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::SiteReport report;
    report.direct = net::failed_outcome(net::SiteProbeError::timeout);
    report.vpn.outcome = sitecheck::ProbeState::ok;
    report.vpn.status = 200;
    report.rule = c.rule;
    // The same verdict is used even for rules it does not suit, since the line prints what the
    // report holds and does not work it out again.
    report.verdict = {sitecheck::SiteVerdict::blocked_direct_rule_direct, sitecheck::SiteAction::proxy};
    EXPECT_EQ(commands::site_log_line(report), std::string("Проверка сайта: BlockedDirectRuleDirect; напрямую "
                                                           "timeout, через VPN HTTP 200; ") +
                                                   c.text);
  }
}

// Tests the order of preference: the connected location, then the selected one, each only if it is
// in the list, and then the one with the lowest ping.
TEST(SiteLocation, TheConnectedThenTheSelectedThenTheFastest) {
  const std::vector<Node> nodes = {location("a"), location("b"), location("c")};
  using Pings = std::map<std::string, std::optional<std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::optional<std::string> connected;
    std::optional<std::string> selected;
    // A key without a value is a failed measurement and an absent key a location not measured;
    // both rank behind a measured one. With a failed, b absent and c at 400, c is chosen.
    Pings pings;
    std::optional<std::string> expected;
  };
  // In the fastest case the selected z is not in the list, so the pings decide and 30 beats 60 and
  // 90. Equal pings fall back to the order of the list: b and c both have 40, and b comes first.
  const std::vector<Case> cases = {
      {"connected", nodes, "c", "b", {}, "c"},
      {"connected to one gone: the selected", nodes, "z", "b", {}, "b"},
      {"selected", nodes, std::nullopt, "b", {{"a", 5}}, "b"},
      {"no pings: the first", nodes, std::nullopt, std::nullopt, {}, "a"},
      {"the fastest", nodes, std::nullopt, "z", {{"a", 90}, {"b", 30}, {"c", 60}}, "b"},
      {"failed and unmeasured after measured",
       nodes,
       std::nullopt,
       std::nullopt,
       {{"a", std::nullopt}, {"c", 400}},
       "c"},
      {"the first of equals", nodes, std::nullopt, std::nullopt, {{"a", 50}, {"b", 40}, {"c", 40}}, "b"},
      {"none", {}, "a", "a", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = commands::explained_location(c.nodes, c.connected, c.selected, c.pings);
    // Compares ids only; an empty list of locations has to give no result, even when ids are
    // named.
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.expected);
  }
}

} // namespace
