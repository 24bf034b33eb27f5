// The routing check reads the entries its rules name from the engines' geodata files and
// compiles their patterns, and evaluates the rules of configurations that may come from a
// subscription. The first byte picks the input: a geodata file whose codes are then looked up
// and matched, or a rules array.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/json/reader.hpp"
#include "core/checks/geodata.hpp"
#include "core/checks/routecheck.hpp"

namespace {

// A few codes of the file, so that a file of many entries does not compile them all.
constexpr std::size_t kMaxCodes = 8;

const std::vector<ip::Address>& target_addresses() {
  static const std::vector<ip::Address> list = [] {
    std::vector<ip::Address> out;
    for (const std::string_view text : {"203.0.113.7", "10.1.2.3", "::ffff:198.51.100.1", "2001:db8::1"})
      out.push_back(*ip::parse_address(text));
    return out;
  }();
  return list;
}

void match_geodata(std::string_view file, std::string_view domain) {
  const auto listed = geodata::list_geo_codes(file);
  std::vector<std::string> codes{"private"};
  if (listed) {
    std::vector<std::string> sorted(listed->begin(), listed->end());
    std::ranges::sort(sorted);
    for (std::string& code : sorted) {
      if (codes.size() == kMaxCodes) break;
      codes.push_back(std::move(code));
    }
  }
  routecheck::RouteGeoData geo;
  if (auto sites = routecheck::read_geosite_entries(file, codes))
    geo.geosite = routecheck::share_entries(std::move(*sites));
  if (auto ips = routecheck::read_geoip_entries(file, codes)) geo.geoip = routecheck::share_entries(std::move(*ips));

  json::Value domains = json::Value::array();
  json::Value ips = json::Value::array();
  for (const std::string& code : codes) {
    domains.push_back("geosite:" + code);
    ips.push_back("geoip:" + code);
    ips.push_back("!geoip:!" + code);
  }
  json::Value rules = json::Value::array();
  json::Value by_domain = {{"domain", std::move(domains)}, {"outboundTag", "a"}};
  json::Value by_ip = {{"ip", std::move(ips)}, {"outboundTag", "b"}};
  rules.push_back(std::move(by_domain));
  rules.push_back(std::move(by_ip));
  const routecheck::RouteTarget target{.domain = std::string(domain), .network = "tcp", .port = 443};
  std::vector<routecheck::RouteProblem> problems;
  (void)routecheck::evaluate_routing_rules(rules, target, "socks", target_addresses(), geo, problems);
}

void evaluate_rules(std::string_view text) {
  const auto rules = json::parse_value(text);
  if (!rules) return;
  const routecheck::RouteGeoData geo;
  std::vector<routecheck::RouteProblem> problems;
  for (const auto& domain : {std::optional<std::string>("www.example.com"), std::optional<std::string>()}) {
    const routecheck::RouteTarget target{.domain = domain, .network = "udp", .port = 53};
    (void)routecheck::evaluate_routing_rules(*rules, target, "socks", target_addresses(), geo, problems);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    evaluate_rules(input);
  } else {
    // The domain is the input's first bytes, so that patterns of the file can meet it.
    match_geodata(input, input.substr(0, 24));
  }
  return 0;
}
