/*
 * Checks the option records for the tunnel, the sing-box configuration and routing: their
 * defaults, their JSON form, the errors for bad input and the names of their enumerations. Two
 * builders fill a record completely, and the tests write it with `to_json`, read it back and
 * compare the records for equality. A shorter JSON text holds just the tunnel members that have no
 * default. It serves both to check the defaults and as a base for bad input.
 */
#include "core/model/options.hpp"

#include <gtest/gtest.h>

namespace {

using namespace options;

// The string is raw, so the double backslashes reach the JSON reader, which turns each pair into
// one. It has to start with the opening brace, because the refusal test inserts members right
// behind it.
const char* const kTunMinimal = R"({"socksPort":10808,"dnsPort":10853,"interfaceName":"q58","mtu":9000,
  "split":"bypass","apps":["game.exe"],"corePaths":["C:\\cores\\xray.exe"],"bypassIps":["192.0.2.0/24"],
  "logLevel":"warn"})";

// Sets all 17 members, and those with a default get another value, such as `ipMode` dual and
// `ipv6` false. A member lost in writing or reading would fall back to its default and break the
// equality.
TunOptions full_tun() {
  return TunOptions{.socksPort = 1,
                    .dnsPort = 2,
                    .interfaceName = "q58",
                    .mtu = 1500,
                    .split = SplitMode::only,
                    .apps = {"a.exe"},
                    .corePaths = {"x"},
                    .bypassIps = {"10.0.0.0/8"},
                    .ipMode = IpMode::dual,
                    .logLevel = "info",
                    .socksAuth = LocalAuth{"u", "p"},
                    .proxyCidrs = {"198.51.100.0/24"},
                    .clashApi = ClashApi{9090, "s"},
                    .gamesPort = 7,
                    .ipv6 = false,
                    .directDns = "77.88.8.8",
                    .directDnsNames = "C:\\rules\\direct.srs"};
}

// Fills all 16 members, like `full_tun`.
SingboxOptions full_singbox() {
  SingboxOptions s{.listen = "127.0.0.1", .socksPort = 1, .httpPort = 2, .probePort = 3};
  // The parts are filled by position, so these lines depend on the order in which the members are
  // declared. Swapping two neighbours of the same type would still compile. The last two values
  // here are `games` and `ipv6`, both the opposite of their defaults.
  s.tun = TunPart{"q58", 1400, SplitMode::bypass, {"a.exe"}, {"sing-box.exe"}, {"10.0.0.0/8"}, true, false};
  s.route = RouteOptions{RoutingMode::games_media, true, {"domain:ru"}, {"geosite:youtube"}, false};
  s.remoteDns = "https://1.1.1.1/dns-query";
  s.directDns = "77.88.8.8";
  s.ipMode = IpMode::ipv6;
  s.clashApiPort = 9090;
  s.clashSecret = "secret";
  s.rulesDir = "rules";
  s.logLevel = "warn";
  s.inboundAuth = LocalAuth{"a", "b"};
  s.probeAuth = LocalAuth{"c", "d"};
  s.fragment = FragmentRule{{"geosite:youtube"}, "tlshello", "100-200", "10-20"};
  return s;
}

// Fixes the defaults of records built in code. The next test expects the same values when the
// members are missing from JSON, so the two have to change together.
TEST(Options, Defaults) {
  const RouteOptions r;
  EXPECT_EQ(r.mode, RoutingMode::panel);
  EXPECT_FALSE(r.blockAds);
  EXPECT_TRUE(r.customDirect.empty() && r.customProxy.empty());
  EXPECT_TRUE(r.callsViaVpn);
  const TunPart p;
  EXPECT_FALSE(p.games);
  EXPECT_TRUE(p.ipv6);
  const TunOptions t;
  EXPECT_EQ(t.ipMode, IpMode::ipv4);
  EXPECT_TRUE(t.proxyCidrs.empty());
  EXPECT_TRUE(t.ipv6);
  EXPECT_FALSE(t.socksAuth || t.clashApi || t.gamesPort || t.directDns || t.directDnsNames);
}

TEST(Options, TunOptionsMissingFieldsTakeDefaults) {
  const auto t = json::read(kTunMinimal, read_tun_options);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->ipMode, IpMode::ipv4);
  EXPECT_TRUE(t->proxyCidrs.empty());
  EXPECT_TRUE(t->ipv6);
  EXPECT_FALSE(t->socksAuth || t->clashApi || t->gamesPort || t->directDns || t->directDnsNames);
  EXPECT_EQ(t->split, SplitMode::bypass);
  EXPECT_EQ(t->corePaths, std::vector<std::string>{"C:\\cores\\xray.exe"});
}

