// The temporary engine of probe runs, started for real as the engines' stand-in in a temporary
// cores folder. The ten-second readiness limit runs on a test clock.
#include "desktop/engine/probe_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/json/reader.hpp"
#include "desktop/engine/engine_helpers.hpp"
#include "desktop/net/net_sockets.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/sys_error.hpp"
#include "support/bounded_read.hpp"
#include "support/engine_time.hpp"
#include "support/env_var.hpp"
#include "support/fake_engine.hpp"
#include "support/loopback_server.hpp"
#include "support/socket_io.hpp"
#include "support/start_fakes.hpp"
#include "support/used_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::TempXray;
using measurements::ProbeFailure;
using measurements::ProbeFailureKind;

// A document whose SOCKS entrances sit on `ports`.
json::Value entrances(const std::vector<std::uint16_t>& ports) {
  json::Value inbounds = json::Value::array();
  for (std::size_t i = 0; i < ports.size(); ++i)
    inbounds.push_back({{"tag", "in" + std::to_string(i)}, {"port", ports[i]}, {"protocol", "socks"},
                        {"listen", "127.0.0.1"}});
  return json::Value{{"inbounds", std::move(inbounds)}};
}

bool process_alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// One run on its own context. Each pause waits (in real time) until the engine the run waits for
// has settled, listening on every port or ended, or known to stay shut, and only then moves the
// test clock by what was asked: the stand-in may start as slowly as a busy machine makes it, and
// the ten seconds still count engine time only.
struct TempRun {
  test_support::FakeCores cores;
  test_support::EngineTime time;
  std::shared_ptr<platform::ManualClock> clock = time.clock();
  int pauses = 0;
  // Whether a start of the run (0 the first) is known, by what the test can see, to stay shut.
  std::function<bool(std::size_t start)> stays_shut = [](std::size_t) { return false; };
  // Asked before each move of the clock; a test steers the world there.
  std::function<void()> before_pause = [] {};
  engine::ListenerTable tables = engine::system_listener_table;
  engine::TempEngineEnv env{std::make_shared<engine::KillJob>(), std::make_shared<engine::TempEnginePids>(), nullptr,
                            test_support::reserve_quiet_ports};
  // The ports of the start under way and the engines in the order they started.
  std::vector<std::uint16_t> ports;
  std::vector<std::uint32_t> starts;

  std::expected<TempXray, ProbeFailure> go(json::Value config, std::vector<std::uint16_t> entrances) {
    ports = entrances;
    script();
    return drive(engine::run_temp_xray(env, std::move(config), cores.path(), std::move(entrances)));
  }
  void script() {
    env.reserve = [this, reserve = env.reserve](std::size_t count) {
      auto got = reserve(count);
      if (got) ports = *got;
      return got;
    };
    time.gate("the engine to listen on its ports or end", [this] { return settled(); });
    env.wait = test_support::scripted_wait(
        clock,
        [this, sleep = time.sleep()](std::chrono::milliseconds delay) -> asio::awaitable<void> {
          ++pauses;
          before_pause();
          co_await sleep(delay);
        },
        [this](std::uint32_t pid, bool v6) { return tables(pid, v6); });
  }
  // The starts the stand-in has counted (its "first_starts" knob counts them in a file).
  int starts_counted() const {
    std::ifstream in(cores / "xray.starts");
    int n = 0;
    in >> n;
    return n;
  }
  // Whether the engine under way has settled.
  bool settled() {
    const auto now = listed();
    if (now.empty()) return true;
    const std::uint32_t pid = now.back();
    if (std::ranges::find(starts, pid) == starts.end()) starts.push_back(pid);
    const auto start = static_cast<std::size_t>(std::ranges::find(starts, pid) - starts.begin());
    return stays_shut(start) || test_support::process_ended(pid) || test_support::ports_settled(pid, ports);
  }
  template <class T>
  T drive(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
  }
  std::int64_t elapsed() const { return clock->monotonic_ms(); }
  std::vector<std::uint32_t> listed() const { return engine::temp_engine_pids(env.pids); }
};

std::vector<std::uint16_t> two_ports() {
  auto ports = test_support::reserve_quiet_ports(2);
  EXPECT_TRUE(ports);
  return ports ? *ports : std::vector<std::uint16_t>{};
}

}  // namespace

TEST(ProbeRunner, StartsXrayWithItsDocumentOnStandardInputAndACleanEnvironment) {
  TempRun run;
  run.cores.install("xray");
  run.cores.knobs("xray", {{"record", (run.cores / "record.json").string()}});
  test_support::EnvVar xray_var("XRAY_A", "1"), v2ray_var("V2RAY_X", "1");
  const auto ports = two_ports();
  const json::Value config = entrances(ports);
  auto engine = run.go(config, ports);
  ASSERT_TRUE(engine) << engine.error().text;
  engine->stop();
  std::ifstream in(run.cores / "record.json");
  const auto record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(record["args"], nlohmann::json({"run", "-c", "stdin:"}));
  EXPECT_EQ(record["cwd"].get<std::string>(), std::filesystem::canonical(run.cores.path()).string());
  const auto names = record["env"].get<std::set<std::string>>();
  EXPECT_TRUE(names.contains("XRAY_LOCATION_ASSET"));
  EXPECT_FALSE(names.contains("XRAY_A"));
  EXPECT_FALSE(names.contains("V2RAY_X"));
  EXPECT_EQ(record["config"].get<std::string>(), engine::config_text(config));
}

