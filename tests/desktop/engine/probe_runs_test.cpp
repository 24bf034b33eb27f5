// Ping and download runs through the temporary engine: the engines' stand-in as xray.exe, a ping
// server and the probe file's host on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engines/xray/tester.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/measurements/test_nodes.hpp"
#include "desktop/net/http.hpp"
#include "platform/base/clock.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/nodes.hpp"
#include "tests/support/real_limit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/used_port.hpp"

namespace {

using namespace std::chrono_literals;

Node location(const std::string& id, const std::string& address) {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = "vless";
  n.security = "tls";
  n.address = address;
  n.port = 443;
  n.outbound = test_support::vless_outbound(address);
  return n;
}

// A location that balances over one member per address.
Node balanced(const std::string& id, const std::vector<std::string>& members) {
  // `members` must not be empty, since front() on an empty vector is undefined. The location keeps
  // its first member's address and outbound even after the balancer is set.
  Node n = location(id, members.front());
  Balancer b;
  for (std::size_t i = 0; i < members.size(); ++i) {
    json::Value m = test_support::vless_outbound(members[i]);
    // Tags follow the position, not the address, so a member listed twice still gets two tags:
    // {"m1.example", "m0.example", "m1.example"} becomes m0, m1, m2.
    m["tag"] = "m" + std::to_string(i);
    b.outbounds.push_back(std::move(m));
  }
  n.balancer = std::move(b);
  return n;
}

// Answers 204 to every request, counting those in flight, so a limit on parallel requests shows.
// Each answer waits until `hold` requests are in (one past the limit: a breach), or until
// `together` are in, or every request still to come of `expected` in all, and then a short grace
// for one more to show. Those waits are real time, bounded well below the probes' own time-out.
class PingServer {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/generate_204"; }
  // Read without the mutex because the two counters are atomic; the list of methods is not, so
  // methods() copies it under the lock.
  std::size_t most_at_once() const { return most_; }
  std::size_t connections() const { return connections_; }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
  }
  // With these defaults a request is answered at once: one in flight already meets `hold`, so
  // neither wait begins. A test that wants requests held sets all three before its run starts, as
  // serve() reads them from then on.
  std::size_t hold = 1;
  std::size_t together = 0;
  std::size_t expected = 0;

 private:
  // Serves one connection until the peer closes it. Connections are counted once here and methods
  // once per request, which lets a test tell two requests on one connection from two connections.
  void serve(int fd) {
    ++connections_;
    for (;;) {
      std::string head;
      char c = 0;
      // Reads byte by byte up to the blank line, so no byte of a following request on the same
      // connection is swallowed. A request body is not read, which suits GET and HEAD.
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) return;
        head += c;
      }
      {
        std::unique_lock lock(mutex_);
        methods_.push_back(head.substr(0, head.find(' ')));
        ++in_flight_;
        // The separate load and store cannot lose a maximum, because every writer holds the mutex;
        // the atomic only serves the reader outside it.
        most_ = std::max(most_.load(), in_flight_);
        // A new arrival may complete the group the other connections wait for, so all of them must
        // look at their condition again.
        wake_.notify_all();
        const auto breach = [&] { return in_flight_ >= hold; };
        // `expected - answered_` counts the requests not yet answered, those in flight included.
        // With 30 expected and groups of 12, after 24 answers min(12, 6) is 6, so the last six go
        // on without waiting for a twelfth that cannot come.
        const auto all_in = [&] {
          return breach() || (together > 0 && in_flight_ >= std::min(together, expected - answered_));
        };
        // Waiting releases the mutex, so other connections can still count themselves in. The
        // grace of 300 ms is skipped after a breach, which is already recorded, and after the 15 s
        // ran out. Both waits together stay below the 20 s time-out that the parallel test sets.
        if (wake_.wait_for(lock, 15s, all_in) && !breach()) wake_.wait_for(lock, 300ms, breach);
        // Counted out before the answer is written. The other way round, a client could have its
        // answer and start the next probe while this one still counted, and a thirteenth would
        // show though the limit was kept.
        --in_flight_;
        ++answered_;
      }
      // There is no body, so the same bytes answer HEAD and GET, and the connection stays usable
      // for a second request.
      const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      if (!test_support::write_all(fd, answer.data(), answer.size())) return;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> methods_;
  std::size_t in_flight_ = 0;
  std::size_t answered_ = 0;
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> connections_{0};
  // Declared last, so that everything serve() touches is built before a connection can arrive and
  // is destroyed only after the listener.
  test_support::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// What the runs of one test share. The pid list outlives each run, so a test can check afterwards
// that no temporary engine is left in it.
struct Runs {
  Runs() { cores.install("xray"); }

