/*
 * Encodes start, repair and tuning requests into the one-line JSON the service reads, and checks
 * both the exact text and what the service's own parser makes of it. The builders in
 * service_client give a JSON tree, protocol::request_line turns it into a line, and read_back
 * parses that line into a protocol::Request to compare with the input. The fixtures come in full
 * and nearly empty forms, because absent members are treated differently: some are written as null
 * and others have no key.
 */
#include "desktop/service_client/service_requests.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <variant>

#include "core/pipe/protocol.hpp"

namespace {

using options::SingboxOptions;
using options::TunOptions;

// The service's reader on the line as the pipe server hands it over.
protocol::Request read_back(const json::Value& request) {
  const std::string line = protocol::request_line(request);
  auto read = protocol::parse_request(protocol::line_text(line));
  // An ASSERT macro can't be used in a function that returns a value, so a failed parse is
  // recorded with its error and the line, and the caller goes on with a default Request.
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error()) << "\n" << line;
  return read ? std::move(*read) : protocol::Request{};
}

// Keeps the order in which items() walks the object, so comparing the result checks key order as
// well as presence.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Sets all seventeen members. A member added to TunOptions should be set here and its key added to
// the list in TunOptionsKeysAndOmissions, since one left at its default could read back equal even
// if the encoder dropped it.
TunOptions full_tun_options() {
  TunOptions t;
  t.socksPort = 10808;
  t.dnsPort = 10853;
  t.interfaceName = "Q58";
  t.mtu = 9000;
  t.split = options::SplitMode::bypass;
  t.apps = {"game.exe", R"(C:\Games\Игра\run.exe)"};
  t.corePaths = {R"(C:\Program Files\Q58 VPN\cores\xray.exe)"};
  t.bypassIps = {"203.0.113.7", "2001:db8::1"};
  t.ipMode = options::IpMode::dual;
  t.logLevel = "warn";
  // The password holds a quote, which has to be escaped on the wire and restored by the reader.
  t.socksAuth = options::LocalAuth{"u", "p\"w"};
  t.proxyCidrs = {"198.51.100.0/24"};
  t.clashApi = options::ClashApi{.port = 9090, .secret = std::string(64, 'a')};
  t.gamesPort = 10810;
  t.ipv6 = false;
  t.directDns = "udp://192.0.2.53:53";
  t.directDnsNames = R"(C:\ProgramData\Q58 VPN\run\direct-dns-names.json)";
  return t;
}

// Fills the four parts that are null in a default SingboxOptions: tun, inboundAuth, probeAuth and
// fragment. Without them the round trip would not touch their nested members.
SingboxOptions full_singbox_options() {
  SingboxOptions s;
  s.listen = "127.0.0.1";
  s.socksPort = 10808;
  s.httpPort = 10809;
  s.probePort = 10811;
  s.tun = options::TunPart{.interfaceName = "Q58",
                           .mtu = 1500,
                           .split = options::SplitMode::only,
                           .apps = {"a.exe"},
                           .corePaths = {"c"},
                           .bypassIps = {"192.0.2.1"},
                           .games = true,
                           .ipv6 = false};
  s.route.mode = options::RoutingMode::games_media;
  s.route.blockAds = true;
  s.route.customDirect = {"example.com"};
  s.route.customProxy = {"geoip:ru"};
  s.route.callsViaVpn = false;
  s.remoteDns = "https://1.1.1.1/dns-query";
  s.directDns = "77.88.8.8";
  s.ipMode = options::IpMode::ipv6;
  s.clashApiPort = 9090;
  s.clashSecret = std::string(64, 'f');
  s.rulesDir = R"(C:\Program Files\Q58 VPN\cores\rules)";
  s.logLevel = "warn";
  s.inboundAuth = options::LocalAuth{"in", "pass"};
  s.probeAuth = options::LocalAuth{"probe", "pass2"};
  s.fragment = options::FragmentRule{{"example.org"}, "tlshello", "100-200", "10-20"};
  return s;
}

// The base for the other nodes: it sets eight members and leaves the rest at their defaults, so a
// test can add one member and see what that alone changes on the wire.
Node minimal_node() {
  Node n;
  n.id = "n1";
  n.name = "Нидерланды";
  n.protocol = "vless";
  n.transport = "tcp";
  n.security = "reality";
  n.address = "203.0.113.10";
  n.port = 443;
  n.outbound = json::Value{{"protocol", "vless"}, {"tag", "proxy"}};
  return n;
}

