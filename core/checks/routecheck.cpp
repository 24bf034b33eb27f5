/*
 * Decides which xray routing rule takes a connection, and loads the geosite and geoip entries that
 * such rules refer to. evaluate_routing_rules goes through the rules in order and gives each key
 * to evaluate_condition, which picks a matcher. A condition holds, fails or stays undetermined;
 * the first rule with neither a failed nor an undetermined condition wins, and doubts are handed
 * back as notes. The read functions scan a geo file for wanted codes and prepare the patterns for
 * matching, and share_entries turns their result into the tables the matchers search.
 */
#include "core/checks/routecheck.hpp"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "core/base/text.hpp"
#include "core/routing/rules.hpp"

namespace routecheck {
namespace {

using geodata::CidrBlock;

// Keys that describe the rule rather than test the connection.
constexpr std::string_view kPassedOverKeys[] = {"type",    "outboundTag",   "balancerTag",
                                                "ruleTag", "domainMatcher", "webhook"};

// Stands in for "geoip:private" when the loaded table has no such entry. Each string must be a
// valid block, since reserved_cidrs dereferences the parse result without a test.
constexpr std::string_view kReservedBlocks[] = {
    "0.0.0.0/8",      "10.0.0.0/8",   "100.64.0.0/10",  "127.0.0.0/8",        "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24",   "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",     "198.18.0.0/15",  "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",  "240.0.0.0/4",    "255.255.255.255/32", "::/128",         "::1/128",
    "fc00::/7",       "fe80::/10",    "ff00::/8",
};

// Built once, on first use, and kept for the life of the program, because IpMatcher stores a
// pointer to it.
const std::vector<CidrBlock>& reserved_list() {
  static const std::vector<CidrBlock> list = reserved_cidrs();
  return list;
}

// Null means the pattern is invalid. RE2's own error log is switched off, so a caller that wants
// to report the failure has to do it through this result.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool regex_finds(const RE2& re, std::string_view domain) {
  return RE2::PartialMatch(re2::StringPiece(domain.data(), domain.size()), re);
}

// An outcome of one condition of a rule.
struct Outcome {
  // The default must stay `fails`, because fails() returns an empty Outcome.
  ConditionState state = ConditionState::fails;
  RouteField field = RouteField::network;
  // The rule text that matched, for the report; empty where a condition has nothing useful to
  // name, such as inboundTag.
  std::optional<std::string> entry;
  std::optional<ip::Address> matched_ip;
  // Read only for an undetermined outcome; evaluate_routing_rules ignores it otherwise.
  std::vector<ProblemNote> problems;
};

Outcome holds(RouteField field, std::optional<std::string> entry = std::nullopt,
              std::optional<ip::Address> matched_ip = std::nullopt) {
  return {ConditionState::holds, field, std::move(entry), matched_ip, {}};
}

Outcome fails() { return {}; }

Outcome undetermined(RouteProblemCode code, std::optional<std::string> detail) {
  Outcome o;
  o.state = ConditionState::undetermined;
  o.problems.push_back({code, std::move(detail)});
  return o;
}

std::string join(std::span<const std::string> list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// Tests the listed domains until one hits. The index matters as well as the domain, because
// compiled expressions are stored under the position of their domain in the list.
bool geosite_entry_matches(const geodata::GeoSiteEntry& entry, const GeositeRule& rule, std::string_view domain) {
  for (std::size_t i = 0; i < entry.domains.size(); ++i) {
    const geodata::GeoDomain& d = entry.domains[i];
    // A domain must carry all the attributes the rule names, so "@a@b" needs both; a rule without
    // attributes accepts every domain.
    const bool has_attributes = std::ranges::all_of(rule.attributes, [&](const std::string& a) {
      return std::ranges::find(d.attributes, a) != d.attributes.end();
    });
    if (!has_attributes) continue;
    if (d.kind == geodata::DomainKind::regex) {
      // An expression that did not compile has no entry in the map, so that domain is passed over
      // and the others still count.
      const auto re = entry.regexes.find(i);
      if (re != entry.regexes.end() && re->second && regex_finds(*re->second, domain)) return true;
    } else if (match_domain_pattern(static_cast<std::uint8_t>(d.kind), d.value, domain)) {
      return true;
    }
  }
  return false;
}

// One IP matcher: a block list with its reverse flag, named by the entry it came from.
struct IpMatcher {
  explicit IpMatcher(std::string_view n) : name(n) {}

  std::string name;
  // Null means the blocks are in `own`. Pointing this at `own` instead would break when the
  // matcher is moved into its vector.
  const std::vector<CidrBlock>* blocks = nullptr;
  std::vector<CidrBlock> own;  // a single CIDR entry keeps its block here
  // Taken from the loaded geoip entry, not from a "!" in the rule; those markers choose between
  // the include and exclude lists.
  bool reverse = false;

  bool contains(const ip::Address& a) const { return geodata::any_block_contains(blocks ? *blocks : own, reverse, a); }
};

// Splits the entries into inclusions and exclusions. One address inside an inclusion is enough;
// failing that, one address outside all exclusions is enough. The order of the steps below
// matters, since an entry that could not be read may change the answer.
Outcome match_ips(std::span<const std::string> entries, std::span<const ip::Address> addresses,
                  const RouteGeoData& geo) {
  // Without addresses even a purely negated list fails, which is what makes a name-only pass skip
  // `ip` rules.
  if (addresses.empty()) return fails();
  std::vector<IpMatcher> include, exclude;
  std::vector<ProblemNote> problems;
  for (const std::string& raw : entries) {
    const std::string_view name = text::trim(raw);
    std::string_view rest = name;
    const bool negated = rest.starts_with('!');
    if (negated) rest = text::trim(rest.substr(1));
    // The two markers cancel out: "geoip:cn" and "!geoip:!cn" are inclusions, while "!geoip:cn"
    // and "geoip:!cn" are exclusions.
    if (auto rule = parse_geoip_rule(rest)) {
      IpMatcher m(name);
      // The loaded table comes first, so its own "private" entry overrides the built-in list.
      if (auto it = geo.geoip.find(rule->code); it != geo.geoip.end()) {
        m.blocks = &it->second->blocks;
        m.reverse = it->second->reverse;
      } else if (rule->code == "private") {
        m.blocks = &reserved_list();
      } else {
        problems.push_back({RouteProblemCode::geo_missing, "geoip:" + rule->code});
        continue;
      }
      (negated == rule->reverse ? include : exclude).push_back(std::move(m));
      continue;
    }
    const std::string lower = text::ascii_lower(rest);
    if (lower.starts_with("ext:") || lower.starts_with("ext-ip:")) {
      problems.push_back({RouteProblemCode::ext_file, std::string(name)});
      continue;
    }
    if (auto block = ip::parse_block(rest)) {
      IpMatcher m(name);
      m.own.push_back(*block);
      (negated ? exclude : include).push_back(std::move(m));
    }
  }
  // Inclusions are tried before problems are looked at: a hit decides the condition whatever the
  // unread entries hold.
  for (const IpMatcher& m : include)
    for (const ip::Address& a : addresses)
      if (m.contains(a)) return holds(RouteField::ip, m.name, a);
  // This must come before the exclusions. An unread entry might have included the address or
  // excluded it, so neither `holds` nor `fails` would be certain.
  if (!problems.empty()) {
    Outcome o;
    o.state = ConditionState::undetermined;
    o.problems = std::move(problems);
    return o;
  }
  if (exclude.empty()) return fails();
  for (const ip::Address& a : addresses) {
    if (std::ranges::none_of(exclude, [&](const IpMatcher& m) { return m.contains(a); })) {
      std::vector<std::string> names;
      for (const IpMatcher& m : exclude) names.push_back(m.name);
      return holds(RouteField::ip, join(names, ", "), a);
    }
  }
  return fails();
}

// Brings the three JSON forms to one list: 443 gives "443", and "80,443" gives two pieces. Array
// items are not split at commas. `readable` tells a value of another type from an empty list.
std::vector<std::string> port_pieces(const json::Value& value, bool& readable) {
  readable = true;
  std::vector<std::string> pieces;
  if (value.is_number()) {
    pieces.push_back(json::write_compact(value));
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t pos = 0;
    while (auto piece = rules::next_trimmed_piece(s, ',', pos)) pieces.push_back(std::move(*piece));
  } else if (value.is_array()) {
    for (const json::Value& e : value) pieces.push_back(e.is_string() ? e.get<std::string>() : json::write_compact(e));
  } else {
    readable = false;
  }
  return pieces;
}

// Pieces are tried in order, so a hit ahead of a malformed piece still holds, while a malformed
// piece reached first makes the condition undetermined.
Outcome match_port(const json::Value& value, std::uint16_t port) {
  bool readable = false;
  const std::vector<std::string> pieces = port_pieces(value, readable);
  if (!readable) return undetermined(RouteProblemCode::unsupported_field, "port");
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    const std::size_t dash = piece.find('-');
    const std::string_view p = piece;
    const auto low = ip::parse_decimal_field(text::trim(p.substr(0, dash)), 65535);
    // A piece without a dash is a range of one port. "1000-2000" gives 1000 and 2000, so 1500
    // holds with both ends included.
    const auto high = dash == std::string::npos ? low : ip::parse_decimal_field(text::trim(p.substr(dash + 1)), 65535);
    if (!low || !high) return undetermined(RouteProblemCode::unsupported_field, "port " + piece);
    if (*low <= port && port <= *high) return holds(RouteField::port, piece);
  }
  return fails();
}

// One condition key of a rule; nothing when the key is ignored.
std::optional<Outcome> evaluate_condition(const std::string& key, const json::Value& value, const RouteTarget& target,
                                          std::string_view inbound_tag, std::span<const ip::Address> addresses,
                                          const RouteGeoData& geo) {
  if (key == "domain" || key == "domains") {
    const std::vector<std::string> list = read_string_or_list(value);
    // An empty list puts no limit on the rule: the key is ignored rather than failed. The `ip` and
    // `inboundTag` keys do the same, but `network` and `localOS` fail on an empty list.
    if (list.empty()) return std::nullopt;
    DomainOutcome d = match_rule_domains(list, target.domain, geo.geosite);
    if (d.state == ConditionState::holds) return holds(RouteField::domain, std::move(d.entry));
    Outcome o;
    o.state = d.state;
    o.problems = std::move(d.problems);
    return o;
  }
  if (key == "ip") {
    const std::vector<std::string> list = read_string_or_list(value);
    if (list.empty()) return std::nullopt;
    return match_ips(list, addresses, geo);
  }
  if (key == "port") return match_port(value, target.port);
  if (key == "network") {
    const std::vector<std::string> list = read_string_or_list(value);
    if (std::ranges::any_of(list, [&](const std::string& n) { return text::iequals_ascii(n, target.network); }))
      return holds(RouteField::network, join(list, ","));
    return fails();
  }
  // The local system is taken to be Windows, so only a list naming "windows" holds.
  if (key == "localOS") {
    const std::vector<std::string> list = read_string_or_list(value);
    if (std::ranges::any_of(list, [](const std::string& n) { return text::iequals_ascii(n, "windows"); }))
      return holds(RouteField::network);
    return fails();
  }
  if (key == "inboundTag") {
    const std::vector<std::string> list = read_string_or_list(value);
    if (list.empty()) return std::nullopt;
    if (std::ranges::find(list, inbound_tag) != list.end()) return holds(RouteField::inbound);
    return fails();
  }
  // The target carries no application protocol to compare with, so this can be neither confirmed
  // nor ruled out.
  if (key == "protocol") return undetermined(RouteProblemCode::protocol, join(read_string_or_list(value), ","));
  // An unfamiliar key must not be ignored, or the rule would seem to match more connections than
  // it may.
  return undetermined(RouteProblemCode::unsupported_field, key);
}

// A rule needs a text outboundTag or balancerTag to lead anywhere. Others are passed over before
// their conditions are read, so they add no notes.
bool is_considered(const json::Value& rule) {
  if (!rule.is_object()) return false;
  const auto out = rule.find("outboundTag");
  const auto bal = rule.find("balancerTag");
  return (out != rule.end() && out->is_string()) || (bal != rule.end() && bal->is_string());
}

}  // namespace

