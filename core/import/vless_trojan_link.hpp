#pragma once
// vless:// and trojan:// links: one shape, "credential@host:port?parameters#name".
#include <string_view>

#include "core/import/link_result.hpp"

namespace links {

// `protocol` is "vless" or "trojan", the link's scheme in lower case.
LinkResult parse_vless_or_trojan(std::string_view link, std::string_view protocol);

}  // namespace links
