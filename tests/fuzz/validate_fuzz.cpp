// Hostile request fields for every check the service makes on them, the path and SID rules, and
// the executable taken from a LAN-VPN service's configured command line:
// nothing may crash or read out of bounds, and a cleaned value passes the same check again
// unchanged. The input is one field per line; the whole list is also checked as one list.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/winpath.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"
#include "service/base/lanvpn.hpp"
#include "service/base/validate.hpp"
#include "service/state/folders.hpp"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

template <class Check>
void cleaned_is_stable(const std::vector<std::string>& list, Check check) {
  const auto first = check(list);
  if (!first) return;
  const auto again = check(*first);
  require(again.has_value() && *again == *first);
}

void check_one(std::string_view field) {
  (void)validate::check_user_sid(field);
  (void)validate::parse_repair_code(field);
  (void)validate::is_exe_in_dir(field, R"(C:\Program Files\Q58 VPN)");
  (void)validate::reject_network_path(field);
  (void)winpath::parent(field);
  (void)winpath::file_name(field);
  (void)svc_state::service_paths_for({}, field);
  // A third party's service configuration is outside input too.
  if (const auto exe = svc_base::executable_from_command_line(field)) require(exe->size() <= field.size());
  const std::string normal = validate::normalize_path(field);
  require(validate::normalize_path(normal) == normal);
  const std::vector<std::string> roots = {std::string(field), std::string(winpath::kDefaultProgramFiles)};
  require(!winpath::program_files_refusal(field, roots) || winpath::normalize(field).empty());
  (void)validate::check_local_auth("socksAuth", options::LocalAuth{std::string(field), std::string(field)});
  (void)singbox::clash_api_usable({.port = static_cast<std::uint16_t>(field.size()), .secret = std::string(field)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> list;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    list.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& field : list) check_one(field);

  (void)validate::check_rule_value(list);
  cleaned_is_stable(list, [](std::span<const std::string> l) { return validate::check_bypass_ips(l); });
  cleaned_is_stable(list, [](std::span<const std::string> l) { return validate::check_proxy_cidrs(l); });
  cleaned_is_stable(list, [](std::span<const std::string> l) { return validate::check_apps(l); });
  if (const auto dns = validate::check_allow_dns(list)) {
    std::vector<std::string> texts;
    for (const ip::Address& a : *dns) texts.push_back(ip::to_string(a));
    const auto again = validate::check_allow_dns(texts);
    require(again.has_value() && *again == *dns);
  }

  options::TunPart tun;
  tun.mtu = static_cast<std::uint32_t>(size * 977);
  tun.apps = list;
  tun.bypassIps = list;
  const std::vector<std::string> ours = {R"(C:\Program Files\Q58 VPN\cores\sing-box.exe)"};
  if (const auto checked = validate::check_tun_part(tun, ours)) {
    const auto again = validate::check_tun_part(*checked, ours);
    require(again.has_value() && *again == *checked);
  }

  options::FragmentRule rule;
  rule.domains = list;
  if (list.size() >= 3) {
    rule.packets = list[0];
    rule.length = list[1];
    rule.interval = list[2];
  }
  (void)singbox_proxy::check_fragment_rule(rule);
  require(singbox_proxy::check_fragment_rule(singbox_proxy::normal_fragment_rule(rule)));
  return 0;
}
