// The refresh against a provider on loopback, through the program's own download: directly,
// through the engine's SOCKS inbound, through a location's temporary engine, and cut short by the
// program's exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "desktop/catalogue/key_activation.hpp"
#include "desktop/catalogue/subscription_download.hpp"
#include "desktop/catalogue/subscription_refresh.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "platform/system/registry.hpp"
#include "support/base64.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/https_server.hpp"
#include "support/refresh_env.hpp"
#include "support/socks5_server.hpp"
#include "support/used_port.hpp"

namespace {

using tests::location;

// The HTTPS server, the downloads' host list and the app's catalogue hosts all take this one list,
// so a test URL on another host has to be added here.
const std::vector<std::string> kHosts = {"sub.example.com"};
const std::string A = "https://sub.example.com/s/a";
const std::string B = "https://sub.example.com/s/b";

// Builds one share link. The part after `#` becomes the node's name, so trojan("A1", 443) is what
// the tests later find stored as "A1".
std::string trojan(std::string_view name, int port) {
  return "trojan://pw@203.0.113.5:" + std::to_string(port) + "#" + std::string(name);
}

// Member order matters here: `server` writes into the base's `dir`, `socks` takes its target map
// from `server`, and `device` reads `registry`. Moving one above what it uses would hand it an
// object that is not constructed yet.
struct LoopbackEnv : tests::RefreshEnv {
  platform::Registry registry{dir / "registry"};
  test_support::HttpsServer server{dir.path(), kHosts};
  test_support::Socks5Server socks{std::nullopt, server.socks_targets()};
  std::shared_ptr<catalogue::DeviceInfo> device = std::make_shared<catalogue::DeviceInfo>(registry);
  std::shared_ptr<net::ClockOffsets> offsets =
      std::make_shared<net::ClockOffsets>(std::make_shared<platform::SystemClock>());

  LoopbackEnv() {
    app->catalogue_hosts = kHosts;  // no mirror: every name the downloads meet is on loopback
    // The provider's body is base64 over newline-separated links. /s/a carries one location and
    // /s/b two, so the number of stored nodes already tells which key was downloaded.
    server.route("/s/a", test_support::Route(test_support::base64(trojan("A1", 443) + "\n")));
    server.route("/s/b",
                 test_support::Route(test_support::base64(trojan("B1", 443) + "\n" + trojan("B2", 8443) + "\n")));
  }

  // The program's download; a direct one meets a closed port when `direct_fails`. Proxied
  // downloads resolve their names at the SOCKS server.
  void use_program_download(bool direct_fails) {
    // The lambda keeps `this` and builds new download pools whenever a refresh asks for its
    // dependencies, with the timeout, TLS and HTTP choices of that refresh. The environment must
    // therefore outlive the refresh it runs.
    services->deps_for = [this, direct_fails](const catalogue::RefreshRequestOptions& o) {
      const catalogue::DownloadOptions options{.timeout = o.timeout, .tls = o.tls, .http = o.http};
      net::ClientEnv direct;
      direct.ca_file = server.ca_file();
      // The entry reads host:port:connect-host:connect-port. It sends sub.example.com:443 to port
      // 1 on loopback, where the connection is refused at once, so the direct route fails quickly
      // and the race moves on to the next one.
      direct.connect_to =
          direct_fails ? std::vector<std::string>{"sub.example.com:443:127.0.0.1:1"} : server.connect_to();
      // No `connect_to` on this side: the redirect would act before the proxy sees the name, and
      // the tests want to find "sub.example.com:443" among the targets the proxy was asked for.
      net::ClientEnv proxied;
      proxied.ca_file = server.ca_file();
      auto straight = std::make_shared<catalogue::PoolDownloads>(
          rt, catalogue::DownloadShared{.device = device, .hosts = kHosts, .env = direct, .offsets = offsets}, options);
      auto tunnelled = std::make_shared<catalogue::PoolDownloads>(
          rt, catalogue::DownloadShared{.device = device, .hosts = kHosts, .env = proxied, .offsets = offsets},
          options);
      // The race uses one download function for all its routes, and the presence of `call.proxy`
      // picks the pool. The function shares ownership of both pools, so they live as long as the
      // race may call it.
      return fakes::race_deps(
          [straight, tunnelled](net::DownloadCall call) {
            return call.proxy ? tunnelled->download(std::move(call)) : straight->download(std::move(call));
          },
          sleeper.sleep());
    };
  }

