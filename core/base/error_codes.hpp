#pragma once
// The codes of failed commands, of the service's refusals and of the desktop's network failures,
// and the hints beside them: the program writes them in its answers and logs, the service on its
// pipe, and the interface keys its texts by them. Both programs and the interface's generated lists
// read these tables.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace error_codes {

enum class Code : std::uint8_t {
  autostart_failed,
  bad_request,
  bad_response,
  bad_url,
  build_failed,
  cancelled,
  core_blocked,
  core_exited,
  core_failed,
  core_integrity,
  core_timeout,
  cores_missing,
  dns_direct_needs_ip,
  dns_dot_unsupported,
  dns_invalid,
  dns_no_answer,
  dns_none_working,
  dns_udp_needs_ip,
  elevation_cancelled,
  elevation_other_user,
  empty,
  happ_invalid,
  happ_off,
  http_status,  // written with the status after the name: "http_404"
  hwid_limit,
  hwid_not_supported,
  internal,
  invalid_options,
  invalid_rule,
  invalid_target,
  invalid_url,
  io,
  kill_switch_failed,
  local_bad_name,
  local_empty,
  local_not_found,
  local_too_big,
  local_unavailable,
  needs_admin,
  network,
  no_nodes,
  no_subscription,
  port_busy,
  repair_failed,
  service_error,
  service_install_failed,
  service_unavailable,
  service_untrusted,
  site_invalid,
  socks_auth,
  socks_method,
  socks_reply,
  socks_status,  // written with the SOCKS reply after the name: "socks_5"
  spawn_failed,
  speed_diag_busy,
  subscription_host_not_allowed,
  subscription_limit,
  subscription_not_found,
  sysproxy_failed,
  tcp_tuning_failed,
  timeout,
  too_large,
  tun_failed,
  tun_refused,
  udp_check_busy,
  unsupported,
  update_busy,
  update_check_failed,
  update_download_failed,
  update_install_failed,
  update_none,
  update_signature,
  updater_disabled,
};

struct CodeName {
  Code code;
  std::string_view name;
};

// In the order of the enumeration. The http_status and socks_status rows' names are the prefixes of
// their codes.
inline constexpr std::array kCodeNames = {
    CodeName{Code::autostart_failed, "autostart_failed"},
    CodeName{Code::bad_request, "bad_request"},
    CodeName{Code::bad_response, "bad_response"},
    CodeName{Code::bad_url, "bad_url"},
    CodeName{Code::build_failed, "build_failed"},
    CodeName{Code::cancelled, "cancelled"},
    CodeName{Code::core_blocked, "core_blocked"},
    CodeName{Code::core_exited, "core_exited"},
    CodeName{Code::core_failed, "core_failed"},
    CodeName{Code::core_integrity, "core_integrity"},
    CodeName{Code::core_timeout, "core_timeout"},
    CodeName{Code::cores_missing, "cores_missing"},
    CodeName{Code::dns_direct_needs_ip, "dns_direct_needs_ip"},
    CodeName{Code::dns_dot_unsupported, "dns_dot_unsupported"},
    CodeName{Code::dns_invalid, "dns_invalid"},
    CodeName{Code::dns_no_answer, "dns_no_answer"},
    CodeName{Code::dns_none_working, "dns_none_working"},
    CodeName{Code::dns_udp_needs_ip, "dns_udp_needs_ip"},
    CodeName{Code::elevation_cancelled, "elevation_cancelled"},
    CodeName{Code::elevation_other_user, "elevation_other_user"},
    CodeName{Code::empty, "empty"},
    CodeName{Code::happ_invalid, "happ_invalid"},
    CodeName{Code::happ_off, "happ_off"},
    CodeName{Code::http_status, "http_"},
    CodeName{Code::hwid_limit, "hwid_limit"},
    CodeName{Code::hwid_not_supported, "hwid_not_supported"},
    CodeName{Code::internal, "internal"},
    CodeName{Code::invalid_options, "invalid_options"},
    CodeName{Code::invalid_rule, "invalid_rule"},
    CodeName{Code::invalid_target, "invalid_target"},
    CodeName{Code::invalid_url, "invalid_url"},
    CodeName{Code::io, "io"},
    CodeName{Code::kill_switch_failed, "kill_switch_failed"},
    CodeName{Code::local_bad_name, "local_bad_name"},
    CodeName{Code::local_empty, "local_empty"},
    CodeName{Code::local_not_found, "local_not_found"},
    CodeName{Code::local_too_big, "local_too_big"},
    CodeName{Code::local_unavailable, "local_unavailable"},
    CodeName{Code::needs_admin, "needs_admin"},
    CodeName{Code::network, "network"},
    CodeName{Code::no_nodes, "no_nodes"},
    CodeName{Code::no_subscription, "no_subscription"},
    CodeName{Code::port_busy, "port_busy"},
    CodeName{Code::repair_failed, "repair_failed"},
    CodeName{Code::service_error, "service_error"},
    CodeName{Code::service_install_failed, "service_install_failed"},
    CodeName{Code::service_unavailable, "service_unavailable"},
    CodeName{Code::service_untrusted, "service_untrusted"},
    CodeName{Code::site_invalid, "site_invalid"},
    CodeName{Code::socks_auth, "socks_auth"},
    CodeName{Code::socks_method, "socks_method"},
    CodeName{Code::socks_reply, "socks_reply"},
    CodeName{Code::socks_status, "socks_"},
    CodeName{Code::spawn_failed, "spawn_failed"},
    CodeName{Code::speed_diag_busy, "speed_diag_busy"},
    CodeName{Code::subscription_host_not_allowed, "subscription_host_not_allowed"},
    CodeName{Code::subscription_limit, "subscription_limit"},
    CodeName{Code::subscription_not_found, "subscription_not_found"},
    CodeName{Code::sysproxy_failed, "sysproxy_failed"},
    CodeName{Code::tcp_tuning_failed, "tcp_tuning_failed"},
    CodeName{Code::timeout, "timeout"},
    CodeName{Code::too_large, "too_large"},
    CodeName{Code::tun_failed, "tun_failed"},
    CodeName{Code::tun_refused, "tun_refused"},
    CodeName{Code::udp_check_busy, "udp_check_busy"},
    CodeName{Code::unsupported, "unsupported"},
    CodeName{Code::update_busy, "update_busy"},
    CodeName{Code::update_check_failed, "update_check_failed"},
    CodeName{Code::update_download_failed, "update_download_failed"},
    CodeName{Code::update_install_failed, "update_install_failed"},
    CodeName{Code::update_none, "update_none"},
    CodeName{Code::update_signature, "update_signature"},
    CodeName{Code::updater_disabled, "updater_disabled"},
};

