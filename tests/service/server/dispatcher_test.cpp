#include "service/server/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/exe_names.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/event_trace.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"
#include "service/control/engine.hpp"
#include "service/control/wintun.hpp"
#include "service/kill_switch_fixture.hpp"
#include "service/other_connection.hpp"
#include "service/service_state_fixture.hpp"
#include "service/state/dns_trace.hpp"
#include "service/system_tools_fixture.hpp"
#include "service/tun_options.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/real_limit.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// This is 0xC0000005 read as a signed 32-bit number; the status answer prints the exit code in
// that signed form.
constexpr std::int32_t kAccessViolation = -1073741819;
// Answers are compared as text, so the order of this list counts as well as its names.
constexpr std::string_view kFeatures =
    R"(["local_auth","mihomo","strict_kill_switch","games","tcp_tuning","repair","lan_vpn"])";
// The answer while no engine has run yet. After an engine has exited, exitCode and adapterRefused
// may differ from this.
constexpr std::string_view kIdleStatus =
    R"({"adapterRefused":false,"exitCode":null,"killSwitch":false,"ok":true,"pid":null,"running":false,"strict":false})";

bool contains(const Strings& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using test_support::eventually;

using test_support::tun_options;

// A valid set that the refusal cases spoil one field at a time. The secret has 32 characters, the
// shortest length accepted. rulesDir and logLevel hold values the service has to replace, which
// StartFullFixesListenRulesAndLogLevel looks for.
options::SingboxOptions full_options() {
  options::SingboxOptions s;
  s.listen = "127.0.0.1";
  s.socksPort = 10808;
  s.httpPort = 10809;
  s.probePort = 10811;
  s.tun = options::TunPart{.interfaceName = "mine", .mtu = 1500};
  s.remoteDns = "https://1.1.1.1/dns-query";
  s.directDns = "77.88.8.8";
  s.clashApiPort = 9090;
  s.clashSecret = std::string(32, 'c');
  s.rulesDir = R"(C:\Users\someone\rules)";
  s.logLevel = "debug";
  return s;
}

// A kill_switch request: on or off, and what else a test sets.
protocol::KillSwitch switch_request(bool enabled, const std::function<void(protocol::KillSwitch&)>& set = {}) {
  protocol::KillSwitch r;
  r.enabled = enabled;
  if (set) set(r);
  return r;
}

// A node the engine's config can be built from, so a refused start is about what the case changed.
Node vless_node() {
  Node n;
  n.id = "n1";
  n.name = "n1";
  n.protocol = "vless";
  n.outbound = json::Value::parse(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.example","port":443,"users":[{"id":"u"}]}]}})");
  return n;
}

// The service state of the kill-switch tests with the engine's stand-in as <cores>\sing-box.exe.
// The start wait's polls sleep for real so the engine's own timing counts (unless a test turns
// that off); the adapter waits only move the clock.
class Dispatch : public test_support::KillSwitchService {
 protected:
  Dispatch() : platform_root_("Q58_PLATFORM_ROOT", root().string()) {
    state_.devices = std::make_shared<platform::FileDeviceManager>(root());
    state_.registry = std::make_shared<platform::Registry>(platform::Registry::for_platform_root());
    state_.tracing = std::make_shared<platform::EventTraceStandIn>(root());
    // A gated start poll waits for the gate; other waits really sleep while real_polls_ is set,
    // except the adapter's. Whichever way is taken, the clock then moves by the time asked for, so
    // limits counted on it still run out.
    state_.sleep = std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      if (ms == svc_control::kStartPoll && start_gate_) {
        // Never again once it failed to come: the start then ends soon.
        if (!eventually(start_gate_)) {
          ADD_FAILURE() << "the start wait's real event never came";
          start_gate_ = nullptr;
        }
      } else if (ms != svc_control::kAdapterStep && real_polls_) {
        std::this_thread::sleep_for(ms);
      }
      clock_->advance_ms(ms.count());
      return true;
    });
    std::filesystem::create_directories(cores());
    std::filesystem::copy_file(test_support::fake_engine_path(), cores() / std::string(svc_control::kEngineFile));
  }
  ~Dispatch() override {
    // Joined before the lock is taken: a request still waiting needs that same lock, and a join
    // under it would never return.
    other_.join();
    auto engine = state_.engine.lock();
    svc_server::stop_running_engine(state_, *engine, "");
  }

  std::filesystem::path cores() const { return dir_ / "drive/Program Files/Q58 VPN/cores"; }
  void knobs(const Json& k) { std::ofstream(cores() / "sing-box.knobs.json") << k.dump(); }

  // The connection number decides who owns a started engine, so tests about ownership pass their
  // own.
  std::string send(const protocol::Request& request, std::uint64_t connection = 1) {
    return json::write_compact(svc_server::dispatch_request(state_, connection, request));
  }
  Json config() const {
    // Read anew at each call, so it shows what the latest start wrote.
    std::ifstream in(run_file("sing-box.json"));
    return Json::parse(in);
  }
  std::optional<std::uint32_t> running_pid() {
    // The pid is what the state has on record, not a look at the process: an engine that crashed
    // still counts here until a request notices its exit.
    auto engine = state_.engine.lock();
    return engine->engine ? std::optional(engine->engine->pid) : std::nullopt;
  }
  std::optional<std::uint64_t> owner() { return state_.engine.lock()->owner; }
  // For tests that merely need an engine: it also checks the whole answer. On failure the test is
  // marked failed and 0 comes back, so the caller goes on with a pid that names no engine.
  std::uint32_t start_tun(std::uint64_t connection = 1) {
    const std::string answer = send(protocol::StartTun{tun_options(), std::nullopt}, connection);
    const auto pid = running_pid();
    EXPECT_TRUE(pid) << answer;
    if (!pid) return 0;
    EXPECT_EQ(answer, fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
    return *pid;
  }
  Strings lines() { return svc_state::snapshot_log_ring(state_.lines); }

  test_support::EnvVar platform_root_;
  // Turned off where the test itself waits for the engine's real events, so that the service's
  // waits cost no time.
  bool real_polls_ = true;
  // When set, the start wait's clock moves only once it holds: a test whose engine must end
  // within that wait says so, however slowly the engine comes and goes.
  std::function<bool()> start_gate_;
  test_support::OtherConnection other_{state_};
};

