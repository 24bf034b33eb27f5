/*
 * Feeds connect requests, local ports and route settings to the option builders of an engine start
 * and compares what comes out field by field. The input comes from request_for, the outside world
 * from options_env: a fixed controller port, an own program path, IPv6 off and a lookup that
 * answers nothing. The small helpers for MTU, CIDRs and DNS text are checked on their own, and
 * their rules show up again in the built options. EngineEnv runs the async builders and holds the
 * state whose stop signal cancels them. The system_start_options_env tests use the program's own
 * environment, fed by a scripted port reservation or a loopback listener.
 */
#include "desktop/engine/start_options.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/import/links.hpp"
#include "core/pipe/protocol.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/registry.hpp"
#include "support/engine_env.hpp"
#include "support/loopback_server.hpp"
#include "support/start_fakes.hpp"
#include "support/temp_dir.hpp"

namespace {

using command_error::CommandError;

// The length has to match exactly, so a secret cut short fails just as one with an upper-case
// digit does.
bool lower_hex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The parse results are dereferenced unchecked, so the three literals have to stay parseable. The
// node's host is an IP address, which makes its bypass entry known without any DNS answer.
engine_types::ConnectRequest request_for(const std::filesystem::path& cores) {
  engine_types::ConnectRequest request;
  request.node = *links::parse_link("vless://u@203.0.113.7:443?security=tls&sni=vpn.example#one");
  request.cores_dir = cores;
  request.remote_dns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  request.direct_dns = *dns::parse_dns_server("77.88.8.8");
  return request;
}

// Lookups that answer nothing and count the names asked.
struct CountingLookup {
  // Shared, because options_env throws its CountingLookup away at once while the closure goes on
  // writing to the list.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  net::DnsLookup lookup() const {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The stored
    // DnsLookup therefore has to outlive the awaitables it hands out, or asked dangles.
    return [asked = asked](dns::DnsServer, std::string name, bool,
                           std::chrono::milliseconds) -> boost::asio::awaitable<std::vector<ip::Address>> {
      asked->push_back(std::move(name));
      co_return std::vector<ip::Address>{};
    };
  }
};

// The controller port ends up as the port of clashApi, so its default differs from the ports the
// tests pass themselves, such as 20001 or 20005.
test_support::ScriptedStartOptions options_env(std::uint16_t controller = 40000) {
  test_support::ScriptedStartOptions env;
  env.lookup = CountingLookup{}.lookup();
  env.port = [controller]() -> std::expected<std::uint16_t, CommandError> { return controller; };
  // This path becomes the fourth entry of corePaths, behind the three engines.
  env.own_exe = [] { return std::optional<std::string>("/opt/q58/tarvel_vpn"); };
  env.ipv6_on = false;
  return env;
}

// The state's drive root is the machine's own, "/".
std::string windows_text(const std::filesystem::path& path) {
  // A path that has no Windows form under this root is compared as its plain text.
  return platform::windows_path(platform::MachineOptions{}.drive_root, path).value_or(path.string());
}

}  // namespace

TEST(TunMtu, ClampedTo1280Through9000AndUnsetIs9000) {
  struct Case {
    std::optional<std::uint16_t> configured;
    std::uint32_t mtu;
  };
  // Both limits are tried from outside and on the spot: 1000 is raised to 1280 and 65000 is cut to
  // 9000, while 1280 and 9000 stay. No value at all gives the upper limit.
  const Case cases[] = {{std::nullopt, 9000}, {1000, 1280}, {1280, 1280}, {1400, 1400}, {9000, 9000}, {65000, 9000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or(0));
    EXPECT_EQ(engine::tun_mtu(c.configured), c.mtu);
  }
}

