#pragma once
// What a share-link parser answers: a node built from the link's parts, or a refusal that names
// the link.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/json/compact.hpp"
#include "core/model/node.hpp"

namespace links {

// The entry a list import keeps for a refusal, its code written as text.
Skipped new_skipped(std::string name, Refusal refusal);
Skipped new_link_error(LinkRefusal refusal);

// What a node's summary and fingerprint take from its stream settings.
struct StreamSummary {
  std::string network = "raw";
  std::string security = "none";
  std::string server_name;  // of the REALITY or TLS settings; empty without
};

using LinkResult = std::expected<Node, LinkRefusal>;

// The last step of every share-link parser but WireGuard's; never a refusal.
LinkResult build_node(std::string_view name_text, std::string_view protocol, std::string address, std::uint16_t port,
                      std::string_view credential, json::Compact outbound, StreamSummary stream);

// The name shown for a refused link: its fragment, else scheme and host, else "?".
std::string link_display_name(std::string_view link);
LinkRefusal new_link_refusal(std::string name, Refusal refusal);
// The error side of a parser's result, named `name`.
LinkResult refuse(std::string name, Refusal refusal);
LinkResult refuse(std::string name, RefusalCode code, std::string message);
// The refusal of a link no parser reads.
Refusal unknown_format();

}  // namespace links