TEST_F(Dispatch, HelloAnswersTheFeaturesAndAdoptsOnlyARunningEngine) {
  // The version is the build's own, which the desktop program of the same build expects.
  const std::string hello = fmt::format(R"({{"features":{},"ok":true,"version":"{}"}})", kFeatures, Q58_VERSION);
  // Connection 2 is entered with session 5, the number that has to turn up as owner_session once
  // that connection adopts the engine.
  state_.sessions.lock()->emplace(2, 5);
  EXPECT_EQ(send(protocol::Hello{}), hello);
  // Asks to adopt while nothing runs: the answer is the same, and the state must not gain an owner
  // or a session.
  EXPECT_EQ(send(protocol::Hello{true}, 2), hello);
  EXPECT_EQ(owner(), std::nullopt);
  EXPECT_FALSE(state_.engine.lock()->owner_session_known);

  start_tun(1);
  // A hello that does not ask for adoption leaves connection 1 the owner; the next one asks and
  // takes over without a restart.
  EXPECT_EQ(send(protocol::Hello{false}, 2), hello);
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(send(protocol::Hello{true}, 2), hello);
  // Taken after the last request, since it is held to the end of the test.
  auto engine = state_.engine.lock();
  EXPECT_EQ(engine->owner, 2u);
  EXPECT_TRUE(engine->owner_session_known);
  EXPECT_EQ(engine->owner_session, 5u);
}

TEST_F(Dispatch, IdleStatusAndStopWithoutEngine) {
  EXPECT_EQ(send(protocol::Status{}), kIdleStatus);
  EXPECT_EQ(send(protocol::Stop{}), R"({"ok":true})");
  // The answer is "ok" with or without an engine, so the missing log line is what tells that
  // nothing was stopped.
  EXPECT_FALSE(contains(log(), "[service] stopping sing-box"));
}

