/*
 * Tests the code that turns kill-switch options into Windows Filtering Platform filters, running
 * it against an in-process firewall that stores what was committed. A typical test builds a
 * context from options and simulated adapters, services and files, opens a session, builds the
 * filters into it, and then reads them back as short text lines or condition lists. The session
 * carries the ids of its filters, so a rebuild, a deletion and a failed call are judged by both
 * those ids and the firewall's contents. Refusals are injected by name, to show that a failing
 * step leaves the earlier set in place.
 */
#include "service/state/wfp_filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/base/ip.hpp"
#include "fakes/counting_lan_probes.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_drive.hpp"

namespace {

using platform::FwpAction;
using platform::FwpCondition;
using platform::FwpField;
using platform::FwpLayer;
using platform::FwpMatch;
using platform::V4AddrMask;
using platform::V6AddrPrefix;
using Strings = std::vector<std::string>;

constexpr std::string_view kCores = R"(C:\Program Files\Q58 VPN\cores)";

// An engine's program in a cores folder, by the system's name for it.
std::string engine_in(std::string_view cores, std::string_view engine) {
  return std::string(cores) + "\\" + exe_names::exe_file(engine);
}
// The 40 here is part of the LUID. The simulated tunnel adapter also gets 40 as its interface
// index, but in a field of its own, and filters use the two values in different conditions.
constexpr std::uint64_t kTunnelLuid = platform::make_luid(platform::kIfTypePropVirtual, 40);

// The enum counts from zero, so AleAuthConnectV6 with value 2 prints as 3. In the expectations 1
// and 2 are IPv4 outbound and inbound, 3 and 4 the same for IPv6, and 5 and 6 are forwarding for
// IPv4 and IPv6. Reordering the enum changes every expected line.
int layer_number(FwpLayer layer) { return static_cast<int>(layer) + 1; }

// Strips the five characters of the common prefix, so "Q58: permit DHCP" becomes "permit DHCP". A
// wrong prefix is reported but does not stop the test.
std::string rule_of(const platform::FwpFilter& f) {
  EXPECT_TRUE(f.display_name.starts_with("Q58: ")) << f.display_name;
  return f.display_name.substr(5);
}

// "<layer number> <rule>" per committed filter, in order.
Strings summary(const platform::InProcessFirewall& fw) {
  Strings out;
  for (const auto& r : fw.filters())
    out.push_back(fmt::format("{} {}", layer_number(r.filter.layer), rule_of(r.filter)));
  return out;
}

// The conditions of the one committed filter with this rule on this layer.
std::vector<FwpCondition> conditions_of(const platform::InProcessFirewall& fw, int layer, std::string_view rule) {
  // With no match the result stays empty, and with several the last one wins; the count below
  // fails the test in both cases.
  std::vector<FwpCondition> found;
  int matches = 0;
  for (const auto& r : fw.filters()) {
    if (layer_number(r.filter.layer) == layer && rule_of(r.filter) == rule) {
      found = r.filter.conditions;
      ++matches;
    }
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void.
  EXPECT_EQ(matches, 1) << layer << " " << rule;
  return found;
}

FwpCondition eq(FwpField field, platform::FwpValue value) { return {field, FwpMatch::Equal, std::move(value)}; }
FwpCondition proto(std::uint8_t p) { return eq(FwpField::IpProtocol, p); }
// The cast selects the 16-bit alternative of the value. Conditions compare by type as well as
// number, so a port held as 32 bits would not be equal.
FwpCondition u16(FwpField field, unsigned v) { return eq(field, static_cast<std::uint16_t>(v)); }
// The parse result is dereferenced unchecked, so the text has to be a valid address literal.
V6AddrPrefix v6(std::string_view text, std::uint8_t prefix) { return {ip::parse_address(text)->bytes, prefix}; }

// The filters present whatever the options are, in commit order: 3 for each IPv4 connection layer,
// 5 for each IPv6 one because of the two NDP permits, and 1 for each forwarding layer, which makes
// 3 + 3 + 5 + 5 + 1 + 1 = 18. Other tests count upwards from that 18.
Strings base_set() {
  return {"1 permit loopback",
          "1 permit DHCP",
          "1 block everything else",
          "2 permit loopback",
          "2 permit DHCP",
          "2 block everything else",
          "3 permit loopback",
          "3 permit DHCP",
          "3 permit NDP (router)",
          "3 permit NDP (neighbour)",
          "3 block everything else",
          "4 permit loopback",
          "4 permit DHCP",
          "4 permit NDP (router)",
          "4 permit NDP (neighbour)",
          "4 block everything else",
          "5 block other forwarding",
          "6 block other forwarding"};
}

svc_state::KillSwitchOptions opts(Strings dns, bool lan, std::vector<svc_base::LanVpnKind> kinds = {}) {
  svc_state::KillSwitchOptions o;
  o.allow_dns = std::move(dns);
  o.allow_lan = lan;
  o.lan_vpns = std::move(kinds);
  return o;
}

class KillSwitchFixture : public ::testing::Test {
 protected:
  void touch(std::string_view windows_path) const { drive_.touch(windows_path); }
  std::filesystem::path root() const { return drive_.platform_root(); }

  // The log callback captures the fixture, so the probes must not outlive the test. It puts
  // "[service] " before each line, which is why the expected log texts carry that prefix.
  svc_state::ContextProbes probes() {
    return {interfaces_, services_,
            [this](std::string_view line) { log_.push_back(fmt::format("[service] {}", line)); }, drive_root_};
  }
  svc_state::KillSwitchContext context(svc_state::KillSwitchOptions options,
                                       std::optional<std::string> client = std::nullopt,
                                       std::optional<std::uint64_t> tunnel = std::nullopt) {
    return svc_state::kill_switch_context(probes(), kCores, options, client, tunnel);
  }
  svc_state::WfpSession open() {
    // The message on the next line is streamed only when the expectation fails, so error() is not
    // read on a successful result. After a failure the test goes on with a default session.
    auto session = svc_state::open_wfp_session(fw_);
    EXPECT_TRUE(session) << session.error().message;
    return session.value_or(svc_state::WfpSession{});
  }
  // The session is passed by reference because a successful build replaces its filter ids. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void build(svc_state::WfpSession& session, const svc_state::KillSwitchContext& c) {
    auto built = svc_state::build_kill_switch_filters(fw_, session, c);
    ASSERT_TRUE(built) << built.error().message;
  }

  // Members are initialised in declaration order: the drive comes first because the root paths,
  // the firewall, the interface table and the service manager below all take their paths from it.
  test_support::WindowsDrive drive_;
  const std::filesystem::path drive_root_ = drive_.drive_root();
  platform::InProcessFirewall fw_{drive_root_};
  platform::SystemInterfaceTable interfaces_{root(), test_support::simulated_interfaces_only()};
  platform::FileServiceManager services_{root()};
  Strings log_;
};

TEST(WfpCheck, StatusBecomesCallNameAndEightHexDigits) {
  EXPECT_TRUE(svc_state::wfp_check("FwpmEngineOpen0", 0));
  EXPECT_EQ(svc_state::wfp_check("FwpmEngineOpen0", 5).error().message, "FwpmEngineOpen0: 0x00000005");
  EXPECT_EQ(svc_state::wfp_check("permit DHCP", 0x80320002).error().message, "permit DHCP: 0x80320002");
  // Six significant digits show both the zero padding to eight and the upper case.
  EXPECT_EQ(svc_state::wfp_check("x", 0xabcdef).error().message, "x: 0x00ABCDEF");
}

TEST(WfpValues, LanRangesAreAddressAndMaskOrPrefix) {
  const svc_state::LanRanges lan = svc_state::lan_ranges();
  EXPECT_EQ(lan.v4, (std::vector<V4AddrMask>{{0x0A000000, 0xFF000000},
                                             {0xAC100000, 0xFFF00000},
                                             {0xC0A80000, 0xFFFF0000},
                                             {0xA9FE0000, 0xFFFF0000},
                                             {0xE0000000, 0xF0000000}}));
  EXPECT_EQ(lan.v6, (std::vector<V6AddrPrefix>{v6("fe80::", 10), v6("ff00::", 8)}));
  // Unique local addresses are not part of the LAN list, so allowing the LAN does not by itself
  // permit them.
  for (const auto& r : lan.v6) EXPECT_NE(r, v6("fc00::", 7));

  // One condition per element of the family's list only.
  const auto v4 = svc_state::address_conditions(FwpField::IpRemoteAddress, svc_state::Family::V4, lan.v4, lan.v6);
  ASSERT_EQ(v4.size(), 5u);
  EXPECT_EQ(v4[0], eq(FwpField::IpRemoteAddress, V4AddrMask{0x0A000000, 0xFF000000}));
  const auto v6s = svc_state::address_conditions(FwpField::IpDestinationAddress, svc_state::Family::V6, lan.v4, lan.v6);
  EXPECT_EQ(v6s, (std::vector<FwpCondition>{eq(FwpField::IpDestinationAddress, v6("fe80::", 10)),
                                            eq(FwpField::IpDestinationAddress, v6("ff00::", 8))}));
}

TEST_F(KillSwitchFixture, SessionAndSublayerCarryTheFixedValues) {
  auto session = open();
  const auto sessions = fw_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.begin()->first, session.engine);
  EXPECT_EQ(sessions.begin()->second, (platform::FwpSessionSpec{true, 10'000, "Q58 VPN kill switch"}));
  ASSERT_EQ(fw_.sublayers().size(), 1u);
  const auto sublayer = fw_.sublayers()[0];
  EXPECT_EQ(platform::to_string(sublayer.key), "{A3F38FDF-DF65-4F9F-AB64-230674C75A97}");
  EXPECT_EQ(sublayer.display_name, "Q58 VPN kill switch");
  // The largest 16-bit weight. The platform evaluates sublayers from the highest weight down, so
  // none can be placed above this one.
  EXPECT_EQ(sublayer.weight, 0xFFFF);
  EXPECT_TRUE(session.filter_ids.empty());
}

TEST_F(KillSwitchFixture, OpeningFailsWithTheRefusedCall) {
  // The last argument limits the refusal to one call. That is why the second opening below gets
  // past the engine and reaches the sublayer.
  fw_.fail("FwpmEngineOpen0", 5, 1);
  EXPECT_EQ(svc_state::open_wfp_session(fw_).error().message, "FwpmEngineOpen0: 0x00000005");
  EXPECT_TRUE(fw_.sessions().empty());

  // A refused sublayer closes the engine again.
  fw_.fail("FwpmSubLayerAdd0", platform::kFwpAlreadyExists, 1);
  EXPECT_EQ(svc_state::open_wfp_session(fw_).error().message, "FwpmSubLayerAdd0: 0x80320009");
  EXPECT_TRUE(fw_.sessions().empty());
  EXPECT_TRUE(fw_.sublayers().empty());
}

TEST_F(KillSwitchFixture, NoOptionsGiveTheEighteenFilterSet) {
  auto session = open();
  build(session, context({}));
  // No engine file was put on the drive, so no program identifier could be had and the own-cores
  // permit is absent.
  EXPECT_EQ(summary(fw_), base_set());
  EXPECT_EQ(session.filter_ids.size(), 18u);
  for (const auto& r : fw_.filters()) {
    SCOPED_TRACE(r.filter.display_name);
    EXPECT_EQ(r.filter.sublayer, svc_state::kSublayerKey);
    const bool block = r.filter.display_name.find("block") != std::string::npos;
    EXPECT_EQ(r.filter.action, block ? FwpAction::Block : FwpAction::Permit);
    // The block filters have no conditions and match all traffic on their layer. Within a sublayer
    // the higher weight is evaluated first, so the permits have to outweigh them or permitted
    // traffic would meet the block first.
    EXPECT_EQ(r.filter.weight, block ? 0 : 15);
    if (block) EXPECT_TRUE(r.filter.conditions.empty());
  }
  // The engine allocates each program identifier and the caller has to give it back; zero means
  // none is still held.
  EXPECT_EQ(fw_.app_ids_outstanding(), 0u);
}

TEST_F(KillSwitchFixture, OwnProgramsComeFirstOnEachConnectionLayer) {
  touch(engine_in(kCores, "xray"));
  auto session = open();
  build(session, context({}));
  const Strings got = summary(fw_);
  // 18 plus one own-cores permit on each of the four connection layers; the forwarding layers get
  // none. Layers 1 and 2 now hold 4 filters each and layer 3 holds 6, so the layers begin at
  // positions 0, 4, 8 and 14.
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[0], "1 permit own cores");
  EXPECT_EQ(got[1], "1 permit loopback");
  EXPECT_EQ(got[4], "2 permit own cores");
  EXPECT_EQ(got[8], "3 permit own cores");
  EXPECT_EQ(got[14], "4 permit own cores");
  // xray's identifier is the only one: the other engines are missing.
  const auto own = conditions_of(fw_, 1, "permit own cores");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].field, FwpField::AleAppId);
  const auto& blob = std::get<platform::ByteBlob>(own[0].value);
  std::string narrow;
  // The identifier is UTF-16 with the low byte first, so taking every second byte recovers the
  // text as long as it is plain ASCII. The terminator is part of the blob, hence the '\0' at the
  // end of the expected string.
  for (std::size_t i = 0; i + 1 < blob.size(); i += 2) narrow += static_cast<char>(blob[i]);
  EXPECT_EQ(narrow, std::string(R"(c:\program files\q58 vpn\cores\)") + exe_names::exe_file("xray") + '\0');
  // The identifiers went back to the engine once the build ended.
  EXPECT_EQ(fw_.app_ids_outstanding(), 0u);
}

