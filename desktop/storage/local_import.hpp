#pragma once
// Pasted or opened text into local WireGuard configurations: a configuration file with one or
// more [Interface] blocks, or a list of share links. What cannot be taken is reported, not fatal.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"

namespace storage {

// Longer texts are refused unread.
inline constexpr std::size_t kMaxImportBytes = 262'144;
inline constexpr std::string_view kWireguardOnlyReason =
    "эта программа принимает только WireGuard (.conf, wireguard://, wg://)";

struct ImportRead {
  std::vector<Node> nodes;  // made local, one per id, in the order of their last appearance
  std::vector<Skipped> skipped;
};

// Fails with the command error code local_too_big, or local_empty when the text gave
// neither a node nor a refusal. `file_name` names the blocks that carry no name of their own.
std::expected<ImportRead, error_codes::Code> read_import_text(std::string_view text,
                                                              std::optional<std::string_view> file_name);

// The node as the local list keeps it: an id of its own namespace, no subscription section,
// multiplier or panel.
Node make_local(Node node);

}  // namespace storage
