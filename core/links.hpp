#pragma once
// Share links into server records: the record helpers every link parser ends with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/node.hpp"

namespace links {

// Machine-readable code of a Russian refusal reason ("other" when nothing matches).
std::string reason_code(std::string_view reason);

Skipped new_link_error(std::string name, std::string reason);
Skipped new_skipped_borrowed(std::string_view name, std::string_view reason);
Skipped new_skipped_with_reason(std::string_view name, std::string reason);

struct FlagSplit {
  std::string name;
  std::optional<std::string> country;
};
// Drops every flag emoji; the first one gives the country ("uk" reads as "gb").
FlagSplit split_flag_country(std::string_view name);

struct NameSplit {
  std::string name;
  std::optional<std::string> country;
  std::optional<float> multiplier;
};
// Flag step, then a traffic multiplier token such as "x2" or "1,5×"; absent when none is found.
NameSplit split_name_multiplier(std::string_view name);

// One token such as "x1.5", "2×" or "х0,5"; absent unless 0 < value <= 100.
std::optional<float> parse_multiplier(std::string_view token);

// Standard or URL-safe alphabet, canonical padding or none; white space anywhere is ignored.
// Absent when no decoder accepts the text.
std::optional<std::string> decode_base64_lenient(std::string_view text);

struct DescriptionSplit {
  std::string name;
  std::optional<std::string> description;
};
// Splits at "?serverDescription="; the name is unchanged when the marker is missing.
DescriptionSplit split_server_description(std::string_view text);
// Absent when the decoded description is blank; at most 160 characters.
std::optional<std::string> decode_server_description(std::string_view text);

// The last step of every share-link parser but WireGuard's.
Node build_node(std::string_view name_text, std::string_view protocol, std::string address, std::uint16_t port,
                std::string_view credential, json::Value outbound);

}  // namespace links
