// Arbitrary JSON trees (provider outbounds reach the local xray document) through the LAN
// adjustments: never a crash, and every plain direct outbound ends up refusing loopback first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json/json.hpp"
#include "desktop/model/lan_config.hpp"

namespace {

// A missing protocol compares as null and so is not freedom. A streamSettings or sockopt that is
// not an object counts as absent, which keeps such malformed outbounds under the check.
bool plain_freedom(const json::Value& o) {
  if (!o.is_object() || o.value("protocol", json::Value()) != "freedom") return false;
  const auto stream = o.find("streamSettings");
  if (stream == o.end() || !stream->is_object()) return true;
  const auto sockopt = stream->find("sockopt");
  if (sockopt == stream->end() || !sockopt->is_object()) return true;
  const auto dialer = sockopt->find("dialerProxy");
  // A null dialerProxy equals a missing one; any other value, even an empty string, exempts the
  // outbound.
  return dialer == sockopt->end() || dialer->is_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const dns::DnsServer kServers[] = {{"77.88.8.8", "", 53, dns::DnsKind::udp},
                                            {"127.0.0.1", "", 5353, dns::DnsKind::udp},
                                            {"::1", "", 53, dns::DnsKind::udp},
                                            {"dns.example", "/dns-query", 443, dns::DnsKind::doh}};
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  json::Value tree = json::Value::parse(text, nullptr, false);
  if (tree.is_discarded()) return 0;
  const dns::DnsServer& server = kServers[choice % 4];
  const bool pin_http = choice & 4;
  const std::optional<options::LocalAuth> account =
      choice & 8 ? std::optional(options::LocalAuth{"q58", "pw"}) : std::nullopt;
  lan_config::build_local_xray_config(tree, server, pin_http, account);

  if (!tree.is_object()) return 0;
  const auto outbounds = tree.find("outbounds");
  if (outbounds == tree.end() || !outbounds->is_array()) return 0;
  // For the two loopback servers the block is expected second, after one rule whose content is not
  // checked here.
  const std::size_t block_at = (choice % 4 == 1 || choice % 4 == 2) ? 1 : 0;
  for (const auto& o : *outbounds) {
    if (!plain_freedom(o)) continue;
    // A missing settings or finalRules makes at() throw, which also ends the run as a failure.
    const auto& rules = o.at("settings").at("finalRules");
    if (!rules.is_array() || rules.size() <= block_at || rules[block_at].value("action", json::Value()) != "block")
      std::abort();
  }
  return 0;
}
