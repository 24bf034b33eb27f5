/*
 * Turns plain arguments into the pipe protocol's records and each record into a JSON tree through
 * protocol::request_value, so the key names and the shape of a request are decided by the protocol
 * and not spelled here.
 */
#include "desktop/service_client/service_requests.hpp"

#include "core/pipe/protocol.hpp"

namespace service_client {

json::Value hello_request(bool adopt) { return protocol::request_value(protocol::Hello{.adopt = adopt}); }

json::Value status_request() { return protocol::request_value(protocol::Status{}); }

json::Value stop_request() { return protocol::request_value(protocol::Stop{}); }

// The fix travels as its text name, not as an enum number.
json::Value repair_request(repair_fix::RepairFix fix) {
  return protocol::request_value(protocol::Repair{.fix = std::string(repair_fix::name(fix))});
}

json::Value tcp_tuning_request() { return protocol::request_value(protocol::TcpTuning{}); }

json::Value kill_switch_request(bool enabled, bool allow_lan, std::string_view client_exe,
                                std::span<const std::string> allow_dns, bool strict, bool tunnel,
                                std::span<const settings::LanVpnKind> lan_vpns) {
  // The views are copied into strings the record owns, and the two iterators fill allowDns as a
  // range. A request with `enabled` false still carries the other members.
  protocol::KillSwitch request{.enabled = enabled,
                               .allowLan = allow_lan,
                               .clientExe = std::string(client_exe),
                               .allowDns = {allow_dns.begin(), allow_dns.end()},
                               .strict = strict,
                               .tunnel = tunnel,
                               .lanVpns = {}};
  // Kinds go in the caller's order with duplicates kept; no kinds leave lanVpns empty.
  for (settings::LanVpnKind kind : lan_vpns) request.lanVpns.emplace_back(settings::enum_name(kind));
  return protocol::request_value(request);
}

json::Value start_tun_request(const options::TunOptions& options, std::string_view client_exe) {
  return protocol::request_value(protocol::StartTun{.options = options, .clientExe = std::string(client_exe)});
}

json::Value start_full_request(const Node& node, const options::SingboxOptions& options, std::string_view client_exe) {
  return protocol::request_value(
      protocol::StartFull{.node = node, .options = options, .clientExe = std::string(client_exe)});
}

}  // namespace service_client
