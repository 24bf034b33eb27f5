#pragma once
// hy2:// and hysteria2:// links into xray's "hysteria" outbound (version 2).
#include <string_view>

#include "core/import/link_result.hpp"

namespace links {

LinkResult parse_hysteria2(std::string_view link);

}  // namespace links
