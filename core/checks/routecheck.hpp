#pragma once
// Routing evaluation: which rule of an xray "routing.rules" array a connection would take, and
// which rules could not be evaluated and why. Also the reserved address blocks that stand for
// geoip:private, and the reading of the geodata entries the rules name.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/json/json.hpp"
#include "core/checks/geodata.hpp"

namespace routecheck {

struct RouteTarget {
  std::optional<std::string> domain;  // compared byte for byte as given
  std::string network;                // compared ignoring ASCII case
  std::uint16_t port = 0;
};

// Entries by lower-case code. Kind 0, 2 and 3 values are lower case; kind-1 patterns carry their
// compiled expressions (see read_geosite_entries). Shared, so that lookups made from a cache keep
// its entries without copying them, also after the cache dropped them.
using GeoSiteTable = std::map<std::string, std::shared_ptr<const geodata::GeoSiteEntry>, std::less<>>;
using GeoIpTable = std::map<std::string, std::shared_ptr<const geodata::GeoIpEntry>, std::less<>>;
struct RouteGeoData {
  GeoSiteTable geosite;
  GeoIpTable geoip;
};

// The entries read, each put behind a shared handle.
GeoSiteTable share_entries(std::map<std::string, geodata::GeoSiteEntry, std::less<>> entries);
GeoIpTable share_entries(std::map<std::string, geodata::GeoIpEntry, std::less<>> entries);

// In this order: when several conditions hold, the first field is reported.
enum class RouteField : std::uint8_t { domain, ip, port, network, inbound, default_ };

struct RouteMatch {
  std::size_t ruleIndex = 0;
  RouteField field = RouteField::network;
  std::optional<std::string> entry;
  std::optional<ip::Address> matchedIp;

  bool operator==(const RouteMatch&) const = default;
};

enum class RouteProblemCode : std::uint8_t {
  protocol,
  unsupported_field,
  geo_missing,
  ext_file,
  regex_invalid,
  missing_outbound,
  loopback_depth,
};

struct RouteProblem {
  std::size_t index = 0;
  RouteProblemCode code = RouteProblemCode::protocol;
  std::optional<std::string> detail;

  bool operator==(const RouteProblem&) const = default;
};

// The first rule that certainly matches, or nothing. Rules that cannot be evaluated add their
// problems to `problems` (once per rule index, code and detail) and are skipped.
std::optional<RouteMatch> evaluate_routing_rules(const json::Value& rules, const RouteTarget& target,
                                                 std::string_view inbound_tag, std::span<const ip::Address> addresses,
                                                 const RouteGeoData& geo, std::vector<RouteProblem>& problems);

// A string gives its comma-separated pieces, trimmed, empty ones dropped; an array gives its
// string elements as they stand; anything else gives nothing.
std::vector<std::string> read_string_or_list(const json::Value& value);

enum class ConditionState : std::uint8_t { holds, fails, undetermined };

// A problem not yet tied to a rule.
struct ProblemNote {
  RouteProblemCode code;
  std::optional<std::string> detail;

  bool operator==(const ProblemNote&) const = default;
};

struct DomainOutcome {
  ConditionState state = ConditionState::fails;
  std::string entry;                  // when it holds: the entry, trimmed
  std::vector<ProblemNote> problems;  // when undetermined
};

DomainOutcome match_rule_domains(std::span<const std::string> entries, const std::optional<std::string>& domain,
                                 const GeoSiteTable& geosite);

struct GeositeRule {
  std::string code;
  std::vector<std::string> attributes;

  bool operator==(const GeositeRule&) const = default;
};

struct GeoipRule {
  std::string code;
  bool reverse = false;  // "geoip:!code"

  bool operator==(const GeoipRule&) const = default;
};

// "geosite:CODE@attr@attr", prefix in any case; nothing without the prefix or with an empty code.
std::optional<GeositeRule> parse_geosite_rule(std::string_view text);
// "geoip:CODE" or "geoip:!CODE", prefix in any case; nothing without the prefix or with an empty code.
std::optional<GeoipRule> parse_geoip_rule(std::string_view text);

void push_unique_string(std::vector<std::string>& list, std::string text);

// The test of a geosite pattern kind; kind 1 (regular expression) answers false here, as those
// are tested through their compiled expression.
bool match_domain_pattern(std::uint8_t kind, std::string_view value, std::string_view domain);

// The rest of `text` after `prefix` (ASCII case ignored), or nothing.
std::optional<std::string_view> strip_prefix_ignoring_case(std::string_view text, std::string_view prefix);

// The 21 private and reserved blocks that stand for geoip:private, 16 IPv4 then 5 IPv6.
std::vector<geodata::CidrBlock> reserved_cidrs();

// The first entry of each wanted code in file order; stops once every code is found. Values of
// kinds 0, 2 and 3 are lower-cased; kind-1 values are compiled (a pattern that does not compile
// gets no expression).
std::expected<std::map<std::string, geodata::GeoSiteEntry, std::less<>>, geodata::GeoError> read_geosite_entries(
    std::string_view file, std::span<const std::string> codes);
std::expected<std::map<std::string, geodata::GeoIpEntry, std::less<>>, geodata::GeoError> read_geoip_entries(
    std::string_view file, std::span<const std::string> codes);

}  // namespace routecheck
