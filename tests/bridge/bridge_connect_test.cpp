// Connecting through the test bridge as the interface does: the program's own engine control
// starts the stand-in engine of the cores folder in system-proxy mode, the platform root's WinINet
// stand-in gets the proxy, and traffic goes through the engine's ports to a loopback server. The
// program's own connections go through the bridge's door: everything stays on loopback. Then the
// service: refused from a checkout users may write, installed from a tree root alone can change
// and carrying a TUN connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/http_client.hpp"
#include "core/base/exe_names.hpp"
#include "core/base/json/json.hpp"
#include "desktop/measurements/udp_check.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/service_client/service_access.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/root_only.hpp"
#include "platform/system/wininet.hpp"
#include "support/bounded_read.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/https_server.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/socket_io.hpp"
#include "support/stun_responder.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"
#include "tools/test-bridge/bridge_app.hpp"

namespace {

using bridge_test::post;
using test_support::read_exact;
using test_support::write_all;

// The address the probe and the traffic ask for, both answered by the loopback server.
constexpr const char* kSiteHost = "site.q58.test";
// The user's own proxy, set before the program takes the system proxy over.
constexpr const char* kUserProxy = "198.51.100.7:3128";

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  test_support::limit_receives(fd);
  return fd;
}

// What the server answers to GET /hello through an open tunnel; empty when it fails.
std::string get_hello(int fd) {
  const std::string request =
      std::string("GET /hello HTTP/1.1\r\nHost: ") + kSiteHost + "\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, request.data(), request.size())) return {};
  std::string answer;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const auto body = answer.find("\r\n\r\n");
  return answer.starts_with("HTTP/1.1 200") && body != std::string::npos ? answer.substr(body + 4) : std::string();
}

// GET /hello through a SOCKS5 inbound (no password asked), the name resolved by the engine.
std::string through_socks(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string result;
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char chosen[2] = {};
  const std::string host = kSiteHost;
  std::string connect = {5, 1, 0, 3, static_cast<char>(host.size())};
  connect += host;
  connect += {0, 80};
  unsigned char reply[10] = {};
  if (write_all(fd, greeting, sizeof greeting) && read_exact(fd, chosen, 2) && chosen[1] == 0 &&
      write_all(fd, connect.data(), connect.size()) && read_exact(fd, reply, sizeof reply) && reply[1] == 0)
    result = get_hello(fd);
  ::close(fd);
  return result;
}