Node full_node() {
  Node n = minimal_node();
  n.country = "NL";
  n.extraOutbounds = {json::Value{{"tag", "extra"}}, json::Value{{"tag", "extra2"}, {"n", -3}}};
  Balancer b;
  b.outbounds = {json::Value{{"tag", "m1"}}};
  b.selector = {"m"};
  b.strategy = json::Value{{"type", "leastPing"}};
  b.fallbackTag = "m1";
  b.observatory = json::Value{{"probeInterval", "1m"}};
  // An empty object is still a set member; a default Balancer is written without this key.
  b.burstObservatory = json::Value::object();
  n.balancer = std::move(b);
  n.multiplier = 0.1F;
  // Filled through a local pointer and moved into the node last. Copies of the node share this one
  // config instead of duplicating it.
  auto panel = std::make_shared<PanelConfig>();
  panel->outbounds = {json::Value{{"tag", "direct"}, {"protocol", "freedom"}}};
  panel->routing = {{"rules", json::Value::array()}};
  panel->dns = json::Value{{"servers", {"1.1.1.1"}}};
  panel->observatory = json::Value{{"x", 1}};
  panel->burstObservatory = json::Value{{"y", 2.5}};
  panel->sniffing = json::Value{{"enabled", true}};
  panel->inboundTags = {"socks-in"};
  panel->inbounds = {{"socks-in", InboundKind::proxy}, {"dns-in", InboundKind::dns}, {"api", InboundKind::other}};
  panel->target = {PanelTargetKind::balancer, "bal"};
  n.panel = std::move(panel);
  n.section = "Европа";
  // The line feed matters because requests are framed by lines: written raw, it would end the
  // request in the middle of the node.
  n.description = "line\nbreak";
  n.local = true;
  return n;
}

}  // namespace

TEST(ServiceRequestEncoding, TunOptionsReadBackEqual) {
  struct Case {
    std::string_view name;
    TunOptions options;
  };
  TunOptions bare;
  bare.interfaceName = "Q58";
  bare.logLevel = "warn";
  const Case cases[] = {
      {.name = "every member set", .options = full_tun_options()},
      {.name = "every optional absent", .options = bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::Request read = read_back(service_client::start_tun_request(c.options, R"(C:\Q58\tarvel_vpn.exe)"));
    const auto* start = std::get_if<protocol::StartTun>(&read);
    // get_if gives null when the line was read as another kind of request, so the test must stop
    // here before start is dereferenced.
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options, c.options);
    EXPECT_EQ(start->clientExe, R"(C:\Q58\tarvel_vpn.exe)");
  }
}

