/*
 * Checks the pinger from the choice of endpoints up to whole ping runs. Small builders make
 * locations and member outbounds, and scripted probers, ICMP fakes and engines stand behind the
 * function types that ping_direct and ping_through_engine take, so a test sets every answer and
 * then reads back what was asked. Results come back twice, as the returned map and through the
 * publish callback, and several tests compare both. The scripted objects hand out lambdas bound to
 * themselves, so they have to outlive the run that uses them.
 */
#include "desktop/engine/pinger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "desktop/net/net_sockets.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "fakes/recording_icmp.hpp"
#include "support/endless_sleep.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pinger::PingMap;
using Delay = std::optional<std::uint32_t>;

// Builds one balancer member in the shape the endpoint lookup reads: settings.vnext is an array
// holding a single object with address and port. The same shape serves for every protocol name
// passed in, trojan and wireguard included.
json::Value member(std::string_view protocol, std::string_view host, int port) {
  json::Value m = json::Value::object();
  m["protocol"] = protocol;
  m["settings"]["vnext"] = json::Value::array({{{"address", host}, {"port", port}}});
  return m;
}

// An empty member list leaves the balancer unset rather than set and empty. The outbound carries a
// protocol but no server, so a location without members can yield only its own address: "loc"
// gives loc.example:443. The name differs from the id so that the log checks further down can tell
// which of the two was printed.
Node location(std::string id, std::vector<json::Value> members = {}) {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = "vless";
  n.address = id + ".example";
  n.port = 443;
  json::Value outbound = json::Value::object();
  outbound["protocol"] = "vless";
  n.outbound = outbound;
  if (!members.empty()) {
    Balancer b;
    b.outbounds = std::move(members);
    n.balancer = std::move(b);
  }
  return n;
}