// GET /hello through an HTTP CONNECT inbound.
std::string through_http(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string result;
  const std::string connect =
      std::string("CONNECT ") + kSiteHost + ":80 HTTP/1.1\r\nHost: " + kSiteHost + ":80\r\n\r\n";
  std::string head;
  char c = 0;
  if (write_all(fd, connect.data(), connect.size())) {
    while (!head.ends_with("\r\n\r\n") && read_exact(fd, &c, 1)) head += c;
    if (head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200")) result = get_hello(fd);
  }
  ::close(fd);
  return result;
}

// The processes whose executable is `exe`.
std::vector<int> processes_of(const std::filesystem::path& exe) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

class BridgeConnect : public testing::Test {
 protected:
  static void SetUpTestSuite() { start({}); }
  // The bridge on `machine`, the program's executable at `program` (a Windows path; none: the
  // bridge's own), with the provider's locations, a loopback site and system-proxy mode. A suite
  // that needs the folder before makes `dir_` itself.
  static void start(const platform::MachineOptions& machine, std::optional<std::string> program = std::nullopt) {
    if (!dir_) dir_ = new test_support::TempDir();
    // The exit services are reached only through the engine, under their public names.
    site_ = new test_support::HttpsServer(dir_->path(),
                                          {kSiteHost, "www.gstatic.com", "ipwho.is", "api.ip.sb", "ip-api.com"});
    site_->route("/hello", test_support::Route("hello"));
    site_->route("/generate_204", test_support::Route({}, 204));
    // Stands in for the public address the race around the tunnel checks.
    outside_ = new test_support::LoopbackListener([](int) {});
    // The UDP check's STUN server, reached directly through the door and through the engine by name.
    stun_ = new test_support::StunResponder();
    cores_ = new test_support::FakeCores();
    cores_->install("xray");
    write_knobs();

    std::filesystem::create_directories(dir_->path() / "platform");
    set_user_proxy();
    bridge::Options options{.data_dir = dir_->path() / "data",
                            .cores_dir = cores_->path(),
                            .platform_root = dir_->path() / "platform",
                            .ui_root = std::nullopt,
                            .port = 0,
                            .provider = true,
                            .machine = machine,
                            .door = {},
                            .program = std::move(program)};
    options.door.endpoints["1.1.1.1:443"] = outside_->port();
    // The automatic choice pings the provider's locations first: their servers answer on loopback.
    for (const char* server : {"203.0.113.11:443", "203.0.113.12:443", "203.0.113.13:443"})
      options.door.endpoints[server] = outside_->port();
    options.door.endpoints[stun_endpoint()] = stun_->port();
    options.door.ca_file = site_->ca_file();
    auto started = bridge::Bridge::start(options);
    ASSERT_TRUE(started) << started.error();
    bridge_ = started->release();

    // The provider's three locations, the automatic choice among them, system-proxy mode on ports
    // of this test's own.
    const auto url = *bridge_->provider_url();
    const auto subscribed = post(port(), "/invoke", R"({"cmd":"set_subscription","args":{"url":")" + url + R"("}})");
    ASSERT_EQ(subscribed.status, 200) << subscribed.body;
    settings::Settings wanted = settings::default_settings();
    wanted.mode = settings::ConnectionMode::system_proxy;
    wanted.socksPort = test_support::quiet_port();
    wanted.httpPort = test_support::quiet_port();
    std::string record;
    settings::write_settings_json(wanted, record);
    const auto saved = post(port(), "/invoke", R"({"cmd":"save_settings","args":{"settings":)" + record + "}}");
    ASSERT_EQ(saved.status, 200) << saved.body;
    socks_port_ = wanted.socksPort;
    http_port_ = wanted.httpPort;
  }
  static void TearDownTestSuite() {
    delete std::exchange(bridge_, nullptr);
    delete std::exchange(cores_, nullptr);
    delete std::exchange(outside_, nullptr);
    delete std::exchange(stun_, nullptr);
    delete std::exchange(site_, nullptr);
    delete std::exchange(dir_, nullptr);
  }
  void TearDown() override {
    (void)post(port(), "/invoke", R"({"cmd":"disconnect","args":{}})");
    std::filesystem::remove(stop_file());
  }

  static std::uint16_t port() { return bridge_->port(); }
  static std::filesystem::path stop_file() { return dir_->path() / "stop-forwarding"; }
  static std::filesystem::path marker() { return dir_->path() / "data" / "run" / "sysproxy.owner"; }

  // The engine reaches the loopback server under its public names; the file stops its forwarding.
  static void write_knobs() {
    auto targets = site_->socks_targets();
    targets[stun_endpoint()] = "127.0.0.1:" + std::to_string(stun_->port());
    cores_->knobs("xray", {{"targets", targets}, {"stop_forwarding_when_file", stop_file().string()}});
  }
  static std::string stun_endpoint() { return std::string(measurements::kStunHost) + ":3478"; }

  static platform::Wininet wininet() {
    return platform::Wininet(std::make_shared<const platform::Registry>(dir_->path() / "platform" / "registry"));
  }
  static void set_user_proxy() {
    auto lan = wininet();
    const platform::PerConnOption options[] = {
        {platform::kPerConnFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy},
        {platform::kPerConnProxyServer, std::optional<std::string>(kUserProxy)},
        {platform::kPerConnProxyBypass, std::optional<std::string>("<local>")}};
    ASSERT_TRUE(lan.set_options(options));
  }
  // The LAN connection's flags and server as the stand-in holds them.
  static std::pair<std::uint32_t, std::optional<std::string>> system_proxy() {
    auto lan = wininet();
    std::array<platform::PerConnOption, 2> options = {
        platform::PerConnOption{platform::kPerConnFlags, std::uint32_t{0}},
        platform::PerConnOption{platform::kPerConnProxyServer, std::optional<std::string>()}};
    EXPECT_TRUE(lan.query_options(options));
    return {std::get<std::uint32_t>(options[0].value), std::get<std::optional<std::string>>(options[1].value)};
  }

  static std::string status() {
    const auto snapshot = post(port(), "/invoke", R"({"cmd":"get_snapshot","args":{}})");
    const auto answer = json::Value::parse(snapshot.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("connection")) return snapshot.body;
    return answer["connection"].value("status", std::string());
  }

  // The connection's exit address and country as the snapshot carries them; none while absent.
  static std::optional<std::pair<std::string, std::string>> exit_address() {
    const auto snapshot = post(port(), "/invoke", R"({"cmd":"get_snapshot","args":{}})");
    const auto answer = json::Value::parse(snapshot.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("connection")) return std::nullopt;
    const auto& exit = answer["connection"].value("exit", json::Value());
    if (!exit.is_object()) return std::nullopt;
    return std::pair(exit.value("ip", std::string()), exit.value("countryCode", std::string()));
  }

  static bridge_test::Reply connect() { return post(port(), "/invoke", R"({"cmd":"connect","args":{}})"); }
  static bridge_test::Reply disconnect() { return post(port(), "/invoke", R"({"cmd":"disconnect","args":{}})"); }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::HttpsServer* site_ = nullptr;
  static inline test_support::LoopbackListener* outside_ = nullptr;
  static inline test_support::StunResponder* stun_ = nullptr;
  static inline test_support::FakeCores* cores_ = nullptr;
  static inline bridge::Bridge* bridge_ = nullptr;
  static inline std::uint16_t socks_port_ = 0;
  static inline std::uint16_t http_port_ = 0;
};

TEST_F(BridgeConnect, ConnectCarriesTrafficAndDisconnectGivesTheUsersProxyBack) {
  const auto connected = connect();
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(processes_of(cores_->exe("xray")).size(), 1u);
  // The system proxy points at the engine's HTTP port, and a marker says the program owns it.
  const auto taken = system_proxy();
  EXPECT_NE(taken.first & platform::kProxyTypeProxy, 0u);
  EXPECT_EQ(taken.second, "127.0.0.1:" + std::to_string(http_port_));
  EXPECT_TRUE(std::filesystem::exists(marker()));

  EXPECT_EQ(through_socks(socks_port_), "hello");
  EXPECT_EQ(through_http(http_port_), "hello");
  // The supervisor's probe reached the server through the engine under its public name.
  EXPECT_TRUE(test_support::eventually([&] {
    for (const auto& served : site_->requests())
      if (served.target == "/generate_204") return true;
    return false;
  }));

  const auto disconnected = disconnect();
  ASSERT_EQ(disconnected.status, 200) << disconnected.body;
  EXPECT_EQ(status(), "disconnected");
  EXPECT_TRUE(test_support::eventually([&] { return processes_of(cores_->exe("xray")).empty(); }));
  const auto given_back = system_proxy();
  EXPECT_NE(given_back.first & platform::kProxyTypeProxy, 0u);
  EXPECT_EQ(given_back.second, kUserProxy);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(BridgeConnect, TheUdpCheckMeasuresDirectlyAndThroughTheEnginesRelay) {
  ASSERT_EQ(connect().status, 200);
  const std::size_t before = stun_->received().size();
  const auto reply = post(port(), "/invoke", R"({"cmd":"udp_check","args":{"seconds":5}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = json::Value::parse(reply.body);
  ASSERT_TRUE(answer["direct"].is_object()) << reply.body;
  ASSERT_TRUE(answer["vpn"].is_object()) << reply.body;
  EXPECT_EQ(answer["direct"]["sent"], 20);
  EXPECT_EQ(answer["vpn"]["sent"], 20);
  EXPECT_TRUE(answer["vpnError"].is_null());
  EXPECT_EQ(answer["seconds"], 5);
  // Both lines' requests reached the server, the relayed ones without the relay's header.
  const auto requests = stun_->received();
  ASSERT_EQ(requests.size() - before, 40u);
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].size(), 20u);
  ASSERT_EQ(disconnect().status, 200);
}

TEST_F(BridgeConnect, ConnectingAgainRightAfterTrafficFindsThePortsFree) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto connected = connect();
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(status(), "connected");
    // Traffic leaves connections of the engine's fixed ports in TIME_WAIT.
    EXPECT_EQ(through_socks(socks_port_), "hello");
    EXPECT_EQ(through_http(http_port_), "hello");
    ASSERT_EQ(disconnect().status, 200);
  }
}

