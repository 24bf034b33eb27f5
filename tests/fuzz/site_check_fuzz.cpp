// What the user types into the site check and a quick rule's host, and any JSON tree as the
// document whose routing the site check walks (provider panel configurations reach it through
// the merge). The first line is the text; the rest, when it reads as JSON, the document, walked
// for the host that text gives.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/checks/route_explain.hpp"
#include "core/checks/site_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = bytes.find('\n');
  const std::string_view line = bytes.substr(0, line_end);
  const auto site = sitecheck::normalise_site_input(line);
  // A host the check accepts reads again as itself.
  if (site && sitecheck::normalise_site_input(site->host.find(':') == std::string::npos ? site->host
                                                                                          : "[" + site->host + "]") != site)
    __builtin_trap();
  const std::string rule = sitecheck::reduce_rule_host(line);
  // Reducing twice changes nothing more.
  if (sitecheck::reduce_rule_host(rule) != rule) __builtin_trap();
  if (line_end == std::string_view::npos) return 0;
  const auto document = json::parse_value(bytes.substr(line_end + 1));
  if (!document) return 0;
  const std::vector<std::string> addresses = {"192.0.2.1", "2001:db8::1", "10.0.0.1"};
  const std::set<std::string, std::less<>> custom = {"domain:example.com", "10.0.0.0/8"};
  const std::string host = site ? site->host : "example.com";
  for (const bool tun : {false, true}) {
    const auto walk =
        sitecheck::walk_route(*document, {.host = host, .addresses = addresses, .tun = tun, .custom_rules = &custom}, {});
    if (walk.loopback.size() > sitecheck::kMaxLoopbacks) __builtin_trap();
  }
  (void)sitecheck::wanted_geo_codes(*document);
  return 0;
}
