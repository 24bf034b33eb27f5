#pragma once
// Routing rule texts in the xray domain/IP syntax: parsing and normalising one rule, the filters
// run over rule lists, the geodata code test and small list-walking steps.
//
// The `next_*` steps walk a list with a caller-held cursor (`pos`, 0 at the start) and yield the
// next matching element, or nothing when the list is exhausted.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/json/json.hpp"

namespace rules {

// "geosite:", "domain:", "full:", "regexp:", "keyword:" or "ext:" followed by the value.
struct Domain {
  std::string text;
  bool operator==(const Domain&) const = default;
};
// "geoip:" + code, or an address with an optional prefix length, as written.
struct Ip {
  std::string text;
  bool operator==(const Ip&) const = default;
};
// Empty, a comment, or outside the grammar.
struct Invalid {
  bool operator==(const Invalid&) const = default;
};
using RuleKind = std::variant<Domain, Ip, Invalid>;

RuleKind parse_rule(std::string_view text);
// The normalised text of a geosite:, domain:, full: or keyword: rule (bare hosts included).
std::optional<std::string> parse_fragment_domain_rule(std::string_view text);

// The codes the engines' geodata offers, all lower case.
struct GeodataIndex {
  std::set<std::string, std::less<>> geosite;
  std::set<std::string, std::less<>> geoip;
  // The geosite codes are rule-set names that include their "@" attribute part.
  bool geosite_with_attributes = false;
};

// True when the text names no geodata code or its code is in the index.
bool geo_code_known(const GeodataIndex& index, std::string_view text);

// Filters over lists of rule texts; each yields the element unchanged.
std::optional<std::string> next_invalid_rule_line(std::span<const std::string> list, std::size_t& pos);
// Passes over "ext:" rules and invalid texts, appending them to `rejected`.
std::optional<std::string> next_valid_rule_setting_aside_rejected(std::span<const std::string> list, std::size_t& pos,
                                                                  std::vector<std::string>& rejected);
std::optional<std::string> next_valid_rule_missing_geo(std::span<const std::string> list, std::size_t& pos,
                                                       const GeodataIndex& index);
std::optional<std::string> next_rule_with_known_geo(std::span<const std::string> list, std::size_t& pos,
                                                    const GeodataIndex& index);

// Pieces of `text` split at `sep`, each trimmed; `pos` is a byte offset into `text`.
std::optional<std::string> next_trimmed_piece(std::string_view text, char sep, std::size_t& pos);
// The same, empty pieces skipped.
std::optional<std::string> next_nonempty_trimmed_piece(std::string_view text, char sep, std::size_t& pos);
// The same, each piece also ASCII-lower-cased.
std::optional<std::string> next_lowercased_piece(std::string_view text, char sep, std::size_t& pos);
// The next element non-empty after trimming, trimmed and ASCII-lower-cased.
std::optional<std::string> next_lowercased_nonempty(std::span<const std::string> list, std::size_t& pos);

// Cursor over several JSON lists walked one after the other.
struct ValueListCursor {
  std::size_t list = 0;
  std::size_t item = 0;
};
// The next element that is a string non-empty after trimming, trimmed; a null pointer or a
// non-array stands for an empty list.
std::optional<std::string> next_string_value(std::span<const json::Value* const> lists, ValueListCursor& cursor);

// Address texts and other utilities shared by the builders.
std::optional<std::string> ip_to_cidr_text(std::string_view text);
std::optional<ip::Address> parse_ip_trimmed(std::string_view text);
// Backslash before each of \ . + * ? ( ) | [ ] { } ^ $.
std::string escape_regex(std::string_view text);
bool list_contains(std::string_view text, std::span<const std::string> list);
// Appends first + "-" + second unless the list holds it already.
void push_joined_unique(std::vector<std::string>& list, std::string_view first, std::string_view second);
// "ext:", "ext-domain:" or "ext-ip:" rules, any case, after trimming.
bool is_external_file_rule(std::string_view text);
// The next line that is not blank and not a "#" comment, trimmed.
std::optional<std::string> next_content_line(std::span<const std::string> lines, std::size_t& pos);
// ["ru", "su", "xn--p1ai"].
json::Value ru_tlds_json();

struct UserRules {
  std::vector<std::string> domains;
  std::vector<std::string> ips;
};

// Normalised domain and IP rules in order of first appearance, duplicates and invalid texts dropped.
UserRules split_user_rules(std::span<const std::string> texts);

// Absent when empty, beginning with "!" or "@", or holding anything but ASCII letters, digits and
// "!", "-", ".", "@", "_".
std::optional<std::string> geosite_code(std::string_view text);
// Absent when empty or holding anything but ASCII letters, digits and "-", ".", "_".
std::optional<std::string> geoip_code(std::string_view text);

}  // namespace rules