TEST_F(BridgeConnect, ATunnelThatStopsForwardingSendsTheAutomaticChoiceToTheNextLocation) {
  bridge_test::EventStream events(port());
  std::ofstream(stop_file()) << "stop";
  const auto connected = connect();
  ASSERT_EQ(connected.status, 200) << connected.body;
  // The supervisor's probe fails, the race finds the network around the tunnel: the run moves on.
  const auto [event, payload] =
      events.until([](const std::string& event, const std::string&) { return event == "toast-vars"; });
  EXPECT_NE(payload.find("switch.fallback"), std::string::npos) << payload;
}

TEST_F(BridgeConnect, TheFirstSuccessfulProbeShowsTheExitAddressAServiceAnsweredThroughTheEngine) {
  // One service's answer per host; a host without one answers 404.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, test_support::Route>> answers;
    std::pair<std::string, std::string> shown;
  };
  const Case cases[] = {
      {"the first service answers",
       {{"ipwho.is", test_support::Route(R"({"ip":"203.0.113.7","country_code":"NL"})")}},
       {"203.0.113.7", "nl"}},
      {"the first fails, the second answers",
       {{"ipwho.is", test_support::Route("{}", 500)},
        {"api.ip.sb", test_support::Route(R"({"ip":"198.51.100.20","country_code":"Fi"})")}},
       {"198.51.100.20", "fi"}},
      {"only the plain-HTTP service answers an IPv6 address",
       {{"ipwho.is", test_support::Route(R"({"ip":"word"})")},
        {"api.ip.sb", test_support::Route("[]")},
        {"ip-api.com", test_support::Route(R"({"query":"2001:db8::1","countryCode":"DE"})")}},
       {"2001:db8::1", "de"}},
  };
  const std::pair<std::string, std::string> paths[] = {
      {"ipwho.is", "/"}, {"api.ip.sb", "/geoip"}, {"ip-api.com", "/json/?fields=query,countryCode"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [host, path] : paths) site_->route_for_host(host, path, test_support::Route({}, 404));
    for (const auto& [host, answer] : c.answers)
      for (const auto& [known, path] : paths)
        if (known == host) site_->route_for_host(host, path, answer);
    const auto connected = connect();
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_TRUE(test_support::eventually([&] { return exit_address() == c.shown; }))
        << exit_address().value_or(std::pair<std::string, std::string>("none", "")).first;
    ASSERT_EQ(disconnect().status, 200);
  }
}

