#pragma once
// An outbound's `streamSettings` from a link's parameters: the transport and its settings, then
// the security (TLS or REALITY) and its settings.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/link_query.hpp"
#include "core/import/link_result.hpp"
#include "core/model/node.hpp"

namespace links {

class TextOut;  // core/import/outbound_text.hpp

// Pieces split at `separator`, trimmed, empty ones dropped.
std::vector<std::string> split_list(std::string_view text, char separator);
// Writes the outbound's `streamSettings` that a link's parameters give at the end of `out`; on a
// refusal `out` is left part-written.
std::expected<StreamSummary, Refusal> write_stream_settings(std::string& out, const QueryMap& query,
                                                            std::string_view default_security,
                                                            std::string_view fallback_server_name);
// The same into an outbound being written.
std::expected<StreamSummary, Refusal> write_stream_settings_to(TextOut& out, const QueryMap& query,
                                                               std::string_view default_security,
                                                               std::string_view fallback_server_name);
// The TLS settings' members from "pinnedPeerCertSha256" on: the certificate pin when the link
// gives one (lower case, colons dropped), `server_name`, and the name to verify the certificate by.
void tls_tail(TextOut& out, const QueryMap& query, std::string_view server_name);

}  // namespace links