TEST(ProxyCidrs, GeoipSkippedRepeatsTakenOnceAtMost64) {
  std::vector<std::string> rules = {"geoip:ru", "example.org"};
  // Seventy distinct networks, 10.0 to 10.69, are six more than the result may hold.
  for (int i = 0; i < 70; ++i) rules.push_back(fmt::format("10.{}.0.0/16", i));
  // Index 3 is right behind the original at index 2, after the geoip rule and the host name.
  rules.insert(rules.begin() + 3, "10.0.0.0/16");  // the first CIDR again
  rules.push_back("not a rule/99");
  const auto cidrs = engine::proxy_cidrs(rules);
  ASSERT_EQ(cidrs.size(), 64u);
  EXPECT_EQ(cidrs.front(), "10.0.0.0/16");
  EXPECT_EQ(cidrs[1], "10.1.0.0/16");
  // The repeat must not use up a place: if it did, the 64 entries would end at 10.62 instead of
  // 10.63.
  EXPECT_EQ(cidrs.back(), "10.63.0.0/16");
  EXPECT_EQ(std::set<std::string>(cidrs.begin(), cidrs.end()).size(), 64u);
}

TEST(DnsServerText, PresetsKeepTheirOwnTextOthersByKind) {
  struct Case {
    std::string_view name;
    dns::DnsServer server;
    std::string text;
  };
  // Apart from the preset, the port is left out just for UDP on 53. TCP keeps its scheme and :53,
  // and an IPv6 host gets brackets when a port follows, since its own colons would otherwise run
  // into the port's.
  const Case cases[] = {
      {"cloudflare preset", *dns::parse_dns_server("https://1.1.1.1/dns-query"), "https://1.1.1.1/dns-query"},
      {"udp on 53", {"192.0.2.53", "", 53, dns::DnsKind::udp}, "192.0.2.53"},
      {"udp elsewhere", {"192.0.2.53", "", 5353, dns::DnsKind::udp}, "192.0.2.53:5353"},
      {"tcp", {"192.0.2.53", "", 53, dns::DnsKind::tcp}, "tcp://192.0.2.53:53"},
      {"udp v6 elsewhere", {"2001:db8::53", "", 5353, dns::DnsKind::udp}, "[2001:db8::53]:5353"},
      {"doh", {"dns.example", "/q", 443, dns::DnsKind::doh}, "https://dns.example:443/q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::dns_server_text(c.server), c.text);
  }
  // Every preset that reads as a server writes back as its own text.
  for (const auto& preset : dns::DNS_PRESETS)
    if (const auto server = dns::parse_dns_server(preset.address)) {
      const std::string text = engine::dns_server_text(*server);
      // Parsed servers are compared here, so two spellings of one server count as equal. Preset
      // addresses that don't parse are passed over.
      EXPECT_EQ(dns::parse_dns_server(text), server) << preset.id;
    }
}

TEST(DirectDnsUrl, SchemeHostPortAndPath) {
  // Unlike dns_server_text, this form spells out scheme and port even for plain UDP on 53.
  EXPECT_EQ(engine::direct_dns_url(*dns::parse_dns_server("77.88.8.8")), "udp://77.88.8.8:53");
  EXPECT_EQ(engine::direct_dns_url({"192.0.2.1", "", 5353, dns::DnsKind::tcp}), "tcp://192.0.2.1:5353");
  EXPECT_EQ(engine::direct_dns_url({"192.0.2.1", "/dns-query", 443, dns::DnsKind::doh}),
            "https://192.0.2.1:443/dns-query");
}

TEST(Ipv6Usable, OnlyBitZeroOfDisabledComponentsTurnsItOff) {
  test_support::TempDir dir;
  const platform::Registry registry(dir.path());
  constexpr std::string_view kKey = R"(SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters)";
  EXPECT_TRUE(engine::ipv6_usable(registry));  // no key at all
  auto key = platform::create_registry_key(registry, platform::RootKey::LocalMachine, kKey, platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  EXPECT_TRUE(engine::ipv6_usable(registry));  // no value
  struct Case {
    std::uint32_t value;
    bool usable;
  };
  // 0x20 has bit 0 clear, so IPv6 stays usable though the value is not zero; 0xFF and 0x01 have it
  // set. A plain check for a nonzero value would get 0x20 wrong.
  for (const Case c : {Case{0x20, true}, Case{0xFF, false}, Case{0x01, false}, Case{0, true}}) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(platform::set_registry_dword(*key, "DisabledComponents", c.value));
    EXPECT_EQ(engine::ipv6_usable(registry), c.usable);
  }
  // A read that fails is expected to count like a missing value: IPv6 is taken as usable.
  const platform::Registry unreadable(dir.path(), {.uid = std::nullopt, .fail_reads_with = 5});
  EXPECT_TRUE(engine::ipv6_usable(unreadable));
}

TEST(TunOptions, FilledFromSettingsPortsAndTheDirectServer) {
  test_support::EngineEnv env;
  auto request = request_for(env.cores.path());
  request.settings.split = options::SplitMode::bypass;
  request.settings.splitApps = {"game.exe"};
  request.settings.ipMode = options::IpMode::dual;
  request.settings.tunMtu = 1400;
  engine_types::LocalPorts ports;
  ports.socks = 20001;
  ports.games = 20004;
  ports.inbound_auth = options::LocalAuth{"u", "p"};
  options::RouteOptions route;
  // The geoip rule is dropped on the way, as in proxy_cidrs, which leaves one network for the
  // tunnel.
  route.customProxy = {"geoip:ru", "198.51.100.0/24"};

  // 20005 is passed apart from the other ports and comes out as dnsPort; 40000 comes from
  // options_env.
  const auto tun = env.run(engine::build_tun_options(*env.state, request, ports, route, 20005, options_env()));
  ASSERT_TRUE(tun) << command_error::code_text(tun.error());
  EXPECT_EQ(tun->interfaceName, "Q58");
  EXPECT_EQ(tun->mtu, 1400u);
  EXPECT_EQ(tun->split, options::SplitMode::bypass);
  EXPECT_EQ(tun->apps, std::vector<std::string>{"game.exe"});
  EXPECT_EQ(tun->corePaths,
            (std::vector<std::string>{windows_text(env.cores.exe("xray")), windows_text(env.cores.exe("sing-box")),
                                      windows_text(env.cores.exe("mihomo")), windows_text("/opt/q58/tarvel_vpn")}));
  // The scripted lookup answers nothing, so this address has to come from the node's literal host.
  EXPECT_EQ(tun->bypassIps, std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(tun->ipMode, options::IpMode::dual);
  EXPECT_EQ(tun->logLevel, "warn");
  EXPECT_EQ(tun->socksAuth, ports.inbound_auth);
  EXPECT_EQ(tun->proxyCidrs, std::vector<std::string>{"198.51.100.0/24"});
  ASSERT_TRUE(tun->clashApi);
  EXPECT_EQ(tun->clashApi->port, 40000);
  EXPECT_TRUE(lower_hex(tun->clashApi->secret, 64)) << tun->clashApi->secret;
  EXPECT_EQ(tun->gamesPort, std::optional<std::uint16_t>(20004));
  // Follows ipv6_on of the environment, which is false, even though the settings ask for dual
  // mode.
  EXPECT_FALSE(tun->ipv6);
  EXPECT_EQ(tun->socksPort, 20001);
  EXPECT_EQ(tun->dnsPort, 20005);
  EXPECT_EQ(tun->directDns, std::optional<std::string>("udp://77.88.8.8:53"));
  EXPECT_FALSE(tun->directDnsNames);

  // A new secret for every start; no own path leaves the three engines.
  auto env2 = options_env();
  env2.own_exe = [] { return std::optional<std::string>(); };
  const auto again = env.run(engine::build_tun_options(*env.state, request, ports, route, 20005, env2));
  ASSERT_TRUE(again);
  // With 64 hex digits a chance match is out of the question, so equal secrets would mean that the
  // value was kept between starts.
  EXPECT_NE(again->clashApi->secret, tun->clashApi->secret);
  EXPECT_EQ(again->corePaths.size(), 3u);
  EXPECT_EQ(request.settings.tunMtu, std::optional<std::uint16_t>(1400));
}

TEST(TunOptions, FailsWithTheStopSignalOrTheFreePortError) {
  test_support::EngineEnv env;
  const auto request = request_for(env.cores.path());
  auto failing = options_env();
  // The port's error must reach the caller with its own code and text, not replaced by a general
  // one.
  failing.port = []() -> std::expected<std::uint16_t, CommandError> {
    return std::unexpected(CommandError{command_error::Code::io, "no socket", std::nullopt});
  };
  EXPECT_EQ(env.run(engine::build_tun_options(*env.state, request, {}, {}, 1, failing)).error(),
            (CommandError{command_error::Code::io, "no socket", std::nullopt}));

  // Raised before the builder runs, so the start is cancelled although options_env has a port
  // ready.
  env.state->stop_signal.set(true);
  EXPECT_EQ(env.run(engine::build_tun_options(*env.state, request, {}, {}, 1, options_env())).error(),
            (CommandError{command_error::Code::cancelled, "", std::nullopt}));
}

// The program's start options take each port from the reservation they were given, the state's,
// so tests can hand the engines ports held for them.
TEST(SystemStartOptions, EachPortComesFromTheReservation) {
  std::vector<std::size_t> asked;
  const auto options = engine::system_start_options_env(
      {}, [&asked](std::size_t count) -> std::expected<std::vector<std::uint16_t>, std::string> {
        asked.push_back(count);
        // The count is pushed first, so the size is 1 on the first call and 2 on the second, which
        // gives ports 20001 and 20002.
        return std::vector<std::uint16_t>{static_cast<std::uint16_t>(20000 + asked.size())};
      });
  EXPECT_EQ(options->free_port(), std::uint16_t{20001});
  EXPECT_EQ(options->free_port(), std::uint16_t{20002});
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 1}));

  const auto failing = engine::system_start_options_env(
      {}, [](std::size_t) -> std::expected<std::vector<std::uint16_t>, std::string> {
        return std::unexpected(std::string("Address already in use (os error 98)"));
      });
  // The reservation fails with bare text; free_port adds the io code and keeps the text as the
  // message.
  EXPECT_EQ(failing->free_port(), (std::unexpected(CommandError{command_error::Code::io,
                                                                "Address already in use (os error 98)", std::nullopt})));
}