TEST_F(BridgeConnect, ThePollerReadsTheEnginesCountersIntoRatesHistoryAndUsage) {
  // xray's counters as the stand-in answers them, one reply a second, the last repeated.
  json::Value replies = json::Value::array();
  for (std::uint64_t i = 0; i < 4; ++i)
    replies.push_back({{"stats",
                        {{"outbound",
                          {{"proxy", {{"uplink", 1000 * i}, {"downlink", 5000 * i}}},
                           {"direct", {{"uplink", 10 * i}, {"downlink", 20 * i}}}}}}}});
  cores_->knobs("xray", {{"targets", site_->socks_targets()},
                         {"stop_forwarding_when_file", stop_file().string()},
                         {"debug_vars", replies}});
  // The rates go out while the window is shown.
  ASSERT_EQ(post(port(), "/control/seed", R"({"windowVisible":true})").status, 200);
  bridge_test::EventStream events(port());
  const auto connected = connect();
  ASSERT_EQ(connected.status, 200) << connected.body;
  // The interface hears the rates move, with the totals the engine counted.
  std::vector<std::uint64_t> heard;
  const auto [event, payload] = events.until([&heard](const std::string& event, const std::string& payload) {
    if (event != "traffic") return false;
    const auto traffic = json::Value::parse(payload);
    if (const auto down = traffic.value("down", std::uint64_t{0}); down != 0) heard.push_back(down);
    return traffic.value("totalDown", 0) >= 15000;
  });
  EXPECT_EQ(json::Value::parse(payload).value("totalUp", 0), 3000);
  // The history keeps the same rates. They are per second: on a busy machine the ticks come
  // further apart, so the rates need not add up to the bytes.
  const auto history = json::Value::parse(post(port(), "/invoke", R"({"cmd":"traffic_history","args":{}})").body);
  ASSERT_TRUE(history.is_array());
  std::vector<std::uint64_t> kept;
  for (const auto& sample : history)
    if (const auto down = sample.value("down", std::uint64_t{0}); down != 0) kept.push_back(down);
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(kept, heard);
  ASSERT_EQ(disconnect().status, 200);
  // The poller's end saved the hour; the command answers it.
  EXPECT_TRUE(test_support::eventually([&] {
    const auto usage = json::Value::parse(post(port(), "/invoke", R"({"cmd":"traffic_usage","args":{}})").body);
    std::uint64_t used = 0;
    const json::Value hours = usage.value("hours", json::Value::object());
    for (const auto& [hour, bucket] : hours.items())
      used += bucket.value("down", std::uint64_t{0});
    return used >= 15000 && std::filesystem::exists(dir_->path() / "data" / "usage.json");
  }));
  ASSERT_EQ(post(port(), "/control/seed", R"({"windowVisible":false})").status, 200);
  write_knobs();
}

