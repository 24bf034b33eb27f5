#pragma once
// The requests the desktop program sends to the service, built as the pipe protocol's records
// (core/pipe/protocol) and written by its wire writer: trees that go on the pipe compact, keys in
// byte order, one line feed. Building a request cannot fail.
#include <span>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/pipe/repair_fix.hpp"
#include "desktop/model/settings.hpp"

namespace service_client {

// {"cmd":"hello"}, with "adopt":true when `adopt`.
json::Value hello_request(bool adopt);
json::Value status_request();
json::Value stop_request();
// {"cmd":"repair","fix":<name>} and {"cmd":"tcp_tuning"}.
json::Value repair_request(repair_fix::RepairFix fix);
json::Value tcp_tuning_request();
// Every member written; the LAN-VPN kinds by name.
json::Value kill_switch_request(bool enabled, bool allow_lan, std::string_view client_exe,
                                std::span<const std::string> allow_dns, bool strict, bool tunnel,
                                std::span<const settings::LanVpnKind> lan_vpns);
// {"cmd":"start_tun","options":…,"clientExe":…} and {"cmd":"start_full","node":…,"options":…,
// "clientExe":…}; the client's executable may be the empty text.
json::Value start_tun_request(const options::TunOptions& options, std::string_view client_exe);
json::Value start_full_request(const Node& node, const options::SingboxOptions& options, std::string_view client_exe);

}  // namespace service_client