// What a client may not decide is replaced on the way to the engine: the log level, the adapter's
// name, the list of engine programs and the file of direct names. The MTU is only held within
// bounds.
TEST_F(Dispatch, StartTunRewritesTheOptionsItHandsToTheEngine) {
  // Both client files exist, so the one in the user's folder is turned down for its place and not
  // for being absent.
  touch(R"(C:\Program Files\Q58 VPN\q58.exe)");
  touch(R"(C:\Users\someone\q58.exe)");
  const std::string installed = R"(C:\Program Files\Q58 VPN\q58.exe)";
  // The engines by the system's names for their programs.
  const Strings engines = {R"(C:\Program Files\Q58 VPN\cores\)" + exe_names::exe_file("xray"),
                           R"(C:\Program Files\Q58 VPN\cores\)" + exe_names::exe_file("sing-box"),
                           R"(C:\Program Files\Q58 VPN\cores\)" + exe_names::exe_file("mihomo")};
  constexpr std::string_view kOutside = "[service] clientExe is outside the install dir, not excluded from the tunnel";
  struct Case {
    std::string_view name;
    std::optional<std::string> client;
    std::uint32_t mtu;
    Strings core_paths;
    std::uint32_t written_mtu;
    bool outside_logged;
  };
  Strings with_client = engines;
  with_client.push_back(installed);
  // The written MTU stays within 1280 to 9000: 100 becomes 1280, 20000 becomes 9000 and 1400
  // passes unchanged.
  const Case cases[] = {
      {"client in the install folder", installed, 100, with_client, 1280, false},
      {"no client", std::nullopt, 20000, engines, 9000, false},
      {"client elsewhere", R"(C:\Users\someone\q58.exe)", 1400, engines, 1400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::TunOptions o = tun_options();
    o.mtu = c.mtu;
    // Neither of these paths may reach the config. The checks below search the route rules for the
    // first and the whole document for the second.
    o.corePaths = {R"(C:\Users\someone\evil.exe)"};
    o.directDnsNames = R"(C:\Users\someone\names.json)";
    // The log keeps the lines of earlier cases. Only those after this mark belong to the present
    // one, or the first case's lines could answer for the others.
    const std::size_t log_size = log().size();
    const std::string answer = send(protocol::StartTun{o, c.client}, 3);
    const auto pid = running_pid();
    ASSERT_TRUE(pid) << answer;
    EXPECT_EQ(answer, fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
    EXPECT_EQ(owner(), 3u);

    const Json doc = config();
    EXPECT_EQ(doc["log"]["level"], "warn");
    EXPECT_EQ(doc["inbounds"][0]["interface_name"], "Q58");
    EXPECT_EQ(doc["inbounds"][0]["mtu"], c.written_mtu);
    EXPECT_EQ(doc["route"]["rules"].dump().find("evil"), std::string::npos);
    EXPECT_EQ(doc.dump().find("names.json"), std::string::npos);
    // Without this flag a config that lacks the rule altogether would pass, as the loop would
    // compare nothing.
    bool found = false;
    for (const Json& rule : doc["route"]["rules"])
      if (rule.contains("process_path_regex") && rule.value("outbound", "") == "direct") {
        // The expected text comes from engine_path_regex itself, so the check is about which
        // programs are listed and not about how the pattern is spelled.
        EXPECT_EQ(rule["process_path_regex"], Json(singbox::engine_path_regex(c.core_paths)));
        found = true;
      }
    EXPECT_TRUE(found);
    const Strings all = log();
    const Strings events(all.begin() + static_cast<std::ptrdiff_t>(log_size), all.end());
    EXPECT_EQ(contains(events, kOutside), c.outside_logged);
    EXPECT_TRUE(contains(events, fmt::format("[service] {}", svc_control::kNotPinnedWarning)));
    // Only the installed client is remembered in the state. In the other two cases the field has
    // to be empty, although the cases run one after another on the same state.
    EXPECT_EQ(state_.engine.lock()->client_exe, c.client == installed ? c.client : std::nullopt);
  }
}

TEST_F(Dispatch, StartTunKeepsOnlyADirectDnsTheParserAccepts) {
  struct Case {
    std::string_view name;
    std::string direct;
    bool kept;
  };
  const Case cases[] = {
      {"an address", "77.88.8.8", true},
      {"a name needs an address", "https://dns.google/dns-query", false},
      {"not a server", "no server here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::TunOptions o = tun_options();
    // Bypassing a program is what gives the direct server a use. Without it the config would have
    // no part for it in any case, and the two dropped servers would prove nothing.
    o.split = options::SplitMode::bypass;
    o.apps = {"game.exe"};
    o.directDns = c.direct;
    const std::string answer = send(protocol::StartTun{o, std::nullopt});
    // A direct server that is not accepted is dropped, not refused: the engine runs all the same.
    // A full start refuses such a name instead.
    ASSERT_TRUE(running_pid()) << answer;
    EXPECT_EQ(config()["dns"].dump().find("direct-apps-dns") != std::string::npos, c.kept);
    // Only a kept server is worth following the bypassed programs' lookups for.
    EXPECT_EQ(state_.dns_trace.lock()->has_value(), c.kept);
  }
}

// The stand-in with a hook at the start of a session and at a stop control.
class HookedTracing final : public platform::EventTracing {
 public:
  explicit HookedTracing(const std::filesystem::path& root) : inner_(root) {}
  std::uint32_t start_trace(std::uint64_t& handle, std::string_view name, platform::TraceProperties& p) override {
    // The hook is emptied before it runs. A start sent from inside it begins a trace of its own,
    // which would otherwise enter the hook again without end.
    if (on_start) std::exchange(on_start, nullptr)();
    return inner_.start_trace(handle, name, p);
  }
  std::uint32_t control_trace(std::uint64_t handle, std::string_view name, platform::TraceProperties& p,
                              std::uint32_t code) override {
    // Runs ahead of the real stop, so what the hook sees is the moment just before the trace goes.
    // Other control codes pass by without using the hook up.
    if (code == platform::kEventTraceControlStop && on_stop) std::exchange(on_stop, nullptr)();
    return inner_.control_trace(handle, name, p, code);
  }
  std::uint32_t enable_trace(std::uint64_t handle, const platform::EnableParameters& p) override {
    return inner_.enable_trace(handle, p);
  }
  std::uint64_t open_trace(const platform::TraceLogFile& f) override { return inner_.open_trace(f); }
  std::uint32_t process_trace(std::uint64_t handle) override { return inner_.process_trace(handle); }
  std::uint32_t close_trace(std::uint64_t handle) override { return inner_.close_trace(handle); }
  platform::EventTraceStandIn& inner() { return inner_; }

  std::function<void()> on_start;
  std::function<void()> on_stop;

 private:
  platform::EventTraceStandIn inner_;
};

// A bypassed program together with a direct server given as an address makes a start follow DNS
// lookups. StartTunKeepsOnlyADirectDnsTheParserAccepts shows that the trace is missing without an
// accepted server.
options::TunOptions traced_options() {
  options::TunOptions o = tun_options();
  o.split = options::SplitMode::bypass;
  o.apps = {"game.exe"};
  o.directDns = "77.88.8.8";
  return o;
}

// The image paths the tracing stand-in was given.
class StandInImages final : public svc_state::ProcessImages {
 public:
  explicit StandInImages(std::shared_ptr<HookedTracing> tracing) : tracing_(std::move(tracing)) {}
  // Answers from the paths a test has set, so the process ids in fed events need not belong to
  // real programs.
  std::optional<std::string> image_path(std::uint32_t pid) override { return tracing_->inner().image_path(pid); }

 private:
  std::shared_ptr<HookedTracing> tracing_;
};

// A query event of the DNS client, as the trace's consumer gets it.
platform::FedEvent dns_query(std::uint32_t pid, std::string_view name) {
  std::vector<std::uint8_t> utf16;
  // The event carries its text as UTF-16 with the low byte first. A zero after each character
  // gives that for ASCII names only: "ab" becomes 61 00 62 00.
  for (const char c : name) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});
  return platform::FedEvent{.id = svc_state::kDnsQueryEvent, .process_id = pid, .user_data = std::move(utf16)};
}

// Whether the stop gets in at once or has to wait for the engine lock, the end must be the same:
// no engine and no trace left over.
TEST_F(Dispatch, AStopBeforeTheTraceStartsLeavesNoTrace) {
  auto tracing = std::make_shared<HookedTracing>(root());
  state_.tracing = tracing;
  std::string stopped;
  // Another connection's stop comes while the start starts its trace.
  tracing->on_start = [&] { other_.run([&] { stopped = send(protocol::Stop{}, 2); }); };
  // The start still answers with a pid although the engine is gone by the time it is looked for:
  // the start had succeeded, and the stop came on top of it.
  const std::string answer = send(protocol::StartTun{traced_options(), std::nullopt});
  // A stop that waited may still be running on its own thread. Joined here, before its answer and
  // the state are read.
  other_.join();
  EXPECT_EQ(stopped, R"({"ok":true})");
  EXPECT_TRUE(answer.starts_with(R"({"ok":true,"pid":)")) << answer;
  EXPECT_FALSE(running_pid());
  EXPECT_FALSE(state_.dns_trace.lock()->has_value());
}

TEST_F(Dispatch, AStopClearsTheTraceOnlyOnceTheEngineIsOut) {
  auto tracing = std::make_shared<HookedTracing>(root());
  state_.tracing = tracing;
  ASSERT_TRUE(send(protocol::StartTun{traced_options(), std::nullopt}).starts_with(R"({"ok":true)"));
  ASSERT_TRUE(state_.dns_trace.lock()->has_value());
  // Noted before the stop, because the state's own record of the pid goes with the engine.
  const std::optional<std::uint32_t> pid = running_pid();
  ASSERT_TRUE(pid);
  // Cleared before the engine is stopped, the trace of a start that came in between would be
  // left running.
  std::optional<bool> engine_gone_at_clear;
  tracing->on_stop = [&] { engine_gone_at_clear = test_support::process_gone(*pid); };
  // Sent by connection 2 although connection 1 owns the engine: a stop does not ask who the owner
  // is.
  EXPECT_EQ(send(protocol::Stop{}, 2), R"({"ok":true})");
  // The optional stays empty if the trace was never told to stop, so this fails for a missing stop
  // as well as for one in the wrong order.
  EXPECT_EQ(engine_gone_at_clear, true);
  EXPECT_FALSE(state_.dns_trace.lock()->has_value());
}

// The trace must belong to the engine that is left. If the first start put its own trace in place
// after the second had finished, lookups would be followed for the wrong programs.
TEST_F(Dispatch, OfTwoStartsTheLaterEngineRunsWithItsOwnTrace) {
  constexpr std::uint32_t kFirstApp = 4'000'001;
  constexpr std::uint32_t kSecondApp = 4'000'002;
  auto tracing = std::make_shared<HookedTracing>(root());
  state_.tracing = tracing;
  state_.process_images = std::make_shared<StandInImages>(tracing);
  tracing->inner().set_image_path(kFirstApp, R"(C:\G\game.exe)");
  tracing->inner().set_image_path(kSecondApp, R"(C:\O\other.exe)");
  options::TunOptions second = traced_options();
  // The two starts bypass different programs, so the name that gets into the file tells whose
  // trace is running.
  second.apps = {"other.exe"};
  std::string second_answer;
  // Connection 2's start comes while connection 1's starts its trace.
  tracing->on_start = [&] {
    other_.run([&] { second_answer = send(protocol::StartTun{second, std::nullopt}, 2); });
  };
  const std::string first_answer = send(protocol::StartTun{traced_options(), std::nullopt}, 1);
  other_.join();
  EXPECT_TRUE(first_answer.starts_with(R"({"ok":true,"pid":)")) << first_answer;
  const std::optional<std::uint32_t> pid = running_pid();
  ASSERT_TRUE(pid);
  // Equal pids show that the engine left running is the second start's and not the first's.
  EXPECT_EQ(second_answer, fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
  EXPECT_EQ(owner(), 2u);
  // The one trace left follows the programs the second start bypasses, not the first's.
  ASSERT_TRUE(state_.dns_trace.lock()->has_value());
  ASSERT_TRUE(tracing->inner().feed(svc_state::kTraceSessionName, dns_query(kSecondApp, "second.example"),
                                    test_support::kRealLimit));
  // Fed as well, so that the single name in the file means this program's lookup was passed over,
  // and not that it was never made.
  ASSERT_TRUE(tracing->inner().feed(svc_state::kTraceSessionName, dns_query(kFirstApp, "first.example"),
                                    test_support::kRealLimit));
  std::ifstream names(run_file(svc_state::kNamesFile));
  // The whole array is compared: a second name beside the expected one would fail too.
  EXPECT_EQ(Json::parse(names)["rules"][0]["domain"], Json::array({"second.example"}));
}

// Both halves ask for the opposite of what the registry says, so a start that went by the
// request's own ipv6 field would fail each of them.
TEST_F(Dispatch, StartTunTakesTheMachinesIpv6State) {
  const platform::Registry registry(root() / "registry");
  state_.registry = std::make_shared<const platform::Registry>(registry);
  auto key =
      platform::create_registry_key(registry, platform::RootKey::LocalMachine,
                                    R"(SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters)", platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  // With 0xFF in this value Windows has IPv6 switched off, so the adapter may get no address with
  // a colon in it.
  ASSERT_TRUE(platform::set_registry_dword(*key, "DisabledComponents", 0xFF));
  options::TunOptions o = tun_options();
  o.ipv6 = true;
  ASSERT_TRUE(send(protocol::StartTun{o, std::nullopt}).starts_with(R"({"ok":true)"));
  Json written = config();
  for (const Json& address : written["inbounds"][0]["address"])
    EXPECT_EQ(address.get<std::string>().find(':'), std::string::npos) << address;

  // Changed between two starts on the same state: the value has to be read at each start, not kept
  // from the first.
  ASSERT_TRUE(platform::set_registry_dword(*key, "DisabledComponents", 0));
  o.ipv6 = false;
  ASSERT_TRUE(send(protocol::StartTun{o, std::nullopt}).starts_with(R"({"ok":true)"));
  EXPECT_NE(config()["inbounds"][0]["address"].dump().find(':'), std::string::npos);
}

// A refused start must leave the running engine, its pid and its owner alone, so the fields have
// to be checked before the old engine is stopped.
TEST_F(Dispatch, StartTunRefusalsChangeNothing) {
  const std::uint32_t first = start_tun(1);
  struct Case {
    std::string_view name;
    std::function<void(options::TunOptions&)> change;
    std::string answer;
  };
  const Case cases[] = {
      {"clashApi secret of 31 digits", [](auto& o) { o.clashApi = options::ClashApi{9090, std::string(31, 'a')}; },
       R"({"code":"invalid_options","message":"clashApi","ok":false})"},
      {"clashApi port 0", [](auto& o) { o.clashApi = options::ClashApi{0, std::string(32, 'a')}; },
       R"({"code":"invalid_options","message":"clashApi","ok":false})"},
      {"socksPort 0", [](auto& o) { o.socksPort = 0; },
       R"({"code":"invalid_options","message":"socksPort: port 0","ok":false})"},
      {"dnsPort 0", [](auto& o) { o.dnsPort = 0; },
       R"({"code":"invalid_options","message":"dnsPort: port 0","ok":false})"},
      {"gamesPort 0", [](auto& o) { o.gamesPort = 0; },
       R"({"code":"invalid_options","message":"gamesPort: port 0","ok":false})"},
      {"socksAuth", [](auto& o) { o.socksAuth = options::LocalAuth{"u", "p"}; },
       R"({"code":"invalid_options","message":"socksAuth: bad credentials","ok":false})"},
  };
  // Every case begins with valid options and spoils one field. The refusals come from connection 2
  // while connection 1 owns the engine, so a wrongly taken ownership would show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::TunOptions o = tun_options();
    c.change(o);
    EXPECT_EQ(send(protocol::StartTun{o, std::nullopt}, 2), c.answer);
    EXPECT_EQ(running_pid(), first);
    EXPECT_EQ(owner(), 1u);
  }
}

TEST_F(Dispatch, ASecondStartStopsTheFirstEngine) {
  const std::uint32_t first = start_tun(1);
  const std::uint32_t second = start_tun(2);
  EXPECT_NE(first, second);
  // Looks at the process itself: a state that merely forgot the first engine and left it running
  // would pass the checks on pids.
  EXPECT_TRUE(test_support::process_gone(first));
  EXPECT_TRUE(platform::process_alive(second));
  EXPECT_EQ(owner(), 2u);
}

// The requests are wrong in their fields too, with a zero port, a client outside the install
// folder and a missing tun part. The missing engine file must still be what is answered.
TEST_F(Dispatch, AFailingIntegrityCheckComesBeforeAnyField) {
  std::filesystem::remove(cores() / std::string(svc_control::kEngineFile));
  options::TunOptions o = tun_options();
  o.socksPort = 0;
  // This raw text is JSON, so each backslash of the path stands doubled in it.
  const std::string expected = R"({"code":"cores_missing","message":"C:\\Program Files\\Q58 VPN\\cores\\)" +
                               std::string(svc_control::kEngineFile) + R"(","ok":false})";
  EXPECT_EQ(send(protocol::StartTun{o, R"(C:\Users\someone\q58.exe)"}), expected);
  options::SingboxOptions full = full_options();
  full.tun.reset();
  EXPECT_EQ(send(protocol::StartFull{vless_node(), full, std::nullopt}), expected);
  // Nothing past the check ran: not even the client executable was looked at.
  for (const std::string& line : log()) EXPECT_EQ(line.find("clientExe"), std::string::npos) << line;
  EXPECT_FALSE(running_pid());
}