TEST_F(KillSwitchFixture, RefusedOrMissingProgramsAreDroppedSilently) {
  touch(engine_in(kCores, "sing-box"));
  touch(engine_in(kCores, "xray"));
  touch(R"(C:\Users\u\Q58\tarvel_vpn.exe)");
  // A refusal can be tied to a program path as well as to a call name or a rule. Here xray exists
  // but its identifier is refused, while mihomo is simply not on the drive; both are left out and
  // the build still succeeds.
  fw_.fail(engine_in(kCores, "xray"), 0x80070005);
  auto session = open();
  build(session, context({}, R"(C:\Users\u\Q58\tarvel_vpn.exe)"));
  EXPECT_EQ(conditions_of(fw_, 3, "permit own cores").size(), 2u);  // sing-box and the client
  EXPECT_TRUE(log_.empty());

  // No identifier at all: no "permit own cores".
  fw_.fail("FwpmGetAppIdFromFileName0", 0x80070005);
  build(session, context({}, R"(C:\Users\u\Q58\tarvel_vpn.exe)"));
  EXPECT_EQ(summary(fw_), base_set());
  EXPECT_EQ(fw_.app_ids_outstanding(), 0u);
}

TEST_F(KillSwitchFixture, ConditionsOfTheFixedPermits) {
  auto session = open();
  build(session, context({}));
  // A bit test rather than equality, so a connection that has other flags set as well still
  // matches.
  const FwpCondition loopback{FwpField::Flags, FwpMatch::FlagsAllSet, std::uint32_t{1}};
  struct Case {
    int layer;
    std::string_view rule;
    std::vector<FwpCondition> conditions;
  };
  // Conditions on the same field are alternatives, while different fields must all match. For
  // ICMPv6, protocol 58, the local port field holds the message type: 133 is a router
  // solicitation, sent to the all-routers address ff02::2, 134 and 137 are router advertisement
  // and redirect, accepted from link-local senders, and 135 and 136 are neighbour solicitation and
  // advertisement. The DHCP pairs are client port first, then server port.
  const Case cases[] = {
      {1, "permit loopback", {loopback}},
      {4, "permit loopback", {loopback}},
      {1, "permit DHCP", {proto(17), u16(FwpField::IpLocalPort, 68), u16(FwpField::IpRemotePort, 67)}},
      {2, "permit DHCP", {proto(17), u16(FwpField::IpLocalPort, 68), u16(FwpField::IpRemotePort, 67)}},
      {3, "permit DHCP", {proto(17), u16(FwpField::IpLocalPort, 546), u16(FwpField::IpRemotePort, 547)}},
      {4, "permit DHCP", {proto(17), u16(FwpField::IpLocalPort, 546), u16(FwpField::IpRemotePort, 547)}},
      {3,
       "permit NDP (router)",
       {proto(58), eq(FwpField::IpRemoteAddress, v6("ff02::2", 128)), u16(FwpField::IpLocalPort, 133)}},
      {4,
       "permit NDP (router)",
       {proto(58), eq(FwpField::IpRemoteAddress, v6("fe80::", 10)), u16(FwpField::IpLocalPort, 134),
        u16(FwpField::IpLocalPort, 137)}},
      {3, "permit NDP (neighbour)", {proto(58), u16(FwpField::IpLocalPort, 135), u16(FwpField::IpLocalPort, 136)}},
      {4, "permit NDP (neighbour)", {proto(58), u16(FwpField::IpLocalPort, 135), u16(FwpField::IpLocalPort, 136)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.layer, c.rule));
    // The vectors are compared element by element, so the order in which the conditions are added
    // counts too.
    EXPECT_EQ(conditions_of(fw_, c.layer, c.rule), c.conditions);
  }
}