TEST(ProbeRunner, FailuresCarryTheirKindAndTextAndLeaveNoEngine) {
  struct Case {
    const char* name;
    bool installed;
    nlohmann::json knobs;
    ProbeFailureKind kind;
    std::string text;
    bool reaches_deadline;
  };
  const Case cases[] = {
      {"exits with 23 at once", true, {{"exit_after_ms", 0}, {"exit_code", 23}}, ProbeFailureKind::engine_error,
       "xray: exit code: 23", false},
      {"crashes", true, {{"crash_after_ms", 0}}, ProbeFailureKind::engine_error, "xray: exit code: 0xc0000005", false},
      {"never opens its ports", true, {{"never_open", true}}, ProbeFailureKind::timed_out, "xray: timeout", true},
      {"no xray.exe in the folder", false, nlohmann::json::object(), ProbeFailureKind::start_failed,
       "xray: " + platform::errno_text(ENOENT), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRun run;
    if (c.installed) run.cores.install("xray");
    run.cores.knobs("xray", c.knobs);
    // Its knob keeps it shut from its first moment.
    run.stays_shut = [&](std::size_t) { return c.reaches_deadline; };
    std::optional<std::uint32_t> pid;
    run.before_pause = [&] {
      if (!run.listed().empty()) pid = run.listed().front();
    };
    const auto ports = two_ports();
    auto result = run.go(entrances(ports), ports);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(measurements::probe_error_text(result.error()), c.text);
    if (c.reaches_deadline)
      EXPECT_EQ(run.elapsed(), 10'000);
    else
      EXPECT_LT(run.elapsed(), 10'000);
    EXPECT_TRUE(run.listed().empty());
    if (pid) EXPECT_FALSE(process_alive(*pid));
    if (c.reaches_deadline) EXPECT_TRUE(pid);
  }
}

TEST(ProbeRunner, APortAnotherProgramHoldsEndsTheRun) {
  TempRun run;
  run.cores.install("xray");
  run.cores.knobs("xray", {{"open_delay_ms", 2000}});
  // The test itself listens on the readiness port the reservation hands out.
  auto held = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const std::uint16_t port = *net::local_port(*held);
  const auto other = two_ports();
  run.env.reserve = [port](std::size_t) -> std::expected<std::vector<std::uint16_t>, std::string> {
    return std::vector<std::uint16_t>{port};
  };
  auto result = run.go(entrances({other[0], port}), {other[0], port});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProbeFailureKind::engine_error);
  EXPECT_EQ(result.error().text, "port " + std::to_string(port) + " is held by another program");
  EXPECT_TRUE(run.listed().empty());
}

TEST(ProbeRunner, ReadyOnceTheEngineListensOnEveryPort) {
  // The stand-in opens after 300 ms; the tables hide the first port until the test shows it.
  TempRun run;
  run.cores.install("xray");
  run.cores.knobs("xray", {{"open_delay_ms", 300}});
  const auto ports = two_ports();
  std::atomic<bool> show_first{false};
  run.tables = [&](std::uint32_t pid, bool v6) {
    auto rows = engine::system_listener_table(pid, v6);
    if (rows && !show_first)
      std::erase_if(*rows, [&](const engine::ListenerEntry& e) { return e.port == ports[0]; });
    return rows;
  };
  // The first pause lets the clock move only once the stand-in listens on both ports; from then
  // on the run must wait only for the hidden one, shown at the third pause.
  run.before_pause = [&] {
    if (run.pauses == 3) show_first = true;
  };
  auto engine = run.go(entrances(ports), ports);
  ASSERT_TRUE(engine) << engine.error().text;
  // Not ready while a port was hidden; ready at the first poll after it showed.
  EXPECT_EQ(run.pauses, 3);
  EXPECT_EQ(engine->ready_port(), ports[1]);
  EXPECT_EQ(run.listed(), std::vector<std::uint32_t>{engine->pid()});
  const auto pid = engine->pid();
  engine::stop_temp_engine(std::move(*engine));
  EXPECT_TRUE(run.listed().empty());
  EXPECT_FALSE(process_alive(pid));
}

TEST(ProbeRunner, ReservedPortsAreDistinctAndFree) {
  auto ports = engine::reserve_local_ports(30);
  ASSERT_TRUE(ports);
  EXPECT_EQ(std::set<std::uint16_t>(ports->begin(), ports->end()).size(), 30u);
  // All listeners were closed: each port can be bound again.
  for (const auto port : *ports) EXPECT_TRUE(net::bind_local_listener("127.0.0.1", port)) << port;
}

namespace {

Node proxied_location() {
  Node n;
  n.id = "loc";
  n.name = "Loc";
  n.protocol = "vless";
  n.security = "tls";
  n.address = "loc.example";
  n.port = 443;
  n.outbound = json::Value{
      {"protocol", "vless"},
      {"settings", {{"vnext", {{{"address", "loc.example"}, {"port", 443}, {"users", {{{"id", "u"}}}}}}}}},
      {"streamSettings", {{"security", "tls"}}}};
  return n;
}

// SOCKS5 with a user and password to 127.0.0.1:target through the entrance; the reply code.
int socks_through(std::uint16_t entrance, const std::string& user, const std::string& pass, std::uint16_t target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(entrance);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  test_support::limit_receives(fd);
  int reply = -1;
  const unsigned char hello[3] = {5, 1, 2};
  unsigned char choice[2] = {};
  std::string login{1, static_cast<char>(user.size())};
  login += user;
  login += static_cast<char>(pass.size());
  login += pass;
  unsigned char status[2] = {};
  const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                     static_cast<unsigned char>(target & 0xff)};
  unsigned char answer[10] = {};
  if (test_support::write_all(fd, hello, 3) && test_support::read_exact(fd, choice, 2) && choice[1] == 2 &&
      test_support::write_all(fd, login.data(), login.size()) && test_support::read_exact(fd, status, 2) &&
      status[1] == 0 && test_support::write_all(fd, request, sizeof request) &&
      test_support::read_exact(fd, answer, sizeof answer))
    reply = answer[1];
  ::close(fd);
  return reply;
}

}  // namespace

TEST(TempProxy, ASecondEngineReplacesAFirstThatNeverOpensAndCarriesTraffic) {
  TempRun run;
  run.cores.install("xray");
  run.cores.knobs("xray", {{"first_starts", {{"count", 1}, {"knobs", {{"never_open", true}}}}}});
  // The first stays shut once it has counted its start (the second then opens): the run may not
  // give up on it before that, or the second would be the first to count.
  run.stays_shut = [&](std::size_t start) { return start == 0 && run.starts_counted() >= 1; };
  std::optional<std::uint32_t> first;
  run.before_pause = [&] {
    if (!first && !run.listed().empty()) first = run.listed().front();
  };
  run.script();
  std::atomic<int> served{0};
  test_support::LoopbackListener target([&](int) { ++served; });
  auto proxy = run.drive(engine::start_temp_proxy(run.env, run.cores.path(), proxied_location(),
                                                  dns::DnsServer{"127.0.0.1", "", 53, dns::DnsKind::udp}, {}));
  ASSERT_TRUE(proxy) << proxy.error();
  ASSERT_TRUE(first);
  EXPECT_NE(proxy->engine.pid(), *first);
  EXPECT_FALSE(process_alive(*first));
  EXPECT_EQ(run.listed(), std::vector<std::uint32_t>{proxy->engine.pid()});
  EXPECT_EQ(proxy->user.size(), 16u);
  EXPECT_EQ(proxy->pass.size(), 32u);
  EXPECT_EQ(socks_through(proxy->port, proxy->user, proxy->pass, target.port()), 0);
  EXPECT_NE(socks_through(proxy->port, proxy->user, "wrong", target.port()), 0);
  const auto pid = proxy->engine.pid();
  { const TempXray dropped = std::move(proxy->engine); }  // the holder lets go
  EXPECT_TRUE(run.listed().empty());
  EXPECT_FALSE(process_alive(pid));
}

TEST(TempProxy, FailuresThatEndAtOnce) {
  struct Case {
    const char* name;
    bool installed;
    bool reservation_fails;
    std::string text;
  };
  const Case cases[] = {
      {"no xray.exe", false, false, "xray: " + platform::errno_text(ENOENT)},
      {"no port to reserve", true, true, "Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRun run;
    if (c.installed) run.cores.install("xray");
    int reservations = 0;
    run.env.reserve = [&](std::size_t n) -> std::expected<std::vector<std::uint16_t>, std::string> {
      ++reservations;
      if (c.reservation_fails) return std::unexpected(std::string("Address already in use (os error 98)"));
      return test_support::reserve_quiet_ports(n);
    };
    run.script();
    auto proxy = run.drive(engine::start_temp_proxy(run.env, run.cores.path(), proxied_location(),
                                                    dns::DnsServer{"127.0.0.1", "", 53, dns::DnsKind::udp}, {}));
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error(), c.text);
    EXPECT_EQ(reservations, 1);
    EXPECT_TRUE(run.listed().empty());
  }
}

TEST(TempProxy, TwoEngineErrorsGiveTheLastText) {
  TempRun run;
  run.cores.install("xray");
  run.cores.knobs("xray", {{"exit_after_ms", 0}, {"exit_code", 23}});
  int reservations = 0;
  run.env.reserve = [&](std::size_t n) {
    ++reservations;
    return test_support::reserve_quiet_ports(n);
  };
  run.script();
  auto proxy = run.drive(engine::start_temp_proxy(run.env, run.cores.path(), proxied_location(),
                                                  dns::DnsServer{"127.0.0.1", "", 53, dns::DnsKind::udp}, {}));
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error(), "xray: exit code: 23");
  EXPECT_EQ(reservations, 2);
  EXPECT_TRUE(run.listed().empty());
}