TEST(StartTunRequest, KeysInByteOrderAtEveryLevel) {
  options::TunOptions tun;
  tun.interfaceName = "Q58";
  tun.clashApi = options::ClashApi{1, std::string(64, 'a')};
  tun.socksAuth = options::LocalAuth{"u", "p"};
  // clientExe sorts before cmd because l comes before m, and apps leads the options. A new key
  // with an earlier name would change this prefix.
  const std::string line = protocol::request_line(service_client::start_tun_request(tun, ""));
  EXPECT_TRUE(line.starts_with(R"({"clientExe":"","cmd":"start_tun","options":{"apps":)")) << line;
  EXPECT_NE(line.find(R"("clashApi":{"port":1,"secret":)"), std::string::npos) << line;
  // LocalAuth is filled user first but written pass first, so the order comes from the key names
  // and not from the fields.
  EXPECT_NE(line.find(R"("socksAuth":{"pass":"p","user":"u"})"), std::string::npos) << line;
}

TEST(SingboxOptions, FilledForAFullStartWithItsTunPart) {
  test_support::TempDir cores;
  auto request = request_for(cores.path());
  request.settings.ipMode = options::IpMode::ipv6;
  request.settings.split = options::SplitMode::only;
  request.settings.splitApps = {"a.exe"};
  request.fragment = options::FragmentRule{{"example.org"}, "tlshello", "1-3", "1"};
  // Filled by position. The checks below tie 1, 2 and 3 to the SOCKS, HTTP and probe ports;
  // distinct numbers reveal a swap.
  engine_types::LocalPorts ports{options::LocalAuth{"i", "ip"}, options::LocalAuth{"p", "pp"}, 1, 2, 3, 4};
  options::RouteOptions route;
  route.mode = options::RoutingMode::smart;
  engine::SingboxInputs inputs{"127.0.0.1", route, {5, std::string(64, 'b')}, std::nullopt, std::nullopt, true};

  auto proxy = engine::build_singbox_options(request, ports, inputs);
  EXPECT_EQ(proxy.listen, "127.0.0.1");
  EXPECT_EQ(proxy.socksPort, 1);
  EXPECT_EQ(proxy.httpPort, 2);
  EXPECT_EQ(proxy.probePort, 3);
  EXPECT_EQ(proxy.route, route);
  EXPECT_EQ(proxy.ipMode, options::IpMode::ipv6);
  EXPECT_EQ(proxy.remoteDns, "https://1.1.1.1/dns-query");
  // Here the direct server keeps the short form of dns_server_text, not the URL that the TUN
  // options carry.
  EXPECT_EQ(proxy.directDns, "77.88.8.8");
  EXPECT_EQ(proxy.clashApiPort, 5);
  EXPECT_EQ(proxy.clashSecret, std::string(64, 'b'));
  // As a local sing-box reads it; the start through the service converts it.
  EXPECT_EQ(proxy.rulesDir, (cores.path() / "rules").string());
  EXPECT_EQ(proxy.logLevel, "warn");
  EXPECT_EQ(proxy.inboundAuth, ports.inbound_auth);
  EXPECT_EQ(proxy.probeAuth, ports.probe_auth);
  EXPECT_EQ(proxy.fragment, request.fragment);
  EXPECT_FALSE(proxy.tun);

  // With the bypass list, the own path and the IPv6 flag set, the same request and ports now yield
  // a tun part, which the first build lacked.
  inputs.tun_bypass = std::vector<std::string>{"203.0.113.7"};
  inputs.own_exe = "C:\\q58\\tarvel_vpn.exe";
  inputs.ipv6 = false;
  const auto full = engine::build_singbox_options(request, ports, inputs);
  ASSERT_TRUE(full.tun);
  EXPECT_EQ(full.tun->interfaceName, "Q58");
  // The request sets no tunMtu, so the unset case of tun_mtu applies.
  EXPECT_EQ(full.tun->mtu, 9000u);
  EXPECT_EQ(full.tun->split, options::SplitMode::only);
  EXPECT_EQ(full.tun->apps, std::vector<std::string>{"a.exe"});
  EXPECT_EQ(full.tun->corePaths.size(), 4u);
  EXPECT_EQ(full.tun->corePaths.back(), "C:\\q58\\tarvel_vpn.exe");
  EXPECT_EQ(full.tun->bypassIps, std::vector<std::string>{"203.0.113.7"});
  EXPECT_TRUE(full.tun->games);
  EXPECT_FALSE(full.tun->ipv6);
}

// The program's lookup: the server's name goes to the direct server's DNS over HTTPS (which this
// listener, not speaking TLS, fails) instead of being left unresolved.
TEST(BypassIps, TheProgramsLookupSendsNamesToTheDirectServer) {
  test_support::EngineEnv env;
  // Declared before the listener so that it outlives the callback that counts into it. Atomic, so
  // that the callback may run on another thread than the check at the end.
  std::atomic<int> connections{0};
  test_support::LoopbackListener doh([&](int) { ++connections; });
  auto request = request_for(env.cores.path());
  request.node = *links::parse_link("vless://u@vpn.example:443?security=tls#named");
  request.direct_dns = *dns::parse_dns_server(fmt::format("https://127.0.0.1:{}/dns-query", doh.port()));
  const auto options = engine::system_start_options_env(env.rt.blocking_executor(), env.state->engine_ports);
  const auto ips = env.run(engine::resolve_bypass_ips(*env.state, request, *options));
  ASSERT_TRUE(ips) << command_error::code_text(ips.error());
  // A name that can't be resolved gives an empty list and not an error.
  EXPECT_TRUE(ips->empty());
  // A lower bound, since a client may connect again after a failed handshake.
  EXPECT_GE(connections.load(), 1);
}
