#pragma once
// Server names as providers write them: flag emoji, traffic multipliers and descriptions.
#include <optional>
#include <string>
#include <string_view>

namespace naming {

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

struct DescriptionSplit {
  std::string_view name;  // a view of the text split
  std::optional<std::string> description;
};
// Splits at "?serverDescription="; the name is unchanged when the marker is missing.
DescriptionSplit split_server_description(std::string_view text);
// Absent when the decoded description is blank; at most 160 characters.
std::optional<std::string> decode_server_description(std::string_view text);

}  // namespace naming