// Repeats are judged against the previous endpoint only, so a:1, a:1, b:2, a:1 becomes a:1, b:2,
// a:1. Ten distinct members m0:1000 to m9:1009 are cut after m7:1007. The location's own address
// is a fallback, used when the members yield nothing, and is not added beside them.
TEST(NodeEndpoints, MembersInOrderElseTheLocationsOwn) {
  struct Case {
    std::string_view name;
    std::vector<json::Value> members;
    std::vector<ip::Endpoint> expected;
  };
  std::vector<json::Value> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(member("vless", "m" + std::to_string(i), 1000 + i));
  std::vector<ip::Endpoint> first_eight;
  for (int i = 0; i < 8; ++i) first_eight.push_back({"m" + std::to_string(i), static_cast<std::uint16_t>(1000 + i)});
  json::Value no_server = json::Value::object();
  no_server["protocol"] = "freedom";
  const Case cases[] = {
      {"no members: its own address", {}, {{"loc.example", 443}}},
      {"members' endpoints", {member("vless", "a", 1), member("trojan", "b", 2)}, {{"a", 1}, {"b", 2}}},
      {"a repeat of the one before is dropped, a later one kept",
       {member("vless", "a", 1), member("vless", "a", 1), member("vless", "b", 2), member("vless", "a", 1)},
       {{"a", 1}, {"b", 2}, {"a", 1}}},
      {"same host, another port is no repeat",
       {member("vless", "a", 1), member("vless", "a", 2)},
       {{"a", 1}, {"a", 2}}},
      {"at most eight", ten, first_eight},
      {"members without a server are passed over", {no_server, member("vless", "a", 1)}, {{"a", 1}}},
      {"no member yields one: its own address", {no_server}, {{"loc.example", 443}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinger::node_endpoints(location("loc", c.members)), c.expected);
  }
}

TEST(NodeEndpoints, WireGuardByProtocolOutboundOrMember) {
  struct Case {
    std::string_view name;
    Node node;
    bool wireguard;
  };
  // Each node carries the word in one place only: here the outbound still says vless, while
  // by_outbound keeps vless as its own protocol. A check that looked at just one of the places
  // would fail one of the rows.
  Node by_protocol = location("a");
  by_protocol.protocol = "wireguard";
  Node by_outbound = location("b");
  json::Value wg = json::Value::object();
  wg["protocol"] = "wireguard";
  by_outbound.outbound = wg;
  Node named_only = location("c");  // the word in a value is not the protocol
  json::Value tagged = json::Value::object();
  tagged["protocol"] = "vless";
  tagged["tag"] = "wireguard";
  named_only.outbound = tagged;
  const Case cases[] = {
      {"its protocol", by_protocol, true},
      {"its outbound's protocol", by_outbound, true},
      {"a member's protocol", location("d", {member("vless", "a", 1), member("wireguard", "b", 2)}), true},
      {"the word elsewhere", named_only, false},
      {"none", location("e", {member("vless", "a", 1)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinger::is_wireguard(c.node), c.wireguard);
  }
}

// A probe that answers a delay per host ("fail" for none, "throw" ends abnormally) and records
// what it was given.
struct ScriptedProber {
  std::map<std::string, Delay> delays;
  std::vector<net::LatencyProbe> asked;

  // The lambda is itself a coroutine, so its captured pointer is read from the closure while a
  // probe runs; both the returned function and this object must still exist then. Nothing is
  // locked, so probes must not run on several threads at once.
  pinger::ProbeFn fn() {
    return [this](net::LatencyProbe probe) -> asio::awaitable<net::LatencyResult> {
      // Recorded before the throw, so a probe that ends abnormally is listed as asked too.
      asked.push_back(probe);
      if (probe.host == "throw") throw std::runtime_error("probe task failed");
      // A host missing from the script is inserted by operator[] with an empty delay and therefore
      // counts as one that did not answer.
      co_return net::LatencyResult{probe.key, delays[probe.host]};
    };
  }
};

TEST(PingDirect, EachLocationGetsItsBestEndpoint) {
  ScriptedProber prober;
  // The three outcomes to tell apart: the lowest of 120, 80 and no answer is 80; three failures
  // give an entry without a delay; and a delay of 0 is a real answer that must not be taken for a
  // failure.
  prober.delays = {{"a1", 120},          {"a2", 80}, {"a3", std::nullopt}, {"b1", std::nullopt}, {"b2", std::nullopt},
                   {"b3", std::nullopt}, {"c1", 0u}};
  std::vector<pinger::EndpointEntry> entries{
      {"three-members", {{"a1", 1}, {"a2", 2}, {"a3", 3}}},
      {"all-failing", {{"b1", 1}, {"b2", 2}, {"b3", 3}}},
      {"one", {{"c1", 1}}},
  };
  std::vector<std::pair<std::string, Delay>> published;
  const auto got = test_support::run_task(pinger::ping_direct(
      entries, 1500ms, true, dns::DnsServer{"192.0.2.53", "", 53, {}},
      [&](const std::string& id, Delay d) { published.emplace_back(id, d); }, prober.fn()));
  const PingMap expected{{"three-members", 80u}, {"all-failing", std::nullopt}, {"one", 0u}};
  EXPECT_EQ(got, expected);
  // Each location once, when its last endpoint is in.
  EXPECT_EQ(PingMap(published.begin(), published.end()), expected);
  // Building a map from the published pairs would hide a location reported twice, so the count is
  // checked separately. The map comparison also leaves the order of publishing open.
  EXPECT_EQ(published.size(), 3u);
  // One probe per endpoint: 3 + 3 + 1.
  ASSERT_EQ(prober.asked.size(), 7u);
  // The probes kept in asked share ownership of the semaphore, so these raw pointers stay valid
  // for the checks below.
  std::set<runtime::AsyncPermits*> permits;
  for (const auto& probe : prober.asked) {
    SCOPED_TRACE(probe.host);
    EXPECT_TRUE(probe.icmp);
    EXPECT_EQ(probe.timeout, 1500ms);
    ASSERT_TRUE(probe.dns);
    EXPECT_EQ(probe.dns->host, "192.0.2.53");
    permits.insert(probe.permits.get());
  }
  ASSERT_EQ(permits.size(), 1u);  // one semaphore for the whole batch
  // The scripted probes take no permits, so a full count shows that ping_direct itself holds none
  // once it has returned.
  EXPECT_EQ((*permits.begin())->available(), net::kLatencyProbePermits);
}

TEST(PingDirect, AProbeEndingAbnormallyStopsTheCollection) {
  ScriptedProber prober;
  // The location is left out of the result altogether, unlike one whose probes merely fail, which
  // stays in the map without a delay. The publish callback is empty here, so ping_direct has to
  // work without one.
  const auto got = test_support::run_task(pinger::ping_direct({{"broken", {{"throw", 1}}}}, 1000ms, false, std::nullopt, {}, prober.fn()));
  EXPECT_TRUE(got.empty());
}

TEST(PingDirect, RealTcpProbesOnLoopback) {
  runtime::Runtime rt(1, 2);
  auto listener = net::bind_local_listener("127.0.0.1", 0);
  const std::uint16_t open = *net::local_port(*listener);
  std::uint16_t closed = 0;
  {
    // Binding to port 0 lets the system pick a number; the listener then goes away with this
    // scope, which leaves a port that nothing listens on and a connect that is refused instead of
    // left hanging.
    auto gone = net::bind_local_listener("127.0.0.1", 0);
    closed = *net::local_port(*gone);
  }
  net::LatencyEnv env;
  env.rt = &rt;
  env.dns.destinations.loopback_only = true;
  // The connect's limit never runs out: the open port accepts and the closed one refuses at once.
  env.sleep = test_support::endless_sleep;
  const auto got = test_support::run_task(pinger::ping_direct({{"up", {{"127.0.0.1", open}}}, {"down", {{"127.0.0.1", closed}}}}, 3000ms,
                                           false, std::nullopt, {}, pinger::program_probe(env)));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got.at("up").has_value());
  // A loopback connect can take less than a millisecond, yet the delay reported for it must be at
  // least 1.
  EXPECT_GE(*got.at("up"), 1u);
  EXPECT_EQ(got.at("down"), std::nullopt);
}

// The recording fake for every target but one, whose echo job throws (a failed join).
struct OneThrowingIcmp final : platform::IcmpEcho {
  OneThrowingIcmp(std::shared_ptr<fakes::RecordingIcmp> inner, ip::Address throws)
      : inner(std::move(inner)), throws(std::move(throws)) {}
  std::shared_ptr<fakes::RecordingIcmp> inner;
  ip::Address throws;
  platform::EchoResult echo(const ip::Address& to, std::uint32_t wait_ms) const override {
    // Thrown before the inner fake is reached, so this target leaves no trace in the recorded
    // echoes. The expected set at the end of the next test depends on that.
    if (to == throws) throw std::runtime_error("echo thread failed");
    return inner->echo(to, wait_ms);
  }
};

TEST(PingDirect, AFailedEchoOrJoinTouchesNoOtherProbe) {
  // Declared before the runtime that is given it, so it is destroyed after the runtime.
  panic::Slot panics;
  panics.set([](const panic::Info&) {});  // the throwing echo's report
  runtime::Runtime rt(1, 4, panics);
  const auto addr = [](std::string_view text) { return *ip::parse_address(text); };
  struct Case {
    std::string_view name;
    bool join_fails;  // else the echo answers false
  };
  const Case cases[] = {{"a failed echo", false}, {"a failed join", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the echoes recorded in one do not count in the other.
    auto icmp = std::make_shared<fakes::RecordingIcmp>();
    icmp->answer(addr("127.0.0.1"), {true, 11});
    icmp->answer(addr("127.0.0.3"), {true, 33});
    icmp->answer(addr("::1"), {true, 44});
    // 127.0.0.2 fails; "both" has it beside an endpoint that answers.
    if (!c.join_fails) icmp->answer(addr("127.0.0.2"), {false, 0});
    net::LatencyEnv env;
    env.rt = &rt;
    // The cast gives both branches a common type: shared pointers to the two concrete fakes do not
    // convert to each other.
    env.icmp =
        c.join_fails
            ? std::shared_ptr<const platform::IcmpEcho>(std::make_shared<OneThrowingIcmp>(icmp, addr("127.0.0.2")))
            : icmp;
    env.dns.destinations.loopback_only = true;
    env.sleep = runtime::timer_sleep;
    std::vector<std::pair<std::string, Delay>> published;
    const auto got = test_support::run_task(pinger::ping_direct(
        {{"one", {{"127.0.0.1", 0}}},
         {"failing", {{"127.0.0.2", 0}}},
         {"three", {{"127.0.0.3", 0}}},
         {"both", {{"127.0.0.2", 0}, {"::1", 0}}},
         {"v6", {{"::1", 0}}}},
        1000ms, true, std::nullopt, [&](const std::string& id, Delay d) { published.emplace_back(id, d); },
        pinger::program_probe(env)));
    const PingMap expected{{"one", 11u}, {"failing", std::nullopt}, {"three", 33u}, {"both", 44u}, {"v6", 44u}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(PingMap(published.begin(), published.end()), expected);
    EXPECT_EQ(published.size(), expected.size());
    // Every other target was echoed, each once.
    std::multiset<std::string> echoed;
    for (const auto& e : icmp->echoes()) echoed.insert(ip::to_string(e.to));
    std::multiset<std::string> wanted{"127.0.0.1", "127.0.0.3", "::1", "::1"};
    if (!c.join_fails) wanted.insert({"127.0.0.2", "127.0.0.2"});
    EXPECT_EQ(echoed, wanted);
  }
}

TEST(MergePingMaps, FromReplacesAndAdds) {
  struct Case {
    std::string_view name;
    PingMap into, from, expected;
  };
  const Case cases[] = {
      {"disjoint", {{"a", 1u}}, {{"b", 2u}}, {{"a", 1u}, {"b", 2u}}},
      {"same id: from wins", {{"a", 1u}}, {{"a", 5u}}, {{"a", 5u}}},
      {"a failure replaces a delay", {{"a", 1u}}, {{"a", std::nullopt}}, {{"a", std::nullopt}}},
      {"empty from", {{"a", 1u}}, {}, {{"a", 1u}}},
  };
  // Taken by value: the table is const, while the merge writes to one map and is handed the other
  // to move from.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    pinger::merge_ping_maps(c.into, std::move(c.from));
    EXPECT_EQ(c.into, c.expected);
  }
}

// The engine as a test scripts it: slices holding a refused id fail with the scripted kind; the
// others report a delay per test node. Every slice run is recorded by its ids.
struct ScriptedEngine {
  std::set<std::string> refused;
  measurements::ProbeFailureKind kind = measurements::ProbeFailureKind::engine_error;
  int fail_first_runs = 0;  // the first runs fail whatever they hold, with `kind`
  std::size_t whole = 0;    // refusals of a slice this long fail as engine errors
  std::vector<std::vector<std::string>> runs;

  // A run is recorded before its outcome is decided, so runs counts failed slices as well, and the
  // first call already sees a size of 1 when it is compared with fail_first_runs. A failing slice
  // adds no delays at all, not even for the locations in it that are accepted.
  pinger::EngineBatchFn fn() {
    return [this](std::vector<Node> slice,
                  engine::PingAccumulator& into) -> asio::awaitable<std::expected<void, measurements::ProbeFailure>> {
      std::vector<std::string> ids;
      for (const Node& n : slice) ids.push_back(n.id);
      runs.push_back(ids);
      if (static_cast<int>(runs.size()) <= fail_first_runs)
        co_return std::unexpected(measurements::ProbeFailure{kind, "xray exited"});
      if (std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return refused.contains(id); })) {
        // Lets a case fail the whole list with an engine error, which leads on to halving, while
        // smaller slices fail with the kind under test. At the default of 0 this has no effect,
        // since a slice holding a refused id is never empty.
        const auto as = ids.size() == whole ? measurements::ProbeFailureKind::engine_error : kind;
        co_return std::unexpected(measurements::ProbeFailure{as, "xray exited"});
      }
      // The delay depends on the id's length: "n3" reports 12.
      for (const auto& id : ids) into.add(id, static_cast<std::uint32_t>(10 + id.size()));
      co_return std::expected<void, measurements::ProbeFailure>{};
    };
  }
};

std::vector<Node> locations(int count) {
  std::vector<Node> out;
  for (int i = 0; i < count; ++i) out.push_back(location("n" + std::to_string(i)));
  return out;
}

TEST(PingThroughEngine, HalvesAroundARefusedLocation) {
  ScriptedEngine engine;
  engine.refused = {"n6"};
  std::vector<std::string> log;
  std::vector<std::string> published;
  const auto got = test_support::run_task(pinger::ping_through_engine(
      locations(10), [&](const std::string& id, Delay) { published.push_back(id); }, engine.fn(),
      [&](std::string line) { log.push_back(std::move(line)); }));
  // The streamed error is evaluated only if the assertion fails, so it is not read from a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 10u);
  for (const auto& [id, delay] : *got) {
    SCOPED_TRACE(id);
    // n6 keeps an entry without a delay; the other nine must have one, although they shared
    // failing slices with it.
    EXPECT_EQ(delay.has_value(), id != "n6");
  }
  EXPECT_EQ(published.size(), 10u);
  // The refused one ran alone twice, last of all its runs.
  const std::vector<std::string> alone{"n6"};
  EXPECT_EQ(std::count(engine.runs.begin(), engine.runs.end(), alone), 2);
  EXPECT_EQ(engine.runs.front().size(), 10u);  // the whole list, then once more
  EXPECT_EQ(engine.runs[1].size(), 10u);
  EXPECT_EQ(engine.runs[2], (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));  // first half first
  EXPECT_EQ(log, std::vector<std::string>{"Пинг через прокси: ядро не принимает локации, они пропущены: name-n6"});
}

TEST(PingThroughEngine, OutcomesOfTheWholeListAndOfSlices) {
  using Kind = measurements::ProbeFailureKind;
  struct Case {
    std::string_view name;
    int count;
    std::set<std::string> refused;
    Kind kind;
    int fail_first_runs;
    std::optional<std::string> error;
    std::size_t runs;
    std::vector<std::string> skipped_log;
  };
  // Run counts, for a whole list of 4 with n3 refused: the list runs twice, as engine errors, then
  // n0 and n1 pass, then n2 and n3 fail. If that slice failed to start, both are dropped after 4
  // runs. If it timed out, n2 and n3 each run alone once, giving 6, and only n3 is skipped. A
  // start failure or timeout of the whole list ends the ping with an error after a single run.
  const Case cases[] = {
      {"an empty list runs nothing", 0, {}, Kind::engine_error, 0, std::nullopt, 0, {}},
      {"the whole list fails to start", 4, {}, Kind::start_failed, 1, "xray exited", 1, {}},
      {"the whole list times out", 4, {}, Kind::timed_out, 1, "xray: timeout", 1, {}},
      {"an engine error of the whole list is run again", 4, {}, Kind::engine_error, 1, std::nullopt, 2, {}},
      {"a slice that fails to start is skipped",
       4,
       {"n3"},
       Kind::start_failed,
       0,
       std::nullopt,
       4,
       {"Пинг через прокси: ядро не принимает локации, они пропущены: name-n2, name-n3"}},
      {"a slice that times out is split",
       4,
       {"n3"},
       Kind::timed_out,
       0,
       std::nullopt,
       6,
       {"Пинг через прокси: ядро не принимает локации, они пропущены: name-n3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.refused = c.refused;
    engine.kind = c.kind;
    engine.fail_first_runs = c.fail_first_runs;
    // The slice length at which a refusal counts as an engine error is the full list, so c.kind
    // takes effect from the first half on.
    engine.whole = static_cast<std::size_t>(c.count);
    std::vector<std::string> log;
    const auto got = test_support::run_task(pinger::ping_through_engine(locations(c.count), {}, engine.fn(),
                                                     [&](std::string line) { log.push_back(std::move(line)); }));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), static_cast<std::size_t>(c.count));
    }
    EXPECT_EQ(engine.runs.size(), c.runs);
    EXPECT_EQ(log, c.skipped_log);
  }
}