TEST(Options, RoundTrips) {
  const TunOptions tun = full_tun();
  // Goes from the tree straight to the reader, while the other round trips pass through compact
  // text. Both ways have to give the same record.
  EXPECT_EQ(json::read_tree(to_json(tun), read_tun_options), tun);
  EXPECT_EQ(json::read(json::write_compact(to_json(TunOptions{})), read_tun_options), TunOptions{});

  const SingboxOptions full = full_singbox();
  EXPECT_EQ(json::read(json::write_compact(to_json(full)), read_singbox_options), full);

  // Emptying the four optional parts must not remove their keys. They are written as null, the
  // object keeps its 16 members, and null reads back as an empty part.
  SingboxOptions bare = full;
  bare.tun.reset();
  bare.inboundAuth.reset();
  bare.probeAuth.reset();
  bare.fragment.reset();
  const json::Value written = to_json(bare);
  for (const char* key : {"tun", "inboundAuth", "probeAuth", "fragment"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(written.contains(key));
    EXPECT_TRUE(written[key].is_null());
  }
  EXPECT_EQ(written.size(), 16u);
  EXPECT_EQ(json::read(json::write_compact(written), read_singbox_options), bare);
}

TEST(Options, WrittenForm) {
  // The keys come out in alphabetical order, not in the order of declaration as for nodes.
  EXPECT_EQ(json::write_compact(to_json(RouteOptions{})),
            R"({"blockAds":false,"callsViaVpn":true,"customDirect":[],"customProxy":[],"mode":"panel"})");
  const json::Value tun = to_json(TunOptions{});
  EXPECT_EQ(tun.size(), 17u);
  EXPECT_TRUE(tun["gamesPort"].is_null());
  EXPECT_TRUE(tun["directDnsNames"].is_null());
  EXPECT_EQ(tun["split"], "off");
}

// Routing options can be read from an empty object, since every member has a default. The tunnel
// part below leaves out only `games` and `ipv6`.
TEST(Options, PartialRecords) {
  const auto route = json::read(R"({"mode":"blocked_only"})", read_route_options);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(*route, (RouteOptions{.mode = RoutingMode::blocked_only}));
  EXPECT_EQ(json::read("{}", read_route_options), RouteOptions{});

  const auto part = json::read(R"({"interfaceName":"t","mtu":1,"split":"off","apps":[],"corePaths":[],"bypassIps":[]})",
                               read_tun_part);
  ASSERT_TRUE(part.has_value());
  EXPECT_FALSE(part->games);
  EXPECT_TRUE(part->ipv6);
}

// Keys are added at the top and inside three nested records, because each nested reader has to
// skip what it doesn't know. Comparing with a fresh record shows that the other members were not
// disturbed.
TEST(Options, UnknownKeysAreIgnored) {
  json::Value v = to_json(full_singbox());
  v["extra"] = 1;
  v["route"]["later"] = {1, 2};
  v["tun"]["x"] = nullptr;
  v["fragment"]["y"] = "z";
  EXPECT_EQ(json::read(json::write_compact(v), read_singbox_options), full_singbox());
}

TEST(Options, RefusedInputs) {
  struct Case {
    std::string_view name;
    std::string edit;  // a member replaced in the minimal TunOptions, or the whole text
    std::string message;
  };
  // Puts the member right after the opening brace, so it is read before the valid ones. The comma
  // fits because the base text is never empty.
  const auto with = [](std::string_view member) {
    std::string text = kTunMinimal;
    text.insert(1, std::string(member) + ",");
    return text;
  };
  // A bad value is reported as soon as it is read, so `{"split":"none"}` names the variant
  // although `socksPort` is missing as well. Missing members only count at the end, in order:
  // `{"dnsPort":1}` names `socksPort` first. A member with a default may be left out but not be
  // null, as `proxyCidrs` shows.
  const Case cases[] = {
      {"bad ip mode", with(R"("ipMode":"IPV4")"), "unknown variant `IPV4`, expected one of `ipv4`, `ipv6`, `dual`"},
      {"bad split", R"({"split":"none"})", "unknown variant `none`, expected one of `off`, `bypass`, `only`"},
      {"missing required", R"({"dnsPort":1})", "missing field `socksPort`"},
      {"port too big", with(R"("gamesPort":70000)"), "invalid value: integer `70000`, expected u16"},
      {"wrong type", with(R"("ipv6":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {"null where a default lives", with(R"("proxyCidrs":null)"), "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = json::read(c.edit, read_tun_options);
    ASSERT_FALSE(t.has_value());
    // Compares the bare message, without the position that `text()` adds.
    EXPECT_EQ(t.error().message, c.message);
  }
  json::Value nested = to_json(full_singbox());
  nested["route"]["mode"] = "auto";
  const auto singbox = json::read(json::write_compact(nested), read_singbox_options);
  ASSERT_FALSE(singbox.has_value());
  // The first 22 characters end right after the quoted `auto`, which leaves out the list of
  // accepted names.
  EXPECT_EQ(singbox.error().message.substr(0, 22), "unknown variant `auto`");
  EXPECT_FALSE(json::read(R"({"mode":"auto"})", read_route_options).has_value());
}

// Names match by exact case. For `dual` the two Xray settings use different words: `UseIP` for
// queries but `UseIPv4v6` for domains.
TEST(Options, EnumerationNames) {
  EXPECT_EQ(name(RoutingMode::games_media), "games_media");
  EXPECT_EQ(routing_mode_from_name("blocked_only"), RoutingMode::blocked_only);
  EXPECT_FALSE(routing_mode_from_name("Smart"));
  EXPECT_EQ(split_mode_from_name("only"), SplitMode::only);
  EXPECT_EQ(ip_mode_from_name("dual"), IpMode::dual);
  EXPECT_EQ(xray_query_strategy(IpMode::dual), "UseIP");
  EXPECT_EQ(xray_domain_strategy(IpMode::dual), "UseIPv4v6");
  EXPECT_EQ(xray_query_strategy(IpMode::ipv6), "UseIPv6");
  EXPECT_EQ(xray_domain_strategy(IpMode::ipv4), "UseIPv4");
}

}  // namespace
