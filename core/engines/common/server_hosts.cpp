/*
 * Collects the hosts that a node's outbounds make the engine dial and works out which of them are
 * reached without an HTTP-family front. list_server_hosts walks the main outbound, the balancer
 * members and the extra outbounds. list_direct_server_hosts gathers the fronted hosts from the
 * same outbounds and subtracts them from that list. The subtraction compares exact text, so both
 * sides have to trim and unbracket an address in the same way.
 */
#include "core/engines/common/server_hosts.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/ascii.hpp"
#include "core/base/json/access.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"
#include "core/model/outbound.hpp"

namespace server_hosts {
namespace {

using namespace std::string_view_literals;

// Compared with the lower-cased network text, so a new entry must be lower case, and aliases such
// as "ws" and "websocket" each need their own place.
constexpr std::array kHttpNetworks = {"ws"sv,    "h2"sv,        "gun"sv,       "grpc"sv,       "http"sv,
                                      "xhttp"sv, "websocket"sv, "splithttp"sv, "httpupgrade"sv};

bool is_reality(const json::Value* v) {
  const std::string* t = json::string_value(v);
  return t != nullptr && text::iequals_ascii(*t, "reality");
}

// The comparison is exact: "a.example" and "A.example" stay two entries.
void push_unique(std::vector<std::string>& list, std::string host) {
  if (std::ranges::find(list, host) == list.end()) list.push_back(std::move(host));
}

// The loops strip repeated brackets: "[[::1]]" gives "::1" and "[]" gives an empty text. The
// result points into the argument, so a caller copies it to keep it.
std::string_view unbracketed(std::string_view address) {
  address = ascii::trim(address);
  while (address.starts_with('[')) address.remove_prefix(1);
  while (address.ends_with(']')) address.remove_suffix(1);
  return address;
}

// The two xhttp download-settings objects of an outbound, when present.
std::array<const json::Value*, 2> download_settings(const json::Value& outbound) {
  const json::Value* xhttp = json::member(json::member(outbound, "streamSettings"), "xhttpSettings");
  return {json::member(xhttp, "downloadSettings"), json::member(json::member(xhttp, "extra"), "downloadSettings")};
}

void add_fronted(std::vector<std::string>& fronted, const json::Value& outbound) {
  const json::Value* stream = json::member(outbound, "streamSettings");
  const std::string* dialer = json::string_value(json::member(json::member(stream, "sockopt"), "dialerProxy"));
  const bool chained = dialer != nullptr && !dialer->empty();
  const std::string* network_text = json::string_value(json::member(stream, "network"));
  // A missing network counts as "tcp", which is not in the HTTP list, so such an outbound's own
  // address is not fronted.
  const std::string network = network_text ? text::ascii_lower(*network_text) : "tcp";
  const bool http_family = std::ranges::find(kHttpNetworks, network) != kHttpNetworks.end();
  if (http_family && !is_reality(json::member(stream, "security")) && !chained)
    if (auto address = outbound::outbound_server_address(outbound)) push_unique(fronted, std::move(*address));
  // Each download setting is judged by its own security, not the stream's: under a REALITY stream,
  // a download setting without REALITY still puts its host on the fronted list.
  for (const json::Value* download : download_settings(outbound)) {
    if (download == nullptr || is_reality(json::member(download, "security"))) continue;
    // A download setting without a text address names no host of its own.
    if (const std::string* address = json::string_value(json::member(download, "address")))
      push_unique(fronted, std::string(unbracketed(*address)));
  }
}

// The first download-settings address that is a text non-empty once unbracketed.
std::optional<std::string> download_address(const json::Value& outbound) {
  // Gives at most one host per outbound: the setting directly under xhttpSettings is tried before
  // the one under extra. A blank address is passed over and does not end the search.
  for (const json::Value* download : download_settings(outbound))
    if (const std::string* address = json::string_value(json::member(download, "address")))
      if (const std::string_view host = unbracketed(*address); !host.empty()) return std::string(host);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_server_hosts(const Node& node) {
  std::vector<std::string> hosts{node.address};
  // Lets `members` refer to an empty list when there is no balancer and to the balancer's own
  // list, uncopied, when there is one. It has to outlive the loops below.
  const std::vector<json::Value> no_members;
  const auto& members = node.balancer ? node.balancer->outbounds : no_members;
  for (const json::Value& m : members)
    if (auto address = outbound::outbound_server_address(m)) push_unique(hosts, std::move(*address));
  for (const json::Value& extra : node.extraOutbounds) {
    const std::string* protocol = json::string_value(json::member(extra, "protocol"));
    if (protocol == nullptr || !lists::contains(lists::PROXY_PROTOCOLS, *protocol)) continue;
    if (auto address = outbound::outbound_server_address(extra)) push_unique(hosts, std::move(*address));
  }
  // The main outbound names hosts of its own only through WireGuard peers or download settings;
  // without either its tree is not read.
  const bool more = node.outbound.may_hold_key("peers") || node.outbound.may_hold_key("downloadSettings");
  const json::Value main = more ? node.outbound.tree() : json::Value();
  // Peers and download hosts come after the plain addresses, so a host found both ways keeps its
  // earlier place.
  for (auto& peer : outbound::wireguard_peer_endpoints(main)) push_unique(hosts, std::move(peer.host));
  for (const json::Value& m : members)
    for (auto& peer : outbound::wireguard_peer_endpoints(m)) push_unique(hosts, std::move(peer.host));
  const auto add_download = [&](const json::Value& outbound) {
    if (auto address = download_address(outbound)) push_unique(hosts, std::move(*address));
  };
  add_download(main);
  for (const json::Value& m : members) add_download(m);
  for (const json::Value& extra : node.extraOutbounds) add_download(extra);
  return hosts;
}

// One fronted use drops a host, even when another member dials it directly. For a node at
// a.example with a "ws" member there and a "tcp" member at b.example, only b.example is left.
std::vector<std::string> list_direct_server_hosts(const Node& node) {
  std::vector<std::string> fronted;
  add_fronted(fronted, node.outbound.tree());
  if (node.balancer)
    for (const json::Value& m : node.balancer->outbounds) add_fronted(fronted, m);
  for (const json::Value& extra : node.extraOutbounds) add_fronted(fronted, extra);
  std::vector<std::string> direct;
  for (std::string& host : list_server_hosts(node))
    if (std::ranges::find(fronted, host) == fronted.end()) direct.push_back(std::move(host));
  return direct;
}

// One mark in any of the three places is enough: a TLS stream with a REALITY download setting
// counts.
bool uses_reality_security(const json::Value& outbound) {
  const json::Value* stream = json::member(outbound, "streamSettings");
  const json::Value* xhttp = json::member(stream, "xhttpSettings");
  return is_reality(json::member(stream, "security")) ||
         is_reality(json::member(json::member(json::member(xhttp, "extra"), "downloadSettings"), "security")) ||
         is_reality(json::member(json::member(xhttp, "downloadSettings"), "security"));
}

}  // namespace server_hosts
