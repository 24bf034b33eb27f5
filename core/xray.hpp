#pragma once
// xray outbounds: checks shared by the link parsers and the configuration builders.
#include "core/json.hpp"

namespace xray {

// True for a vless or trojan outbound without TLS, REALITY or VLESS encryption whose server
// address is not local (private, loopback, link-local or a LAN name).
bool outbound_plaintext_to_public(const json::Value& outbound);

}  // namespace xray