  // Compares the whole request target, so "/s/a" does not match a request for "/s/a/json".
  bool requested(std::string_view target) {
    for (const auto& r : server.requests())
      if (r.target == target) return true;
    return false;
  }
};

std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.name);
  return out;
}

}  // namespace

TEST(SubscriptionRefreshLoopback, AnotherKeyDirectlySwitchesKeysOnDiskAndInMemory) {
  LoopbackEnv env;
  env.use_program_download(false);
  env.activate(A, {location("a1", "A one")}, "a1");
  // With a connection up on a location of A, the switch to B has to restart the engine, which is
  // what the check of starts() below relies on.
  env.set_status(connection_status::ConnectionState::connected);

  const auto answer = env.refresh(B);
  ASSERT_TRUE(answer) << command_error::code_text(answer.error()) << " " << answer.error().message;
  // The restart goes on after the refresh has answered; joining the runtime first makes starts()
  // final before it is read.
  env.rt.join();
  EXPECT_TRUE(env.requested("/s/b"));
  // The direct route answered, so the race never had to open the proxied one.
  EXPECT_TRUE(env.socks.targets_asked().empty());
  EXPECT_EQ(answer->nodes.size(), 2u);
  EXPECT_EQ(names(env.app->profile.read()->nodes), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_EQ(env.engine->starts(), std::vector<bool>{false});

  // settings.json: the new key, automatic choice (B remembers no location).
  const auto settings = env.settings_on_disk();
  EXPECT_EQ(settings.subscriptionUrl, B);
  EXPECT_EQ(settings.selected, std::nullopt);
  EXPECT_EQ(env.app->settings.read()->subscriptionUrl, B);
  // profile.json: B's download.
  const Profile stored = env.profile_on_disk();
  EXPECT_EQ(names(stored.nodes), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_GT(stored.fetchedAt, 0);
  // subscriptions.json: A parked with its content and choice, B without.
  const auto entries = env.registry_on_disk();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].url, A);
  ASSERT_TRUE(entries[0].profile);
  // The parked copy holds A's content from before the switch, not anything downloaded now.
  EXPECT_EQ(names(entries[0].profile->nodes), std::vector<std::string>{"A one"});
  EXPECT_EQ(entries[0].selected, "a1");
  EXPECT_EQ(entries[1].url, B);
  // The active key's content lives in profile.json; its registry entry stays without a copy until
  // the key is parked.
  EXPECT_FALSE(entries[1].profile);
  EXPECT_EQ(entries.size(), env.app->registry.lock()->size());

  const auto profile_events = env.events_named("profile");
  ASSERT_FALSE(profile_events.empty());
  // The last event is the one that counts, since an interface keeps what it was told last; "B2"
  // can come only from the new key's download.
  EXPECT_NE(profile_events.back().find("\"B2\""), std::string::npos);
  const auto settings_events = env.events_named("settings");
  ASSERT_FALSE(settings_events.empty());
  EXPECT_NE(settings_events.back().find(B), std::string::npos);
}