  // Each call builds a new value, but all of them share the same kill job and pid list. A test may
  // alter its copy, such as the reservation or the pins, without touching another.
  engine::ProbeRunWorld world() {
    return {{kill_job, pids, engine::system_wait_env(), test_support::reserve_quiet_ports},
            cores.path(),
            dns::DnsServer{"127.0.0.1", "", 53, dns::DnsKind::udp},
            {}};
  }

  // Drives a coroutine to its end on the calling thread. The result goes through an optional, so T
  // needs no default constructor; the locals captured by reference stay alive because io.run()
  // returns first.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    // A context that ran out of work stays stopped. Without the restart a second run on the same
    // object would return at once and leave `out` empty.
    io.restart();
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
    io.run();
    return std::move(*out);
  }

  test_support::FakeCores cores;
  std::shared_ptr<engine::KillJob> kill_job = std::make_shared<engine::KillJob>();
  std::shared_ptr<engine::TempEnginePids> pids = std::make_shared<engine::TempEnginePids>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  // Takes the clock, so it must be declared after it.
  std::shared_ptr<net::ClockOffsets> offsets = std::make_shared<net::ClockOffsets>(clock);
  // Declared before the pool, so the pool is joined first: a pool thread may still be releasing its
  // hold on the context's strand after the context's run has returned.
  boost::asio::io_context io;
  // Sixteen threads are more than the twelve probes allowed at once, so the pool's size is not
  // what keeps a thirteenth from showing.
  boost::asio::thread_pool pool{16};
};

}  // namespace

TEST(PingAccumulator, KeepsTheSmallestDelayAndPublishesOnceTheLastProbeIsIn) {
  using Delay = std::optional<std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<Delay> probes;
    Delay delay;
  };
  const Case cases[] = {
      {"the smallest of three", {80u, 30u, 50u}, 30u},
      {"failures do not hide a delay", {std::nullopt, 40u, std::nullopt}, 40u},
      {"a delay after failures", {std::nullopt, std::nullopt, 70u}, 70u},
      {"none only when all fail", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node a = location("a", "a.example");
    std::vector<std::pair<std::string, Delay>> published;
    // Listing the node three times under one id makes the accumulator expect three results for
    // "a". For 80, 30, 50 it publishes once, after the third, with 30.
    engine::PingAccumulator acc({a, a, a}, [&](const std::string& id, Delay d) { published.emplace_back(id, d); });
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      // Checked before each add, the last one included, so publishing after the first or second
      // probe would fail here.
      EXPECT_EQ(published.size(), 0u);
      acc.add("a", c.probes[i]);
    }
    EXPECT_EQ(published, (std::vector<std::pair<std::string, Delay>>{{"a", c.delay}}));
    EXPECT_EQ(acc.results().at("a"), c.delay);
    EXPECT_EQ(acc.pending(), 0u);
  }
}

TEST(PingViaTester, NeverMoreThanTwelveAtOnceAndEveryLocationGetsADelay) {
  Runs runs;
  PingServer server;
  server.hold = 13;  // a thirteenth request in flight would be seen
  server.together = 12;
  server.expected = 30;
  std::vector<Node> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back(location("n" + std::to_string(i), "s" + std::to_string(i) + ".example"));
  settings::PingSettings ping;
  ping.kind = settings::PingType::proxy_get;
  ping.url = server.url();
  ping.timeoutMs = 20'000;  // the longest a probe may take: the server holds its answers a while
  // No callback is given here; the test reads the delays from the accumulator after the run.
  engine::PingAccumulator acc(nodes, {});
  auto outcome = runs.run(engine::ping_via_tester(runs.world(), nodes, ping,
                                                  net::program_probe_env(runs.offsets, runs.pool.get_executor()), acc));
  ASSERT_TRUE(outcome) << outcome.error().text;
  // Equality checks both sides: 13 would break the limit, and fewer than 12 would mean the probes
  // were not run as parallel as allowed.
  EXPECT_EQ(server.most_at_once(), 12u);
  ASSERT_EQ(acc.results().size(), 30u);
  for (const auto& [id, delay] : acc.results()) EXPECT_TRUE(delay) << id;
  EXPECT_TRUE(engine::temp_engine_pids(runs.pids).empty());
}