TEST_F(KillSwitchFixture, DirectDnsOnlyOnTheOutboundLayerOfItsFamily) {
  struct Case {
    std::string_view name;
    Strings dns;
    std::vector<int> layers;
  };
  // The "both" case lists the IPv6 server first and still expects layer 1 before layer 3, because
  // filters are added layer by layer and not in the order of the servers. A host name gives no
  // filter and no error.
  const Case cases[] = {
      {"IPv4", {"8.8.8.8"}, {1}},
      {"IPv6", {"2001:db8::53"}, {3}},
      {"both", {"2001:db8::53", "192.0.2.53"}, {1, 3}},
      {"unreadable address skipped", {"dns.example"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open();
    build(session, context(opts(c.dns, false)));
    std::vector<int> layers;
    for (const auto& r : fw_.filters())
      if (rule_of(r.filter) == "permit direct DNS") layers.push_back(layer_number(r.filter.layer));
    EXPECT_EQ(layers, c.layers);
    // Closing removes the sublayer, so the next round can add it again under the same fixed key.
    svc_state::close_wfp_session(fw_, session);
  }

  auto session = open();
  build(session, context(opts({"8.8.8.8", "2001:db8::53", "1.1.1.1"}, false)));
  // One filter serves all servers of the family: either address, and port 53, and UDP (17) or TCP
  // (6). The full mask narrows 0x08080808 to the single host 8.8.8.8. The IPv4 servers keep their
  // order although an IPv6 one stood between them.
  EXPECT_EQ(conditions_of(fw_, 1, "permit direct DNS"),
            (std::vector<FwpCondition>{eq(FwpField::IpRemoteAddress, V4AddrMask{0x08080808, 0xFFFFFFFF}),
                                       eq(FwpField::IpRemoteAddress, V4AddrMask{0x01010101, 0xFFFFFFFF}),
                                       u16(FwpField::IpRemotePort, 53), proto(17), proto(6)}));
  EXPECT_EQ(conditions_of(fw_, 3, "permit direct DNS"),
            (std::vector<FwpCondition>{eq(FwpField::IpRemoteAddress, v6("2001:db8::53", 128)),
                                       u16(FwpField::IpRemotePort, 53), proto(17), proto(6)}));
}

TEST_F(KillSwitchFixture, AllowLanPermitsTheLanRangesAndForwardingToThem) {
  auto session = open();
  build(session, context(opts({}, true)));
  const Strings got = summary(fw_);
  for (int layer = 1; layer <= 4; ++layer)
    EXPECT_NE(std::ranges::find(got, fmt::format("{} permit LAN", layer)), got.end()) << layer;
  EXPECT_NE(std::ranges::find(got, "5 permit forwarding to LAN"), got.end());
  EXPECT_NE(std::ranges::find(got, "6 permit forwarding to LAN"), got.end());
  // 18 plus four LAN permits on the connection layers and one on each of the two forwarding
  // layers.
  EXPECT_EQ(got.size(), 24u);

  const svc_state::LanRanges lan = svc_state::lan_ranges();
  EXPECT_EQ(conditions_of(fw_, 2, "permit LAN"),
            svc_state::address_conditions(FwpField::IpRemoteAddress, svc_state::Family::V4, lan.v4, lan.v6));
  EXPECT_EQ(conditions_of(fw_, 3, "permit LAN"),
            (std::vector<FwpCondition>{eq(FwpField::IpRemoteAddress, v6("fe80::", 10)),
                                       eq(FwpField::IpRemoteAddress, v6("ff00::", 8))}));
  // Forwarded packets have no local end, so these filters match the destination address where the
  // connection layers match the remote one.
  EXPECT_EQ(conditions_of(fw_, 6, "permit forwarding to LAN"),
            svc_state::address_conditions(FwpField::IpDestinationAddress, svc_state::Family::V6, lan.v4, lan.v6));
}

TEST_F(KillSwitchFixture, TunnelPermitsAndTheMissingIndex) {
  ASSERT_TRUE(platform::add_simulated_interface(
      root(), {"Q58", "Q58 Tunnel", kTunnelLuid, 40, platform::kIfTypePropVirtual, false}));
  auto session = open();
  // The index is looked up while the context is made and then kept in it, so the build does not
  // depend on a later state of the interface table.
  const auto with_index = context({}, std::nullopt, kTunnelLuid);
  EXPECT_EQ(with_index.tunnel_index, 40u);
  build(session, with_index);
  Strings got = summary(fw_);
  // Four tunnel permits on the connection layers, and two on each forwarding layer, one per
  // direction: 26 in all.
  EXPECT_EQ(got.size(), 18u + 4 + 4);
  for (int layer = 1; layer <= 4; ++layer)
    EXPECT_EQ(conditions_of(fw_, layer, "permit tunnel"),
              std::vector<FwpCondition>{eq(FwpField::IpLocalInterface, kTunnelLuid)});
  for (int layer = 5; layer <= 6; ++layer) {
    EXPECT_EQ(conditions_of(fw_, layer, "permit forwarding into tunnel"),
              std::vector<FwpCondition>{eq(FwpField::IpForwardInterface, kTunnelLuid)});
    // Traffic into the tunnel is matched by the 64-bit LUID, but traffic from it by the 32-bit
    // interface index. Only this second permit needs the lookup to succeed.
    EXPECT_EQ(conditions_of(fw_, layer, "permit forwarding from tunnel"),
              std::vector<FwpCondition>{eq(FwpField::SourceInterfaceIndex, std::uint32_t{40})});
  }
  EXPECT_EQ(got[got.size() - 3], "6 permit forwarding into tunnel");
  EXPECT_EQ(got[got.size() - 2], "6 permit forwarding from tunnel");
  EXPECT_TRUE(log_.empty());

  platform::InterfaceTableOptions failing = test_support::simulated_interfaces_only();
  failing.fail_luid_lookup_with = platform::kErrorFileNotFound;
  // Only contexts made from here on see the failing lookup.
  interfaces_.set_options(failing);
  const auto without_index = context({}, std::nullopt, kTunnelLuid);
  EXPECT_EQ(without_index.tunnel_index, std::nullopt);
  EXPECT_EQ(log_, Strings{"[service] tunnel adapter index not found, forwarded replies from the tunnel are blocked"});
  build(session, without_index);
  got = summary(fw_);
  // The "from tunnel" permit is gone on both forwarding layers, while "into tunnel" stays because
  // the LUID is enough for it: 18 + 4 + 2 = 24.
  EXPECT_EQ(got.size(), 18u + 4 + 2);
  EXPECT_EQ(std::ranges::find(got, "5 permit forwarding from tunnel"), got.end());
  EXPECT_NE(std::ranges::find(got, "5 permit forwarding into tunnel"), got.end());
}

TEST_F(KillSwitchFixture, LanVpnAdaptersGetTheirPermitsWithoutAllowLan) {
  svc_state::KillSwitchContext c;
  // Each adapter is a LUID and an interface index. The context is filled by hand, so no detection
  // runs and these adapters need not exist in the simulated table.
  c.lan_vpn_adapters = {{0x5001, 51}, {0x5002, 52}};
  auto session = open();
  build(session, c);
  const Strings got = summary(fw_);
  // Four connection permits, then "into LAN VPN" and "from LAN VPN to LAN" once on each forwarding
  // layer: 26.
  EXPECT_EQ(got.size(), 18u + 4 + 2 + 2);
  EXPECT_EQ(conditions_of(fw_, 1, "permit LAN VPN adapters"),
            (std::vector<FwpCondition>{eq(FwpField::IpLocalInterface, std::uint64_t{0x5001}),
                                       eq(FwpField::IpLocalInterface, std::uint64_t{0x5002})}));
  EXPECT_EQ(conditions_of(fw_, 5, "permit forwarding into LAN VPN"),
            (std::vector<FwpCondition>{eq(FwpField::IpForwardInterface, std::uint64_t{0x5001}),
                                       eq(FwpField::IpForwardInterface, std::uint64_t{0x5002})}));
  const svc_state::LanRanges lan = svc_state::lan_ranges();
  // Both source indexes and the LAN ranges share one filter. Either adapter may be the source, but
  // the destination must also be a LAN range, so forwarding from these adapters to other
  // destinations is not permitted by it.
  std::vector<FwpCondition> to_lan{eq(FwpField::SourceInterfaceIndex, std::uint32_t{51}),
                                   eq(FwpField::SourceInterfaceIndex, std::uint32_t{52})};
  for (auto& x : svc_state::address_conditions(FwpField::IpDestinationAddress, svc_state::Family::V6, lan.v4, lan.v6))
    to_lan.push_back(x);
  EXPECT_EQ(conditions_of(fw_, 6, "permit forwarding from LAN VPN to LAN"), to_lan);
  EXPECT_EQ(std::ranges::find(got, "1 permit LAN"), got.end());
}

TEST_F(KillSwitchFixture, EveryOptionKeepsTheTableOrder) {
  touch(engine_in(kCores, "mihomo"));
  ASSERT_TRUE(platform::add_simulated_interface(
      root(), {"Q58", "Q58 Tunnel", kTunnelLuid, 40, platform::kIfTypePropVirtual, false}));
  svc_state::KillSwitchContext c = context(opts({"8.8.8.8", "2001:db8::53"}, true), std::nullopt, kTunnelLuid);
  // Added after the context is made, because the options name no LAN VPN kind and the detection
  // leaves the list empty.
  c.lan_vpn_adapters = {{0x5001, 51}};
  auto session = open();
  build(session, c);
  const Strings expected_l1 = {"1 permit own cores",
                               "1 permit loopback",
                               "1 permit DHCP",
                               "1 permit LAN",
                               "1 permit direct DNS",
                               "1 permit tunnel",
                               "1 permit LAN VPN adapters",
                               "1 block everything else"};
  const Strings expected_l3 = {"3 permit own cores",     "3 permit loopback",        "3 permit DHCP",
                               "3 permit NDP (router)",  "3 permit NDP (neighbour)", "3 permit LAN",
                               "3 permit direct DNS",    "3 permit tunnel",          "3 permit LAN VPN adapters",
                               "3 block everything else"};
  const Strings expected_l6 = {
      "6 permit forwarding into tunnel",  "6 permit forwarding from tunnel",         "6 permit forwarding to LAN",
      "6 permit forwarding into LAN VPN", "6 permit forwarding from LAN VPN to LAN", "6 block other forwarding"};
  const Strings got = summary(fw_);
  // Picks the lines of one layer by their first character, which works because the layer numbers
  // have a single digit.
  auto layer = [&](char n) {
    Strings out;
    for (const auto& s : got)
      if (s[0] == n) out.push_back(s);
    return out;
  };
  EXPECT_EQ(layer('1'), expected_l1);
  EXPECT_EQ(layer('2').size(), expected_l1.size() - 1);  // no direct DNS inbound
  EXPECT_EQ(layer('3'), expected_l3);
  EXPECT_EQ(layer('6'), expected_l6);
  EXPECT_EQ(got.front(), "1 permit own cores");
  EXPECT_EQ(got.back(), "6 block other forwarding");
}

TEST_F(KillSwitchFixture, BuildingTwiceLeavesOneSet) {
  auto session = open();
  build(session, context({}));
  const auto first_ids = session.filter_ids;
  build(session, context(opts({}, true)));
  EXPECT_EQ(fw_.filters().size(), 24u);
  EXPECT_EQ(session.filter_ids.size(), 24u);
  // Asking for each id of the first build shows that its filters were really removed; the equal
  // count alone would not tell old from new.
  for (std::uint64_t id : first_ids) {
    platform::FwpFilter f;
    EXPECT_EQ(fw_.filter_get_by_id(session.engine, id, f), platform::kFwpFilterNotFound);
  }
  std::vector<std::uint64_t> committed;
  for (const auto& r : fw_.filters()) committed.push_back(r.id);
  // The session lists its ids in the order in which the filters were committed.
  EXPECT_EQ(committed, session.filter_ids);
}

TEST_F(KillSwitchFixture, FailedBuildLeavesThePreviousSet) {
  auto session = open();
  build(session, context({}));
  const auto before = fw_.filters();
  const auto ids = session.filter_ids;
  struct Case {
    std::string_view name;
    std::string call;
    std::uint32_t status;
    std::string error;
  };
  // The second field is either a rule, which refuses adding that filter, or a call name. "block
  // other forwarding" first appears on layer 5, after the connection layers were added, so it
  // shows a nearly finished build being undone. "refused delete" is hit because a rebuild removes
  // the old ids in the same transaction.
  const Case cases[] = {
      {"refused add", "permit DHCP", 0x80320002, "permit DHCP: 0x80320002"},
      {"refused add of a later layer", "block other forwarding", 0x80320002, "block other forwarding: 0x80320002"},
      {"refused begin", "FwpmTransactionBegin0", 0x8032000E, "FwpmTransactionBegin0: 0x8032000E"},
      {"refused delete", "FwpmFilterDeleteById0", 5, "FwpmFilterDeleteById0: 0x00000005"},
      {"refused commit", "FwpmTransactionCommit0", 0x80320010, "FwpmTransactionCommit0: 0x80320010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal is used up by one call, so the cases do not disturb one another.
    fw_.fail(c.call, c.status, 1);
    auto built = svc_state::build_kill_switch_filters(fw_, session, context(opts({}, true)));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
    EXPECT_EQ(session.filter_ids, ids);
    const auto after = fw_.filters();
    ASSERT_EQ(after.size(), before.size());
    // The ids must be the old ones. A rollback followed by adding equal filters would keep the
    // count but give new ids.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
    // The transaction is over: the next build goes through.
    EXPECT_EQ(fw_.transaction_abort(session.engine), platform::kFwpNoTxnInProgress);
    EXPECT_EQ(fw_.app_ids_outstanding(), 0u);
  }
  build(session, context(opts({}, true)));
  EXPECT_EQ(fw_.filters().size(), 24u);
}

TEST_F(KillSwitchFixture, DeletingEmptiesTheListAndToleratesOutsideRemoval) {
  auto session = open();
  build(session, context({}));
  ASSERT_TRUE(svc_state::delete_kill_switch_filters(fw_, session));
  EXPECT_TRUE(session.filter_ids.empty());
  EXPECT_TRUE(fw_.filters().empty());
  EXPECT_EQ(fw_.sublayers().size(), 1u);  // the session stays

  build(session, context({}));
  // The session still holds the ids while the firewall no longer knows them. A filter that is
  // already gone counts as deleted, whereas another status from the delete call is an error.
  fw_.remove_filters_from_outside();
  ASSERT_TRUE(svc_state::delete_kill_switch_filters(fw_, session));
  EXPECT_TRUE(session.filter_ids.empty());

  // A rebuild after outside removal passes over the vanished ids.
  build(session, context({}));
  fw_.remove_filters_from_outside();
  build(session, context({}));
  EXPECT_EQ(summary(fw_), base_set());
}

TEST_F(KillSwitchFixture, RefusedDeleteKeepsTheFilters) {
  auto session = open();
  build(session, context({}));
  const auto ids = session.filter_ids;
  struct Case {
    std::string call;
    std::string error;
  };
  // The three calls of a deletion in the order they are made. After each refusal the ids and all
  // 18 filters are still there, so the next case starts from the same state.
  const Case cases[] = {
      {"FwpmTransactionBegin0", "FwpmTransactionBegin0: 0x00000005"},
      {"FwpmFilterDeleteById0", "FwpmFilterDeleteById0: 0x00000005"},
      {"FwpmTransactionCommit0", "FwpmTransactionCommit0: 0x00000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    fw_.fail(c.call, 5, 1);
    auto deleted = svc_state::delete_kill_switch_filters(fw_, session);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, c.error);
    EXPECT_EQ(session.filter_ids, ids);
    EXPECT_EQ(fw_.filters().size(), 18u);
  }
}

TEST_F(KillSwitchFixture, ClosingTheSessionRemovesEverything) {
  auto session = open();
  build(session, context({}));
  svc_state::close_wfp_session(fw_, session);
  EXPECT_TRUE(fw_.filters().empty());
  EXPECT_TRUE(fw_.sublayers().empty());
  EXPECT_TRUE(fw_.sessions().empty());
  // A new session can take the sublayer's key again.
  auto again = open();
  build(again, context({}));
  EXPECT_EQ(fw_.filters().size(), 18u);
}

TEST_F(KillSwitchFixture, NdpFiltersOfOneLayer) {
  auto session = open();
  // The list starts with an unrelated id to show that the call appends to it: 1 + 2 = 3.
  std::vector<std::uint64_t> ids{7};
  ASSERT_TRUE(svc_state::add_ndp_filters(fw_, session.engine, FwpLayer::AleAuthConnectV6, ids));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(summary(fw_), (Strings{"3 permit NDP (router)", "3 permit NDP (neighbour)"}));
  // The router filter is added before the neighbour one, so the refusal comes at the second step,
  // and the error names the rule that failed.
  fw_.fail("permit NDP (neighbour)", 0x80320002, 1);
  EXPECT_EQ(svc_state::add_ndp_filters(fw_, session.engine, FwpLayer::AleAuthRecvAcceptV6, ids).error().message,
            "permit NDP (neighbour): 0x80320002");
}

TEST_F(KillSwitchFixture, OwnProgramListsAndTheirOrder) {
  const auto c = context({}, R"(C:\Users\u\Q58\tarvel_vpn.exe)");
  // None of these files exists on the drive: the list is made from names alone, and missing
  // programs drop out only when the build asks for their identifiers. The order here starts with
  // sing-box, while core_exe_paths below starts with xray; the client comes last in both.
  EXPECT_EQ(c.own_programs, (Strings{engine_in(kCores, "sing-box"), engine_in(kCores, "xray"),
                                     engine_in(kCores, "mihomo"), R"(C:\Users\u\Q58\tarvel_vpn.exe)"}));
  EXPECT_EQ(svc_state::core_exe_paths(kCores, std::nullopt),
            (Strings{engine_in(kCores, "xray"), engine_in(kCores, "sing-box"), engine_in(kCores, "mihomo")}));
  // The closing backslash of the folder is dropped, so the paths do not contain a doubled
  // separator.
  EXPECT_EQ(svc_state::core_exe_paths(R"(D:\q\cores\)", "C:\\c.exe"),
            (Strings{engine_in(R"(D:\q\cores)", "xray"), engine_in(R"(D:\q\cores)", "sing-box"),
                     engine_in(R"(D:\q\cores)", "mihomo"), "C:\\c.exe"}));
}

TEST_F(KillSwitchFixture, ContextTakesTheLanVpnDetection) {
  touch(R"(C:\ZT\zerotier-one_x64.exe)");
  ASSERT_TRUE(platform::register_service_entry(root(), "ZeroTierOneService", {R"("C:\ZT\zerotier-one_x64.exe" -d)"}));
  ASSERT_TRUE(platform::add_simulated_interface(
      root(), {"ZeroTier One", "ZeroTier Virtual Port", 0x6001, 61, platform::kIfTypeEthernet, false}));
  ASSERT_TRUE(platform::add_simulated_interface(
      root(), {"Hamachi", "LogMeIn Hamachi Virtual Ethernet Adapter", 0x6002, 62, platform::kIfTypeEthernet, false}));
  const auto c = context(
      opts({}, false, {svc_base::LanVpnKind::Zerotier, svc_base::LanVpnKind::Hamachi, svc_base::LanVpnKind::Radmin}));
  // The service was registered with a quoted command line and an argument; only the program's path
  // is taken from it. With no client given, the list is the three engines plus this one.
  EXPECT_EQ(c.own_programs.back(), R"(C:\ZT\zerotier-one_x64.exe)");
  EXPECT_EQ(c.own_programs.size(), 4u);
  EXPECT_EQ(c.lan_vpn_adapters, (std::vector<svc_base::AdapterId>{{0x6001, 61}, {0x6002, 62}}));
  // All requested kinds share a single log line, including the one with an adapter but no service
  // and the one that was not found.
  EXPECT_EQ(log_, Strings{"[service] kill switch LAN VPN exceptions: zerotier: service + 1 adapter(s), hamachi: 1 "
                          "adapter(s), no service, radmin: not found"});
}

TEST_F(KillSwitchFixture, NoKindsTouchNeitherTableNorServices) {
  fakes::CountingInterfaces interfaces(interfaces_);
  fakes::CountingServices services(services_);
  Strings log;
  const svc_state::ContextProbes counted{interfaces, services, [&log](std::string_view l) { log.emplace_back(l); },
                                         drive_root_};
  const auto c = svc_state::kill_switch_context(counted, kCores, opts({"8.8.8.8"}, true), std::nullopt, std::nullopt);
  // The options do ask for DNS and LAN, yet neither needs a lookup. Without a LAN VPN kind or a
  // tunnel LUID, the interface table and the service manager are left alone.
  EXPECT_EQ(interfaces.calls, 0);
  EXPECT_EQ(services.calls, 0);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(c.lan_vpn_adapters.empty());
  // DNS servers and the LAN choice are passed from the options into the context as they are.
  EXPECT_EQ(c.allow_dns, Strings{"8.8.8.8"});
  EXPECT_TRUE(c.allow_lan);
  EXPECT_EQ(c.tunnel_luid, std::nullopt);
}

}  // namespace