// The direct route meets the closed port, and the app's proxy endpoint points at the test's SOCKS
// server, so a stored "A1" proves that the body came through the tunnel route.
TEST(SubscriptionRefreshLoopback, ThroughTheEnginesProxyWhenTheDirectRouteFails) {
  LoopbackEnv env;
  env.use_program_download(true);
  env.activate(A, {location("a1", "A one")}, "a1");
  *env.app->proxy_endpoint.lock() = net::LocalProxy{.auth = std::nullopt, .socks_port = env.socks.port()};

  const auto answer = env.refresh(std::nullopt);
  ASSERT_TRUE(answer) << command_error::code_text(answer.error()) << " " << answer.error().message;
  const auto asked = env.socks.targets_asked();
  ASSERT_FALSE(asked.empty());
  // The target arrives as a name, not as an address, so resolving it was left to the proxy.
  for (const auto& target : asked) EXPECT_EQ(target, "sub.example.com:443");
  EXPECT_EQ(names(env.profile_on_disk().nodes), std::vector<std::string>{"A1"});
  EXPECT_TRUE(env.logged("Подписка: загружено через туннель"));
}

// No proxy endpoint is set here, so the second route is a location started for the download. The
// SOCKS server plays that location's engine.
TEST(SubscriptionRefreshLoopback, ThroughALocationStartedForTheDownload) {
  LoopbackEnv env;
  env.use_program_download(true);
  env.activate(A, {location("a1", "A one")}, "a1");
  auto released = std::make_shared<bool>(false);
  const std::uint16_t port = env.socks.port();
  env.services->start_location =
      [released, port](Node node) -> runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> {
    // EXPECT rather than ASSERT, because ASSERT expands to a plain `return`, which a coroutine
    // does not allow.
    EXPECT_EQ(node.id, "a1");
    // A shared_ptr runs its deleter even for a null pointer, so this guard owns nothing and merely
    // reports when its last copy is dropped. That moment stands for the stop of the temporary
    // engine.
    std::shared_ptr<void> guard(nullptr, [released](void*) { *released = true; });
    co_return catalogue::LocationProxy{.endpoint = {.auth = std::nullopt, .socks_port = port}, .guard = guard};
  };

  const auto answer = env.refresh(std::nullopt);
  ASSERT_TRUE(answer) << command_error::code_text(answer.error()) << " " << answer.error().message;
  EXPECT_FALSE(env.socks.targets_asked().empty());
  EXPECT_TRUE(*released) << "the temporary engine is stopped once the fetch is over";
  EXPECT_EQ(names(env.profile_on_disk().nodes), std::vector<std::string>{"A1"});
  EXPECT_TRUE(env.logged("Подписка: загружено через локацию A one"));
}