TEST(PingViaTester, MethodAndConnectionsFollowTheSettings) {
  struct Case {
    const char* name;
    settings::PingType kind;
    settings::PingMode mode;
    std::vector<std::string> methods;
    std::size_t connections;
  };
  const Case cases[] = {
      {"proxy_head sends HEAD", settings::PingType::proxy_head, settings::PingMode::default_, {"HEAD"}, 1},
      {"proxy_get sends GET", settings::PingType::proxy_get, settings::PingMode::default_, {"GET"}, 1},
      {"double opens two connections", settings::PingType::proxy_get, settings::PingMode::double_, {"GET", "GET"}, 2},
      {"keepalive reuses its connection",
       settings::PingType::proxy_head,
       settings::PingMode::keepalive,
       {"HEAD", "HEAD"},
       1},
  };
  // Each case gets its own server, so its counts start at zero. The kind picks the method; the
  // mode decides how many requests are sent and over how many connections.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    PingServer server;
    const std::vector<Node> nodes{location("a", "a.example")};
    settings::PingSettings ping;
    ping.kind = c.kind;
    ping.proxyMode = c.mode;
    ping.url = server.url();
    engine::PingAccumulator acc(nodes, {});
    auto outcome = runs.run(engine::ping_via_tester(
        runs.world(), nodes, ping, net::program_probe_env(runs.offsets, runs.pool.get_executor()), acc));
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(server.methods(), c.methods);
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_TRUE(acc.results().at("a"));
  }
}

TEST(PingViaTester, AnExpandedLocationIsPublishedOnceWithItsBestMember) {
  struct Case {
    const char* name;
    std::vector<std::string> members;  // the stand-in refuses m1.example
    bool delay;
  };
  const Case cases[] = {
      {"two of three members refused", {"m1.example", "m0.example", "m1.example"}, true},
      {"every member refused", {"m1.example", "m1.example", "m1.example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    PingServer server;
    // The refusal goes by server address, so it hits both members that carry m1.example while
    // m0.example and plain.example get through.
    runs.cores.knobs("xray", {{"refuse_connect_server", "m1.example"}});
    const std::vector<Node> locations{balanced("b", c.members), location("plain", "plain.example")};
    const auto nodes = measurements::collect_nodes(measurements::expand_test_nodes(locations));
    // Three members of "b" plus the plain location.
    ASSERT_EQ(nodes.size(), 4u);
    settings::PingSettings ping;
    ping.kind = settings::PingType::proxy_get;
    ping.url = server.url();
    std::vector<std::string> published;
    engine::PingAccumulator acc(nodes, [&](const std::string& id, auto) { published.push_back(id); });
    auto outcome = runs.run(engine::ping_via_tester(
        runs.world(), nodes, ping, net::program_probe_env(runs.offsets, runs.pool.get_executor()), acc));
    ASSERT_TRUE(outcome) << outcome.error().text;
    // The order of publishing depends on which location finishes first, so only the set of ids and
    // their number are compared.
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"b", "plain"}));
    // With every member refused, "b" is still published, but without a delay, and the run as a
    // whole still counts as a success.
    EXPECT_EQ(acc.results().at("b").has_value(), c.delay);
    EXPECT_TRUE(acc.results().at("plain"));
    EXPECT_TRUE(engine::temp_engine_pids(runs.pids).empty());
  }
}

