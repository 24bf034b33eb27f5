// The automatic choice as the program wires it: its verification downloads run through a real
// temporary engine (the engines' stand-in) to the probe file's host on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "core/base/json/reader.hpp"
#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/measurements/ping_table.hpp"
#include "desktop/net/http.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/app_handle.hpp"
#include "support/fake_engine.hpp"
#include "support/https_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWall = 1'700'000'000'000;

// Everything is derived from the id: "b" gives the address "b.example" and the name "name-b". The
// tests rely on this when they refuse a server by address and look for its name in the log.
Node location(const std::string& id) {
  const std::string address = id + ".example";
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = "vless";
  n.security = "tls";
  n.address = address;
  n.port = 443;
  // The outbound repeats the address and port of the node's own fields, so both must be built from
  // the same values.
  n.outbound = json::Value{
      {"protocol", "vless"},
      {"settings", {{"vnext", {{{"address", address}, {"port", 443}, {"users", {{{"id", "u"}}}}}}}}},
      {"streamSettings", {{"security", "tls"}}}};
  return n;
}

// Member order matters here. The directory exists before the server that is given its path, and
// the clock before the offsets and the runtime state that share it. The pool is declared last and
// so destroyed first, which joins its threads while the other members are still alive.
struct ProgramChoice {
  ProgramChoice() {
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    app->cores_dir = cores.path();
    app->engine_ports = test_support::reserve_quiet_ports;
    cores.install("xray");
    server.route_for_host("cdnjs.cloudflare.com", "/ajax/libs/jquery/3.7.1/jquery.min.js",
                          test_support::Route(std::string(49'152, 'x')));
    for (const auto& [from, to] : server.socks_targets()) targets[from] = to;
    app->profile.write()->nodes = {location("a"), location("b")};
    // Both answered a ping just now: the round is reused and both are verified.
    *app->ping_results.write() = {{"a", 20}, {"b", 30}};
    *app->last_ping.lock() = state::PingStamp{clock->monotonic_ms(), state::now_ms(*clock)};
  }

  // Runs one whole choice and blocks until it is done. The downloads trust the test server's
  // authority file, and their blocking work goes to the fixture's pool.
  std::expected<measurements::AutoChoice, command_error::CommandError> choose() {
    net::ExitProbeEnv downloads{.blocking = pool.get_executor(),
                                .http = {.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()},
                                .offsets = offsets,
                                .clock = clock,
                                .sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); },
                                .launcher = std::make_shared<platform::Launcher>(),
                                .machine = {.drive_root = dir.path() / "drive"}};
    const auto choice = engine::program_location_choice(tests::shared_app_handle_cell(), std::move(downloads));
    std::optional<std::expected<measurements::AutoChoice, command_error::CommandError>> out;
    // The coroutine's closure is a temporary that lives only to the end of this statement, so the
    // task has to finish inside run_task. The result travels through `out` because the task itself
    // returns nothing.
    test_support::run_task([&]() -> runtime::Task<void> { out = co_await choice->choose(app); }());
    return std::move(*out);
  }

  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }

  test_support::TempDir dir;
  test_support::FakeCores cores;
  test_support::HttpsServer server{dir.path(), {"cdnjs.cloudflare.com"}};
  nlohmann::json targets = nlohmann::json::object();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kWall);
  std::shared_ptr<net::ClockOffsets> offsets = std::make_shared<net::ClockOffsets>(clock);
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  boost::asio::thread_pool pool{8};
};

}  // namespace

TEST(ProgramAutoChoice, ALocationWhoseTrafficStallsIsSkippedAndItsVerdictKept) {
  ProgramChoice t;
  // Without a fresh verdict nothing is failed and everything is unprobed.
  const std::vector<Node> nodes = t.app->profile.read()->nodes;
  EXPECT_TRUE(measurements::failed_location_names(*t.app, nodes).empty());
  EXPECT_EQ(measurements::unprobed_nodes(*t.app, nodes).size(), 2u);

  // Both locations get the same targets and only the server b.example is refused, so the differing
  // verdicts come from that one knob. Location "a" also has the lower ping, 20 against 30, so its
  // being chosen proves little alone; the verdict and the log line show that "b" was tried.
  t.cores.knobs("xray", {{"targets", t.targets}, {"refuse_connect_server", "b.example"}});
  const auto choice = t.choose();
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(choice->chosen.id, "a");
  EXPECT_EQ(measurements::probe_verdict(*t.app, "a"), measurements::ProbeVerdict::ok);
  EXPECT_EQ(measurements::probe_verdict(*t.app, "b"), measurements::ProbeVerdict::failed);
  const auto logs = t.logs();
  // The message says that locations whose traffic freezes after the first kilobytes are skipped,
  // and it lists them by display name rather than by id.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Автовыбор: пропускаю локации, где трафик замирает после первых килобайт: name-b"),
            logs.end());
  EXPECT_TRUE(engine::temp_engine_pids(*t.app).empty());
}

TEST(ProgramAutoChoice, TheRunnersDirectServerIsTheEffectiveOne) {
  struct Case {
    const char* name;
    std::string direct;
    std::string expected_host;
  };
  const Case cases[] = {
      {"a direct text that does not parse", "not a server", "77.88.8.8"},
      {"a direct server of its own", "9.9.9.9", "9.9.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the verdicts, settings and recorded configuration of one
    // case out of the next.
    ProgramChoice t;
    t.app->settings.write()->dns.direct = c.direct;
    const auto record = t.cores / "record.json";
    t.cores.knobs("xray", {{"targets", t.targets}, {"record", record.string()}});
    ASSERT_TRUE(t.choose());
    std::ifstream in(record);
    // The record is JSON whose "config" member is itself JSON held as a string, hence the second
    // parse.
    const auto recorded = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const auto config = nlohmann::json::parse(recorded["config"].get<std::string>());
    const auto effective = engine::effective_dns_servers(*t.app->settings.read()).direct;
    EXPECT_EQ(effective.host, c.expected_host);
    // The expected entry is built from the same effective server, so this shows only that the
    // engine received it. The literal host checked just before pins down which server that is.
    EXPECT_EQ(config["dns"]["servers"][0].dump(), json::write_compact(dns::xray_dns_server(effective, true)));
  }
}