namespace {

// The files a refresh may write, by name; absent ones are left out.
std::map<std::string, std::string> stored_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* name : {"profile.json", "settings.json", "subscriptions.json"}) {
    std::ifstream in(dir / name, std::ios::binary);
    // A file that is absent does not open and gets no key, so comparing two of these maps catches
    // a newly created file as well as a changed one.
    if (in) out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

TEST(SubscriptionRefreshLoopback, ARefreshCutShortByTheExitStoresNothing) {
  struct Case {
    const char* what;
    const char* hanging;  // the request the provider takes and never answers
    bool moves;           // the first download announces a new address
  };
  // In the first case the request for /s/a/json hangs. In the second, /s/a answers with a new-url
  // header, the refresh goes on to /s/moved, and the request for /s/moved/json hangs.
  const Case cases[] = {
      {"the download itself", "/s/a/json", false},
      {"the download of the announced new address", "/s/moved/json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackEnv env;
    env.use_program_download(false);
    env.server.route(c.hanging, test_support::Route().hang());
    if (c.moves)
      env.server.route("/s/a", test_support::Route(test_support::base64(trojan("A1", 443) + "\n"))
                                   .header("new-url", "https://sub.example.com/s/moved"));
    env.activate(A, {location("a1", "A one")}, "a1");
    // The request's own timeout has to lie well beyond the moment of the exit, or the refresh
    // would end as a timeout and not as a cancellation.
    env.app->settings.write()->subscription.timeoutSecs = 60;
    Profile stored = *env.app->profile.read();
    // Puts a profile on disk first, so that the comparison below has real content to protect and
    // profile_on_disk() has something to read.
    ASSERT_TRUE(catalogue::save_profile_json(*env.app, env.store, stored));
    const auto before = stored_files(env.dir.path());

    // The program ends while the provider keeps the request waiting.
    std::thread ending([&env, &c] {
      // The exit is signalled once the provider has received the hanging request, so it hits a
      // download in flight and not a refresh that has yet to start.
      if (test_support::eventually([&env, &c] { return env.requested(c.hanging); })) env.rt.signal_exit();
    });
    const auto answer = env.refresh(std::nullopt);
    // Joined before the first ASSERT after the refresh: an early return with the thread still
    // joinable would terminate the whole test program.
    ending.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, command_error::Code::cancelled);
    EXPECT_EQ(stored_files(env.dir.path()), before);
    // A cancelled refresh is not a failed one: it leaves no error text in the stored profile and,
    // as checked below, no failure line in the log.
    EXPECT_FALSE(env.profile_on_disk().lastError);
    EXPECT_EQ(env.app->settings.read()->subscriptionUrl, A);
    for (const auto& line : env.log_texts()) {
      EXPECT_EQ(line.find("Не удалось обновить подписку"), std::string::npos) << line;
      EXPECT_EQ(line.find("новый адрес от сервиса не ответил"), std::string::npos) << line;
    }
  }
}

TEST(SubscriptionRefreshLoopback, ThroughTheProgramsTemporaryEngineForTheSelectedLocation) {
  LoopbackEnv env;
  env.use_program_download(true);
  test_support::FakeCores cores;
  cores.install("xray");
  nlohmann::json targets = nlohmann::json::object();
  // The fake xray gets the same name-to-loopback map as the SOCKS server, so a download through
  // its inbound reaches the same HTTPS server.
  for (const auto& [from, to] : env.server.socks_targets()) targets[from] = to;
  cores.knobs("xray", {{"targets", targets}});
  env.app->cores_dir = cores.path();
  env.app->engine_ports = test_support::reserve_quiet_ports;
  Node a1 = location("a1", "A one");
  a1.address = "a1.example";
  // The program itself starts an engine for this node, so it needs an address and a complete
  // outbound, which the plain nodes of the other tests do without.
  a1.outbound = json::Value{
      {"protocol", "vless"},
      {"settings", {{"vnext", {{{"address", "a1.example"}, {"port", 443}, {"users", {{{"id", "u"}}}}}}}}},
      {"streamSettings", {{"security", "tls"}}}};
  env.activate(A, {a1}, "a1");
  // The program's own location proxy behind the test's services.
  const auto program = catalogue::program_refresh_services(
      env.rt, catalogue::DownloadShared{.device = env.device, .hosts = kHosts, .env = {}, .offsets = env.offsets},
      nullptr, [app = env.app] { return app; });
  ASSERT_TRUE(program->starts_location_proxies());
  std::vector<std::uint32_t> engines_while_running;
  // Wraps the program's own start to list the temporary engines right after it, while the guard in
  // `started` still keeps the engine alive. After the refresh it would be too late to learn the
  // process id.
  env.services->start_location = [program, &engines_while_running, app = env.app](Node node)
      -> runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> {
    auto started = co_await program->start_location_proxy(std::move(node));
    engines_while_running = engine::temp_engine_pids(*app);
    co_return started;
  };

  const auto answer = env.refresh(std::nullopt);
  ASSERT_TRUE(answer) << command_error::code_text(answer.error()) << " " << answer.error().message;
  EXPECT_EQ(names(env.profile_on_disk().nodes), std::vector<std::string>{"A1"});
  EXPECT_TRUE(env.logged("Подписка: загружено через локацию A one"));
  ASSERT_EQ(engines_while_running.size(), 1u);
  // The guard was dropped with the fetch: the engine is gone.
  EXPECT_TRUE(engine::temp_engine_pids(*env.app).empty());
  // Signal 0 sends nothing and only asks whether the process exists. An exited child that nobody
  // has waited for still counts as existing, so a failure here means that the engine was also
  // reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(engines_while_running.front()), 0), 0);
}