TEST(ServiceRequestEncoding, TunOptionsKeysAndOmissions) {
  TunOptions t;
  const json::Value v = protocol::tun_options_value(t);
  // Absent optionals take two forms: directDns, socksAuth, clashApi and gamesPort are written as
  // null, while directDnsNames has no key at all.
  EXPECT_TRUE(v.at("directDns").is_null());
  EXPECT_FALSE(v.contains("directDnsNames"));
  EXPECT_TRUE(v.at("socksAuth").is_null());
  EXPECT_TRUE(v.at("clashApi").is_null());
  EXPECT_TRUE(v.at("gamesPort").is_null());

  // With every member present the wire carries all seventeen keys in byte order.
  const std::string line = protocol::request_line(protocol::tun_options_value(full_tun_options()));
  const std::vector<std::string> expected = {"apps",           "bypassIps", "clashApi",  "corePaths",     "directDns",
                                             "directDnsNames", "dnsPort",   "gamesPort", "interfaceName", "ipMode",
                                             "ipv6",           "logLevel",  "mtu",       "proxyCidrs",    "socksAuth",
                                             "socksPort",      "split"};
  const json::Value parsed = json::Value::parse(line);
  EXPECT_EQ(keys_of(parsed), expected);
  // Checks the order on the text itself, not just on the parsed tree. The search resumes from the
  // last match, so a key written too early is not found. The closing quote and colon belong to the
  // pattern, so looking for directDns can't stop at directDnsNames.
  std::size_t at = 0;
  for (const std::string& key : expected) {
    const std::size_t found = line.find('"' + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(ServiceRequestEncoding, SingboxOptionsAndNodeReadBackEqual) {
  struct Case {
    std::string_view name;
    Node node;
    SingboxOptions options;
  };
  Case cases[] = {
      {.name = "everything present", .node = full_node(), .options = full_singbox_options()},
      {.name = "nothing optional", .node = minimal_node(), .options = SingboxOptions{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value request = service_client::start_full_request(c.node, c.options, "");
    const protocol::Request read = read_back(request);
    const auto* start = std::get_if<protocol::StartFull>(&read);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options, c.options);
    EXPECT_EQ(start->clientExe, "");
    // Every node member reaches the tree, so equal trees mean equal nodes.
    EXPECT_EQ(protocol::node_value(start->node), protocol::node_value(c.node));
    // Both trees come from node_value, so a member it left out would be missing from both and go
    // unnoticed; these are therefore compared directly as well. The reader builds its own
    // PanelConfig, so the pointers differ and just their presence is compared.
    EXPECT_EQ(start->node.local, c.node.local);
    EXPECT_EQ(start->node.multiplier, c.node.multiplier);
    EXPECT_EQ(static_cast<bool>(start->node.panel), static_cast<bool>(c.node.panel));
  }
}

TEST(ServiceRequestEncoding, AbsentSingboxPartsAreNull) {
  const json::Value v = protocol::singbox_options_value(SingboxOptions{});
  for (const char* key : {"tun", "inboundAuth", "probeAuth", "fragment"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(v.contains(key));
    EXPECT_TRUE(v.at(key).is_null());
  }
  // Counts the null members too. A key added to or dropped from the encoder fails here until the
  // number is changed.
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(
      v.at("route"),
      json::Value::parse(R"({"mode":"panel","blockAds":false,"customDirect":[],"customProxy":[],"callsViaVpn":true})"));
}

TEST(ServiceRequestEncoding, NodeWithNothingOptional) {
  struct Case {
    std::string_view name;
    std::optional<std::string> country;
    std::string_view country_text;
  };
  const Case cases[] = {
      {.name = "no country", .country = std::nullopt, .country_text = R"("country":null)"},
      {.name = "a country", .country = "DE", .country_text = R"("country":"DE")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = minimal_node();
    n.country = c.country;
    const json::Value v = protocol::node_value(n);
    // The same nine keys are expected in both rows: an absent country stays on the wire as null,
    // while the other unset members, such as multiplier, panel and balancer, have no key.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"address", "country", "id", "name", "outbound", "port", "protocol",
                                                    "security", "transport"}));
    EXPECT_NE(protocol::request_line(v).find(c.country_text), std::string::npos);
  }
  // The key list above has no local, so the key appears once the flag is set.
  Node local = minimal_node();
  local.local = true;
  EXPECT_EQ(protocol::node_value(local).at("local"), true);
}

// The float is widened to double before it is printed, so 0.1F shows the digits of the nearest
// float, 0.10000000149011612, and narrowing that gives 0.1F again. JSON has no infinity or NaN;
// both are written as null and come back as no multiplier.
TEST(ServiceRequestEncoding, MultiplierIsTheFloatWidened) {
  struct Case {
    std::string_view name;
    float multiplier;
    std::string_view text;
  };
  const Case cases[] = {
      {.name = "nearest float to 0.1", .multiplier = 0.1F, .text = R"("multiplier":0.10000000149011612)"},
      {.name = "exact", .multiplier = 1.5F, .text = R"("multiplier":1.5)"},
      {.name = "whole keeps its fraction", .multiplier = 2.0F, .text = R"("multiplier":2.0)"},
      {.name = "infinity", .multiplier = std::numeric_limits<float>::infinity(), .text = R"("multiplier":null)"},
      {.name = "not a number", .multiplier = std::numeric_limits<float>::quiet_NaN(), .text = R"("multiplier":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = minimal_node();
    n.multiplier = c.multiplier;
    const json::Value request = service_client::start_full_request(n, SingboxOptions{}, "x");
    EXPECT_NE(protocol::request_line(request).find(c.text), std::string::npos) << protocol::request_line(request);
    const protocol::Request read = read_back(request);
    const auto* start = std::get_if<protocol::StartFull>(&read);
    ASSERT_NE(start, nullptr);
    // NaN compares unequal even to itself, so the rows that are not finite are checked by absence
    // instead of by value.
    if (std::isfinite(c.multiplier)) {
      EXPECT_EQ(start->node.multiplier, c.multiplier);
    } else {
      EXPECT_FALSE(start->node.multiplier.has_value());
    }
  }
}

TEST(ServiceRequestEncoding, PanelConfigOmitsEmptyInbounds) {
  PanelConfig panel;
  panel.target = {PanelTargetKind::outbound, "proxy"};
  json::Value parent = json::Value::object();
  // Writes into the parent under the key panel instead of returning a tree, which is why the
  // parent starts as an empty object.
  protocol::write_panel_config(parent, panel);
  const json::Value& v = parent.at("panel");
  EXPECT_FALSE(v.contains("inbounds"));
  EXPECT_EQ(v.at("inboundTags"), json::Value::array());
  EXPECT_EQ(v.at("target"), json::Value::parse(R"({"kind":"outbound","tag":"proxy"})"));
  // Empty inbounds drop out, while inboundTags, outbounds and routing stay even when nothing was
  // put in them. The unset dns, sniffing and observatory members have no key.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"inboundTags", "outbounds", "routing", "target"}));

  json::Value with_balancer = json::Value::object();
  // The balancer follows the same pattern: its two lists are written as empty arrays, and
  // strategy, fallbackTag and both observatories are left out.
  protocol::write_balancer(with_balancer, Balancer{});
  EXPECT_EQ(with_balancer.at("balancer"), json::Value::parse(R"({"outbounds":[],"selector":[]})"));
}

TEST(ServiceRequestEncoding, WireText) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view wire;
  };
  const Case cases[] = {
      {.name = "quote, line feed, solidus and Cyrillic", .text = "a\"b\n/д", .wire = R"("a\"b\n/д")"},
      {.name = "unit separator", .text = "\x1f", .wire = R"("\u001f")"},
      {.name = "the short escapes", .text = "\b\t\f\r\\", .wire = R"("\b\t\f\r\\")"},
      {.name = "delete is left as it is", .text = "\x7f", .wire = "\"\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = protocol::request_line(json::Value{{"cmd", "repair"}, {"fix", c.text}});
    EXPECT_EQ(line, std::string(R"({"cmd":"repair","fix":)") + std::string(c.wire) + "}\n");
    // One line feed ends it and none is inside.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The short escapes row has a carriage return in its text, which must also leave as an escape
    // and not as a raw byte.
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(ServiceRequestEncoding, RepairRequests) {
  struct Case {
    std::string_view name;
    json::Value request;
    std::string_view line;
  };
  const Case cases[] = {
      {"winsock", service_client::repair_request(repair_fix::RepairFix::winsock_reset),
       R"({"cmd":"repair","fix":"winsock_reset"})"},
      {"time", service_client::repair_request(repair_fix::RepairFix::time_resync),
       R"({"cmd":"repair","fix":"time_resync"})"},
      {"tcp tuning", service_client::tcp_tuning_request(), R"({"cmd":"tcp_tuning"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = protocol::request_line(c.request);
    EXPECT_EQ(line, std::string(c.line) + "\n");
    // The service reads back the request that was meant.
    EXPECT_TRUE(protocol::parse_request(line.substr(0, line.size() - 1)));
  }
}

TEST(ServiceRequestEncoding, StartRequestsTopLevelOrder) {
  const std::string tun = protocol::request_line(service_client::start_tun_request(TunOptions{}, "c"));
  // Keys are in byte order at the top level too: clientExe comes before cmd because l sorts before
  // m, and apps opens the options.
  EXPECT_TRUE(tun.starts_with(R"({"clientExe":"c","cmd":"start_tun","options":{"apps":[])")) << tun;
  const std::string full =
      protocol::request_line(service_client::start_full_request(minimal_node(), SingboxOptions{}, "c"));
  EXPECT_TRUE(full.starts_with(R"({"clientExe":"c","cmd":"start_full","node":{"address":)")) << full;
  // The leading brace closes the node, so this pins options directly after it, with clashApiPort
  // as its first key.
  EXPECT_NE(full.find(R"(},"options":{"clashApiPort":0,)"), std::string::npos) << full;
}

// The Russian locale writes a decimal comma and groups thousands, so a number formatted through it
// could turn 1.5 into 1,5 or split 44300, and the line would no longer be the JSON the service
// expects.
TEST(ServiceRequestEncoding, NumbersIgnoreTheLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string this pointer refers to.
  const std::string saved = previous ? previous : "C";
  // A failed setlocale leaves the locale as it was, so skipping needs no restore. It also comes
  // before std::locale is built from the same name, which throws when the name is unknown.
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
  const std::locale old = std::locale::global(std::locale("ru_RU.UTF-8"));
  Node n = minimal_node();
  n.multiplier = 1.5F;
  n.port = 44300;
  const std::string line = protocol::request_line(service_client::start_full_request(n, full_singbox_options(), "x"));
  // Both locales are process-wide and would leak into later tests, so they go back before the
  // checks. The C locale is restored last because locale::global also sets it when the given
  // locale has a name.
  std::locale::global(old);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(line.find(R"("multiplier":1.5,)"), std::string::npos);
  EXPECT_NE(line.find(R"("port":44300,)"), std::string::npos);
}
