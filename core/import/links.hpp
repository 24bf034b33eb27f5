#pragma once
// Share links into server records. `parse_link` reads one link of any scheme; each scheme's parser
// and the pieces they share live in modules of their own, gathered here so a caller includes one
// header: the query map, the link's parts, stream settings, the records a parser ends with.
#include <optional>
#include <string_view>

#include "core/import/hysteria2_link.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/link_query.hpp"
#include "core/import/link_result.hpp"
#include "core/import/shadowsocks_link.hpp"
#include "core/import/stream_settings.hpp"
#include "core/import/vless_trojan_link.hpp"
#include "core/import/vmess_link.hpp"
#include "core/import/wireguard_link.hpp"

namespace links {

// One link into a node with a ready xray outbound, or a refusal with a Russian reason.
LinkResult parse_link(std::string_view link);

// The results of a pasted text, one per link line, produced only as the caller asks. It keeps a
// view of the text, which must outlive it.
class PastedLinks {
 public:
  explicit PastedLinks(std::string_view text) : rest_(text) {}
  // Absent when no line is left.
  std::optional<LinkResult> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
// Lines are trimmed; empty lines and lines starting with '#' or "//" are skipped.
PastedLinks parse_pasted_links(std::string_view text);

}  // namespace links