TEST(ProbeLocations, DownloadsStartTogetherAndAnyMemberMakesItsLocationOk) {
  Runs runs;
  test_support::TempDir dir;
  test_support::HttpsServer server{dir.path(), {"cdnjs.cloudflare.com"}};
  // Every download that gets through waits at the server until all three are in.
  std::mutex mutex;
  std::condition_variable all_in;
  // Three is the number of downloads that get through: m0.example of "b", then "d" and "e". The
  // refused members never reach the server.
  std::size_t arrived = 0;
  bool together = true;
  server.route_for_host("cdnjs.cloudflare.com", "/ajax/libs/jquery/3.7.1/jquery.min.js",
                        test_support::Route(std::string(49'152, 'x')).before_answer([&] {
                          // The wait gives up the mutex, so the other downloads can enter. Were
                          // they run one after another, the first would wait out the limit alone
                          // and clear `together`.
                          std::unique_lock lock(mutex);
                          ++arrived;
                          all_in.notify_all();
                          if (!all_in.wait_for(lock, test_support::kRealLimit, [&] { return arrived >= 3; }))
                            together = false;
                        }));
  nlohmann::json targets = nlohmann::json::object();
  for (const auto& [from, to] : server.socks_targets()) targets[from] = to;
  runs.cores.knobs("xray", {{"targets", targets}, {"refuse_connect_server", "m1.example"}});
  // "b" has three members, two of them refused; "c" has only refused ones.
  const std::vector<Node> locations{balanced("b", {"m1.example", "m0.example", "m1.example"}),
                                    balanced("c", {"m1.example"}), location("d", "d.example"),
                                    location("e", "e.example")};
  const auto nodes = measurements::collect_nodes(measurements::expand_test_nodes(locations));
  // The server's own CA file lets its certificate pass for the public host name, and any sleep
  // asked for is cut to 1 ms.
  net::ExitProbeEnv downloads{.blocking = runs.pool.get_executor(),
                              .http = {.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()},
                              .offsets = runs.offsets,
                              .clock = runs.clock,
                              .sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); },
                              .launcher = std::make_shared<platform::Launcher>(),
                              .machine = {.drive_root = dir.path() / "drive"}};
  auto results = runs.run(engine::probe_locations(runs.world(), nodes, 10s, downloads));
  ASSERT_TRUE(results) << results.error().text;
  // Six nodes give four results, keyed by location: one good member is enough for "b", while "c"
  // is listed as false rather than left out.
  EXPECT_EQ(*results, (measurements::ProbeResults{{"b", true}, {"c", false}, {"d", true}, {"e", true}}));
  EXPECT_TRUE(together);
  EXPECT_TRUE(engine::temp_engine_pids(runs.pids).empty());
}

TEST(ProbeLocations, TheEngineGetsTheTestDocumentOfTheReservedPortsAndFreshCredentials) {
  Runs runs;
  test_support::TempDir dir;
  const auto record = runs.cores / "record.json";
  runs.cores.knobs("xray", {{"record", record.string()}});
  const std::vector<Node> nodes{location("a", "a.example"), location("b", "b.example")};
  std::vector<std::uint16_t> reserved;
  auto world = runs.world();
  // Wraps the reservation to note the ports handed out, as the expected document can only be
  // rebuilt with the same ones.
  world.engine.reserve = [&](std::size_t n) {
    auto ports = test_support::reserve_quiet_ports(n);
    if (ports) reserved = *ports;
    return ports;
  };
  world.pins = {{"a.example:443", "pin"}};
  net::ExitProbeEnv downloads{.blocking = runs.pool.get_executor(),
                              .http = {},
                              .offsets = runs.offsets,
                              .clock = runs.clock,
                              .sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); },
                              .launcher = std::make_shared<platform::Launcher>(),
                              .machine = {.drive_root = dir.path() / "drive"}};
  std::set<std::string> users;
  for (int run = 0; run < 2; ++run) {
    // A failed download is a false result, not an error of the run, so the run itself must still
    // succeed.
    SCOPED_TRACE(run);
    // Nothing serves the probe file: the downloads fail, the document is what counts here.
    ASSERT_TRUE(runs.run(engine::probe_locations(world, nodes, 1s, downloads)));
    std::ifstream in(record);
    const auto recorded = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::string text = recorded["config"].get<std::string>();
    const auto config = nlohmann::json::parse(text);
    // The credentials are new to the test, so they are read back from the first entrance; the full
    // comparison below then covers the rest of the document.
    const auto account = config["inbounds"][0]["settings"]["accounts"][0];
    const std::string user = account["user"].get<std::string>(), pass = account["pass"].get<std::string>();
    EXPECT_TRUE(std::regex_match(user, std::regex("[0-9a-f]{16}"))) << user;
    EXPECT_TRUE(std::regex_match(pass, std::regex("[0-9a-f]{32}"))) << pass;
    users.insert(user);
    ASSERT_EQ(reserved.size(), 2u);
    // Ports pair with nodes by position. The pairs hold pointers into `nodes`, which must stay
    // unchanged while they are in use.
    const std::vector<tester::TestServer> pairs{{&nodes[0], reserved[0]}, {&nodes[1], reserved[1]}};
    // Compares the exact text, so key order and spacing count as well as values.
    EXPECT_EQ(text, json::write_compact(tester::build_test_config(pairs, world.direct_dns,
                                                                  options::LocalAuth{user, pass}, world.pins)));
  }
  // Both runs used the same `world`, so two different users show that the credentials are made per
  // run and not kept in it.
  EXPECT_EQ(users.size(), 2u);  // new for every run
}