// Returns the first rule that surely matches, or nothing when the default route applies.
// `problems` is added to and not cleared, so one list can gather the notes of several calls.
std::optional<RouteMatch> evaluate_routing_rules(const json::Value& rules, const RouteTarget& target,
                                                 std::string_view inbound_tag, std::span<const ip::Address> addresses,
                                                 const RouteGeoData& geo, std::vector<RouteProblem>& problems) {
  if (!rules.is_array()) return std::nullopt;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const json::Value& rule = rules[index];
    if (!is_considered(rule)) continue;
    std::vector<Outcome> held;
    std::vector<ProblemNote> notes;
    bool failed = false;
    for (const auto& [key, value] : rule.items()) {
      // A null value counts as an absent key.
      if (value.is_null() || std::ranges::find(kPassedOverKeys, key) != std::end(kPassedOverKeys)) continue;
      std::optional<Outcome> o = evaluate_condition(key, value, target, inbound_tag, addresses, geo);
      if (!o) continue;
      // One failed condition settles the rule, so notes already gathered from its other keys are
      // dropped: the doubt no longer matters.
      if (o->state == ConditionState::fails) {
        failed = true;
        break;
      }
      if (o->state == ConditionState::holds) {
        held.push_back(std::move(*o));
      } else {
        std::ranges::move(o->problems, std::back_inserter(notes));
      }
    }
    if (failed) continue;
    // No condition failed but at least one is unknown. The rule is noted and skipped, so a later
    // rule may be reported although this one might have taken the connection.
    if (!notes.empty()) {
      for (ProblemNote& n : notes) {
        RouteProblem p{index, n.code, std::move(n.detail)};
        if (std::ranges::find(problems, p) == problems.end()) problems.push_back(std::move(p));
      }
      continue;
    }
    RouteMatch m;
    // A rule with no tested conditions reaches this point too and matches everything; `held` is
    // then empty and the match names only the index.
    m.ruleIndex = index;
    // The first field in RouteField order is reported; min_element keeps key order among equals.
    if (const auto first = std::ranges::min_element(held, {}, &Outcome::field); first != held.end()) {
      m.field = first->field;
      m.entry = std::move(first->entry);
      m.matchedIp = first->matched_ip;
    }
    return m;
  }
  return std::nullopt;
}

