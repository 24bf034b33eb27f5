/*
 * Exercises the path from WireGuard configuration text to a Node: parsing reads the text and
 * refuses bad values, a second step refuses missing fields, and conversion builds the node with
 * its outbound JSON. Tests of complete files go through convert, which runs the three steps in
 * that order; tests of refusals stop at the step that must fail. Most inputs come from minimal, a
 * valid one-peer file into which a case inserts its own lines. The last test calls the small value
 * readers directly, at the edges of what they accept.
 */
#include "core/import/wireguard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/paths.hpp"

namespace {

using json::Value;

// Each key is 44 base64 characters ending in one pad, the length that encodes 32 bytes. They
// differ so that a key landing in the wrong JSON member breaks the comparison; the two-peer test
// expects the first one twice, as secretKey and as preSharedKey.
constexpr std::string_view kKey1 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr std::string_view kKey2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr std::string_view kKey3 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// A file that can't be opened yields an empty string rather than an error here. The test then
// fails later, in convert, with the complaint about a missing PrivateKey that empty text gets.
std::string read_fixture(const std::string& name) {
  std::ifstream in(test_support::fixtures_dir() + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The extra lines come after the valid ones of their section, so a repeated key such as Endpoint
// is read second and its bad value must still be noticed. The extra text may span several lines or
// contain a header of its own; when empty it leaves a blank line.
std::string minimal(std::string_view interface_extra, std::string_view peer_extra) {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2/32\n{}\n[Peer]\nPublicKey = {}\n"
      "Endpoint = 198.51.100.1:51820\n{}\n",
      kKey1, interface_extra, kKey2, peer_extra);
}

// Uses EXPECT and returns an empty Node on failure, because ASSERT can't be used in a function
// that returns a value. The caller's own comparisons therefore still run and fail after the first
// message.
Node convert(std::string_view text, std::string_view name = "") {
  auto conf = wireguard::parse_wireguard_conf(text);
  EXPECT_TRUE(conf.has_value()) << (conf ? "" : conf.error().message);
  if (!conf) return {};
  auto checked = wireguard::check_required_wireguard_fields(std::move(*conf));
  EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message);
  return checked ? wireguard::convert_wireguard_conf(*checked, name) : Node{};
}

TEST(Wireguard, TwoPeerFile) {
  const Node n = convert(read_fixture("wireguard/two-peers.conf"), "🇬🇧 Office");
  EXPECT_EQ(n.name, "Office");
  EXPECT_EQ(n.country, "gb");
  // The node keeps the IPv6 address bare, while the endpoint in the outbound puts it in brackets
  // to separate it from the port. Address, port and the id's public key all come from the first
  // peer.
  EXPECT_EQ(n.address, "2001:db8::1");
  EXPECT_EQ(n.port, 51820);
  EXPECT_EQ(n.protocol, "wireguard");
  EXPECT_EQ(n.transport, "udp");
  EXPECT_EQ(n.security, "");
  EXPECT_EQ(n.id, wireguard::fingerprint_strings({"wireguard", "2001:db8::1", "51820", kKey2}));
  // The whole tree is compared, so a member that is unexpectedly added fails as well. The first
  // peer has keepAlive 0 and the second has no keepAlive at all: zero is written out and is
  // distinct from absent.
  EXPECT_EQ(n.outbound, (Value{{"protocol", "wireguard"},
                               {"settings",
                                {{"secretKey", kKey1},
                                 {"address", {"10.8.0.2/24", "fd00::2/64"}},
                                 {"peers",
                                  {{{"endpoint", "[2001:db8::1]:51820"},
                                    {"publicKey", kKey2},
                                    {"allowedIPs", {"0.0.0.0/0", "::/0"}},
                                    {"keepAlive", 0}},
                                   {{"endpoint", "wg2.example:51821"}, {"publicKey", kKey3}, {"preSharedKey", kKey1}}}},
                                 {"noKernelTun", true},
                                 {"mtu", 1280},
                                 {"remoteDNS", {"1.1.1.1", "2606:4700:4700::1111"}}}}}));
}

// Values that can't be used are dropped here without refusing the file: 9001 is one above the
// largest accepted MTU, and "soon" is not a number. With no name passed in, the endpoint text
// becomes the name.
TEST(Wireguard, SinglePeerLeavesAllowedIpsOutAndNamesByEndpoint) {
  const Node n = convert(minimal("MTU = 9001", "AllowedIPs = 10.0.0.0/8\nPersistentKeepalive = soon"));
  EXPECT_EQ(n.name, "198.51.100.1:51820");
  const Value out = n.outbound.tree();
  const Value& settings = out["settings"];
  EXPECT_FALSE(settings.contains("mtu"));
  EXPECT_FALSE(settings.contains("remoteDNS"));
  EXPECT_EQ(settings["peers"][0], (Value{{"endpoint", "198.51.100.1:51820"}, {"publicKey", kKey2}}));
}

TEST(Wireguard, GrammarDetails) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::uint16_t> mtu;
    std::size_t peers;
  };
  // Most cases show what is skipped silently. Under "[ Peer ]" the line "Endpoint = nonsense"
  // causes neither a second peer nor a refusal, though the same value inside a real [Peer] would
  // be refused. Likewise "MTU = 1400" followed by "MTU = x" ends with no MTU: the last line
  // decides, even when it is bad.
  const Case cases[] = {
      {.name = "mtu 500 dropped", .text = minimal("MTU = 500", ""), .mtu = std::nullopt, .peers = 1},
      {.name = "later bad mtu clears", .text = minimal("MTU = 1400\nMTU = x", ""), .mtu = std::nullopt, .peers = 1},
      {.name = "mtu bounds", .text = minimal("MTU = 9000", ""), .mtu = 9000, .peers = 1},
      {.name = "comment inside value", .text = minimal("MTU = 1280#1400", ""), .mtu = 1280, .peers = 1},
      {.name = "spaced header ignored",
       .text = minimal("", "[ Peer ]\nEndpoint = nonsense"),
       .mtu = std::nullopt,
       .peers = 1},
      {.name = "bom and crlf", .text = "\xEF\xBB\xBF" + minimal("MTU=1300\r", "\r"), .mtu = 1300, .peers = 1},
      {.name = "keys before a header ignored",
       .text = "MTU = 1300\n" + minimal("", ""),
       .mtu = std::nullopt,
       .peers = 1},
      {.name = "link aliases not read", .text = minimal("pk = x", "psk = x"), .mtu = std::nullopt, .peers = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto conf = wireguard::parse_wireguard_conf(c.text);
    // Must stop the test on failure, since the lines below dereference conf.
    ASSERT_TRUE(conf.has_value()) << conf.error().message;
    EXPECT_EQ(conf->mtu, c.mtu);
    EXPECT_EQ(conf->peers.size(), c.peers);
  }
}