// Connection 1's engine runs through all the cases. Each refusal has to come before the step that
// stops the old engine, even the last one, which is found while the new config is built.
TEST_F(Dispatch, StartFullRefusalsComeBeforeAnythingIsStopped) {
  const std::uint32_t first = start_tun(1);
  struct Case {
    std::string_view name;
    std::function<void(options::SingboxOptions&, Node&)> change;
    std::string answer;
  };
  const Case cases[] = {
      {"no tun", [](auto& o, auto&) { o.tun.reset(); },
       R"({"code":"invalid_options","message":"tun: required","ok":false})"},
      {"socksPort 0", [](auto& o, auto&) { o.socksPort = 0; },
       R"({"code":"invalid_options","message":"socksPort: port 0","ok":false})"},
      {"httpPort and probePort 0: the first in order", [](auto& o, auto&) { o.probePort = o.httpPort = 0; },
       R"({"code":"invalid_options","message":"httpPort: port 0","ok":false})"},
      {"clashApiPort 0", [](auto& o, auto&) { o.clashApiPort = 0; },
       R"({"code":"invalid_options","message":"clashApiPort: port 0","ok":false})"},
      {"clashSecret of 31 characters", [](auto& o, auto&) { o.clashSecret = std::string(31, 'c'); },
       R"({"code":"invalid_options","message":"clashSecret: shorter than 32","ok":false})"},
      // Characters, not bytes: 31 two-byte letters are still too short.
      {"clashSecret of 31 Cyrillic letters",
       [](auto& o, auto&) {
         // Each of these letters takes two bytes in UTF-8, so the secret has 62 bytes. A count of
         // bytes would let it pass the limit of 32.
         o.clashSecret.clear();
         for (int i = 0; i < 31; ++i) o.clashSecret += "ж";
       },
       R"({"code":"invalid_options","message":"clashSecret: shorter than 32","ok":false})"},
      {"inboundAuth", [](auto& o, auto&) { o.inboundAuth = options::LocalAuth{"x", "y"}; },
       R"({"code":"invalid_options","message":"inboundAuth: bad credentials","ok":false})"},
      {"fragment not in normal form",
       [](auto& o, auto&) { o.fragment = options::FragmentRule{{"example.org"}, "tlshello", "1-5000", "10-20"}; },
       R"({"code":"invalid_options","message":"fragment","ok":false})"},
      {"probeAuth", [](auto& o, auto&) { o.probeAuth = options::LocalAuth{"x", "y"}; },
       R"({"code":"invalid_options","message":"probeAuth: bad credentials","ok":false})"},
      {"custom rule", [](auto& o, auto&) { o.route.customProxy = {"example.com", "ext:x"}; },
       R"({"code":"invalid_rule","message":"ext:x","ok":false})"},
      {"DNS over TLS", [](auto& o, auto&) { o.remoteDns = "tls://1.1.1.1"; },
       R"({"code":"dns_dot_unsupported","message":"tls://1.1.1.1","ok":false})"},
      {"direct DNS by name", [](auto& o, auto&) { o.directDns = "https://dns.google/dns-query"; },
       R"({"code":"dns_direct_needs_ip","message":"https://dns.google/dns-query","ok":false})"},
      {"tun part",
       [](auto& o, auto&) {
         // One more than the 200 allowed.
         for (int i = 0; i < 201; ++i) o.tun->apps.push_back(fmt::format("app{}.exe", i));
       },
       R"({"code":"invalid_options","message":"apps: more than 200","ok":false})"},
      {"a node sing-box cannot carry", [](auto&, auto& n) { n.extraOutbounds.push_back(json::Value::object()); },
       R"({"code":"build_failed","message":"цепочки dialerProxy (fragment) есть только в Xray","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::SingboxOptions o = full_options();
    Node node = vless_node();
    // The case gets the node as well as the options, because the last one is about a node the
    // engine has no way to carry.
    c.change(o, node);
    const std::string answer = send(protocol::StartFull{node, o, std::nullopt}, 2);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(running_pid(), first);
    EXPECT_EQ(owner(), 1u);
  }
}

TEST_F(Dispatch, StartFullFixesListenRulesAndLogLevel) {
  // The stand-in opens no inbound, so the test needs no free ports.
  knobs({{"never_open", true}});
  struct Case {
    std::string_view name;
    std::string listen;
    std::string written;
  };
  const Case cases[] = {
      {"all interfaces stay", "0.0.0.0", "0.0.0.0"},
      {"any other address is loopback", "192.0.2.1", "127.0.0.1"},
      {"all interfaces by another spelling", "::", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::SingboxOptions o = full_options();
    o.listen = c.listen;
    // Smart routing is there to bring rule files into the config, so that the folder they are
    // taken from can be checked at the end.
    o.route.mode = options::RoutingMode::smart;
    const std::string answer = send(protocol::StartFull{vless_node(), o, std::nullopt}, 4);
    const auto pid = running_pid();
    ASSERT_TRUE(pid) << answer;
    EXPECT_EQ(answer, fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
    EXPECT_EQ(owner(), 4u);
    const Json doc = config();
    EXPECT_EQ(doc["log"]["level"], "warn");
    // The probe inbound is loopback in any case.
    int local = 0;
    for (const Json& inbound : doc["inbounds"])
      if (inbound["tag"] == "mixed-in" || inbound["tag"] == "http-in") {
        EXPECT_EQ(inbound["listen"], c.written);
        ++local;
      }
    // Both inbounds must have been met. With a renamed tag the loop would check nothing and still
    // pass.
    EXPECT_EQ(local, 2);
    const std::string text = doc.dump();
    // The dump escapes backslashes, hence the doubled ones in a raw string. The rules come from
    // the install folder, and the user's folder from rulesDir must appear nowhere.
    EXPECT_NE(text.find(R"(C:\\Program Files\\Q58 VPN\\cores\\rules\\)"), std::string::npos);
    EXPECT_EQ(text.find("someone"), std::string::npos);
  }
}

// A dead engine is noticed by the status request itself: it records the exit code, clears the pid
// and the owner, and judges from the engine's last output whether the adapter was refused.
TEST_F(Dispatch, StatusRecordsTheExitAndWhetherTheAdapterWasRefused) {
  struct Case {
    std::string_view name;
    std::string text;
    bool refused;
  };
  // The telling text may stand anywhere in a line and in any letter case: the first two cases wrap
  // it in other words and change its capitals.
  const Case cases[] = {
      {"as sing-box writes it", "FATAL[0000] start service: FAILED TO SETUP ADAPTER: x", true},
      {"other letter case", "configure tun interface: Timed Out Waiting For Device Query", true},
      {"the third text", "start tun interface timeout", true},
      {"another failure", "FATAL[0000] start service: bad config", false},
  };
  // The engine crashes when told, so neither the start wait nor the grace for its last output
  // needs real time; the test waits for that output instead.
  real_polls_ = false;
  // The engine ends itself once this file exists, so the test decides when the crash comes, after
  // the start has succeeded.
  const auto crash = dir_ / "crash-now";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from the case before, the file would make the next engine crash during its start.
    std::filesystem::remove(crash);
    knobs({{"crash_when_file", crash.string()}, {"crash_lines", {{{"stream", "err"}, {"text", c.text}}}}});
    const std::uint32_t pid = start_tun(1);
    std::ofstream(crash) << "now";
    // First the process has to be gone, then its text has to be in the ring: the output may arrive
    // after the exit, and a status asked too early would judge without it.
    ASSERT_TRUE(eventually([&] { return !platform::process_alive(pid); }));
    ASSERT_TRUE(eventually([&] { return contains(lines(), c.text); }));
    const std::string after_exit =
        fmt::format(R"({{"adapterRefused":{},"exitCode":{},"killSwitch":false,"ok":true,"pid":null,)"
                    R"("running":false,"strict":false}})",
                    c.refused, kAccessViolation);
    EXPECT_EQ(send(protocol::Status{}), after_exit);
    EXPECT_EQ(log().back(), fmt::format("[service] sing-box exited: {}", kAccessViolation));
    EXPECT_FALSE(running_pid());
    EXPECT_EQ(owner(), std::nullopt);
    // The exit is kept until a stop or a start.
    EXPECT_EQ(send(protocol::Status{}), after_exit);
    EXPECT_EQ(send(protocol::Stop{}), R"({"ok":true})");
    // The stop forgets the exit code but keeps adapterRefused, so the client can still learn why
    // the tunnel failed. The last case follows a refused one and expects false, so the flag does
    // not stick to later engines.
    const std::string after_stop =
        fmt::format(R"({{"adapterRefused":{},"exitCode":null,"killSwitch":false,"ok":true,"pid":null,)"
                    R"("running":false,"strict":false}})",
                    c.refused);
    EXPECT_EQ(send(protocol::Status{}), after_stop);
  }
}

TEST_F(Dispatch, StatusOfARunningEngineAndStop) {
  turn_on(svc_state::SavedKillSwitch{.strict = true});
  // The adapter is there before the start, so the start has something to place the tunnel's permit
  // for.
  add_tunnel();
  const std::uint32_t pid = start_tun(1);
  EXPECT_TRUE(has_rule("permit tunnel"));
  EXPECT_EQ(send(protocol::Status{}),
            fmt::format(R"({{"adapterRefused":false,"exitCode":null,"killSwitch":true,"ok":true,"pid":{},)"
                        R"("running":true,"strict":true}})",
                        pid));
  EXPECT_EQ(send(protocol::Stop{}), R"({"ok":true})");
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_TRUE(contains(log(), "[service] stopping sing-box"));
  EXPECT_EQ(owner(), std::nullopt);
  // The kill switch stays, without the tunnel's permit.
  EXPECT_TRUE(state_.kill_switch.lock()->enabled);
  EXPECT_FALSE(has_rule("permit tunnel"));
}

TEST_F(Dispatch, AFailedStartLeavesNoEngineAndNoTunnelPermit) {
  turn_on();
  add_tunnel();
  const std::uint32_t first = start_tun(1);
  EXPECT_TRUE(has_rule("permit tunnel"));
  // Written once the first engine is up, so it is the second that ends at once without opening
  // anything.
  knobs({{"crash_after_ms", 0}, {"never_open", true}});
  // The watcher is made before the start so that it catches the child about to be created. It is
  // shared because std::function needs a target that can be copied. Without the gate the clock
  // could use up the start wait before the process has really ended.
  start_gate_ = [engine = std::make_shared<test_support::NextChild>()] { return engine->ended(); };
  const std::string answer = send(protocol::StartTun{tun_options(), std::nullopt}, 2);
  // Only the beginning is compared, as the message that follows is not fixed here.
  EXPECT_TRUE(answer.starts_with(R"({"code":"tun_failed","message":)")) << answer;
  // The first engine had been stopped before the second was tried, and a failed start does not
  // bring it back.
  EXPECT_TRUE(test_support::process_gone(first));
  EXPECT_FALSE(running_pid());
  EXPECT_EQ(owner(), std::nullopt);
  EXPECT_TRUE(state_.kill_switch.lock()->enabled);
  EXPECT_FALSE(has_rule("permit tunnel"));
}

// The recording files with a hook at the removal of one file.
class HookedFiles final : public fakes::FaultyFiles {
 public:
  platform::FileStatus remove_file(const std::filesystem::path& path) override {
    // The hook runs before the file is removed, and only once: the start sent from inside may
    // remove files too.
    if (path.filename() == removing && on_remove) std::exchange(on_remove, nullptr)();
    return FaultyFiles::remove_file(path);
  }
  std::string removing;
  std::function<void()> on_remove;
};

TEST_F(Dispatch, AStartThatComesWhileAStopEndsKeepsItsTunnelPermit) {
  auto files = std::make_shared<HookedFiles>();
  state_.files = files;
  turn_on();
  add_tunnel();
  ASSERT_TRUE(send(protocol::StartTun{traced_options(), std::nullopt}, 1).starts_with(R"({"ok":true)"));
  ASSERT_TRUE(has_rule("permit tunnel"));
  // The stop's last steps remove the names file of the trace and take the permit away; another
  // connection's start comes in between.
  std::string started;
  // Armed after the first start, so that a removal during that start cannot use up the hook.
  files->removing = std::string(svc_state::kNamesFile);
  files->on_remove = [&] {
    other_.run([&] { started = send(protocol::StartTun{tun_options(), std::nullopt}, 2); });
  };
  EXPECT_EQ(send(protocol::Stop{}, 1), R"({"ok":true})");
  other_.join();
  const std::optional<std::uint32_t> pid = running_pid();
  ASSERT_TRUE(pid) << started;
  EXPECT_EQ(started, fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
  // The permit now belongs to the second start. A stop that took it away after its engine lock was
  // free would cut off the new tunnel while its engine runs.
  EXPECT_TRUE(has_rule("permit tunnel"));
}

TEST_F(Dispatch, LogsAnswersBothRingsOldestFirst) {
  svc_state::log_line(state_, "one");
  // log_line puts a line into both rings, with the service's prefix; this call goes to one ring
  // only. Hence the engine's line is in "lines" and not in "events".
  svc_state::push_log_ring(state_.lines, "engine says");
  svc_state::log_line(state_, "two");
  EXPECT_EQ(send(protocol::Logs{}), R"({"events":["[service] one","[service] two"],)"
                                    R"("lines":["[service] one","engine says","[service] two"],"ok":true})");
}

// A request refused for its content must leave no trace: the epoch does not move and the switch
// stays off. AKillSwitchThatCannotBePlacedAnswersItsFailure shows the other side, valid input that
// fails later.
TEST_F(Dispatch, KillSwitchRefusalsLeaveTheEpochAsItWas) {
  struct Case {
    std::string_view name;
    protocol::KillSwitch request;
    std::string answer;
  };
  // 56 characters, of which the answer repeats the first 40, so a client cannot have a text of any
  // length sent back.
  const std::string long_name = "radmin" + std::string(50, 'x');
  const Case cases[] = {
      {"nine LAN VPNs", switch_request(true, [](auto& r) { r.lanVpns = Strings(9, "radmin"); }),
       R"({"code":"invalid_options","message":"lanVpns: more than 8","ok":false})"},
      {"a name in other letter case", switch_request(true, [](auto& r) { r.lanVpns = {"zerotier", "Radmin"}; }),
       R"({"code":"invalid_options","message":"lanVpns: Radmin","ok":false})"},
      {"a long name, cut", switch_request(false, [&](auto& r) { r.lanVpns = {long_name}; }),
       fmt::format(R"({{"code":"invalid_options","message":"lanVpns: {}","ok":false}})", long_name.substr(0, 40))},
      {"a loopback DNS server", switch_request(true, [](auto& r) { r.allowDns = {"127.0.0.1"}; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = send(c.request);
    // An empty expectation means that only the code is compared, since the wording for a bad DNS
    // address is not fixed here.
    if (c.answer.empty())
      EXPECT_TRUE(answer.starts_with(R"({"code":"invalid_options")")) << answer;
    else
      EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(state_.kill_switch_epoch.load(), 0u);
    EXPECT_FALSE(state_.kill_switch.lock()->enabled);
  }
}

TEST_F(Dispatch, KillSwitchOnAndOff) {
  touch(R"(C:\Program Files\Q58 VPN\q58.exe)");
  state_.sessions.lock()->emplace(4, 7);
  const protocol::KillSwitch on = switch_request(true, [](auto& r) {
    r.allowLan = true;
    r.clientExe = R"(C:\Program Files\Q58 VPN\q58.exe)";
    // The second entry is the first with a space before it. Entries are trimmed and then taken
    // once, so the log line below shows a single server; the LAN VPN names go the same way.
    r.allowDns = {"8.8.8.8", " 8.8.8.8"};
    r.lanVpns = {"radmin", " radmin "};
  });
  EXPECT_EQ(send(on, 4), R"({"killSwitch":true,"ok":true})");
  EXPECT_EQ(
      log().back(),
      R"([service] kill switch on (lan: true, dns: [8.8.8.8], strict: false, lan vpns: ["radmin"], tunnel adapter: false))");
  EXPECT_EQ(state_.kill_switch_epoch.load(), 1u);
  {
    // Locked in a block of its own, so that the lock is free again before the next request.
    auto engine = state_.engine.lock();
    EXPECT_EQ(engine->client_exe, R"(C:\Program Files\Q58 VPN\q58.exe)");
    EXPECT_TRUE(engine->owner_session_known);
    EXPECT_EQ(engine->owner_session, 7u);
    // The request records its client's session and executable but does not make the connection the
    // owner of an engine: none is running.
    EXPECT_EQ(engine->owner, std::nullopt);
  }
  // The saved copy is read back through the service's own reader, so it must hold the cleaned
  // values and not the request's raw ones.
  const auto saved = read_saved();
  ASSERT_TRUE(saved);
  auto read = svc_control::read_saved_kill_switch(*saved);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lan_vpns, Strings{"radmin"});
  EXPECT_EQ(read->client_exe, R"(C:\Program Files\Q58 VPN\q58.exe)");
  EXPECT_TRUE(read->allow_lan);
  // No wait has moved the clock since the request, so the saved tick equals the present time
  // exactly.
  EXPECT_EQ(read->tick, static_cast<std::uint64_t>(clock_->since_boot_ms()));

  // With the tunnel up and a tunnel asked for, the permit is placed and the line says so; a
  // refused client executable is dropped without a word.
  add_tunnel();
  EXPECT_EQ(send(switch_request(true,
                                [](auto& r) {
                                  r.clientExe = R"(C:\Users\someone\q58.exe)";
                                  r.strict = r.tunnel = true;
                                })),
            R"({"killSwitch":true,"ok":true})");
  EXPECT_EQ(log().back(),
            "[service] kill switch on (lan: false, dns: [], strict: true, lan vpns: [], tunnel adapter: true)");
  // The second request replaces the settings as a whole: the client kept from the first does not
  // survive a request whose own client was turned down.
  EXPECT_EQ(state_.engine.lock()->client_exe, std::nullopt);
  EXPECT_TRUE(has_rule("permit tunnel"));

  EXPECT_EQ(send(switch_request(false)), R"({"killSwitch":false,"ok":true})");
  EXPECT_EQ(log().back(), "[service] kill switch off");
  EXPECT_FALSE(state_.kill_switch.lock()->enabled);
  // Switching off removes the saved copy as well, so there is nothing left to restore the block
  // from.
  EXPECT_EQ(read_saved(), std::nullopt);
  // Three valid requests, two on and one off, have each moved the epoch by one.
  EXPECT_EQ(state_.kill_switch_epoch.load(), 3u);
}

TEST_F(Dispatch, AKillSwitchThatCannotBePlacedAnswersItsFailure) {
  // Makes the firewall's opening call fail, so the request gets past its checks and breaks when
  // the filters are to be placed.
  fw_.fail("FwpmEngineOpen0", 5, 1);
  const std::string answer = send(switch_request(true));
  EXPECT_TRUE(answer.starts_with(R"({"code":"kill_switch_failed","message":)")) << answer;
  EXPECT_FALSE(state_.kill_switch.lock()->enabled);
  // Nothing may be saved for a switch that was not placed, or the saved copy would claim a block
  // that does not exist.
  EXPECT_EQ(read_saved(), std::nullopt);
  // The input was valid: the epoch moved all the same.
  EXPECT_EQ(state_.kill_switch_epoch.load(), 1u);
}

// tcp_tuning and repair run the system tools' stand-ins.
class DispatchTools : public test_support::SystemTools {
 protected:
  DispatchTools() {
    test_support::give_program_facilities(state_);
    state_.paths.machine = machine();
    state_.clock = clock_;
    state_.tools = launcher_;
    state_.sleep = runner_.sleep;
  }
  std::string send(const protocol::Request& request) {
    return json::write_compact(svc_server::dispatch_request(state_, 1, request));
  }
  Strings log() { return svc_state::snapshot_log_ring(state_.events); }

  svc_state::ServiceState state_;
};

TEST_F(DispatchTools, TcpTuning) {
  // The settings are keyed by program name: this makes each netsh run end with code 1.
  knobs({{"netsh.exe", {{"exit_code", 1}}}});
  EXPECT_EQ(send(protocol::TcpTuning{}), R"({"code":"tcp_tuning_failed","message":"netsh exit 1","ok":false})");
  EXPECT_EQ(log().back(), "[service] tcp auto-tuning reset failed: netsh exit 1");

  // An empty object takes the failure away again, and the same request now succeeds.
  knobs(Json::object());
  EXPECT_EQ(send(protocol::TcpTuning{}), R"({"ok":true})");
  EXPECT_EQ(log().back(), "[service] tcp auto-tuning reset to normal");
  const auto runs = records();
  // One run for each request, the failed one included: a failure is answered and not tried again.
  // The second record is the one that succeeded.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["args"], (Json{"int", "tcp", "set", "global", "autotuninglevel=normal"}));
}

TEST_F(DispatchTools, Repair) {
  // The name of a repair must be one the service knows. An unknown one is refused before a tool is
  // started or a line logged, which the two empty lists show.
  EXPECT_EQ(send(protocol::Repair{"dns_flush"}),
            R"({"code":"invalid_options","message":"repair: dns_flush","ok":false})");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(log().empty());

  EXPECT_EQ(send(protocol::Repair{"winsock_reset"}), R"({"ok":true})");
  EXPECT_EQ(log().back(), "[service] repair winsock_reset: done");

  knobs({{"netsh.exe", {{"exit_code", 2}}}});
  // The message gives the command line and its exit code, and the log line repeats it after the
  // name of the repair.
  EXPECT_EQ(send(protocol::Repair{"winsock_reset"}),
            R"({"code":"repair_failed","message":"netsh.exe winsock reset: exit 2","ok":false})");
  EXPECT_EQ(log().back(), "[service] repair winsock_reset failed: netsh.exe winsock reset: exit 2");
}

}  // namespace
