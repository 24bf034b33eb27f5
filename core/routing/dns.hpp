#pragma once
// DNS server texts ("1.1.1.1", "tcp://8.8.8.8", "https://1.1.1.1/dns-query"), their renderings for
// the engines, the built-in resolver presets and the raw query/reply packets of our DNS probes.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/base/ip.hpp"
#include "core/base/json/json.hpp"

namespace dns {

enum class DnsKind : std::uint8_t { udp = 0, tcp = 1, doh = 2 };

struct DnsServer {
  std::string host;  // ASCII lower case, IPv6 without brackets, never empty
  std::string path;  // empty unless doh; then starts with "/" and keeps its case
  std::uint16_t port = 53;
  DnsKind kind = DnsKind::udp;

  bool operator==(const DnsServer&) const = default;
};

using ParseResult = std::expected<DnsServer, error_codes::Code>;

// Fails with dns_invalid, dns_dot_unsupported or dns_udp_needs_ip; never throws.
ParseResult parse_dns_server(std::string_view text);
// As parse_dns_server, and the host must be an IP literal (dns_direct_needs_ip).
ParseResult parse_direct_dns_server(std::string_view text);

bool dns_server_list_contains(const DnsServer& candidate, std::span<const DnsServer> list);
// True when the candidate is neither the primary server nor already in the list.
bool is_new_dns_server(const DnsServer& primary, std::span<const DnsServer> list, const DnsServer& candidate);

// "1.1.1.1:53", "[2606:4700::1111]:443".
std::string format_host_port(const DnsServer& server);
// "https://" + host:port + path; the port is always written.
std::string doh_url(const DnsServer& server);
// Absent when the host is a name.
std::optional<ip::SocketAddress> dns_server_socket_address(const DnsServer& server);
// One element of the `servers` list of an xray `dns` object; `local` adds "+local" to tcp and doh.
json::Value xray_dns_server(const DnsServer& server, bool local);
// A DoH server reachable without the tunnel for a direct server; never fails.
DnsServer direct_doh_server(const DnsServer& server);

struct DnsPreset {
  std::optional<std::string_view> note;  // "privacy", "ads", "fast", "safe", "family"
  std::string_view id;
  std::string_view name;
  std::string_view address;
  bool direct;    // queried without the tunnel; otherwise through it
  bool autoPick;  // the program may choose this row by itself
};

extern const std::array<DnsPreset, 41> DNS_PRESETS;

// RFC 1035 query with only RD set. The name is not checked: callers pass validated host names.
std::vector<std::uint8_t> build_dns_query(std::string_view name, std::uint16_t id, std::uint16_t type);
// The reply answers this query: id, QR, one question equal up to ASCII case, same type and class.
bool reply_matches_query(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);
// reply_matches_query, and the response code is NOERROR or NXDOMAIN.
bool check_dns_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

}  // namespace dns