TEST(Wireguard, FileRefusals) {
  struct Case {
    std::string_view name;
    std::string text, message;
    RefusalCode code = RefusalCode::invalid_link;
  };
  const std::string amnezia(wireguard::AMNEZIA_REFUSAL);
  // Parsing alone must produce these refusals, before the check for required fields. The short key
  // has 42 characters, which carry 252 bits and so only 31 whole bytes. In the address list the
  // first entry is valid, and the message names just the entry that failed. H2 = 1 is refused,
  // whereas h4 with the value 4 is ignorable in the last test.
  const Case cases[] = {
      {.name = "endpoint no brackets",
       .text = minimal("", "Endpoint = 2001:db8::1:51820"),
       .message = "некорректный Endpoint 2001:db8::1:51820"},
      {.name = "endpoint empty host",
       .text = minimal("", "Endpoint = :51820"),
       .message = "некорректный Endpoint :51820"},
      {.name = "endpoint port 0",
       .text = minimal("", "Endpoint = h.example:0"),
       .message = "некорректный Endpoint h.example:0"},
      {.name = "endpoint no colon",
       .text = minimal("", "Endpoint = h.example"),
       .message = "некорректный Endpoint h.example"},
      {.name = "endpoint empty brackets",
       .text = minimal("", "Endpoint = []:1"),
       .message = "некорректный Endpoint []:1"},
      {.name = "jc 4", .text = minimal("Jc = 4", ""), .message = amnezia, .code = RefusalCode::amnezia},
      {.name = "empty h1", .text = minimal("H1 =", ""), .message = amnezia, .code = RefusalCode::amnezia},
      {.name = "h2 = 1", .text = minimal("H2 = 1", ""), .message = amnezia, .code = RefusalCode::amnezia},
      {.name = "i1 set", .text = minimal("I1 = <b 0x01>", ""), .message = amnezia, .code = RefusalCode::amnezia},
      {.name = "short key",
       .text = minimal("PrivateKey = AAOZOkFBMzfKZZdNMG2GVpDILoCIAWHOJVkeMnafVg", ""),
       .message = "некорректный PrivateKey: нужен ключ WireGuard (32 байта в base64)"},
      {.name = "bad public key",
       .text = minimal("", "PublicKey = xyz"),
       .message = "некорректный PublicKey: нужен ключ WireGuard (32 байта в base64)"},
      {.name = "bad address",
       .text = minimal("Address = 10.0.0.1/24, 10.0.0.300", ""),
       .message = "некорректный адрес 10.0.0.300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto conf = wireguard::parse_wireguard_conf(c.text);
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(conf.error().message, c.message);
    EXPECT_EQ(conf.error().code, c.code);
  }
}

TEST(Wireguard, RequiredFields) {
  struct Case {
    std::string_view name, text, message;
  };
  // Each case supplies one more piece than the one before, which fixes the order of the checks:
  // PrivateKey, Address, [Peer], Endpoint, PublicKey. A file lacking several of them reports only
  // the earliest, so the bare [Peer] complains about Endpoint although its PublicKey is missing
  // too.
  const Case cases[] = {
      {.name = "nothing", .text = "", .message = "нет PrivateKey"},
      {.name = "no address",
       .text = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=",
       .message = "нет Address (адрес клиента в туннеле)"},
      {.name = "no peer",
       .text = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2",
       .message = "нет [Peer]"},
      {.name = "no endpoint",
       .text = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2\n[Peer]\n",
       .message = "у [Peer] нет Endpoint (адреса сервера)"},
      {.name = "no public key",
       .text = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2\n[Peer]\n"
               "Endpoint = h:1",
       .message = "у [Peer] нет PublicKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = wireguard::parse_wireguard_conf(c.text);
    // Incomplete text, even empty text, still parses; absence is reported only by the next step,
    // with its own refusal code.
    ASSERT_TRUE(conf.has_value());
    const auto checked = wireguard::check_required_wireguard_fields(std::move(*conf));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(checked.error().code, RefusalCode::incomplete);
  }
}

TEST(Wireguard, SupportingReaders) {
  // Outer spaces and a plus sign before the port are tolerated, and the brackets are removed from
  // the host. 65536 is one more than a 16-bit port can hold.
  EXPECT_EQ(ip::split_endpoint(" [2001:db8::1]:+51820 "), (wireguard::Endpoint{"2001:db8::1", 51820}));
  EXPECT_EQ(ip::split_endpoint("h:65536"), std::nullopt);
  EXPECT_EQ(ip::split_endpoint("a b:1"), std::nullopt);
  EXPECT_EQ(ip::split_endpoint("u@h:1"), std::nullopt);
  // "Off" in this letter case reads as the number 0, while unreadable text gives nullopt, so
  // callers can tell the two apart.
  EXPECT_EQ(wireguard::parse_number_or_off("Off"), 0);
  EXPECT_EQ(wireguard::parse_number_or_off("+25"), 25);
  EXPECT_EQ(wireguard::parse_number_or_off("+"), std::nullopt);
  EXPECT_EQ(wireguard::parse_number_or_off("65536"), std::nullopt);
  // 64 hex digits are also accepted as a 32-byte key and come back as base64. All bits are set: 42
  // characters take 252 of the 256 bits, and the last four, padded to 111100, give 60, which is
  // "8".
  EXPECT_EQ(wireguard::normalize_key(std::string(64, 'F'), "k"), "//////////////////////////////////////////8=");
  // Missing padding is restored, so both spellings of a key normalize to the same text.
  EXPECT_EQ(wireguard::normalize_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "k"), kKey1);
  EXPECT_EQ(wireguard::normalize_key(std::string(42, '_') + "8", "k"),
            "//////////////////////////////////////////8=");  // URL-safe alphabet
  std::vector<std::string> list;
  // Blank items between commas are skipped and entries are trimmed but otherwise kept as written,
  // including the plus in "+32".
  EXPECT_TRUE(wireguard::parse_address_list(" 10.0.0.1/+32 ,, ::1/128 ", list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1/+32", "::1/128"}));
  EXPECT_FALSE(wireguard::parse_address_list("::1/129", list).has_value());
  EXPECT_FALSE(wireguard::parse_address_list("10.0.0.1/", list).has_value());
  EXPECT_FALSE(wireguard::parse_address_list("01.0.0.1", list).has_value());
  // 576 is the lowest accepted MTU; the upper bound, 9000, is covered by the file tests above.
  EXPECT_TRUE(wireguard::is_valid_mtu(" 576 "));
  EXPECT_FALSE(wireguard::is_valid_mtu("575"));
  EXPECT_TRUE(wireguard::is_ignored_amnezia_param("h4", " 4 "));
  EXPECT_TRUE(wireguard::is_ignored_amnezia_param("itime", "0"));
  EXPECT_FALSE(wireguard::is_ignored_amnezia_param("j1", "x"));
}

}  // namespace
