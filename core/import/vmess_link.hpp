#pragma once
// vmess:// links in the v2rayN form: base64 of a JSON object.
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/import/link_result.hpp"

namespace links {

LinkResult parse_vmess(std::string_view link);
// A text member trimmed, a number in decimal, empty for anything else.
std::string json_field_text(const json::Value& value, std::string_view key);

}  // namespace links