// `./run`'s tree in a checkout that users may write: the program refuses to install the service
// from there, and says why and what to do, with this machine's own paths.
class BridgeServiceFromACheckout : public BridgeConnect {
 protected:
  static void SetUpTestSuite() {
    checkout_ = new test_support::TempDir();
    std::filesystem::create_directories(desktop());
    std::filesystem::copy_file(test_support::service_program_path(),
                               desktop() / std::string(service_client::kServiceExeName));
    // Every user may write the checkout, whoever runs the test.
    std::filesystem::permissions(checkout_->path(), std::filesystem::perms::all);
    start({}, platform::windows_path("/", desktop() / "tarvel_vpn"));
  }
  static void TearDownTestSuite() {
    BridgeConnect::TearDownTestSuite();
    delete std::exchange(checkout_, nullptr);
  }
  static std::filesystem::path desktop() { return checkout_->path() / "build-release" / "desktop"; }

  static inline test_support::TempDir* checkout_ = nullptr;
};

TEST_F(BridgeServiceFromACheckout, InstallingTheServiceSaysWhyNotAndWhatToDo) {
  const auto reply = post(port(), "/invoke", R"({"cmd":"install_service","args":{}})");
  ASSERT_EQ(reply.status, 422) << reply.body;
  const auto error = json::Value::parse(reply.body);
  EXPECT_EQ(error.value("code", std::string()), "service_install_failed") << reply.body;
  const std::string message = error.value("message", std::string());
  EXPECT_TRUE(message.starts_with((desktop() / std::string(service_client::kServiceExeName)).string() +
                                  " can be changed by users other than root ("))
      << message;
  EXPECT_NE(message.find("cmake --install"), std::string::npos) << message;
  EXPECT_EQ(message.find(R"(C:\)"), std::string::npos) << message;
}

