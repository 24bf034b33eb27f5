#pragma once
// Share links into server records: the record helpers every link parser ends with.
#include <array>
#include <cstdint>
#include <expected>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ascii.hpp"
#include "core/base/json/json.hpp"
#include "core/base/url.hpp"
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

// ---- share links ----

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

// The name shown for a refused link: its fragment, else scheme and host, else "?".
std::string link_display_name(std::string_view link);
LinkRefusal new_link_refusal(std::string name, Refusal refusal);

// Link parameters in link order, keys and values percent-decoded. The map keeps one copy of the
// query text, and each key and value is a view of it, or of a decoded copy when decoding changes
// the piece. Lookups read a key's last piece: a later key replaces an earlier one.
class QueryMap {
 public:
  QueryMap() = default;
  QueryMap(QueryMap&&) = default;
  QueryMap& operator=(QueryMap&&) = default;
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

  // The value of the key's last piece; absent when no piece has the key. Inline: the keys are
  // literals, so their bucket and length are known where it is called.
  [[gnu::always_inline]] std::optional<std::string_view> find(std::string_view key) const {
    for (auto it = more_.rbegin(); it != more_.rend(); ++it)
      if (ascii::same(it->first, key)) return it->second;
    for (std::uint8_t i = buckets_[bucket_of(key)]; i != kNone; i = before_[i])
      if (ascii::same(first_[i].first, key)) return first_[i].second;
    return std::nullopt;
  }
  // The same, empty when no piece has the key.
  std::string_view at(std::string_view key) const { return find(key).value_or(std::string_view{}); }
  // Adds a piece after the others; `key` must outlive the map (a literal).
  void add(std::string_view key, std::string value);

 private:
  friend QueryMap parse_query(std::string_view query);
  friend QueryMap parse_query_view(std::string_view query);
  // Splits `query`, which outlives the map, into items.
  void split(std::string_view query);
  // A view of a copy the map keeps.
  std::string_view keep(std::string text) { return owned_.emplace_front(std::move(text)); }
  void push(std::string_view key, std::string_view value);

  // The first pieces are found through a small hash table, each chained to the one before it
  // with the same hash; links seldom have more, and the rest are searched in turn.
  static constexpr std::uint8_t kNone = 0xFF;
  static constexpr std::size_t kIndexed = 16;
  using Item = std::pair<std::string_view, std::string_view>;
  static std::size_t bucket_of(std::string_view key) {
    return key.empty()
               ? 0
               : (key.size() * 7 + static_cast<unsigned char>(key[0]) * 3 + static_cast<unsigned char>(key.back())) %
                     32;
  }

  std::unique_ptr<char[]> text_;  // the query as given; the views point into it
  std::array<Item, kIndexed> first_{};
  std::array<std::uint8_t, kIndexed> before_{};  // the previous piece in the same bucket
  std::array<std::uint8_t, 32> buckets_ = [] {
    std::array<std::uint8_t, 32> none;
    none.fill(kNone);
    return none;
  }();
  std::size_t count_ = 0;
  std::vector<Item> more_;                // the pieces after the first kIndexed
  std::forward_list<std::string> owned_;  // decoded pieces; its elements never move
};
// Pieces split at '&', key and value percent-decoded; a later key replaces an earlier one.
QueryMap parse_query(std::string_view query);
// The same without a copy: the map's views point into `query`, which must outlive it.
QueryMap parse_query_view(std::string_view query);
// Absent when the key is missing or its value is empty.
[[gnu::always_inline]] inline std::optional<std::string_view> query_value(const QueryMap& query, std::string_view key) {
  const std::optional<std::string_view> value = query.find(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}
// Absent when the URL has no host or it is empty once decoded; brackets are stripped.
std::optional<std::string> link_host(const url::Url& u);

// A link's parts as the URL parser gives them, still percent-encoded; views into the URL or
// the link they came from.
struct LinkParts {
  std::string_view username;
  std::string_view password;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view query;
  std::string_view fragment;
};
LinkParts link_parts(const url::Url& u);
// The parts of "scheme://user@host:port[/path][?query][#fragment]" read straight from the link
// where the URL parser would only give the same parts percent-encoded (every reader decodes
// them, and decoding undoes that encoding): a scheme that is not a web one, no space or control
// byte anywhere (the parser strips those), no brackets in the host (an IPv6 address is
// rewritten), no character in it the parser refuses, and a port of one to five digits below
// 65536. Absent for anything else, refusals included, which is the parser's to read.
std::optional<LinkParts> split_plain_link(std::string_view link);
// A text member trimmed, a number in decimal, empty for anything else.
std::string json_field_text(const json::Value& value, std::string_view key);

LinkResult parse_vless_or_trojan(std::string_view link, std::string_view protocol);
LinkResult parse_vmess(std::string_view link);

// ---- stream settings from link parameters ----

// Pieces split at `separator`, trimmed, empty ones dropped.
std::vector<std::string> split_list(std::string_view text, char separator);
// Writes the outbound's `streamSettings` that a link's parameters give at the end of `out`; on a
// refusal `out` is left part-written.
std::expected<StreamSummary, Refusal> write_stream_settings(std::string& out, const QueryMap& query,
                                                            std::string_view default_security,
                                                            std::string_view fallback_server_name);

// ---- Shadowsocks and Hysteria2 ----

LinkResult parse_shadowsocks(std::string_view link);
LinkResult parse_hysteria2(std::string_view link);
LinkResult shadowsocks_outbound(std::string_view name_text, std::string host, std::uint16_t port,
                                std::string_view method, std::string_view password);

// ---- WireGuard links ----

LinkResult parse_wireguard_link(std::string_view link);

struct LinkParam {
  std::string key;  // percent-decoded, ASCII lower case, without '_' and '-'
  std::string value;
};
// Takes the next parameter off the front of `query`; absent when none is left.
std::optional<LinkParam> next_wireguard_link_param(std::string_view& query);
// The trimmed, non-blank value of the first parameter, in link order, named by one of `aliases`.
std::optional<std::string> wireguard_link_param(const std::vector<LinkParam>& params,
                                                std::initializer_list<std::string_view> aliases);
std::string wireguard_refusal_name(std::string_view name_part, std::string_view endpoint, bool had_userinfo);
// Absent unless the value is a number from 576 to 9000.
std::optional<std::uint16_t> link_mtu(std::optional<std::string_view> value);
// "1,2,3" or base64 of three bytes.
std::expected<std::array<std::uint8_t, 3>, Refusal> parse_reserved(std::string_view value);
// One decimal piece of "reserved"; absent unless it is 0..255.
std::optional<std::uint8_t> next_reserved_byte(std::string_view piece);
// Whether any AmneziaWG parameter carries a value that changes plain WireGuard.
bool has_amnezia_params(const std::vector<LinkParam>& params);

}  // namespace links