constexpr bool rows_in_code_order() {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (static_cast<std::size_t>(kCodeNames[i].code) != i) return false;
  return true;
}
static_assert(rows_in_code_order(), "kCodeNames lists every code once, in the order of Code");
static_assert(static_cast<std::size_t>(Code::updater_disabled) + 1 == kCodeNames.size());

constexpr std::string_view code_name(Code code) { return kCodeNames[static_cast<std::size_t>(code)].name; }

// A code written with a number after its name: "http_404", "socks_5".
constexpr bool takes_status(Code code) { return code == Code::http_status || code == Code::socks_status; }

// The code of exactly this name; none for any other text, "http_", "http_404" and "socks_" included.
std::optional<Code> code_from_name(std::string_view name);

// The advice beside a failure: what the engine's output or the supervisor suggests is behind it.
// The interface keys its advice texts by these names.
enum class Hint : std::uint8_t {
  access_denied,
  antivirus,
  cert_pin,
  clock,
  config_incompatible,
  dns_failed,
  forbidden,
  geo_missing,
  handshake_eof,
  node_refused,
  node_reset,
  plaintext_prohibited,
  port_in_use,
  reality,
  timeout,
  tls_cert,
  traffic_freeze,
  tun_adapter,
  tun_refused,
};

struct HintName {
  Hint hint;
  std::string_view name;
};

// In the order of the enumeration.
inline constexpr std::array kHintNames = {
    HintName{Hint::access_denied, "access_denied"},
    HintName{Hint::antivirus, "antivirus"},
    HintName{Hint::cert_pin, "cert_pin"},
    HintName{Hint::clock, "clock"},
    HintName{Hint::config_incompatible, "config_incompatible"},
    HintName{Hint::dns_failed, "dns_failed"},
    HintName{Hint::forbidden, "forbidden"},
    HintName{Hint::geo_missing, "geo_missing"},
    HintName{Hint::handshake_eof, "handshake_eof"},
    HintName{Hint::node_refused, "node_refused"},
    HintName{Hint::node_reset, "node_reset"},
    HintName{Hint::plaintext_prohibited, "plaintext_prohibited"},
    HintName{Hint::port_in_use, "port_in_use"},
    HintName{Hint::reality, "reality"},
    HintName{Hint::timeout, "timeout"},
    HintName{Hint::tls_cert, "tls_cert"},
    HintName{Hint::traffic_freeze, "traffic_freeze"},
    HintName{Hint::tun_adapter, "tun_adapter"},
    HintName{Hint::tun_refused, "tun_refused"},
};

constexpr bool hint_rows_in_order() {
  for (std::size_t i = 0; i < kHintNames.size(); ++i)
    if (static_cast<std::size_t>(kHintNames[i].hint) != i) return false;
  return true;
}
static_assert(hint_rows_in_order(), "kHintNames lists every hint once, in the order of Hint");
static_assert(static_cast<std::size_t>(Hint::tun_refused) + 1 == kHintNames.size());

constexpr std::string_view hint_name(Hint hint) { return kHintNames[static_cast<std::size_t>(hint)].name; }

// The hint of exactly this name; none for any other text.
std::optional<Hint> hint_from_name(std::string_view name);

// "http_404" as 404: "http_" and a decimal status below 65536 as fmt writes it (no leading zero);
// none for any other text.
std::optional<std::uint16_t> http_status_from_name(std::string_view text);
// "http_" and the status.
std::string http_status_name(std::uint16_t status);

}  // namespace error_codes
