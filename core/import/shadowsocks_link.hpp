#pragma once
// ss:// links: SIP002 ("method:password@host:port", the user information plain or base64) and
// the older form with the whole "method:password@host:port" in base64.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/import/link_result.hpp"

namespace links {

LinkResult parse_shadowsocks(std::string_view link);
LinkResult shadowsocks_outbound(std::string_view name_text, std::string host, std::uint16_t port,
                                std::string_view method, std::string_view password);

}  // namespace links