TEST(PingThroughEngine, EveryLocationRefusedStopsAfterTheRunLimit) {
  ScriptedEngine engine;
  // Halving 40 refused locations down to single ones would mean 2 * 40 - 1 = 79 slices even
  // without second runs, so the limit has to cut the search short. The locations not reached by
  // then must still be reported, without a delay and in the skipped list.
  std::vector<Node> nodes = locations(40);
  std::vector<std::string> names;
  for (const Node& n : nodes) {
    engine.refused.insert(n.id);
    names.push_back(n.name);
  }
  std::vector<std::string> log;
  const auto got = test_support::run_task(
      pinger::ping_through_engine(nodes, {}, engine.fn(), [&](std::string line) { log.push_back(std::move(line)); }));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 40u);
  for (const auto& [id, delay] : *got) EXPECT_EQ(delay, std::nullopt) << id;
  EXPECT_LE(engine.runs.size(), 33u);
  EXPECT_GE(engine.runs.size(), 32u);
  ASSERT_EQ(log.size(), 1u);
  const std::string prefix = "Пинг через прокси: ядро не принимает локации, они пропущены: ";
  ASSERT_TRUE(log[0].starts_with(prefix));
  std::vector<std::string> listed;
  std::string rest = log[0].substr(prefix.size());
  // Splits the list at ", ". For "name-n0, name-n1" the first separator is at 7, which yields the
  // first name and moves on to 9; with no further separator the remainder is the last name.
  for (std::size_t at = 0;;) {
    const auto comma = rest.find(", ", at);
    listed.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  // Sorting both sides leaves the order of the skipped names open while still catching one that is
  // missing or listed twice.
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
}

}  // namespace
