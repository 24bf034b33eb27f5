/*
 * Covers DNS servers from their written text to the packet and the reply. Parsing turns a text
 * into a DnsServer of host, path, port and kind or into an error code, and other tests feed such
 * records to the renderings, the list checks and the mapping to a DoH preset. The preset table is
 * both tested and used as expected data, so its row order matters here. The last tests build a
 * query packet and judge replies made from it.
 */
#include "core/routing/dns.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using dns::DnsKind;
using dns::DnsServer;

// The kind sets the defaults: port 53 for udp and tcp, port 443 and the path /dns-query for DoH. A
// text without a scheme is udp. An IPv6 address needs brackets to carry a port, since without them
// each colon belongs to the address.
TEST(Dns, ParsesServerTexts) {
  struct Case {
    std::string_view name, input;
    DnsServer expected;
  };
  const Case cases[] = {
      {"bare ip with blanks", "  8.8.8.8\t", {"8.8.8.8", "", 53, DnsKind::udp}},
      {"tcp preset", "tcp://8.8.8.8", {"8.8.8.8", "", 53, DnsKind::tcp}},
      {"doh default path", "https://1.1.1.1", {"1.1.1.1", "/dns-query", 443, DnsKind::doh}},
      // Scheme and host lower-cased, path kept, "+local" leaves no trace.
      {"doh local capitals", "HTTPS+LOCAL://1.1.1.1/Dns-Query", {"1.1.1.1", "/Dns-Query", 443, DnsKind::doh}},
      {"doh host name", "https://Dns.Google/resolve?x=1", {"dns.google", "/resolve?x=1", 443, DnsKind::doh}},
      {"doh name and port", "https://dns.example:8443", {"dns.example", "/dns-query", 8443, DnsKind::doh}},
      {"udp port", "udp://1.1.1.1:5353", {"1.1.1.1", "", 5353, DnsKind::udp}},
      {"plus port", "1.1.1.1:+53", {"1.1.1.1", "", 53, DnsKind::udp}},
      {"bracketed v6 with port", "[2606:4700::1111]:853", {"2606:4700::1111", "", 853, DnsKind::udp}},
      {"bracketed v6 without port", "tcp://[2606:4700::1111]", {"2606:4700::1111", "", 53, DnsKind::tcp}},
      {"bare v6 never has a port", "2606:4700::1111", {"2606:4700::1111", "", 53, DnsKind::udp}},
      {"v6 lower-cased", "2606:4700::ABCD", {"2606:4700::abcd", "", 53, DnsKind::udp}},
      {"udp path dropped", "udp://1.1.1.1/anything", {"1.1.1.1", "", 53, DnsKind::udp}},
      {"doubled local marker", "tcp+local+local://1.1.1.1", {"1.1.1.1", "", 53, DnsKind::tcp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = dns::parse_dns_server(c.input);
    ASSERT_TRUE(parsed.has_value()) << error_codes::code_name(parsed.error());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Dns, RefusesWithCodes) {
  struct Case {
    std::string_view name, input;
    error_codes::Code code;
  };
  // The rows also fix the order of the checks. An unsupported dot scheme is reported even with
  // nothing behind it, while the name with port 0 gets dns_invalid before its missing IP is looked
  // at. 65536 is the first number past the port range, and the far longer one must not wrap round
  // into a valid port.
  const Case cases[] = {
      {"tls", "TLS://1.1.1.1", error_codes::Code::dns_dot_unsupported},
      {"tls local", "tls+local://1.1.1.1", error_codes::Code::dns_dot_unsupported},
      {"dot", "dot://1.1.1.1", error_codes::Code::dns_dot_unsupported},
      {"dot before invalid", " dot://", error_codes::Code::dns_dot_unsupported},
      {"dot local is not a dot prefix", "dot+local://1.1.1.1", error_codes::Code::dns_invalid},
      {"quic", "quic://1.1.1.1", error_codes::Code::dns_invalid},
      {"empty scheme", "://1.1.1.1", error_codes::Code::dns_invalid},
      {"only local", "+local://1.1.1.1", error_codes::Code::dns_invalid},
      {"port zero", "1.1.1.1:0", error_codes::Code::dns_invalid},
      {"bare colon", "1.1.1.1:", error_codes::Code::dns_invalid},
      {"lone plus", "1.1.1.1:+", error_codes::Code::dns_invalid},
      {"lone minus", "1.1.1.1:-", error_codes::Code::dns_invalid},
      {"port too big", "1.1.1.1:65536", error_codes::Code::dns_invalid},
      {"huge port", "1.1.1.1:99999999999999999999999", error_codes::Code::dns_invalid},
      {"bracket junk", "[2606:4700::1111]x", error_codes::Code::dns_invalid},
      {"bracket not closed", "[2606:4700::1111", error_codes::Code::dns_invalid},
      {"empty", "   ", error_codes::Code::dns_invalid},
      {"name without dot", "localhost", error_codes::Code::dns_invalid},
      {"leading dot", ".example.com", error_codes::Code::dns_invalid},
      {"doubled dot", "https://a..b", error_codes::Code::dns_invalid},
      {"underscore", "https://a_b.example", error_codes::Code::dns_invalid},
      {"non-ascii", "https://пример.рф", error_codes::Code::dns_invalid},
      {"empty bracket", "[]", error_codes::Code::dns_invalid},
      // Port checks come before the udp/tcp-needs-ip rule.
      {"name with bad port", "dns.example:0", error_codes::Code::dns_invalid},
      {"udp name", "dns.example", error_codes::Code::dns_udp_needs_ip},
      {"tcp name", "tcp://dns.example:53", error_codes::Code::dns_udp_needs_ip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = dns::parse_dns_server(c.input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.code);
  }
}

TEST(Dns, DirectServerNeedsIp) {
  EXPECT_TRUE(dns::parse_dns_server("https://dns.google/dns-query").has_value());
  EXPECT_EQ(dns::parse_direct_dns_server("https://dns.google/dns-query").error(),
            error_codes::Code::dns_direct_needs_ip);
  // The plain udp rule speaks first: without a scheme the name already fails general parsing, so
  // the code is not the one for direct servers.
  EXPECT_EQ(dns::parse_direct_dns_server("dns.google").error(), error_codes::Code::dns_udp_needs_ip);
  EXPECT_EQ(dns::parse_direct_dns_server("[2001:db8::1]:53")->host, "2001:db8::1");
}

TEST(Dns, Renderings) {
  const DnsServer v6{"2606:4700::1111", "/dns-query", 443, DnsKind::doh};
  // The record stores the host without brackets; they return in the rendering, or the port would
  // read as one more group of the address.
  EXPECT_EQ(dns::format_host_port(v6), "[2606:4700::1111]:443");
  EXPECT_EQ(dns::doh_url(v6), "https://[2606:4700::1111]:443/dns-query");
  EXPECT_EQ(dns::doh_url(*dns::parse_dns_server(dns::DNS_PRESETS[0].address)), "https://1.1.1.1:443/dns-query");

  // The local flag adds +local to the tcp and https schemes. Plain udp is written as a bare
  // address without a scheme, with a port member when the port is not 53.
  const auto xray = [](std::string_view text, bool local) {
    return dns::xray_dns_server(*dns::parse_dns_server(text), local).dump();
  };
  EXPECT_EQ(xray("1.1.1.1", true), R"({"address":"1.1.1.1"})");
  EXPECT_EQ(xray("1.1.1.1:5353", false), R"({"address":"1.1.1.1","port":5353})");
  EXPECT_EQ(xray("tcp://8.8.8.8", true), R"({"address":"tcp+local://8.8.8.8:53"})");
  EXPECT_EQ(xray("tcp://8.8.8.8", false), R"({"address":"tcp://8.8.8.8:53"})");
  EXPECT_EQ(xray("https://1.1.1.1/dns-query", false), R"({"address":"https://1.1.1.1:443/dns-query"})");
  EXPECT_EQ(xray("https://1.1.1.1/q", true), R"({"address":"https+local://1.1.1.1:443/q"})");

  const auto socket = dns::dns_server_socket_address(*dns::parse_dns_server("[2001:db8::1]:5353"));
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE(socket->address.v6);
  EXPECT_EQ(socket->port, 5353);
  EXPECT_FALSE(dns::dns_server_socket_address(*dns::parse_dns_server("https://dns.google")).has_value());
}

TEST(Dns, ListMembership) {
  const DnsServer a{"1.1.1.1", "", 53, DnsKind::udp};
  const DnsServer b{"1.1.1.1", "", 53, DnsKind::tcp};
  const DnsServer c{"8.8.8.8", "", 53, DnsKind::udp};
  const std::vector<DnsServer> list{b};
  EXPECT_TRUE(dns::dns_server_list_contains(b, list));
  EXPECT_FALSE(dns::dns_server_list_contains(a, list));
  // The third argument is the one judged. It is not new if it equals the first, as a does, or is
  // in the list, as b is; c is neither.
  EXPECT_FALSE(dns::is_new_dns_server(a, list, a));
  EXPECT_FALSE(dns::is_new_dns_server(a, list, b));
  EXPECT_TRUE(dns::is_new_dns_server(a, list, c));
}

TEST(Dns, PresetTable) {
  std::set<std::string_view> ids;
  for (const dns::DnsPreset& row : dns::DNS_PRESETS) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(dns::parse_dns_server(row.address).has_value());
    EXPECT_TRUE(dns::parse_direct_dns_server(row.address).has_value());
  }
  // Positions count: the DoH mapping test below names its expected presets by row number, and a
  // row inserted further up shifts them.
  EXPECT_EQ(dns::DNS_PRESETS[18].id, "yandex-udp");
  EXPECT_EQ(dns::DNS_PRESETS[18].name, "Яндекс");
  EXPECT_EQ(dns::DNS_PRESETS[21].id, "cloudflare-direct-doh");
  EXPECT_EQ(dns::DNS_PRESETS[40].id, "opendns-direct-udp");
  EXPECT_EQ(dns::DNS_PRESETS[27].note, "safe");
  EXPECT_FALSE(dns::DNS_PRESETS[0].note.has_value());
  EXPECT_TRUE(dns::DNS_PRESETS[26].direct && dns::DNS_PRESETS[26].autoPick);
  EXPECT_FALSE(dns::DNS_PRESETS[27].autoPick);
}

TEST(Dns, DirectDohServer) {
  struct Case {
    std::string_view input;
    std::size_t row;
  };
  const Case cases[] = {
      {"1.1.1.1", 21},      {"tcp://8.8.8.8:5353", 22}, {"77.88.8.8", 19},
      {"77.88.8.88", 28},   {"77.88.8.7", 31},          {"9.9.9.9", 33},
      {"94.140.14.14", 35}, {"185.222.222.222", 37},    {"208.67.222.222", 39},
      {"192.0.2.1", 19},  // no row: the fallback is the Yandex DoH of row 19
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dns::direct_doh_server(*dns::parse_dns_server(c.input)),
              *dns::parse_dns_server(dns::DNS_PRESETS[c.row].address));
  }
  // A server that is DoH already comes back unchanged, own port and path included.
  const DnsServer doh{"dns.example", "/q", 8443, DnsKind::doh};
  EXPECT_EQ(dns::direct_doh_server(doh), doh);
}

TEST(Dns, QueryPacket) {
  const std::vector<std::uint8_t> expected{0x12, 0x34, 0x01, 0x00, 0, 1,   0,   0, 0, 0, 0, 0,
                                           3,    'w',  'w',  'w',  2, 'e', 'x', 0, 0, 1, 0, 1};
  EXPECT_EQ(dns::build_dns_query("www.ex", 0x1234, 1), expected);
  // Trailing dots are dropped. Written as empty labels they would put a zero byte in the name, and
  // zero ends it.
  EXPECT_EQ(dns::build_dns_query("www.ex..", 0x1234, 1), expected);
}

std::vector<std::uint8_t> reply_for(std::vector<std::uint8_t> query, std::uint8_t rcode) {
  query[2] |= 0x80;
  // The reply code is the low half of this byte, so the flags in the upper half stay as the query
  // had them.
  query[3] = static_cast<std::uint8_t>((query[3] & 0xF0) | rcode);
  query.insert(query.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  return query;
}

TEST(Dns, ReplyCheck) {
  const auto query = dns::build_dns_query("example.com", 7, 1);
  const auto ok = reply_for(query, 0);
  EXPECT_TRUE(dns::check_dns_reply(ok, query));
  EXPECT_TRUE(dns::check_dns_reply(reply_for(query, 3), query));  // NXDOMAIN still means a working server

  const auto servfail = reply_for(query, 2);
  // Belonging to the query and proving a working server are separate questions: code 2 passes the
  // first and fails the second.
  EXPECT_TRUE(dns::reply_matches_query(servfail, query));
  EXPECT_FALSE(dns::check_dns_reply(servfail, query));

  EXPECT_TRUE(dns::check_dns_reply(reply_for(dns::build_dns_query("ExAmple.COM", 7, 1), 0), query));

  struct Case {
    std::string_view name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Each row changes one byte of a good reply. Bytes 0 and 1 are the id, so 8 replaces the 7 of
  // the query; 13 is the first letter of example, behind its length byte at 12. Type and class are
  // the last four bytes of the question, hence the offsets counted from the query's end.
  const Case broken[] = {
      {"other id", 1, 8},      {"not a response", 2, 0x01},          {"two questions", 5, 2},
      {"other name", 13, 'x'}, {"other type", query.size() - 3, 28}, {"other class", query.size() - 1, 3},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    auto reply = ok;
    reply[c.offset] = c.value;
    EXPECT_FALSE(dns::check_dns_reply(reply, query));
  }
  // Eleven bytes are one short of the header. Twenty end right after the label example (12 + 1 +
  // 7), inside the question. The last check cuts the query instead, which has to be refused too.
  EXPECT_FALSE(dns::check_dns_reply(std::vector<std::uint8_t>(ok.begin(), ok.begin() + 11), query));
  EXPECT_FALSE(dns::check_dns_reply(std::vector<std::uint8_t>(ok.begin(), ok.begin() + 20), query));
  EXPECT_FALSE(dns::check_dns_reply(ok, std::vector<std::uint8_t>(query.begin(), query.begin() + 14)));
}

}  // namespace