// A new folder that root alone can change, with every folder above it: in the build tree when root
// owns it all the way up, else under /run; made by root with mode 0755. None when neither works
// (the tests do not run as root).
std::optional<std::filesystem::path> root_only_folder() {
  const platform::SystemPathOwners owners;
  for (const std::filesystem::path& base : {std::filesystem::path(test_support::build_tree_path()),
                                            std::filesystem::path("/run")}) {
    if (platform::open_to_users(base, owners)) continue;
    std::string made = (base / "q58-test-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) continue;
    std::filesystem::permissions(made, std::filesystem::perms(0755));
    if (!platform::open_to_users(made, owners)) return made;
    std::filesystem::remove_all(made);
  }
  return std::nullopt;
}

// The test tree installed by `cmake --install` under a prefix only root can change, on a drive of
// its own (the drive's folder comes from root_only_folder; the prefix is its opt/q58): the program
// installs the service from it through the elevated start, the service manager's stand-in runs
// it, and a TUN connection through the service starts the engines' stand-in as its sing-box.
class BridgeServiceTun : public BridgeConnect {
 protected:
  static void SetUpTestSuite() {
    drive_ = new std::optional<std::filesystem::path>(root_only_folder());
    if (!*drive_) return;
    const std::filesystem::path prefix = **drive_ / "opt" / "q58";
    test_support::ChildProcess install(test_support::cmake_program_path(),
                                       {"--install", test_support::build_tree_path(), "--prefix", prefix.string()},
                                       (**drive_ / "install.log").string());
    const int status = install.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cmake --install failed: see " << **drive_;
    std::filesystem::copy_file(test_support::fake_engine_path(), singbox());
    // The program and the service's programs share the bridge's platform root, and no Program
    // Files of the test's environment. The drive's ProgramData folder is left for the install.
    dir_ = new test_support::TempDir();
    env_.push_back(new test_support::EnvVar("Q58_PLATFORM_ROOT", (dir_->path() / "platform").string()));
    for (const char* name : {"ProgramW6432", "ProgramFiles", "ProgramData", "Q58_SCM_CHANNEL"})
      env_.push_back(new test_support::EnvVar(name, std::nullopt));
    start({.drive_root = **drive_}, R"(C:\opt\q58\bin\tarvel_vpn)");
    auto supervisor = platform::Supervisor::start(dir_->path() / "platform", **drive_);
    ASSERT_TRUE(supervisor) << platform::error_text(supervisor.error());
    supervisor_ = supervisor->release();
  }
  static void TearDownTestSuite() {
    if (*drive_) {
      (void)disconnect();
      // The session's socket belongs to the bridge's runtime, which goes first; the process's
      // handle cell keeps the state beyond it.
      bridge_->state().service_session->session.reset();
      delete std::exchange(supervisor_, nullptr);
      BridgeConnect::TearDownTestSuite();
      std::filesystem::remove_all(**drive_);
    }
    for (auto* env : env_) delete env;
    env_.clear();
    delete std::exchange(drive_, nullptr);
  }
  void SetUp() override {
    if (!*drive_) GTEST_SKIP() << "needs a folder only root can change: run the tests as root in a tree root owns";
    ASSERT_NE(supervisor_, nullptr) << "the suite did not start";
  }
  void TearDown() override {
    if (*drive_) BridgeConnect::TearDown();
  }
  static std::filesystem::path singbox() {
    return **drive_ / "opt" / "q58" / "bin" / "cores" / exe_names::exe_file("sing-box");
  }

  static inline std::optional<std::filesystem::path>* drive_ = nullptr;
  static inline platform::Supervisor* supervisor_ = nullptr;
  static inline std::vector<test_support::EnvVar*> env_;
};

TEST_F(BridgeServiceTun, TheInstalledTreeInstallsTheServiceAndATunConnectionStartsItsEngine) {
  const std::filesystem::path bin = **drive_ / "opt" / "q58" / "bin";
  EXPECT_TRUE(std::filesystem::exists(bin / "tarvel_vpn"));
  EXPECT_TRUE(std::filesystem::exists(bin / std::string(service_client::kServiceExeName)));
  const auto installed = post(port(), "/invoke", R"({"cmd":"install_service","args":{}})");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, R"({"installed":true,"running":true})");

  settings::Settings wanted = settings::default_settings();
  wanted.mode = settings::ConnectionMode::tun;
  wanted.useService = true;
  wanted.socksPort = socks_port_;
  wanted.httpPort = http_port_;
  std::string record;
  settings::write_settings_json(wanted, record);
  const auto saved = post(port(), "/invoke", R"({"cmd":"save_settings","args":{"settings":)" + record + "}}");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const auto connected = connect();
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(status(), "connected");
  // The service started its sing-box from its own cores folder, with the TUN front the program
  // asked for written into its run folder on the drive; xray runs beside it as the program's engine.
  EXPECT_EQ(processes_of(singbox()).size(), 1u);
  EXPECT_EQ(processes_of(cores_->exe("xray")).size(), 1u);
  std::ifstream written(**drive_ / "ProgramData" / "Q58 VPN" / "run" / "sing-box.json");
  const auto config = json::Value::parse(written, nullptr, false);
  ASSERT_TRUE(config.is_object());
  bool tun = false;
  for (const auto& inbound : config.value("inbounds", json::Value::array()))
    tun = tun || inbound.value("type", "") == "tun";
  EXPECT_TRUE(tun) << config.dump();

  ASSERT_EQ(disconnect().status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return processes_of(singbox()).empty(); }));
}

}  // namespace