// A string is split at commas, with pieces trimmed and empty ones dropped. Array items are taken
// as they stand, so matchers trim them again, and items that are not strings are skipped. Other
// types give an empty list.
std::vector<std::string> read_string_or_list(const json::Value& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t pos = 0;
    while (auto piece = rules::next_nonempty_trimmed_piece(s, ',', pos)) out.push_back(std::move(*piece));
  } else if (value.is_array()) {
    for (const json::Value& e : value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// `domain` must already be lower case. The first entry that hits decides; entries that cannot be
// evaluated are collected and matter only if nothing hits.
DomainOutcome match_rule_domains(std::span<const std::string> entries, const std::optional<std::string>& domain,
                                 const GeoSiteTable& geosite) {
  DomainOutcome out;
  if (!domain) return out;
  const std::string_view d = *domain;
  for (const std::string& raw : entries) {
    const std::string_view entry = text::trim(raw);
    const std::string lower = text::ascii_lower(entry);
    const auto matched = [&] {
      out.state = ConditionState::holds;
      out.entry = std::string(entry);
      // A hit makes earlier doubts irrelevant, so their notes are removed.
      out.problems.clear();
      return out;
    };
    if (auto rule = parse_geosite_rule(entry)) {
      const auto it = geosite.find(rule->code);
      if (it == geosite.end()) {
        out.problems.push_back({RouteProblemCode::geo_missing, "geosite:" + rule->code});
      } else if (geosite_entry_matches(*it->second, *rule, d)) {
        return matched();
      }
      continue;
    }
    if (lower.starts_with("ext:") || lower.starts_with("ext-domain:") || lower.starts_with("ext-site:")) {
      out.problems.push_back({RouteProblemCode::ext_file, std::string(entry)});
      continue;
    }
    // Passed over without a note, so it neither hits nor makes the result undetermined.
    if (lower.starts_with("dotless:")) continue;
    // The pattern comes from the entry as written, not from `lower`: lower-casing would change its
    // meaning, for example "\D" into "\d".
    if (auto pattern = strip_prefix_ignoring_case(entry, "regexp:")) {
      const auto re = compile(*pattern);
      if (!re) {
        out.problems.push_back({RouteProblemCode::regex_invalid, std::string(entry)});
      } else if (regex_finds(*re, d)) {
        return matched();
      }
      continue;
    }
    const std::string_view l = lower;
    bool hit = false;
    if (l.starts_with("domain:")) {
      hit = match_domain_pattern(2, l.substr(7), d);
    } else if (l.starts_with("full:")) {
      hit = l.substr(5) == d;
    } else if (l.starts_with("keyword:")) {
      hit = d.find(l.substr(8)) != std::string_view::npos;
    } else if (!l.empty()) {
      hit = d.find(l) != std::string_view::npos;
    }
    if (hit) return matched();
  }
  out.state = out.problems.empty() ? ConditionState::fails : ConditionState::undetermined;
  return out;
}

// "GeoSite:Google@ads" gives the code "google" and the attribute "ads". Without a code the result
// is nothing, and the entry is then treated like any other text.
std::optional<GeositeRule> parse_geosite_rule(std::string_view text) {
  const auto rest = strip_prefix_ignoring_case(text::trim(text), "geosite:");
  if (!rest) return std::nullopt;
  const std::size_t at = rest->find('@');
  GeositeRule rule{text::ascii_lower(text::trim(rest->substr(0, at))), {}};
  if (rule.code.empty()) return std::nullopt;
  if (at != std::string_view::npos) {
    const std::string_view attributes = rest->substr(at + 1);
    std::size_t pos = 0;
    while (auto a = rules::next_lowercased_piece(attributes, '@', pos)) rule.attributes.push_back(std::move(*a));
  }
  return rule;
}

// Only a "!" after the prefix is understood: "geoip:!CN" gives the code "cn" with `reverse` set.
// Callers must remove one in front of the prefix first.
std::optional<GeoipRule> parse_geoip_rule(std::string_view text) {
  auto rest = strip_prefix_ignoring_case(text::trim(text), "geoip:");
  if (!rest) return std::nullopt;
  GeoipRule rule;
  if (rest->starts_with('!')) {
    rule.reverse = true;
    rest->remove_prefix(1);
  }
  rule.code = text::ascii_lower(text::trim(*rest));
  if (rule.code.empty()) return std::nullopt;
  return rule;
}

// Keeps the order of first appearance. The search is linear, which suits short lists.
void push_unique_string(std::vector<std::string>& list, std::string text) {
  if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// Plain comparison, so both texts must be in the same case. Kind 1 never hits here;
// geosite_entry_matches runs expressions through RE2 before it would get this far.
bool match_domain_pattern(std::uint8_t kind, std::string_view value, std::string_view domain) {
  switch (kind) {
    case 1: return false;
    case 2:
      return domain == value || (domain.size() > value.size() && domain.ends_with(value) &&
                                 domain[domain.size() - value.size() - 1] == '.');
    case 3: return domain == value;
    default: return domain.find(value) != std::string_view::npos;
  }
}

// The result is a view into `text` with its case kept, so `text` must outlive it.
std::optional<std::string_view> strip_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (!text::starts_with_ascii_ci(text, prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::vector<CidrBlock> reserved_cidrs() {
  std::vector<CidrBlock> out;
  for (std::string_view b : kReservedBlocks) out.push_back(*ip::parse_block(b));
  return out;
}

namespace {

// Walks the top-level entries, handing each wanted code's first entry to `take`.
template <typename Take>
std::expected<void, geodata::GeoError> scan_wanted_entries(std::string_view file, std::span<const std::string> codes,
                                                           Take&& take) {
  // Codes are compared exactly with those in the file. The set removes repeats, which would
  // otherwise keep the loop below from reaching its count.
  const std::set<std::string_view> wanted(codes.begin(), codes.end());
  std::set<std::string, std::less<>> done;
  geodata::GeoReader r{file};
  // Reading stops once each wanted code is found, so damage further on in the file goes unnoticed.
  while (done.size() < wanted.size()) {
    auto f = geodata::read_geo_field(r);
    if (!f) return std::unexpected(f.error());
    // At the end of the data, codes not found are no error; they are just absent from the result,
    // and the matchers later note them as geo_missing.
    if (!*f) break;
    if ((*f)->number != 1 || (*f)->wire != geodata::GeoWire::bytes) continue;
    auto code = geodata::read_geo_code((*f)->bytes);
    if (!code) return std::unexpected(code.error());
    if (!*code || !wanted.contains(**code) || done.contains(**code)) continue;
    if (auto s = take(**code, (*f)->bytes); !s) return s;
    // Marked only after `take` has succeeded, and moved only then, because `take` is given a
    // reference to the same string.
    done.insert(std::move(**code));
  }
  return {};
}

}  // namespace

// Loads the wanted entries and prepares them once, so that matching needs no further conversion.
// Any read error discards what was gathered.
std::expected<std::map<std::string, geodata::GeoSiteEntry, std::less<>>, geodata::GeoError> read_geosite_entries(
    std::string_view file, std::span<const std::string> codes) {
  std::map<std::string, geodata::GeoSiteEntry, std::less<>> out;
  auto s = scan_wanted_entries(
      file, codes, [&](const std::string& code, std::string_view bytes) -> std::expected<void, geodata::GeoError> {
        auto e = geodata::read_geosite_entry(bytes);
        if (!e) return std::unexpected(e.error());
        for (std::size_t i = 0; i < e->domains.size(); ++i) {
          geodata::GeoDomain& d = e->domains[i];
          if (d.kind == geodata::DomainKind::regex) {
            // Stored under the domain's index, so the list must not be reordered or filtered
            // afterwards. An invalid expression is left out without failing the load.
            if (auto re = compile(d.value)) e->regexes[i] = std::move(re);
          } else {
            // Plain values are compared with a lower-case name, so they are lowered here;
            // expressions keep their case because it carries meaning.
            d.value = text::ascii_lower(d.value);
          }
        }
        out.emplace(code, std::move(*e));
        return {};
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Address blocks need no preparation, so entries are stored as read. As with geosite, an error
// returns no partial result.
std::expected<std::map<std::string, geodata::GeoIpEntry, std::less<>>, geodata::GeoError> read_geoip_entries(
    std::string_view file, std::span<const std::string> codes) {
  std::map<std::string, geodata::GeoIpEntry, std::less<>> out;
  auto s = scan_wanted_entries(
      file, codes, [&](const std::string& code, std::string_view bytes) -> std::expected<void, geodata::GeoError> {
        auto e = geodata::read_geoip_entry(bytes);
        if (!e) return std::unexpected(e.error());
        out.emplace(code, std::move(*e));
        return {};
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Takes the map by value and moves the entries out of it. Copies of the resulting table share the
// same constant entries instead of duplicating long domain lists.
GeoSiteTable share_entries(std::map<std::string, geodata::GeoSiteEntry, std::less<>> entries) {
  GeoSiteTable shared;
  for (auto& [code, entry] : entries)
    shared.emplace(code, std::make_shared<const geodata::GeoSiteEntry>(std::move(entry)));
  return shared;
}

// The same for address lists; an IpMatcher points into these entries, so the table must stay alive
// during an evaluation.
GeoIpTable share_entries(std::map<std::string, geodata::GeoIpEntry, std::less<>> entries) {
  GeoIpTable shared;
  for (auto& [code, entry] : entries)
    shared.emplace(code, std::make_shared<const geodata::GeoIpEntry>(std::move(entry)));
  return shared;
}

}  // namespace routecheck
